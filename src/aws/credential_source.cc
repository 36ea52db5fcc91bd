// The shared credential source. The fast path (valid cached credentials)
// takes only `mu_`; everything that may call out runs under `refresh_mu_`
// alone.
#include "src/aws/credential_source.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/util/log.h"

namespace tavrin::aws {

// Keeps one cached set of AWS credentials for many callers and replaces it before it expires. Get
// answers from cached_ while Due says no; otherwise it and Refresh meet in RefreshHeld, which
// checks the cache again, selects a provider if it has none, fetches and stores. When the fetch
// fails, KeepAfterFailedRefresh decides whether the old set may still serve. refresh_mu_ is taken
// before mu_, never the other way round. CredentialEndWarning uses none of this state.
CredentialSource::CredentialSource(ResolveOptions resolve,
                                   std::function<void(absl::string_view)> log)
    : resolve_(std::move(resolve)),
      fixed_provider_(false),
      log_(log ? std::move(log)
               : [](absl::string_view line) { LogLine(line); }) {}

// A provider given here survives failed fetches and refusals, because both places that reset
// provider_ check fixed_provider_ first.
CredentialSource::CredentialSource(std::unique_ptr<CredentialProvider> provider,
                                   ResolveOptions resolve,
                                   std::function<void(absl::string_view)> log)
    : resolve_(std::move(resolve)),
      fixed_provider_(true),
      log_(log ? std::move(log)
               : [](absl::string_view line) { LogLine(line); }),
      provider_(std::move(provider)) {}

// A 12-hour lifetime gives 3 hours, cut to 15 minutes; 40 minutes gives 10; a negative lifetime
// gives zero.
absl::Duration CredentialSource::RefreshAhead(absl::Duration lifetime) {
  return std::min(absl::Minutes(15), std::max(absl::ZeroDuration(), lifetime / 4));
}

absl::Time CredentialSource::Now() const {
  return resolve_.clock ? resolve_.clock() : absl::Now();
}

bool CredentialSource::Due(const Credentials& creds, absl::Time fetched_at,
                           absl::Time now) const {
  mu_.AssertHeld();
  if (!creds.expiration.has_value()) return false;
  // Nothing is due during the pause after a failed refresh. That pause is at most a quarter of the
  // life then left, so it ends before the expiry.
  if (now < retry_after_) return false;
  absl::Duration ahead = RefreshAhead(*creds.expiration - fetched_at);
  // Credentials fetched at 12:00 that expire at 13:00 fall due at 12:45.
  return now >= *creds.expiration - ahead;
}

std::optional<Credentials> CredentialSource::Cached() const {
  absl::MutexLock lock(&mu_);
  return cached_;
}

absl::StatusOr<Credentials> CredentialSource::Get() {
  absl::Time now = Now();
  {
    absl::MutexLock lock(&mu_);
    if (cached_.has_value() && !Due(*cached_, fetched_at_, now)) {
      return *cached_;
    }
  }
  if (!refresh_mu_.TryLock()) {
    // Someone else is fetching; credentials that still work are good enough
    // for this call.
    {
      absl::MutexLock lock(&mu_);
      if (cached_.has_value() && cached_->expiration.has_value() &&
          now < *cached_->expiration) {
        return *cached_;
      }
    }
    refresh_mu_.Lock();
  }
  absl::StatusOr<Credentials> result = RefreshHeld(std::nullopt);
  refresh_mu_.Unlock();
  return result;
}

absl::StatusOr<Credentials> CredentialSource::Refresh(
    const Credentials& rejected) {
  // Waits for a running fetch even while the cached credentials are unexpired, since those may be
  // the refused ones.
  absl::MutexLock refresh(&refresh_mu_);
  return RefreshHeld(rejected.access_key_id);
}

absl::StatusOr<Credentials> CredentialSource::RefreshHeld(
    const std::optional<std::string>& rejected) {
  // Read the clock afresh: the wait for refresh_mu_ may have been long.
  absl::Time now = Now();
  bool had_credentials = false;
  {
    absl::MutexLock lock(&mu_);
    had_credentials = cached_.has_value();
    // Whoever held refresh_mu_ before us may have just fetched.
    if (cached_.has_value() && !Due(*cached_, fetched_at_, now) &&
        (!rejected.has_value() || cached_->access_key_id != *rejected)) {
      return *cached_;
    }
  }
  if (rejected.has_value() && !fixed_provider_) provider_.reset();
  if (provider_ == nullptr) {
    absl::StatusOr<std::unique_ptr<CredentialProvider>> selected =
        SelectCredentialProvider(resolve_);
    if (!selected.ok()) return selected.status();
    provider_ = *std::move(selected);
  }
  absl::StatusOr<Credentials> fresh = provider_->Fetch();
  if (!fresh.ok()) {
    // Describe has to come before the reset, which leaves provider_ null.
    std::string what = provider_->Describe();
    if (!fixed_provider_) provider_.reset();
    std::optional<Credentials> still_valid = KeepAfterFailedRefresh(rejected, now);
    if (!still_valid.has_value()) return fresh.status();
    // Logged once mu_ is released: callers with valid credentials never
    // wait on the log.
    log_(absl::StrCat("refreshing AWS credentials (", what,
                      ") failed; using the current ones until they expire at ",
                      absl::FormatTime(absl::RFC3339_sec, *still_valid->expiration,
                                       absl::UTCTimeZone()),
                      ": ", fresh.status().message()));
    return *still_valid;
  }
  log_(absl::StrCat(had_credentials ? "AWS credentials refreshed: "
                                    : "AWS credentials: ",
                    fresh->DebugString()));
  absl::MutexLock lock(&mu_);
  cached_ = *fresh;
  // This time was taken before the fetch, so the lifetime Due works out includes the fetch itself.
  fetched_at_ = now;
  // Without this, a pause left from an earlier failure would also hold back the refresh of the new
  // credentials.
  retry_after_ = absl::InfinitePast();
  return *fresh;
}

// Besides choosing, this sets retry_after_, which makes Due answer false for a while. With 40
// seconds left the pause is 10 seconds; with 10 minutes left a quarter would be 150 seconds, so
// the cap of 30 applies.
std::optional<Credentials> CredentialSource::KeepAfterFailedRefresh(
    const std::optional<std::string>& rejected, absl::Time now) {
  absl::MutexLock lock(&mu_);
  if (!cached_.has_value() || rejected.has_value() || !cached_->expiration.has_value() ||
      now >= *cached_->expiration) {
    return std::nullopt;
  }
  // Try again a little later rather than on every call meanwhile.
  retry_after_ = now + std::clamp((*cached_->expiration - now) / 4, absl::ZeroDuration(),
                                  absl::Seconds(30));
  return *cached_;
}

std::optional<std::string> CredentialEndWarning(const Credentials& creds,
                                                absl::Time now,
                                                absl::Duration limit) {
  if (limit <= absl::ZeroDuration() || !creds.renewable_until.has_value()) {
    return std::nullopt;
  }
  absl::Time job_end = now + limit;
  // At 12:00 with a limit of 8 hours, job_end is 20:00: credentials renewable until 18:00 bring
  // the warning, until exactly 20:00 they do not.
  if (job_end <= *creds.renewable_until) return std::nullopt;
  auto when = [](absl::Time t) {
    return absl::FormatTime("%Y-%m-%d %H:%M UTC", t, absl::UTCTimeZone());
  };
  // renew_hint lands between "To avoid that, " and " before then", so it has to read as an
  // instruction in mid-sentence, without a closing full stop.
  return absl::StrCat(
      "the AWS credentials (", creds.source,
      ") can be renewed without you only until ", when(*creds.renewable_until),
      ", but this job may run until ", when(job_end), " (its time limit is ",
      absl::FormatDuration(limit),
      "); if it is still running then, tavrin may be unable to terminate its "
      "node. ",
      creds.renew_hint.empty() ? "Renew the credentials"
                               : absl::StrCat("To avoid that, ", creds.renew_hint),
      " before then, or give the job a shorter --max-duration");
}

}  // namespace tavrin::aws
