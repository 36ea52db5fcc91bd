// The array call is a state machine under its own lock, as the job stream
// call is (see job_calls.cc): the array's callbacks record what happened,
// and the one thread that finds the call idle starts the next write.
// Progress is not queued but kept as counts, so that however fast tasks
// change the caller gets the latest counts without a backlog.
#include "src/rpc/array_call.h"

#include <fstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "src/core/ledger.h"
#include "src/rpc/job_calls.h"
#include "src/rpc/server.h"
#include "src/util/utf8.h"

namespace tavrin::rpc {
namespace {

// Lines shown of a task that did not succeed.
constexpr int kLastLines = 5;
// Caps both the read and the reply: however long the log, at most its last 2048 bytes are read, so
// five very long lines may come out as fewer.
constexpr size_t kLastBytes = 2048;

service::ArrayEvent StampedArrayEvent() {
  service::ArrayEvent e;
  e.set_timeunixms(core::NowUnixMs());
  return e;
}

}  // namespace

// Reads the file's tail in one go, then walks back from its end counting newlines. For
// "a\nb\nc\nd\n" and two lines, the final newline is set aside, the ones at 5 and 3 are counted,
// and the text from 4 on, "c\nd\n", is returned.
std::string LastLines(const std::string& path, int lines, size_t max_bytes) {
  // Opened at the end, so that tellg gives the size without a separate call.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(max_bytes));
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // A file that shrank since its size was taken gives fewer bytes; the rest of the buffer must not
  // go out as zeros.
  tail.resize(static_cast<size_t>(in.gcount()));
  // Lines from the end: the output's last line may lack its newline.
  size_t end = tail.size();
  // The final newline ends the last line; counting it would cost one of the lines asked for.
  if (end > 0 && tail[end - 1] == '\n') --end;
  size_t start = end;
  for (int found = 0; start > 0; --start) {
    if (tail[start - 1] == '\n' && ++found == lines) break;
  }
  // A cut first line is dropped, unless it is the only one.
  if (start == 0 && from > 0) {
    // With a newline only at the very end there is no whole line to fall back on, so the cut one
    // stays.
    const size_t newline = tail.find('\n');
    if (newline != std::string::npos && newline + 1 < end) start = newline + 1;
  }
  return tail.substr(start);
}

// The job goes through JobFromRequest, as a single job's does, so an array's job is refused on the
// same grounds.
absl::StatusOr<jobs::ArraySpec> ArraySpecFromRequest(
    const service::LaunchArrayRequest& request) {
  service::LaunchJobRequest single;
  if (request.has_job()) *single.mutable_job() = request.job();
  absl::StatusOr<core::Job> job = JobFromRequest(single);
  if (!job.ok()) return job.status();
  if (request.tasks_size() > 0 && request.taskcount() > 0) {
    return absl::InvalidArgumentError(
        "give either the tasks' arguments or a task count, not both");
  }
  jobs::ArraySpec spec;
  spec.job = *std::move(job);
  spec.max_parallel = request.maxparallel();
  spec.max_duration_seconds = request.maxdurationseconds();
  if (request.tasks_size() > 0) {
    for (const service::TaskArguments& task : request.tasks()) {
      spec.task_arguments.emplace_back(task.arguments().begin(), task.arguments().end());
    }
  } else if (request.taskcount() >= 1 && request.taskcount() <= jobs::kMaxArrayTasks) {
    // Only the number matters here: a count of 3 gives three empty argument lists, one per task.
    spec.task_arguments.resize(static_cast<size_t>(request.taskcount()));
  } else {
    // A request with neither tasks nor a count also lands here, and is told that it asked for 0
    // tasks.
    return absl::InvalidArgumentError(absl::StrCat(
        "an array has 1 to ", jobs::kMaxArrayTasks, " tasks, not ", request.taskcount()));
  }
  return spec;
}

// The wakeup must be in place before Submit is queued: another thread may run Submit at once, and
// the followed task's events then reach Pump through it.
ArrayCall::ArrayCall(jobs::JobManager* jobs, WorkQueue* work,
                     const service::LaunchArrayRequest* request)
    : jobs_(jobs), request_(request), detach_(request->detach()) {
  follow_.SetWakeup([this] { Pump(nullptr); });
  work->Add([this] { Submit(); });
}

// Evaluated as an argument of SubmitArray, so the counts and follow_index_ are set before the
// array can call back. That is why follow_index_ needs no lock afterwards.
jobs::ArrayOptions ArrayCall::Options(int task_count) {
  {
    absl::MutexLock lock(&mu_);
    task_count_ = task_count;
    started_.assign(static_cast<size_t>(task_count), false);
  }
  jobs::ArrayOptions options;
  options.on_accepted = [this](const std::string& id, const std::vector<std::string>& tasks,
                               const std::vector<std::string>& warnings) {
    OnAccepted(id, tasks, warnings);
  };
  // A detached call ends once accepted: nothing else may reach it.
  if (detach_) return options;
  const int follow = request_->followtask();
  // An index outside the array follows nothing: with 3 tasks, 0 to 2 are followed, while -1 or 3
  // leave follow_index_ at -1.
  if (follow >= 0 && follow < task_count) follow_index_ = follow;
  options.task_stream = [this](int index) -> core::JobEvents* {
    return index == follow_index_ ? &follow_ : nullptr;
  };
  options.on_task_started = [this](int index) { OnTaskStarted(index); };
  options.on_task_done = [this](int index, const jobs::LaunchOutcome& outcome) {
    OnTaskDone(index, outcome);
  };
  options.on_done = [this](const jobs::ArrayOutcome& outcome) { OnArrayDone(outcome); };
  return options;
}

void ArrayCall::Submit() {
  absl::StatusOr<jobs::ArraySpec> spec = ArraySpecFromRequest(*request_);
  absl::StatusOr<std::string> id =
      spec.ok() ? jobs_->SubmitArray(*spec, Options(static_cast<int>(spec->task_arguments.size())))
                : absl::StatusOr<std::string>(spec.status());
  if (!id.ok()) {
    follow_.Close();
    // With done_ and submitted_ both set this Pump can finish the call, and OnDone deletes it, so
    // nothing of it is touched afterwards.
    Pump([this, status = JobErrorToGRPC(id.status())]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      status_ = status;
      done_ = true;
      submitted_ = true;
    });
    return;
  }
  bool gone;
  {
    absl::MutexLock lock(&mu_);
    // ClientGone can only cancel an array whose id it knows. If the caller left before OnAccepted
    // stored the id, this check cancels instead; if it left later, both may ask for the cancel.
    gone = client_gone_ && !detach_;
  }
  // The caller went away while the array was being submitted.
  if (gone) (void)jobs_->CancelArray(*id, nullptr, ClientGoneReason());
  // The array may end before SubmitArray returns. Until submitted_ is set here Pump does not
  // finish the call, or it could be deleted while Submit still uses it.
  Pump([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    submitted_ = true;
    if (detach_) done_ = true;
  });
}

