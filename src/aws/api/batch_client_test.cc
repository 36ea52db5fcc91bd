// The Batch client against a scripted loopback server: the JSON bodies it
// sends, the answers it reads (in the shapes the Batch API reference
// documents), its checks before sending, and Batch's error envelope.
#include "src/aws/api/batch_client.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/test_clients.h"
#include "src/testing/http_test_server.h"

namespace tavrin::aws {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using tavrin::testing::HTTPTestServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::StubAnswer;
using ::testing::HasSubstr;

StubAnswer BatchAnswer(int status, const json& body, HTTPHeaders headers = {}) {
  StubAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  answer.headers = {{"Content-Type", "application/json"}};
  for (auto& header : headers) answer.headers.push_back(std::move(header));
  return answer;
}

// A job as DescribeJobs shows one that ran twice: the first attempt lost its
// spot capacity, the second failed with exit code 3.
const json kFailedJob = json::parse(R"({
  "jobArn": "arn:aws:batch:us-west-2:123456789012:job/8a9b",
  "jobName": "tavrin-j1", "jobId": "8a9b-c0d1",
  "jobQueue": "arn:aws:batch:us-west-2:123456789012:job-queue/tavrin",
  "status": "FAILED", "statusReason": "Essential container in task exited",
  "createdAt": 1714564800000, "startedAt": 1714564830000,
  "stoppedAt": 1714564890000,
  "jobDefinition": "arn:aws:batch:us-west-2:123456789012:job-definition/tavrin-py312:3",
  "attempts": [
    {"container": {"taskArn": "arn:aws:ecs:t1", "exitCode": 143,
                   "logStreamName": "tavrin-py312/default/t1"},
     "startedAt": 1714564810000, "stoppedAt": 1714564820000,
     "statusReason": "Your Spot Task was interrupted."},
    {"container": {"taskArn": "arn:aws:ecs:t2", "exitCode": 3,
                   "logStreamName": "tavrin-py312/default/t2"},
     "startedAt": 1714564830000, "stoppedAt": 1714564890000,
     "statusReason": "Essential container in task exited"}],
  "container": {"image": "public.ecr.aws/docker/library/python:3.12-slim",
    "command": ["python", "-m", "runner"], "exitCode": 3,
    "logStreamName": "tavrin-py312/default/t2", "taskArn": "arn:aws:ecs:t2",
    "environment": [{"name": "TAVRIN_JOB", "value": "j1"}],
    "resourceRequirements": [{"type": "VCPU", "value": "1"}],
    "networkConfiguration": {"assignPublicIp": "ENABLED"}},
  "retryStrategy": {"attempts": 2, "evaluateOnExit": [
    {"onStatusReason": "Your Spot Task was interrupted.", "action": "RETRY"},
    {"onReason": "*", "action": "EXIT"}]},
  "timeout": {"attemptDurationSeconds": 3600},
  "tags": {"tavrin-job": "j1"}
})");

class BatchClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<BatchClient> Client() { return Client(server_.url()); }
  std::unique_ptr<BatchClient> Client(const std::string& url) {
    return MakeTestClient<BatchClient>(TestClientOptions(url, "us-west-2"));
  }
  json SentBody(size_t i) { return json::parse(server_.requests().at(i).body); }

  HTTPTestServer server_;
};

SubmitJobRequest ArrayJob() {
  SubmitJobRequest request;
  request.job_name = "tavrin-j1";
  request.job_queue = "tavrin";
  request.job_definition = "tavrin-py312";
  request.array_size = 4;
  request.container_overrides.command = {"python", "-m", "runner"};
  request.container_overrides.environment = {{"TAVRIN_JOB", "j1"}};
  request.container_overrides.resource_requirements = {{"VCPU", "0.25"},
                                                       {"MEMORY", "512"}};
  request.retry_strategy =
      RetryStrategy{2,
                    {{"Your Spot Task was interrupted.", "", "", "RETRY"},
                     {"", "*", "", "EXIT"}}};
  request.attempt_duration_seconds = 3600;
  request.tags = {{"tavrin-job", "j1"}};
  request.propagate_tags = true;
  return request;
}

