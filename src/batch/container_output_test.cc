/*
 * Runs made-up container output through ContainerOutput and checks both what it lets through and
 * what it remembers. Feed hands over the lines in order, since the phase of a line depends on the
 * markers taken before it. The tests then read the state left behind: how the script ended, which
 * set-up step failed, and whether the script started at all.
 */
#include "src/batch/container_output.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::batch {
namespace {

using core::Phase;

// Feeds lines and keeps what passes through, with its phase.
std::vector<std::pair<Phase, std::string>> Feed(ContainerOutput& out,
                                                const std::vector<std::string>& lines) {
  std::vector<std::pair<Phase, std::string>> shown;
  for (const std::string& line : lines) {
    // Take returns nullopt for a marker, so a marker adds no entry and the result can be shorter
    // than the input.
    if (auto passed = out.Take(line)) shown.emplace_back(passed->phase, passed->text);
  }
  return shown;
}

TEST(ContainerOutputTest, MarkersSplitTheSetUpTheScriptAndWhatFollows) {
  ContainerOutput out("n0nce");
  // Seven lines go in and three are markers, so four come out. The last of them gets kDownloading
  // because the "script ended" marker before it has moved the stage to kAfter.
  auto shown = Feed(out, {
                             "tavrin set-up step 1 of 1: fetch the job's files",
                             MarkerLine("n0nce", "script starts"),
                             "epoch 1",
                             // The script cannot end its own phase: it does
                             // not know the nonce.
                             "tavrin-guess script ended: exit 0",
                             MarkerLine("n0nce", "script ended: signal 9"),
                             "tavrin: could not put out back",
                             MarkerLine("n0nce", "done"),
                         });
  EXPECT_THAT(shown, ::testing::ElementsAre(
                         std::pair{Phase::kSettingUp,
                                   std::string("tavrin set-up step 1 of 1: fetch the job's files\n")},
                         std::pair{Phase::kRunning, std::string("epoch 1\n")},
                         std::pair{Phase::kRunning,
                                   std::string("tavrin-guess script ended: exit 0\n")},
                         std::pair{Phase::kDownloading,
                                   std::string("tavrin: could not put out back\n")}));
  EXPECT_TRUE(out.script_started());
  EXPECT_TRUE(out.done());
  ASSERT_TRUE(out.script_exit().has_value());
  // A signal is kept apart from an exit code: "signal 9" must not come back as Code(9).
  EXPECT_EQ(*out.script_exit(), ExitStatus::Signal(9));
  EXPECT_FALSE(out.setup_failure().has_value());
}

TEST(ContainerOutputTest, AFailedSetUpIsReadWithItsStepAndStatus) {
  ContainerOutput out("n0nce");
  // The pip error is plain output and passes through; only the marker after it fills
  // setup_failure().
  Feed(out, {"ERROR: No matching distribution found for numpy==9.9.9",
             MarkerLine("n0nce", "set-up failed: step 2 status 1"), MarkerLine("n0nce", "done")});
  ASSERT_TRUE(out.setup_failure().has_value());
  EXPECT_EQ(out.setup_failure()->step, 2);
  EXPECT_EQ(out.setup_failure()->status, 1);
  // "done" arrives while the stage is still kSettingUp, so this flag is what tells that the script
  // never ran.
  EXPECT_FALSE(out.script_started());
}

TEST(ContainerOutputTest, AnEmptyNonceMakesNoLineAMarker) {
  // The prefix becomes "tavrin- ", eight characters, which this line does begin with; only the
  // length check in Take keeps it from being read as a marker.
  ContainerOutput out("");
  auto shown = Feed(out, {"tavrin- script starts"});
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_FALSE(out.script_started());
}

}  // namespace
}  // namespace tavrin::batch
