"""The AWS Batch stand-in (rest-json) of testing/batch-endpoint: compute
environments, job queues, job definitions and jobs per region, and a
scheduler that walks each job through Batch's states and runs its container
as a local process (testing/batch_runner.py).

Actions: CreateComputeEnvironment, DescribeComputeEnvironments,
UpdateComputeEnvironment, CreateJobQueue, DescribeJobQueues, UpdateJobQueue,
RegisterJobDefinition, DescribeJobDefinitions, DeregisterJobDefinition,
SubmitJob, DescribeJobs, ListJobs, TerminateJob, CancelJob. Refusals are
ClientException (400) as Batch's.

A job, as the Batch user guide ("Job states", "Automated job retries",
"Array jobs", "Job timeouts") describes it:
- SUBMITTED, then RUNNABLE (PENDING only while a dependsOn job has not
  succeeded; an array parent is PENDING while its children run).
- RUNNABLE until its queue is ENABLED and VALID with an ENABLED, VALID
  compute environment that has vCPUs free (maxvCpus; a Fargate job's VCPU
  counts), and, on Fargate, its VCPU/MEMORY pair is one Fargate offers.
  A job held back longer than runnable_reason_seconds gets Batch's
  statusReason for it (MISCONFIGURATION:JOB_RESOURCE_REQUIREMENT,
  CAPACITY:..., MISCONFIGURATION:COMPUTE_ENVIRONMENT_MAX_RESOURCE...).
- STARTING (pulling the image): an image that does not exist, or a Fargate
  job without assignPublicIp ENABLED while subnets_have_nat is false, fails
  the attempt with statusReason "Task failed to start" and container reason
  "CannotPullContainerError: ...".
- RUNNING: startedAt, a task ARN and the log stream
  "<prefix or definition name>/default/<task id>" in /aws/batch/job (or the
  awslogs-group option), where every output line goes.
- SUCCEEDED on exit 0; otherwise the retry strategy decides (first matching
  evaluateOnExit rule; none matching retries; attempts counts every
  attempt): back to RUNNABLE, or FAILED with "Essential container in task
  exited" and container.exitCode.
- attemptDurationSeconds (at least 60; scaled by timeout_scale here) counts
  from the attempt's startedAt: SIGTERM, SIGKILL after stop_grace_seconds,
  FAILED "Job attempt duration exceeded timeout", never retried.
- TerminateJob: a job not yet STARTING is FAILED at once with the reason as
  statusReason; a STARTING or RUNNING one is stopped (SIGTERM, SIGKILL after
  the grace) and then FAILED with the reason; never retried. Terminating an
  ended job succeeds and changes nothing. CancelJob cancels only jobs not
  yet STARTING (and succeeds without effect on the others).
- Array jobs (arrayProperties.size 2..10000): children "<id>:<index>" with
  AWS_BATCH_JOB_ARRAY_INDEX and AWS_BATCH_JOB_ARRAY_SIZE; the parent's
  arrayProperties.statusSummary counts them; it SUCCEEDS when all children
  did and FAILS when all ended and any failed; terminating it terminates
  them.

Container environment: the definition's and the overrides' variables,
AWS_BATCH_JOB_ID, AWS_BATCH_JOB_ATTEMPT, AWS_BATCH_CE_NAME,
AWS_BATCH_JQ_NAME, the array variables, AWS_REGION, AWS_DEFAULT_REGION,
AWS_EXECUTION_ENV; with a jobRoleArn, AWS_CONTAINER_CREDENTIALS_FULL_URI
and AWS_CONTAINER_AUTHORIZATION_TOKEN (this endpoint's container
credentials: the role's, temporary, renewed on every fetch; a loopback
endpoint cannot offer ECS's RELATIVE_URI address 169.254.170.2); and, unlike
AWS, AWS_ENDPOINT_URL naming this endpoint, so that the container reaches the
S3 stand-in.

Faults (see add_fault): image_pull, resource_initialization, stuck_runnable,
spot_interruption, host_terminated.
"""

import fnmatch
import json
import os
import re
import secrets
import threading
import time
import uuid

import batch_runner

ACCOUNT = "123456789012"
JOB_NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$")
TERMINAL = ("SUCCEEDED", "FAILED")
NOT_STARTED = ("SUBMITTED", "PENDING", "RUNNABLE")
DEFAULT_LOG_GROUP = "/aws/batch/job"
FARGATE_PAIRS = {
    0.25: [512, 1024, 2048],
    0.5: [1024, 2048, 3072, 4096],
    1: list(range(2048, 8193, 1024)),
    2: list(range(4096, 16385, 1024)),
    4: list(range(8192, 30721, 1024)),
    8: list(range(16384, 61441, 4096)),
    16: list(range(32768, 122881, 8192)),
}
FAULT_KINDS = ("image_pull", "resource_initialization", "stuck_runnable",
               "spot_interruption", "host_terminated")
