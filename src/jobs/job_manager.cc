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
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "src/core/run_job.h"
#include "src/core/validate.h"
#include "src/core/cost.h"
#include "src/jobs/cost_plan.h"
#include "src/jobs/descriptors.h"
#include "src/util/log.h"
#include "src/util/random.h"

namespace tavrin::jobs {
namespace {

using Clock = std::chrono::steady_clock;

std::string FormatLimit(std::chrono::seconds limit) {
  return absl::FormatDuration(absl::Seconds(limit.count()));
}

// There is no O_TRUNC, so a job taken up again keeps what its logs already hold. The mode counts
// only when the file is created. A failed open is ignored here, and Output opens the path again
// when there is something to write.
void TouchPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Writes phases and node facts to the ledger and command output to the
// job's log files (see LogChannel). The back end's launch hook goes through
// RecordLaunch, so that a failed launch is only settled here once the ledger
// holds it.
class LedgerEvents : public core::JobEvents {
 public:
  // Creates the job's two log files, owner-only; each is opened for
  // writing when the job first writes to it.
  LedgerEvents(core::Ledger* ledger, std::string job_id, const std::string& log,
               const std::string& setup_log)
      : ledger_(ledger), job_id_(std::move(job_id)), paths_{log, setup_log} {
    // Creating the files now is what gives them mode 0600, since the std::ofstream that opens them
    // later has no way to ask for a mode.
    for (const std::string& path : paths_) TouchPrivate(path);
  }

  // Records the launch in the ledger (see JobContext::record_launch).
  absl::Status RecordLaunch(const core::NodePlace& place, const std::string& client_token) {
    absl::Status s = ledger_->RecordLaunch(job_id_, place, client_token);
    // The flag follows the ledger's answer: if the write fails it stays false, and PhaseEnded then
    // leaves the node state alone when the launch phase fails.
    launch_recorded_ = s.ok();
    return s;
  }

  void PhaseStarted(core::Phase phase) override {
    Check(ledger_->SetPhase(job_id_, phase));
  }

  void PhaseEnded(core::Phase phase, const absl::Status& status) override {
    if (phase == core::Phase::kLaunching && !status.ok() && launch_recorded_) {
      // A refused launch launched nothing; any other failure (lost answer,
      // network) may have, and is settled by looking the token up.
      bool refused = status.code() == absl::StatusCode::kFailedPrecondition ||
                     status.code() == absl::StatusCode::kInvalidArgument;
      // kUnknown is one of the two states SettleUnclearLaunch acts on after the run; kNone tells
      // it that there is nothing to look up.
      Check(ledger_->SetNodeState(
          job_id_, refused ? core::NodeState::kNone : core::NodeState::kUnknown));
    }
    // Only a successful termination marks the node as gone. After a failed one the row keeps its
    // earlier state.
    if (phase == core::Phase::kTerminating && status.ok()) {
      Check(ledger_->SetNodeState(job_id_, core::NodeState::kTerminated));
    }
  }

  void AttemptStarted(int /*number*/, int /*most*/, absl::string_view /*cause*/,
                      absl::string_view /*previous_end*/) override {
    // The ledger has moved the job on: nothing of this attempt is recorded.
    launch_recorded_ = false;
  }

  void NodeLaunched(absl::string_view instance_id) override {
    Check(ledger_->SetInstance(job_id_, std::string(instance_id),
                               core::NodeState::kRunning));
  }

  void Output(core::Phase phase, core::OutputStream /*stream*/,
              absl::string_view chunk) override {
    // The channel picks both the path and the stream. Each chunk is appended and flushed before
    // this returns, because RunStarted puts this sink ahead of the caller's stream, and because
    // Resume takes the size of these files as the amount of output already kept.
    const int channel = LogChannel(phase);
    std::ofstream& out = logs_[channel];
    if (!out.is_open()) out.open(paths_[channel], std::ios::binary | std::ios::app);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
  }

 private:
  // A failed write is logged and the job goes on, as the event methods have no way to return an
  // error. RecordLaunch does return its status, so the launch hook's caller can see it.
  void Check(const absl::Status& s) {
    if (!s.ok()) LogLine(absl::StrCat("job ", job_id_, ": ", s.message()));
  }

  core::Ledger* ledger_;
  std::string job_id_;
  // Whether the launch is durably in the ledger; the hook sets it on the
  // thread that later ends the launch phase.
  bool launch_recorded_ = false;
  // Indexed by LogChannel: 0 is the script's log, 1 the set-up log. The constructor's order of
  // paths must match.
  const std::string paths_[2];
  std::ofstream logs_[2];
};

// The order of the tests decides. A result with an OK status wins over a cancel that came too
// late, so a finished script is kSucceeded or kFailed whatever the reason says. After that a
// DEADLINE_EXCEEDED reason, as Watchdog gives, means kTimedOut, any other reason kCancelled, and
// no reason at all kError.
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

// Zero passes and is replaced by the daemon's default in LimitOf. A negative number has to be
// refused here, because LimitOf would otherwise treat it like zero.
absl::Status ValidateTimeLimit(int64_t seconds) {
  if (seconds >= 0 && seconds <= core::kMaxTimeLimit.count()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "invalid time limit ", seconds, " s: give a number of seconds up to ",
      core::kMaxTimeLimit.count(), " (30 days), or 0 for the daemon's default"));
}

// The job id a log file belongs to ("jabc.log", "jabc.setup.log"), or
// empty for other files.
std::string LogFileOwner(absl::string_view name) {
  // The suffixes come off from the end: "jabc.setup.log" becomes "jabc.setup" and then "jabc",
  // while "jabc.log" has no ".setup" to lose.
  if (!absl::ConsumeSuffix(&name, ".log")) return "";
  absl::ConsumeSuffix(&name, ".setup");
  // PruneOldJobs deletes files on the strength of this answer, so a name must look like one from
  // NewJobId: "notes.log", "j.log" and "j-1.log" all give an empty owner and are left alone.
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
    // With download_to "out" and id "jabc" the job downloads to "out/jabc". The flag is cleared
    // with it, so that passing the copy through here again would not add the id twice.
    to_run.download_to = (std::filesystem::path(to_run.download_to) / id).string();
    to_run.download_into_job_dir = false;
  }
  return to_run;
}

}  // namespace

