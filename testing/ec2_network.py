"""The network state the loopback EC2 endpoint keeps per region (VPCs,
subnets and security groups, shaped as EC2 shows them) and the actions that
read and change it: DescribeVpcs, DescribeSubnets, DescribeSecurityGroups,
CreateSecurityGroup and AuthorizeSecurityGroupIngress.

A region starts as a new AWS account's does: a default VPC (172.31.0.0/16)
with a default subnet in each availability zone (public addresses on launch),
and in every VPC a security group named "default" that admits inbound
traffic only from members of the same group and lets everything out. Ids of
the default resources are derived from the region, so they are the same
after a reset. Rules are kept one source each (as EC2's security group rules
are) and shown grouped into IpPermissions.
"""

import hashlib
import ipaddress
import re
import secrets
from xml.sax.saxutils import escape

from ec2_catalog import availability_zones, zone_id
from ec2_model import (ApiError, check_filters, indexes, invalid_value,
                       missing_parameter, numbered_values, parse_filters,
                       parse_tag_specifications, tags_match, wildcard_match)

OWNER_ID = "123456789012"


def x(text):
    return escape("" if text is None else str(text))


def derived_id(prefix, *parts):
    return prefix + hashlib.sha1("/".join(parts).encode()).hexdigest()[:17]


def new_id(prefix):
    return prefix + secrets.token_hex(9)[:17]


def tag_set_xml(tags):
    if not tags:
        return "<tagSet/>"
    return "<tagSet>%s</tagSet>" % "".join(
        "<item><key>%s</key><value>%s</value></item>" % (x(k), x(v))
        for k, v in tags.items())


def bool_xml(value):
    return "true" if value else "false"


class Vpc:
    def __init__(self, vpc_id, cidr, is_default, tags=None):
        self.id = vpc_id
        self.cidr = cidr
        self.is_default = is_default
        self.tags = dict(tags or {})

    def xml(self):
        return (
            "<item><vpcId>%s</vpcId><ownerId>%s</ownerId>"
            "<state>available</state><cidrBlock>%s</cidrBlock>"
            "<cidrBlockAssociationSet><item><cidrBlock>%s</cidrBlock>"
            "<associationId>%s</associationId><cidrBlockState><state>"
            "associated</state></cidrBlockState></item>"
            "</cidrBlockAssociationSet>"
            "<dhcpOptionsId>dopt-0123456789abcdef0</dhcpOptionsId>"
            "<instanceTenancy>default</instanceTenancy>"
            "<isDefault>%s</isDefault>%s</item>" % (
                x(self.id), OWNER_ID, x(self.cidr), x(self.cidr),
                x(derived_id("vpc-cidr-assoc-", self.id)),
                bool_xml(self.is_default), tag_set_xml(self.tags)))

    def control_view(self):
        return {"vpc_id": self.id, "cidr": self.cidr,
                "is_default": self.is_default, "tags": dict(self.tags)}


class Subnet:
    def __init__(self, subnet_id, vpc_id, az, cidr, default_for_az,
                 map_public_ip, tags=None):
        self.id = subnet_id
        self.vpc_id = vpc_id
        self.az = az
        self.cidr = cidr
        self.default_for_az = default_for_az
        self.map_public_ip = map_public_ip
        self.tags = dict(tags or {})

    def xml(self, region):
        size = ipaddress.ip_network(self.cidr).num_addresses
        return (
            "<item><subnetId>%s</subnetId>"
            "<subnetArn>arn:aws:ec2:%s:%s:subnet/%s</subnetArn>"
            "<state>available</state><ownerId>%s</ownerId>"
            "<vpcId>%s</vpcId><cidrBlock>%s</cidrBlock>"
            "<ipv6CidrBlockAssociationSet/>"
            "<availableIpAddressCount>%d</availableIpAddressCount>"
            "<availabilityZone>%s</availabilityZone>"
            "<availabilityZoneId>%s</availabilityZoneId>"
            "<defaultForAz>%s</defaultForAz>"
            "<mapPublicIpOnLaunch>%s</mapPublicIpOnLaunch>"
            "<assignIpv6AddressOnCreation>false</assignIpv6AddressOnCreation>"
            "%s</item>" % (
                x(self.id), x(region), OWNER_ID, x(self.id), OWNER_ID,
                x(self.vpc_id), x(self.cidr), max(size - 5, 0), x(self.az),
                x(zone_id(region, self.az)), bool_xml(self.default_for_az),
                bool_xml(self.map_public_ip), tag_set_xml(self.tags)))

    def control_view(self):
        return {"subnet_id": self.id, "vpc_id": self.vpc_id,
                "availability_zone": self.az, "cidr": self.cidr,
                "default_for_az": self.default_for_az,
                "map_public_ip_on_launch": self.map_public_ip,
                "tags": dict(self.tags)}


