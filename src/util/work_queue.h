// WorkQueue: work handed off to a fixed few threads of the queue's own, so
// that whoever adds it returns at once, e.g. the daemon's answers to calls
// (which must not hold gRPC's threads) or closing a finished job's SSH
// control connection after the job's answer has gone out.
#ifndef TAVRIN_UTIL_WORK_QUEUE_H_
#define TAVRIN_UTIL_WORK_QUEUE_H_

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tavrin {

class WorkQueue {
 public:
  // Starts `threads` threads (at least one).
  explicit WorkQueue(int threads = 1);
  // Runs every task still queued, then stops the threads. Must not be
  // called from a task.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `task` and returns at once; tasks start in the order they came
  // (with one thread, each ends before the next starts).
  void Add(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_);

  // Blocks until every task added so far has run.
  void Drain() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Work() ABSL_LOCKS_EXCLUDED(mu_);

  absl::Mutex mu_;
  absl::CondVar work_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  int running_tasks_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // last: they start once the rest is ready
};

}  // namespace tavrin

#endif  // TAVRIN_UTIL_WORK_QUEUE_H_
