// Job manager. Each job's ledger record is written before the back end is
// asked for anything, and the launch token and place are recorded before
// the node is asked for, so a crash at any point leaves enough behind for
// the next start to find the node.
#include "src/jobs/job_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "src/core/run_job.h"
#include "src/core/validate.h"
#include "src/util/log.h"
#include "src/util/random.h"

namespace tavrin::jobs {
namespace {

using Clock = std::chrono::steady_clock;

std::string FormatLimit(std::chrono::seconds limit) {
  return absl::FormatDuration(absl::Seconds(limit.count()));
}

// Writes phases and node facts to the ledger and command output to the
// job's log files (see LogChannel). The back end's launch hook goes through
// RecordLaunch, so that a failed launch is only settled here once the ledger
// holds it.
class LedgerEvents : public core::JobEvents {
 public:
  LedgerEvents(core::Ledger* ledger, std::string job_id, const std::string& log,
               const std::string& setup_log)
      : ledger_(ledger), job_id_(std::move(job_id)) {
    logs_[0].open(log, std::ios::binary | std::ios::app);
    logs_[1].open(setup_log, std::ios::binary | std::ios::app);
  }

  // Records the launch in the ledger (see JobContext::record_launch).
  absl::Status RecordLaunch(const core::NodePlace& place, const std::string& client_token) {
    absl::Status s = ledger_->RecordLaunch(job_id_, place, client_token);
    launch_recorded_ = s.ok();
    return s;
  }

  void PhaseStarted(core::Phase phase) override {
    Check(ledger_->SetPhase(job_id_, core::PhaseName(phase)));
  }

  void PhaseEnded(core::Phase phase, const absl::Status& status) override {
    if (phase == core::Phase::kLaunching && !status.ok() && launch_recorded_) {
      // A refused launch launched nothing; any other failure (lost answer,
      // network) may have, and is settled by looking the token up.
      bool refused = status.code() == absl::StatusCode::kFailedPrecondition ||
                     status.code() == absl::StatusCode::kInvalidArgument;
      Check(ledger_->SetNodeState(
          job_id_, refused ? core::NodeState::kNone : core::NodeState::kUnknown));
    }
    if (phase == core::Phase::kTerminating && status.ok()) {
      Check(ledger_->SetNodeState(job_id_, core::NodeState::kTerminated));
    }
  }

  void NodeLaunched(absl::string_view instance_id) override {
    Check(ledger_->SetInstance(job_id_, std::string(instance_id),
                               core::NodeState::kRunning));
  }

  void Output(core::Phase phase, core::OutputStream /*stream*/,
              absl::string_view chunk) override {
    std::ofstream& out = logs_[LogChannel(phase)];
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
  }

 private:
  void Check(const absl::Status& s) {
    if (!s.ok()) LogLine(absl::StrCat("job ", job_id_, ": ", s.message()));
  }

  core::Ledger* ledger_;
  std::string job_id_;
  // Whether the launch is durably in the ledger; the hook sets it on the
  // thread that later ends the launch phase.
  bool launch_recorded_ = false;
  std::ofstream logs_[2];
};

core::JobState FinalState(const core::JobResult& result,
                          const absl::Status& cancel_reason) {
  if (result.status.ok()) {
    return result.exit.ok() ? core::JobState::kSucceeded : core::JobState::kFailed;
  }
  if (!cancel_reason.ok()) {
    return cancel_reason.code() == absl::StatusCode::kDeadlineExceeded
               ? core::JobState::kTimedOut
               : core::JobState::kCancelled;
  }
  return core::JobState::kError;
}

void TouchPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

absl::Status ValidateTimeLimit(int64_t seconds) {
  if (seconds >= 0 && seconds <= core::kMaxTimeLimit.count()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "invalid time limit ", seconds, " s: give a number of seconds up to ",
      core::kMaxTimeLimit.count(), " (30 days), or 0 for the daemon's default"));
}

// The job id a log file belongs to ("jabc.log", "jabc.setup.log"), or
// empty for other files.
std::string LogFileOwner(absl::string_view name) {
  if (!absl::ConsumeSuffix(&name, ".log")) return "";
  absl::ConsumeSuffix(&name, ".setup");
  if (!absl::StartsWith(name, "j") || name.size() < 2) return "";
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) return "";
  }
  return std::string(name);
}

