// Batch set-up. Each step looks before it makes anything; a step that finds
// something made differently from what tavrin would make says so and leaves
// it as it is.
#include "src/batch/batch_setup.h"

#include <algorithm>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/errors.h"

namespace tavrin::batch {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The service principal that containers run by ECS take their roles through. TrustPolicy writes it
// and TrustsECSTasks looks for it, so both must use the same string.
constexpr char kEcsTasks[] = "ecs-tasks.amazonaws.com";
// Roles() reads and writes the job role's inline policy under this name. Under a new name, an
// existing role would keep the old policy beside the new one.
constexpr char kJobRolePolicyName[] = "tavrin-jobs";
// Bucket() knows its own lifecycle rule by this id alone. If the id changed, a rule added under
// the old one would count as somebody else's and be left.
constexpr char kLifecycleRuleId[] = "tavrin-expire-jobs";

// Both roles are created with this document: one Allow statement that lets the ECS tasks service
// call sts:AssumeRole. Statement is an array of one object, which is what the extra pair of braces
// makes.
std::string TrustPolicy() {
  return json{{"Version", "2012-10-17"},
              {"Statement",
               {{{"Effect", "Allow"},
                 {"Principal", {{"Service", kEcsTasks}}},
                 {"Action", "sts:AssumeRole"}}}}}
      .dump();
}

// A policy managed by AWS has "aws" where the account would be, but its partition still follows
// the region: "cn-north-1" gives
// "arn:aws-cn:iam::aws:policy/service-role/AmazonECSTaskExecutionRolePolicy".
std::string ExecutionPolicyArn(const std::string& region) {
  return absl::StrCat("arn:", Partition(region),
                      ":iam::aws:policy/service-role/AmazonECSTaskExecutionRolePolicy");
}

// Whether a trust policy lets ECS tasks assume the role.
bool TrustsECSTasks(const std::string& document) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // answer is false instead of a throw.
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("Statement")) return false;
  // IAM accepts a lone statement object as well as an array of them; the lone one is wrapped so
  // that one loop serves both.
  json statements = doc["Statement"].is_array() ? doc["Statement"] : json::array({doc["Statement"]});
  for (const json& st : statements) {
    if (!st.is_object() || st.value("Effect", "") != "Allow") continue;
    // Principal may also be the plain string "*", which is no object and is passed over. Its
    // Service may be one string or a list, and both forms are checked below.
    const json principal = st.value("Principal", json::object());
    if (!principal.is_object() || !principal.contains("Service")) continue;
    const json& service = principal["Service"];
    if (service == kEcsTasks) return true;
    if (service.is_array() && std::find(service.begin(), service.end(), json(kEcsTasks)) !=
                                  service.end()) {
      return true;
    }
  }
  return false;
}

// Keeps the cause's code, so callers can still branch on it, and puts the failed step in front:
// "creating role X: " followed by the cause's message.
absl::Status Failed(absl::string_view what, const absl::Status& cause) {
  return absl::Status(cause.code(), absl::StrCat(what, ": ", cause.message()));
}

// One run of the set-up. Run() fills in the account and bucket first, and the later steps read
// them from the members; Network() fills the subnets and security groups only when an environment
// has to be created.
class Setup {
 public:
  // The options, clients and `say` are held by reference and must outlive the object.
  // `clients.batch` must be set, as the region is read from it here.
  Setup(const SetupOptions& options, SetupClients& clients,
        const std::function<void(const std::string&)>& say)
      : options_(options), clients_(clients), say_(say), region_(clients.batch->region) {}

  absl::Status Run();

 private:
  absl::Status Bucket();
  absl::Status Role(const std::string& name, const std::string& purpose);
  absl::Status Roles();
  absl::Status Network();
  absl::Status Environments();
  absl::Status Queues();
  // Polls until every named resource is VALID; FAILED_PRECONDITION for one
  // that is INVALID.
  absl::Status AwaitValid(const std::vector<std::string>& environments,
                          const std::vector<std::string>& queues);

  const SetupOptions& options_;
  SetupClients& clients_;
  const std::function<void(const std::string&)>& say_;
  const std::string region_;
  // Empty until Run() has asked STS; the default bucket name is built from it.
  std::string account_;
  std::string bucket_;
  // Empty until Network() succeeds. Environments() takes an empty list as the sign that the
  // network has not been looked up yet.
  std::vector<std::string> subnets_;
  std::vector<std::string> security_groups_;
};