// The id becomes part of file names and of the launch token. LogFileOwner accepts only a "j"
// followed by letters and digits, so a change of alphabet here must be matched there.
std::string NewJobId() {
  return absl::StrCat("j", RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
}

// LogFileOwner takes this name and the set-up log's apart again. Change the suffixes in all three
// places, or pruning no longer recognises the files.
std::string JobLogPath(const std::string& logs_dir, const std::string& id) {
  return absl::StrCat(logs_dir, "/", id, ".log");
}

std::string SetupLogPath(const std::string& logs_dir, const std::string& id) {
  return absl::StrCat(logs_dir, "/", id, ".setup.log");
}

// Everything but the script's own run shares channel 1. The number indexes paths_ and logs_ in
// LedgerEvents and kept_output in Resume, so all of them must keep the same order.
int LogChannel(core::Phase phase) {
  return phase == core::Phase::kRunning ? 0 : 1;
}

// The callback runs with poll_mu held, so ForgetClient cannot return while a poll is under way.
// With no callback set the client counts as present.
bool JobManager::JobHandle::ClientGone() {
  absl::MutexLock lock(&poll_mu);
  return client_gone && client_gone();
}

// Called before the caller hears that the job ended. Watchdog may still hold a copy of the handle,
// and after this it can no longer call into state that the caller is about to drop.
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
  // Started in the body, after the initialisers, because the thread uses options_ and mu_ straight
  // away.
  watchdog_ = std::thread([this] { Watchdog(); });
}

// The order matters: Shutdown with no grace sends the cancellations, stop_threads_ lets the idle
// workers and the watchdog leave, and only then are the threads joined. Busy workers first finish
// ending their jobs.
JobManager::~JobManager() {
  // Jobs still active run on the workers, which are joined below: they end
  // once their jobs have.
  Shutdown(std::chrono::milliseconds(0));
  {
    absl::MutexLock lock(&mu_);
    stop_threads_ = true;
  }
  ready_cv_.SignalAll();
  std::vector<std::thread> threads;
  {
    // The flag and the swap share one critical section: a worker that releases its job may still
    // call AddWorkers, and a thread added after the swap would not be joined. The joins happen
    // without threads_mu_, which such a worker needs.
    absl::MutexLock lock(&threads_mu_);
    threads_closed_ = true;
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (reconciler_.joinable()) reconciler_.join();
  watchdog_.join();
}

// Long clean-up work asks this between steps. It takes mu_, so it must not be called with mu_
// held.
bool JobManager::Stopping() const {
  absl::MutexLock lock(&mu_);
  return shutting_down_ || stop_threads_;
}

// At least one slot, so that a max_jobs of zero or less cannot stop the queue for good.
int JobManager::Slots() const { return std::max(1, options_.max_jobs); }

// Each round sorts the started jobs into overdue and watched under mu_, then acts on copies once
// mu_ is free. The shared handle in each copy stays valid even if the job ends in between. A
// deadline is noticed at the first round after it passes, so about one watch_interval late at
// worst when the rounds themselves are quick.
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
      // Only jobs holding a slot: a waiting job has no deadline yet, and
      // its caller cancels it when it goes.
      for (const std::string& id : started_) {
        // An id in started_ is in active_ too: GrantSlotsLocked adds it there only for an active
        // job, and Release erases both under one lock.
        Active& job = active_.at(id);
        if (job.stopping) continue;
        // Read afresh each round, because StartAttemptClock moves the deadline when a retry
        // begins. Once stopping is set below, that method refuses another attempt.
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
      // The DEADLINE_EXCEEDED code is what FinalState turns into kTimedOut; another code would
      // record the job as cancelled.
      d.handle->cancel.Cancel(absl::DeadlineExceededError(absl::StrCat(
          "the job exceeded its time limit of ", FormatLimit(d.limit))));
    }
    for (const Due& d : watched) {
      if (!d.handle->ClientGone()) continue;
      // The job may have ended since it was copied. CancelActive then finds nothing and returns
      // nullopt, and no misleading line is logged.
      if (CancelActive(d.id, absl::CancelledError("cancelled by the client"))
              .has_value()) {
        LogLine(absl::StrCat("job ", d.id, ": the client went away; cancelling it"));
      }
    }
  }
}

// Takes a batch whole or not at all: room for every job is checked before the first one is
// inserted. admitting_ holds the places of jobs that are accepted but not yet queued, so that
// submitters on different threads cannot pass the cap together. With a cap of 10, 6 queued, 2
// being admitted and 1 held for spend, waiting is 9: one more job fits, an array of two does not.
// Each place taken here must be given back by Enqueue or ForgetUnstarted.
absl::Status JobManager::Admit(std::vector<std::pair<std::string, Active>> jobs) {
  absl::MutexLock lock(&mu_);
  // Shutdown sets this flag and walks active_ under the same lock, so a job is either refused here
  // or seen by that walk.
  if (shutting_down_) return absl::UnavailableError("the daemon is shutting down");
  const size_t waiting = queue_.size() + static_cast<size_t>(admitting_) +
                         (held_for_spend_.has_value() ? 1 : 0);
  // Clamped before the cast: a negative max_queued would become a huge unsigned cap.
  const size_t cap = static_cast<size_t>(std::max(0, options_.max_queued));
  if (waiting + jobs.size() > cap) {
    if (jobs.size() == 1) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "the daemon has ", waiting, " jobs waiting to start, as many as it "
          "queues (--max-queued ", options_.max_queued, "); submit this one once "
          "some have started, or cancel some"));
    }
    return absl::ResourceExhaustedError(absl::StrCat(
        "the daemon has ", waiting, " jobs waiting to start and queues at most ",
        options_.max_queued, " (--max-queued): there is room for ",
        cap > waiting ? cap - waiting : 0, " more, not for all ", jobs.size(),
        " tasks of this array; submit it once some have started, or with fewer tasks"));
  }
  for (auto& [id, job] : jobs) {
    // A job without a group forms one of its own, so that queue_ has a group to count for every
    // job.
    if (job.group.empty()) job.group = id;
    active_.emplace(id, std::move(job));
    ++admitting_;
  }
  return absl::OkStatus();
}

