#include "src/aws/api/batch_client.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/batch_json.h"
#include "src/aws/api/json_protocol.h"

namespace tavrin::aws {
namespace {

using json = nlohmann::json;

constexpr int kMaxBatchPages = 10000;

absl::Status Invalid(absl::string_view action, absl::string_view why) {
  return absl::InvalidArgumentError(absl::StrCat("Batch ", action, ": ", why));
}

absl::Status CheckRetry(const RetryStrategy& strategy) {
  if (strategy.attempts < 1 || strategy.attempts > 10) {
    return Invalid("SubmitJob", "retry attempts must be 1 to 10");
  }
  if (strategy.evaluate_on_exit.size() > 5) {
    return Invalid("SubmitJob", "at most 5 evaluateOnExit rules are allowed");
  }
  for (const EvaluateOnExit& rule : strategy.evaluate_on_exit) {
    std::string action = absl::AsciiStrToUpper(rule.action);
    if (action != "RETRY" && action != "EXIT") {
      return Invalid("SubmitJob", "an evaluateOnExit action is RETRY or EXIT");
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckBatchName(absl::string_view what, absl::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 &&
            absl::ascii_isalnum(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    ok = ok && (absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
                c == '-' || c == '_');
  }
  if (ok) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "invalid ", what, " \"", name,
      "\": 1 to 128 letters, digits, '-' and '_', starting with a letter or "
      "digit"));
}

absl::Status CheckSubmitJob(const SubmitJobRequest& request) {
  absl::Status name = CheckBatchName("job name", request.job_name);
  if (!name.ok()) return Invalid("SubmitJob", name.message());
  if (request.job_queue.empty() || request.job_definition.empty()) {
    return Invalid("SubmitJob", "a job queue and a job definition are needed");
  }
  if (request.array_size.has_value() &&
      (*request.array_size < 2 || *request.array_size > 10000)) {
    return Invalid("SubmitJob", "an array job has 2 to 10000 children");
  }
  if (request.attempt_duration_seconds.has_value() &&
      *request.attempt_duration_seconds < 60) {
    return Invalid("SubmitJob", "the attempt timeout is at least 60 seconds");
  }
  for (const EnvironmentVariable& variable :
       request.container_overrides.environment) {
    if (variable.name.empty() || absl::StartsWith(variable.name, "AWS_BATCH")) {
      return Invalid("SubmitJob",
                     absl::StrCat("environment variable name \"", variable.name,
                                  "\" is empty or reserved (AWS_BATCH*)"));
    }
  }
  if (request.retry_strategy.has_value()) {
    return CheckRetry(*request.retry_strategy);
  }
  return absl::OkStatus();
}

BatchClient::BatchClient(std::unique_ptr<AWSCaller> caller)
    : caller_(std::move(caller)) {}

absl::StatusOr<std::unique_ptr<BatchClient>> BatchClient::Create(
    AWSClientOptions options) {
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller = AWSCaller::Create(
      std::move(options), AWSService{.signing_name = "batch",
                                     .display = "Batch",
                                     .label_prefix = "Batch ",
                                     .parse_error = ParseJSONError});
  if (!caller.ok()) return caller.status();
  return std::unique_ptr<BatchClient>(new BatchClient(*std::move(caller)));
}

absl::StatusOr<json> BatchClient::Call(absl::string_view action,
                                       const json& body, bool idempotent) {
  AWSRequest request;
  request.action = std::string(action);
  request.idempotent = idempotent;
  request.path = absl::StrCat("/v1/", absl::AsciiStrToLower(action));
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  absl::StatusOr<HTTPResponse> answer = caller_->Call(request);
  if (!answer.ok()) return answer.status();
  return ParseJSONBody(caller_->Label(action), answer->body);
}

absl::Status BatchClient::CallPages(
    absl::string_view action, json body, const char* list,
    const std::function<void(const json&)>& take) {
  for (int page = 0; page < kMaxBatchPages; ++page) {
    absl::StatusOr<json> answer = Call(action, body);
    if (!answer.ok()) return answer.status();
    auto items = answer->find(list);
    if (items != answer->end() && items->is_array()) {
      for (const json& item : *items) take(item);
    }
    std::string token = JSONString(*answer, "nextToken");
    if (token.empty()) return absl::OkStatus();
    body["nextToken"] = token;
  }
  return absl::InternalError(
      absl::StrCat(caller_->Label(action), ": too many pages"));
}

absl::StatusOr<SubmittedJob> BatchClient::SubmitJob(
    const SubmitJobRequest& request) {
  absl::Status valid = CheckSubmitJob(request);
  if (!valid.ok()) return valid;
  json body = ToJSON(request);
  std::string text = body.dump();
  if (text.size() > kBatchMaxSubmitBytes) {
    return Invalid("SubmitJob",
                   absl::StrCat("the request is ", text.size(),
                                " bytes; Batch takes at most 30 KiB"));
  }
  absl::StatusOr<json> answer = Call("SubmitJob", body, /*idempotent=*/false);
  if (!answer.ok()) return answer.status();
  SubmittedJob job{JSONString(*answer, "jobId"), JSONString(*answer, "jobName"),
                   JSONString(*answer, "jobArn")};
  if (job.job_id.empty()) {
    return absl::InternalError("Batch SubmitJob: the answer has no jobId");
  }
  return job;
}

absl::StatusOr<std::vector<JobDetail>> BatchClient::DescribeJobs(
    const std::vector<std::string>& job_ids) {
  std::vector<JobDetail> jobs;
  for (size_t start = 0; start < job_ids.size();
       start += kBatchMaxDescribeJobs) {
    size_t end = std::min(job_ids.size(), start + kBatchMaxDescribeJobs);
    json ids(std::vector<std::string>(job_ids.begin() + start,
                                      job_ids.begin() + end));
    absl::StatusOr<json> answer = Call("DescribeJobs", {{"jobs", ids}});
    if (!answer.ok()) return answer.status();
    auto list = answer->find("jobs");
    if (list == answer->end() || !list->is_array()) continue;
    for (const json& item : *list) jobs.push_back(JobDetailFromJSON(item));
  }
  return jobs;
}

absl::StatusOr<std::vector<JobSummary>> BatchClient::ListJobs(
    const ListJobsRequest& request) {
  if (request.job_queue.empty() == request.array_job_id.empty()) {
    return Invalid("ListJobs", "name either a job queue or an array job");
  }
  std::vector<JobSummary> jobs;
  absl::Status listed = CallPages(
      "ListJobs", ToJSON(request), "jobSummaryList",
      [&](const json& item) { jobs.push_back(JobSummaryFromJSON(item)); });
  if (!listed.ok()) return listed;
  return jobs;
}

absl::Status BatchClient::TerminateJob(const std::string& job_id,
                                       const std::string& reason) {
  if (job_id.empty() || reason.empty()) {
    return Invalid("TerminateJob", "a job id and a reason are needed");
  }
  return Call("TerminateJob", {{"jobId", job_id}, {"reason", reason}}).status();
}

absl::StatusOr<RegisteredJobDefinition> BatchClient::RegisterJobDefinition(
    const RegisterJobDefinitionRequest& request) {
  absl::Status name =
      CheckBatchName("job definition name", request.job_definition_name);
  if (!name.ok()) return Invalid("RegisterJobDefinition", name.message());
  if (request.retry_strategy.has_value()) {
    absl::Status retry = CheckRetry(*request.retry_strategy);
    if (!retry.ok()) return retry;
  }
  json body = ToJSON(request);
  if (body.dump().size() > kBatchMaxJobDefinitionBytes) {
    return Invalid("RegisterJobDefinition",
                   "the definition is over Batch's 24 KiB");
  }
  absl::StatusOr<json> answer = Call("RegisterJobDefinition", body);
  if (!answer.ok()) return answer.status();
  RegisteredJobDefinition out;
  out.job_definition_name = JSONString(*answer, "jobDefinitionName");
  out.job_definition_arn = JSONString(*answer, "jobDefinitionArn");
  out.revision = static_cast<int>(JSONInt(*answer, "revision").value_or(0));
  return out;
}

absl::StatusOr<std::vector<JobDefinition>> BatchClient::DescribeJobDefinitions(
    const std::string& job_definition_name, const std::string& status) {
  json body = json::object();
  if (!job_definition_name.empty()) {
    body["jobDefinitionName"] = job_definition_name;
  }
  if (!status.empty()) body["status"] = status;
  std::vector<JobDefinition> definitions;
  absl::Status listed = CallPages(
      "DescribeJobDefinitions", body, "jobDefinitions", [&](const json& item) {
        definitions.push_back(JobDefinitionFromJSON(item));
      });
  if (!listed.ok()) return listed;
  return definitions;
}

absl::StatusOr<std::vector<JobQueue>> BatchClient::DescribeJobQueues(
    const std::vector<std::string>& names) {
  json body = json::object();
  if (!names.empty()) body["jobQueues"] = names;
  std::vector<JobQueue> queues;
  absl::Status listed = CallPages(
      "DescribeJobQueues", body, "jobQueues",
      [&](const json& item) { queues.push_back(JobQueueFromJSON(item)); });
  if (!listed.ok()) return listed;
  return queues;
}

absl::StatusOr<std::vector<ComputeEnvironment>>
BatchClient::DescribeComputeEnvironments(
    const std::vector<std::string>& names) {
  json body = json::object();
  if (!names.empty()) body["computeEnvironments"] = names;
  std::vector<ComputeEnvironment> environments;
  absl::Status listed =
      CallPages("DescribeComputeEnvironments", body, "computeEnvironments",
                [&](const json& item) {
                  environments.push_back(ComputeEnvironmentFromJSON(item));
                });
  if (!listed.ok()) return listed;
  return environments;
}

absl::StatusOr<CreatedResource> BatchClient::CreateComputeEnvironment(
    const CreateComputeEnvironmentRequest& request) {
  if (request.compute_environment_name.empty()) {
    return Invalid("CreateComputeEnvironment", "a name is needed");
  }
  absl::StatusOr<json> answer =
      Call("CreateComputeEnvironment", ToJSON(request));
  if (!answer.ok()) return answer.status();
  return CreatedResource{JSONString(*answer, "computeEnvironmentName"),
                         JSONString(*answer, "computeEnvironmentArn")};
}

absl::StatusOr<CreatedResource> BatchClient::CreateJobQueue(
    const CreateJobQueueRequest& request) {
  if (request.job_queue_name.empty() ||
      request.compute_environment_order.empty() ||
      request.compute_environment_order.size() > 3) {
    return Invalid("CreateJobQueue",
                   "a name and 1 to 3 compute environments are needed");
  }
  absl::StatusOr<json> answer = Call("CreateJobQueue", ToJSON(request));
  if (!answer.ok()) return answer.status();
  return CreatedResource{JSONString(*answer, "jobQueueName"),
                         JSONString(*answer, "jobQueueArn")};
}

}  // namespace tavrin::aws
