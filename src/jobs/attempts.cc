// A job's attempts. Most jobs have one; a job that asked for retries runs
// again, on a new node, after an attempt that ended as its retry rules say
// (EC2 took the spot node back, the node was lost, the script exited with a
// code it named), while attempts and time are left. Another attempt starts
// only once the ledger has moved the job on, which it does only when the
// last attempt's node is settled: one node at a time, and a crash at any
// point leaves the live one in the job's row for the next start to find.
#include <algorithm>
#include <functional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/core/retries.h"
#include "src/jobs/job_manager.h"
#include "src/util/log.h"

namespace tavrin::jobs {
namespace {

using Clock = std::chrono::steady_clock;

// Passes on every event of an attempt but its end (the "done" phase and
// Finished), which is told once, for the job, by Release.
class AttemptEvents : public core::TeeEvents {
 public:
  explicit AttemptEvents(core::JobEvents& events) : TeeEvents({&events}), events_(events) {}

  void PhaseStarted(core::Phase phase) override {
    if (phase != core::Phase::kDone) TeeEvents::PhaseStarted(phase);
  }
  void PhaseEnded(core::Phase phase, const absl::Status& status) override {
    if (phase == core::Phase::kDone) {
      done_ = status;
      return;
    }
    TeeEvents::PhaseEnded(phase, status);
  }
  void Finished(const core::JobResult& /*result*/) override {}

  // Tells the job's end: the last attempt's "done" phase, then `result`.
  void Release(const core::JobResult& result) {
    if (done_.has_value()) {
      events_.PhaseStarted(core::Phase::kDone);
      events_.PhaseEnded(core::Phase::kDone, *done_);
    }
    events_.Finished(result);
  }

 private:
  core::JobEvents& events_;
  std::optional<absl::Status> done_;  // the last attempt's, once it ended
};

// The launch token of attempt `number` (2 and up): the job's with the
// attempt's number, so that no attempt's launch is taken for another's.
std::string AttemptToken(const std::string& job_token, int number) {
  return absl::StrCat(job_token, "-a", number);
}

}  // namespace

std::optional<std::chrono::seconds> JobManager::StartAttemptClock(const std::string& id,
                                                                  bool bounds_all) {
  absl::MutexLock lock(&mu_);
  auto it = active_.find(id);
  if (it == active_.end() || it->second.stopping || !it->second.deadline.has_value()) {
    return std::nullopt;
  }
  Active& job = it->second;
  // The first attempt's deadline is the job's start plus its limit.
  if (bounds_all && !job.job_deadline.has_value()) job.job_deadline = job.deadline;
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now + job.limit;
  if (job.job_deadline.has_value()) deadline = std::min(deadline, *job.job_deadline);
  if (deadline <= now) return std::nullopt;
  job.deadline = deadline;
  // Whole seconds, rounded up: the node's own guard must not fire early.
  return std::chrono::ceil<std::chrono::seconds>(deadline - now);
}

core::JobResult JobManager::RunAttempts(const core::Job& job, const core::JobRecord& record,
                                        JobHandle& handle, core::JobEvents& events,
                                        RecordLaunchHook record_launch, bool bounds_all) {
  const int most = job.retries.max + 1;
  if (most == 1) return RunOnBackend(job, record, handle, events, std::move(record_launch));
  core::Job attempt_job = job;
  core::JobRecord attempt_record = record;
  AttemptEvents attempt_events(events);
  std::string cause;  // why the attempt that starts runs, and how the last ended
  std::string previous_end;
  std::vector<core::PhaseTiming> phases;
  // Every attempt's node is paid for: the sum, unknown once one attempt's
  // price was; unset while no node was launched.
  std::optional<double> cost;
  bool launched = false;
  core::JobResult result;
  for (int number = 1;; ++number) {
    attempt_job.environment[core::kAttemptVariable] = absl::StrCat(number);
    events.AttemptStarted(number, most, cause, previous_end);
    LogLine(absl::StrCat("job ", record.id, ": attempt ", number, " of ", most,
                         cause.empty() ? "" : absl::StrCat(" (", cause, ")")));
    result = RunOnBackend(attempt_job, attempt_record, handle, attempt_events, record_launch);
    phases.insert(phases.end(), result.phases.begin(), result.phases.end());
    result.attempts = number;
    if (!result.instance_id.empty()) {
      cost = (launched ? cost.has_value() : true) && result.cost_usd.has_value()
                 ? std::optional<double>(cost.value_or(0) + *result.cost_usd)
                 : std::nullopt;
      launched = true;
    }
    const std::optional<std::string> again = core::RetryCause(result, job.retries);
    if (number >= most || !again.has_value() || !handle.cancel.Reason().ok()) break;

    const core::AttemptRecord ended{number, result.instance_id, *again,
                                    core::AttemptEnd(result)};
    const std::optional<std::chrono::seconds> limit = StartAttemptClock(record.id, bounds_all);
    if (!limit.has_value()) {
      // Cancelled meanwhile, or the job's own time is up.
      if (handle.cancel.Reason().ok()) {
        handle.cancel.Cancel(absl::DeadlineExceededError(absl::StrCat(
            ended.end, "; no time was left for another attempt (the job's time limit, "
            "given with its retries, bounds all its attempts)")));
      }
      result.status = handle.cancel.Reason();
      break;
    }
    const std::string token = AttemptToken(record.client_token, number + 1);
    if (absl::Status moved = ledger_->StartNextAttempt(record.id, ended, token); !moved.ok()) {
      // Never a second node while the ledger may not know the first gone.
      LogLine(absl::StrCat("job ", record.id, ": no further attempt: ", moved.message()));
      events.Warning(absl::StrCat("not running the job again: ", moved.message()));
      break;
    }
    LogLine(absl::StrCat("job ", record.id, ": attempt ", number, " ended (", *again,
                         "): ", ended.end));
    cause = *again;
    previous_end = ended.end;
    attempt_record.client_token = token;
    attempt_record.max_duration_seconds = limit->count();
    // The market that took the node away may do so again; the job allowed
    // on demand.
    if (result.node_loss == core::NodeLoss::kSpotReclaim &&
        attempt_job.spot_policy == core::SpotPolicy::kSpotWithFallback) {
      attempt_job.spot_policy = core::SpotPolicy::kOnDemand;
      absl::StrAppend(&previous_end, " (this attempt runs on demand)");
    }
  }
  result.phases = std::move(phases);
  if (launched) result.cost_usd = cost;
  attempt_events.Release(result);
  return result;
}

}  // namespace tavrin::jobs
