// The job manager's arrays. An array is recorded with all its tasks in one
// ledger transaction, then each task is queued as a job of the array's
// group; an ArrayRun, shared by the tasks' callbacks, counts how they end
// and ends the array with the last of them. Whatever runs a task (the back
// end) sees only a job.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/core/validate.h"
#include "src/jobs/cost_plan.h"
#include "src/jobs/job_manager.h"
#include "src/util/log.h"

namespace tavrin::jobs {

// Counts the tasks of one array as they start and end. Each task's callbacks hold a shared_ptr to
// it, so it lives until the last of them is dropped. The public fields are const and so are read
// without a lock; mu_ guards only the start flag and the counts.
class JobManager::ArrayRun {
 public:
  ArrayRun(core::Ledger* ledger, std::string id, int count, ArrayOptions options)
      : id(std::move(id)), count(count), options(std::move(options)), ledger_(ledger) {}

  // A task got its slot: the array runs from its first task on.
  void TaskStarted(int index) ABSL_LOCKS_EXCLUDED(mu_) {
    // The flag is tested and set under the lock, so of several tasks starting at once exactly one
    // sees true and writes the running state. The ledger write and the caller's callback run after
    // the lock is released.
    bool first;
    {
      absl::MutexLock lock(&mu_);
      first = !started_;
      started_ = true;
    }
    if (first) {
      // A failed write is only logged; the task goes on regardless.
      if (absl::Status s = ledger_->SetArrayState(id, core::JobState::kRunning); !s.ok()) {
        LogLine(absl::StrCat("array ", id, ": ", s.message()));
      }
    }
    if (options.on_task_started) options.on_task_started(index);
  }

  // A task ended; true when it was the last.
  bool TaskEnded(int index, const LaunchOutcome& outcome) ABSL_LOCKS_EXCLUDED(mu_) {
    // Called before this task is counted, so by the time the last task returns true, on_task_done
    // has returned for all the others and the array's on_done can safely come last.
    if (options.on_task_done) options.on_task_done(index, outcome);
    absl::MutexLock lock(&mu_);
    // A state not seen before starts from zero in the map. With count 3 and two tasks succeeding
    // and one failing, the map holds 2 and 1, and only the third call returns true, since the
    // increment and the comparison share one lock.
    ++ended_[outcome.state];
    return ++ended_count_ == count;
  }

  std::map<core::JobState, int> Ended() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return ended_;
  }

  const std::string id;
  const int count;
  const ArrayOptions options;

 private:
  core::Ledger* const ledger_;
  absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  int ended_count_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<core::JobState, int> ended_ ABSL_GUARDED_BY(mu_);
};

// The last path component is the bare array id; SettleLeftoverArrays relies on this to tell from a
// directory's name which array it belongs to.
std::string JobManager::ArrayDir(const std::string& array_id) const {
  return absl::StrCat(options_.state_dir, "/arrays/", array_id);
}

// Checks, prices, snapshots the inputs, records, announces, then queues, in that order. Nothing is
// queued until the whole array is recorded, and an error return means that no task was queued.
absl::StatusOr<std::string> JobManager::SubmitArray(const ArraySpec& spec,
                                                    ArrayOptions options) {
  if (Stopping()) return absl::UnavailableError("the daemon is shutting down");
  if (absl::Status s = ValidateArraySpec(spec); !s.ok()) return s;
  if (absl::Status s = core::ValidateJob(spec.job); !s.ok()) return s;
  // Zero passes and stands for the default limit; only negative values and those above the maximum
  // are refused.
  if (spec.max_duration_seconds < 0 || spec.max_duration_seconds > core::kMaxTimeLimit.count()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid time limit ", spec.max_duration_seconds, " s: give a number of seconds up to ",
        core::kMaxTimeLimit.count(), " (30 days), or 0 for the daemon's default"));
  }
  // Priced once for all its tasks (they run the same job), before anything
  // is recorded: a task --max-cost cannot bound is refused here.
  LaunchOptions limit_of;
  limit_of.max_duration_seconds = spec.max_duration_seconds;
  absl::StatusOr<CostPlan> cost =
      PlanCost(*backend_, spec.job, LimitOf(limit_of), spec.max_duration_seconds > 0,
               options_.max_hourly_spend);
  if (!cost.ok()) return cost.status();
  ArraySpec priced = spec;
  // The plan may set its own time limit. It goes into the copy handed to RecordArray, so each task
  // launches with the priced limit and not the one asked for.
  if (cost->limit.has_value()) priced.max_duration_seconds = cost->limit->count();
  if (!cost->notice.empty()) {
    LogLine(absl::StrCat("array: ", cost->notice));
  }
  const std::string array_id = NewArrayId();
  ::mkdir(absl::StrCat(options_.state_dir, "/arrays").c_str(), 0700);
  std::vector<std::string> warnings;
  absl::StatusOr<core::Job> job = SnapshotInputs(spec.job, ArrayDir(array_id), &warnings);
  if (!job.ok()) return job.status();
  const int count = static_cast<int>(spec.task_arguments.size());
  // The options are moved into the run here; from this point they must be read through
  // run->options.
  auto run = std::make_shared<ArrayRun>(ledger_, array_id, count, std::move(options));
  absl::StatusOr<std::vector<std::unique_ptr<Pending>>> tasks =
      RecordArray(array_id, priced, *job, cost->hourly_usd, run);
  // Without a recorded array there is nothing to use the input copies, so they are removed at
  // once.
  if (!tasks.ok()) {
    std::error_code ignored;
    std::filesystem::remove_all(ArrayDir(array_id), ignored);
    return tasks.status();
  }
  std::vector<std::string> ids;
  for (const auto& task : *tasks) ids.push_back(task->record.id);
  // Comes before the first Enqueue, so the caller learns the ids before any task callback can
  // fire.
  if (run->options.on_accepted) run->options.on_accepted(array_id, ids, warnings);
  for (auto& task : *tasks) {
    // Copied first, because the record holding the id is given away with the task in the same
    // call.
    const std::string id = task->record.id;
    Enqueue(id, std::move(task));
  }
  return array_id;
}

