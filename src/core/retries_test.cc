// Tests of the retry rules: reading --retries/--retry-on and which ends of
// an attempt start another.
#include "src/core/retries.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

using ::testing::HasSubstr;

// Good lists are compared through Describe, which checks the parsed fields and the printed order
// together; bad ones by a piece of the message that shows which rule refused them.
TEST(RetriesTest, ReadsCountsAndListsAndRefusesTheRest) {
  struct Good {
    int count;
    std::string list;
    std::string means;  // Describe() of what was read
  };
  // The third row has a blank after its comma and the fourth gives 137 before 1, so both come back
  // in Describe's order and not as typed.
  for (const Good& g : std::vector<Good>{
           {0, "", ""},
           {1, "", "spot-reclaim,node-lost"},
           {3, "exit-code=3, node-lost", "node-lost,exit-code=3"},
           {2, "spot-reclaim,exit-code=137,exit-code=1", "spot-reclaim,exit-code=1,exit-code=137"},
       }) {
    absl::StatusOr<Retries> read = ParseRetries(g.count, g.list);
    // ASSERT and not EXPECT, because the lines below read the value, which a failed parse does not
    // have.
    ASSERT_TRUE(read.ok()) << g.list << ": " << read.status();
    EXPECT_EQ(read->max, g.count);
    EXPECT_EQ(read->Describe(), g.means) << g.list;
  }
  struct Bad {
    int count;
    std::string list;
    std::string says;
  };
  // In the last row the trailing comma makes an empty second item, which the message shows as a
  // pair of quotes. The codes 0 and 256 lie just outside the accepted range.
  for (const Bad& b : std::vector<Bad>{
           {-1, "", "from 0 to 10"},
           {11, "", "from 0 to 10"},
           {0, "node-lost", "needs --retries"},
           {1, "node-lost,node-lost", "given twice"},
           {1, "reboot", "\"reboot\""},
           {1, "exit-code=0", "from 1 to 255"},
           {1, "exit-code=256", "from 1 to 255"},
           {1, "exit-code=+3", "\"exit-code=+3\""},
           {1, "spot-reclaim,", "\"\""},
       }) {
    absl::StatusOr<Retries> read = ParseRetries(b.count, b.list);
    ASSERT_FALSE(read.ok()) << b.list;
    EXPECT_EQ(read.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(read.status().message(), HasSubstr(b.says)) << b.list;
  }
}

// Builds one result for each kind of end and asks RetryCause about it under the default rules and
// under a list of exit codes only.
TEST(RetriesTest, OnlyTheNamedEndsStartAnotherAttempt) {
  JobResult reclaimed;
  reclaimed.status = absl::UnavailableError("EC2 took back spot instance i-1");
  reclaimed.node_loss = NodeLoss::kSpotReclaim;
  // Copied so that only the loss differs; the status and its message stay those of the reclaimed
  // node.
  JobResult lost = reclaimed;
  lost.node_loss = NodeLoss::kNodeLost;
  JobResult exited;
  exited.script_ran = true;
  exited.exit = ExitStatus::Code(3);
  // Keeps script_ran from the copy, without which the exit code would not be looked at.
  JobResult killed = exited;
  killed.exit = ExitStatus::Signal(9);
  JobResult failed_destroy = reclaimed;  // and the node may be left
  failed_destroy.node_left = true;
  // An error with no node loss marked: a set-up step that fails is not retried under the defaults.
  JobResult set_up_failed;
  set_up_failed.status = absl::FailedPreconditionError("setting up the node: step 2 failed");

  const Retries defaults = *ParseRetries(1, "");
  // Naming a list replaces the defaults, so `codes` no longer covers a reclaimed spot node, as the
  // checks below confirm.
  const Retries codes = *ParseRetries(1, "exit-code=3,exit-code=137");
  EXPECT_EQ(RetryCause(reclaimed, defaults), "spot-reclaim");
  EXPECT_EQ(RetryCause(lost, defaults), "node-lost");
  EXPECT_EQ(RetryCause(exited, defaults), std::nullopt);
  EXPECT_EQ(RetryCause(set_up_failed, defaults), std::nullopt);
  EXPECT_EQ(RetryCause(reclaimed, codes), std::nullopt);
  EXPECT_EQ(RetryCause(exited, codes), "exit-code=3");
  // A signal counts as 128 plus its number, so 128 + 9 matches the listed 137.
  EXPECT_EQ(RetryCause(killed, codes), "exit-code=137");
  EXPECT_EQ(RetryCause(failed_destroy, defaults), std::nullopt);

  // The same two ends read differently here: the note for the killed script names the signal,
  // while RetryCause gave its shell code.
  EXPECT_EQ(AttemptEnd(exited), "the script exited with 3");
  EXPECT_EQ(AttemptEnd(killed), "the script was killed by signal 9");
  EXPECT_EQ(AttemptEnd(reclaimed), "EC2 took back spot instance i-1");
}

}  // namespace
}  // namespace tavrin::core
