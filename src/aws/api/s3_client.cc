// S3 over the shared request layer. Bodies are built and answers read here;
// signing (with S3's payload hash) and retries are the layer's.
#include "src/aws/api/s3_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pugixml.hpp"
#include "src/aws/api/xml.h"
#include "src/aws/sigv4.h"

namespace tavrin::aws {
namespace {

constexpr char kS3Namespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr char kXMLContentType[] = "application/xml";
// Bounds the page loop of ListObjectsV2, so that a server that keeps handing out tokens cannot
// hold it forever.
constexpr int kMaxS3Pages = 100000;

// The limit counts bytes, not characters, so a key in UTF-8 with accented letters reaches it
// sooner. DeleteObjects calls this for each key of its list.
absl::Status CheckKey(absl::string_view action, absl::string_view key) {
  if (key.empty() || key.size() > 1024) {
    return absl::InvalidArgumentError(
        absl::StrCat("S3 ", action, ": an object key must be 1 to 1024 bytes"));
  }
  return absl::OkStatus();
}

// Puts the S3 action in front of the plain message of CheckBucketName, so that the caller sees
// which request was refused. It runs before anything is sent.
absl::Status CheckNames(absl::string_view action, absl::string_view bucket,
                        absl::string_view key) {
  absl::Status valid = CheckBucketName(bucket);
  if (!valid.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("S3 ", action, ": ", valid.message()));
  }
  return key.empty() ? absl::OkStatus() : CheckKey(action, key);
}

// Parses an answer document whose root must be `root`.
absl::Status ParseDocument(absl::string_view label, absl::string_view body,
                           absl::string_view root, pugi::xml_document& doc) {
  // The document must be loaded before its root can be read, so the order of the two tests
  // matters. Well-formed XML of another kind fails too, and the excerpt of the body shows what
  // came instead.
  if (!doc.load_buffer(body.data(), body.size()) ||
      xml::LocalName(doc.document_element()) != root) {
    return absl::InternalError(absl::StrCat(label, ": expected a <", root,
                                            "> document: ", Excerpt(body)));
  }
  return absl::OkStatus();
}

// Shared by PutObject and CreateMultipartUpload. In a multipart upload these headers belong to the
// request that starts it; UploadPart sends none of them. A metadata entry named owner goes out as
// x-amz-meta-owner.
void AddObjectHeaders(const PutObjectOptions& options, HTTPHeaders& headers) {
  headers.emplace_back("Content-Type", options.content_type);
  if (options.sse_s3) {
    headers.emplace_back("x-amz-server-side-encryption", "AES256");
  }
  for (const auto& [name, value] : options.metadata) {
    headers.emplace_back(absl::StrCat("x-amz-meta-", name), value);
  }
}

// An action is written only when its day count is positive: 7 expiration days and 0 abort days
// give a rule with just an Expiration element. A rule with neither would have no action at all,
// which PutBucketLifecycleConfiguration refuses before it calls this. An empty prefix makes the
// rule cover the whole bucket.
std::string LifecycleDocument(const std::vector<LifecycleRule>& rules) {
  std::string out =
      absl::StrCat("<LifecycleConfiguration xmlns=\"", kS3Namespace, "\">");
  for (const LifecycleRule& rule : rules) {
    absl::StrAppend(&out, "<Rule><ID>", xml::Escape(rule.id),
                    "</ID><Filter><Prefix>", xml::Escape(rule.prefix),
                    "</Prefix></Filter><Status>Enabled</Status>");
    if (rule.expiration_days > 0) {
      absl::StrAppend(&out, "<Expiration><Days>", rule.expiration_days,
                      "</Days></Expiration>");
    }
    if (rule.abort_incomplete_multipart_days > 0) {
      absl::StrAppend(
          &out, "<AbortIncompleteMultipartUpload><DaysAfterInitiation>",
          rule.abort_incomplete_multipart_days,
          "</DaysAfterInitiation></AbortIncompleteMultipartUpload>");
    }
    out += "</Rule>";
  }
  return out + "</LifecycleConfiguration>";
}

// Reads `size` bytes at `offset` of `path`.
absl::StatusOr<std::string> ReadRange(const std::string& path, int64_t offset,
                                      int64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string data(static_cast<size_t>(size), '\0');
  if (in) in.seekg(offset);
  if (in) in.read(data.data(), size);
  // A short read sets the stream's fail bit, so a file that shrank after its size was taken gives
  // an error here instead of a part padded with zero bytes. A size of 0 reads nothing and
  // succeeds, which lets empty files through.
  if (!in || in.gcount() != size) {
    return absl::InvalidArgumentError(absl::StrCat(
        "cannot read ", path, " (", size, " bytes at ", offset, ")"));
  }
  return data;
}

}  // namespace

