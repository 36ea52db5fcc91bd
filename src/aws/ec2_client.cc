// EC2 Query API client. Each call builds its form body once and hands it to
// the shared request layer, which signs every attempt afresh. Answers are read
// with pugixml by local element name so that the namespace (which follows the
// API version) and unknown elements never matter.
#include "src/aws/ec2_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "pugixml.hpp"
#include "src/aws/api/xml.h"
#include "src/util/random.h"

namespace tavrin::aws {
namespace {

// Applies to each TagSpecification on its own. For RunInstances it is checked after tags and
// user_tags have been merged, so 30 of one and 25 of the other make 55 and are refused, while
// volume_tags are counted separately.
constexpr size_t kMaxTagsPerResource = 50;
// Upper bound on the requests one CallPages run may make. It turns an endpoint that keeps handing
// out new tokens into an error instead of an endless loop.
constexpr int kMaxEC2Pages = 1000;

// --- XML helpers ---

using xml::Child;
using xml::Items;
using xml::LocalName;
using xml::Text;

// Reads the tagSet child of any record. Assigning through operator[] means that a key listed twice
// keeps its last value, and an absent or empty tagSet gives an empty map.
std::map<std::string, std::string> ParseTags(const pugi::xml_node& node) {
  std::map<std::string, std::string> tags;
  for (const pugi::xml_node& tag : Items(Child(node, "tagSet"))) {
    tags[Text(tag, "key")] = Text(tag, "value");
  }
  return tags;
}

// Shared by ParseInstance and ParseTerminateInstances, whose state elements have the same code and
// name children under different parent names.
InstanceState ParseState(const pugi::xml_node& node) {
  InstanceState state;
  int code = 0;
  // Only the low byte of the code carries the state, so the mask drops the rest: 272 is 0x110, and
  // 0x110 & 0xFF is 16, which is running. An unreadable code becomes -1 and not 0, because 0 is
  // the real code for pending.
  state.code = absl::SimpleAtoi(Text(node, "code"), &code) ? (code & 0xFF) : -1;
  state.name = Text(node, "name");
  return state;
}

// Reads one item of an instancesSet. Text fields are copied as they stand and nothing here fails
// the parse, so a caller that needs a field has to check it for emptiness itself.
Instance ParseInstance(const pugi::xml_node& item) {
  Instance instance;
  instance.instance_id = Text(item, "instanceId");
  instance.instance_type = Text(item, "instanceType");
  instance.image_id = Text(item, "imageId");
  instance.key_name = Text(item, "keyName");
  instance.availability_zone =
      Text(Child(item, "placement"), "availabilityZone");
  InstanceState state = ParseState(Child(item, "instanceState"));
  instance.state_code = state.code;
  instance.state_name = state.name;
  pugi::xml_node reason = Child(item, "stateReason");
  instance.state_reason_code = Text(reason, "code");
  instance.state_reason_message = Text(reason, "message");
  instance.public_ip_address = Text(item, "ipAddress");
  instance.private_ip_address = Text(item, "privateIpAddress");
  instance.client_token = Text(item, "clientToken");
  instance.launch_time = Text(item, "launchTime");
  instance.tags = ParseTags(item);
  instance.subnet_id = Text(item, "subnetId");
  instance.vpc_id = Text(item, "vpcId");
  for (const pugi::xml_node& group : Items(Child(item, "groupSet"))) {
    instance.security_group_ids.push_back(Text(group, "groupId"));
  }
  instance.architecture = Text(item, "architecture");
  instance.root_device_name = Text(item, "rootDeviceName");
  instance.instance_lifecycle = Text(item, "instanceLifecycle");
  instance.spot_instance_request_id = Text(item, "spotInstanceRequestId");
  return instance;
}

// Keeps "not given" apart from a real zero: text that is not an integer gives nullopt, while "0"
// gives 0. Callers for which the difference does not matter add value_or(0).
std::optional<int> OptionalInt(const pugi::xml_node& node,
                               absl::string_view local) {
  int value = 0;
  if (!absl::SimpleAtoi(Text(node, local), &value)) return std::nullopt;
  return value;
}

// Three-way on purpose: anything but the exact texts "true" and "false" is nullopt.
// RunInstancesParams sends such a field only when it has a value, so an unset flag leaves the
// choice to EC2.
std::optional<bool> OptionalBool(const pugi::xml_node& node,
                                 absl::string_view local) {
  std::string text = Text(node, local);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Two-way counterpart of OptionalBool, for flags where absent may be read as false.
bool Bool(const pugi::xml_node& node, absl::string_view local) {
  return Text(node, local) == "true";
}

// For sets whose items hold bare text, such as supportedArchitectures, rather than named children.
// The text is therefore taken from the item itself and not through Text.
std::vector<std::string> TextItems(const pugi::xml_node& set) {
  std::vector<std::string> out;
  for (const pugi::xml_node& item : Items(set))
    out.push_back(item.text().get());
  return out;
}

Vpc ParseVPC(const pugi::xml_node& item) {
  Vpc vpc;
  vpc.vpc_id = Text(item, "vpcId");
  vpc.cidr_block = Text(item, "cidrBlock");
  vpc.state = Text(item, "state");
  vpc.is_default = Bool(item, "isDefault");
  vpc.tags = ParseTags(item);
  return vpc;
}

Subnet ParseSubnet(const pugi::xml_node& item) {
  Subnet subnet;
  subnet.subnet_id = Text(item, "subnetId");
  subnet.vpc_id = Text(item, "vpcId");
  subnet.availability_zone = Text(item, "availabilityZone");
  subnet.cidr_block = Text(item, "cidrBlock");
  subnet.state = Text(item, "state");
  subnet.default_for_az = Bool(item, "defaultForAz");
  subnet.map_public_ip_on_launch = Bool(item, "mapPublicIpOnLaunch");
  // A count that cannot be read becomes 0, which looks the same as a subnet with no free
  // addresses.
  subnet.available_ip_address_count =
      OptionalInt(item, "availableIpAddressCount").value_or(0);
  subnet.tags = ParseTags(item);
  return subnet;
}

// Used for both ipPermissions and ipPermissionsEgress, since the two sets have the same layout.
std::vector<IpPermission> ParsePermissions(const pugi::xml_node& set) {
  std::vector<IpPermission> permissions;
  for (const pugi::xml_node& item : Items(set)) {
    IpPermission permission;
    permission.ip_protocol = Text(item, "ipProtocol");
    // Ports stay optional because a rule for all protocols (ipProtocol "-1") carries none.
    // AdmitsTCP relies on this: it demands both ports for a TCP rule and ignores them for an
    // all-protocol one.
    permission.from_port = OptionalInt(item, "fromPort");
    permission.to_port = OptionalInt(item, "toPort");
    for (const pugi::xml_node& range : Items(Child(item, "ipRanges"))) {
      permission.ip_ranges.push_back(
          {Text(range, "cidrIp"), Text(range, "description")});
    }
    for (const pugi::xml_node& group : Items(Child(item, "groups"))) {
      permission.source_groups.push_back({Text(group, "groupId"),
                                          Text(group, "userId"),
                                          Text(group, "description")});
    }
    permissions.push_back(std::move(permission));
  }
  return permissions;
}

SecurityGroup ParseSecurityGroup(const pugi::xml_node& item) {
  SecurityGroup group;
  group.group_id = Text(item, "groupId");
  group.group_name = Text(item, "groupName");
  group.description = Text(item, "groupDescription");
  group.vpc_id = Text(item, "vpcId");
  group.owner_id = Text(item, "ownerId");
  group.ingress = ParsePermissions(Child(item, "ipPermissions"));
  group.egress = ParsePermissions(Child(item, "ipPermissionsEgress"));
  group.tags = ParseTags(item);
  return group;
}

Image ParseImage(const pugi::xml_node& item) {
  Image image;
  image.image_id = Text(item, "imageId");
  image.name = Text(item, "name");
  image.description = Text(item, "description");
  image.owner_id = Text(item, "imageOwnerId");
  image.owner_alias = Text(item, "imageOwnerAlias");
  image.state = Text(item, "imageState");
  image.architecture = Text(item, "architecture");
  image.creation_date = Text(item, "creationDate");
  image.deprecation_time = Text(item, "deprecationTime");
  image.root_device_name = Text(item, "rootDeviceName");
  image.root_device_type = Text(item, "rootDeviceType");
  image.virtualization_type = Text(item, "virtualizationType");
  image.is_public = Bool(item, "isPublic");
  for (const pugi::xml_node& entry : Items(Child(item, "blockDeviceMapping"))) {
    BlockDeviceMapping mapping;
    mapping.device_name = Text(entry, "deviceName");
    mapping.virtual_name = Text(entry, "virtualName");
    // A null pugi node converts to false, so a mapping with no ebs element leaves mapping.ebs
    // unset. RunInstancesParams treats an unset ebs as a reason to send no Ebs parameters, so the
    // two directions agree.
    if (pugi::xml_node ebs = Child(entry, "ebs")) {
      EbsBlockDevice device;
      device.volume_size_gib = OptionalInt(ebs, "volumeSize");
      device.volume_type = Text(ebs, "volumeType");
      device.delete_on_termination = OptionalBool(ebs, "deleteOnTermination");
      device.snapshot_id = Text(ebs, "snapshotId");
      device.iops = OptionalInt(ebs, "iops");
      device.throughput = OptionalInt(ebs, "throughput");
      device.encrypted = OptionalBool(ebs, "encrypted");
      mapping.ebs = std::move(device);
    }
    image.block_device_mappings.push_back(std::move(mapping));
  }
  image.tags = ParseTags(item);
  return image;
}

KeyPairInfo ParseKeyPairInfo(const pugi::xml_node& item) {
  KeyPairInfo key;
  key.key_name = Text(item, "keyName");
  key.key_pair_id = Text(item, "keyPairId");
  key.key_fingerprint = Text(item, "keyFingerprint");
  key.key_type = Text(item, "keyType");
  key.public_key = Text(item, "publicKey");
  key.create_time = Text(item, "createTime");
  key.tags = ParseTags(item);
  return key;
}

InstanceTypeInfo ParseInstanceType(const pugi::xml_node& item) {
  InstanceTypeInfo info;
  info.instance_type = Text(item, "instanceType");
  info.supported_architectures =
      TextItems(Child(Child(item, "processorInfo"), "supportedArchitectures"));
  info.default_vcpus =
      OptionalInt(Child(item, "vCpuInfo"), "defaultVCpus").value_or(0);
  // Parsed into a separate variable so that a failed conversion leaves memory_mib at the default
  // of InstanceTypeInfo.
  int64_t memory = 0;
  if (absl::SimpleAtoi(Text(Child(item, "memoryInfo"), "sizeInMiB"), &memory)) {
    info.memory_mib = memory;
  }
  info.current_generation = Bool(item, "currentGeneration");
  info.free_tier_eligible = Bool(item, "freeTierEligible");
  info.supported_usage_classes =
      TextItems(Child(item, "supportedUsageClasses"));
  // A type's GPUs are one model (EC2 lists a device per model).
  for (const pugi::xml_node& gpu : Child(Child(item, "gpuInfo"), "gpus").children("item")) {
    // Name and manufacturer are overwritten on each pass while the count is summed, so two entries
    // with counts 4 and 4 would give 8 GPUs under the name of the second. A type with no gpuInfo
    // skips the loop and keeps the defaults.
    info.gpu_model = Text(gpu, "name");
    info.gpu_manufacturer = Text(gpu, "manufacturer");
    info.gpu_count += OptionalInt(gpu, "count").value_or(0);
  }
  return info;
}

// Positional initialisation: the order here must match the order in which SpotPrice declares its
// fields. They are filled from strings, so a swapped pair could still compile and would silently
// mix up values.
SpotPrice ParseSpotPrice(const pugi::xml_node& item) {
  return {Text(item, "instanceType"), Text(item, "availabilityZone"),
          Text(item, "productDescription"), Text(item, "spotPrice"),
          Text(item, "timestamp")};
}

// As with ParseSpotPrice, the order must follow the field declarations of InstanceTypeOffering.
InstanceTypeOffering ParseOffering(const pugi::xml_node& item) {
  return {Text(item, "instanceType"), Text(item, "locationType"),
          Text(item, "location")};
}

// Parses `xml` and checks that its root is "<action>Response". An EC2 error
// document (root "Response") becomes the matching error status.
absl::Status ParseRoot(absl::string_view action, absl::string_view xml,
                       pugi::xml_document& doc, pugi::xml_node& root) {
  // load_buffer parses a private copy, so `xml` stays untouched and can still be quoted in the
  // error messages below. The nodes handed back point into `doc`, which the caller must keep alive
  // for as long as it uses `root`.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return absl::InternalError(absl::StrCat(action, ": answer is not XML (",
                                            parsed.description(),
                                            "): ", Excerpt(xml)));
  }
  root = doc.document_element();
  // Errors are looked for before the name check, so that an error document gives its own AWS error
  // and not "unexpected answer". No HTTP status is known here, so 200 is passed: the body reached
  // the parser as a successful answer.
  if (LocalName(root) == "Response" || Child(root, "Errors")) {
    return ErrorFromAnswer(action, 200, xml);
  }
  // Guards against reading the answer of another action. For action "DescribeVpcs" the root has to
  // be "DescribeVpcsResponse"; without the check, a foreign document would come out as an empty
  // list and look like a valid result.
  if (LocalName(root) != absl::StrCat(action, "Response")) {
    return absl::InternalError(absl::StrCat(action, ": unexpected answer <",
                                            root.name(), ">: ", Excerpt(xml)));
  }
  return absl::OkStatus();
}

