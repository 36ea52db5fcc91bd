// The daemon's job manager: gives each job an id and a ledger record before
// anything is launched, keeps it waiting in a queue while the daemon already
// runs as many jobs as it may, runs it through the back end with the
// daemon's own output, the job's log files and any caller stream as sinks,
// enforces the per-job time limit, cancels jobs on request or when their
// caller goes away, prunes old jobs, and at start-up destroys nodes that an
// earlier run left behind.
//
// A waiting job is a record in the queue: it holds no thread and no
// descriptor. Jobs run on the manager's own worker threads, one per running
// job, at most max_jobs of them; a worker that finds nothing to run sleeps
// until a job gets a slot.
//
// Locking: the manager's mutex guards only its own maps, queue and counts.
// Nothing runs under it that could wait on anything else: no callbacks
// (client checks, cancel callbacks, event sinks), no ledger or file I/O, no
// logging.
#ifndef TAVRIN_JOBS_JOB_MANAGER_H_
#define TAVRIN_JOBS_JOB_MANAGER_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/core/backend.h"
#include "src/core/setup.h"
#include "src/core/events.h"
#include "src/core/ledger.h"
#include "src/jobs/arrays.h"
#include "src/jobs/job_queue.h"
#include "src/util/cancel.h"

namespace tavrin::jobs {

struct JobManagerOptions {
  // Job logs go to state_dir + "/logs".
  std::string state_dir;
  // Time limit of a job that does not ask for its own; at most
  // core::kMaxTimeLimit.
  std::chrono::seconds max_duration{24 * 3600};
  // Jobs that run at once; later ones wait, in order, in the "queued" state.
  int max_jobs = 32;
  // Jobs that may wait at once; more are refused (RESOURCE_EXHAUSTED).
  int max_queued = 10000;
  // Descriptors a job needs free to start (see descriptors.h); one that
  // would start without them fails, nothing launched. 0: not checked.
  int descriptors_per_job = 0;
  // Ended jobs (their ledger rows and logs) are kept this long.
  std::chrono::seconds retention{30 * 24 * 3600};
  // Retries of a failed node destroy.
  int destroy_attempts = 5;
  std::chrono::milliseconds destroy_backoff{1000};
  // After the start-up clean-up, nodes of ended jobs that could not be
  // terminated (e.g. AWS was unreachable) are tried again this often.
  std::chrono::milliseconds sweep_interval{std::chrono::minutes(2)};
  // Old jobs are pruned at start and then this often (by the sweep).
  std::chrono::milliseconds prune_interval{std::chrono::hours(1)};
  // How often time limits and callers are checked.
  std::chrono::milliseconds watch_interval{100};
  // Also write progress and job output to the daemon's stdout/stderr.
  bool echo_to_stdio = true;
  // How nodes are set up (the time limit is each job's own).
  core::SetupOptions setup;
  // USD per hour the running jobs' nodes may cost together (each counted at
  // the back end's quote); a job whose node would pass it waits in the
  // queue, and the jobs behind it too, until others end. 0: no cap.
  double max_hourly_spend = 0;
};

struct LaunchOutcome {
  std::string job_id;
  core::JobResult result;
  // The state its end was recorded with; kRunning for a job let go as the
  // daemon stops (result.left_running), which the next start takes up.
  core::JobState state = core::JobState::kError;
};

struct LaunchOptions {
  // Receives every event of the job too (a caller's stream); may be null.
  // It is called on whichever thread the job's work is on and must never
  // wait for its reader. It gets each output chunk only after the job's log
  // files hold it (see JobLogPath), so a reader that fell behind can read
  // the rest there. It must stay valid until on_done has been called.
  core::JobEvents* stream = nullptr;
  // Polled a few times a second while the job runs, on the manager's
  // watchdog thread and never under the manager's lock, and once as the job
  // starts; returning true cancels the job. It must answer at once (no
  // waiting on the caller). A caller that goes away while its job waits
  // cancels it instead (Cancel).
  std::function<bool()> client_gone;
  // This job's time limit in seconds; 0 means the daemon's default.
  int64_t max_duration_seconds = 0;
  // Called with the job id once the job is recorded, before it waits or
  // starts and before any event.
  std::function<void(const std::string& job_id)> on_accepted;
  // The job runs on without its caller, and on a back end that can follow
  // a job again (core::Backend::CanDetach) without the daemon: client_gone
  // is not asked, and a daemon that stops leaves it running for the next
  // start to take up again (then on_done gets a result with left_running,
  // and the ledger keeps the job as running). INVALID_ARGUMENT on other
  // back ends, and with retries.
  bool detached = false;
  // Called on the job's worker as it starts (it holds a slot and its
  // ledger row says running), before anything is launched.
  std::function<void()> on_started;
  // Called once the job has ended (its node destroyed, its end recorded,
  // its slot free), with how it ended; after it, nothing of the job touches
  // `stream`. It runs on the job's worker thread, or on the thread that
  // cancelled the job while it waited, never under the manager's lock.
  std::function<void(const LaunchOutcome& outcome)> on_done;
};

// What the start-up clean-up does with a live node tagged as launched from
// this workstation that the ledger does not know.
enum class UntrackedNodes {
  kReport,  // logs it, saying how to have it terminated
  kReap,    // terminates it
};

// What Cancel found.
enum class CancelOutcome {
  kAlreadyEnded,  // the job exists but has ended
  kWasQueued,     // it was waiting for a slot; nothing was launched
  kWasRunning,    // it was running; its node is being destroyed
};

class JobManager {
 public:
  JobManager(core::Backend* backend, core::Ledger* ledger,
             JobManagerOptions options);
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Accepts the job and returns its id at once: it is recorded in the
  // ledger, then starts when a slot is free and no job waits ahead of it
  // (the time limit counts from then), else waits in the queue, telling
  // `options.stream` so (Queued). `options.on_done` is called when it has
  // ended, exactly once for an accepted job and never otherwise. Errors
  // (nothing recorded, nothing launched): INVALID_ARGUMENT for a bad job or
  // time limit, UNAVAILABLE while shutting down, RESOURCE_EXHAUSTED when
  // max_queued jobs wait already (the message says how many), INTERNAL when
  // the ledger cannot record the job.
  absl::StatusOr<std::string> Submit(const core::Job& job, LaunchOptions options);