// --- helpers ---

absl::Status CheckBucketName(absl::string_view bucket) {
  auto invalid = [&](absl::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid S3 bucket name \"", bucket, "\": ", why));
  };
  // This test comes first because front() and back() further down need a name that is not empty.
  if (bucket.size() < 3 || bucket.size() > 63) {
    return invalid("it must be 3 to 63 characters long");
  }
  for (char c : bucket) {
    if (!(absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '.' ||
          c == '-')) {
      return invalid(
          "only lower-case letters, digits, '.' and '-' are allowed");
    }
  }
  // Upper-case letters are already ruled out by the loop above, so isalnum here means a lower-case
  // letter or a digit. The name "logs-" fails on its last character.
  if (!absl::ascii_isalnum(bucket.front()) ||
      !absl::ascii_isalnum(bucket.back())) {
    return invalid("it must begin and end with a letter or digit");
  }
  if (absl::StrContains(bucket, "..")) return invalid("no \"..\" is allowed");
  int dots = 0;
  bool digits_and_dots = true;
  for (char c : bucket) {
    dots += c == '.';
    digits_and_dots = digits_and_dots && (absl::ascii_isdigit(c) || c == '.');
  }
  if (digits_and_dots && dots == 3) {
    return invalid("it must not be shaped like an IP address");
  }
  for (absl::string_view prefix : {"xn--", "sthree-", "amzn-s3-demo-"}) {
    if (absl::StartsWith(bucket, prefix)) {
      return invalid(absl::StrCat("the prefix \"", prefix, "\" is reserved"));
    }
  }
  for (absl::string_view suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3"}) {
    if (absl::EndsWith(bucket, suffix)) {
      return invalid(absl::StrCat("the suffix \"", suffix, "\" is reserved"));
    }
  }
  return absl::OkStatus();
}

// The header wants the Base64 form of the 16 raw digest bytes (24 characters), not of their hex
// text. The digest lets S3 notice a body damaged on the way; it is no proof of who sent it.
std::string ContentMD5(absl::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return absl::Base64Escape(
      absl::string_view(reinterpret_cast<const char*>(digest), size));
}

// Doubles the part size until the rounded-up number of parts fits the limit. For 100 GiB and a
// wanted size of 8 MiB there would be 12800 parts, over the 10000 allowed, so the size becomes 16
// MiB with 6400 parts. The last min is needed because a doubling can jump past the largest part
// size, and because the wanted size may already lie above it.
int64_t PartSizeFor(int64_t size, int64_t wanted) {
  int64_t part = std::max(wanted, kS3MinPartSize);
  while (part < kS3MaxPartSize && (size + part - 1) / part > kS3MaxParts) {
    part *= 2;
  }
  return std::min(part, kS3MaxPartSize);
}

// Fills the details in three steps: code and message from the body, or from the status when there
// is no body; then a hint about the bucket's region; then the request id. A region named in the
// header wins over the one in the body. A body that is not an S3 Error document leaves the code
// empty.
AWSErrorDetails ParseS3Error(const HTTPResponse& answer) {
  AWSErrorDetails details;
  pugi::xml_document doc;
  std::string region = answer.Header("x-amz-bucket-region").value_or("");
  if (!answer.body.empty() &&
      doc.load_buffer(answer.body.data(), answer.body.size())) {
    pugi::xml_node error = doc.document_element();
    if (xml::LocalName(error) == "Error") {
      details.code = xml::Text(error, "Code");
      details.message = xml::Text(error, "Message");
      details.request_id = xml::Text(error, "RequestId");
      if (region.empty()) region = xml::Text(error, "Region");
    }
  } else if (answer.body.empty()) {
    // A HEAD answer has no body: its status is all S3 says.
    if (answer.status == 404) {
      details.code = "NotFound";
      details.message = "Not Found";
    } else if (answer.status == 301) {
      details.code = "PermanentRedirect";
      details.message = "Moved Permanently";
    } else if (answer.status == 400 && !region.empty()) {
      // A bare 400 is read as a request signed for the wrong region only when the answer also
      // names the bucket's region. Without that header the code stays empty.
      details.code = "AuthorizationHeaderMalformed";
      details.message = "Bad Request";
    } else if (answer.status == 403) {
      // Only the message is set, because S3 has several errors with status 403 (AccessDenied and
      // SignatureDoesNotMatch among them) and a bare status does not tell which one it was.
      details.message = "Forbidden";
    }
  }
  // The region is added just for statuses that a wrong region can cause. A bare 301 then reads
  // "Moved Permanently (the bucket is in region eu-west-1)", while a 404 keeps its plain message
  // even when the header is there.
  if (!region.empty() &&
      (answer.status == 301 || answer.status == 307 || answer.status == 400)) {
    absl::StrAppend(&details.message, details.message.empty() ? "" : " ",
                    "(the bucket is in region ", region, ")");
  }
  // Answers to HEAD carry the id in this header alone, so it is the fallback when the body gave
  // none.
  if (details.request_id.empty()) {
    details.request_id = answer.Header("x-amz-request-id").value_or("");
  }
  return details;
}

