// End-to-end tests of where jobs can run and what happens when EC2 says no:
// a second region on the same workstation (the key pair imported there
// once), instance type lists and zones tried in turn when EC2 has no
// capacity. The real daemon and client against the loopback stack.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
using testing::DaemonOptions;
using testing::ReadFileOrEmpty;
using testing::SetFlag;
using testing::Stack;
using testing::StartStack;

// Runs `script` to its end with `extra` arguments; fails the test when the
// client cannot be run.
SubprocessResult RunScript(Stack& stack, const std::string& script,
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
  SubprocessResult first = RunScript(*stack, script);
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
    SubprocessResult ran = RunScript(*stack, script);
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
    SubprocessResult ran = RunScript(*stack, script, c.args);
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
  SubprocessResult refused = RunScript(*stack, script, {"--instance-type", "t3.micro,t3.small"});
  EXPECT_EQ(refused.status.ShellCode(), testing::kTavrinFailed);
  EXPECT_THAT(refused.stderr_data, AllOf(HasSubstr("EC2 refused every launch of this job"),
                                         HasSubstr("t3.small in us-west-2c")));
  EXPECT_THAT(testing::Live(*stack), IsEmpty());
}

}  // namespace
}  // namespace tavrin
