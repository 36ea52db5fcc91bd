// End-to-end tests of where jobs can run and what happens when EC2 says no:
// a second region on the same workstation (the key pair imported there
// once), instance type lists and zones tried in turn when EC2 has no
// capacity. The real daemon and client against the loopback stack.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;
using testing::BackgroundProcess;
using testing::DaemonOptions;
using testing::ReadFileOrEmpty;
using testing::SetFlag;
using testing::Stack;
using testing::StartStack;

// Runs `script` to its end with `extra` arguments; fails the test when the
// client cannot be run.
SubprocessResult RunAnywhere(Stack& stack, const std::string& script,
                           std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"run", script, "--python", "3.11"};
  args.insert(args.end(), extra.begin(), extra.end());
  absl::StatusOr<SubprocessResult> result = stack.Tavrin(args);
  EXPECT_TRUE(result.ok()) << result.status();
  return result.ok() ? *result : SubprocessResult{};
}

// ImportKeyPair calls that were no dry runs.
int Imports(Stack& stack) {
  absl::StatusOr<json> requests = stack.ec2().Requests();
  EXPECT_TRUE(requests.ok());
  int imports = 0;
  for (const json& r : requests.ok() ? *requests : json::array()) {
    if (r["action"] == "ImportKeyPair" && r["params"].value("DryRun", "") != "true") ++imports;
  }
  return imports;
}

TEST(RegionTest, ASecondRegionImportsTheKeyOnceAndRunsJobs) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript("hello.py", "print('hello from the node')\n");
  SubprocessResult first = RunAnywhere(*stack, script);
  ASSERT_EQ(first.status.ShellCode(), 0) << first.stderr_data;
  EXPECT_EQ(*stack->ec2().CountRequests("CreateKeyPair"), 1);

  // The same workstation, its key file kept, now in another region.
  ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [](DaemonOptions& d) {
                     SetFlag(d.args, "--region", "eu-west-1");
                   }).ok());
  // `tavrin check` says what the first job there will do, and does nothing.
  absl::StatusOr<SubprocessResult> check = stack->Tavrin({"check"});
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->status.ShellCode(), 0) << check->stdout_data << check->stderr_data;
  EXPECT_THAT(check->stdout_data + check->stderr_data,
              HasSubstr("✔ key pair: \"zelto\" is not in eu-west-1 yet; the first job "
                        "imports the public key of ~/.ssh/zelto.pem there"));
  EXPECT_EQ(Imports(*stack), 0);
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    SubprocessResult ran = RunAnywhere(*stack, script);
    EXPECT_EQ(ran.status.ShellCode(), 0) << ran.stderr_data << stack->daemon().Log();
    EXPECT_THAT(ran.stdout_data, HasSubstr("hello from the node"));
  }
  EXPECT_EQ(*stack->ec2().CountRequests("CreateKeyPair"), 1);
  EXPECT_EQ(Imports(*stack), 1);
  EXPECT_THAT(*stack->ec2().KeyPairs("eu-west-1"), ElementsAre("zelto"));
  EXPECT_THAT(*stack->ec2().KeyPairs("us-west-2"), ElementsAre("zelto"));
  absl::StatusOr<json> instances = stack->ec2().Instances();
  ASSERT_TRUE(instances.ok());
  ASSERT_EQ(instances->size(), 3u);
  EXPECT_EQ((*instances)[2]["region"], "eu-west-1");
  EXPECT_THAT(testing::Live(*stack), IsEmpty());
}

