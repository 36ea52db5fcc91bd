// Fixtures that run the loopback stand-ins for the cloud during a test: the
// EC2 endpoint (testing/ec2-endpoint) and a real OpenSSH sshd with shims
// (testing/sshd-harness). Each fixture owns a private temp directory and its
// process; destroying it stops the process and removes the directory.
// Everything listens on 127.0.0.1 only.
//
// Typical use:
//   auto ec2 = EC2Endpoint::Start();              // ASSERT_TRUE(ec2.ok())
//   auto sshd = SshdHarness::Start((*ec2)->authorized_keys_path());
//   ... point the code under test at (*ec2)->url() with the test keys, the
//   login (*sshd)->user(), --ssh-option Port=(*sshd)->port() and the remote
//   directory (*sshd)->remote_dir() ...
//   EXPECT_THAT(*(*ec2)->LiveInstances(), IsEmpty());
//   EXPECT_EQ(*(*sshd)->Handshakes(), 1);
#ifndef TAVRIN_TESTING_HARNESS_H_
#define TAVRIN_TESTING_HARNESS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "nlohmann/json.hpp"
#include "src/testing/process.h"

namespace tavrin::testing {

// The credentials and region the endpoint accepts by default.
inline constexpr char kTestAccessKey[] = "AKIDTAVRINTEST";
inline constexpr char kTestSecretKey[] = "tavrin-test-secret";
inline constexpr char kTestRegion[] = "us-west-2";

// The repository root: $TAVRIN_SOURCE_DIR (ctest sets it), else the current
// directory (ctest runs tests from the repository root).
std::string SourceDir();

// A new private directory (mode 0700) under $TMPDIR or /tmp, removed with
// all its contents when the object is destroyed. Movable.
class ScopedTempDir {
 public:
  // Creates "<tmp>/<prefix>XXXXXX"; INTERNAL when mkdtemp fails.
  static absl::StatusOr<ScopedTempDir> Create(absl::string_view prefix);
  ScopedTempDir(ScopedTempDir&& other) noexcept;
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;
  ~ScopedTempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(absl::string_view name) const;

 private:
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Sets this process's soft limit on open descriptors for the object's
// lifetime, and restores the old one after. With `fill`, it also opens
// descriptors until none is left below the limit (closing them after), so
// that the next open fails with EMFILE. Tests that use it run nothing else
// at the same time.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int64_t soft, bool fill = false);
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  int64_t old_soft_ = -1;
  std::vector<int> filled_;
};

// Waits up to `timeout` for `path` to hold a port number (the tools write it
// atomically). Fails with DEADLINE_EXCEEDED, or UNAVAILABLE when `process`
// ends first; both messages carry the process's log.
absl::StatusOr<int> WaitForPortFile(const std::string& path,
                                    BackgroundProcess& process,
                                    std::chrono::milliseconds timeout);

// A loopback tool started by StartTool.
struct StartedTool {
  std::unique_ptr<BackgroundProcess> process;
  int port;
};

// Starts one of the loopback tools and waits (up to 15 s) for the port it
// writes to `port_file`; the error names the tool and carries its log.
absl::StatusOr<StartedTool> StartTool(BackgroundOptions run,
                                      const std::string& port_file,
                                      absl::string_view name);

// The command line of testing/`program` (a stand-in endpoint) listening on a
// free port it writes to dir.File("port"), with `region` as its home region
// and the test keys.
std::vector<std::string> StandInArgs(absl::string_view program,
                                     const ScopedTempDir& dir,
                                     const std::string& region);

// GET (body null) or POST of JSON to `base_url` + "/_control/" + `path` of a
// loopback tool; the answer object. Fails with the tool's error text
// (INVALID_ARGUMENT for a 400, NOT_FOUND for a 404), UNAVAILABLE when it
// cannot be reached, INTERNAL for an answer that is not a JSON object.
absl::StatusOr<nlohmann::json> ControlRequest(const std::string& base_url,
                                              absl::string_view path,
                                              const nlohmann::json* body);

struct EC2EndpointOptions {
  // The home region: what ClientEnv() names and where control calls that
  // name no region act. The endpoint serves every region in its list (see
  // testing/ec2-endpoint), each with its own state, picked by the region a
  // request is signed for.
  std::string region = kTestRegion;
  // Describe polls a new instance stays "pending".
  int pending_polls = 1;
  // Public address of running instances.
  std::string public_ip = "127.0.0.1";
  // Further command-line arguments for testing/ec2-endpoint.
  std::vector<std::string> extra_args;
};

class EC2Endpoint {
 public:
  // Starts testing/ec2-endpoint on a free port and waits (up to 15 s) until
  // it listens. Fails when the program is missing or does not come up; the
  // error carries its log.
  static absl::StatusOr<std::unique_ptr<EC2Endpoint>> Start(
      EC2EndpointOptions options = {});

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the value for AWS_ENDPOINT_URL_EC2.
  std::string url() const;
  const std::string& region() const { return region_; }
  // Public keys of key pairs created through the endpoint land here; give it
  // to SshdHarness::Start.
  std::string authorized_keys_path() const;
  // The endpoint's stdout and stderr.
  std::string Log() const { return process_->ReadLog(); }
  BackgroundProcess& process() { return *process_; }

