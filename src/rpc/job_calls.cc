// A stream call is a small state machine under its own lock: what happened
// (a write done, an event added, the job ended, the submission returned) is
// recorded under the lock, and the one thread that finds the call idle
// pulls the next event from the EventStream outside it and starts the write,
// or finishes the call. gRPC allows one write at a time; the pumping flag
// keeps two threads from pulling at once, and a change that comes while one
// pulls makes it look again, so no wake-up is lost.
#include "src/rpc/job_calls.h"

#include <utility>

#include "src/rpc/server.h"

namespace tavrin::rpc {
namespace {

grpc::Status StatusOfJob(const jobs::LaunchOutcome& outcome) {
  return outcome.result.status.ok() ? grpc::Status::OK
                                    : JobErrorToGRPC(outcome.result.status);
}

}  // namespace

absl::Status ClientGoneReason() {
  return absl::CancelledError("cancelled by the client");
}

JobStreamCall::JobStreamCall(jobs::JobManager* jobs, WorkQueue* work,
                             const service::LaunchJobRequest* request)
    : jobs_(jobs), request_(request), detached_(request->detach()) {
  stream_.SetWakeup([this] { Pump(nullptr); });
  work->Add([this] { Submit(); });
}

absl::StatusOr<std::string> JobStreamCall::SubmitJob() {
  absl::StatusOr<core::Job> job = JobFromRequest(*request_);
  if (!job.ok()) return job.status();
  jobs::LaunchOptions options;
  options.stream = &stream_;
  options.max_duration_seconds = request_->maxdurationseconds();
  options.detached = request_->detach();
  options.on_accepted = [this](const std::string& accepted) {
    stream_.Accepted(accepted, jobs::JobLogPath(jobs_->logs_dir(), accepted),
                     jobs::SetupLogPath(jobs_->logs_dir(), accepted));
  };
  options.on_done = [this](const jobs::LaunchOutcome& outcome) { OnJobDone(outcome); };
  return jobs_->Submit(*job, std::move(options));
}

void JobStreamCall::Submit() {
  absl::StatusOr<std::string> id = SubmitJob();
  if (!id.ok()) {
    stream_.Close();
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
    job_id_ = *id;
    gone = client_gone_;
  }
  // The caller went away while the job was being submitted.
  if (gone && !detached_) (void)jobs_->Cancel(*id, ClientGoneReason());
  Pump([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { submitted_ = true; });
}

void JobStreamCall::OnJobDone(const jobs::LaunchOutcome& outcome) {
  stream_.Close();
  Pump([this, status = StatusOfJob(outcome)]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    status_ = status;
    done_ = true;
  });
}

void JobStreamCall::ClientGone() {
  stream_.MarkClientGone();
  std::string id;
  {
    absl::MutexLock lock(&mu_);
    client_gone_ = true;
    id = job_id_;
  }
  // A detached job runs on without its caller.
  if (!id.empty() && !detached_) (void)jobs_->Cancel(id, ClientGoneReason());
}

void JobStreamCall::OnCancel() { ClientGone(); }

void JobStreamCall::OnWriteDone(bool ok) {
  if (!ok) ClientGone();
  Pump([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { writing_ = false; });
}

void JobStreamCall::Pump(const std::function<void()>& change) {
  {
    absl::MutexLock lock(&mu_);
    if (change) change();
    if (pumping_) {
      again_ = true;
      return;
    }
    if (writing_ || finishing_) return;
    pumping_ = true;
  }
  while (true) {
    const EventStream::Pulled next = stream_.TryNext(&event_);
    bool write = false;
    bool finish = false;
    grpc::Status status;
    {
      absl::MutexLock lock(&mu_);
      if (next == EventStream::Pulled::kEvent) {
        writing_ = true;
        write = true;
      } else if (again_) {
        again_ = false;
        continue;
      } else if (next == EventStream::Pulled::kEnded && done_ && submitted_) {
        finishing_ = true;
        finish = true;
        status = status_;
      }
      pumping_ = false;
      again_ = false;
    }
    if (write) StartWrite(&event_);
    if (finish) Finish(status);
    return;
  }
}

bool UnaryLaunchCall::Answer::Take() {
  absl::MutexLock lock(&mu);
  const bool was_open = open;
  open = false;
  return was_open;
}

bool UnaryLaunchCall::Answer::Abandoned(Step step) {
  absl::MutexLock lock(&mu);
  (step == Step::kCallerGone ? cancelled : submitted) = true;
  const bool finish = open && cancelled && submitted;
  if (finish) open = false;
  return finish;
}

UnaryLaunchCall::UnaryLaunchCall(jobs::JobManager* jobs, WorkQueue* work,
                                 const service::LaunchJobRequest* request,
                                 service::LaunchJobReply* reply)
    : request_(request), reply_(reply) {
  work->Add([this, jobs] { Submit(jobs); });
}

void UnaryLaunchCall::OnCancel() {
  // The job goes on; the call ends now rather than when the job does (once
  // the submission is done with the request).
  if (answer_->Abandoned(Answer::Step::kCallerGone)) Finish(grpc::Status::CANCELLED);
}

void UnaryLaunchCall::Submit(jobs::JobManager* jobs) {
  // Held here: once the job is accepted the call may be answered (and gone)
  // before Submit returns; from then on only `answer` is touched unless
  // this thread takes the answer.
  std::shared_ptr<Answer> answer = answer_;
  absl::StatusOr<core::Job> job = JobFromRequest(*request_);
  if (!job.ok()) {
    if (answer->Take()) Finish(JobErrorToGRPC(job.status()));
    return;
  }
  jobs::LaunchOptions options;
  options.max_duration_seconds = request_->maxdurationseconds();
  options.detached = request_->detach();
  options.on_done = [this, answer](const jobs::LaunchOutcome& outcome) {
    if (!answer->Take()) return;  // the caller went away
    const core::JobResult& result = outcome.result;
    if (result.status.ok()) {
      reply_->set_success(result.success());
      reply_->set_exitcode(result.exit.ShellCode());
      reply_->set_instanceid(result.instance_id);
      reply_->set_jobid(outcome.job_id);
    }
    Finish(StatusOfJob(outcome));
  };
  absl::StatusOr<std::string> id = jobs->Submit(*job, std::move(options));
  if (!id.ok()) {
    if (answer->Take()) Finish(JobErrorToGRPC(id.status()));
    return;
  }
  if (answer->Abandoned(Answer::Step::kSubmitted)) Finish(grpc::Status::CANCELLED);
}

}  // namespace tavrin::rpc
