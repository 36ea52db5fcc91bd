// Job arrays: one script run over many inputs, each input a task that runs
// as a job of its own (its own node, log, time limit and ledger row). The
// job manager queues the tasks as one group, so that they share the slots
// with jobs submitted after them and at most max_parallel run at once;
// nothing here depends on the back end, which sees each task as a job.
// A back end learns a task's place from the job it is handed: its
// `array_task` (array id, index from 0, task count), the same three being
// in its environment for the script (see core::ArrayTask).
#ifndef TAVRIN_JOBS_ARRAYS_H_
#define TAVRIN_JOBS_ARRAYS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/core/events.h"
#include "src/core/job.h"
#include "src/core/states.h"

namespace tavrin::jobs {

struct LaunchOutcome;

// The most tasks an array may have.
inline constexpr int kMaxArrayTasks = 10000;

// What a task's script finds in its environment, beside the job's own.
inline constexpr char kTaskIndexVariable[] = "TAVRIN_TASK_INDEX";
inline constexpr char kTaskCountVariable[] = "TAVRIN_TASK_COUNT";
inline constexpr char kArrayIdVariable[] = "TAVRIN_ARRAY_ID";

struct ArraySpec {
  // What every task runs. Its arguments come first; a task's own follow.
  core::Job job;
  // One entry per task: the words appended to the job's arguments for it.
  std::vector<std::vector<std::string>> task_arguments;
  // Tasks that run at once at most; 0: as many as the daemon runs.
  int max_parallel = 0;
  // Each task's time limit in seconds; 0: the daemon's default.
  int64_t max_duration_seconds = 0;
};

// How an array ended: its state (ArrayEndState) and how many of its tasks
// ended in each state.
struct ArrayOutcome {
  std::string array_id;
  core::JobState state = core::JobState::kSucceeded;
  std::map<core::JobState, int> tasks;
};

struct ArrayOptions {
  // Called once the array and every task are recorded, before any task
  // starts: the array id, the task ids in index order and what the
  // submission noticed about the inputs (links leading out of the work
  // directory, credentials uploaded as asked).
  std::function<void(const std::string& array_id, const std::vector<std::string>& task_ids,
                     const std::vector<std::string>& warnings)>
      on_accepted;
  // The event sink of task `index` (LaunchOptions::stream; may be null),
  // asked for once per task before it is queued.
  std::function<core::JobEvents*(int index)> task_stream;
  // A task got its slot and starts (on its worker thread).
  std::function<void(int index)> on_task_started;
  // A task has ended (as LaunchOptions::on_done).
  std::function<void(int index, const LaunchOutcome& outcome)> on_task_done;
  // Every task has ended and the array's end is recorded; after it nothing
  // of the array calls these options again.
  std::function<void(const ArrayOutcome& outcome)> on_done;
};

// OK when the spec can run: 1 to kMaxArrayTasks tasks, a max_parallel of
// 0 or more, every task's arguments valid, and no job environment variable
// that a task's own would hide. INVALID_ARGUMENT saying what to change.
// (The job itself is validated as any job is.)
absl::Status ValidateArraySpec(const ArraySpec& spec);

// Task `index` of `count` of array `array_id`: the job with the task's
// arguments appended, the task variables in its environment, its
// array_task set and its downloads going to DOWNLOAD_TO/ARRAY_ID/INDEX.
core::Job TaskJob(const core::Job& job, const std::vector<std::string>& task_arguments,
                  const std::string& array_id, int index, int count);

// How an array whose tasks ended as `ended` (state: how many) ended:
// succeeded when all of `task_count` did, cancelled when any task was
// cancelled, error when every task ended in error (tavrin, not a script,
// failed), failed otherwise.
core::JobState ArrayEndState(const std::map<core::JobState, int>& ended, int task_count);

// Copies what the job's node would get from the workstation (its work
// directory as planned for upload, or the script alone) into `dir`, which
// must not exist, and returns the job reading from the copy: the tasks of
// an array read their inputs once, as they were when it was submitted.
// Warnings (links that lead out of the work directory, credentials
// uploaded as asked) go to `warnings`. Errors: the upload plan's
// (INVALID_ARGUMENT), INTERNAL when the copy fails (nothing is left).
absl::StatusOr<core::Job> SnapshotInputs(const core::Job& job, const std::string& dir,
                                         std::vector<std::string>* warnings);

// A fresh array id ("a" followed by 10 lowercase letters and digits).
std::string NewArrayId();

}  // namespace tavrin::jobs

#endif  // TAVRIN_JOBS_ARRAYS_H_