// Finds or creates the bucket, then applies the settings the jobs' files rely on. NotFound is the
// only HeadBucket error that leads to creation; another one, such as a refused request, ends the
// set-up.
absl::Status Setup::Bucket() {
  aws::S3Client& s3 = *clients_.batch->s3;
  absl::Status head = s3.HeadBucket(bucket_);
  if (head.code() == absl::StatusCode::kNotFound) {
    absl::Status made = s3.CreateBucket(bucket_);
    // AlreadyExists is let through: the bucket appeared after HeadBucket looked, for example
    // through a second set-up running at the same time.
    if (!made.ok() && made.code() != absl::StatusCode::kAlreadyExists) {
      return Failed(absl::StrCat("creating bucket ", bucket_), made);
    }
    say_(absl::StrCat("bucket ", bucket_, ": created in ", region_));
  } else if (!head.ok()) {
    return Failed(absl::StrCat("bucket ", bucket_), head);
  } else {
    say_(absl::StrCat("bucket ", bucket_, ": found"));
  }
  // Public access block and encryption are put on each run, on a found bucket as well as a new
  // one, without reading what was set before.
  if (absl::Status s = s3.PutPublicAccessBlock(bucket_); !s.ok()) {
    return Failed(absl::StrCat("blocking public access to ", bucket_), s);
  }
  if (absl::Status s = s3.PutBucketEncryption(bucket_); !s.ok()) {
    return Failed(absl::StrCat("setting SSE-S3 on ", bucket_), s);
  }
  say_(absl::StrCat("bucket ", bucket_, ": public access blocked, SSE-S3 by default"));
  absl::StatusOr<std::vector<std::string>> rules = s3.GetBucketLifecycleRuleIds(bucket_);
  if (!rules.ok()) return Failed(absl::StrCat("reading ", bucket_, "'s lifecycle rules"), rules.status());
  // Putting a lifecycle configuration replaces the whole of it, so it is done only when there are
  // no rules to lose. all_of is true for an empty list: no rules leads to adding ours, our id
  // alone to "found", and our id beside another to leaving them all.
  const bool ours_only =
      std::all_of(rules->begin(), rules->end(), [](const std::string& id) { return id == kLifecycleRuleId; });
  if (!ours_only) {
    say_(absl::StrCat("bucket ", bucket_, ": has lifecycle rules of its own, left as they are; "
                      "add one that expires jobs/ after 7 days, or a crashed job's files stay"));
    // Foreign rules are no failure; the user is told what to add and the set-up goes on.
    return absl::OkStatus();
  }
  if (rules->empty()) {
    if (absl::Status s = s3.PutBucketLifecycleConfiguration(
            bucket_, {{kLifecycleRuleId, "jobs/", 7, 1}});
        !s.ok()) {
      return Failed(absl::StrCat("setting ", bucket_, "'s lifecycle rule"), s);
    }
    say_(absl::StrCat("bucket ", bucket_, ": lifecycle rule added (jobs/ expires after 7 days)"));
  } else {
    say_(absl::StrCat("bucket ", bucket_, ": lifecycle rule found"));
  }
  return absl::OkStatus();
}

// Finds the role or creates it. A new role needs no trust check, since it was just given
// TrustPolicy(); a found one is checked but not changed, so a role that ECS tasks cannot assume
// stops the set-up here, not later when a job starts.
absl::Status Setup::Role(const std::string& name, const std::string& purpose) {
  aws::IAMClient& iam = *clients_.iam;
  absl::StatusOr<aws::IAMRole> role = iam.GetRole(name);
  if (role.status().code() == absl::StatusCode::kNotFound) {
    aws::CreateRoleRequest create;
    create.role_name = name;
    create.assume_role_policy_document = TrustPolicy();
    create.description = purpose;
    create.tags = {{"tavrin:managed", "true"}};
    role = iam.CreateRole(create);
    if (!role.ok()) return Failed(absl::StrCat("creating role ", name), role.status());
    say_(absl::StrCat("role ", name, ": created (", purpose, ")"));
    return absl::OkStatus();
  }
  if (!role.ok()) return Failed(absl::StrCat("role ", name), role.status());
  if (!TrustsECSTasks(role->assume_role_policy_document)) {
    return absl::FailedPreconditionError(absl::StrCat(
        "role ", name, " exists but does not trust ", kEcsTasks,
        "; add that service to its trust policy, or delete the role and run this again"));
  }
  say_(absl::StrCat("role ", name, ": found"));
  return absl::OkStatus();
}

