// An AWS IAM client (Query protocol, Version 2010-05-08; one global endpoint
// signed for us-east-1) on the shared AWS request layer: the role calls a
// one-time set-up needs to make sure a role exists with the right trust and
// permissions.
//
// Errors (see src/aws/api/errors.h): NoSuchEntity is NOT_FOUND,
// EntityAlreadyExists ALREADY_EXISTS, LimitExceeded FAILED_PRECONDITION,
// MalformedPolicyDocument and InvalidInput INTERNAL (our documents are
// wrong), ServiceFailure retried then UNAVAILABLE. A new role can take
// seconds to be usable by other services even after GetRole shows it.
#ifndef TAVRIN_AWS_API_IAM_CLIENT_H_
#define TAVRIN_AWS_API_IAM_CLIENT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

inline constexpr char kIAMAPIVersion[] = "2010-05-08";

struct IAMRole {
  std::string role_name;
  std::string role_id;
  std::string arn;
  std::string path;
  std::string description;
  std::string create_date;  // ISO 8601 as IAM wrote it
  // The trust policy, decoded (IAM sends it URL-encoded).
  std::string assume_role_policy_document;
  std::map<std::string, std::string> tags;
};

struct CreateRoleRequest {
  std::string role_name;                    // 1-64 of [\w+=,.@-]
  std::string assume_role_policy_document;  // the trust policy (JSON)
  std::string description;
  std::string path;  // empty: "/"
  std::map<std::string, std::string> tags;
};

class IAMClient {
 public:
  // Fails as AWSCaller::Create does.
  static absl::StatusOr<std::unique_ptr<IAMClient>> Create(
      AWSClientOptions options);

  // The role; NOT_FOUND when there is none of that name.
  absl::StatusOr<IAMRole> GetRole(const std::string& role_name);

  // Creates a role; ALREADY_EXISTS when the name is taken (role names are
  // unique whatever their letter case).
  absl::StatusOr<IAMRole> CreateRole(const CreateRoleRequest& request);

  // Creates or replaces the role's inline policy `policy_name`.
  absl::Status PutRolePolicy(const std::string& role_name,
                             const std::string& policy_name,
                             const std::string& policy_document);

  // The role's inline policy `policy_name`, decoded; NOT_FOUND when the role
  // or the policy does not exist.
  absl::StatusOr<std::string> GetRolePolicy(const std::string& role_name,
                                            const std::string& policy_name);

  // Attaches a managed policy (repeating it is harmless).
  absl::Status AttachRolePolicy(const std::string& role_name,
                                const std::string& policy_arn);

  // The ARNs of the managed policies attached to the role, following pages.
  absl::StatusOr<std::vector<std::string>> ListAttachedRolePolicies(
      const std::string& role_name);

  // Creates the service-linked role of `service_name` (e.g.
  // "batch.amazonaws.com"). ALREADY_EXISTS when the account has it (IAM
  // says InvalidInput "... has been taken").
  absl::StatusOr<IAMRole> CreateServiceLinkedRole(
      const std::string& service_name);

 private:
  explicit IAMClient(std::unique_ptr<AWSCaller> caller);
  std::unique_ptr<AWSCaller> caller_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_IAM_CLIENT_H_
