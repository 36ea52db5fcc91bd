// tavrin: the command-line client of the tavrin daemon.
//   tavrin ping                       is the daemon alive?
//   tavrin run SCRIPT [options]       run a script on a fresh node, live
//   tavrin run SCRIPT --array N | --map-over FILE   one task per input
//   tavrin jobs [ARRAY_ID] [--all|-n N] [--state S] [--json]   jobs the daemon knows about
//   tavrin logs ID|ARRAY_ID/T [-f]    a job's output
//   tavrin cancel ID|ARRAY_ID[/T]     stop a running job or array
//   tavrin check                      can jobs run? (launches nothing)
//   tavrin types [--cpus N] [--memory GiB] [--gpus M[:N]]   instance types, cheapest first
// `run` exits with the script's own exit code, 125 when tavrin itself failed
// and 130 after Ctrl-C (once the node has been terminated); an array with
// the number of tasks that failed (at most 100).
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpcpp/grpcpp.h"
#include "nlohmann/json.hpp"
#include "src/cli/array_run.h"
#include "src/cli/check.h"
#include "src/cli/cost_text.h"
#include "src/cli/display.h"
#include "src/cli/job_options.h"
#include "src/cli/map_file.h"
#include "src/cli/request_text.h"
#include "src/cli/requirements.h"
#include "src/core/job.h"
#include "src/core/states.h"
#include "src/core/upload_plan.h"
#include "src/jobs/arrays.h"
#include "src/rpc/unix_target.h"
#include "src/rpc/wire_phase.h"
#include "src/util/duration.h"
#include "src/util/log.h"
#include "src/util/platform.h"
#include "src/util/subprocess.h"
#include "src/util/utf8.h"
#include "zelto.grpc.pb.h"

namespace {

constexpr int kTavrinFailed = 125;
constexpr int kInterrupted = 130;

std::string DefaultSocket() {
  if (const char* env = std::getenv("TAVRIN_SOCKET"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.tavrin/daemon.sock";
}

std::unique_ptr<service::Daemon::Stub> Connect(const std::string& socket) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(
      tavrin::rpc::UnixTarget(socket), grpc::InsecureChannelCredentials(), args);
  return service::Daemon::NewStub(channel);
}

// One line saying what went wrong talking to the daemon, its control
// characters shown escaped (a job's error may quote the node). Only gRPC's
// own failure to open this client's connection names its target; a daemon
// that could not connect to EC2 answers UNAVAILABLE too, with its own words.
std::string DescribeRPCError(const grpc::Status& status,
                             const std::string& socket) {
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
      absl::StrContains(status.error_message(), tavrin::rpc::UnixTarget(socket))) {
    return tavrin::EscapeControls(absl::StrCat("cannot reach the tavrin daemon on ", socket, " (",
                                               status.error_message(),
                                               "); start it with: tavrin-daemon ", socket));
  }
  return tavrin::EscapeControls(status.error_message());
}

// One unary call with a deadline. On failure prints the error (naming the
// socket when the daemon cannot be reached) and returns false.
template <typename Request, typename Reply>
bool CallDaemon(const std::string& socket,
                grpc::Status (service::Daemon::Stub::*method)(
                    grpc::ClientContext*, const Request&, Reply*),
                const Request& request, Reply* reply) {
  auto stub = Connect(socket);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status status = ((*stub).*method)(&ctx, request, reply);
  if (!status.ok()) {
    std::cerr << "tavrin: " << DescribeRPCError(status, socket) << "\n";
    return false;
  }
  return true;
}

std::string PhaseLabel(service::Phase phase) {
  std::optional<tavrin::core::Phase> known = tavrin::rpc::PhaseFromWire(phase);
  return known.has_value() ? std::string(tavrin::core::PhaseLabel(*known))
                           : "working";
}

int Ping(const std::string& socket) {
  auto stub = Connect(socket);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  service::PingRequest request;
  service::PingReply reply;
  grpc::Status status = stub->Ping(&ctx, request, &reply);
  if (!status.ok()) {
    std::cerr << "tavrin: no daemon answering on " << socket << ": "
              << status.error_message() << "\n";
    return 1;
  }
  std::cout << "daemon on " << socket << " answered: success="
            << (reply.success() ? "true" : "false") << "\n";
  return 0;
}

struct RunArgs {
  std::string script;
  std::string python;
  std::vector<std::string> pins;
  std::vector<std::string> requirement_files;
  std::string max_duration;
  std::string setup;
  // --setup-at-boot / --no-setup-at-boot; neither: the daemon's default.
  std::optional<bool> setup_at_boot;
  bool verbose = false;
  // After "--", exactly as given.
  std::vector<std::string> script_arguments;
  std::vector<std::string> env;
  std::vector<std::string> env_files;
  std::string workdir;
  std::string max_upload;
  bool upload_credentials = false;
  std::vector<std::string> downloads;
  std::string download_to;
  std::string max_download;
  int64_t max_download_files = 0;
  std::string instance_type;
  int disk_size_gib = 0;
  std::string spot_policy;
  std::vector<std::string> tags;
  int retries = 0;
  std::string retry_on;
  std::string cpus;
  std::string memory;
  bool detach = false;
  // --max-cost in USD (0: none); GPUs the node needs.
  double max_cost = 0;
  std::string gpus;
  // An array: --array N tasks, or one per line of --map-over FILE.
  std::optional<int> array;
  std::string map_over;
  int max_parallel = 0;
  std::optional<int> follow;

