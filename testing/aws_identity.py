"""Loopback stand-ins for the AWS identity services of the credential chain.

Imported by testing/ec2-endpoint, which serves them on its own port beside
EC2:

  POST /sts/               STS, Query protocol (Version 2011-06-15):
                           AssumeRole and GetCallerIdentity (SigV4, service
                           "sts"), AssumeRoleWithWebIdentity (unsigned)
  GET  /sso/federation/credentials?role_name=R&account_id=A
                           the IAM Identity Center portal's
                           GetRoleCredentials, bearer token in the
                           x-amz-sso_bearer_token header
  POST /oidc/token         SSO OIDC CreateToken (grantType refresh_token)
  PUT  /latest/api/token   IMDSv2 session token
  GET  /latest/meta-data/iam/security-credentials/[ROLE]
                           the instance role and its credentials
  GET  /container/...      container credentials (ECS/EKS style)

Every credential handed out is kept in a store that the EC2 endpoint
consults to check signatures: requests must be signed with the issued secret
and carry the issued session token, and once the credentials expire EC2
answers RequestExpired (as real EC2 does for expired temporary credentials)
and STS answers ExpiredToken.

Control interface (JSON, no signature):
  GET  /_control/identity   {"config": {...}, "issued": [{"access_key",
       "kind", "arn", "expires", "expired", "parent"}]}
  POST /_control/identity   any of:
       "credential_seconds": lifetime of every credential issued from now
           on, whatever was asked for (default 3600; tests use seconds)
       "web_identity_tokens": {token: "valid" | "expired"}
       "mfa_roles": [role ARNs whose trust policy requires MFA]
       "external_ids": {role ARN: required ExternalId}
       "sso_roles": [[account, role], ...] assigned to SSO users, or null
           for any
       "sso_token_seconds": lifetime of access tokens from CreateToken
       "imds_role": the instance's role name, or null for none
       "imds_http_tokens": "required" (IMDSv2 only) or "optional"
       "container_token": the Authorization value the container endpoint
           wants, or null for none
  POST /_control/sso_login  {"expires_in": S, "refresh": bool,
       "registration_expires_in": S}: what `aws sso login` would have
       cached: {"accessToken", "expiresAt", and with refresh:
       "refreshToken", "clientId", "clientSecret", "registrationExpiresAt"}

Each call is also logged in the endpoint's request log with "service" set
to "sts", "sso", "sso-oidc", "imds" or "container".
"""

import datetime
import json
import re
import secrets
import string
import threading
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape

ACCOUNT = "123456789012"
STS_VERSION = "2011-06-15"
STS_XMLNS = "https://sts.amazonaws.com/doc/2011-06-15/"

ROLE_ARN_RE = re.compile(r"^arn:aws[a-z-]*:iam::(\d{12}):role/([\w+=,.@/-]+)$")
SESSION_NAME_RE = re.compile(r"^[\w+=,.@-]{2,64}$")

DEFAULT_CONFIG = {
    "credential_seconds": 3600,
    "web_identity_tokens": {},
    "mfa_roles": [],
    "external_ids": {},
    "sso_roles": None,
    "sso_token_seconds": 3600,
    "imds_role": "tavrin-instance-role",
    "imds_http_tokens": "required",
    "container_token": None,
}

# How EC2 and STS refuse a request by the state of its access key.
EC2_KEY_ERRORS = {
    "unknown": (401, "AuthFailure",
                "AWS was not able to validate the provided access credentials"),
    "bad_token": (401, "AuthFailure",
                  "The security token included in the request is invalid"),
    "expired": (400, "RequestExpired", "Request has expired."),
}
STS_KEY_ERRORS = {
    "unknown": (403, "InvalidClientTokenId",
                "The security token included in the request is invalid."),
    "bad_token": (403, "InvalidClientTokenId",
                  "The security token included in the request is invalid."),
    "expired": (403, "ExpiredToken",
                "The security token included in the request is expired"),
}