// Brings an admitted job to one of three ends: a slot at once, a place in the queue after its
// stream was told, or the end of a cancelled job. mu_ is released while the stream is told, so
// stopping is read again afterwards. Until the job is kWaiting its entry in active_ belongs to
// this thread: cancels and Shutdown only mark it.
void JobManager::Enqueue(const std::string& id, std::unique_ptr<Pending> pending) {
  // Read first, because pending is moved into active_ below.
  core::JobEvents* stream = pending->options.stream;
  std::optional<int> ahead;  // set when the job waits
  std::string spend_hold;    // why, beyond a slot, it waits
  bool cancelled;
  int add_workers = 0;
  {
    absl::MutexLock lock(&mu_);
    Active& job = active_.at(id);
    job.pending = std::move(pending);
    cancelled = job.stopping;
    // Each test stands for somebody who is ahead: a queued job that could start, one whose Queued
    // event is still being sent, or one held for spend. Without the announcing_ test a newcomer
    // could pass a job that has just been told its place.
    if (!cancelled && !queue_.HasStartable() && announcing_ == 0 &&
        !held_for_spend_.has_value() && static_cast<int>(started_.size()) < Slots() &&
        SpendAllowsLocked(job.hourly_usd)) {
      // A free slot and nobody ahead: it starts without waiting (unless its
      // group is at its cap).
      --admitting_;
      // The place moves from admitting_ to queue_ within one lock, so Admit's count of waiting
      // jobs neither dips nor counts this one twice.
      queue_.Push(id, job.group, job.group_cap);
      job.stage = Stage::kWaiting;
      add_workers = GrantSlotsLocked();
    } else if (!cancelled) {
      // It waits. Its stream hears so before any worker can start it, so
      // that the Queued event always comes before the job's phases.
      ahead = static_cast<int>(queue_.size()) + announcing_ +
              (held_for_spend_.has_value() ? 1 : 0);
      spend_hold = SpendHoldLocked(job.hourly_usd);
      // While this is above zero, later submitters count the job as ahead of them and cannot take
      // the direct path above.
      ++announcing_;
      job.stage = Stage::kAnnouncing;
    }
  }
  if (ahead.has_value()) {
    if (stream != nullptr) {
      stream->Queued(*ahead, Slots());
      if (!spend_hold.empty()) stream->Notice(spend_hold);
    }
    absl::MutexLock lock(&mu_);
    Active& job = active_.at(id);
    --announcing_;
    // A cancel or Shutdown may have marked the job while mu_ was free. Pushing it regardless would
    // start a job whose canceller was told that this thread would end it.
    cancelled = job.stopping;
    if (!cancelled) {
      --admitting_;
      queue_.Push(id, job.group, job.group_cap);
      job.stage = Stage::kWaiting;
      add_workers = GrantSlotsLocked();
    }
  }
  if (cancelled) {
    // Cancelled while it was recorded or announced: it ends as a waiting
    // job that is cancelled does.
    std::unique_ptr<Pending> taken;
    std::shared_ptr<JobHandle> handle;
    {
      absl::MutexLock lock(&mu_);
      // The lookup needs no test for end(): before kWaiting no other thread erases the entry.
      auto it = active_.find(id);
      taken = std::move(it->second.pending);
      handle = it->second.handle;
      active_.erase(it);
      --admitting_;
      // Raised in the same lock that drops the job from active_, so that Shutdown does not find
      // the manager idle before on_done has returned.
      ++ending_;
    }
    handle->ForgetClient();
    const absl::Status reason = handle->cancel.Reason();
    // A canceller sets stopping under mu_ and hands the reason to the token only after letting go,
    // so the reason can still be OK here. The fallback keeps the job from ending with an OK
    // status.
    EndUnstarted(id, *taken, reason.ok() ? absl::CancelledError("cancelled") : reason);
    EndingDone();
    return;
  }
  AddWorkers(add_workers);
}

bool JobManager::SpendAllowsLocked(double hourly_usd) const {
  // When nothing runs any price may start, or a job dearer than the cap would block the queue for
  // good. With a cap of 3.00 and 2.00 running, a node at 1.00 passes and one at 1.01 waits.
  if (options_.max_hourly_spend <= 0 || started_.empty()) return true;
  // A rounding hair over the cap is not over it.
  return running_spend_ + hourly_usd <= options_.max_hourly_spend * (1 + 1e-9);
}

std::string JobManager::SpendHoldLocked(double hourly_usd) const {
  if (SpendAllowsLocked(hourly_usd)) return "";
  return absl::StrCat("waiting for spend: the running nodes cost ",
                      core::FormatUSD(running_spend_), "/hour, and this one's ",
                      core::FormatUSD(hourly_usd), "/hour would pass --max-hourly-spend ",
                      core::FormatUSD(options_.max_hourly_spend),
                      "; it starts when others end");
}

// Empty as well for a job that is unknown, still being announced, or past the queue. A job that
// waits only for a slot gets no reason either, because the spend test passes for it.
std::string JobManager::WaitReason(const std::string& job_id) const {
  if (options_.max_hourly_spend <= 0) return "";
  absl::MutexLock lock(&mu_);
  auto it = active_.find(job_id);
  if (it == active_.end() || it->second.stage != Stage::kWaiting) return "";
  // The held job, or one that would be held were it first.
  return SpendHoldLocked(it->second.hourly_usd);
}

// Needs mu_ held. Hands free slots to jobs in queue order until slots, startable jobs or spend run
// out, and returns how many threads the caller must start with AddWorkers after releasing mu_. It
// runs whenever a job is queued or a slot falls free, so nothing has to poll for room.
int JobManager::GrantSlotsLocked() {
  int granted = 0;
  while (static_cast<int>(started_.size()) < Slots()) {
    std::optional<std::string> next;
    // The held job was already popped from the queue, so it is tried before anything else is taken
    // out; pushing it back would cost it its place.
    if (held_for_spend_.has_value()) {
      next = std::exchange(held_for_spend_, std::nullopt);
    } else {
      next = queue_.PopNext();
    }
    if (!next.has_value()) break;
    Active& job = active_.at(*next);
    if (!SpendAllowsLocked(job.hourly_usd)) {
      // It keeps its place at the head: the jobs behind it wait too, so
      // that a costly job is not passed by cheaper ones for ever.
      held_for_spend_ = std::move(next);
      break;
    }
    // The price is reserved at the grant, not at the launch, so the next turn of the loop already
    // sees it. With a cap of 3.00 and two jobs at 2.00, the first starts and the second is held.
    running_spend_ += job.hourly_usd;
    job.stage = Stage::kReady;
    // The time limit runs from the grant of the slot, so time spent in the queue does not count
    // against it.
    job.deadline = Clock::now() + job.limit;
    started_.insert(*next);
    ready_.push_back(*std::move(next));
    ++granted;
  }
  if (granted > 0) ready_cv_.SignalAll();
  // A worker for each ready job that no idle worker takes.
  const int wanted = static_cast<int>(ready_.size()) - idle_workers_;
  // With 3 ready jobs, 1 idle worker, 2 workers in all and 4 slots, wanted is 2 and two are added.
  // A negative wanted gives 0. Both counters rise now, before the threads exist, so that another
  // call in the meantime does not ask for the same workers again.
  const int add = std::max(0, std::min(wanted, Slots() - workers_));
  workers_ += add;
  idle_workers_ += add;
  return add;
}

