// A small client for the Amazon EC2 Query API on the shared AWS request
// layer (src/aws/api/caller.h: SigV4, retries, credential renewal and the
// "may have taken effect" outcome): form-encoded POSTs, XML answers read by
// local element name, AWS error answers turned into statuses that carry the
// error code and request id. A retried request keeps its exact body, so a
// RunInstances retry reuses its ClientToken and can never launch a second
// instance.
#ifndef TAVRIN_AWS_EC2_CLIENT_H_
#define TAVRIN_AWS_EC2_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "src/aws/api/caller.h"
#include "src/aws/api/errors.h"
#include "src/aws/api/query_protocol.h"
#include "src/aws/credential_source.h"
#include "src/aws/credentials.h"

namespace tavrin::aws {

inline constexpr char kEC2APIVersion[] = "2016-11-15";

// Instance state codes (low byte of instanceState/code).
inline constexpr int kStatePending = 0;
inline constexpr int kStateRunning = 16;
inline constexpr int kStateShuttingDown = 32;
inline constexpr int kStateTerminated = 48;
inline constexpr int kStateStopping = 64;
inline constexpr int kStateStopped = 80;

struct Instance {
  std::string instance_id;
  std::string subnet_id;
  std::string vpc_id;
  std::vector<std::string> security_group_ids;
  std::string architecture;      // "x86_64", "arm64"
  std::string root_device_name;  // e.g. "/dev/sda1"
  // "spot" for a spot instance, "" for on demand.
  std::string instance_lifecycle;
  std::string spot_instance_request_id;
  std::string instance_type;
  std::string image_id;
  std::string key_name;
  std::string availability_zone;
  std::string state_name;  // "pending", "running", ...
  int state_code = 0;      // already masked with 0xFF
  // Why the instance last changed state, e.g. "Server.SpotInstanceTermination"
  // (EC2 took a spot instance back) or "Client.UserInitiatedShutdown".
  std::string state_reason_code;
  std::string state_reason_message;
  std::string public_ip_address;  // empty until one is assigned
  std::string private_ip_address;
  std::string client_token;
  std::string launch_time;  // ISO 8601 as EC2 wrote it
  std::map<std::string, std::string> tags;

  // "{InstanceId: i-…, InstanceType: t3.micro, State: {Code: 0, Name:
  // pending}, …}" with every field named; empty fields are left out.
  std::string DebugString() const;
};

struct InstanceState {
  int code = 0;  // masked with 0xFF
  std::string name;
};

struct InstanceStateChange {
  std::string instance_id;
  InstanceState current_state;
  InstanceState previous_state;

  // "{InstanceId: i-…, CurrentState: {Code: 32, Name: shutting-down},
  // PreviousState: {Code: 16, Name: running}}".
  std::string DebugString() const;
};

struct KeyPair {
  std::string name;
  std::string fingerprint;
  std::string material;  // the private key, newlines kept; never log it
  std::string key_pair_id;