  bool is_array() const { return array.has_value() || !map_over.empty(); }
};

// An absolute, normalised form of a path given on the command line.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Fills the job's arguments, environment, work directory, downloads and
// node options.
absl::Status AddWorkload(const RunArgs& args, service::LaunchJobRequest& request) {
  service::Job* job = request.mutable_job();
  for (const std::string& argument : args.script_arguments) job->add_arguments(argument);
  std::map<std::string, std::string> env;
  // Files first, so -e given on the command line wins.
  for (const std::string& file : args.env_files) {
    if (absl::Status s = tavrin::cli::ReadEnvFile(file, env); !s.ok()) return s;
  }
  auto lookup = [](const std::string& key) -> std::optional<std::string> {
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  for (const std::string& argument : args.env) {
    if (absl::Status s = tavrin::cli::AddEnvArgument(argument, lookup, env); !s.ok()) {
      return s;
    }
  }
  for (const auto& [key, value] : env) (*job->mutable_environment())[key] = value;
  if (!args.workdir.empty()) {
    std::string workdir = AbsolutePath(args.workdir);
    while (workdir.size() > 1 && workdir.back() == '/') workdir.pop_back();
    job->set_workdir(workdir);
  }
  if (!args.max_upload.empty()) {
    absl::StatusOr<int64_t> bytes = tavrin::cli::ParseByteSize(args.max_upload);
    if (!bytes.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("--max-upload: ", bytes.status().message()));
    }
    job->set_maxuploadbytes(*bytes);
  }
  job->set_uploadcredentials(args.upload_credentials);
  for (const std::string& path : args.downloads) job->add_downloads(path);
  if (!args.max_download.empty()) {
    absl::StatusOr<int64_t> bytes = tavrin::cli::ParseByteSize(args.max_download);
    if (!bytes.ok() || *bytes <= 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "--max-download: ", bytes.ok() ? "give a size above 0" : bytes.status().message()));
    }
    job->set_maxdownloadbytes(*bytes);
  }
  if (args.max_download_files < 0) {
    return absl::InvalidArgumentError("--max-download-files: give a number above 0");
  }
  job->set_maxdownloadfiles(args.max_download_files);
  if (!args.download_to.empty()) {
    job->set_downloadto(AbsolutePath(args.download_to));
  } else {
    job->set_downloadto(AbsolutePath("tavrin-results"));
    job->set_downloadintojobdir(true);
  }
  job->set_instancetype(args.instance_type);
  if (args.disk_size_gib < 0) {
    return absl::InvalidArgumentError("--disk-size: give a size in GiB, e.g. 50");
  }
  job->set_disksizegib(args.disk_size_gib);
  job->set_spotpolicy(args.spot_policy);
  // Checked here too, so that a mistake is told before anything is sent.
  if (absl::StatusOr<tavrin::core::Retries> retries =
          tavrin::core::ParseRetries(args.retries, args.retry_on);
      !retries.ok()) {
    return retries.status();
  }
  job->set_retries(args.retries);
  job->set_retryon(args.retry_on);
  if (args.max_cost < 0) return absl::InvalidArgumentError("--max-cost: give US dollars above 0");
  job->set_maxcostusd(args.max_cost);
  job->set_gpus(args.gpus);
  std::map<std::string, std::string> tags;
  for (const std::string& tag : args.tags) {
    if (absl::Status s = tavrin::cli::AddTag(tag, tags); !s.ok()) return s;
  }
  for (const auto& [key, value] : tags) (*job->mutable_tags())[key] = value;
  job->set_cpus(args.cpus);
  if (!args.memory.empty()) {
    absl::StatusOr<int> mib = tavrin::cli::ParseMemoryMiB(args.memory);
    if (!mib.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("--memory: ", mib.status().message()));
    }
    job->set_memorymib(*mib);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> LocalPythonVersion() {
  tavrin::SubprocessOptions options;
  options.argv = {"python3", "--version"};
  absl::StatusOr<tavrin::SubprocessResult> result = tavrin::RunSubprocess(options);
  if (!result.ok() || !result->status.ok()) {
    return absl::FailedPreconditionError(
        "cannot tell which Python you use (`python3 --version` failed); pass "
        "--python X.Y");
  }
  return tavrin::cli::VersionFromPythonOutput(result->stdout_data +
                                              result->stderr_data);
}

absl::StatusOr<service::LaunchJobRequest> BuildRequest(const RunArgs& args) {
  service::LaunchJobRequest request;
  service::Job* job = request.mutable_job();
  std::error_code ec;
  std::filesystem::path script = std::filesystem::absolute(args.script, ec);
  job->set_script(ec ? args.script : script.lexically_normal().string());
  if (args.python.empty()) {
    absl::StatusOr<std::string> version = LocalPythonVersion();
    if (!version.ok()) return version.status();
    job->set_pythonversion(*version);
  } else {
    job->set_pythonversion(args.python);
  }
  job->set_setup(args.setup);
  if (args.setup_at_boot.has_value()) {
    job->set_setupwhen(*args.setup_at_boot ? "boot" : "connect");
  }
  std::map<std::string, std::string> pins;
  for (const std::string& file : args.requirement_files) {
    if (absl::Status s = tavrin::cli::ReadRequirementsFile(file, pins); !s.ok()) {
      return s;
    }
  }
  for (const std::string& pin : args.pins) {
    if (absl::Status s = tavrin::cli::AddPin(pin, "-p", pins); !s.ok()) return s;
  }
  for (const auto& [name, version] : pins) {
    (*job->mutable_pythonpackages())[name] = version;
  }
  if (!args.max_duration.empty()) {
    absl::StatusOr<int64_t> seconds =
        tavrin::ParseDurationSeconds(args.max_duration, tavrin::core::kMaxTimeLimit);
    if (!seconds.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("--max-duration: ", seconds.status().message()));
    }
    request.set_maxdurationseconds(*seconds);
  }
  request.set_detach(args.detach);
  if (absl::Status s = AddWorkload(args, request); !s.ok()) return s;
  if (absl::Status s = tavrin::cli::RequireUTF8Job(request.job()); !s.ok()) return s;
  return request;
}

// Shared between the stream reader and the signal thread. The thread may
// outlive Run (it is blocked in sigwait), so it holds its own reference.
struct RunSession {
  RunSession(bool fancy, bool verbose) : display(fancy, verbose) {}
  absl::Mutex mu;
  std::string job_id ABSL_GUARDED_BY(mu);
  std::string instance_id ABSL_GUARDED_BY(mu);
  int interrupts ABSL_GUARDED_BY(mu) = 0;
  // The job waits for a free slot; nothing has been launched for it yet.
  bool queued ABSL_GUARDED_BY(mu) = false;
  // The stream has ended; later signals change nothing.
  bool done ABSL_GUARDED_BY(mu) = false;
  // --detach: the stream is left once the job is submitted. Set before it
  // starts.
  bool detach = false;
  grpc::ClientContext context;
  tavrin::cli::Display display;
};