// Items of the list element `set` of an `action` answer, each read by
// `parse`; `next_token` (optional) receives the paging token.
template <typename T>
absl::StatusOr<std::vector<T>> ParseList(absl::string_view action,
                                         absl::string_view xml,
                                         absl::string_view set,
                                         T (*parse)(const pugi::xml_node&),
                                         std::string* next_token) {
  // Owns the tree that `root` and the items point into, so it has to live until the last item has
  // been parsed into its own struct.
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot(action, xml, doc, root);
  if (!status.ok()) return status;
  std::vector<T> items;
  for (const pugi::xml_node& item : Items(Child(root, set))) {
    items.push_back(parse(item));
  }
  // An empty token tells CallPages that this was the last page. Callers that pass nullptr read a
  // single answer and ignore paging.
  if (next_token != nullptr) *next_token = Text(root, "nextToken");
  return items;
}

// The prefix makes launches started here recognisable by their token. Prefix and hex digits
// together have to stay within the 64 characters that RunInstances accepts.
std::string RandomClientToken() { return absl::StrCat("tavrin-", RandomHex(16)); }

// Refuses an empty list as well as an empty id. This matters most for DescribeInstances, where a
// request without ids is valid to EC2 and means every instance in the region.
absl::Status CheckIDs(absl::string_view action,
                      const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(action, ": no instance id"));
  }
  for (const std::string& id : ids) {
    if (id.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat(action, ": empty instance id"));
    }
  }
  return absl::OkStatus();
}

void AddIDs(QueryParams& params, const std::vector<std::string>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    // Query API lists count from 1, so ids[0] becomes InstanceId.1.
    params.emplace_back(absl::StrCat("InstanceId.", i + 1), ids[i]);
  }
}