// The job as it runs: with its downloads in a folder of its own when it
// asked for one.
core::Job JobToRun(const core::Job& job, const std::string& id) {
  core::Job to_run = job;
  if (to_run.download_into_job_dir) {
    to_run.download_to = (std::filesystem::path(to_run.download_to) / id).string();
    to_run.download_into_job_dir = false;
  }
  return to_run;
}

}  // namespace

std::string NewJobId() {
  return absl::StrCat("j", RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
}

std::string JobLogPath(const std::string& logs_dir, const std::string& id) {
  return absl::StrCat(logs_dir, "/", id, ".log");
}

std::string SetupLogPath(const std::string& logs_dir, const std::string& id) {
  return absl::StrCat(logs_dir, "/", id, ".setup.log");
}

int LogChannel(core::Phase phase) {
  return phase == core::Phase::kRunning ? 0 : 1;
}

bool JobManager::JobHandle::ClientGone() {
  absl::MutexLock lock(&poll_mu);
  return client_gone && client_gone();
}

void JobManager::JobHandle::ForgetClient() {
  absl::MutexLock lock(&poll_mu);
  client_gone = nullptr;
}

JobManager::JobManager(core::Backend* backend, core::Ledger* ledger,
                       JobManagerOptions options)
    : backend_(backend),
      ledger_(ledger),
      options_(std::move(options)),
      logs_dir_(options_.state_dir + "/logs") {
  ::mkdir(logs_dir_.c_str(), 0700);
  watchdog_ = std::thread([this] { Watchdog(); });
}

JobManager::~JobManager() {
  {
    absl::MutexLock lock(&mu_);
    stop_threads_ = true;
  }
  if (reconciler_.joinable()) reconciler_.join();
  watchdog_.join();
}

bool JobManager::Stopping() const {
  absl::MutexLock lock(&mu_);
  return shutting_down_ || stop_threads_;
}

void JobManager::Watchdog() {
  struct Due {
    std::string id;
    std::shared_ptr<JobHandle> handle;
    std::chrono::seconds limit;
  };
  while (true) {
    std::vector<Due> overdue;
    std::vector<Due> watched;
    {
      absl::MutexLock lock(&mu_);
      mu_.AwaitWithTimeout(absl::Condition(&stop_threads_),
                           absl::FromChrono(options_.watch_interval));
      if (stop_threads_) return;
      const auto now = Clock::now();
      for (auto& [id, job] : active_) {
        if (job.stopping) continue;
        if (job.deadline.has_value() && now >= *job.deadline) {
          // Marked here so that no other path cancels it with another reason.
          job.stopping = true;
          overdue.push_back({id, job.handle, job.limit});
        } else {
          watched.push_back({id, job.handle, job.limit});
        }
      }
    }
    // Cancelling runs the job's cancel callbacks (killing its programs) and
    // asking about the client may take the stream's lock: both happen here,
    // outside mu_.
    for (const Due& d : overdue) {
      LogLine(absl::StrCat("job ", d.id, " exceeded its time limit of ",
                           FormatLimit(d.limit), "; cancelling it"));
      d.handle->cancel.Cancel(absl::DeadlineExceededError(absl::StrCat(
          "the job exceeded its time limit of ", FormatLimit(d.limit))));
    }
    for (const Due& d : watched) {
      if (!d.handle->ClientGone()) continue;
      if (CancelActive(d.id, absl::CancelledError("cancelled by the client"))
              .has_value()) {
        LogLine(absl::StrCat("job ", d.id, ": the client went away; cancelling it"));
      }
    }
  }
}

absl::StatusOr<int> JobManager::Admit(const std::string& id, const Active& job) {
  absl::MutexLock lock(&mu_);
  if (shutting_down_) return absl::UnavailableError("the daemon is shutting down");
  Active& entry = active_[id] = job;
  if (waiting_.empty() && running_ < std::max(1, options_.max_jobs)) {
    ++running_;
    entry.started = true;
    entry.deadline = Clock::now() + entry.limit;
    return -1;
  }
  waiting_.push_back(id);
  return static_cast<int>(waiting_.size()) - 1;
}

bool JobManager::MayStart(const std::string& id) const {
  return !waiting_.empty() && waiting_.front() == id &&
         running_ < std::max(1, options_.max_jobs);
}

bool JobManager::AwaitTurn(const std::string& id) {
  absl::MutexLock lock(&mu_);
  auto ready = [this, &id] {
    mu_.AssertReaderHeld();
    auto it = active_.find(id);
    return it == active_.end() || it->second.stopping || MayStart(id);
  };
  mu_.Await(absl::Condition(&ready));
  auto it = active_.find(id);
  if (it == active_.end() || it->second.stopping) {
    std::erase(waiting_, id);
    return false;
  }
  waiting_.pop_front();
  ++running_;
  it->second.started = true;
  it->second.deadline = Clock::now() + it->second.limit;
  return true;
}

void JobManager::Forget(const std::string& id) {
  absl::MutexLock lock(&mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return;
  if (it->second.started) --running_;
  std::erase(waiting_, id);
  active_.erase(it);
}

std::optional<CancelOutcome> JobManager::CancelActive(const std::string& id,
                                                      const absl::Status& reason) {
  std::shared_ptr<JobHandle> handle;
  CancelOutcome outcome;
  {
    absl::MutexLock lock(&mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return std::nullopt;
    it->second.stopping = true;
    outcome = it->second.started ? CancelOutcome::kWasRunning : CancelOutcome::kWasQueued;
    handle = it->second.handle;
  }
  handle->cancel.Cancel(reason);
  return outcome;
}

absl::StatusOr<LaunchOutcome> JobManager::Launch(const core::Job& job,
                                                 const LaunchOptions& options) {
  if (absl::Status s = ValidateTimeLimit(options.max_duration_seconds); !s.ok()) {
    return s;
  }
  if (absl::Status valid = core::ValidateJob(job); !valid.ok()) return valid;

  LaunchOutcome outcome;
  outcome.job_id = NewJobId();
  const std::string& id = outcome.job_id;
  Active active = NewActive(options);
  std::shared_ptr<JobHandle> handle = active.handle;
  absl::StatusOr<int> ahead = Admit(id, active);
  if (!ahead.ok()) return ahead.status();
  absl::StatusOr<core::JobRecord> record = RecordJob(id, job, active.limit, *ahead);
  if (!record.ok()) {
    handle->ForgetClient();
    Forget(id);
    return record.status();
  }
  if (options.on_accepted) options.on_accepted(id);
  outcome.result = RunAdmitted(JobToRun(job, id), *record, options, *handle, *ahead);
  handle->ForgetClient();
  Forget(id);
  return outcome;
}

JobManager::Active JobManager::NewActive(const LaunchOptions& options) const {
  Active active;
  active.handle = std::make_shared<JobHandle>();
  {
    absl::MutexLock lock(&active.handle->poll_mu);
    active.handle->client_gone = options.client_gone;
  }
  active.limit = options.max_duration_seconds > 0
                     ? std::chrono::seconds(options.max_duration_seconds)
                     : std::min(options_.max_duration, core::kMaxTimeLimit);
  return active;
}

absl::StatusOr<core::JobRecord> JobManager::RecordJob(const std::string& id,
                                                      const core::Job& job,
                                                      std::chrono::seconds limit,
                                                      int ahead) {
  const bool queued = ahead >= 0;
  core::JobRecord record;
  record.id = id;
  record.state = queued ? core::JobState::kQueued : core::JobState::kRunning;
  record.backend = backend_->Name();
  record.script = job.script;
  record.python_version = job.python_version;
  record.packages = job.python_dependencies;
  record.max_duration_seconds = limit.count();
  record.client_token = absl::StrCat("tavrin-", id, "-", RandomHex(8));
  record.log_path = JobLogPath(logs_dir_, id);
  record.created_ms = core::NowUnixMs();
  if (absl::Status s = ledger_->CreateJob(record); !s.ok()) return s;
  TouchPrivate(record.log_path);
  TouchPrivate(SetupLogPath(logs_dir_, id));
  LogLine(absl::StrCat("job ", id, ": ", queued ? "queued to run " : "running ",
                       job.script, " with Python ", job.python_version, " on ",
                       backend_->Name()));
  return record;
}

core::JobResult JobManager::RunAdmitted(const core::Job& job,
                                        const core::JobRecord& record,
                                        const LaunchOptions& options,
                                        JobHandle& handle, int ahead) {
  const std::string& id = record.id;
  // The ledger's sink comes first: a stream gets output only once the log
  // files hold it (see LaunchOptions::stream).
  LedgerEvents ledger_events(ledger_, id, record.log_path, SetupLogPath(logs_dir_, id));
  core::StdioEvents stdio;
  std::vector<core::JobEvents*> sinks = {&ledger_events};
  if (options_.echo_to_stdio) sinks.push_back(&stdio);
  if (options.stream != nullptr) sinks.push_back(options.stream);
  core::TeeEvents events(sinks);

  if (ahead >= 0) {
    if (absl::Status stopped = WaitForSlot(id, ahead, handle, events); !stopped.ok()) {
      core::JobResult result;
      result.status = absl::Status(
          stopped.code(),
          absl::StrCat(stopped.message(), " (while queued; nothing was launched)"));
      events.Finished(result);
      RecordEnd(id, result, stopped);
      return result;
    }
  }
  core::JobResult result =
      RunOnBackend(job, record, handle, events,
                   [&ledger_events](const core::NodePlace& place, const std::string& token) {
                     return ledger_events.RecordLaunch(place, token);
                   });
  const absl::Status stop_reason = handle.cancel.Reason();
  SettleUnclearLaunch(id);
  RecordEnd(id, result, stop_reason);
  return result;
}

absl::Status JobManager::WaitForSlot(const std::string& id, int ahead,
                                     JobHandle& handle, core::JobEvents& events) {
  events.Queued(ahead, std::max(1, options_.max_jobs));
  if (!AwaitTurn(id)) {
    absl::Status stopped = handle.cancel.Reason();
    return stopped.ok() ? absl::CancelledError("cancelled") : stopped;
  }
  if (absl::Status s = ledger_->SetState(id, core::JobState::kRunning); !s.ok()) {
    LogLine(absl::StrCat("job ", id, ": ", s.message()));
  }
  LogLine(absl::StrCat("job ", id, ": starting"));
  return absl::OkStatus();
}

core::JobContext JobManager::MakeContext(const core::Job& job,
                                         const core::JobRecord& record,
                                         core::JobEvents& events,
                                         RecordLaunchHook record_launch) {
  core::JobContext context;
  context.job_id = record.id;
  context.job = job;
  // The back end sees the set-up the job will get, default or its own.
  core::SetupTool tool = options_.setup.tool;
  if (!job.setup_tool.empty()) {
    if (absl::StatusOr<core::SetupTool> own = core::ParseSetupTool(job.setup_tool); own.ok()) {
      tool = *own;
    }
  }
  context.job.setup_tool = std::string(core::SetupToolName(tool));
  context.setup = options_.setup;
  context.setup.tool = tool;
  context.setup.at_boot = job.setup_at_boot.value_or(options_.setup.at_boot);
  context.setup.time_limit = std::chrono::seconds(record.max_duration_seconds);
  context.client_token = record.client_token;
  context.events = &events;
  context.time_limit = std::chrono::seconds(record.max_duration_seconds);
  context.record_launch = std::move(record_launch);
  return context;
}

core::JobResult JobManager::RunOnBackend(const core::Job& job,
                                         const core::JobRecord& record,
                                         JobHandle& handle, core::JobEvents& events,
                                         RecordLaunchHook record_launch) {
  const core::JobContext context =
      MakeContext(job, record, events, std::move(record_launch));
  core::JobResult result;
  absl::StatusOr<core::NodeSet> nodes = backend_->Prepare(context);
  if (!nodes.ok()) {
    result.status = absl::Status(
        nodes.status().code(),
        absl::StrCat("preparing the workstation: ", nodes.status().message()));
    events.Finished(result);
    return result;
  }
  core::RunJobOptions run_options;
  run_options.events = &events;
  run_options.cancel = &handle.cancel;
  run_options.destroy_attempts = options_.destroy_attempts;
  run_options.destroy_backoff = options_.destroy_backoff;
  run_options.setup = context.setup;
  // A back end that cannot hand the set-up over runs it as usual.
  run_options.setup.at_boot = nodes->setup_at_boot;
  run_options.setup_steps = nodes->setup_steps;
  run_options.follow_boot_setup = nodes->follow_boot_setup;
  run_options.setup_style = nodes->setup_style;
  run_options.run_command = nodes->run_command;
  result = core::RunJob(*nodes->provider, *nodes->runner, job, run_options);
  nodes->provider.reset();
  nodes->runner.reset();
  return result;
}

void JobManager::SettleUnclearLaunch(const std::string& id) {
  // A launch whose outcome is unclear is settled now, while the token is
  // fresh; failing that, the sweep and the next start do it.
  absl::StatusOr<core::JobRecord> after = ledger_->Get(id);
  if (!after.ok() || (after->instance_state != core::NodeState::kLaunching &&
                      after->instance_state != core::NodeState::kUnknown)) {
    return;
  }
  absl::StatusOr<std::vector<std::string>> gone = SettleNode(*after);
  if (!gone.ok()) {
    LogLine(absl::StrCat("job ", id, ": could not confirm that no node was left: ",
                         gone.status().message(), " (will retry shortly)"));
  }
}

void JobManager::RecordEnd(const std::string& id, const core::JobResult& result,
                           const absl::Status& stop_reason) {
  core::JobOutcome ended;
  ended.state = FinalState(result, stop_reason);
  if (result.script_ran) ended.exit_code = result.exit.ShellCode();
  ended.signal = result.exit.signal;
  ended.error = std::string(result.status.message());
  ended.finished_ms = core::NowUnixMs();
  ended.ended_by = result.ended_by;
  absl::Status finished = ledger_->Finish(id, ended);
  if (!finished.ok()) LogLine(finished.message());
  LogLine(absl::StrCat("job ", id, ": ", core::JobStateName(ended.state),
                       result.script_ran
                           ? absl::StrCat(" (", result.exit.ToString(), ")")
                           : "",
                       result.status.ok() ? ""
                                          : absl::StrCat(": ", result.status.message())));
}

absl::StatusOr<CancelOutcome> JobManager::Cancel(const std::string& job_id) {
  if (std::optional<CancelOutcome> stopped =
          CancelActive(job_id, absl::CancelledError("cancelled on request"));
      stopped.has_value()) {
    return *stopped;
  }
  absl::StatusOr<core::JobRecord> record = ledger_->Get(job_id);
  if (!record.ok()) return record.status();
  return CancelOutcome::kAlreadyEnded;
}

bool JobManager::IsRunning(const std::string& job_id) const {
  absl::MutexLock lock(&mu_);
  return active_.count(job_id) > 0;
}

size_t JobManager::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<JobHandle>> handles;
  {
    absl::MutexLock lock(&mu_);
    shutting_down_ = true;
    for (auto& [id, job] : active_) {
      job.stopping = true;
      handles.push_back(job.handle);
    }
  }
  for (const auto& handle : handles) {
    handle->cancel.Cancel(absl::UnavailableError("the daemon is shutting down"));
  }
  if (!handles.empty()) {
    LogLine(absl::StrCat("waiting for ", handles.size(),
                         " job(s) to terminate their nodes"));
  }
  size_t left;
  {
    absl::MutexLock lock(&mu_);
    auto idle = [this] {
      mu_.AssertReaderHeld();
      return active_.empty();
    };
    mu_.AwaitWithTimeout(absl::Condition(&idle), absl::FromChrono(grace));
    left = active_.size();
  }
  if (reconciler_.joinable()) reconciler_.join();
  return left;
}

absl::StatusOr<std::vector<core::JobRecord>> JobManager::TakeLeftovers(
    absl::Status* finish_error) {
  absl::StatusOr<std::vector<core::JobRecord>> leftovers =
      ledger_->NodesToReconcile();
  if (!leftovers.ok()) return leftovers.status();
  absl::StatusOr<std::vector<core::JobRecord>> unfinished = ledger_->UnfinishedJobs();
  if (!unfinished.ok()) return unfinished.status();
  for (const core::JobRecord& r : *unfinished) {
    if (IsRunning(r.id)) continue;
    core::JobOutcome interrupted;
    interrupted.state = core::JobState::kInterrupted;
    interrupted.error = r.state == core::JobState::kQueued
                            ? "the daemon stopped while the job was queued"
                            : "the daemon stopped while the job was running";
    interrupted.finished_ms = core::NowUnixMs();
    absl::Status s = ledger_->Finish(r.id, interrupted);
    if (!s.ok()) {
      LogLine(s.message());
      if (finish_error->ok()) *finish_error = s;
    }
  }
  return leftovers;
}

absl::Status JobManager::Reconcile(UntrackedNodes untracked) {
  absl::Status finish_error;
  absl::StatusOr<std::vector<core::JobRecord>> leftovers = TakeLeftovers(&finish_error);
  if (!leftovers.ok()) return leftovers.status();
  absl::Status nodes =
      ReconcileNodes(*leftovers, CleanupScope::kRecordedAndTagged, untracked);
  return finish_error.ok() ? nodes : finish_error;
}

void JobManager::StartReconcile(UntrackedNodes untracked) {
  absl::Status finish_error;
  absl::StatusOr<std::vector<core::JobRecord>> leftovers = TakeLeftovers(&finish_error);
  if (!leftovers.ok()) {
    LogLine(absl::StrCat("cannot read the job ledger to clean up: ",
                         leftovers.status().message()));
    return;
  }
  reconciler_ = std::thread([this, leftovers = *std::move(leftovers), untracked] {
    if (!ReconcileNodes(leftovers, CleanupScope::kRecordedAndTagged, untracked).ok()) {
      LogLine("some leftovers could not be cleaned up yet; trying again "
              "every few minutes");
    }
    SweepLoop();
  });
}

absl::StatusOr<std::vector<std::string>> JobManager::SettleNode(
    const core::JobRecord& r) {
  absl::StatusOr<std::vector<std::string>> gone =
      backend_->DestroyLeftover({r.id, r.instance_id, r.client_token, r.place});
  if (!gone.ok()) return gone;
  absl::Status recorded;
  if (r.instance_id.empty() && !gone->empty()) {
    // Keep the id of a node the lost launch answer never told us about.
    recorded = ledger_->SetInstance(r.id, (*gone)[0], core::NodeState::kTerminated);
  } else if (r.instance_id.empty()) {
    // Nothing was launched with the token.
    recorded = ledger_->SetNodeState(r.id, core::NodeState::kNone);
  } else {
    recorded = ledger_->SetNodeState(r.id, core::NodeState::kTerminated);
  }
  if (!recorded.ok()) LogLine(recorded.message());
  return gone;
}

absl::StatusOr<size_t> JobManager::PruneOldJobs() {
  const int64_t cutoff_ms =
      core::NowUnixMs() -
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.retention).count();
  absl::StatusOr<std::vector<std::string>> pruned = ledger_->PruneFinished(cutoff_ms);
  if (!pruned.ok()) return pruned.status();
  for (const std::string& id : *pruned) {
    ::unlink(JobLogPath(logs_dir_, id).c_str());
    ::unlink(SetupLogPath(logs_dir_, id).c_str());
  }
  // Log files as old whose job the ledger no longer has (a deletion that
  // failed earlier); a job the ledger still has keeps its logs.
  if (DIR* dir = ::opendir(logs_dir_.c_str())) {
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
      const std::string owner = LogFileOwner(entry->d_name);
      if (owner.empty()) continue;
      const std::string path = absl::StrCat(logs_dir_, "/", entry->d_name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (int64_t{st.st_mtime} * 1000 >= cutoff_ms || IsRunning(owner)) continue;
      if (ledger_->Get(owner).status().code() != absl::StatusCode::kNotFound) continue;
      stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) ::unlink(path.c_str());
  }
  if (!pruned->empty()) {
    LogLine(absl::StrCat("pruned ", pruned->size(), " job(s) that ended more than ",
                         FormatLimit(options_.retention), " ago"));
  }
  return pruned->size();
}

void JobManager::SweepLoop() {
  auto prune = [this] {
    absl::StatusOr<size_t> pruned = PruneOldJobs();
    if (!pruned.ok()) {
      LogLine(absl::StrCat("pruning old jobs: ", pruned.status().message()));
    }
  };
  prune();
  auto next_prune = Clock::now() + options_.prune_interval;
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      auto stop = [this] {
        mu_.AssertReaderHeld();
        return shutting_down_ || stop_threads_;
      };
      mu_.AwaitWithTimeout(absl::Condition(&stop),
                           absl::FromChrono(options_.sweep_interval));
      if (shutting_down_ || stop_threads_) return;
    }
    if (Clock::now() >= next_prune) {
      prune();
      next_prune = Clock::now() + options_.prune_interval;
    }
    absl::StatusOr<std::vector<core::JobRecord>> rows = ledger_->NodesToReconcile();
    if (!rows.ok()) continue;
    std::vector<core::JobRecord> settle;
    for (core::JobRecord& r : *rows) {
      if (!IsRunning(r.id)) settle.push_back(std::move(r));
    }
    if (settle.empty()) continue;
    (void)ReconcileNodes(settle, CleanupScope::kRecorded, UntrackedNodes::kReport);
  }
}