// --- client ---

S3Client::S3Client(std::unique_ptr<AWSCaller> caller, S3Addressing addressing)
    : caller_(std::move(caller)), addressing_(addressing) {}

absl::StatusOr<std::unique_ptr<S3Client>> S3Client::Create(
    AWSClientOptions options, S3Addressing addressing) {
  // ParseS3Error is installed here as the reader of failed answers. The methods below therefore
  // get such an answer as a status and parse only the bodies of successful ones.
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller = AWSCaller::Create(
      std::move(options), AWSService{.signing_name = "s3",
                                     .display = "S3",
                                     .label_prefix = "S3 ",
                                     .parse_error = ParseS3Error,
                                     .s3_signing = true});
  if (!caller.ok()) return caller.status();
  return std::unique_ptr<S3Client>(
      new S3Client(*std::move(caller), addressing));
}

// Builds the address of a request without sending it. With virtual hosting, bucket logs and key
// "a/b c" give the host prefix "logs." and the path /a/b%20c; bucket my.logs gives the path
// /my.logs/a/b%20c on the plain host, because a wildcard certificate covers a single label. The
// query is taken as it stands, so callers must encode the values they put into it.
AWSRequest S3Client::Request(absl::string_view action, absl::string_view method,
                             const std::string& bucket, const std::string& key,
                             std::string query) const {
  AWSRequest request;
  request.action = std::string(action);
  request.method = std::string(method);
  request.query = std::move(query);
  const std::string encoded_key = UriEncode(key, /*keep_slash=*/true);
  // A bucket name with dots is no good as a TLS host name.
  if (addressing_ == S3Addressing::kVirtualHosted &&
      !absl::StrContains(bucket, '.')) {
    request.host_prefix = bucket + ".";
    request.path = absl::StrCat("/", encoded_key);
  } else {
    request.path =
        absl::StrCat("/", bucket, key.empty() ? "" : "/", encoded_key);
  }
  return request;
}

absl::StatusOr<HTTPResponse> S3Client::Send(const AWSRequest& request) {
  return caller_->Call(request);
}

// The answer to a HEAD has no body, so a failure here is described by the branch of ParseS3Error
// that goes by the status.
absl::Status S3Client::HeadBucket(const std::string& bucket) {
  absl::Status valid = CheckNames("HeadBucket", bucket, "");
  if (!valid.ok()) return valid;
  return Send(Request("HeadBucket", "HEAD", bucket, "")).status();
}

absl::Status S3Client::CreateBucket(const std::string& bucket) {
  absl::Status valid = CheckNames("CreateBucket", bucket, "");
  if (!valid.ok()) return valid;
  AWSRequest request = Request("CreateBucket", "PUT", bucket, "");
  // The bucket must be created in the region this client signs for, so the name comes from the
  // caller's options and not from a parameter.
  const std::string& region = caller_->options().region;
  // us-east-1 takes no constraint; naming it there is
  // InvalidLocationConstraint.
  if (region != "us-east-1") {
    request.body =
        absl::StrCat("<CreateBucketConfiguration xmlns=\"", kS3Namespace,
                     "\"><LocationConstraint>", xml::Escape(region),
                     "</LocationConstraint></CreateBucketConfiguration>");
    request.headers = {{"Content-Type", kXMLContentType}};
  }
  return Send(request).status();
}

// The shared way to set one bucket subresource: "lifecycle" becomes the query of a PUT on the
// bucket. S3 replaces the whole configuration with the body, so the body must hold everything that
// is to stay in force.
absl::Status S3Client::PutBucketConfig(absl::string_view action,
                                       const std::string& bucket,
                                       absl::string_view subresource,
                                       const std::string& body) {
  absl::Status valid = CheckNames(action, bucket, "");
  if (!valid.ok()) return valid;
  AWSRequest request =
      Request(action, "PUT", bucket, "", std::string(subresource));
  request.body = body;
  // The digest has to be taken from exactly the bytes that are sent; S3 refuses the request if
  // body changes after this.
  request.headers = {{"Content-Type", kXMLContentType},
                     {"Content-MD5", ContentMD5(body)}};
  return Send(request).status();
}

