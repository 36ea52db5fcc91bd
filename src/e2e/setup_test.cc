// End-to-end tests of the node set-up on the stand-in node (the sshd
// harness's shims behave as an Ubuntu node's programs do): a step that fails
// ends the job in the set-up phase with exit 125, names the step and quotes
// its output, and the script never runs; and the node's own guards (launched
// to terminate on shutdown, its shutdown scheduled before anything else,
// the idle watchdog) do what they promise.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Live;
using testing::ScriptRuns;
using testing::ShimCalls;
using testing::Stack;
using testing::StackOptions;
using testing::StartStack;
using testing::WaitUntil;
using testing::kTavrinFailed;

// The job `tavrin jobs` lists first (the newest); null when there is none.
nlohmann::json NewestJob(Stack& stack) {
  nlohmann::json jobs = testing::Jobs(stack);
  return jobs.empty() ? nlohmann::json() : jobs[0];
}

TEST(NodeSetUpTest, AFailedStepEndsTheJobBeforeTheScriptWithExit125) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript("never.py", "print('ran')\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string step;
    std::string quoted;
  } cases[] = {
      {"a pin PyPI does not have", {"--python", "3.11", "-p", "numpy==9.9.9"},
       "(install numpy 9.9.9: `python3.11 -m pip install numpy==9.9.9`) failed with exit code 1",
       "No matching distribution found for numpy==9.9.9"},
      {"a Python the archives lack", {"--python", "3.6"},
       "(find Python 3.6 in the package archives", "E: No packages found"},
      {"uv: a pin PyPI does not have",
       {"--setup", "uv", "--python", "3.11", "-p", "six==1.16.0", "-p", "numpy==9.9.9"},
       "(install the pinned packages: `uv pip install", "No matching distribution found for numpy==9.9.9"},
      {"uv: a Python it cannot download", {"--setup", "uv", "--python", "3.6"},
       "(install Python 3.6: `uv python install 3.6`) failed with exit code 2",
       "No download found for request: cpython-3.6"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = stack->Tavrin(args);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.ShellCode(), kTavrinFailed) << c.name;
    EXPECT_THAT(result->stderr_data,
                AllOf(HasSubstr("setting up the node: step "), HasSubstr(c.step),
                      HasSubstr(c.quoted), HasSubstr("The script was not run")))
        << c.name;
    EXPECT_EQ(result->stdout_data, "") << c.name;
    EXPECT_EQ(ScriptRuns(*stack, "never.py"), 0) << c.name;
    nlohmann::json job = NewestJob(*stack);
    EXPECT_THAT(job.value("error", ""), HasSubstr(c.quoted)) << job.dump();
    EXPECT_THAT(Live(*stack), IsEmpty()) << c.name;
  }
  EXPECT_THAT(ShimCalls(*stack), Not(::testing::Contains(HasSubstr("killall"))));
}

