// AWS Batch's request and answer shapes, as far as tavrin uses them (member
// names follow the API's; times are epoch milliseconds). Conversion to and
// from the wire's JSON is in batch_json.h.
#ifndef TAVRIN_AWS_API_BATCH_TYPES_H_
#define TAVRIN_AWS_API_BATCH_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::aws {

// Job states, in the order a job goes through them.
inline constexpr char kBatchSubmitted[] = "SUBMITTED";
inline constexpr char kBatchPending[] = "PENDING";
inline constexpr char kBatchRunnable[] = "RUNNABLE";
inline constexpr char kBatchStarting[] = "STARTING";
inline constexpr char kBatchRunning[] = "RUNNING";
inline constexpr char kBatchSucceeded[] = "SUCCEEDED";
inline constexpr char kBatchFailed[] = "FAILED";

using StringMap = std::map<std::string, std::string>;

struct EnvironmentVariable {
  std::string name;
  std::string value;
};

struct ResourceRequirement {
  std::string type;   // "VCPU", "MEMORY" (MiB) or "GPU"
  std::string value;  // a number as text: "0.25", "2048"
};

// One retry rule: it matches when every condition it sets matches (a
// trailing "*" makes a condition a prefix).
struct EvaluateOnExit {
  std::string on_status_reason;
  std::string on_reason;     // matches container.reason
  std::string on_exit_code;  // digits, optionally ending in "*"
  std::string action;        // "RETRY" or "EXIT"
};

struct RetryStrategy {
  int attempts = 1;                              // 1..10
  std::vector<EvaluateOnExit> evaluate_on_exit;  // at most 5
};

struct ContainerOverrides {
  std::vector<std::string> command;  // empty: the definition's
  std::vector<EnvironmentVariable> environment;
  std::vector<ResourceRequirement> resource_requirements;
};

struct SubmitJobRequest {
  // At most 128 of A-Z a-z 0-9 - _, the first a letter or digit. Unique per
  // tavrin job, so a lost answer can be settled with ListJobs.
  std::string job_name;
  std::string job_queue;          // name or ARN
  std::string job_definition;     // name (latest ACTIVE), name:revision or ARN
  std::optional<int> array_size;  // 2..10000: an array job
  ContainerOverrides container_overrides;
  std::optional<RetryStrategy> retry_strategy;
  std::optional<int> attempt_duration_seconds;  // at least 60
  StringMap parameters;
  StringMap tags;
  bool propagate_tags = false;
};

struct SubmittedJob {
  std::string job_id;
  std::string job_name;
  std::string job_arn;
};

struct JobAttempt {
  std::optional<int64_t> started_at;
  std::optional<int64_t> stopped_at;
  std::string status_reason;
  std::optional<int> exit_code;
  std::string reason;  // the container's, e.g. "CannotPullContainerError: ..."
  std::string log_stream_name;
  std::string task_arn;
};

struct LogConfiguration {
  std::string log_driver = "awslogs";
  StringMap options;  // e.g. awslogs-group, awslogs-stream-prefix
};

// A job definition's container (and what DescribeJobs echoes of it).
struct ContainerProperties {
  std::string image;
  std::vector<std::string> command;
  std::vector<EnvironmentVariable> environment;
  std::vector<ResourceRequirement> resource_requirements;
  std::string job_role_arn;
  std::string execution_role_arn;
  std::optional<LogConfiguration> log_configuration;
  std::string assign_public_ip;          // "", "ENABLED" or "DISABLED"
  std::string fargate_platform_version;  // "", "LATEST", "1.4.0"...
};

// The container of a job: the definition's properties with the overrides
// applied, and how the latest attempt went.
struct JobContainer {
  ContainerProperties properties;
  std::optional<int> exit_code;
  std::string reason;
  std::string log_stream_name;  // set once the attempt runs
  std::string task_arn;
};

