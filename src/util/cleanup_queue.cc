// CleanupQueue: one worker thread; tasks run outside the lock so that a slow
// one (a program to wait for) never blocks Add.
#include "src/util/cleanup_queue.h"

#include <utility>

namespace tavrin {

CleanupQueue::CleanupQueue() : thread_([this] { Work(); }) {}

CleanupQueue::~CleanupQueue() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  thread_.join();
}

void CleanupQueue::Add(std::function<void()> task) {
  absl::MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
}

void CleanupQueue::Drain() {
  absl::MutexLock lock(&mu_);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return tasks_.empty() && !running_task_;
  };
  mu_.Await(absl::Condition(&idle));
}

void CleanupQueue::Work() {
  while (true) {
    std::function<void()> task;
    {
      absl::MutexLock lock(&mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return !tasks_.empty() || stopping_;
      };
      mu_.Await(absl::Condition(&ready));
      // Whatever is queued still runs when stopping: each task is owed work.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      running_task_ = true;
    }
    task();
    absl::MutexLock lock(&mu_);
    running_task_ = false;
  }
}

}  // namespace tavrin
