// AWS node provider: launching a job's node (image, network, the launch
// recorded first) and terminating it, after the workstation bootstrap.
#include "src/aws/aws_provider.h"


#include <algorithm>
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
#include "src/aws/launch_plan.h"
#include "src/aws/node_setup.h"
#include "src/aws/price_sources.h"
#include "src/core/validate.h"
#include "src/util/log.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

// The daemon talks to EC2 itself; the AWS CLI only helps a user act on the
// advice in some messages. Saying so once per daemon is enough.
void HintAWSCLIOnce() {
  // A function-local static is shared by the whole process, so the hint appears at most once
  // however many jobs call NewAWSProvider, and call_once makes concurrent first callers wait for
  // one run.
  static absl::once_flag once;
  absl::call_once(once, [] {
    // Finding the CLI also uses up the once flag: if it leaves the PATH later, no hint follows.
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
  // Both statics outlive any one call. The map is allocated with new and never deleted, so a
  // thread still running at process exit cannot meet a destroyed map; the mutex is
  // constant-initialized and needs no start-up order.
  static absl::Mutex mu(absl::kConstInit);
  static auto* last_logged ABSL_GUARDED_BY(mu) =
      new absl::flat_hash_map<std::string, std::string>();
  // Only the open is tried; nothing is read from the file. errno must be read right after the
  // failed open, before another library call can overwrite it. An empty string stands for
  // "readable".
  std::ifstream in(path);
  const std::string error = in ? "" : std::strerror(errno);
  {
    absl::MutexLock lock(&mu);
    // The lookup and the update happen under one lock, so two jobs starting together do not both
    // log the same answer. Example: missing, then present, then missing again logs on the first
    // and third call; the second call silently records "".
    auto [it, inserted] = last_logged->try_emplace(path, error);
    if (!inserted && it->second == error) return;
    it->second = error;
  }
  // Logging happens after the lock is released, so a slow log does not hold up other jobs checking
  // their files.
  if (!error.empty()) LogLine(absl::StrCat("open ", path, ": ", error));
}

}  // namespace

// With home "/home/u" and key_name "k" this gives "/home/u/.ssh/k.pem". Nothing here checks that
// the file exists; NewAWSProvider passes the path to WorkstationKeyPair::Ensure.
std::string KeyFilePath(const AWSNodeSettings& settings) {
  return absl::StrCat(settings.home, "/.ssh/", settings.key_name, ".pem");
}

// Stops at the first bad option and names it in the error. The split is at the first '=', so a
// value may itself contain '=' or be empty; the key must be one or more ASCII letters.
absl::Status ValidateSSHOptions(const std::vector<std::string>& options) {
  for (const std::string& option : options) {
    size_t eq = option.find('=');
    // "=x" fails on eq > 0 and "Port" fails for want of '='. Line breaks are refused anywhere in
    // the option, value included, so that one option stays one line.
    bool ok = eq != std::string::npos && eq > 0 &&
              option.find_first_of("\n\r", 0) == std::string::npos;
    // The test of ok comes before the bound: without an '=', eq is npos, and the loop must not run
    // at all. "Port=2222" checks the four letters before position 4; "Proxy_Jump=x" fails at the
    // underscore.
    for (size_t i = 0; ok && i < eq; ++i) {
      ok = absl::ascii_isalpha(static_cast<unsigned char>(option[i]));
    }
    if (!ok) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid --ssh-option \"", option,
          "\": use KEY=VALUE, e.g. Port=2222 or ProxyJump=bastion"));
    }
    // ssh treats its keywords without regard to letter case, so the comparison does too. Entries
    // of kWithheldFromNodes are cut at their '=' and just the keys are compared, which refuses the
    // option even when the user asks for the very value tavrin uses.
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

// A variable that is set but empty is passed over: AWS_PROFILE="" with AWS_DEFAULT_PROFILE="dev"
// gives "dev". With neither, the result is "", not "default", so RecordTry stores that no profile
// was named.
std::string ProfileName(const ResolveOptions& resolve) {
  for (const char* variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    std::optional<std::string> named = resolve.env(variable);
    if (named.has_value() && !named->empty()) return *named;
  }
  return "";
}

