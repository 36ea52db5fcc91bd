"""The S3 stand-in (rest-xml, path-style addressing: /BUCKET/KEY) of
testing/batch-endpoint: buckets with their region and configuration, objects
in memory, multipart uploads.

Operations: CreateBucket, HeadBucket, DeleteBucket, PutPublicAccessBlock,
GetPublicAccessBlock, PutBucketEncryption, GetBucketEncryption,
PutBucketLifecycleConfiguration, GetBucketLifecycleConfiguration,
ListObjectsV2, DeleteObjects, PutObject, GetObject (one byte range,
If-Match), HeadObject, DeleteObject, CreateMultipartUpload, UploadPart,
CompleteMultipartUpload, AbortMultipartUpload. Anything else is
NotImplemented (501).

What S3 checks and this stand-in checks too:
- every request carries x-amz-content-sha256, the body's SHA-256 (or
  UNSIGNED-PAYLOAD); a mismatch is XAmzContentSHA256Mismatch. Streaming
  (aws-chunked) uploads are not served (NotImplemented).
- Content-MD5, when sent, must match (BadDigest / InvalidDigest); the
  configuration PUTs and DeleteObjects must carry it (InvalidRequest).
- a bucket lives in the region it was created for: a request signed for
  another region is AuthorizationHeaderMalformed naming the right one (HEAD:
  a bare 400 with x-amz-bucket-region).
- CreateBucket: in us-east-1 no LocationConstraint (naming us-east-1 is
  InvalidLocationConstraint), elsewhere exactly the endpoint's region
  (IllegalLocationConstraintException); an own bucket again is
  BucketAlreadyOwnedByYou (409), but 200 in us-east-1; a name someone else
  holds (see add_foreign_bucket) is BucketAlreadyExists, and HEAD of it 403.
- multipart: parts 1..10000, every part but the last at least 5 MiB
  (EntityTooSmall), parts listed in ascending order (InvalidPartOrder) with
  their ETags (InvalidPart); the object's ETag is "<md5 of the part md5s>-N".
- a missing key is NoSuchKey, or AccessDenied for a caller that may not list
  the bucket (the endpoint says which through `may_list`).
"""

import base64
import binascii
import datetime
import email.utils
import hashlib
import re
import secrets
import threading
import time
from xml.sax.saxutils import escape

XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/"
MIN_PART = 5 * 1024 * 1024
BUCKET_RE = re.compile(r"^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$")
IP_RE = re.compile(r"^\d+\.\d+\.\d+\.\d+$")
CHECKSUM_REQUIRED = ("DeleteObjects", "PutPublicAccessBlock",
                     "PutBucketEncryption", "PutBucketLifecycleConfiguration")
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