  // Names every field but shows only the size of the key material.
  std::string DebugString() const;
};

struct Filter {
  std::string name;  // e.g. "tag:tavrin-job", "instance-state-name"
  std::vector<std::string> values;
};

// --- networks ---------------------------------------------------------------

struct Vpc {
  std::string vpc_id;
  std::string cidr_block;
  std::string state;  // "available"
  bool is_default = false;
  std::map<std::string, std::string> tags;
};

struct Subnet {
  std::string subnet_id;
  std::string vpc_id;
  std::string availability_zone;
  std::string cidr_block;
  std::string state;
  bool default_for_az = false;
  // Whether instances launched here get a public IPv4 address.
  bool map_public_ip_on_launch = false;
  int available_ip_address_count = 0;
  std::map<std::string, std::string> tags;
};

struct IpRange {
  std::string cidr_ip;  // a network, e.g. "203.0.113.7/32"
  std::string description;
};

// Another security group as the source of a rule (a "user id group pair").
struct SourceGroup {
  std::string group_id;
  std::string user_id;
  std::string description;
};

struct IpPermission {
  std::string ip_protocol;  // "tcp", "udp", "icmp" or "-1" (all traffic)
  // Port range for tcp and udp (type and code for icmp); unset for "-1".
  std::optional<int> from_port;
  std::optional<int> to_port;
  std::vector<IpRange> ip_ranges;
  std::vector<SourceGroup> source_groups;
};

struct SecurityGroup {
  std::string group_id;
  std::string group_name;
  std::string description;
  std::string vpc_id;
  std::string owner_id;
  std::vector<IpPermission> ingress;
  std::vector<IpPermission> egress;
  std::map<std::string, std::string> tags;
};

// An IPv4 address or network ("a.b.c.d" or "a.b.c.d/n") as (address in host
// byte order, prefix length: 32 for a bare address); nullopt for anything
// else.
std::optional<std::pair<uint32_t, int>> ParseIPv4(absl::string_view text);

// True when one of `ingress` lets TCP traffic to `port` in from the IPv4
// `address` ("203.0.113.7"): a tcp rule whose range holds the port, or an
// all-traffic rule, with an IP range holding the address. Rules whose source
// is a security group never admit a workstation. False for an address that
// is not IPv4.
bool AdmitsTCP(const std::vector<IpPermission>& ingress, int port,
               absl::string_view address);

struct CreateSecurityGroupRequest {
  std::string group_name;   // unique in its VPC; not "default", not "sg-…"
  std::string description;  // required by EC2
  std::string vpc_id;       // empty: the default VPC
  std::map<std::string, std::string> tags;
};

// --- images and instance types ----------------------------------------------

struct EbsBlockDevice {
  std::optional<int> volume_size_gib;
  std::string volume_type;  // "gp3", "gp2", ...; empty leaves EC2's choice
  std::optional<bool> delete_on_termination;
  std::string snapshot_id;
  std::optional<int> iops;
  std::optional<int> throughput;
  std::optional<bool> encrypted;
};

struct BlockDeviceMapping {
  std::string device_name;   // e.g. "/dev/sda1" (an image's root device)
  std::string virtual_name;  // "ephemeral0" for instance storage
  std::optional<EbsBlockDevice> ebs;
};

struct Image {
  std::string image_id;
  std::string name;
  std::string description;
  std::string owner_id;  // Canonical: "099720109477"
  std::string owner_alias;
  std::string state;             // "available", "pending", ...
  std::string architecture;      // "x86_64", "arm64"
  std::string creation_date;     // ISO 8601 as EC2 wrote it
  std::string deprecation_time;  // ISO 8601, "" when none is set
  std::string root_device_name;  // the device a root-volume mapping names
  std::string root_device_type;  // "ebs"
  std::string virtualization_type;
  bool is_public = false;
  std::vector<BlockDeviceMapping> block_device_mappings;
  std::map<std::string, std::string> tags;

