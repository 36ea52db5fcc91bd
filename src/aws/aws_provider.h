// AWSProvider: the NodeProvider that launches and terminates EC2 instances,
// and the workstation bootstrap that runs before each job (AWS files
// readable, credentials found, the SSH key pair present both in the account
// and as a private key file under ~/.ssh).
#ifndef TAVRIN_AWS_AWS_PROVIDER_H_
#define TAVRIN_AWS_AWS_PROVIDER_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/aws/credentials.h"
#include "src/aws/ec2_client.h"
#include "src/aws/images.h"
#include "src/aws/instance_states.h"
#include "src/aws/key_pair.h"
#include "src/aws/launch_plan.h"
#include "src/aws/network.h"
#include "src/aws/prices.h"
#include "src/aws/type_catalog.h"
#include "src/core/backend.h"
#include "src/core/job.h"
#include "src/util/cleanup_queue.h"

namespace tavrin::aws {

// Where and how nodes are launched and reached. Defaults are the fixed
// values tavrin has always used.
struct AWSNodeSettings {
  std::string region = "us-west-2";
  // The image nodes boot (--image); the default is kFixedImageID in
  // us-west-2 (for x86_64 types) and ubuntu:22.04 elsewhere.
  ImageChoice image;
  // Instance types tried in order when EC2 has no capacity for one:
  // "c5.large,c5a.large" (--instance-type); a job may give its own list.
  std::string instance_type = "t2.micro";
  std::string key_name = "zelto";
  std::string ssh_user = "ubuntu";
  std::string remote_dir = "/home/ubuntu/";
  // Extra ssh options, each "KEY=VALUE", passed to every ssh (and rsync's).
  std::vector<std::string> ssh_options;
  // Bound on waiting for a node to run and answer SSH.
  std::chrono::seconds wait_timeout{600};
  // Pause between readiness polls of EC2; SSH is probed four times as often.
  std::chrono::milliseconds poll_interval{1000};
  // How often EC2 is asked, while a spot node runs its script, whether it
  // took the node back.
  std::chrono::milliseconds spot_watch_interval{3000};
  // The user's home directory: key file at home + "/.ssh/" + key_name +
  // ".pem", AWS files under home + "/.aws/".
  std::string home;
  // Tag value that marks nodes launched by this workstation's daemon.
  std::string workstation_id;
  // Where each job's private ssh directory (control socket, known hosts) is
  // made; /tmp when empty or too long for a socket path. The daemon uses a
  // directory under its state directory and clears it at start, so nothing
  // a crashed run left behind piles up.
  std::string control_root;
  // How credentials and the endpoint are found (environment lookups).
  ResolveOptions resolve;
  // The daemon's one credential source, shared by every job and the
  // clean-up; when null, each EC2 client resolves on its own.
  std::shared_ptr<CredentialSource> credentials;
  // Retries of EC2 calls (tests shorten them).
  RetryPolicy retry;
  // Holds every EC2 request of the daemon back once EC2 throttles one
  // (shared by all jobs; ShareLaunchState makes it).
  std::shared_ptr<RequestPacer> pacer;
  // Answers the jobs' readiness polls with one DescribeInstances call per
  // round (shared by all jobs; ShareLaunchState makes it, with rounds at
  // most four a poll interval).
  std::shared_ptr<InstanceStates> instance_states;