void JobManager::AddWorkers(int count) {
  if (count <= 0) return;
  absl::MutexLock lock(&threads_mu_);
  // The destructor has already taken the list of threads to join, so none may be added.
  if (threads_closed_) return;
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
}

// A worker's whole life: take a ready job, run it, free its slot, tell its caller. ForgetClient
// comes before on_done, so that the client is no longer polled once its caller has heard. Release
// may grant the slot to another job, which this worker or a new one picks up.
void JobManager::Work() {
  while (std::optional<Taken> taken = TakeReady()) {
    const LaunchOutcome outcome = RunStarted(*taken->pending, *taken->handle);
    taken->handle->ForgetClient();
    AddWorkers(Release(taken->id));
    // The slot is free and the job gone from the maps before its caller
    // hears that it ended.
    if (taken->pending->options.on_done) taken->pending->options.on_done(outcome);
    EndingDone();
  }
}

std::optional<JobManager::Taken> JobManager::TakeReady() {
  absl::MutexLock lock(&mu_);
  // Counted idle from when it was decided on, or since its last job.
  while (ready_.empty() && !stop_threads_) ready_cv_.Wait(&mu_);
  --idle_workers_;
  // Tested after the wait instead of stop_threads_: a worker leaves only when ready_ is empty, so
  // jobs that already hold a slot are still taken and ended while the manager stops.
  if (ready_.empty()) {
    --workers_;
    return std::nullopt;
  }
  Taken taken;
  taken.id = std::move(ready_.front());
  ready_.pop_front();
  Active& job = active_.at(taken.id);
  job.stage = Stage::kRunning;
  // Only the pending part leaves the map. The entry itself stays until Release, so that cancels
  // and the watchdog can still reach the job's handle.
  taken.pending = std::move(job.pending);
  taken.handle = job.handle;
  return taken;
}

// Gives back the slot, the group's place and the spend in one lock, and grants the slot again
// before letting go. The worker counts as idle first: with one slot and one worker, the next job
// then finds an idle worker and no new thread is asked for.
int JobManager::Release(const std::string& id) {
  absl::MutexLock lock(&mu_);
  ++idle_workers_;
  auto it = active_.find(id);
  // Adding and subtracting doubles can leave the sum a hair below zero, hence the clamp. The price
  // and the group are read before the erase destroys the entry.
  running_spend_ = std::max(0.0, running_spend_ - it->second.hourly_usd);
  queue_.Ended(it->second.group);
  active_.erase(it);
  started_.erase(id);
  if (started_.empty()) running_spend_ = 0;  // no drift once nothing runs
  ++ending_;
  return GrantSlotsLocked();
}

// The second half of a job's end, called once its on_done has returned. Each path that raised
// ending_ must come here exactly once, or Shutdown waits out its whole grace.
void JobManager::EndingDone() {
  absl::MutexLock lock(&mu_);
  --ending_;
}

// Gives back the place that Admit reserved when the job's record could not be written. It is for
// use before Enqueue only: after that admitting_ no longer counts the job.
void JobManager::ForgetUnstarted(const std::string& id) {
  absl::MutexLock lock(&mu_);
  if (active_.erase(id) > 0) --admitting_;
}

// Marks the job under mu_ and settles who ends it: this thread for a waiting job, the submitter
// for one being recorded or announced, the worker for one that holds a slot. The token is
// cancelled with mu_ free, since its callbacks may take time or other locks. An id that is not
// active gives nullopt.
std::optional<CancelOutcome> JobManager::CancelActive(const std::string& id,
                                                      const absl::Status& reason) {
  std::shared_ptr<JobHandle> handle;
  std::unique_ptr<Pending> waiting;
  CancelOutcome outcome = CancelOutcome::kWasRunning;
  {
    absl::MutexLock lock(&mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return std::nullopt;
    Active& job = it->second;
    const bool was_stopping = job.stopping;
    job.stopping = true;
    handle = job.handle;
    switch (job.stage) {
      case Stage::kWaiting:
        // It leaves the queue now; nothing was started for it.
        if (held_for_spend_ == id) {
          // The queue counted it as started when it handed it out.
          held_for_spend_.reset();
          queue_.Ended(id);
        } else {
          queue_.Remove(id);
        }
        // Moved out before the erase destroys the entry; it is needed below to tell the stream and
        // the caller.
        waiting = std::move(job.pending);
        active_.erase(it);
        ++ending_;
        outcome = CancelOutcome::kWasQueued;
        break;
      case Stage::kRecording:
      case Stage::kAnnouncing:
        // Its submitter ends it as it would have queued it.
        outcome = CancelOutcome::kWasQueued;
        break;
      case Stage::kReady:
      case Stage::kRunning:
        outcome = CancelOutcome::kWasRunning;
        break;
    }
    // An earlier cancel has already supplied the reason, and a second one must not replace it. A
    // job this call took off the queue still has to be ended, so it goes on.
    if (was_stopping && waiting == nullptr) return outcome;
  }
  // The reason is kept on the token either way: the job ends with it.
  handle->cancel.Cancel(reason);
  if (waiting != nullptr) {
    handle->ForgetClient();
    // The stream and on_done are called on the cancelling thread, which may be the watchdog's,
    // with mu_ released.
    EndUnstarted(id, *waiting, reason);
    EndingDone();
  }
  return outcome;
}

// Validates, prices, admits, records and queues the job, in that order, so that a refusal before
// RecordJob leaves no row in the ledger. It returns without waiting for the job, whose end comes
// through on_done. When this returns an error, on_done is not called.
absl::StatusOr<std::string> JobManager::Submit(const core::Job& job,
                                               LaunchOptions options) {
  if (absl::Status s = ValidateTimeLimit(options.max_duration_seconds); !s.ok()) {
    return s;
  }
  if (absl::Status valid = core::ValidateJob(job); !valid.ok()) return valid;
  if (options.detached && !backend_->CanDetach()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--detach needs a back end whose jobs run on without the daemon (--backend "
        "batch); on the ", backend_->Name(), " back end a job ends when the daemon stops"));
  }
  if (options.detached && job.retries.max > 0) {
    return absl::InvalidArgumentError(
        "a detached job cannot have --retries: a daemon that takes it up again could not "
        "run it again; run it without --detach, or without --retries");
  }

  // Priced before anything is recorded: a job --max-cost cannot bound is
  // refused here.
  absl::StatusOr<CostPlan> cost =
      PlanCost(*backend_, job, LimitOf(options), options.max_duration_seconds > 0,
               options_.max_hourly_spend);
  if (!cost.ok()) return cost.status();
  // Written into the options so that everything later takes it for a limit the job gave itself:
  // LimitOf returns it, and RunStarted lets it bound all attempts together, so that retries cannot
  // each spend the whole budget.
  if (cost->limit.has_value()) options.max_duration_seconds = cost->limit->count();

  const std::string id = NewJobId();
  Active active = NewActive(options);
  active.hourly_usd = cost->hourly_usd;
  // The limit and the handle are copied out because active is moved away just below, and both are
  // needed after that.
  const std::chrono::seconds limit = active.limit;
  std::shared_ptr<JobHandle> handle = active.handle;
  std::vector<std::pair<std::string, Active>> admit;
  admit.emplace_back(id, std::move(active));
  if (absl::Status admitted = Admit(std::move(admit)); !admitted.ok()) return admitted;
  absl::StatusOr<core::JobRecord> record = RecordJob(id, job, limit);
  // Without a row the job must not run. The client callback is dropped and the reserved place
  // given back before the error is returned.
  if (!record.ok()) {
    handle->ForgetClient();
    ForgetUnstarted(id);
    return record.status();
  }
  // Comes after the row exists and before Enqueue, so the caller knows the id before its stream
  // gets the notice, the Queued event or a phase.
  if (options.on_accepted) options.on_accepted(id);
  if (!cost->notice.empty()) {
    LogLine(absl::StrCat("job ", id, ": ", cost->notice));
    if (options.stream != nullptr) options.stream->Notice(cost->notice);
  }
  auto pending = std::make_unique<Pending>();
  pending->job = JobToRun(job, id);
  pending->options = std::move(options);
  pending->record = *std::move(record);
  Enqueue(id, std::move(pending));
  // The job may already have started or even ended, as Enqueue can hand it to a worker at once.
  return id;
}