  // Environment for a client under test: the test keys and the endpoint
  // (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL_EC2,
  // AWS_REGION), and AWS_EC2_METADATA_DISABLED=true.
  std::map<std::string, std::string> ClientEnv() const;

  // The control interface. Each call fails with the endpoint's error text
  // (INVALID_ARGUMENT for a 400, NOT_FOUND for a 404) or UNAVAILABLE when
  // the endpoint cannot be reached.

  // Every instance ever launched in any region, in launch order, as objects
  // {"id", "region", "state", "client_token", "tags": {...}, "public_ip",
  // "image_id", "instance_type", "key_name", "launch_time",
  // "state_reason"}.
  absl::StatusOr<nlohmann::json> Instances();
  // The instances not terminated (pending, running, shutting-down, stopping,
  // stopped): what a test checks to prove nothing leaked.
  absl::StatusOr<nlohmann::json> LiveInstances();
  // Every API call in arrival order, failed ones included, as objects
  // {"action", "params": {...}, "status" (HTTP; 0 = no answer sent),
  // "error_code", "client_token", "fault", "access_key", "region" (the
  // signature's; null when refused before that), "time", "request_id"}.
  absl::StatusOr<nlohmann::json> Requests();
  // How many calls of `action` the request log holds.
  absl::StatusOr<int> CountRequests(absl::string_view action);
  // Names of the key pairs the endpoint knows, sorted: in `region`, or in
  // every region when it is empty (a name held in two regions shows twice).
  absl::StatusOr<std::vector<std::string>> KeyPairs(
      absl::string_view region = "");

  // Changes settings (instance behaviour applies to instances launched from
  // now on); keys:
  // pending_polls, public_ip, no_public_ip, launch_fails_to ("terminated" or
  // null), notfound_describes, run_instances_delay_ms, session_token,
  // max_clock_skew_seconds;
  // denied_actions (["ec2:RunInstances", "ec2:CreateTags", ...]: each is
  // UnauthorizedOperation, dry run or not);
  // ssh_admission (true: a running instance shows public_ip only when one of
  // its groups admits TCP 22 from caller_ip, else unreachable_ip),
  // caller_ip ("127.0.0.1"; also what CheckIPURL() answers), unreachable_ip
  // ("127.0.0.254"), blackhole_port (listen there on unreachable_ip and never
  // answer, like dropped packets), checkip_status (200);
  // spot_capacity ("available" | "none" | "max_count_exceeded"),
  // on_demand_capacity ("available" | "none"), spot_price ("0.0035": a
  // lower MaxPrice is SpotMaxPriceTooLow).
  absl::Status Config(const nlohmann::json& settings);
  // Shorthand for Config({{"denied_actions", iam_actions}}).
  absl::Status DenyActions(const std::vector<std::string>& iam_actions);
  // Adds a fault for the next `count` matching calls: {"kind":
  // "throttle" (503 RequestLimitExceeded) | "server_error" (500
  // InternalError) | "timeout" (no answer for hang_seconds, default 30) |
  // "terminate_fails" (500 for TerminateInstances), "count": N, "action":
  // name or null for any, "hang_seconds": S, "perform": true to carry the
  // call out before answering wrongly (a lost reply)}.
  absl::Status Fault(const nlohmann::json& fault);
  // Clears faults, config, instances and the request log (and key pairs,
  // with their authorized-keys lines, when `keypairs` is true).
  absl::Status Reset(bool keypairs = false);
  // Moves an instance to `state` directly (e.g. "terminated", "stopped"),
  // with `reason` as its state reason when not empty.
  absl::Status SetInstanceState(absl::string_view instance_id,
                                absl::string_view state,
                                absl::string_view reason = "");
  // Registers a key pair made elsewhere, as if it had been created through
  // the endpoint, in `region` (the home region when empty); a non-empty
  // `public_key` line is also trusted by sshd, and DescribeKeyPairs shows
  // the fingerprint EC2 gives imported keys.
  absl::Status ImportKeyPair(absl::string_view name,
                             absl::string_view public_key = "",
                             absl::string_view region = "");