  // Submit, then waits on the calling thread until the job has ended and
  // returns how it ended. Errors as Submit's.
  absl::StatusOr<LaunchOutcome> Launch(const core::Job& job, LaunchOptions options);

  // Accepts an array and returns its id at once: validated (the job as
  // Submit's, the spec by ValidateArraySpec), its inputs copied (see
  // SnapshotInputs), then the array and every task recorded in one go and
  // the tasks queued in order as one group of the queue (see JobQueue):
  // they start as slots come free, at most spec.max_parallel at once, and
  // share the slots fairly with jobs submitted after them. Each task runs
  // as a job does; the options hear of each task and of the array's end,
  // which is recorded once every task has ended. Errors (nothing recorded,
  // nothing launched): as Submit's, RESOURCE_EXHAUSTED when the tasks do
  // not fit below max_queued beside the jobs waiting already, INTERNAL when
  // the inputs cannot be copied.
  absl::StatusOr<std::string> SubmitArray(const ArraySpec& spec, ArrayOptions options);

  // Cancels a queued or running job: a waiting one leaves the queue and
  // ends (recorded as cancelled, its on_done called) before this returns;
  // a running one's node is destroyed on its own thread. `reason` is what
  // the job ends with. NOT_FOUND when there is no such job.
  absl::StatusOr<CancelOutcome> Cancel(
      const std::string& job_id,
      const absl::Status& reason = absl::CancelledError("cancelled on request"));

  // Cancels every task of an array that has not ended, as Cancel does one
  // job; `tasks` (may be null) gets how many were cancelled. kWasQueued
  // when none of them had started, kAlreadyEnded when the array had ended.
  // NOT_FOUND when there is no such array.
  absl::StatusOr<CancelOutcome> CancelArray(
      const std::string& array_id, int* tasks,
      const absl::Status& reason = absl::CancelledError("cancelled on request"));

  // True while the job (or the array) is queued or runs in this daemon.
  bool IsRunning(const std::string& job_id) const;

  // Why a queued job waits when it is not only for a free slot (the spend
  // cap holds it); empty otherwise.
  std::string WaitReason(const std::string& job_id) const ABSL_LOCKS_EXCLUDED(mu_);