// Builds for each task an admission entry, a ledger record and a pending job, all under the same
// new id. It admits the tasks first and writes the ledger second, and returns them unqueued for
// SubmitArray to enqueue.
absl::StatusOr<std::vector<std::unique_ptr<JobManager::Pending>>> JobManager::RecordArray(
    const std::string& array_id, const ArraySpec& spec, const core::Job& job,
    double hourly_usd, const std::shared_ptr<ArrayRun>& run) {
  const int count = run->count;
  std::vector<std::pair<std::string, Active>> admit;
  std::vector<std::unique_ptr<Pending>> tasks;
  std::vector<core::JobRecord> records;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string id = NewJobId();
    LaunchOptions launch;
    if (run->options.task_stream) launch.stream = run->options.task_stream(i);
    launch.max_duration_seconds = spec.max_duration_seconds;
    // Both callbacks capture the run by shared_ptr and the index by value, since they fire long
    // after this loop has ended.
    launch.on_started = [run, i] { run->TaskStarted(i); };
    launch.on_done = [this, run, i](const LaunchOutcome& outcome) {
      if (run->TaskEnded(i, outcome)) EndArray(*run);
    };
    Active active = NewActive(launch);
    active.hourly_usd = hourly_usd;
    // Tasks share the array id as their group, with max_parallel as its cap; the log line below
    // mentions a cap only when it is above zero.
    active.group = array_id;
    active.group_cap = spec.max_parallel;
    auto pending = std::make_unique<Pending>();
    pending->job = TaskJob(job, spec.task_arguments[i], array_id, i, count);
    pending->record = NewRecord(id, pending->job, active.limit);
    pending->record.array_id = array_id;
    pending->record.task_index = i;
    pending->options = std::move(launch);
    records.push_back(pending->record);
    tasks.push_back(std::move(pending));
    admit.emplace_back(id, std::move(active));
    ids.push_back(id);
  }
  if (absl::Status admitted = Admit(std::move(admit)); !admitted.ok()) return admitted;
  core::ArrayRecord array;
  array.id = array_id;
  array.backend = backend_->Name();
  array.script = spec.job.script;
  array.python_version = spec.job.python_version;
  array.task_count = count;
  array.max_parallel = spec.max_parallel;
  array.created_ms = core::NowUnixMs();
  if (absl::Status s = ledger_->CreateArray(array, records); !s.ok()) {
    // The tasks were already admitted, so a failed ledger write has to take each of them back.
    for (const std::string& id : ids) ForgetUnstarted(id);
    return s;
  }
  {
    // Must happen before any task is queued: a short array could otherwise reach EndArray first,
    // and its erase would find nothing and leave this entry behind for good.
    absl::MutexLock lock(&mu_);
    arrays_[array_id] = ids;
  }
  LogLine(absl::StrCat("array ", array_id, ": accepted: ", count, " task(s) of ",
                       spec.job.script, " with Python ", spec.job.python_version, " on ",
                       backend_->Name(),
                       spec.max_parallel > 0
                           ? absl::StrCat(", at most ", spec.max_parallel, " at once")
                           : ""));
  return tasks;
}

