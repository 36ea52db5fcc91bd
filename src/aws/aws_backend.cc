// EC2 back end.
#include "src/aws/aws_backend.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/aws/aws_check.h"
#include "src/aws/command_runner.h"
#include "src/aws/node_setup.h"
#include "src/aws/type_catalog.h"

namespace tavrin::aws {
namespace {

// A job chosen by its needs gets the cheapest type that fits and this many
// in all, the next cheapest, to fall back on.
constexpr int kTypesByNeed = 3;
// The root volume of Canonical's Ubuntu images.
constexpr int kUbuntuRootGiB = 8;

// An EC2 client for the place a node was launched in: its region, its
// endpoint and its credentials profile (or none named), whatever the daemon
// uses now. The place is given to the standard resolution as the variables
// that select it, so credentials are found as for the launch: the daemon's
// shared credentials when the profile is the daemon's, else a source of the
// recorded profile's own.
absl::StatusOr<std::unique_ptr<EC2Client>> ClientAt(const AWSNodeSettings& settings,
                                                     const core::NodePlace& place) {
  // The changes go into a copy, so the daemon's own settings stay as they are for the next launch.
  AWSNodeSettings at = settings;
  at.region = place.region;
  // With the same profile in another region, the credentials are kept and only the pacer below is
  // dropped; with another profile both are.
  if (place.profile != ProfileName(settings.resolve)) {
    at.credentials = nullptr;
    at.resolve.region = place.region;
  }
  // Another account or region is throttled on its own.
  if (place.region != settings.region || place.profile != ProfileName(settings.resolve)) {
    at.pacer = nullptr;
  }
  // The lookup below replaces at.resolve.env but still needs the daemon's own for other names. It
  // holds copies of env and place, so it stays valid after this function returns.
  EnvLookup env = settings.resolve.env;
  at.resolve.env = [env, place](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_ENDPOINT_URL_EC2") return place.endpoint;
    if (name == "AWS_PROFILE") {
      // No profile recorded means the variable must look unset, which is not the same as set to an
      // empty name.
      if (place.profile.empty()) return std::nullopt;
      return place.profile;
    }
    // Left in place, these could bring back the daemon's general endpoint or default profile, or
    // switch off the recorded endpoint.
    if (name == "AWS_ENDPOINT_URL" || name == "AWS_DEFAULT_PROFILE" ||
        name == "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") {
      return std::nullopt;
    }
    return env(name);
  };
  return NewEC2Client(at);
}

// Why a node of unknown place cannot be counted as gone.
absl::Status PlaceUnknown(const core::LeftoverNode& node, const EC2Client& ec2) {
  // An error instead of an empty list, so the caller cannot take the node for gone. The opening
  // words follow what was searched for: a client token when no instance id was recorded, else the
  // id.
  return absl::FailedPreconditionError(absl::StrCat(
      node.instance_id.empty()
          ? "no instance launched with its client token is known"
          : absl::StrCat("instance ", node.instance_id, " is not known"),
      " in region ", ec2.region(), " at ", ec2.endpoint(),
      ", but the ledger does not say where it was launched (an older tavrin "
      "recorded it), so it may still run elsewhere; check the regions you "
      "use for an instance tagged tavrin:job=", node.job_id,
      " and terminate it"));
}

}  // namespace

// The credentials source and the cleanup queue are set once here, so the copies of settings_ made
// later for single jobs share them.
AWSBackend::AWSBackend(AWSNodeSettings settings) : settings_(std::move(settings)) {
  settings_.credentials = CredentialSourceFor(settings_);
  ShareLaunchState(settings_);
  settings_.cleanup = std::make_shared<CleanupQueue>();
}

// Returns the types in order of preference; the first is the choice and the others are fallbacks.
// A job without needs takes its types from its own instance type and the settings. One with needs
// is matched against the priced offers of the region. chosen may be null, and is written only when
// the types were picked by need.
absl::StatusOr<std::vector<std::string>> AWSBackend::TypesFor(const core::Job& job,
                                                                std::string* chosen) {
  if (job.needs.any() && !job.instance_type.empty()) {
    return absl::InvalidArgumentError(
        "give --instance-type or what the node needs (--cpus, --memory, --gpus), not both");
  }
  if (!job.needs.any()) {
    core::JobContext context;
    context.job = job;
    return InstanceTypesFor(settings_, context);
  }
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  absl::StatusOr<std::vector<core::TypeOffer>> offers = settings_.type_catalog->Offers(**ec2);
  if (!offers.ok()) return offers.status();
  std::string note;
  // Prices are added to the offers in place. The note is handed on to ChooseTypes along with them.
  AddPrices(*offers, *settings_.prices, settings_.region, &note);
  absl::StatusOr<std::vector<core::TypeOffer>> picked =
      ChooseTypes(*std::move(offers), job.needs, kTypesByNeed, note);
  if (!picked.ok()) return picked.status();
  std::vector<std::string> types;
  std::vector<std::string> then;
  for (const core::TypeOffer& offer : *picked) {
    types.push_back(offer.instance_type);
    // The first type is named on its own in the message. For picks A, B and C, then holds B and C:
    // "chose A ...; then B, C if EC2 has no room".
    if (types.size() > 1) then.push_back(DescribeOffer(offer));
  }
  if (chosen != nullptr) {
    *chosen = absl::StrCat("chose ", DescribeOffer(picked->front()), " for ",
                           job.needs.Describe(), " in ", settings_.region,
                           then.empty() ? "" : absl::StrCat("; then ", absl::StrJoin(then, ", "),
                                                            " if EC2 has no room"));
  }
  return types;
}

// Quotes the dearest of the types the job may land on, since a fallback can cost more than the
// first choice. With hourly prices of 0.10, 0.12 and 0.15 the quote is 0.15.
absl::StatusOr<core::NodePrice> AWSBackend::Quote(const core::Job& job) {
  absl::StatusOr<std::vector<std::string>> types = TypesFor(job, nullptr);
  if (!types.ok()) return types.status();
  core::NodePrice price;
  price.market = absl::StrCat("on demand in ", settings_.region);
  for (const std::string& type : *types) {
    std::string why;
    std::optional<double> hourly = settings_.prices->OnDemand(settings_.region, type, &why);
    // One type without a price fails the whole quote, as the highest price could not be known.
    if (!hourly.has_value()) return absl::NotFoundError(why);
    // The empty name lets the first type in whatever its price, even zero.
    if (price.instance_type.empty() || *hourly > price.instance_per_hour) {
      price.instance_type = type;
      price.instance_per_hour = *hourly;
    }
  }
  // The dearer of the two volume kinds is used. A kind without a price is passed over, so the
  // field keeps its initial value when neither has one.
  for (const char* volume : {"gp2", "gp3"}) {
    if (std::optional<double> per_gb = settings_.prices->Volume(settings_.region, volume)) {
      price.volume_per_gb_month = std::max(price.volume_per_gb_month, *per_gb);
    }
  }
  price.volume_gib = job.disk_size_gib > 0 ? job.disk_size_gib : kUbuntuRootGiB;
  return price;
}

absl::StatusOr<std::vector<core::TypeOffer>> AWSBackend::ListTypes(
    const core::MachineNeeds& needs, std::string* region, std::string* price_note) {
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  absl::StatusOr<std::vector<core::TypeOffer>> offers = settings_.type_catalog->Offers(**ec2);
  if (!offers.ok()) return offers.status();
  // Set only once the offers are in hand, so a failed call leaves the caller's region untouched.
  if (region != nullptr) *region = settings_.region;
  AddPrices(*offers, *settings_.prices, settings_.region, price_note);
  return core::CheapestFitting(*std::move(offers), needs);
}

absl::StatusOr<core::NodeSet> AWSBackend::Prepare(const core::JobContext& given) {
  // A copy, because the types picked below are written into its job before the provider and the
  // runner are built from it.
  core::JobContext context = given;
  if (context.job.needs.any()) {
    std::string chosen;
    absl::StatusOr<std::vector<std::string>> types = TypesFor(context.job, &chosen);
    if (!types.ok()) return types.status();
    // Picked types take the form of a comma-separated instance type, so from here on they are
    // carried in the same field as types the user names.
    context.job.instance_type = absl::StrJoin(*types, ",");
    context.events->Notice(chosen);
  }
  // The GPU image is set on this copy for the present job only. An image configured on the daemon
  // is never replaced.
  AWSNodeSettings settings = settings_;
  if (!context.job.needs.gpu_model.empty() && settings.image.is_default()) {
    // Canonical's images have no GPU driver.
    settings.image.gpu_release = kGPUImageRelease;
    context.events->Notice(absl::StrCat("image: ", settings.image.ToString(),
                                        ", which has the GPU driver (--image on the daemon "
                                        "names another)"));
  }
  // The provider comes first because the runner uses its EC2 client.
  absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
      NewAWSProvider(settings, context, &key_pair_);
  if (!provider.ok()) return provider.status();
  absl::StatusOr<std::unique_ptr<AWSCommandRunner>> runner =
      NewAWSCommandRunner(settings_, context, (*provider)->ec2());
  if (!runner.ok()) return runner.status();
  // The provider has fetched the credentials by now.
  if (std::optional<Credentials> creds = settings_.credentials->Cached()) {
    // Compares the end of the credentials with the job's time limit. It only warns: the job goes
    // ahead either way.
    if (std::optional<std::string> warning = CredentialEndWarning(
            *creds, absl::Now(), absl::Seconds(context.time_limit.count()))) {
      context.events->Warning(*warning);
    }
  }
  core::NodeSet set;
  set.provider = *std::move(provider);
  set.runner = *std::move(runner);
  // The setup is copied into the function, since context is gone once Prepare returns.
  set.setup_steps = [setup = context.setup](const core::Job& job, const core::EC2Node&) {
    return NodeSetupSteps(job, setup);
  };
  set.setup_at_boot = context.setup.at_boot;
  if (set.setup_at_boot) set.follow_boot_setup = FollowBootSetupCommand();
  return set;
}

core::CheckResults AWSBackend::Check(const core::Job& job) {
  core::JobContext context;
  context.job = job;
  return CheckAWS(settings_, context);
}

// A list of ids means EC2 accepted their termination, an empty list that nothing is left to
// terminate. An error means the node's fate is not settled, so it must not be forgotten.
absl::StatusOr<std::vector<std::string>> AWSBackend::DestroyLeftover(
    const core::LeftoverNode& node) {
  // Only an answer from where the node was launched can say it is gone;
  // elsewhere (another region or endpoint) "not found" means nothing.
  if (node.instance_id.empty() && node.client_token.empty()) {
    return std::vector<std::string>{};  // nothing to find it by, anywhere
  }
  const bool place_known = node.place.known();
  // Without a recorded place the search runs where the daemon works now. Finding the instance
  // there is still enough to terminate it; not finding it proves nothing.
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 =
      place_known ? ClientAt(settings_, node.place) : NewEC2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  std::vector<std::string> ids;
  if (!node.instance_id.empty()) {
    ids.push_back(node.instance_id);
  } else if (!node.client_token.empty()) {
    // The token finds an instance whose launch was requested but whose id was never recorded.
    absl::StatusOr<std::vector<Instance>> found =
        (*ec2)->DescribeInstancesByFilters({{"client-token", {node.client_token}}});
    if (!found.ok()) return found.status();
    for (const Instance& instance : *found) {
      // EC2 goes on listing terminated instances for a while; those need no further call.
      if (instance.state_name != "terminated") ids.push_back(instance.instance_id);
    }
  }
  if (ids.empty()) {
    if (!place_known) return PlaceUnknown(node, **ec2);
    return ids;
  }
  absl::StatusOr<std::vector<InstanceStateChange>> terminated =
      (*ec2)->TerminateInstances(ids);
  if (!terminated.ok()) {
    // Long after the fact, an id EC2 does not know where it was launched is
    // an instance that is gone for good.
    if (AWSErrorCode(terminated.status()) == "InvalidInstanceID.NotFound") {
      if (!place_known) return PlaceUnknown(node, **ec2);
      return std::vector<std::string>{};
    }
    return terminated.status();
  }
  return ids;
}

absl::StatusOr<std::vector<core::LeftoverNode>> AWSBackend::ListOwnedNodes() {
  // Without a workstation id there is no tag value that tells this machine's nodes from those of
  // others, so none are claimed.
  if (settings_.workstation_id.empty()) return std::vector<core::LeftoverNode>{};
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  // EC2 requires all filters to match, and any one value within a filter. Instances already
  // shutting down or terminated are left out, while stopped ones count because their volumes still
  // cost money.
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
    // A node without the job tag is still listed, with an empty job_id, since the workstation tag
    // alone makes it ours.
    if (job != instance.tags.end()) node.job_id = job->second;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Looks in the daemon's present region, as ListOwnedNodes does, so ids from that listing fit. An
// empty list returns before a client is made and needs no credentials.
absl::Status AWSBackend::DestroyNodes(const std::vector<std::string>& ids) {
  if (ids.empty()) return absl::OkStatus();
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(settings_);
  if (!ec2.ok()) return ec2.status();
  return (*ec2)->TerminateInstances(ids).status();
}

}  // namespace tavrin::aws
