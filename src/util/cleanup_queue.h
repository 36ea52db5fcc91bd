// CleanupQueue: clean-up work that must be done but that nobody should wait
// for, e.g. closing a finished job's SSH control connection after the job's
// answer has gone out. Tasks run one after another on a thread of the
// queue's own.
#ifndef TAVRIN_UTIL_CLEANUP_QUEUE_H_
#define TAVRIN_UTIL_CLEANUP_QUEUE_H_

#include <deque>
#include <functional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tavrin {

class CleanupQueue {
 public:
  CleanupQueue();
  // Runs every task still queued, then stops the thread. Must not be called
  // from a task.
  ~CleanupQueue();
  CleanupQueue(const CleanupQueue&) = delete;
  CleanupQueue& operator=(const CleanupQueue&) = delete;

  // Queues `task` and returns at once; tasks run in the order they came.
  void Add(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_);

  // Blocks until every task added so far has run.
  void Drain() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Work() ABSL_LOCKS_EXCLUDED(mu_);

  absl::Mutex mu_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  bool running_task_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace tavrin

#endif  // TAVRIN_UTIL_CLEANUP_QUEUE_H_