// Makes the execution role, which gets the AWS managed policy, and the job role, which gets an
// inline policy limited to the bucket's jobs/ prefix. bucket_ must be set by now, because that
// policy names it.
absl::Status Setup::Roles() {
  aws::IAMClient& iam = *clients_.iam;
  if (absl::Status s = Role(kExecutionRoleName, "tavrin's Batch jobs: pulls their image, "
                                                "writes their logs");
      !s.ok()) {
    return s;
  }
  absl::StatusOr<std::vector<std::string>> attached = iam.ListAttachedRolePolicies(kExecutionRoleName);
  if (!attached.ok()) return Failed(absl::StrCat("role ", kExecutionRoleName), attached.status());
  // Compared by full ARN, so the partition has to be right for the attached policy to be
  // recognised.
  const std::string managed = ExecutionPolicyArn(region_);
  if (std::find(attached->begin(), attached->end(), managed) == attached->end()) {
    if (absl::Status s = iam.AttachRolePolicy(kExecutionRoleName, managed); !s.ok()) {
      return Failed(absl::StrCat("attaching ", managed), s);
    }
    say_(absl::StrCat("role ", kExecutionRoleName, ": AmazonECSTaskExecutionRolePolicy attached"));
  }
  if (absl::Status s = Role(kJobRoleName, "tavrin's Batch jobs: what their container may do");
      !s.ok()) {
    return s;
  }
  const std::string wanted = JobRolePolicy(region_, bucket_);
  absl::StatusOr<std::string> current = iam.GetRolePolicy(kJobRoleName, kJobRolePolicyName);
  // NotFound only means that the role has no such policy yet, as with a role created just above;
  // other errors end the step.
  if (!current.ok() && current.status().code() != absl::StatusCode::kNotFound) {
    return Failed(absl::StrCat("role ", kJobRoleName), current.status());
  }
  // Both sides are compared as parsed JSON, so spacing and key order make no difference and an
  // equal policy is not written again. A policy for another bucket differs in Resource and is
  // replaced, so the job role gives access to the bucket of the latest run.
  if (!current.ok() || json::parse(*current, nullptr, false) != json::parse(wanted)) {
    if (absl::Status s = iam.PutRolePolicy(kJobRoleName, kJobRolePolicyName, wanted); !s.ok()) {
      return Failed(absl::StrCat("setting ", kJobRoleName, "'s policy"), s);
    }
    say_(absl::StrCat("role ", kJobRoleName, ": may get, put and delete s3://", bucket_,
                      "/jobs/* (", current.ok() ? "updated" : "set", ")"));
  }
  // Batch acts in the account through this service-linked role. An existing one passes silently,
  // and a failure is only reported, so a caller without the right to create it can still go on.
  absl::StatusOr<aws::IAMRole> linked = iam.CreateServiceLinkedRole("batch.amazonaws.com");
  if (linked.ok()) {
    say_("role AWSServiceRoleForBatch: created");
  } else if (linked.status().code() != absl::StatusCode::kAlreadyExists) {
    // Batch makes it itself with the first compute environment when the
    // caller may; say why this could not.
    say_(absl::StrCat("role AWSServiceRoleForBatch: not created (", linked.status().message(),
                      "); Batch makes it with the first compute environment"));
  }
  return absl::OkStatus();
}

