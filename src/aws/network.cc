// Network placement and the managed SSH group. The workstation's address is
// never guessed: when it cannot be found the job fails before anything is
// launched, rather than opening SSH to the whole internet.
#include "src/aws/network.h"

#include <arpa/inet.h>

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace tavrin::aws {
namespace {

// Settles where a job's node is launched and which security groups let SSH reach it. User settings
// are checked and put in one form first; ManagedNetwork::Prepare then gathers the SSH sources,
// finds a VPC with its subnets, and either takes the user's groups or finds, creates and opens the
// managed one. Sources are compared as CIDR text, so they need the normalized form before Prepare.
// WorkstationAddress keeps the looked-up address for its callers, and a mutex in ManagedNetwork
// keeps jobs that share it from changing the group at once.
std::string IPv4Text(uint32_t address) {
  return absl::StrCat((address >> 24) & 0xFF, ".", (address >> 16) & 0xFF, ".",
                      (address >> 8) & 0xFF, ".", address & 0xFF);
}

// At least one hex digit must follow the prefix, so "sg-" alone fails. The number of digits is not
// checked; whether the id exists is for EC2 to say.
bool HasIDShape(absl::string_view id, absl::string_view prefix) {
  if (!absl::StartsWith(id, prefix) || id.size() == prefix.size()) return false;
  for (char c : id.substr(prefix.size())) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}


bool IsTCP22Rule(const IpPermission& permission) {
  // EC2 writes "-1" for all protocols, which covers TCP 22 whatever the ports say.
  if (permission.ip_protocol == "-1") return true;
  if (permission.ip_protocol != "tcp" && permission.ip_protocol != "6") return false;
  // Any range that includes 22 counts, such as 0 to 65535, while 80 to 443 does not. A TCP rule
  // with either port missing is not taken as admitting SSH.
  return permission.from_port.has_value() && permission.to_port.has_value() &&
         *permission.from_port <= 22 && 22 <= *permission.to_port;
}

}  // namespace

absl::StatusOr<std::string> ParseSSHSource(absl::string_view text) {
  std::string given(absl::StripAsciiWhitespace(text));
  auto invalid = [&given](absl::string_view why) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--allow-ssh-from \"", given, "\": ", why,
        "; give an IPv4 network such as 203.0.113.0/24, or an address such "
        "as 203.0.113.7"));
  };
  // Checked first so that an IPv6 source gets its own message rather than "not an IPv4 address".
  if (given.find(':') != std::string::npos) {
    return invalid("IPv6 sources are not supported");
  }
  size_t slash = given.find('/');
  // Without a slash, find gives npos and substr keeps the whole text.
  absl::string_view address = absl::string_view(given).substr(0, slash);
  in_addr parsed{};
  if (::inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) {
    return invalid("not an IPv4 address");
  }
  // A bare address means that one host.
  int prefix = 32;
  if (slash != std::string::npos) {
    absl::string_view digits = absl::string_view(given).substr(slash + 1);
    // -1 marks an unreadable prefix until the digits pass the checks; empty text, a sign or more
    // than two characters leave it there. The two-digit limit also keeps std::stoi from
    // overflowing.
    prefix = -1;
    if (!digits.empty() && digits.size() <= 2 &&
        std::all_of(digits.begin(), digits.end(),
                    [](char c) { return absl::ascii_isdigit(c); })) {
      prefix = std::stoi(std::string(digits));
    }
    if (prefix < 0 || prefix > 32) return invalid("the prefix length must be 0 to 32");
  }
  // inet_pton stores network byte order; the mask arithmetic and IPv4Text need the host's.
  const uint32_t value = ntohl(parsed.s_addr);
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For /24 the shift is 8 and
  // the mask 0xFFFFFF00.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  const std::string network = absl::StrCat(IPv4Text(value & mask), "/", prefix);
  if ((value & ~mask) != 0) {
    return invalid(absl::StrCat("the address has bits set beyond the /", prefix,
                                " prefix (did you mean ", network, "?)"));
  }
  return network;
}