class Rule:
    """One inbound or outbound rule with one source (or destination)."""

    def __init__(self, protocol, from_port, to_port, cidr=None,
                 group_id=None, description=None):
        self.id = new_id("sgr-")
        self.protocol = protocol  # "tcp", "udp", "icmp" or "-1" (all)
        self.from_port = from_port  # None for "-1"
        self.to_port = to_port
        self.cidr = cidr
        self.group_id = group_id
        self.description = description

    def key(self):
        return (self.protocol, self.from_port, self.to_port, self.cidr,
                self.group_id)

    def peer_text(self):
        """The rule as EC2 names it in InvalidPermission.Duplicate."""
        peer = self.cidr or self.group_id
        if self.protocol == "-1":
            return "peer: %s, ALL, ALLOW" % peer
        return "peer: %s, %s, from port: %s, to port: %s, ALLOW" % (
            peer, self.protocol.upper(), self.from_port, self.to_port)

    def admits(self, protocol, port, address):
        """Whether this rule lets `protocol` traffic to `port` in from
        `address` (members of a source group never include the caller)."""
        if self.cidr is None:
            return False
        if self.protocol not in ("-1", protocol):
            return False
        if self.protocol != "-1" and not (
                self.from_port <= port <= self.to_port):
            return False
        return ipaddress.ip_address(address) in ipaddress.ip_network(
            self.cidr)

    def control_view(self):
        return {"rule_id": self.id, "protocol": self.protocol,
                "from_port": self.from_port, "to_port": self.to_port,
                "cidr": self.cidr, "group_id": self.group_id,
                "description": self.description}


def permissions_xml(rules):
    """Rules grouped by (protocol, ports) into an IpPermissions list."""
    grouped = {}
    for rule in rules:
        grouped.setdefault((rule.protocol, rule.from_port, rule.to_port),
                           []).append(rule)
    items = []
    for (protocol, from_port, to_port), members in grouped.items():
        ports = ""
        if from_port is not None:
            ports = "<fromPort>%d</fromPort><toPort>%d</toPort>" % (
                from_port, to_port)
        groups = "".join(
            "<item><userId>%s</userId><groupId>%s</groupId>%s</item>" % (
                OWNER_ID, x(r.group_id),
                "<description>%s</description>" % x(r.description)
                if r.description else "")
            for r in members if r.group_id)
        ranges = "".join(
            "<item><cidrIp>%s</cidrIp>%s</item>" % (
                x(r.cidr), "<description>%s</description>" % x(
                    r.description) if r.description else "")
            for r in members if r.cidr)
        items.append(
            "<item><ipProtocol>%s</ipProtocol>%s<groups>%s</groups>"
            "<ipRanges>%s</ipRanges><ipv6Ranges/><prefixListIds/></item>" % (
                x(protocol), ports, groups, ranges))
    return "".join(items)


class SecurityGroup:
    def __init__(self, group_id, name, description, vpc_id, tags=None):
        self.id = group_id
        self.name = name
        self.description = description
        self.vpc_id = vpc_id
        self.ingress = []
        self.egress = [Rule("-1", None, None, cidr="0.0.0.0/0")]
        self.tags = dict(tags or {})

    def admits(self, protocol, port, address):
        return any(r.admits(protocol, port, address) for r in self.ingress)

    def xml(self):
        return (
            "<item><ownerId>%s</ownerId><groupId>%s</groupId>"
            "<groupName>%s</groupName><groupDescription>%s</groupDescription>"
            "<vpcId>%s</vpcId><ipPermissions>%s</ipPermissions>"
            "<ipPermissionsEgress>%s</ipPermissionsEgress>%s</item>" % (
                OWNER_ID, x(self.id), x(self.name), x(self.description),
                x(self.vpc_id), permissions_xml(self.ingress),
                permissions_xml(self.egress), tag_set_xml(self.tags)))

    def control_view(self):
        return {"group_id": self.id, "group_name": self.name,
                "description": self.description, "vpc_id": self.vpc_id,
                "ingress": [r.control_view() for r in self.ingress],
                "tags": dict(self.tags)}


