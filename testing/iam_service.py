"""The IAM stand-in (Query protocol, Version 2010-05-08) of
testing/batch-endpoint: roles with their trust policy, inline policies and
attached managed policies, as a one-time set-up makes them.

Actions: CreateRole, GetRole, DeleteRole, PutRolePolicy, GetRolePolicy,
ListRolePolicies, AttachRolePolicy, ListAttachedRolePolicies,
CreateServiceLinkedRole. Answers are the XML inside <ActionResult>; the
endpoint wraps them. As IAM does: role names are unique whatever their case
(EntityAlreadyExists), a missing role is NoSuchEntity "The role with name X
cannot be found.", policy documents must be JSON (MalformedPolicyDocument)
and come back URL-encoded, an existing service-linked role is InvalidInput
"... has been taken in this account ...", and managed policies must exist
(only AWS managed ones tavrin uses are known).

`allows(role_name, action, resource, context)` evaluates the role's policies
(see iam_policy.py) for the other stand-ins.
"""

import datetime
import json
import re
import secrets
import string
import threading
import urllib.parse
from xml.sax.saxutils import escape

import iam_policy

ACCOUNT = "123456789012"
ROLE_NAME_RE = re.compile(r"^[\w+=,.@-]{1,64}$")
POLICY_NAME_RE = re.compile(r"^[\w+=,.@-]{1,128}$")
MANAGED_POLICIES = {
    "arn:aws:iam::aws:policy/service-role/AmazonECSTaskExecutionRolePolicy": {
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Resource": "*", "Action": [
            "ecr:GetAuthorizationToken", "ecr:BatchCheckLayerAvailability",
            "ecr:GetDownloadUrlForLayer", "ecr:BatchGetImage",
            "logs:CreateLogStream", "logs:PutLogEvents"]}]},
    "arn:aws:iam::aws:policy/AmazonS3FullAccess": {
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "s3:*",
                       "Resource": "*"}]},
    "arn:aws:iam::aws:policy/AdministratorAccess": {
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]},
}
SERVICE_LINKED = {
    "batch.amazonaws.com": ("AWSServiceRoleForBatch",
                            "/aws-service-role/batch.amazonaws.com/"),
}


class IAMError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def _x(text):
    return escape("" if text is None else str(text))


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def _role_id():
    return "AROA" + "".join(secrets.choice(string.ascii_uppercase +
                                           string.digits) for _ in range(17))


def _policy_json(text, what):
    try:
        doc = json.loads(text)
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or "Statement" not in doc:
        raise IAMError(400, "MalformedPolicyDocument",
                       "This policy contains invalid Json" if doc is None else
                       "Syntax errors in policy.")
    return doc


class Role:
    def __init__(self, name, path, trust, description, tags):
        self.name = name
        self.path = path
        self.trust = trust
        self.description = description
        self.tags = tags
        self.id = _role_id()
        self.created = _now()
        self.inline = {}  # policy name -> document text
        self.attached = []  # policy ARNs

    @property
    def arn(self):
        return "arn:aws:iam::%s:role%s%s" % (ACCOUNT, self.path, self.name)

    def xml(self):
        tags = "".join("<member><Key>%s</Key><Value>%s</Value></member>" %
                       (_x(k), _x(v)) for k, v in self.tags)
        return ("<Role><Path>%s</Path><AssumeRolePolicyDocument>%s"
                "</AssumeRolePolicyDocument><RoleId>%s</RoleId><RoleName>%s"
                "</RoleName><Arn>%s</Arn><CreateDate>%s</CreateDate>%s%s"
                "</Role>" % (
                    _x(self.path), _x(urllib.parse.quote(self.trust, safe="")),
                    self.id, _x(self.name), _x(self.arn), self.created,
                    "<Description>%s</Description>" % _x(self.description)
                    if self.description else "",
                    "<Tags>%s</Tags>" % tags if tags else ""))

    def view(self):
        return {"name": self.name, "arn": self.arn, "path": self.path,
                "trust": self.trust, "inline": dict(self.inline),
                "attached": list(self.attached), "tags": dict(self.tags)}


