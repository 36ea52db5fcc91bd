// Job manager. Each job's ledger record is written before the back end is
// asked for anything, and the launch token is in it, so a crash at any point
// leaves enough behind for the next start to find the node.
#include "src/rpc/job_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "src/core/run_job.h"
#include "src/core/validate.h"
#include "src/util/log.h"

namespace tavrin::rpc {
namespace {

using Clock = std::chrono::steady_clock;

std::string RandomString(size_t length, absl::string_view alphabet) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < length; ++i) out += alphabet[pick(rng)];
  return out;
}

std::string FormatLimit(std::chrono::seconds limit) {
  return absl::FormatDuration(absl::Seconds(limit.count()));
}

// Writes phases and node facts to the ledger and command output to the
// job's log files (script output to <id>.log, set-up output to
// <id>.setup.log).
class LedgerEvents : public core::JobEvents {
 public:
  LedgerEvents(core::Ledger* ledger, std::string job_id, const std::string& log,
               const std::string& setup_log)
      : ledger_(ledger), job_id_(std::move(job_id)) {
    log_.open(log, std::ios::binary | std::ios::app);
    setup_log_.open(setup_log, std::ios::binary | std::ios::app);
  }

  void PhaseStarted(core::Phase phase) override {
    Check(ledger_->SetPhase(job_id_, core::PhaseName(phase)));
    // Recorded before the provider is asked to launch anything.
    if (phase == core::Phase::kLaunching) {
      Check(ledger_->SetNodeState(job_id_, core::kNodeLaunching));
    }
  }

  void PhaseEnded(core::Phase phase, const absl::Status& status) override {
    if (phase == core::Phase::kLaunching && !status.ok()) {
      // A refused launch launched nothing; any other failure (lost answer,
      // network) may have, and is settled by looking the token up.
      bool refused = status.code() == absl::StatusCode::kFailedPrecondition ||
                     status.code() == absl::StatusCode::kInvalidArgument;
      Check(ledger_->SetNodeState(
          job_id_, refused ? core::kNodeNone : core::kNodeUnknown));
    }
    if (phase == core::Phase::kTerminating && status.ok()) {
      Check(ledger_->SetNodeState(job_id_, core::kNodeTerminated));
    }
  }

  void NodeLaunched(absl::string_view instance_id) override {
    Check(ledger_->SetInstance(job_id_, std::string(instance_id),
                               core::kNodeRunning));
  }

  void Output(core::Phase phase, core::OutputStream /*stream*/,
              absl::string_view chunk) override {
    std::ofstream& out = phase == core::Phase::kRunning ? log_ : setup_log_;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
  }

 private:
  void Check(const absl::Status& s) {
    if (!s.ok()) LogLine(absl::StrCat("job ", job_id_, ": ", s.message()));
  }

  core::Ledger* ledger_;
  std::string job_id_;
  std::ofstream log_;
  std::ofstream setup_log_;
};

std::string FinalState(const core::JobResult& result,
                       const absl::Status& cancel_reason) {
  if (result.status.ok()) return result.exit.ok() ? "succeeded" : "failed";
  if (!cancel_reason.ok()) {
    return cancel_reason.code() == absl::StatusCode::kDeadlineExceeded
               ? "timed out"
               : "cancelled";
  }
  return "error";
}

void TouchPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string NewJobId() {
  return absl::StrCat("j", RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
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
    std::lock_guard<std::mutex> lock(mu_);
    stop_watchdog_ = true;
  }
  cv_.notify_all();
  if (reconciler_.joinable()) reconciler_.join();
  watchdog_.join();
}

void JobManager::Watchdog() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_watchdog_) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    const auto now = Clock::now();
    for (auto& [id, job] : active_) {
      if (job.cancel->IsCancelled()) continue;
      if (now >= job.deadline) {
        LogLine(absl::StrCat("job ", id, " exceeded its time limit of ",
                             FormatLimit(job.limit), "; cancelling it"));
        job.cancel->Cancel(absl::DeadlineExceededError(absl::StrCat(
            "the job exceeded its time limit of ", FormatLimit(job.limit))));
      } else if (job.client_gone && job.client_gone()) {
        LogLine(absl::StrCat("job ", id, ": the client went away; cancelling it"));
        job.cancel->Cancel(absl::CancelledError("cancelled by the client"));
      }
    }
  }
}