// Rewrites the SSH sources in place and only checks the ids. It stops at the first bad value, so
// sources before that one may already be rewritten when it returns an error.
absl::Status NormalizeNetworkSettings(NetworkSettings& settings) {
  for (std::string& source : settings.allow_ssh_from) {
    absl::StatusOr<std::string> parsed = ParseSSHSource(source);
    if (!parsed.ok()) return parsed.status();
    source = *parsed;
  }
  for (const std::string& group : settings.security_group_ids) {
    if (!HasIDShape(group, "sg-")) {
      return absl::InvalidArgumentError(absl::StrCat(
          "--security-group \"", group,
          "\": give a security group id such as sg-0123456789abcdef0"));
    }
  }
  std::set<std::string> seen;
  for (const std::string& subnet : settings.subnet_ids) {
    if (!HasIDShape(subnet, "subnet-")) {
      return absl::InvalidArgumentError(absl::StrCat(
          "--subnet \"", subnet, "\": give a subnet id such as subnet-0123456789abcdef0"));
    }
    // NamedPlacement adds one entry per id given, so a repeated subnet would be in the placement
    // twice.
    if (!seen.insert(subnet).second) {
      return absl::InvalidArgumentError(
          absl::StrCat("--subnet ", subnet, " is given twice"));
    }
  }
  return absl::OkStatus();
}

CreateSecurityGroupRequest ManagedGroupRequest(
    const std::string& vpc_id, const std::map<std::string, std::string>& tags) {
  CreateSecurityGroupRequest request;
  request.group_name = kManagedGroupName;
  request.description = "tavrin: SSH to job nodes from the workstations allowed";
  request.vpc_id = vpc_id;
  request.tags = tags;
  // Set after the caller's tags are copied, so it replaces a "Name" among them.
  request.tags["Name"] = kManagedGroupName;
  return request;
}

IpPermission SSHRule(const std::string& cidr) {
  IpPermission rule;
  rule.ip_protocol = "tcp";
  rule.from_port = 22;
  rule.to_port = 22;
  rule.ip_ranges.push_back({cidr, "tavrin: SSH from a workstation"});
  return rule;
}

std::set<std::string> SSHSourcesAdmitted(const SecurityGroup& group) {
  std::set<std::string> sources;
  for (const IpPermission& permission : group.ingress) {
    if (!IsTCP22Rule(permission)) continue;
    for (const IpRange& range : permission.ip_ranges) sources.insert(range.cidr_ip);
  }
  return sources;
}

// --- the workstation's address ------------------------------------------------

WorkstationAddress::WorkstationAddress(std::string url, HTTPOptions http)
    : url_(std::move(url)), http_(http) {}

// The answer is a single short address, so little time and space are allowed. Get and Refresh hold
// lookup_mu_ during the request, so these limits also bound how long one lookup keeps others
// waiting.
HTTPOptions WorkstationAddress::DefaultHTTP() {
  HTTPOptions http;
  http.connect_timeout = std::chrono::seconds(5);
  http.total_timeout = std::chrono::seconds(10);
  http.max_response_bytes = 4096;
  return http;
}

// Makes one request and stores nothing; Get and Refresh do the storing. Whatever goes wrong comes
// back as FAILED_PRECONDITION with advice on the flags that avoid the lookup.
absl::StatusOr<std::string> WorkstationAddress::Lookup() const {
  auto not_found = [this](absl::string_view why) {
    return absl::FailedPreconditionError(absl::StrCat(
        "cannot find this workstation's public IPv4 address", why,
        ", which nodes must admit SSH from; start the daemon with "
        "--allow-ssh-from naming the addresses your SSH connections come from "
        "(e.g. --allow-ssh-from 203.0.113.7 for your public address), or with "
        "--security-group naming groups of your own"));
  };
  if (url_.empty()) return not_found(" (no address lookup is configured)");
  absl::StatusOr<HTTPResponse> answer = HTTPGet(url_, {}, http_);
  if (!answer.ok()) {
    return not_found(absl::StrCat(" (", url_, ": ", answer.status().message(), ")"));
  }
  if (answer->status != 200) {
    return not_found(absl::StrCat(" (", url_, " answered HTTP ", answer->status, ")"));
  }
  // inet_pton refuses surrounding whitespace, such as a newline ending the answer.
  std::string text(absl::StripAsciiWhitespace(answer->body));
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    // The quoted answer is cut to 60 characters, so that a whole web page does not end up in the
    // error.
    return not_found(absl::StrCat(" (", url_, " answered \"",
                                  text.substr(0, 60), "\", not an IPv4 address)"));
  }
  return text;
}

