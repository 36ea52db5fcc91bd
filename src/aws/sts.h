// AWS STS over the Query protocol (Version 2011-06-15): AssumeRole, signed
// with SigV4 (service "sts") by the source credentials, and
// AssumeRoleWithWebIdentity, which is not signed. And the two credential
// providers built on them: a profile's role_arn, and web identity.
#ifndef TAVRIN_AWS_STS_H_
#define TAVRIN_AWS_STS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "src/aws/credential_fetch.h"
#include "src/aws/credentials.h"

namespace tavrin::aws {

class CredentialSource;

inline constexpr char kSTSAPIVersion[] = "2011-06-15";

// Where STS requests go: the base URL and the region they are signed for.
struct STSEndpoint {
  std::string url;     // e.g. https://sts.us-west-2.amazonaws.com
  std::string region;  // e.g. us-west-2
};

struct AssumeRoleParams {
  std::string role_arn;
  std::string role_session_name;  // required by STS; see DefaultSessionName
  std::string external_id;        // sent when not empty
  std::optional<int> duration_seconds;
};

// "tavrin-<unix seconds>", the session name used when the profile sets none.
std::string DefaultSessionName(absl::Time now);

// Calls AssumeRole signed with `source`. Returns the role's credentials (with
// their Expiration); FAILED_PRECONDITION for an answer that refuses (access
// denied, expired or unknown source keys, a bad parameter), with STS's code
// and message; UNAVAILABLE when STS cannot be reached or stays busy (three
// attempts); INTERNAL for an answer that cannot be read.
absl::StatusOr<Credentials> CallAssumeRole(const STSEndpoint& endpoint,
                                           const Credentials& source,
                                           const AssumeRoleParams& params,
                                           const FetchOptions& fetch);

// Calls AssumeRoleWithWebIdentity with `token` (not signed); results and
// errors as CallAssumeRole's (an invalid or expired token is
// FAILED_PRECONDITION).
absl::StatusOr<Credentials> CallAssumeRoleWithWebIdentity(
    const STSEndpoint& endpoint, const AssumeRoleParams& params,
    const std::string& token, const FetchOptions& fetch);

// A provider that assumes `params.role_arn` with credentials from `source`
// (kept and refreshed on its own). The role's credentials can be renewed as
// long as the source's can. `what` describes it for messages, e.g. "role
// arn:… of profile \"dev\"".
std::unique_ptr<CredentialProvider> NewAssumeRoleProvider(
    STSEndpoint endpoint, AssumeRoleParams params,
    std::shared_ptr<CredentialSource> source, std::string what,
    std::function<absl::Time()> clock);

// A provider that reads the token from `token_file` on every fetch (tokens
// are rotated by the platform) and exchanges it for the role's credentials.
// `what` describes it for messages.
std::unique_ptr<CredentialProvider> NewWebIdentityProvider(
    STSEndpoint endpoint, AssumeRoleParams params, std::string token_file,
    std::string what, std::function<absl::Time()> clock);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_STS_H_