// A source already in the settings is handed out as is, so its holders share it. Otherwise each
// call builds a new one from a copy of the resolve options, where a region set explicitly wins
// over settings.region.
std::shared_ptr<CredentialSource> CredentialSourceFor(
    const AWSNodeSettings& settings) {
  if (settings.credentials != nullptr) return settings.credentials;
  ResolveOptions resolve = settings.resolve;
  if (resolve.region.empty()) resolve.region = settings.region;
  return std::make_shared<CredentialSource>(std::move(resolve));
}

// The endpoint is resolved first, then credentials are fetched once as a check, then the client is
// built. The fetched credentials are dropped; the client keeps the source instead.
absl::StatusOr<std::unique_ptr<EC2Client>> NewEC2Client(
    const AWSNodeSettings& settings) {
  absl::StatusOr<std::string> endpoint =
      ResolveEC2Endpoint(settings.region, settings.resolve);
  if (!endpoint.ok()) return endpoint.status();
  std::shared_ptr<CredentialSource> source = CredentialSourceFor(settings);
  // Fetched now so that missing credentials fail the job before anything
  // is launched.
  if (absl::StatusOr<Credentials> credentials = source->Get(); !credentials.ok()) {
    return credentials.status();
  }
  EC2ClientOptions options;
  options.region = settings.region;
  options.endpoint = *std::move(endpoint);
  // Every call asks the source: temporary credentials may expire during a
  // long job, and the node must still be terminable at its end.
  options.credential_source = std::move(source);
  options.retry = settings.retry;
  options.pacer = settings.pacer;
  return EC2Client::Create(std::move(options));
}

// Fills in only the pointers that are still null, so a second call changes nothing. State is
// shared between jobs when their settings are copied after this has run; NewAWSProvider calls it
// on its own copy, and whatever is still null there becomes private to that provider.
void ShareLaunchState(AWSNodeSettings& settings) {
  if (settings.workstation_address == nullptr) {
    settings.workstation_address =
        std::make_shared<WorkstationAddress>(settings.checkip_url);
  }
  if (settings.managed_network == nullptr) {
    settings.managed_network = std::make_shared<ManagedNetwork>();
  }
  if (settings.images == nullptr) settings.images = std::make_shared<ImageResolver>();
  if (settings.pacer == nullptr) settings.pacer = std::make_shared<RequestPacer>();
  // A quarter of the poll interval, but at least 10 ms: an interval of 2000 ms gives 500 ms, while
  // 20 ms would give 5 ms and is raised to 10.
  if (settings.instance_states == nullptr) {
    settings.instance_states = std::make_shared<InstanceStates>(
        std::max(settings.poll_interval / 4, std::chrono::milliseconds(10)));
  }
  if (settings.prices == nullptr) {
    PriceBook::Options options;
    options.cache_path = settings.price_cache;
    settings.prices = std::make_shared<PriceBook>(AWSPriceSources(settings), std::move(options));
  }
  if (settings.type_catalog == nullptr) settings.type_catalog = std::make_shared<TypeCatalog>();
}

std::map<std::string, std::string> ManagedGroupTags(const AWSNodeSettings& settings) {
  // Not the workstation's id: every workstation of the account shares the
  // group of a VPC.
  return {{kTagManaged, "true"}};
}

// The job's own list replaces the one in the settings; the two are not merged. The result is never
// empty, which LaunchRequest and GetNode rely on when they call front().
std::vector<std::string> InstanceTypesFor(const AWSNodeSettings& settings,
                                          const core::JobContext& context) {
  std::vector<std::string> types = core::InstanceTypes(
      context.job.instance_type.empty() ? settings.instance_type : context.job.instance_type);
  if (types.empty()) types.push_back("t2.micro");
  return types;
}

// Try 1 keeps the job's token unchanged, try 2 gets "<token>-2", try 3 "<token>-3". EC2 rejects a
// client token reused with different parameters, so a try with another type, subnet or market
// needs a token of its own.
std::string TryToken(const std::string& job_token, int number) {
  return number <= 1 ? job_token : absl::StrCat(job_token, "-", number);
}

