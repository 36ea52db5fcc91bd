// Cooperative cancellation shared between a job, the processes it starts and
// whoever may stop it (a client, a time limit, daemon shutdown). Cancelling is
// sticky and carries a reason; waiters wake at once and registered callbacks
// run on the cancelling thread so a blocked child process can be killed.
#ifndef TAVRIN_UTIL_CANCEL_H_
#define TAVRIN_UTIL_CANCEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace tavrin {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled with `reason` (only the first reason is kept),
  // wakes every waiter and runs every registered callback once, on this
  // thread. Callers must hold no lock that a callback might take.
  void Cancel(absl::Status reason) ABSL_LOCKS_EXCLUDED(mu_, callback_mu_);

  // True once Cancel has been called.
  bool IsCancelled() const;

  // The reason given to the first Cancel (CANCELLED by default), or OK when
  // the token is not cancelled.
  absl::Status Reason() const;

  // Sleeps for `duration` or until cancelled, whichever comes first; returns
  // true when it woke because of cancellation.
  bool WaitFor(std::chrono::steady_clock::duration duration) const;

  // Runs `callback` when the token is cancelled (at once, on this thread, if
  // it already is). Returns an id for Unregister. Callbacks must be quick and
  // must not call back into this token.
  uint64_t Register(std::function<void()> callback);

  // Removes a callback; after it returns the callback is not running and will
  // not run.
  void Unregister(uint64_t id);

 private:
  mutable absl::Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status reason_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
  // Held by Cancel from before it picks the callbacks until they have run;
  // Unregister waits for it. Taken before mu_, never while holding it.
  absl::Mutex callback_mu_ ABSL_ACQUIRED_BEFORE(mu_);
};

// Registers a callback for the lifetime of the object.
class ScopedCancelCallback {
 public:
  ScopedCancelCallback(CancelToken* token, std::function<void()> callback);
  ~ScopedCancelCallback();
  ScopedCancelCallback(const ScopedCancelCallback&) = delete;
  ScopedCancelCallback& operator=(const ScopedCancelCallback&) = delete;

 private:
  CancelToken* token_;
  uint64_t id_ = 0;
};

// A token nothing cancels, to wait on where a caller gave none. Shared by
// the whole process: never call Cancel on it.
CancelToken& NeverCancelled();

}  // namespace tavrin

#endif  // TAVRIN_UTIL_CANCEL_H_