absl::StatusOr<LaunchOutcome> JobManager::Launch(const core::Job& job,
                                                 const LaunchOptions& options) {
  if (options.max_duration_seconds < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid time limit ", options.max_duration_seconds,
        " s: give a positive number of seconds, or 0 for the default"));
  }
  if (absl::Status valid = core::ValidateJob(job); !valid.ok()) return valid;

  LaunchOutcome outcome;
  outcome.job_id = NewJobId();
  const std::string& id = outcome.job_id;
  const std::chrono::seconds limit =
      options.max_duration_seconds > 0
          ? std::chrono::seconds(options.max_duration_seconds)
          : options_.max_duration;
  auto cancel = std::make_shared<CancelToken>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) {
      return absl::UnavailableError("the daemon is shutting down");
    }
    active_[id] = Active{cancel, Clock::now() + limit, limit,
                         options.client_gone};
  }
  auto forget = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      active_.erase(id);
    }
    cv_.notify_all();
  };

  core::JobRecord record;
  record.id = id;
  record.state = "running";
  record.backend = backend_->Name();
  record.script = job.script;
  record.python_version = job.python_version;
  record.packages = job.python_dependencies;
  record.max_duration_seconds = limit.count();
  record.client_token = absl::StrCat("tavrin-", id, "-", RandomString(16, "0123456789abcdef"));
  record.log_path = absl::StrCat(logs_dir_, "/", id, ".log");
  record.created_ms = core::NowUnixMs();
  if (absl::Status s = ledger_->CreateJob(record); !s.ok()) {
    forget();
    return s;
  }
  const std::string setup_log = absl::StrCat(logs_dir_, "/", id, ".setup.log");
  TouchPrivate(record.log_path);
  TouchPrivate(setup_log);
  LogLine(absl::StrCat("job ", id, ": running ", job.script, " with Python ",
                       job.python_version, " on ", backend_->Name()));
  if (options.on_accepted) options.on_accepted(id);

  core::StdioEvents stdio;
  LedgerEvents ledger_events(ledger_, id, record.log_path, setup_log);
  std::vector<core::JobEvents*> sinks = {&ledger_events};
  if (options_.echo_to_stdio) sinks.push_back(&stdio);
  if (options.stream != nullptr) sinks.push_back(options.stream);
  core::TeeEvents events(sinks);

  core::JobContext context;
  context.job_id = id;
  context.job = job;
  context.client_token = record.client_token;
  context.events = &events;
  context.time_limit = limit;

  core::JobResult& result = outcome.result;
  absl::StatusOr<core::NodeSet> nodes = backend_->Prepare(context);
  if (!nodes.ok()) {
    result.status = absl::Status(
        nodes.status().code(),
        absl::StrCat("preparing the workstation: ", nodes.status().message()));
    events.Finished(result);
  } else {
    core::RunJobOptions run_options;
    run_options.events = &events;
    run_options.cancel = cancel.get();
    run_options.destroy_attempts = options_.destroy_attempts;
    run_options.destroy_backoff = options_.destroy_backoff;
    run_options.setup_command = nodes->setup_command;
    result = core::RunJob(*nodes->provider, *nodes->runner, job, run_options);
    nodes->provider.reset();
    nodes->runner.reset();
  }

  // A launch whose outcome is unclear is settled now, while the token is
  // fresh; failing that, the next start does it.
  absl::StatusOr<core::JobRecord> after = ledger_->Get(id);
  if (after.ok() && (after->instance_state == core::kNodeLaunching ||
                     after->instance_state == core::kNodeUnknown)) {
    absl::StatusOr<std::vector<std::string>> gone = SettleNode(*after);
    if (!gone.ok()) {
      LogLine(absl::StrCat("job ", id, ": could not confirm that no node was left: ",
                           gone.status().message(), " (will retry shortly)"));
    }
  }

  const std::string state = FinalState(result, cancel->Reason());
  absl::Status finished = ledger_->Finish(
      id, state,
      result.script_ran ? std::optional<int>(result.exit.ShellCode())
                        : std::nullopt,
      result.exit.signal, std::string(result.status.message()),
      core::NowUnixMs());
  if (!finished.ok()) LogLine(finished.message());
  LogLine(absl::StrCat("job ", id, ": ", state,
                       result.script_ran
                           ? absl::StrCat(" (", result.exit.ToString(), ")")
                           : "",
                       result.status.ok() ? ""
                                          : absl::StrCat(": ", result.status.message())));
  forget();
  return outcome;
}

