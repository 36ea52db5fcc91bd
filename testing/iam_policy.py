"""Evaluating IAM policy documents for the loopback stand-ins, as far as
tavrin's roles use them: Allow and Deny statements, Action and Resource
(strings or lists, "*" and "?" wildcards, case-insensitive actions),
NotAction/NotResource, and the StringLike / StringEquals conditions on keys
the caller passes in `context` (such as "s3:prefix"). An explicit Deny wins;
without an Allow the answer is no. A statement with a condition on a key
that is not in `context` does not apply, as in IAM.
"""

import re


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def _matches(pattern, value, case=True):
    """IAM's wildcard match: "*" any run of characters, "?" any one."""
    regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c)
                    for c in pattern)
    flags = re.DOTALL | (0 if case else re.IGNORECASE)
    return re.fullmatch(regex, value, flags) is not None


def _any(patterns, value, case=True):
    return any(_matches(p, value, case) for p in patterns)


def _condition_holds(condition, context):
    for operator, tests in (condition or {}).items():
        for key, wanted in tests.items():
            if key not in context:
                return False
            actual = context[key]
            wanted = _as_list(wanted)
            if operator == "StringEquals":
                ok = actual in wanted
            elif operator == "StringLike":
                ok = _any(wanted, actual)
            else:
                return False  # operators tavrin does not use never match
            if not ok:
                return False
    return True


def _applies(statement, action, resource, context):
    if "Action" in statement:
        if not _any(_as_list(statement["Action"]), action, case=False):
            return False
    elif "NotAction" in statement:
        if _any(_as_list(statement["NotAction"]), action, case=False):
            return False
    if resource is None:
        pass  # the caller checks actions only
    elif "Resource" in statement:
        if not _any(_as_list(statement["Resource"]), resource):
            return False
    elif "NotResource" in statement:
        if _any(_as_list(statement["NotResource"]), resource):
            return False
    return _condition_holds(statement.get("Condition"), context)


def allows(documents, action, resource, context):
    """True when some statement of `documents` (parsed policies) allows
    `action` on `resource` (any resource when None) and none denies it."""
    allowed = False
    for document in documents:
        for statement in _as_list(document.get("Statement")):
            if not isinstance(statement, dict):
                continue
            if not _applies(statement, action, resource, context):
                continue
            if statement.get("Effect") == "Deny":
                return False
            if statement.get("Effect") == "Allow":
                allowed = True
    return allowed