// Builds the part that a job's tries have in common. GetNode adds user data and security groups,
// and TryRequest then sets the type, image, disks, subnet and token for one try.
RunInstancesRequest LaunchRequest(const AWSNodeSettings& settings,
                                  const core::JobContext& context) {
  RunInstancesRequest request;
  request.instance_type = InstanceTypesFor(settings, context).front();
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
  // Set for the fallback policy as well; TryRequest removes it again for an on-demand try.
  if (context.job.spot_policy != core::SpotPolicy::kOnDemand) {
    request.spot = SpotMarketOptions{};  // one-time, terminated when reclaimed
  }
  return request;
}

// key_pair may be null; if given, it must outlive the provider, which keeps the pointer for
// ExplainLaunchError. The settings are copied, so the caller's are left as they were.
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
  // Without a caller's key pair a local one does the check and ends with this function. That is
  // why the provider is given key_pair, possibly null, and not the address of this reference.
  WorkstationKeyPair& ensured = key_pair != nullptr ? *key_pair : own_key_pair;
  if (absl::Status s = ensured.Ensure(settings.key_name, KeyFilePath(settings),
                                      **ec2, *context.events);
      !s.ok()) {
    return s;
  }
  return std::unique_ptr<AWSProvider>(
      new AWSProvider(settings, context, *std::move(ec2), key_pair));
}

// Turns a final launch failure into advice and drops remembered state that the failure proves
// stale, so that the next job does not repeat it. The status code is kept, and other errors pass
// through unchanged.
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
  // Someone deleted the key pair after the daemon had checked it.
  if (code == "InvalidKeyPair.NotFound" && key_pair_ != nullptr) {
    key_pair_->Forget(settings_.key_name, *ec2_);
    return absl::Status(status.code(),
                        absl::StrCat(status.message(), "; it was deleted after tavrin "
                                     "checked it, and the next job imports it again"));
  }
  return status;
}

// All or nothing: one type that fails ends the job before launch. On success the map has an entry
// for each listed type, so the later prepared.at(type) calls do not throw.
absl::StatusOr<std::map<std::string, AWSProvider::TypeLaunch>> AWSProvider::PrepareTypes(
    const std::vector<std::string>& types) {
  std::map<std::string, TypeLaunch> prepared;
  for (const std::string& type : types) {
    absl::StatusOr<ResolvedImage> image =
        settings_.images->Resolve(*ec2_, settings_.image, type);
    if (!image.ok()) return image.status();
    if (types.size() > 1 && !settings_.image.image_id.empty()) {
      // One AMI has one architecture: EC2 would refuse the other types.
      absl::StatusOr<std::string> architecture = settings_.images->Architecture(*ec2_, type);
      if (!architecture.ok()) return architecture.status();
      if (*architecture != image->image.architecture) {
        return absl::FailedPreconditionError(absl::StrCat(
            "image ", image->image.image_id, " is ", image->image.architecture,
            " but instance type ", type, " of the job's list is ", *architecture,
            "; list types of one architecture, or use --image ubuntu:22.04, which "
            "picks the image of each type's architecture"));
      }
    }
    TypeLaunch launch;
    // With a size of 0 no mapping is sent and the image's own root volume applies.
    if (context_.job.disk_size_gib > 0) {
      // The root volume is the mapping that names the image's root device.
      if (image->image.root_device_name.empty()) {
        return absl::FailedPreconditionError(absl::StrCat(
            "image ", image->image.image_id, " does not name its root device, so "
            "--disk-size cannot be applied; leave it out or use another --image"));
      }
      BlockDeviceMapping root;
      root.device_name = image->image.root_device_name;
      root.ebs = EbsBlockDevice{};
      root.ebs->volume_size_gib = context_.job.disk_size_gib;
      // Without this flag the volume could outlive the node and go on costing money.
      root.ebs->delete_on_termination = true;
      launch.block_devices.push_back(std::move(root));
    }
    launch.image = *std::move(image);
    prepared[type] = std::move(launch);
  }
  return prepared;
}