// General form of AddIDs: with name "Owner" and two values it adds Owner.1 and Owner.2. An empty
// list adds nothing, which for the Describe calls means no restriction by that name.
void AddNumbered(QueryParams& params, absl::string_view name,
                 const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    params.emplace_back(absl::StrCat(name, ".", i + 1), values[i]);
  }
}

// Unlike CheckIDs, this lets an empty list pass and refuses only empty entries, since the lists it
// checks are optional.
absl::Status CheckNames(absl::string_view action, absl::string_view what,
                        const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (value.empty()) {
      return absl::InvalidArgumentError(absl::StrCat(action, ": empty ", what));
    }
  }
  return absl::OkStatus();
}

// Writes into `params` while it checks, so after an error `params` may hold the filters before the
// bad one. Callers must drop it then, as they all do by returning the status.
absl::Status AddFilters(absl::string_view action,
                        const std::vector<Filter>& filters,
                        QueryParams& params) {
  for (size_t i = 0; i < filters.size(); ++i) {
    if (filters[i].name.empty() || filters[i].values.empty()) {
      return absl::InvalidArgumentError(absl::StrCat(
          action, ": a filter needs a name and at least one value"));
    }
    // Both indexes count from 1. A second filter with values x and y becomes Filter.2.Name,
    // Filter.2.Value.1=x and Filter.2.Value.2=y. EC2 joins the values of one filter with OR and
    // separate filters with AND.
    params.emplace_back(absl::StrCat("Filter.", i + 1, ".Name"),
                        filters[i].name);
    for (size_t j = 0; j < filters[i].values.size(); ++j) {
      params.emplace_back(absl::StrCat("Filter.", i + 1, ".Value.", j + 1),
                          filters[i].values[j]);
    }
  }
  return absl::OkStatus();
}

// TagSpecification.`n` for `resource_type`; EC2's tag rules are checked
// here so a bad tag is INVALID_ARGUMENT before anything is sent.
absl::Status AddTagSpecification(absl::string_view action, int n,
                                 absl::string_view resource_type,
                                 const std::map<std::string, std::string>& tags,
                                 QueryParams& params) {
  // With no tags nothing is written and the number `n` stays unused, so the caller must not move
  // on to the next number in that case.
  if (tags.empty()) return absl::OkStatus();
  if (tags.size() > kMaxTagsPerResource) {
    return absl::InvalidArgumentError(
        absl::StrCat(action, ": more than ", kMaxTagsPerResource,
                     " tags for one ", resource_type));
  }
  std::string base = absl::StrCat("TagSpecification.", n);
  params.emplace_back(base + ".ResourceType", std::string(resource_type));
  // Tag numbers start at 1 and follow the key order of the map, so the same tags give the same
  // parameters in the same order.
  int m = 1;
  for (const auto& [key, value] : tags) {
    if (key.empty() || key.size() > 128 || value.size() > 256) {
      return absl::InvalidArgumentError(absl::StrCat(
          action,
          ": tag keys must be 1 to 128 characters and values at most "
          "256 (key \"",
          key, "\")"));
    }
    // The key is lowered first because the prefix is reserved in any mix of case: "AWS:x" and
    // "Aws:x" are refused just like "aws:x".
    if (absl::StartsWith(absl::AsciiStrToLower(key), "aws:")) {
      return absl::InvalidArgumentError(absl::StrCat(
          action, ": tag keys starting with \"aws:\" are reserved by AWS (\"",
          key, "\")"));
    }
    params.emplace_back(absl::StrCat(base, ".Tag.", m, ".Key"), key);
    params.emplace_back(absl::StrCat(base, ".Tag.", m, ".Value"), value);
    ++m;
  }
  return absl::OkStatus();
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// The RunInstances parameters of `request` (without ClientToken), or
// INVALID_ARGUMENT naming what is wrong.
absl::StatusOr<QueryParams> RunInstancesParams(
    const RunInstancesRequest& request) {
  // Puts the action name in front of the reason, in the same form as the messages of the shared
  // helpers.
  auto invalid = [](absl::string_view why) {
    return absl::InvalidArgumentError(absl::StrCat("RunInstances: ", why));
  };
  if (request.image_id.empty()) return invalid("no image id");
  if (request.instance_type.empty()) return invalid("no instance type");
  // EC2 launches as many as it can between the two bounds, or nothing if it cannot reach
  // min_count. The test refuses 0 and 1 as well as 2 and 1, while equal bounds ask for an exact
  // number.
  if (request.min_count < 1 || request.max_count < request.min_count) {
    return invalid("need 1 <= min_count <= max_count");
  }
  if (request.instance_initiated_shutdown_behavior.has_value() &&
      *request.instance_initiated_shutdown_behavior != "stop" &&
      *request.instance_initiated_shutdown_behavior != "terminate") {
    return invalid("shutdown behaviour must be \"stop\" or \"terminate\"");
  }
  // The size is taken before base64 encoding, as the EC2 limit is on the raw bytes. Measured after
  // encoding, which turns 3 bytes into 4 characters, valid data would be refused.
  if (request.user_data.size() > kMaxUserDataBytes) {
    return invalid(absl::StrCat("user data is ", request.user_data.size(),
                                " bytes; EC2 takes at most ",
                                kMaxUserDataBytes));
  }
  absl::Status names = CheckNames("RunInstances", "security group id",
                                  request.security_group_ids);
  if (!names.ok()) return names;
  // The merge happens before AddTagSpecification so that both sources share one "instance"
  // specification and one tag limit. user_tags go to the instance only; volumes get just
  // volume_tags.
  std::map<std::string, std::string> instance_tags = request.tags;
  for (const auto& [key, value] : request.user_tags) {
    // A clash is an error and not a silent override, so the assignment below never replaces one of
    // the request's own tags.
    if (request.tags.count(key) > 0) {
      return invalid(absl::StrCat("the tag \"", key,
                                  "\" is tavrin's own and cannot be set"));
    }
    instance_tags[key] = value;
  }

  // RunInstances inserts ClientToken by position, counting on these four entries and the optional
  // KeyName being first. Anything added, removed or reordered up to that point has to be matched
  // by the index there.
  QueryParams params = {{"ImageId", request.image_id},
                        {"InstanceType", request.instance_type},
                        {"MinCount", absl::StrCat(request.min_count)},
                        {"MaxCount", absl::StrCat(request.max_count)}};
  if (!request.key_name.empty()) {
    params.emplace_back("KeyName", request.key_name);
  }
  // ClientToken goes here (see RunInstances).
  if (request.instance_initiated_shutdown_behavior.has_value()) {
    params.emplace_back("InstanceInitiatedShutdownBehavior",
                        *request.instance_initiated_shutdown_behavior);
  }
  int spec = 1;
  absl::Status tagged = AddTagSpecification("RunInstances", spec, "instance",
                                            instance_tags, params);
  if (!tagged.ok()) return tagged;
  // Numbers have to run without gaps. With instance tags the volume specification is
  // TagSpecification.2; without them nothing was written, so it has to take number 1.
  if (!instance_tags.empty()) ++spec;
  tagged = AddTagSpecification("RunInstances", spec, "volume",
                               request.volume_tags, params);
  if (!tagged.ok()) return tagged;
  AddNumbered(params, "SecurityGroupId", request.security_group_ids);
  if (!request.subnet_id.empty()) {
    params.emplace_back("SubnetId", request.subnet_id);
  }
  if (!request.availability_zone.empty()) {
    params.emplace_back("Placement.AvailabilityZone",
                        request.availability_zone);
  }
  if (!request.user_data.empty()) {
    // UserData is a blob, which the Query API takes base64-encoded. Callers therefore pass the raw
    // script, and one that is already encoded would end up encoded twice.
    params.emplace_back("UserData", absl::Base64Escape(request.user_data));
  }
  if (request.spot.has_value()) {
    const SpotMarketOptions& spot = *request.spot;
    // The two spot choices are always sent, so they must hold valid words here. An empty string is
    // refused and does not fall back to a default of EC2.
    if (spot.spot_instance_type != "one-time" &&
        spot.spot_instance_type != "persistent") {
      return invalid("spot instance type must be one-time or persistent");
    }
    if (spot.instance_interruption_behavior != "terminate" &&
        spot.instance_interruption_behavior != "stop" &&
        spot.instance_interruption_behavior != "hibernate") {
      return invalid(
          "spot interruption behaviour must be terminate, stop or hibernate");
    }
    constexpr char kSpot[] = "InstanceMarketOptions.SpotOptions.";
    params.emplace_back("InstanceMarketOptions.MarketType", "spot");
    // Without a maximum price EC2 caps the spot price at the on-demand price, so the parameter is
    // left out when empty.
    if (!spot.max_price.empty()) {
      params.emplace_back(absl::StrCat(kSpot, "MaxPrice"), spot.max_price);
    }
    params.emplace_back(absl::StrCat(kSpot, "SpotInstanceType"),
                        spot.spot_instance_type);
    params.emplace_back(absl::StrCat(kSpot, "InstanceInterruptionBehavior"),
                        spot.instance_interruption_behavior);
  }
  for (size_t i = 0; i < request.block_device_mappings.size(); ++i) {
    // Entries are numbered by their place in the request. Each one is either written or ends the
    // whole build with an error, so BlockDeviceMapping numbers have no gaps.
    const BlockDeviceMapping& mapping = request.block_device_mappings[i];
    if (mapping.device_name.empty()) {
      return invalid("a block device mapping needs a device name");
    }
    std::string base = absl::StrCat("BlockDeviceMapping.", i + 1, ".");
    params.emplace_back(base + "DeviceName", mapping.device_name);
    if (!mapping.virtual_name.empty()) {
      params.emplace_back(base + "VirtualName", mapping.virtual_name);
    }
    // A mapping with only a device name, and perhaps a virtual name, ends here; it has no volume
    // settings to send.
    if (!mapping.ebs.has_value()) continue;
    const EbsBlockDevice& ebs = *mapping.ebs;
    // An unset size is allowed, because a volume made from a snapshot takes the size of the
    // snapshot. Only a size that is given and below 1 is refused.
    if (ebs.volume_size_gib.has_value() && *ebs.volume_size_gib < 1) {
      return invalid(absl::StrCat("volume size for ", mapping.device_name,
                                  " must be at least 1 GiB"));
    }
    if (ebs.delete_on_termination.has_value()) {
      params.emplace_back(base + "Ebs.DeleteOnTermination",
                          BoolText(*ebs.delete_on_termination));
    }
    if (ebs.iops.has_value()) {
      params.emplace_back(base + "Ebs.Iops", absl::StrCat(*ebs.iops));
    }
    if (!ebs.snapshot_id.empty()) {
      params.emplace_back(base + "Ebs.SnapshotId", ebs.snapshot_id);
    }
    if (ebs.volume_size_gib.has_value()) {
      params.emplace_back(base + "Ebs.VolumeSize",
                          absl::StrCat(*ebs.volume_size_gib));
    }
    if (!ebs.volume_type.empty()) {
      params.emplace_back(base + "Ebs.VolumeType", ebs.volume_type);
    }
    if (ebs.throughput.has_value()) {
      params.emplace_back(base + "Ebs.Throughput",
                          absl::StrCat(*ebs.throughput));
    }
    if (ebs.encrypted.has_value()) {
      params.emplace_back(base + "Ebs.Encrypted", BoolText(*ebs.encrypted));
    }
  }
  return params;
}

}  // namespace

