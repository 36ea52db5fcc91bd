// Spaces calls shared by all of the daemon's jobs (reading their output
// from CloudWatch Logs, whose account-wide rate limit a few hundred running
// jobs would otherwise run into) to at most a given rate.
#ifndef TAVRIN_BATCH_PACER_H_
#define TAVRIN_BATCH_PACER_H_

#include <chrono>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "src/util/cancel.h"

namespace tavrin::batch {

class Pacer {
 public:
  explicit Pacer(double calls_per_second);

  // Waits for the next free slot (slots are handed out first come, first
  // served). Returns false when `cancel` (may be null) is cancelled first.
  bool Wait(CancelToken* cancel) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::duration spacing_;
  absl::Mutex mu_;
  Clock::time_point next_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_PACER_H_
