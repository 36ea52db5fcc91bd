#include "src/core/states.h"

#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

// The texts are what ledgers on disk hold and clients are shown: a change
// here would make older ledgers unreadable.
TEST(StatesTest, EachStateHasItsFixedTextBothWays) {
  const std::pair<JobState, absl::string_view> jobs[] = {
      {JobState::kQueued, "queued"},       {JobState::kRunning, "running"},
      {JobState::kSucceeded, "succeeded"}, {JobState::kFailed, "failed"},
      {JobState::kError, "error"},         {JobState::kCancelled, "cancelled"},
      {JobState::kTimedOut, "timed out"},  {JobState::kInterrupted, "interrupted"},
  };
  for (const auto& [state, text] : jobs) {
    EXPECT_EQ(JobStateName(state), text);
    EXPECT_EQ(ParseJobState(text), state) << text;
  }
  const std::pair<NodeState, absl::string_view> nodes[] = {
      {NodeState::kNone, "none"},           {NodeState::kLaunching, "launching"},
      {NodeState::kRunning, "running"},     {NodeState::kUnknown, "unknown"},
      {NodeState::kTerminated, "terminated"},
  };
  for (const auto& [state, text] : nodes) {
    EXPECT_EQ(NodeStateName(state), text);
    EXPECT_EQ(ParseNodeState(text), state) << text;
  }
}

TEST(StatesTest, OtherTextIsNoState) {
  for (absl::string_view text : {"", "Running", "timed_out", "running ", "pending"}) {
    EXPECT_EQ(ParseJobState(text), std::nullopt) << text;
    EXPECT_EQ(ParseNodeState(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tavrin::core