// What DescribeJobs and ListJobs both say of a job.
struct JobState {
  std::string job_id;
  std::string job_name;
  std::string job_arn;
  std::string job_definition;  // ARN
  std::string status;          // kBatchSubmitted ... kBatchFailed
  std::string status_reason;
  std::optional<int64_t> created_at;
  std::optional<int64_t> started_at;  // absent until RUNNING
  std::optional<int64_t> stopped_at;
  // Array parents: size; array children: index.
  std::optional<int> array_size;
  std::optional<int> array_index;
};

struct JobDetail : JobState {
  std::string job_queue;  // ARN
  std::optional<JobContainer> container;
  std::vector<JobAttempt> attempts;
  // Array parents: how many children are in each state.
  std::map<std::string, int> array_status_summary;
  std::optional<RetryStrategy> retry_strategy;
  std::optional<int> attempt_duration_seconds;
  StringMap parameters;
  StringMap tags;
};

struct JobSummary : JobState {
  // The container of the latest attempt.
  std::optional<int> exit_code;
  std::string reason;
};

// Exactly one of job_queue and array_job_id. Without a filter and without
// job_status, Batch lists only RUNNING jobs.
struct ListJobsRequest {
  std::string job_queue;
  std::string array_job_id;
  std::string job_status;
  // One filter: JOB_NAME (trailing "*" for a prefix), JOB_DEFINITION,
  // BEFORE_CREATED_AT or AFTER_CREATED_AT; it overrides job_status.
  std::string filter_name;
  std::vector<std::string> filter_values;
};

struct RegisterJobDefinitionRequest {
  std::string job_definition_name;
  std::string type = "container";
  std::vector<std::string> platform_capabilities;  // ["FARGATE"], ["EC2"]
  ContainerProperties container_properties;
  std::optional<RetryStrategy> retry_strategy;
  std::optional<int> attempt_duration_seconds;
  StringMap parameters;
  StringMap tags;
  bool propagate_tags = false;
};

// A registered revision: what was registered, and its ARN, number and
// status.
struct JobDefinition : RegisterJobDefinitionRequest {
  std::string job_definition_arn;
  int revision = 0;
  std::string status;  // "ACTIVE", "INACTIVE"
};

struct ComputeEnvironmentOrder {
  int order = 1;
  std::string compute_environment;  // name or ARN
};

struct JobQueue {
  std::string job_queue_name;
  std::string job_queue_arn;
  std::string state;   // "ENABLED", "DISABLED"
  std::string status;  // "CREATING", "VALID", "INVALID", ...
  std::string status_reason;
  int priority = 0;
  std::vector<ComputeEnvironmentOrder> compute_environment_order;
  StringMap tags;
};

struct ComputeResources {
  std::string type;  // "FARGATE", "FARGATE_SPOT", "EC2", "SPOT"
  int max_vcpus = 0;
  std::optional<int> min_vcpus;  // EC2 and SPOT only
  std::vector<std::string> subnets;
  std::vector<std::string> security_group_ids;
  // EC2 and SPOT only.
  std::string allocation_strategy;
  std::vector<std::string> instance_types;
  std::string instance_role;
};

struct ComputeEnvironment {
  std::string compute_environment_name;
  std::string compute_environment_arn;
  std::string type;    // "MANAGED", "UNMANAGED"
  std::string state;   // "ENABLED", "DISABLED"
  std::string status;  // "CREATING", "VALID", "INVALID", ...
  std::string status_reason;
  std::optional<ComputeResources> compute_resources;
  std::string service_role;
  StringMap tags;
};

struct CreateComputeEnvironmentRequest {
  std::string compute_environment_name;
  std::string type = "MANAGED";
  std::string state = "ENABLED";
  std::optional<ComputeResources> compute_resources;
  std::string service_role;  // empty: the service-linked role
  StringMap tags;
};

struct CreateJobQueueRequest {
  std::string job_queue_name;
  std::string state = "ENABLED";
  int priority = 1;
  std::vector<ComputeEnvironmentOrder> compute_environment_order;
  StringMap tags;
};

// The name and ARN Batch answers a Create with.
struct CreatedResource {
  std::string name;
  std::string arn;
};

struct RegisteredJobDefinition {
  std::string job_definition_name;
  std::string job_definition_arn;
  int revision = 0;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_BATCH_TYPES_H_
