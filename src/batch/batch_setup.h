// `tavrin setup batch`: makes, once per account and region, what the Batch
// back end runs jobs on, and says what it found. Every step looks first and
// creates only what is missing, so running it again changes nothing:
//   - the bucket (tavrin-ACCOUNT-REGION unless named): public access
//     blocked, SSE-S3 by default, a lifecycle rule that expires jobs/ after
//     7 days and aborts unfinished uploads after 1 (only when the bucket has
//     no lifecycle rules of its own, which the rule would replace);
//   - the execution role (ECS pulls the image and writes the logs with it:
//     AWS's AmazonECSTaskExecutionRolePolicy) and the job role (what the
//     job's container may do: get, put and delete objects under the
//     bucket's jobs/, nothing else), both trusting ecs-tasks.amazonaws.com;
//     and Batch's service-linked role;
//   - a Fargate and a Fargate Spot compute environment in the default VPC's
//     subnets (or the VPC or subnets given) behind the VPC's default
//     security group (outbound only is needed);
//   - the queues: QUEUE on Fargate, QUEUE-spot on Fargate Spot, and
//     QUEUE-spot-fallback on Fargate Spot then Fargate;
// and waits until the compute environments and queues are VALID.
#ifndef TAVRIN_BATCH_BATCH_SETUP_H_
#define TAVRIN_BATCH_BATCH_SETUP_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "src/aws/api/iam_client.h"
#include "src/aws/ec2_client.h"
#include "src/batch/batch_settings.h"

namespace tavrin::batch {

struct SetupOptions {
  std::string queue = kDefaultQueue;
  // Empty: tavrin-ACCOUNT-REGION.
  std::string bucket;
  // Where the compute environments' tasks go: the subnets given, else the
  // public (default-for-AZ, or public-IP) subnets of `vpc`, else of the
  // default VPC. Security groups: those given, else the VPC's default group.
  std::string vpc;
  std::vector<std::string> subnets;
  std::vector<std::string> security_groups;
  // Each compute environment's maxvCpus.
  int max_vcpus = 16;
  // How often, and how long, the compute environments and queues are
  // waited for.
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::seconds timeout{600};
};

struct SetupClients {
  BatchClients* batch = nullptr;  // Batch, S3, STS
  aws::IAMClient* iam = nullptr;
  // The VPC and subnet look-ups; may be null when subnets and security
  // groups are given.
  aws::EC2Client* ec2 = nullptr;
};

// Compute environment names for a queue: QUEUE-fargate, QUEUE-fargate-spot.
std::string FargateEnvironment(const std::string& queue);
std::string FargateSpotEnvironment(const std::string& queue);

// The set-up (see the file comment). `say` gets one line per thing looked
// at: what was found or made. Errors name what could not be made and why
// (AWS's words); what was made before stays (running it again goes on from
// there). DEADLINE_EXCEEDED when a compute environment or queue is not
// VALID in time; FAILED_PRECONDITION when one is INVALID (with Batch's
// reason), when the bucket name is someone else's, or when no subnet is
// found.
absl::Status SetUpBatch(const SetupOptions& options, SetupClients& clients,
                        const std::function<void(const std::string&)>& say);

// The IAM policy the workstation's credentials need to run jobs on what
// the set-up made (JSON).
std::string WorkstationPolicy(const std::string& region, const std::string& account,
                              const std::string& queue, const std::string& bucket);

// The job role's inline policy: objects under the bucket's jobs/ only.
std::string JobRolePolicy(const std::string& region, const std::string& bucket);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_BATCH_SETUP_H_