class Network:
    """VPCs, subnets and security groups of one region."""

    def __init__(self, region):
        self.region = region
        self.reset()

    def reset(self):
        self.vpcs = {}
        self.subnets = {}
        self.groups = {}
        self.add_default_vpc()

    def add_default_vpc(self):
        vpc_id = derived_id("vpc-", self.region, "default")
        if vpc_id in self.vpcs:
            return self.vpcs[vpc_id]
        vpc = self.vpcs[vpc_id] = Vpc(vpc_id, "172.31.0.0/16", True)
        self.add_default_group(vpc)
        for n, az in enumerate(availability_zones(self.region)):
            subnet_id = derived_id("subnet-", self.region, az, "default")
            self.subnets[subnet_id] = Subnet(
                subnet_id, vpc_id, az, "172.31.%d.0/20" % (16 * n), True,
                True)
        return vpc

    def remove_vpc(self, vpc_id):
        """Removes a VPC with its subnets and groups (instances in it are
        the caller's concern)."""
        self.vpcs.pop(vpc_id, None)
        for sid in [s for s, v in self.subnets.items()
                    if v.vpc_id == vpc_id]:
            del self.subnets[sid]
        for gid in [g for g, v in self.groups.items()
                    if v.vpc_id == vpc_id]:
            del self.groups[gid]

    def add_vpc(self, cidr, tags=None):
        vpc = Vpc(new_id("vpc-"), cidr, False, tags)
        self.vpcs[vpc.id] = vpc
        self.add_default_group(vpc)
        return vpc

    def add_default_group(self, vpc):
        group = SecurityGroup(derived_id("sg-", self.region, vpc.id),
                              "default", "default VPC security group",
                              vpc.id)
        group.ingress.append(Rule("-1", None, None, group_id=group.id))
        self.groups[group.id] = group
        return group

    def add_subnet(self, vpc_id, az, cidr, map_public_ip, tags=None):
        subnet = Subnet(new_id("subnet-"), vpc_id, az, cidr, False,
                        map_public_ip, tags)
        self.subnets[subnet.id] = subnet
        return subnet

    def default_vpc(self):
        for vpc in self.vpcs.values():
            if vpc.is_default:
                return vpc
        return None

    def default_subnet(self, az=None):
        vpc = self.default_vpc()
        if vpc is None:
            return None
        for subnet in self.subnets.values():
            if (subnet.vpc_id == vpc.id and subnet.default_for_az and
                    (az is None or subnet.az == az)):
                return subnet
        return None

    def group_named(self, vpc_id, name):
        for group in self.groups.values():
            if group.vpc_id == vpc_id and group.name == name:
                return group
        return None

    def admits(self, group_ids, protocol, port, address):
        return any(self.groups[g].admits(protocol, port, address)
                   for g in group_ids if g in self.groups)

    def control_view(self):
        return {
            "vpcs": [v.control_view() for v in self.vpcs.values()],
            "subnets": [s.control_view() for s in self.subnets.values()],
            "security_groups": [g.control_view()
                                for g in self.groups.values()],
        }


# ------------------------------------------------------------------ actions

GROUP_ID_RE = re.compile(r"^sg-[0-9a-f]{8,17}$")
PROTOCOLS = {"tcp": "tcp", "6": "tcp", "udp": "udp", "17": "udp",
             "icmp": "icmp", "1": "icmp", "-1": "-1", "all": "-1"}


def vpc_not_found(vpc_id):
    return ApiError(400, "InvalidVpcID.NotFound",
                    "The vpc ID '%s' does not exist" % vpc_id)


def no_default_vpc():
    return ApiError(400, "VPCIdNotSpecified", "No default VPC for this user")


def group_not_found(group_id):
    return ApiError(400, "InvalidGroup.NotFound",
                    "The security group '%s' does not exist" % group_id)


def bool_text(value):
    return "true" if value else "false"


