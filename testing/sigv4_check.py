"""Checking an AWS Signature Version 4 as a service does, for the loopback
stand-ins (testing/ec2-endpoint and the identity services it serves).

Pure functions only: the caller looks the access key up, applies its own
clock and token rules, and passes the secret in. Each refusal is an ApiError
with the status, code and message AWS answers with. The functions are
checked against the AWS test suite in testdata/sigv4 (sigv4_check_test.py).
"""

import hashlib
import hmac
import re
import urllib.parse

from ec2_model import ApiError

ALGORITHM = "AWS4-HMAC-SHA256"
AMZ_DATE_RE = re.compile(r"^(\d{8})T\d{6}Z$")
SIGNATURE_RE = re.compile(r"^[0-9a-f]{64}$")
SIGNED_HEADERS_RE = re.compile(r"^[a-z0-9-]+(;[a-z0-9-]+)*$")
SCOPE_DATE_RE = re.compile(r"^\d{8}$")

_FIELDS_MESSAGE = ("Authorization header requires 'Credential', "
                   "'SignedHeaders' and 'Signature' parameters")


class Authorization:
    """The parts of one Authorization header."""

    def __init__(self, access_key, scope, signed_headers, signature):
        self.access_key = access_key
        # [date, region, service, "aws4_request"]
        self.scope = scope
        self.signed_headers = signed_headers  # "host;x-amz-date"
        self.signature = signature

    @property
    def scope_date(self):
        return self.scope[0]

    @property
    def region(self):
        return self.scope[1]

    @property
    def service(self):
        return self.scope[2]

    @property
    def credential_scope(self):
        return "/".join(self.scope)

    @property
    def signed_list(self):
        return self.signed_headers.split(";")


def _incomplete(message):
    return ApiError(400, "IncompleteSignature", message)


def parse_authorization(values):
    """The Authorization of a request whose Authorization header values are
    `values` (a list, empty when it has none); raises ApiError for a missing,
    repeated or malformed one."""
    if not values:
        raise ApiError(403, "MissingAuthenticationToken",
                       "Request is missing Authentication Token")
    if len(values) != 1:
        raise _incomplete("Request carries more than one Authorization header")
    algorithm, _, rest = values[0].strip().partition(" ")
    if algorithm != ALGORITHM:
        raise _incomplete("Unsupported AWS 'algorithm': '%s'" % algorithm)
    fields = {}
    for part in rest.split(","):
        key, eq, value = part.strip().partition("=")
        if not eq or key in fields:
            raise _incomplete(_FIELDS_MESSAGE +
                              " (key=value pairs separated by commas)")
        fields[key] = value
    if set(fields) != {"Credential", "SignedHeaders", "Signature"}:
        raise _incomplete(_FIELDS_MESSAGE +
                          ", got: %s" % ", ".join(sorted(fields)))
    scope = fields["Credential"].split("/")
    if (len(scope) != 5 or not scope[0] or
            not SCOPE_DATE_RE.match(scope[1]) or scope[4] != "aws4_request"):
        raise _incomplete("Credential must have the form "
                          "KEY/YYYYMMDD/REGION/SERVICE/aws4_request")
    signed = fields["SignedHeaders"]
    if not SIGNED_HEADERS_RE.match(signed):
        raise _incomplete("SignedHeaders must be lower-case header names "
                          "separated by ';'")
    for required in ("host", "x-amz-date"):
        if required not in signed.split(";"):
            raise _incomplete("SignedHeaders must include '%s'" % required)
    if not SIGNATURE_RE.match(fields["Signature"]):
        raise _incomplete("Signature must be 64 lower-case hex digits")
    return Authorization(scope[0], scope[1:], signed, fields["Signature"])


