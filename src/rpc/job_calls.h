// The two calls that run a job: LaunchJobStream, whose caller hears the
// job's events as they come and cancels the job by going away, and the
// unary LaunchJob, answered once the job has ended. Neither holds a thread
// while its job waits or runs: the job is submitted from a work queue and
// the call is answered from whichever thread the job ends on.
#ifndef TAVRIN_RPC_JOB_CALLS_H_
#define TAVRIN_RPC_JOB_CALLS_H_

#include <functional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/grpcpp.h"
#include "src/jobs/job_manager.h"
#include "src/rpc/event_stream.h"
#include "src/util/work_queue.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

// Why a job (or an array) ends when its caller goes away.
absl::Status ClientGoneReason();

// LaunchJobStream: the job's events are written to the caller one at a
// time, each as the last has gone out; a caller that reads slowly holds up
// only its own call (the EventStream leaves what does not fit to the job's
// logs). A caller that goes away, or whose write fails, cancels its job; a
// waiting job then leaves the queue at once. A detached job (the request's
// `detach`) is not cancelled: it runs on. The call ends with the job's
// status once the job has ended and every event has been written. Deletes
// itself when gRPC is done with it.
class JobStreamCall : public grpc::ServerWriteReactor<service::JobEvent> {
 public:
  // Submits the job from `work`.
  JobStreamCall(jobs::JobManager* jobs, WorkQueue* work,
                const service::LaunchJobRequest* request);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  // On the work queue: submits the job, or ends the call with why not.
  void Submit();
  // The job from the request, submitted; its id, or why it was not taken.
  absl::StatusOr<std::string> SubmitJob();
  // The job's on_done.
  void OnJobDone(const jobs::LaunchOutcome& outcome);
  // Cancels the job (once known) because the caller went away.
  void ClientGone() ABSL_LOCKS_EXCLUDED(mu_);
  // Runs `change` under mu_ (recording what happened), then starts the next
  // write, or ends the call once the job has ended and everything is
  // written. Whatever thread calls it must not touch the call afterwards:
  // the call may be gone.
  void Pump(const std::function<void()>& change) ABSL_LOCKS_EXCLUDED(mu_);

  jobs::JobManager* const jobs_;
  const service::LaunchJobRequest* const request_;
  const bool detached_;
  EventStream stream_;
  // The event being written; touched only by whoever started the write.
  service::JobEvent event_;

  absl::Mutex mu_;
  std::string job_id_ ABSL_GUARDED_BY(mu_);
  bool client_gone_ ABSL_GUARDED_BY(mu_) = false;
  // Submit has returned: the call may end.
  bool submitted_ ABSL_GUARDED_BY(mu_) = false;
  // The job has ended (or was never accepted), with this status.
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  // A write is out; its OnWriteDone pumps again.
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  // A thread is pumping; another change makes it look again.
  bool pumping_ ABSL_GUARDED_BY(mu_) = false;
  bool again_ ABSL_GUARDED_BY(mu_) = false;
  // Finish was called.
  bool finishing_ ABSL_GUARDED_BY(mu_) = false;
};

// LaunchJob: submits the job from `work` and answers once it has ended.
// The caller going away does not stop the job, but ends the call at once:
// an abandoned call holds nothing of the daemon's while its job waits and
// runs. Deletes itself when gRPC is done with it.
class UnaryLaunchCall : public grpc::ServerUnaryReactor {
 public:
  UnaryLaunchCall(jobs::JobManager* jobs, WorkQueue* work,
                  const service::LaunchJobRequest* request,
                  service::LaunchJobReply* reply);

  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  // Whether the call is still to be answered; shared with the job's
  // on_done, which may come after the call is gone.
  struct Answer {
    absl::Mutex mu;
    bool open ABSL_GUARDED_BY(mu) = true;
    // The submission no longer reads the request: the call may end.
    bool submitted ABSL_GUARDED_BY(mu) = false;
    // The caller went away.
    bool cancelled ABSL_GUARDED_BY(mu) = false;
    // Takes the right to answer (false when the call was answered).
    bool Take() ABSL_LOCKS_EXCLUDED(mu);
    enum class Step { kCallerGone, kSubmitted };
    // Records the step; true (the right to answer taken) once the caller
    // has gone and the submission is done while the call was unanswered:
    // the call is then to end as cancelled.
    bool Abandoned(Step step) ABSL_LOCKS_EXCLUDED(mu);
  };

  // On the work queue: submits the job, or answers why not.
  void Submit(jobs::JobManager* jobs);

  const service::LaunchJobRequest* const request_;
  service::LaunchJobReply* const reply_;
  const std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
};

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_JOB_CALLS_H_
