// CancelToken: a mutex-guarded flag that sleepers await and a callback list
// for blocking operations that need an active nudge.
#include "src/util/cancel.h"

#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace tavrin {

void CancelToken::Cancel(absl::Status reason) {
  if (reason.ok()) reason = absl::CancelledError("cancelled");
  // A second Cancel (possibly from a callback) returns before callback_mu_.
  if (IsCancelled()) return;
  // callback_mu_ is taken before the callbacks are picked, so an Unregister
  // that misses them in the list still waits for them to finish: a waiter
  // woken by the flag may unregister before they run.
  absl::MutexLock cb_lock(&callback_mu_);
  std::vector<std::function<void()>> to_run;
  {
    absl::MutexLock lock(&mu_);
    if (cancelled_) return;
    cancelled_ = true;
    reason_ = std::move(reason);
    for (auto& [id, cb] : callbacks_) to_run.push_back(cb);
  }
  // Outside mu_, so callbacks may query the token.
  for (auto& cb : to_run) cb();
}

bool CancelToken::IsCancelled() const {
  absl::MutexLock lock(&mu_);
  return cancelled_;
}

absl::Status CancelToken::Reason() const {
  absl::MutexLock lock(&mu_);
  return cancelled_ ? reason_ : absl::OkStatus();
}

bool CancelToken::WaitFor(std::chrono::steady_clock::duration duration) const {
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(&cancelled_),
                              absl::FromChrono(duration));
}

uint64_t CancelToken::Register(std::function<void()> callback) {
  {
    absl::MutexLock lock(&mu_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancelToken::Unregister(uint64_t id) {
  if (id == 0) return;
  {
    absl::MutexLock lock(&mu_);
    callbacks_.erase(id);
  }
  absl::MutexLock cb_lock(&callback_mu_);
}

ScopedCancelCallback::ScopedCancelCallback(CancelToken* token,
                                           std::function<void()> callback)
    : token_(token) {
  if (token_ != nullptr) id_ = token_->Register(std::move(callback));
}

ScopedCancelCallback::~ScopedCancelCallback() {
  if (token_ != nullptr) token_->Unregister(id_);
}

CancelToken& NeverCancelled() {
  static CancelToken token;
  return token;
}

}  // namespace tavrin
