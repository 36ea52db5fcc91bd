/*
 * Checks the apt and uv set-up steps mostly as text: each test builds a job, turns NodeSetupSteps'
 * result into plain command strings and matches their wording and order. The last test instead
 * runs the first uv step in a real bash, with an environment in which uv cannot be found. Nothing
 * here installs a package or needs a node.
 */
#include "src/aws/node_setup.h"

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using core::Job;
using core::SetupOptions;
using core::SetupStep;
using core::SetupTool;

std::vector<std::string> Commands(const std::vector<SetupStep>& steps) {
  std::vector<std::string> out;
  for (const SetupStep& step : steps) out.push_back(step.command);
  return out;
}

TEST(NodeSetupStepsTest, AptNeverKillsAptAndNeverAsks) {
  Job job{"t.py", {{"torch", "2.1.0"}, {"numpy", "1.26.4"}}, "3.8"};
  std::vector<std::string> commands = Commands(NodeSetupSteps(job, {}));
  EXPECT_THAT(commands, Not(Contains(HasSubstr("killall"))));
  // This is step 0 only because default options add no guards and leave at_boot off; at boot the
  // step is omitted.
  EXPECT_THAT(commands[0], HasSubstr("cloud-init status --wait"));
  for (const std::string& c : commands) {
    // Asking for "install" as well leaves out apt-get update, which asks nothing and so carries no
    // -y.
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
  // The needle ends in "3.8" so that it cannot match the step that installs python3-pip.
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
    // Stops the test here if steps are missing, since the lines below index the list directly.
    ASSERT_GE(commands.size(), 3u);
    // 24 hours are 1440 minutes; the expected 1450 includes ten minutes of grace.
    EXPECT_EQ(commands[0], "sudo shutdown -h +1450");
    // The limit of 20 minutes is 1200 seconds. A quarter of that, 300, is capped at 30, so the
    // guard looks every 30 seconds.
    EXPECT_THAT(commands[1], AllOf(StartsWith("sudo setsid -f sh -c "),
                                   HasSubstr("shutdown -h now"), HasSubstr(" 1200 30 ")));
  }
  // No limit, no idle guard: neither step.
  EXPECT_THAT(Commands(NodeSetupSteps(job, {})),
              Not(Contains(HasSubstr("shutdown"))));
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
  // The test sets no uv version, so 0.9.26 is the default in SetupOptions; a change of that
  // default has to be made here too.
  EXPECT_THAT(commands[0],
              AllOf(HasSubstr("command -v uv"),
                    HasSubstr("https://astral.sh/uv/0.9.26/install.sh"),
                    HasSubstr("sha256sum -c"), HasSubstr(std::string(64, 'a'))));
  EXPECT_THAT(commands, Contains("uv python install 3.12"));
  // One resolver call for every pin.
  EXPECT_THAT(commands, Contains("uv pip install --python \"$HOME/.tavrin-venv\"/bin/python "
                                 "numpy==1.26.4 six==1.16.0"));
}

TEST(NodeSetupStepsTest, UVIsNeverFetchedUncheckedOntoANodeWithoutIt) {
  Job job{"t.py", {}, "3.12"};
  SetupOptions options;
  options.tool = SetupTool::kUV;
  std::vector<SetupStep> steps = NodeSetupSteps(job, options);
  // Without guards the first step is the uv install; the later ones would need a working uv.
  steps.resize(1);
  // No uv on PATH and no checksum: the step fails saying why.
  SubprocessOptions run;
  // Bash is named by its full path because PATH is made useless below.
  run.argv = {"/bin/bash", "-c", core::SetupScript(steps)};
  // Hides a uv installed on the machine running the test. HOME must be changed as well, because
  // the step puts $HOME/.local/bin in front of PATH. Its failing branch needs only shell builtins,
  // so it still runs.
  run.env["PATH"] = "/nonexistent";
  run.env["HOME"] = "/nonexistent";
  absl::StatusOr<SubprocessResult> ran = RunSubprocess(run);
  ASSERT_TRUE(ran.ok()) << ran.status();
  const SubprocessResult& result = *ran;
  EXPECT_EQ(result.status, ExitStatus::Code(1));
  EXPECT_THAT(result.stderr_data, HasSubstr("uv is not installed on this node"));
}

}  // namespace
}  // namespace tavrin::aws
