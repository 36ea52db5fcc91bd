/*
 * Checks the set-up text and the helpers around it, in two ways. Pure functions are compared with
 * exact expected values, while generated scripts are also run by bash so that their stopping rules
 * are seen in real exit statuses and output. The fixture puts a failing program first on the PATH,
 * and the step lists call it by name where a failure is wanted.
 */
#include "src/core/setup.h"

#include <filesystem>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/util/subprocess.h"
#include "src/testing/harness.h"

namespace tavrin::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ShutdownMinutesTest, AddGraceAndRoundUp) {
  struct Case {
    std::chrono::seconds limit;
    int minutes;
  } cases[] = {{std::chrono::seconds(0), 10},
               {std::chrono::seconds(1), 11},
               {std::chrono::seconds(60), 11},
               {std::chrono::seconds(61), 12},
               {std::chrono::hours(24), 1450}};
  // The division truncates after 59 is added: a limit of 1 s gives (601 + 59) / 60 = 11, and 61 s
  // gives (661 + 59) / 60 = 12.
  for (const Case& c : cases) {
    EXPECT_EQ(ShutdownMinutes(c.limit), c.minutes) << c.limit.count();
  }
}

TEST(ParseSetupToolTest, NamesBothWays) {
  EXPECT_EQ(*ParseSetupTool("apt"), SetupTool::kApt);
  EXPECT_EQ(*ParseSetupTool("uv"), SetupTool::kUV);
  EXPECT_THAT(std::string(ParseSetupTool("pip").status().message()), HasSubstr("apt or uv"));
}

// The script runs in a real shell against stand-in programs: `fail` is the
// program that exits non-zero.
class SetupScriptRunTest : public ::testing::Test {
 protected:
  SubprocessResult RunScript(const std::vector<SetupStep>& steps, ScriptStyle style) {
    const std::string bin = dir_.path() + "/bin";
    std::filesystem::create_directories(bin);
    {
      // The inner scope closes the stream, so the program is fully written and no longer open for
      // writing when the shell executes it.
      std::ofstream fail(bin + "/fail");
      fail << "#!/bin/sh\necho \"failing with 7\" >&2\nexit 7\n";
    }
    // A file made by ofstream has no execute bit; without this the shell would report its own
    // status, not 7.
    std::filesystem::permissions(bin + "/fail", std::filesystem::perms::owner_all);
    SubprocessOptions options;
    options.argv = {"/bin/bash", "-c", SetupScript(steps, style)};
    options.env["PATH"] = bin + ":/usr/bin:/bin";
    absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
    EXPECT_TRUE(result.ok()) << result.status();
    return *result;
  }

  // GoogleTest builds a new fixture for each TEST_F, so the tests do not share a directory.
  testing::ScopedTempDir dir_ = testing::ScopedTempDir::Create("setup-test-").value();
};

TEST_F(SetupScriptRunTest, StopsAtTheFirstFailingStepWithItsStatus) {
  std::vector<SetupStep> steps = {{"first", "echo one"},
                                  {"informational", "fail", true},
                                  {"breaks", "fail"},
                                  {"never", "echo never"}};
  SubprocessResult result = RunScript(steps, ScriptStyle::kShell);
  // The 7 comes from step 3. Step 2 exits with 7 as well, but its command is followed by "||
  // true", so "set -e" lets the script go on.
  EXPECT_EQ(result.status, ExitStatus::Code(7));
  EXPECT_EQ(result.stdout_data,
            "tavrin set-up step 1 of 4: first\none\n"
            "tavrin set-up step 2 of 4: informational\n"
            "tavrin set-up step 3 of 4: breaks\n");
  // Two lines, because the informational step ran the failing program too; only its status is
  // dropped.
  EXPECT_EQ(result.stderr_data, "failing with 7\nfailing with 7\n");
}

TEST_F(SetupScriptRunTest, ConditionalStepsFailOnlyOnTheirOwnStatus) {
  // The shape of the boot wait: absent program skipped, status 2 tolerated.
  std::vector<SetupStep> steps = {
      {"absent", "if command -v no-such-program >/dev/null 2>&1; then fail; fi"},
      {"tolerated", "sh -c 'exit 2' || [ $? -eq 2 ]"},
      {"counted", "sh -c 'exit 1' || [ $? -eq 2 ]"},
      {"never", "echo never"}};
  SubprocessResult result = RunScript(steps, ScriptStyle::kShell);
  // An "if" whose condition is false and has no else ends with 0, so step 1 passes. In step 2 the
  // test sees $? as 2 and succeeds; in step 3 it sees 1, fails with 1 itself and stops the script.
  EXPECT_EQ(result.status, ExitStatus::Code(1));
  EXPECT_THAT(result.stdout_data, HasSubstr("step 3 of 4: counted"));
  EXPECT_THAT(result.stdout_data, Not(HasSubstr("never")));
}

TEST(SetupScriptTest, LinesStyleHasNoShellSyntax) {
  std::vector<SetupStep> steps = {{"make the job's environment", "python3 -m venv /x"}};
  // No "set -e" or export line comes first in this style. The apostrophe closes the quoted word,
  // is escaped on its own, and opens the quotes again.
  EXPECT_EQ(SetupScript(steps, ScriptStyle::kLines),
            "echo 'tavrin set-up step 1 of 1: make the job'\\''s environment'\n"
            "python3 -m venv /x");
}

TEST(RunCommandTest, UsesTheSetUpInterpreterAndQuotesThePath) {
  EC2Node node;
  node.work_dir = "/home/ubuntu/";
  struct Case {
    std::string script;
    SetupTool tool;
    std::string want;
  } cases[] = {
      {"/tmp/job/train.py", SetupTool::kApt, "python3.8 /home/ubuntu/train.py"},
      {"train.py", SetupTool::kApt, "python3.8 /home/ubuntu/train.py"},
      {"/tmp/my job/it's here.py", SetupTool::kApt,
       "python3.8 '/home/ubuntu/it'\\''s here.py'"},
      {"/tmp/$(reboot).py", SetupTool::kApt, "python3.8 '/home/ubuntu/$(reboot).py'"},
      {"/tmp/$(reboot).py", SetupTool::kUV,
       "\"$HOME/.tavrin-venv\"/bin/python '/home/ubuntu/$(reboot).py'"},
  };
  for (const Case& c : cases) {
    // The job has no workdir, so the expected paths are the work directory plus the script's base
    // name. $(reboot) stays literal inside single quotes, while $HOME in double quotes is still
    // expanded by the shell.
    EXPECT_EQ(RunCommand(Job{c.script, {}, "3.8"}, node, c.tool), c.want) << c.script;
  }
}

}  // namespace
}  // namespace tavrin::core