std::optional<std::pair<uint32_t, int>> ParseIPv4(absl::string_view text) {
  int prefix = 32;
  size_t slash = text.find('/');
  if (slash != absl::string_view::npos) {
    // "/33", "/-1", "/x" and a trailing "/" are all refused, so a caller can shift by 32 minus the
    // prefix knowing that it lies in 0 to 32.
    if (!absl::SimpleAtoi(text.substr(slash + 1), &prefix) || prefix < 0 ||
        prefix > 32) {
      return std::nullopt;
    }
    text = text.substr(0, slash);
  }
  in_addr address{};
  // inet_pton needs a terminated string, which a string_view cut at the slash is not, hence the
  // copy. It accepts only the full dotted form of four parts and returns 1 on success alone.
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) {
    return std::nullopt;
  }
  // Host order puts the first octet in the highest bits, which is what makes a mask built by left
  // shifts cover the leading octets.
  return std::make_pair(ntohl(address.s_addr), prefix);
}

namespace {

std::string StateString(const InstanceState& state) {
  return absl::StrCat("{Code: ", state.code, ", Name: ", state.name, "}");
}

}  // namespace

// --- records ---

std::string Instance::DebugString() const {
  // Builds the text from parts so that commas fall only between fields that are there. Empty
  // fields are dropped, but State is always shown, with code -1 when it could not be read.
  std::vector<std::string> parts;
  auto add = [&](absl::string_view name, const std::string& value) {
    if (!value.empty()) parts.push_back(absl::StrCat(name, ": ", value));
  };
  add("InstanceId", instance_id);
  add("InstanceType", instance_type);
  add("ImageId", image_id);
  add("KeyName", key_name);
  add("AvailabilityZone", availability_zone);
  parts.push_back(
      absl::StrCat("State: {Code: ", state_code, ", Name: ", state_name, "}"));
  if (!state_reason_code.empty() || !state_reason_message.empty()) {
    parts.push_back(absl::StrCat("StateReason: {Code: ", state_reason_code,
                                 ", Message: ", state_reason_message, "}"));
  }
  add("PublicIpAddress", public_ip_address);
  add("PrivateIpAddress", private_ip_address);
  add("ClientToken", client_token);
  add("LaunchTime", launch_time);
  if (!tags.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [key, value] : tags) {
      pairs.push_back(absl::StrCat(key, ": ", value));
    }
    parts.push_back(absl::StrCat("Tags: {", absl::StrJoin(pairs, ", "), "}"));
  }
  return absl::StrCat("{", absl::StrJoin(parts, ", "), "}");
}

std::string InstanceStateChange::DebugString() const {
  return absl::StrCat("{InstanceId: ", instance_id,
                      ", CurrentState: ", StateString(current_state),
                      ", PreviousState: ", StateString(previous_state), "}");
}

// Prints the size of the private key and never its text, so the result can go to a log without
// giving the key away. Keep it that way when fields are added.
std::string KeyPair::DebugString() const {
  return absl::StrCat("{KeyName: ", name, ", KeyFingerprint: ", fingerprint,
                      ", KeyPairId: ", key_pair_id, ", KeyMaterial: <",
                      material.size(), " bytes>}");
}

// --- errors ---

std::string UnauthorizedAction(const absl::Status& status) {
  // An empty result means "not a permission problem", and WithStep relies on that to decide
  // whether to add its hint.
  if (AWSErrorCode(status) != "UnauthorizedOperation") return "";
  absl::string_view message = status.message();
  constexpr absl::string_view kMarker = "is not authorized to perform: ";
  size_t at = message.find(kMarker);
  if (at != absl::string_view::npos) {
    absl::string_view rest = message.substr(at + kMarker.size());
    // Cuts the action at the first separator: "ec2:RunInstances on resource: ..." gives
    // "ec2:RunInstances". With no separator, find_first_of returns npos and substr takes the whole
    // rest.
    size_t end = rest.find_first_of(" ,;");
    absl::string_view action = rest.substr(0, end);
    // Only EC2 actions with something after the four characters of "ec2:" are taken from the
    // message. Any other text falls through to the action named at its start.
    if (absl::StartsWith(action, "ec2:") && action.size() > 4) {
      return std::string(action);
    }
  }
  // "RunInstances: UnauthorizedOperation: ..." names the action first.
  size_t colon = message.find(':');
  return colon == absl::string_view::npos
             ? ""
             : absl::StrCat("ec2:", message.substr(0, colon));
}

