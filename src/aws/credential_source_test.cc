// The shared credential source with a scripted provider and a hand-moved
// clock: when it refreshes, that concurrent callers share one fetch, what a
// failed refresh does, and the warning for jobs that outlast credentials.
#include "src/aws/credential_source.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::aws {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

const absl::Time kStart = absl::FromUnixSeconds(1700000000);

// Hands out credentials "AKID-1", "AKID-2", ... lasting `lifetime` from the
// clock's time, or the queued errors first; counts fetches and can be made
// slow.
class ScriptedProvider : public CredentialProvider {
 public:
  ScriptedProvider(std::atomic<absl::Time>* clock, absl::Duration lifetime)
      : clock_(clock), lifetime_(lifetime) {}

  absl::StatusOr<Credentials> Fetch() override {
    int n = ++fetches_;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!errors_.empty()) {
        absl::Status error = errors_.front();
        errors_.pop_front();
        return error;
      }
    }
    Credentials creds;
    creds.access_key_id = absl::StrCat("AKID-", n);
    creds.secret_access_key = "secret";
    creds.source = "script";
    if (lifetime_ > absl::ZeroDuration()) {
      creds.expiration = clock_->load() + lifetime_;
    }
    return creds;
  }
  std::string Describe() const override { return "script"; }

  void FailNext(absl::Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(std::move(error));
  }
  std::atomic<int> fetches_{0};
  std::chrono::milliseconds delay_{0};

 private:
  std::atomic<absl::Time>* clock_;
  absl::Duration lifetime_;
  std::mutex mu_;
  std::deque<absl::Status> errors_;
};

class SourceTest : public ::testing::Test {
 protected:
  // A source around a provider whose credentials last `lifetime` (never
  // expiring when zero).
  void Make(absl::Duration lifetime) {
    auto provider = std::make_unique<ScriptedProvider>(&now_, lifetime);
    provider_ = provider.get();
    ResolveOptions options;
    options.clock = [this] { return now_.load(); };
    source_ = std::make_unique<CredentialSource>(
        std::move(provider), options,
        [this](absl::string_view line) { log_.push_back(std::string(line)); });
  }
  std::string Key() {
    absl::StatusOr<Credentials> creds = source_->Get();
    return creds.ok() ? creds->access_key_id : creds.status().ToString();
  }

  std::atomic<absl::Time> now_{kStart};
  ScriptedProvider* provider_ = nullptr;
  std::unique_ptr<CredentialSource> source_;
  std::vector<std::string> log_;
};

TEST_F(SourceTest, RefreshesAQuarterOfTheLifetimeAheadAtMostFifteenMinutes) {
  EXPECT_EQ(CredentialSource::RefreshAhead(absl::Hours(1)), absl::Minutes(15));
  EXPECT_EQ(CredentialSource::RefreshAhead(absl::Hours(12)), absl::Minutes(15));
  EXPECT_EQ(CredentialSource::RefreshAhead(absl::Seconds(20)), absl::Seconds(5));

  Make(absl::Hours(1));
  EXPECT_EQ(Key(), "AKID-1");
  now_ = kStart + absl::Minutes(44);
  EXPECT_EQ(Key(), "AKID-1");
  now_ = kStart + absl::Minutes(45);
  EXPECT_EQ(Key(), "AKID-2");
  EXPECT_EQ(provider_->fetches_, 2);
  EXPECT_THAT(log_.back(), HasSubstr("AWS credentials refreshed"));

  // Keys without an expiry are fetched once for good.
  Make(absl::ZeroDuration());
  now_ = kStart + absl::Hours(1000);
  EXPECT_EQ(Key(), "AKID-1");
  now_ = kStart + absl::Hours(2000);
  EXPECT_EQ(Key(), "AKID-1");
  EXPECT_EQ(provider_->fetches_, 1);
}

TEST_F(SourceTest, ConcurrentCallersShareOneFetch) {
  Make(absl::Hours(1));
  provider_->delay_ = std::chrono::milliseconds(200);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (source_->Get().ok()) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(provider_->fetches_, 1);

  // While a due refresh is under way, callers holding valid credentials go
  // on with them instead of waiting.
  now_ = kStart + absl::Minutes(50);
  std::thread refresher([&] { EXPECT_EQ(Key(), "AKID-2"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Key(), "AKID-1");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(150));
  refresher.join();
  EXPECT_EQ(provider_->fetches_, 2);
}

TEST_F(SourceTest, FailedRefreshKeepsValidCredentialsThenReportsTheError) {
  Make(absl::Hours(1));
  EXPECT_EQ(Key(), "AKID-1");
  now_ = kStart + absl::Minutes(50);
  provider_->FailNext(absl::FailedPreconditionError("run aws sso login"));
  EXPECT_EQ(Key(), "AKID-1");
  EXPECT_THAT(log_.back(), AllOf(HasSubstr("failed"), HasSubstr("aws sso login")));
  // No new attempt on every call meanwhile.
  EXPECT_EQ(Key(), "AKID-1");
  EXPECT_EQ(provider_->fetches_, 2);

  // Once they have expired, the error is the answer, until a fetch works.
  now_ = kStart + absl::Minutes(61);
  provider_->FailNext(absl::FailedPreconditionError("run aws sso login"));
  absl::StatusOr<Credentials> creds = source_->Get();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(Key(), "AKID-4");
}

TEST_F(SourceTest, RefreshAfterRejectionFetchesOnceForAllWhoWereRefused) {
  Make(absl::Hours(1));
  absl::StatusOr<Credentials> first = source_->Get();
  ASSERT_TRUE(first.ok());
  // Two clients were refused with the same credentials: one fetch serves
  // both.
  absl::StatusOr<Credentials> a = source_->Refresh(*first);
  absl::StatusOr<Credentials> b = source_->Refresh(*first);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->access_key_id, "AKID-2");
  EXPECT_EQ(b->access_key_id, "AKID-2");
  EXPECT_EQ(provider_->fetches_, 2);
  // Refused credentials are not handed out again when the fetch fails.
  provider_->FailNext(absl::UnavailableError("STS is down"));
  EXPECT_EQ(source_->Refresh(*a).status().code(),
            absl::StatusCode::kUnavailable);
}

TEST(CredentialEndWarningTest, WarnsOnlyWhenTheJobMayOutlastRenewal) {
  Credentials sso;
  sso.source = "SSO role Admin in account 1 (profile \"dev\")";
  sso.renewable_until = kStart + absl::Hours(3);
  sso.renew_hint = "run `aws sso login --profile dev`";
  Credentials forever;
  forever.source = "profile \"dev\" in ~/.aws/credentials";

  struct Case {
    const Credentials* creds;
    absl::Duration limit;
    bool warns;
  } cases[] = {
      {&sso, absl::Hours(24), true},
      {&sso, absl::Hours(2), false},
      {&sso, absl::ZeroDuration(), false},
      {&forever, absl::Hours(24 * 30), false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> warning =
        CredentialEndWarning(*c.creds, kStart, c.limit);
    EXPECT_EQ(warning.has_value(), c.warns) << c.limit;
  }
  std::optional<std::string> warning =
      CredentialEndWarning(sso, kStart, absl::Hours(24));
  ASSERT_TRUE(warning.has_value());
  EXPECT_THAT(*warning,
              AllOf(HasSubstr("2023-11-15 01:13 UTC"),  // renewal ends
                    HasSubstr("2023-11-15 22:13 UTC"),  // the job may end
                    HasSubstr("unable to terminate"),
                    HasSubstr("aws sso login --profile dev"),
                    HasSubstr("--max-duration")));
}

}  // namespace
}  // namespace tavrin::aws