  // Where nodes go and where SSH to them is admitted from.
  NetworkSettings network;
  // Answers this workstation's public address (kDefaultCheckIPURL for the
  // daemon); empty: it cannot be looked up, so jobs need
  // network.allow_ssh_from or network.security_group_ids.
  std::string checkip_url;
  // Shared by every job of a daemon; ShareLaunchState makes them.
  std::shared_ptr<WorkstationAddress> workstation_address;
  std::shared_ptr<ManagedNetwork> managed_network;
  std::shared_ptr<ImageResolver> images;
  // The daemon's node prices (its cache file is `price_cache`; empty: kept
  // in memory only).
  std::shared_ptr<PriceBook> prices;
  std::string price_cache;
  // The region's instance types, for jobs chosen by their needs.
  std::shared_ptr<TypeCatalog> type_catalog;
  // Where finished jobs' runners leave their control connections to be
  // closed, off the path of the job's answer; the back end makes it. Null:
  // each runner closes its own as it goes.
  std::shared_ptr<CleanupQueue> cleanup;
};

// Makes whichever of the settings' shared launch state (workstation
// address, managed network, image resolver, request pacer, instance
// states, price book, type catalog) is still null.
void ShareLaunchState(AWSNodeSettings& settings);

// Tags of the security groups the daemon manages.
std::map<std::string, std::string> ManagedGroupTags(const AWSNodeSettings& settings);

// Tag keys on every launched instance.
inline constexpr char kTagManaged[] = "tavrin:managed";
inline constexpr char kTagJob[] = "tavrin:job";
inline constexpr char kTagWorkstation[] = "tavrin:workstation";

// home + "/.ssh/" + key_name + ".pem".
std::string KeyFilePath(const AWSNodeSettings& settings);

// What every ssh to a node is told first, so that it holds whatever the
// user's ssh configuration or --ssh-option says (ssh keeps the first value
// it reads): the node gets no agent, no X11 display, no port forwarding,
// no delegated Kerberos credentials and no tunnel; no local command runs
// when it connects; no terminal is asked for; and a configured
// RemoteCommand does not replace tavrin's. Every option is one OpenSSH 7.6
// knows.
inline constexpr absl::string_view kWithheldFromNodes[] = {
    "ForwardAgent=no",      "ForwardX11=no",
    "ForwardX11Trusted=no", "ClearAllForwardings=yes",
    "PermitLocalCommand=no", "GSSAPIDelegateCredentials=no",
    "Tunnel=no",            "RequestTTY=no",
    "RemoteCommand=none",
};

// Checks `--ssh-option` values: KEY=VALUE with a letters-only key and no line
// break, and none of the options kWithheldFromNodes fixes. INVALID_ARGUMENT
// naming the bad one.
absl::Status ValidateSSHOptions(const std::vector<std::string>& options);

// The credentials profile named for the standard resolution: AWS_PROFILE,
// else AWS_DEFAULT_PROFILE; empty when none is named (the implicit default).
std::string ProfileName(const ResolveOptions& resolve);

// `settings.credentials`, or (when that is null) a source of its own that
// resolves credentials the standard way for the settings' region.
std::shared_ptr<CredentialSource> CredentialSourceFor(
    const AWSNodeSettings& settings);

// Makes an EC2 client for the settings' region and the endpoint resolved the
// standard way, taking its credentials from `settings.credentials` (or a
// source of its own when that is null). The credentials are fetched now, so
// FAILED_PRECONDITION when none are found (saying how to provide them).
absl::StatusOr<std::unique_ptr<EC2Client>> NewEC2Client(
    const AWSNodeSettings& settings);

// The instance types of the job's node, in the order they are tried: the
// job's own list, else the daemon's.
std::vector<std::string> InstanceTypesFor(const AWSNodeSettings& settings,
                                          const core::JobContext& context);

// The job's RunInstances request for its first try (the first instance
// type, the job's client token, tags, the user's tags and, unless on
// demand, a one-time spot request) but without the image, the root volume
// size and the network, which GetNode adds.
RunInstancesRequest LaunchRequest(const AWSNodeSettings& settings,
                                  const core::JobContext& context);

// The client token of a job's launch try `number` (1 for the first, which
// uses the job's token as it is): each try asks for something else, and EC2
// refuses a token used again with other parameters.
std::string TryToken(const std::string& job_token, int number);

class AWSProvider : public core::NodeProvider {
 public:
  // Launches one instance of the configured image (resolved for the
  // region and each instance type's architecture) with the key pair,
  // behind the user's security groups or the managed one (made and opened
  // to this workstation first), tagged with the job and workstation. It
  // tries the job's instance types in order, each in every subnet (the
  // named ones, else the default VPC's, one per zone) before the next,
  // spot before on demand as the job's spot policy says (see LaunchPlan);
  // each try gets a client token of its own (TryToken), recorded with the
  // place through the context's record_launch before it is sent, and each
  // try EC2 refuses for capacity is shown as launching-phase output with
  // EC2's reason. A try whose answer was lost is settled by sending it
  // again with its token (which returns what it launched, or launches
  // now) before anything else is tried, so one job never gets two nodes.
  // Errors, nothing launched: FAILED_PRECONDITION when the image, the
  // network or the workstation's address cannot be had, the place cannot
  // be recorded, EC2 refused every try (naming each) or refused one for
  // another reason than capacity; UNAVAILABLE when the outcome of a try
  // could not be settled (the ledger's token finds what it launched). The
  // choices and the instance description are printed as progress.
  absl::StatusOr<core::EC2Node> GetNode() override;

  // Terminates the node's instance; prints the answer (or the error).
  absl::Status DestroyNode(const core::EC2Node& node) override;

  // The node's instance price from the daemon's price book (on demand in
  // the region, or the spot price of the node's zone) and its root
  // volume's (its size and type as launched). NOT_FOUND saying why when the
  // instance's price is unknown; a volume whose price is unknown is left
  // out, saying so in the market text.
  absl::StatusOr<core::NodePrice> PriceOf(const core::EC2Node& node) override;

