// AWS node provider: launching a job's node (image, network, the launch
// recorded first) and terminating it, after the workstation bootstrap.
#include "src/aws/aws_provider.h"


#include <cerrno>
#include <cstring>
#include <fstream>

#include "absl/base/call_once.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/node_setup.h"
#include "src/util/log.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

// The daemon talks to EC2 itself; the AWS CLI only helps a user act on the
// advice in some messages. Saying so once per daemon is enough.
void HintAWSCLIOnce() {
  static absl::once_flag once;
  absl::call_once(once, [] {
    if (FindProgram("aws").ok()) return;
    LogLine(
        "the AWS CLI (aws) is not on PATH; tavrin talks to EC2 itself and "
        "does not need it, but some messages suggest aws commands. To install "
        "it see "
        "https://docs.aws.amazon.com/cli/latest/userguide/getting-started-install.html");
  });
}

// Logs when `path` cannot be read. Many users keep no AWS files at all
// (environment, SSO or instance credentials), so each path's answer is
// logged once per daemon, and again only when it changes.
void CheckReadable(const std::string& path) {
  static absl::Mutex mu(absl::kConstInit);
  static auto* last_logged ABSL_GUARDED_BY(mu) =
      new absl::flat_hash_map<std::string, std::string>();
  std::ifstream in(path);
  const std::string error = in ? "" : std::strerror(errno);
  {
    absl::MutexLock lock(&mu);
    auto [it, inserted] = last_logged->try_emplace(path, error);
    if (!inserted && it->second == error) return;
    it->second = error;
  }
  if (!error.empty()) LogLine(absl::StrCat("open ", path, ": ", error));
}

}  // namespace

std::string KeyFilePath(const AWSNodeSettings& settings) {
  return absl::StrCat(settings.home, "/.ssh/", settings.key_name, ".pem");
}

absl::Status ValidateSSHOptions(const std::vector<std::string>& options) {
  for (const std::string& option : options) {
    size_t eq = option.find('=');
    bool ok = eq != std::string::npos && eq > 0 &&
              option.find_first_of("\n\r", 0) == std::string::npos;
    for (size_t i = 0; ok && i < eq; ++i) {
      ok = absl::ascii_isalpha(static_cast<unsigned char>(option[i]));
    }
    if (!ok) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid --ssh-option \"", option,
          "\": use KEY=VALUE, e.g. Port=2222 or ProxyJump=bastion"));
    }
    const absl::string_view key = absl::string_view(option).substr(0, eq);
    for (absl::string_view withheld : kWithheldFromNodes) {
      if (absl::EqualsIgnoreCase(key, withheld.substr(0, withheld.find('=')))) {
        return absl::InvalidArgumentError(absl::StrCat(
            "--ssh-option \"", option, "\": tavrin always connects to nodes with ", withheld,
            ", so that a node gets nothing of this machine"));
      }
    }
  }
  return absl::OkStatus();
}

std::string ProfileName(const ResolveOptions& resolve) {
  for (const char* variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    std::optional<std::string> named = resolve.env(variable);
    if (named.has_value() && !named->empty()) return *named;
  }
  return "";
}

std::shared_ptr<CredentialSource> CredentialSourceFor(
    const AWSNodeSettings& settings) {
  if (settings.credentials != nullptr) return settings.credentials;
  ResolveOptions resolve = settings.resolve;
  if (resolve.region.empty()) resolve.region = settings.region;
  return std::make_shared<CredentialSource>(std::move(resolve));
}

absl::StatusOr<std::unique_ptr<EC2Client>> NewEC2Client(
    const AWSNodeSettings& settings) {
  absl::StatusOr<std::string> endpoint =
      ResolveEC2Endpoint(settings.region, settings.resolve);
  if (!endpoint.ok()) return endpoint.status();
  std::shared_ptr<CredentialSource> source = CredentialSourceFor(settings);
  // Fetched now so that missing credentials fail the job before anything
  // is launched.
  absl::StatusOr<Credentials> credentials = source->Get();
  if (!credentials.ok()) return credentials.status();
  EC2ClientOptions options;
  options.region = settings.region;
  options.endpoint = *std::move(endpoint);
  options.credentials = *std::move(credentials);
  // Temporary credentials may expire during a long job; the node must still
  // be terminable at its end.
  options.credential_source = std::move(source);
  options.retry = settings.retry;
  return EC2Client::Create(std::move(options));
}

