// Tests of how the client words costs: the jobs list's column and total,
// and the types table.
#include "src/cli/cost_text.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::cli {
namespace {

using ::testing::HasSubstr;

// An empty `instance` stands for a job that launched no node. The back end stays unset, which the
// cost code treats as one with prices because it is not "local".
service::JobInfo CostedJob(const std::string& state, const std::string& instance,
                           std::optional<double> cost) {
  service::JobInfo job;
  job.set_state(state);
  job.set_instanceid(instance);
  job.set_costknown(cost.has_value());
  // An unknown cost is stored as 0 with costknown false, so code that skipped the flag would show
  // a free job.
  job.set_costusd(cost.value_or(0));
  return job;
}

TEST(CostTextTest, EachJobsCostAndTheTotalSayWhatIsKnown) {
  google::protobuf::RepeatedPtrField<service::JobInfo> jobs;
  *jobs.Add() = CostedJob("succeeded", "i-1", 0.0017);
  *jobs.Add() = CostedJob("failed", "i-2", 12.5);
  *jobs.Add() = CostedJob("running", "i-3", std::nullopt);
  *jobs.Add() = CostedJob("error", "", std::nullopt);      // nothing launched
  *jobs.Add() = CostedJob("succeeded", "i-4", std::nullopt);  // price unknown
  // It has ended and has an instance id, so only its back end keeps it from being shown as "?".
  service::JobInfo local = CostedJob("succeeded", "local", std::nullopt);
  local.set_backend("local");
  *jobs.Add() = local;  // this machine costs nothing tavrin can tell
  std::vector<std::string> cells;
  for (const service::JobInfo& j : jobs) cells.push_back(CostCell(j));
  // The running job and the one that launched nothing both give "-", for different reasons; only
  // i-4 ended on a priced node without a known cost.
  EXPECT_EQ(cells, (std::vector<std::string>{"$0.0017", "$12.50", "-", "-", "?", "-"}));
  // The sum is 12.5017, shown as $12.50, while i-4 is the one job of unknown price.
  EXPECT_EQ(CostTotal(jobs), "total cost $12.50, and 1 job(s) of unknown price");
  google::protobuf::RepeatedPtrField<service::JobInfo> unpriced;
  *unpriced.Add() = CostedJob("failed", "i-5", std::nullopt);
  EXPECT_EQ(CostTotal(unpriced), "total cost unknown: 1 job(s) of unknown price");
  *unpriced.Mutable(0) = local;
  EXPECT_EQ(CostTotal(unpriced), "");

  service::JobFinished finished;
  // The same message is filled in step by step: no node, then a node without a price, then a known
  // cost.
  EXPECT_EQ(RunCostText(finished), "");
  finished.set_instanceid("i-1");
  EXPECT_EQ(RunCostText(finished), ", cost unknown");
  finished.set_costknown(true);
  finished.set_costusd(0.0088);
  EXPECT_EQ(RunCostText(finished), ", cost $0.0088");
}

TEST(CostTextTest, TheTypesTableShowsEachTypeAndWhyPricesAreMissing) {
  service::ListInstanceTypesReply reply;
  reply.set_region("us-west-2");
  service::InstanceTypeInfo* gpu = reply.add_types();
  gpu->set_instancetype("g4dn.xlarge");
  gpu->set_vcpus(4);
  gpu->set_memorygib(16);
  gpu->set_gpumodel("T4");
  gpu->set_gpucount(1);
  gpu->set_architecture("x86_64");
  gpu->set_priceknown(true);
  gpu->set_hourlyusd(0.526);
  // This type has no GPU and no price set, so its row must show "-" and "unknown" rather than
  // zeros.
  service::InstanceTypeInfo* other = reply.add_types();
  other->set_instancetype("x9.huge");
  other->set_vcpus(8);
  other->set_memorygib(15.25);
  other->set_architecture("arm64");
  reply.set_pricenote("the price list has not come yet");
  const std::string table = TypesTable(reply);
  // The rows are matched with their spacing, so a changed column width fails here. Memory is
  // right-aligned in six characters, and 16 prints without decimals while 15.25 keeps them.
  EXPECT_THAT(table, HasSubstr("g4dn.xlarge          4     16 GiB 1 x T4       x86_64   $0.5260\n"));
  EXPECT_THAT(table, HasSubstr("x9.huge              8  15.25 GiB -            arm64    unknown\n"));
  EXPECT_THAT(table, HasSubstr("2 type(s) in us-west-2, on-demand Linux prices, cheapest first; "
                               "prices unknown: the price list has not come yet\n"));
}

}  // namespace
}  // namespace tavrin::cli
