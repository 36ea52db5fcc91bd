/*
 * Compares the whole printed text and the exit code for a mixed list, then for the same list cut
 * down to its one passed check.
 */
#include "src/cli/check.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::cli {
namespace {

TEST(FormatCheckTest, MarksEachLineGivesFixesOfFailuresAndSumsUp) {
  // One result for each case: a pass whose fix must stay hidden, a failure with a fix, and a
  // failure whose empty fix must add no line.
  core::CheckResults results = {
      {"credentials", true, "AKID…TEST from environment", "not shown when passed"},
      {"key pair", false, "~/.ssh/zelto.pem does not match", "use another --key-name"},
      {"ssh access", false, "not checked: no credentials", ""},
  };
  EXPECT_EQ(FormatCheck("aws", results),
            "✔ credentials: AKID…TEST from environment\n"
            "✘ key pair: ~/.ssh/zelto.pem does not match\n"
            "  fix: use another --key-name\n"
            "✘ ssh access: not checked: no credentials\n"
            "2 of 3 checks failed (aws back end)\n");
  EXPECT_EQ(CheckExitCode(results), 1);
  // Keeps only the passed credentials check, so the closing line and the exit code must both
  // change.
  results.resize(1);
  EXPECT_EQ(FormatCheck("aws", results),
            "✔ credentials: AKID…TEST from environment\n"
            "all 1 checks passed (aws back end); jobs can run\n");
  EXPECT_EQ(CheckExitCode(results), 0);
  // Nothing checked is no pass.
  EXPECT_EQ(CheckExitCode({}), 1);
}

}  // namespace
}  // namespace tavrin::cli
