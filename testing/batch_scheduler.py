"""How the loopback Batch stand-in moves jobs along (a part of
BatchService, testing/batch_service.py, which holds the state): one thread
that looks at every job every 20 ms and walks it through Batch's states, as
the Batch user guide ("Job states", "Automated job retries", "Array jobs",
"Job timeouts") describes them:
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
  awslogs-group option), where every output line goes; the container is a
  local process (testing/batch_runner.py).
- SUCCEEDED on exit 0; otherwise the retry strategy decides (first matching
  evaluateOnExit rule; none matching retries; attempts counts every
  attempt): back to RUNNABLE, or FAILED with "Essential container in task
  exited" and container.exitCode.
- attemptDurationSeconds (at least 60; scaled by timeout_scale here) counts
  from the attempt's startedAt: SIGTERM, SIGKILL after stop_grace_seconds,
  FAILED "Job attempt duration exceeded timeout", never retried.
- A terminated STARTING or RUNNING job is stopped the same way and then
  FAILED with the reason given; never retried.
- An array parent SUCCEEDS when all children did and FAILS when all ended
  and any failed.

Container environment: the definition's and the overrides' variables,
AWS_BATCH_JOB_ID, AWS_BATCH_JOB_ATTEMPT, AWS_BATCH_CE_NAME,
AWS_BATCH_JQ_NAME, AWS_BATCH_JOB_ARRAY_INDEX / _SIZE (children), AWS_REGION,
AWS_DEFAULT_REGION, AWS_EXECUTION_ENV; with a jobRoleArn,
AWS_CONTAINER_CREDENTIALS_FULL_URI and AWS_CONTAINER_AUTHORIZATION_TOKEN
(this endpoint's container credentials: the role's, temporary, renewed on
every fetch; a loopback endpoint cannot offer ECS's RELATIVE_URI address
169.254.170.2); and, unlike AWS, AWS_ENDPOINT_URL naming this endpoint, so
that the container reaches the S3 stand-in.
"""

import os
import secrets
import time
import uuid

import batch_runner
from batch_jobs import Attempt, TERMINAL, now_ms, _name_of, \
    _pattern_matches, _resources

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


class Scheduler:
    """The scheduler's half of BatchService; it uses the service's lock,
    config, regions, faults and logs."""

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
                    self._not_started(job, attempt, e)
        actions.append(start)

    def _not_started(self, job, attempt, error):
        """The container's command could not be started (not found, not
        executable): the attempt fails as a runtime reports it."""
        reason = ("CannotStartContainerError: ResourceInitializationError: "
                  "failed to create new container runtime task: failed to "
                  "create shim task: OCI runtime create failed: runc create "
                  "failed: unable to start container process: exec: \"%s\": "
                  "%s: unknown" % (job.command[0] if job.command else "",
                                   error.strerror))
        attempt.reason = reason
        job.container = None
        self._end_attempt(job, None, reason, "Task failed to start")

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
