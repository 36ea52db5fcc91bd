// Shared helpers of the calling credential providers.
#include "src/aws/credential_fetch.h"

#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"

namespace tavrin::aws {

// Turns the answers of credential endpoints into Credentials and sends the requests that get them.
// CredentialsFromJSON checks a parsed document field by field and hands its Expiration to
// ParseAWSTime, which rewrites a trailing UTC as Z, so "2019-11-14T04:05:45 UTC" is parsed as
// "2019-11-14T04:05:45Z". SendWithRetries repeats a request on transient failures. Nothing here
// keeps state between calls, and failures come back as a status or false.
bool ParseAWSTime(absl::string_view text, absl::Time* out) {
  std::string value(absl::StripAsciiWhitespace(text));
  // "2019-11-14T04:05:45UTC" and "... UTC" from older CLI caches.
  if (absl::EndsWith(value, "UTC")) {
    value = absl::StrCat(
        absl::StripAsciiWhitespace(value.substr(0, value.size() - 3)), "Z");
  }
  std::string error;
  return absl::ParseTime(absl::RFC3339_full, value, out, &error);
}

std::string FormatAWSTime(absl::Time time) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", time, absl::UTCTimeZone());
}

absl::StatusOr<Credentials> CredentialsFromJSON(const nlohmann::json& doc,
                                                absl::string_view what,
                                                absl::string_view token_key,
                                                bool expiration_required,
                                                absl::Time now) {
  if (!doc.is_object()) {
    return absl::FailedPreconditionError(
        absl::StrCat(what, " did not give a JSON object"));
  }
  // A missing key and a value that is not a string both read as empty, so one test covers either.
  auto field = [&](absl::string_view key) -> std::string {
    auto it = doc.find(std::string(key));
    if (it == doc.end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  Credentials creds;
  creds.access_key_id = field("AccessKeyId");
  creds.secret_access_key = field("SecretAccessKey");
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return absl::FailedPreconditionError(absl::StrCat(
        what, " gave JSON without AccessKeyId and SecretAccessKey"));
  }
  creds.session_token = field(token_key);
  std::string expiration = field("Expiration");
  if (expiration.empty()) {
    if (expiration_required) {
      return absl::FailedPreconditionError(
          absl::StrCat(what, " gave credentials without an Expiration"));
    }
    // expiration stays unset here, and CredentialSource::Due takes that to mean the credentials
    // never fall due.
    return creds;
  }
  absl::Time when;
  if (!ParseAWSTime(expiration, &when)) {
    return absl::FailedPreconditionError(absl::StrCat(
        what, " gave an Expiration that is not an ISO 8601 time: ",
        AnswerExcerpt(expiration)));
  }
  if (when <= now) {
    return absl::FailedPreconditionError(absl::StrCat(
        what, " gave credentials that expired at ", FormatAWSTime(when)));
  }
  creds.expiration = when;
  return creds;
}

absl::StatusOr<HTTPResponse> SendWithRetries(absl::string_view method,
                                             absl::string_view url,
                                             const HTTPHeaders& headers,
                                             absl::string_view body,
                                             const FetchOptions& options) {
  std::chrono::milliseconds pause = options.pause;
  absl::StatusOr<HTTPResponse> answer;
  // At least one request goes out even when attempts is zero or negative, so answer holds a real
  // result at the end. The defaults sleep 300 ms, then 600 ms, between three attempts.
  for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    answer = HTTPRequest(method, url, headers, body, options.http);
    if (answer.ok()) {
      // Other 4xx answers return at once and still count as ok, so the caller has to check the
      // status itself.
      if (answer->status != 429 && answer->status < 500) return answer;
    } else if (answer.status().code() != absl::StatusCode::kUnavailable) {
      return answer;
    }
  }
  return answer;
}

std::string AnswerExcerpt(absl::string_view body) {
  std::string out;
  for (unsigned char c : body) {
    // Tested before each byte is added: a 300-byte body is not cut, and a 301st byte brings the
    // ellipsis instead.
    if (out.size() >= 300) {
      out += "…";
      break;
    }
    // Line breaks and each byte of a non-ASCII character become spaces, which keeps the message on
    // one line.
    out.push_back(absl::ascii_isprint(c) ? static_cast<char>(c) : ' ');
  }
  return std::string(absl::StripAsciiWhitespace(out));
}

}  // namespace tavrin::aws
