// SSO token cache and portal calls. The access token, the refresh token and
// the client secret are secrets: they are sent only in the request that
// needs them and never put into a message.
#include "src/aws/sso.h"

#include <openssl/sha.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/aws/sigv4.h"
#include "src/util/http.h"
#include "src/util/log.h"
#include "src/util/private_file.h"

namespace tavrin::aws {
namespace {

// Yields 40 lower-case hex digits for the 20-byte digest. SSOCachePath uses them as a file name,
// so on a case-sensitive file system upper-case digits would miss the file that the AWS CLI wrote.
std::string SHA1Hex(absl::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // The high four bits go first: byte 0x3f becomes "3" and then "f".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

std::string LoginHint(const SSOSettings& settings) {
  return absl::StrCat("run `aws sso login --profile ", settings.profile, "`");
}

// A missing key, a value that is not a string and a `doc` that is not an object all give "".
// Callers can therefore test for emptiness alone, and a malformed document does not make get()
// throw.
std::string StringField(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// Asks SSO OIDC for a new access token. The answer's error document names
// the problem (invalid_grant when the session behind the refresh token has
// ended) without echoing any token.
absl::StatusOr<nlohmann::json> CreateToken(const SSOSettings& settings,
                                           const nlohmann::json& cached,
                                           const FetchOptions& fetch) {
  // Refreshable has already found the three cached values to be non-empty, so LoadSSOToken must
  // keep calling it before this.
  nlohmann::json request = {
      {"grantType", "refresh_token"},
      {"clientId", StringField(cached, "clientId")},
      {"clientSecret", StringField(cached, "clientSecret")},
      {"refreshToken", StringField(cached, "refreshToken")}};
  absl::StatusOr<HTTPResponse> answer = SendWithRetries(
      "POST", JoinURL(settings.oidc_url, "/token"),
      {{"Content-Type", "application/json"}}, request.dump(), fetch);
  if (!answer.ok()) return answer.status();
  // Every status but 200 gets the same code here, a 503 as much as a 400. LoadSSOToken logs the
  // message of a failed refresh and does not look at its code.
  if (answer->status != 200) {
    return absl::FailedPreconditionError(
        absl::StrCat("SSO OIDC CreateToken: HTTP ", answer->status, ": ",
                     AnswerExcerpt(answer->body)));
  }
  // With exceptions off, text that is not JSON parses to a discarded value. That is not an object,
  // so the check below rejects it.
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr,
                                             /*allow_exceptions=*/false);
  // The order matters: contains() must come before operator[], which would insert a null for a
  // missing key. The integer test lets LoadSSOToken call get<int64_t>() on expiresIn without a
  // type error.
  if (!doc.is_object() || StringField(doc, "accessToken").empty() ||
      !doc.contains("expiresIn") || !doc["expiresIn"].is_number_integer()) {
    return absl::InternalError(
        "SSO OIDC CreateToken: the answer lacks accessToken or expiresIn");
  }
  return doc;
}

// Whether the cached login can be refreshed without the user.
bool Refreshable(const SSOSettings& settings, const nlohmann::json& cached,
                 absl::Time now, absl::Time* registration_end) {
  // A legacy login, which has no session name, is not refreshed even when its cache file holds a
  // refresh token.
  if (settings.session_name.empty()) return false;
  for (const char* key : {"refreshToken", "clientId", "clientSecret"}) {
    if (StringField(cached, key).empty()) return false;
  }
  // A registration that ends exactly at `now` counts as ended. When the result is false,
  // `registration_end` may or may not have been written, so callers must not rely on it.
  return ParseAWSTime(StringField(cached, "registrationExpiresAt"),
                      registration_end) &&
         *registration_end > now;
}

class SSOProvider : public CredentialProvider {
 public:
  SSOProvider(SSOSettings settings, std::function<absl::Time()> clock)
      : settings_(std::move(settings)), clock_(std::move(clock)) {}

  absl::StatusOr<Credentials> Fetch() override {
    // One reading of the clock serves both the loading of the token and the Refreshable test
    // below, so the two judge expiry at the same instant.
    absl::Time now = clock_();
    FetchOptions fetch;
    // This is the whole cache document, with any refresh already applied. Refreshable needs its
    // other fields below, not just the access token.
    absl::StatusOr<nlohmann::json> token =
        LoadSSOToken(settings_, now, fetch);
    if (!token.ok()) return token.status();
    absl::StatusOr<Credentials> creds = GetSSORoleCredentials(
        settings_, StringField(*token, "accessToken"), fetch);
    if (!creds.ok()) return creds.status();
    creds->source = Describe();
    absl::Time until;
    // Picks how long renewal works without the user. If the token expires at 13:00 and the client
    // registration ends in 30 days, a refreshable login gives the date 30 days ahead and any other
    // login gives 13:00. When Refreshable returns false, ParseAWSTime replaces whatever it left in
    // `until`.
    if (Refreshable(settings_, *token, now, &until) ||
        ParseAWSTime(StringField(*token, "expiresAt"), &until)) {
      creds->renewable_until = until;
    }
    creds->renew_hint = LoginHint(settings_);
    return creds;
  }

  std::string Describe() const override {
    return absl::StrCat("SSO role ", settings_.role_name, " in account ",
                        settings_.account_id, " (profile \"",
                        settings_.profile, "\")");
  }

 private:
  const SSOSettings settings_;
  const std::function<absl::Time()> clock_;
};

}  // namespace

std::string SSOCachePath(const SSOSettings& settings) {
  // Profiles that name the same session share one cache file, so one login serves them all. The
  // key is hashed as it stands: a start URL that differs by a trailing slash leads to another
  // file.
  const std::string& key = settings.session_name.empty()
                               ? settings.start_url
                               : settings.session_name;
  return absl::StrCat(settings.cache_dir, "/", SHA1Hex(key), ".json");
}

// Reads the cache, tries a refresh when the token is close to its end, and checks expiry last. A
// failed refresh is logged and not returned, so a token with some minutes left is still used.
absl::StatusOr<nlohmann::json> LoadSSOToken(const SSOSettings& settings,
                                            absl::Time now,
                                            const FetchOptions& fetch) {
  const std::string path = SSOCachePath(settings);
  const std::string who = absl::StrCat("profile \"", settings.profile, "\"");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return absl::FailedPreconditionError(absl::StrCat(
        "no SSO login found for ", who, " (", path, " cannot be read); ",
        LoginHint(settings)));
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json cached = nlohmann::json::parse(text.str(), nullptr,
                                                /*allow_exceptions=*/false);
  absl::Time expires;
  // Only the access token and its expiry are required here. Missing refresh fields do not make the
  // cache invalid; they make Refreshable return false.
  if (!cached.is_object() || StringField(cached, "accessToken").empty() ||
      !ParseAWSTime(StringField(cached, "expiresAt"), &expires)) {
    return absl::FailedPreconditionError(
        absl::StrCat("the SSO login of ", who, " in ", path,
                     " is not a valid token cache; ", LoginHint(settings)));
  }
  absl::Time registration_end;
  // With the 15-minute window, a token with 10 minutes left is refreshed and one with exactly 15
  // minutes left is not. For an expired token the difference is negative, so it is refreshed too.
  if (expires - now < kSSOTokenRefreshWindow &&
      Refreshable(settings, cached, now, &registration_end)) {
    absl::StatusOr<nlohmann::json> fresh = CreateToken(settings, cached, fetch);
    if (fresh.ok()) {
      cached["accessToken"] = StringField(*fresh, "accessToken");
      // `now` was read before the request was sent, so the computed expiry falls slightly early
      // rather than late. An expiresIn of 3600 gives `now` plus one hour.
      expires = now + absl::Seconds((*fresh)["expiresIn"].get<int64_t>());
      cached["expiresAt"] = FormatAWSTime(expires);
      // An answer without a new refresh token leaves the cached one in place, so that the next
      // refresh still has one to send.
      if (!StringField(*fresh, "refreshToken").empty()) {
        cached["refreshToken"] = StringField(*fresh, "refreshToken");
      }
      cached["startUrl"] = settings.start_url;
      cached["region"] = settings.sso_region;
      if (absl::Status written = WritePrivateFile(path, cached.dump()); !written.ok()) {
        // The new token still serves this daemon; the CLI will log in anew.
        LogLine(absl::StrCat("SSO token refreshed but not saved: ",
                             written.message()));
      }
    } else {
      LogLine(absl::StrCat("refreshing the SSO token of ", who,
                           " failed: ", fresh.status().message()));
    }
  }
  // Runs after the refresh so that it judges the new expiry if there is one. After a failed
  // refresh, a token with 5 minutes left passes, while one that expires exactly at `now` is
  // refused.
  if (expires <= now) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the SSO login of ", who, " expired at ", FormatAWSTime(expires),
        "; ", LoginHint(settings)));
  }
  return cached;
}