TEST(NodeSetUpTest, UVSetsUpAVirtualEnvironmentAndRunsTheScriptInIt) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript(
      "where.py", "import sys\nprint(sys.argv[0].rsplit('/', 1)[1], sys.executable)\n");
  auto result = stack->Tavrin({"run", script, "--setup", "uv", "--python", "3.12", "-p",
                               "requests==2.31.0", "-p", "six==1.16.0"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  EXPECT_EQ(result->stdout_data, absl::StrCat("where.py ", stack->sshd().state_dir(),
                                              "/home/.tavrin-venv/bin/python\n"));
  std::vector<std::string> calls = ShimCalls(*stack);
  EXPECT_THAT(calls, ::testing::Contains("uv python install 3.12"));
  // One resolver call for every pin; apt is never asked.
  EXPECT_THAT(calls, ::testing::Contains(AllOf(HasSubstr("uv pip install --python "),
                                               HasSubstr(" requests==2.31.0 six==1.16.0"))));
  EXPECT_THAT(calls, Not(::testing::Contains(HasSubstr("apt-get"))));
  EXPECT_THAT(Live(*stack), IsEmpty());
}

TEST(NodeSetUpTest, AtBootTheSetUpRunsOnceWhileTheNodeBootsAndIsFollowed) {
  StackOptions options;
  options.daemon_args = {"--setup-at-boot"};
  auto stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript("boot.py", "print('ok')\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string ran_once;   // the shim call the set-up makes exactly once
    std::string shown;      // in the followed set-up output or the error
    // When cloud-init's final stage starts the set-up, after the instance
    // turns running: at once, or after the daemon has connected.
    std::chrono::milliseconds final_stage{0};
  } cases[] = {
      {"apt", {"--python", "3.11", "-p", "six==1.16.0"}, 0,
       "apt-get -o DPkg::Lock::Timeout=600 install -y python3.11",
       "tavrin set-up step 1 of "},
      {"uv", {"--setup", "uv", "--python", "3.12", "-p", "six==1.16.0"}, 0,
       "uv python install 3.12", "tavrin set-up step 1 of "},
      // Followed from its start to its end.
      {"started after SSH answers", {"--setup", "uv", "--python", "3.13"}, 0,
       "uv python install 3.13", "Using CPython 3.13", std::chrono::seconds(2)},
      {"a failing step", {"--python", "3.10", "-p", "numpy==9.9.9"}, kTavrinFailed,
       "python3.10 -m pip install numpy==9.9.9",
       "No matching distribution found for numpy==9.9.9"},
      // The job's own choice beats the daemon's default.
      {"over SSH", {"--no-setup-at-boot", "--python", "3.9"}, 0,
       "apt-get -o DPkg::Lock::Timeout=600 install -y python3.9",
       "tavrin set-up step 1 of "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stack->ec2().SetBootNode(stack->sshd().state_dir(), c.final_stage).ok());
    std::vector<std::string> args = {"run", "-v", script, "--max-duration", "1h"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = stack->Tavrin(args);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.ShellCode(), c.exit) << c.name << result->stderr_data;
    // (-v also shows rsync's own lines on stdout.)
    if (c.exit == 0) {
      EXPECT_THAT(result->stdout_data, ::testing::EndsWith("\nok\n")) << c.name;
    } else {
      EXPECT_THAT(result->stdout_data, Not(HasSubstr("ok\n"))) << c.name;
    }
    EXPECT_THAT(result->stdout_data + result->stderr_data, HasSubstr(c.shown)) << c.name;
    int runs = 0;
    for (const std::string& call : ShimCalls(*stack)) runs += call == c.ran_once;
    EXPECT_EQ(runs, 1) << c.name << absl::StrJoin(ShimCalls(*stack), "\n");
  }
  // Handed over as user data; never run over SSH, never waiting for the
  // cloud-init it runs inside.
  // (Only the job that chose otherwise waited for cloud-init.)
  auto instances = stack->ec2().Instances();
  ASSERT_TRUE(instances.ok() && instances->size() == 5) << instances.status();
  int handed_over = 0;
  for (const nlohmann::json& instance : *instances) {
    // (null when the launch carried none)
    if (!instance.contains("user_data") || !instance["user_data"].is_string()) continue;
    const std::string user_data = instance["user_data"].get<std::string>();
    ++handed_over;
    EXPECT_THAT(user_data, AllOf(::testing::StartsWith("#!/bin/bash\n"),
                                 HasSubstr("sudo shutdown -h +70")));
  }
  EXPECT_EQ(handed_over, 4);
  int cloud_init_waits = 0;
  for (const std::string& call : ShimCalls(*stack)) {
    cloud_init_waits += absl::StrContains(call, "cloud-init");
  }
  EXPECT_EQ(cloud_init_waits, 1);
  EXPECT_THAT(Live(*stack), IsEmpty());
}

TEST(NodeGuardsTest, NodesTerminateOnShutdownAndScheduleItBeforeAnythingElse) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript("ok.py", "print('ok')\n");
  auto result = stack->Tavrin({"run", script, "--python", "3.11", "--max-duration", "90m"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->status.ShellCode(), 0) << result->stderr_data;

  auto instances = stack->ec2().Instances();
  ASSERT_TRUE(instances.ok() && instances->size() == 1) << instances.status();
  EXPECT_EQ((*instances)[0].value("shutdown_behavior", ""), "terminate");
  // 90 minutes plus the grace, asked for before the boot wait.
  auto shutdowns = stack->sshd().ShutdownRequests();
  ASSERT_TRUE(shutdowns.ok() && shutdowns->size() == 1) << shutdowns.status();
  std::vector<std::string> fields = absl::StrSplit((*shutdowns)[0], ' ');
  ASSERT_GE(fields.size(), 3u) << (*shutdowns)[0];
  int64_t requested = 0, fires = 0;
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripPrefix(fields[0], "requested="), &requested));
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripPrefix(fields[1], "fires="), &fires));
  EXPECT_EQ(fires - requested, 100 * 60);
  std::vector<std::string> calls = ShimCalls(*stack);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "sudo shutdown -h +100") << absl::StrJoin(calls, "\n");
}