// Submit made to wait. The wrapper captures this frame's locals by reference, which holds because
// the frame lasts until the notification fires, or until Submit fails and the wrapper is not
// called.
absl::StatusOr<LaunchOutcome> JobManager::Launch(const core::Job& job,
                                                 LaunchOptions options) {
  absl::Notification ended;
  LaunchOutcome outcome;
  std::function<void(const LaunchOutcome&)> also = std::move(options.on_done);
  options.on_done = [&](const LaunchOutcome& o) {
    outcome = o;
    if (also) also(o);
    // Comes last: once notified, the waiting thread may return and take outcome and also with it.
    ended.Notify();
  };
  absl::StatusOr<std::string> id = Submit(job, std::move(options));
  // A refused job never calls on_done, so waiting for it here would not end.
  if (!id.ok()) return id.status();
  ended.WaitForNotification();
  return outcome;
}

JobManager::Active JobManager::NewActive(const LaunchOptions& options) const {
  Active active;
  active.handle = std::make_shared<JobHandle>();
  active.handle->detached = options.detached;
  // A detached job gets no callback, so the watchdog's poll does not cancel it when its caller
  // goes away.
  if (!options.detached) {
    absl::MutexLock lock(&active.handle->poll_mu);
    active.handle->client_gone = options.client_gone;
  }
  active.limit = LimitOf(options);
  return active;
}

// A positive option is used as it stands, having passed ValidateTimeLimit or come from the budget.
// Zero gives the daemon's default, cut to kMaxTimeLimit because that default has not been through
// the same check.
std::chrono::seconds JobManager::LimitOf(const LaunchOptions& options) const {
  return options.max_duration_seconds > 0 ? std::chrono::seconds(options.max_duration_seconds)
                                          : std::min(options_.max_duration, core::kMaxTimeLimit);
}

core::JobRecord JobManager::NewRecord(const std::string& id, const core::Job& job,
                                     std::chrono::seconds limit) const {
  core::JobRecord record;
  record.id = id;
  record.state = core::JobState::kQueued;
  record.backend = backend_->Name();
  record.script = job.script;
  record.python_version = job.python_version;
  record.packages = job.python_dependencies;
  record.max_duration_seconds = limit.count();
  // Retries come on top of the first run: a maximum of 2 makes 3 attempts.
  record.most_attempts = job.retries.max + 1;
  // Chosen before anything is launched and stored with the row, so that a launch whose answer is
  // lost can be looked up by it. Later attempts add to it, as in "-a2" for the second.
  record.client_token = absl::StrCat("tavrin-", id, "-", RandomHex(8));
  record.log_path = JobLogPath(logs_dir_, id);
  record.created_ms = core::NowUnixMs();
  return record;
}

absl::StatusOr<core::JobRecord> JobManager::RecordJob(const std::string& id,
                                                      const core::Job& job,
                                                      std::chrono::seconds limit) {
  core::JobRecord record = NewRecord(id, job, limit);
  if (absl::Status s = ledger_->CreateJob(record); !s.ok()) return s;
  LogLine(absl::StrCat("job ", id, ": accepted: ", job.script, " with Python ",
                       job.python_version, " on ", backend_->Name()));
  return record;
}

// Ends a job that no worker has taken. The reason goes in twice: reworded as the status that the
// user sees, and unchanged as the stop reason from which FinalState picks the state. on_done comes
// last, after the ledger write was tried.
void JobManager::EndUnstarted(const std::string& id, Pending& pending,
                              const absl::Status& reason) {
  const LaunchOutcome outcome = EndBeforeRun(
      pending,
      absl::Status(reason.code(), absl::StrCat(reason.message(),
                                               " (while queued; nothing was launched)")),
      reason);
  if (pending.options.on_done) pending.options.on_done(outcome);
}

// Shared by jobs ended in the queue and by those stopped at the start of RunStarted. No back end
// runs for them, so the stream's Finished event is sent from here. on_done is left to the caller:
// EndUnstarted calls it itself, while for RunStarted it is up to Work, after the slot is free.
LaunchOutcome JobManager::EndBeforeRun(Pending& pending, const absl::Status& status,
                                       const absl::Status& stop_reason) {
  LaunchOutcome outcome;
  outcome.job_id = pending.record.id;
  outcome.result.status = status;
  if (pending.options.stream != nullptr) pending.options.stream->Finished(outcome.result);
  outcome.state = RecordEnd(pending.record.id, outcome.result, stop_reason);
  return outcome;
}