// All four switches are named because the PUT replaces the earlier block as a whole, and a switch
// that is left out counts as off.
absl::Status S3Client::PutPublicAccessBlock(const std::string& bucket) {
  std::string body =
      absl::StrCat("<PublicAccessBlockConfiguration xmlns=\"", kS3Namespace,
                   "\">", "<BlockPublicAcls>true</BlockPublicAcls>",
                   "<IgnorePublicAcls>true</IgnorePublicAcls>",
                   "<BlockPublicPolicy>true</BlockPublicPolicy>",
                   "<RestrictPublicBuckets>true</RestrictPublicBuckets>",
                   "</PublicAccessBlockConfiguration>");
  return PutBucketConfig("PutPublicAccessBlock", bucket, "publicAccessBlock",
                         body);
}

// Sets the default for objects written from now on, with keys that S3 manages. Objects already in
// the bucket stay as they are.
absl::Status S3Client::PutBucketEncryption(const std::string& bucket) {
  std::string body =
      absl::StrCat("<ServerSideEncryptionConfiguration xmlns=\"", kS3Namespace,
                   "\">", "<Rule><ApplyServerSideEncryptionByDefault>",
                   "<SSEAlgorithm>AES256</SSEAlgorithm>",
                   "</ApplyServerSideEncryptionByDefault></Rule>",
                   "</ServerSideEncryptionConfiguration>");
  return PutBucketConfig("PutBucketEncryption", bucket, "encryption", body);
}

// These rules take the place of all that the bucket had, so a caller who wants to add one must
// pass the old ones along.
absl::Status S3Client::PutBucketLifecycleConfiguration(
    const std::string& bucket, const std::vector<LifecycleRule>& rules) {
  if (rules.empty()) {
    return absl::InvalidArgumentError(
        "S3 PutBucketLifecycleConfiguration: no rules");
  }
  for (const LifecycleRule& rule : rules) {
    // Zero and negative day counts both mean "not set", the same reading as in LifecycleDocument.
    // Checking here keeps a rule without any action from being sent.
    if (rule.id.empty() || (rule.expiration_days <= 0 &&
                            rule.abort_incomplete_multipart_days <= 0)) {
      return absl::InvalidArgumentError(
          "S3 PutBucketLifecycleConfiguration: every rule needs an id and an "
          "expiration or abort action");
    }
  }
  return PutBucketConfig("PutBucketLifecycleConfiguration", bucket, "lifecycle",
                         LifecycleDocument(rules));
}

absl::StatusOr<std::vector<std::string>> S3Client::GetBucketLifecycleRuleIds(
    const std::string& bucket) {
  absl::Status valid = CheckNames("GetBucketLifecycleConfiguration", bucket, "");
  if (!valid.ok()) return valid;
  absl::StatusOr<HTTPResponse> answer =
      Send(Request("GetBucketLifecycleConfiguration", "GET", bucket, "", "lifecycle"));
  if (!answer.ok()) {
    // S3 reports a bucket without lifecycle rules as an error. For the caller that is an ordinary
    // state, so it becomes an empty list, while other errors are passed on.
    if (AWSErrorCode(answer.status()) == "NoSuchLifecycleConfiguration") {
      return std::vector<std::string>{};
    }
    return answer.status();
  }
  pugi::xml_document doc;
  absl::Status parsed = ParseDocument("S3 GetBucketLifecycleConfiguration", answer->body,
                                      "LifecycleConfiguration", doc);
  if (!parsed.ok()) return parsed;
  std::vector<std::string> ids;
  for (const pugi::xml_node& rule : xml::Children(doc.document_element(), "Rule")) {
    ids.push_back(xml::Text(rule, "ID"));
  }
  return ids;
}

absl::StatusOr<std::string> S3Client::PutObject(
    const std::string& bucket, const std::string& key, absl::string_view body,
    const PutObjectOptions& options) {
  absl::Status valid = CheckNames("PutObject", bucket, key);
  if (!valid.ok()) return valid;
  // Checked before the copy below, so an oversized body costs no extra memory. UploadFile keeps to
  // the same limit when it chooses between one PUT and parts.
  if (static_cast<int64_t>(body.size()) > kS3MaxPartSize) {
    return absl::InvalidArgumentError(
        "S3 PutObject: more than 5 GiB in one PUT; upload it in parts");
  }
  AWSRequest request = Request("PutObject", "PUT", bucket, key);
  // The request owns a copy, so for the length of the call the body is in memory twice.
  request.body = std::string(body);
  AddObjectHeaders(options, request.headers);
  absl::StatusOr<HTTPResponse> answer = Send(request);
  if (!answer.ok()) return answer.status();
  // A missing ETag is no failure here, since the object is stored by now. UploadPart is stricter
  // because its ETag is needed again later.
  return answer->Header("etag").value_or("");
}