void ShareLaunchState(AWSNodeSettings& settings) {
  if (settings.workstation_address == nullptr) {
    settings.workstation_address =
        std::make_shared<WorkstationAddress>(settings.checkip_url);
  }
  if (settings.managed_network == nullptr) {
    settings.managed_network = std::make_shared<ManagedNetwork>();
  }
  if (settings.images == nullptr) settings.images = std::make_shared<ImageResolver>();
}

std::map<std::string, std::string> ManagedGroupTags(const AWSNodeSettings& settings) {
  // Not the workstation's id: every workstation of the account shares the
  // group of a VPC.
  return {{kTagManaged, "true"}};
}

std::string InstanceTypeFor(const AWSNodeSettings& settings,
                            const core::JobContext& context) {
  return context.job.instance_type.empty() ? settings.instance_type
                                           : context.job.instance_type;
}

bool IsSpotRefusal(absl::string_view error_code) {
  return error_code == "InsufficientInstanceCapacity" ||
         error_code == "MaxSpotInstanceCountExceeded" ||
         error_code == "SpotMaxPriceTooLow" || error_code == "UnfulfillableCapacity";
}

RunInstancesRequest LaunchRequest(const AWSNodeSettings& settings,
                                  const core::JobContext& context) {
  RunInstancesRequest request;
  request.instance_type = InstanceTypeFor(settings, context);
  request.key_name = settings.key_name;
  request.client_token = context.client_token;
  // A node that shuts itself down (its time-limit or idle guard) is gone
  // for good, not stopped and still costing its volumes.
  request.instance_initiated_shutdown_behavior = "terminate";
  request.tags = {{"Name", absl::StrCat("tavrin-", context.job_id)},
                  {kTagManaged, "true"},
                  {kTagJob, context.job_id}};
  if (!settings.workstation_id.empty()) {
    request.tags[kTagWorkstation] = settings.workstation_id;
  }
  // The client refuses a user tag that would replace one of ours.
  request.user_tags = context.job.tags;
  if (context.job.spot_policy != core::SpotPolicy::kOnDemand) {
    request.spot = SpotMarketOptions{};  // one-time, terminated when reclaimed
  }
  return request;
}

absl::StatusOr<std::unique_ptr<AWSProvider>> NewAWSProvider(
    const AWSNodeSettings& given, const core::JobContext& context,
    WorkstationKeyPair* key_pair) {
  AWSNodeSettings settings = given;
  ShareLaunchState(settings);
  HintAWSCLIOnce();
  CheckReadable(settings.home + "/.aws/config");
  CheckReadable(settings.home + "/.aws/credentials");

  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(settings);
  if (!ec2.ok()) return ec2.status();
  WorkstationKeyPair own_key_pair;
  if (key_pair == nullptr) key_pair = &own_key_pair;
  if (absl::Status s = key_pair->Ensure(settings.key_name, KeyFilePath(settings),
                                        **ec2, *context.events);
      !s.ok()) {
    return s;
  }
  return std::unique_ptr<AWSProvider>(
      new AWSProvider(settings, context, *std::move(ec2)));
}

absl::Status AWSProvider::ExplainLaunchError(const absl::Status& status,
                                             const RunInstancesRequest& request) {
  const std::string code = AWSErrorCode(status);
  // The image was remembered from an earlier job and is gone now; the next
  // job looks again.
  if (absl::StartsWith(code, "InvalidAMIID.")) {
    settings_.images->Forget(ec2_->region(), request.image_id);
    return absl::Status(status.code(),
                        absl::StrCat(status.message(), "; ", kImageWayOut));
  }
  return status;
}

