// One table of AWS error codes for every service: the codes of different
// services do not clash, so a code means the same whichever service sent it.
#include "src/aws/api/errors.h"

#include <set>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace tavrin::aws {
namespace {

// Payload keys shared by the functions that write and read them below; a status rebuilt without
// CopyPayloads loses what they hold.
constexpr char kCodePayload[] = "tavrin/aws-error-code";
constexpr char kRequestIDPayload[] = "tavrin/aws-request-id";
constexpr char kMayHaveTakenEffectPayload[] =
    "tavrin/aws-may-have-taken-effect";

using CodeSet = std::set<std::string, std::less<>>;

bool IsTransientCode(absl::string_view code) {
  // Allocated once and never freed, so lookups stay valid during program exit. CodeSet's
  // transparent std::less<> lets a string_view be looked up without building a string.
  static const auto* kCodes = new CodeSet{
      "InternalError", "InternalFailure", "ServiceUnavailable", "Unavailable",
      "RequestTimeout", "RequestTimeoutException", "IDPCommunicationError",
      // IAM, Batch and CloudWatch Logs name their server faults so.
      "ServiceFailure", "ServerException", "ServiceUnavailableException"};
  return kCodes->count(code) > 0;
}

// Problems only the user can fix: credentials, permissions, the account,
// quotas, capacity, and settings such as the image, key pair, bucket or
// region.
bool IsPreconditionCode(absl::string_view code) {
  static const auto* kCodes = new CodeSet{
      "AuthFailure", "UnauthorizedOperation", "OptInRequired", "Blocked",
      "SignatureDoesNotMatch", "IncompleteSignature", "InvalidClientTokenId",
      "MissingAuthenticationToken", "UnrecognizedClientException",
      "ExpiredToken", "ExpiredTokenException", "RequestExpired", "AccessDenied",
      "AccessDeniedException", "PendingVerification", "InstanceLimitExceeded",
      "VcpuLimitExceeded", "IdempotentParameterMismatch", "Unsupported",
      "VPCIdNotSpecified", "InvalidBlockDeviceMapping", "InvalidInstanceType",
      "InvalidGroup.Reserved", "SpotMaxPriceTooLow",
      "MaxSpotInstanceCountExceeded", "InsufficientFreeAddressesInSubnet",
      "TagLimitExceeded",
      // Batch: a bad parameter, an unknown queue or definition, no right.
      "ClientException",
      // S3: keys, clock, region and bucket settings.
      "InvalidAccessKeyId", "RequestTimeTooSkewed",
      "AuthorizationHeaderMalformed", "PermanentRedirect", "TemporaryRedirect",
      "IllegalLocationConstraintException", "InvalidLocationConstraint",
      "BucketAlreadyExists", "InvalidBucketName", "AllAccessDisabled",
      "AccountProblem", "PreconditionFailed",
      // IAM and STS.
      "LimitExceeded", "UnmodifiableEntity", "RegionDisabledException"};
  if (kCodes->count(code) > 0) return true;
  // These families match by prefix, and StatusCodeForAWSError asks this function before
  // IsNotFoundCode. So InvalidAMIID.NotFound becomes FAILED_PRECONDITION, while
  // InvalidInstanceID.NotFound becomes NOT_FOUND.
  if (absl::StartsWith(code, "InvalidAMIID.") ||
      absl::StartsWith(code, "InvalidKeyPair.")) {
    return true;
  }
  // Both ends must match: InsufficientInstanceCapacity does, but InsufficientFreeAddressesInSubnet
  // does not and so needs its own entry in the set.
  return absl::StartsWith(code, "Insufficient") &&
         absl::EndsWith(code, "Capacity");
}

bool IsNotFoundCode(absl::string_view code) {
  static const auto* kCodes = new CodeSet{"NoSuchKey",
                                          "NoSuchBucket",
                                          "NoSuchUpload",
                                          "NoSuchEntity",
                                          "NotFound",
                                          "NoSuchLifecycleConfiguration",
                                          "ResourceNotFoundException"};
  // The suffix includes the dot, so a bare "NotFound" is matched through the set instead.
  return absl::EndsWith(code, ".NotFound") || kCodes->count(code) > 0;
}

bool IsAlreadyExistsCode(absl::string_view code) {
  static const auto* kCodes =
      new CodeSet{"EntityAlreadyExists", "BucketAlreadyOwnedByYou",
                  "ResourceAlreadyExistsException"};
  // BucketAlreadyOwnedByYou counts as existing, while BucketAlreadyExists is listed as a
  // precondition failure, so the two bucket answers get different status codes.
  return absl::EndsWith(code, ".Duplicate") || kCodes->count(code) > 0;
}

// Code and message are those of `to`; payloads of `from` are added and replace any of the same
// type. If `to` is OK nothing is attached, since absl keeps no payloads on an OK status.
absl::Status CopyPayloads(const absl::Status& from, absl::Status to) {
  from.ForEachPayload([&to](absl::string_view type, const absl::Cord& value) {
    to.SetPayload(type, value);
  });
  return to;
}

}  // namespace

bool IsThrottlingCode(absl::string_view code) {
  // Matches are exact: LimitExceededException here is throttling and gets retried, whereas
  // LimitExceeded is a precondition failure and does not.
  static const auto* kCodes =
      new CodeSet{"RequestLimitExceeded",
                  "Throttling",
                  "ThrottlingException",
                  "ThrottledException",
                  "EC2ThrottledException",
                  "RequestThrottled",
                  "RequestThrottledException",
                  "TooManyRequestsException",
                  "SlowDown",
                  "PriorRequestNotComplete",
                  "ProvisionedThroughputExceededException",
                  "BandwidthLimitExceeded",
                  "LimitExceededException",
                  "TransactionInProgressException"};
  return kCodes->count(code) > 0;
}

