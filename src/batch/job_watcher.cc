// The watcher's thread sleeps while nothing is watched and wakes as soon as
// a job is added, so a new job's first state is known within one call.
#include "src/batch/job_watcher.h"

#include <set>

#include "absl/time/time.h"

namespace tavrin::batch {

JobWatcher::JobWatcher(Describe describe, std::chrono::milliseconds interval)
    : describe_(std::move(describe)), interval_(interval) {
  thread_ = std::thread([this] { Loop(); });
}

JobWatcher::~JobWatcher() {
  {
    absl::MutexLock lock(&mu_);
    stop_ = true;
  }
  thread_.join();
}

absl::StatusOr<JobWatcher::Sighting> JobWatcher::Next(const std::string& job_id,
                                                      int64_t after, CancelToken* cancel,
                                                      std::chrono::milliseconds max_wait) {
  // Woken by a cancel: the token's callback takes the lock, so the wait
  // below sees it at once.
  ScopedCancelCallback wake(cancel, [this] { absl::MutexLock lock(&mu_); });
  absl::MutexLock lock(&mu_);
  watched_.try_emplace(job_id);
  auto ready = [&]() {
    mu_.AssertReaderHeld();
    if (stop_ || (cancel != nullptr && cancel->IsCancelled())) return true;
    auto it = watched_.find(job_id);
    return it == watched_.end() || it->second.round > after;
  };
  mu_.AwaitWithTimeout(absl::Condition(&ready), absl::FromChrono(max_wait));
  if (cancel != nullptr && cancel->IsCancelled()) return cancel->Reason();
  auto it = watched_.find(job_id);
  if (stop_ || it == watched_.end()) {
    return absl::CancelledError("the daemon stopped watching the job");
  }
  return it->second;
}

void JobWatcher::Forget(const std::string& job_id) {
  absl::MutexLock lock(&mu_);
  watched_.erase(job_id);
}

void JobWatcher::Loop() {
  while (true) {
    std::vector<std::string> ids;
    {
      absl::MutexLock lock(&mu_);
      auto work = [this] {
        mu_.AssertReaderHeld();
        return stop_ || !watched_.empty();
      };
      mu_.Await(absl::Condition(&work));
      if (stop_) return;
      for (const auto& [id, sighting] : watched_) ids.push_back(id);
    }
    Round(ids);
    absl::MutexLock lock(&mu_);
    mu_.AwaitWithTimeout(absl::Condition(&stop_), absl::FromChrono(interval_));
    if (stop_) return;
  }
}

void JobWatcher::Round(const std::vector<std::string>& ids) {
  absl::StatusOr<std::vector<aws::JobDetail>> found = describe_(ids);
  absl::MutexLock lock(&mu_);
  std::map<std::string, aws::JobDetail> by_id;
  if (found.ok()) {
    for (aws::JobDetail& job : *found) by_id.emplace(job.job_id, std::move(job));
  }
  for (const std::string& id : ids) {
    auto it = watched_.find(id);
    if (it == watched_.end()) continue;  // forgotten meanwhile
    Sighting& s = it->second;
    ++s.round;
    s.error = found.status();
    auto job = by_id.find(id);
    if (job != by_id.end()) {
      s.job = std::move(job->second);
    } else if (!found.ok()) {
      // A failed round keeps what the last one saw.
    } else {
      s.job.reset();
    }
  }
}

}  // namespace tavrin::batch
