/*
 * Checks ChooseFargateSize with two tables of cases, one of sizes it must settle on and one of
 * requests it must refuse. Both use defaults of 1 vCPU and 2048 MiB, and the expected values
 * depend on these. An empty vCPU string or a memory of 0 in a case stands for a value the job
 * leaves out.
 */
#include "src/batch/fargate.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::batch {
namespace {

using ::testing::HasSubstr;

TEST(FargateTest, ChoosesAValidPairFromWhatTheJobGives) {
  const FargateSize defaults{"1", 2048};
  struct Case {
    const char* cpus;
    int memory;
    FargateSize want;
  } cases[] = {
      {"", 0, {"1", 2048}},         // the defaults
      {"4", 0, {"4", 8192}},        // the default memory does not fit 4 vCPUs
      {"0.5", 0, {"0.5", 2048}},    // it fits 0.5
      {".25", 512, {"0.25", 512}},  // spelled another way
      {"", 16384, {"2", 16384}},    // too much for 1 vCPU: the smallest that takes it
      {"", 8192, {"1", 8192}},      // fits the default vCPUs
      {"16", 122880, {"16", 122880}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all of them share the same assertions.
    SCOPED_TRACE(::testing::Message() << c.cpus << " " << c.memory);
    absl::StatusOr<FargateSize> got = ChooseFargateSize(c.cpus, c.memory, defaults);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FargateTest, PairsFargateDoesNotTakeAreRefusedWithTheList) {
  const FargateSize defaults{"1", 2048};
  // "3" and "lots" fail the vCPU look-up, the middle three name a real row whose memory does not
  // fit, and 200000 is above the largest row's 122880.
  struct Case {
    const char* cpus;
    int memory;
    const char* says;
  } cases[] = {
      {"3", 0, "no size of \"3\""},
      {"1", 1000, "1 vCPU with 1000 MiB"},
      {"0.25", 4096, "0.25 vCPU with 4096 MiB"},
      {"8", 20000, "8 vCPU with 20000 MiB"},  // not on the 4096 step
      {"", 200000, "no Fargate size has 200000 MiB"},
      {"lots", 0, "no size of \"lots\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    absl::StatusOr<FargateSize> got = ChooseFargateSize(c.cpus, c.memory, defaults);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(got.status().message(), HasSubstr(c.says));
    // The 2 vCPU row is in no case's own message, so finding it shows that the table was appended.
    EXPECT_THAT(got.status().message(), HasSubstr("2 vCPU: 4096-16384 MiB in steps of 1024"));
  }
}

}  // namespace
}  // namespace tavrin::batch
