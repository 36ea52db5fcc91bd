// EC2 back end.
#include "src/aws/aws_backend.h"

#include "absl/strings/str_cat.h"
#include "src/aws/command_runner.h"

namespace tavrin::aws {

AwsBackend::AwsBackend(AwsNodeSettings settings) : settings_(std::move(settings)) {
  if (settings_.credentials == nullptr) {
    ResolveOptions resolve = settings_.resolve;
    if (resolve.region.empty()) resolve.region = settings_.region;
    settings_.credentials = std::make_shared<CredentialSource>(std::move(resolve));
  }
}

absl::StatusOr<core::NodeSet> AwsBackend::Prepare(const core::JobContext& context) {
  absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
      NewAWSProvider(settings_, context, &bootstrap_mu_);
  if (!provider.ok()) return provider.status();
  absl::StatusOr<std::unique_ptr<AWSCommandRunner>> runner =
      NewAWSCommandRunner(settings_, context);
  if (!runner.ok()) return runner.status();
  // The provider has fetched the credentials by now.
  if (std::optional<Credentials> creds = settings_.credentials->Cached()) {
    if (std::optional<std::string> warning = CredentialEndWarning(
            *creds, absl::Now(), absl::Seconds(context.time_limit.count()))) {
      context.events->Warning(*warning);
    }
  }
  core::NodeSet set;
  set.provider = *std::move(provider);
  set.runner = *std::move(runner);
  return set;
}

absl::StatusOr<std::vector<std::string>> AwsBackend::DestroyLeftover(
    const core::LeftoverNode& node) {
  absl::StatusOr<std::unique_ptr<Ec2Client>> ec2 = NewEc2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  std::vector<std::string> ids;
  if (!node.instance_id.empty()) {
    ids.push_back(node.instance_id);
  } else if (!node.client_token.empty()) {
    absl::StatusOr<std::vector<Instance>> found =
        (*ec2)->DescribeInstancesByFilters({{"client-token", {node.client_token}}});
    if (!found.ok()) return found.status();
    for (const Instance& instance : *found) {
      if (instance.state_name != "terminated") ids.push_back(instance.instance_id);
    }
  }
  if (ids.empty()) return ids;
  absl::StatusOr<std::vector<InstanceStateChange>> terminated =
      (*ec2)->TerminateInstances(ids);
  if (!terminated.ok()) {
    // Long after the fact, an id EC2 does not know is an instance that is
    // gone for good.
    if (AwsErrorCode(terminated.status()) == "InvalidInstanceID.NotFound") {
      return std::vector<std::string>{};
    }
    return terminated.status();
  }
  return ids;
}

absl::StatusOr<std::vector<core::LeftoverNode>> AwsBackend::ListOwnedNodes() {
  if (settings_.workstation_id.empty()) return std::vector<core::LeftoverNode>{};
  absl::StatusOr<std::unique_ptr<Ec2Client>> ec2 = NewEc2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  absl::StatusOr<std::vector<Instance>> found = (*ec2)->DescribeInstancesByFilters(
      {{absl::StrCat("tag:", kTagWorkstation), {settings_.workstation_id}},
       {"instance-state-name", {"pending", "running", "stopping", "stopped"}}});
  if (!found.ok()) return found.status();
  std::vector<core::LeftoverNode> nodes;
  for (const Instance& instance : *found) {
    core::LeftoverNode node;
    node.instance_id = instance.instance_id;
    node.client_token = instance.client_token;
    auto job = instance.tags.find(kTagJob);
    if (job != instance.tags.end()) node.job_id = job->second;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

absl::Status AwsBackend::DestroyNodes(const std::vector<std::string>& ids) {
  if (ids.empty()) return absl::OkStatus();
  absl::StatusOr<std::unique_ptr<Ec2Client>> ec2 = NewEc2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  return (*ec2)->TerminateInstances(ids).status();
}

}  // namespace tavrin::aws
