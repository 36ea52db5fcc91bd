// Each attempt signs the same request afresh and sends it over its own
// connection; the loop in Call only decides whether to try again.
#include "src/aws/api/caller.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/aws/sigv4.h"
#include "src/util/log.h"
#include "src/util/random.h"

namespace tavrin::aws {

// What one attempt came to.
struct AWSCaller::Outcome {
  enum class Kind {
    kAnswer,  // a 2xx answer: `answer`
    kFinal,   // an error no retry can mend: `error`
    kRetry,   // an error worth another attempt: `error`
  };
  Kind kind = Kind::kFinal;
  HTTPResponse answer;
  absl::Status error;
  // The request may have been carried out although the attempt failed (no
  // answer came, or a server error that is not throttling).
  bool may_have_acted = false;
  // AWS refused the credentials as expired; a renewal may mend it.
  bool credentials_expired = false;
  // AWS turned the request away for the account's request rate.
  bool throttled = false;
};

namespace {

// AWS answers RequestExpired when temporary credentials have run out (and
// for a skewed clock, which a renewal does not mend: the one retry then
// fails the same way).
bool ShowsExpiredCredentials(const std::string& code,
                             const Credentials& creds) {
  return code == "ExpiredToken" || code == "ExpiredTokenException" ||
         (code == "RequestExpired" && !creds.session_token.empty());
}

// `base` and `extra` joined as one path, without doubling the "/" between.
std::string JoinPath(const std::string& base, const std::string& extra) {
  if (extra.empty()) return base;
  if (absl::EndsWith(base, "/") && absl::StartsWith(extra, "/")) {
    return base + extra.substr(1);
  }
  return base + extra;
}

std::string JoinQuery(const std::string& base, const std::string& extra) {
  if (base.empty() || extra.empty()) return base + extra;
  return absl::StrCat(base, "&", extra);
}

}  // namespace

std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry,
                                       double random01) {
  double base = static_cast<double>(policy.base_delay.count());
  double cap = static_cast<double>(policy.max_delay.count());
  double ceiling = std::min(cap, base * std::pow(2.0, std::min(retry, 62)));
  double unit = std::clamp(random01, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(unit * ceiling));
}

AWSCaller::AWSCaller(AWSClientOptions options, AWSService service,
                     ParsedURL endpoint)
    : options_(std::move(options)),
      service_(std::move(service)),
      endpoint_(std::move(endpoint)) {}

absl::StatusOr<std::unique_ptr<AWSCaller>> AWSCaller::Create(
    AWSClientOptions options, AWSService service) {
  if (!IsValidRegion(options.region)) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid AWS region \"", options.region, "\""));
  }
  absl::StatusOr<ParsedURL> url = ParseHTTPURL(options.endpoint);
  if (!url.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(service.display, " endpoint: ", url.status().message()));
  }
  if (options.credential_source == nullptr &&
      (options.credentials.access_key_id.empty() ||
       options.credentials.secret_access_key.empty())) {
    return absl::InvalidArgumentError(
        absl::StrCat(service.display,
                     " client needs an access key id and a secret access key"));
  }
  if (options.retry.max_attempts < 1) options.retry.max_attempts = 1;
  if (!options.clock) options.clock = [] { return absl::Now(); };
  if (!options.sleep) {
    options.sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
    };
  }
  if (!options.log) options.log = [](absl::string_view line) { LogLine(line); };
  if (!service.parse_error) {
    service.parse_error = [](const HTTPResponse&) { return AWSErrorDetails{}; };
  }
  return std::unique_ptr<AWSCaller>(
      new AWSCaller(std::move(options), std::move(service), *std::move(url)));
}

std::string AWSCaller::Label(absl::string_view action) const {
  return absl::StrCat(service_.label_prefix, action);
}

absl::StatusOr<Credentials> AWSCaller::CurrentCredentials() {
  if (options_.credential_source != nullptr) {
    return options_.credential_source->Get();
  }
  return options_.credentials;
}

std::string AWSCaller::URLFor(const AWSRequest& request) const {
  if (request.host_prefix.empty() && request.path.empty() &&
      request.query.empty()) {
    return options_.endpoint;
  }
  std::string query = JoinQuery(endpoint_.query, request.query);
  return absl::StrCat(
      endpoint_.scheme, "://", request.host_prefix, endpoint_.HostHeader(),
      JoinPath(endpoint_.path, request.path), query.empty() ? "" : "?", query);
}

absl::StatusOr<HTTPHeaders> AWSCaller::Sign(const AWSRequest& request,
                                            const Credentials& creds) const {
  SigV4Request signing;
  signing.method = request.method;
  signing.path = JoinPath(endpoint_.path, request.path);
  signing.query = JoinQuery(endpoint_.query, request.query);
  signing.payload = request.body;
  signing.headers = request.headers;
  signing.headers.emplace_back("Host",
                               request.host_prefix + endpoint_.HostHeader());
  if (service_.s3_signing) {
    signing.payload_hash = SHA256Hex(request.body);
    signing.path_as_sent = true;
    signing.headers.emplace_back("x-amz-content-sha256", signing.payload_hash);
  }
  const std::string amz_date = FormatAmzDate(options_.clock());
  signing.headers.emplace_back("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) {
    signing.headers.emplace_back("X-Amz-Security-Token", creds.session_token);
  }
  absl::StatusOr<SigV4Signature> signature = SignV4(
      signing, SigV4Scope{creds.access_key_id, creds.secret_access_key,
                          options_.region, service_.signing_name, amz_date});
  if (!signature.ok()) return signature.status();
  HTTPHeaders headers = std::move(signing.headers);
  headers.emplace_back("Authorization", signature->authorization);
  return headers;
}

