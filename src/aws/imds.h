// Credentials from the machine tavrin runs on: the EC2 instance metadata
// service (IMDSv2: a token PUT, then the role's credentials) when the
// workstation is itself an EC2 instance, and the container credentials
// endpoint of ECS tasks and EKS pods.
#ifndef TAVRIN_AWS_IMDS_H_
#define TAVRIN_AWS_IMDS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "src/aws/credentials.h"

namespace tavrin::aws {

inline constexpr char kIMDSDefaultEndpoint[] = "http://169.254.169.254";
inline constexpr char kIMDSDefaultEndpointV6[] = "http://[fd00:ec2::254]";
inline constexpr char kContainerHost[] = "http://169.254.170.2";

struct IMDSSettings {
  std::string endpoint = kIMDSDefaultEndpoint;
  // Per request, connecting included; short so that a laptop, where nothing
  // answers, gives up quickly.
  std::chrono::milliseconds timeout{1000};
  int attempts = 1;
  // Fall back to IMDSv1 (no token) when the token PUT is refused with 403,
  // 404 or 405, as the SDKs do unless AWS_EC2_METADATA_V1_DISABLED is true.
  bool v1_fallback = true;
};

// Fetches the instance role's credentials. Errors: UNAVAILABLE when the
// service does not answer (not an EC2 instance, or IMDS switched off),
// FAILED_PRECONDITION when the instance has no IAM role or the answer is
// unusable.
std::unique_ptr<CredentialProvider> NewIMDSProvider(
    IMDSSettings settings, std::function<absl::Time()> clock);

struct ContainerSettings {
  std::string url;   // the full URL credentials are fetched from
  std::string from;  // the variable that gave it, for messages
  // Value of the Authorization header: read from `auth_token_file` on every
  // fetch when that is set, else `auth_token` (may be empty: no header).
  std::string auth_token_file;
  std::string auth_token;
};

// Checks a AWS_CONTAINER_CREDENTIALS_FULL_URI value the way the SDKs do: any
// https URL, or an http URL whose host is (or resolves only to) a loopback
// address or the ECS/EKS credential addresses 169.254.170.2, 169.254.170.23
// and fd00:ec2::23. FAILED_PRECONDITION saying why otherwise.
absl::Status CheckContainerURL(const std::string& url);

// Fetches credentials from the container endpoint (three attempts, 2 s
// each). FAILED_PRECONDITION for a refusal or an unusable answer (or an
// unreadable token file), UNAVAILABLE when it does not answer.
std::unique_ptr<CredentialProvider> NewContainerProvider(
    ContainerSettings settings, std::function<absl::Time()> clock);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_IMDS_H_