def select(items, filters, fields):
    """The items every filter selects; `fields(item)` maps filter names to
    the item's values (a list matches when any element does)."""
    chosen = []
    for item in items:
        values = fields(item)
        ok = True
        for name, wanted in filters:
            by_tag = tags_match(item.tags, name, wanted)
            if by_tag is not None:
                ok = by_tag
            else:
                have = values.get(name)
                have = have if isinstance(have, list) else [have]
                ok = any(wildcard_match(h, wanted) for h in have)
            if not ok:
                break
        if ok:
            chosen.append(item)
    return chosen


def by_ids(table, ids, not_found):
    """The items of `table` named by `ids` (all when none is named); an
    unknown id raises not_found(id)."""
    for item_id in ids:
        if item_id not in table:
            raise not_found(item_id)
    return [table[i] for i in dict.fromkeys(ids)] if ids else list(
        table.values())


def subnet_not_found(subnet_id):
    return ApiError(400, "InvalidSubnetID.NotFound",
                    "The subnet ID '%s' does not exist" % subnet_id)


VPC_FILTERS = ("vpc-id", "is-default", "state", "cidr", "owner-id",
               "cidr-block-association.cidr-block", "dhcp-options-id")


def describe_vpcs(net, params):
    filters = parse_filters(params)
    check_filters(filters, VPC_FILTERS)
    vpcs = by_ids(net.vpcs, numbered_values(params, "VpcId"), vpc_not_found)
    vpcs = select(vpcs, filters, lambda v: {
        "vpc-id": v.id, "is-default": bool_text(v.is_default),
        "state": "available", "cidr": v.cidr, "owner-id": OWNER_ID,
        "cidr-block-association.cidr-block": v.cidr,
        "dhcp-options-id": "dopt-0123456789abcdef0"})
    return "DescribeVpcsResponse", "<vpcSet>%s</vpcSet>" % "".join(
        v.xml() for v in vpcs)


SUBNET_FILTERS = ("subnet-id", "vpc-id", "availability-zone",
                  "availability-zone-id", "default-for-az", "state",
                  "cidr-block", "map-public-ip-on-launch", "owner-id")


def describe_subnets(net, params):
    filters = parse_filters(params)
    check_filters(filters, SUBNET_FILTERS)
    subnets = by_ids(net.subnets, numbered_values(params, "SubnetId"),
                     subnet_not_found)
    subnets = select(subnets, filters, lambda s: {
        "subnet-id": s.id, "vpc-id": s.vpc_id, "availability-zone": s.az,
        "availability-zone-id": zone_id(net.region, s.az),
        "default-for-az": bool_text(s.default_for_az), "state": "available",
        "cidr-block": s.cidr,
        "map-public-ip-on-launch": bool_text(s.map_public_ip),
        "owner-id": OWNER_ID})
    return "DescribeSubnetsResponse", "<subnetSet>%s</subnetSet>" % "".join(
        s.xml(net.region) for s in subnets)


GROUP_FILTERS = ("group-id", "group-name", "vpc-id", "description",
                 "owner-id", "ip-permission.cidr", "ip-permission.from-port",
                 "ip-permission.to-port", "ip-permission.protocol",
                 "ip-permission.group-id")


def check_group_id(group_id):
    if not GROUP_ID_RE.match(group_id):
        raise ApiError(400, "InvalidGroupId.Malformed",
                       'Invalid id: "%s" (expecting "sg-...")' % group_id)


def group_by_name_in_default_vpc(net, name):
    vpc = net.default_vpc()
    if vpc is None:
        raise no_default_vpc()
    group = net.group_named(vpc.id, name)
    if group is None:
        raise ApiError(400, "InvalidGroup.NotFound",
                       "The security group '%s' does not exist in default "
                       "VPC '%s'" % (name, vpc.id))
    return group