DEFAULT_CONFIG = {
    # Real-shaped time in each state (seconds); --fast makes them 0.
    "submitted_seconds": 1.0,
    "runnable_seconds": 3.0,
    "starting_seconds": 5.0,
    "ce_create_seconds": 5.0,
    "queue_create_seconds": 2.0,
    # How long a blocked RUNNABLE job waits before Batch names the cause.
    "runnable_reason_seconds": 30.0,
    # SIGTERM to SIGKILL when a task is stopped (ECS's default: 30 s).
    "stop_grace_seconds": 30.0,
    # attemptDurationSeconds are multiplied by this (tests use small values
    # rather than waiting a minute).
    "timeout_scale": 1.0,
    # Whether the subnets reach the internet without a public IP (NAT).
    "subnets_have_nat": False,
}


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


class Region:
    def __init__(self):
        self.environments = {}
        self.queues = {}
        self.definitions = {}  # name -> [revision dicts]
        self.jobs = {}  # id -> Job, children included
        self.order = []  # job ids in submission order


class BatchService:
    """All regions' Batch state; everything under self.lock. Processes are
    started and stopped from the scheduler thread, outside the lock where
    they may block."""

    def __init__(self, logs, issue_credentials, endpoint_url, state_dir):
        self.logs = logs
        # issue_credentials(role_arn, task_id) -> (uri, token) for the
        # container credentials of a job role.
        self.issue_credentials = issue_credentials
        self.endpoint_url = endpoint_url
        self.state_dir = state_dir
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        self.stopping = False
        self.config = dict(DEFAULT_CONFIG)
        self.regions = {}
        self.faults = []
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def reset(self):
        with self.lock:
            containers = [j.container for r in self.regions.values()
                          for j in r.jobs.values() if j.container]
            self.regions = {}
            self.faults = []
            self.config = dict(DEFAULT_CONFIG)
        for c in containers:
            c.stop(0)

    def shutdown(self):
        with self.lock:
            self.stopping = True
            containers = [j.container for r in self.regions.values()
                          for j in r.jobs.values() if j.container]
            self.wake.notify_all()
        for c in containers:
            c.stop(0)

    def region(self, name):
        return self.regions.setdefault(name, Region())

    # ------------------------------------------------------------ control

    def set_config(self, doc):
        for key, value in doc.items():
            if key not in DEFAULT_CONFIG:
                raise ValueError("unknown batch setting: %s" % key)
            wanted = type(DEFAULT_CONFIG[key])
            if wanted is float and isinstance(value, int) and \
                    not isinstance(value, bool):
                value = float(value)
            if not isinstance(value, wanted) or (wanted is float and
                                                 value < 0):
                raise ValueError("bad value for %s" % key)
        with self.lock:
            self.config.update({k: (float(v) if isinstance(
                DEFAULT_CONFIG[k], float) else v) for k, v in doc.items()})
            self.wake.notify_all()

    def add_fault(self, doc):
        """{"kind": one of FAULT_KINDS, "count": 1, "job_name": a shell
        pattern or null for any job, "after_seconds": 0 (spot_interruption,
        host_terminated: seconds after RUNNING), "status_reason": text
        (stuck_runnable)}. Each matching attempt (job, for stuck_runnable)
        takes one."""
        kind = doc.get("kind")
        if kind not in FAULT_KINDS:
            raise ValueError("kind must be one of %s" % ", ".join(FAULT_KINDS))
        fault = {"kind": kind, "count": int(doc.get("count", 1)),
                 "job_name": doc.get("job_name"),
                 "after_seconds": float(doc.get("after_seconds", 0)),
                 "status_reason": doc.get(
                     "status_reason",
                     "CAPACITY:INSUFFICIENT_INSTANCE_CAPACITY - Service "
                     "cannot fulfill the capacity requested for instance "
                     "type [FARGATE]")}
        with self.lock:
            self.faults.append(fault)
            self.wake.notify_all()

    def set_environment(self, region, name, doc):
        """Control: a compute environment's "state", "status" and
        "statusReason" as if Batch had changed them."""
        with self.lock:
            ce = self.region(region).environments.get(name)
            if ce is None:
                raise ValueError("no compute environment %s" % name)
            for key in ("state", "status", "statusReason"):
                if key in doc:
                    ce[key] = doc[key]
            ce["ready_at"] = 0
            self.wake.notify_all()

    def view(self):
        with self.lock:
            out = {"config": dict(self.config), "faults": list(self.faults),
                   "regions": {}}
            for name, r in self.regions.items():
                out["regions"][name] = {
                    "compute_environments": [self._ce_view(c) for c in
                                             r.environments.values()],
                    "job_queues": [self._queue_view(q)
                                   for q in r.queues.values()],
                    "job_definitions": [d for revs in r.definitions.values()
                                        for d in revs],
                    "jobs": [self._job_view(r.jobs[i]) for i in r.order],
                }
            return out

    @staticmethod
    def _job_view(job):
        return dict(job.detail(), dir=job.dir,
                    pid=job.container.pid if job.container else None,
                    history=[{"status": s, "time": t} for s, t in job.history])

    def _take_fault(self, job, kinds):
        for fault in self.faults:
            if fault["count"] <= 0 or fault["kind"] not in kinds:
                continue
            if fault["job_name"] and not fnmatch.fnmatchcase(
                    job.name, fault["job_name"]):
                continue
            fault["count"] -= 1
            return dict(fault)
        return None

    # ------------------------------------------------------------ actions

    def call(self, region, action, params):
        handler = getattr(self, "_" + action, None)
        if handler is None:
            raise BatchError("The action %s is not served here" % action)
        with self.lock:
            result = handler(self.region(region), region, params)
            self.wake.notify_all()
            return result

    # compute environments and queues

    @staticmethod
    def _ce_view(ce):
        return {k: v for k, v in ce.items() if k != "ready_at"}

    @staticmethod
    def _queue_view(q):
        return {k: v for k, v in q.items() if k != "ready_at"}

    def _CreateComputeEnvironment(self, r, region, p):
        name = p["computeEnvironmentName"]
        if not JOB_NAME_RE.match(name):
            raise BatchError("Compute environment name is invalid")
        if name in r.environments:
            raise BatchError("Object already exists")
        resources = p.get("computeResources")
        if p["type"] == "MANAGED":
            if resources is None:
                raise BatchError("computeResources must be specified for a "
                                 "MANAGED compute environment")
            if resources["type"] in ("FARGATE", "FARGATE_SPOT"):
                if not resources.get("securityGroupIds"):
                    raise BatchError("securityGroupIds must be specified for "
                                     "Fargate compute resources")
                if len(resources.get("subnets", [])) > 16:
                    raise BatchError("At most 16 subnets are allowed")
                for field in ("minvCpus", "instanceTypes", "instanceRole",
                              "allocationStrategy", "bidPercentage",
                              "launchTemplate", "ec2KeyPair", "imageId"):
                    if field in resources:
                        raise BatchError("%s is not applicable for Fargate "
                                         "compute resources" % field)
        ce = {"computeEnvironmentName": name,
              "computeEnvironmentArn": _arn(region, "compute-environment",
                                            name),
              "ecsClusterArn": "arn:aws:ecs:%s:%s:cluster/AWSBatch-%s" % (
                  region, ACCOUNT, name),
              "tags": p.get("tags", {}), "type": p["type"],
              "state": p.get("state", "ENABLED"), "status": "CREATING",
              "statusReason": "Compute environment is being created",
              "serviceRole": p.get("serviceRole",
                                   "arn:aws:iam::%s:role/aws-service-role/"
                                   "batch.amazonaws.com/AWSServiceRoleForBatch"
                                   % ACCOUNT),
              "containerOrchestrationType": "ECS",
              "uuid": str(uuid.uuid4()),
              "ready_at": time.time() + self.config["ce_create_seconds"]}
        if resources is not None:
            ce["computeResources"] = resources
        r.environments[name] = ce
        return {"computeEnvironmentName": name,
                "computeEnvironmentArn": ce["computeEnvironmentArn"]}

    def _find(self, table, ref, what):
        item = table.get(_name_of(ref))
        if item is None:
            raise BatchError("%s %s does not exist" % (what, ref))
        return item

    def _UpdateComputeEnvironment(self, r, region, p):
        ce = self._find(r.environments, p["computeEnvironment"],
                        "Compute environment")
        if "state" in p:
            ce["state"] = p["state"]
        if "computeResources" in p and "maxvCpus" in p["computeResources"]:
            ce["computeResources"]["maxvCpus"] = \
                p["computeResources"]["maxvCpus"]
        return {"computeEnvironmentName": ce["computeEnvironmentName"],
                "computeEnvironmentArn": ce["computeEnvironmentArn"]}

    def _DescribeComputeEnvironments(self, r, region, p):
        names = [_name_of(n) for n in p.get("computeEnvironments", [])]
        found = [self._ce_view(c) for n, c in r.environments.items()
                 if not names or n in names]
        return {"computeEnvironments": found}

    def _CreateJobQueue(self, r, region, p):
        name = p["jobQueueName"]
        if not JOB_NAME_RE.match(name):
            raise BatchError("Job queue name is invalid")
        if name in r.queues:
            raise BatchError("Object already exists")
        order = p["computeEnvironmentOrder"]
        if not 1 <= len(order) <= 3:
            raise BatchError("A job queue takes 1 to 3 compute environments")
        kinds = set()
        for entry in order:
            ce = self._find(r.environments, entry["computeEnvironment"],
                            "Compute environment")
            if ce["status"] != "VALID":
                raise BatchError("Compute environment %s is not VALID"
                                 % ce["computeEnvironmentName"])
            kinds.add(ce.get("computeResources", {}).get("type", "EC2")
                      in ("FARGATE", "FARGATE_SPOT"))
        if len(kinds) > 1:
            raise BatchError("A job queue cannot mix Fargate and EC2 compute "
                             "environments")
        q = {"jobQueueName": name,
             "jobQueueArn": _arn(region, "job-queue", name),
             "state": p.get("state", "ENABLED"), "status": "CREATING",
             "statusReason": "Job queue is being created",
             "priority": p["priority"],
             "computeEnvironmentOrder": [
                 {"order": e["order"], "computeEnvironment":
                  r.environments[_name_of(e["computeEnvironment"])][
                      "computeEnvironmentArn"]} for e in order],
             "tags": p.get("tags", {}),
             "ready_at": time.time() + self.config["queue_create_seconds"]}
        r.queues[name] = q
        return {"jobQueueName": name, "jobQueueArn": q["jobQueueArn"]}

    def _UpdateJobQueue(self, r, region, p):
        q = self._find(r.queues, p["jobQueue"], "Job queue")
        if "state" in p:
            q["state"] = p["state"]
        return {"jobQueueName": q["jobQueueName"],
                "jobQueueArn": q["jobQueueArn"]}

    def _DescribeJobQueues(self, r, region, p):
        names = [_name_of(n) for n in p.get("jobQueues", [])]
        return {"jobQueues": [self._queue_view(q) for n, q in r.queues.items()
                              if not names or n in names]}

    # job definitions

    def _RegisterJobDefinition(self, r, region, p):
        name = p["jobDefinitionName"]
        if not JOB_NAME_RE.match(name):
            raise BatchError("Job definition name is invalid: up to 128 "
                             "letters, numbers, hyphens and underscores")
        if len(json.dumps(p)) > 24 * 1024:
            raise BatchError("Job definition exceeds the 24 KiB limit")
        props = p.get("containerProperties")
        if p["type"] == "container" and props is None:
            raise BatchError("containerProperties must be specified for a "
                             "container job definition")
        if "FARGATE" in p.get("platformCapabilities", []):
            self._check_fargate(p, props)
        self._check_retry(p.get("retryStrategy"))
        self._check_timeout(p.get("timeout"))
        revisions = r.definitions.setdefault(name, [])
        revision = len(revisions) + 1
        d = dict(p)
        d.update({"jobDefinitionArn": _arn(region, "job-definition",
                                           "%s:%d" % (name, revision)),
                  "revision": revision, "status": "ACTIVE",
                  "containerOrchestrationType": "ECS"})
        d.setdefault("platformCapabilities", ["EC2"])
        revisions.append(d)
        return {"jobDefinitionName": name,
                "jobDefinitionArn": d["jobDefinitionArn"],
                "revision": revision}

    @staticmethod
    def _check_fargate(p, props):
        if p["type"] != "container":
            raise BatchError("Fargate job definitions must be of type "
                             "container")
        if not props.get("executionRoleArn"):
            raise BatchError("executionRoleArn must be specified for jobs "
                             "running on Fargate")
        for field in ("vcpus", "memory", "instanceType", "ulimits"):
            if field in props:
                raise BatchError("%s is not applicable for Fargate; use "
                                 "resourceRequirements" % field)
        if props.get("privileged"):
            raise BatchError("privileged is not applicable for Fargate")
        driver = props.get("logConfiguration", {}).get("logDriver")
        if driver not in (None, "awslogs", "splunk"):
            raise BatchError("Fargate supports only the awslogs and splunk "
                             "log drivers")
        if "GPU" in _resources(props.get("resourceRequirements")):
            raise BatchError("GPU resources are not supported on Fargate")

    @staticmethod
    def _check_retry(retry):
        if retry is None:
            return
        if retry.get("evaluateOnExit") and "attempts" not in retry:
            raise BatchError("attempts must be specified with evaluateOnExit")
        if not 1 <= retry.get("attempts", 1) <= 10:
            raise BatchError("retryStrategy attempts must be between 1 and "
                             "10")
        if len(retry.get("evaluateOnExit", [])) > 5:
            raise BatchError("At most 5 evaluateOnExit conditions are "
                             "allowed")
        for rule in retry.get("evaluateOnExit", []):
            if rule["action"].upper() not in ("RETRY", "EXIT"):
                raise BatchError("action must be RETRY or EXIT")

    @staticmethod
    def _check_timeout(timeout):
        if timeout is not None and timeout.get(
                "attemptDurationSeconds", 60) < 60:
            raise BatchError("attemptDurationSeconds must be at least 60")

    def _DescribeJobDefinitions(self, r, region, p):
        wanted = p.get("jobDefinitions")
        name = p.get("jobDefinitionName")
        status = p.get("status")
        out = []
        for revisions in r.definitions.values():
            for d in revisions:
                ref = "%s:%d" % (d["jobDefinitionName"], d["revision"])
                if wanted and ref not in wanted and \
                        d["jobDefinitionArn"] not in wanted:
                    continue
                if name and d["jobDefinitionName"] != name:
                    continue
                if status and d["status"] != status:
                    continue
                out.append(d)
        return {"jobDefinitions": out}

    def _DeregisterJobDefinition(self, r, region, p):
        self._definition(r, p["jobDefinition"], active=False)["status"] = \
            "INACTIVE"
        return {}

    def _definition(self, r, ref, active=True):
        tail = ref.rsplit("/", 1)[-1]
        name, _, revision = tail.partition(":")
        revisions = r.definitions.get(name, [])
        if revision:
            found = [d for d in revisions if str(d["revision"]) == revision]
        else:
            found = [d for d in revisions if d["status"] == "ACTIVE"][-1:]
        if not found or (active and found[0]["status"] != "ACTIVE"):
            raise BatchError("Job definition %s does not exist or is not "
                             "ACTIVE" % ref)
        return found[0]

    # jobs

    def _SubmitJob(self, r, region, p):
        if not JOB_NAME_RE.match(p["jobName"]):
            raise BatchError("Job name should be up to 128 letters "
                             "(uppercase and lowercase), numbers, hyphens, "
                             "and underscores, starting with a letter or "
                             "number")
        queue = r.queues.get(_name_of(p["jobQueue"]))
        if queue is None:
            raise BatchError("JobQueue %s not found" % p["jobQueue"])
        definition = self._definition(r, p["jobDefinition"])
        overrides = p.get("containerOverrides", {})
        for env in overrides.get("environment", []):
            if env.get("name", "").startswith("AWS_BATCH"):
                raise BatchError("Environment variable names starting with "
                                 "AWS_BATCH are reserved")
        size = p.get("arrayProperties", {}).get("size")
        if size is not None and not 2 <= size <= 10000:
            raise BatchError("Array size must be between 2 and 10000")
        self._check_retry(p.get("retryStrategy"))
        self._check_timeout(p.get("timeout"))
        if len(p.get("tags", {})) > 50:
            raise BatchError("A job takes at most 50 tags")
        if "FARGATE" in definition.get("platformCapabilities", []) and (
                "vcpus" in overrides or "memory" in overrides):
            raise BatchError("vcpus and memory overrides are not applicable "
                             "for Fargate; use resourceRequirements")
        for dependency in p.get("dependsOn", []):
            if dependency["jobId"] not in r.jobs:
                raise BatchError("Dependent job %s does not exist"
                                 % dependency["jobId"])
        job = Job(region, str(uuid.uuid4()), p, definition, queue)
        r.jobs[job.id] = job
        r.order.append(job.id)
        if size is not None:
            for index in range(size):
                child = Job(region, "%s:%d" % (job.id, index), p, definition,
                            queue)
                child.parent, child.index = job, index
                job.children.append(child)
                r.jobs[child.id] = child
        return {"jobArn": job.arn, "jobName": job.name, "jobId": job.id}

    def _DescribeJobs(self, r, region, p):
        if len(p["jobs"]) > 100:
            raise BatchError("DescribeJobs takes at most 100 job ids")
        return {"jobs": [r.jobs[i].detail() for i in p["jobs"]
                         if i in r.jobs]}

    def _ListJobs(self, r, region, p):
        sources = [k for k in ("jobQueue", "arrayJobId", "multiNodeJobId")
                   if k in p]
        if len(sources) != 1:
            raise BatchError("Exactly one of jobQueue, arrayJobId and "
                             "multiNodeJobId must be specified")
        if "jobQueue" in p:
            queue = r.queues.get(_name_of(p["jobQueue"]))
            if queue is None:
                raise BatchError("JobQueue %s not found" % p["jobQueue"])
            jobs = [r.jobs[i] for i in r.order
                    if r.jobs[i].queue is queue]
        elif "arrayJobId" in p:
            parent = r.jobs.get(p["arrayJobId"])
            jobs = list(parent.children) if parent else []
        else:
            jobs = []
        filters = p.get("filters")
        if filters:
            if len(filters) != 1:
                raise BatchError("Only one filter is supported")
            jobs = [j for j in jobs if self._filter_matches(filters[0], j)]
            jobs.reverse()  # newest first
        else:
            status = p.get("jobStatus", "RUNNING")
            jobs = [j for j in jobs if j.status == status]
        start = int(p.get("nextToken") or 0)
        size = p.get("maxResults", 100)
        page = jobs[start:start + size]
        out = {"jobSummaryList": [j.summary() for j in page]}
        if start + size < len(jobs):
            out["nextToken"] = str(start + size)
        return out

    @staticmethod
    def _filter_matches(f, job):
        values = f.get("values", [])
        name = f.get("name")
        if name == "JOB_NAME":
            return any(fnmatch.fnmatchcase(job.name.lower(), v.lower())
                       if v.endswith("*") else job.name.lower() == v.lower()
                       for v in values)
        if name == "JOB_DEFINITION":
            d = job.definition
            return any(v == d["jobDefinitionArn"] or fnmatch.fnmatchcase(
                d["jobDefinitionName"], v) for v in values)
        if name in ("BEFORE_CREATED_AT", "AFTER_CREATED_AT"):
            try:
                edge = int(values[0])
            except (IndexError, ValueError):
                raise BatchError("%s takes epoch milliseconds" % name)
            return job.created < edge if name == "BEFORE_CREATED_AT" else \
                job.created > edge
        raise BatchError("Unknown filter %s" % name)

    def _TerminateJob(self, r, region, p):
        return self._stop_asked(r, p, cancel_only=False)

    def _CancelJob(self, r, region, p):
        return self._stop_asked(r, p, cancel_only=True)

    def _stop_asked(self, r, p, cancel_only):
        job = r.jobs.get(p["jobId"])
        if job is None:
            raise BatchError("Job %s not found" % p["jobId"])
        self._stop_job(job, p["reason"], cancel_only)
        return {}

    def _stop_job(self, job, reason, cancel_only):
        if job.status in TERMINAL:
            return
        for child in job.children:
            self._stop_job(child, reason, cancel_only)
        if job.children:
            job.terminating = reason
            return  # the parent ends with its children
        if job.status in NOT_STARTED:
            self._finish(job, "FAILED", reason)
        elif not cancel_only and job.terminating is None:
            job.terminating = reason

    # ---------------------------------------------------------- scheduler

    def _loop(self):
        while True:
            with self.lock:
                if self.stopping:
                    return
                actions = self._advance_all()
                if not actions:
                    self.wake.wait(0.02)
            for action in actions:
                action()

    def _advance_all(self):
        """One pass over every job; returns the calls (starting and stopping
        processes) to make outside the lock."""
        actions = []
        for region_name, r in self.regions.items():
            for ce in r.environments.values():
                if ce["status"] == "CREATING" and time.time() >= \
                        ce["ready_at"]:
                    ce["status"], ce["statusReason"] = \
                        "VALID", "ComputeEnvironment Healthy"
            for q in r.queues.values():
                if q["status"] == "CREATING" and time.time() >= q["ready_at"]:
                    q["status"], q["statusReason"] = "VALID", "JobQueue Healthy"
            for job_id in list(r.order):
                job = r.jobs[job_id]
                for child in job.children:
                    self._advance(region_name, r, child, actions)
                self._advance(region_name, r, job, actions)
        return actions

    def _advance(self, region_name, r, job, actions):
        cfg = self.config
        waited = time.time() - job.since
        if job.status in TERMINAL:
            return
        if job.children:
            self._advance_parent(job)
            return
        if job.status == "SUBMITTED" and waited >= cfg["submitted_seconds"]:
            job.set_status("PENDING" if job.depends_on else "RUNNABLE")
            if job.parent is not None and job.parent.status == "SUBMITTED":
                job.parent.set_status("PENDING")
        elif job.status == "PENDING":
            self._check_dependencies(r, job)
        elif job.status == "RUNNABLE":
            self._try_to_place(r, job, waited)
        elif job.status == "STARTING" and waited >= cfg["starting_seconds"]:
            self._start(region_name, job, actions)
        elif job.status == "RUNNING":
            self._watch(job, actions)
        elif job.status == "STARTING" and job.terminating is not None:
            self._end_attempt(job, None, None, job.terminating)

    def _advance_parent(self, job):
        counts = job.summary_counts()
        if counts["SUCCEEDED"] + counts["FAILED"] < len(job.children):
            return
        self._finish(job, "FAILED" if counts["FAILED"] else "SUCCEEDED",
                     job.terminating)

    def _check_dependencies(self, r, job):
        states = [r.jobs[d].status for d in job.depends_on if d in r.jobs]
        if "FAILED" in states:
            self._finish(job, "FAILED", "Dependent Job failed")
        elif all(s == "SUCCEEDED" for s in states):
            job.set_status("RUNNABLE")

    def _blocked(self, r, job):
        """Why the job cannot leave RUNNABLE now, as Batch words it (None
        when it can), and the compute environment it would go to."""
        if job.fault is None:
            job.fault = self._take_fault(job, ("stuck_runnable",)) or False
        if job.fault:
            return job.fault["status_reason"], None
        q = job.queue
        if q["state"] != "ENABLED" or q["status"] != "VALID":
            return ("MISCONFIGURATION:JOB_QUEUE_NOT_AVAILABLE - the job "
                    "queue is %s and %s" % (q["state"], q["status"])), None
        reqs = _resources(job.requirements)
        vcpus = reqs.get("VCPU", 1.0)
        if job.fargate and reqs.get("MEMORY") not in [
                float(m) for m in FARGATE_PAIRS.get(vcpus, [])]:
            return ("MISCONFIGURATION:JOB_RESOURCE_REQUIREMENT - The job "
                    "resource requirement (vCPU/memory/GPU) is higher than "
                    "that can be met by the CE(s) attached to the job "
                    "queue."), None
        usable = []
        for entry in sorted(q["computeEnvironmentOrder"],
                            key=lambda e: e["order"]):
            ce = r.environments.get(_name_of(entry["computeEnvironment"]))
            if ce and ce["state"] == "ENABLED" and ce["status"] == "VALID":
                usable.append(ce)
        if not usable:
            return ("MISCONFIGURATION:COMPUTE_ENVIRONMENT_NOT_AVAILABLE - no "
                    "compute environment of the job queue is ENABLED and "
                    "VALID"), None
        for ce in usable:
            limit = ce.get("computeResources", {}).get("maxvCpus", 256)
            if vcpus > limit:
                continue
            used = sum(_resources(j.requirements).get("VCPU", 1.0)
                       for j in r.jobs.values()
                       if j.ce is ce and j.status in ("STARTING", "RUNNING"))
            if used + vcpus <= limit:
                return None, ce
        if all(vcpus > ce.get("computeResources", {}).get("maxvCpus", 256)
               for ce in usable):
            return ("MISCONFIGURATION:COMPUTE_ENVIRONMENT_MAX_RESOURCE - CE(s)"
                    " associated with the job queue cannot meet the job "
                    "resource requirement."), None
        return None, None  # busy: waits its turn without a reason

    def _try_to_place(self, r, job, waited):
        if job.terminating is not None:
            return
        reason, ce = self._blocked(r, job)
        if ce is None:
            if reason and waited >= self.config["runnable_reason_seconds"]:
                job.status_reason = reason
            return
        if waited < self.config["runnable_seconds"]:
            return
        job.ce = ce
        job.current = Attempt(uuid.uuid4().hex)
        job.fault = None
        job.set_status("STARTING")
        job.status_reason = None

    def _start(self, region_name, job, actions):
        """STARTING is over: the image is pulled, or the attempt fails to
        start."""
        if job.terminating is not None:
            self._end_attempt(job, None, None, job.terminating)
            return
        fault = self._take_fault(job, ("image_pull", "resource_initialization",
                                       "spot_interruption",
                                       "host_terminated"))
        image = job.definition["containerProperties"].get("image", "")
        props = job.definition["containerProperties"]
        public_ip = props.get("networkConfiguration", {}).get(
            "assignPublicIp") == "ENABLED"
        failure = None
        if fault and fault["kind"] == "image_pull":
            failure = ("CannotPullContainerError: pull image manifest has "
                       "been retried 1 time(s): failed to resolve ref %s: "
                       "%s: not found" % (image, image))
        elif fault and fault["kind"] == "resource_initialization":
            failure = ("ResourceInitializationError: unable to pull secrets "
                       "or registry auth: execution resource retrieval "
                       "failed: unable to retrieve ecr registry auth: service "
                       "call has been retried 3 time(s): RequestError: send "
                       "request failed caused by: Post "
                       "\"https://api.ecr.%s.amazonaws.com/\": dial tcp "
                       "52.46.144.10:443: i/o timeout" % region_name)
        elif job.fargate and not public_ip and \
                not self.config["subnets_have_nat"]:
            failure = ("CannotPullContainerError: pull image manifest has "
                       "been retried 5 time(s): failed to resolve ref %s: "
                       "failed to do request: Head \"https://public.ecr.aws/"
                       "v2/\": dial tcp 75.2.101.78:443: i/o timeout" % image)
        elif batch_runner.python_version(image) is None:
            failure = ("CannotPullContainerError: pull image manifest has "
                       "been retried 1 time(s): failed to resolve ref %s: "
                       "%s: not found" % (image, image))
        if failure:
            job.current.reason = failure
            self._end_attempt(job, None, failure, "Task failed to start")
            return
        if fault:
            job.interrupt_at = (time.time() + fault["after_seconds"],
                                fault["kind"])
        self._run(region_name, job, actions)

    def _log_target(self, job):
        props = job.definition["containerProperties"]
        options = props.get("logConfiguration", {}).get("options", {})
        group = options.get("awslogs-group", DEFAULT_LOG_GROUP)
        prefix = options.get("awslogs-stream-prefix",
                             job.definition["jobDefinitionName"])
        return group, "%s/default/%s" % (prefix, job.current.task_id)

    def _environment(self, region_name, job):
        env = dict(job.environment)
        env.update({
            "AWS_BATCH_JOB_ID": job.id,
            "AWS_BATCH_JOB_ATTEMPT": str(len(job.attempts) + 1),
            "AWS_BATCH_CE_NAME": job.ce["computeEnvironmentName"],
            "AWS_BATCH_JQ_NAME": job.queue["jobQueueName"],
            "AWS_REGION": region_name, "AWS_DEFAULT_REGION": region_name,
            "AWS_EXECUTION_ENV": "AWS_ECS_FARGATE" if job.fargate else
            "AWS_ECS_EC2",
            "AWS_ENDPOINT_URL": self.endpoint_url,
        })
        if job.parent is not None:
            env["AWS_BATCH_JOB_ARRAY_INDEX"] = str(job.index)
            env["AWS_BATCH_JOB_ARRAY_SIZE"] = str(len(job.parent.children))
        role = job.definition["containerProperties"].get("jobRoleArn")
        if role:
            uri, token = self.issue_credentials(role, job.current.task_id)
            env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = uri
            env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = token
        return env

    def _run(self, region_name, job, actions):
        group, stream = self._log_target(job)
        options = job.definition["containerProperties"].get(
            "logConfiguration", {}).get("options", {})
        if group != DEFAULT_LOG_GROUP and \
                options.get("awslogs-create-group") != "true" and \
                not self.logs.has_group(region_name, group):
            failure = ("ResourceInitializationError: failed to validate "
                       "logger args: create stream has been retried 1 "
                       "times: failed to create Cloudwatch log stream: "
                       "ResourceNotFoundException: The specified log group "
                       "does not exist. : exit status 1")
            job.current.reason = failure
            self._end_attempt(job, None, failure, "Task failed to start")
            return
        attempt = job.current
        attempt.started = now_ms()
        attempt.log_stream = stream
        job.started = job.started or attempt.started
        job.set_status("RUNNING")
        job.dir = os.path.join(self.state_dir, job.id.replace(":", "-"),
                               "attempt-%d" % (len(job.attempts) + 1))
        env = self._environment(region_name, job)

        def output(lines):
            self.logs.append(region_name, group, stream, lines)

        def exited(code):
            with self.lock:
                self._exited(job, attempt, code)
                self.wake.notify_all()

        container = batch_runner.Container(
            job.dir, job.definition["containerProperties"].get("image"),
            job.command or ["python3"], env, output, exited)
        job.container = container

        def start():
            try:
                container.start()
            except OSError as e:
                with self.lock:
                    reason = ("CannotStartContainerError: ResourceInitialization"
                              "Error: failed to create new container runtime "
                              "task: failed to create shim task: OCI runtime "
                              "create failed: runc create failed: unable to "
                              "start container process: exec: \"%s\": %s: "
                              "unknown" % (job.command[0] if job.command
                                           else "", e.strerror))
                    attempt.reason = reason
                    job.container = None
                    self._end_attempt(job, None, reason,
                                      "Task failed to start")
        actions.append(start)

    def _watch(self, job, actions):
        cfg = self.config
        attempt = job.current
        if job.container is None or attempt is None or job.stop_sent:
            return
        if job.terminating is not None:
            pass
        elif job.timeout and time.time() >= \
                attempt.started / 1000.0 + job.timeout * cfg["timeout_scale"]:
            job.timed_out = True
        elif job.interrupt_at and time.time() >= job.interrupt_at[0]:
            kind = job.interrupt_at[1]
            attempt.status_reason = (
                "Your Spot Task was interrupted." if kind == "spot_interruption"
                and job.fargate else
                "Host EC2 (instance i-0%s) terminated." % secrets.token_hex(8))
            # Fargate Spot gives two minutes' notice; the grace stands for it.
        else:
            return
        job.stop_sent = True
        grace = cfg["stop_grace_seconds"]
        actions.append(lambda c=job.container: c.stop(grace))

    def _exited(self, job, attempt, code):
        if job.current is not attempt:
            return
        job.container = None
        if job.terminating is not None:
            self._end_attempt(job, code, None, job.terminating, final=True)
        elif job.timed_out:
            self._end_attempt(job, code, None,
                              "Job attempt duration exceeded timeout",
                              final=True)
        elif attempt.status_reason:  # interrupted
            self._end_attempt(job, code, None, attempt.status_reason)
        else:
            self._end_attempt(job, code, None,
                              "Essential container in task exited")

    def _end_attempt(self, job, code, reason, status_reason, final=False):
        attempt = job.current
        attempt.exit_code = code
        attempt.reason = reason or attempt.reason
        attempt.status_reason = status_reason
        attempt.stopped = now_ms()
        job.attempts.append(attempt)
        job.current = None
        job.container = None
        job.timed_out = False
        job.interrupt_at = None
        job.stop_sent = False
        if code == 0 and job.terminating is None and \
                status_reason == "Essential container in task exited":
            self._finish(job, "SUCCEEDED", status_reason)
            return
        if final or job.terminating is not None or not self._retries(
                job, attempt):
            self._finish(job, "FAILED", status_reason)
            return
        job.set_status("RUNNABLE")
        job.status_reason = None

    def _retries(self, job, attempt):
        retry = job.retry or {}
        if len(job.attempts) >= retry.get("attempts", 1):
            return False
        for rule in retry.get("evaluateOnExit", []):
            checks = [(rule.get("onStatusReason"), attempt.status_reason),
                      (rule.get("onReason"), attempt.reason),
                      (rule.get("onExitCode"), None if attempt.exit_code is
                       None else str(attempt.exit_code))]
            if all(p is None or _pattern_matches(p, v) for p, v in checks):
                return rule["action"].upper() == "RETRY"
        return True

    def _finish(self, job, status, reason):
        job.set_status(status, reason)
        job.stopped = now_ms()