// Holds the whole object in memory; GetObjectStreamed fetches a large one piece by piece.
absl::StatusOr<std::string> S3Client::GetObject(const std::string& bucket,
                                                const std::string& key) {
  absl::Status valid = CheckNames("GetObject", bucket, key);
  if (!valid.ok()) return valid;
  absl::StatusOr<HTTPResponse> answer =
      Send(Request("GetObject", "GET", bucket, key));
  if (!answer.ok()) return answer.status();
  return std::move(answer->body);
}

absl::StatusOr<S3Object> S3Client::HeadObject(const std::string& bucket,
                                              const std::string& key) {
  absl::Status valid = CheckNames("HeadObject", bucket, key);
  if (!valid.ok()) return valid;
  absl::StatusOr<HTTPResponse> answer =
      Send(Request("HeadObject", "HEAD", bucket, key));
  if (!answer.ok()) return answer.status();
  S3Object object;
  object.key = key;
  object.etag = answer->Header("etag").value_or("");
  object.last_modified = answer->Header("last-modified").value_or("");
  // GetObjectStreamed plans its ranges from this size. An unknown size must not pass as 0, because
  // the object would then look empty and nothing would be fetched.
  if (!absl::SimpleAtoi(answer->Header("content-length").value_or(""),
                        &object.size)) {
    return absl::InternalError(
        "S3 HeadObject: the answer has no Content-Length");
  }
  return object;
}

// Asks for the size first, then fetches the object in order, one range at a time: 25 bytes with a
// part size of 10 come as bytes 0-9, 10-19 and 20-24. An empty object succeeds without a call to
// sink. After an error the sink may already hold the first part of the data, so the caller has to
// discard it. The cancel token goes with the range requests, not with the HEAD.
absl::Status S3Client::GetObjectStreamed(
    const std::string& bucket, const std::string& key,
    const std::function<absl::Status(absl::string_view)>& sink,
    int64_t part_size, CancelToken* cancel) {
  absl::StatusOr<S3Object> head = HeadObject(bucket, key);
  if (!head.ok()) return head.status();
  // A part size of 0 or less would keep offset from moving forward, and the loop would not end.
  part_size = std::max<int64_t>(part_size, 1);
  for (int64_t offset = 0; offset < head->size; offset += part_size) {
    // Both ends of an HTTP range are inclusive, hence the minus one; the min shortens the last
    // range to what is left.
    int64_t last = std::min(head->size, offset + part_size) - 1;
    AWSRequest request = Request("GetObject", "GET", bucket, key);
    request.cancel = cancel;
    request.headers = {{"Range", absl::StrCat("bytes=", offset, "-", last)}};
    // Ties each range to the object that the HEAD saw. If it is overwritten halfway, S3 answers
    // 412 and the download fails instead of joining bytes of two versions.
    if (!head->etag.empty())
      request.headers.emplace_back("If-Match", head->etag);
    absl::StatusOr<HTTPResponse> answer = Send(request);
    if (!answer.ok()) return answer.status();
    absl::string_view body = answer->body;
    // A server that ignores Range sends the whole object at once.
    if (answer->status == 200 && offset == 0 &&
        static_cast<int64_t>(body.size()) == head->size) {
      // Taken only for the first range: later on, a full body would give the sink bytes it already
      // has. Returning here also ends the loop, as nothing is left to fetch.
      return sink(body);
    }
    // A short or overlong piece would shift all the bytes after it, so the length must match the
    // range exactly before the sink sees any of it.
    if (answer->status != 206 ||
        static_cast<int64_t>(body.size()) != last - offset + 1) {
      return absl::InternalError(
          absl::StrCat("S3 GetObject: asked for bytes ", offset, "-", last,
                       " of ", head->size, ", got HTTP ", answer->status,
                       " with ", body.size(), " bytes"));
    }
    absl::Status written = sink(body);
    if (!written.ok()) return written;
  }
  return absl::OkStatus();
}

absl::Status S3Client::DeleteObject(const std::string& bucket,
                                    const std::string& key) {
  absl::Status valid = CheckNames("DeleteObject", bucket, key);
  if (!valid.ok()) return valid;
  return Send(Request("DeleteObject", "DELETE", bucket, key)).status();
}