def describe_security_groups(net, params):
    ids = numbered_values(params, "GroupId")
    names = numbered_values(params, "GroupName")
    filters = parse_filters(params)
    check_filters(filters, GROUP_FILTERS)
    chosen = []
    for group_id in ids:
        check_group_id(group_id)
        if group_id not in net.groups:
            raise group_not_found(group_id)
        chosen.append(net.groups[group_id])
    for name in names:
        chosen.append(group_by_name_in_default_vpc(net, name))
    if not ids and not names:
        chosen = list(net.groups.values())
    chosen = list({g.id: g for g in chosen}.values())

    def fields(g):
        return {
            "group-id": g.id, "group-name": g.name, "vpc-id": g.vpc_id,
            "description": g.description, "owner-id": OWNER_ID,
            "ip-permission.cidr": [r.cidr for r in g.ingress if r.cidr],
            "ip-permission.from-port": [str(r.from_port) for r in g.ingress
                                        if r.from_port is not None],
            "ip-permission.to-port": [str(r.to_port) for r in g.ingress
                                      if r.to_port is not None],
            "ip-permission.protocol": [r.protocol for r in g.ingress],
            "ip-permission.group-id": [r.group_id for r in g.ingress
                                       if r.group_id],
        }

    chosen = select(chosen, filters, fields)
    return ("DescribeSecurityGroupsResponse",
            "<securityGroupInfo>%s</securityGroupInfo>" % "".join(
                g.xml() for g in chosen))


def create_security_group(net, params):
    name = params.get("GroupName")
    if name is None:
        raise missing_parameter("GroupName")
    description = params.get("GroupDescription")
    if description is None:
        raise missing_parameter("GroupDescription")
    if not name or len(name) > 255:
        raise invalid_value("Group name must be 1 to 255 characters")
    if name.lower().startswith("sg-"):
        raise invalid_value("Group names may not be in the format sg-*")
    if len(description) > 255:
        raise invalid_value("Group description must be at most 255 "
                            "characters")
    tags = parse_tag_specifications(params, ("security-group",)).get(
        "security-group", {})
    vpc_id = params.get("VpcId")
    if vpc_id is None:
        vpc = net.default_vpc()
        if vpc is None:
            raise no_default_vpc()
        vpc_id = vpc.id
    elif vpc_id not in net.vpcs:
        raise vpc_not_found(vpc_id)
    if name == "default":
        raise ApiError(400, "InvalidGroup.Reserved",
                       "The security group 'default' is reserved")
    if net.group_named(vpc_id, name) is not None:
        raise ApiError(400, "InvalidGroup.Duplicate",
                       "The security group '%s' already exists for VPC "
                       "'%s'" % (name, vpc_id))
    group = SecurityGroup(new_id("sg-"), name, description, vpc_id, tags)
    net.groups[group.id] = group
    return "CreateSecurityGroupResponse", (
        "<return>true</return><groupId>%s</groupId>%s" % (
            x(group.id), tag_set_xml(tags)))


def parse_port(params, key, required):
    value = params.get(key)
    if value is None:
        if required:
            raise invalid_value("Invalid value for portRange. Must specify "
                                "both from and to ports with TCP/UDP.")
        return None
    return int(value)


def permission_rules(net, protocol, from_port, to_port, cidrs, groups):
    """Rules of one permission: (cidr, description) and (group id,
    description) sources."""
    canonical = PROTOCOLS.get(str(protocol).lower())
    if canonical is None:
        raise invalid_value("Invalid value '%s' for IP protocol. Unknown "
                            "protocol." % protocol)
    if canonical in ("tcp", "udp"):
        if from_port is None or to_port is None:
            raise invalid_value("Invalid value for portRange. Must specify "
                                "both from and to ports with TCP/UDP.")
        if not (0 <= from_port <= to_port <= 65535):
            raise invalid_value("Invalid TCP/UDP port range %s-%s" % (
                from_port, to_port))
    elif canonical == "icmp":
        from_port = -1 if from_port is None else from_port
        to_port = -1 if to_port is None else to_port
    else:
        from_port = to_port = None
    if not cidrs and not groups:
        raise invalid_value("A permission must name a source: an IP range "
                            "or a security group")
    rules = []
    for cidr, description in cidrs:
        if "/" not in cidr:
            raise invalid_value("CIDR block %s is malformed" % cidr)
        try:
            network = ipaddress.ip_network(cidr, strict=True)
        except ValueError:
            raise invalid_value("CIDR block %s is malformed" % cidr)
        if network.version != 4:
            raise invalid_value("CIDR block %s is malformed" % cidr)
        rules.append(Rule(canonical, from_port, to_port, cidr=cidr,
                          description=description))
    for group_id, description in groups:
        check_group_id(group_id)
        if group_id not in net.groups:
            raise group_not_found(group_id)
        rules.append(Rule(canonical, from_port, to_port, group_id=group_id,
                          description=description))
    return rules