absl::StatusOr<Credentials> GetSSORoleCredentials(
    const SSOSettings& settings, const std::string& access_token,
    const FetchOptions& fetch) {
  // UriEncode is called without keep_slash, so "/" and "&" in a value become "%2F" and "%26" and
  // cannot split the query. The access token travels in a header and stays out of the URL.
  std::string url = absl::StrCat(
      JoinURL(settings.portal_url, "/federation/credentials"),
      "?role_name=", UriEncode(settings.role_name),
      "&account_id=", UriEncode(settings.account_id));
  absl::StatusOr<HTTPResponse> answer = SendWithRetries(
      "GET", url, {{"x-amz-sso_bearer_token", access_token}}, "", fetch);
  if (!answer.ok()) {
    // The transport error keeps its own code, so callers can still tell an unreachable portal from
    // a login that needs the user.
    return absl::Status(answer.status().code(),
                        absl::StrCat("SSO GetRoleCredentials: ",
                                     answer.status().message()));
  }
  if (answer->status == 401 || answer->status == 403) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the SSO login of profile \"", settings.profile,
        "\" is no longer valid (GetRoleCredentials: HTTP ", answer->status,
        "); ", LoginHint(settings)));
  }
  if (answer->status == 404) {
    return absl::FailedPreconditionError(absl::StrCat(
        "SSO GetRoleCredentials: no role \"", settings.role_name,
        "\" in account ", settings.account_id, " for this login (profile \"",
        settings.profile, "\"): ", AnswerExcerpt(answer->body)));
  }
  if (answer->status != 200) {
    // Server errors and throttling may pass by themselves, so 503 and 429 become UNAVAILABLE.
    // Other answers, such as 400, become FAILED_PRECONDITION.
    return absl::Status(
        answer->status >= 500 || answer->status == 429
            ? absl::StatusCode::kUnavailable
            : absl::StatusCode::kFailedPrecondition,
        absl::StrCat("SSO GetRoleCredentials: HTTP ", answer->status, ": ",
                     AnswerExcerpt(answer->body)));
  }
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr,
                                             /*allow_exceptions=*/false);
  // `role` points into `doc`, so `doc` must outlive it and stay unchanged while it is in use.
  const nlohmann::json* role =
      doc.is_object() && doc.contains("roleCredentials")
          ? &doc["roleCredentials"]
          : nullptr;
  if (role == nullptr || !role->is_object() ||
      StringField(*role, "accessKeyId").empty() ||
      StringField(*role, "secretAccessKey").empty() ||
      !role->contains("expiration") ||
      !(*role)["expiration"].is_number_integer()) {
    // The body is left out of this message because an incomplete answer may still hold a secret
    // key.
    return absl::InternalError(
        "SSO GetRoleCredentials: the answer lacks complete roleCredentials");
  }
  Credentials creds;
  creds.access_key_id = StringField(*role, "accessKeyId");
  creds.secret_access_key = StringField(*role, "secretAccessKey");
  // The session token is not among the required fields above; if the answer lacks it, this stays
  // empty.
  creds.session_token = StringField(*role, "sessionToken");
  // The portal counts in milliseconds: 1440938160000 is 2015-08-30T12:36:00Z. Read as seconds, it
  // would put the expiry tens of thousands of years ahead.
  creds.expiration =
      absl::FromUnixMillis((*role)["expiration"].get<int64_t>());
  return creds;
}

std::unique_ptr<CredentialProvider> NewSSOProvider(
    SSOSettings settings, std::function<absl::Time()> clock) {
  return std::make_unique<SSOProvider>(std::move(settings), std::move(clock));
}

}  // namespace tavrin::aws