// Settles which subnets and security groups new compute environments use. Given values win;
// missing subnets come from the given or default VPC, and missing security groups from the VPC of
// the subnets.
absl::Status Setup::Network() {
  subnets_ = options_.subnets;
  security_groups_ = options_.security_groups;
  // With both given there is nothing to look up, so no EC2 client is needed; past this point one
  // is required.
  if (!subnets_.empty() && !security_groups_.empty()) return absl::OkStatus();
  if (clients_.ec2 == nullptr) {
    return absl::FailedPreconditionError("no EC2 client to find the subnets with");
  }
  aws::EC2Client& ec2 = *clients_.ec2;
  std::string vpc = options_.vpc;
  if (!subnets_.empty()) {
    absl::StatusOr<std::vector<aws::Subnet>> given = ec2.DescribeSubnets(subnets_);
    if (!given.ok()) return Failed("the subnets given", given.status());
    for (const aws::Subnet& s : *given) {
      // The VPC of the given subnets takes the place of options_.vpc, because the default security
      // group looked up below must belong to the same VPC as the subnets.
      vpc = s.vpc_id;
      if (!s.map_public_ip_on_launch) {
        say_(absl::StrCat("subnet ", s.subnet_id, " gives no public IPs: its tasks pull the "
                          "Python image through a NAT gateway, or not at all"));
      }
    }
  } else {
    if (vpc.empty()) {
      absl::StatusOr<std::vector<aws::Vpc>> vpcs = ec2.DescribeVpcs({}, {{"is-default", {"true"}}});
      if (!vpcs.ok()) return Failed("finding the default VPC", vpcs.status());
      if (vpcs->empty()) {
        return absl::FailedPreconditionError(absl::StrCat(
            "region ", region_, " has no default VPC; give --vpc or --subnet"));
      }
      vpc = vpcs->front().vpc_id;
    }
    absl::StatusOr<std::vector<aws::Subnet>> all = ec2.DescribeSubnets({}, {{"vpc-id", {vpc}}});
    if (!all.ok()) return Failed(absl::StrCat("the subnets of ", vpc), all.status());
    for (const aws::Subnet& s : *all) {
      // A subnet counts as public when it is its zone's default or gives public IPs at launch. The
      // first 16 that qualify are taken, in the order EC2 lists them; with 20 such subnets the
      // last four are left out.
      if ((s.default_for_az || s.map_public_ip_on_launch) && subnets_.size() < 16) {
        subnets_.push_back(s.subnet_id);
      }
    }
    if (subnets_.empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          vpc, " has no public subnets; give --subnet (with a NAT gateway for the image pull)"));
    }
  }
  // A VPC has exactly one security group named "default", so the first match is the one wanted.
  if (security_groups_.empty()) {
    absl::StatusOr<std::vector<aws::SecurityGroup>> groups = ec2.DescribeSecurityGroups(
        {}, {{"vpc-id", {vpc}}, {"group-name", {"default"}}});
    if (!groups.ok() || groups->empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "cannot find the default security group of ", vpc,
          groups.ok() ? "" : absl::StrCat(": ", groups.status().message())));
    }
    security_groups_ = {groups->front().group_id};
  }
  say_(absl::StrCat("network: ", vpc, ", subnets ", absl::StrJoin(subnets_, " "),
                    ", security group ", absl::StrJoin(security_groups_, " ")));
  return absl::OkStatus();
}

// Makes sure of one on-demand and one spot environment. Both are asked for in a single call, and a
// name missing from the answer is created. Existing ones are reported and never altered, whatever
// their type.
absl::Status Setup::Environments() {
  aws::BatchClient& batch = *clients_.batch->batch;
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {FargateEnvironment(options_.queue), "FARGATE"},
      {FargateSpotEnvironment(options_.queue), "FARGATE_SPOT"}};
  absl::StatusOr<std::vector<aws::ComputeEnvironment>> found =
      batch.DescribeComputeEnvironments({wanted[0].first, wanted[1].first});
  if (!found.ok()) return Failed("looking up the compute environments", found.status());
  for (const auto& [name, type] : wanted) {
    // Captured by name: clang before 16 does not capture structured bindings.
    auto it = std::find_if(found->begin(), found->end(),
                           [&want = name](const aws::ComputeEnvironment& ce) {
                             return ce.compute_environment_name == want;
                           });
    if (it != found->end()) {
      // An environment without compute resources, as an unmanaged one may be, gives "" here and is
      // then reported as a different type.
      const std::string has =
          it->compute_resources.has_value() ? it->compute_resources->type : "";
      say_(absl::StrCat("compute environment ", name, ": found (", has, ", ", it->state, ", ",
                        it->status, ")"));
      if (has != type) {
        say_(absl::StrCat("compute environment ", name, " is ", has, ", not ", type,
                          "; tavrin uses it as it is"));
      }
      continue;
    }
    // Looked up only once something has to be created, so a repeated run that finds both
    // environments makes no EC2 calls. The second environment reuses the first one's result, as
    // Network() leaves subnets_ filled whenever it succeeds.
    if (subnets_.empty()) {
      if (absl::Status s = Network(); !s.ok()) return s;
    }
    aws::CreateComputeEnvironmentRequest create;
    create.compute_environment_name = name;
    // The vCPU limit holds for each environment by itself: with 64, on-demand and spot jobs may
    // reach 64 each.
    create.compute_resources = aws::ComputeResources{.type = type,
                                                     .max_vcpus = options_.max_vcpus,
                                                     .subnets = subnets_,
                                                     .security_group_ids = security_groups_};
    create.tags = {{"tavrin:managed", "true"}};
    absl::StatusOr<aws::CreatedResource> made = batch.CreateComputeEnvironment(create);
    if (!made.ok()) {
      return Failed(absl::StrCat("creating compute environment ", name), made.status());
    }
    say_(absl::StrCat("compute environment ", name, ": created (", type, ", at most ",
                      options_.max_vcpus, " vCPUs)"));
  }
  return absl::OkStatus();
}

