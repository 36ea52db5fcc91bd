"""Batch's jobs as the loopback Batch stand-in keeps them
(testing/batch_service.py): a job or array child with its definition,
overrides, attempts and state, and how DescribeJobs and ListJobs show it.
"""

import re
import time

ACCOUNT = "123456789012"
JOB_NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$")
TERMINAL = ("SUCCEEDED", "FAILED")
NOT_STARTED = ("SUBMITTED", "PENDING", "RUNNABLE")


class BatchError(Exception):
    def __init__(self, message, status=400, code="ClientException"):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def now_ms():
    return int(time.time() * 1000)


def _arn(region, kind, name):
    return "arn:aws:batch:%s:%s:%s/%s" % (region, ACCOUNT, kind, name)


def _name_of(ref):
    """"name" of "name", "name:3" or an ARN of either."""
    return ref.rsplit("/", 1)[-1].split(":")[0]


def _pattern_matches(pattern, value):
    """evaluateOnExit matching: exact, or a prefix with a trailing "*"."""
    if value is None:
        return False
    if pattern.endswith("*"):
        return value.startswith(pattern[:-1])
    return value == pattern


def _resources(items):
    out = {}
    for item in items or []:
        try:
            out[item["type"]] = float(item["value"])
        except (KeyError, ValueError):
            pass
    return out


class Attempt:
    def __init__(self, task_id):
        self.task_id = task_id
        self.started = None
        self.stopped = None
        self.status_reason = None
        self.exit_code = None
        self.reason = None
        self.log_stream = None

    def view(self, region):
        container = {"taskArn": "arn:aws:ecs:%s:%s:task/tavrin/%s" % (
            region, ACCOUNT, self.task_id)}
        if self.exit_code is not None:
            container["exitCode"] = self.exit_code
        if self.reason:
            container["reason"] = self.reason
        if self.log_stream:
            container["logStreamName"] = self.log_stream
        out = {"container": container}
        if self.started is not None:
            out["startedAt"] = self.started
        if self.stopped is not None:
            out["stoppedAt"] = self.stopped
        if self.status_reason:
            out["statusReason"] = self.status_reason
        return out


class Job:
    def __init__(self, region, job_id, params, definition, queue):
        self.region = region
        self.id = job_id
        self.name = params["jobName"]
        self.params = params
        self.definition = definition
        self.queue = queue
        self.created = now_ms()
        self.status = "SUBMITTED"
        self.status_reason = None
        self.since = time.time()  # when the current status began
        self.history = [("SUBMITTED", self.since)]  # for the control view
        self.started = None
        self.stopped = None
        self.attempts = []
        self.current = None  # the Attempt under way
        self.container = None  # batch_runner.Container of the attempt
        self.ce = None
        self.terminating = None  # the TerminateJob reason, once asked
        self.timed_out = False
        self.stop_sent = False
        self.fault = None
        self.interrupt_at = None
        self.parent = None
        self.index = None
        self.children = []
        self.dir = None
        props = dict(definition["containerProperties"])
        overrides = params.get("containerOverrides", {})
        env = {e["name"]: e["value"] for e in props.get("environment", [])}
        env.update({e["name"]: e["value"]
                    for e in overrides.get("environment", [])})
        self.environment = env
        reqs = {r["type"]: r for r in props.get("resourceRequirements", [])}
        reqs.update({r["type"]: r
                     for r in overrides.get("resourceRequirements", [])})
        self.requirements = list(reqs.values())
        command = overrides.get("command", props.get("command", []))
        values = dict(definition.get("parameters", {}))
        values.update(params.get("parameters", {}))
        self.command = [values.get(a[5:], a) if a.startswith("Ref::") else a
                        for a in command]
        self.retry = params.get("retryStrategy",
                                definition.get("retryStrategy"))
        self.timeout = params.get("timeout", definition.get("timeout", {})
                                  ).get("attemptDurationSeconds")
        self.tags = dict(definition.get("tags", {}) if
                         params.get("propagateTags",
                                    definition.get("propagateTags")) else {})
        self.tags.update(params.get("tags", {}))
        self.depends_on = [d["jobId"] for d in params.get("dependsOn", [])]

    @property
    def arn(self):
        return _arn(self.region, "job", self.id)

    @property
    def fargate(self):
        return "FARGATE" in self.definition.get("platformCapabilities", [])

    def set_status(self, status, reason=None):
        self.status = status
        self.since = time.time()
        self.history.append((status, self.since))
        if reason is not None:
            self.status_reason = reason

    def summary_counts(self):
        counts = {s: 0 for s in ("SUBMITTED", "PENDING", "RUNNABLE",
                                 "STARTING", "RUNNING", "SUCCEEDED",
                                 "FAILED")}
        for child in self.children:
            counts[child.status] += 1
        return counts

    def detail(self):
        d = self.definition
        props = d["containerProperties"]
        out = {
            "jobArn": self.arn, "jobName": self.name, "jobId": self.id,
            "jobQueue": self.queue["jobQueueArn"], "status": self.status,
            "attempts": [a.view(self.region) for a in self.attempts],
            "createdAt": self.created,
            "jobDefinition": d["jobDefinitionArn"],
            "parameters": self.params.get("parameters", {}),
            "tags": self.tags, "propagateTags": bool(
                self.params.get("propagateTags", d.get("propagateTags"))),
            "platformCapabilities": d.get("platformCapabilities", ["EC2"]),
            "dependsOn": self.params.get("dependsOn", []),
        }
        if self.status_reason:
            out["statusReason"] = self.status_reason
        if self.started is not None:
            out["startedAt"] = self.started
        if self.stopped is not None:
            out["stoppedAt"] = self.stopped
        if self.retry:
            out["retryStrategy"] = self.retry
        if self.timeout:
            out["timeout"] = {"attemptDurationSeconds": self.timeout}
        if self.children:
            out["arrayProperties"] = {"size": len(self.children),
                                      "statusSummary": self.summary_counts()}
        elif self.parent is not None:
            out["arrayProperties"] = {"index": self.index}
        if not self.children:
            container = {k: v for k, v in props.items()
                         if k not in ("environment", "command",
                                      "resourceRequirements")}
            container.update({
                "command": self.command,
                "environment": [{"name": k, "value": v}
                                for k, v in self.environment.items()],
                "resourceRequirements": self.requirements,
                "networkInterfaces": [],
            })
            last = self.current or (self.attempts[-1] if self.attempts
                                    else None)
            if last is not None:
                view = last.view(self.region)["container"]
                container.update(view)
            out["container"] = container
        return out

    def summary(self):
        out = {"jobArn": self.arn, "jobId": self.id, "jobName": self.name,
               "createdAt": self.created, "status": self.status,
               "jobDefinition": self.definition["jobDefinitionArn"]}
        if self.status_reason:
            out["statusReason"] = self.status_reason
        if self.started is not None:
            out["startedAt"] = self.started
        if self.stopped is not None:
            out["stoppedAt"] = self.stopped
        last = self.attempts[-1] if self.attempts else None
        if last is not None and (last.exit_code is not None or last.reason):
            out["container"] = {k: v for k, v in (
                ("exitCode", last.exit_code), ("reason", last.reason))
                if v is not None}
        if self.children:
            out["arrayProperties"] = {"size": len(self.children)}
        elif self.parent is not None:
            out["arrayProperties"] = {"index": self.index}
        return out