// Runs on a worker, without mu_. The checks that can end the job with nothing launched come first,
// and only then does the ledger say kRunning. Releasing the slot and calling on_done are left to
// Work, whatever this returns.
LaunchOutcome JobManager::RunStarted(Pending& pending, JobHandle& handle) {
  const core::JobRecord& record = pending.record;
  const std::string& id = record.id;
  const LaunchOptions& options = pending.options;
  // The caller may have gone while the job waited.
  if (handle.ClientGone()) {
    (void)CancelActive(id, absl::CancelledError("cancelled by the client"));
  }
  // A cancel that comes between the grant and this point reaches the job only through its token,
  // so it is tested before anything is launched.
  if (handle.cancel.IsCancelled()) {
    const absl::Status reason = handle.cancel.Reason();
    return EndBeforeRun(
        pending,
        absl::Status(reason.code(), absl::StrCat(reason.message(), " (before it started; "
                                                                   "nothing was launched)")),
        reason);
  }
  if (options_.descriptors_per_job > 0) {
    if (absl::Status free = CheckDescriptorsFree(options_.descriptors_per_job);
        !free.ok()) {
      // The OK stop reason says that nobody asked for a stop, so FinalState records kError instead
      // of kCancelled.
      return EndBeforeRun(pending, free, absl::OkStatus());
    }
  }
  // A failed write is logged and the job still runs; RecordEnd writes its final state later.
  if (absl::Status s = ledger_->SetState(id, core::JobState::kRunning); !s.ok()) {
    LogLine(absl::StrCat("job ", id, ": ", s.message()));
  }
  LogLine(absl::StrCat("job ", id, ": starting"));
  if (options.on_started) options.on_started();
  // The ledger's sink comes first: a stream gets output only once the log
  // files hold it (see LaunchOptions::stream).
  LedgerEvents ledger_events(ledger_, id, record.log_path, SetupLogPath(logs_dir_, id));
  core::StdioEvents stdio;
  std::vector<core::JobEvents*> sinks = {&ledger_events};
  if (options_.echo_to_stdio) sinks.push_back(&stdio);
  if (options.stream != nullptr) sinks.push_back(options.stream);
  core::TeeEvents events(sinks);
  // Holds ledger_events by reference, so the hook must not be called after this method returns.
  RecordLaunchHook record_launch = [&ledger_events](const core::NodePlace& place,
                                                   const std::string& token) {
    return ledger_events.RecordLaunch(place, token);
  };
  core::JobResult result;
  // A job taken up again skips RunAttempts: it is already at work, and Submit refuses detached
  // jobs that ask for retries.
  if (pending.resume.has_value()) {
    core::JobContext context = MakeContext(pending.job, record, events, record_launch);
    context.detached = true;
    context.release = &release_;
    result = backend_->ResumeWholeJob(*pending.resume, context, &handle.cancel);
  } else {
    // The last argument says whether the limit bounds all attempts. With a limit of 3600 s from
    // the job or its budget, an attempt that ends after 1000 s leaves 2600 s for the next. Under
    // the daemon's default each attempt gets the full limit anew.
    result = RunAttempts(pending.job, record, handle, events, record_launch,
                         options.max_duration_seconds > 0);
  }
  if (result.left_running) {
    // Let go as the daemon stops: the ledger keeps it running, and the
    // next start takes it up again.
    LogLine(absl::StrCat("job ", id, ": ", result.status.message()));
    LaunchOutcome outcome;
    outcome.job_id = id;
    outcome.state = core::JobState::kRunning;
    outcome.result = std::move(result);
    return outcome;
  }
  // Read before the clean-up below, so that a cancel arriving during it does not change how the
  // finished run is recorded.
  const absl::Status stop_reason = handle.cancel.Reason();
  SettleUnclearLaunch(id);
  LaunchOutcome outcome;
  outcome.job_id = id;
  outcome.state = RecordEnd(id, result, stop_reason);
  outcome.result = std::move(result);
  return outcome;
}

core::JobContext JobManager::MakeContext(const core::Job& job,
                                         const core::JobRecord& record,
                                         core::JobEvents& events,
                                         RecordLaunchHook record_launch) {
  core::JobContext context;
  context.job_id = record.id;
  context.job = job;
  // The back end sees the set-up the job will get, default or its own.
  const core::SetupTool tool = job.setup_tool.value_or(options_.setup.tool);
  // The chosen tool is written to the job and to the set-up options alike, so the back end finds
  // the same answer in both.
  context.job.setup_tool = tool;
  context.setup = options_.setup;
  context.setup.tool = tool;
  context.setup.at_boot = job.setup_at_boot.value_or(options_.setup.at_boot);
  // Taken from the record, not from the launch options: RunAttempts lowers it there to the time
  // left for the attempt.
  context.setup.time_limit = std::chrono::seconds(record.max_duration_seconds);
  context.client_token = record.client_token;
  context.events = &events;
  context.time_limit = std::chrono::seconds(record.max_duration_seconds);
  context.record_launch = std::move(record_launch);
  return context;
}

