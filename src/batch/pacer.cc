// Pacer.
#include "src/batch/pacer.h"

#include <algorithm>

namespace tavrin::batch {

Pacer::Pacer(double calls_per_second)
    : spacing_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / std::max(calls_per_second, 0.001)))) {}

bool Pacer::Wait(CancelToken* cancel) {
  Clock::time_point slot;
  {
    absl::MutexLock lock(&mu_);
    slot = std::max(Clock::now(), next_);
    next_ = slot + spacing_;
  }
  const Clock::duration wait = slot - Clock::now();
  if (wait <= Clock::duration::zero()) return cancel == nullptr || !cancel->IsCancelled();
  return !(cancel != nullptr ? cancel : &NeverCancelled())->WaitFor(wait);
}

}  // namespace tavrin::batch