  // Refuses new jobs, ends every waiting one (nothing was launched for it),
  // cancels every running one (a detached one is let go instead: it runs
  // on, see LaunchOptions::detached) and waits up to `grace` for them to
  // finish (their nodes destroyed or let go, their on_done returned).
  // Returns the number not finished by then. Safe to call more than once.
  size_t Shutdown(std::chrono::milliseconds grace);

  // Destroys every node the ledger shows as possibly alive (by id, or by
  // launch token when the id was never learnt, in the place it was
  // launched) and every live node tagged with a job of the ledger that is
  // not running here, marks jobs that an earlier daemon left queued or
  // running as interrupted, and reports nodes tagged as this workstation's
  // that the ledger does not know (destroying them with kReap).
  // Failures are logged and returned; the daemon can serve anyway. Must be
  // called before the first Launch (it takes jobs it finds running for an
  // earlier daemon's). A detached job an earlier daemon let go that the
  // back end can follow again (core::Backend::CanResume) is taken up
  // again instead: it runs here as if just started, to its end.
  absl::Status Reconcile(UntrackedNodes untracked);

  // Reconcile in the background: the ledger is read now (so jobs launched
  // from here on are never taken for leftovers), the cloud is asked on
  // another thread, which then prunes old jobs and keeps retrying unsettled
  // nodes of ended jobs every sweep_interval. Shutdown and the destructor
  // stop and wait for it.
  void StartReconcile(UntrackedNodes untracked);

  // Deletes the ledger rows and logs of jobs that ended more than
  // `retention` ago and whose node is settled, and log files of that age
  // that no job owns. Returns the number of jobs pruned.
  absl::StatusOr<size_t> PruneOldJobs();

  core::Ledger* ledger() { return ledger_; }
  core::Backend* backend() { return backend_; }
  const std::string& logs_dir() const { return logs_dir_; }

 private:
  // What other threads may touch of a job: its cancel token, and the
  // caller's client_gone check with the lock that keeps the watchdog from
  // calling it once the job is ending.
  struct JobHandle {
    CancelToken cancel;
    // Set before the job is admitted (LaunchOptions::detached), and for a
    // detached job an earlier daemon let go (Resume).
    bool detached = false;
    bool resumed = false;
    absl::Mutex poll_mu;
    std::function<bool()> client_gone ABSL_GUARDED_BY(poll_mu);

    bool ClientGone() ABSL_LOCKS_EXCLUDED(poll_mu);
    void ForgetClient() ABSL_LOCKS_EXCLUDED(poll_mu);
  };
  // What a job needs to start, kept while it waits.
  struct Pending {
    core::Job job;
    LaunchOptions options;
    core::JobRecord record;
    // Set for a detached job an earlier daemon let go: it is taken up
    // again (core::Backend::ResumeWholeJob) rather than started.
    std::optional<core::ResumePoint> resume;
  };
  // Where a job is between acceptance and its end.
  enum class Stage {
    kRecording,  // being recorded; not in the queue yet
    kAnnouncing, // told it waits; joins the queue next
    kWaiting,    // in the queue
    kReady,      // holds a slot; a worker picks it up next
    kRunning,    // on a worker
  };
  // A job between acceptance and its end.
  struct Active {
    std::shared_ptr<JobHandle> handle;
    std::chrono::seconds limit{0};
    Stage stage = Stage::kRecording;
    // Set when it gets a slot; a waiting job has no deadline yet. A job
    // that runs again gets a new one per attempt (StartAttemptClock).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // When its own time limit bounds all its attempts: the first attempt's
    // deadline.
    std::optional<std::chrono::steady_clock::time_point> job_deadline;
    // Cancel was asked for.
    bool stopping = false;
    // Its group in the queue (its own id for a job on its own, the array's
    // for a task) and the group's cap (0: none).
    std::string group;
    int group_cap = 0;
    // Until a worker takes it.
    std::unique_ptr<Pending> pending;
    // Its node's price per hour as the spend cap counts it (0: unknown).
    double hourly_usd = 0;
  };