void WatchInterrupts(const std::string& socket,
                     std::shared_ptr<RunSession> session, sigset_t signals) {
  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return;
    std::string job_id;
    std::string instance;
    int interrupts;
    bool queued;
    {
      absl::MutexLock lock(&session->mu);
      if (session->done) continue;
      interrupts = ++session->interrupts;
      job_id = session->job_id;
      instance = session->instance_id;
      queued = session->queued;
    }
    if (interrupts == 1 && !job_id.empty()) {
      session->display.Note(
          queued ? absl::StrCat("cancelling queued job ", job_id, "; nothing was launched for it")
                 : absl::StrCat("cancelling job ", job_id, "; terminating ",
                                instance.empty() ? "its node"
                                                 : absl::StrCat("instance ", instance),
                                " (press Ctrl-C again to stop waiting)"));
      auto stub = Connect(socket);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      service::CancelJobRequest request;
      request.set_jobid(job_id);
      service::CancelJobReply reply;
      grpc::Status s = stub->CancelJob(&ctx, request, &reply);
      // The daemon also cancels a job whose stream goes away.
      if (!s.ok()) session->context.TryCancel();
    } else {
      session->display.Note(
          interrupts == 1
              ? "cancelling the job before it started"
              : "not waiting any longer; the daemon still terminates the node");
      session->context.TryCancel();
    }
  }
}

// What came back of the job's --download paths, one line each.
void PrintDownloads(const service::JobFinished& finished) {
  if (finished.downloads().empty()) return;
  std::cerr << "tavrin: results in " << finished.downloaddir() << ":\n";
  for (const service::DownloadedPath& d : finished.downloads()) {
    if (d.found()) {
      std::cerr << "tavrin:   " << d.path() << ": " << d.files() << " file(s), "
                << tavrin::core::FormatBytes(d.bytes()) << "\n";
    } else {
      std::cerr << "tavrin:   " << d.path() << ": nothing came back\n";
    }
  }
}

// The line that says which attempt of a job with retries starts, and why
// the one before ended.
std::string AttemptNote(const service::JobAttempt& attempt) {
  std::string note = absl::StrCat("attempt ", attempt.number(), " of ", attempt.most());
  if (attempt.number() > 1) {
    absl::StrAppend(&note, ", on a new node: attempt ", attempt.number() - 1, " ended (",
                    attempt.cause(), "): ", attempt.previousend());
  }
  return note;
}

// What the stream said about the job's end.
struct StreamEnd {
  grpc::Status status;
  bool have_finished = false;
  service::JobFinished finished;
  // --detach: the job was submitted and the stream left.
  bool left = false;
};

// Shows the job's events as they arrive and keeps the session's job id,
// instance and queued state current for the interrupt watcher; returns how
// the stream ended once the daemon closes it.
StreamEnd ShowEvents(grpc::ClientReader<service::JobEvent>& reader,
                    RunSession& session) {
  tavrin::cli::Display& display = session.display;
  service::JobEvent event;
  StreamEnd end;
  auto set_queued = [&session](bool queued) {
    absl::MutexLock lock(&session.mu);
    session.queued = queued;
  };
  bool queued = false;  // "queued" is shown until the first phase starts
  while (reader.Read(&event)) {
    switch (event.event_case()) {
      case service::JobEvent::kAccepted: {
        absl::MutexLock lock(&session.mu);
        session.job_id = event.accepted().jobid();
        break;
      }
      case service::JobEvent::kQueued: {
        const service::JobQueued& q = event.queued();
        display.Note(absl::StrCat(
            "queued: the daemon runs at most ", q.maxjobs(), " job(s) at once",
            q.ahead() > 0 ? absl::StrCat(" and ", q.ahead(), " more wait ahead of this one")
                          : "",
            "; it starts when one ends (Ctrl-C cancels it)"));
        display.PhaseStarted("queued");
        queued = true;
        set_queued(true);
        break;
      }
      case service::JobEvent::kPhase: {
        const service::PhaseEvent& p = event.phase();
        if (queued) {
          display.PhaseEnded("queued", "");
          queued = false;
          set_queued(false);
        }
        if (p.phase() == service::DONE) break;
        if (p.ended()) {
          display.PhaseEnded(PhaseLabel(p.phase()), p.error());
        } else {
          display.PhaseStarted(PhaseLabel(p.phase()));
        }
        break;
      }
      case service::JobEvent::kOutput: {
        const service::OutputChunk& o = event.output();
        // The launch's output is tavrin's own short lines (tries EC2
        // refused), shown like the script's; the set-up's needs -v.
        display.Output(o.stream() == service::OutputChunk::STDERR, o.data(),
                       o.phase() != service::RUNNING && o.phase() != service::LAUNCHING);
        break;
      }
      case service::JobEvent::kProgress:
        display.Progress(event.progress());
        break;
      case service::JobEvent::kWarning:
        display.Note(absl::StrCat("warning: ", event.warning()));
        break;
      case service::JobEvent::kNodeLaunched: {
        {
          absl::MutexLock lock(&session.mu);
          session.instance_id = event.nodelaunched();
        }
        // Submitted: a detached job runs on without this client.
        if (session.detach && !end.left) {
          end.left = true;
          session.context.TryCancel();
        }
        break;
      }
      case service::JobEvent::kAttempt:
        display.Note(AttemptNote(event.attempt()));
        break;
      case service::JobEvent::kNotice:
        display.Note(event.notice());
        break;
      case service::JobEvent::kFinished:
        end.finished = event.finished();
        end.have_finished = true;
        break;
      default:
        break;
    }
  }
  end.status = reader.Finish();
  return end;
}

// What the session knew when its stream ended.
struct SessionEnd {
  std::string job_id;
  std::string instance_id;
  int interrupts = 0;
};

