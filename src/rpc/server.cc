// The Daemon service: each call turned into job-manager calls, errors into
// gRPC statuses in one place (JobErrorToGRPC, LookupErrorToGRPC). Calls that may
// wait are answered from the service's work queues (see server.h).
#include "src/rpc/server.h"

#include <algorithm>
#include <map>
#include <utility>

#include <cmath>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "grpcpp/grpcpp.h"
#include "src/core/setup.h"
#include "src/core/validate.h"
#include "src/rpc/check.h"
#include "src/rpc/array_call.h"
#include "src/rpc/job_calls.h"
#include "src/rpc/job_ref.h"
#include "src/util/utf8.h"

namespace tavrin::rpc {
namespace {

// The answer when jobs_ is null. Handlers test for that before they build a closure or call object
// that would use the pointer.
grpc::Status NoJobs() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "this daemon does not run jobs");
}

// Copies a ledger row to the wire. An optional number goes out as a flag and a value, so that a
// real 0 differs from an unknown one: exit code 0 is sent as true and 0, no exit code as false and
// 0. A missing phase becomes an empty string.
void FillInfo(const core::JobRecord& r, service::JobInfo* info) {
  info->set_jobid(r.id);
  info->set_state(std::string(core::JobStateName(r.state)));
  info->set_phase(r.phase.has_value() ? std::string(core::PhaseName(*r.phase)) : "");
  info->set_instanceid(r.instance_id);
  info->set_instancestate(std::string(core::NodeStateName(r.instance_state)));
  info->set_startedunixms(r.created_ms);
  info->set_finishedunixms(r.finished_ms);
  info->set_hasexitcode(r.exit_code.has_value());
  info->set_exitcode(r.exit_code.value_or(0));
  info->set_script(r.script);
  info->set_pythonversion(r.python_version);
  info->set_error(r.error);
  info->set_endedby(r.ended_by);
  info->set_backend(r.backend);
  info->set_logpath(r.log_path);
  info->set_attempt(r.attempt);
  info->set_mostattempts(r.most_attempts);
  info->set_costknown(r.cost_usd.has_value());
  info->set_costusd(r.cost_usd.value_or(0));
  info->set_hourlyknown(r.hourly_usd.has_value());
  info->set_hourlyusd(r.hourly_usd.value_or(0));
  for (const core::AttemptRecord& a : r.earlier_attempts) {
    service::AttemptInfo* earlier = info->add_earlierattempts();
    earlier->set_number(a.number);
    earlier->set_instanceid(a.instance_id);
    earlier->set_cause(a.cause);
    earlier->set_end(a.end);
  }
  info->set_arrayid(r.array_id);
  info->set_taskindex(r.task_index);
}

// An array's row of the job list.
void FillArrayInfo(const core::ArrayRecord& a, service::JobInfo* info) {
  // The array's id takes the place of a job id. Fields that belong to one run, such as the
  // instance, exit code and cost, are left unset.
  info->set_jobid(a.id);
  info->set_state(std::string(core::JobStateName(a.state)));
  info->set_startedunixms(a.created_ms);
  info->set_finishedunixms(a.finished_ms);
  info->set_script(a.script);
  info->set_pythonversion(a.python_version);
  info->set_backend(a.backend);
  // mutable_array creates the submessage, and its presence tells an array's row from a job's,
  // since FillInfo does not touch it.
  service::ArrayInfo* array = info->mutable_array();
  array->set_taskcount(a.task_count);
  array->set_maxparallel(a.max_parallel);
  for (const auto& [state, n] : a.task_states) (*array->mutable_taskstates())[state] = n;
}

