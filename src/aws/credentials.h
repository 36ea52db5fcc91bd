// Finding AWS credentials and the EC2 endpoint the way the AWS CLI (botocore)
// does. The credential chain, first match wins:
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN)
//   2. the profile's role_arn with source_profile or credential_source
//      (STS AssumeRole)
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN, or the
//      profile's web_identity_token_file + role_arn (AssumeRoleWithWebIdentity)
//   4. the profile's IAM Identity Center (SSO) settings
//   5. static keys of the profile in the credentials file
//   6. the profile's credential_process
//   7. static keys of the profile in the config file
//   8. container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI/_FULL_URI)
//   9. the EC2 instance metadata service (IMDSv2), unless
//      AWS_EC2_METADATA_DISABLED=true
// The profile is AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
// Secrets and tokens never appear in any message or description produced
// here.
#ifndef TAVRIN_AWS_CREDENTIALS_H_
#define TAVRIN_AWS_CREDENTIALS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "src/aws/aws_config.h"

namespace tavrin::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::optional<absl::Time> expiration;
  // Where they came from, e.g. "environment" or
  // "credential_process of profile \"ci\"".
  std::string source;
  // After this time fresh credentials cannot be had without the user (an SSO
  // login ends, environment keys expire); nullopt when no such limit is
  // known. `renew_hint` says what the user does about it.
  std::optional<absl::Time> renewable_until;
  std::string renew_hint;

  // Redacted one-line description, e.g. "AKID…1234 from environment (with
  // session token)". Never contains the secret or the token.
  std::string DebugString() const;
};

// One configured source of credentials (a profile's SSO settings, an assumed
// role, the instance metadata service...).
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // Gets fresh credentials; may read files, run a process or call AWS, so it
  // can take a while. Errors are FAILED_PRECONDITION when the user has to
  // act (the message says what to do), UNAVAILABLE when the source cannot be
  // reached.
  virtual absl::StatusOr<Credentials> Fetch() = 0;
  // What this source is, for messages, e.g. "SSO login of profile \"dev\"".
  virtual std::string Describe() const = 0;
};

struct ResolveOptions {
  EnvLookup env = ProcessEnv();
  // A credential_process that runs longer than this is stopped and fails.
  std::chrono::milliseconds credential_process_timeout{60000};
  // Region of the STS endpoint for assumed roles and web identity (the
  // region jobs run in). When empty: AWS_REGION, AWS_DEFAULT_REGION, the
  // profile's region, else us-east-1.
  std::string region;
  // Test hook; absl::Now when unset.
  std::function<absl::Time()> clock;
};

// Picks the first configured source of the chain above without calling out
// (only the shared files and the environment are read). Returns
// FAILED_PRECONDITION when nothing is configured (saying what to set; only
// when the instance metadata service is disabled, as it is otherwise the
// last resort), when a profile named by AWS_PROFILE does not exist, when a
// source is incomplete or inconsistent (a role without source, a loop of
// source profiles, a missing sso-session, mfa_serial...); INVALID_ARGUMENT
// for an unreadable credential_process command line.
absl::StatusOr<std::unique_ptr<CredentialProvider>> SelectCredentialProvider(
    const ResolveOptions& options = {});

// SelectCredentialProvider, then one Fetch; fails as they do. When the last
// resort (instance metadata) finds nothing, FAILED_PRECONDITION says where
// it looked and what to set.
absl::StatusOr<Credentials> ResolveCredentials(
    const ResolveOptions& options = {});

// Resolves the EC2 endpoint: AWS_ENDPOINT_URL_EC2, then AWS_ENDPOINT_URL, then
// the selected profile's `services` section "ec2 = endpoint_url", then its
// `endpoint_url`, else https://ec2.{region}.amazonaws.com (".com.cn" for
// China regions). AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true (or the profile's
// ignore_configured_endpoint_urls) skips every configured URL. Returns
// INVALID_ARGUMENT for a malformed region or URL, FAILED_PRECONDITION for a
// named profile that does not exist.
absl::StatusOr<std::string> ResolveEC2Endpoint(
    absl::string_view region, const ResolveOptions& options = {});

// Everything an EC2 client needs. `region` is the caller's (the daemon's
// --region); it is not read from the environment here.
struct AWSSettings {
  std::string region;
  std::string endpoint;
  Credentials credentials;
  std::string profile;
};

// ResolveCredentials and ResolveEC2Endpoint together; fails as they do.
absl::StatusOr<AWSSettings> ResolveAWSSettings(
    absl::string_view region, const ResolveOptions& options = {});

// True for a well-formed region name (lower-case letters, digits, "-").
bool IsValidRegion(absl::string_view region);

// The default URL of an AWS service endpoint in `region`:
// https://{prefix}.{region}.amazonaws.com (".com.cn" in China regions).
std::string DefaultServiceURL(absl::string_view prefix,
                              absl::string_view region);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_CREDENTIALS_H_
