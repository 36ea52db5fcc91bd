// Batch checks. Each looks at one thing; one that cannot be looked at
// because an earlier one failed says so.
#include "src/batch/batch_check.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/aws/api/errors.h"
#include "src/aws/api/logs_client.h"
#include "src/batch/fargate.h"
#include "src/batch/job_files.h"

namespace tavrin::batch {
namespace {

using core::CheckResult;

// The fix for things that are absent. Something that exists but is disabled or invalid gets other
// advice, and batch_backend_test.cc looks for the command's name in this text.
constexpr char kSetupFix[] = "run `tavrin setup batch` (it makes what is missing)";

CheckResult Passed(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail), ""};
}
// An empty fix means that there is only the message to show, as when a describe call itself fails.
CheckResult Failed(std::string name, std::string detail, std::string fix = "") {
  return {std::move(name), false, std::move(detail), std::move(fix)};
}
// Counts as a failure, not as a third state, so one check that could not be made also keeps
// "submit" from passing.
CheckResult NotChecked(std::string name, absl::string_view because) {
  return Failed(std::move(name), absl::StrCat("not checked: ", because));
}

// Also hands the names of the queue's compute environments to CheckEnvironments through
// `environments`. They stay empty when the queue cannot be described or is not found, and that
// check then reports itself as not checked.
CheckResult CheckQueue(BatchClients& clients, const std::string& queue,
                       std::vector<std::string>* environments) {
  const std::string name = absl::StrCat("job queue ", queue);
  absl::StatusOr<std::vector<aws::JobQueue>> found = clients.batch->DescribeJobQueues({queue});
  if (!found.ok()) return Failed(name, std::string(found.status().message()));
  if (found->empty()) return Failed(name, "not found", kSetupFix);
  const aws::JobQueue& q = found->front();
  // Collected before the state is judged, so the environments of a disabled or invalid queue are
  // still looked at.
  for (const aws::ComputeEnvironmentOrder& o : q.compute_environment_order) {
    environments->push_back(o.compute_environment);
  }
  // Both are needed: the state is the switch a user sets, the status is Batch's own verdict. A
  // queue switched off but otherwise sound reads "DISABLED, VALID".
  if (q.state != "ENABLED" || q.status != "VALID") {
    return Failed(name,
                  absl::StrCat(q.state, ", ", q.status,
                               q.status_reason.empty() ? "" : ": " + q.status_reason),
                  "enable the queue (aws batch update-job-queue --state ENABLED) or fix what "
                  "Batch names");
  }
  return Passed(name, "ENABLED and VALID");
}

// Stops at the first environment that is unusable, so one bad environment fails the check even
// when the others would do.
CheckResult CheckEnvironments(BatchClients& clients, const std::vector<std::string>& names) {
  const std::string name = "compute environments";
  if (names.empty()) return NotChecked(name, "the queue names none");
  absl::StatusOr<std::vector<aws::ComputeEnvironment>> found =
      clients.batch->DescribeComputeEnvironments(names);
  if (!found.ok()) return Failed(name, std::string(found.status().message()));
  std::vector<std::string> good;
  for (const aws::ComputeEnvironment& ce : *found) {
    // An environment described without compute resources gets an empty type and so fails the
    // Fargate test below.
    const std::string type = ce.compute_resources.has_value() ? ce.compute_resources->type : "";
    if (ce.state != "ENABLED" || ce.status != "VALID") {
      return Failed(name,
                    absl::StrCat(ce.compute_environment_name, " is ", ce.state, ", ", ce.status,
                                 ce.status_reason.empty() ? "" : ": " + ce.status_reason),
                    "fix what Batch names, or delete it and run `tavrin setup batch`");
    }
    if (type != "FARGATE" && type != "FARGATE_SPOT") {
      return Failed(name, absl::StrCat(ce.compute_environment_name, " is ", type, ", not Fargate"),
                    "tavrin's job definitions run on Fargate; use a queue of Fargate compute "
                    "environments (--batch-queue)");
    }
    good.push_back(absl::StrCat(ce.compute_environment_name, " (", type, ")"));
  }
  // Batch leaves unknown names out of its answer instead of failing the call, so the counts are
  // compared: two found for three names means one is missing. This comes after the loop, so a
  // broken environment is reported ahead of a missing one.
  if (found->size() < names.size()) return Failed(name, "some are missing", kSetupFix);
  return Passed(name, absl::StrCat(absl::StrJoin(good, ", "), ": ENABLED and VALID"));
}