// lookup_mu_ lets one request run at a time, while mu_ guards address_ and is held only briefly,
// so Cached does not wait for the network. Where both are taken, lookup_mu_ comes first; the
// reverse order elsewhere could deadlock.
absl::StatusOr<std::string> WorkstationAddress::Get() {
  if (std::optional<std::string> known = Cached()) return *known;
  absl::MutexLock lookup(&lookup_mu_);
  // Another job may have looked it up while this one waited.
  if (std::optional<std::string> known = Cached()) return *known;
  absl::StatusOr<std::string> found = Lookup();
  // A failure is not remembered, so the next call tries again.
  if (!found.ok()) return found.status();
  absl::MutexLock lock(&mu_);
  address_ = *found;
  return *found;
}

// Asks again even when an address is known. If the lookup fails, the stored address stays as it
// was.
absl::StatusOr<std::string> WorkstationAddress::Refresh() {
  absl::MutexLock lookup(&lookup_mu_);
  absl::StatusOr<std::string> found = Lookup();
  if (!found.ok()) return found.status();
  absl::MutexLock lock(&mu_);
  address_ = *found;
  return *found;
}

// Returns a copy made under the lock, or nullopt until a lookup has succeeded.
std::optional<std::string> WorkstationAddress::Cached() const {
  absl::MutexLock lock(&mu_);
  return address_;
}

// --- placement ------------------------------------------------------------------

namespace {

// The node would run unreachable, and be paid for, until the readiness wait
// gave up.
absl::Status RefuseUnreachableSubnet(const Subnet& subnet) {
  return absl::FailedPreconditionError(absl::StrCat(
      "subnet ", subnet.subnet_id, " does not give instances a public IPv4 "
      "address, so tavrin could not reach the node; name public subnets "
      "with --subnet, or turn on its auto-assign public IPv4 setting (aws "
      "ec2 modify-subnet-attribute --subnet-id ", subnet.subnet_id,
      " --map-public-ip-on-launch)"));
}

// Accepts the named subnets all together or not at all: each must exist, give public addresses and
// lie in the same VPC.
absl::StatusOr<Placement> NamedPlacement(EC2Client& ec2, const NetworkSettings& settings) {
  absl::StatusOr<std::vector<Subnet>> found = ec2.DescribeSubnets(settings.subnet_ids);
  // NOT_FOUND is turned into advice on the flags; other errors keep their status and gain the step
  // that failed.
  if (!found.ok() && absl::IsNotFound(found.status())) {
    return absl::FailedPreconditionError(absl::StrCat(
        "not every --subnet exists in region ", ec2.region(), " (",
        found.status().message(), "); check --subnet and --region"));
  }
  if (!found.ok()) return WithStep(found.status(), "looking up --subnet");
  Placement placement;
  // Goes through the ids as given rather than EC2's answer, so the placement keeps the user's
  // order.
  for (const std::string& id : settings.subnet_ids) {
    auto subnet = std::find_if(found->begin(), found->end(),
                               [&id](const Subnet& s) { return s.subnet_id == id; });
    if (subnet == found->end()) {
      return absl::FailedPreconditionError(
          absl::StrCat("subnet ", id, " does not exist in region ", ec2.region()));
    }
    if (!subnet->map_public_ip_on_launch) return RefuseUnreachableSubnet(*subnet);
    // The first subnet sets the VPC for the rest. A mismatch can only arise from the second one
    // on, so front() in the message below has an element to name.
    if (placement.vpc_id.empty()) placement.vpc_id = subnet->vpc_id;
    if (subnet->vpc_id != placement.vpc_id) {
      return absl::FailedPreconditionError(absl::StrCat(
          "the subnets given with --subnet lie in different VPCs (",
          placement.subnets.front().subnet_id, " in ", placement.vpc_id, ", ", id, " in ",
          subnet->vpc_id, "); name subnets of one VPC"));
    }
    placement.subnets.push_back(*subnet);
  }
  return placement;
}

// Uses the region's default VPC and its default subnets, one per zone. A missing default VPC and a
// VPC without a usable subnet are separate errors, each with its own advice.
absl::StatusOr<Placement> DefaultPlacement(EC2Client& ec2) {
  absl::StatusOr<std::vector<Vpc>> vpcs =
      ec2.DescribeVpcs({}, {{"is-default", {"true"}}});
  if (!vpcs.ok()) return WithStep(vpcs.status(), "looking up the default VPC");
  if (vpcs->empty()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "region ", ec2.region(), " has no default VPC; name a subnet that "
        "gives instances public IPv4 addresses with --subnet subnet-…, or "
        "create a default VPC (aws ec2 create-default-vpc --region ",
        ec2.region(), ")"));
  }
  Placement placement;
  placement.default_vpc = true;
  placement.vpc_id = vpcs->front().vpc_id;
  absl::StatusOr<std::vector<Subnet>> subnets = ec2.DescribeSubnets(
      {}, {{"vpc-id", {placement.vpc_id}}, {"default-for-az", {"true"}}});
  if (!subnets.ok()) {
    return WithStep(subnets.status(), "looking up the default VPC's subnets");
  }
  for (const Subnet& subnet : *subnets) {
    // The filters say so already; a subnet without public addresses would
    // give an unreachable node.
    if (subnet.vpc_id == placement.vpc_id && subnet.default_for_az &&
        subnet.map_public_ip_on_launch) {
      placement.subnets.push_back(subnet);
    }
  }
  if (placement.subnets.empty()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the default VPC ", placement.vpc_id, " of region ", ec2.region(),
        " has no default subnet that gives instances public IPv4 addresses; "
        "name one that does with --subnet subnet-…"));
  }
  // Sorting by zone makes the order the same from run to run, whatever order EC2 lists them in.
  std::sort(placement.subnets.begin(), placement.subnets.end(),
            [](const Subnet& a, const Subnet& b) {
              return a.availability_zone < b.availability_zone;
            });
  return placement;
}

}  // namespace

