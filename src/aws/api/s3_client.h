// An Amazon S3 client (rest-xml) on the shared AWS request layer: the bucket
// set-up calls, objects, listings and multipart uploads tavrin needs.
//
// Addressing: on AWS's own endpoints a bucket is addressed virtual-hosted
// (https://BUCKET.s3.REGION.amazonaws.com/KEY); on a configured endpoint
// (AWS_ENDPOINT_URL_S3, a stand-in) and for bucket names with dots (which
// break TLS as a host name) in the path (ENDPOINT/BUCKET/KEY), as the AWS
// SDKs do. Every request carries x-amz-content-sha256, the SHA-256 of its
// body, signed. Keys are sent encoded once, "/" kept.
//
// Errors: see src/aws/api/errors.h. NoSuchKey, NoSuchBucket, NoSuchUpload
// and a bare 404 to HEAD are NOT_FOUND; BucketAlreadyOwnedByYou is
// ALREADY_EXISTS; BucketAlreadyExists (someone else's), AccessDenied, a
// bucket in another region (its region named) are FAILED_PRECONDITION.
#ifndef TAVRIN_AWS_API_S3_CLIENT_H_
#define TAVRIN_AWS_API_S3_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

enum class S3Addressing {
  kVirtualHosted,  // BUCKET.host/KEY (AWS's own endpoints)
  kPath,           // host/BUCKET/KEY (configured endpoints)
};

// S3's limits on multipart uploads.
inline constexpr int64_t kS3MinPartSize = int64_t{5} << 20;  // but the last
inline constexpr int64_t kS3MaxPartSize = int64_t{5} << 30;
inline constexpr int kS3MaxParts = 10000;
inline constexpr size_t kS3MaxDeleteKeys = 1000;

struct S3Object {
  std::string key;
  int64_t size = 0;
  std::string etag;           // with its quotes, as S3 sends it
  std::string last_modified;  // as S3 wrote it
};

struct PutObjectOptions {
  std::string content_type = "application/octet-stream";
  // x-amz-server-side-encryption: AES256 (SSE-S3) on the object itself.
  bool sse_s3 = true;
  std::map<std::string, std::string> metadata;  // x-amz-meta-NAME
};

struct UploadOptions {
  PutObjectOptions object;
  // Files larger than this go up in parts; smaller ones in one PUT.
  int64_t multipart_threshold = int64_t{64} << 20;
  // Size of each part (the last may be smaller); raised when the file
  // would need more than 10,000 parts. At least 5 MiB.
  int64_t part_size = int64_t{16} << 20;
  CancelToken* cancel = nullptr;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

// One lifecycle rule for objects under a prefix.
struct LifecycleRule {
  std::string id;
  std::string prefix;
  int expiration_days = 0;                  // 0: no expiration
  int abort_incomplete_multipart_days = 0;  // 0: no abort rule
};

struct DeleteObjectsResult {
  std::vector<std::string> deleted;
  // Keys S3 could not delete, with its code and message.
  std::vector<std::pair<std::string, std::string>> errors;
};

class S3Client {
 public:
  // Fails as AWSCaller::Create does.
  static absl::StatusOr<std::unique_ptr<S3Client>> Create(
      AWSClientOptions options, S3Addressing addressing);

  // --- buckets ---------------------------------------------------------

  // OK when the bucket exists and the caller may use it; NOT_FOUND when it
  // does not exist; FAILED_PRECONDITION when it belongs to someone else,
  // access is denied, or it is in another region (the message names it).
  absl::Status HeadBucket(const std::string& bucket);

  // Creates the bucket in the client's region (in us-east-1 without a
  // location constraint, elsewhere with the region as constraint). OK when
  // created; ALREADY_EXISTS (BucketAlreadyOwnedByYou) when the caller owns
  // it already (in us-east-1 S3 answers 200 then, which is OK too);
  // FAILED_PRECONDITION (BucketAlreadyExists) when the name is someone
  // else's; INVALID_ARGUMENT for a name S3 does not allow.
  absl::Status CreateBucket(const std::string& bucket);

  // Blocks every kind of public access to the bucket.
  absl::Status PutPublicAccessBlock(const std::string& bucket);

  // Makes SSE-S3 (AES256) the bucket's default encryption.
  absl::Status PutBucketEncryption(const std::string& bucket);

  // Replaces the bucket's whole lifecycle configuration with `rules`.
  // INVALID_ARGUMENT for no rules or a rule without id or action.
  absl::Status PutBucketLifecycleConfiguration(
      const std::string& bucket, const std::vector<LifecycleRule>& rules);

  // The ids of the bucket's lifecycle rules (PutBucketLifecycleConfiguration
  // replaces them all, so a caller adding its own rule looks first); empty
  // when the bucket has no lifecycle configuration.
  absl::StatusOr<std::vector<std::string>> GetBucketLifecycleRuleIds(
      const std::string& bucket);

  // --- objects ---------------------------------------------------------

  // Puts `body` as one object (at most 5 GiB). Returns its ETag.
  absl::StatusOr<std::string> PutObject(const std::string& bucket,
                                        const std::string& key,
                                        absl::string_view body,
                                        const PutObjectOptions& options = {});

