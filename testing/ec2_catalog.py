"""What the loopback EC2 endpoint offers in every region (a small catalog of
Canonical's Ubuntu server images and of instance types) and the actions that
describe it: DescribeImages, DescribeInstanceTypes and
DescribeInstanceTypeOfferings.

The images follow Canonical's real naming and ownership (owner 099720109477,
"ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-<arch>-server-YYYYMMDD" and, from
24.04, "ubuntu/images/hvm-ssd-gp3/ubuntu-noble-24.04-<arch>-server-YYYYMMDD"),
with both architectures and several serials, one of them deprecated. Beside
them sit images a careless lookup would pick by mistake: a newer one still
pending, Canonical's Pro and minimal variants (other name prefixes), and a
look-alike from another owner. Creation dates are fixed relative to the
endpoint's start, so "newest" and "deprecated" mean the same whatever the
date the tests run on. Image ids are derived from the region and name, as
each region has its own copy of an image with its own id.
"""

import datetime
import hashlib
import re
from xml.sax.saxutils import escape

from ec2_model import (ApiError, check_filters, invalid_value, is_true,
                       numbered_values, parse_filters, tags_match,
                       wildcard_match)

CANONICAL = "099720109477"
# The account that publishes AWS's Deep Learning AMIs (alias "amazon"), and
# their names' fixed part before " (Ubuntu 22.04) YYYYMMDD".
AMAZON = "898082745236"
DLAMI_PREFIX_X86 = "Deep Learning Base OSS Nvidia Driver GPU AMI"
DLAMI_PREFIX_ARM = "Deep Learning ARM64 Base OSS Nvidia Driver GPU AMI"
# A look-alike publisher: same names, another account.
OTHER_OWNER = "679593333241"

# The image the design pins: it exists in us-west-2 only.
FIXED_IMAGE_ID = "ami-0828a1066dc750737"
FIXED_IMAGE_REGION = "us-west-2"

ROOT_DEVICE = "/dev/sda1"


def _hash_id(prefix, *parts):
    digest = hashlib.sha1("/".join(parts).encode()).hexdigest()
    return prefix + digest[:17]


def format_time(when):
    return when.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def make_image(region, name, created, owner=CANONICAL, arch="x86_64",
               state="available", deprecated_at=None, volume_type="gp2",
               image_id=None, description=None, size=8):
    image_id = image_id or _hash_id("ami-", region, owner, name)
    return {
        "image_id": image_id,
        "name": name,
        "owner_id": owner,
        "owner_alias": None,
        "state": state,
        "architecture": arch,
        "creation_date": format_time(created),
        "deprecation_time": (format_time(deprecated_at) if deprecated_at
                             else None),
        "description": description or name.rsplit("/", 1)[-1],
        "root_device_name": ROOT_DEVICE,
        "root_device_type": "ebs",
        "virtualization_type": "hvm",
        "public": True,
        "snapshot_id": _hash_id("snap-", region, owner, name),
        "volume_size": size,
        "volume_type": volume_type,
    }


def _server_name(release, arch, serial):
    codename, version, store = {
        "22.04": ("jammy", "22.04", "hvm-ssd"),
        "24.04": ("noble", "24.04", "hvm-ssd-gp3"),
    }[release]
    deb_arch = "amd64" if arch == "x86_64" else "arm64"
    return "ubuntu/images/%s/ubuntu-%s-%s-%s-server-%s" % (
        store, codename, version, deb_arch, serial)