// Ends the session (later signals change nothing) and stops its display.
SessionEnd CloseSession(RunSession& session) {
  SessionEnd end;
  {
    absl::MutexLock lock(&session.mu);
    session.done = true;
    end = {session.job_id, session.instance_id, session.interrupts};
  }
  session.display.Stop();
  return end;
}

// Closes the run once its stream has ended: stops the display, prints the
// downloads and the closing line, and returns the client's exit code (the
// script's, kInterrupted after Ctrl-C, kTavrinFailed when the job failed).
int FinishRun(const std::string& socket, RunSession& session,
              const StreamEnd& end) {
  const auto [job_id, instance, interrupts] = CloseSession(session);
  if (end.have_finished) PrintDownloads(end.finished);
  if (interrupts > 0) {
    if (end.have_finished && interrupts == 1) {
      std::cerr << "tavrin: job " << job_id << " cancelled; "
                << (end.finished.instanceid().empty()
                        ? std::string("no node was left running")
                        : absl::StrCat("instance ", end.finished.instanceid(),
                                       " terminated"))
                << "\n";
    }
    return kInterrupted;
  }
  // The JobFinished event is the job's outcome, and the call's status only
  // repeats its error. A daemon that exits as it shuts down may close the
  // connection before that status is read ("Broken pipe"), which loses
  // nothing once the event has come.
  if (end.have_finished && !end.finished.error().empty()) {
    std::cerr << "tavrin: " << tavrin::EscapeControls(end.finished.error()) << "\n";
    return kTavrinFailed;
  }
  if (!end.status.ok() &&
      !(end.have_finished && end.status.error_code() == grpc::StatusCode::UNAVAILABLE)) {
    std::cerr << "tavrin: " << DescribeRPCError(end.status, socket) << "\n";
    return kTavrinFailed;
  }
  if (!end.have_finished || !end.finished.scriptran()) {
    std::cerr << "tavrin: the job ended without running the script\n";
    return kTavrinFailed;
  }
  int64_t total_ms = 0;
  for (const auto& p : end.finished.phases()) total_ms += p.millis();
  std::cerr << "tavrin: job " << job_id << " "
            << (end.finished.signal() != 0
                    ? absl::StrCat("killed by signal ", end.finished.signal())
                    : absl::StrCat("exited with code ", end.finished.exitcode()))
            << " in "
            << tavrin::cli::FormatElapsed(std::chrono::milliseconds(total_ms))
            << (end.finished.attempts() > 1
                    ? absl::StrCat(" (attempt ", end.finished.attempts(), ")")
                    : "")
            << tavrin::cli::RunCostText(end.finished) << "\n";
  return end.finished.exitcode();
}


// Closes a detached run once its job is submitted: says where the job runs
// and how to follow it.
int LeaveDetachedRun(RunSession& session) {
  const auto [job_id, instance, interrupts] = CloseSession(session);
  std::cerr << "tavrin: job " << job_id << " runs on as " << instance
            << " without this client or the daemon; `tavrin logs -f " << job_id
            << "` follows it, `tavrin jobs` shows how it ended, `tavrin cancel " << job_id
            << "` stops it\n";
  std::cout << job_id << "\n";
  return 0;
}

// The array request of `tavrin run --array/--map-over`: the job as a single
// run's, and its tasks. INVALID_ARGUMENT for bad array options or a bad map
// file, before anything is sent.
absl::StatusOr<service::LaunchArrayRequest> BuildArrayRequest(const RunArgs& args) {
  if (args.array.has_value() && !args.map_over.empty()) {
    return absl::InvalidArgumentError("give --array or --map-over, not both");
  }
  if (args.array.has_value() &&
      (*args.array < 1 || *args.array > tavrin::jobs::kMaxArrayTasks)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--array: give a number of tasks from 1 to ", tavrin::jobs::kMaxArrayTasks));
  }
  if (args.max_parallel < 0) {
    return absl::InvalidArgumentError("--max-parallel: give a number of tasks above 0");
  }
  service::LaunchArrayRequest array;
  if (!args.map_over.empty()) {
    absl::StatusOr<std::vector<std::vector<std::string>>> tasks =
        tavrin::cli::ReadMapFile(args.map_over);
    if (!tasks.ok()) return tasks.status();
    if (tasks->size() > static_cast<size_t>(tavrin::jobs::kMaxArrayTasks)) {
      return absl::InvalidArgumentError(absl::StrCat(
          args.map_over, " has ", tasks->size(), " tasks; an array has at most ",
          tavrin::jobs::kMaxArrayTasks));
    }
    for (const std::vector<std::string>& words : *tasks) {
      service::TaskArguments* task = array.add_tasks();
      for (const std::string& word : words) task->add_arguments(word);
    }
  } else {
    array.set_taskcount(*args.array);
  }
  const int count = args.map_over.empty() ? *args.array : array.tasks_size();
  if (args.follow.has_value() && (*args.follow < 0 || *args.follow >= count)) {
    return absl::InvalidArgumentError(
        absl::StrCat("--follow: give a task from 0 to ", count - 1));
  }
  absl::StatusOr<service::LaunchJobRequest> single = BuildRequest(args);
  if (!single.ok()) return single.status();
  for (const service::TaskArguments& task : array.tasks()) {
    service::Job check;
    check.mutable_arguments()->CopyFrom(task.arguments());
    if (absl::Status s = tavrin::cli::RequireUTF8Job(check); !s.ok()) return s;
  }
  *array.mutable_job() = single->job();
  array.set_maxdurationseconds(single->maxdurationseconds());
  array.set_maxparallel(args.max_parallel);
  array.set_detach(args.detach);
  // -v follows the first task.
  array.set_followtask(args.follow.value_or(args.verbose ? 0 : -1));
  return array;
}

int RunArray(const std::string& socket, const RunArgs& args, sigset_t signals) {
  absl::StatusOr<service::LaunchArrayRequest> request = BuildArrayRequest(args);
  if (!request.ok()) {
    std::cerr << "tavrin: " << request.status().message() << "\n";
    return kTavrinFailed;
  }
  tavrin::cli::ArrayRunOptions options;
  options.fancy = ::isatty(STDERR_FILENO) == 1;
  options.verbose = args.verbose;
  options.connect = [socket] { return Connect(socket); };
  options.describe_error = [socket](const grpc::Status& status) {
    return DescribeRPCError(status, socket);
  };
  auto stub = Connect(socket);
  return tavrin::cli::RunArray(*stub, *request, options, signals);
}