// Deletes in batches. A key that S3 could not delete lands in result.errors and does not fail the
// call. A failed request does, and then the result is lost although earlier batches are already
// gone; repeating the call with the same keys is possible, since S3 does not mind deleting a key
// that no longer exists.
absl::StatusOr<DeleteObjectsResult> S3Client::DeleteObjects(
    const std::string& bucket, const std::vector<std::string>& keys) {
  absl::Status valid = CheckNames("DeleteObjects", bucket, "");
  if (!valid.ok()) return valid;
  // All keys are checked before the first request, so a bad key near the end of the list stops the
  // call while nothing has been deleted yet.
  for (const std::string& key : keys) {
    valid = CheckKey("DeleteObjects", key);
    if (!valid.ok()) return valid;
  }
  DeleteObjectsResult result;
  for (size_t start = 0; start < keys.size(); start += kS3MaxDeleteKeys) {
    // The last batch may be smaller: with 1000 keys to a batch, 2500 keys go out as 1000, 1000 and
    // 500. An empty list sends no request.
    size_t end = std::min(keys.size(), start + kS3MaxDeleteKeys);
    std::string body = absl::StrCat("<Delete xmlns=\"", kS3Namespace,
                                    "\"><Quiet>true</Quiet>");
    for (size_t i = start; i < end; ++i) {
      absl::StrAppend(&body, "<Object><Key>", xml::Escape(keys[i]),
                      "</Key></Object>");
    }
    body += "</Delete>";
    AWSRequest request = Request("DeleteObjects", "POST", bucket, "", "delete");
    request.body = body;
    request.headers = {{"Content-Type", kXMLContentType},
                       {"Content-MD5", ContentMD5(body)}};
    absl::StatusOr<HTTPResponse> answer = Send(request);
    if (!answer.ok()) return answer.status();
    pugi::xml_document doc;
    absl::Status parsed =
        ParseDocument("S3 DeleteObjects", answer->body, "DeleteResult", doc);
    if (!parsed.ok()) return parsed;
    std::set<std::string> failed;
    for (const pugi::xml_node& error :
         xml::Children(doc.document_element(), "Error")) {
      std::string key = xml::Text(error, "Key");
      failed.insert(key);
      result.errors.emplace_back(key,
                                 absl::StrCat(xml::Text(error, "Code"), ": ",
                                              xml::Text(error, "Message")));
    }
    // Quiet mode lists only the failures: the rest were deleted.
    for (size_t i = start; i < end; ++i) {
      // If a, b and c were sent and the answer lists an error for b, then a and c count as
      // deleted. The set is built anew for each batch, just like the answer it comes from.
      if (failed.count(keys[i]) == 0) result.deleted.push_back(keys[i]);
    }
  }
  return result;
}

absl::StatusOr<std::vector<S3Object>> S3Client::ListObjectsV2(
    const std::string& bucket, const std::string& prefix) {
  absl::Status valid = CheckNames("ListObjectsV2", bucket, "");
  if (!valid.ok()) return valid;
  std::vector<S3Object> objects;
  std::string token;
  for (int page = 0; page < kMaxS3Pages; ++page) {
    std::string query = "list-type=2";
    // The prefix is repeated on each page, because the token says where to go on and not what was
    // asked for. Both values are encoded here since Request does not touch the query.
    if (!prefix.empty()) absl::StrAppend(&query, "&prefix=", UriEncode(prefix));
    if (!token.empty()) {
      absl::StrAppend(&query, "&continuation-token=", UriEncode(token));
    }
    absl::StatusOr<HTTPResponse> answer =
        Send(Request("ListObjectsV2", "GET", bucket, "", query));
    if (!answer.ok()) return answer.status();
    pugi::xml_document doc;
    absl::Status parsed = ParseDocument("S3 ListObjectsV2", answer->body,
                                        "ListBucketResult", doc);
    if (!parsed.ok()) return parsed;
    pugi::xml_node root = doc.document_element();
    for (const pugi::xml_node& item : xml::Children(root, "Contents")) {
      S3Object object;
      object.key = xml::Text(item, "Key");
      (void)absl::SimpleAtoi(xml::Text(item, "Size"), &object.size);
      object.etag = xml::Text(item, "ETag");
      object.last_modified = xml::Text(item, "LastModified");
      objects.push_back(std::move(object));
    }
    token = xml::Text(root, "NextContinuationToken");
    // IsTruncated alone decides whether this was the last page; the token is looked at only after
    // that.
    if (xml::Text(root, "IsTruncated") != "true") return objects;
    // Without this check an empty token would be left out of the next query, which would start
    // again at the first page and collect the same objects over and over.
    if (token.empty()) {
      return absl::InternalError(
          "S3 ListObjectsV2: a truncated page without a continuation token");
    }
  }
  // Reached when the last page allowed still says there is more. The objects found so far are
  // dropped, so that a partial list is not taken for the full one.
  return absl::InternalError("S3 ListObjectsV2: too many pages");
}