def region_images(region, now):
    """The images of `region` as dicts (see _image), `now` being the
    endpoint's start time (UTC)."""
    def day(days_ago):
        when = now - datetime.timedelta(days=days_ago)
        return when.replace(hour=12, minute=0, second=0, microsecond=0)

    images = []
    for arch in ("x86_64", "arm64"):
        # 22.04: three current serials and a deprecated one.
        for days_ago in (400, 200, 30):
            created = day(days_ago)
            images.append(make_image(
                region, _server_name("22.04", arch, created.strftime("%Y%m%d")),
                created, arch=arch,
                deprecated_at=created + datetime.timedelta(days=730)))
        old = day(900)
        images.append(make_image(
            region, _server_name("22.04", arch, old.strftime("%Y%m%d")), old,
            arch=arch, deprecated_at=old + datetime.timedelta(days=730)))
        # 24.04: two current serials.
        for days_ago in (120, 20):
            created = day(days_ago)
            images.append(make_image(
                region, _server_name("24.04", arch, created.strftime("%Y%m%d")),
                created, arch=arch, volume_type="gp3",
                deprecated_at=created + datetime.timedelta(days=730)))
    # Traps for a lookup that leaves out a filter. Each is newer than every
    # good image of its release and architecture.
    newest = day(2)
    serial = newest.strftime("%Y%m%d")
    images.append(make_image(region, _server_name("22.04", "x86_64", serial) +
                         ".1", newest, state="pending"))
    images.append(make_image(region, _server_name("22.04", "x86_64", serial),
                         newest, owner=OTHER_OWNER,
                         description="not Canonical's"))
    images.append(make_image(
        region, "ubuntu-pro-server/images/hvm-ssd/"
        "ubuntu-jammy-22.04-amd64-pro-server-" + serial, newest))
    images.append(make_image(
        region, "ubuntu-minimal/images/hvm-ssd/"
        "ubuntu-jammy-22.04-amd64-minimal-" + serial, newest))
    # AWS's Deep Learning Base GPU images (NVIDIA driver, CUDA), owned by
    # Amazon's account under the "amazon" alias, two serials per
    # architecture, and a look-alike from another owner.
    for arch, prefix in (("x86_64", DLAMI_PREFIX_X86),
                         ("arm64", DLAMI_PREFIX_ARM)):
        for days_ago in (60, 10):
            created = day(days_ago)
            image = make_image(
                region, "%s (Ubuntu 22.04) %s" % (
                    prefix, created.strftime("%Y%m%d")),
                created, owner=AMAZON, arch=arch, volume_type="gp3", size=75,
                description="Supported EC2 instances: G4dn, G5, G6 and more")
            image["owner_alias"] = "amazon"
            images.append(image)
    images.append(make_image(
        region, "%s (Ubuntu 22.04) %s" % (DLAMI_PREFIX_X86, serial), newest,
        owner=OTHER_OWNER, description="not Amazon's"))
    if region == FIXED_IMAGE_REGION:
        pinned = datetime.datetime(2023, 5, 16, 12, 0, 0,
                                   tzinfo=datetime.timezone.utc)
        images.append(make_image(
            region, _server_name("22.04", "x86_64", "20230516"), pinned,
            image_id=FIXED_IMAGE_ID))
    return images


# Instance types: (name, architectures, vCPUs, memory MiB, current
# generation, free tier). Graviton families (arm64) end their family part
# in "g" after the generation digit; g4dn is an x86 GPU family.
INSTANCE_TYPES = [
    ("m1.small", ["x86_64", "i386"], 1, 1740, False, False),
    ("t2.micro", ["x86_64", "i386"], 1, 1024, True, True),
    ("t3.micro", ["x86_64"], 2, 1024, True, True),
    ("t3.small", ["x86_64"], 2, 2048, True, False),
    ("t3.large", ["x86_64"], 2, 8192, True, False),
    ("m5.large", ["x86_64"], 2, 8192, True, False),
    ("c5.large", ["x86_64"], 2, 4096, True, False),
    ("g4dn.xlarge", ["x86_64"], 4, 16384, True, False),
    ("g5.xlarge", ["x86_64"], 4, 16384, True, False),
    ("g6.xlarge", ["x86_64"], 4, 16384, True, False),
    ("c5.xlarge", ["x86_64"], 4, 8192, True, False),
    ("m5.xlarge", ["x86_64"], 4, 16384, True, False),
    ("t4g.micro", ["arm64"], 2, 1024, True, True),
    ("t4g.small", ["arm64"], 2, 2048, True, False),
    ("m7g.large", ["arm64"], 2, 8192, True, False),
    ("c7g.large", ["arm64"], 2, 4096, True, False),
]


# GPU types' accelerators: (model, maker, count, MiB of memory each).
GPUS = {
    "g4dn.xlarge": ("T4", "NVIDIA", 1, 16384),
    "g5.xlarge": ("A10G", "NVIDIA", 1, 24576),
    "g6.xlarge": ("L4", "NVIDIA", 1, 22888),
}


def instance_type(name):
    for entry in INSTANCE_TYPES:
        if entry[0] == name:
            return {
                "gpus": GPUS.get(entry[0]),
                "instance_type": entry[0],
                "architectures": entry[1],
                "vcpus": entry[2],
                "memory_mib": entry[3],
                "current_generation": entry[4],
                "free_tier": entry[5],
                "burstable": entry[0].startswith("t"),
            }
    return None


def availability_zones(region):
    return [region + suffix for suffix in ("a", "b", "c")]


def zone_id(region, az):
    """An availability zone id in EC2's style (usw2-az1)."""
    parts = region.split("-")
    words = {"northeast": "ne", "southeast": "se", "northwest": "nw",
             "southwest": "sw", "north": "n", "south": "s", "east": "e",
             "west": "w", "central": "c"}
    short = parts[0] + "".join(words.get(p, p[0]) for p in parts[1:-1]) + \
        parts[-1]
    return "%s-az%d" % (short, ord(az[-1]) - ord("a") + 1)


