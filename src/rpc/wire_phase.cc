// One table, read both ways, so a phase added to one side and not the other
// shows up as a missing entry rather than as two switches that disagree.
#include "src/rpc/wire_phase.h"

#include <utility>

namespace tavrin::rpc {
namespace {

constexpr std::pair<core::Phase, service::Phase> kPhases[] = {
    {core::Phase::kLaunching, service::LAUNCHING},
    {core::Phase::kWaiting, service::WAITING},
    {core::Phase::kSettingUp, service::SETTING_UP},
    {core::Phase::kUploading, service::UPLOADING},
    {core::Phase::kRunning, service::RUNNING},
    {core::Phase::kDownloading, service::DOWNLOADING},
    {core::Phase::kTerminating, service::TERMINATING},
    {core::Phase::kDone, service::DONE},
};

}  // namespace

service::Phase PhaseToWire(core::Phase phase) {
  for (const auto& [core_phase, wire_phase] : kPhases) {
    if (core_phase == phase) return wire_phase;
  }
  return service::PHASE_UNSPECIFIED;
}

std::optional<core::Phase> PhaseFromWire(service::Phase phase) {
  for (const auto& [core_phase, wire_phase] : kPhases) {
    if (wire_phase == phase) return core_phase;
  }
  return std::nullopt;
}

}  // namespace tavrin::rpc
