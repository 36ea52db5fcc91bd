// An AWS STS client on the shared AWS request layer, for the caller's
// identity (the account id tavrin builds ARNs and bucket names from). The
// credential chain's own STS calls (AssumeRole, AssumeRoleWithWebIdentity)
// are in src/aws/sts.h: they run before any client has credentials.
#ifndef TAVRIN_AWS_API_STS_CLIENT_H_
#define TAVRIN_AWS_API_STS_CLIENT_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

struct CallerIdentity {
  std::string account;  // 12 digits
  std::string arn;      // arn:aws:iam::ACCOUNT:user/NAME, ...:assumed-role/...
  std::string user_id;
};

class STSClient {
 public:
  // Fails as AWSCaller::Create does.
  static absl::StatusOr<std::unique_ptr<STSClient>> Create(
      AWSClientOptions options);

  // Who the credentials belong to (needs no permission). INTERNAL when the
  // answer lacks a 12-digit account.
  absl::StatusOr<CallerIdentity> GetCallerIdentity();

 private:
  explicit STSClient(std::unique_ptr<AWSCaller> caller);
  std::unique_ptr<AWSCaller> caller_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_STS_CLIENT_H_