void ArrayCall::OnAccepted(const std::string& array_id, const std::vector<std::string>& task_ids,
                           const std::vector<std::string>& warnings) {
  // Done before taking mu_: the stream's wakeup runs Pump, which locks mu_ itself.
  if (follow_index_ >= 0) {
    const std::string& task = task_ids[static_cast<size_t>(follow_index_)];
    follow_.Accepted(task, jobs::JobLogPath(jobs_->logs_dir(), task),
                     jobs::SetupLogPath(jobs_->logs_dir(), task));
  } else {
    follow_.Close();
  }
  // Capturing by reference is fine, as Pump runs the change before it returns.
  Pump([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    array_id_ = array_id;
    service::ArrayEvent e = StampedArrayEvent();
    e.mutable_accepted()->set_arrayid(array_id);
    for (const std::string& task : task_ids) e.mutable_accepted()->add_taskjobids(task);
    pending_.push_back(std::move(e));
    for (const std::string& warning : warnings) {
      service::ArrayEvent w = StampedArrayEvent();
      w.set_warning(ValidUTF8(warning));
      pending_.push_back(std::move(w));
    }
    // A detached caller hears only that the array was accepted.
    progress_changed_ = !detach_;
  });
}

void ArrayCall::OnTaskStarted(int index) {
  Pump([this, index]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Remembered per task because a task can end without having started, and OnTaskDone must then
    // leave running_ alone.
    started_[static_cast<size_t>(index)] = true;
    ++running_;
    progress_changed_ = true;
  });
}

void ArrayCall::OnTaskDone(int index, const jobs::LaunchOutcome& outcome) {
  // Pump holds the array's end back until this stream has ended, so without the Close the call
  // would not finish for a caller still listening.
  if (index == follow_index_) follow_.Close();
  service::ArrayEvent e = StampedArrayEvent();
  service::TaskEnded* ended = e.mutable_taskended();
  ended->set_index(index);
  ended->set_jobid(outcome.job_id);
  ended->set_state(std::string(core::JobStateName(outcome.state)));
  ended->set_scriptran(outcome.result.script_ran);
  ended->set_exitcode(outcome.result.exit.ShellCode());
  if (!outcome.result.status.ok()) {
    ended->set_error(ValidUTF8(outcome.result.status.message()));
  }
  const bool succeeded = outcome.state == core::JobState::kSucceeded;
  // Without a script run there is no script output to show; the error above gives the reason. The
  // log is read before Pump, so that mu_ is not held during file access.
  if (!succeeded && outcome.result.script_ran) {
    ended->set_lastoutput(
        LastLines(jobs::JobLogPath(jobs_->logs_dir(), outcome.job_id), kLastLines, kLastBytes));
  }
  Pump([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Say task 0 of 3 runs and task 1 ends unstarted: running_ stays 1, failed_ becomes 1, and the
    // queued count comes to 3 - 1 - 0 - 1 = 1.
    if (started_[static_cast<size_t>(index)]) --running_;
    (succeeded ? succeeded_ : failed_) += 1;
    progress_changed_ = true;
    pending_.push_back(std::move(e));
  });
}