  // True when deprecation_time is set and not after `now` (also when it
  // cannot be read: better to warn than to trust it).
  bool IsDeprecatedAt(absl::Time now) const;
};

struct DescribeImagesRequest {
  std::vector<std::string> owners;  // account ids or "self", "amazon"
  std::vector<std::string> image_ids;
  std::vector<Filter> filters;  // e.g. name (with *), architecture, state
  // EC2 leaves deprecated images out of listings unless asked (an image
  // asked for by id is always shown).
  bool include_deprecated = false;
};

struct KeyPairInfo {
  std::string key_name;
  std::string key_pair_id;
  // For RSA keys EC2 made: SHA-1 of the private key's PKCS#8 DER, as
  // colon-separated hex; for imported RSA keys: MD5 of the public key's DER;
  // for ED25519: base64 SHA-256 of the public key.
  std::string key_fingerprint;
  std::string key_type;    // "rsa", "ed25519"
  std::string public_key;  // only when asked for
  std::string create_time;
  std::map<std::string, std::string> tags;
};

struct InstanceTypeInfo {
  std::string instance_type;
  std::vector<std::string> supported_architectures;  // "x86_64", "arm64"...
  int default_vcpus = 0;
  int64_t memory_mib = 0;
  bool current_generation = false;
  bool free_tier_eligible = false;
  std::vector<std::string> supported_usage_classes;  // "on-demand", "spot"
  // Its GPUs: model ("T4", "A10G"), maker and how many; empty/0 without.
  std::string gpu_model;
  std::string gpu_manufacturer;
  int gpu_count = 0;
};

struct InstanceTypeOffering {
  std::string instance_type;
  std::string location_type;  // "region", "availability-zone"...
  std::string location;       // "us-west-2", "us-west-2a"...
};

// One row of the spot price history: the price a type's spot instances had
// in a zone from `timestamp` on.
struct SpotPrice {
  std::string instance_type;
  std::string availability_zone;
  std::string product_description;  // "Linux/UNIX", ...
  std::string spot_price;           // USD per hour, as EC2 wrote it
  std::string timestamp;            // ISO 8601
};

// --- launching --------------------------------------------------------------

// A one-time spot request (InstanceMarketOptions with MarketType=spot).
struct SpotMarketOptions {
  std::string max_price;  // USD per hour; empty: up to the on-demand price
  std::string spot_instance_type = "one-time";
  std::string instance_interruption_behavior = "terminate";
};

// The most user data RunInstances takes, in raw bytes (before Base64).
inline constexpr size_t kMaxUserDataBytes = 16384;

struct RunInstancesRequest {
  std::string image_id;
  std::string instance_type;
  std::string key_name;  // optional
  int min_count = 1;
  int max_count = 1;
  // Idempotency key (at most 64 ASCII characters). When empty the client
  // makes a random one, so retries are idempotent either way.
  std::string client_token;
  // Applied to the instance through TagSpecification.1.
  std::map<std::string, std::string> tags;
  // Further instance tags (the user's); a key of `tags` here is refused, so
  // these can never override ours.
  std::map<std::string, std::string> user_tags;
  // Tags for the volumes the launch creates (TagSpecification for "volume").
  std::map<std::string, std::string> volume_tags;
  // "terminate" or "stop"; unset leaves EC2's default ("stop").
  std::optional<std::string> instance_initiated_shutdown_behavior;
  // Security groups (ids, SecurityGroupId.N); empty: the VPC's default one.
  std::vector<std::string> security_group_ids;
  std::string subnet_id;          // empty: the default VPC
  std::string availability_zone;  // Placement.AvailabilityZone; optional
  // The raw user data (the client base64-encodes it); at most 16384 bytes.
  // Sent in the request body, never logged.
  std::string user_data;
  std::optional<SpotMarketOptions> spot;  // unset: on demand
  std::vector<BlockDeviceMapping> block_device_mappings;
};

// The endpoint (e.g. "https://ec2.us-west-2.amazonaws.com"), region,
// credentials, timeouts and retries of an EC2 client.
using EC2ClientOptions = AWSClientOptions;

// One EC2 endpoint and set of credentials. A client is meant for one job at a
// time, but its calls are also safe from several threads; many clients can
// run concurrently in one process.
class EC2Client {
 public:
  // Returns INVALID_ARGUMENT for a malformed region or endpoint URL, or for
  // credentials without a key id or secret (when there is no
  // credential_source).
  static absl::StatusOr<std::unique_ptr<EC2Client>> Create(
      EC2ClientOptions options);

  // Launches instances. Returns the instances of the reservation (pending),
  // INVALID_ARGUMENT for a bad request, or an AWS error status (see below).
  // Spot refusals (InsufficientInstanceCapacity, SpotMaxPriceTooLow,
  // MaxSpotInstanceCountExceeded) are FAILED_PRECONDITION.
  absl::StatusOr<std::vector<Instance>> RunInstances(
      const RunInstancesRequest& request);

  // RunInstances with DryRun=true: checks permissions and the whole request
  // without launching. OK when EC2 answers DryRunOperation ("would have
  // succeeded"); otherwise the error, e.g. FAILED_PRECONDITION with code
  // UnauthorizedOperation (UnauthorizedAction() names the missing
  // permission) or InvalidAMIID.NotFound.
  absl::Status RunInstancesDryRun(const RunInstancesRequest& request);

  // Describes the given instances (flattening reservations). An id EC2 does
  // not know fails the whole call with NOT_FOUND
  // (InvalidInstanceID.NotFound). INVALID_ARGUMENT when `ids` is empty.
  absl::StatusOr<std::vector<Instance>> DescribeInstances(
      const std::vector<std::string>& ids);

  // Describes every instance matching all `filters`, following nextToken
  // pages. No match is an empty list. INVALID_ARGUMENT when `filters` is
  // empty (which would describe every instance of the account).
  absl::StatusOr<std::vector<Instance>> DescribeInstancesByFilters(
      const std::vector<Filter>& filters);