class S3Error(Exception):
    def __init__(self, status, code, message, extra=None, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.extra = extra or {}  # further <Error> children, e.g. Region
        self.headers = headers or {}


def _x(text):
    return escape("" if text is None else str(text))


def _iso(epoch):
    return datetime.datetime.fromtimestamp(
        epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def _xml(root, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s xmlns="%s">%s</%s>'
            % (root, XMLNS, inner, root)).encode("utf-8")


def _etag(data):
    return '"%s"' % hashlib.md5(data).hexdigest()


def _no_such_bucket(name):
    return S3Error(404, "NoSuchBucket", "The specified bucket does not exist",
                   {"BucketName": name})


def operation(method, key, query, headers):
    """The S3 operation of a request (path-style: `key` None for the bucket
    itself), or None for one this stand-in does not serve."""
    if key is None:
        table = {
            "PUT": [("publicAccessBlock", "PutPublicAccessBlock"),
                    ("encryption", "PutBucketEncryption"),
                    ("lifecycle", "PutBucketLifecycleConfiguration"),
                    (None, "CreateBucket")],
            "GET": [("list-type", "ListObjectsV2"),
                    ("publicAccessBlock", "GetPublicAccessBlock"),
                    ("encryption", "GetBucketEncryption"),
                    ("lifecycle", "GetBucketLifecycleConfiguration")],
            "HEAD": [(None, "HeadBucket")],
            "POST": [("delete", "DeleteObjects")],
            "DELETE": [(None, "DeleteBucket")],
        }
    else:
        if method == "PUT" and headers.get("x-amz-copy-source"):
            return None
        table = {
            "PUT": [("uploadId", "UploadPart"), (None, "PutObject")],
            "GET": [("uploadId", None), (None, "GetObject")],
            "HEAD": [(None, "HeadObject")],
            "POST": [("uploads", "CreateMultipartUpload"),
                     ("uploadId", "CompleteMultipartUpload")],
            "DELETE": [("uploadId", "AbortMultipartUpload"),
                       (None, "DeleteObject")],
        }
    for marker, name in table.get(method, []):
        if marker is None or marker in query:
            return name
    return None


def check_payload(op, headers, body):
    """S3's checks of the payload headers (see the module comment)."""
    sent = (headers.get("x-amz-content-sha256") or "").strip()
    if not sent:
        raise S3Error(400, "InvalidRequest",
                      "Missing required header for this request: "
                      "x-amz-content-sha256")
    if sent.startswith("STREAMING-"):
        raise S3Error(501, "NotImplemented",
                      "A header you provided implies functionality that is "
                      "not implemented (streaming uploads are not served by "
                      "this stand-in)")
    if sent != "UNSIGNED-PAYLOAD" and sent != hashlib.sha256(body).hexdigest():
        raise S3Error(400, "XAmzContentSHA256Mismatch",
                      "The provided 'x-amz-content-sha256' header does not "
                      "match what was computed.",
                      {"ClientComputedContentSHA256": sent,
                       "S3ComputedContentSHA256":
                           hashlib.sha256(body).hexdigest()})
    md5 = headers.get("Content-MD5")
    if md5 is None:
        if op in CHECKSUM_REQUIRED and not any(
                k.lower().startswith("x-amz-checksum-") for k in headers):
            raise S3Error(400, "InvalidRequest",
                          "Missing required header for this request: "
                          "Content-Md5")
        return
    try:
        digest = base64.b64decode(md5.strip(), validate=True)
    except (binascii.Error, ValueError):
        digest = b""
    if len(digest) != 16:
        raise S3Error(400, "InvalidDigest",
                      "The Content-MD5 you specified was invalid.")
    if digest != hashlib.md5(body).digest():
        raise S3Error(400, "BadDigest",
                      "The Content-MD5 you specified did not match what we "
                      "received.")


class Object:
    def __init__(self, data, headers, sse, etag=None):
        self.data = data
        self.etag = etag or _etag(data)
        self.content_type = headers.get("Content-Type") or \
            "binary/octet-stream"
        self.metadata = {k[len("x-amz-meta-"):].lower(): v
                         for k, v in headers.items()
                         if k.lower().startswith("x-amz-meta-")}
        self.sse = sse
        self.modified = time.time()

    def headers(self):
        out = {"ETag": self.etag, "Content-Type": self.content_type,
               "Last-Modified": email.utils.formatdate(self.modified,
                                                       usegmt=True),
               "Accept-Ranges": "bytes"}
        if self.sse:
            out["x-amz-server-side-encryption"] = self.sse
        for k, v in self.metadata.items():
            out["x-amz-meta-" + k] = v
        return out


class Bucket:
    def __init__(self, name, region, foreign=False):
        self.name = name
        self.region = region
        self.foreign = foreign
        self.objects = {}
        self.uploads = {}  # upload id -> {"key", "parts": {n: (etag, data)}}
        self.public_access_block = None
        self.encryption = None
        self.lifecycle = None

    def view(self):
        return {"name": self.name, "region": self.region,
                "foreign": self.foreign,
                "public_access_block": self.public_access_block,
                "encryption": self.encryption, "lifecycle": self.lifecycle,
                "objects": [{"key": k, "size": len(o.data), "etag": o.etag,
                             "sse": o.sse, "content_type": o.content_type,
                             "metadata": o.metadata}
                            for k, o in sorted(self.objects.items())],
                "uploads": [{"upload_id": u, "key": v["key"],
                             "parts": sorted(v["parts"])}
                            for u, v in self.uploads.items()]}


class S3Service:
    """Buckets of every region; all methods take self.lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.buckets = {}

    def view(self):
        with self.lock:
            return {"buckets": [b.view() for b in self.buckets.values()]}

    def add_foreign_bucket(self, name, region):
        with self.lock:
            self.buckets[name] = Bucket(name, region, foreign=True)

    def object_data(self, bucket, key):
        """The bytes of an object, or None (control interface)."""
        with self.lock:
            b = self.buckets.get(bucket)
            o = b.objects.get(key) if b else None
            return None if o is None else o.data

    # ---------------------------------------------------------- dispatch

    def handle(self, op, region, bucket, key, query, headers, body, params,
               may_list=True):
        """Carries out `op`; returns (status, headers dict, body bytes) or
        raises S3Error. `params` are the request's model parameters;
        `may_list` says whether the caller may list the bucket (a missing
        key is then NoSuchKey rather than AccessDenied)."""
        check_payload(op, headers, body)
        if op == "CreateBucket":
            return self.create_bucket(region, bucket, params)
        with self.lock:
            b = self.buckets.get(bucket)
            if b is None:
                if op == "HeadBucket":
                    raise S3Error(404, "NotFound", "")
                raise _no_such_bucket(bucket)
            if b.foreign:
                raise S3Error(403, "AccessDenied", "Access Denied")
            if b.region != region:
                raise S3Error(
                    400, "AuthorizationHeaderMalformed",
                    "The authorization header is malformed; the region '%s' "
                    "is wrong; expecting '%s'" % (region, b.region),
                    {"Region": b.region},
                    {"x-amz-bucket-region": b.region})
            handler = getattr(self, "_" + op)
            return handler(b, key, query, headers, body, params, may_list)

    # ------------------------------------------------------------ buckets

    def create_bucket(self, region, name, params):
        if not BUCKET_RE.match(name) or ".." in name or IP_RE.match(name):
            raise S3Error(400, "InvalidBucketName",
                          "The specified bucket is not valid.",
                          {"BucketName": name})
        constraint = params.get("CreateBucketConfiguration", {}).get(
            "LocationConstraint")
        if region == "us-east-1":
            if constraint is not None:
                raise S3Error(400, "InvalidLocationConstraint",
                              "The specified location-constraint is not "
                              "valid", {"LocationConstraint": constraint})
        elif constraint != region:
            raise S3Error(400, "IllegalLocationConstraintException",
                          "The %s location constraint is incompatible for "
                          "the region specific endpoint this request was "
                          "sent to." % (constraint or "unspecified"))
        with self.lock:
            b = self.buckets.get(name)
            if b is not None and b.foreign:
                raise S3Error(409, "BucketAlreadyExists",
                              "The requested bucket name is not available. "
                              "The bucket namespace is shared by all users "
                              "of the system. Please select a different name "
                              "and try again.", {"BucketName": name})
            if b is not None and region != "us-east-1":
                raise S3Error(409, "BucketAlreadyOwnedByYou",
                              "Your previous request to create the named "
                              "bucket succeeded and you already own it.",
                              {"BucketName": name})
            if b is None:
                self.buckets[name] = Bucket(name, region)
        return 200, {"Location": "/" + name}, b""

    def _HeadBucket(self, b, key, query, headers, body, params, may_list):
        return 200, {"x-amz-bucket-region": b.region}, b""

    def _DeleteBucket(self, b, key, query, headers, body, params, may_list):
        if b.objects or b.uploads:
            raise S3Error(409, "BucketNotEmpty",
                          "The bucket you tried to delete is not empty",
                          {"BucketName": b.name})
        del self.buckets[b.name]
        return 204, {}, b""

    def _PutPublicAccessBlock(self, b, key, query, headers, body, params,
                              may_list):
        b.public_access_block = params["PublicAccessBlockConfiguration"]
        return 200, {}, b""

    def _GetPublicAccessBlock(self, b, key, query, headers, body, params,
                              may_list):
        if b.public_access_block is None:
            raise S3Error(404, "NoSuchPublicAccessBlockConfiguration",
                          "The public access block configuration was not "
                          "found", {"BucketName": b.name})
        inner = "".join("<%s>%s</%s>" % (k, str(v).lower(), k)
                        for k, v in b.public_access_block.items())
        return 200, {}, _xml("PublicAccessBlockConfiguration", inner)

    def _PutBucketEncryption(self, b, key, query, headers, body, params,
                             may_list):
        b.encryption = params["ServerSideEncryptionConfiguration"]
        return 200, {}, b""

    def _GetBucketEncryption(self, b, key, query, headers, body, params,
                             may_list):
        if b.encryption is None:
            raise S3Error(404, "ServerSideEncryptionConfigurationNotFoundError",
                          "The server side encryption configuration was not "
                          "found", {"BucketName": b.name})
        rules = "".join(
            "<Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>%s"
            "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule>" %
            _x(r.get("ApplyServerSideEncryptionByDefault", {}).get(
                "SSEAlgorithm")) for r in b.encryption.get("Rules", []))
        return 200, {}, _xml("ServerSideEncryptionConfiguration", rules)

    def _PutBucketLifecycleConfiguration(self, b, key, query, headers, body,
                                         params, may_list):
        rules = params.get("LifecycleConfiguration", {}).get("Rules", [])
        for rule in rules:
            filt = rule.get("Filter")
            if filt is not None and len(filt) != 1:
                raise S3Error(400, "MalformedXML",
                              "The XML you provided was not well-formed or "
                              "did not validate against our published "
                              "schema")
        b.lifecycle = rules
        return 200, {}, b""

    def _GetBucketLifecycleConfiguration(self, b, key, query, headers, body,
                                         params, may_list):
        if not b.lifecycle:
            raise S3Error(404, "NoSuchLifecycleConfiguration",
                          "The lifecycle configuration does not exist",
                          {"BucketName": b.name})
        inner = ""
        for rule in b.lifecycle:
            inner += "<Rule><ID>%s</ID><Filter><Prefix>%s</Prefix></Filter>" \
                "<Status>%s</Status>" % (
                    _x(rule.get("ID")),
                    _x(rule.get("Filter", {}).get("Prefix", "")),
                    _x(rule.get("Status")))
            if "Expiration" in rule:
                inner += "<Expiration><Days>%s</Days></Expiration>" % _x(
                    rule["Expiration"].get("Days"))
            if "AbortIncompleteMultipartUpload" in rule:
                inner += ("<AbortIncompleteMultipartUpload>"
                          "<DaysAfterInitiation>%s</DaysAfterInitiation>"
                          "</AbortIncompleteMultipartUpload>" % _x(
                              rule["AbortIncompleteMultipartUpload"].get(
                                  "DaysAfterInitiation")))
            inner += "</Rule>"
        return 200, {}, _xml("LifecycleConfiguration", inner)

    def _ListObjectsV2(self, b, key, query, headers, body, params, may_list):
        prefix = params.get("Prefix", "")
        delimiter = params.get("Delimiter")
        max_keys = params.get("MaxKeys", 1000)
        token = params.get("ContinuationToken")
        after = params.get("StartAfter", "")
        if token is not None:
            try:
                after = base64.urlsafe_b64decode(token.encode()).decode()
            except (binascii.Error, ValueError, UnicodeDecodeError):
                raise S3Error(400, "InvalidArgument",
                              "The continuation token provided is incorrect",
                              {"ArgumentName": "continuation-token"})
        contents, prefixes, last = [], [], None
        truncated = False
        for name in sorted(b.objects):
            if not name.startswith(prefix) or name <= after:
                continue
            if len(contents) + len(prefixes) >= max_keys:
                truncated = True
                break
            rest = name[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest.split(delimiter, 1)[0] + delimiter
                if common not in prefixes:
                    prefixes.append(common)
                last = name
                continue
            contents.append(name)
            last = name
        inner = "<Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount>" \
            "<MaxKeys>%d</MaxKeys><IsTruncated>%s</IsTruncated>" % (
                _x(b.name), _x(prefix), len(contents) + len(prefixes),
                max_keys, "true" if truncated else "false")
        if token is not None:
            inner += "<ContinuationToken>%s</ContinuationToken>" % _x(token)
        if truncated:
            inner += "<NextContinuationToken>%s</NextContinuationToken>" % \
                base64.urlsafe_b64encode(last.encode()).decode()
        for name in contents:
            o = b.objects[name]
            inner += ("<Contents><Key>%s</Key><LastModified>%s</LastModified>"
                      "<ETag>%s</ETag><Size>%d</Size><StorageClass>STANDARD"
                      "</StorageClass></Contents>" % (
                          _x(name), _iso(o.modified), _x(o.etag),
                          len(o.data)))
        for common in prefixes:
            inner += "<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" \
                % _x(common)
        return 200, {}, _xml("ListBucketResult", inner)

    def _DeleteObjects(self, b, key, query, headers, body, params, may_list):
        delete = params["Delete"]
        objects = delete.get("Objects", [])
        if not objects or len(objects) > 1000:
            raise S3Error(400, "MalformedXML",
                          "The XML you provided was not well-formed or did "
                          "not validate against our published schema")
        inner = ""
        for item in objects:
            b.objects.pop(item["Key"], None)
            if not delete.get("Quiet"):
                inner += "<Deleted><Key>%s</Key></Deleted>" % _x(item["Key"])
        return 200, {}, _xml("DeleteResult", inner)

    # ------------------------------------------------------------ objects

    def _sse(self, b, headers):
        asked = headers.get("x-amz-server-side-encryption")
        if asked is not None and asked not in ("AES256", "aws:kms"):
            raise S3Error(400, "InvalidArgument",
                          "The encryption method specified is not supported",
                          {"ArgumentName": "x-amz-server-side-encryption"})
        # New objects are SSE-S3 whatever is asked since January 2023.
        return asked or "AES256"

    def _PutObject(self, b, key, query, headers, body, params, may_list):
        o = Object(body, headers, self._sse(b, headers))
        b.objects[key] = o
        return 200, {"ETag": o.etag,
                     "x-amz-server-side-encryption": o.sse}, b""

    def _find(self, b, key, may_list):
        o = b.objects.get(key)
        if o is None:
            if not may_list:
                raise S3Error(403, "AccessDenied", "Access Denied")
            raise S3Error(404, "NoSuchKey",
                          "The specified key does not exist.", {"Key": key})
        return o

    def _GetObject(self, b, key, query, headers, body, params, may_list):
        o = self._find(b, key, may_list)
        wanted = headers.get("If-Match")
        if wanted is not None and wanted.strip() not in (o.etag, "*"):
            raise S3Error(412, "PreconditionFailed",
                          "At least one of the pre-conditions you specified "
                          "did not hold", {"Condition": "If-Match"})
        out = o.headers()
        rng = headers.get("Range")
        if rng is None:
            return 200, out, o.data
        first, last = self._range(rng, len(o.data))
        out["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(o.data))
        return 206, out, o.data[first:last + 1]

    @staticmethod
    def _range(text, size):
        m = re.match(r"^bytes=(\d*)-(\d*)$", text.strip())
        if not m or (m.group(1) == "" and m.group(2) == ""):
            raise S3Error(416, "InvalidRange",
                          "The requested range is not satisfiable")
        if m.group(1) == "":
            first, last = max(0, size - int(m.group(2))), size - 1
        else:
            first = int(m.group(1))
            last = min(size - 1, int(m.group(2))) if m.group(2) else size - 1
        if first >= size or last < first:
            raise S3Error(416, "InvalidRange",
                          "The requested range is not satisfiable",
                          {"ActualObjectSize": str(size)})
        return first, last

    def _HeadObject(self, b, key, query, headers, body, params, may_list):
        o = b.objects.get(key)
        if o is None:
            raise S3Error(403 if not may_list else 404,
                          "AccessDenied" if not may_list else "NotFound", "")
        out = o.headers()
        out["Content-Length"] = str(len(o.data))
        return 200, out, b""

    def _DeleteObject(self, b, key, query, headers, body, params, may_list):
        b.objects.pop(key, None)
        return 204, {}, b""

    # -------------------------------------------------------- multipart

    def _upload(self, b, key, params):
        upload = b.uploads.get(params["UploadId"])
        if upload is None or upload["key"] != key:
            raise S3Error(404, "NoSuchUpload",
                          "The specified upload does not exist. The upload "
                          "ID may be invalid, or the upload may have been "
                          "aborted or completed.",
                          {"UploadId": params["UploadId"]})
        return upload

    def _CreateMultipartUpload(self, b, key, query, headers, body, params,
                               may_list):
        upload_id = secrets.token_urlsafe(48)
        b.uploads[upload_id] = {"key": key, "parts": {},
                                "headers": dict(headers.items()),
                                "sse": self._sse(b, headers)}
        return 200, {"x-amz-server-side-encryption":
                     b.uploads[upload_id]["sse"]}, _xml(
            "InitiateMultipartUploadResult",
            "<Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>" % (
                _x(b.name), _x(key), upload_id))

    def _UploadPart(self, b, key, query, headers, body, params, may_list):
        number = params["PartNumber"]
        if not isinstance(number, int) or not 1 <= number <= 10000:
            raise S3Error(400, "InvalidArgument",
                          "Part number must be an integer between 1 and "
                          "10000, inclusive",
                          {"ArgumentName": "partNumber"})
        upload = self._upload(b, key, params)
        etag = _etag(body)
        upload["parts"][number] = (etag, body)
        return 200, {"ETag": etag}, b""

    def _CompleteMultipartUpload(self, b, key, query, headers, body, params,
                                 may_list):
        upload = self._upload(b, key, params)
        parts = params.get("MultipartUpload", {}).get("Parts", [])
        if not parts:
            raise S3Error(400, "MalformedXML",
                          "The XML you provided was not well-formed or did "
                          "not validate against our published schema")
        numbers = [p.get("PartNumber") for p in parts]
        if numbers != sorted(numbers) or len(set(numbers)) != len(numbers):
            raise S3Error(400, "InvalidPartOrder",
                          "The list of parts was not in ascending order. "
                          "Parts must be ordered by part number.")
        chunks, digests = [], b""
        for i, part in enumerate(parts):
            stored = upload["parts"].get(part.get("PartNumber"))
            if stored is None or stored[0] != part.get("ETag"):
                raise S3Error(400, "InvalidPart",
                              "One or more of the specified parts could not "
                              "be found. The part may not have been uploaded, "
                              "or the specified entity tag may not match the "
                              "part's entity tag.",
                              {"PartNumber": str(part.get("PartNumber")),
                               "ETag": str(part.get("ETag"))})
            if i < len(parts) - 1 and len(stored[1]) < MIN_PART:
                raise S3Error(400, "EntityTooSmall",
                              "Your proposed upload is smaller than the "
                              "minimum allowed size",
                              {"ProposedSize": str(len(stored[1])),
                               "MinSizeAllowed": str(MIN_PART)})
            chunks.append(stored[1])
            digests += hashlib.md5(stored[1]).digest()
        etag = '"%s-%d"' % (hashlib.md5(digests).hexdigest(), len(parts))
        o = Object(b"".join(chunks), upload["headers"], upload["sse"], etag)
        b.objects[key] = o
        del b.uploads[params["UploadId"]]
        return 200, {"x-amz-server-side-encryption": o.sse}, _xml(
            "CompleteMultipartUploadResult",
            "<Location>/%s/%s</Location><Bucket>%s</Bucket><Key>%s</Key>"
            "<ETag>%s</ETag>" % (_x(b.name), _x(key), _x(b.name), _x(key),
                                 _x(etag)))

    def _AbortMultipartUpload(self, b, key, query, headers, body, params,
                              may_list):
        self._upload(b, key, params)
        del b.uploads[params["UploadId"]]
        return 204, {}, b""


def error_xml(error, request_id):
    extra = "".join("<%s>%s</%s>" % (k, _x(v), k)
                    for k, v in error.extra.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code>'
            "<Message>%s</Message>%s<RequestId>%s</RequestId><HostId>%s"
            "</HostId></Error>" % (
                _x(error.code), _x(error.message), extra, request_id,
                base64.b64encode(request_id.encode()).decode())).encode()