// Tells whether some ingress rule lets `address` reach `port` by its IP ranges. Rules that admit a
// source group are not considered, so false means that no range covers the address and not that
// all traffic is blocked.
bool AdmitsTCP(const std::vector<IpPermission>& ingress, int port,
               absl::string_view address) {
  std::optional<std::pair<uint32_t, int>> caller = ParseIPv4(address);
  if (!caller.has_value() || caller->second != 32) return false;
  for (const IpPermission& permission : ingress) {
    // "-1" stands for all protocols and has no port limits, so the port test below applies to TCP
    // rules only. TCP may be given by name or by its protocol number, 6.
    bool all = permission.ip_protocol == "-1";
    bool tcp = permission.ip_protocol == "tcp" || permission.ip_protocol == "6";
    if (!all && !tcp) continue;
    if (tcp &&
        !(permission.from_port.has_value() && permission.to_port.has_value() &&
          *permission.from_port <= port && port <= *permission.to_port)) {
      continue;
    }
    for (const IpRange& range : permission.ip_ranges) {
      std::optional<std::pair<uint32_t, int>> network =
          ParseIPv4(range.cidr_ip);
      // A range that is not valid IPv4 is passed over, so it cannot hide a matching one further
      // on.
      if (!network.has_value()) continue;
      uint32_t mask =
          network->second == 0 ? 0 : ~uint32_t{0} << (32 - network->second);
      if ((caller->first & mask) == (network->first & mask)) return true;
    }
  }
  return false;
}

// No deprecation time means not deprecated. The moment itself already counts, as the comparison
// includes equality.
bool Image::IsDeprecatedAt(absl::Time now) const {
  if (deprecation_time.empty()) return false;
  absl::Time when;
  std::string error;
  if (!absl::ParseTime(absl::RFC3339_full, deprecation_time, &when, &error)) {
    // A time that is there but cannot be read counts as deprecated, so the image is passed over
    // rather than taken for current.
    return true;
  }
  return when <= now;
}

// Puts the name of a step in front of the message and keeps the code and payloads, so callers can
// still tell errors apart after wrapping.
absl::Status WithStep(const absl::Status& status, absl::string_view step) {
  std::string message = absl::StrCat(step, ": ", status.message());
  // Must look at the original status. When the message does not spell out the action,
  // UnauthorizedAction takes what stands before the first colon, and in the new message that would
  // be the step.
  std::string missing = UnauthorizedAction(status);
  if (!missing.empty()) {
    absl::StrAppend(&message, " (allow ", missing,
                    " in your IAM policy; the README lists what tavrin needs)");
  }
  absl::Status out(status.code(), message);
  // A new Status starts without payloads, so anything attached to the original would be lost if it
  // were not copied over.
  status.ForEachPayload([&out](absl::string_view type, const absl::Cord& value) {
    out.SetPayload(type, value);
  });
  return out;
}

// --- answer parsing ---

absl::StatusOr<std::vector<Instance>> ParseInstances(absl::string_view action,
                                                     absl::string_view xml,
                                                     std::string* next_token) {
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot(action, xml, doc, root);
  if (!status.ok()) return status;
  std::vector<Instance> instances;
  // DescribeInstances nests instances in reservations; RunInstances answers
  // with one reservation as the document itself.
  std::vector<pugi::xml_node> reservations;
  // Tests that the element exists, not that it has items. A DescribeInstances answer with an empty
  // reservationSet therefore gives an empty list and is not mistaken for the RunInstances form.
  if (pugi::xml_node set = Child(root, "reservationSet")) {
    reservations = Items(set);
  } else {
    reservations.push_back(root);
  }
  for (const pugi::xml_node& reservation : reservations) {
    for (const pugi::xml_node& item :
         Items(Child(reservation, "instancesSet"))) {
      instances.push_back(ParseInstance(item));
    }
  }
  // The token sits on the root and not in a reservation, so it is read once for the whole page.
  if (next_token != nullptr) *next_token = Text(root, "nextToken");
  return instances;
}

// Reports the state before and after the call for each instance. An instance that is still
// shutting down is a normal answer here, so the current state need not be terminated.
absl::StatusOr<std::vector<InstanceStateChange>> ParseTerminateInstances(
    absl::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot("TerminateInstances", xml, doc, root);
  if (!status.ok()) return status;
  std::vector<InstanceStateChange> changes;
  for (const pugi::xml_node& item : Items(Child(root, "instancesSet"))) {
    InstanceStateChange change;
    change.instance_id = Text(item, "instanceId");
    change.current_state = ParseState(Child(item, "currentState"));
    change.previous_state = ParseState(Child(item, "previousState"));
    changes.push_back(std::move(change));
  }
  return changes;
}

absl::StatusOr<KeyPair> ParseCreateKeyPair(absl::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot("CreateKeyPair", xml, doc, root);
  if (!status.ok()) return status;
  KeyPair key;
  key.name = Text(root, "keyName");
  key.fingerprint = Text(root, "keyFingerprint");
  key.material = Text(root, "keyMaterial");
  key.key_pair_id = Text(root, "keyPairId");
  // EC2 hands out the private key in this one answer and cannot be asked for it again. A key pair
  // without its material is useless, so this is an error even though the pair now exists in the
  // account.
  if (key.material.empty()) {
    return absl::InternalError("CreateKeyPair: answer holds no key material");
  }
  return key;
}

// --- client ---

EC2Client::EC2Client(std::unique_ptr<AWSCaller> caller)
    : caller_(std::move(caller)) {}

absl::StatusOr<std::unique_ptr<EC2Client>> EC2Client::Create(
    EC2ClientOptions options) {
  // ParseQueryAnswerError is given to the shared layer so that it can read the Query API's XML
  // errors. DryRun and UnauthorizedAction depend on the AWS error code being found in the
  // resulting status.
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller = AWSCaller::Create(
      std::move(options), AWSService{.signing_name = "ec2",
                                     .display = "EC2",
                                     .parse_error = ParseQueryAnswerError});
  if (!caller.ok()) return caller.status();
  return std::unique_ptr<EC2Client>(new EC2Client(*std::move(caller)));
}

// The one way out to the network for this class, which is what keeps the API version the same for
// all actions.
absl::StatusOr<std::string> EC2Client::Call(absl::string_view action,
                                            const QueryParams& params) {
  return CallQueryAction(*caller_, kEC2APIVersion, action, params);
}

// Launches for real. A caller that may repeat a launch after an unclear failure should set
// client_token itself, because an empty one gets a new random token on each call and EC2 would see
// a separate launch.
absl::StatusOr<std::vector<Instance>> EC2Client::RunInstances(
    const RunInstancesRequest& request) {
  absl::StatusOr<QueryParams> params = RunInstancesParams(request);
  if (!params.ok()) return params.status();
  // Chosen once, before the call, so that every attempt made for this request carries the same
  // token. EC2 then answers a repeated attempt with the first launch and starts no second set of
  // instances.
  std::string token =
      request.client_token.empty() ? RandomClientToken() : request.client_token;
  // The range runs from 0x21 to 0x7E, so spaces and control characters are refused too. Taking the
  // byte as unsigned char keeps values from 0x80 up from turning negative. Tokens set by the
  // caller pass through the same check as random ones.
  if (token.size() > 64 ||
      !std::all_of(token.begin(), token.end(),
                   [](unsigned char c) { return c > 0x20 && c < 0x7F; })) {
    return absl::InvalidArgumentError(
        "RunInstances: client token must be at most 64 printable ASCII "
        "characters");
  }
  // After ImageId, InstanceType, MinCount, MaxCount and KeyName.
  size_t at = request.key_name.empty() ? 4 : 5;
  // The index follows the order built in RunInstancesParams: 4 entries come first, or 5 when there
  // is a key name.
  params->insert(params->begin() + at, {"ClientToken", token});
  absl::StatusOr<std::string> answer = Call("RunInstances", *params);
  if (!answer.ok()) return answer.status();
  return ParseInstances("RunInstances", *answer);
}