  // Below, an empty `region` means the home region.

  // "http://127.0.0.1:PORT/_control/checkip": answers the caller_ip setting
  // as one line of text, like https://checkip.amazonaws.com.
  std::string CheckIPURL() const;
  // The region's network: {"region", "vpcs": [{"vpc_id", "cidr",
  // "is_default", "tags"}], "subnets": [{"subnet_id", "vpc_id",
  // "availability_zone", "cidr", "default_for_az",
  // "map_public_ip_on_launch", "tags"}], "security_groups": [{"group_id",
  // "group_name", "description", "vpc_id", "ingress": [{"rule_id",
  // "protocol", "from_port", "to_port", "cidr", "group_id",
  // "description"}], "tags"}]}.
  absl::StatusOr<nlohmann::json> Network(absl::string_view region = "");
  // Adds a VPC (not the default one) with its default security group;
  // returns {"vpc": {...}, "default_group_id"}.
  absl::StatusOr<nlohmann::json> AddVPC(absl::string_view cidr,
                                        absl::string_view region = "");
  // Adds a subnet to a VPC and returns its id; a new subnet maps no public
  // address unless asked, as on EC2.
  absl::StatusOr<std::string> AddSubnet(absl::string_view vpc_id,
                                        absl::string_view availability_zone,
                                        absl::string_view cidr,
                                        bool map_public_ip_on_launch = false,
                                        absl::string_view region = "");
  // Removes the region's default VPC (an account without one) or, with
  // `present`, puts it back.
  absl::Status SetDefaultVPC(bool present, absl::string_view region = "");
  // The region's images, each {"image_id", "name", "owner_id", "state",
  // "architecture", "creation_date", "deprecation_time", "root_device_name",
  // "volume_size", "volume_type", ...}.
  absl::StatusOr<nlohmann::json> Images(absl::string_view region = "");
  // Adds an image; keys as Images() shows (all optional; "region" too).
  // Returns the image.
  absl::StatusOr<nlohmann::json> AddImage(const nlohmann::json& image);
  // Offers `instance_type` in exactly `zones` of the region (none: not
  // offered there).
  absl::Status SetOffering(absl::string_view instance_type,
                           const std::vector<std::string>& zones,
                           absl::string_view region = "");
  // Replaces the region's capacity and quota refusals: each a JSON object
  // {"error": "InsufficientInstanceCapacity" | "InstanceLimitExceeded" |
  // "VcpuLimitExceeded" | "InsufficientFreeAddressesInSubnet", and any of
  // "instance_type", "availability_zone", "subnet_id", "market"
  // ("on-demand" | "spot")}; a launch matching all the keys a rule gives is
  // refused with its error, as EC2 words it. An empty list clears them.
  absl::Status SetCapacityRefusals(const nlohmann::json& refusals,
                                   absl::string_view region = "");
  // The node is lost: EC2 still shows it running, but nothing answers at its
  // address any more, and every SSH session of the stand-in node (the boot
  // node, SetBootNode) ends at once. INVALID_ARGUMENT when it is not running
  // or no stand-in node is set.
  absl::Status LoseNode(absl::string_view instance_id);
  // EC2 takes a spot instance back: "shutting-down" with the state reason
  // Server.SpotInstanceTermination, "terminated" after `polls` more
  // describes; every SSH session of the stand-in node (as LoseNode) ends.
  // NOT_FOUND for an unknown id, INVALID_ARGUMENT when it is not a live spot
  // instance.
  absl::Status ReclaimSpotInstance(absl::string_view instance_id,
                                   int polls = 1);
  // The node's own operating system halts (shutdown -h from inside): EC2
  // terminates it ("shutting-down", then "terminated" after `polls` more
  // describes) when it was launched with InstanceInitiatedShutdownBehavior
  // terminate, else stops it; state reason Client.InstanceInitiatedShutdown.
  // INVALID_ARGUMENT when it is not running.
  absl::Status ShutDownFromInside(absl::string_view instance_id, int polls = 1);
  // Runs instances' "#!" user data once, in cloud-init's final stage, in the
  // stand-in node whose state directory is `node_dir` (an sshd harness's):
  // `final_stage` after they turn running (a real node gets there about
  // when sshd accepts). Fails when the endpoint refuses the settings.
  absl::Status SetBootNode(const std::string& node_dir,
                           std::chrono::milliseconds final_stage = {});