# ------------------------------------------------------------------ actions

IMAGE_ID_RE = re.compile(r"^ami-[0-9a-f]{8,17}$")
OWNER_ID = "123456789012"
OWNER_ALIASES = {"amazon", "aws-marketplace", "aws-backup-vault"}


def x(text):
    return escape("" if text is None else str(text))


def parse_time(iso):
    return datetime.datetime.strptime(
        iso, "%Y-%m-%dT%H:%M:%S.000Z").replace(tzinfo=datetime.timezone.utc)


def is_deprecated(image, now):
    return (image["deprecation_time"] is not None and
            parse_time(image["deprecation_time"]) <= now)


def image_not_found(ids):
    if len(ids) == 1:
        return ApiError(400, "InvalidAMIID.NotFound",
                        "The image id '[%s]' does not exist" % ids[0])
    return ApiError(400, "InvalidAMIID.NotFound",
                    "The image ids '[%s]' do not exist" % ", ".join(ids))


def check_image_id(image_id):
    if not IMAGE_ID_RE.match(image_id):
        raise ApiError(400, "InvalidAMIID.Malformed",
                       'Invalid id: "%s" (expecting "ami-...")' % image_id)


def owner_matches(image, owner):
    if owner == "self":
        return image["owner_id"] == OWNER_ID
    return owner in (image["owner_id"], image["owner_alias"])


IMAGE_FILTERS = ("name", "architecture", "state", "owner-id", "owner-alias",
                 "image-id", "image-type", "is-public", "root-device-name",
                 "root-device-type", "virtualization-type", "description",
                 "creation-date", "hypervisor",
                 "block-device-mapping.volume-type",
                 "block-device-mapping.volume-size")


def image_fields(image):
    return {
        "name": image["name"], "architecture": image["architecture"],
        "state": image["state"], "owner-id": image["owner_id"],
        "owner-alias": image["owner_alias"], "image-id": image["image_id"],
        "image-type": "machine", "is-public": "true" if image["public"]
        else "false", "root-device-name": image["root_device_name"],
        "root-device-type": image["root_device_type"],
        "virtualization-type": image["virtualization_type"],
        "description": image["description"],
        "creation-date": image["creation_date"], "hypervisor": "xen",
        "block-device-mapping.volume-type": image["volume_type"],
        "block-device-mapping.volume-size": str(image["volume_size"]),
    }


def image_xml(image):
    deprecation = ("<deprecationTime>%s</deprecationTime>" %
                   image["deprecation_time"] if image["deprecation_time"]
                   else "")
    alias = ("<imageOwnerAlias>%s</imageOwnerAlias>" % x(image["owner_alias"])
             if image["owner_alias"] else "")
    return (
        "<item><imageId>%s</imageId><imageLocation>%s/%s</imageLocation>"
        "<imageState>%s</imageState><imageOwnerId>%s</imageOwnerId>"
        "<creationDate>%s</creationDate><isPublic>%s</isPublic>"
        "<architecture>%s</architecture><imageType>machine</imageType>%s"
        "<name>%s</name><description>%s</description>"
        "<rootDeviceType>%s</rootDeviceType>"
        "<rootDeviceName>%s</rootDeviceName><blockDeviceMapping>"
        "<item><deviceName>%s</deviceName><ebs><snapshotId>%s</snapshotId>"
        "<volumeSize>%d</volumeSize><deleteOnTermination>true"
        "</deleteOnTermination><volumeType>%s</volumeType>"
        "<encrypted>false</encrypted></ebs></item>"
        "<item><deviceName>/dev/sdb</deviceName>"
        "<virtualName>ephemeral0</virtualName></item>"
        "<item><deviceName>/dev/sdc</deviceName>"
        "<virtualName>ephemeral1</virtualName></item>"
        "</blockDeviceMapping><virtualizationType>%s</virtualizationType>"
        "<tagSet/><hypervisor>xen</hypervisor><enaSupport>true</enaSupport>"
        "<sriovNetSupport>simple</sriovNetSupport>"
        "<bootMode>uefi-preferred</bootMode>"
        "<platformDetails>Linux/UNIX</platformDetails>"
        "<usageOperation>RunInstances</usageOperation>%s</item>" % (
            x(image["image_id"]), x(image["owner_id"]), x(image["name"]),
            x(image["state"]), x(image["owner_id"]),
            x(image["creation_date"]),
            "true" if image["public"] else "false",
            x(image["architecture"]), alias, x(image["name"]),
            x(image["description"]), x(image["root_device_type"]),
            x(image["root_device_name"]), x(image["root_device_name"]),
            x(image["snapshot_id"]), image["volume_size"],
            x(image["volume_type"]), x(image["virtualization_type"]),
            deprecation))