// Asks EC2 whether the call would be allowed without carrying it out. EC2 answers a dry run with
// an error either way, so success has to be picked out from among the errors. `params` is taken by
// value because DryRun is added to it.
absl::Status EC2Client::DryRun(absl::string_view action, QueryParams params) {
  params.emplace_back("DryRun", "true");
  absl::StatusOr<std::string> answer = Call(action, params);
  // A plain success means that the flag was not honoured and the action may really have happened,
  // so it is reported as an error and not as a passed check.
  if (answer.ok()) {
    return absl::InternalError(absl::StrCat(
        action, ": a dry run was answered as if carried out; check the "
                "account for what it may have made"));
  }
  // This code means that the caller has the permission and the request would have gone through.
  // Others, such as UnauthorizedOperation, are returned unchanged so that WithStep can still
  // explain them.
  if (AWSErrorCode(answer.status()) == "DryRunOperation") {
    return absl::OkStatus();
  }
  return answer.status();
}

absl::Status EC2Client::RunInstancesDryRun(const RunInstancesRequest& request) {
  absl::StatusOr<QueryParams> params = RunInstancesParams(request);
  if (!params.ok()) return params.status();
  // No ClientToken: a dry run launches nothing a retry could duplicate.
  return DryRun("RunInstances", *std::move(params));
}

// One request, one answer: the ids bound the result, so no paging token is read. For an open-ended
// search use DescribeInstancesByFilters.
absl::StatusOr<std::vector<Instance>> EC2Client::DescribeInstances(
    const std::vector<std::string>& ids) {
  absl::Status valid = CheckIDs("DescribeInstances", ids);
  if (!valid.ok()) return valid;
  QueryParams params;
  AddIDs(params, ids);
  absl::StatusOr<std::string> answer = Call("DescribeInstances", params);
  if (!answer.ok()) return answer.status();
  return ParseInstances("DescribeInstances", *answer);
}

// Sends `base` again with each new token until a page comes without one, and joins the items in
// page order. It is all or nothing: an error on a later page discards the earlier ones, so a
// caller never takes a partial list for a full one. T has to be named at the call, since it cannot
// be deduced from a lambda.
template <typename T>
absl::StatusOr<std::vector<T>> EC2Client::CallPages(
    absl::string_view action, const QueryParams& base,
    const std::function<absl::StatusOr<std::vector<T>>(
        absl::string_view xml, std::string* next_token)>& parse) {
  std::vector<T> all;
  // Remembers all tokens and not just the last, so longer loops are caught as well. With tokens A,
  // B, A the third insert fails and ends the run after three requests.
  std::set<std::string> seen_tokens;
  std::string token;
  for (int page = 0; page < kMaxEC2Pages; ++page) {
    // A fresh copy for each page keeps a single NextToken in the request; adding to the same list
    // would pile up the old ones.
    QueryParams params = base;
    if (!token.empty()) params.emplace_back("NextToken", token);
    absl::StatusOr<std::string> answer = Call(action, params);
    if (!answer.ok()) return answer.status();
    std::string next;
    absl::StatusOr<std::vector<T>> items = parse(*answer, &next);
    if (!items.ok()) return items.status();
    all.insert(all.end(), std::make_move_iterator(items->begin()),
               std::make_move_iterator(items->end()));
    if (next.empty()) return all;
    if (!seen_tokens.insert(next).second) {
      return absl::InternalError(
          absl::StrCat(action, ": the endpoint repeated a paging token"));
    }
    token = std::move(next);
  }
  // Reached only when the last permitted page still names a next one. The list would be cut short,
  // so this is an error and not a result.
  return absl::InternalError(
      absl::StrCat(action, ": more than ", kMaxEC2Pages, " pages"));
}

absl::StatusOr<std::vector<Instance>> EC2Client::DescribeInstancesByFilters(
    const std::vector<Filter>& filters) {
  // Without filters EC2 would return every instance in the region, so an empty list is refused
  // here, while DescribeVpcs and its like accept one and list everything.
  if (filters.empty()) {
    return absl::InvalidArgumentError("DescribeInstances: no filter");
  }
  QueryParams base;
  absl::Status valid = AddFilters("DescribeInstances", filters, base);
  if (!valid.ok()) return valid;
  return CallPages<Instance>(
      "DescribeInstances", base, [](absl::string_view xml, std::string* next) {
        return ParseInstances("DescribeInstances", xml, next);
      });
}

// CheckIDs runs first, so one empty id stops the whole request before anything is terminated.
absl::StatusOr<std::vector<InstanceStateChange>> EC2Client::TerminateInstances(
    const std::vector<std::string>& ids) {
  absl::Status valid = CheckIDs("TerminateInstances", ids);
  if (!valid.ok()) return valid;
  QueryParams params;
  AddIDs(params, ids);
  absl::StatusOr<std::string> answer = Call("TerminateInstances", params);
  if (!answer.ok()) return answer.status();
  return ParseTerminateInstances(*answer);
}

absl::Status EC2Client::CreateKeyPairDryRun(const std::string& name) {
  if (name.empty()) {
    return absl::InvalidArgumentError("CreateKeyPair: empty key name");
  }
  // Sends the same parameter as CreateKeyPair, so EC2 checks what the real call would do.
  return DryRun("CreateKeyPair", {{"KeyName", name}});
}

// The answer holds the private key, so neither it nor KeyPair::material should reach a log;
// KeyPair::DebugString exists for that purpose.
absl::StatusOr<KeyPair> EC2Client::CreateKeyPair(const std::string& name) {
  if (name.empty()) {
    return absl::InvalidArgumentError("CreateKeyPair: empty key name");
  }
  absl::StatusOr<std::string> answer =
      Call("CreateKeyPair", {{"KeyName", name}});
  if (!answer.ok()) return answer.status();
  return ParseCreateKeyPair(*answer);
}

absl::Status EC2Client::DeleteKeyPair(const std::string& name) {
  if (name.empty()) {
    return absl::InvalidArgumentError("DeleteKeyPair: empty key name");
  }
  absl::StatusOr<std::string> answer =
      Call("DeleteKeyPair", {{"KeyName", name}});
  if (!answer.ok()) return answer.status();
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot("DeleteKeyPair", *answer, doc, root);
  if (!status.ok()) return status;
  // Only an explicit "false" is a failure. An answer without the element is taken as success, as
  // the root name has already been checked.
  if (Text(root, "return") == "false") {
    return absl::InternalError("DeleteKeyPair: EC2 answered return=false");
  }
  return absl::OkStatus();
}

namespace {

// PublicKeyMaterial is a blob, which the Query API takes base64-encoded.
absl::StatusOr<QueryParams> ImportKeyPairParams(const std::string& name,
                                                const std::string& public_key) {
  // Shared by the real import and its dry run, so both refuse the same input and send the same
  // body.
  if (name.empty()) return absl::InvalidArgumentError("ImportKeyPair: empty key name");
  if (public_key.empty()) {
    return absl::InvalidArgumentError("ImportKeyPair: empty public key");
  }
  return QueryParams{{"KeyName", name},
                     {"PublicKeyMaterial", absl::Base64Escape(public_key)}};
}

}  // namespace

