// IAM Identity Center (SSO): the token cache that `aws sso login` writes under
// ~/.aws/sso/cache/, the portal's GetRoleCredentials (a bearer-token GET),
// and SSO OIDC CreateToken to refresh the access token with the cached
// refresh token. And the credential provider built on them.
#ifndef TAVRIN_AWS_SSO_H_
#define TAVRIN_AWS_SSO_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "src/aws/credential_fetch.h"
#include "src/aws/credentials.h"

namespace tavrin::aws {

// A profile's resolved SSO settings.
struct SSOSettings {
  std::string profile;       // for messages: `aws sso login --profile NAME`
  std::string session_name;  // the [sso-session] name; empty for legacy
  std::string start_url;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
  std::string cache_dir;   // e.g. $HOME/.aws/sso/cache
  std::string portal_url;  // GetRoleCredentials base URL
  std::string oidc_url;    // CreateToken base URL
};

// The cache file of a login: the SHA-1 (hex) of the session name, or of the
// start URL for the legacy form, plus ".json".
std::string SSOCachePath(const SSOSettings& settings);

// Refreshes the access token this long before it expires (as the AWS CLI).
inline constexpr absl::Duration kSSOTokenRefreshWindow = absl::Minutes(15);

// Reads the cached login. When the session form's token expires within
// kSSOTokenRefreshWindow and the cache holds a refresh token with a client
// registration that has not expired, calls CreateToken and writes the new
// token back to the same file (atomically, owner-only), keeping the other
// fields. Returns the cache document; FAILED_PRECONDITION saying to run
// `aws sso login --profile NAME` when there is no usable login (no file,
// unreadable, expired and not refreshable).
absl::StatusOr<nlohmann::json> LoadSSOToken(const SSOSettings& settings,
                                            absl::Time now,
                                            const FetchOptions& fetch);

// Calls GetRoleCredentials with the access token. FAILED_PRECONDITION saying
// to log in again for 401/403 answers (the login ended or was revoked), or
// naming the role for 404; UNAVAILABLE when the portal cannot be reached.
absl::StatusOr<Credentials> GetSSORoleCredentials(
    const SSOSettings& settings, const std::string& access_token,
    const FetchOptions& fetch);

// The provider for a profile's SSO settings: each fetch loads the login
// (refreshing its token as above) and gets the role's credentials. They can
// be renewed without the user until the login ends: the token's expiry, or,
// with a refresh token, the client registration's.
std::unique_ptr<CredentialProvider> NewSSOProvider(
    SSOSettings settings, std::function<absl::Time()> clock);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_SSO_H_
