"""Loopback stand-in for the AWS Price List Query API (service "pricing",
JSON 1.1: POST / with X-Amz-Target: AWSPriceListService.GetProducts), as
much of it as EC2 prices need.

GetProducts answers from a small catalogue in the real product shape
(FormatVersion aws_v1: each PriceList entry is a JSON document as a string,
with product.attributes and terms.OnDemand.<offer>.priceDimensions.<rate>
.pricePerUnit.USD): Linux, shared-tenancy, on-demand compute instances of the
instance types the EC2 stand-in knows, and the gp2/gp3 EBS storage products,
in a few regions. Filters are TERM_MATCH on an attribute (or "sku"), matched
exactly, all of them; pages hold MaxResults entries (100 at most) and go on
with an opaque NextToken.

Requests are checked against botocore's "pricing" model (required members,
unknown members, types, ranges) before they are answered, as the SDKs check
them before sending.
"""

import hashlib
import json

from aws_identity import ServiceError

try:
    import botocore.session
    import botocore.validate
except ImportError:  # pragma: no cover - Debian's python3-botocore is missing
    botocore = None


TARGET_PREFIX = "AWSPriceListService."

# Region code -> the "location" attribute the price list gives it.
LOCATIONS = {
    "us-east-1": "US East (N. Virginia)",
    "us-west-2": "US West (Oregon)",
    "eu-west-1": "EU (Ireland)",
}

# On-demand Linux prices in USD per hour by region, then instance type (as
# AWS listed them; regions other than us-west-2 hold a few types only).
ON_DEMAND = {
    "us-west-2": {
        "m1.small": "0.0440000000", "t2.micro": "0.0116000000",
        "t3.micro": "0.0104000000", "t3.small": "0.0208000000",
        "t3.large": "0.0832000000", "m5.large": "0.0960000000",
        "c5.large": "0.0850000000", "g4dn.xlarge": "0.5260000000",
        "t4g.micro": "0.0084000000", "t4g.small": "0.0168000000",
        "m7g.large": "0.0816000000", "c7g.large": "0.0725000000",
        "c5.xlarge": "0.1700000000", "m5.xlarge": "0.1920000000",
        "g5.xlarge": "1.0060000000", "g6.xlarge": "0.8048000000",
    },
    "us-east-1": {
        "t2.micro": "0.0116000000", "t3.micro": "0.0104000000",
        "m5.large": "0.0960000000",
    },
    "eu-west-1": {
        "t2.micro": "0.0126000000", "t3.micro": "0.0114000000",
        "m5.large": "0.1070000000",
    },
}

# EBS storage in USD per GB-month by region, then volume type.
STORAGE = {
    "us-west-2": {"gp3": "0.0800000000", "gp2": "0.1000000000"},
    "us-east-1": {"gp3": "0.0800000000", "gp2": "0.1000000000"},
    "eu-west-1": {"gp3": "0.0880000000", "gp2": "0.1100000000"},
}

REGION_PREFIX = {"us-east-1": "USE1", "us-west-2": "USW2", "eu-west-1": "EU"}

PUBLICATION_DATE = "2025-05-01T00:00:00Z"
OFFER_TERM_CODE = "JRTCKXETXF"
RATE_CODE = "6YS6EN2CT7"


# An error answer: HTTP status, error code and message.
PricingError = ServiceError


def _sku(*parts):
    return hashlib.sha1("/".join(parts).encode()).hexdigest()[:16].upper()


def _item(sku, family, attributes, unit, price, description):
    dimension = "%s.%s.%s" % (sku, OFFER_TERM_CODE, RATE_CODE)
    term = "%s.%s" % (sku, OFFER_TERM_CODE)
    return {
        "product": {"productFamily": family, "attributes": attributes,
                    "sku": sku},
        "serviceCode": "AmazonEC2",
        "terms": {"OnDemand": {term: {
            "priceDimensions": {dimension: {
                "unit": unit, "endRange": "Inf", "description": description,
                "appliesTo": [], "rateCode": dimension, "beginRange": "0",
                "pricePerUnit": {"USD": price}}},
            "sku": sku, "effectiveDate": "2025-04-01T00:00:00Z",
            "offerTermCode": OFFER_TERM_CODE, "termAttributes": {}}}},
        "version": "20250501000000",
        "publicationDate": PUBLICATION_DATE,
    }


def _region_attributes(region):
    """The attributes every EC2 product of `region` has."""
    return {
        "servicecode": "AmazonEC2",
        "servicename": "Amazon Elastic Compute Cloud",
        "location": LOCATIONS[region],
        "locationType": "AWS Region",
        "regionCode": region,
    }


