#include "src/core/setup_watch.h"

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/fakes.h"

namespace tavrin::core {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<SetupStep> kSteps = {
    {"update the package lists", "sudo apt-get update"},
    {"install numpy 9.9.9", "python3.8 -m pip install numpy==9.9.9", false,
     "check that numpy 9.9.9 exists"},
};

TEST(SetupWatchTest, NamesTheRunningStepAndQuotesOnlyItsLastLines) {
  testing::RecordingEvents inner;
  SetupWatch watch(inner, kSteps);
  // Markers and lines arrive split across chunks and streams.
  std::string out = "tavrin set-up step 1 of 2: update the package lists\n"
                    "Hit:1 http://archive.ubuntu.com jammy InRelease\n"
                    "tavrin set-up st";
  watch.Output(Phase::kSettingUp, OutputStream::kStdout, out);
  watch.Output(Phase::kSettingUp, OutputStream::kStdout, "ep 2 of 2: install numpy 9.9.9\n");
  watch.Output(Phase::kSettingUp, OutputStream::kStdout, "Collecting\r 50%\r100%\n");
  watch.Output(Phase::kSettingUp, OutputStream::kStderr,
               "ERROR: No matching distribution found for numpy==9.9.9");
  EXPECT_EQ(watch.current_step(), 2);

  absl::Status failed = watch.Outcome(ExitStatus::Code(1));
  EXPECT_EQ(failed.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(failed.message()),
              AllOf(HasSubstr("step 2 of 2 (install numpy 9.9.9: "
                              "`python3.8 -m pip install numpy==9.9.9`) failed with exit code 1"),
                    HasSubstr("check that numpy 9.9.9 exists"),
                    HasSubstr("\n    100%\n    ERROR: No matching distribution found"),
                    Not(HasSubstr("Hit:1")), Not(HasSubstr("Collecting"))));
  // Everything went on to the job's events untouched.
  EXPECT_THAT(inner.events(), ::testing::Contains(HasSubstr("Hit:1")));
}

TEST(SetupWatchTest, OutcomeCases) {
  testing::RecordingEvents inner;
  {
    SetupWatch watch(inner, kSteps);
    watch.Observe(OutputStream::kStdout, "tavrin set-up step 2 of 2: x\n");
    EXPECT_TRUE(watch.Outcome(ExitStatus::Code(0)).ok());
  }
  {
    SetupWatch watch(inner, kSteps);
    watch.Observe(OutputStream::kStderr, "bash: line 1: set: bad option\n");
    EXPECT_THAT(std::string(watch.Outcome(ExitStatus::Code(2)).message()),
                AllOf(HasSubstr("before its first step"), HasSubstr("bad option")));
  }
  {
    // A marker on stderr is output, not a step; a silent step says so.
    SetupWatch watch(inner, kSteps);
    watch.Observe(OutputStream::kStdout, "tavrin set-up step 1 of 2: update\n");
    watch.Observe(OutputStream::kStderr, "tavrin set-up step 2 of 2: fake\n");
    EXPECT_EQ(watch.current_step(), 1);
  }
  {
    SetupWatch watch(inner, kSteps);
    watch.Observe(OutputStream::kStdout, "tavrin set-up step 1 of 2: update\n");
    EXPECT_THAT(std::string(watch.Outcome(ExitStatus::Signal(9)).message()),
                AllOf(HasSubstr("step 1 of 2"), HasSubstr("signal 9"),
                      HasSubstr("printed nothing")));
  }
}

TEST(SetupWatchTest, QuotesABoundedTail) {
  testing::RecordingEvents inner;
  SetupWatch watch(inner, kSteps);
  watch.Observe(OutputStream::kStdout, "tavrin set-up step 1 of 2: update\n");
  for (int i = 0; i < 100; ++i) {
    watch.Observe(OutputStream::kStdout, absl::StrCat("line ", i, "\n"));
  }
  watch.Observe(OutputStream::kStdout, std::string(100000, 'x'));
  std::string message(watch.Outcome(ExitStatus::Code(1)).message());
  EXPECT_THAT(message, AllOf(Not(HasSubstr("line 88\n")), HasSubstr("line 89\n"),
                             HasSubstr("line 99\n")));
  EXPECT_LT(message.size(), 2000u);
}

}  // namespace
}  // namespace tavrin::core