TEST(CapacityTest, RefusedTypesAndZonesAreSkippedAndShown) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript("hello.py", "print('hello from the node')\n");
  struct Case {
    std::string name;
    json refusals;
    std::vector<std::string> args;
    std::string type;  // where the job ran
    std::string zone;
    std::string shown;  // the refusal as `tavrin run` shows it
  };
  const std::vector<Case> cases = {
      {"the first type has no capacity",
       {{{"error", "InsufficientInstanceCapacity"}, {"instance_type", "t3.micro"}}},
       {"--instance-type", "t3.micro,t3.small"},
       "t3.small",
       "us-west-2a",
       "tavrin: EC2 refused t3.micro in us-west-2c (subnet-"},
      {"a zone has no capacity",
       {{{"error", "InsufficientInstanceCapacity"}, {"availability_zone", "us-west-2a"}}},
       {},
       "t2.micro",
       "us-west-2b",
       "We currently do not have sufficient t2.micro capacity in the Availability Zone you "
       "requested (us-west-2a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stack->ec2().SetCapacityRefusals(c.refusals).ok());
    const size_t before = stack->ec2().Instances()->size();
    SubprocessResult ran = RunAnywhere(*stack, script, c.args);
    EXPECT_EQ(ran.status.ShellCode(), 0) << ran.stderr_data;
    EXPECT_THAT(ran.stdout_data, HasSubstr("hello from the node"));
    EXPECT_THAT(ran.stderr_data, HasSubstr(c.shown));
    absl::StatusOr<json> instances = stack->ec2().Instances();
    ASSERT_TRUE(instances.ok());
    ASSERT_EQ(instances->size(), before + 1);
    EXPECT_EQ(instances->back()["instance_type"], c.type);
    EXPECT_EQ(instances->back()["availability_zone"], c.zone);
    // The job's launch-and-set-up log keeps the refusals too.
    json jobs = testing::Jobs(*stack);
    ASSERT_FALSE(jobs.empty());
    const std::string log = jobs[0]["log"];
    const std::string setup_log =
        log.substr(0, log.size() - std::string(".log").size()) + ".setup.log";
    EXPECT_THAT(ReadFileOrEmpty(setup_log), HasSubstr(c.shown));
    EXPECT_THAT(testing::Live(*stack), IsEmpty());
  }

  // Nothing to be had anywhere: exit 125, saying what was tried.
  ASSERT_TRUE(
      stack->ec2().SetCapacityRefusals({{{"error", "InsufficientInstanceCapacity"}}}).ok());
  SubprocessResult refused = RunAnywhere(*stack, script, {"--instance-type", "t3.micro,t3.small"});
  EXPECT_EQ(refused.status.ShellCode(), testing::kTavrinFailed);
  EXPECT_THAT(refused.stderr_data, AllOf(HasSubstr("EC2 refused every launch of this job"),
                                         HasSubstr("t3.small in us-west-2c")));
  EXPECT_THAT(testing::Live(*stack), IsEmpty());
}

// The script of the retry tests: says which attempt it is, then the first
// attempt waits to be taken away and a later one ends at once.
constexpr char kAttemptScript[] =
    "import os, time\n"
    "attempt = os.environ.get('TAVRIN_ATTEMPT', 'none')\n"
    "print('this is attempt', attempt, flush=True)\n"
    "if attempt in ('1', 'none'):\n"
    "    time.sleep(60)\n";

