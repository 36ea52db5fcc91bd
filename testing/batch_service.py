"""The AWS Batch stand-in (rest-json) of testing/batch-endpoint: compute
environments, job queues, job definitions and jobs per region, and their
API; testing/batch_scheduler.py moves the jobs along (its comment says how
a job goes through Batch's states) and testing/batch_jobs.py holds them.

Actions: CreateComputeEnvironment, DescribeComputeEnvironments,
UpdateComputeEnvironment, CreateJobQueue, DescribeJobQueues, UpdateJobQueue,
RegisterJobDefinition, DescribeJobDefinitions, DeregisterJobDefinition,
SubmitJob, DescribeJobs, ListJobs, TerminateJob, CancelJob. Refusals are
ClientException (400) as Batch's. As Batch:
- TerminateJob: a job not yet STARTING is FAILED at once with the reason as
  statusReason; a STARTING or RUNNING one is stopped and then FAILED with
  the reason. Terminating an ended job succeeds and changes nothing.
  CancelJob cancels only jobs not yet STARTING (and succeeds without effect
  on the others). Terminating an array parent terminates its children.
- Array jobs (arrayProperties.size 2..10000) have children "<id>:<index>";
  the parent's arrayProperties.statusSummary counts them; ListJobs with
  arrayJobId lists them.
- ListJobs without a filter lists only jobs in jobStatus (RUNNING unless
  given); a filter (JOB_NAME, with a trailing "*" for a prefix,
  case-insensitive; JOB_DEFINITION; BEFORE/AFTER_CREATED_AT) lists every
  status, newest first.
- Fargate definitions need executionRoleArn and resourceRequirements, and
  take only the awslogs and splunk log drivers.

Faults (see add_fault): image_pull, resource_initialization, stuck_runnable,
spot_interruption, host_terminated.
"""

import fnmatch
import json
import threading
import time
import uuid

from batch_jobs import ACCOUNT, JOB_NAME_RE, NOT_STARTED, TERMINAL, \
    BatchError, Job, _arn, _name_of, _resources
from batch_scheduler import Scheduler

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


class Region:
    def __init__(self):
        self.environments = {}
        self.queues = {}
        self.definitions = {}  # name -> [revision dicts]
        self.jobs = {}  # id -> Job, children included
        self.order = []  # job ids in submission order


class BatchService(Scheduler):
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