CheckResult CheckBucket(BatchClients& clients, const std::string& bucket) {
  const std::string name = absl::StrCat("bucket ", bucket);
  // A listing of a prefix no job uses: it needs the bucket and the
  // s3:ListBucket the workstation's policy gives on jobs/, and reads nothing.
  absl::StatusOr<std::vector<aws::S3Object>> listed =
      clients.s3->ListObjectsV2(bucket, "jobs/.tavrin-check/");
  if (!listed.ok()) {
    // The service's error code separates a bucket that does not exist, which set-up can make, from
    // other failures, for which the advice is about permissions.
    if (aws::AWSErrorCode(listed.status()) == "NoSuchBucket") {
      return Failed(name, "not found", kSetupFix);
    }
    return Failed(name, std::string(listed.status().message()),
                  "allow s3:ListBucket (prefix jobs/*), s3:GetObject, s3:PutObject and "
                  "s3:DeleteObject on the bucket's jobs/ in these credentials' policy");
  }
  return Passed(name, "found, and its jobs/ can be listed");
}

// Tests the permission to read and not whether any output exists, so it can pass in an account
// where no job has run yet.
CheckResult CheckLogs(BatchClients& clients) {
  const std::string name = "job output";
  aws::GetLogEventsRequest request;
  request.log_group_name = kLogGroup;
  request.log_stream_name = "tavrin-check/does-not-exist";
  request.limit = 1;
  absl::StatusOr<aws::LogEventsPage> page = clients.logs->GetLogEvents(request);
  // A stream (or the group) that does not exist is the answer of a caller
  // who may read it.
  if (page.ok() || page.status().code() == absl::StatusCode::kNotFound) {
    return Passed(name, absl::StrCat("CloudWatch Logs lets these credentials read ", kLogGroup));
  }
  return Failed(name, std::string(page.status().message()),
                absl::StrCat("allow logs:GetLogEvents on ", kLogGroup));
}

// Fails only when Batch cannot be asked. A definition that is absent or out of date still passes,
// because the first job registers it; the detail then names the permissions this takes.
CheckResult CheckDefinition(BatchClients& clients, const core::Job& job,
                            const DefinitionSettings& definition) {
  // Without a Python version there is no single definition to look up, so this explains the scheme
  // and sends no request.
  if (job.python_version.empty()) {
    return Passed("job definitions",
                  absl::StrCat("one per Python version (", DefinitionName("3.12"),
                               " and so on), registered by the first job of that version, "
                               "which needs batch:RegisterJobDefinition and iam:PassRole on ",
                               kJobRoleName, " and ", kExecutionRoleName));
  }
  const std::string name = absl::StrCat("job definition (Python ", job.python_version, ")");
  const aws::RegisterJobDefinitionRequest wanted = DefinitionFor(job.python_version, definition);
  absl::StatusOr<std::vector<aws::JobDefinition>> found =
      clients.batch->DescribeJobDefinitions(wanted.job_definition_name, "ACTIVE");
  if (!found.ok()) return Failed(name, std::string(found.status().message()));
  // The highest revision is picked by number, without relying on the order of the answer. An empty
  // answer gives end(), which is tested before `newest` is read. If revision 3 differs, the result
  // is "has changed" even when revision 2 would match.
  auto newest = std::max_element(found->begin(), found->end(),
                                 [](const auto& a, const auto& b) { return a.revision < b.revision; });
  if (newest != found->end() && SameDefinition(*newest, wanted)) {
    return Passed(name, absl::StrCat(wanted.job_definition_name, ":", newest->revision,
                                     " is current (", wanted.container_properties.image, ")"));
  }
  return Passed(name, absl::StrCat(
                          wanted.job_definition_name,
                          newest == found->end() ? " is not registered yet" : " has changed",
                          "; the first job registers it (which needs batch:RegisterJobDefinition "
                          "and iam:PassRole on ",
                          kJobRoleName, " and ", kExecutionRoleName, ")"));
}

}  // namespace

