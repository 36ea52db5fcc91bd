// CancelToken: a mutex-guarded flag that sleepers await and a callback list
// for blocking operations that need an active nudge.
#include "src/util/cancel.h"

#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace tavrin {

void CancelToken::Cancel(absl::Status reason) {
  if (reason.ok()) reason = absl::CancelledError("cancelled");
  std::vector<std::function<void()>> to_run;
  {
    absl::MutexLock lock(&mu_);
    if (cancelled_) return;
    cancelled_ = true;
    reason_ = std::move(reason);
    for (auto& [id, cb] : callbacks_) to_run.push_back(cb);
  }
  // Callbacks run outside mu_ so they may query the token; callback_mu_ keeps
  // Unregister from returning while one of them is still running.
  absl::MutexLock cb_lock(&callback_mu_);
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

}  // namespace tavrin
