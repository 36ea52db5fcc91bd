// Tests of what a node needs: --gpus as users write it, and which types fit.
#include "src/core/needs.h"

#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

// Runs each text through ParseGPUs, then checks ValidateNeeds on structs filled in directly, which
// never went through the parser.
TEST(NeedsTest, GPUsAreAModelAndACount) {
  struct Case {
    const char* text;
    bool ok;
    std::string model;
    int count;
  };
  // The counts 16 and 17 sit on either side of the upper limit, and 0 is just below the lower one.
  // "T4 x" and "$(id)" hold characters outside letters, digits and "-".
  for (const Case& c : std::vector<Case>{{"T4", true, "T4", 1},
                                         {"A10G:1", true, "A10G", 1},
                                         {"L4:4", true, "L4", 4},
                                         {"H100:16", true, "H100", 16},
                                         {"", false, "", 0},
                                         {":2", false, "", 0},
                                         {"T4:0", false, "", 0},
                                         {"T4:17", false, "", 0},
                                         {"T4:x", false, "", 0},
                                         {"T4 x", false, "", 0},
                                         {"$(id)", false, "", 0}}) {
    // A fresh struct for each row, so that no model or count from an earlier row can satisfy the
    // checks below.
    MachineNeeds needs;
    absl::Status parsed = ParseGPUs(c.text, needs);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text << ": " << parsed;
    if (!c.ok) {
      EXPECT_EQ(parsed.code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(needs.gpu_model, c.model);
    EXPECT_EQ(needs.gpu_count, c.count);
  }
  // The braces fill cpus, memory_gib, gpu_model and gpu_count in that order, so reordering the
  // fields of MachineNeeds would change what these lines test.
  EXPECT_FALSE(ValidateNeeds({-1, 0}).ok());
  EXPECT_FALSE(ValidateNeeds({0, -2}).ok());
  EXPECT_FALSE(ValidateNeeds({1000, 0}).ok());
  EXPECT_TRUE(ValidateNeeds({4, 16, "T4", 1}).ok());
}

TEST(NeedsTest, TypesThatFitArePricedCheapestFirst) {
  auto offer = [](std::string name, int cpus, double gib, std::optional<double> usd,
                  std::string gpu = "", int gpus = 0) {
    TypeOffer o;
    o.instance_type = std::move(name);
    o.vcpus = cpus;
    o.memory_gib = gib;
    o.hourly_usd = usd;
    o.gpu_model = std::move(gpu);
    o.gpu_count = gpus;
    return o;
  };
  // Listed out of order on purpose: "b.unpriced" precedes "a.unpriced", and "twin" costs the same
  // as "big", so the result depends on both the price and the name comparison.
  const std::vector<TypeOffer> offers = {
      offer("b.unpriced", 8, 32, std::nullopt), offer("a.unpriced", 8, 32, std::nullopt),
      offer("big", 8, 32, 0.40),              offer("small", 2, 4, 0.05),
      offer("gpu", 8, 32, 0.60, "T4", 1),     offer("twin", 8, 32, 0.40)};
  std::vector<std::string> names;
  // "small" is dropped for its 2 vCPUs. "gpu" stays although no GPU was asked for, and its 0.60
  // puts it after the two at 0.40.
  for (const TypeOffer& o : CheapestFitting(offers, {4, 16})) names.push_back(o.instance_type);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "twin", "gpu", "a.unpriced", "b.unpriced"}));
  names.clear();
  // The one T4 offer has a single GPU, so asking for two leaves nothing; an empty list is the
  // answer, not an error.
  for (const TypeOffer& o : CheapestFitting(offers, {0, 0, "T4", 2})) {
    names.push_back(o.instance_type);
  }
  EXPECT_TRUE(names.empty());
  // Memory as EC2 lists it, in MiB: 15.9 GiB does not fit 16.
  EXPECT_FALSE(offer("x", 4, 15.9, 1.0).Fits({4, 16}));
  // The exact amount fits: 16 GiB is 16384 MiB on both sides, while 15.9 GiB above rounds to
  // 16282.
  EXPECT_TRUE(offer("x", 4, 16, 1.0).Fits({4, 16}));
}

}  // namespace
}  // namespace tavrin::core