  // The slots: max_jobs, at least one.
  int Slots() const;
  // Registers the jobs as being recorded, all or none. UNAVAILABLE while
  // shutting down, RESOURCE_EXHAUSTED when they would make more than
  // max_queued jobs wait.
  absl::Status Admit(std::vector<std::pair<std::string, Active>> jobs)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Hands the recorded job to the scheduler: it gets a slot at once when
  // one is free and nobody waits, else its stream is told it waits and it
  // joins the queue. A job cancelled meanwhile ends here.
  void Enqueue(const std::string& id, std::unique_ptr<Pending> pending)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Moves waiting jobs to free slots, first in the queue's order first,
  // while the spend cap lets them (the first it does not is held, and
  // starts first once it does). Returns how many workers to add for them.
  int GrantSlotsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether a job at `hourly_usd` may start beside the running ones under
  // the spend cap (always when nothing runs).
  bool SpendAllowsLocked(double hourly_usd) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Why a job at `hourly_usd` waits for the spend cap, or empty.
  std::string SpendHoldLocked(double hourly_usd) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts `count` more worker threads.
  void AddWorkers(int count) ABSL_LOCKS_EXCLUDED(mu_, threads_mu_);
  // A job a worker took: it holds a slot.
  struct Taken {
    std::string id;
    std::unique_ptr<Pending> pending;
    std::shared_ptr<JobHandle> handle;
  };
  // A worker: runs jobs that hold a slot until the manager stops.
  void Work() ABSL_LOCKS_EXCLUDED(mu_);
  // Waits for a job that holds a slot and takes it; nullopt once the
  // manager stops and nothing is ready.
  std::optional<Taken> TakeReady() ABSL_LOCKS_EXCLUDED(mu_);
  // Drops an ended job, freeing its slot for the next, and counts its
  // worker idle; the job counts as ending until EndingDone. Returns how
  // many workers to add.
  int Release(const std::string& id) ABSL_LOCKS_EXCLUDED(mu_);
  // A job that left active_ has been told it ended (its on_done returned).
  void EndingDone() ABSL_LOCKS_EXCLUDED(mu_);
  // Drops a job that never got a slot.
  void ForgetUnstarted(const std::string& id) ABSL_LOCKS_EXCLUDED(mu_);
  // Ends a job that never ran, nothing launched: its stream is told, its end
  // recorded with `reason`, its on_done called.
  void EndUnstarted(const std::string& id, Pending& pending, const absl::Status& reason);
  // Marks the job as stopping and cancels it: a waiting job is taken out of
  // the queue and ended here, a running one's token is cancelled (outside
  // mu_). Returns whether it was queued or running; nullopt when the job is
  // not active.
  std::optional<CancelOutcome> CancelActive(const std::string& id,
                                            const absl::Status& reason)
      ABSL_LOCKS_EXCLUDED(mu_);
  // A job's life runs these steps in turn: record, (wait,) run, settle,
  // finish.

