// The job ledger: a SQLite database under the daemon's state directory that
// records every job (request, phases, node, launch token, outcome, log path)
// as it happens, so that after a crash the daemon can find and destroy any
// node it launched and still show what happened. An array (one script over
// many inputs) is a row of its own, its tasks jobs that name it.
#ifndef TAVRIN_CORE_LEDGER_H_
#define TAVRIN_CORE_LEDGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/core/events.h"
#include "src/core/job.h"
#include "src/core/states.h"

struct sqlite3;

namespace tavrin::core {

// An attempt of a job that ran again (see src/core/retries.h).
struct AttemptRecord {
  int number = 0;
  // Its node; empty when none was launched.
  std::string instance_id;
  // Why it ran again ("spot-reclaim", "node-lost", "exit-code=K") and how it
  // ended, in words.
  std::string cause;
  std::string end;
};

struct JobRecord {
  std::string id;
  JobState state = JobState::kQueued;
  // The phase it is in, or ended in; unset before its first.
  std::optional<Phase> phase;
  std::string backend;
  std::string script;
  std::string python_version;
  std::map<std::string, std::string> packages;
  int64_t max_duration_seconds = 0;
  std::string client_token;
  std::string instance_id;
  NodeState instance_state = NodeState::kNone;
  // Where the node was (or may have been) launched.
  NodePlace place;
  std::optional<int> exit_code;
  int signal = 0;
  std::string error;
  // Which node-side guard ended the node, when one did.
  std::string ended_by;
  std::string log_path;
  int64_t created_ms = 0;
  int64_t finished_ms = 0;  // 0 while running
  // The attempt that runs or ran last (from 1), the most the job may make,
  // and the attempts before it, oldest first. The node fields above are the
  // current attempt's: an earlier attempt's node was settled before the next
  // began.
  int attempt = 1;
  int most_attempts = 1;
  std::vector<AttemptRecord> earlier_attempts;
  // The last node's price per hour and what the job's nodes cost (USD),
  // recorded as the job ends; unset while it runs or when unknown.
  std::optional<double> hourly_usd;
  std::optional<double> cost_usd;
  // A task of an array: the array's id and the task's index (0-based);
  // empty for a job on its own.
  std::string array_id;
  int task_index = 0;
};

// An array: its tasks are jobs (JobRecord::array_id). Its state is queued
// until a task starts, running until every task has ended, then how the
// array ended as a whole.
struct ArrayRecord {
  std::string id;
  JobState state = JobState::kQueued;
  std::string backend;
  std::string script;
  std::string python_version;
  int task_count = 0;
  // Tasks that may run at once; 0: as many as the daemon runs.
  int max_parallel = 0;
  int64_t created_ms = 0;
  int64_t finished_ms = 0;  // 0 until every task has ended
  // Read only: how many of its tasks are in each state, by the state's name.
  std::map<std::string, int64_t> task_states;
};

// A row of the job list: a job on its own, or a whole array.
struct ListEntry {
  std::optional<JobRecord> job;
  std::optional<ArrayRecord> array;
};

// How a job ended, as Finish records it.
struct JobOutcome {
  JobState state = JobState::kError;
  // The script's exit code in the shell's terms; unset when it never ran.
  std::optional<int> exit_code;
  // The signal that killed the script, or 0.
  int signal = 0;
  // What went wrong (empty when nothing did).
  std::string error;
  int64_t finished_ms = 0;
  // Which node-side guard ended the node, when one did.
  std::string ended_by;
  // As JobResult's: unset when unknown.
  std::optional<double> hourly_usd;
  std::optional<double> cost_usd;
};

class Ledger {
 public:
  ~Ledger();

  // Opens (creating when needed) the database at `path`, adding the columns
  // later versions introduced to a database an older one made (its rows
  // keep their data; the new fields read empty). Errors: INTERNAL with
  // SQLite's message.
  static absl::StatusOr<std::unique_ptr<Ledger>> Open(const std::string& path);

  // Records a new job (queued or running). Must succeed before anything is
  // launched.
  absl::Status CreateJob(const JobRecord& record);

