// Follows the states of every Batch job the daemon waits on with one
// DescribeJobs call a round (100 jobs per call), however many jobs there
// are: Batch throttles DescribeJobs, and a poll per job would run into that
// with a few hundred jobs.
#ifndef TAVRIN_BATCH_JOB_WATCHER_H_
#define TAVRIN_BATCH_JOB_WATCHER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/api/batch_types.h"
#include "src/util/cancel.h"

namespace tavrin::batch {

class JobWatcher {
 public:
  // Describes the given jobs (DescribeJobs); jobs left out are unknown.
  using Describe = std::function<absl::StatusOr<std::vector<aws::JobDetail>>(
      const std::vector<std::string>& job_ids)>;

  // Polls every `interval` while some job is watched.
  JobWatcher(Describe describe, std::chrono::milliseconds interval);
  ~JobWatcher();
  JobWatcher(const JobWatcher&) = delete;
  JobWatcher& operator=(const JobWatcher&) = delete;

  // What a round said of a job.
  struct Sighting {
    // Counts the rounds that answered for this job; 0 before the first.
    int64_t round = 0;
    // The job as Batch described it; nullopt when Batch did not know it
    // (yet) or the round failed.
    std::optional<aws::JobDetail> job;
    // Set when the round's DescribeJobs failed.
    absl::Status error;
  };

  // Waits for the first round after `after` (a Sighting::round; 0 for the
  // first) that looked at `job_id`, at most `max_wait`, and returns what
  // the latest round saw (its `round` is still `after` when none came in
  // time). The job is watched from the first call until Forget. Returns the
  // token's reason when `cancel` (may be null) is cancelled first.
  absl::StatusOr<Sighting> Next(const std::string& job_id, int64_t after, CancelToken* cancel,
                                std::chrono::milliseconds max_wait)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Stops watching the job.
  void Forget(const std::string& job_id) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Loop() ABSL_LOCKS_EXCLUDED(mu_);
  // One DescribeJobs round over `ids`.
  void Round(const std::vector<std::string>& ids) ABSL_LOCKS_EXCLUDED(mu_);

  const Describe describe_;
  const std::chrono::milliseconds interval_;
  absl::Mutex mu_;
  std::map<std::string, Sighting> watched_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_JOB_WATCHER_H_