def parse_amz_date(value):
    """The stripped X-Amz-Date header value `value` (None when missing);
    raises ApiError unless it has the form YYYYMMDDTHHMMSSZ."""
    if value is None:
        raise _incomplete("Authorization header requires existence of a "
                          "'X-Amz-Date' header")
    value = value.strip()
    if not AMZ_DATE_RE.match(value):
        raise _incomplete("X-Amz-Date must have the form YYYYMMDDTHHMMSSZ")
    return value


def check_scope(auth, amz_date, service_name, served_regions):
    """Raises SignatureDoesNotMatch when the credential scope's date is not
    the request's, its service is not `service_name` or its region is not
    one of `served_regions`."""
    if amz_date[:8] != auth.scope_date:
        raise ApiError(403, "SignatureDoesNotMatch",
                       "Date in Credential scope does not match "
                       "YYYYMMDD from ISO-8601 version of date from HTTP: "
                       "'%s' != '%s'" % (auth.scope_date, amz_date[:8]))
    if auth.service != service_name:
        raise ApiError(403, "SignatureDoesNotMatch",
                       "Credential should be scoped to correct service: "
                       "'%s'." % service_name)
    if auth.region not in served_regions:
        raise ApiError(403, "SignatureDoesNotMatch",
                       "Credential should be scoped to a valid region, "
                       "not '%s'." % auth.region)


def canonical_request(method, raw_path, headers, signed_headers, body,
                      s3=False):
    """The canonical request of the request line `method` `raw_path`, its
    `headers` (anything with get_all(name), such as http.client's) and
    `body` (bytes), over the headers named in `signed_headers`. Raises
    SignatureDoesNotMatch when a signed header is missing. With `s3`, S3's
    rules: the path is canonical as sent (encoded once, not normalised) and
    the payload hash is the x-amz-content-sha256 header's value (which the
    caller checks against the body)."""
    canonical_headers = []
    for name in signed_headers.split(";"):
        values = headers.get_all(name)
        if values is None:
            raise ApiError(403, "SignatureDoesNotMatch",
                           "Signed header '%s' is not in the request" % name)
        canonical_headers.append("%s:%s\n" % (
            name, ",".join(" ".join(v.split()) for v in values)))
    split = urllib.parse.urlsplit(raw_path)
    if s3:
        canonical_uri = split.path or "/"
        payload_hash = (headers.get("x-amz-content-sha256") or "").strip()
    else:
        canonical_uri = urllib.parse.quote(split.path or "/", safe="/~")
        payload_hash = hashlib.sha256(body).hexdigest()
    query_pairs = []
    if split.query:
        for pair in split.query.split("&"):
            key, _, value = pair.partition("=")
            query_pairs.append((key, value))
    canonical_query = "&".join("%s=%s" % kv for kv in sorted(query_pairs))
    return "\n".join([
        method,
        canonical_uri,
        canonical_query,
        "".join(canonical_headers),
        signed_headers,
        payload_hash,
    ])


def string_to_sign(amz_date, credential_scope, canonical):
    return "\n".join([
        ALGORITHM,
        amz_date,
        credential_scope,
        hashlib.sha256(canonical.encode("utf-8")).hexdigest(),
    ])


def signature(secret, scope, text):
    """The hex signature of `text` with the key derived from `secret` for
    `scope` ([date, region, service, "aws4_request"])."""
    key = ("AWS4" + secret).encode("utf-8")
    for part in scope:
        key = hmac.new(key, part.encode("utf-8"), hashlib.sha256).digest()
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()


def check_signature(auth, secret, method, raw_path, headers, body, amz_date,
                    s3=False):
    """Raises SignatureDoesNotMatch unless `auth.signature` is the request's
    signature with `secret` (with S3's rules when `s3`)."""
    canonical = canonical_request(method, raw_path, headers,
                                  auth.signed_headers, body, s3)
    expected = signature(secret, auth.scope,
                         string_to_sign(amz_date, auth.credential_scope,
                                        canonical))
    if not hmac.compare_digest(expected, auth.signature):
        raise ApiError(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not "
                       "match the signature you provided. Check your AWS "
                       "Secret Access Key and signing method.")