  // Terminates the instances; terminating one that is already terminated
  // succeeds. INVALID_ARGUMENT when `ids` is empty.
  absl::StatusOr<std::vector<InstanceStateChange>> TerminateInstances(
      const std::vector<std::string>& ids);

  // Creates an RSA key pair and returns its private key.
  // FAILED_PRECONDITION (InvalidKeyPair.Duplicate) when the name is taken.
  absl::StatusOr<KeyPair> CreateKeyPair(const std::string& name);

  // CreateKeyPair with DryRun=true: OK when EC2 answers DryRunOperation
  // (the caller may create it); otherwise the error (UnauthorizedOperation,
  // InvalidKeyPair.Duplicate...). Nothing is created.
  absl::Status CreateKeyPairDryRun(const std::string& name);

  // Deletes a key pair by name; deleting a missing one succeeds (as on EC2).
  absl::Status DeleteKeyPair(const std::string& name);

  // Imports a key pair made elsewhere from its public half, an OpenSSH
  // public key line ("ssh-rsa AAAA..." or "ssh-ed25519 AAAA..."); EC2 keeps
  // the public key only. Returns the key pair's name, id and fingerprint
  // (for RSA the MD5 of the public key's DER form). FAILED_PRECONDITION
  // with InvalidKeyPair.Duplicate when the name is taken; EC2's error (code
  // InvalidKey.Format) for a key it cannot read.
  absl::StatusOr<KeyPairInfo> ImportKeyPair(const std::string& name,
                                            const std::string& public_key);
  // The same with DryRun=true: OK when it would be allowed, else the error;
  // nothing is imported.
  absl::Status ImportKeyPairDryRun(const std::string& name,
                                   const std::string& public_key);

  // Describes the named key pairs (all when `names` is empty) matching all
  // `filters` (e.g. "fingerprint", "key-type"). A name EC2 does not know
  // fails the call with FAILED_PRECONDITION, code InvalidKeyPair.NotFound.
  absl::StatusOr<std::vector<KeyPairInfo>> DescribeKeyPairs(
      const std::vector<std::string>& names = {},
      const std::vector<Filter>& filters = {});

  // The Describe calls below follow nextToken pages. With `ids` they
  // describe those (an unknown id fails the call: NOT_FOUND, e.g.
  // InvalidVpcID.NotFound); without, everything matching all `filters` (no
  // match is an empty list). A filter needs a name and a value, else
  // INVALID_ARGUMENT.

  // VPCs; e.g. filter {"is-default", {"true"}} for the default VPC.
  absl::StatusOr<std::vector<Vpc>> DescribeVpcs(
      const std::vector<std::string>& ids = {},
      const std::vector<Filter>& filters = {});
  // Subnets; e.g. filters "vpc-id", "default-for-az", "availability-zone".
  absl::StatusOr<std::vector<Subnet>> DescribeSubnets(
      const std::vector<std::string>& ids = {},
      const std::vector<Filter>& filters = {});
  // Security groups; e.g. filters "group-name", "vpc-id", "tag:KEY".
  absl::StatusOr<std::vector<SecurityGroup>> DescribeSecurityGroups(
      const std::vector<std::string>& ids = {},
      const std::vector<Filter>& filters = {});

  // Creates a security group (with its tags) and returns its id. A name the
  // VPC has already is ALREADY_EXISTS (code InvalidGroup.Duplicate); no
  // default VPC and no vpc_id is FAILED_PRECONDITION (VPCIdNotSpecified).
  absl::StatusOr<std::string> CreateSecurityGroup(
      const CreateSecurityGroupRequest& request);
  // The same with DryRun=true: OK when it would be allowed, else the
  // error; nothing is created.
  absl::Status CreateSecurityGroupDryRun(
      const CreateSecurityGroupRequest& request);

  // Adds inbound rules to a group. A rule the group has already makes EC2
  // refuse the whole request: ALREADY_EXISTS with code
  // InvalidPermission.Duplicate, which a caller making sure a rule exists
  // treats as success (absl::IsAlreadyExists). Authorize one rule per call
  // when some of them may exist already. INVALID_ARGUMENT for an empty
  // group id or no permissions.
  absl::Status AuthorizeSecurityGroupIngress(
      const std::string& group_id,
      const std::vector<IpPermission>& permissions);
  // The same with DryRun=true: OK when it would be allowed, else the
  // error (EC2 checks the permission; whether a rule exists already it
  // may or may not say). Nothing changes.
  absl::Status AuthorizeSecurityGroupIngressDryRun(
      const std::string& group_id,
      const std::vector<IpPermission>& permissions);