// `tavrin jobs ARRAY_ID`: the array's tasks by index, the counts its own.
grpc::Status ListArrayTasks(core::Ledger& ledger, const service::ListJobsRequest& request,
                            const std::vector<core::JobState>& states,
                            service::ListJobsReply* reply) {
  absl::StatusOr<core::ArrayRecord> array = ledger.GetArray(request.arrayid());
  if (!array.ok()) return LookupErrorToGRPC(array.status());
  absl::StatusOr<std::vector<core::JobRecord>> tasks = ledger.ArrayTasks(array->id);
  if (!tasks.ok()) return LookupErrorToGRPC(tasks.status());
  int64_t total = 0;
  for (const core::JobRecord& task : *tasks) {
    // An empty filter lets every state through.
    if (!states.empty() && std::find(states.begin(), states.end(), task.state) == states.end()) {
      continue;
    }
    ++total;
    // A limit of 0 or less means no limit. The total was raised before this test, so it counts
    // tasks that match but are not sent: with 6 matching tasks and a limit of 4, the reply has 4
    // rows and a total of 6.
    if (request.limit() <= 0 || reply->jobs_size() < request.limit()) {
      FillInfo(task, reply->add_jobs());
    }
  }
  reply->set_total(total);
  // Taken from the array's record rather than counted in the loop above, so neither the state
  // filter nor the limit shrinks these numbers.
  for (const auto& [state, n] : array->task_states) (*reply->mutable_statecounts())[state] = n;
  return grpc::Status::OK;
}

// The states a listing asks for. INVALID_ARGUMENT naming one that is not a
// job state, and the states there are.
absl::StatusOr<std::vector<core::JobState>> StatesFromRequest(
    const service::ListJobsRequest& request) {
  std::vector<core::JobState> states;
  for (const std::string& name : request.states()) {
    std::optional<core::JobState> state = core::ParseJobState(name);
    // The first unknown name refuses the whole listing. The name is the caller's text, so it is
    // escaped before it is quoted in the message.
    if (!state.has_value()) {
      return absl::InvalidArgumentError(
          absl::StrCat("unknown job state \"", absl::CHexEscape(name),
                       "\": expected one of ",
                       absl::StrJoin(core::JobStateNames(), ", ")));
    }
    states.push_back(*state);
  }
  return states;
}

// A streaming call refused before it starts.
template <typename Message>
class FailedCall : public grpc::ServerWriteReactor<Message> {
 public:
  // Finish may be called this early: gRPC holds back a reactor's operations until the handler has
  // returned it. The `this->` is needed because Finish comes from a base class that depends on the
  // template parameter.
  explicit FailedCall(grpc::Status status) { this->Finish(std::move(status)); }
  // The handlers allocate this object with new and keep no pointer to it. OnDone is the last
  // callback gRPC makes, so the object can go here and no sooner.
  void OnDone() override { delete this; }
};

}  // namespace