absl::StatusOr<core::EC2Node> AWSProvider::GetNode() {
  RunInstancesRequest request = LaunchRequest(settings_, context_);
  // Image and network first: a job that cannot get either fails here,
  // before anything is recorded or launched.
  absl::StatusOr<ResolvedImage> image =
      settings_.images->Resolve(*ec2_, settings_.image, request.instance_type);
  if (!image.ok()) return image.status();
  request.image_id = image->image.image_id;
  if (context_.job.disk_size_gib > 0) {
    // The root volume is the mapping that names the image's root device.
    if (image->image.root_device_name.empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "image ", request.image_id, " does not name its root device, so "
          "--disk-size cannot be applied; leave it out or use another --image"));
    }
    BlockDeviceMapping root;
    root.device_name = image->image.root_device_name;
    root.ebs = EbsBlockDevice{};
    root.ebs->volume_size_gib = context_.job.disk_size_gib;
    root.ebs->delete_on_termination = true;
    request.block_device_mappings.push_back(std::move(root));
  }
  if (context_.setup.at_boot) {
    // The back end gives RunJob the same steps (AWSBackend::Prepare), to
    // read the set-up's output with.
    request.user_data = BootUserData(
        NodeSetupSteps(context_.job, context_.setup), settings_.ssh_user);
    if (request.user_data.size() > kMaxUserDataBytes) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the set-up for this job is ", request.user_data.size(),
          " bytes, more than the ", kMaxUserDataBytes,
          " bytes EC2 takes as user data; run it with --no-setup-at-boot"));
    }
  }
  absl::StatusOr<LaunchNetwork> network = settings_.managed_network->Prepare(
      *ec2_, settings_.network, *settings_.workstation_address,
      ManagedGroupTags(settings_));
  if (!network.ok()) return network.status();
  request.subnet_id = network->subnet_id;
  request.security_group_ids = network->security_group_ids;
  std::string chosen = absl::StrCat("image: ", image->Describe(), "\n");
  for (const std::string& note : network->notes) absl::StrAppend(&chosen, note, "\n");
  absl::StrAppend(&chosen, "network: ",
                  request.subnet_id.empty() ? network->vpc_id : request.subnet_id,
                  ", security group(s) ", absl::StrJoin(request.security_group_ids, ", "),
                  "\n");
  context_.events->Progress(chosen);

  if (context_.record_launch) {
    core::NodePlace place{ec2_->region(), ec2_->endpoint(),
                          ProfileName(settings_.resolve)};
    if (absl::Status s = context_.record_launch(place); !s.ok()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "not launching: the launch could not be recorded: ", s.message()));
    }
  }
  absl::StatusOr<std::vector<Instance>> launched = ec2_->RunInstances(request);
  if (!launched.ok() && request.spot.has_value() &&
      IsSpotRefusal(AWSErrorCode(launched.status()))) {
    if (context_.job.spot_policy != core::SpotPolicy::kSpotWithFallback) {
      return absl::Status(launched.status().code(),
                          absl::StrCat("no spot instance to be had: ",
                                       launched.status().message(),
                                       "; try again later, or use --spot-policy "
                                       "spot-with-fallback or on-demand"));
    }
    context_.events->Warning(absl::StrCat("no spot instance to be had (",
                                          launched.status().message(),
                                          "); launching on demand instead"));
    // Nothing was launched with the token, so it can go again as it is.
    request.spot.reset();
    launched = ec2_->RunInstances(request);
  }
  if (!launched.ok()) return ExplainLaunchError(launched.status(), request);
  if (launched->empty()) {
    // The token may still have launched something; the caller settles that.
    return absl::InternalError("RunInstances answered without an instance");
  }
  const Instance& instance = launched->front();
  context_.events->Progress(absl::StrCat("instance: ", instance.DebugString(),
                                         "\nCreated instance ",
                                         instance.instance_id, "\n"));
  core::EC2Node node;
  node.instance_id = instance.instance_id;
  node.instance_type = instance.instance_type;
  node.availability_zone = instance.availability_zone;
  node.instance_os_user = settings_.ssh_user;
  node.spot = request.spot.has_value();
  node.work_dir = settings_.remote_dir;
  if (!node.work_dir.empty() && node.work_dir.back() != '/') node.work_dir += '/';
  return node;
}

std::string AWSProvider::DestroyByHandHint(const core::EC2Node& node) const {
  return absl::StrCat(
      "It may still be running and costing money; terminate it with "
      "`aws ec2 terminate-instances --instance-ids ",
      node.instance_id, "` or in the EC2 console.");
}

bool AWSProvider::ShutDownFromInside(const core::EC2Node& node) {
  absl::StatusOr<std::vector<Instance>> found = ec2_->DescribeInstances({node.instance_id});
  if (!found.ok()) return false;
  for (const Instance& instance : *found) {
    if (instance.instance_id == node.instance_id &&
        instance.state_reason_code == "Client.InstanceInitiatedShutdown") {
      return true;
    }
  }
  return false;
}

absl::Status AWSProvider::DestroyNode(const core::EC2Node& node) {
  absl::StatusOr<std::vector<InstanceStateChange>> result =
      ec2_->TerminateInstances({node.instance_id});
  if (!result.ok()) {
    context_.events->Progress(absl::StrCat("error: ", result.status().message()));
    return result.status();
  }
  std::string described;
  for (const InstanceStateChange& change : *result) {
    absl::StrAppend(&described, change.DebugString());
  }
  context_.events->Progress(absl::StrCat("\ndestroy results: ", described, "\n"));
  return absl::OkStatus();
}

}  // namespace tavrin::aws
