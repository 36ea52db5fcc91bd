// Pieces shared by the credential providers that call out to an endpoint
// (STS, the SSO portal, instance and container metadata): AWS time stamps,
// the common credentials JSON, and a request with a few retries for
// transient failures.
#ifndef TAVRIN_AWS_CREDENTIAL_FETCH_H_
#define TAVRIN_AWS_CREDENTIAL_FETCH_H_

#include <chrono>
#include <functional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "src/aws/credentials.h"
#include "src/util/http.h"

namespace tavrin::aws {

// Parses an ISO 8601 UTC time as AWS and its tools write them
// ("2024-05-01T12:00:00Z", with fractions of a second, a numeric offset, or
// the "UTC" suffix older CLI versions wrote). False when it is not one.
bool ParseAWSTime(absl::string_view text, absl::Time* out);

// "2024-05-01T12:00:00Z".
std::string FormatAWSTime(absl::Time time);

// Credentials from the JSON object credential_process, instance metadata and
// container endpoints give: AccessKeyId, SecretAccessKey, the session token
// under `token_key` ("Token" or "SessionToken"), and Expiration (required
// when `expiration_required`). FAILED_PRECONDITION naming `what` and the
// missing or bad field; the document itself is never quoted (it holds the
// secret). Credentials that expired before `now` are refused too.
absl::StatusOr<Credentials> CredentialsFromJSON(const nlohmann::json& doc,
                                                absl::string_view what,
                                                absl::string_view token_key,
                                                bool expiration_required,
                                                absl::Time now);

struct FetchOptions {
  HTTPOptions http;
  // Attempts in total; network failures, 429 and 5xx answers are retried.
  int attempts = 3;
  std::chrono::milliseconds pause{300};  // before each retry, doubled each time
};

// Sends one request (see HTTPRequest), retrying as `options` says. Returns
// the last answer (any status) or the last network error.
absl::StatusOr<HTTPResponse> SendWithRetries(absl::string_view method,
                                             absl::string_view url,
                                             const HTTPHeaders& headers,
                                             absl::string_view body,
                                             const FetchOptions& options);

// At most 300 printable characters of an error answer, for messages; never
// used on an answer that carries credentials.
std::string AnswerExcerpt(absl::string_view body);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_CREDENTIAL_FETCH_H_