AWSCaller::Outcome AWSCaller::Read(const AWSRequest& request,
                                   const Credentials& creds,
                                   HTTPResponse answer) const {
  Outcome outcome;
  int status = answer.status;
  const bool success = status >= 200 && status < 300;
  AWSErrorDetails details;
  if (!success || request.error_may_come_in_200) {
    details = service_.parse_error(answer);
  }
  if (success && details.code.empty()) {
    outcome.kind = Outcome::Kind::kAnswer;
    outcome.answer = std::move(answer);
    return outcome;
  }
  // An error inside a 2xx answer counts as the server error it is.
  if (success) status = 500;
  outcome.error =
      AWSErrorStatus(Label(request.action), status, details, answer.body);
  outcome.credentials_expired = ShowsExpiredCredentials(details.code, creds);
  outcome.throttled = IsThrottlingCode(details.code);
  if (IsRetryableAWSError(details.code, status)) {
    outcome.kind = Outcome::Kind::kRetry;
    // A server error may come after the work was done; throttling is AWS
    // turning the request away before doing anything.
    outcome.may_have_acted = status >= 500 && !IsThrottlingCode(details.code);
  }
  return outcome;
}

void AWSCaller::WaitForPacer() {
  if (options_.pacer == nullptr) return;
  const auto pause = options_.pacer->Delay();
  if (pause > RequestPacer::Clock::duration::zero()) {
    options_.sleep(std::chrono::ceil<std::chrono::milliseconds>(pause));
  }
}

void AWSCaller::TellPacer(const Outcome& outcome) {
  if (options_.pacer == nullptr) return;
  if (!outcome.throttled) {
    if (outcome.kind == Outcome::Kind::kAnswer) options_.pacer->Answered();
    return;
  }
  if (std::optional<RequestPacer::Clock::duration> pause = options_.pacer->Throttled()) {
    options_.log(absl::StrCat(
        outcome.error.message(), "; every request to ", service_.display,
        " now waits ", std::chrono::ceil<std::chrono::milliseconds>(*pause).count(),
        " ms first"));
  }
}

AWSCaller::Outcome AWSCaller::Attempt(const AWSRequest& request,
                                      const Credentials& creds) {
  const std::string label = Label(request.action);
  Outcome outcome;
  absl::StatusOr<HTTPHeaders> headers = Sign(request, creds);
  if (!headers.ok()) {
    outcome.error =
        absl::Status(headers.status().code(),
                     absl::StrCat(label, ": ", headers.status().message()));
    return outcome;
  }
  HTTPOptions http;
  http.connect_timeout = options_.connect_timeout;
  http.total_timeout = options_.total_timeout;
  http.cancel = request.cancel;
  absl::StatusOr<HTTPResponse> answer = HTTPRequest(
      request.method, URLFor(request), *headers, request.body, http);
  if (answer.ok()) return Read(request, creds, *std::move(answer));
  outcome.error =
      absl::Status(answer.status().code(),
                   absl::StrCat(label, ": ", answer.status().message()));
  if (answer.status().code() == absl::StatusCode::kUnavailable) {
    // The request may have reached AWS before the answer was lost.
    outcome.kind = Outcome::Kind::kRetry;
    outcome.may_have_acted = true;
  }
  return outcome;
}

absl::StatusOr<HTTPResponse> AWSCaller::Call(const AWSRequest& request) {
  const int attempts = options_.retry.max_attempts;
  absl::Status last;
  bool renewed = false;
  bool skip_delay = false;
  // Why an earlier attempt may have been carried out ("" while none may):
  // from then on no outcome of this call can say "certainly not done".
  std::string uncertain;
  auto finish = [&uncertain](absl::Status status) {
    return uncertain.empty() ? status
                             : MarkMayHaveTakenEffect(status, uncertain);
  };
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && !skip_delay) {
      std::chrono::milliseconds delay =
          BackoffDelay(options_.retry, attempt - 1, RandomUnit());
      options_.log(absl::StrCat(last.message(), "; retrying in ", delay.count(),
                                " ms (attempt ", attempt + 1, " of ", attempts,
                                ")"));
      options_.sleep(delay);
    }
    skip_delay = false;
    if (request.cancel != nullptr && request.cancel->IsCancelled()) {
      absl::Status reason = request.cancel->Reason();
      return finish(reason.ok() ? absl::CancelledError(Label(request.action))
                                : reason);
    }
    absl::StatusOr<Credentials> creds = CurrentCredentials();
    if (!creds.ok()) return finish(creds.status());
    WaitForPacer();
    Outcome outcome = Attempt(request, *creds);
    TellPacer(outcome);
    if (outcome.kind == Outcome::Kind::kAnswer) {
      return std::move(outcome.answer);
    }
    // Only a shared source can renew; fixed credentials that expired are
    // the call's error.
    if (outcome.credentials_expired && options_.credential_source != nullptr && !renewed) {
      renewed = true;
      absl::StatusOr<Credentials> fresh = options_.credential_source->Refresh(*creds);
      if (!fresh.ok()) {
        // What the user must do (e.g. log in again) is in the renewal error.
        return finish(AppendToMessage(
            outcome.error,
            absl::StrCat("; renewing the AWS credentials failed: ",
                         fresh.status().message())));
      }
      last = outcome.error;
      skip_delay = true;
      continue;
    }
    if (outcome.kind == Outcome::Kind::kFinal) return finish(outcome.error);
    if (outcome.may_have_acted && uncertain.empty()) {
      uncertain = std::string(outcome.error.message());
    }
    if (outcome.may_have_acted && !request.idempotent) {
      return finish(outcome.error);
    }
    last = outcome.error;
  }
  return finish(AppendToMessage(
      last, absl::StrCat(" [gave up after ", attempts, " attempts]")));
}

}  // namespace tavrin::aws