// Logs each failure and keeps the first, so one bad node does not stop the
// clean-up of the others.
class JobManager::FirstError {
 public:
  void Note(const absl::Status& s) {
    if (s.ok()) return;
    LogLine(s.message());
    if (first_.ok()) first_ = s;
  }
  const absl::Status& status() const { return first_; }

 private:
  absl::Status first_;
};

absl::Status JobManager::ReconcileNodes(
    const std::vector<core::JobRecord>& leftovers, CleanupScope scope,
    UntrackedNodes untracked) {
  FirstError errors;
  const std::set<std::string> handled = SettleRecordedNodes(leftovers, errors);
  if (!Stopping() && scope == CleanupScope::kRecordedAndTagged) {
    SweepTaggedNodes(handled, untracked, errors);
  }
  return errors.status();
}

std::set<std::string> JobManager::SettleRecordedNodes(
    const std::vector<core::JobRecord>& leftovers, FirstError& errors) {
  std::set<std::string> handled;
  for (const core::JobRecord& r : leftovers) {
    if (Stopping()) break;
    const std::string node =
        r.instance_id.empty() ? "(launch answer lost)" : r.instance_id;
    if (r.backend != backend_->Name()) {
      // Another back end's node cannot be reached from here; say so rather
      // than let it run unnoticed.
      LogLine(absl::StrCat("job ", r.id, ": its ", r.backend, " node ", node,
                           " may still be running; start the daemon with --backend ",
                           r.backend, " to terminate it"));
      continue;
    }
    LogLine(absl::StrCat("job ", r.id, ": node ", node,
                         " may still be running; terminating it"));
    absl::StatusOr<std::vector<std::string>> gone = SettleNode(r);
    if (!r.instance_id.empty()) handled.insert(r.instance_id);
    if (!gone.ok()) {
      errors.Note(absl::Status(gone.status().code(),
                               absl::StrCat("job ", r.id, ": could not terminate node ",
                                            r.instance_id, ": ", gone.status().message())));
      continue;
    }
    handled.insert(gone->begin(), gone->end());
    LogLine(absl::StrCat("job ", r.id, ": ",
                         gone->empty() ? "no node was found"
                                       : absl::StrCat("terminated ", (*gone)[0])));
  }
  return handled;
}