class IAMService:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.roles = {}  # lower-case name -> Role

    def view(self):
        with self.lock:
            return {"roles": [r.view() for r in self.roles.values()]}

    def role_arn(self, name):
        with self.lock:
            role = self.roles.get(name.lower())
            return role.arn if role else None

    def allows(self, role_name, action, resource, context=None):
        """True when the role's inline and attached policies allow `action`
        on `resource` (and no statement denies it)."""
        with self.lock:
            role = self.roles.get(role_name.lower())
            if role is None:
                return False
            documents = [json.loads(d) for d in role.inline.values()]
            documents += [MANAGED_POLICIES[a] for a in role.attached
                          if a in MANAGED_POLICIES]
        return iam_policy.allows(documents, action, resource, context or {})

    def _role(self, name):
        role = self.roles.get(name.lower())
        if role is None:
            raise IAMError(404, "NoSuchEntity",
                           "The role with name %s cannot be found." % name)
        return role

    # ------------------------------------------------------------ actions

    def call(self, action, params):
        handler = {
            "CreateRole": self.create_role,
            "GetRole": self.get_role,
            "DeleteRole": self.delete_role,
            "PutRolePolicy": self.put_role_policy,
            "GetRolePolicy": self.get_role_policy,
            "ListRolePolicies": self.list_role_policies,
            "AttachRolePolicy": self.attach_role_policy,
            "ListAttachedRolePolicies": self.list_attached_role_policies,
            "CreateServiceLinkedRole": self.create_service_linked_role,
        }.get(action)
        if handler is None:
            raise IAMError(400, "InvalidAction",
                           "Could not find operation %s for version "
                           "2010-05-08" % action)
        return handler(params)

    def create_role(self, params):
        name = params["RoleName"]
        if not ROLE_NAME_RE.match(name):
            raise IAMError(400, "ValidationError",
                           "1 validation error detected: Value '%s' at "
                           "'roleName' failed to satisfy constraint: Member "
                           "must satisfy regular expression pattern: "
                           "[\\w+=,.@-]+" % name)
        trust = params["AssumeRolePolicyDocument"]
        _policy_json(trust, "trust")
        tags = [(t["Key"], t["Value"]) for t in params.get("Tags", [])]
        if len(tags) > 50:
            raise IAMError(400, "LimitExceeded",
                           "Cannot exceed quota for TagsPerRole: 50")
        with self.lock:
            if name.lower() in self.roles:
                raise IAMError(409, "EntityAlreadyExists",
                               "Role with name %s already exists." % name)
            role = Role(name, params.get("Path", "/"), trust,
                        params.get("Description"), tags)
            self.roles[name.lower()] = role
            return role.xml()

    def get_role(self, params):
        with self.lock:
            return self._role(params["RoleName"]).xml()

    def delete_role(self, params):
        with self.lock:
            role = self._role(params["RoleName"])
            if role.inline or role.attached:
                raise IAMError(409, "DeleteConflict",
                               "Cannot delete entity, must delete policies "
                               "first.")
            del self.roles[role.name.lower()]
        return ""

    def put_role_policy(self, params):
        name = params["PolicyName"]
        if not POLICY_NAME_RE.match(name):
            raise IAMError(400, "ValidationError",
                           "1 validation error detected: Value '%s' at "
                           "'policyName' failed to satisfy constraint" % name)
        _policy_json(params["PolicyDocument"], "policy")
        with self.lock:
            self._role(params["RoleName"]).inline[name] = \
                params["PolicyDocument"]
        return ""

    def get_role_policy(self, params):
        with self.lock:
            role = self._role(params["RoleName"])
            document = role.inline.get(params["PolicyName"])
            if document is None:
                raise IAMError(404, "NoSuchEntity",
                               "The role policy with name %s cannot be found."
                               % params["PolicyName"])
            return ("<RoleName>%s</RoleName><PolicyName>%s</PolicyName>"
                    "<PolicyDocument>%s</PolicyDocument>" % (
                        _x(role.name), _x(params["PolicyName"]),
                        _x(urllib.parse.quote(document, safe=""))))

    def list_role_policies(self, params):
        with self.lock:
            names = sorted(self._role(params["RoleName"]).inline)
        return ("<PolicyNames>%s</PolicyNames><IsTruncated>false"
                "</IsTruncated>" % "".join("<member>%s</member>" % _x(n)
                                           for n in names))

    def attach_role_policy(self, params):
        arn = params["PolicyArn"]
        if arn not in MANAGED_POLICIES:
            raise IAMError(404, "NoSuchEntity",
                           "Policy %s does not exist or is not attachable."
                           % arn)
        with self.lock:
            role = self._role(params["RoleName"])
            if arn not in role.attached:
                role.attached.append(arn)
        return ""

    def list_attached_role_policies(self, params):
        with self.lock:
            arns = list(self._role(params["RoleName"]).attached)
        return ("<AttachedPolicies>%s</AttachedPolicies><IsTruncated>false"
                "</IsTruncated>" % "".join(
                    "<member><PolicyName>%s</PolicyName><PolicyArn>%s"
                    "</PolicyArn></member>" % (_x(a.rsplit("/", 1)[-1]),
                                               _x(a)) for a in arns))

    def create_service_linked_role(self, params):
        service = params["AWSServiceName"]
        if service not in SERVICE_LINKED:
            raise IAMError(400, "InvalidInput",
                           "Invalid ServiceName: %s" % service)
        name, path = SERVICE_LINKED[service]
        trust = json.dumps({"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Principal": {"Service": service},
            "Action": "sts:AssumeRole"}]})
        with self.lock:
            if name.lower() in self.roles:
                raise IAMError(400, "InvalidInput",
                               "Service role name %s has been taken in this "
                               "account, please try a different suffix."
                               % name)
            role = Role(name, path, trust, None, [])
            self.roles[name.lower()] = role
            return role.xml()