// Makes at most three calls: the first plus kSettleCalls repeats. A repeat must send the identical
// request, because EC2 answers a known client token with the instance it already launched instead
// of starting a second one. A definite refusal ends the loop at once.
absl::StatusOr<std::vector<Instance>> AWSProvider::LaunchSettled(
    const RunInstancesRequest& request) {
  // Each call already retries lost answers with the same body; these are
  // for a call that ran out of those retries.
  constexpr int kSettleCalls = 2;
  absl::StatusOr<std::vector<Instance>> launched = ec2_->RunInstances(request);
  for (int call = 0;
       call < kSettleCalls && !launched.ok() && MayHaveTakenEffect(launched.status());
       ++call) {
    context_.events->Progress(absl::StrCat(
        "the outcome of the launch is unknown (", launched.status().message(),
        "); asking again with its client token ", request.client_token, "\n"));
    launched = ec2_->RunInstances(request);
  }
  if (launched.ok() && launched->empty()) {
    // The token may still have launched something; the caller settles that.
    return absl::InternalError("RunInstances answered without an instance");
  }
  return launched;
}

core::EC2Node AWSProvider::NodeFor(const Instance& instance, bool spot) const {
  core::EC2Node node;
  node.instance_id = instance.instance_id;
  node.instance_type = instance.instance_type;
  node.availability_zone = instance.availability_zone;
  node.instance_os_user = settings_.ssh_user;
  node.spot = spot;
  node.work_dir = settings_.remote_dir;
  // A trailing slash is added when missing: "/work" becomes "/work/". An empty directory stays
  // empty, since a lone "/" would mean the file system root.
  if (!node.work_dir.empty() && node.work_dir.back() != '/') node.work_dir += '/';
  return node;
}

namespace {

// EC2's refusal without our client's "RunInstances: " in front.
std::string RefusalText(const absl::Status& status) {
  absl::string_view text = status.message();
  absl::ConsumePrefix(&text, "RunInstances: ");
  return std::string(text);
}

}  // namespace

std::string AWSProvider::DescribeChoices(const std::vector<std::string>& types,
                                         const std::map<std::string, TypeLaunch>& prepared,
                                         const LaunchNetwork& network) const {
  std::string chosen;
  // Walks the list and not the map, so the lines appear in the job's order of preference instead
  // of alphabetically.
  for (const std::string& type : types) {
    absl::StrAppend(&chosen,
                    types.size() == 1 ? "image: " : absl::StrCat("image for ", type, ": "),
                    prepared.at(type).image.Describe(), "\n");
  }
  for (const std::string& note : network.notes) absl::StrAppend(&chosen, note, "\n");
  Placement placement;
  placement.subnets = network.subnets;
  absl::StrAppend(&chosen, "network: ", network.vpc_id, ", subnet(s) ",
                  placement.DescribeSubnets(), ", security group(s) ",
                  absl::StrJoin(network.security_group_ids, ", "), "\n");
  return chosen;
}

// Gathers everything that can fail without a launch, then hands over to LaunchFirstAccepted, which
// records and launches. Keep new checks above that last call, or a job could fail with a node
// already running.
absl::StatusOr<core::EC2Node> AWSProvider::GetNode() {
  const std::vector<std::string> types = InstanceTypesFor(settings_, context_);
  // Images, user data and network first: a job that cannot get them fails
  // here, before anything is recorded or launched.
  absl::StatusOr<std::map<std::string, TypeLaunch>> prepared = PrepareTypes(types);
  if (!prepared.ok()) return prepared.status();
  RunInstancesRequest base = LaunchRequest(settings_, context_);
  if (context_.setup.at_boot) {
    // The back end gives RunJob the same steps (AWSBackend::Prepare), to
    // read the set-up's output with.
    base.user_data =
        BootUserData(NodeSetupSteps(context_.job, context_.setup), settings_.ssh_user);
    // Checked before the network is prepared, so an oversized set-up fails without that work.
    if (base.user_data.size() > kMaxUserDataBytes) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the set-up for this job is ", base.user_data.size(), " bytes, more than the ",
          kMaxUserDataBytes, " bytes EC2 takes as user data; run it with --no-setup-at-boot"));
    }
  }
  absl::StatusOr<LaunchNetwork> network = settings_.managed_network->Prepare(
      *ec2_, settings_.network, *settings_.workstation_address,
      ManagedGroupTags(settings_));
  if (!network.ok()) return network.status();
  base.security_group_ids = network->security_group_ids;
  context_.events->Progress(DescribeChoices(types, *prepared, *network));
  // Kept for PriceOf, which needs the image of the launched type to price its root volume. It is a
  // copy because the launch below still reads the local map.
  prepared_ = *prepared;
  // Covers the first type alone: for the list "a,b" the notice gives the price of a, even if b is
  // launched in the end.
  context_.events->Notice(PriceBeforeLaunch(types.front()));
  return LaunchFirstAccepted(LaunchPlan(types, network->subnets, context_.job.spot_policy),
                             *prepared, base);
}