// Starts an upload and returns the id that UploadPart, CompleteMultipartUpload and
// AbortMultipartUpload need, together with the same bucket and key. One of the last two must
// follow, or S3 keeps the parts.
absl::StatusOr<std::string> S3Client::CreateMultipartUpload(
    const std::string& bucket, const std::string& key,
    const PutObjectOptions& options) {
  absl::Status valid = CheckNames("CreateMultipartUpload", bucket, key);
  if (!valid.ok()) return valid;
  AWSRequest request =
      Request("CreateMultipartUpload", "POST", bucket, key, "uploads");
  AddObjectHeaders(options, request.headers);
  absl::StatusOr<HTTPResponse> answer = Send(request);
  if (!answer.ok()) return answer.status();
  pugi::xml_document doc;
  absl::Status parsed = ParseDocument("S3 CreateMultipartUpload", answer->body,
                                      "InitiateMultipartUploadResult", doc);
  if (!parsed.ok()) return parsed;
  std::string upload_id = xml::Text(doc.document_element(), "UploadId");
  // Without an id no part could be sent and the upload could not be aborted either, so it stops
  // here.
  if (upload_id.empty()) {
    return absl::InternalError("S3 CreateMultipartUpload: no UploadId");
  }
  return upload_id;
}

absl::StatusOr<std::string> S3Client::UploadPart(const std::string& bucket,
                                                 const std::string& key,
                                                 const std::string& upload_id,
                                                 int part_number,
                                                 absl::string_view body,
                                                 CancelToken* cancel) {
  absl::Status valid = CheckNames("UploadPart", bucket, key);
  if (!valid.ok()) return valid;
  // S3 counts parts from 1, not 0. Sending a number again within the same upload replaces the
  // earlier part.
  if (part_number < 1 || part_number > kS3MaxParts) {
    return absl::InvalidArgumentError(
        "S3 UploadPart: part numbers run from 1 to 10000");
  }
  AWSRequest request =
      Request("UploadPart", "PUT", bucket, key,
              absl::StrCat("partNumber=", part_number,
                           "&uploadId=", UriEncode(upload_id)));
  request.body = std::string(body);
  request.cancel = cancel;
  absl::StatusOr<HTTPResponse> answer = Send(request);
  if (!answer.ok()) return answer.status();
  std::optional<std::string> etag = answer->Header("etag");
  // CompleteMultipartUpload must quote the ETag of each part, so a missing one is reported now and
  // not after all the other parts have been sent.
  if (!etag.has_value() || etag->empty()) {
    return absl::InternalError("S3 UploadPart: the answer has no ETag");
  }
  return *etag;
}

absl::StatusOr<std::string> S3Client::CompleteMultipartUpload(
    const std::string& bucket, const std::string& key,
    const std::string& upload_id, const std::vector<CompletedPart>& parts) {
  absl::Status valid = CheckNames("CompleteMultipartUpload", bucket, key);
  if (!valid.ok()) return valid;
  std::vector<CompletedPart> sorted = parts;
  // S3 refuses a list whose part numbers do not rise. Sorting a copy lets a caller collect its
  // parts in whatever order they finish.
  std::sort(sorted.begin(), sorted.end(),
            [](const CompletedPart& a, const CompletedPart& b) {
              return a.part_number < b.part_number;
            });
  std::string body =
      absl::StrCat("<CompleteMultipartUpload xmlns=\"", kS3Namespace, "\">");
  for (const CompletedPart& part : sorted) {
    absl::StrAppend(&body, "<Part><ETag>", xml::Escape(part.etag),
                    "</ETag><PartNumber>", part.part_number,
                    "</PartNumber></Part>");
  }
  body += "</CompleteMultipartUpload>";
  AWSRequest request = Request("CompleteMultipartUpload", "POST", bucket, key,
                               absl::StrCat("uploadId=", UriEncode(upload_id)));
  request.body = body;
  request.headers = {{"Content-Type", kXMLContentType}};
  // S3 can begin a 200 answer before it has joined the parts and then report a failure in the
  // body, so status 200 alone does not prove that the object exists. The root check below also
  // requires the success document.
  request.error_may_come_in_200 = true;
  absl::StatusOr<HTTPResponse> answer = Send(request);
  if (!answer.ok()) return answer.status();
  pugi::xml_document doc;
  absl::Status parsed =
      ParseDocument("S3 CompleteMultipartUpload", answer->body,
                    "CompleteMultipartUploadResult", doc);
  if (!parsed.ok()) return parsed;
  // The ETag of an object made from parts is not the MD5 of its content, so it cannot be compared
  // with a digest of the file.
  return xml::Text(doc.document_element(), "ETag");
}

