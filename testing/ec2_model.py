"""EC2 Query requests for the loopback endpoint: the error type every action
raises, helpers that read numbered parameters, and a check of each request
against botocore's EC2 service model, the way EC2 itself refuses a request it
cannot read: a parameter the action does not have is UnknownParameter, a
missing required one MissingParameter, and a value of the wrong type (or
outside an enumeration) InvalidParameterValue.

Only the standard library is used: the model is botocore's JSON file
(Debian's python3-botocore ships it), read directly. When it cannot be found
the check is off and `RequestModel.available` is False.
"""

import fnmatch
import importlib.util
import json
import os
import re

MODEL_RELATIVE = os.path.join("data", "ec2", "2016-11-15", "service-2.json")
DEBIAN_MODEL = os.path.join("/usr/lib/python3/dist-packages/botocore",
                            MODEL_RELATIVE)

SCALARS = ("string", "integer", "long", "boolean", "double", "float",
           "timestamp", "blob")
# Enumerations EC2 keeps open: new instance types appear faster than any
# copy of the model, so only the shape of the value is checked there.
OPEN_ENUMS = ("InstanceType",)
TIMESTAMP_RE = re.compile(
    r"^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$")


class ApiError(Exception):
    """An EC2 error answer: HTTP status, error code and message."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def missing_parameter(name):
    return ApiError(400, "MissingParameter",
                    "The request must contain the parameter %s" % name)


def invalid_value(message):
    return ApiError(400, "InvalidParameterValue", message)


def indexes(params, pattern):
    """Sorted distinct N for keys matching pattern (a regex with one group)."""
    found = set()
    rx = re.compile(pattern)
    for key in params:
        m = rx.match(key)
        if m:
            found.add(int(m.group(1)))
    return sorted(found)


def numbered_values(params, prefix):
    """Values of prefix.1, prefix.2, ... in index order."""
    return [params["%s.%d" % (prefix, n)]
            for n in indexes(params, r"^%s\.(\d+)$" % re.escape(prefix))]


def parse_filters(params):
    """[(name, [values])] of Filter.N.Name / Filter.N.Value.M."""
    filters = []
    for n in indexes(params, r"^Filter\.(\d+)\."):
        name = params.get("Filter.%d.Name" % n)
        if name is None:
            raise missing_parameter("Filter.%d.Name" % n)
        filters.append((name, numbered_values(params, "Filter.%d.Value" % n)))
    return filters


def check_filters(filters, known, prefixes=("tag:",)):
    """Refuses a filter EC2 does not have for the action, or one without
    values."""
    for name, values in filters:
        if not (name in known or any(name.startswith(p) for p in prefixes)):
            raise invalid_value("The filter '%s' is invalid" % name)
        if not values:
            raise invalid_value("The filter '%s' has no values" % name)


def wildcard_match(candidate, values):
    """EC2 filter matching: any value, with * and ? as wildcards."""
    if candidate is None:
        return False
    candidate = str(candidate)
    return any(fnmatch.fnmatchcase(candidate, v) for v in values)


def tags_match(tags, name, values):
    """The tag:KEY, tag-key and tag-value filters."""
    if name.startswith("tag:"):
        return wildcard_match(tags.get(name[4:]), values)
    if name == "tag-key":
        return any(wildcard_match(k, values) for k in tags)
    if name == "tag-value":
        return any(wildcard_match(v, values) for v in tags.values())
    return None


def is_true(params, name):
    return params.get(name, "false").lower() == "true"


TAG_LIMIT = 50


def parse_tag_specifications(params, allowed):
    """{resource type: {key: value}} of TagSpecification.N, refusing types
    the action cannot tag and tags EC2 refuses."""
    found = {}
    for n in indexes(params, r"^TagSpecification\.(\d+)\."):
        base = "TagSpecification.%d" % n
        resource_type = params.get(base + ".ResourceType")
        if resource_type is None:
            raise missing_parameter(base + ".ResourceType")
        if resource_type not in allowed:
            raise invalid_value("'%s' is not a valid taggable resource type "
                                "for this operation." % resource_type)
        tags = found.setdefault(resource_type, {})
        for m in indexes(params, r"^%s\.Tag\.(\d+)\." % re.escape(base)):
            key = params.get("%s.Tag.%d.Key" % (base, m))
            if key is None:
                raise missing_parameter("%s.Tag.%d.Key" % (base, m))
            value = params.get("%s.Tag.%d.Value" % (base, m), "")
            check_tag(key, value)
            tags[key] = value
        if len(tags) > TAG_LIMIT:
            raise ApiError(400, "TagLimitExceeded",
                           "The maximum number of tags per resource (%d) "
                           "has been exceeded" % TAG_LIMIT)
    return found


def check_tag(key, value):
    if not key or len(key) > 128:
        raise invalid_value("Tag keys must be 1 to 128 characters: '%s'" % key)
    if len(value) > 256:
        raise invalid_value("Tag values must be at most 256 characters "
                            "(key '%s')" % key)
    if key.lower().startswith("aws:"):
        raise invalid_value("Tag keys starting with 'aws:' are reserved for "
                            "internal use")


def find_model_path():
    explicit = os.environ.get("TAVRIN_EC2_MODEL")
    if explicit:
        return explicit if os.path.exists(explicit) else None
    try:
        spec = importlib.util.find_spec("botocore")
    except (ImportError, ValueError):
        spec = None
    if spec is not None and spec.submodule_search_locations:
        for root in spec.submodule_search_locations:
            path = os.path.join(root, MODEL_RELATIVE)
            if os.path.exists(path):
                return path
    return DEBIAN_MODEL if os.path.exists(DEBIAN_MODEL) else None


def wire_name(name, member):
    """The Query name of a structure member (botocore's "ec2" protocol)."""
    if "queryName" in member:
        return member["queryName"]
    location = member.get("locationName")
    if location:
        return location[0].upper() + location[1:]
    return name


class RequestModel:
    def __init__(self, path=None):
        path = path or find_model_path()
        self.path = path
        self.available = path is not None
        self.shapes = {}
        self.operations = {}
        if path:
            with open(path) as f:
                doc = json.load(f)
            self.shapes = doc["shapes"]
            self.operations = doc["operations"]

    def has_action(self, action):
        return action in self.operations

    def check(self, action, params):
        """Raises ApiError when `params` (the request's parameters
        without Action and Version) do not fit the action's input shape."""
        if not self.available or action not in self.operations:
            return
        used = set()
        shape = self.operations[action].get("input", {}).get("shape")
        if shape is not None:
            self._structure(shape, "", params, used)
        unknown = sorted(k for k in params if k not in used)
        if unknown:
            raise ApiError(400, "UnknownParameter",
                           "The parameter %s is not recognized" % unknown[0])

    # ------------------------------------------------------------ walking

    def _structure(self, shape_name, prefix, params, used):
        shape = self.shapes[shape_name]
        required = set(shape.get("required", ()))
        for name, member in shape["members"].items():
            key = prefix + wire_name(name, member)
            present = self._member(member["shape"], key, params, used)
            if name in required and not present:
                raise missing_parameter(key)

    def _member(self, shape_name, key, params, used):
        """Checks one member at `key`; returns whether it was given."""
        shape = self.shapes[shape_name]
        kind = shape["type"]
        if kind in SCALARS:
            if key not in params:
                return False
            used.add(key)
            self._scalar(shape_name, shape, key, params[key])
            return True
        if kind == "structure":
            if not any(k.startswith(key + ".") for k in params):
                return False
            self._structure(shape_name, key + ".", params, used)
            return True
        if kind == "list":
            indexes = set()
            rx = re.compile(r"^%s\.(\d+)(\.|$)" % re.escape(key))
            for k in params:
                m = rx.match(k)
                if m:
                    indexes.add(m.group(1))
            element = shape["member"]["shape"]
            for n in sorted(indexes, key=int):
                if n.startswith("0") or int(n) < 1:
                    continue  # left unused: reported as unknown
                self._member(element, "%s.%s" % (key, n), params, used)
            return bool(indexes)
        return False  # maps and the like do not occur in EC2 inputs

    def _scalar(self, shape_name, shape, key, value):
        kind = shape["type"]

        def bad(expected):
            return invalid_value(
                "Value (%s) for parameter %s is invalid. Expected %s." % (
                    value, key, expected))

        if kind in ("integer", "long"):
            if not re.match(r"^-?\d+$", value):
                raise bad("an integer")
            number = int(value)
            if "min" in shape and number < shape["min"]:
                raise bad("a value of at least %d" % shape["min"])
            if "max" in shape and number > shape["max"]:
                raise bad("a value of at most %d" % shape["max"])
        elif kind in ("double", "float"):
            try:
                float(value)
            except ValueError:
                raise bad("a number")
        elif kind == "boolean":
            if value.lower() not in ("true", "false"):
                raise bad("'true' or 'false'")
        elif kind == "timestamp":
            if not TIMESTAMP_RE.match(value):
                raise bad("an ISO 8601 time")
        elif kind == "string":
            enum = shape.get("enum")
            if enum and shape_name not in OPEN_ENUMS and value not in enum:
                raise bad("one of: %s" % ", ".join(enum))