TEST(NodeGuardsTest, IdleGuardNeverFiresWhileConnectedAndFiresOnceAlone) {
  StackOptions options;
  options.daemon_args = {"--idle-shutdown", "2s"};
  auto stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  // Longer than the idle limit, connected all along.
  const std::string script =
      stack->WriteScript("wait.py", "import time\ntime.sleep(4)\nprint('done')\n");
  auto result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  const int64_t ended = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto now_shutdowns = [&] {
    std::vector<std::string> out;
    auto lines = stack->sshd().ShutdownRequests();
    if (!lines.ok()) return out;
    for (const std::string& line : *lines) {
      if (absl::EndsWith(line, " -h now")) out.push_back(line);
    }
    return out;
  };
  EXPECT_THAT(now_shutdowns(), IsEmpty());
  // The daemon is gone from the node now: the watchdog halts it.
  ASSERT_TRUE(WaitUntil([&] { return !now_shutdowns().empty(); }, std::chrono::seconds(20)));
  int64_t requested = 0;
  std::string first = now_shutdowns()[0];
  ASSERT_TRUE(absl::SimpleAtoi(
      absl::StripPrefix(first.substr(0, first.find(' ')), "requested="), &requested));
  EXPECT_GE(requested, ended - 1);
}

TEST(NodeGuardsTest, ANodeThatEndsItselfIsReportedWithItsGuard) {
  StackOptions options;
  options.daemon_args = {"--idle-shutdown", "30m"};
  auto stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  const std::string pid_file = stack->work() + "/pid";
  const std::string script = stack->WriteScript(
      "long.py", absl::StrCat("import os, time\nopen(", "'", pid_file,
                              "', 'w').write(str(os.getpid()))\ntime.sleep(120)\n"));
  auto run = stack->StartTavrin({"run", script, "--python", "3.11"},
                                stack->work() + "/run.log");
  ASSERT_TRUE(run.ok()) << run.status();
  int pid = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      std::chrono::seconds(60)));
  nlohmann::json live = Live(*stack);
  ASSERT_EQ(live.size(), 1u) << live.dump();
  // The node's system halts: EC2 terminates it, and its sessions die.
  ASSERT_TRUE(stack->ec2().ShutDownFromInside(live[0]["id"].get<std::string>()).ok());
  ::kill(pid, SIGKILL);
  auto status = (*run)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ShellCode(), kTavrinFailed) << (*run)->ReadLog();
  EXPECT_THAT((*run)->ReadLog(), HasSubstr("the node ended itself: its idle guard"));
  nlohmann::json job = NewestJob(*stack);
  EXPECT_EQ(job.value("endedBy", ""), "idle guard") << job.dump();
  EXPECT_THAT(Live(*stack), IsEmpty());
}

}  // namespace
}  // namespace tavrin
