// The daemon's job manager: gives each job an id and a ledger record before
// anything is launched, queues it while the daemon already runs as many jobs
// as it may, runs it through the back end with the daemon's own output, the
// job's log files and any caller stream as sinks, enforces the per-job time
// limit, cancels jobs on request or when their caller goes away, prunes old
// jobs, and at start-up destroys nodes that an earlier run left behind.
//
// Locking: the manager's mutex guards only its own maps and flags. Nothing
// runs under it that could wait on anything else: no callbacks (client
// checks, cancel callbacks), no ledger or file I/O, no logging.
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

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/core/backend.h"
#include "src/core/setup.h"
#include "src/core/events.h"
#include "src/core/ledger.h"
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
};

struct LaunchOptions {
  // Receives every event of the job too (a caller's stream); may be null.
  // It is called on the job's thread and must never wait for its reader.
  // It gets each output chunk only after the job's log files hold it (see
  // JobLogPath), so a reader that fell behind can read the rest there.
  core::JobEvents* stream = nullptr;
  // Polled a few times a second, on the manager's watchdog thread and never
  // under the manager's lock, until Launch returns; returning true cancels
  // the job. It must answer at once (no waiting on the caller).
  std::function<bool()> client_gone;
  // This job's time limit in seconds; 0 means the daemon's default.
  int64_t max_duration_seconds = 0;
  // Called with the job id once the job is recorded, before it is queued or
  // starts.
  std::function<void(const std::string& job_id)> on_accepted;
};

struct LaunchOutcome {
  std::string job_id;
  core::JobResult result;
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

  // Runs the job on the calling thread and returns how it ended. When
  // max_jobs jobs already run, the job first waits its turn (queued; the
  // time limit starts when it runs). Errors (nothing recorded, nothing
  // launched): INVALID_ARGUMENT for a bad job or time limit, UNAVAILABLE
  // while shutting down, INTERNAL when the ledger cannot record the job.
  absl::StatusOr<LaunchOutcome> Launch(const core::Job& job,
                                       const LaunchOptions& options);

  // Cancels a queued or running job (a running job's node is destroyed).
  // NOT_FOUND when there is no such job.
  absl::StatusOr<CancelOutcome> Cancel(const std::string& job_id);

  // True while the job is queued or runs in this daemon.
  bool IsRunning(const std::string& job_id) const;

  // Refuses new jobs, cancels every queued and running one and waits up to
  // `grace` for them to finish (their nodes destroyed). Returns the number
  // still running. Safe to call more than once.
  size_t Shutdown(std::chrono::milliseconds grace);

  // Destroys every node the ledger shows as possibly alive (by id, or by
  // launch token when the id was never learnt, in the place it was
  // launched) and every live node tagged with a job of the ledger that is
  // not running here, marks jobs that an earlier daemon left queued or
  // running as interrupted, and reports nodes tagged as this workstation's
  // that the ledger does not know (destroying them with kReap).
  // Failures are logged and returned; the daemon can serve anyway. Must be
  // called before the first Launch (it takes jobs it finds running for an
  // earlier daemon's).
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
  // calling it once Launch is returning.
  struct JobHandle {
    CancelToken cancel;
    absl::Mutex poll_mu;
    std::function<bool()> client_gone ABSL_GUARDED_BY(poll_mu);

    bool ClientGone() ABSL_LOCKS_EXCLUDED(poll_mu);
    void ForgetClient() ABSL_LOCKS_EXCLUDED(poll_mu);
  };
  // A job between acceptance and its end.
  struct Active {
    std::shared_ptr<JobHandle> handle;
    std::chrono::seconds limit{0};
    // Set when it starts running; a queued job has no deadline yet.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Holds a slot (counted in running_).
    bool started = false;
    // Cancel was asked for; a queued job stops waiting.
    bool stopping = false;
  };

  // Registers the job: takes a slot at once when one is free and nobody
  // waits (returns -1), else joins the queue (returns the number of jobs
  // waiting ahead of it). UNAVAILABLE while shutting down.
  absl::StatusOr<int> Admit(const std::string& id, const Active& job)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until the queued job may start (true; it holds a slot from then)
  // or was cancelled first (false).
  bool AwaitTurn(const std::string& id) ABSL_LOCKS_EXCLUDED(mu_);
  // True when the first waiting job is `id` and a slot is free.
  bool MayStart(const std::string& id) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Drops the job from the maps, freeing its slot.
  void Forget(const std::string& id) ABSL_LOCKS_EXCLUDED(mu_);
  // Marks the job as stopping and cancels its token (outside mu_); returns
  // whether it was queued or running. Nullopt when the job is not active.
  std::optional<CancelOutcome> CancelActive(const std::string& id,
                                            const absl::Status& reason)
      ABSL_LOCKS_EXCLUDED(mu_);
  // A launch runs these steps in turn: record, (wait,) run, settle, finish.

  // The job's entry in active_: its handle, with the caller's client check,
  // and its time limit (its own or the daemon's default).
  Active NewActive(const LaunchOptions& options) const;
  // Record: writes the admitted job's ledger row (queued when `ahead`,
  // Admit's answer, is 0 or more, else running) and creates its log files.
  // Returns the row; on failure (the ledger's error) nothing may be
  // launched, and the caller forgets the job.
  absl::StatusOr<core::JobRecord> RecordJob(const std::string& id,
                                            const core::Job& job,
                                            std::chrono::seconds limit, int ahead);
  // Runs an admitted job to its end (first waiting its turn when `ahead`
  // says it is queued), settles a launch left unclear and records how the
  // job ended. Never fails: the result says how it ended.
  core::JobResult RunAdmitted(const core::Job& job, const core::JobRecord& record,
                              const LaunchOptions& options, JobHandle& handle,
                              int ahead);
  // Wait: tells `events` the job is queued and waits for a slot, then marks
  // the job running in the ledger (a failure to is only logged) and returns
  // OK. When the job is cancelled first, returns why (CANCELLED when no
  // reason was given); nothing was launched.
  absl::Status WaitForSlot(const std::string& id, int ahead, JobHandle& handle,
                           core::JobEvents& events);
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
  // Settle: when the ledger shows the job's launch as under way or unclear,
  // looks the node up by its token and destroys it now; a failure is logged
  // and left to the sweep and the next start.
  void SettleUnclearLaunch(const std::string& id);
  // Finish: records how the job ended (its state from `result` and
  // `stop_reason`, the cancel reason if any) and logs it; a ledger failure
  // is logged.
  void RecordEnd(const std::string& id, const core::JobResult& result,
                 const absl::Status& stop_reason);

  void Watchdog() ABSL_LOCKS_EXCLUDED(mu_);
  // Reads the nodes the ledger says may still be alive and marks jobs an
  // earlier daemon left queued or running as interrupted (the first failure
  // to record that goes to `finish_error`).
  absl::StatusOr<std::vector<core::JobRecord>> TakeLeftovers(
      absl::Status* finish_error);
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
  // Ids of queued jobs, first come first.
  std::deque<std::string> waiting_ ABSL_GUARDED_BY(mu_);
  // Jobs holding a slot.
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  bool shutting_down_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_threads_ ABSL_GUARDED_BY(mu_) = false;
  // Started by the constructor and StartReconcile, joined by Shutdown or the
  // destructor (which callers never run at the same time).
  std::thread watchdog_;
  std::thread reconciler_;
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