  // The whole object (objects up to the HTTP client's answer limit, 16 MiB;
  // larger ones with GetObjectStreamed). NOT_FOUND (NoSuchKey) when absent;
  // FAILED_PRECONDITION (AccessDenied) when absent and the caller may not
  // list the bucket, as S3 answers then.
  absl::StatusOr<std::string> GetObject(const std::string& bucket,
                                        const std::string& key);

  // Size and ETag of an object; NOT_FOUND when absent.
  absl::StatusOr<S3Object> HeadObject(const std::string& bucket,
                                      const std::string& key);

  // Streams the object to `sink` in ranges of `part_size` bytes, in order,
  // each range checked against the ETag the first answer had, so that an
  // object replaced meanwhile fails (FAILED_PRECONDITION,
  // PreconditionFailed) rather than mixes. Errors as GetObject's, or the
  // sink's own; a failed range is retried alone.
  absl::Status GetObjectStreamed(
      const std::string& bucket, const std::string& key,
      const std::function<absl::Status(absl::string_view)>& sink,
      int64_t part_size = int64_t{8} << 20, CancelToken* cancel = nullptr);

  // Deletes one object; deleting a missing key succeeds (as on S3).
  absl::Status DeleteObject(const std::string& bucket, const std::string& key);

  // Deletes `keys`, 1000 per request; missing keys count as deleted.
  absl::StatusOr<DeleteObjectsResult> DeleteObjects(
      const std::string& bucket, const std::vector<std::string>& keys);

  // Every object under `prefix` (following continuation tokens), in key
  // order.
  absl::StatusOr<std::vector<S3Object>> ListObjectsV2(
      const std::string& bucket, const std::string& prefix);

  // --- multipart uploads -------------------------------------------------

  // Starts an upload; returns its upload id.
  absl::StatusOr<std::string> CreateMultipartUpload(
      const std::string& bucket, const std::string& key,
      const PutObjectOptions& options = {});
  // Uploads part `part_number` (1..10000); returns its ETag.
  absl::StatusOr<std::string> UploadPart(const std::string& bucket,
                                         const std::string& key,
                                         const std::string& upload_id,
                                         int part_number,
                                         absl::string_view body,
                                         CancelToken* cancel = nullptr);
  // Joins the parts (in ascending part order); returns the object's ETag.
  // An error S3 reports inside its 200 answer is an error here.
  absl::StatusOr<std::string> CompleteMultipartUpload(
      const std::string& bucket, const std::string& key,
      const std::string& upload_id, const std::vector<CompletedPart>& parts);
  // Discards an upload and its parts.
  absl::Status AbortMultipartUpload(const std::string& bucket,
                                    const std::string& key,
                                    const std::string& upload_id);

  // Uploads the file at `path`: one PutObject up to the threshold, else a
  // multipart upload (aborted when any step fails, so no parts are left to
  // cost money). Returns the object's ETag; INVALID_ARGUMENT when the file
  // cannot be read.
  absl::StatusOr<std::string> UploadFile(const std::string& bucket,
                                         const std::string& key,
                                         const std::string& path,
                                         const UploadOptions& options = {});

  const AWSCaller& caller() const { return *caller_; }

 private:
  S3Client(std::unique_ptr<AWSCaller> caller, S3Addressing addressing);

  // A request for `bucket` and `key` ("" for the bucket itself), addressed
  // as the client does.
  AWSRequest Request(absl::string_view action, absl::string_view method,
                     const std::string& bucket, const std::string& key,
                     std::string query = "") const;
  absl::StatusOr<HTTPResponse> Send(const AWSRequest& request);
  // A PUT of an XML configuration document (with the Content-MD5 S3
  // requires for those) to the bucket's `subresource`.
  absl::Status PutBucketConfig(absl::string_view action,
                               const std::string& bucket,
                               absl::string_view subresource,
                               const std::string& body);
  absl::StatusOr<std::string> UploadParts(const std::string& bucket,
                                          const std::string& key,
                                          const std::string& path, int64_t size,
                                          const UploadOptions& options);

  std::unique_ptr<AWSCaller> caller_;
  const S3Addressing addressing_;
};

// --- helpers (exposed for tests) ------------------------------------------

// INVALID_ARGUMENT naming the rule when `bucket` is not a valid S3 bucket
// name (3-63 of a-z 0-9 . -, starting and ending with a letter or digit, no
// "..", not shaped like an IP address, no reserved prefix or suffix).
absl::Status CheckBucketName(absl::string_view bucket);

// Base64 of the MD5 of `data`: a Content-MD5 header value.
std::string ContentMD5(absl::string_view data);

// The part size to upload `size` bytes with: `wanted`, raised to at least
// 5 MiB and until the upload needs at most 10,000 parts.
int64_t PartSizeFor(int64_t size, int64_t wanted);

// Code, message and request id of an S3 error answer; for one without a
// body (HEAD), a code from its status: 404 "NotFound", 301
// "PermanentRedirect" (message naming x-amz-bucket-region).
AWSErrorDetails ParseS3Error(const HTTPResponse& answer);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_S3_CLIENT_H_