int Run(const std::string& socket, const RunArgs& args, sigset_t signals) {
  if (args.is_array()) return RunArray(socket, args, signals);
  if (args.max_parallel != 0 || args.follow.has_value()) {
    std::cerr << "tavrin: --max-parallel and --follow are for arrays "
                 "(--array N or --map-over FILE)\n";
    return kTavrinFailed;
  }
  absl::StatusOr<service::LaunchJobRequest> request = BuildRequest(args);
  if (!request.ok()) {
    std::cerr << "tavrin: " << request.status().message() << "\n";
    return kTavrinFailed;
  }
  auto session =
      std::make_shared<RunSession>(::isatty(STDERR_FILENO) == 1, args.verbose);
  session->detach = args.detach;
  auto stub = Connect(socket);
  std::thread(WatchInterrupts, socket, session, signals).detach();

  std::unique_ptr<grpc::ClientReader<service::JobEvent>> reader =
      stub->LaunchJobStream(&session->context, *request);
  StreamEnd end = ShowEvents(*reader, *session);
  if (end.left && !end.have_finished) return LeaveDetachedRun(*session);
  return FinishRun(socket, *session, end);
}

std::string FormatTime(int64_t unix_ms) {
  if (unix_ms == 0) return "-";
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::FromUnixMillis(unix_ms),
                          absl::LocalTimeZone());
}

// What `tavrin jobs` was asked for.
struct JobsArgs {
  // List this array's tasks.
  std::string array_id;
  bool json = false;
  // -n: at most this many (the newest); 0 when not given.
  int limit = 0;
  bool all = false;
  std::vector<std::string> states;
};

// Rows of the terminal standard output shows, or 0 when it is no terminal.
int TerminalRows() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) != 1 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_row;
}

// How many jobs to ask for: -n's number, every one with --all (and for
// --json, which programs read), else the newest screenful (20 when the
// output is no terminal) beside the header, the summary and the prompt.
int JobsToList(const JobsArgs& args) {
  if (args.limit > 0) return args.limit;
  if (args.all || args.json) return 0;
  const int rows = TerminalRows();
  return rows > 0 ? std::max(5, rows - 4) : 20;
}

// "9968 queued, 32 running, 120 succeeded": the count of each state that
// has jobs, in the order a job passes through them.
std::string StateSummary(const service::ListJobsReply& reply) {
  std::map<std::string, int64_t> counts(reply.statecounts().begin(),
                                        reply.statecounts().end());
  std::vector<std::string> parts;
  for (absl::string_view state : tavrin::core::JobStateNames()) {
    auto it = counts.find(std::string(state));
    if (it == counts.end()) continue;
    if (it->second > 0) parts.push_back(absl::StrCat(it->second, " ", state));
    counts.erase(it);
  }
  // States of a newer daemon, as it names them.
  for (const auto& [state, count] : counts) {
    if (count > 0) parts.push_back(absl::StrCat(count, " ", state));
  }
  return parts.empty() ? "no jobs" : absl::StrJoin(parts, ", ");
}

