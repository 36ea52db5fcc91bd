// The EC2 back end: per job an AWSProvider and an AWSCommandRunner (the
// workstation bootstrap serialised across jobs), and at daemon start the
// clean-up of instances an earlier run left behind.
#ifndef TAVRIN_AWS_AWS_BACKEND_H_
#define TAVRIN_AWS_AWS_BACKEND_H_

#include <string>
#include <vector>

#include "src/aws/aws_provider.h"
#include "src/aws/key_pair.h"
#include "src/core/backend.h"

namespace tavrin::aws {

class AWSBackend : public core::Backend {
 public:
  explicit AWSBackend(AWSNodeSettings settings);

  std::string Name() const override { return "aws"; }
  absl::StatusOr<core::NodeSet> Prepare(const core::JobContext& context) override;
  // By instance id when known, otherwise every instance launched with the
  // client token. An instance EC2 no longer knows counts as gone.
  absl::StatusOr<std::vector<std::string>> DestroyLeftover(
      const core::LeftoverNode& node) override;
  // Live instances tagged with this workstation's id.
  absl::StatusOr<std::vector<core::LeftoverNode>> ListOwnedNodes() override;
  absl::Status DestroyNodes(const std::vector<std::string>& ids) override;
  // Credentials, the launch (dry run), image, instance type, network, key
  // pair, SSH admission, ssh and rsync (see CheckAWS).
  core::CheckResults Check(const core::Job& job) override;
  // The most the job's node costs per hour before launch: the costliest of
  // its types on demand (a spot node's default maximum price is that), with
  // a root volume of --disk-size, else 8 GiB (Ubuntu's images), at the
  // dearer of gp2 and gp3. Errors: why a price is unknown, or why its types
  // cannot be had.
  absl::StatusOr<core::NodePrice> Quote(const core::Job& job) override;
  // The region's offered types that fit, with on-demand prices.
  absl::StatusOr<std::vector<core::TypeOffer>> ListTypes(const core::MachineNeeds& needs,
                                                         std::string* region,
                                                         std::string* price_note) override;

 private:
  // The job's instance types in the order they are tried: its own list,
  // else (when it gives needs) the cheapest ones that fit, else the
  // daemon's. `chosen`, when not null, gets the line that tells a choice by
  // needs. Errors as ChooseTypes' and EC2's.
  absl::StatusOr<std::vector<std::string>> TypesFor(const core::Job& job, std::string* chosen);

  AWSNodeSettings settings_;
  // Every job's bootstrap makes sure of it (see NewAWSProvider).
  WorkstationKeyPair key_pair_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_AWS_BACKEND_H_
