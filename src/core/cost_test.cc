// Tests of the billing rules: what a node of known price and lifetime costs.
#include "src/core/cost.h"

#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

using std::chrono::milliseconds;

TEST(CostTest, InstanceSecondsAreRoundedUpWithAMinuteAtLeast) {
  struct Case {
    int64_t ran_ms;
    int64_t billed;
  };
  for (const Case& c : std::vector<Case>{
           {0, 60}, {1, 60}, {59'999, 60}, {60'000, 60}, {60'001, 61}, {3'600'000, 3600}}) {
    EXPECT_EQ(BilledSeconds(milliseconds(c.ran_ms)), c.billed) << c.ran_ms;
  }
}

TEST(CostTest, AJobOfKnownLengthCostsWhatTheRulesSay) {
  const absl::Time june = absl::FromCivil(absl::CivilSecond(2025, 6, 10, 12, 0, 0),
                                          absl::UTCTimeZone());
  const absl::Time february_leap = absl::FromCivil(absl::CivilSecond(2024, 2, 29, 23, 0, 0),
                                                   absl::UTCTimeZone());
  EXPECT_EQ(SecondsInMonth(june), 30 * 86400);
  EXPECT_EQ(SecondsInMonth(february_leap), 29 * 86400);

  NodePrice price;
  price.instance_per_hour = 0.0104;  // t3.micro on demand in us-west-2
  price.volume_gib = 8;
  price.volume_per_gb_month = 0.08;  // gp3
  // 10 minutes and a bit: 601 seconds billed.
  const double ran = NodeCost(price, june, milliseconds(600'400));
  const double expected = 0.0104 * 601 / 3600 + 8 * 0.08 * 601 / (30.0 * 86400);
  EXPECT_DOUBLE_EQ(ran, expected);
  // A short job pays the minute.
  EXPECT_DOUBLE_EQ(NodeCost(price, june, milliseconds(5'000)),
                   0.0104 * 60 / 3600 + 8 * 0.08 * 60 / (30.0 * 86400));
  // The same seconds weigh more of a shorter month's volume price.
  EXPECT_GT(NodeCost(price, february_leap, milliseconds(600'400)), ran);
}

TEST(CostTest, ABudgetBecomesATimeThatNeverOverspends) {
  NodePrice price;
  price.instance_per_hour = 0.36;  // 0.0001 per second
  EXPECT_EQ(TimeForBudget(1.0, price), std::chrono::seconds(10000));
  EXPECT_EQ(TimeForBudget(0.0, price), std::chrono::seconds(0));
  price.volume_gib = 100;
  price.volume_per_gb_month = 0.08;
  const std::chrono::seconds allowed = *TimeForBudget(1.0, price);
  EXPECT_LT(allowed, std::chrono::seconds(10000));
  const absl::Time any_month = absl::FromCivil(absl::CivilSecond(2024, 2, 1, 0, 0, 0),
                                               absl::UTCTimeZone());
  EXPECT_LE(NodeCost(price, any_month, allowed), 1.0);
  EXPECT_EQ(TimeForBudget(1.0, NodePrice{}), std::nullopt);

  EXPECT_EQ(FormatUSD(0.0104), "$0.0104");
  EXPECT_EQ(FormatUSD(12.3456), "$12.35");
}

}  // namespace
}  // namespace tavrin::core
