// The Daemon service: each call turned into job-manager calls, errors into
// gRPC statuses in one place (JobErrorToGRPC, LookupError).
#include "src/rpc/server.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/grpcpp.h"
#include "src/core/validate.h"
#include "src/rpc/check.h"
#include "src/rpc/event_stream.h"
#include "src/util/utf8.h"

namespace tavrin::rpc {
namespace {

grpc::Status NoJobs() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "this daemon does not run jobs");
}

grpc::Status LookupError(const absl::Status& s) {
  return grpc::Status(s.code() == absl::StatusCode::kNotFound
                          ? grpc::StatusCode::NOT_FOUND
                          : grpc::StatusCode::INTERNAL,
                      ValidUTF8(s.message()));
}

void FillInfo(const core::JobRecord& r, service::JobInfo* info) {
  info->set_jobid(r.id);
  info->set_state(std::string(core::JobStateName(r.state)));
  info->set_phase(r.phase);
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
}

}  // namespace

absl::StatusOr<core::Job> JobFromRequest(
    const service::LaunchJobRequest& request) {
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
  job.setup_tool = wire.setup();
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
  // Refused here, before the job is recorded: a bad value never reaches a
  // ledger row or a log.
  if (absl::Status s = core::ValidateArguments(job.arguments); !s.ok()) return s;
  if (absl::Status s = core::ValidateEnvironment(job.environment); !s.ok()) return s;
  return job;
}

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
    default:
      break;
  }
  // A job's error may quote the node.
  return grpc::Status(code, ValidUTF8(status.message()));
}

grpc::Status Server::LaunchJob(grpc::ServerContext* /*context*/,
                               const service::LaunchJobRequest* request,
                               service::LaunchJobReply* reply) {
  if (jobs_ == nullptr) return NoJobs();
  absl::StatusOr<core::Job> job = JobFromRequest(*request);
  if (!job.ok()) return JobErrorToGRPC(job.status());
  // The caller's context is deliberately not watched: a unary caller that
  // stops waiting does not stop its job.
  jobs::LaunchOptions options;
  options.max_duration_seconds = request->maxdurationseconds();
  absl::StatusOr<jobs::LaunchOutcome> outcome = jobs_->Launch(*job, options);
  if (!outcome.ok()) return JobErrorToGRPC(outcome.status());
  const core::JobResult& result = outcome->result;
  if (!result.status.ok()) return JobErrorToGRPC(result.status);
  reply->set_success(result.success());
  reply->set_exitcode(result.exit.ShellCode());
  reply->set_instanceid(result.instance_id);
  reply->set_jobid(outcome->job_id);
  return grpc::Status::OK;
}

grpc::Status Server::LaunchJobStream(
    grpc::ServerContext* context, const service::LaunchJobRequest* request,
    grpc::ServerWriter<service::JobEvent>* writer) {
  if (jobs_ == nullptr) return NoJobs();
  absl::StatusOr<core::Job> job = JobFromRequest(*request);
  if (!job.ok()) return JobErrorToGRPC(job.status());
  // The job runs on a thread of its own and this one writes its events, so
  // a caller that stops reading holds up only this call: the stream leaves
  // what does not fit to the job's logs and reads it back later.
  EventStream stream;
  jobs::LaunchOptions options;
  options.stream = &stream;
  options.max_duration_seconds = request->maxdurationseconds();
  options.client_gone = [context, &stream] {
    return stream.client_gone() || context->IsCancelled();
  };
  options.on_accepted = [this, &stream](const std::string& id) {
    stream.Accepted(id, jobs::JobLogPath(jobs_->logs_dir(), id),
                    jobs::SetupLogPath(jobs_->logs_dir(), id));
  };
  absl::StatusOr<jobs::LaunchOutcome> outcome;
  std::thread runner([&] {
    outcome = jobs_->Launch(*job, options);
    stream.Close();
  });
  service::JobEvent event;
  while (stream.Next(&event)) {
    if (!writer->Write(event)) {
      // The caller is gone; the manager's watchdog sees it and cancels.
      stream.MarkClientGone();
      break;
    }
  }
  runner.join();
  if (!outcome.ok()) return JobErrorToGRPC(outcome.status());
  if (!outcome->result.status.ok()) return JobErrorToGRPC(outcome->result.status);
  return grpc::Status::OK;
}

grpc::Status Server::ListJobs(grpc::ServerContext* /*context*/,
                              const service::ListJobsRequest* request,
                              service::ListJobsReply* reply) {
  if (jobs_ == nullptr) return NoJobs();
  absl::StatusOr<std::vector<core::JobRecord>> records =
      jobs_->ledger()->List(request->limit());
  if (!records.ok()) return LookupError(records.status());
  for (const core::JobRecord& r : *records) FillInfo(r, reply->add_jobs());
  return grpc::Status::OK;
}

grpc::Status Server::GetJobLog(grpc::ServerContext* context,
                               const service::GetJobLogRequest* request,
                               grpc::ServerWriter<service::JobLogChunk>* writer) {
  if (jobs_ == nullptr) return NoJobs();
  absl::StatusOr<core::JobRecord> record = jobs_->ledger()->Get(request->jobid());
  if (!record.ok()) return LookupError(record.status());
  std::ifstream in(record->log_path, std::ios::binary);
  if (!in) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        absl::StrCat("the log of job ", request->jobid(),
                                     " is gone (", record->log_path, ")"));
  }
  std::string buffer(64 * 1024, '\0');
  while (!context->IsCancelled()) {
    // Checked before reading so the last bytes a job wrote are never missed.
    const bool running = request->follow() && jobs_->IsRunning(request->jobid());
    in.clear();
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n > 0) {
      service::JobLogChunk chunk;
      chunk.set_data(buffer.data(), static_cast<size_t>(n));
      if (!writer->Write(chunk)) break;
      continue;
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return grpc::Status::OK;
}

grpc::Status Server::CancelJob(grpc::ServerContext* /*context*/,
                               const service::CancelJobRequest* request,
                               service::CancelJobReply* reply) {
  if (jobs_ == nullptr) return NoJobs();
  absl::StatusOr<jobs::CancelOutcome> cancelled = jobs_->Cancel(request->jobid());
  if (!cancelled.ok()) return LookupError(cancelled.status());
  reply->set_wasrunning(*cancelled != jobs::CancelOutcome::kAlreadyEnded);
  reply->set_wasqueued(*cancelled == jobs::CancelOutcome::kWasQueued);
  return grpc::Status::OK;
}

grpc::Status Server::Check(grpc::ServerContext* /*context*/,
                           const service::CheckRequest* request,
                           service::CheckReply* reply) {
  if (jobs_ == nullptr) return NoJobs();
  core::Backend* backend = jobs_->backend();
  FillCheckReply(backend->Name(), backend->Check(CheckJobFromRequest(*request)), reply);
  return grpc::Status::OK;
}

grpc::Status Server::Ping(grpc::ServerContext* /*context*/,
                          const service::PingRequest* /*request*/,
                          service::PingReply* reply) {
  reply->set_success(true);
  return grpc::Status::OK;
}

}  // namespace tavrin::rpc
