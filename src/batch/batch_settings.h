// What the Batch back end is configured with, and the AWS clients it talks
// through: Batch (jobs, queues, definitions), S3 (the job's files and
// results), CloudWatch Logs (the job's output) and STS (the account).
#ifndef TAVRIN_BATCH_BATCH_SETTINGS_H_
#define TAVRIN_BATCH_BATCH_SETTINGS_H_

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "src/aws/api/batch_client.h"
#include "src/aws/api/logs_client.h"
#include "src/aws/api/s3_client.h"
#include "src/aws/api/sts_client.h"
#include "src/aws/credential_source.h"
#include "src/aws/credentials.h"
#include "src/batch/fargate.h"
#include "src/core/job.h"

namespace tavrin::batch {

// Names tavrin's set-up gives what it creates, and the daemon looks for.
inline constexpr char kDefaultQueue[] = "tavrin";
inline constexpr char kJobRoleName[] = "tavrin-batch-job";
inline constexpr char kExecutionRoleName[] = "tavrin-batch-execution";
// Where Batch's awslogs driver writes every job's output.
inline constexpr char kLogGroup[] = "/aws/batch/job";

struct BatchSettings {
  std::string region = "us-west-2";
  // The on-demand queue; spot jobs go to QUEUE-spot, spot-with-fallback
  // jobs to QUEUE-spot-fallback (SpotQueueName).
  std::string queue = kDefaultQueue;
  // The bucket of the jobs' files; empty: tavrin-ACCOUNT-REGION.
  std::string bucket;
  // Tags and names mark this workstation's jobs with it.
  std::string workstation_id;
  // A private directory where a job's files are packed before they go up.
  std::string scratch_dir;
  // How credentials and endpoints are found; the shared credential source.
  aws::ResolveOptions resolve;
  std::shared_ptr<aws::CredentialSource> credentials;
  aws::RetryPolicy retry;
  // A job in RUNNABLE longer than this is reported with Batch's likely
  // reasons and cancelled.
  std::chrono::seconds wait_timeout{600};
  // How often the jobs' states are asked for (one DescribeJobs a round) and
  // a running job's output is read.
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds log_poll_interval{1000};
  // After a job stopped, how long its last output lines are waited for
  // (CloudWatch Logs shows them seconds late) when the container's last
  // line has not come.
  std::chrono::seconds log_settle{30};
  // How long a terminated job is waited for until Batch says it stopped.
  std::chrono::seconds stop_timeout{300};
  // Bound on bringing a job's --download results back.
  std::chrono::seconds download_timeout{600};
  // The container size of a job that asks for none.
  FargateSize default_size{"1", 2048};
};

// The queue a job with `spot_policy` goes to: QUEUE, QUEUE-spot or
// QUEUE-spot-fallback.
std::string QueueFor(const std::string& queue, core::SpotPolicy spot_policy);

// The clients for one region (and endpoints: the daemon's, or those a job
// was started with).
struct BatchClients {
  std::string region;
  std::string batch_endpoint;
  std::string s3_endpoint;
  std::unique_ptr<aws::BatchClient> batch;
  std::unique_ptr<aws::S3Client> s3;
  std::unique_ptr<aws::LogsClient> logs;
  std::unique_ptr<aws::STSClient> sts;
};

// Makes the clients for `region`, their endpoints resolved the standard
// way unless given. Errors as ResolveEndpoint's and the clients' Create.
absl::StatusOr<std::unique_ptr<BatchClients>> MakeClients(const BatchSettings& settings,
                                                          const std::string& region,
                                                          const std::string& batch_endpoint = "",
                                                          const std::string& s3_endpoint = "");

// The ARN partition of a region: "aws", "aws-cn" or "aws-us-gov".
std::string Partition(const std::string& region);

// The default bucket: "tavrin-ACCOUNT-REGION".
std::string DefaultBucket(const std::string& account, const std::string& region);

// arn:PARTITION:iam::ACCOUNT:role/NAME.
std::string RoleArn(const std::string& region, const std::string& account,
                    const std::string& role_name);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_BATCH_SETTINGS_H_