void ArrayCall::OnArrayDone(const jobs::ArrayOutcome& outcome) {
  Pump([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    service::ArrayEvent e = StampedArrayEvent();
    e.mutable_finished()->set_state(std::string(core::JobStateName(outcome.state)));
    *e.mutable_finished()->mutable_tasks() = ProgressLocked();
    pending_.push_back(std::move(e));
    // The last event carries the counts.
    progress_changed_ = false;
    done_ = true;
    // The call succeeds even when tasks failed: the array's state and counts in the last event
    // tell the caller.
    status_ = grpc::Status::OK;
  });
}

service::ArrayProgress ArrayCall::ProgressLocked() const {
  service::ArrayProgress p;
  // Queued is what remains, not a count of its own: of 10 tasks with 3 running, 4 succeeded and 1
  // failed, 2 are queued.
  p.set_queued(task_count_ - running_ - succeeded_ - failed_);
  p.set_running(running_);
  p.set_succeeded(succeeded_);
  p.set_failed(failed_);
  return p;
}

void ArrayCall::ClientGone() {
  follow_.MarkClientGone();
  std::string id;
  {
    absl::MutexLock lock(&mu_);
    client_gone_ = true;
    if (!detach_) id = array_id_;
  }
  // Called without mu_, which the array's callbacks take. An empty id means the array is not
  // accepted yet, or the call is detached and the array must go on.
  if (!id.empty()) (void)jobs_->CancelArray(id, nullptr, ClientGoneReason());
}

// Does not finish the call: the array's callbacks hold `this`, so the end has to wait until done_
// is set.
void ArrayCall::OnCancel() { ClientGone(); }

void ArrayCall::OnWriteDone(bool ok) {
  // Comes before writing_ is cleared, so that the Pump below already sees the caller gone and
  // starts no further write.
  if (!ok) ClientGone();
  Pump([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { writing_ = false; });
}

bool ArrayCall::TakeQueuedLocked(bool end_too) {
  if (pending_.empty() || (pending_.front().has_finished() && !end_too)) return false;
  event_ = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

void ArrayCall::Pump(const std::function<void()>& change) {
  {
    absl::MutexLock lock(&mu_);
    if (change) change();
    // Another thread is in the loop below. It may have looked at the state already, so again_ asks
    // it for one more round.
    if (pumping_) {
      again_ = true;
      return;
    }
    // The change is recorded by now; OnWriteDone pumps again after a write, and a finishing call
    // has nothing left to send.
    if (writing_ || finishing_) return;
    pumping_ = true;
  }
  while (true) {
    bool write = false;
    bool finish = false;
    bool pull = false;
    grpc::Status status;
    {
      absl::MutexLock lock(&mu_);
      // Reset before the state is read, so that a change made while mu_ is released below is
      // noticed.
      again_ = false;
      // A caller that went away gets nothing more.
      const bool silent = client_gone_;
      // Queued events go first, then the followed task's, then progress, and the array's end last.
      // Progress thus waits while there is anything else to say, and ten tasks starting meanwhile
      // make one progress event.
      if (!silent) write = TakeQueuedLocked(/*end_too=*/false);
      pull = !silent && !write && follow_index_ >= 0 && !follow_ended_;
    }
    // The followed task's stream is read outside mu_: it may read back
    // output from the task's log.
    service::JobEvent task;
    const EventStream::Pulled pulled =
        pull ? follow_.TryNext(&task) : EventStream::Pulled::kEnded;
    {
      absl::MutexLock lock(&mu_);
      if (pull && pulled == EventStream::Pulled::kEnded) follow_ended_ = true;
      if (!write && pull && pulled == EventStream::Pulled::kEvent) {
        event_ = StampedArrayEvent();
        event_.mutable_task()->set_index(follow_index_);
        *event_.mutable_task()->mutable_event() = std::move(task);
        write = true;
      } else if (!write && !client_gone_ && progress_changed_) {
        progress_changed_ = false;
        event_ = StampedArrayEvent();
        *event_.mutable_progress() = ProgressLocked();
        write = true;
      } else if (!write && !client_gone_ && (follow_index_ < 0 || follow_ended_)) {
        // The array's end goes out after the followed task's last event.
        write = TakeQueuedLocked(/*end_too=*/true);
      }
      // With the caller gone, whatever is still queued no longer holds up the end.
      const bool drained = client_gone_ || (pending_.empty() && !progress_changed_);
      if (write) {
        // Set under the same lock that clears pumping_, so no other thread can start a second
        // write; gRPC allows one at a time.
        writing_ = true;
      } else if (done_ && submitted_ && drained) {
        finishing_ = true;
        finish = true;
        status = status_;
      } else if (again_) {
        continue;
      }
      // Cleared under the lock that checked again_: a change comes either before, and gets its
      // round, or after, and starts its own.
      pumping_ = false;
    }
    // Outside mu_, as the reaction may come on another thread at once. gRPC reads event_ until
    // OnWriteDone, so it must stay unchanged till then.
    if (write) StartWrite(&event_);
    // From here on OnDone may delete the call, so only locals are used.
    if (finish) Finish(status);
    return;
  }
}

}  // namespace tavrin::rpc
