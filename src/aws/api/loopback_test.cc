// Every AWS client against the loopback stand-ins (testing/batch-endpoint),
// which check each request's signature and its shape against botocore's
// models independently of this code: what the Batch back end and `tavrin
// setup batch` will do, call by call.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/batch_client.h"
#include "src/aws/api/iam_client.h"
#include "src/aws/api/logs_client.h"
#include "src/aws/api/s3_client.h"
#include "src/aws/api/sts_client.h"
#include "src/aws/api/test_clients.h"
#include "src/testing/batch_endpoint.h"

namespace tavrin::aws {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using tavrin::testing::BatchEndpoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kBucket[] = "tavrin-123456789012-us-west-2";
// The two raw strings join into one document without spaces. It is compared as text with what
// GetRole returns, so a change of spacing or member order counts as a difference.
constexpr char kTrust[] =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":)"
    R"({"Service":"ecs-tasks.amazonaws.com"},"Action":"sts:AssumeRole"}]})";

class LoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<BatchEndpoint>> started =
        BatchEndpoint::Start();
    ASSERT_TRUE(started.ok()) << started.status();
    // Ownership passes to the static pointer, which TearDownTestSuite deletes. If the start
    // failed, the pointer stays null.
    endpoint_ = started->release();
  }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
  }
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test uses a null endpoint.
    ASSERT_NE(endpoint_, nullptr);
    absl::Status reset = endpoint_->Reset();
    ASSERT_TRUE(reset.ok()) << reset;
  }

  // Needs a started endpoint, since it reads its URL. Clients for different regions get the same
  // URL and so share one server state, which the S3 test uses to look at a bucket from the wrong
  // region. The retry times are a few milliseconds to keep repeated calls quick.
  static AWSClientOptions Options(const std::string& region = "us-west-2") {
    AWSClientOptions options;
    options.region = region;
    options.endpoint = endpoint_->url();
    options.credentials = {tavrin::testing::kTestAccessKey,
                           tavrin::testing::kTestSecretKey};
    options.retry = {5, milliseconds(1), milliseconds(5)};
    options.total_timeout = milliseconds(10000);
    // Log lines from the client are dropped.
    options.log = [](absl::string_view) {};
    return options;
  }
  // A Fargate compute environment and a queue on it, both VALID.
  static void MakeQueue(BatchClient& batch, const std::string& environment,
                        const std::string& queue) {
    // The helper returns void because gtest's ASSERT macros need that.
    CreateComputeEnvironmentRequest ce;
    ce.compute_environment_name = environment;
    ce.compute_resources = ComputeResources{.type = "FARGATE",
                                            .max_vcpus = 4,
                                            .subnets = {"subnet-0a1"},
                                            .security_group_ids = {"sg-0c1"}};
    ASSERT_TRUE(batch.CreateComputeEnvironment(ce).ok());
    // Batch sets up environments in the background, and a queue can only be attached to one that
    // is VALID, hence the wait between the two creations. The size check comes first because it
    // guards the [0].
    ASSERT_TRUE(Eventually([&] {
      auto found = batch.DescribeComputeEnvironments({environment});
      return found.ok() && found->size() == 1 && (*found)[0].status == "VALID";
    }));
    CreateJobQueueRequest request;
    request.job_queue_name = queue;
    request.compute_environment_order = {{1, environment}};
    ASSERT_TRUE(batch.CreateJobQueue(request).ok());
    // The queue also has to be VALID before the tests submit jobs to it.
    ASSERT_TRUE(Eventually([&] {
      auto found = batch.DescribeJobQueues({queue});
      return found.ok() && found->size() == 1 && (*found)[0].status == "VALID";
    }));
  }

  // Polls `check` every 20 ms for up to 20 s.
  static bool Eventually(const std::function<bool()>& check) {
    // 1000 rounds of 20 ms make the 20 s, and the time spent in `check` comes on top. The first
    // check runs without a wait.
    for (int i = 0; i < 1000; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  static BatchEndpoint* endpoint_;
};

BatchEndpoint* LoopbackTest::endpoint_ = nullptr;

// The steps build on each other: the bucket is made and configured, seen from another region, then
// filled, read, listed and emptied. A step moved forward would miss the state that the earlier
// ones leave.
TEST_F(LoopbackTest, BucketSetUpAndObjectsThroughS3) {
  // Path addressing puts the bucket into the URL path, as a loopback address has no host name for
  // each bucket.
  std::unique_ptr<S3Client> s3 =
      MakeTestClient<S3Client>(Options(), S3Addressing::kPath);
  EXPECT_EQ(s3->HeadBucket(kBucket).code(), absl::StatusCode::kNotFound);
  ASSERT_TRUE(s3->CreateBucket(kBucket).ok());
  EXPECT_EQ(s3->CreateBucket(kBucket).code(), absl::StatusCode::kAlreadyExists);
  ASSERT_TRUE(s3->PutPublicAccessBlock(kBucket).ok());
  ASSERT_TRUE(s3->PutBucketEncryption(kBucket).ok());
  // The 7 is the expiration in days that is read back from the server below.
  ASSERT_TRUE(s3->PutBucketLifecycleConfiguration(
                    kBucket, {{"expire-jobs", "jobs/", 7, 1}})
                  .ok());
  ASSERT_TRUE(s3->HeadBucket(kBucket).ok());
  json buckets = (*endpoint_->Get("s3"))["buckets"];
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0]["region"], "us-west-2");
  EXPECT_EQ(buckets[0]["public_access_block"]["BlockPublicPolicy"], true);
  EXPECT_EQ(buckets[0]["lifecycle"][0]["Expiration"]["Days"], 7);

  // In us-east-1 a bucket takes no location constraint.
  std::unique_ptr<S3Client> east =
      MakeTestClient<S3Client>(Options("us-east-1"), S3Addressing::kPath);
  ASSERT_TRUE(east->CreateBucket("tavrin-123456789012-us-east-1").ok());
  // The other region's bucket says where it is.
  absl::Status wrong = east->HeadBucket(kBucket);
  // The client signs for us-east-1 but the bucket is in us-west-2, and the error has to name the
  // region to use.
  EXPECT_EQ(wrong.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(wrong.message()), HasSubstr("us-west-2"));

  // A bundle above the multipart threshold, keys with spaces and "+".
  std::string path = ::testing::TempDir() + "bundle.tar";
  // 11 MiB lies above the 8 MiB threshold set below, so the upload is done in parts.
  std::string data(11 << 20, '\0');
  // Multiplying by 7 runs through all 256 byte values, including zero and line ends, so any text
  // handling on the way would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // UploadFile opens it.
  std::ofstream(path, std::ios::binary) << data;
  UploadOptions upload;
  upload.multipart_threshold = 8 << 20;
  // 5 MiB is the smallest size S3 accepts for a part other than the last.
  upload.part_size = 5 << 20;
  const std::string key = "jobs/j 1/bundle+v2.tar";
  absl::StatusOr<std::string> etag = s3->UploadFile(kBucket, key, path, upload);
  ASSERT_TRUE(etag.ok()) << etag.status();
  // The ETag of a multipart object ends in a dash and the number of parts: 11 MiB in parts of 5
  // gives 5 + 5 + 1, so 3.
  EXPECT_THAT(*etag, HasSubstr("-3\""));
  // The object is read straight from the server, which checks the upload independently of the
  // download that follows.
  EXPECT_EQ(*endpoint_->Object(kBucket, key), data);
  std::string back;
  // 11 MiB is not a multiple of the 4 MiB part size, so the short end is covered too. The callback
  // only appends, so the pieces have to arrive in order.
  ASSERT_TRUE(s3->GetObjectStreamed(
                    kBucket, key,
                    [&back](absl::string_view part) {
                      back.append(part.data(), part.size());
                      return absl::OkStatus();
                    },
                    /*part_size=*/4 << 20)
                  .ok());
  // Comparing inside EXPECT_TRUE keeps gtest from printing megabytes of data on a mismatch.
  EXPECT_TRUE(back == data);

  ASSERT_TRUE(s3->PutObject(kBucket, "jobs/j 1/env", "A=1").ok());
  EXPECT_EQ(*s3->GetObject(kBucket, "jobs/j 1/env"), "A=1");
  EXPECT_EQ(s3->GetObject(kBucket, "jobs/none").status().code(),
            absl::StatusCode::kNotFound);
  absl::StatusOr<std::vector<S3Object>> listed =
      s3->ListObjectsV2(kBucket, "jobs/j 1/");
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->size(), 2u);
  // S3 lists keys in byte order, so "bundle+v2.tar" comes before "env".
  EXPECT_EQ((*listed)[0].key, key);
  EXPECT_EQ((*listed)[0].size, static_cast<int64_t>(data.size()));
  absl::StatusOr<DeleteObjectsResult> deleted =
      s3->DeleteObjects(kBucket, {key, "jobs/j 1/env", "jobs/none"});
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  // S3 reports a key that does not exist as deleted, so three keys come back although only two
  // objects were there.
  EXPECT_EQ(deleted->deleted.size(), 3u);
  EXPECT_TRUE(s3->ListObjectsV2(kBucket, "jobs/")->empty());
}