TEST_F(BatchClientTest, SubmitJobSendsBatchsShape) {
  server_.Enqueue(BatchAnswer(
      200,
      {{"jobArn", "arn:j"}, {"jobName", "tavrin-j1"}, {"jobId", "8a9b-c0d1"}}));
  absl::StatusOr<SubmittedJob> job = Client()->SubmitJob(ArrayJob());
  ASSERT_TRUE(job.ok()) << job.status();
  EXPECT_EQ(job->job_id, "8a9b-c0d1");
  RecordedRequest sent = server_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/submitjob");
  EXPECT_EQ(sent.Header("content-type"), "application/json");
  EXPECT_THAT(sent.Header("authorization"),
              HasSubstr("/us-west-2/batch/aws4_request"));
  EXPECT_EQ(json::parse(sent.body), json::parse(R"({
    "jobName": "tavrin-j1", "jobQueue": "tavrin",
    "jobDefinition": "tavrin-py312", "arrayProperties": {"size": 4},
    "containerOverrides": {"command": ["python", "-m", "runner"],
      "environment": [{"name": "TAVRIN_JOB", "value": "j1"}],
      "resourceRequirements": [{"type": "VCPU", "value": "0.25"},
                               {"type": "MEMORY", "value": "512"}]},
    "retryStrategy": {"attempts": 2, "evaluateOnExit": [
      {"onStatusReason": "Your Spot Task was interrupted.", "action": "RETRY"},
      {"onReason": "*", "action": "EXIT"}]},
    "timeout": {"attemptDurationSeconds": 3600},
    "tags": {"tavrin-job": "j1"}, "propagateTags": true})"));
}