def describe_images(images, params, now):
    """`images`: image id -> image dict of the region."""
    ids = numbered_values(params, "ImageId")
    owners = numbered_values(params, "Owner")
    filters = parse_filters(params)
    check_filters(filters, IMAGE_FILTERS)
    for image_id in ids:
        check_image_id(image_id)
    missing = [i for i in ids if i not in images]
    if missing:
        raise image_not_found(missing)
    for owner in owners:
        if not (owner in OWNER_ALIASES or owner == "self" or
                re.match(r"^\d{12}$", owner)):
            raise invalid_value("Invalid owner '%s'" % owner)
    include_deprecated = is_true(params, "IncludeDeprecated")
    chosen = [images[i] for i in dict.fromkeys(ids)] if ids else list(
        images.values())
    result = []
    for image in chosen:
        # Deprecated images are hidden from listings, not from their owner
        # or from a lookup by id.
        if (not ids and not include_deprecated and is_deprecated(image, now)
                and image["owner_id"] != OWNER_ID):
            continue
        if owners and not any(owner_matches(image, o) for o in owners):
            continue
        fields = image_fields(image)
        if all(wildcard_match(fields.get(name), values)
               if not name.startswith("tag:") else
               tags_match({}, name, values) for name, values in filters):
            result.append(image)
    return "DescribeImagesResponse", "<imagesSet>%s</imagesSet>" % "".join(
        image_xml(i) for i in result)


TYPE_FILTERS = ("instance-type", "processor-info.supported-architecture",
                "current-generation", "free-tier-eligible",
                "vcpu-info.default-vcpus", "memory-info.size-in-mib",
                "burstable-performance-supported",
                "supported-usage-class")


def instance_type_xml(info):
    return (
        "<item><instanceType>%s</instanceType>"
        "<currentGeneration>%s</currentGeneration>"
        "<freeTierEligible>%s</freeTierEligible>"
        "<supportedUsageClasses><item>on-demand</item><item>spot</item>"
        "</supportedUsageClasses>"
        "<supportedRootDeviceTypes><item>ebs</item>"
        "</supportedRootDeviceTypes>"
        "<supportedVirtualizationTypes><item>hvm</item>"
        "</supportedVirtualizationTypes><bareMetal>false</bareMetal>"
        "<hypervisor>%s</hypervisor><processorInfo><supportedArchitectures>"
        "%s</supportedArchitectures></processorInfo>"
        "<vCpuInfo><defaultVCpus>%d</defaultVCpus></vCpuInfo>"
        "<memoryInfo><sizeInMiB>%d</sizeInMiB></memoryInfo>"
        "<instanceStorageSupported>false</instanceStorageSupported>"
        "<burstablePerformanceSupported>%s</burstablePerformanceSupported>"
        "%s</item>" % (
            x(info["instance_type"]),
            "true" if info["current_generation"] else "false",
            "true" if info["free_tier"] else "false",
            "xen" if info["instance_type"].startswith(("t2.", "m1."))
            else "nitro",
            "".join("<item>%s</item>" % a for a in info["architectures"]),
            info["vcpus"], info["memory_mib"],
            "true" if info["burstable"] else "false", gpu_info_xml(info)))


def gpu_info_xml(info):
    if not info["gpus"]:
        return ""
    model, maker, count, mib = info["gpus"]
    return ("<gpuInfo><gpus><item><name>%s</name><manufacturer>%s"
            "</manufacturer><count>%d</count><memoryInfo><sizeInMiB>%d"
            "</sizeInMiB></memoryInfo></item></gpus><totalGpuMemoryInMiB>%d"
            "</totalGpuMemoryInMiB></gpuInfo>" % (
                x(model), x(maker), count, mib, count * mib))