// Builds a job from the wire message and returns at the first value it refuses. Values with a
// grammar of their own go through the parsers in core or through NeedsFromWire; plain ones are
// copied as they come. Arguments and environment are validated last, on the finished job.
absl::StatusOr<core::Job> JobFromRequest(
    const service::LaunchJobRequest& request) {
  // Without this test request.job() would yield an empty default message, and a missing job would
  // be read as a job with every field blank.
  if (!request.has_job()) {
    return absl::InvalidArgumentError("the request has no job");
  }
  const service::Job& wire = request.job();
  absl::StatusOr<std::string> version =
      core::NormalizePythonVersion(wire.pythonversion());
  if (!version.ok()) return version.status();
  core::Job job;
  job.script = wire.script();
  job.python_version = *version;
  // An empty set-up leaves setup_tool as core::Job initialises it, so the parser sees only a name
  // the caller gave.
  if (!wire.setup().empty()) {
    absl::StatusOr<core::SetupTool> tool = core::ParseSetupTool(wire.setup());
    if (!tool.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid set-up \"", absl::CHexEscape(wire.setup()), "\": expected apt or uv"));
    }
    job.setup_tool = *tool;
  }
  // Three cases are accepted: "boot" sets true, "connect" sets false, and empty leaves
  // setup_at_boot untouched so that the default can apply later. Other text is refused rather than
  // taken for one of them.
  if (wire.setupwhen() == "boot" || wire.setupwhen() == "connect") {
    job.setup_at_boot = wire.setupwhen() == "boot";
  } else if (!wire.setupwhen().empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid setupWhen \"", absl::CHexEscape(wire.setupwhen()),
        "\": expected boot, connect or empty (the daemon's default)"));
  }
  for (const auto& [name, pin] : wire.pythonpackages()) {
    job.python_dependencies[name] = pin;
  }
  job.arguments.assign(wire.arguments().begin(), wire.arguments().end());
  for (const auto& [key, value] : wire.environment()) job.environment[key] = value;
  job.workdir = wire.workdir();
  // Zero stands for "not given" and keeps the limit core::Job starts with. The two download limits
  // below follow the same rule.
  if (wire.maxuploadbytes() != 0) job.max_upload_bytes = wire.maxuploadbytes();
  job.upload_credentials = wire.uploadcredentials();
  job.downloads.assign(wire.downloads().begin(), wire.downloads().end());
  job.download_to = wire.downloadto();
  job.download_into_job_dir = wire.downloadintojobdir();
  if (wire.maxdownloadbytes() != 0) job.max_download_bytes = wire.maxdownloadbytes();
  if (wire.maxdownloadfiles() != 0) job.max_download_files = wire.maxdownloadfiles();
  job.instance_type = wire.instancetype();
  job.disk_size_gib = wire.disksizegib();
  absl::StatusOr<core::SpotPolicy> spot = core::ParseSpotPolicy(wire.spotpolicy());
  if (!spot.ok()) return spot.status();
  job.spot_policy = *spot;
  for (const auto& [key, value] : wire.tags()) job.tags[key] = value;
  absl::StatusOr<core::Retries> retries = core::ParseRetries(wire.retries(), wire.retryon());
  if (!retries.ok()) return retries.status();
  job.retries = *retries;
  // Written as a negated >= so that NaN, for which every comparison is false, is refused as well.
  // -1 and 2e9 are refused too, while 0, which an unset field reads as, passes.
  if (!(wire.maxcostusd() >= 0) || wire.maxcostusd() > 1e9) {
    return absl::InvalidArgumentError(
        "invalid maxCostUSD: give the most the node may cost in US dollars, above 0");
  }
  job.max_cost_usd = wire.maxcostusd();
  // This has to follow ParseRetries, since it depends on the parsed count. A job without retries
  // may use the variable's name for its own ends.
  if (job.retries.max > 0 && job.environment.contains(core::kAttemptVariable)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the variable ", core::kAttemptVariable, " is tavrin's for a job with retries: "
        "it tells the script which attempt runs; give it another name"));
  }
  // Kept as the caller wrote it. NeedsFromWire below turns the same text into a number and refuses
  // it when it is not usable.
  job.cpus = wire.cpus();
  if (wire.memorymib() < 0) {
    return absl::InvalidArgumentError("memoryMib must not be negative");
  }
  job.memory_mib = wire.memorymib();
  // The same sizes, as a node needs them (the aws back end's choice).
  if (absl::StatusOr<core::MachineNeeds> needs =
          NeedsFromWire(wire.cpus(), wire.memorymib(), wire.gpus());
      needs.ok()) {
    job.needs = *needs;
  } else {
    // A variable declared in the if is still in scope in its else, which is how the error gets
    // out.
    return needs.status();
  }
  // Refused here, before the job is recorded: a bad value never reaches a
  // ledger row or a log.
  if (absl::Status s = core::ValidateArguments(job.arguments); !s.ok()) return s;
  if (absl::Status s = core::ValidateEnvironment(job.environment); !s.ok()) return s;
  return job;
}

