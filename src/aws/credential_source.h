// One shared, cached source of AWS credentials for the whole daemon: every
// job's EC2 client and the start-up clean-up ask it, so credentials are
// resolved once (one credential_process run, one SSO or STS call) and
// refreshed ahead of their expiry for everyone, not once per job.
#ifndef TAVRIN_AWS_CREDENTIAL_SOURCE_H_
#define TAVRIN_AWS_CREDENTIAL_SOURCE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "src/aws/credentials.h"

namespace tavrin::aws {

class CredentialSource {
 public:
  // Resolves through the standard chain (SelectCredentialProvider) when
  // first asked; nothing is read now. `log` receives one redacted line per
  // fetch (LogLine when unset).
  explicit CredentialSource(ResolveOptions resolve,
                            std::function<void(absl::string_view)> log = {});
  // Always fetches through `provider` (used for the source of an assumed
  // role, and by tests).
  CredentialSource(std::unique_ptr<CredentialProvider> provider,
                   ResolveOptions resolve,
                   std::function<void(absl::string_view)> log = {});
  CredentialSource(const CredentialSource&) = delete;
  CredentialSource& operator=(const CredentialSource&) = delete;

  // Current credentials: the cached ones until they are due for refresh
  // (RefreshAhead before they expire; never for credentials without an
  // expiry), fresh ones otherwise. One caller fetches while the others wait
  // for its result, or, if the cached credentials have not expired yet, go on
  // with those. When a refresh fails but the cached credentials are still
  // valid they are returned (and the failure logged); otherwise the fetch's
  // error is returned, and the next call tries again (selecting the source
  // anew, so a fixed configuration takes effect without a restart).
  absl::StatusOr<Credentials> Get();

  // For when AWS refused `rejected` as expired or invalid: fetches fresh
  // credentials (selecting the source anew) unless another caller already
  // replaced them, in which case those are returned. Errors as Get's, except
  // that the rejected credentials are never handed out again.
  absl::StatusOr<Credentials> Refresh(const Credentials& rejected);

  // The credentials last fetched, if any; never calls out.
  std::optional<Credentials> Cached() const;

  // How long before expiry credentials that lasted `lifetime` are refreshed:
  // a quarter of their lifetime, at most 15 minutes (an hour-long STS
  // session is renewed with 15 minutes to spare, seconds-long test
  // credentials a few seconds ahead).
  static absl::Duration RefreshAhead(absl::Duration lifetime);

 private:
  absl::Time Now() const;
  // True when `creds` (fetched at `fetched_at`) should be refreshed now.
  bool Due(const Credentials& creds, absl::Time fetched_at,
           absl::Time now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Fetches (selecting the provider first when needed) and stores the
  // result. `rejected` is the key id AWS refused, if any.
  absl::StatusOr<Credentials> RefreshHeld(
      const std::optional<std::string>& rejected)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(refresh_mu_);

  // After a failed fetch: the cached credentials when they are still valid
  // and were not rejected (a retry is then put off a little), else nullopt.
  std::optional<Credentials> KeepAfterFailedRefresh(
      const std::optional<std::string>& rejected, absl::Time now) ABSL_LOCKS_EXCLUDED(mu_);

  const ResolveOptions resolve_;
  const bool fixed_provider_;
  const std::function<void(absl::string_view)> log_;

  // Serialises fetches, so that jobs whose credentials fall due together
  // cause one STS call or credential_process run, not one each. It is held
  // across the fetch (which calls out) on purpose; `mu_` never is, so
  // callers with still-valid credentials are never held up by a slow fetch.
  absl::Mutex refresh_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  std::shared_ptr<CredentialProvider> provider_ ABSL_GUARDED_BY(refresh_mu_);

  mutable absl::Mutex mu_;
  std::optional<Credentials> cached_ ABSL_GUARDED_BY(mu_);
  absl::Time fetched_at_ ABSL_GUARDED_BY(mu_);
  // After a failed refresh the still-valid credentials are used without a
  // new attempt until then.
  absl::Time retry_after_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

// The warning for a job that may outlast the credentials: when `creds` can
// be renewed without the user only until some time before `now + limit`,
// says until when, that termination may then become impossible, and what to
// do (the credentials' renew_hint, or a shorter time limit). Nullopt when
// the job ends first, when there is no known limit, or when `limit` is zero.
std::optional<std::string> CredentialEndWarning(const Credentials& creds,
                                                absl::Time now,
                                                absl::Duration limit);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_CREDENTIAL_SOURCE_H_