bool JobManager::SettleEndedJobNode(const core::LeftoverNode& node,
                                    FirstError& errors) {
  absl::StatusOr<core::JobRecord> job = ledger_->Get(node.job_id);
  if (!job.ok()) return false;
  if (IsRunning(node.job_id)) return true;
  LogLine(absl::StrCat("job ", job->id, " has ended but its node ",
                       node.instance_id, " is still running; terminating it"));
  absl::Status destroyed = backend_->DestroyNodes({node.instance_id});
  if (!destroyed.ok()) {
    errors.Note(absl::Status(destroyed.code(),
                             absl::StrCat("job ", job->id, ": could not terminate node ",
                                          node.instance_id, ": ", destroyed.message())));
  } else if (job->instance_id.empty() || job->instance_id == node.instance_id) {
    errors.Note(ledger_->SetInstance(job->id, node.instance_id, core::NodeState::kTerminated));
  }
  return true;
}

void JobManager::SweepTaggedNodes(const std::set<std::string>& handled,
                                  UntrackedNodes untracked, FirstError& errors) {
  const bool reap = untracked == UntrackedNodes::kReap;
  absl::StatusOr<std::vector<core::LeftoverNode>> owned = backend_->ListOwnedNodes();
  if (!owned.ok()) {
    errors.Note(absl::Status(owned.status().code(),
                             absl::StrCat("could not list this workstation's nodes: ",
                                          owned.status().message())));
    return;
  }
  std::vector<std::string> unknown;
  for (const core::LeftoverNode& node : *owned) {
    if (handled.count(node.instance_id) > 0) continue;
    // A node launched for a job in the ledger is that job's. While the job
    // runs here it is in use (its id may not be recorded yet); once the job
    // has ended nothing should be running for it, even when the ledger never
    // learnt its id (a token lookup can miss an instance EC2 does not show
    // yet).
    if (!node.job_id.empty() && SettleEndedJobNode(node, errors)) continue;
    absl::StatusOr<bool> known = ledger_->KnowsInstance(node.instance_id);
    if (!known.ok() || *known) continue;
    unknown.push_back(node.instance_id);
  }
  for (const std::string& instance : unknown) {
    LogLine(absl::StrCat(
        "instance ", instance,
        " is tagged as launched by tavrin on this workstation but is not in "
        "the job ledger",
        reap ? "; terminating it"
             : "; start the daemon with --reap-untracked to terminate it"));
  }
  if (reap && !unknown.empty()) {
    errors.Note(backend_->DestroyNodes(unknown));
  }
}

}  // namespace tavrin::jobs