// Shared by JobFromRequest and ListInstanceTypes, so a launch and a listing read the same sizes in
// the same way. Empty cpus or gpus leave the defaults of MachineNeeds, and a memory of 0 becomes 0
// GiB. ValidateNeeds runs last because it judges the sizes together, after the GPUs have been
// parsed.
absl::StatusOr<core::MachineNeeds> NeedsFromWire(const std::string& cpus, int32_t memory_mib,
                                                 const std::string& gpus) {
  core::MachineNeeds needs;
  if (!cpus.empty()) {
    double vcpus = 0;
    // `!(vcpus > 0)` refuses zero, negative numbers and NaN, which SimpleAtod accepts as a number.
    // The upper bound stops infinity and keeps the cast to int below within range.
    if (!absl::SimpleAtod(cpus, &vcpus) || !(vcpus > 0) || vcpus > 448) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid cpus \"", absl::CHexEscape(cpus), "\": give a number of vCPUs, e.g. 4"));
    }
    // A node has whole vCPUs: 0.5 needs one.
    needs.cpus = static_cast<int>(std::ceil(vcpus));
  }
  // A launch has already been through this test in JobFromRequest; a listing of instance types has
  // not.
  if (memory_mib < 0) return absl::InvalidArgumentError("memoryMib must not be negative");
  // Dividing by 1024.0 keeps the fraction: 1536 MiB becomes 1.5 GiB, where integer division would
  // give 1.
  needs.memory_gib = memory_mib / 1024.0;
  if (!gpus.empty()) {
    if (absl::Status s = core::ParseGPUs(gpus, needs); !s.ok()) return s;
  }
  if (absl::Status s = core::ValidateNeeds(needs); !s.ok()) return s;
  return needs;
}

// For errors from looking something up in the ledger. NOT_FOUND is handled here because
// JobErrorToGRPC has no case for it and would report INTERNAL; other codes are passed on to that
// function.
grpc::Status LookupErrorToGRPC(const absl::Status& status) {
  if (status.code() == absl::StatusCode::kNotFound) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, ValidUTF8(status.message()));
  }
  return JobErrorToGRPC(status);
}

// Maps the codes listed below to their gRPC namesakes and leaves the rest as INTERNAL. That would
// include an OK status, so callers test ok() before they come here.
grpc::Status JobErrorToGRPC(const absl::Status& status) {
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (status.code()) {
    case absl::StatusCode::kInvalidArgument:
      code = grpc::StatusCode::INVALID_ARGUMENT;
      break;
    case absl::StatusCode::kFailedPrecondition:
      code = grpc::StatusCode::FAILED_PRECONDITION;
      break;
    case absl::StatusCode::kUnavailable:
      code = grpc::StatusCode::UNAVAILABLE;
      break;
    case absl::StatusCode::kDeadlineExceeded:
      code = grpc::StatusCode::DEADLINE_EXCEEDED;
      break;
    case absl::StatusCode::kCancelled:
      code = grpc::StatusCode::CANCELLED;
      break;
    case absl::StatusCode::kResourceExhausted:
      code = grpc::StatusCode::RESOURCE_EXHAUSTED;
      break;
    case absl::StatusCode::kUnimplemented:
      code = grpc::StatusCode::UNIMPLEMENTED;
      break;
    default:
      break;
  }
  // A job's error may quote the node.
  return grpc::Status(code, ValidUTF8(status.message()));
}

// `jobs` may be null: the handlers other than Ping then refuse their calls with the status from
// NoJobs. Queued answers use the pointer later, so the manager has to outlive them.
Server::Server(jobs::JobManager* jobs) : jobs_(jobs) {}

// Hands the reactor back to gRPC at once and runs `answer` later on the queue, so that a slow
// answer does not hold a gRPC thread. The answers capture raw request and reply pointers, which
// stay valid until the call is finished; Finish therefore comes after `answer` has returned, and
// an answer must not leave work behind that still uses them.
grpc::ServerUnaryReactor* Server::AnswerOn(WorkQueue& queue,
                                           grpc::CallbackServerContext* context,
                                           std::function<grpc::Status()> answer) {
  // The default reactor belongs to the context, so nothing here deletes it.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  queue.Add([reactor, answer = std::move(answer)] { reactor->Finish(answer()); });
  return reactor;
}