class ServiceError(Exception):
    """An error answer: HTTP status, error code and message."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def _iso(epoch):
    return datetime.datetime.fromtimestamp(
        epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _key_id(prefix):
    alphabet = string.ascii_uppercase + string.digits
    return prefix + "".join(secrets.choice(alphabet) for _ in range(16))


def _x(text):
    return escape("" if text is None else str(text))


class Issued:
    def __init__(self, kind, arn, seconds, parent=None):
        self.kind = kind
        self.arn = arn
        self.access_key = _key_id("ASIA")
        self.secret = secrets.token_urlsafe(30)
        self.token = "IQoJb3JpZ2luX2VjE" + secrets.token_urlsafe(48)
        self.expires = time.time() + seconds
        self.parent = parent  # the access key that asked for these

    def view(self):
        return {"access_key": self.access_key, "kind": self.kind,
                "arn": self.arn, "expires": self.expires,
                "expired": time.time() >= self.expires,
                "parent": self.parent}


class IdentityService:
    """Issued credentials, logins and settings; every method that touches
    them holds self.lock."""

    def __init__(self, static_keys):
        self.static_keys = dict(static_keys)  # long-term access key -> secret
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.config = json.loads(json.dumps(DEFAULT_CONFIG))
            self.issued = {}  # access key -> Issued
            self.sso_tokens = {}  # access token -> expiry (epoch)
            self.refresh_tokens = {}  # refresh token -> client id
            self.clients = {}  # client id -> (secret, registration expiry)
            self.imds_tokens = {}  # IMDSv2 token -> expiry

    # -------------------------------------------------------- key lookup

    def lookup(self, access_key, token):
        """(secret, problem) for a request signed with access_key and
        carrying `token`; problem is None, "unknown", "bad_token" or
        "expired"."""
        with self.lock:
            if access_key in self.static_keys:
                return self.static_keys[access_key], None
            issued = self.issued.get(access_key)
            if issued is None:
                return None, "unknown"
            if token != issued.token:
                return issued.secret, "bad_token"
            if time.time() >= issued.expires:
                return issued.secret, "expired"
            return issued.secret, None

    def caller_arn(self, access_key):
        with self.lock:
            issued = self.issued.get(access_key)
            if issued is not None:
                return issued.arn, issued.kind
        return "arn:aws:iam::%s:user/tavrin-test" % ACCOUNT, "user"

    def issue(self, kind, arn, parent=None):
        """New temporary credentials of `kind` for `arn` (for other
        stand-ins, such as a Batch job's container credentials)."""
        with self.lock:
            return self._issue(kind, arn, parent)

    def _issue(self, kind, arn, parent=None):
        issued = Issued(kind, arn, self.config["credential_seconds"], parent)
        self.issued[issued.access_key] = issued
        return issued

    # ------------------------------------------------------------ control

    def owns_control(self, path):
        return path in ("/_control/identity", "/_control/sso_login")

    def control_get(self, path):
        with self.lock:
            return 200, {"config": json.loads(json.dumps(self.config)),
                         "issued": [i.view() for i in self.issued.values()]}

    def control_post(self, path, doc):
        if not isinstance(doc, dict):
            return 400, {"error": "the body must be a JSON object"}
        if path == "/_control/sso_login":
            return 200, self.sso_login(doc)
        checks = {
            "credential_seconds": lambda v: isinstance(v, int) and v > 0,
            "web_identity_tokens": lambda v: isinstance(v, dict) and all(
                s in ("valid", "expired") for s in v.values()),
            "mfa_roles": lambda v: isinstance(v, list),
            "external_ids": lambda v: isinstance(v, dict),
            "sso_roles": lambda v: v is None or isinstance(v, list),
            "sso_token_seconds": lambda v: isinstance(v, int) and v > 0,
            "imds_role": lambda v: v is None or isinstance(v, str),
            "imds_http_tokens": lambda v: v in ("required", "optional"),
            "container_token": lambda v: v is None or isinstance(v, str),
        }
        for key, value in doc.items():
            if key not in checks:
                return 400, {"error": "unknown identity setting: %s" % key}
            if not checks[key](value):
                return 400, {"error": "bad value for %s" % key}
        with self.lock:
            self.config.update(doc)
        return 200, {"ok": True}

    def sso_login(self, doc):
        """What `aws sso login` leaves in the token cache."""
        now = time.time()
        access_token = "aoa" + secrets.token_urlsafe(40)
        expires = now + int(doc.get("expires_in", 3600))
        cached = {"accessToken": access_token, "expiresAt": _iso(expires)}
        with self.lock:
            self.sso_tokens[access_token] = expires
            if doc.get("refresh"):
                client_id = secrets.token_urlsafe(16)
                client_secret = secrets.token_urlsafe(40)
                registration = now + int(
                    doc.get("registration_expires_in", 90 * 86400))
                refresh_token = "aor" + secrets.token_urlsafe(40)
                self.clients[client_id] = (client_secret, registration)
                self.refresh_tokens[refresh_token] = client_id
                cached.update({"refreshToken": refresh_token,
                               "clientId": client_id,
                               "clientSecret": client_secret,
                               "registrationExpiresAt": _iso(registration)})
        return cached

    # ---------------------------------------------------------------- STS

    def handle_sts(self, headers, body, verify, take_fault):
        """One STS request. `verify(service, key_errors)` checks the SigV4
        signature and returns the access key (raising an error with .status,
        .code and .message); `take_fault(action)` returns an injected fault
        or None. Returns (status, content type, payload, record)."""
        request_id = str(uuid.uuid4())
        try:
            params = dict(urllib.parse.parse_qsl(
                body.decode("utf-8"), keep_blank_values=True))
        except (UnicodeDecodeError, ValueError):
            params = {}
        action = params.get("Action")
        record = _record("sts", action, {
            k: ("<redacted>" if k == "WebIdentityToken" else v)
            for k, v in params.items() if k not in ("Action", "Version")},
            request_id)
        try:
            if not action:
                raise ServiceError(400, "MissingAction",
                                   "Could not find operation to perform")
            if params.get("Version") != STS_VERSION:
                raise ServiceError(400, "InvalidAction",
                                   "Could not find operation %s for version %s"
                                   % (action, params.get("Version")))
            handler = {
                "AssumeRole": self._assume_role,
                "AssumeRoleWithWebIdentity": self._assume_role_with_web_identity,
                "GetCallerIdentity": self._get_caller_identity,
            }.get(action)
            if handler is None:
                raise ServiceError(400, "InvalidAction",
                                   "Could not find operation %s" % action)
            caller = None
            if action != "AssumeRoleWithWebIdentity":
                caller = verify("sts", STS_KEY_ERRORS)
                record["access_key"] = caller
            fault = take_fault(action)
            if fault is not None:
                record["fault"] = fault["kind"]
                if fault["kind"] == "throttle":
                    raise ServiceError(400, "Throttling", "Rate exceeded")
                raise ServiceError(500, "InternalFailure",
                                   "An internal error has occurred")
            inner = handler(params, caller)
            payload = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                       '<%sResponse xmlns="%s"><%sResult>%s</%sResult>'
                       '<ResponseMetadata><RequestId>%s</RequestId>'
                       '</ResponseMetadata></%sResponse>' % (
                           action, STS_XMLNS, action, inner, action,
                           request_id, action))
            record["status"] = 200
            return 200, "text/xml", payload.encode("utf-8"), record
        except Exception as e:  # any error carrying an answer
            if not hasattr(e, "code") or not hasattr(e, "status"):
                raise
            record["status"] = e.status
            record["error_code"] = e.code
            payload = ('<ErrorResponse xmlns="%s"><Error><Type>%s</Type>'
                       '<Code>%s</Code><Message>%s</Message></Error>'
                       '<RequestId>%s</RequestId></ErrorResponse>' % (
                           STS_XMLNS,
                           "Receiver" if e.status >= 500 else "Sender",
                           _x(e.code), _x(e.message), request_id))
            return e.status, "text/xml", payload.encode("utf-8"), record

    @staticmethod
    def _role_params(params):
        arn = params.get("RoleArn")
        name = params.get("RoleSessionName")
        for member, value in (("roleArn", arn), ("roleSessionName", name)):
            if not value:
                raise ServiceError(
                    400, "ValidationError",
                    "1 validation error detected: Value null at '%s' failed "
                    "to satisfy constraint: Member must not be null" % member)
        m = ROLE_ARN_RE.match(arn)
        if not m:
            raise ServiceError(400, "ValidationError",
                               "%s is invalid" % arn)
        if not SESSION_NAME_RE.match(name):
            raise ServiceError(
                400, "ValidationError",
                "1 validation error detected: Value '%s' at "
                "'roleSessionName' failed to satisfy constraint: Member must "
                "satisfy regular expression pattern: [\\w+=,.@-]*" % name)
        duration = params.get("DurationSeconds")
        if duration is not None:
            try:
                duration = int(duration)
            except ValueError:
                raise ServiceError(400, "ValidationError",
                                   "DurationSeconds must be an integer")
            if not 900 <= duration <= 43200:
                raise ServiceError(
                    400, "ValidationError",
                    "1 validation error detected: Value '%d' at "
                    "'durationSeconds' failed to satisfy constraint: Member "
                    "must have value %s" % (
                        duration, "greater than or equal to 900"
                        if duration < 900 else "less than or equal to 43200"))
        return arn, m.group(1), m.group(2).split("/")[-1], name, duration

    @staticmethod
    def _credentials_xml(issued):
        return ("<Credentials><AccessKeyId>%s</AccessKeyId>"
                "<SecretAccessKey>%s</SecretAccessKey>"
                "<SessionToken>%s</SessionToken>"
                "<Expiration>%s</Expiration></Credentials>" % (
                    issued.access_key, issued.secret, issued.token,
                    _iso(issued.expires)))

    def _assumed_role_xml(self, issued, role_name, session):
        return ("<AssumedRoleUser><AssumedRoleId>AROA%s:%s</AssumedRoleId>"
                "<Arn>%s</Arn></AssumedRoleUser>" % (
                    issued.access_key[4:], _x(session), _x(issued.arn)))

    def _assume_role(self, params, caller):
        arn, account, role_name, session, duration = self._role_params(params)
        caller_arn, caller_kind = self.caller_arn(caller)
        with self.lock:
            mfa_roles = list(self.config["mfa_roles"])
            external = self.config["external_ids"].get(arn)
        denied = ServiceError(
            403, "AccessDenied",
            "User: %s is not authorized to perform: sts:AssumeRole on "
            "resource: %s" % (caller_arn, arn))
        if arn in mfa_roles and not (params.get("SerialNumber") and
                                     params.get("TokenCode")):
            raise denied
        if external is not None and params.get("ExternalId") != external:
            raise denied
        # Credentials of any role (SSO, instance and container ones too)
        # make this role chaining.
        if (duration is not None and duration > 3600 and
                caller_kind != "user"):
            raise ServiceError(
                400, "ValidationError",
                "The requested DurationSeconds exceeds the 1 hour session "
                "limit for roles assumed by role chaining.")
        session_arn = "arn:aws:sts::%s:assumed-role/%s/%s" % (
            account, role_name, session)
        with self.lock:
            issued = self._issue("assumed-role", session_arn, parent=caller)
        return (self._credentials_xml(issued) +
                self._assumed_role_xml(issued, role_name, session))

    def _assume_role_with_web_identity(self, params, caller):
        arn, account, role_name, session, _ = self._role_params(params)
        token = params.get("WebIdentityToken")
        if not token:
            raise ServiceError(
                400, "ValidationError",
                "1 validation error detected: Value null at "
                "'webIdentityToken' failed to satisfy constraint: Member "
                "must not be null")
        with self.lock:
            state = self.config["web_identity_tokens"].get(token)
        if state == "expired":
            raise ServiceError(400, "ExpiredTokenException",
                               "Token expired: current date/time must be "
                               "before the expiration date/time")
        if state != "valid":
            raise ServiceError(400, "InvalidIdentityToken",
                               "The ID token provided is not a valid token")
        session_arn = "arn:aws:sts::%s:assumed-role/%s/%s" % (
            account, role_name, session)
        with self.lock:
            issued = self._issue("assumed-role", session_arn, parent="web")
        return (self._credentials_xml(issued) +
                "<SubjectFromWebIdentityToken>system:serviceaccount:tavrin"
                "</SubjectFromWebIdentityToken>" +
                self._assumed_role_xml(issued, role_name, session) +
                "<Provider>oidc.test.example</Provider>"
                "<Audience>sts.amazonaws.com</Audience>")

    def _get_caller_identity(self, params, caller):
        arn, _ = self.caller_arn(caller)
        return ("<Arn>%s</Arn><UserId>%s</UserId><Account>%s</Account>" % (
            _x(arn), _x(caller), ACCOUNT))

    # ---------------------------------------------------------------- SSO

    def handle_sso(self, method, path, query, headers):
        """GetRoleCredentials. Returns (status, headers, body, record)."""
        params = {k: v[-1] for k, v in query.items()}
        record = _record("sso", "GetRoleCredentials", dict(params),
                         str(uuid.uuid4()))
        try:
            if method != "GET" or path != "/sso/federation/credentials":
                raise ServiceError(404, "NotFoundException", "Not found")
            token = headers.get("x-amz-sso_bearer_token")
            role = params.get("role_name")
            account = params.get("account_id")
            if not token or not role or not account:
                raise ServiceError(400, "InvalidRequestException",
                                   "role_name, account_id and the bearer "
                                   "token are required")
            with self.lock:
                expires = self.sso_tokens.get(token)
                assigned = self.config["sso_roles"]
            if expires is None or time.time() >= expires:
                raise ServiceError(401, "UnauthorizedException",
                                   "Session token not found or invalid")
            if assigned is not None and [account, role] not in assigned:
                raise ServiceError(403, "ForbiddenException", "No access")
            with self.lock:
                issued = self._issue(
                    "sso", "arn:aws:sts::%s:assumed-role/AWSReservedSSO_%s/"
                    "tavrin" % (account, role))
            record["status"] = 200
            return 200, {}, {"roleCredentials": {
                "accessKeyId": issued.access_key,
                "secretAccessKey": issued.secret,
                "sessionToken": issued.token,
                "expiration": int(issued.expires * 1000)}}, record
        except ServiceError as e:
            record["status"] = e.status
            record["error_code"] = e.code
            return e.status, {"x-amzn-ErrorType": e.code}, {
                "message": e.message}, record

    def handle_oidc(self, path, body):
        """CreateToken with a refresh token. Returns (status, headers, body,
        record)."""
        record = _record("sso-oidc", "CreateToken", {}, str(uuid.uuid4()))
        try:
            if path != "/oidc/token":
                raise ServiceError(404, "NotFoundException", "Not found")
            try:
                doc = json.loads(body.decode("utf-8") or "{}")
            except (ValueError, UnicodeDecodeError):
                raise ServiceError(400, "InvalidRequestException",
                                   "the body is not JSON")
            record["params"] = {"grantType": doc.get("grantType"),
                                "clientId": doc.get("clientId")}
            if doc.get("grantType") != "refresh_token":
                raise ServiceError(400, "UnsupportedGrantTypeException",
                                   "unsupported_grant_type")
            now = time.time()
            with self.lock:
                client = self.clients.get(doc.get("clientId"))
                if (client is None or client[0] != doc.get("clientSecret") or
                        now >= client[1]):
                    raise ServiceError(401, "InvalidClientException",
                                       "invalid_client")
                owner = self.refresh_tokens.pop(doc.get("refreshToken"), None)
                if owner != doc.get("clientId"):
                    raise ServiceError(400, "InvalidGrantException",
                                       "invalid_grant")
                seconds = self.config["sso_token_seconds"]
                access_token = "aoa" + secrets.token_urlsafe(40)
                refresh_token = "aor" + secrets.token_urlsafe(40)
                self.sso_tokens[access_token] = now + seconds
                self.refresh_tokens[refresh_token] = owner
            record["status"] = 200
            return 200, {}, {"accessToken": access_token,
                             "tokenType": "Bearer", "expiresIn": seconds,
                             "refreshToken": refresh_token}, record
        except ServiceError as e:
            record["status"] = e.status
            record["error_code"] = e.code
            error = {"InvalidClientException": "invalid_client",
                     "InvalidGrantException": "invalid_grant",
                     "UnsupportedGrantTypeException":
                         "unsupported_grant_type"}.get(e.code)
            answer = ({"error": error, "error_description": e.message}
                      if error else {"message": e.message})
            return e.status, {"x-amzn-ErrorType": e.code}, answer, record

    # ------------------------------------------------- instance metadata

    def handle_imds(self, method, path, headers):
        """IMDSv2. Returns (status, content type, body text, record)."""
        record = _record("imds", "%s %s" % (method, path), {},
                         str(uuid.uuid4()))

        def answer(status, text, content_type="text/plain"):
            record["status"] = status
            return status, content_type, text, record

        now = time.time()
        if path == "/latest/api/token":
            if method != "PUT":
                return answer(405, "")
            if headers.get("X-Forwarded-For"):
                return answer(403, "")
            try:
                ttl = int(headers.get("X-aws-ec2-metadata-token-ttl-seconds"))
            except (TypeError, ValueError):
                return answer(400, "")
            if not 1 <= ttl <= 21600:
                return answer(400, "")
            token = secrets.token_urlsafe(40)
            with self.lock:
                self.imds_tokens[token] = now + ttl
            return answer(200, token)
        if method != "GET":
            return answer(405, "")
        token = headers.get("X-aws-ec2-metadata-token")
        with self.lock:
            expires = self.imds_tokens.get(token) if token else None
            required = self.config["imds_http_tokens"] == "required"
            role = self.config["imds_role"]
        if token is not None and (expires is None or now >= expires):
            return answer(401, "")
        if token is None and required:
            return answer(401, "")
        prefix = "/latest/meta-data/iam/security-credentials/"
        if not path.startswith(prefix) or role is None:
            return answer(404, "")
        name = path[len(prefix):]
        if name == "":
            return answer(200, role)
        if name != role:
            return answer(404, "")
        with self.lock:
            issued = self._issue(
                "instance", "arn:aws:sts::%s:assumed-role/%s/i-0123456789abcdef0"
                % (ACCOUNT, role))
        return answer(200, json.dumps({
            "Code": "Success", "LastUpdated": _iso(now), "Type": "AWS-HMAC",
            "AccessKeyId": issued.access_key,
            "SecretAccessKey": issued.secret, "Token": issued.token,
            "Expiration": _iso(issued.expires)}), "application/json")

    def handle_container(self, path, headers):
        """Container credentials. Returns (status, body dict, record)."""
        record = _record("container", "GET %s" % path, {}, str(uuid.uuid4()))
        with self.lock:
            wanted = self.config["container_token"]
        if wanted is not None and headers.get("Authorization") != wanted:
            record["status"] = 401
            return 401, {"code": "AccessDenied",
                         "message": "the authorization token is invalid"}, record
        with self.lock:
            issued = self._issue(
                "container", "arn:aws:sts::%s:assumed-role/tavrin-task/task"
                % ACCOUNT)
        record["status"] = 200
        return 200, {"AccessKeyId": issued.access_key,
                     "SecretAccessKey": issued.secret, "Token": issued.token,
                     "Expiration": _iso(issued.expires),
                     "RoleArn": "arn:aws:iam::%s:role/tavrin-task" % ACCOUNT
                     }, record


def _record(service, action, params, request_id):
    return {"service": service, "action": action, "params": params,
            "status": None, "error_code": None, "client_token": None,
            "fault": None, "access_key": None, "region": None,
            "time": time.time(),
            "request_id": request_id}
