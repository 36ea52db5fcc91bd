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

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> Commands(const std::vector<SetupStep>& steps) {
  std::vector<std::string> out;
  for (const SetupStep& step : steps) out.push_back(step.command);
  return out;
}

TEST(NodeSetupStepsTest, AptNeverKillsAptAndNeverAsks) {
  Job job{"t.py", {{"torch", "2.1.0"}, {"numpy", "1.26.4"}}, "3.8"};
  std::vector<std::string> commands = Commands(NodeSetupSteps(job, {}));
  EXPECT_THAT(commands, Not(Contains(HasSubstr("killall"))));
  EXPECT_THAT(commands[0], HasSubstr("cloud-init status --wait"));
  for (const std::string& c : commands) {
    if (absl::StrContains(c, "apt-get") && absl::StrContains(c, "install")) {
      EXPECT_THAT(c, AllOf(HasSubstr("DEBIAN_FRONTEND=noninteractive"),
                           HasSubstr("DPkg::Lock::Timeout="), HasSubstr(" -y ")))
          << c;
    }
  }
  // The archive is asked for the interpreter before it is installed, pins
  // follow in name order, and the informational query comes last.
  auto at = [&](absl::string_view needle) {
    for (size_t i = 0; i < commands.size(); ++i) {
      if (absl::StrContains(commands[i], needle)) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(at("apt-cache show python3.8"), at("install -y python3.8"));
  EXPECT_THAT(std::vector<std::string>(commands.end() - 3, commands.end()),
              ElementsAre("python3.8 -m pip install numpy==1.26.4",
                          "python3.8 -m pip install torch==2.1.0",
                          "python3.8 -m pip show six"));
  EXPECT_TRUE(NodeSetupSteps(job, {}).back().informational);
}

TEST(NodeSetupStepsTest, GuardsComeBeforeAnythingElse) {
  Job job{"t.py", {}, "3.10"};
  for (SetupTool tool : {SetupTool::kApt, SetupTool::kUV}) {
    SetupOptions options;
    options.tool = tool;
    options.time_limit = std::chrono::hours(24);
    options.idle_shutdown = std::chrono::minutes(20);
    std::vector<std::string> commands = Commands(NodeSetupSteps(job, options));
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "sudo shutdown -h +1450");
    EXPECT_THAT(commands[1], AllOf(StartsWith("sudo setsid -f sh -c "),
                                   HasSubstr("shutdown -h now"), HasSubstr(" 1200 30 ")));
  }
  // No limit, no idle guard: neither step.
  EXPECT_THAT(Commands(NodeSetupSteps(job, {})),
              Not(Contains(HasSubstr("shutdown"))));
}

TEST(NodeSetupStepsTest, ShutdownMinutesAddGraceAndRoundUp) {
  struct Case {
    std::chrono::seconds limit;
    int minutes;
  } cases[] = {{std::chrono::seconds(0), 10},
               {std::chrono::seconds(1), 11},
               {std::chrono::seconds(60), 11},
               {std::chrono::seconds(61), 12},
               {std::chrono::hours(24), 1450}};
  for (const Case& c : cases) {
    EXPECT_EQ(ShutdownMinutes(c.limit), c.minutes) << c.limit.count();
  }
}

TEST(NodeSetupStepsTest, UVInstallsOnlyWhenMissingAndOnlyWhenChecked) {
  Job job{"t.py", {{"six", "1.16.0"}, {"numpy", "1.26.4"}}, "3.12"};
  SetupOptions options;
  options.tool = SetupTool::kUV;
  std::vector<std::string> commands = Commands(NodeSetupSteps(job, options));
  // Without a checksum nothing is downloaded: a node without uv fails.
  EXPECT_THAT(commands[0], AllOf(HasSubstr("command -v uv"), Not(HasSubstr("curl")),
                                 HasSubstr("exit 1")));
  options.uv_installer_sha256 = std::string(64, 'a');
  commands = Commands(NodeSetupSteps(job, options));
  EXPECT_THAT(commands[0],
              AllOf(HasSubstr("command -v uv"),
                    HasSubstr("https://astral.sh/uv/0.9.26/install.sh"),
                    HasSubstr("sha256sum -c"), HasSubstr(std::string(64, 'a'))));
  EXPECT_THAT(commands, Contains("uv python install 3.12"));
  // One resolver call for every pin.
  EXPECT_THAT(commands, Contains("uv pip install --python \"$HOME/.tavrin-venv\"/bin/python "
                                 "numpy==1.26.4 six==1.16.0"));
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
      std::ofstream fail(bin + "/fail");
      fail << "#!/bin/sh\necho \"failing with 7\" >&2\nexit 7\n";
    }
    std::filesystem::permissions(bin + "/fail", std::filesystem::perms::owner_all);
    SubprocessOptions options;
    options.argv = {"/bin/bash", "-c", SetupScript(steps, style)};
    options.env["PATH"] = bin + ":/usr/bin:/bin";
    absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
    EXPECT_TRUE(result.ok()) << result.status();
    return *result;
  }

  testing::ScopedTempDir dir_ = testing::ScopedTempDir::Create("setup-test-").value();
};

TEST_F(SetupScriptRunTest, StopsAtTheFirstFailingStepWithItsStatus) {
  std::vector<SetupStep> steps = {{"first", "echo one"},
                                  {"informational", "fail", true},
                                  {"breaks", "fail"},
                                  {"never", "echo never"}};
  SubprocessResult result = RunScript(steps, ScriptStyle::kShell);
  EXPECT_EQ(result.status, ExitStatus::Code(7));
  EXPECT_EQ(result.stdout_data,
            "tavrin set-up step 1 of 4: first\none\n"
            "tavrin set-up step 2 of 4: informational\n"
            "tavrin set-up step 3 of 4: breaks\n");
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
  EXPECT_EQ(result.status, ExitStatus::Code(1));
  EXPECT_THAT(result.stdout_data, HasSubstr("step 3 of 4: counted"));
  EXPECT_THAT(result.stdout_data, Not(HasSubstr("never")));
}

TEST_F(SetupScriptRunTest, UVIsNeverFetchedUncheckedOntoANodeWithoutIt) {
  Job job{"t.py", {}, "3.12"};
  SetupOptions options;
  options.tool = SetupTool::kUV;
  std::vector<SetupStep> steps = NodeSetupSteps(job, options);
  steps.resize(1);
  // No uv on PATH and no checksum: the step fails saying why.
  SubprocessResult result = RunScript(steps, ScriptStyle::kShell);
  EXPECT_EQ(result.status, ExitStatus::Code(1));
  EXPECT_THAT(result.stderr_data, HasSubstr("uv is not installed on this node"));
}

TEST(SetupScriptTest, LinesStyleHasNoShellSyntax) {
  std::vector<SetupStep> steps = {{"make the job's environment", "python3 -m venv /x"}};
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
    EXPECT_EQ(RunCommand(Job{c.script, {}, "3.8"}, node, c.tool), c.want) << c.script;
  }
}

}  // namespace
}  // namespace tavrin::core