absl::StatusOr<KeyPairInfo> EC2Client::ImportKeyPair(const std::string& name,
                                                     const std::string& public_key) {
  absl::StatusOr<QueryParams> params = ImportKeyPairParams(name, public_key);
  if (!params.ok()) return params.status();
  absl::StatusOr<std::string> answer = Call("ImportKeyPair", *params);
  if (!answer.ok()) return answer.status();
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot("ImportKeyPair", *answer, doc, root);
  if (!status.ok()) return status;
  // The fields of this answer lie directly on the root, so the root can be read like one item of
  // the keySet in DescribeKeyPairs. Fields the answer does not hold stay empty.
  KeyPairInfo key = ParseKeyPairInfo(root);
  if (key.key_name.empty()) {
    return absl::InternalError("ImportKeyPair: answer names no key pair");
  }
  return key;
}

absl::Status EC2Client::ImportKeyPairDryRun(const std::string& name,
                                            const std::string& public_key) {
  absl::StatusOr<QueryParams> params = ImportKeyPairParams(name, public_key);
  if (!params.ok()) return params.status();
  return DryRun("ImportKeyPair", *std::move(params));
}

absl::StatusOr<std::vector<KeyPairInfo>> EC2Client::DescribeKeyPairs(
    const std::vector<std::string>& names, const std::vector<Filter>& filters) {
  QueryParams params;
  absl::Status valid = CheckNames("DescribeKeyPairs", "key name", names);
  // Runs only if the names were fine, so the first problem found is the one reported. With neither
  // names nor filters the call lists all key pairs.
  if (valid.ok()) valid = AddFilters("DescribeKeyPairs", filters, params);
  if (!valid.ok()) return valid;
  AddNumbered(params, "KeyName", names);
  absl::StatusOr<std::string> answer = Call("DescribeKeyPairs", params);
  if (!answer.ok()) return answer.status();
  return ParseList<KeyPairInfo>("DescribeKeyPairs", *answer, "keySet",
                                &ParseKeyPairInfo, nullptr);
}

namespace {

// The parameters of a Describe call that takes `id_name`.N and filters.
absl::StatusOr<QueryParams> DescribeParams(absl::string_view action,
                                           absl::string_view id_name,
                                           const std::vector<std::string>& ids,
                                           const std::vector<Filter>& filters) {
  QueryParams params;
  absl::Status valid = CheckNames(action, "id", ids);
  if (valid.ok()) valid = AddFilters(action, filters, params);
  if (!valid.ok()) return valid;
  // Comes last so that nothing is numbered until all input has passed. With id_name "VpcId" the
  // ids become VpcId.1, VpcId.2 and so on; two empty lists give empty parameters, which ask EC2
  // for everything.
  AddNumbered(params, id_name, ids);
  return params;
}

}  // namespace

absl::StatusOr<std::vector<Vpc>> EC2Client::DescribeVpcs(
    const std::vector<std::string>& ids, const std::vector<Filter>& filters) {
  absl::StatusOr<QueryParams> base =
      DescribeParams("DescribeVpcs", "VpcId", ids, filters);
  if (!base.ok()) return base.status();
  return CallPages<Vpc>(
      "DescribeVpcs", *base, [](absl::string_view xml, std::string* next) {
        return ParseList<Vpc>("DescribeVpcs", xml, "vpcSet", &ParseVPC, next);
      });
}

absl::StatusOr<std::vector<Subnet>> EC2Client::DescribeSubnets(
    const std::vector<std::string>& ids, const std::vector<Filter>& filters) {
  absl::StatusOr<QueryParams> base =
      DescribeParams("DescribeSubnets", "SubnetId", ids, filters);
  if (!base.ok()) return base.status();
  return CallPages<Subnet>(
      "DescribeSubnets", *base, [](absl::string_view xml, std::string* next) {
        return ParseList<Subnet>("DescribeSubnets", xml, "subnetSet",
                                 &ParseSubnet, next);
      });
}

absl::StatusOr<std::vector<SecurityGroup>> EC2Client::DescribeSecurityGroups(
    const std::vector<std::string>& ids, const std::vector<Filter>& filters) {
  absl::StatusOr<QueryParams> base =
      DescribeParams("DescribeSecurityGroups", "GroupId", ids, filters);
  if (!base.ok()) return base.status();
  return CallPages<SecurityGroup>("DescribeSecurityGroups", *base,
                                  [](absl::string_view xml, std::string* next) {
                                    // The set is called securityGroupInfo here, unlike the
                                    // "...Set" names of the other answers. A wrong name would not
                                    // fail but give an empty list.
                                    return ParseList<SecurityGroup>(
                                        "DescribeSecurityGroups", xml,
                                        "securityGroupInfo",
                                        &ParseSecurityGroup, next);
                                  });
}

namespace {

// Builds the parameters for both CreateSecurityGroup and its dry run. Group name and description
// are both required by EC2, while an empty vpc_id is left out and leaves the choice of VPC to EC2.
absl::StatusOr<QueryParams> CreateSecurityGroupParams(
    const CreateSecurityGroupRequest& request) {
  auto invalid = [](absl::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("CreateSecurityGroup: ", why));
  };
  if (request.group_name.empty()) return invalid("empty group name");
  if (request.description.empty()) return invalid("empty description");
  QueryParams params = {{"GroupName", request.group_name},
                        {"GroupDescription", request.description}};
  if (!request.vpc_id.empty()) params.emplace_back("VpcId", request.vpc_id);
  absl::Status tagged = AddTagSpecification(
      "CreateSecurityGroup", 1, "security-group", request.tags, params);
  if (!tagged.ok()) return tagged;
  return params;
}

// Builds the parameters for both the real call and its dry run. All rules go into one request, and
// a single bad rule stops it before anything is sent.
absl::StatusOr<QueryParams> AuthorizeIngressParams(
    const std::string& group_id, const std::vector<IpPermission>& permissions) {
  auto invalid = [](absl::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("AuthorizeSecurityGroupIngress: ", why));
  };
  if (group_id.empty()) return invalid("empty group id");
  if (permissions.empty()) return invalid("no permissions");
  QueryParams params = {{"GroupId", group_id}};
  for (size_t i = 0; i < permissions.size(); ++i) {
    const IpPermission& permission = permissions[i];
    if (permission.ip_protocol.empty())
      return invalid("a rule needs a protocol");
    // A rule without any source would admit nobody, so at least one range or group is needed.
    // Having both is fine, and each kind is then numbered on its own from 1.
    if (permission.ip_ranges.empty() && permission.source_groups.empty()) {
      return invalid("a rule needs an IP range or a source group");
    }
    std::string base = absl::StrCat("IpPermissions.", i + 1, ".");
    // The ports are sent independently of the protocol and of each other; an all-protocol rule
    // simply leaves both unset.
    if (permission.from_port.has_value()) {
      params.emplace_back(base + "FromPort",
                          absl::StrCat(*permission.from_port));
    }
    params.emplace_back(base + "IpProtocol", permission.ip_protocol);
    for (size_t j = 0; j < permission.ip_ranges.size(); ++j) {
      const IpRange& range = permission.ip_ranges[j];
      // Prefixes nest: the second range of the first rule gets IpPermissions.1.IpRanges.2.CidrIp.
      std::string item = absl::StrCat(base, "IpRanges.", j + 1, ".");
      params.emplace_back(item + "CidrIp", range.cidr_ip);
      if (!range.description.empty()) {
        params.emplace_back(item + "Description", range.description);
      }
    }
    if (permission.to_port.has_value()) {
      params.emplace_back(base + "ToPort", absl::StrCat(*permission.to_port));
    }
    for (size_t j = 0; j < permission.source_groups.size(); ++j) {
      const SourceGroup& group = permission.source_groups[j];
      std::string item = absl::StrCat(base, "Groups.", j + 1, ".");
      if (!group.description.empty()) {
        params.emplace_back(item + "Description", group.description);
      }
      params.emplace_back(item + "GroupId", group.group_id);
      // The account id is only sent when given, as is needed for a group that belongs to another
      // account.
      if (!group.user_id.empty()) {
        params.emplace_back(item + "UserId", group.user_id);
      }
    }
  }
  return params;
}

}  // namespace