// A submission whose answer is lost may have made the job: it is not sent
// again (that could run the job twice), but throttling, which makes
// nothing, is retried.
TEST_F(BatchClientTest, SubmitJobIsNeverSentAgainOnceItMayHaveRun) {
  const json made = {
      {"jobArn", "arn:j"}, {"jobName", "tavrin-j1"}, {"jobId", "8a9b"}};
  struct Case {
    std::string what;
    StubAnswer first;
    size_t sent;
    bool ok;
  } cases[] = {
      {"server error", BatchAnswer(500, {{"__type", "ServerException"}}), 1,
       false},
      {"lost answer", StubAnswer::Close(), 1, false},
      {"throttled", BatchAnswer(429, {{"__type", "TooManyRequestsException"}}),
       2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPTestServer server;
    server.Enqueue(c.first);
    server.Enqueue(BatchAnswer(200, made));
    absl::StatusOr<SubmittedJob> job =
        Client(server.url())->SubmitJob(ArrayJob());
    EXPECT_EQ(job.ok(), c.ok) << job.status();
    if (!c.ok) {
      EXPECT_EQ(job.status().code(), absl::StatusCode::kUnavailable);
      EXPECT_TRUE(MayHaveTakenEffect(job.status()));
    }
    EXPECT_EQ(server.requests().size(), c.sent);
  }
}

TEST_F(BatchClientTest, BadSubmissionsAreRefusedBeforeSending) {
  struct Case {
    std::string what;
    std::function<void(SubmitJobRequest&)> spoil;
  } cases[] = {
      {"name", [](SubmitJobRequest& r) { r.job_name = "-j1"; }},
      {"long name", [](SubmitJobRequest& r) { r.job_name.assign(129, 'a'); }},
      {"reserved variable",
       [](SubmitJobRequest& r) {
         r.container_overrides.environment.push_back({"AWS_BATCH_X", "1"});
       }},
      {"short timeout",
       [](SubmitJobRequest& r) { r.attempt_duration_seconds = 59; }},
      {"array of one", [](SubmitJobRequest& r) { r.array_size = 1; }},
      {"eleven attempts",
       [](SubmitJobRequest& r) { r.retry_strategy->attempts = 11; }},
      {"six rules",
       [](SubmitJobRequest& r) {
         r.retry_strategy->evaluate_on_exit.resize(6, {"", "*", "", "EXIT"});
       }},
      {"no queue", [](SubmitJobRequest& r) { r.job_queue.clear(); }},
      {"over 30 KiB",
       [](SubmitJobRequest& r) {
         r.container_overrides.environment.push_back(
             {"BIG", std::string(31 * 1024, 'x')});
       }},
  };
  std::unique_ptr<BatchClient> batch = Client();
  for (const Case& c : cases) {
    SubmitJobRequest request = ArrayJob();
    c.spoil(request);
    EXPECT_EQ(batch->SubmitJob(request).status().code(),
              absl::StatusCode::kInvalidArgument)
        << c.what;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BatchClientTest, DescribeJobsReadsAttemptsAndGoesInHundreds) {
  json running = {
      {"jobId", "a1"},
      {"jobName", "n"},
      {"status", "RUNNABLE"},
      {"arrayProperties",
       {{"size", 4}, {"statusSummary", {{"RUNNABLE", 3}, {"SUCCEEDED", 1}}}}}};
  server_.Enqueue(BatchAnswer(200, {{"jobs", {kFailedJob}}}));
  server_.Enqueue(BatchAnswer(200, {{"jobs", {running}}}));
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(absl::StrCat("id-", i));
  absl::StatusOr<std::vector<JobDetail>> jobs = Client()->DescribeJobs(ids);
  ASSERT_TRUE(jobs.ok()) << jobs.status();
  EXPECT_EQ(SentBody(0)["jobs"].size(), 100u);
  EXPECT_EQ(SentBody(1)["jobs"].size(), 50u);
  EXPECT_EQ(server_.requests().at(0).target, "/v1/describejobs");
  ASSERT_EQ(jobs->size(), 2u);

  const JobDetail& failed = (*jobs)[0];
  EXPECT_EQ(failed.status, kBatchFailed);
  EXPECT_EQ(failed.status_reason, "Essential container in task exited");
  ASSERT_TRUE(failed.container.has_value());
  EXPECT_EQ(failed.container->exit_code, 3);
  EXPECT_EQ(failed.container->log_stream_name, "tavrin-py312/default/t2");
  EXPECT_EQ(failed.container->properties.command.size(), 3u);
  EXPECT_EQ(failed.container->properties.assign_public_ip, "ENABLED");
  ASSERT_EQ(failed.attempts.size(), 2u);
  EXPECT_EQ(failed.attempts[0].status_reason,
            "Your Spot Task was interrupted.");
  EXPECT_EQ(failed.attempts[0].exit_code, 143);
  EXPECT_EQ(failed.attempts[1].log_stream_name, "tavrin-py312/default/t2");
  EXPECT_EQ(failed.started_at, 1714564830000);
  EXPECT_EQ(failed.attempt_duration_seconds, 3600);
  ASSERT_TRUE(failed.retry_strategy.has_value());
  EXPECT_EQ(failed.retry_strategy->evaluate_on_exit[1].on_reason, "*");
  EXPECT_EQ(failed.tags.at("tavrin-job"), "j1");

  const JobDetail& waiting = (*jobs)[1];
  EXPECT_FALSE(waiting.started_at.has_value());
  EXPECT_FALSE(waiting.container.has_value());
  EXPECT_EQ(waiting.array_size, 4);
  EXPECT_EQ(waiting.array_status_summary.at("RUNNABLE"), 3);
}

TEST_F(BatchClientTest, ListingsFollowNextToken) {
  server_.Enqueue(BatchAnswer(
      200,
      {{"jobSummaryList",
        {{{"jobId", "a"}, {"jobName", "tavrin-j1"}, {"status", "RUNNING"}}}},
       {"nextToken", "t2"}}));
  server_.Enqueue(BatchAnswer(
      200, {{"jobSummaryList",
             {{{"jobId", "b"},
               {"jobName", "tavrin-j1"},
               {"status", "FAILED"},
               {"container", {{"exitCode", 1}, {"reason", "r"}}}}}}}));
  ListJobsRequest request;
  request.job_queue = "tavrin";
  request.filter_name = "JOB_NAME";
  request.filter_values = {"tavrin-j1"};
  absl::StatusOr<std::vector<JobSummary>> jobs = Client()->ListJobs(request);
  ASSERT_TRUE(jobs.ok()) << jobs.status();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[1].exit_code, 1);
  EXPECT_EQ(SentBody(0), json::parse(R"({"jobQueue": "tavrin",
      "filters": [{"name": "JOB_NAME", "values": ["tavrin-j1"]}]})"));
  EXPECT_EQ(SentBody(1)["nextToken"], "t2");
  // Exactly one of queue and array job.
  request.array_job_id = "a";
  EXPECT_EQ(Client()->ListJobs(request).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST_F(BatchClientTest, ErrorsAsBatchSendsThem) {
  std::unique_ptr<BatchClient> batch = Client();
  // The code comes from the header (cut at ":"), the text from the body.
  server_.Enqueue(BatchAnswer(
      400, {{"message", "JobQueue tavrin not found"}},
      {{"x-amzn-ErrorType", "ClientException:http://internal.amazon.com/"},
       {"x-amzn-RequestId", "rid-1"}}));
  absl::Status status = batch->TerminateJob("j", "cancelled by the user");
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(status), "ClientException");
  EXPECT_EQ(AWSRequestID(status), "rid-1");
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Batch TerminateJob: ClientException: JobQueue tavrin "
                        "not found"));
  EXPECT_EQ(SentBody(0),
            json({{"jobId", "j"}, {"reason", "cancelled by the user"}}));

  // Throttling (not in the model: code from the body) and server faults are
  // retried.
  server_.Enqueue(BatchAnswer(
      429, {{"__type", "TooManyRequestsException"}, {"message", "slow"}}));
  server_.Enqueue(BatchAnswer(500, {{"__type", "ServerException"}}));
  server_.Enqueue(BatchAnswer(200, json::object()));
  EXPECT_TRUE(batch->TerminateJob("j", "r").ok());
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(BatchClientTest, SetUpCallsSendAndReadBatchsShapes) {
  std::unique_ptr<BatchClient> batch = Client();
  server_.Enqueue(BatchAnswer(200, {{"computeEnvironmentName", "tavrin-spot"},
                                   {"computeEnvironmentArn", "arn:ce"}}));
  CreateComputeEnvironmentRequest ce;
  ce.compute_environment_name = "tavrin-spot";
  ce.compute_resources = ComputeResources{.type = "FARGATE_SPOT",
                                          .max_vcpus = 64,
                                          .subnets = {"subnet-1", "subnet-2"},
                                          .security_group_ids = {"sg-1"}};
  absl::StatusOr<CreatedResource> created = batch->CreateComputeEnvironment(ce);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(created->arn, "arn:ce");
  EXPECT_EQ(SentBody(0), json::parse(R"({"computeEnvironmentName":
      "tavrin-spot", "type": "MANAGED", "state": "ENABLED",
      "computeResources": {"type": "FARGATE_SPOT", "maxvCpus": 64,
      "subnets": ["subnet-1", "subnet-2"], "securityGroupIds": ["sg-1"]}})"));

  server_.Enqueue(
      BatchAnswer(200, {{"jobQueueName", "tavrin"}, {"jobQueueArn", "arn:q"}}));
  CreateJobQueueRequest queue;
  queue.job_queue_name = "tavrin";
  queue.compute_environment_order = {{1, "tavrin-spot"}, {2, "tavrin-fargate"}};
  ASSERT_TRUE(batch->CreateJobQueue(queue).ok());
  EXPECT_EQ(SentBody(1)["computeEnvironmentOrder"][1]["computeEnvironment"],
            "tavrin-fargate");

  server_.Enqueue(BatchAnswer(
      200, {{"jobQueues",
             {{{"jobQueueName", "tavrin"},
               {"jobQueueArn", "arn:q"},
               {"state", "ENABLED"},
               {"status", "VALID"},
               {"priority", 1},
               {"computeEnvironmentOrder",
                {{{"order", 1}, {"computeEnvironment", "arn:ce"}}}}}}}}));
  absl::StatusOr<std::vector<JobQueue>> queues =
      batch->DescribeJobQueues({"tavrin"});
  ASSERT_TRUE(queues.ok()) << queues.status();
  EXPECT_EQ((*queues)[0].status, "VALID");
  EXPECT_EQ((*queues)[0].compute_environment_order[0].compute_environment,
            "arn:ce");

  server_.Enqueue(
      BatchAnswer(200, {{"computeEnvironments",
                        {{{"computeEnvironmentName", "tavrin-spot"},
                          {"status", "INVALID"},
                          {"statusReason", "CLIENT_ERROR - subnet not found"},
                          {"computeResources",
                           {{"type", "FARGATE_SPOT"}, {"maxvCpus", 64}}}}}}}));
  absl::StatusOr<std::vector<ComputeEnvironment>> envs =
      batch->DescribeComputeEnvironments({"tavrin-spot"});
  ASSERT_TRUE(envs.ok()) << envs.status();
  EXPECT_EQ((*envs)[0].status_reason, "CLIENT_ERROR - subnet not found");
  EXPECT_EQ((*envs)[0].compute_resources->type, "FARGATE_SPOT");

  server_.Enqueue(BatchAnswer(200, {{"jobDefinitionName", "tavrin-py312"},
                                   {"jobDefinitionArn", "arn:jd:4"},
                                   {"revision", 4}}));
  RegisterJobDefinitionRequest definition;
  definition.job_definition_name = "tavrin-py312";
  definition.platform_capabilities = {"FARGATE"};
  definition.container_properties.image =
      "public.ecr.aws/docker/library/python:3.12-slim";
  definition.container_properties.execution_role_arn = "arn:exec";
  definition.container_properties.assign_public_ip = "ENABLED";
  definition.container_properties.log_configuration = LogConfiguration{};
  absl::StatusOr<RegisteredJobDefinition> registered =
      batch->RegisterJobDefinition(definition);
  ASSERT_TRUE(registered.ok()) << registered.status();
  EXPECT_EQ(registered->revision, 4);
  EXPECT_EQ(SentBody(4), json::parse(R"({"jobDefinitionName": "tavrin-py312",
      "type": "container", "platformCapabilities": ["FARGATE"],
      "containerProperties": {
        "image": "public.ecr.aws/docker/library/python:3.12-slim",
        "executionRoleArn": "arn:exec",
        "logConfiguration": {"logDriver": "awslogs"},
        "networkConfiguration": {"assignPublicIp": "ENABLED"}}})"));

  server_.Enqueue(BatchAnswer(
      200, {{"jobDefinitions",
             {{{"jobDefinitionName", "tavrin-py312"},
               {"revision", 4},
               {"status", "ACTIVE"},
               {"containerProperties",
                {{"image", "img"}, {"executionRoleArn", "arn:exec"}}}}}}}));
  absl::StatusOr<std::vector<JobDefinition>> definitions =
      batch->DescribeJobDefinitions("tavrin-py312", "ACTIVE");
  ASSERT_TRUE(definitions.ok()) << definitions.status();
  EXPECT_EQ((*definitions)[0].container_properties.execution_role_arn,
            "arn:exec");
  EXPECT_EQ(SentBody(5), json({{"jobDefinitionName", "tavrin-py312"},
                               {"status", "ACTIVE"}}));
}

}  // namespace
}  // namespace tavrin::aws