  // Record updates; each is durable when it returns. An update of a job the
  // ledger does not have changes nothing and is not an error, except for
  // RecordLaunch.
  absl::Status SetState(const std::string& id, JobState state);
  absl::Status SetPhase(const std::string& id, Phase phase);
  absl::Status SetNodeState(const std::string& id, NodeState state);
  absl::Status SetInstance(const std::string& id, const std::string& instance,
                           NodeState state);
  // Marks the job's node as launching in `place` with `client_token` (the
  // launch request's; empty keeps the job's), in one write. Returns OK only
  // when the write is durable; an error (INTERNAL, or NOT_FOUND when the job
  // has no record) means nothing may be launched.
  absl::Status RecordLaunch(const std::string& id, const NodePlace& place,
                            const std::string& client_token = "");
  // Moves a running job from attempt `ended.number` to the next, in one
  // write: that attempt (with the row's instance id and `ended`'s cause and
  // end) joins the earlier attempts, and the row's node is cleared for the
  // next attempt, whose launch token is `client_token`. Only while the job
  // runs that attempt and its node is settled (none launched, or
  // terminated): otherwise FAILED_PRECONDITION and nothing changes, so a
  // node that may still run is never dropped from the row. INTERNAL when
  // the write fails.
  absl::Status StartNextAttempt(const std::string& id, const AttemptRecord& ended,
                                const std::string& client_token);
  absl::Status Finish(const std::string& id, const JobOutcome& outcome);

  // One job, or NOT_FOUND. A state the ledger holds but this version does
  // not know reads as an error (job) or unknown (node).
  absl::StatusOr<JobRecord> Get(const std::string& id);
  // Jobs newest first (tasks of arrays too); at most `limit` (0: all),
  // only those in `states` (empty: every state).
  absl::StatusOr<std::vector<JobRecord>> List(int limit = 0,
                                              const std::vector<JobState>& states = {});
  // The job list as shown: jobs on their own and arrays (each one entry,
  // with its tasks' states counted), newest first; at most `limit` (0:
  // all), only those in `states` (empty: every state). `total` (may be
  // null) gets how many entries there are without the limit.
  absl::StatusOr<std::vector<ListEntry>> ListEntries(int limit,
                                                     const std::vector<JobState>& states,
                                                     int64_t* total);
  // How many jobs there are in each state, by the state's name (a state
  // this version does not know is counted under its stored name).
  absl::StatusOr<std::map<std::string, int64_t>> CountByState();
  // Jobs whose node may still exist (launching, running or unknown).
  absl::StatusOr<std::vector<JobRecord>> NodesToReconcile();
  // Jobs still marked queued or running (on a fresh start: the daemon that
  // had them is gone).
  absl::StatusOr<std::vector<JobRecord>> UnfinishedJobs();
  // True when some job (of any state) has this instance id.
  absl::StatusOr<bool> KnowsInstance(const std::string& instance_id);

  // Records an array and all its tasks (queued) in one transaction: all of
  // them or, on failure (INTERNAL), none.
  absl::Status CreateArray(const ArrayRecord& array, const std::vector<JobRecord>& tasks);
  // The array's state: SetArrayState while it runs, FinishArray once its
  // last task has ended. Changes nothing for an unknown array.
  absl::Status SetArrayState(const std::string& id, JobState state);
  absl::Status FinishArray(const std::string& id, JobState state, int64_t finished_ms);
  // One array with its tasks' states counted, or NOT_FOUND.
  absl::StatusOr<ArrayRecord> GetArray(const std::string& id);
  // The array's tasks by index (empty for an unknown array).
  absl::StatusOr<std::vector<JobRecord>> ArrayTasks(const std::string& id);
  // The job id of task `index` of the array; NOT_FOUND naming what is
  // missing (the array, or the task among its N).
  absl::StatusOr<std::string> TaskJobId(const std::string& array_id, int index);
  // Arrays still queued or running (on a fresh start: the daemon that had
  // them is gone).
  absl::StatusOr<std::vector<std::string>> UnfinishedArrays();

  // Deletes the jobs that finished before `finished_before_ms` and whose
  // node is settled (none or terminated), and returns their ids; then the
  // arrays that ended before then and have no task left. Never touches a
  // queued or running job, or one whose node may still exist.
  absl::StatusOr<std::vector<std::string>> PruneFinished(
      int64_t finished_before_ms);

 private:
  explicit Ledger(sqlite3* db) : db_(db) {}
  // Runs one statement; `changes` (when not null) gets the rows it changed.
  absl::Status Exec(const std::string& sql,
                    const std::vector<std::optional<std::string>>& args,
                    int* changes = nullptr);
  absl::StatusOr<std::vector<JobRecord>> Query(
      const std::string& where_and_order,
      const std::vector<std::optional<std::string>>& args);
  // The arrays a query selects, their tasks' states counted.
  absl::StatusOr<std::vector<ArrayRecord>> QueryArrays(
      const std::string& where_and_order,
      const std::vector<std::optional<std::string>>& args);
  // COUNT(*) or another single number a statement gives.
  absl::StatusOr<int64_t> Number(const std::string& sql,
                                 const std::vector<std::optional<std::string>>& args);

  absl::Mutex mu_;
  sqlite3* const db_ ABSL_PT_GUARDED_BY(mu_);
};

// Milliseconds since the Unix epoch.
int64_t NowUnixMs();

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_LEDGER_H_