absl::StatusOr<bool> JobManager::Cancel(const std::string& job_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = active_.find(job_id);
    if (it != active_.end()) {
      it->second.cancel->Cancel(
          absl::CancelledError("cancelled on request"));
      return true;
    }
  }
  absl::StatusOr<core::JobRecord> record = ledger_->Get(job_id);
  if (!record.ok()) return record.status();
  return false;
}

bool JobManager::IsRunning(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_.count(job_id) > 0;
}

size_t JobManager::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mu_);
  shutting_down_ = true;
  cv_.notify_all();  // the sweeper stops waiting
  for (auto& [id, job] : active_) {
    job.cancel->Cancel(absl::UnavailableError("the daemon is shutting down"));
  }
  if (!active_.empty()) {
    LogLine(absl::StrCat("waiting for ", active_.size(),
                         " job(s) to terminate their nodes"));
  }
  cv_.wait_for(lock, grace, [this] { return active_.empty(); });
  size_t left = active_.size();
  lock.unlock();
  if (reconciler_.joinable()) reconciler_.join();
  return left;
}

absl::StatusOr<std::vector<core::JobRecord>> JobManager::TakeLeftovers(
    absl::Status* finish_error) {
  absl::StatusOr<std::vector<core::JobRecord>> leftovers =
      ledger_->NodesToReconcile();
  if (!leftovers.ok()) return leftovers.status();
  absl::StatusOr<std::vector<core::JobRecord>> running = ledger_->RunningJobs();
  if (!running.ok()) return running.status();
  for (const core::JobRecord& r : *running) {
    if (IsRunning(r.id)) continue;
    absl::Status s = ledger_->Finish(r.id, "interrupted", std::nullopt, 0,
                                     "the daemon stopped while the job was running",
                                     core::NowUnixMs());
    if (!s.ok()) {
      LogLine(s.message());
      if (finish_error->ok()) *finish_error = s;
    }
  }
  return leftovers;
}

absl::Status JobManager::Reconcile(bool reap_untracked) {
  absl::Status finish_error;
  absl::StatusOr<std::vector<core::JobRecord>> leftovers = TakeLeftovers(&finish_error);
  if (!leftovers.ok()) return leftovers.status();
  absl::Status nodes = ReconcileNodes(*leftovers, reap_untracked, /*at_start=*/true);
  return finish_error.ok() ? nodes : finish_error;
}

void JobManager::StartReconcile(bool reap_untracked) {
  absl::Status finish_error;
  absl::StatusOr<std::vector<core::JobRecord>> leftovers = TakeLeftovers(&finish_error);
  if (!leftovers.ok()) {
    LogLine(absl::StrCat("cannot read the job ledger to clean up: ",
                         leftovers.status().message()));
    return;
  }
  reconciler_ = std::thread([this, leftovers = *std::move(leftovers), reap_untracked] {
    if (!ReconcileNodes(leftovers, reap_untracked, /*at_start=*/true).ok()) {
      LogLine("some leftovers could not be cleaned up yet; trying again "
              "every few minutes");
    }
    SweepLoop();
  });
}

absl::StatusOr<std::vector<std::string>> JobManager::SettleNode(
    const core::JobRecord& r) {
  absl::StatusOr<std::vector<std::string>> gone =
      backend_->DestroyLeftover({r.id, r.instance_id, r.client_token});
  if (!gone.ok()) return gone;
  absl::Status recorded;
  if (r.instance_id.empty() && !gone->empty()) {
    // Keep the id of a node the lost launch answer never told us about.
    recorded = ledger_->SetInstance(r.id, (*gone)[0], core::kNodeTerminated);
  } else if (r.instance_id.empty()) {
    // Nothing was launched with the token.
    recorded = ledger_->SetNodeState(r.id, core::kNodeNone);
  } else {
    recorded = ledger_->SetNodeState(r.id, core::kNodeTerminated);
  }
  if (!recorded.ok()) LogLine(recorded.message());
  return gone;
}

void JobManager::SweepLoop() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, options_.sweep_interval,
                   [this] { return shutting_down_ || stop_watchdog_; });
      if (shutting_down_ || stop_watchdog_) return;
    }
    absl::StatusOr<std::vector<core::JobRecord>> rows = ledger_->NodesToReconcile();
    if (!rows.ok()) continue;
    std::vector<core::JobRecord> settle;
    for (core::JobRecord& r : *rows) {
      if (!IsRunning(r.id)) settle.push_back(std::move(r));
    }
    if (settle.empty()) continue;
    (void)ReconcileNodes(settle, /*reap_untracked=*/false, /*at_start=*/false);
  }
}

