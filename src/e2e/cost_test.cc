// What jobs cost, end to end on the loopback stack with the stand-in's price
// list: a node chosen by need and its fallbacks in price order, the price
// before launch and the cost after, `tavrin jobs`' cost column and total,
// and --max-cost turned into the time limit.
#include <signal.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::Stack;

std::unique_ptr<Stack> StartPricedStack() {
  testing::StackOptions options;
  options.price_list = true;
  return testing::StartStack(options);
}

TEST(CostTest, ANodeChosenByNeedFallsBackInPriceOrderAndItsCostIsShown) {
  std::unique_ptr<Stack> stack = StartPricedStack();
  ASSERT_NE(stack, nullptr);
  // The cheapest type with 4 vCPUs and 16 GiB (m5.xlarge) has no room
  // anywhere: the next cheapest (g4dn.xlarge) is launched.
  ASSERT_TRUE(stack->ec2()
                  .SetCapacityRefusals({{{"error", "InsufficientInstanceCapacity"},
                                         {"instance_type", "m5.xlarge"}}})
                  .ok());
  const std::string script = stack->WriteScript("hello.py", "print('hello')\n");
  absl::StatusOr<SubprocessResult> run =
      stack->Tavrin({"run", script, "--python", "3.11", "--cpus", "4", "--memory", "16G"});
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.exit_code, 0) << run->stderr_data;
  EXPECT_THAT(run->stderr_data,
              AllOf(HasSubstr("chose m5.xlarge (4 vCPUs, 16 GiB, x86_64) at $0.1920/hour for "
                              "4 vCPUs, 16 GiB in us-west-2; then g4dn.xlarge (4 vCPUs, 16 GiB, "
                              "1 x T4, x86_64) at $0.5260/hour, g6.xlarge"),
                    HasSubstr("price: m5.xlarge on demand in us-west-2: $0.1920/hour"),
                    HasSubstr("price: g4dn.xlarge on demand in us-west-2: $0.5260/hour; "
                              "$0.5271/hour with its 8 GiB root volume"),
                    HasSubstr("cost: $0.0088 (60 s billed"), HasSubstr(", cost $0.0088")));
  absl::StatusOr<nlohmann::json> instances = stack->ec2().Instances();
  ASSERT_TRUE(instances.ok() && instances->size() == 1) << instances->dump();
  EXPECT_EQ((*instances)[0]["instance_type"], "g4dn.xlarge");

  // The job list keeps it: a column, a total, and JSON.
  absl::StatusOr<SubprocessResult> listed = stack->Tavrin({"jobs"});
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(listed->stdout_data, AllOf(HasSubstr("COST"), HasSubstr(" $0.0088  0\n"),
                                         HasSubstr("1 succeeded\ntotal cost $0.0088\n")));
  nlohmann::json jobs = testing::Jobs(*stack);
  ASSERT_EQ(jobs.size(), 1u);
  // 60 s of 0.526/hour and of 8 GiB at 0.10 a GB-month.
  EXPECT_NEAR(jobs[0]["costUSD"].get<double>(), 0.526 / 60 + 0.8 * 60 / (28.0 * 86400), 3e-5);
  EXPECT_NEAR(jobs[0]["hourlyUSD"].get<double>(), 0.526 + 0.8 / 720, 1e-9);
}

