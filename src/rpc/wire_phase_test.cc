#include "src/rpc/wire_phase.h"

#include <set>

#include "gtest/gtest.h"

namespace tavrin::rpc {
namespace {

// Every core phase has its own wire value and comes back from it; a phase
// added to one side only fails here rather than reaching clients as
// "working".
TEST(WirePhaseTest, EveryPhaseRoundTrips) {
  std::set<int> seen;
  for (int i = static_cast<int>(core::Phase::kLaunching);
       i <= static_cast<int>(core::Phase::kDone); ++i) {
    const core::Phase phase = static_cast<core::Phase>(i);
    const service::Phase wire = PhaseToWire(phase);
    EXPECT_NE(wire, service::PHASE_UNSPECIFIED) << core::PhaseName(phase);
    EXPECT_TRUE(seen.insert(wire).second) << core::PhaseName(phase);
    EXPECT_EQ(PhaseFromWire(wire), phase) << core::PhaseName(phase);
  }
  EXPECT_EQ(PhaseFromWire(service::PHASE_UNSPECIFIED), std::nullopt);
  EXPECT_EQ(PhaseFromWire(static_cast<service::Phase>(99)), std::nullopt);
  EXPECT_EQ(core::PhaseLabel(core::Phase::kWaiting), "waiting for the node");
  EXPECT_EQ(core::PhaseLabel(core::Phase::kSettingUp), "setting up");
}

}  // namespace
}  // namespace tavrin::rpc
