// LaunchArray: submits an array and streams its events: accepted (the
// array and task ids), progress (tasks per state, several changes sent as
// one when the caller reads slower than they come), each task's end (with
// the last lines of a failed task's output), the followed task's own
// events, and the array's end. Like LaunchJobStream it holds no thread
// while the tasks wait or run; a caller that goes away (or whose write
// fails) cancels every task, unless the request detached: then the call
// ends once the array is accepted and the array goes on without it.
#ifndef TAVRIN_RPC_ARRAY_CALL_H_
#define TAVRIN_RPC_ARRAY_CALL_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/grpcpp.h"
#include "src/jobs/job_manager.h"
#include "src/rpc/event_stream.h"
#include "src/util/work_queue.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

class ArrayCall : public grpc::ServerWriteReactor<service::ArrayEvent> {
 public:
  // Submits the array from `work`.
  ArrayCall(jobs::JobManager* jobs, WorkQueue* work,
            const service::LaunchArrayRequest* request);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  // On the work queue: submits the array, or ends the call with why not.
  void Submit();
  // The options through which the array reports to this call.
  jobs::ArrayOptions Options(int task_count) ABSL_LOCKS_EXCLUDED(mu_);
  // The array's callbacks.
  void OnAccepted(const std::string& array_id, const std::vector<std::string>& task_ids,
                  const std::vector<std::string>& warnings) ABSL_LOCKS_EXCLUDED(mu_);
  void OnTaskStarted(int index) ABSL_LOCKS_EXCLUDED(mu_);
  void OnTaskDone(int index, const jobs::LaunchOutcome& outcome) ABSL_LOCKS_EXCLUDED(mu_);
  void OnArrayDone(const jobs::ArrayOutcome& outcome) ABSL_LOCKS_EXCLUDED(mu_);
  // Cancels the array (once known) because the caller went away.
  void ClientGone() ABSL_LOCKS_EXCLUDED(mu_);
  // As JobStreamCall::Pump: records `change` under mu_, then starts the
  // next write or ends the call. The caller must not touch the call
  // afterwards.
  void Pump(const std::function<void()>& change) ABSL_LOCKS_EXCLUDED(mu_);
  // Moves the first queued event (the array's end only when `end_too`)
  // into event_; false when there is none.
  bool TakeQueuedLocked(bool end_too) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  service::ArrayProgress ProgressLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  jobs::JobManager* const jobs_;
  const service::LaunchArrayRequest* const request_;
  const bool detach_;
  // The followed task's events; read only when a task is followed.
  EventStream follow_;
  int follow_index_ = -1;
  // The event being written; touched only by the pumping thread and
  // whoever started the write.
  service::ArrayEvent event_;

  absl::Mutex mu_;
  std::string array_id_ ABSL_GUARDED_BY(mu_);
  bool client_gone_ ABSL_GUARDED_BY(mu_) = false;
  // Events to write, in order, and whether the counts changed since the
  // last progress went out.
  std::deque<service::ArrayEvent> pending_ ABSL_GUARDED_BY(mu_);
  bool progress_changed_ ABSL_GUARDED_BY(mu_) = false;
  // Everything of the followed task has been read.
  bool follow_ended_ ABSL_GUARDED_BY(mu_) = false;
  int task_count_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<bool> started_ ABSL_GUARDED_BY(mu_);
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  int succeeded_ ABSL_GUARDED_BY(mu_) = 0;
  int failed_ ABSL_GUARDED_BY(mu_) = 0;
  // Submit has returned: the call may end.
  bool submitted_ ABSL_GUARDED_BY(mu_) = false;
  // The array has ended (or was never accepted, or the call detached),
  // and the call ends with this status once everything is written.
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool pumping_ ABSL_GUARDED_BY(mu_) = false;
  bool again_ ABSL_GUARDED_BY(mu_) = false;
  bool finishing_ ABSL_GUARDED_BY(mu_) = false;
};

// The array a request asks for: the job as LaunchJob's, one task per entry
// of `tasks` (or taskCount tasks without arguments of their own).
// INVALID_ARGUMENT for a bad job, both or neither of the two, or a task
// count out of range.
absl::StatusOr<jobs::ArraySpec> ArraySpecFromRequest(const service::LaunchArrayRequest& request);

// Up to `lines` last lines of the file, at most `max_bytes` of them; empty
// when it cannot be read.
std::string LastLines(const std::string& path, int lines, size_t max_bytes);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_ARRAY_CALL_H_