// Starts `tavrin run` in the background with `extra` arguments and waits
// until the script says it runs attempt `attempt`; returns the client (null
// on failure, which is recorded) and the live node's id.
std::unique_ptr<BackgroundProcess> StartAttempt(Stack& stack, const std::string& script,
                                                const std::vector<std::string>& extra,
                                                const std::string& log,
                                                const std::string& attempt,
                                                std::string* instance) {
  std::vector<std::string> args = {"run", script, "--python", "3.11"};
  args.insert(args.end(), extra.begin(), extra.end());
  absl::StatusOr<std::unique_ptr<BackgroundProcess>> client = stack.StartTavrin(args, log);
  EXPECT_TRUE(client.ok()) << client.status();
  if (!client.ok()) return nullptr;
  const bool running = testing::WaitUntil(
      [&] {
        if (!absl::StrContains(ReadFileOrEmpty(log), "this is attempt " + attempt)) return false;
        const json live = testing::Live(stack);
        if (live.size() != 1) return false;
        *instance = live[0]["id"];
        return true;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(running) << ReadFileOrEmpty(log);
  return *std::move(client);
}

// A node EC2 takes back (or loses) mid-script: with --retries the script
// runs again on a new node and sees its attempt; without, the job ends with
// 125 as it always did. No node is left either way.
TEST(RetryTest, ANodeTakenAwayRunsTheScriptAgainOnlyWhenAsked) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script = stack->WriteScript("attempts.py", kAttemptScript);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<absl::Status(const std::string& instance)> take_away;
    int exit_code;
    std::string cause;  // of the second attempt; "" when there is none
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"a reclaimed spot node, with a retry",
       {"--spot-policy", "spot", "--retries", "1"},
       [&](const std::string& id) { return stack->ec2().ReclaimSpotInstance(id); },
       0,
       "spot-reclaim",
       {"tavrin: attempt 1 of 2", "tavrin: attempt 2 of 2, on a new node: attempt 1 ended "
        "(spot-reclaim): running the script: EC2 took back spot instance",
        "this is attempt 2", "exited with code 0", "(attempt 2)"}},
      {"a lost node, with a retry on that",
       {"--retries", "1", "--retry-on", "node-lost"},
       [&](const std::string& id) { return stack->ec2().LoseNode(id); },
       0,
       "node-lost",
       {"attempt 1 ended (node-lost): ", "lost the SSH connection", "this is attempt 2"}},
      {"a reclaimed spot node, without retries",
       {"--spot-policy", "spot"},
       [&](const std::string& id) { return stack->ec2().ReclaimSpotInstance(id); },
       testing::kTavrinFailed,
       "",
       {"took back spot instance", "Server.SpotInstanceTermination"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = (std::filesystem::path(stack->work()) / "retry.log").string();
    std::filesystem::remove(log);
    std::string first;
    std::unique_ptr<BackgroundProcess> client =
        StartAttempt(*stack, script, c.args, log, c.cause.empty() ? "none" : "1", &first);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(c.take_away(first).ok());
    std::optional<ExitStatus> ended = client->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << ReadFileOrEmpty(log);
    const std::string shown = ReadFileOrEmpty(log);
    EXPECT_EQ(ended->ShellCode(), c.exit_code) << shown;
    for (const std::string& part : c.shown) EXPECT_THAT(shown, HasSubstr(part));
    EXPECT_THAT(testing::Live(*stack), IsEmpty());

    // `tavrin jobs` shows the attempts and each attempt's node.
    json jobs = testing::Jobs(*stack);
    ASSERT_FALSE(jobs.empty());
    const json& job = jobs[0];
    if (c.cause.empty()) {
      EXPECT_EQ(job["mostAttempts"], 1);
      EXPECT_THAT(job["earlierAttempts"], IsEmpty());
      continue;
    }
    EXPECT_EQ(job["state"], "succeeded");
    EXPECT_EQ(job["attempt"], 2);
    EXPECT_EQ(job["mostAttempts"], 2);
    ASSERT_EQ(job["earlierAttempts"].size(), 1u) << job.dump();
    EXPECT_EQ(job["earlierAttempts"][0]["instance"], first);
    EXPECT_EQ(job["earlierAttempts"][0]["cause"], c.cause);
    EXPECT_NE(job["instance"], first);
    absl::StatusOr<SubprocessResult> table = stack->Tavrin({"jobs"});
    ASSERT_TRUE(table.ok());
    EXPECT_THAT(table->stdout_data,
                AllOf(HasSubstr(absl::StrCat("attempt 1 on ", std::string(first), " ended (",
                                             c.cause, ")")),
                      HasSubstr("attempt 2 of at most 2")));
  }
}

using RetryOnBothBackEndsTest = testing::BothBackEndsTest;

// An exit code named in --retry-on runs the script again, on either back
// end; one not named ends the job with it.
TEST_F(RetryOnBothBackEndsTest, AnExitCodeAskedForRunsTheScriptAgain) {
  const std::string script = stack_->WriteScript(
      "flaky.py",
      "import os, sys\n"
      "attempt = int(os.environ['TAVRIN_ATTEMPT'])\n"
      "print('attempt', attempt, flush=True)\n"
      "sys.exit(75 if attempt == 1 else 4)\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script, "--retries", "2", "--retry-on", "exit-code=75"});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.ShellCode(), 4) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "attempt 1\nattempt 2\n");
    EXPECT_THAT(ran->stderr_data, HasSubstr("attempt 1 ended (exit-code=75): the script "
                                            "exited with 75"));
  }
  EXPECT_THAT(testing::Live(*stack_), IsEmpty());
}

// Every attempt's node is in the ledger when it runs: a daemon that dies
// during the second attempt has that node terminated at its next start.
TEST(RetryTest, ADaemonThatDiesDuringALaterAttemptLeavesNoNode) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string script =
      stack->WriteScript("slow.py",
                         "import os, time\n"
                         "print('this is attempt', os.environ['TAVRIN_ATTEMPT'], flush=True)\n"
                         "time.sleep(60)\n");
  const std::string log = (std::filesystem::path(stack->work()) / "dies.log").string();
  std::string first;
  std::unique_ptr<BackgroundProcess> client = StartAttempt(
      *stack, script, {"--spot-policy", "spot", "--retries", "2"}, log, "1", &first);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(stack->ec2().ReclaimSpotInstance(first).ok());
  std::string second;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        if (!absl::StrContains(ReadFileOrEmpty(log), "this is attempt 2")) return false;
        const json live = testing::Live(*stack);
        if (live.size() != 1 || live[0]["id"] == first) return false;
        second = live[0]["id"];
        return true;
      },
      std::chrono::seconds(60)))
      << ReadFileOrEmpty(log);

  ASSERT_TRUE(stack->RestartDaemon(SIGKILL).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Live(*stack).empty(); }))
      << testing::Live(*stack).dump();
  (void)client->Wait(std::chrono::seconds(30));
  json jobs = testing::Jobs(*stack);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  EXPECT_EQ(jobs[0]["attempt"], 2);
  EXPECT_EQ(jobs[0]["instance"], second);
  EXPECT_EQ(jobs[0]["instanceState"], "terminated");
}

}  // namespace
}  // namespace tavrin