core::CheckResults CheckBatch(const BatchSettings& settings, BatchClients& clients,
                              const core::Job& job) {
  core::CheckResults results;
  absl::StatusOr<aws::Credentials> creds = settings.credentials->Get();
  // STS is asked only when there are credentials; otherwise their error is carried into `me`. The
  // one test below thus covers both failures, and `creds` can be read after it.
  absl::StatusOr<aws::CallerIdentity> me =
      creds.ok() ? clients.sts->GetCallerIdentity() : absl::StatusOr<aws::CallerIdentity>(creds.status());
  if (!me.ok()) {
    results.push_back(Failed("credentials", std::string(me.status().message()),
                             "renew or correct the credentials (aws configure, aws sso login, "
                             "or the AWS_* variables)"));
    // Gives the six remaining checks a row each, so the list has seven entries with or without
    // credentials. The names lack the queue and bucket but start like the full ones; keep them in
    // step with the checks below.
    for (const char* name : {"job queue", "compute environments", "bucket", "job output",
                             "job definition", "submit"}) {
      results.push_back(NotChecked(name, "no working credentials"));
    }
    return results;
  }
  results.push_back(Passed("credentials",
                           absl::StrCat(creds->DebugString(), ", account ", me->account, " (",
                                        me->arn, ")")));
  const std::string queue = QueueFor(settings.queue, job.spot_policy);
  std::vector<std::string> environments;
  // Must run before CheckEnvironments, which works on the names this fills in.
  CheckResult queue_result = CheckQueue(clients, queue, &environments);
  results.push_back(queue_result);
  results.push_back(CheckEnvironments(clients, environments));
  // A configured bucket wins; the default name needs the account id, which is known only once STS
  // has answered.
  const std::string bucket =
      settings.bucket.empty() ? DefaultBucket(me->account, settings.region) : settings.bucket;
  results.push_back(CheckBucket(clients, bucket));
  results.push_back(CheckLogs(clients));
  DefinitionSettings definition;
  definition.job_role_arn = RoleArn(settings.region, me->account, kJobRoleName);
  definition.execution_role_arn = RoleArn(settings.region, me->account, kExecutionRoleName);
  definition.size = settings.default_size;
  results.push_back(CheckDefinition(clients, job, definition));
  absl::StatusOr<FargateSize> size = ChooseFargateSize(job.cpus, job.memory_mib, settings.default_size);
  // Taken before the "submit" row is added, so it sums up the six rows above. An impossible size
  // is reported on its own below, whatever this says.
  const bool ready = std::all_of(results.begin(), results.end(),
                                 [](const CheckResult& r) { return r.passed; });
  if (!size.ok()) {
    results.push_back(Failed("submit", std::string(size.status().message())));
  } else {
    // Built by hand because the detail is the same whether or not the checks passed; just the flag
    // and the fix depend on `ready`.
    results.push_back(
        {"submit", ready,
         absl::StrCat("Batch has no dry run for SubmitJob; what a job needs is checked above "
                      "instead. It would go to ",
                      queue, " with ", size->vcpus, " vCPU and ", size->memory_mib, " MiB"),
         ready ? "" : "fix what failed above"});
  }
  return results;
}

}  // namespace tavrin::batch