grpc::ServerUnaryReactor* Server::Ping(grpc::CallbackServerContext* context,
                                       const service::PingRequest* /*request*/,
                                       service::PingReply* reply) {
  // Finished on the calling thread without a queue or the job manager, so a ping is answered even
  // when the queues are full of slow work or the daemon runs no jobs.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reply->set_success(true);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* Server::LaunchJob(grpc::CallbackServerContext* context,
                                            const service::LaunchJobRequest* request,
                                            service::LaunchJobReply* reply) {
  if (jobs_ == nullptr) return AnswerOn(calls_, context, NoJobs);
  // Launches of all three kinds go to submissions_, so they queue apart from the listings, log
  // look-ups and cancels on calls_.
  return new UnaryLaunchCall(jobs_, &submissions_, request, reply);
}

grpc::ServerWriteReactor<service::JobEvent>* Server::LaunchJobStream(
    grpc::CallbackServerContext* /*context*/, const service::LaunchJobRequest* request) {
  // A streaming handler has to return a write reactor even to refuse, so AnswerOn, which finishes
  // a unary one, cannot be used.
  if (jobs_ == nullptr) return new FailedCall<service::JobEvent>(NoJobs());
  return new JobStreamCall(jobs_, &submissions_, request);
}

grpc::ServerUnaryReactor* Server::ListJobs(grpc::CallbackServerContext* context,
                                           const service::ListJobsRequest* request,
                                           service::ListJobsReply* reply) {
  if (jobs_ == nullptr) return AnswerOn(calls_, context, NoJobs);
  return AnswerOn(calls_, context, [this, request, reply] {
    // Parsed before the array branch, so both kinds of listing refuse an unknown state alike.
    absl::StatusOr<std::vector<core::JobState>> states = StatesFromRequest(*request);
    if (!states.ok()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          std::string(states.status().message()));
    }
    core::Ledger& ledger = *jobs_->ledger();
    if (!request->arrayid().empty()) return ListArrayTasks(ledger, *request, *states, reply);
    int64_t total = 0;
    absl::StatusOr<std::vector<core::ListEntry>> entries =
        ledger.ListEntries(request->limit(), *states, &total);
    if (!entries.ok()) return LookupErrorToGRPC(entries.status());
    // CountByState is given neither the state filter nor the limit, so these counts are not
    // narrowed by what the caller asked to see.
    absl::StatusOr<std::map<std::string, int64_t>> counts = ledger.CountByState();
    if (!counts.ok()) return LookupErrorToGRPC(counts.status());
    for (const core::ListEntry& e : *entries) {
      if (e.array.has_value()) FillArrayInfo(*e.array, reply->add_jobs());
      // The two optionals are tested separately: an entry that holds only an array has had its row
      // added above and has no job to read.
      if (!e.job.has_value()) continue;
      const core::JobRecord& r = *e.job;
      service::JobInfo* info = reply->add_jobs();
      FillInfo(r, info);
      // A queued job the spend cap holds says so.
      if (r.state == core::JobState::kQueued) {
        // Has to come after FillInfo, because it replaces the phase set there. An empty reason
        // leaves that phase as it was.
        if (std::string why = jobs_->WaitReason(r.id); !why.empty()) info->set_phase(why);
      }
    }
    for (const auto& [state, count] : *counts) (*reply->mutable_statecounts())[state] = count;
    reply->set_total(total);
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<service::JobLogChunk>* Server::GetJobLog(
    grpc::CallbackServerContext* /*context*/, const service::GetJobLogRequest* request) {
  if (jobs_ == nullptr) return new FailedCall<service::JobLogChunk>(NoJobs());
  // Only the look-up and the first read run on calls_. Later steps continue from the write
  // callback or from ticker_, so a caller following a long job does not occupy the queue.
  return new LogCall(jobs_, &calls_, &ticker_, request);
}

grpc::ServerUnaryReactor* Server::CancelJob(grpc::CallbackServerContext* context,
                                            const service::CancelJobRequest* request,
                                            service::CancelJobReply* reply) {
  if (jobs_ == nullptr) return AnswerOn(calls_, context, NoJobs);
  return AnswerOn(calls_, context, [this, request, reply] {
    const std::string& ref = request->jobid();
    absl::StatusOr<jobs::CancelOutcome> cancelled;
    // The cheap test of the text comes first and spares the ledger a query for most other
    // references. This branch must precede ResolveJobRef, which refuses the id of a whole array. A
    // reference such as "a1b2c3d4e5/7" fails the test because of its slash and so cancels one
    // task.
    if (LooksLikeArrayId(ref) && jobs_->ledger()->GetArray(ref).ok()) {
      int tasks = 0;
      cancelled = jobs_->CancelArray(ref, &tasks);
      reply->set_taskscancelled(tasks);
      reply->set_isarray(true);
    } else {
      absl::StatusOr<std::string> id = ResolveJobRef(*jobs_->ledger(), ref);
      if (!id.ok()) return LookupErrorToGRPC(id.status());
      cancelled = jobs_->Cancel(*id);
    }
    if (!cancelled.ok()) return LookupErrorToGRPC(cancelled.status());
    // wasRunning means that there was something left to cancel, so it is true for a queued job
    // too: kWasQueued gives true for both fields, kAlreadyEnded gives false for both.
    reply->set_wasrunning(*cancelled != jobs::CancelOutcome::kAlreadyEnded);
    reply->set_wasqueued(*cancelled == jobs::CancelOutcome::kWasQueued);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* Server::ListInstanceTypes(
    grpc::CallbackServerContext* context, const service::ListInstanceTypesRequest* request,
    service::ListInstanceTypesReply* reply) {
  if (jobs_ == nullptr) return AnswerOn(calls_, context, NoJobs);
  // It may ask the cloud, like a check.
  return AnswerOn(checks_, context, [this, request, reply] {
    absl::StatusOr<core::MachineNeeds> needs =
        NeedsFromWire(request->cpus(), request->memorymib(), request->gpus());
    if (!needs.ok()) return JobErrorToGRPC(needs.status());
    std::string region;
    std::string note;
    absl::StatusOr<std::vector<core::TypeOffer>> offers =
        jobs_->backend()->ListTypes(*needs, &region, &note);
    if (!offers.ok()) return JobErrorToGRPC(offers.status());
    reply->set_region(region);
    // Protobuf string fields must hold valid UTF-8, and this text comes from the back end, so it
    // is cleaned here and in the rows below.
    reply->set_pricenote(ValidUTF8(note));
    for (const core::TypeOffer& offer : *offers) {
      service::InstanceTypeInfo* info = reply->add_types();
      info->set_instancetype(ValidUTF8(offer.instance_type));
      info->set_vcpus(offer.vcpus);
      info->set_memorygib(offer.memory_gib);
      info->set_gpumodel(ValidUTF8(offer.gpu_model));
      info->set_gpucount(offer.gpu_count);
      info->set_architecture(ValidUTF8(offer.architecture));
      // An offer without a price sends false and 0, so that an unknown price is not shown as free.
      info->set_priceknown(offer.hourly_usd.has_value());
      info->set_hourlyusd(offer.hourly_usd.value_or(0));
    }
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<service::ArrayEvent>* Server::LaunchArray(
    grpc::CallbackServerContext* /*context*/, const service::LaunchArrayRequest* request) {
  if (jobs_ == nullptr) return new FailedCall<service::ArrayEvent>(NoJobs());
  return new ArrayCall(jobs_, &submissions_, request);
}

grpc::ServerUnaryReactor* Server::Check(grpc::CallbackServerContext* context,
                                        const service::CheckRequest* request,
                                        service::CheckReply* reply) {
  if (jobs_ == nullptr) return AnswerOn(calls_, context, NoJobs);
  // Uses checks_, as ListInstanceTypes does, so that a slow back end holds up neither listings nor
  // launches.
  return AnswerOn(checks_, context, [this, request, reply] {
    core::Backend* backend = jobs_->backend();
    // What the check found travels in the reply. The call itself ends OK even when the findings
    // are bad, which leaves gRPC errors to mean that no check was made.
    FillCheckReply(backend->Name(), backend->Check(CheckJobFromRequest(*request)), reply);
    return grpc::Status::OK;
  });
}

}  // namespace tavrin::rpc
