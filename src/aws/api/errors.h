// AWS error answers as statuses, for every service client. An error answer
// becomes a status whose message reads "LABEL: Code: Message (request id
// ID)" (LABEL names the call, e.g. "RunInstances" or "S3 PutObject") and
// whose payloads carry the AWS error code and the request id.
//
// Status codes: credential, permission, account, quota, capacity and
// configuration problems -> FAILED_PRECONDITION; "*.Duplicate" and the
// "already exists" codes -> ALREADY_EXISTS; "*.NotFound" and the "no such"
// codes -> NOT_FOUND; throttling, 5xx, network errors and timeouts (after
// retries ran out) -> UNAVAILABLE; anything else -> INTERNAL.
//
// A status that ended a call one of whose attempts may have been carried out
// (no answer came, or a server error) is marked, and never has the two codes
// callers read as "certainly not carried out" (FAILED_PRECONDITION,
// INVALID_ARGUMENT): see MarkMayHaveTakenEffect.
#ifndef TAVRIN_AWS_API_ERRORS_H_
#define TAVRIN_AWS_API_ERRORS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace tavrin::aws {

// What an error answer says, as a service's protocol reads it; any field may
// be empty (an answer without a body, or one that is not the service's
// error document).
struct AWSErrorDetails {
  std::string code;  // "InvalidInstanceID.NotFound", "NoSuchKey", ...
  std::string message;
  std::string request_id;
};

// The status for an error answer with HTTP status `http_status` to the call
// `label`: "LABEL: Code: Message (request id ID)", or "LABEL: HTTP 502:
// <excerpt of body>" when no code could be read. Code and request id are
// attached as payloads.
absl::Status AWSErrorStatus(absl::string_view label, int http_status,
                            const AWSErrorDetails& details,
                            absl::string_view body);

// The AWS error code carried by `status` ("InvalidInstanceID.NotFound"), or
// "" when the status did not come from an AWS error answer.
std::string AWSErrorCode(const absl::Status& status);

// The request id carried by `status`, or "".
std::string AWSRequestID(const absl::Status& status);

// True when `status` ended a call one of whose attempts may have been carried
// out (see MarkMayHaveTakenEffect).
bool MayHaveTakenEffect(const absl::Status& status);

// Marks `status` as ending a call that may have been carried out; a code that
// reads as "certainly not carried out" (FAILED_PRECONDITION,
// INVALID_ARGUMENT) becomes UNAVAILABLE with a note naming `why`. Message
// and payloads are kept. OK stays OK.
absl::Status MarkMayHaveTakenEffect(const absl::Status& status,
                                    absl::string_view why);

// `status` with `suffix` added to its message, code and payloads kept.
absl::Status AppendToMessage(const absl::Status& status,
                             absl::string_view suffix);

// `status` with code `code`, message and payloads kept (for an answer a
// caller reads otherwise than the general table does).
absl::Status WithStatusCode(const absl::Status& status, absl::StatusCode code);

// The status code for an AWS error code (with the HTTP status as a fallback
// when the code is unknown or empty).
absl::StatusCode StatusCodeForAWSError(absl::string_view code, int http_status);

// True when an answer with this code and HTTP status is worth retrying:
// throttling and transient server codes, and 429 or 5xx answers whose code
// is not a known permanent one.
bool IsRetryableAWSError(absl::string_view code, int http_status);

// True for the codes with which a service turns a request away because of
// its rate (RequestLimitExceeded, Throttling, SlowDown, ...): nothing was
// carried out.
bool IsThrottlingCode(absl::string_view code);

// A printable, bounded excerpt (at most 200 characters, blanks folded) of an
// answer body for error messages.
std::string Excerpt(absl::string_view body);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_ERRORS_H_