std::string Placement::DescribeSubnets() const {
  std::vector<std::string> shown;
  for (const Subnet& subnet : subnets) {
    shown.push_back(subnet.availability_zone.empty()
                        ? subnet.subnet_id
                        : absl::StrCat(subnet.availability_zone, " (", subnet.subnet_id, ")"));
  }
  return absl::StrJoin(shown, ", ");
}

absl::StatusOr<Placement> FindPlacement(EC2Client& ec2,
                                        const NetworkSettings& settings) {
  // Named subnets are final: if one of them is unusable the job gets the error, not the default
  // VPC.
  if (!settings.subnet_ids.empty()) return NamedPlacement(ec2, settings);
  return DefaultPlacement(ec2);
}

// An error means the lookup itself failed, while nullopt means the VPC has no such group; Prepare
// creates one only in the second case.
absl::StatusOr<std::optional<SecurityGroup>> FindManagedGroup(
    EC2Client& ec2, const std::string& vpc_id) {
  absl::StatusOr<std::vector<SecurityGroup>> groups = ec2.DescribeSecurityGroups(
      {}, {{"group-name", {kManagedGroupName}}, {"vpc-id", {vpc_id}}});
  if (!groups.ok()) {
    return WithStep(groups.status(),
                   absl::StrCat("looking up security group ", kManagedGroupName));
  }
  for (const SecurityGroup& group : *groups) {
    // The filters say so already; a stand-in or a proxy that ignored them
    // must not make tavrin open another group.
    if (group.group_name == kManagedGroupName && group.vpc_id == vpc_id) return group;
  }
  return std::nullopt;
}

absl::StatusOr<std::vector<std::string>> SSHSources(const NetworkSettings& settings,
                                                    WorkstationAddress& address) {
  // Configured sources are returned as they stand and the workstation's address is not looked up
  // at all.
  if (!settings.allow_ssh_from.empty()) return settings.allow_ssh_from;
  absl::StatusOr<std::string> found = address.Get();
  if (!found.ok()) return found.status();
  // /32 admits just the address found, in the same form ParseSSHSource gives.
  return std::vector<std::string>{absl::StrCat(*found, "/32")};
}

// --- the managed group ------------------------------------------------------------

namespace {

// The sources of `sources` that `group` has no TCP 22 rule for.
std::vector<std::string> Unadmitted(const SecurityGroup& group,
                                    const std::vector<std::string>& sources) {
  std::set<std::string> admitted = SSHSourcesAdmitted(group);
  std::vector<std::string> missing;
  for (const std::string& source : sources) {
    if (!admitted.contains(source)) missing.push_back(source);
  }
  return missing;
}

}  // namespace