absl::Status EC2Client::CreateSecurityGroupDryRun(
    const CreateSecurityGroupRequest& request) {
  absl::StatusOr<QueryParams> params = CreateSecurityGroupParams(request);
  if (!params.ok()) return params.status();
  return DryRun("CreateSecurityGroup", *std::move(params));
}

absl::StatusOr<std::string> EC2Client::CreateSecurityGroup(
    const CreateSecurityGroupRequest& request) {
  absl::StatusOr<QueryParams> params = CreateSecurityGroupParams(request);
  if (!params.ok()) return params.status();
  absl::StatusOr<std::string> answer = Call("CreateSecurityGroup", *params);
  if (!answer.ok()) return answer.status();
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status = ParseRoot("CreateSecurityGroup", *answer, doc, root);
  if (!status.ok()) return status;
  std::string group_id = Text(root, "groupId");
  // The id is the only handle the caller gets to the new group, so an answer without it is an
  // error even though the group may exist by then.
  if (group_id.empty()) {
    return absl::InternalError(absl::StrCat(
        "CreateSecurityGroup: answer holds no group id: ", Excerpt(*answer)));
  }
  return group_id;
}

absl::Status EC2Client::AuthorizeSecurityGroupIngressDryRun(
    const std::string& group_id, const std::vector<IpPermission>& permissions) {
  absl::StatusOr<QueryParams> params = AuthorizeIngressParams(group_id, permissions);
  if (!params.ok()) return params.status();
  return DryRun("AuthorizeSecurityGroupIngress", *std::move(params));
}

absl::Status EC2Client::AuthorizeSecurityGroupIngress(
    const std::string& group_id, const std::vector<IpPermission>& permissions) {
  absl::StatusOr<QueryParams> params = AuthorizeIngressParams(group_id, permissions);
  if (!params.ok()) return params.status();
  absl::StatusOr<std::string> answer =
      Call("AuthorizeSecurityGroupIngress", *params);
  if (!answer.ok()) return answer.status();
  pugi::xml_document doc;
  pugi::xml_node root;
  absl::Status status =
      ParseRoot("AuthorizeSecurityGroupIngress", *answer, doc, root);
  if (!status.ok()) return status;
  // As in DeleteKeyPair, only an explicit "false" counts as a refusal.
  if (Text(root, "return") == "false") {
    return absl::InternalError(
        "AuthorizeSecurityGroupIngress: EC2 answered return=false");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<Image>> EC2Client::DescribeImages(
    const DescribeImagesRequest& request) {
  QueryParams params;
  absl::Status valid = CheckNames("DescribeImages", "owner", request.owners);
  if (valid.ok()) {
    valid = CheckNames("DescribeImages", "image id", request.image_ids);
  }
  // Owners, image ids and filters are all optional and narrow the result together. With none of
  // them, the request covers every image the account may use, which is a very large answer.
  if (valid.ok()) valid = AddFilters("DescribeImages", request.filters, params);
  if (!valid.ok()) return valid;
  AddNumbered(params, "ImageId", request.image_ids);
  AddNumbered(params, "Owner", request.owners);
  // EC2 leaves deprecated images of other owners out unless asked. Callers that set this can sort
  // them out later with Image::IsDeprecatedAt.
  if (request.include_deprecated) {
    params.emplace_back("IncludeDeprecated", "true");
  }
  absl::StatusOr<std::string> answer = Call("DescribeImages", params);
  if (!answer.ok()) return answer.status();
  return ParseList<Image>("DescribeImages", *answer, "imagesSet", &ParseImage,
                          nullptr);
}

absl::StatusOr<std::vector<InstanceTypeInfo>> EC2Client::DescribeInstanceTypes(
    const std::vector<std::string>& types, const std::vector<Filter>& filters) {
  // The type names take the place of ids here and become InstanceType.1, InstanceType.2 and so on.
  // Naming none lists all types of the region, which takes several pages.
  absl::StatusOr<QueryParams> base =
      DescribeParams("DescribeInstanceTypes", "InstanceType", types, filters);
  if (!base.ok()) return base.status();
  return CallPages<InstanceTypeInfo>(
      "DescribeInstanceTypes", *base,
      [](absl::string_view xml, std::string* next) {
        return ParseList<InstanceTypeInfo>("DescribeInstanceTypes", xml,
                                           "instanceTypeSet",
                                           &ParseInstanceType, next);
      });
}

absl::StatusOr<std::vector<InstanceTypeOffering>>
EC2Client::DescribeInstanceTypeOfferings(absl::string_view location_type,
                                         const std::vector<Filter>& filters) {
  QueryParams base;
  // Empty means that the parameter is not sent, and EC2 then uses the region. It also decides what
  // the location field of each offering holds: a region, a zone name or a zone id.
  if (!location_type.empty()) {
    if (location_type != "region" && location_type != "availability-zone" &&
        location_type != "availability-zone-id") {
      return absl::InvalidArgumentError(absl::StrCat(
          "DescribeInstanceTypeOfferings: unknown location type \"",
          location_type, "\""));
    }
    base.emplace_back("LocationType", std::string(location_type));
  }
  absl::Status valid =
      AddFilters("DescribeInstanceTypeOfferings", filters, base);
  if (!valid.ok()) return valid;
  return CallPages<InstanceTypeOffering>(
      "DescribeInstanceTypeOfferings", base,
      [](absl::string_view xml, std::string* next) {
        return ParseList<InstanceTypeOffering>("DescribeInstanceTypeOfferings",
                                               xml, "instanceTypeOfferingSet",
                                               &ParseOffering, next);
      });
}

absl::StatusOr<std::vector<SpotPrice>> EC2Client::DescribeSpotPriceHistory(
    const std::vector<std::string>& types, const std::string& availability_zone) {
  // A start time of now asks for the price in effect now: EC2 answers with
  // the last change before it.
  QueryParams base = {
      {"StartTime", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::Now(), absl::UTCTimeZone())},
      {"ProductDescription.1", "Linux/UNIX"}};
  // No types means prices for all of them, and no zone means one row for each zone that has a
  // price.
  for (size_t i = 0; i < types.size(); ++i) {
    base.emplace_back(absl::StrCat("InstanceType.", i + 1), types[i]);
  }
  if (!availability_zone.empty()) base.emplace_back("AvailabilityZone", availability_zone);
  absl::StatusOr<std::vector<SpotPrice>> rows = CallPages<SpotPrice>(
      "DescribeSpotPriceHistory", base, [](absl::string_view xml, std::string* next) {
        return ParseList<SpotPrice>("DescribeSpotPriceHistory", xml, "spotPriceHistorySet",
                                    &ParseSpotPrice, next);
      });
  // Checked before sorting, because reading the list out of a failed StatusOr would end the
  // program or throw.
  if (!rows.ok()) return rows;
  // ISO 8601 in UTC sorts as text.
  std::stable_sort(rows->begin(), rows->end(), [](const SpotPrice& a, const SpotPrice& b) {
    // Greater-than puts the newest price first. The sort is stable, so rows with the same
    // timestamp keep the order in which EC2 sent them.
    return a.timestamp > b.timestamp;
  });
  return rows;
}

}  // namespace tavrin::aws
