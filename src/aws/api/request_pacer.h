// RequestPacer: the requests of many clients of one account and region,
// held back together when AWS throttles them. EC2 counts an account's
// requests against shared buckets (RequestLimitExceeded when one runs dry),
// so once one request is turned away the others would be too: every client
// that shares the pacer waits before its next request. The pause doubles
// with each throttling answer that comes after the last pause has ended
// (answers to requests sent together count once), from `base` up to `cap`,
// jittered; an answer that is not throttling ends the escalation.
#ifndef TAVRIN_AWS_API_REQUEST_PACER_H_
#define TAVRIN_AWS_API_REQUEST_PACER_H_

#include <chrono>
#include <functional>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tavrin::aws {

struct RequestPacerOptions {
  std::chrono::milliseconds base{200};
  std::chrono::milliseconds cap{20000};
  // Test hooks. Defaults: the steady clock, and a random number in [0, 1).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<double()> random01;
};

class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestPacer(RequestPacerOptions options = {});

  // How long a request must wait now before it goes (zero when nothing was
  // throttled lately).
  Clock::duration Delay() const ABSL_LOCKS_EXCLUDED(mu_);

  // A request was throttled: every request waits from now on (see above).
  // Returns the pause when this answer began one, nullopt when it came
  // during a pause (which it leaves as it is).
  std::optional<Clock::duration> Throttled() ABSL_LOCKS_EXCLUDED(mu_);

  // A request got an answer that was not throttling.
  void Answered() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const RequestPacerOptions options_;
  mutable absl::Mutex mu_;
  Clock::time_point not_before_ ABSL_GUARDED_BY(mu_);
  // Throttling answers in a row, each after the last pause ended.
  int level_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_REQUEST_PACER_H_