// Makes sure of the three queues that QueueFor can name. The environments must be VALID first,
// since Batch does not accept a queue on one that is not.
absl::Status Setup::Queues() {
  aws::BatchClient& batch = *clients_.batch->batch;
  const std::string od = FargateEnvironment(options_.queue);
  const std::string spot = FargateSpotEnvironment(options_.queue);
  // The order of a list is the order of preference. For the queue "tavrin", "tavrin-spot-fallback"
  // runs on "tavrin-fargate-spot" first and then on "tavrin-fargate".
  const std::vector<std::pair<std::string, std::vector<std::string>>> wanted = {
      {options_.queue, {od}},
      {QueueFor(options_.queue, core::SpotPolicy::kSpot), {spot}},
      {QueueFor(options_.queue, core::SpotPolicy::kSpotWithFallback), {spot, od}}};
  std::vector<std::string> names;
  for (const auto& [name, order] : wanted) names.push_back(name);
  absl::StatusOr<std::vector<aws::JobQueue>> found = batch.DescribeJobQueues(names);
  if (!found.ok()) return Failed("looking up the job queues", found.status());
  for (const auto& [name, order] : wanted) {
    auto it = std::find_if(found->begin(), found->end(),
                           [&want = name](const aws::JobQueue& q) {
                             return q.job_queue_name == want;
                           });
    if (it != found->end()) {
      std::vector<std::string> has;
      for (const aws::ComputeEnvironmentOrder& o : it->compute_environment_order) {
        // Batch answers with ARNs: ...:compute-environment/NAME.
        has.push_back(std::string(absl::StrContains(o.compute_environment, "/")
                                      ? o.compute_environment.substr(
                                            o.compute_environment.rfind('/') + 1)
                                      : o.compute_environment));
      }
      say_(absl::StrCat("job queue ", name, ": found (", it->state, ", ", it->status, ")"));
      // The lists are compared with their order, so a fallback queue that has on-demand before
      // spot is reported as different too.
      if (has != order) {
        say_(absl::StrCat("job queue ", name, " runs on ", absl::StrJoin(has, ", "),
                          ", not ", absl::StrJoin(order, ", "), "; tavrin uses it as it is"));
      }
      continue;
    }
    aws::CreateJobQueueRequest create;
    create.job_queue_name = name;
    create.priority = 1;
    for (size_t i = 0; i < order.size(); ++i) {
      // Batch tries environments from the lowest order number up, so the position in the list
      // becomes 1, 2 and so on: spot gets 1 and on-demand 2 in the fallback queue.
      create.compute_environment_order.push_back({static_cast<int>(i + 1), order[i]});
    }
    create.tags = {{"tavrin:managed", "true"}};
    absl::StatusOr<aws::CreatedResource> made = batch.CreateJobQueue(create);
    if (!made.ok()) return Failed(absl::StrCat("creating job queue ", name), made.status());
    say_(absl::StrCat("job queue ", name, ": created (on ", absl::StrJoin(order, ", "), ")"));
  }
  return absl::OkStatus();
}