// Works on a copy, so a change made for one try cannot leak into the next. The disks go with the
// image because the root device name can differ between images.
RunInstancesRequest AWSProvider::TryRequest(const RunInstancesRequest& base,
                                            const LaunchTry& next, const TypeLaunch& launch,
                                            int number) const {
  RunInstancesRequest request = base;
  request.instance_type = next.instance_type;
  request.image_id = launch.image.image.image_id;
  request.block_device_mappings = launch.block_devices;
  request.subnet_id = next.subnet.subnet_id;
  // The spot options can be removed here but not added, so base must carry them whenever the plan
  // contains spot tries.
  if (!next.spot) request.spot.reset();
  request.client_token = TryToken(context_.client_token, number);
  return request;
}

// Must run before RunInstances: if the daemon dies in between, the recorded token still leads to a
// node that may have started. A failed record therefore stops the launch. Without a callback
// nothing is recorded and the launch goes ahead.
absl::Status AWSProvider::RecordTry(const RunInstancesRequest& request) {
  if (!context_.record_launch) return absl::OkStatus();
  // A client token has meaning only within one account and region, so the place is stored along
  // with it.
  core::NodePlace place{ec2_->region(), ec2_->endpoint(), ProfileName(settings_.resolve)};
  if (absl::Status s = context_.record_launch(place, request.client_token); !s.ok()) {
    return absl::FailedPreconditionError(
        absl::StrCat("not launching: the launch could not be recorded: ", s.message()));
  }
  return absl::OkStatus();
}

void AWSProvider::ShowRefusal(const LaunchTry& refused, const absl::Status& why,
                              const std::optional<LaunchTry>& then) {
  context_.events->Output(
      core::Phase::kLaunching, core::OutputStream::kStderr,
      absl::StrCat("tavrin: EC2 refused ", refused.Describe(), ": ", RefusalText(why),
                   then.has_value() ? absl::StrCat("; trying ", then->Describe(), " next")
                                    : "; nothing left to try",
                   "\n"));
}

// Takes tries from the plan until one is accepted. Each is recorded, launched and, if refused,
// reported back to the plan, which then picks what is still worth trying. A fatal or unsettled
// outcome ends the loop early.
absl::StatusOr<core::EC2Node> AWSProvider::LaunchFirstAccepted(
    LaunchPlan plan, const std::map<std::string, TypeLaunch>& prepared,
    const RunInstancesRequest& base) {
  std::vector<std::string> refused;  // each refused try and EC2's code
  absl::Status last_refusal;
  bool spot_refused = false;
  int number = 0;
  while (std::optional<LaunchTry> next = plan.Next()) {
    // Warns on the step from spot to on demand. Clearing the flag keeps the following on-demand
    // tries from repeating the warning.
    if (!next->spot && spot_refused) {
      context_.events->Warning(absl::StrCat("no spot instance to be had (",
                                            RefusalText(last_refusal),
                                            "); launching on demand instead"));
      spot_refused = false;
    }
    // The number is raised before use, so the first try is 1 and keeps the plain job token.
    const RunInstancesRequest request =
        TryRequest(base, *next, prepared.at(next->instance_type), ++number);
    if (absl::Status s = RecordTry(request); !s.ok()) return s;
    absl::StatusOr<std::vector<Instance>> launched = LaunchSettled(request);
    if (launched.ok()) {
      const Instance& instance = launched->front();
      context_.events->Progress(absl::StrCat("instance: ", instance.DebugString(),
                                             "\nCreated instance ", instance.instance_id,
                                             "\n"));
      return NodeFor(instance, next->spot);
    }
    const RefusalScope scope = ScopeOfRefusal(AWSErrorCode(launched.status()));
    // An unsettled try may have launched a node: nothing else may be tried
    // meanwhile, and the ledger's token finds it.
    if (scope == RefusalScope::kFatal || MayHaveTakenEffect(launched.status())) {
      return ExplainLaunchError(launched.status(), request);
    }
    // The plan has to learn of the refusal before Peek below, or the message could announce a try
    // that the plan is about to skip.
    plan.Refused(scope);
    last_refusal = launched.status();
    spot_refused = spot_refused || next->spot;
    refused.push_back(absl::StrCat(next->Describe(), ": ", AWSErrorCode(last_refusal)));
    ShowRefusal(*next, last_refusal, plan.Peek());
  }
  if (context_.job.spot_policy == core::SpotPolicy::kSpot) {
    return absl::FailedPreconditionError(absl::StrCat(
        "no spot instance to be had: ", RefusalText(last_refusal), " (tried ",
        absl::StrJoin(refused, "; "),
        "); try again later, or use --spot-policy spot-with-fallback or on-demand"));
  }
  return absl::FailedPreconditionError(absl::StrCat(
      "EC2 refused every launch of this job (", absl::StrJoin(refused, "; "),
      "); try again later, or give more instance types (--instance-type a,b,c) or "
      "subnets (--subnet)"));
}