def authorize_security_group_ingress(net, params):
    group_id = params.get("GroupId")
    if group_id is not None:
        check_group_id(group_id)
        group = net.groups.get(group_id)
        if group is None:
            raise group_not_found(group_id)
    elif params.get("GroupName") is not None:
        group = group_by_name_in_default_vpc(net, params["GroupName"])
    else:
        raise ApiError(400, "MissingParameter",
                       "The request must contain the parameter groupName or "
                       "groupId")
    parse_tag_specifications(params, ("security-group-rule",))

    rules = []
    for n in indexes(params, r"^IpPermissions\.(\d+)\."):
        base = "IpPermissions.%d." % n
        protocol = params.get(base + "IpProtocol")
        if protocol is None:
            raise missing_parameter(base + "IpProtocol")
        if any(k.startswith(base + "Ipv6Ranges.") or
               k.startswith(base + "PrefixListIds.") for k in params):
            raise invalid_value("IPv6 ranges and prefix lists are not "
                                "served by this endpoint")
        cidrs = [(params["%sIpRanges.%d.CidrIp" % (base, m)],
                  params.get("%sIpRanges.%d.Description" % (base, m)))
                 for m in indexes(params, r"^%sIpRanges\.(\d+)\.CidrIp$" %
                                  re.escape(base))]
        groups = [(params["%sGroups.%d.GroupId" % (base, m)],
                   params.get("%sGroups.%d.Description" % (base, m)))
                  for m in indexes(params, r"^%sGroups\.(\d+)\.GroupId$" %
                                   re.escape(base))]
        rules += permission_rules(
            net, protocol, parse_port(params, base + "FromPort", False),
            parse_port(params, base + "ToPort", False), cidrs, groups)
    # The older flat form: one protocol, port range and source.
    if params.get("IpProtocol") is not None:
        cidrs = ([(params["CidrIp"], None)] if "CidrIp" in params else [])
        groups = []
        if params.get("SourceSecurityGroupName") is not None:
            source = net.group_named(group.vpc_id,
                                     params["SourceSecurityGroupName"])
            if source is None:
                raise group_not_found(params["SourceSecurityGroupName"])
            groups.append((source.id, None))
        rules += permission_rules(
            net, params["IpProtocol"],
            parse_port(params, "FromPort", False),
            parse_port(params, "ToPort", False), cidrs, groups)
    if not rules:
        raise missing_parameter("IpPermissions")

    keys = [r.key() for r in rules]
    if len(set(keys)) != len(keys):
        raise invalid_value("The same permission must not appear multiple "
                            "times")
    existing = {r.key() for r in group.ingress}
    for rule in rules:
        if rule.key() in existing:
            raise ApiError(400, "InvalidPermission.Duplicate",
                           'the specified rule "%s" already exists' %
                           rule.peer_text())
    group.ingress += rules
    items = []
    for rule in rules:
        ports = ""
        if rule.from_port is not None:
            ports = "<fromPort>%d</fromPort><toPort>%d</toPort>" % (
                rule.from_port, rule.to_port)
        source = ("<cidrIpv4>%s</cidrIpv4>" % x(rule.cidr) if rule.cidr else
                  "<referencedGroupInfo><groupId>%s</groupId><userId>%s"
                  "</userId></referencedGroupInfo>" % (x(rule.group_id),
                                                       OWNER_ID))
        items.append(
            "<item><securityGroupRuleId>%s</securityGroupRuleId>"
            "<groupId>%s</groupId><groupOwnerId>%s</groupOwnerId>"
            "<isEgress>false</isEgress><ipProtocol>%s</ipProtocol>%s%s%s"
            "</item>" % (x(rule.id), x(group.id), OWNER_ID, x(rule.protocol),
                         ports, source,
                         "<description>%s</description>" % x(
                             rule.description) if rule.description else ""))
    return "AuthorizeSecurityGroupIngressResponse", (
        "<return>true</return><securityGroupRuleSet>%s"
        "</securityGroupRuleSet>" % "".join(items))