std::string Excerpt(absl::string_view body) {
  std::string out;
  bool space = false;
  for (unsigned char c : body) {
    if (out.size() >= 200) {
      out += "…";
      break;
    }
    if (absl::ascii_isspace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(absl::ascii_isprint(c) ? static_cast<char>(c) : '?');
  }
  return out;
}

// The order of the tests decides codes that fit several groups. InvalidKeyPair.Duplicate also has
// the InvalidKeyPair. prefix, but the first test makes it ALREADY_EXISTS.
absl::StatusCode StatusCodeForAWSError(absl::string_view code,
                                       int http_status) {
  if (IsAlreadyExistsCode(code)) return absl::StatusCode::kAlreadyExists;
  if (IsPreconditionCode(code)) return absl::StatusCode::kFailedPrecondition;
  if (IsNotFoundCode(code)) return absl::StatusCode::kNotFound;
  if (IsThrottlingCode(code) || IsTransientCode(code)) {
    return absl::StatusCode::kUnavailable;
  }
  // Reached only by codes no table knows, or by none. AccessDenied sent with a 503 has already
  // returned FAILED_PRECONDITION, so it is not retried.
  if (http_status >= 500 || http_status == 429) {
    return absl::StatusCode::kUnavailable;
  }
  // Without a code, the HTTP status is the only sign of a permission problem. A 403 with an
  // unknown code falls through to INTERNAL.
  if (code.empty() && (http_status == 401 || http_status == 403)) {
    return absl::StatusCode::kFailedPrecondition;
  }
  return absl::StatusCode::kInternal;
}

// Derived from the status table so that the two cannot disagree: adding a code to the throttling
// or transient set also makes it retryable, unless an earlier test claims it.
bool IsRetryableAWSError(absl::string_view code, int http_status) {
  return StatusCodeForAWSError(code, http_status) ==
         absl::StatusCode::kUnavailable;
}

absl::Status AWSErrorStatus(absl::string_view label, int http_status,
                            const AWSErrorDetails& details,
                            absl::string_view body) {
  std::string text;
  // A message is used only together with a code; without one the text falls back to the HTTP
  // status and an excerpt of the body.
  if (!details.code.empty()) {
    text = absl::StrCat(label, ": ", details.code,
                        details.message.empty() ? "" : ": ", details.message);
  } else {
    text = absl::StrCat(label, ": HTTP ", http_status, body.empty() ? "" : ": ",
                        Excerpt(body));
  }
  if (!details.request_id.empty()) {
    absl::StrAppend(&text, " (request id ", details.request_id, ")");
  }
  // StatusCodeForAWSError never returns OK, so the text and the payloads set below are kept.
  absl::Status status(StatusCodeForAWSError(details.code, http_status), text);
  if (!details.code.empty()) {
    status.SetPayload(kCodePayload, absl::Cord(details.code));
  }
  if (!details.request_id.empty()) {
    status.SetPayload(kRequestIDPayload, absl::Cord(details.request_id));
  }
  return status;
}

std::string AWSErrorCode(const absl::Status& status) {
  auto code = status.GetPayload(kCodePayload);
  return code.has_value() ? std::string(*code) : "";
}

std::string AWSRequestID(const absl::Status& status) {
  auto id = status.GetPayload(kRequestIDPayload);
  return id.has_value() ? std::string(*id) : "";
}

bool MayHaveTakenEffect(const absl::Status& status) {
  // Only the presence of the payload counts, not its value.
  return status.GetPayload(kMayHaveTakenEffectPayload).has_value();
}

absl::Status MarkMayHaveTakenEffect(const absl::Status& status,
                                    absl::string_view why) {
  if (status.ok()) return status;
  // Only these two codes are rewritten and get the note with `why`; ALREADY_EXISTS, for example,
  // keeps its code and message and just gains the mark. Marking a status again adds no second
  // note, because its code is UNAVAILABLE by then.
  bool refusal = status.code() == absl::StatusCode::kFailedPrecondition ||
                 status.code() == absl::StatusCode::kInvalidArgument;
  absl::Status out =
      refusal ? absl::Status(
                    absl::StatusCode::kUnavailable,
                    absl::StrCat(status.message(),
                                 " [an earlier attempt may have been carried "
                                 "out: ",
                                 why, "]"))
              : absl::Status(status.code(), status.message());
  // The AWS code travels along, so AWSErrorCode still returns "AccessDenied" on a status whose own
  // code has become UNAVAILABLE.
  out = CopyPayloads(status, std::move(out));
  out.SetPayload(kMayHaveTakenEffectPayload, absl::Cord("1"));
  return out;
}

// absl::Status has no way to change its code in place, so a new one is built. Passing OK as `code`
// would drop both message and payloads.
absl::Status WithStatusCode(const absl::Status& status, absl::StatusCode code) {
  return CopyPayloads(status, absl::Status(code, status.message()));
}

absl::Status AppendToMessage(const absl::Status& status,
                             absl::string_view suffix) {
  // An OK status stays OK and the suffix is lost, as absl keeps no message on OK.
  return CopyPayloads(
      status,
      absl::Status(status.code(), absl::StrCat(status.message(), suffix)));
}

}  // namespace tavrin::aws