  // Whether EC2 gives the instance's last state change as
  // Client.InstanceInitiatedShutdown; false when it cannot be described.
  bool ShutDownFromInside(const core::EC2Node& node) override;

  // That the instance may still be running and costing money, and the AWS
  // CLI command (or the EC2 console) that terminates it.
  std::string DestroyByHandHint(const core::EC2Node& node) const override;

  // The provider's EC2 client, for the job's runner to share (one client,
  // one credential fetch per job); never null.
  std::shared_ptr<EC2Client> ec2() const { return ec2_; }

 private:
  friend absl::StatusOr<std::unique_ptr<AWSProvider>> NewAWSProvider(
      const AWSNodeSettings&, const core::JobContext&, WorkstationKeyPair*);
  AWSProvider(AWSNodeSettings settings, core::JobContext context,
              std::shared_ptr<EC2Client> ec2, WorkstationKeyPair* key_pair)
      : settings_(std::move(settings)),
        context_(std::move(context)),
        ec2_(std::move(ec2)),
        key_pair_(key_pair) {}

  // What a try of one instance type launches: its image (resolved for the
  // type's architecture) and root volume.
  struct TypeLaunch {
    ResolvedImage image;
    std::vector<BlockDeviceMapping> block_devices;
  };
  // The image and root volume of each of `types`. FAILED_PRECONDITION when
  // one cannot be had, or when one AMI is asked for types of different
  // architectures.
  absl::StatusOr<std::map<std::string, TypeLaunch>> PrepareTypes(
      const std::vector<std::string>& types);
  // Sends the request; when its outcome is unknown (an answer lost), sends
  // it again with the same token, which returns what it launched or
  // launches now, a few times. An error that still MayHaveTakenEffect
  // means it could not be settled.
  absl::StatusOr<std::vector<Instance>> LaunchSettled(const RunInstancesRequest& request);
  // A RunInstances refusal, with the way out for an image EC2 does not
  // know (which the daemon then forgets) or a key pair deleted meanwhile.
  absl::Status ExplainLaunchError(const absl::Status& status,
                                  const RunInstancesRequest& request);
  // The job's node record for a launched instance.
  core::EC2Node NodeFor(const Instance& instance, bool spot) const;
  // The request of try `number` (1-based) of `next`: `base` with the try's
  // type, image, root volume, subnet, market and token.
  RunInstancesRequest TryRequest(const RunInstancesRequest& base, const LaunchTry& next,
                                 const TypeLaunch& launch, int number) const;
  // Records the try's place and token (the context's record_launch).
  // FAILED_PRECONDITION when that fails: nothing may be launched.
  absl::Status RecordTry(const RunInstancesRequest& request);
  // Shows a refused try, and what comes next, as launching-phase output.
  void ShowRefusal(const LaunchTry& refused, const absl::Status& why,
                   const std::optional<LaunchTry>& then);
  // Walks the plan until EC2 launches a node (see GetNode).
  absl::StatusOr<core::EC2Node> LaunchFirstAccepted(
      LaunchPlan plan, const std::map<std::string, TypeLaunch>& prepared,
      const RunInstancesRequest& base);
  // The progress text that says which image each type gets and where nodes
  // go.
  std::string DescribeChoices(const std::vector<std::string>& types,
                              const std::map<std::string, TypeLaunch>& prepared,
                              const LaunchNetwork& network) const;

  // The line shown before launch: the first type's hourly price (on
  // demand; for spot, that it is the zone's, at most on demand).
  std::string PriceBeforeLaunch(const std::string& type) const;

  AWSNodeSettings settings_;
  core::JobContext context_;
  // Each type's image and root volume, once GetNode has prepared them.
  std::map<std::string, TypeLaunch> prepared_;
  std::shared_ptr<EC2Client> ec2_;
  // The back end's key pair (null for a one-off provider).
  WorkstationKeyPair* key_pair_;
};

// Runs the workstation bootstrap and returns a provider for one job: makes
// an EC2 client and makes sure of the key pair through `key_pair` (the back
// end's, shared by all its jobs so they never create it twice; null for a
// one-off). The first call in a
// daemon also logs a hint when the AWS CLI is not installed (nothing is
// downloaded or installed). Errors: FAILED_PRECONDITION for missing
// credentials or key problems (a key pair in the account without its local
// file, a key file that cannot be written), UNAVAILABLE when AWS cannot be
// reached.
absl::StatusOr<std::unique_ptr<AWSProvider>> NewAWSProvider(
    const AWSNodeSettings& settings, const core::JobContext& context,
    WorkstationKeyPair* key_pair);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_AWS_PROVIDER_H_