  // Describes images (one page: EC2 answers DescribeImages whole). An
  // unknown or malformed id fails the call with FAILED_PRECONDITION
  // (InvalidAMIID.NotFound / .Malformed). Results come in no useful order.
  absl::StatusOr<std::vector<Image>> DescribeImages(
      const DescribeImagesRequest& request);

  // Describes instance types offered in the region: `types` (all when
  // empty) matching `filters` (e.g. "processor-info.supported-architecture").
  // A type the region does not offer fails the call with code
  // InvalidInstanceType.
  absl::StatusOr<std::vector<InstanceTypeInfo>> DescribeInstanceTypes(
      const std::vector<std::string>& types,
      const std::vector<Filter>& filters = {});

  // Where instance types are offered: `location_type` "region" (default
  // when empty), "availability-zone" or "availability-zone-id"; filters
  // "instance-type", "location". A type offered nowhere has no row.
  absl::StatusOr<std::vector<InstanceTypeOffering>>
  DescribeInstanceTypeOfferings(absl::string_view location_type,
                                const std::vector<Filter>& filters);

  // The spot prices in effect now of Linux/UNIX instances of `types` (all
  // when empty) in `availability_zone` (every zone when empty), newest first
  // (the first row of a type and zone is its current price).
  absl::StatusOr<std::vector<SpotPrice>> DescribeSpotPriceHistory(
      const std::vector<std::string>& types, const std::string& availability_zone);

  const std::string& endpoint() const { return caller_->options().endpoint; }
  const std::string& region() const { return caller_->options().region; }

 private:
  explicit EC2Client(std::unique_ptr<AWSCaller> caller);

  // Sends `action` with `params` and DryRun=true: OK for DryRunOperation,
  // else the error.
  absl::Status DryRun(absl::string_view action,
                      std::vector<std::pair<std::string, std::string>> params);
  // Sends one action with retries; returns the body of the 200 answer or an
  // error status (see "Outcome of a call that may have taken effect" in
  // src/aws/api/caller.h).
  absl::StatusOr<std::string> Call(
      absl::string_view action,
      const std::vector<std::pair<std::string, std::string>>& params);
  // Calls `action` with `base` and each NextToken until the last page;
  // `parse` reads one page's items and token.
  template <typename T>
  absl::StatusOr<std::vector<T>> CallPages(
      absl::string_view action,
      const std::vector<std::pair<std::string, std::string>>& base,
      const std::function<absl::StatusOr<std::vector<T>>(
          absl::string_view xml, std::string* next_token)>& parse);

  std::unique_ptr<AWSCaller> caller_;
};

// --- EC2 error statuses ------------------------------------------------------
//
// An error answer from EC2 becomes a status as src/aws/api/errors.h says
// ("Action: Code: Message (request id ID)", AWSErrorCode, AWSRequestID,
// MayHaveTakenEffect); ErrorFromAnswer reads one (query_protocol.h).

// For an UnauthorizedOperation status: the IAM action EC2 says is missing
// ("ec2:CreateTags"), else "ec2:" + the action the status is about
// ("ec2:RunInstances"); "" for other statuses.
std::string UnauthorizedAction(const absl::Status& status);

// `status` with "STEP: " before its message (code and payloads kept) and,
// for an UnauthorizedOperation, a note naming the permission to allow.
absl::Status WithStep(const absl::Status& status, absl::string_view step);

// --- Wire format (exposed for tests) ----------------------------------------

// Instances from a RunInstancesResponse or DescribeInstancesResponse;
// `next_token` (optional) receives the paging token, "" on the last page.
// INTERNAL for a document that is not XML or has another root.
absl::StatusOr<std::vector<Instance>> ParseInstances(
    absl::string_view action, absl::string_view xml,
    std::string* next_token = nullptr);
absl::StatusOr<std::vector<InstanceStateChange>> ParseTerminateInstances(
    absl::string_view xml);
absl::StatusOr<KeyPair> ParseCreateKeyPair(absl::string_view xml);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_EC2_CLIENT_H_
