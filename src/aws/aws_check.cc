// The AWS checks. Each is a function that fills one result; the ones that
// need what an earlier one found take it as an argument, and the launch dry
// run comes last so it can use the image, network and key found before.
#include "src/aws/aws_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "src/aws/key_fingerprint.h"
#include "src/aws/key_pair.h"
#include "src/aws/local_tools.h"

namespace tavrin::aws {
namespace {

using core::CheckResult;

// Ends the fix text that FromError gives for a missing permission.
constexpr char kPolicyHint[] = "the README lists the IAM policy tavrin needs";

// The fix stays empty because a passed check has nothing to put right.
CheckResult Passed(absl::string_view name, std::string detail) {
  return CheckResult{std::string(name), true, std::move(detail), ""};
}

CheckResult Failed(absl::string_view name, std::string detail, std::string fix = "") {
  return CheckResult{std::string(name), false, std::move(detail), std::move(fix)};
}

// A check that could not be made counts as failed, so a broken prerequisite never lets the checks
// that depend on it look passed. It carries no fix, since the fix stands with the check that
// failed first.
CheckResult NotChecked(absl::string_view name, absl::string_view because) {
  return Failed(name, absl::StrCat("not checked: ", because));
}

// A failed call as a result: a missing permission names it and the fix.
CheckResult FromError(absl::string_view name, const absl::Status& status) {
  // An empty string here means the error is not about permissions, and its message is then passed
  // on as it is.
  std::string missing = UnauthorizedAction(status);
  if (!missing.empty()) {
    return Failed(name, absl::StrCat("not allowed: ", missing, " is missing"),
                  absl::StrCat("allow ", missing, " in the IAM policy of these credentials (",
                               kPolicyHint, ")"));
  }
  return Failed(name, std::string(status.message()));
}

// Shortens a path for display. The slash added to home keeps /home/al from matching
// /home/alice/key, and cutting only home's own length leaves the slash in place: with home
// /home/al, /home/al/k becomes ~/k. An empty home leaves the path as it is.
std::string TildePath(const AWSNodeSettings& settings, const std::string& path) {
  if (!settings.home.empty() && absl::StartsWith(path, settings.home + "/")) {
    return absl::StrCat("~", path.substr(settings.home.size()));
  }
  return path;
}

// What one run of the checks has found so far.
struct Found {
  // Null until CheckCredentials succeeds. CheckAWS tests it once, and the checks after that
  // dereference it without a test of their own.
  std::unique_ptr<EC2Client> ec2;
  // Set by CheckImage and needed by CheckLaunch, which cannot build its request without an image
  // id.
  std::optional<ResolvedImage> image;
  // Set by CheckNetwork. The instance type, SSH and launch checks read it, so the network check
  // has to run before them.
  std::optional<Placement> placement;
  // The groups a job would get; empty when the managed group is still to
  // be created.
  std::vector<std::string> group_ids;
  // Needed beside group_ids because an empty list is ambiguous: it is also what remains when the
  // SSH check fails before it has found a group.
  bool group_to_create = false;
  // Whether the key pair exists in EC2 (it is left out of the dry run
  // when the first job is still to create it).
  bool key_in_ec2 = false;
  // No value means the lookup itself failed, and key_pairs_status then says why. An empty vector
  // means the lookup worked and EC2 has no such key pair.
  std::optional<std::vector<KeyPairInfo>> key_pairs;
  absl::Status key_pairs_status;
};

// Works in three stages: get credentials locally, build a client from them, then make one real
// call. Only a refusal of the credentials or an unreachable endpoint fails the check at the last
// stage. On every failure found.ec2 stays null, which makes CheckAWS report the other AWS checks
// as not checked.
CheckResult CheckCredentials(const AWSNodeSettings& settings, Found& found) {
  std::shared_ptr<CredentialSource> source = CredentialSourceFor(settings);
  absl::StatusOr<Credentials> credentials = source->Get();
  if (!credentials.ok()) return Failed("credentials", std::string(credentials.status().message()));
  // The client gets the very source that was just asked, so the credentials named in the messages
  // come from the same place as those EC2 judges.
  AWSNodeSettings with_source = settings;
  with_source.credentials = source;
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(with_source);
  if (!ec2.ok()) return Failed("credentials", std::string(ec2.status().message()));
  // The key pair lookup is the first call: its answer says whether EC2
  // takes the credentials, and the key pair check needs it anyway.
  absl::StatusOr<std::vector<KeyPairInfo>> keys =
      (*ec2)->DescribeKeyPairs({}, {{"key-name", {settings.key_name}}});
  const std::string who = credentials->DebugString();
  // OptInRequired is in the refusal list too, but renewing keys would not help there, so it gets
  // its own fix before the general one.
  if (!keys.ok() && IsCredentialRefusal(keys.status())) {
    const std::string code = AWSErrorCode(keys.status());
    if (code == "OptInRequired") {
      return Failed("credentials",
                    absl::StrCat(who, ", but the account has not enabled region ",
                                 settings.region, ": ", keys.status().message()),
                    absl::StrCat("enable the region in the AWS console (Account, AWS "
                                 "Regions), or start the daemon with another --region"));
    }
    return Failed("credentials",
                  absl::StrCat(who, ", refused by EC2 in ", settings.region, ": ",
                               keys.status().message()),
                  "renew or correct the credentials (aws configure, aws sso login, or "
                  "the AWS_* variables the daemon starts with)");
  }
  // Without a connection nothing further can be learned, so this returns before found.ec2 is set
  // and spares the user the same network error from each later check.
  if (!keys.ok() && absl::IsUnavailable(keys.status())) {
    return Failed("credentials",
                  absl::StrCat(who, ", but EC2 at ", (*ec2)->endpoint(),
                               " could not be reached: ", keys.status().message()),
                  "check the network, the --region, and AWS_ENDPOINT_URL* settings");
  }
  // Any other error, such as a missing permission to describe key pairs, still shows that EC2
  // accepted the credentials. The check therefore passes and the status is kept for CheckKeyPair
  // to report. The status is read before the result is moved from.
  found.key_pairs_status = keys.status();
  if (keys.ok()) found.key_pairs = *std::move(keys);
  found.ec2 = *std::move(ec2);
  return Passed("credentials", absl::StrCat(who, ", accepted by EC2 in ", settings.region));
}

// Resolves the image for one instance type, the first the job would try, because the type's
// architecture decides which image fits.
CheckResult CheckImage(const AWSNodeSettings& settings, const std::string& instance_type,
                       Found& found) {
  absl::StatusOr<ResolvedImage> image =
      settings.images->Resolve(*found.ec2, settings.image, instance_type);
  if (!image.ok()) return FromError("image", image.status());
  found.image = *image;
  return Passed("image", absl::StrCat(image->Describe(), ", available in ", settings.region));
}

// Where `instance_type` is offered among `zones` (the named subnets'), or
// in the region when `zones` is empty: the zones (or the region) where it
// is.
absl::StatusOr<std::vector<std::string>> OfferedWhere(EC2Client& ec2,
                                                      const std::string& instance_type,
                                                      const std::vector<std::string>& zones) {
  // With zones given, the location filter limits the answer to them. Without zones the query is by
  // region, and the client's own region is the only one that can come back.
  std::vector<Filter> filters = {{"instance-type", {instance_type}}};
  if (!zones.empty()) filters.push_back({"location", zones});
  absl::StatusOr<std::vector<InstanceTypeOffering>> offered = ec2.DescribeInstanceTypeOfferings(
      zones.empty() ? "region" : "availability-zone", filters);
  if (!offered.ok()) return offered.status();
  std::vector<std::string> where;
  for (const InstanceTypeOffering& offering : *offered) where.push_back(offering.location);
  std::sort(where.begin(), where.end());
  return where;
}

// Every type in the list has to be offered somewhere the node could go, and the first that is not
// ends the check. One matching zone is enough: with subnets in zones a and b, a type offered only
// in b passes.
CheckResult CheckInstanceType(const AWSNodeSettings& settings,
                              const std::vector<std::string>& types, Found& found) {
  // Where the node would be: the named subnets' zones, else anywhere in the
  // region (the default VPC has a subnet in every zone).
  std::vector<std::string> zones;
  // When the network check failed there is no placement, so zones stays empty and the types are
  // judged for the whole region instead of being skipped.
  if (found.placement.has_value() && !found.placement->default_vpc) {
    for (const Subnet& subnet : found.placement->subnets) {
      zones.push_back(subnet.availability_zone);
    }
  }
  const std::string where = zones.empty() ? settings.region : absl::StrJoin(zones, ", ");
  std::vector<std::string> shown;
  for (const std::string& type : types) {
    absl::StatusOr<std::vector<std::string>> offered = OfferedWhere(*found.ec2, type, zones);
    if (!offered.ok()) return FromError("instance type", offered.status());
    if (offered->empty()) {
      return Failed("instance type", absl::StrCat(type, " is not offered in ", where),
                    absl::StrCat("pick types offered there with --instance-type",
                                 zones.empty() ? "" : ", or subnets in other zones"));
    }
    // The architecture is shown beside each type. Failing to find it fails the check, since an
    // image could not be matched to the type.
    absl::StatusOr<std::string> architecture = settings.images->Architecture(*found.ec2, type);
    if (!architecture.ok()) return FromError("instance type", architecture.status());
    shown.push_back(absl::StrCat(type, " (", *architecture, ")"));
  }
  return Passed("instance type",
                absl::StrCat(absl::StrJoin(shown, ", "), shown.size() == 1 ? " is" : " are",
                             " offered in ", where));
}

// Records the placement for the later checks before wording the result. The two messages differ
// because named subnets and the default VPC are chosen in different ways.
CheckResult CheckNetwork(const AWSNodeSettings& settings, Found& found) {
  absl::StatusOr<Placement> placement = FindPlacement(*found.ec2, settings.network);
  if (!placement.ok()) return FromError("network", placement.status());
  found.placement = *placement;
  if (!placement->default_vpc) {
    return Passed("network", absl::StrCat("subnet(s) ", placement->DescribeSubnets(), " of ",
                                          placement->vpc_id,
                                          " give nodes public IPv4 addresses"));
  }
  return Passed("network", absl::StrCat("the default VPC ", placement->vpc_id,
                                        " (subnets tried in turn: ",
                                        placement->DescribeSubnets(), ")"));
}

// The ssh check of the private key file itself: there, readable, private.
std::optional<CheckResult> CheckKeyFile(const AWSNodeSettings& settings,
                                        const std::string& path, std::string* text) {
  struct stat st;
  // A missing file is no problem to report here, and text is left untouched. CheckKeyPair has
  // already handled that case before it calls this.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask picks out all group and other bits. Mode 0640 gives 040 and fails, while 0600 gives 0
  // and goes on.
  if ((st.st_mode & 077) != 0) {
    return Failed("key pair",
                  absl::StrFormat("%s can be read by other users (mode %04o), so ssh "
                                  "refuses to use it",
                                  TildePath(settings, path), st.st_mode & 07777),
                  absl::StrCat("chmod 600 ", path));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // Catches a file that could not be opened. An empty file gets past this point with empty text,
  // and the key parser in the caller then judges it.
  if (!in) {
    return Failed("key pair", absl::StrCat("cannot read ", TildePath(settings, path)));
  }
  *text = content.str();
  return std::nullopt;
}

// Decides by two facts, whether EC2 has the pair and whether the private key file is here.
// Neither: the job will create the pair. Only EC2: failure. Only the file: the job will import its
// public half. Both: the fingerprints have to agree. The two cases that leave work to a job are
// tried as dry runs, so a missing permission shows up now.
CheckResult CheckKeyPair(const AWSNodeSettings& settings, Found& found) {
  const std::string& name = settings.key_name;
  const std::string path = KeyFilePath(settings);
  const std::string shown = TildePath(settings, path);
  // The lookup was made by CheckCredentials, which let this error through because it did not
  // concern the credentials.
  if (!found.key_pairs.has_value()) return FromError("key pair", found.key_pairs_status);
  std::optional<KeyPairInfo> pair;
  for (const KeyPairInfo& info : *found.key_pairs) {
    // EC2 filters treat * and ? as wildcards, so the answer may hold other names. Only an exact
    // match counts.
    if (info.key_name == name) pair = info;
  }
  // Set before any of the outcomes below return, because CheckLaunch reads it even when this check
  // fails.
  found.key_in_ec2 = pair.has_value();
  struct stat st;
  const bool have_file = ::stat(path.c_str(), &st) == 0;
  if (!pair.has_value() && !have_file) {
    absl::Status allowed = found.ec2->CreateKeyPairDryRun(name);
    if (!allowed.ok()) return FromError("key pair", allowed);
    return Passed("key pair", absl::StrCat("\"", name, "\" is not in ", settings.region,
                                           " yet; the first job creates it and keeps its "
                                           "private key as ", shown));
  }
  // EC2 does not keep private keys, so the missing half cannot be fetched again. The user has to
  // supply it, or give up the pair.
  if (!have_file) {
    return Failed("key pair",
                  absl::StrCat("\"", name, "\" exists in ", settings.region,
                               " but its private key ", shown, " is not on this machine"),
                  absl::StrCat("put the private key there if you have it; otherwise "
                               "delete the key pair (aws ec2 delete-key-pair --key-name ",
                               name, " --region ", settings.region,
                               ") so tavrin makes a new one, or use another --key-name"));
  }
  std::string text;
  // The file's mode is judged before its content, so a key that ssh would refuse is reported as
  // such even if it is the right one.
  if (std::optional<CheckResult> bad = CheckKeyFile(settings, path, &text)) return *bad;
  absl::StatusOr<KeyFingerprints> mine = PrivateKeyFingerprints(text);
  if (!mine.ok()) {
    return Failed("key pair", absl::StrCat(shown, ": ", mine.status().message()),
                  absl::StrCat("put the private key of key pair \"", name, "\" there"));
  }
  if (!pair.has_value()) {
    // The first job there imports the file's public half.
    absl::StatusOr<std::string> public_key = PublicKeyLine(text);
    if (!public_key.ok()) {
      return Failed("key pair", absl::StrCat(shown, ": ", public_key.status().message()));
    }
    absl::Status allowed = found.ec2->ImportKeyPairDryRun(name, *public_key);
    if (!allowed.ok()) return FromError("key pair", allowed);
    return Passed("key pair", absl::StrCat("\"", name, "\" is not in ", settings.region,
                                           " yet; the first job imports the public key of ",
                                           shown, " there"));
  }
  // EC2 computes the fingerprint of a pair it created differently from that of an imported one, so
  // the file yields several to compare with the one EC2 reports.
  if (!FingerprintMatches(*mine, pair->key_fingerprint)) {
    KeyPairProblem problem =
        MismatchedKeyPair(name, settings.region, shown, pair->key_fingerprint, *mine);
    return Failed("key pair", problem.detail, problem.fix);
  }
  return Passed("key pair", absl::StrCat("\"", name, "\" exists in ", settings.region,
                                         " and ", shown, " is its private key"));
}

// Judges groups the user named, which tavrin does not change here: a missing rule is a failure
// with a command to add it, not something left for the first job.
CheckResult CheckUserGroups(const AWSNodeSettings& settings, const std::string& address,
                            Found& found) {
  const std::vector<std::string>& ids = settings.network.security_group_ids;
  absl::StatusOr<std::vector<SecurityGroup>> groups = found.ec2->DescribeSecurityGroups(ids);
  // One unknown id makes EC2 refuse the whole call, so the message lists all the ids and lets
  // EC2's own text name the culprit.
  if (!groups.ok() && absl::IsNotFound(groups.status())) {
    return Failed("ssh access",
                  absl::StrCat("security group(s) ", absl::StrJoin(ids, ", "),
                               " not all in ", settings.region, ": ",
                               groups.status().message()),
                  "check --security-group and --region");
  }
  if (!groups.ok()) return FromError("ssh access", groups.status());
  std::vector<IpPermission> ingress;
  for (const SecurityGroup& group : *groups) {
    // A security group can only be used inside its own VPC, so a launch with this one would be
    // refused.
    if (found.placement.has_value() && group.vpc_id != found.placement->vpc_id) {
      return Failed("ssh access",
                    absl::StrCat("security group ", group.group_id, " is in ", group.vpc_id,
                                 " but nodes are launched in ", found.placement->vpc_id),
                    "name groups of the VPC nodes are launched in (--subnet decides it)");
    }
    // The rules of all groups are pooled because an instance gets the union of what its groups
    // admit. If one group opens 443 and another opens 22, SSH is admitted.
    ingress.insert(ingress.end(), group.ingress.begin(), group.ingress.end());
  }
  // Set before the port is judged: groups that do not admit SSH are still valid for a launch, so
  // the dry run can go ahead with them.
  found.group_ids = ids;
  if (!AdmitsTCP(ingress, 22, address)) {
    return Failed("ssh access",
                  absl::StrCat("security group(s) ", absl::StrJoin(ids, ", "),
                               " admit no TCP 22 from ", address,
                               " (this workstation's public address)"),
                  absl::StrCat("add a rule (aws ec2 authorize-security-group-ingress "
                               "--group-id ", ids.front(),
                               " --protocol tcp --port 22 --cidr ", address,
                               "/32 --region ", settings.region,
                               "), or leave out --security-group so tavrin manages a group"));
  }
  return Passed("ssh access", absl::StrCat("security group(s) ", absl::StrJoin(ids, ", "),
                                           " admit TCP 22 from ", address,
                                           " (this workstation)"));
}

// `address` is this workstation's public address, when it could be found;
// without it (only with --allow-ssh-from) the rules are judged as they are.
CheckResult CheckManagedGroup(const AWSNodeSettings& settings,
                              const std::optional<std::string>& address, Found& found) {
  // The placement is dereferenced without a test, which relies on CheckSSHAccess returning early
  // when there is none.
  const std::string& vpc = found.placement->vpc_id;
  absl::StatusOr<std::optional<SecurityGroup>> group = FindManagedGroup(*found.ec2, vpc);
  if (!group.ok()) return FromError("ssh access", group.status());
  std::vector<std::string> sources = settings.network.allow_ssh_from;
  // The address has a value here, because CheckSSHAccess gives up when the lookup failed and no
  // sources were named. The /32 admits this one address only.
  if (sources.empty()) sources = {absl::StrCat(*address, "/32")};
  // The rules the group has, plus those the first job would add.
  std::vector<IpPermission> ingress;
  // Becomes the sources the group lacks. With sources A and B and a group that already admits A,
  // only B remains.
  std::vector<std::string> to_add = sources;
  if (group->has_value()) {
    ingress = (*group)->ingress;
    std::set<std::string> admitted = SSHSourcesAdmitted(**group);
    std::erase_if(to_add, [&](const std::string& s) { return admitted.contains(s); });
    found.group_ids = {(*group)->group_id};
  } else {
    // Tells CheckLaunch to leave the group out and say so. The dry run checks that creating it is
    // allowed, with the same request builder and tags given the same settings.
    found.group_to_create = true;
    if (absl::Status allowed = found.ec2->CreateSecurityGroupDryRun(
            ManagedGroupRequest(vpc, ManagedGroupTags(settings)));
        !allowed.ok()) {
      return FromError("ssh access", allowed);
    }
  }
  for (const std::string& source : to_add) {
    // A rule can be tried only against an existing group id, so for a group still to be created
    // this permission is not tested.
    if (group->has_value()) {
      absl::Status allowed = found.ec2->AuthorizeSecurityGroupIngressDryRun(
          (*group)->group_id, {SSHRule(source)});
      // An answer that the rule already exists is as good as permission, since the job would find
      // it in place.
      if (!allowed.ok() && !absl::IsAlreadyExists(allowed)) {
        return FromError("ssh access", allowed);
      }
    }
    // Treated as if already added, so the test below judges the group as it will be when a job
    // launches.
    ingress.push_back(SSHRule(source));
  }
  const std::string named =
      group->has_value()
          ? absl::StrCat("security group ", kManagedGroupName, " (", (*group)->group_id, ")")
          : absl::StrCat("security group ", kManagedGroupName);
  // Comes up when --allow-ssh-from names networks that do not hold this address. Without the flag,
  // the address's own /32 is among the rules or was just added to them.
  if (address.has_value() && !AdmitsTCP(ingress, 22, *address)) {
    return Failed("ssh access",
                  absl::StrCat(named, " admits TCP 22 only from ", absl::StrJoin(sources, ", "),
                               " (--allow-ssh-from), not from ", *address,
                               " (this workstation's public address)"),
                  absl::StrCat("add --allow-ssh-from ", *address,
                               "/32, unless your SSH connections reach the nodes from "
                               "one of those networks (a VPN or a proxy)"));
  }
  std::string detail =
      address.has_value()
          ? absl::StrCat(named, " admits TCP 22 from ", *address, " (this workstation)")
          : absl::StrCat(named, " admits TCP 22 from ", absl::StrJoin(sources, ", "),
                         " (--allow-ssh-from)");
  // A group that does not exist yet admits nothing, so this replaces the sentence above instead of
  // extending it as the next branch does.
  if (!group->has_value()) {
    detail = absl::StrCat(named, " is not in ", vpc, " yet; the first job creates it "
                          "and admits TCP 22 from ", absl::StrJoin(sources, ", "));
  } else if (!to_add.empty()) {
    absl::StrAppend(&detail, " once the next job adds the rule for ",
                    absl::StrJoin(to_add, ", "));
  }
  return Passed("ssh access", detail);
}

// Picks between the groups the user named and the one tavrin manages. The address is looked up
// anew with Refresh because a workstation's address can change while the daemon runs.
CheckResult CheckSSHAccess(const AWSNodeSettings& settings, Found& found) {
  absl::StatusOr<std::string> address = settings.workstation_address->Refresh();
  // With --allow-ssh-from the rule is there whatever the address: the
  // check passes on it, saying what it could not verify.
  const bool sources_named = !settings.network.allow_ssh_from.empty();
  if (!address.ok() && !sources_named) {
    return Failed("ssh access", std::string(address.status().message()));
  }
  if (!found.placement.has_value()) return NotChecked("ssh access", "the network is not usable");
  if (!settings.network.security_group_ids.empty()) {
    // Named groups can only be judged against a known address, so --allow-ssh-from does not excuse
    // a failed lookup here.
    if (!address.ok()) return Failed("ssh access", std::string(address.status().message()));
    return CheckUserGroups(settings, *address, found);
  }
  CheckResult result = CheckManagedGroup(
      settings, address.ok() ? std::optional<std::string>(*address) : std::nullopt, found);
  // Only a passed result gets the caveat. A failed one already has a reason of its own to show.
  if (!address.ok() && result.passed) {
    absl::StrAppend(&result.detail,
                    "; not verified that this workstation connects from there, as its "
                    "public address could not be looked up (",
                    address.status().message(), ")");
  }
  return result;
}

// Builds the request a job would send, fills in what the earlier checks found and has EC2 try it
// without launching. It needs an image and a placement. A group or key that does not exist yet is
// left out and named in the result.
CheckResult CheckLaunch(const AWSNodeSettings& settings, const core::JobContext& context,
                        Found& found) {
  // The text says "below" because CheckAWS lists the launch result ahead of the image and network
  // ones, though it runs last.
  if (!found.image.has_value()) return NotChecked("launch", "no usable image (see below)");
  if (!found.placement.has_value()) return NotChecked("launch", "no usable network (see below)");
  RunInstancesRequest request = LaunchRequest(settings, context);
  // The client token ties repeated launch calls to one launch. This trial belongs to no job, so it
  // carries none.
  request.client_token.clear();
  request.image_id = found.image->image.image_id;
  // Only the first subnet is tried, so the result says nothing about the others a job may turn to.
  if (!found.placement->subnets.empty()) {
    request.subnet_id = found.placement->subnets.front().subnet_id;
  }
  request.security_group_ids = found.group_ids;
  std::vector<std::string> left_out;
  if (found.group_to_create) left_out.push_back("the security group");
  // EC2 refuses a launch that names an unknown key pair, so a name the job has still to create
  // would fail the dry run for the wrong reason.
  if (!found.key_in_ec2) {
    request.key_name.clear();
    left_out.push_back("the key pair");
  }
  absl::Status allowed = found.ec2->RunInstancesDryRun(request);
  if (!allowed.ok()) {
    CheckResult failed = FromError("launch", allowed);
    // FromError's text is kept when it names a missing permission. Otherwise the bare message is
    // replaced by one that says which call was refused.
    if (UnauthorizedAction(allowed).empty()) {
      failed.detail = absl::StrCat("RunInstances (dry run) refused: ", allowed.message());
    }
    return failed;
  }
  std::string detail = absl::StrCat(
      "RunInstances would succeed (dry run: ", request.image_id, ", ", request.instance_type,
      request.subnet_id.empty() ? "" : absl::StrCat(", ", request.subnet_id),
      request.security_group_ids.empty()
          ? ""
          : absl::StrCat(", ", absl::StrJoin(request.security_group_ids, ", ")),
      request.key_name.empty() ? "" : absl::StrCat(", key ", request.key_name), ", tags)");
  // With both missing, the detail ends "without the security group and the key pair, which the
  // first job makes".
  if (!left_out.empty()) {
    absl::StrAppend(&detail, " without ", absl::StrJoin(left_out, " and "),
                    ", which the first job makes");
  }
  return Passed("launch", detail);
}

}  // namespace

// Works on the AWS error code alone. UnauthorizedOperation is not in the list on purpose to the
// caller's logic: it means EC2 knows the caller but denies the action, which FromError explains
// instead. A code not listed gives false.
bool IsCredentialRefusal(const absl::Status& status) {
  const std::string code = AWSErrorCode(status);
  return code == "AuthFailure" || code == "InvalidClientTokenId" ||
         code == "SignatureDoesNotMatch" || code == "UnrecognizedClientException" ||
         code == "ExpiredToken" || code == "RequestExpired" || code == "OptInRequired" ||
         code == "IncompleteSignature" || code == "MissingAuthenticationToken";
}

// Runs the checks in the order of their needs, then lists them in the order the user reads. The
// Found value carries results from one check to the next, so moving a call changes what later ones
// can see.
core::CheckResults CheckAWS(const AWSNodeSettings& given, const core::JobContext& context) {
  AWSNodeSettings settings = given;
  // Works on a copy because the caller's settings are const. It has to come before the checks,
  // which use settings.images and settings.workstation_address without testing them.
  ShareLaunchState(settings);
  const std::vector<std::string> types = InstanceTypesFor(settings, context);
  Found found;
  CheckResult credentials = CheckCredentials(settings, found);
  core::CheckResults results;
  // Without a client none of the six AWS checks can run, yet each still gets an entry, so the user
  // sees the same list of names either way.
  if (found.ec2 == nullptr) {
    results.push_back(credentials);
    for (const char* name :
         {"launch", "image", "instance type", "network", "key pair", "ssh access"}) {
      results.push_back(NotChecked(name, "no working credentials"));
    }
  } else {
    // The network comes first because the type check needs its zones and the SSH check its VPC.
    // The launch comes last because it needs the image, placement, key and groups. The image is
    // resolved for types.front(), so the list must not be empty.
    CheckResult network = CheckNetwork(settings, found);
    CheckResult image = CheckImage(settings, types.front(), found);
    CheckResult type = CheckInstanceType(settings, types, found);
    CheckResult key = CheckKeyPair(settings, found);
    CheckResult access = CheckSSHAccess(settings, found);
    CheckResult launch = CheckLaunch(settings, context, found);
    results = {credentials, launch, image, type, network, key, access};
  }
  // The local tools do not depend on AWS, so they are checked even when the credentials failed.
  for (CheckResult& tool : CheckLocalTools()) results.push_back(std::move(tool));
  return results;
}

}  // namespace tavrin::aws