int Jobs(const std::string& socket, const JobsArgs& args) {
  service::ListJobsRequest request;
  const int limit = JobsToList(args);
  request.set_limit(limit);
  request.set_arrayid(args.array_id);
  for (const std::string& state : args.states) request.add_states(state);
  service::ListJobsReply reply;
  if (!CallDaemon(socket, &service::Daemon::Stub::ListJobs, request, &reply)) {
    return 1;
  }
  const int64_t now = absl::ToUnixMillis(absl::Now());
  auto duration_ms = [now](const service::JobInfo& j) {
    return (j.finishedunixms() != 0 ? j.finishedunixms() : now) - j.startedunixms();
  };
  if (args.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const service::JobInfo& j : reply.jobs()) {
      nlohmann::json o = {
          {"id", j.jobid()},
          {"state", j.state()},
          {"phase", j.phase()},
          {"instance", j.instanceid()},
          {"instanceState", j.instancestate()},
          {"backend", j.backend()},
          {"script", j.script()},
          {"pythonVersion", j.pythonversion()},
          {"startedUnixMs", j.startedunixms()},
          {"finishedUnixMs", j.finishedunixms()},
          {"durationSeconds", duration_ms(j) / 1000.0},
          {"exitCode", j.hasexitcode() ? nlohmann::json(j.exitcode()) : nlohmann::json()},
          {"error", j.error()},
          {"endedBy", j.endedby()},
          {"log", j.logpath()},
          {"attempt", j.attempt()},
          {"mostAttempts", j.mostattempts()},
          {"costUSD", j.costknown() ? nlohmann::json(j.costusd()) : nlohmann::json()},
          {"hourlyUSD", j.hourlyknown() ? nlohmann::json(j.hourlyusd()) : nlohmann::json()},
      };
      nlohmann::json earlier = nlohmann::json::array();
      for (const service::AttemptInfo& a : j.earlierattempts()) {
        earlier.push_back({{"number", a.number()},
                           {"instance", a.instanceid()},
                           {"cause", a.cause()},
                           {"end", a.end()}});
      }
      o["earlierAttempts"] = std::move(earlier);
      if (!j.arrayid().empty()) {
        o["arrayId"] = j.arrayid();
        o["taskIndex"] = j.taskindex();
      }
      if (j.has_array()) {
        o["tasks"] = {{"count", j.array().taskcount()},
                      {"states", std::map<std::string, int64_t>(j.array().taskstates().begin(),
                                                                j.array().taskstates().end())}};
      }
      out.push_back(o);
    }
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  // An array's tasks are named as logs and cancel take them: ARRAY_ID/T.
  const int id_width = args.array_id.empty() ? 12 : static_cast<int>(args.array_id.size()) + 6;
  std::printf("%-*s %-12s %-22s %-20s %-9s %-8s %s\n", id_width, "ID", "STATE", "INSTANCE",
              "STARTED", "DURATION", "COST", "EXIT");
  for (const service::JobInfo& j : reply.jobs()) {
    std::string exit = j.hasexitcode() ? absl::StrCat(j.exitcode()) : "-";
    std::string instance = j.instanceid().empty() ? "-" : j.instanceid();
    if (instance.size() > 22) instance = "…" + instance.substr(instance.size() - 21);
    std::string id = j.jobid();
    if (!args.array_id.empty()) id = absl::StrCat(j.arrayid(), "/", j.taskindex());
    if (j.has_array()) {
      // One row for the array: its tasks counted by state.
      instance = absl::StrCat("array of ", j.array().taskcount());
      service::ListJobsReply counts;
      counts.mutable_statecounts()->insert(j.array().taskstates().begin(),
                                           j.array().taskstates().end());
      exit = StateSummary(counts);
    }
    std::printf("%-*s %-12s %-22s %-20s %-9s %-8s %s\n", id_width, id.c_str(),
                j.state().c_str(), instance.c_str(),
                FormatTime(j.startedunixms()).c_str(),
                tavrin::cli::FormatElapsed(std::chrono::milliseconds(duration_ms(j)))
                    .c_str(),
                tavrin::cli::CostCell(j).c_str(), exit.c_str());
    // Why a queued job waits, when the daemon says more than "for a slot".
    if (j.state() == "queued" && !j.phase().empty()) {
      std::printf("%-12s %s\n", "", tavrin::EscapeControls(j.phase()).c_str());
    }
    // A node that ended itself is worth a line of its own: it means the
    // daemon could not end it.
    if (!j.endedby().empty()) {
      std::printf("%-12s node ended itself (%s)\n", "", j.endedby().c_str());
    }
    // A job with retries: which attempt, and how each earlier one ended.
    for (const service::AttemptInfo& a : j.earlierattempts()) {
      std::printf("%-12s attempt %d on %s ended (%s): %s\n", "", a.number(),
                  a.instanceid().empty() ? "no node" : a.instanceid().c_str(),
                  a.cause().c_str(), tavrin::EscapeControls(a.end()).c_str());
    }
    if (j.mostattempts() > 1) {
      std::printf("%-12s attempt %d of at most %d\n", "", std::max(1, j.attempt()),
                  j.mostattempts());
    }
  }
  int64_t matching = 0;
  for (const auto& [state, count] : reply.statecounts()) {
    if (args.states.empty() ||
        std::find(args.states.begin(), args.states.end(), state) != args.states.end()) {
      matching += count;
    }
  }
  // A daemon that lists arrays as rows says how many rows there are.
  if (reply.total() > 0) matching = reply.total();
  std::string shown;
  if (limit > 0 && matching > reply.jobs_size()) {
    shown = absl::StrCat(" (the newest ", reply.jobs_size(), " of ", matching,
                         " shown; --all or -n N for more)");
  }
  std::printf("%s%s\n", StateSummary(reply).c_str(), shown.c_str());
  if (std::string total = tavrin::cli::CostTotal(reply.jobs()); !total.empty()) {
    std::printf("%s\n", total.c_str());
  }
  return 0;
}

// What `tavrin types` was asked for.
struct TypesArgs {
  std::string cpus;
  std::string memory;
  std::string gpus;
  bool json = false;
};

int Types(const std::string& socket, const TypesArgs& args) {
  service::ListInstanceTypesRequest request;
  request.set_cpus(args.cpus);
  if (!args.memory.empty()) {
    absl::StatusOr<int> mib = tavrin::cli::ParseMemoryMiB(args.memory);
    if (!mib.ok()) {
      std::cerr << "tavrin: --memory: " << mib.status().message() << "\n";
      return 1;
    }
    request.set_memorymib(*mib);
  }
  request.set_gpus(args.gpus);
  auto stub = Connect(socket);
  grpc::ClientContext ctx;
  // The first listing of a region asks EC2 and the price list.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  service::ListInstanceTypesReply reply;
  grpc::Status status = stub->ListInstanceTypes(&ctx, request, &reply);
  if (!status.ok()) {
    std::cerr << "tavrin: " << DescribeRPCError(status, socket) << "\n";
    return 1;
  }
  if (args.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const service::InstanceTypeInfo& t : reply.types()) {
      out.push_back({{"instanceType", t.instancetype()},
                     {"vcpus", t.vcpus()},
                     {"memoryGiB", t.memorygib()},
                     {"gpuModel", t.gpumodel()},
                     {"gpuCount", t.gpucount()},
                     {"architecture", t.architecture()},
                     {"hourlyUSD", t.priceknown() ? nlohmann::json(t.hourlyusd())
                                                  : nlohmann::json()}});
    }
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::cout << tavrin::cli::TypesTable(reply);
  return 0;
}

int Logs(const std::string& socket, const std::string& job_id, bool follow) {
  auto stub = Connect(socket);
  grpc::ClientContext ctx;
  service::GetJobLogRequest request;
  request.set_jobid(job_id);
  request.set_follow(follow);
  auto reader = stub->GetJobLog(&ctx, request);
  service::JobLogChunk chunk;
  while (reader->Read(&chunk)) {
    std::cout.write(chunk.data().data(), static_cast<std::streamsize>(chunk.data().size()));
    std::cout.flush();
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) {
    std::cerr << "tavrin: " << DescribeRPCError(status, socket) << "\n";
    return 1;
  }
  return 0;
}

int Cancel(const std::string& socket, const std::string& job_id) {
  service::CancelJobRequest request;
  request.set_jobid(job_id);
  service::CancelJobReply reply;
  if (!CallDaemon(socket, &service::Daemon::Stub::CancelJob, request, &reply)) {
    return 1;
  }
  if (reply.taskscancelled() > 0) {
    std::cout << "array " << job_id << ": " << reply.taskscancelled() << " task(s) cancelled"
              << (reply.wasqueued() ? " before they started; nothing was launched\n"
                                    : "; their nodes are being terminated\n");
  } else if (reply.wasqueued()) {
    std::cout << "job " << job_id << " cancelled before it started; nothing was launched\n";
  } else if (reply.wasrunning()) {
    std::cout << "job " << job_id << " cancelled; its node is being terminated\n";
  } else {
    std::cout << (reply.isarray() ? "array " : "job ") << job_id << " had already ended\n";
  }
  return 0;
}