// Runs a single attempt, either handed whole to the back end or as Prepare followed by RunJob.
// RunAttempts calls it once per attempt with an adjusted job and record.
core::JobResult JobManager::RunOnBackend(const core::Job& job,
                                         const core::JobRecord& record,
                                         JobHandle& handle, core::JobEvents& events,
                                         RecordLaunchHook record_launch) {
  core::JobContext context = MakeContext(job, record, events, std::move(record_launch));
  context.detached = handle.detached;
  // Only a detached job gets this token. Shutdown cancels it to let such jobs go, without
  // cancelling the jobs themselves.
  if (handle.detached) context.release = &release_;
  if (backend_->RunsWholeJobs()) return backend_->RunWholeJob(context, &handle.cancel);
  core::JobResult result;
  absl::StatusOr<core::NodeSet> nodes = backend_->Prepare(context);
  if (!nodes.ok()) {
    result.status = absl::Status(
        nodes.status().code(),
        absl::StrCat("preparing the workstation: ", nodes.status().message()));
    // RunJob is not reached on this path, so the end is told from here. When the job has retries,
    // AttemptEvents holds it back until the last attempt.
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
  // The row is read again because LedgerEvents changed it during the run. Any other node state, or
  // a row that cannot be read, leaves nothing to do here.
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

// Writes the job's final row and its closing log line. The state returned is the one worked out
// here even when the ledger write fails, so the caller's outcome does not depend on it.
core::JobState JobManager::RecordEnd(const std::string& id, const core::JobResult& result,
                                     const absl::Status& stop_reason) {
  core::JobOutcome ended;
  ended.state = FinalState(result, stop_reason);
  // Left unset when the script did not run, so that a job refused or cancelled early shows no exit
  // code.
  if (result.script_ran) ended.exit_code = result.exit.ShellCode();
  ended.signal = result.exit.signal;
  ended.error = std::string(result.status.message());
  ended.finished_ms = core::NowUnixMs();
  ended.ended_by = std::string(core::NodeEnderName(result.ended_by));
  ended.hourly_usd = result.hourly_usd;
  ended.cost_usd = result.cost_usd;
  absl::Status finished = ledger_->Finish(id, ended);
  if (!finished.ok()) LogLine(finished.message());
  LogLine(absl::StrCat("job ", id, ": ", core::JobStateName(ended.state),
                       result.script_ran
                           ? absl::StrCat(" (", result.exit.ToString(), ")")
                           : "",
                       result.status.ok() ? ""
                                          : absl::StrCat(": ", result.status.message())));
  return ended.state;
}

// Asks the running jobs first and the ledger second. An id found only in the ledger, including a
// job that ended between the two lookups, counts as already ended; an unknown id returns the
// ledger's error.
absl::StatusOr<CancelOutcome> JobManager::Cancel(const std::string& job_id,
                                                 const absl::Status& reason) {
  if (std::optional<CancelOutcome> stopped = CancelActive(job_id, reason);
      stopped.has_value()) {
    return *stopped;
  }
  absl::StatusOr<core::JobRecord> record = ledger_->Get(job_id);
  if (!record.ok()) return record.status();
  return CancelOutcome::kAlreadyEnded;
}

// Wider than its name: true for jobs still waiting or being recorded, and for arrays. Clean-up and
// pruning use it to keep their hands off whatever this daemon still manages.
bool JobManager::IsRunning(const std::string& job_id) const {
  absl::MutexLock lock(&mu_);
  return active_.count(job_id) > 0 || arrays_.count(job_id) > 0;
}

// Refuses new jobs, cancels the active ones and waits up to `grace` for them to end. It returns
// how many were still active or had callers yet to hear. Detached jobs that are let go count too
// until their workers release them.
size_t JobManager::Shutdown(std::chrono::milliseconds grace) {
  const absl::Status reason = absl::UnavailableError("the daemon is shutting down");
  std::vector<std::shared_ptr<JobHandle>> handles;
  std::vector<std::pair<std::string, std::unique_ptr<Pending>>> waiting;
  size_t let_go = 0;
  {
    absl::MutexLock lock(&mu_);
    shutting_down_ = true;
    for (auto it = active_.begin(); it != active_.end();) {
      Active& job = it->second;
      // A detached job at work is let go (release_ below), not stopped; one
      // taken up again is let go wherever it is (it may still wait for a
      // slot): its Batch job runs on either way.
      if (job.handle->detached &&
          (job.stage == Stage::kRunning || job.handle->resumed)) {
        ++let_go;
        ++it;
        continue;
      }
      job.stopping = true;
      handles.push_back(job.handle);
      if (job.stage == Stage::kWaiting) {
        if (held_for_spend_ == it->first) {
          held_for_spend_.reset();
          queue_.Ended(it->first);
        }
        queue_.Remove(it->first);
        waiting.emplace_back(it->first, std::move(job.pending));
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& handle : handles) handle->cancel.Cancel(reason);
  // One token serves all detached jobs. A run that comes back with left_running is kept as
  // kRunning by RunStarted, for the next start to take up.
  release_.Cancel(reason);
  if (let_go > 0) {
    LogLine(absl::StrCat("letting ", let_go, " detached job(s) run on; the next start "
                         "follows them again"));
  }
  if (!waiting.empty()) {
    LogLine(absl::StrCat("ending ", waiting.size(), " queued job(s)"));
  }
  // These are not counted in ending_: this thread ends them itself before it begins to wait below.
  for (auto& [id, pending] : waiting) EndUnstarted(id, *pending, reason);
  // handles includes the queued jobs, so the difference is those held by a worker or a submitter:
  // 5 cancelled, of which 2 were queued, leaves 3 to wait for.
  if (handles.size() > waiting.size()) {
    LogLine(absl::StrCat("waiting for ", handles.size() - waiting.size(),
                         " job(s) to terminate their nodes"));
  }
  size_t left;
  {
    absl::MutexLock lock(&mu_);
    // A job is done once its caller has heard: a worker (or a cancel on
    // another thread) drops it from active_ before it calls on_done.
    auto idle = [this] {
      mu_.AssertReaderHeld();
      return active_.empty() && ending_ == 0;
    };
    mu_.AwaitWithTimeout(absl::Condition(&idle), absl::FromChrono(grace));
    left = active_.size() + static_cast<size_t>(ending_);
  }
  // The clean-up thread looks for the stop between nodes and between rounds, but a back end call
  // already under way is waited for, even past the grace.
  if (reconciler_.joinable()) reconciler_.join();
  return left;
}

// Sorts the jobs an earlier daemon left unfinished: those the back end can follow are resumed, the
// others are ended as interrupted. The returned rows are the nodes still to clean up.
// `finish_error` must point to an OK status; it receives the first failed write, while the loop
// goes on with the other rows.
absl::StatusOr<std::vector<core::JobRecord>> JobManager::TakeLeftovers(
    absl::Status* finish_error) {
  absl::StatusOr<std::vector<core::JobRecord>> leftovers =
      ledger_->NodesToReconcile();
  if (!leftovers.ok()) return leftovers.status();
  absl::StatusOr<std::vector<core::JobRecord>> unfinished = ledger_->UnfinishedJobs();
  if (!unfinished.ok()) return unfinished.status();
  std::set<std::string> resumed;
  for (const core::JobRecord& r : *unfinished) {
    // A job submitted to this daemon is unfinished in the ledger too, and must not be ended as
    // interrupted.
    if (IsRunning(r.id)) continue;
    if (r.state == core::JobState::kRunning && backend_->CanResume(r)) {
      absl::Status taken = Resume(r);
      if (taken.ok()) {
        resumed.insert(r.id);
        continue;
      }
      // Falls through on purpose: the job is recorded as interrupted, and its node stays among the
      // leftovers to be terminated.
      LogLine(absl::StrCat("job ", r.id, ": cannot follow it again: ", taken.message()));
    }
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
  // The list was read before any job was resumed. Leaving a resumed job in it would get the node
  // it runs on terminated.
  std::erase_if(*leftovers,
                [&resumed](const core::JobRecord& r) { return resumed.count(r.id) > 0; });
  if (absl::Status s = SettleLeftoverArrays(); !s.ok()) {
    LogLine(s.message());
    if (finish_error->ok()) *finish_error = s;
  }
  return leftovers;
}

// Joins Submit's path at Admit, so a resumed job takes a place in the queue and needs a slot like
// any other. No row is created: the earlier record is reused with its id and launch token. The
// options stay at their defaults, so there is no stream or on_done.
absl::Status JobManager::Resume(const core::JobRecord& record) {
  Active active = NewActive(LaunchOptions{.detached = true});
  active.handle->resumed = true;
  // A row without a limit keeps the default that NewActive has just set.
  if (record.max_duration_seconds > 0) {
    active.limit = std::chrono::seconds(record.max_duration_seconds);
  }
  std::vector<std::pair<std::string, Active>> admit;
  admit.emplace_back(record.id, std::move(active));
  if (absl::Status admitted = Admit(std::move(admit)); !admitted.ok()) return admitted;
  auto pending = std::make_unique<Pending>();
  pending->job.script = record.script;
  pending->job.python_version = record.python_version;
  pending->job.python_dependencies = record.packages;
  pending->record = record;
  core::ResumePoint from;
  from.record = record;
  // Output read again from the job's start is passed on from where its
  // logs end.
  const std::string logs[2] = {JobLogPath(logs_dir_, record.id),
                               SetupLogPath(logs_dir_, record.id)};
  for (int channel = 0; channel < 2; ++channel) {
    // Measured before Enqueue, because a worker may append to the same files once it has the job.
    // A log of 4096 bytes means that output read again is passed on from byte 4096.
    struct stat st;
    if (::stat(logs[channel].c_str(), &st) == 0) from.kept_output[channel] = st.st_size;
  }
  pending->resume = std::move(from);
  LogLine(absl::StrCat("job ", record.id, ": detached, and left running by an earlier "
                       "daemon; following ", record.instance_id.empty() ? "it"
                                                                        : record.instance_id,
                       " again"));
  Enqueue(record.id, std::move(pending));
  return absl::OkStatus();
}

// Does the whole clean-up on the calling thread and starts no sweep. Nodes are settled even if a
// ledger write failed before, and that earlier error is then the one returned.
absl::Status JobManager::Reconcile(UntrackedNodes untracked) {
  absl::Status finish_error;
  absl::StatusOr<std::vector<core::JobRecord>> leftovers = TakeLeftovers(&finish_error);
  if (!leftovers.ok()) return leftovers.status();
  absl::Status nodes =
      ReconcileNodes(*leftovers, CleanupScope::kRecordedAndTagged, untracked);
  return finish_error.ok() ? nodes : finish_error;
}

// Jobs of an earlier daemon are resumed or closed before this returns; only the slow work on nodes
// moves to the thread, which then stays on as the periodic sweep. finish_error is not used
// further, since TakeLeftovers has logged each failure.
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

// Destroys first and records second, so a failed destroy leaves the row as it was for another try.
// A row without an id becomes kTerminated with the first id found, or kNone when nothing was
// found; a row with an id becomes kTerminated.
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
  // Only logged: the node is gone either way, and that is what the caller asked.
  if (!recorded.ok()) LogLine(recorded.message());
  return gone;
}

absl::StatusOr<size_t> JobManager::PruneOldJobs() {
  // Retention is brought to milliseconds to match the clock: at 10,000,000 ms with one hour kept,
  // the cutoff is 6,400,000 ms.
  const int64_t cutoff_ms =
      core::NowUnixMs() -
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.retention).count();
  absl::StatusOr<std::vector<std::string>> pruned = ledger_->PruneFinished(cutoff_ms);
  if (!pruned.ok()) return pruned.status();
  // The rows are gone before the files. If an unlink fails or the daemon stops in between, the
  // scan below finds the orphaned logs on a later run.
  for (const std::string& id : *pruned) {
    ::unlink(JobLogPath(logs_dir_, id).c_str());
    ::unlink(SetupLogPath(logs_dir_, id).c_str());
  }
  // Log files as old whose job the ledger no longer has (a deletion that
  // failed earlier); a job the ledger still has keeps its logs.
  if (DIR* dir = ::opendir(logs_dir_.c_str())) {
    // Paths are collected and removed after closedir, so that the folder does not change while it
    // is being read.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
      const std::string owner = LogFileOwner(entry->d_name);
      if (owner.empty()) continue;
      const std::string path = absl::StrCat(logs_dir_, "/", entry->d_name);
      struct stat st;
      // lstat does not follow links, so a symbolic link fails the regular-file test and stays.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // st_mtime is in seconds, hence the factor, in 64 bits to avoid overflow. This cheap test
      // spares most recent files a ledger lookup.
      if (int64_t{st.st_mtime} * 1000 >= cutoff_ms || IsRunning(owner)) continue;
      // Only a clear "not found" allows the deletion. Any other error, such as a ledger that
      // cannot be read, keeps the file.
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

// Prunes once at the start, then wakes every sweep_interval to settle recorded nodes that no
// running job owns. Pruning is tested only on those wake-ups, so it can come up to a sweep later
// than prune_interval says. Setting either stop flag ends the wait early.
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
    // A failed read skips this round only; the next one asks again.
    if (!rows.ok()) continue;
    std::vector<core::JobRecord> settle;
    for (core::JobRecord& r : *rows) {
      // A running job's node is in use, and the job settles it itself.
      if (!IsRunning(r.id)) settle.push_back(std::move(r));
    }
    // Later rounds settle recorded nodes only. The listing of tagged nodes belongs to the first
    // clean-up after a start.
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

// Recorded nodes go first, because the ids they yield tell the tagged sweep what to skip. A stop
// in between leaves the listing out.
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

// Returns the instances already dealt with, so that the tagged sweep neither destroys nor reports
// them a second time.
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
    // Added before the result is looked at: a node that could not be terminated has had its error
    // noted and is not tried again in this pass.
    if (!r.instance_id.empty()) handled.insert(r.instance_id);
    if (!gone.ok()) {
      errors.Note(absl::Status(gone.status().code(),
                               absl::StrCat("job ", r.id, ": could not terminate node ",
                                            r.instance_id, ": ", gone.status().message())));
      continue;
    }
    // This also brings in nodes found by their launch token, whose ids the row did not have.
    handled.insert(gone->begin(), gone->end());
    LogLine(absl::StrCat("job ", r.id, ": ",
                         gone->empty() ? "no node was found"
                                       : absl::StrCat("terminated ", (*gone)[0])));
  }
  return handled;
}

// The answer says whether the node belongs to a job in the ledger, not whether it is gone: a
// failed termination is noted in `errors` and still returns true. False passes the node on to the
// check for untracked instances.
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
    // Written only when the row has no id or this very one. If the row names another instance, as
    // after a retry, its id is not overwritten by this node's.
    errors.Note(ledger_->SetInstance(job->id, node.instance_id, core::NodeState::kTerminated));
  }
  return true;
}

// Goes through the nodes tagged as this workstation's and narrows them down: those already
// handled, those of a job in the ledger and those whose instance id the ledger knows drop out.
// What remains is logged, and destroyed only if the caller chose kReap.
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
    // A ledger error counts as known. Termination cannot be undone, so a node is treated as
    // untracked only after a clear no.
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