def describe_instance_types(offered, params):
    """`offered`: the instance types offered somewhere in the region."""
    names = numbered_values(params, "InstanceType")
    filters = parse_filters(params)
    check_filters(filters, TYPE_FILTERS, prefixes=())
    unknown = [n for n in names if n not in offered]
    if unknown:
        raise ApiError(400, "InvalidInstanceType",
                       "The following supplied instance types do not exist: "
                       "[%s]" % ", ".join(unknown))
    chosen = [instance_type(n) for n in (names or sorted(offered))]
    result = []
    for info in chosen:
        fields = {
            "instance-type": [info["instance_type"]],
            "processor-info.supported-architecture": info["architectures"],
            "current-generation": ["true" if info["current_generation"]
                                   else "false"],
            "free-tier-eligible": ["true" if info["free_tier"] else "false"],
            "vcpu-info.default-vcpus": [str(info["vcpus"])],
            "memory-info.size-in-mib": [str(info["memory_mib"])],
            "burstable-performance-supported": [
                "true" if info["burstable"] else "false"],
            "supported-usage-class": ["on-demand", "spot"],
        }
        if all(any(wildcard_match(v, values) for v in fields[name])
               for name, values in filters):
            result.append(info)
    return ("DescribeInstanceTypesResponse",
            "<instanceTypeSet>%s</instanceTypeSet>" % "".join(
                instance_type_xml(i) for i in result))


SPOT_PRICE_FILTERS = ("availability-zone", "instance-type",
                      "product-description", "spot-price", "timestamp")
# The product descriptions a Linux instance's spot price is listed under.
LINUX_PRODUCTS = ("Linux/UNIX", "Linux/UNIX (Amazon VPC)")


def describe_spot_price_history(offerings, spot_price, changed, params):
    """The spot price of each offered type in each zone where it is
    offered: one price (`spot_price`, USD per hour as text) that last
    changed at `changed` (a datetime), so any window from then on, or a
    StartTime alone, shows it once per type, zone and Linux product."""
    types = numbered_values(params, "InstanceType")
    products = numbered_values(params, "ProductDescription")
    zone = params.get("AvailabilityZone")
    filters = parse_filters(params)
    check_filters(filters, SPOT_PRICE_FILTERS, prefixes=())
    for name in types:
        if instance_type(name) is None:
            raise invalid_value("The instance type '%s' is not valid" % name)
    end = params.get("EndTime")
    if end is not None and _spot_time(end) < changed:
        return ("DescribeSpotPriceHistoryResponse",
                "<nextToken></nextToken><spotPriceHistorySet>"
                "</spotPriceHistorySet>")
    stamp = changed.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    rows = []
    for name in sorted(offerings):
        if types and name not in types:
            continue
        for az in sorted(offerings[name]):
            if zone is not None and az != zone:
                continue
            for product in LINUX_PRODUCTS:
                if products and product not in products:
                    continue
                row = {"availability-zone": az, "instance-type": name,
                       "product-description": product,
                       "spot-price": spot_price, "timestamp": stamp}
                if all(wildcard_match(row[n], v) for n, v in filters):
                    rows.append(row)
    return ("DescribeSpotPriceHistoryResponse",
            "<nextToken></nextToken><spotPriceHistorySet>%s"
            "</spotPriceHistorySet>" % "".join(
                "<item><availabilityZone>%s</availabilityZone>"
                "<instanceType>%s</instanceType>"
                "<productDescription>%s</productDescription>"
                "<spotPrice>%s</spotPrice><timestamp>%s</timestamp></item>" % (
                    x(r["availability-zone"]), x(r["instance-type"]),
                    x(r["product-description"]), x(r["spot-price"]),
                    x(r["timestamp"]))
                for r in rows))


def _spot_time(text):
    """A StartTime/EndTime as EC2 takes it (ISO 8601, UTC)."""
    for fmt in ("%Y-%m-%dT%H:%M:%S.%fZ", "%Y-%m-%dT%H:%M:%SZ"):
        try:
            return datetime.datetime.strptime(text, fmt).replace(
                tzinfo=datetime.timezone.utc)
        except ValueError:
            pass
    raise invalid_value("Invalid value '%s' for a time" % text)


def describe_instance_type_offerings(region, offerings, params):
    """`offerings`: instance type -> set of availability zones."""
    location_type = params.get("LocationType", "region")
    filters = parse_filters(params)
    check_filters(filters, ("instance-type", "location"), prefixes=())
    rows = []
    for name in sorted(offerings):
        zones = sorted(offerings[name])
        if location_type == "region":
            locations = [region] if zones else []
        elif location_type == "availability-zone":
            locations = zones
        else:
            locations = [zone_id(region, z) for z in zones]
        for location in locations:
            row = {"instance-type": name, "location": location}
            if all(wildcard_match(row[n], v) for n, v in filters):
                rows.append(row)
    return ("DescribeInstanceTypeOfferingsResponse",
            "<instanceTypeOfferingSet>%s</instanceTypeOfferingSet>" % "".join(
                "<item><instanceType>%s</instanceType><locationType>%s"
                "</locationType><location>%s</location></item>" % (
                    x(r["instance-type"]), x(location_type), x(r["location"]))
                for r in rows))
