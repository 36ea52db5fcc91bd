// A throttling answer that arrives while a pause is on belongs to the same
// burst (the requests went out together before anyone knew), so it keeps
// the pause rather than doubling it again: sixty jobs throttled at once
// wait one pause, not sixty.
#include "src/aws/api/request_pacer.h"

#include <algorithm>
#include <utility>

#include "src/util/random.h"

namespace tavrin::aws {

RequestPacer::RequestPacer(RequestPacerOptions options) : options_([&] {
  if (!options.now) options.now = [] { return Clock::now(); };
  if (!options.random01) options.random01 = [] { return RandomUnit(); };
  return std::move(options);
}()) {}

RequestPacer::Clock::duration RequestPacer::Delay() const {
  const Clock::time_point now = options_.now();
  absl::MutexLock lock(&mu_);
  return not_before_ > now ? not_before_ - now : Clock::duration::zero();
}

std::optional<RequestPacer::Clock::duration> RequestPacer::Throttled() {
  const Clock::time_point now = options_.now();
  absl::MutexLock lock(&mu_);
  if (now < not_before_) return std::nullopt;
  level_ = std::min(level_ + 1, 30);
  const auto ceiling = std::min<Clock::duration>(
      options_.cap, options_.base * (int64_t{1} << std::min(level_ - 1, 20)));
  // Between half and all of it, so that clients do not all come back at
  // the same instant.
  const auto pause = std::chrono::duration_cast<Clock::duration>(
      ceiling * (0.5 + 0.5 * options_.random01()));
  not_before_ = now + pause;
  return pause;
}

void RequestPacer::Answered() {
  absl::MutexLock lock(&mu_);
  level_ = 0;
}

}  // namespace tavrin::aws