  // The job's entry in active_: its handle, with the caller's client check,
  // and its time limit (its own or the daemon's default).
  Active NewActive(const LaunchOptions& options) const;
  // The job's time limit: its own or the daemon's default.
  std::chrono::seconds LimitOf(const LaunchOptions& options) const;
  // The ledger row of a new job (queued).
  core::JobRecord NewRecord(const std::string& id, const core::Job& job,
                            std::chrono::seconds limit) const;
  // Record: writes the admitted job's ledger row. Returns the row; on
  // failure (the ledger's error) nothing may be launched, and the caller
  // forgets the job.
  absl::StatusOr<core::JobRecord> RecordJob(const std::string& id,
                                            const core::Job& job,
                                            std::chrono::seconds limit);
  class ArrayRun;
  // The array's tasks, recorded and admitted: each with the options that
  // report to `run` and its node's price per hour (for --max-hourly-spend).
  // On failure nothing is recorded and nothing admitted.
  absl::StatusOr<std::vector<std::unique_ptr<Pending>>> RecordArray(
      const std::string& array_id, const ArraySpec& spec, const core::Job& job,
      double hourly_usd, const std::shared_ptr<ArrayRun>& run);
  // The end of an array whose last task has ended: recorded, its inputs'
  // copy removed, it forgotten.
  void EndArray(ArrayRun& run) ABSL_LOCKS_EXCLUDED(mu_);
  // Where an array's inputs are copied.
  std::string ArrayDir(const std::string& array_id) const;
  // Runs a job that holds a slot to its end on the calling worker, settles
  // a launch left unclear and records how the job ended. Never fails: the
  // outcome says how it ended. A job cancelled (or whose caller went away)
  // before it started ends without anything launched.
  LaunchOutcome RunStarted(Pending& pending, JobHandle& handle);
  // Ends a job that holds a slot without running it, nothing launched:
  // `status` is what it ended with, `stop_reason` the cancel reason if any.
  LaunchOutcome EndBeforeRun(Pending& pending, const absl::Status& status,
                             const absl::Status& stop_reason);
  // Records a job's launch in the ledger (core::JobContext::record_launch).
  using RecordLaunchHook =
      std::function<absl::Status(const core::NodePlace&, const std::string& client_token)>;
  // What the back end is given for the job: the set-up it will get (its own
  // or the daemon's), its time limit and launch token, and `record_launch`.
  core::JobContext MakeContext(const core::Job& job, const core::JobRecord& record,
                               core::JobEvents& events, RecordLaunchHook record_launch);
  // Run: prepares the back end and runs the job on it, destroying its node.
  // A failed preparation is an error result (and a Finished event), with
  // nothing launched.
  core::JobResult RunOnBackend(const core::Job& job, const core::JobRecord& record,
                               JobHandle& handle, core::JobEvents& events,
                               RecordLaunchHook record_launch);
  // Run, for a job that asked for retries: RunOnBackend once per attempt
  // (src/jobs/attempts.cc), each on a new node with the attempt's number in
  // the script's environment, while the last attempt's end is one the job
  // retries on, attempts are left, the job is not cancelled and the ledger
  // has moved it to the next attempt. Each attempt gets the job's time
  // limit; with `bounds_all` (the job gave its own), all of them together
  // get no more. `events` hears of each attempt and of the job's end once.
  // Returns the last attempt's result, with the attempts made and every
  // attempt's phases.
  core::JobResult RunAttempts(const core::Job& job, const core::JobRecord& record,
                              JobHandle& handle, core::JobEvents& events,
                              RecordLaunchHook record_launch, bool bounds_all);
  // Starts the clock of a running job's next attempt: its deadline becomes
  // now plus the job's limit, or the first attempt's deadline when that is
  // sooner and `bounds_all`. Returns the attempt's limit in whole seconds,
  // rounded up; nullopt when the job is stopping or no time is left.
  std::optional<std::chrono::seconds> StartAttemptClock(const std::string& id,
                                                        bool bounds_all)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Settle: when the ledger shows the job's launch as under way or unclear,
  // looks the node up by its token and destroys it now; a failure is logged
  // and left to the sweep and the next start.
  void SettleUnclearLaunch(const std::string& id);
  // Finish: records how the job ended (its state from `result` and
  // `stop_reason`, the cancel reason if any) and logs it; a ledger failure
  // is logged. Returns the state.
  core::JobState RecordEnd(const std::string& id, const core::JobResult& result,
                           const absl::Status& stop_reason);

  void Watchdog() ABSL_LOCKS_EXCLUDED(mu_);
  // Reads the nodes the ledger says may still be alive, takes up again the
  // detached jobs the back end can follow (Resume), and marks the other
  // jobs an earlier daemon left queued or running as interrupted (the
  // first failure to record that goes to `finish_error`). Returns the
  // nodes to settle: not those of jobs taken up again.
  absl::StatusOr<std::vector<core::JobRecord>> TakeLeftovers(
      absl::Status* finish_error);
  // Admits a detached job an earlier daemon let go and queues it to be
  // followed again from where its logs end. Errors as Admit's.
  absl::Status Resume(const core::JobRecord& record);
  // Marks the arrays an earlier daemon left unfinished as interrupted (their
  // tasks are jobs, settled as any) and removes the copies of their inputs.
  absl::Status SettleLeftoverArrays() ABSL_LOCKS_EXCLUDED(mu_);
  // Which nodes a clean-up pass looks at.
  enum class CleanupScope {
    kRecorded,            // the given ledger rows' nodes (the periodic sweep)
    kRecordedAndTagged,   // and every node tagged as this workstation's (start)
  };
  // The part of Reconcile that talks to the back end.
  absl::Status ReconcileNodes(const std::vector<core::JobRecord>& leftovers,
                              CleanupScope scope, UntrackedNodes untracked);
  class FirstError;
  // Settles the node of each of `leftovers` on this back end; returns the
  // instance ids dealt with (or tried).
  std::set<std::string> SettleRecordedNodes(
      const std::vector<core::JobRecord>& leftovers, FirstError& errors);
  // Terminates this workstation's tagged nodes that ended jobs left running,
  // and reports (with kReap, terminates) those the ledger does not know;
  // `handled` are left alone.
  void SweepTaggedNodes(const std::set<std::string>& handled,
                        UntrackedNodes untracked, FirstError& errors);
  // For a tagged node of a job the ledger knows: leaves it to the job while
  // the job runs here, else terminates it and records that. False when the
  // ledger does not know the job.
  bool SettleEndedJobNode(const core::LeftoverNode& node, FirstError& errors);
  // Destroys a job's node that may still exist and records the outcome;
  // returns the ids terminated.
  absl::StatusOr<std::vector<std::string>> SettleNode(const core::JobRecord& r);
  // Every sweep_interval until shutdown: runs ReconcileNodes for nodes of
  // ended jobs that are not settled, and PruneOldJobs every prune_interval.
  void SweepLoop() ABSL_LOCKS_EXCLUDED(mu_);
  // True once Shutdown or the destructor has begun.
  bool Stopping() const ABSL_LOCKS_EXCLUDED(mu_);