TEST(CostTest, AGPUJobGetsTheDeepLearningImageAndTypesListsTheCandidates) {
  std::unique_ptr<Stack> stack = StartPricedStack();
  ASSERT_NE(stack, nullptr);
  absl::StatusOr<SubprocessResult> listed =
      stack->Tavrin({"types", "--cpus", "4", "--memory", "16G"});
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_EQ(listed->status.exit_code, 0) << listed->stderr_data;
  const std::string& table = listed->stdout_data;
  const size_t m5 = table.find("m5.xlarge"), g4dn = table.find("g4dn.xlarge"),
               g6 = table.find("g6.xlarge"), g5 = table.find("g5.xlarge");
  ASSERT_NE(g5, std::string::npos) << table;
  EXPECT_TRUE(m5 < g4dn && g4dn < g6 && g6 < g5) << table;
  EXPECT_THAT(table, AllOf(HasSubstr("1 x A10G"), HasSubstr("$1.01"),
                           HasSubstr("4 type(s) in us-west-2")));
  EXPECT_EQ(table.find("c5.xlarge"), std::string::npos) << "8 GiB does not fit";

  const std::string script = stack->WriteScript("gpu.py", "print('gpu')\n");
  absl::StatusOr<SubprocessResult> run =
      stack->Tavrin({"run", script, "--python", "3.11", "--gpus", "T4"});
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.exit_code, 0) << run->stderr_data;
  EXPECT_THAT(run->stderr_data,
              AllOf(HasSubstr("chose g4dn.xlarge (4 vCPUs, 16 GiB, 1 x T4, x86_64) at "
                              "$0.5260/hour for 1 x T4"),
                    HasSubstr("image: AWS's Deep Learning Base GPU image for Ubuntu 22.04"),
                    // Its 75 GiB root volume of gp3 at 0.08 a GB-month.
                    HasSubstr("$0.5343/hour with its 75 GiB root volume")));
  absl::StatusOr<nlohmann::json> images = stack->ec2().Images();
  absl::StatusOr<nlohmann::json> instances = stack->ec2().Instances();
  ASSERT_TRUE(images.ok() && instances.ok() && instances->size() == 1);
  const std::string image_id = (*instances)[0]["image_id"];
  std::string image_name;
  for (const nlohmann::json& image : *images) {
    if (image["image_id"] == image_id) image_name = image["name"];
  }
  EXPECT_THAT(image_name,
              HasSubstr("Deep Learning Base OSS Nvidia Driver GPU AMI (Ubuntu 22.04) "));
  EXPECT_EQ((*instances)[0]["instance_type"], "g4dn.xlarge");
}

TEST(CostTest, MaxCostShortensTheTimeLimitAndIsRefusedWithoutAPrice) {
  std::unique_ptr<Stack> stack = StartPricedStack();
  ASSERT_NE(stack, nullptr);
  const std::string quick = stack->WriteScript("quick.py", "print('quick')\n");
  // t2.micro (the daemon's default) at $0.0116/hour with 8 GiB of gp2: a
  // tenth of a cent buys under five minutes, below --max-duration's hour.
  absl::StatusOr<SubprocessResult> run = stack->Tavrin(
      {"run", quick, "--python", "3.11", "--max-cost", "0.001", "--max-duration", "1h"});
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.exit_code, 0) << run->stderr_data;
  EXPECT_THAT(run->stderr_data,
              AllOf(HasSubstr("time limit 4m41s, from --max-cost $0.0010 at $0.0127/hour"),
                    HasSubstr("lower than --max-duration (1h)")));

  // Without a price list (and without the prices kept from before) the
  // price is unknown: --max-cost refuses the job before anything is
  // launched, and a job without it says so and goes on.
  ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [&stack](testing::DaemonOptions& d) {
                     d.env.erase("AWS_ENDPOINT_URL_PRICING");
                     std::filesystem::remove(stack->home() + "/.tavrin/prices.json");
                   }).ok());
  const int launched = static_cast<int>(stack->ec2().Instances()->size());
  run = stack->Tavrin({"run", quick, "--python", "3.11", "--max-cost", "1"});
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.exit_code, testing::kTavrinFailed);
  EXPECT_THAT(run->stderr_data,
              AllOf(HasSubstr("--max-cost $1.00 needs the node's price, which is unknown"),
                    HasSubstr("AWS_ENDPOINT_URL_PRICING")));
  EXPECT_EQ(static_cast<int>(stack->ec2().Instances()->size()), launched);
  run = stack->Tavrin({"run", quick, "--python", "3.11"});
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.exit_code, 0) << run->stderr_data;
  EXPECT_THAT(run->stderr_data, AllOf(HasSubstr("price unknown"), HasSubstr(", cost unknown")));
}

}  // namespace
}  // namespace tavrin