TEST_F(LoopbackTest, RolesAndIdentity) {
  // IAM is a global service whose requests are signed for us-east-1, unlike the other clients
  // here.
  std::unique_ptr<IAMClient> iam =
      MakeTestClient<IAMClient>(Options("us-east-1"));
  EXPECT_EQ(iam->GetRole("tavrin-job").status().code(),
            absl::StatusCode::kNotFound);
  CreateRoleRequest create;
  create.role_name = "tavrin-job";
  create.assume_role_policy_document = kTrust;
  create.tags = {{"app", "tavrin"}};
  ASSERT_TRUE(iam->CreateRole(create).ok());
  // The same request sent again must be told apart from other failures, so that a repeated set-up
  // can go on with the existing role.
  EXPECT_EQ(iam->CreateRole(create).status().code(),
            absl::StatusCode::kAlreadyExists);
  absl::StatusOr<IAMRole> role = iam->GetRole("tavrin-job");
  ASSERT_TRUE(role.ok()) << role.status();
  EXPECT_EQ(role->assume_role_policy_document, kTrust);
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
      R"("Action":["s3:GetObject","s3:PutObject"],)"
      R"("Resource":"arn:aws:s3:::b/jobs/*"}]})";
  ASSERT_TRUE(iam->PutRolePolicy("tavrin-job", "bucket", policy).ok());
  // IAM returns policy documents percent-encoded, so equality with the sent text shows that the
  // client decodes them.
  EXPECT_EQ(*iam->GetRolePolicy("tavrin-job", "bucket"), policy);
  EXPECT_EQ(iam->GetRolePolicy("tavrin-job", "none").status().code(),
            absl::StatusCode::kNotFound);
  const std::string managed =
      "arn:aws:iam::aws:policy/service-role/AmazonECSTaskExecutionRolePolicy";
  ASSERT_TRUE(iam->AttachRolePolicy("tavrin-job", managed).ok());
  // The list holds the ARNs of the policies, not their names.
  EXPECT_THAT(*iam->ListAttachedRolePolicies("tavrin-job"),
              ElementsAre(managed));
  ASSERT_TRUE(iam->CreateServiceLinkedRole("batch.amazonaws.com").ok());
  EXPECT_EQ(iam->CreateServiceLinkedRole("batch.amazonaws.com").status().code(),
            absl::StatusCode::kAlreadyExists);

  std::unique_ptr<STSClient> sts = MakeTestClient<STSClient>(Options());
  absl::StatusOr<CallerIdentity> me = sts->GetCallerIdentity();
  ASSERT_TRUE(me.ok()) << me.status();
  EXPECT_EQ(me->account, "123456789012");
}

// The set-up, one job from submission to its last output line, and the
// calls that find and stop jobs.
TEST_F(LoopbackTest, AJobFromSetUpToItsOutput) {
  std::unique_ptr<BatchClient> batch = MakeTestClient<BatchClient>(Options());
  MakeQueue(*batch, "tavrin-fargate", "tavrin");
  RegisterJobDefinitionRequest definition;
  definition.job_definition_name = "tavrin-py312";
  definition.platform_capabilities = {"FARGATE"};
  ContainerProperties& props = definition.container_properties;
  props.image = "public.ecr.aws/docker/library/python:3.12-slim";
  // The submitted job overrides this command, so its text in the output would mean that the
  // override was lost.
  props.command = {"python", "-c", "print('override me')"};
  props.execution_role_arn = "arn:aws:iam::123456789012:role/tavrin-exec";
  // Batch takes these amounts as strings. Fargate accepts only certain pairs of CPU and memory,
  // and 0.25 vCPU with 512 MiB is one of them.
  props.resource_requirements = {{"VCPU", "0.25"}, {"MEMORY", "512"}};
  props.assign_public_ip = "ENABLED";
  props.log_configuration = LogConfiguration{};
  absl::StatusOr<RegisteredJobDefinition> registered =
      batch->RegisterJobDefinition(definition);
  ASSERT_TRUE(registered.ok()) << registered.status();
  absl::StatusOr<std::vector<JobDefinition>> active =
      batch->DescribeJobDefinitions("tavrin-py312", "ACTIVE");
  ASSERT_TRUE(active.ok()) << active.status();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].container_properties.image, props.image);

  SubmitJobRequest submit;
  submit.job_name = "tavrin-j1";
  submit.job_queue = "tavrin";
  submit.job_definition = "tavrin-py312";
  // The first line depends on the environment override below and comes out as "hello j1". The
  // second carries a non-ASCII letter through the log to check its encoding.
  submit.container_overrides.command = {
      "python", "-u", "-c",
      "import os; print('hello', os.environ['TAVRIN_JOB']); print('wörld')"};
  submit.container_overrides.environment = {{"TAVRIN_JOB", "j1"}};
  submit.retry_strategy = RetryStrategy{1, {}};
  submit.attempt_duration_seconds = 600;
  submit.tags = {{"tavrin-job", "j1"}};
  absl::StatusOr<SubmittedJob> job = batch->SubmitJob(submit);
  ASSERT_TRUE(job.ok()) << job.status();

  // Declared outside the lambda so that the last description outlives the wait.
  JobDetail detail;
  ASSERT_TRUE(Eventually([&] {
    auto jobs = batch->DescribeJobs({job->job_id});
    if (!jobs.ok() || jobs->size() != 1) return false;
    detail = (*jobs)[0];
    // Either final state ends the wait, so a failed job shows at the next check and not after the
    // full 20 s.
    return detail.status == kBatchSucceeded || detail.status == kBatchFailed;
  }));
  EXPECT_EQ(detail.status, kBatchSucceeded);
  // The exit code and the log stream name are read through this optional, so the test must stop
  // here if it is empty.
  ASSERT_TRUE(detail.container.has_value());
  EXPECT_EQ(detail.container->exit_code, 0);
  EXPECT_EQ(detail.tags.at("tavrin-job"), "j1");

  std::unique_ptr<LogsClient> logs = MakeTestClient<LogsClient>(Options());
  LogStreamFollower follower(logs.get(), "/aws/batch/job",
                             detail.container->log_stream_name);
  std::vector<std::string> lines;
  // The job has ended, so the polls follow each other without a pause, and ten is the limit if the
  // stream never reports its end. Lines are collected before the break because a caught-up poll
  // may still carry some.
  for (int i = 0; i < 10; ++i) {
    absl::StatusOr<LogStreamFollower::Poll> poll = follower.Next();
    ASSERT_TRUE(poll.ok()) << poll.status();
    for (const LogEvent& event : poll->events) lines.push_back(event.message);
    if (poll->caught_up) break;
  }
  EXPECT_THAT(lines, ElementsAre("hello j1", "wörld"));

  // Found again by its unique name (as after a lost SubmitJob answer).
  ListJobsRequest list;
  list.job_queue = "tavrin";
  list.filter_name = "JOB_NAME";
  list.filter_values = {"tavrin-j1"};
  absl::StatusOr<std::vector<JobSummary>> found = batch->ListJobs(list);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].job_id, job->job_id);

  // Terminating a running job stops it with the reason given.
  submit.job_name = "tavrin-j2";
  // The request is reused, so queue, definition and tags stay the same. The 60 s sleep outlasts
  // the 20 s of Eventually, so a job that turns FAILED in time was stopped and did not just
  // finish.
  submit.container_overrides.command = {"python", "-c",
                                        "import time; time.sleep(60)"};
  absl::StatusOr<SubmittedJob> sleeper = batch->SubmitJob(submit);
  ASSERT_TRUE(sleeper.ok()) << sleeper.status();
  // Waiting for RUNNING first makes sure that the call below stops a running job and not one still
  // in the queue.
  ASSERT_TRUE(Eventually([&] {
    auto jobs = batch->DescribeJobs({sleeper->job_id});
    return jobs.ok() && (*jobs)[0].status == kBatchRunning;
  }));
  ASSERT_TRUE(batch->TerminateJob(sleeper->job_id, "cancelled by tavrin").ok());
  ASSERT_TRUE(Eventually([&] {
    auto jobs = batch->DescribeJobs({sleeper->job_id});
    return jobs.ok() && (*jobs)[0].status == kBatchFailed;
  }));
  EXPECT_EQ((*batch->DescribeJobs({sleeper->job_id}))[0].status_reason,
            "cancelled by tavrin");
  // An unknown job id is an error here, not a silent success.
  EXPECT_EQ(batch->TerminateJob("no-such-job", "r").code(),
            absl::StatusCode::kFailedPrecondition);
}

// A SubmitJob whose answer is lost after the job was made is not sent
// again: exactly one job exists, which ListJobs finds by name.
TEST_F(LoopbackTest, LostSubmitAnswerMakesOneJob) {
  std::unique_ptr<BatchClient> batch = MakeTestClient<BatchClient>(Options());
  MakeQueue(*batch, "ce", "q");
  RegisterJobDefinitionRequest definition;
  definition.job_definition_name = "d";
  definition.container_properties.image =
      "public.ecr.aws/docker/library/python:3.12-slim";
  ASSERT_TRUE(batch->RegisterJobDefinition(definition).ok());

  // With "perform" set, the server creates the job and then answers with a server error, which to
  // the client looks like a lost answer.
  ASSERT_TRUE(endpoint_
                  ->Post("fault", {{"service", "batch"},
                                   {"action", "SubmitJob"},
                                   {"kind", "server_error"},
                                   {"perform", true}})
                  .ok());
  SubmitJobRequest submit;
  submit.job_name = "tavrin-lost";
  submit.job_queue = "q";
  submit.job_definition = "d";
  absl::Status lost = batch->SubmitJob(submit).status();
  // kUnavailable usually invites another try, and Options allows retries, so the single job
  // counted below shows that the client held back.
  EXPECT_EQ(lost.code(), absl::StatusCode::kUnavailable) << lost;
  // This tells the caller to look for the job by name before submitting it again.
  EXPECT_TRUE(MayHaveTakenEffect(lost));
  ListJobsRequest list;
  list.job_queue = "q";
  list.filter_name = "JOB_NAME";
  list.filter_values = {"tavrin-lost"};
  EXPECT_EQ(batch->ListJobs(list)->size(), 1u);
  // The server's own count covers jobs of every name, so a second one would show even if the
  // filter above missed it.
  EXPECT_EQ(endpoint_->Jobs()->size(), 1u);
}

}  // namespace
}  // namespace tavrin::aws
