/*
 * Converts between the Batch structs and JSON in two halves that mirror each other. On the way
 * out, each ToJSON overload writes a few members unconditionally and adds the rest when they hold
 * something, sharing helpers for the nested parts. On the way in, the FromJSON functions reach
 * nested members through Member, which yields a JSON null instead of failing, so the readers below
 * it fall back to empty values or nullopt. Nothing here checks a request against Batch's limits,
 * and the functions keep no state between calls beyond one constant null.
 */
#include "src/aws/api/batch_json.h"

#include <string>
#include <vector>

#include "src/aws/api/json_protocol.h"

namespace tavrin::aws {
namespace {

using json = nlohmann::json;

// --- writing ---

json Environment(const std::vector<EnvironmentVariable>& variables) {
  // Starts as an array so that an empty list would give [] and not null. Order and repeated names
  // are kept as given.
  json out = json::array();
  for (const EnvironmentVariable& v : variables) {
    out.push_back({{"name", v.name}, {"value", v.value}});
  }
  return out;
}

// Values stay text, as in {"type": "VCPU", "value": "0.25"}. The ComputeResources overload below
// shares this name, and the argument's type picks between them.
json Resources(const std::vector<ResourceRequirement>& requirements) {
  json out = json::array();
  for (const ResourceRequirement& r : requirements) {
    out.push_back({{"type", r.type}, {"value", r.value}});
  }
  return out;
}

json Retry(const RetryStrategy& strategy) {
  json out = {{"attempts", strategy.attempts}};
  // Without rules the result is just {"attempts": n}; no empty evaluateOnExit list is sent.
  if (strategy.evaluate_on_exit.empty()) return out;
  json rules = json::array();
  for (const EvaluateOnExit& rule : strategy.evaluate_on_exit) {
    json item = {{"action", rule.action}};
    // A condition left empty is omitted, not sent as "", so the rule is sent with just the
    // conditions it sets. The action is written regardless.
    if (!rule.on_status_reason.empty()) {
      item["onStatusReason"] = rule.on_status_reason;
    }
    if (!rule.on_reason.empty()) item["onReason"] = rule.on_reason;
    if (!rule.on_exit_code.empty()) item["onExitCode"] = rule.on_exit_code;
    rules.push_back(std::move(item));
  }
  out["evaluateOnExit"] = std::move(rules);
  return out;
}

// Sets `object[name]` to `map` unless it is empty.
void PutMap(json& object, const char* name, const StringMap& map) {
  if (!map.empty()) object[name] = map;
}

// The members a job and a job definition share: retry strategy, timeout,
// parameters and tags.
template <typename Request>
void PutJobSettings(json& out, const Request& request) {
  // A template because the two request structs have no common base: any type with these five
  // members works. The optionals are tested for presence, not value, so a retry strategy with the
  // default single attempt is still sent.
  if (request.retry_strategy.has_value()) {
    out["retryStrategy"] = Retry(*request.retry_strategy);
  }
  if (request.attempt_duration_seconds.has_value()) {
    // nlohmann::json reads a braced list of string-and-value pairs as an object, so this gives
    // {"attemptDurationSeconds": 60} for 60, not a nested array. The inner braces matter.
    out["timeout"] = {
        {"attemptDurationSeconds", *request.attempt_duration_seconds}};
  }
  PutMap(out, "parameters", request.parameters);
  PutMap(out, "tags", request.tags);
  // Sent only when true; a false flag leaves the member out altogether.
  if (request.propagate_tags) out["propagateTags"] = true;
}

json Properties(const ContainerProperties& p) {
  // Starts as an object because every member is optional: with nothing set the caller gets {} and
  // not null.
  json out = json::object();
  if (!p.image.empty()) out["image"] = p.image;
  if (!p.command.empty()) out["command"] = p.command;
  if (!p.environment.empty()) out["environment"] = Environment(p.environment);
  if (!p.resource_requirements.empty()) {
    out["resourceRequirements"] = Resources(p.resource_requirements);
  }
  if (!p.job_role_arn.empty()) out["jobRoleArn"] = p.job_role_arn;
  if (!p.execution_role_arn.empty()) {
    out["executionRoleArn"] = p.execution_role_arn;
  }
  if (p.log_configuration.has_value()) {
    // The driver is written even if its string is empty, while the options appear only when there
    // are some. A caller that sets no log configuration at all sends no logConfiguration.
    json log = {{"logDriver", p.log_configuration->log_driver}};
    PutMap(log, "options", p.log_configuration->options);
    out["logConfiguration"] = std::move(log);
  }
  if (!p.assign_public_ip.empty()) {
    out["networkConfiguration"] = {{"assignPublicIp", p.assign_public_ip}};
  }
  if (!p.fargate_platform_version.empty()) {
    out["fargatePlatformConfiguration"] = {
        {"platformVersion", p.fargate_platform_version}};
  }
  return out;
}

json Resources(const ComputeResources& r) {
  // These three are written regardless of content, so an empty subnet list goes out as []. The
  // members below appear only when set.
  json out = {
      {"type", r.type}, {"maxvCpus", r.max_vcpus}, {"subnets", r.subnets}};
  // Tests presence, so an explicit minimum of 0 is sent as 0 while an unset one is omitted.
  if (r.min_vcpus.has_value()) out["minvCpus"] = *r.min_vcpus;
  if (!r.security_group_ids.empty()) {
    out["securityGroupIds"] = r.security_group_ids;
  }
  if (!r.allocation_strategy.empty()) {
    out["allocationStrategy"] = r.allocation_strategy;
  }
  if (!r.instance_types.empty()) out["instanceTypes"] = r.instance_types;
  if (!r.instance_role.empty()) out["instanceRole"] = r.instance_role;
  return out;
}

// --- reading ---

const json& Member(const json& object, const char* name) {
  // The shared null is allocated once and never freed, so references to it stay valid even during
  // static destruction. In the other case the result points into the caller's object, which must
  // therefore outlive it: don't pass a temporary and keep the reference.
  static const json* kNull = new json();
  // Accepting a non-object is what lets calls be chained: Member(Member(j, "a"), "b") gives null
  // when "a" is missing, with no check in between.
  if (!object.is_object()) return *kNull;
  auto it = object.find(name);
  return it == object.end() ? *kNull : *it;
}

// Keeps absence visible, leaving each caller to choose: store the nullopt, or supply a default
// with value_or.
std::optional<int> OptionalInt(const json& object, const char* name) {
  std::optional<int64_t> value = JSONInt(object, name);
  if (!value.has_value()) return std::nullopt;
  return static_cast<int>(*value);
}

std::vector<std::string> Strings(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    // Elements that aren't strings are skipped, so ["a", 3, "b"] reads as "a", "b" and later
    // positions shift.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

StringMap ReadMap(const json& object) {
  StringMap out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Entries with a non-string value are dropped and the rest kept.
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

// A list of two-string objects (name/value, type/value) as `Pair`s.
template <typename Pair>
std::vector<Pair> ReadPairs(const json& list, const char* first,
                            const char* second) {
  std::vector<Pair> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    // Fills the struct by position: its first field gets `first`, its second gets `second`. Both
    // are strings, so reordering the fields of EnvironmentVariable or ResourceRequirement would
    // still compile but swap the values.
    out.push_back({JSONString(item, first), JSONString(item, second)});
  }
  return out;
}

std::vector<EnvironmentVariable> ReadEnvironment(const json& list) {
  return ReadPairs<EnvironmentVariable>(list, "name", "value");
}

std::vector<ResourceRequirement> ReadResources(const json& list) {
  return ReadPairs<ResourceRequirement>(list, "type", "value");
}

std::optional<RetryStrategy> ReadRetry(const json& object) {
  // Tells "no strategy" (nullopt) from a strategy object without a count, which reads as one
  // attempt.
  if (!object.is_object()) return std::nullopt;
  RetryStrategy strategy;
  strategy.attempts = OptionalInt(object, "attempts").value_or(1);
  const json& rules = Member(object, "evaluateOnExit");
  if (rules.is_array()) {
    for (const json& rule : rules) {
      // Positional, in the order EvaluateOnExit declares its fields. All four are strings, so a
      // changed field order would go unnoticed by the compiler.
      strategy.evaluate_on_exit.push_back(
          {JSONString(rule, "onStatusReason"), JSONString(rule, "onReason"),
           JSONString(rule, "onExitCode"), JSONString(rule, "action")});
    }
  }
  return strategy;
}

// Takes the enclosing job or definition and finds "timeout" itself, unlike ReadRetry, which is
// handed the member's value.
std::optional<int> ReadTimeout(const json& object) {
  return OptionalInt(Member(object, "timeout"), "attemptDurationSeconds");
}

// Used both for a definition's containerProperties and for the container of a described job. Given
// null, it returns properties with everything empty, so callers who need to know whether the
// object was there must check first.
ContainerProperties ReadProperties(const json& object) {
  ContainerProperties p;
  p.image = JSONString(object, "image");
  p.command = Strings(Member(object, "command"));
  p.environment = ReadEnvironment(Member(object, "environment"));
  p.resource_requirements =
      ReadResources(Member(object, "resourceRequirements"));
  p.job_role_arn = JSONString(object, "jobRoleArn");
  p.execution_role_arn = JSONString(object, "executionRoleArn");
  const json& log = Member(object, "logConfiguration");
  // Set only when the object is present. Both fields are then given explicitly, so the struct's
  // default driver plays no part in what is read.
  if (log.is_object()) {
    p.log_configuration = LogConfiguration{JSONString(log, "logDriver"),
                                           ReadMap(Member(log, "options"))};
  }
  p.assign_public_ip =
      JSONString(Member(object, "networkConfiguration"), "assignPublicIp");
  p.fargate_platform_version = JSONString(
      Member(object, "fargatePlatformConfiguration"), "platformVersion");
  return p;
}

std::vector<ComputeEnvironmentOrder> ReadOrder(const json& list) {
  std::vector<ComputeEnvironmentOrder> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    // A missing order reads as 0, not as the struct's own default of 1.
    out.push_back({OptionalInt(item, "order").value_or(0),
                   JSONString(item, "computeEnvironment")});
  }
  return out;
}

// Fills the base part that JobDetail and JobSummary share; each caller then reads its own members
// from the same object.
void ReadJobState(const json& j, JobState& job) {
  job.job_id = JSONString(j, "jobId");
  job.job_name = JSONString(j, "jobName");
  job.job_arn = JSONString(j, "jobArn");
  job.job_definition = JSONString(j, "jobDefinition");
  job.status = JSONString(j, "status");
  job.status_reason = JSONString(j, "statusReason");
  // Times are read as 64-bit values, not through OptionalInt: epoch milliseconds such as
  // 1700000000000 are far beyond an int's maximum of 2147483647.
  job.created_at = JSONInt(j, "createdAt");
  job.started_at = JSONInt(j, "startedAt");
  job.stopped_at = JSONInt(j, "stoppedAt");
  // For a job outside any array this is null, and both size and index stay unset.
  const json& array = Member(j, "arrayProperties");
  job.array_size = OptionalInt(array, "size");
  job.array_index = OptionalInt(array, "index");
}

}  // namespace

json ToJSON(const SubmitJobRequest& request) {
  json out = {{"jobName", request.job_name},
              {"jobQueue", request.job_queue},
              {"jobDefinition", request.job_definition}};
  if (request.array_size.has_value()) {
    out["arrayProperties"] = {{"size", *request.array_size}};
  }
  const ContainerOverrides& overrides = request.container_overrides;
  // Overrides are collected separately and attached only if at least one is set. Setting just the
  // command gives {"containerOverrides": {"command": [...]}}, leaving the environment and
  // resources to the definition.
  json container = json::object();
  if (!overrides.command.empty()) container["command"] = overrides.command;
  if (!overrides.environment.empty()) {
    container["environment"] = Environment(overrides.environment);
  }
  if (!overrides.resource_requirements.empty()) {
    container["resourceRequirements"] =
        Resources(overrides.resource_requirements);
  }
  if (!container.empty()) out["containerOverrides"] = std::move(container);
  PutJobSettings(out, request);
  return out;
}

// containerProperties is written even when no property is set, as {}, in contrast to the
// containerOverrides of a submitted job.
json ToJSON(const RegisterJobDefinitionRequest& request) {
  json out = {
      {"jobDefinitionName", request.job_definition_name},
      {"type", request.type},
      {"containerProperties", Properties(request.container_properties)}};
  if (!request.platform_capabilities.empty()) {
    out["platformCapabilities"] = request.platform_capabilities;
  }
  PutJobSettings(out, request);
  return out;
}

json ToJSON(const CreateComputeEnvironmentRequest& request) {
  json out = {{"computeEnvironmentName", request.compute_environment_name},
              {"type", request.type}};
  // The request's state starts as "ENABLED", so it is sent unless the caller clears it.
  if (!request.state.empty()) out["state"] = request.state;
  if (request.compute_resources.has_value()) {
    out["computeResources"] = Resources(*request.compute_resources);
  }
  if (!request.service_role.empty()) out["serviceRole"] = request.service_role;
  PutMap(out, "tags", request.tags);
  return out;
}

json ToJSON(const CreateJobQueueRequest& request) {
  // Written without an emptiness test, so a queue with no environments sends [] for the order
  // list.
  json order = json::array();
  for (const ComputeEnvironmentOrder& entry :
       request.compute_environment_order) {
    order.push_back({{"order", entry.order},
                     {"computeEnvironment", entry.compute_environment}});
  }
  json out = {{"jobQueueName", request.job_queue_name},
              {"priority", request.priority},
              {"computeEnvironmentOrder", std::move(order)}};
  if (!request.state.empty()) out["state"] = request.state;
  PutMap(out, "tags", request.tags);
  return out;
}

json ToJSON(const ListJobsRequest& request) {
  // An empty request must still be a JSON object, {}, not null. That exactly one of queue and
  // array job is set is left to the caller; both would be written.
  json out = json::object();
  if (!request.job_queue.empty()) out["jobQueue"] = request.job_queue;
  if (!request.array_job_id.empty()) out["arrayJobId"] = request.array_job_id;
  if (!request.job_status.empty()) out["jobStatus"] = request.job_status;
  if (!request.filter_name.empty()) {
    // The outermost braces are the array's element list and the next pair the single object in it,
    // giving [{"name": "JOB_NAME", "values": ["x*"]}]. Values are ignored when the filter has no
    // name.
    out["filters"] = json::array(
        {{{"name", request.filter_name}, {"values", request.filter_values}}});
  }
  return out;
}

JobDetail JobDetailFromJSON(const json& j) {
  JobDetail job;
  ReadJobState(j, job);
  job.job_queue = JSONString(j, "jobQueue");
  const json& container = Member(j, "container");
  // An absent container leaves the optional unset; testing here is needed because ReadProperties
  // would turn null into empty properties.
  if (container.is_object()) {
    job.container = JobContainer{
        ReadProperties(container), OptionalInt(container, "exitCode"),
        JSONString(container, "reason"), JSONString(container, "logStreamName"),
        JSONString(container, "taskArn")};
  }
  const json& attempts = Member(j, "attempts");
  if (attempts.is_array()) {
    for (const json& a : attempts) {
      // For an attempt without a container this is null, so the attempt is still recorded, with
      // its exit code unset.
      const json& c = Member(a, "container");
      job.attempts.push_back(
          {JSONInt(a, "startedAt"), JSONInt(a, "stoppedAt"),
           JSONString(a, "statusReason"), OptionalInt(c, "exitCode"),
           JSONString(c, "reason"), JSONString(c, "logStreamName"),
           JSONString(c, "taskArn")});
    }
  }
  const json& summary = Member(Member(j, "arrayProperties"), "statusSummary");
  if (summary.is_object()) {
    for (auto it = summary.begin(); it != summary.end(); ++it) {
      // Counts keyed by state name, such as {"RUNNING": 3, "FAILED": 1}. Non-numeric entries are
      // skipped, and a state not mentioned has no entry rather than a zero.
      if (it->is_number()) job.array_status_summary[it.key()] = it->get<int>();
    }
  }
  job.retry_strategy = ReadRetry(Member(j, "retryStrategy"));
  job.attempt_duration_seconds = ReadTimeout(j);
  job.parameters = ReadMap(Member(j, "parameters"));
  job.tags = ReadMap(Member(j, "tags"));
  return job;
}

JobSummary JobSummaryFromJSON(const json& j) {
  JobSummary job;
  ReadJobState(j, job);
  const json& container = Member(j, "container");
  // Takes just two members of the container, so a job whose container has no exit code yet stays
  // distinguishable from one that exited with 0.
  job.exit_code = OptionalInt(container, "exitCode");
  job.reason = JSONString(container, "reason");
  return job;
}

JobDefinition JobDefinitionFromJSON(const json& j) {
  JobDefinition d;
  d.job_definition_name = JSONString(j, "jobDefinitionName");
  d.job_definition_arn = JSONString(j, "jobDefinitionArn");
  d.revision = OptionalInt(j, "revision").value_or(0);
  d.status = JSONString(j, "status");
  d.type = JSONString(j, "type");
  d.platform_capabilities = Strings(Member(j, "platformCapabilities"));
  // Not optional in the struct, so a definition without containerProperties simply gets empty
  // ones.
  d.container_properties = ReadProperties(Member(j, "containerProperties"));
  d.retry_strategy = ReadRetry(Member(j, "retryStrategy"));
  d.attempt_duration_seconds = ReadTimeout(j);
  d.parameters = ReadMap(Member(j, "parameters"));
  d.tags = ReadMap(Member(j, "tags"));
  d.propagate_tags = JSONBool(j, "propagateTags");
  return d;
}

JobQueue JobQueueFromJSON(const json& j) {
  JobQueue q;
  q.job_queue_name = JSONString(j, "jobQueueName");
  q.job_queue_arn = JSONString(j, "jobQueueArn");
  q.state = JSONString(j, "state");
  q.status = JSONString(j, "status");
  q.status_reason = JSONString(j, "statusReason");
  q.priority = OptionalInt(j, "priority").value_or(0);
  q.compute_environment_order = ReadOrder(Member(j, "computeEnvironmentOrder"));
  q.tags = ReadMap(Member(j, "tags"));
  return q;
}

ComputeEnvironment ComputeEnvironmentFromJSON(const json& j) {
  ComputeEnvironment ce;
  ce.compute_environment_name = JSONString(j, "computeEnvironmentName");
  ce.compute_environment_arn = JSONString(j, "computeEnvironmentArn");
  ce.type = JSONString(j, "type");
  ce.state = JSONString(j, "state");
  ce.status = JSONString(j, "status");
  ce.status_reason = JSONString(j, "statusReason");
  ce.service_role = JSONString(j, "serviceRole");
  ce.tags = ReadMap(Member(j, "tags"));
  const json& r = Member(j, "computeResources");
  if (r.is_object()) {
    ComputeResources resources;
    resources.type = JSONString(r, "type");
    // A missing maximum becomes 0, while a missing minimum stays unset and so would be omitted
    // again if these resources were written back.
    resources.max_vcpus = OptionalInt(r, "maxvCpus").value_or(0);
    resources.min_vcpus = OptionalInt(r, "minvCpus");
    resources.subnets = Strings(Member(r, "subnets"));
    resources.security_group_ids = Strings(Member(r, "securityGroupIds"));
    resources.allocation_strategy = JSONString(r, "allocationStrategy");
    resources.instance_types = Strings(Member(r, "instanceTypes"));
    resources.instance_role = JSONString(r, "instanceRole");
    ce.compute_resources = std::move(resources);
  }
  return ce;
}

}  // namespace tavrin::aws
