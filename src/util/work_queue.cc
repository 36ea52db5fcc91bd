// Tasks run outside the lock, so that a slow one (a program to wait for, a
// ledger write) never blocks Add. Idle threads sleep on a condition variable
// that only Add and the destructor signal.
#include "src/util/work_queue.h"

#include <algorithm>
#include <utility>

namespace tavrin {

WorkQueue::WorkQueue(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

WorkQueue::~WorkQueue() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  for (std::thread& t : threads_) t.join();
}

void WorkQueue::Add(std::function<void()> task) {
  {
    absl::MutexLock lock(&mu_);
    tasks_.push_back(std::move(task));
  }
  work_.Signal();
}

void WorkQueue::Drain() {
  absl::MutexLock lock(&mu_);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return tasks_.empty() && running_tasks_ == 0;
  };
  mu_.Await(absl::Condition(&idle));
}

void WorkQueue::Work() {
  while (true) {
    std::function<void()> task;
    {
      absl::MutexLock lock(&mu_);
      while (tasks_.empty() && !stopping_) work_.Wait(&mu_);
      // Whatever is queued still runs when stopping: each task is owed work.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_tasks_;
    }
    task();
    absl::MutexLock lock(&mu_);
    --running_tasks_;
  }
}

}  // namespace tavrin
