// gRPC server on a UNIX-domain socket. gRPC would silently unlink any socket
// file at the path (stealing a live daemon's socket), so the path is checked
// first and only a dead socket is removed. The socket is created under a
// 0177 umask so it is never reachable by other users, even briefly.
#include "src/rpc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/grpcpp.h"
#include "src/core/validate.h"
#include "src/rpc/check.h"
#include "src/rpc/event_stream.h"
#include "src/util/log.h"
#include "src/util/platform.h"

namespace tavrin::rpc {
namespace {

constexpr char kOpenFailure[] = "Failed to open UNIX socket on ";

absl::Status OpenFailure(const std::string& path, absl::string_view cause) {
  return absl::FailedPreconditionError(
      absl::StrCat(kOpenFailure, path, ": ", cause));
}

// Fills a sockaddr_un; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Binds a throwaway socket at `path` to learn the exact reason a bind would
// fail; removes it again on success.
absl::Status TrialBind(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    return OpenFailure(path, absl::StrCat("listen unix ", path,
                                          ": bind: path too long (at most ",
                                          sizeof(addr.sun_path) - 1,
                                          " bytes)"));
  }
  int fd = MakeCloexecSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) {
    return OpenFailure(path, absl::StrCat("socket: ", std::strerror(errno)));
  }
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return OpenFailure(path, absl::StrCat("listen unix ", path, ": bind: ",
                                          std::strerror(err)));
  }
  ::unlink(path.c_str());
  return absl::OkStatus();
}

// Whether RequestShutdown was called. Never destroyed: a signal thread may
// still ask while the process exits.
struct ShutdownState {
  absl::Mutex mu;
  bool requested ABSL_GUARDED_BY(mu) = false;
};

ShutdownState& Shutdown() {
  static ShutdownState* state = new ShutdownState;
  return *state;
}

// Makes the socket's directory (and missing parents) owner-only when it is
// missing, and refuses one that other users could write to: they could
// replace the socket with their own and receive every job.
absl::Status PrepareSocketDir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return OpenFailure(path, absl::StrCat("cannot use the directory ", dir,
                                            ": ", std::strerror(errno)));
    }
    std::string partial;
    for (size_t i = 0; i <= dir.size(); ++i) {
      if (i != dir.size() && (dir[i] != '/' || i == 0)) continue;
      partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return OpenFailure(path, absl::StrCat("cannot create the directory ",
                                              partial, ": ", std::strerror(errno)));
      }
    }
    if (::stat(dir.c_str(), &st) != 0) {
      return OpenFailure(path, absl::StrCat("cannot use the directory ", dir,
                                            ": ", std::strerror(errno)));
    }
    LogLine(absl::StrCat("created ", dir, " for the socket"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return OpenFailure(path, absl::StrCat(dir, " is not a directory"));
  }
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool foreign_owner = st.st_uid != ::geteuid() && st.st_uid != 0;
  if (others_write || foreign_owner) {
    return OpenFailure(
        path,
        absl::StrCat(
            "other users can write to its directory ", dir,
            foreign_owner ? absl::StrCat(" (it belongs to user id ", st.st_uid, ")")
                          : absl::StrFormat(" (mode %04o)", st.st_mode & 07777),
            "; put the socket in a directory only you can write to, such as "
            "~/.tavrin"));
  }
  return absl::OkStatus();
}

grpc::Status NoJobs() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "this daemon does not run jobs");
}

grpc::Status LookupError(const absl::Status& s) {
  return grpc::Status(s.code() == absl::StatusCode::kNotFound
                          ? grpc::StatusCode::NOT_FOUND
                          : grpc::StatusCode::INTERNAL,
                      std::string(s.message()));
}