 private:
  EC2Endpoint(ScopedTempDir dir, std::unique_ptr<BackgroundProcess> process,
              int port, std::string region)
      : dir_(std::move(dir)),
        process_(std::move(process)),
        port_(port),
        region_(std::move(region)) {}
  // GET (body null) or POST of JSON to /_control/<path>; the answer object.
  absl::StatusOr<nlohmann::json> Control(absl::string_view path,
                                         const nlohmann::json* body);
  // The list `field` of a GET answer.
  absl::StatusOr<nlohmann::json> ControlField(absl::string_view path,
                                              absl::string_view field);

  // Declared first so it is removed after the process has stopped.
  ScopedTempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_;
  std::string region_;
};

class SshdHarness {
 public:
  // Starts testing/sshd-harness (a real /usr/sbin/sshd on a free port)
  // trusting the keys in `authorized_keys_path`, and waits (up to 15 s) until
  // sshd accepts connections. Fails when it does not come up; the error
  // carries its log.
  static absl::StatusOr<std::unique_ptr<SshdHarness>> Start(
      const std::string& authorized_keys_path);

  int port() const { return port_; }
  // The login user (the current user).
  const std::string& user() const { return user_; }
  // "user@127.0.0.1".
  std::string destination() const;
  // The harness's state directory (sshd_config, sshd.log, shim.log).
  std::string state_dir() const;
  // An empty directory to use as the remote work directory; ends in "/".
  std::string remote_dir() const;
  // A known-hosts file for clients (absent until a client adds the host).
  std::string known_hosts_path() const;

  // ssh options for a client of this sshd, without the program name and the
  // destination: port, the known-hosts file, accept-new, BatchMode and the
  // identity file (only that one).
  std::vector<std::string> SSHOptions(const std::string& identity_file) const;

  // SSH handshakes so far: "Accepted publickey" lines in sshd's log.
  absl::StatusOr<int> Handshakes() const;
  // Shim calls so far, one line each ("apt-get install -y python3.8").
  absl::StatusOr<std::vector<std::string>> ShimCalls() const;
  // Shutdowns the node stand-in was asked for, one line each:
  // "requested=EPOCH fires=EPOCH|cancelled ARGS" (seconds since the epoch).
  absl::StatusOr<std::vector<std::string>> ShutdownRequests() const;
  std::string SshdLog() const;
  // Every command a login asked sshd to run, in order (commands.log).
  std::vector<std::string> Commands() const;
  // The harness's own stdout and stderr.
  std::string Log() const { return process_->ReadLog(); }
  BackgroundProcess& process() { return *process_; }

 private:
  SshdHarness(ScopedTempDir dir, std::unique_ptr<BackgroundProcess> process,
              int port, std::string user)
      : dir_(std::move(dir)),
        process_(std::move(process)),
        port_(port),
        user_(std::move(user)) {}

  ScopedTempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_;
  std::string user_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_HARNESS_H_