// Either list may be empty, which skips its lookup; Run() uses this to wait for the environments
// and the queues separately. INVALID ends the wait at once with Batch's own reason, since more
// polling would not explain it better.
absl::Status Setup::AwaitValid(const std::vector<std::string>& environments,
                               const std::vector<std::string>& queues) {
  aws::BatchClient& batch = *clients_.batch->batch;
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  while (true) {
    std::vector<std::string> waiting;
    if (!environments.empty()) {
      absl::StatusOr<std::vector<aws::ComputeEnvironment>> ces =
          batch.DescribeComputeEnvironments(environments);
      if (!ces.ok()) return Failed("waiting for the compute environments", ces.status());
      for (const aws::ComputeEnvironment& ce : *ces) {
        if (ce.status == "INVALID") {
          return absl::FailedPreconditionError(absl::StrCat(
              "compute environment ", ce.compute_environment_name, " is INVALID: ",
              ce.status_reason));
        }
        // Other statuses, such as CREATING or UPDATING, mean another round. Only the status counts
        // here: a resource that is VALID but DISABLED passes.
        if (ce.status != "VALID") waiting.push_back(ce.compute_environment_name);
      }
    }
    if (!queues.empty()) {
      absl::StatusOr<std::vector<aws::JobQueue>> qs = batch.DescribeJobQueues(queues);
      if (!qs.ok()) return Failed("waiting for the job queues", qs.status());
      for (const aws::JobQueue& q : *qs) {
        if (q.status == "INVALID") {
          return absl::FailedPreconditionError(
              absl::StrCat("job queue ", q.job_queue_name, " is INVALID: ", q.status_reason));
        }
        if (q.status != "VALID") waiting.push_back(q.job_queue_name);
      }
    }
    if (waiting.empty()) return absl::OkStatus();
    // Checked after a full round, so the states are read at least once even with a zero timeout,
    // and the error names just those still pending in the last round.
    if (Clock::now() >= deadline) {
      return absl::DeadlineExceededError(absl::StrCat(
          absl::StrJoin(waiting, ", "), " not VALID after ",
          absl::FormatDuration(absl::FromChrono(options_.timeout)), "; run this again later"));
    }
    std::this_thread::sleep_for(options_.poll_interval);
  }
}

// The order matters: the bucket name needs the account, the job role's policy needs the bucket
// name, and the queues need VALID environments. Nothing is rolled back on an error; since each
// step looks for what exists, running again carries on from what was made.
absl::Status Setup::Run() {
  // Asked before anything is created, so missing or refused credentials end the run with nothing
  // made.
  absl::StatusOr<aws::CallerIdentity> me = clients_.batch->sts->GetCallerIdentity();
  if (!me.ok()) return Failed("finding the account", me.status());
  account_ = me->account;
  bucket_ = options_.bucket.empty() ? DefaultBucket(account_, region_) : options_.bucket;
  say_(absl::StrCat("account ", account_, " (", me->arn, "), region ", region_));
  if (absl::Status s = Bucket(); !s.ok()) return s;
  if (absl::Status s = Roles(); !s.ok()) return s;
  if (absl::Status s = Environments(); !s.ok()) return s;
  // Environments that were found are waited for as well, so an old one that is INVALID stops the
  // run before queues are put on it.
  if (absl::Status s =
          AwaitValid({FargateEnvironment(options_.queue), FargateSpotEnvironment(options_.queue)}, {});
      !s.ok()) {
    return s;
  }
  if (absl::Status s = Queues(); !s.ok()) return s;
  if (absl::Status s = AwaitValid({}, {options_.queue,
                                        QueueFor(options_.queue, core::SpotPolicy::kSpot),
                                        QueueFor(options_.queue, core::SpotPolicy::kSpotWithFallback)});
      !s.ok()) {
    return s;
  }
  say_("compute environments and job queues are VALID");
  return absl::OkStatus();
}

}  // namespace

// Environments(), Queues() and Run() all build the names through these two functions, which is how
// the queues refer to the environments just made. "tavrin" gives "tavrin-fargate" and
// "tavrin-fargate-spot".
std::string FargateEnvironment(const std::string& queue) { return queue + "-fargate"; }
std::string FargateSpotEnvironment(const std::string& queue) {
  return queue + "-fargate-spot";
}

