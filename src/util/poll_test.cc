#include "src/util/poll.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A probe that records the time left it was given and answers from a script
// (kPollAgain once the script runs out).
struct ScriptedProbe {
  std::vector<std::optional<absl::Status>> answers;
  std::vector<milliseconds> seen_left;
  bool timed_out_called = false;

  absl::Status Poll(const PollOptions& options) {
    return PollUntil(
        options,
        [&](milliseconds left) -> std::optional<absl::Status> {
          EXPECT_FALSE(timed_out_called) << "probed after the time-out";
          seen_left.push_back(left);
          const size_t i = seen_left.size() - 1;
          return i < answers.size() ? answers[i] : kPollAgain;
        },
        [&] {
          timed_out_called = true;
          return absl::DeadlineExceededError("timed out");
        });
  }
};

PollOptions Options(Clock::duration until_deadline, Clock::duration interval,
                    LateProbe late_probe, const CancelToken* cancel = nullptr) {
  PollOptions options;
  options.deadline = Clock::now() + until_deadline;
  options.interval = interval;
  options.late_probe = late_probe;
  options.cancel = cancel;
  return options;
}

const LateProbe kBothModes[] = {LateProbe::kFirstRuns, LateProbe::kNone};

TEST(PollUntilTest, ReturnsTheFirstAnswerIncludingOK) {
  for (LateProbe mode : kBothModes) {
    for (const absl::Status& answer :
         {absl::OkStatus(), absl::UnavailableError("went away")}) {
      ScriptedProbe probe;
      probe.answers = {kPollAgain, kPollAgain, answer};
      EXPECT_EQ(probe.Poll(Options(std::chrono::minutes(1), milliseconds(1), mode)),
                answer);
      ASSERT_EQ(probe.seen_left.size(), 3u);
      for (milliseconds left : probe.seen_left) EXPECT_GT(left.count(), 0);
      EXPECT_FALSE(probe.timed_out_called);
    }
  }
}

// At a deadline that has already passed, an instance that is already up
// still counts, while nothing that needs time to connect is started.
TEST(PollUntilTest, PassedDeadlineProbesOnceOrNotAtAll) {
  struct Case {
    LateProbe mode;
    size_t probes;
  };
  for (const Case& c : {Case{LateProbe::kFirstRuns, 1}, Case{LateProbe::kNone, 0}}) {
    ScriptedProbe answering;
    answering.answers = {absl::OkStatus()};
    EXPECT_EQ(answering.Poll(Options(-milliseconds(5), milliseconds(1), c.mode)),
              c.probes == 1 ? absl::OkStatus() : absl::DeadlineExceededError("timed out"));
    EXPECT_EQ(answering.seen_left.size(), c.probes);

    ScriptedProbe waiting;
    EXPECT_EQ(waiting.Poll(Options(-milliseconds(5), milliseconds(1), c.mode)),
              absl::DeadlineExceededError("timed out"));
    EXPECT_EQ(waiting.seen_left.size(), c.probes);
    for (milliseconds left : waiting.seen_left) EXPECT_LE(left.count(), 0);
  }
}

// The pause before the deadline is cut short (an hour-long interval does not
// hold the wait up), and with kFirstRuns one more probe runs there.
TEST(PollUntilTest, TimesOutAtTheDeadlineNotAfterAnInterval) {
  for (LateProbe mode : kBothModes) {
    ScriptedProbe probe;
    EXPECT_EQ(probe.Poll(Options(milliseconds(100), std::chrono::hours(1), mode)),
              absl::DeadlineExceededError("timed out"));
    EXPECT_TRUE(probe.timed_out_called);
    EXPECT_GE(probe.seen_left.size(), mode == LateProbe::kFirstRuns ? 2u : 1u);
    if (mode == LateProbe::kNone) {
      for (milliseconds left : probe.seen_left) EXPECT_GT(left.count(), 0);
    }
  }
}

TEST(PollUntilTest, CancelEndsThePollWithItsReason) {
  const absl::Status reason = absl::CancelledError("client went away");
  for (LateProbe mode : kBothModes) {
    // Before the first probe.
    CancelToken before;
    before.Cancel(reason);
    ScriptedProbe not_run;
    EXPECT_EQ(not_run.Poll(Options(std::chrono::minutes(1), milliseconds(1), mode, &before)),
              reason);
    EXPECT_TRUE(not_run.seen_left.empty());

    // During an hour-long pause: the pause wakes.
    CancelToken during;
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(50));
      during.Cancel(reason);
    });
    ScriptedProbe paused;
    EXPECT_EQ(paused.Poll(Options(std::chrono::hours(2), std::chrono::hours(1), mode, &during)),
              reason);
    canceller.join();
    EXPECT_EQ(paused.seen_left.size(), 1u);
    EXPECT_FALSE(paused.timed_out_called);
  }
}

}  // namespace
}  // namespace tavrin