// Tries a path without the lock first, then locks, looks again and changes only what is lacking.
// `notes` records the changes for the job; on both early returns it stays empty.
absl::StatusOr<LaunchNetwork> ManagedNetwork::Prepare(
    EC2Client& ec2, const NetworkSettings& settings, WorkstationAddress& address,
    const std::map<std::string, std::string>& group_tags) {
  LaunchNetwork network;
  // The sources first: without them nothing is worth looking up.
  std::vector<std::string> sources;
  // With the user's own groups no SSH source is needed, so a failed address lookup cannot stop
  // such a job.
  if (settings.security_group_ids.empty()) {
    absl::StatusOr<std::vector<std::string>> found = SSHSources(settings, address);
    if (!found.ok()) return found.status();
    sources = *std::move(found);
  }
  absl::StatusOr<Placement> placement = FindPlacement(ec2, settings);
  if (!placement.ok()) return placement.status();
  network.vpc_id = placement->vpc_id;
  network.subnets = placement->subnets;
  // The user's groups are passed on as given; tavrin neither inspects nor opens them.
  if (!settings.security_group_ids.empty()) {
    network.security_group_ids = settings.security_group_ids;
    return network;
  }
  // Usually the group is there and open already: no lock needed.
  absl::StatusOr<std::optional<SecurityGroup>> group = FindManagedGroup(ec2, network.vpc_id);
  if (!group.ok()) return group.status();
  if (group->has_value() && Unadmitted(**group, sources).empty()) {
    network.security_group_ids = {(*group)->group_id};
    return network;
  }
  // Held until return, so two jobs sharing this object do not both create the group or add the
  // same rule. Other processes are not held back by it, which is why ALREADY_EXISTS is handled
  // below.
  absl::MutexLock lock(&change_mu_);
  // Another job may have done it while this one waited.
  group = FindManagedGroup(ec2, network.vpc_id);
  if (!group.ok()) return group.status();
  std::string group_id;
  // Starts with every source, which is right for a group just created, since EC2 gives it no
  // inbound rules. For a group that was found, the list is cut to what it lacks.
  std::vector<std::string> missing = sources;
  if (group->has_value()) {
    group_id = (*group)->group_id;
    missing = Unadmitted(**group, sources);
  } else {
    absl::StatusOr<std::string> created =
        ec2.CreateSecurityGroup(ManagedGroupRequest(network.vpc_id, group_tags));
    // ALREADY_EXISTS: another workstation made it just now; look again.
    if (!created.ok() && absl::IsAlreadyExists(created.status())) {
      // The other creator may have added some rules by now, so the group found is compared with
      // the sources afresh.
      group = FindManagedGroup(ec2, network.vpc_id);
      if (!group.ok()) return group.status();
      if (!group->has_value()) {
        return absl::UnavailableError(absl::StrCat(
            "security group ", kManagedGroupName, " in ", network.vpc_id,
            " exists by EC2's word but cannot be found; try again"));
      }
      group_id = (*group)->group_id;
      missing = Unadmitted(**group, sources);
    } else if (!created.ok()) {
      return WithStep(created.status(), absl::StrCat("creating security group ",
                                                     kManagedGroupName, " in ",
                                                     network.vpc_id));
    } else {
      group_id = *created;
      network.notes.push_back(absl::StrCat("created security group ", kManagedGroupName,
                                           " (", group_id, ") in ", network.vpc_id));
    }
  }
  // One call per source, so a rule that already exists does not keep the others from being added.
  // If a call fails, rules added before it remain, and a later Prepare adds only those still
  // missing.
  for (const std::string& source : missing) {
    absl::Status opened = ec2.AuthorizeSecurityGroupIngress(group_id, {SSHRule(source)});
    // ALREADY_EXISTS means the rule is in place, which is all that is wanted here.
    if (!opened.ok() && !absl::IsAlreadyExists(opened)) {
      return WithStep(opened, absl::StrCat("admitting SSH in security group ",
                                           kManagedGroupName, " (", group_id, ")"));
    }
    network.notes.push_back(absl::StrCat("security group ", kManagedGroupName, " (",
                                         group_id, ") now admits SSH from ", source));
  }
  network.security_group_ids = {group_id};
  return network;
}

}  // namespace tavrin::aws
