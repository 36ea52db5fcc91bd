"""Requests to the loopback Batch, S3, CloudWatch Logs, IAM and STS
stand-ins checked against Debian's botocore models the way botocore checks a
call before sending it: required members, unknown members, types, and `min`
on strings, lists and integers (botocore's own validator does the checking;
this module turns each protocol's wire form back into the parameters a
client would have passed).

    models = ServiceModels()
    op = models.operation("batch", "SubmitJob")
    models.check("batch", "SubmitJob", params)    # raises ModelError

Wire forms read here:
  query (IAM, STS)   form fields "Name", "List.member.N", "Map.entry.N.key"
                     back into nested parameters (query_params)
  rest-xml (S3)      members from the URI, query string, headers and XML
                     payload, by their locations in the model (s3_params)
  json / rest-json   the JSON body is the parameters as they are

When botocore cannot be imported the checks are off: `available` is False and
every check passes (the stand-ins still work).
"""

import xml.etree.ElementTree as ElementTree

try:
    import botocore.session
    import botocore.validate
except ImportError:  # pragma: no cover - Debian's python3-botocore is missing
    botocore = None


class ModelError(Exception):
    """The request does not fit the operation's input shape."""


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _scalar(shape, text):
    """`text` as the Python value botocore takes for `shape`; left as text
    when it does not convert, so the validator reports the type."""
    kind = shape.type_name
    try:
        if kind in ("integer", "long"):
            return int(text)
        if kind in ("double", "float"):
            return float(text)
    except ValueError:
        return text
    if kind == "boolean":
        return {"true": True, "false": False}.get(text.lower(), text)
    return text


class ServiceModels:
    """The models of the services the stand-ins serve."""

    def __init__(self):
        self.available = botocore is not None
        self._models = {}
        if self.available:
            self._session = botocore.session.get_session()
            self._validator = botocore.validate.ParamValidator()

    def model(self, service):
        if not self.available:
            return None
        if service not in self._models:
            self._models[service] = self._session.get_service_model(service)
        return self._models[service]

    def operation(self, service, name):
        """The operation model, or None when the service has no such
        operation (or the models are not available)."""
        model = self.model(service)
        if model is None or name not in model.operation_names:
            return None
        return model.operation_model(name)

    def check(self, service, name, params):
        """Raises ModelError with botocore's report when `params` do not fit
        the input of `service`'s operation `name`."""
        op = self.operation(service, name)
        if op is None or op.input_shape is None:
            return
        report = self._validator.validate(params, op.input_shape)
        if report.has_errors():
            raise ModelError(report.generate_report())

    # --------------------------------------------------------------- query

    def query_params(self, service, name, form):
        """The parameters of a Query request's `form` (a dict without Action
        and Version). Raises ModelError for a field the operation does not
        have."""
        op = self.operation(service, name)
        if op is None or op.input_shape is None:
            return dict(form)
        used = set()
        params = self._unflatten(op.input_shape, "", form, used)
        unknown = sorted(set(form) - used)
        if unknown:
            raise ModelError('Unknown parameter in input: "%s"' % unknown[0])
        return params or {}

    def _unflatten(self, shape, prefix, form, used):
        kind = shape.type_name
        if kind == "structure":
            out = {}
            for member_name, member in shape.members.items():
                wire = member.serialization.get("name", member_name)
                key = prefix + "." + wire if prefix else wire
                value = self._unflatten(member, key, form, used)
                if value is not None:
                    out[member_name] = value
            return out if out or not prefix else None
        if kind == "list":
            item_name = shape.member.serialization.get("name", "member")
            base = prefix if shape.serialization.get("flattened") else \
                prefix + "." + item_name
            items = []
            while True:
                value = self._unflatten(shape.member,
                                        "%s.%d" % (base, len(items) + 1),
                                        form, used)
                if value is None:
                    break
                items.append(value)
            if prefix in form and form[prefix] == "":
                used.add(prefix)  # an empty list is sent as "Name="
                return []
            return items or None
        if kind == "map":
            out = {}
            n = 1
            while True:
                entry = "%s.entry.%d" % (prefix, n)
                if entry + ".key" not in form:
                    break
                used.update((entry + ".key", entry + ".value"))
                out[form[entry + ".key"]] = _scalar(
                    shape.value, form.get(entry + ".value", ""))
                n += 1
            return out or None
        if prefix not in form:
            return None
        used.add(prefix)
        return _scalar(shape, form[prefix])

    # ------------------------------------------------------------ rest-xml

    def s3_params(self, name, bucket, key, query, headers, body):
        """The parameters of an S3 request: `query` a dict of the query
        string, `headers` an email.message-like object, `body` bytes. Raises
        ModelError for an XML payload that is not well formed or has an
        element the shape does not."""
        op = self.operation("s3", name)
        if op is None:
            return {}
        shape = op.input_shape
        params = {}
        payload = shape.serialization.get("payload")
        for member_name, member in shape.members.items():
            where = member.serialization.get("location")
            wire = member.serialization.get("name", member_name)
            if where == "uri":
                value = bucket if wire == "Bucket" else key
                if value:
                    params[member_name] = value
            elif where == "querystring":
                if wire in query:
                    params[member_name] = _scalar(member, query[wire])
            elif where == "header":
                value = headers.get(wire)
                if value is not None:
                    params[member_name] = _scalar(member, value.strip())
            elif where == "headers":
                found = {k[len(wire):]: v for k, v in headers.items()
                         if k.lower().startswith(wire.lower())}
                if found:
                    params[member_name] = found
            elif member_name == payload:
                if member.type_name == "blob":
                    params[member_name] = body
                elif body.strip():
                    params[member_name] = self._xml_payload(member, body)
        return params

    def _xml_payload(self, shape, body):
        try:
            root = ElementTree.fromstring(body)
        except ElementTree.ParseError as e:
            raise ModelError("The XML you provided was not well-formed: %s" % e)
        wanted = shape.serialization.get("name", shape.name)
        if _local(root.tag) != wanted:
            raise ModelError("expected a <%s> document, got <%s>" %
                             (wanted, _local(root.tag)))
        return self._xml_value(shape, root)

    def _xml_value(self, shape, element):
        kind = shape.type_name
        if kind == "structure":
            by_name = {}
            for member_name, member in shape.members.items():
                by_name[member.serialization.get("name", member_name)] = (
                    member_name, member)
            out = {}
            for child in element:
                tag = _local(child.tag)
                if tag not in by_name:
                    raise ModelError("unexpected element <%s> in <%s>" %
                                     (tag, _local(element.tag)))
                member_name, member = by_name[tag]
                if member.type_name == "list" and \
                        member.serialization.get("flattened"):
                    out.setdefault(member_name, []).append(
                        self._xml_value(member.member, child))
                else:
                    out[member_name] = self._xml_value(member, child)
            return out
        if kind == "list":
            return [self._xml_value(shape.member, item) for item in element]
        return _scalar(shape, element.text or "")