// Drops the parts stored under the upload id, which cannot be used afterwards. A part still on its
// way may be stored after the abort, so it should come after the last UploadPart has returned, as
// it does in UploadParts.
absl::Status S3Client::AbortMultipartUpload(const std::string& bucket,
                                            const std::string& key,
                                            const std::string& upload_id) {
  absl::Status valid = CheckNames("AbortMultipartUpload", bucket, key);
  if (!valid.ok()) return valid;
  return Send(Request("AbortMultipartUpload", "DELETE", bucket, key,
                      absl::StrCat("uploadId=", UriEncode(upload_id))))
      .status();
}

absl::StatusOr<std::string> S3Client::UploadFile(const std::string& bucket,
                                                 const std::string& key,
                                                 const std::string& path,
                                                 const UploadOptions& options) {
  std::error_code error;
  // The overload with an error code does not throw, so a missing file becomes an ordinary status.
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot upload ", path, ": ", error.message()));
  }
  // The second test matters when the threshold is set above 5 GiB: such a file must still go in
  // parts. An empty file takes this branch with any threshold of 0 or more, and it has to, because
  // UploadParts would send no part for it and S3 does not complete an upload without parts.
  if (static_cast<int64_t>(size) <= options.multipart_threshold &&
      static_cast<int64_t>(size) <= kS3MaxPartSize) {
    absl::StatusOr<std::string> data =
        ReadRange(path, 0, static_cast<int64_t>(size));
    if (!data.ok()) return data.status();
    return PutObject(bucket, key, *data, options.object);
  }
  return UploadParts(bucket, key, path, static_cast<int64_t>(size), options);
}

// Starts the upload, sends the parts one after the other and completes it; a failure after the
// start leads to the abort at the end. A file of 25 MiB with parts of 10 MiB goes out as parts 1
// and 2 of 10 MiB and part 3 of 5 MiB. The file is read range by range, so memory use follows the
// part size and not the file size.
absl::StatusOr<std::string> S3Client::UploadParts(
    const std::string& bucket, const std::string& key, const std::string& path,
    int64_t size, const UploadOptions& options) {
  absl::StatusOr<std::string> upload_id =
      CreateMultipartUpload(bucket, key, options.object);
  // Nothing was started, so there is no id to abort with.
  if (!upload_id.ok()) return upload_id.status();
  const int64_t part_size = PartSizeFor(size, options.part_size);
  std::vector<CompletedPart> parts;
  absl::Status failed;
  for (int64_t offset = 0; offset < size && failed.ok(); offset += part_size) {
    absl::StatusOr<std::string> data =
        ReadRange(path, offset, std::min(part_size, size - offset));
    if (!data.ok()) {
      failed = data.status();
      break;
    }
    // Only parts that were stored are in the list, and the first failure ends the loop, so the
    // numbers run from 1 without a gap.
    int number = static_cast<int>(parts.size()) + 1;
    absl::StatusOr<std::string> etag =
        UploadPart(bucket, key, *upload_id, number, *data, options.cancel);
    if (!etag.ok()) {
      failed = etag.status();
      break;
    }
    parts.push_back({number, *etag});
  }
  // A failed completion goes the same way as a failed part. A StatusOr may not be built from an OK
  // status, which the test on failed.ok() ensures.
  absl::StatusOr<std::string> done =
      failed.ok() ? CompleteMultipartUpload(bucket, key, *upload_id, parts)
                  : absl::StatusOr<std::string>(failed);
  if (done.ok()) return done;
  // Parts of an unfinished upload are stored (and billed) until aborted.
  absl::Status aborted = AbortMultipartUpload(bucket, key, *upload_id);
  // The failure that ended the upload stays the main message, and the one from the abort is only
  // added to it. The abort carries no cancel token, so an upload that was cancelled can still be
  // cleared away.
  if (!aborted.ok()) {
    return AppendToMessage(
        done.status(),
        absl::StrCat("; aborting the upload failed too (the bucket's "
                     "lifecycle rule removes its parts): ",
                     aborted.message()));
  }
  return done.status();
}

}  // namespace tavrin::aws