  core::Backend* const backend_;
  core::Ledger* const ledger_;
  const JobManagerOptions options_;
  const std::string logs_dir_;

  mutable absl::Mutex mu_;
  std::map<std::string, Active> active_ ABSL_GUARDED_BY(mu_);
  // Arrays with tasks not ended: their task ids by index.
  std::map<std::string, std::vector<std::string>> arrays_ ABSL_GUARDED_BY(mu_);
  // Waiting jobs, in the order they get slots.
  JobQueue queue_ ABSL_GUARDED_BY(mu_);
  // Jobs being recorded or announced: they count as waiting. Announced
  // ones come before any job that has yet to be.
  int admitting_ ABSL_GUARDED_BY(mu_) = 0;
  int announcing_ ABSL_GUARDED_BY(mu_) = 0;
  // Jobs holding a slot (ready or running), and those a worker has yet to
  // pick up, first first.
  std::set<std::string> started_ ABSL_GUARDED_BY(mu_);
  // The summed price per hour of the jobs holding slots, and the job the
  // spend cap holds at the head of the queue (out of queue_).
  double running_spend_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::string> held_for_spend_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> ready_ ABSL_GUARDED_BY(mu_);
  // Worker threads, and those of them without a job (counted from when one
  // is decided on, so that no two callers start one for the same job).
  int workers_ ABSL_GUARDED_BY(mu_) = 0;
  int idle_workers_ ABSL_GUARDED_BY(mu_) = 0;
  absl::CondVar ready_cv_;
  // Jobs gone from active_ whose on_done has yet to return: Shutdown
  // waits for them too, so that every caller has heard when it returns.
  int ending_ ABSL_GUARDED_BY(mu_) = 0;
  bool shutting_down_ ABSL_GUARDED_BY(mu_) = false;
  // Cancelled by Shutdown: detached jobs stop following their work and
  // leave it running (core::JobContext::release).
  CancelToken release_;
  bool stop_threads_ ABSL_GUARDED_BY(mu_) = false;
  // Started by the constructor and StartReconcile, joined by Shutdown or the
  // destructor (which callers never run at the same time).
  std::thread watchdog_;
  std::thread reconciler_;
  // The workers, joined by the destructor; once closed, none is added.
  absl::Mutex threads_mu_;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(threads_mu_);
  bool threads_closed_ ABSL_GUARDED_BY(threads_mu_) = false;
};

// A fresh job id ("j" followed by 10 lowercase letters and digits).
std::string NewJobId();

// Where the job's script output is kept: logs_dir + "/ID.log"; the node
// set-up's output goes to logs_dir + "/ID.setup.log".
std::string JobLogPath(const std::string& logs_dir, const std::string& id);
std::string SetupLogPath(const std::string& logs_dir, const std::string& id);

// Which log a chunk of output goes to: 0, the job log, for the script's own
// output (kRunning); 1, the set-up log, for everything else.
int LogChannel(core::Phase phase);

}  // namespace tavrin::jobs

#endif  // TAVRIN_JOBS_JOB_MANAGER_H_
