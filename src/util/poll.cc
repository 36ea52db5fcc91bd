// PollUntil: probe, check the deadline, pause (cancellable), again.
#include "src/util/poll.h"

#include <algorithm>

namespace tavrin {

// Runs the probe on the caller's thread until an answer, a cancel or the deadline ends the loop. A
// cancel seen at the top of a round wins over a deadline that has also passed.
absl::Status PollUntil(
    const PollOptions& options,
    absl::FunctionRef<std::optional<absl::Status>(std::chrono::milliseconds left)> probe,
    absl::FunctionRef<absl::Status()> timed_out) {
  using Clock = std::chrono::steady_clock;
  const CancelToken& cancel =
      options.cancel != nullptr ? *options.cancel : NeverCancelled();
  while (true) {
    if (cancel.IsCancelled()) return cancel.Reason();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        options.deadline - Clock::now());
    // The cast truncates, so 0.9 ms left counts as zero here.
    if (options.late_probe == LateProbe::kNone &&
        left <= std::chrono::milliseconds::zero()) {
      return timed_out();
    }
    if (std::optional<absl::Status> answer = probe(left); answer.has_value()) {
      return *std::move(answer);
    }
    const Clock::time_point now = Clock::now();
    if (now >= options.deadline) return timed_out();
    // With a 1 s interval and 300 ms left the pause is 300 ms; kFirstRuns then probes once more.
    if (cancel.WaitFor(std::min<Clock::duration>(options.interval,
                                                 options.deadline - now))) {
      return cancel.Reason();
    }
  }
}

}  // namespace tavrin