void FillInfo(const core::JobRecord& r, service::JobInfo* info) {
  info->set_jobid(r.id);
  info->set_state(r.state);
  info->set_phase(r.phase);
  info->set_instanceid(r.instance_id);
  info->set_instancestate(r.instance_state);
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
  for (const auto& [name, pin] : wire.pythonpackages()) {
    job.python_dependencies[name] = pin;
  }
  job.arguments.assign(wire.arguments().begin(), wire.arguments().end());
  for (const auto& [key, value] : wire.environment()) job.environment[key] = value;
  job.workdir = wire.workdir();
  if (wire.maxuploadbytes() != 0) job.max_upload_bytes = wire.maxuploadbytes();
  job.downloads.assign(wire.downloads().begin(), wire.downloads().end());
  job.download_to = wire.downloadto();
  job.download_into_job_dir = wire.downloadintojobdir();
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

grpc::Status JobErrorToGrpc(const absl::Status& status) {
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
  return grpc::Status(code, std::string(status.message()));
}

grpc::Status Server::LaunchJob(grpc::ServerContext* /*context*/,
                               const service::LaunchJobRequest* request,
                               service::LaunchJobReply* reply) {
  if (jobs_ == nullptr) return NoJobs();
  absl::StatusOr<core::Job> job = JobFromRequest(*request);
  if (!job.ok()) return JobErrorToGrpc(job.status());
  // The caller's context is deliberately not watched: a unary caller that
  // stops waiting does not stop its job.
  LaunchOptions options;
  options.max_duration_seconds = request->maxdurationseconds();
  absl::StatusOr<LaunchOutcome> outcome = jobs_->Launch(*job, options);
  if (!outcome.ok()) return JobErrorToGrpc(outcome.status());
  const core::JobResult& result = outcome->result;
  if (!result.status.ok()) return JobErrorToGrpc(result.status);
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
  if (!job.ok()) return JobErrorToGrpc(job.status());
  // The job runs on a thread of its own and this one writes its events, so
  // a caller that stops reading holds up only this call: the stream leaves
  // what does not fit to the job's logs and reads it back later.
  EventStream stream;
  LaunchOptions options;
  options.stream = &stream;
  options.max_duration_seconds = request->maxdurationseconds();
  options.client_gone = [context, &stream] {
    return stream.client_gone() || context->IsCancelled();
  };
  options.on_accepted = [this, &stream](const std::string& id) {
    stream.Accepted(id, JobLogPath(jobs_->logs_dir(), id),
                    SetupLogPath(jobs_->logs_dir(), id));
  };
  absl::StatusOr<LaunchOutcome> outcome;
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
  if (!outcome.ok()) return JobErrorToGrpc(outcome.status());
  if (!outcome->result.status.ok()) return JobErrorToGrpc(outcome->result.status);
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
  absl::StatusOr<CancelOutcome> cancelled = jobs_->Cancel(request->jobid());
  if (!cancelled.ok()) return LookupError(cancelled.status());
  reply->set_wasrunning(*cancelled != CancelOutcome::kAlreadyEnded);
  reply->set_wasqueued(*cancelled == CancelOutcome::kWasQueued);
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

bool SocketAnswers(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return false;
  int fd = MakeCloexecSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return rc == 0;
}

absl::Status PrepareSocketPath(const std::string& path) {
  if (absl::Status s = PrepareSocketDir(path); !s.ok()) return s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TrialBind(path);
    return OpenFailure(path, absl::StrCat("listen unix ", path, ": ",
                                          std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return OpenFailure(
        path, absl::StrCat("listen unix ", path,
                           ": bind: address already in use (a file that is "
                           "not a socket is there; remove it or pick another "
                           "path)"));
  }
  if (SocketAnswers(path)) {
    return OpenFailure(path, absl::StrCat("listen unix ", path,
                                          ": bind: address already in use "
                                          "(another daemon is serving there)"));
  }
  // Nobody listens: a socket left behind by a daemon that did not shut down.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return OpenFailure(path, absl::StrCat("cannot remove stale socket: ",
                                          std::strerror(errno)));
  }
  LogLine(absl::StrCat("removed stale socket ", path));
  return TrialBind(path);
}

absl::Status ListenAndServe(const std::string& path, grpc::Service* service) {
  if (absl::Status s = PrepareSocketPath(path); !s.ok()) return s;
  {
    absl::MutexLock lock(&Shutdown().mu);
    Shutdown().requested = false;
  }

  grpc::ServerBuilder builder;
  builder.AddListeningPort(absl::StrCat("unix:", path),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(service);
  mode_t old_umask = ::umask(0177);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ::umask(old_umask);
  if (server == nullptr) {
    return absl::InternalError(absl::StrCat(
        "failed to serve: gRPC could not start a server on ", path));
  }
  ::chmod(path.c_str(), 0600);
  struct stat ours;
  bool have_ours = ::lstat(path.c_str(), &ours) == 0;
  LogLine(absl::StrCat("serving on ", path));

  {
    absl::MutexLock lock(&Shutdown().mu);
    Shutdown().mu.Await(absl::Condition(&Shutdown().requested));
  }
  // Calls in flight get a bounded grace period to finish (jobs have been
  // told to stop by whoever asked for the shutdown).
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server->Wait();

  // Only remove the file if it is still the socket this process created.
  struct stat now;
  if (have_ours && ::lstat(path.c_str(), &now) == 0 &&
      now.st_ino == ours.st_ino && now.st_dev == ours.st_dev) {
    ::unlink(path.c_str());
  }
  return absl::OkStatus();
}

void RequestShutdown() {
  absl::MutexLock lock(&Shutdown().mu);
  Shutdown().requested = true;
}

}  // namespace tavrin::rpc