// Runs once per array, from the on_done of whichever task is counted last.
void JobManager::EndArray(ArrayRun& run) {
  ArrayOutcome outcome;
  outcome.array_id = run.id;
  outcome.tasks = run.Ended();
  outcome.state = ArrayEndState(outcome.tasks, run.count);
  if (outcome.tasks.count(core::JobState::kRunning) > 0) {
    // Tasks let go as the daemon stops go on: the next start settles the
    // array (SettleLeftoverArrays) and each task's row says what became of it.
    outcome.state = core::JobState::kInterrupted;
  } else if (absl::Status s = ledger_->FinishArray(run.id, outcome.state, core::NowUnixMs());
             !s.ok()) {
    LogLine(absl::StrCat("array ", run.id, ": ", s.message()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(ArrayDir(run.id), ignored);
  {
    absl::MutexLock lock(&mu_);
    arrays_.erase(run.id);
  }
  std::vector<std::string> counts;
  for (const auto& [state, n] : outcome.tasks) {
    counts.push_back(absl::StrCat(n, " ", core::JobStateName(state)));
  }
  LogLine(absl::StrCat("array ", run.id, ": ", core::JobStateName(outcome.state), " (",
                       absl::StrJoin(counts, ", "), ")"));
  // Called last and without mu_ held, when the array has already left arrays_ and its input copies
  // have been removed.
  if (run.options.on_done) run.options.on_done(outcome);
}

// Sorts the array's live tasks under the lock, then cancels them after releasing it. With five
// tasks, two ended, two running and one queued, the queued one is cancelled first, then the two
// running; if all three succeed, tasks is set to 3 and the result is kWasRunning.
absl::StatusOr<CancelOutcome> JobManager::CancelArray(const std::string& array_id, int* tasks,
                                                      const absl::Status& reason) {
  if (tasks != nullptr) *tasks = 0;
  // Waiting tasks first, so that the slots running ones free are not given
  // to the array's next tasks only to be taken back.
  std::vector<std::string> waiting;
  std::vector<std::string> started;
  bool known;
  {
    absl::MutexLock lock(&mu_);
    auto it = arrays_.find(array_id);
    known = it != arrays_.end();
    if (known) {
      for (const std::string& id : it->second) {
        auto job = active_.find(id);
        // Tasks no longer in active_ have ended and are neither cancelled nor counted.
        if (job == active_.end()) continue;
        const Stage stage = job->second.stage;
        (stage == Stage::kReady || stage == Stage::kRunning ? started : waiting).push_back(id);
      }
    }
  }
  if (!known) {
    // An id not in arrays_ is either an ended array or an unknown one; the ledger tells them
    // apart, and its error is returned for the latter.
    absl::StatusOr<core::ArrayRecord> array = ledger_->GetArray(array_id);
    if (!array.ok()) return array.status();
    return CancelOutcome::kAlreadyEnded;
  }
  int cancelled = 0;
  bool any_started = false;
  for (const std::string& id : waiting) {
    // A task may end or start after the lists were made. An empty result is not counted, and a
    // waiting task that has started meanwhile still sets any_started.
    if (std::optional<CancelOutcome> o = CancelActive(id, reason)) {
      ++cancelled;
      any_started = any_started || *o == CancelOutcome::kWasRunning;
    }
  }
  for (const std::string& id : started) {
    if (std::optional<CancelOutcome> o = CancelActive(id, reason)) {
      ++cancelled;
      any_started = any_started || *o == CancelOutcome::kWasRunning;
    }
  }
  if (tasks != nullptr) *tasks = cancelled;
  if (cancelled == 0) return CancelOutcome::kAlreadyEnded;
  LogLine(absl::StrCat("array ", array_id, ": cancelling ", cancelled, " task(s): ",
                       reason.message()));
  return any_started ? CancelOutcome::kWasRunning : CancelOutcome::kWasQueued;
}

// Marks as interrupted the arrays the ledger holds as unfinished and that do not run here, then
// clears their directories. One failure does not stop the rest; the first error is returned at the
// end.
absl::Status JobManager::SettleLeftoverArrays() {
  absl::StatusOr<std::vector<std::string>> unfinished = ledger_->UnfinishedArrays();
  if (!unfinished.ok()) return unfinished.status();
  absl::Status first;
  for (const std::string& id : *unfinished) {
    if (IsRunning(id)) continue;
    absl::Status s = ledger_->FinishArray(id, core::JobState::kInterrupted, core::NowUnixMs());
    if (!s.ok() && first.ok()) first = s;
  }
  // Copies of inputs of arrays that no longer run here.
  std::error_code error;
  // With the error_code overload a missing directory gives an empty range instead of throwing, so
  // a state directory that has never held an array is fine.
  for (const auto& entry : std::filesystem::directory_iterator(
           absl::StrCat(options_.state_dir, "/arrays"), error)) {
    if (IsRunning(entry.path().filename().string())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return first;
}

}  // namespace tavrin::jobs