// `tavrin setup ...` is done by tavrin-daemon, which has the AWS clients:
// the one beside this program, else the one on PATH. Returns only when it
// cannot be started.
int SetUp(const std::string& self, const std::vector<std::string>& args,
          const sigset_t& signals) {
  std::string daemon = "tavrin-daemon";
  if (const size_t slash = self.rfind('/'); slash != std::string::npos) {
    const std::string beside = self.substr(0, slash + 1) + "tavrin-daemon";
    if (::access(beside.c_str(), X_OK) == 0) daemon = beside;
  }
  std::vector<std::string> words = {"tavrin-daemon", "setup"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Ctrl-C stops the set-up as it would any program.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  ::execvp(daemon.c_str(), argv.data());
  const int error = errno;
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::cerr << "tavrin: cannot start " << daemon << ", which does the set-up: "
            << std::strerror(error) << "\n";
  return kTavrinFailed;
}

int Check(const std::string& socket) {
  auto stub = Connect(socket);
  grpc::ClientContext ctx;
  // Credentials may come from a slow source, and EC2 calls are retried.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(180));
  service::CheckRequest request;
  service::CheckReply reply;
  grpc::Status status = stub->Check(&ctx, request, &reply);
  if (!status.ok()) {
    std::cerr << "tavrin: " << DescribeRPCError(status, socket) << "\n";
    return 1;
  }
  tavrin::core::CheckResults results;
  for (const service::CheckResult& r : reply.results()) {
    results.push_back({r.name(), r.passed(), r.detail(), r.fix()});
  }
  std::cout << tavrin::cli::FormatCheck(reply.backend(), results);
  return tavrin::cli::CheckExitCode(results);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before gRPC starts any thread, so only the watcher sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tavrin::InitLogging();
  // Its memory may hold -e values. Nothing to do about a refusal.
  (void)tavrin::DisableCoreDumps();

  CLI::App app{"tavrin: run a Python script on a fresh, throwaway cloud node",
               "tavrin"};
  app.require_subcommand(1);
  app.fallthrough();
  std::string socket = DefaultSocket();
  app.add_option("--socket", socket,
                 "daemon socket (default $TAVRIN_SOCKET or ~/.tavrin/daemon.sock)");

  auto* ping = app.add_subcommand("ping", "check that the daemon answers");

  RunArgs run_args;
  auto* run = app.add_subcommand("run", "run a Python script on a fresh node");
  run->add_option("script", run_args.script, "the script to run")->required();
  run->add_option("--python", run_args.python,
                  "interpreter version X.Y (default: the local python3's)");
  run->add_option("-p,--package", run_args.pins, "a pin NAME==VERSION (repeatable)");
  run->add_option("-r,--requirements", run_args.requirement_files,
                  "a requirements file of exact pins");
  run->add_option("--max-duration", run_args.max_duration,
                  "time limit for this job (e.g. 90s, 30m, 2h)");
  run->add_option("--setup", run_args.setup,
                  "how the node gets the interpreter and packages: apt or uv "
                  "(default: the daemon's --setup)")
      ->check(CLI::IsMember({"apt", "uv"}));
  run->add_flag_function(
      "--setup-at-boot,!--no-setup-at-boot",
      [&run_args](int64_t count) { run_args.setup_at_boot = count > 0; },
      "hand the node its set-up as EC2 user data, so it runs while the node "
      "boots (default: the daemon's --setup-at-boot)");
  run->add_flag("-v,--verbose", run_args.verbose,
                "also show the daemon's progress texts and the node set-up output");
  run->add_option("-e,--env", run_args.env,
                  "KEY=VALUE, or KEY to pass your own value of it: a variable for "
                  "the script (repeatable). Values are kept secret from then on, but "
                  "a VALUE typed here sits on this command's own command line, which "
                  "other local users may see (ps) while the job runs: for secrets use "
                  "-e KEY (from your environment) or --env-file");
  run->add_option("--env-file", run_args.env_files,
                  "a file of KEY=VALUE lines (# comments, blank lines, optional quotes)");
  run->add_option("--workdir", run_args.workdir,
                  "upload this directory (which holds the script) and run the "
                  "script in its copy; .git, caches, venvs and .tavrinignore "
                  "patterns stay home");
  run->add_option("--max-upload", run_args.max_upload,
                  "refuse a larger --workdir (default 2G)");
  run->add_flag("--upload-credentials", run_args.upload_credentials,
                "upload credentials the --workdir holds or links to (files in ~/.ssh, "
                "~/.aws, ~/.gnupg, ~/.config/gcloud, ~/.kube, ~/.docker/config.json, "
                "~/.netrc, private keys) instead of refusing the job");
  run->add_option("--download", run_args.downloads,
                  "a file or directory (relative to the script's working "
                  "directory) to copy back when the script ends (repeatable)");
  run->add_option("--download-to", run_args.download_to,
                  "where downloads go (default ./tavrin-results/JOB_ID)");
  run->add_option("--max-download", run_args.max_download,
                  "stop the downloads once they bring back this much in all; what "
                  "came is kept (default 4G)");
  run->add_option("--max-download-files", run_args.max_download_files,
                  "likewise, a number of files, directories and links (default 100000)");
  run->add_option("--instance-type", run_args.instance_type,
                  "EC2 instance type for this job, or a comma-separated list tried in "
                  "order when EC2 has no capacity for one (default: the daemon's)");
  run->add_option("--disk-size", run_args.disk_size_gib,
                  "root volume size in GiB (default: the image's)");
  run->add_option("--spot-policy", run_args.spot_policy,
                  "on-demand (default), spot, or spot-with-fallback")
      ->check(CLI::IsMember({"on-demand", "spot", "spot-with-fallback"}));
  run->add_option("--tag", run_args.tags, "KEY=VALUE tag for the node (repeatable)");
  run->add_option("--retries", run_args.retries,
                  "run the script again, on a new node, up to N more times after an "
                  "attempt ends as --retry-on says (default 0: once); the script sees "
                  "its attempt as TAVRIN_ATTEMPT; --max-duration applies to each "
                  "attempt and, given with --retries, bounds all of them together");
  run->add_option("--retry-on", run_args.retry_on,
                  "which ends run it again, comma-separated: spot-reclaim, node-lost, "
                  "exit-code=K (default with --retries: spot-reclaim,node-lost)");
  run->add_option("--cpus", run_args.cpus,
                  "what the job needs: vCPUs. On aws, instead of --instance-type: the "
                  "cheapest type with at least this many is chosen (the next cheapest as "
                  "fallbacks); on batch, the container's vCPUs (0.25, 0.5, 1, 2, 4, 8 or 16)");
  run->add_option("--memory", run_args.memory,
                  "what the job needs: memory, in MiB or e.g. 16G. On aws, like --cpus; on "
                  "batch, the container's memory (a pair with --cpus that Fargate takes)");
  run->add_option("--gpus", run_args.gpus,
                  "aws, instead of --instance-type: GPUs as MODEL[:COUNT], e.g. T4, A10G:1, L4 "
                  "(the node boots AWS's Deep Learning Base GPU image unless the daemon has "
                  "--image)");
  run->add_option("--max-cost", run_args.max_cost,
                  "most the job's node may cost, in US dollars: its price turns this into "
                  "a time limit (the lower of it and --max-duration applies); refused "
                  "when the price is unknown");
  run->add_flag("--detach", run_args.detach,
                "batch back end: return once the job is submitted, printing its id; it runs "
                "on without this client or the daemon (`tavrin logs -f ID` and `tavrin "
                "jobs` pick it up again, also after a daemon restart). An array (any back "
                "end): return once it is accepted, printing its id (`tavrin jobs ID` shows "
                "it, `tavrin cancel ID` stops it)");
  run->add_option("--array", run_args.array,
                  "run N tasks of the script, each on its own node; a task's script finds "
                  "TAVRIN_TASK_INDEX (0 to N-1), TAVRIN_TASK_COUNT and TAVRIN_ARRAY_ID in "
                  "its environment");
  run->add_option("--map-over", run_args.map_over,
                  "one task per line of FILE (blank and # lines skipped): the line's words, "
                  "split as a shell would (quotes kept, nothing expanded), follow the "
                  "arguments given after --");
  run->add_option("--max-parallel", run_args.max_parallel,
                  "an array's tasks that run at once at most (default: as many as the "
                  "daemon runs)");
  run->add_option("--follow", run_args.follow,
                  "show task T's own output (an array; -v shows task 0's)");

  JobsArgs jobs_args;
  auto* jobs = app.add_subcommand(
      "jobs", "list the daemon's jobs, newest first (a screenful unless told "
              "otherwise), with a count of the jobs in each state");
  jobs->add_option("array", jobs_args.array_id, "list this array's tasks instead");
  jobs->add_flag("--json", jobs_args.json, "print JSON (every job unless -n is given)");
  jobs->add_option("-n,--limit", jobs_args.limit, "show at most this many jobs")
      ->check(CLI::PositiveNumber);
  jobs->add_flag("--all", jobs_args.all, "show every job");
  jobs->add_option("--state", jobs_args.states,
                   "only jobs in this state: queued, running, succeeded, failed, "
                   "error, cancelled, timed out, interrupted (repeatable)");

  TypesArgs types_args;
  auto* types = app.add_subcommand(
      "types", "list the instance types that fit, with their on-demand prices, cheapest "
               "first");
  types->add_option("--cpus", types_args.cpus, "at least this many vCPUs");
  types->add_option("--memory", types_args.memory,
                    "at least this much memory, in MiB or e.g. 16G");
  types->add_option("--gpus", types_args.gpus, "GPUs as MODEL[:COUNT], e.g. T4, A10G:1");
  types->add_flag("--json", types_args.json, "print JSON");

  std::string job_id;
  bool follow = false;
  auto* logs = app.add_subcommand("logs", "print a job's output");
  logs->add_option("id", job_id, "the job id, or ARRAY_ID/T for task T of an array")
      ->required();
  logs->add_flag("-f,--follow", follow, "keep printing until the job ends");

  std::string cancel_id;
  auto* cancel = app.add_subcommand("cancel", "cancel a running job or array");
  cancel->add_option("id", cancel_id,
                     "the job id, an array's id (every task) or ARRAY_ID/T (task T)")
      ->required();

  auto* check = app.add_subcommand(
      "check", "check, launching nothing, that jobs can run (credentials, "
               "permissions, image, key pair, network, ssh and rsync); exits 0 "
               "when everything passes, 1 otherwise");

  auto* setup = app.add_subcommand(
      "setup", "make, once per account and region, what a back end needs (`tavrin setup "
               "batch --help`); run by tavrin-daemon, which has the AWS clients");
  // Only listed here: `tavrin setup ...` is handed over before parsing.
  setup->allow_extras();

  if (argc >= 2 && std::string(argv[1]) == "setup") {
    return SetUp(argv[0], std::vector<std::string>(argv + 2, argv + argc), signals);
  }

  // The script's own arguments follow "--" and are never read as options.
  std::vector<std::string> options;
  tavrin::cli::SplitScriptArguments(std::vector<std::string>(argv + 1, argv + argc),
                                    options, run_args.script_arguments);
  try {
    // CLI11 takes the words in reverse order.
    std::vector<std::string> reversed(options.rbegin(), options.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : (run->parsed() ? kTavrinFailed : 2);
  }
  if (ping->parsed()) return Ping(socket);
  if (run->parsed()) return Run(socket, run_args, signals);
  if (jobs->parsed()) return Jobs(socket, jobs_args);
  if (logs->parsed()) return Logs(socket, job_id, follow);
  if (cancel->parsed()) return Cancel(socket, cancel_id);
  if (check->parsed()) return Check(socket);
  if (setup->parsed()) {
    std::cerr << "tavrin: give setup first, e.g. tavrin setup batch --region R\n";
    return 2;
  }
  if (types->parsed()) return Types(socket, types_args);
  return 2;
}
