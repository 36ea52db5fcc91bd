// Polling until an answer, a deadline or a cancel: the loop behind waiting
// for a node to come up (first EC2's view of it, then ssh).
#ifndef TAVRIN_UTIL_POLL_H_
#define TAVRIN_UTIL_POLL_H_

#include <chrono>
#include <optional>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "src/util/cancel.h"

namespace tavrin {

// What a probe returns to be polled again; any status ends the poll with it.
inline constexpr std::nullopt_t kPollAgain = std::nullopt;

// Whether a probe may run once the deadline has passed.
enum class LateProbe {
  // The first probe runs even then (an answer that is already there still
  // counts); the deadline is checked after each probe.
  kFirstRuns,
  // No probe starts with less than a millisecond left; the deadline is also
  // checked before each probe.
  kNone,
};

struct PollOptions {
  std::chrono::steady_clock::time_point deadline;
  // Pause between probes; the last pause is cut short at the deadline, so
  // the last probe runs there.
  std::chrono::steady_clock::duration interval{std::chrono::seconds(1)};
  // Checked before each probe and woken by during each pause; null for
  // never cancelled.
  const CancelToken* cancel = nullptr;
  LateProbe late_probe = LateProbe::kFirstRuns;
};

// Calls `probe` (with the time left until the deadline, in whole
// milliseconds, possibly zero or negative) until it returns a status, and
// returns that status. Returns the cancel token's reason when it is
// cancelled before a probe or during a pause, and `timed_out()` when the
// deadline passes with the probe still asking to be polled again.
absl::Status PollUntil(
    const PollOptions& options,
    absl::FunctionRef<std::optional<absl::Status>(std::chrono::milliseconds left)> probe,
    absl::FunctionRef<absl::Status()> timed_out);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_POLL_H_