// A missing price is reported as text and never fails the job. The zone is not known before
// launch, so a spot job is shown the on-demand price as its upper bound, which is EC2's default
// limit when a request sets no maximum.
std::string AWSProvider::PriceBeforeLaunch(const std::string& type) const {
  std::string why;
  const std::optional<double> on_demand = settings_.prices->OnDemand(ec2_->region(), type, &why);
  if (!on_demand.has_value()) {
    return absl::StrCat("price of ", type, " unknown (", why, "); the job goes on");
  }
  if (context_.job.spot_policy == core::SpotPolicy::kOnDemand) {
    return absl::StrCat("price: ", type, " on demand in ", ec2_->region(), ": ",
                        core::FormatUSD(*on_demand), "/hour");
  }
  return absl::StrCat("price: ", type, " spot: the price of the zone it lands in, at most ",
                      core::FormatUSD(*on_demand), "/hour (on demand in ", ec2_->region(),
                      ")");
}

// Fails with NotFound only when the hourly price is unknown. A missing volume price still returns
// the instance's price, with the gap noted in market.
absl::StatusOr<core::NodePrice> AWSProvider::PriceOf(const core::EC2Node& node) {
  const std::string& region = ec2_->region();
  core::NodePrice price;
  price.instance_type = node.instance_type;
  std::string why;
  std::optional<double> hourly =
      node.spot ? settings_.prices->Spot(region, node.availability_zone, node.instance_type, &why)
                : settings_.prices->OnDemand(region, node.instance_type, &why);
  if (!hourly.has_value()) return absl::NotFoundError(why);
  price.instance_per_hour = *hourly;
  price.market = node.spot ? absl::StrCat("spot in ", node.availability_zone)
                           : absl::StrCat("on demand in ", region);
  // There is no entry when GetNode has not got as far as preparing this type in this provider; the
  // price then covers the instance alone.
  auto launch = prepared_.find(node.instance_type);
  if (launch == prepared_.end()) return price;
  const RootVolume root = RootVolumeOf(launch->second.image.image, context_.job.disk_size_gib);
  if (root.gib <= 0) return price;
  std::optional<double> per_gb = settings_.prices->Volume(region, root.type, &why);
  if (!per_gb.has_value()) {
    absl::StrAppend(&price.market, " (its root volume's price unknown: ", why, ")");
    return price;
  }
  price.volume_gib = root.gib;
  price.volume_per_gb_month = *per_gb;
  return price;
}

std::string AWSProvider::DestroyByHandHint(const core::EC2Node& node) const {
  return absl::StrCat(
      "It may still be running and costing money; terminate it with "
      "`aws ec2 terminate-instances --instance-ids ",
      node.instance_id, "` or in the EC2 console.");
}

// False also covers a failed lookup, so it means "not known to have shut itself down". EC2 gives
// this reason code when the shutdown came from within the instance; termination through the API
// has a different one.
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

// Returns once EC2 has accepted the request and does not wait for the node to be gone. A failure
// is shown as progress and also returned to the caller.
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