// The Setup lives only for this call, so the references it holds stay valid. `say` is called on
// the caller's thread as each step reports, and the call blocks while Batch works.
absl::Status SetUpBatch(const SetupOptions& options, SetupClients& clients,
                        const std::function<void(const std::string&)>& say) {
  Setup setup(options, clients, say);
  return setup.Run();
}

// What the container itself may do: read, write and delete objects under jobs/, and abort
// multipart uploads. Roles() compares this text with the role's current policy, so a change here
// reaches existing roles at the next set-up.
std::string JobRolePolicy(const std::string& region, const std::string& bucket) {
  return json{{"Version", "2012-10-17"},
              {"Statement",
               {{{"Effect", "Allow"},
                 {"Action",
                  {"s3:GetObject", "s3:PutObject", "s3:DeleteObject", "s3:AbortMultipartUpload"}},
                 {"Resource", absl::StrCat("arn:", Partition(region), ":s3:::", bucket, "/jobs/*")}}}}}
      .dump();
}

// Builds the policy text for the identity that submits jobs, as opposed to the job role the
// containers run with. It is only returned as text; nothing here attaches it.
std::string WorkstationPolicy(const std::string& region, const std::string& account,
                              const std::string& queue, const std::string& bucket) {
  const std::string p = Partition(region);
  // Common start of the Batch ARNs below, up to the account; the resource type and name are added
  // to it.
  const std::string batch = absl::StrCat("arn:", p, ":batch:", region, ":", account);
  // The "*" after the queue name takes in the "-spot" and "-spot-fallback" queues. PassRole is
  // limited to the two roles that set-up makes. ListBucket applies to the bucket and not to its
  // objects, so it has its own statement, whose condition keeps listings to prefixes under jobs/.
  json policy = {
      {"Version", "2012-10-17"},
      {"Statement",
       {{{"Sid", "TavrinBatchRead"},
         {"Effect", "Allow"},
         {"Action",
          {"batch:DescribeJobs", "batch:ListJobs", "batch:DescribeJobQueues",
           "batch:DescribeJobDefinitions", "batch:DescribeComputeEnvironments",
           "sts:GetCallerIdentity"}},
         {"Resource", "*"}},
        {{"Sid", "TavrinBatchSubmit"},
         {"Effect", "Allow"},
         {"Action", {"batch:SubmitJob", "batch:TagResource"}},
         {"Resource",
          {absl::StrCat(batch, ":job-queue/", queue, "*"),
           absl::StrCat(batch, ":job-definition/tavrin-python-*"), absl::StrCat(batch, ":job/*")}}},
        {{"Sid", "TavrinBatchManage"},
         {"Effect", "Allow"},
         {"Action", {"batch:RegisterJobDefinition", "batch:TerminateJob"}},
         {"Resource", "*"}},
        {{"Sid", "TavrinPassRoles"},
         {"Effect", "Allow"},
         {"Action", "iam:PassRole"},
         {"Resource",
          {absl::StrCat("arn:", p, ":iam::", account, ":role/", kJobRoleName),
           absl::StrCat("arn:", p, ":iam::", account, ":role/", kExecutionRoleName)}}},
        {{"Sid", "TavrinJobOutput"},
         {"Effect", "Allow"},
         {"Action", "logs:GetLogEvents"},
         {"Resource", absl::StrCat("arn:", p, ":logs:", region, ":", account, ":log-group:",
                                   kLogGroup, ":*")}},
        {{"Sid", "TavrinJobFiles"},
         {"Effect", "Allow"},
         {"Action",
          {"s3:PutObject", "s3:GetObject", "s3:DeleteObject", "s3:AbortMultipartUpload"}},
         {"Resource", absl::StrCat("arn:", p, ":s3:::", bucket, "/jobs/*")}},
        {{"Sid", "TavrinJobFileList"},
         {"Effect", "Allow"},
         {"Action", "s3:ListBucket"},
         {"Resource", absl::StrCat("arn:", p, ":s3:::", bucket)},
         {"Condition", {{"StringLike", {{"s3:prefix", "jobs/*"}}}}}}}}};
  // Indented by two spaces for reading, unlike the compact role policies that go straight to IAM.
  return policy.dump(2);
}

}  // namespace tavrin::batch
