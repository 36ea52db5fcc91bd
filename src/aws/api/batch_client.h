// An AWS Batch client (rest-json: POST /v1/<action> with a JSON body) on the
// shared AWS request layer. Requests are checked against Batch's documented
// limits before anything is sent, so a bad one is INVALID_ARGUMENT naming
// the limit rather than a ClientException after a round trip.
//
// Errors (see src/aws/api/errors.h): ClientException (a bad parameter, an
// unknown queue or definition, no permission) is FAILED_PRECONDITION;
// ServerException and TooManyRequestsException are retried, then
// UNAVAILABLE. SubmitJob has no idempotency token, so it is never sent
// again once an attempt may have been carried out: it then fails marked
// MayHaveTakenEffect, and ListJobs with a JOB_NAME filter on the job's
// unique name tells whether the job exists.
#ifndef TAVRIN_AWS_API_BATCH_CLIENT_H_
#define TAVRIN_AWS_API_BATCH_CLIENT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/batch_types.h"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

// Batch's limits.
inline constexpr size_t kBatchMaxSubmitBytes = 30 * 1024;
inline constexpr size_t kBatchMaxJobDefinitionBytes = 24 * 1024;
inline constexpr size_t kBatchMaxDescribeJobs = 100;

class BatchClient {
 public:
  // Fails as AWSCaller::Create does.
  static absl::StatusOr<std::unique_ptr<BatchClient>> Create(
      AWSClientOptions options);

  // Submits a job (never twice: see above). INVALID_ARGUMENT for a bad
  // name, an environment variable named AWS_BATCH*, a timeout under 60 s,
  // an array size outside 2..10000, retry attempts outside 1..10 or more
  // than 5 exit rules, or a request over 30 KiB.
  absl::StatusOr<SubmittedJob> SubmitJob(const SubmitJobRequest& request);

  // Describes the jobs (any number: sent 100 at a time). Ids Batch does not
  // know are left out, as Batch leaves them out.
  absl::StatusOr<std::vector<JobDetail>> DescribeJobs(
      const std::vector<std::string>& job_ids);

  // Lists jobs, following nextToken pages. INVALID_ARGUMENT unless exactly
  // one of job_queue and array_job_id is set.
  absl::StatusOr<std::vector<JobSummary>> ListJobs(
      const ListJobsRequest& request);

  // Stops the job whatever its state (a job that has not started is
  // cancelled); `reason` becomes its statusReason. Terminating a job that
  // has ended succeeds.
  absl::Status TerminateJob(const std::string& job_id,
                            const std::string& reason);

  // Registers a new revision of a job definition (every call makes one).
  // INVALID_ARGUMENT for a bad name or a definition over 24 KiB.
  absl::StatusOr<RegisteredJobDefinition> RegisterJobDefinition(
      const RegisterJobDefinitionRequest& request);

  // The revisions of the named definition with `status` ("ACTIVE",
  // "INACTIVE", "" for both), following pages, newest last as Batch lists
  // them.
  absl::StatusOr<std::vector<JobDefinition>> DescribeJobDefinitions(
      const std::string& job_definition_name, const std::string& status);

  // The named queues / compute environments (names or ARNs; all of them
  // when `names` is empty), following pages. Unknown names are left out.
  absl::StatusOr<std::vector<JobQueue>> DescribeJobQueues(
      const std::vector<std::string>& names);
  absl::StatusOr<std::vector<ComputeEnvironment>> DescribeComputeEnvironments(
      const std::vector<std::string>& names);

  // Creates a compute environment / job queue; both are created
  // asynchronously (status CREATING until VALID or INVALID).
  absl::StatusOr<CreatedResource> CreateComputeEnvironment(
      const CreateComputeEnvironmentRequest& request);
  absl::StatusOr<CreatedResource> CreateJobQueue(
      const CreateJobQueueRequest& request);

  const AWSCaller& caller() const { return *caller_; }

 private:
  explicit BatchClient(std::unique_ptr<AWSCaller> caller);

  // POSTs `body` to /v1/<action lower-cased>; returns the answer object.
  absl::StatusOr<nlohmann::json> Call(absl::string_view action,
                                      const nlohmann::json& body,
                                      bool idempotent = true);
  // Calls `action` with `body` and each nextToken until the last page,
  // handing each page's `list` member to `take`.
  absl::Status CallPages(
      absl::string_view action, nlohmann::json body, const char* list,
      const std::function<void(const nlohmann::json&)>& take);

  std::unique_ptr<AWSCaller> caller_;
};

// --- checks (exposed for tests) --------------------------------------------

// INVALID_ARGUMENT naming `what` unless `name` is 1 to 128 of A-Z a-z 0-9 -
// _ starting with a letter or digit (job and job definition names).
absl::Status CheckBatchName(absl::string_view what, absl::string_view name);

// INVALID_ARGUMENT naming what is wrong with `request`, or OK.
absl::Status CheckSubmitJob(const SubmitJobRequest& request);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_BATCH_CLIENT_H_
