// Where nodes are launched and how this workstation reaches them over SSH.
// By default the daemon keeps one security group per VPC, "tavrin-ssh",
// that admits TCP 22 from this workstation's public address (or from the
// sources the user names); a user can name groups of their own instead, and
// a subnet to launch into instead of the default VPC.
#ifndef TAVRIN_AWS_NETWORK_H_
#define TAVRIN_AWS_NETWORK_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/ec2_client.h"
#include "src/util/http.h"

namespace tavrin::aws {

// The name of the security group the daemon manages in each VPC.
inline constexpr char kManagedGroupName[] = "tavrin-ssh";
// Where this workstation's public address is looked up by default.
inline constexpr char kDefaultCheckIPURL[] = "https://checkip.amazonaws.com";

struct NetworkSettings {
  // IPv4 networks ("203.0.113.0/24") the managed group admits SSH from;
  // empty: this workstation's public address as a /32.
  std::vector<std::string> allow_ssh_from;
  // The user's own security groups: used as they are, and no group is
  // managed. Empty: the managed group.
  std::vector<std::string> security_group_ids;
  // The subnets nodes are launched into, tried in this order when EC2 has
  // no capacity in one (all of one VPC); empty: the default VPC's.
  std::vector<std::string> subnet_ids;
};

// Reads one --allow-ssh-from value: an IPv4 network "a.b.c.d/n" or a bare
// address (taken as a /32). Returns it as EC2 wants it ("a.b.c.d/n", no
// host bits). INVALID_ARGUMENT for anything else, naming the network meant
// when host bits are set ("10.1.2.3/8" gives "did you mean 10.0.0.0/8").
absl::StatusOr<std::string> ParseSSHSource(absl::string_view text);

// Checks the settings' shapes (each source as ParseSSHSource reads it,
// "sg-…" group ids, "subnet-…" ids, none twice) and writes the sources in
// their normal form. INVALID_ARGUMENT naming the bad value and its option.
absl::Status NormalizeNetworkSettings(NetworkSettings& settings);

// The request that creates the managed group of `vpc_id` with `tags` (and
// its Name tag).
CreateSecurityGroupRequest ManagedGroupRequest(
    const std::string& vpc_id, const std::map<std::string, std::string>& tags);

// The ingress rule that admits TCP 22 from `cidr`.
IpPermission SSHRule(const std::string& cidr);

// This workstation's public IPv4 address, as a service like
// https://checkip.amazonaws.com answers it. Looked up once and kept; looked
// up again on request (after a job could not reach its node).
class WorkstationAddress {
 public:
  // `url` answers the caller's address as one line of text; empty means
  // it cannot be looked up (every call fails as described below).
  explicit WorkstationAddress(std::string url, HTTPOptions http = DefaultHTTP());

  // The address ("203.0.113.7"), looked up on the first call and kept.
  // FAILED_PRECONDITION when it cannot be found, saying why and naming
  // --allow-ssh-from; the next call tries again.
  absl::StatusOr<std::string> Get() ABSL_LOCKS_EXCLUDED(lookup_mu_, mu_);

  // Looks the address up again and keeps the answer; on failure the kept
  // address stays. Errors as Get's.
  absl::StatusOr<std::string> Refresh() ABSL_LOCKS_EXCLUDED(lookup_mu_, mu_);

  // The kept address, if any; never calls out.
  std::optional<std::string> Cached() const ABSL_LOCKS_EXCLUDED(mu_);

  const std::string& url() const { return url_; }

  static HTTPOptions DefaultHTTP();

 private:
  absl::StatusOr<std::string> Lookup() const;

  const std::string url_;
  const HTTPOptions http_;
  // Held across a lookup on purpose: jobs that start together wait for one
  // answer instead of each asking.
  absl::Mutex lookup_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable absl::Mutex mu_;
  std::optional<std::string> address_ ABSL_GUARDED_BY(mu_);
};

// The VPC and subnets nodes are launched into.
struct Placement {
  std::string vpc_id;
  // The subnets in the order they are tried: the named ones, or the
  // default VPC's default subnets (one per zone, by zone name) that give
  // instances public IPv4 addresses.
  std::vector<Subnet> subnets;
  // The subnets are the default VPC's, not named by the user.
  bool default_vpc = false;

  // "us-west-2a (subnet-…), us-west-2b (subnet-…)".
  std::string DescribeSubnets() const;
};

// Finds the placement for `settings` in ec2's region: the named subnets and
// their VPC, or the default VPC and its default subnets. FAILED_PRECONDITION
// when a named subnet does not exist or gives instances no public IPv4
// address, when named subnets lie in different VPCs, when the region has no
// default VPC (or none of its default subnets gives public addresses) and no
// subnet is named (each saying what to do), and for refusals (missing
// permissions); UNAVAILABLE when EC2 cannot be reached.
absl::StatusOr<Placement> FindPlacement(EC2Client& ec2,
                                        const NetworkSettings& settings);

// The managed group of `vpc_id`, if it exists.
absl::StatusOr<std::optional<SecurityGroup>> FindManagedGroup(
    EC2Client& ec2, const std::string& vpc_id);

// The sources SSH must be admitted from: the settings' --allow-ssh-from
// networks, else `address`'s /32 (looked up; fails as
// WorkstationAddress::Get does).
absl::StatusOr<std::vector<std::string>> SSHSources(
    const NetworkSettings& settings, WorkstationAddress& address);

// Where one job's node goes and which groups it gets.
struct LaunchNetwork {
  std::string vpc_id;
  // The subnets to try, in order (see Placement).
  std::vector<Subnet> subnets;
  std::vector<std::string> security_group_ids;
  // What was done or found, one line each, for the job's progress.
  std::vector<std::string> notes;
};

// The daemon's managed groups, shared by all jobs. Each launch looks the
// placement and the group up afresh (so a group or rule deleted meanwhile is
// made again); only making a group or adding a rule is serialised, so that
// jobs that start together create the group, and add a rule, once.
class ManagedNetwork {
 public:
  // For one job: the placement, and the user's groups untouched or the
  // managed group, created when missing (tagged with `group_tags`) and
  // given a rule for each source it lacks (a rule that exists already is
  // fine). Errors as FindPlacement's and SSHSources'; refusals of the
  // group calls (missing permissions) are FAILED_PRECONDITION naming what
  // to do.
  absl::StatusOr<LaunchNetwork> Prepare(
      EC2Client& ec2, const NetworkSettings& settings,
      WorkstationAddress& address,
      const std::map<std::string, std::string>& group_tags)
      ABSL_LOCKS_EXCLUDED(change_mu_);

 private:
  // Held across the EC2 calls that look for the group again, create it and
  // add rules, on purpose: that is what makes concurrent jobs do each once.
  // Nothing else is called under it (progress is reported by the caller).
  absl::Mutex change_mu_;
};

// The CIDRs of `group`'s ingress rules that admit TCP 22 exactly as
// SSHRule does or more widely (a port range holding 22, or all traffic).
std::set<std::string> SSHSourcesAdmitted(const SecurityGroup& group);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_NETWORK_H_