def catalogue(instance_type_info):
    """Every product the stand-in knows. `instance_type_info(name)` gives
    the EC2 stand-in's facts of a type (vCPUs, memory) or None."""
    items = []
    for region, prices in sorted(ON_DEMAND.items()):
        for name, price in sorted(prices.items()):
            info = instance_type_info(name) or {}
            sku = _sku(region, name, "linux")
            attributes = dict(
                _region_attributes(region), **{
                "instanceType": name,
                "instanceFamily": "General purpose",
                "vcpu": str(info.get("vcpus", "")),
                "memory": "%g GiB" % (info.get("memory_mib", 0) / 1024.0),
                "storage": "EBS only",
                "operatingSystem": "Linux",
                "tenancy": "Shared",
                "preInstalledSw": "NA",
                "licenseModel": "No License required",
                "capacitystatus": "Used",
                "marketoption": "OnDemand",
                "operation": "RunInstances",
                "usagetype": "%s-BoxUsage:%s" % (REGION_PREFIX[region], name),
                "currentGeneration": "Yes",
                "availabilityzone": "NA",
            })
            items.append(_item(
                sku, "Compute Instance", attributes, "Hrs", price,
                "$%s per On Demand Linux %s Instance Hour" % (
                    price.rstrip("0").rstrip("."), name)))
            # The same type with SQL Server: a product the filters must
            # keep out.
            other = dict(attributes, preInstalledSw="SQL Std",
                         usagetype=attributes["usagetype"] + "-SQL")
            items.append(_item(
                _sku(region, name, "sql"), "Compute Instance", other, "Hrs",
                "%.10f" % (float(price) + 0.48), "SQL Server Standard"))
    for region, prices in sorted(STORAGE.items()):
        for volume, price in sorted(prices.items()):
            attributes = dict(
                _region_attributes(region), **{
                "volumeApiName": volume,
                "volumeType": "General Purpose",
                "storageMedia": "SSD-backed",
                "usagetype": "%s-EBS:VolumeUsage.%s" % (REGION_PREFIX[region],
                                                        volume),
            })
            items.append(_item(
                _sku(region, volume, "storage"), "Storage", attributes,
                "GB-Mo", price,
                "$%s per GB-month of %s provisioned storage" % (
                    price.rstrip("0").rstrip("."), volume)))
    return items


class PricingService:
    """GetProducts over `catalogue(...)`."""

    def __init__(self, instance_type_info):
        self.items = catalogue(instance_type_info)
        self.model = None
        if botocore is not None:
            session = botocore.session.get_session()
            self.model = session.get_service_model("pricing")
            self.validator = botocore.validate.ParamValidator()

    def check(self, action, params):
        if self.model is None:
            return
        if action not in self.model.operation_names:
            raise PricingError(400, "UnknownOperationException",
                               "Unknown operation %s" % action)
        shape = self.model.operation_model(action).input_shape
        report = self.validator.validate(params, shape)
        if report.has_errors():
            raise PricingError(400, "ValidationException",
                               report.generate_report())

    def handle(self, target, body):
        """(status, JSON document) for one request."""
        if not target.startswith(TARGET_PREFIX):
            raise PricingError(400, "UnknownOperationException",
                               "Unknown operation %s" % target)
        action = target[len(TARGET_PREFIX):]
        try:
            params = json.loads(body.decode("utf-8")) if body.strip() else {}
        except (ValueError, UnicodeDecodeError):
            raise PricingError(400, "SerializationException",
                               "Start of structure or map found where not "
                               "expected.")
        if not isinstance(params, dict):
            raise PricingError(400, "SerializationException",
                               "The request body is not a JSON object.")
        self.check(action, params)
        if action != "GetProducts":
            raise PricingError(400, "UnknownOperationException",
                               "Unknown operation %s" % action)
        return 200, self.get_products(params)

    def get_products(self, params):
        if params.get("FormatVersion", "aws_v1") != "aws_v1":
            raise PricingError(400, "InvalidParameterException",
                               "Input validation failed for FormatVersion")
        service = params["ServiceCode"]
        filters = params.get("Filters", [])
        for f in filters:
            if f.get("Type") != "TERM_MATCH":
                raise PricingError(400, "InvalidParameterException",
                                   "Input validation failed for Filters")
        size = params.get("MaxResults", 100)
        if size > 100:
            raise PricingError(400, "InvalidParameterException",
                               "Input validation failed for MaxResults")
        start = 0
        token = params.get("NextToken")
        if token is not None:
            try:
                start = int(token.split(":", 1)[1], 16)
            except (IndexError, ValueError):
                raise PricingError(400, "InvalidNextTokenException",
                                   "The pagination token is invalid.")
        matching = [i for i in self.items if i["serviceCode"] == service
                    and all(self._matches(i, f) for f in filters)]
        page = matching[start:start + size]
        answer = {"FormatVersion": "aws_v1",
                  "PriceList": [json.dumps(i) for i in page]}
        if start + size < len(matching):
            answer["NextToken"] = "pricing:%x" % (start + size)
        return answer

    @staticmethod
    def _matches(item, term):
        field, value = term.get("Field"), term.get("Value")
        if field == "sku":
            return item["product"]["sku"] == value
        if field == "productFamily":
            return item["product"]["productFamily"] == value
        return item["product"]["attributes"].get(field) == value