absl::Status JobManager::ReconcileNodes(
    const std::vector<core::JobRecord>& leftovers, bool reap_untracked,
    bool at_start) {
  absl::Status first_error;
  auto note = [&](const absl::Status& s) {
    if (!s.ok()) {
      LogLine(s.message());
      if (first_error.ok()) first_error = s;
    }
  };
  auto stopping = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return shutting_down_;
  };

  // Nodes dealt with (or tried) here, so the tag sweep below leaves them be.
  std::set<std::string> handled;
  for (const core::JobRecord& r : leftovers) {
    if (stopping()) break;
    if (r.backend != backend_->Name()) {
      // Another back end's node cannot be reached from here; say so rather
      // than let it run unnoticed.
      LogLine(absl::StrCat("job ", r.id, ": its ", r.backend, " node ",
                           r.instance_id.empty() ? "(launch answer lost)" : r.instance_id,
                           " may still be running; start the daemon with --backend ",
                           r.backend, " to terminate it"));
      continue;
    }
    LogLine(absl::StrCat("job ", r.id, ": node ",
                         r.instance_id.empty() ? "(launch answer lost)" : r.instance_id,
                         " may still be running; terminating it"));
    absl::StatusOr<std::vector<std::string>> gone = SettleNode(r);
    if (!r.instance_id.empty()) handled.insert(r.instance_id);
    if (gone.ok()) handled.insert(gone->begin(), gone->end());
    if (!gone.ok()) {
      note(absl::Status(gone.status().code(),
                        absl::StrCat("job ", r.id, ": could not terminate node ",
                                     r.instance_id, ": ", gone.status().message())));
      continue;
    }
    LogLine(absl::StrCat("job ", r.id, ": ",
                         gone->empty() ? "no node was found"
                                       : absl::StrCat("terminated ", (*gone)[0])));
  }
  if (stopping() || !at_start) return first_error;

  absl::StatusOr<std::vector<core::LeftoverNode>> owned = backend_->ListOwnedNodes();
  if (!owned.ok()) {
    note(absl::Status(owned.status().code(),
                      absl::StrCat("could not list this workstation's nodes: ",
                                   owned.status().message())));
    return first_error;
  }
  std::vector<std::string> untracked;
  for (const core::LeftoverNode& node : *owned) {
    if (handled.count(node.instance_id) > 0) continue;
    // A node launched for a job in the ledger is that job's. While the job
    // runs here it is in use (its id may not be recorded yet); once the job
    // has ended nothing should be running for it, even when the ledger never
    // learnt its id (a token lookup can miss an instance EC2 does not show
    // yet).
    if (!node.job_id.empty()) {
      absl::StatusOr<core::JobRecord> job = ledger_->Get(node.job_id);
      if (job.ok()) {
        if (IsRunning(node.job_id)) continue;
        LogLine(absl::StrCat("job ", job->id, " has ended but its node ",
                             node.instance_id, " is still running; terminating it"));
        absl::Status destroyed = backend_->DestroyNodes({node.instance_id});
        if (!destroyed.ok()) {
          note(absl::Status(destroyed.code(),
                            absl::StrCat("job ", job->id, ": could not terminate node ",
                                         node.instance_id, ": ", destroyed.message())));
        } else if (job->instance_id.empty() || job->instance_id == node.instance_id) {
          note(ledger_->SetInstance(job->id, node.instance_id, core::kNodeTerminated));
        }
        continue;
      }
    }
    absl::StatusOr<bool> known = ledger_->KnowsInstance(node.instance_id);
    if (!known.ok() || *known) continue;
    untracked.push_back(node.instance_id);
  }
  for (const std::string& instance : untracked) {
    LogLine(absl::StrCat(
        "instance ", instance,
        " is tagged as launched by tavrin on this workstation but is not in "
        "the job ledger",
        reap_untracked ? "; terminating it"
                       : "; start the daemon with --reap-untracked to terminate it"));
  }
  if (reap_untracked && !untracked.empty()) {
    note(backend_->DestroyNodes(untracked));
  }
  return first_error;
}

}  // namespace tavrin::rpc
