// A job's phase on the wire (service.Phase) and in the core (core::Phase):
// the one mapping between the two, used by the daemon's event stream and
// the client's display.
#ifndef TAVRIN_RPC_WIRE_PHASE_H_
#define TAVRIN_RPC_WIRE_PHASE_H_

#include <optional>

#include "src/core/events.h"
#include "zelto.pb.h"

namespace tavrin::rpc {

service::Phase PhaseToWire(core::Phase phase);

// nullopt for PHASE_UNSPECIFIED and values this build does not know.
std::optional<core::Phase> PhaseFromWire(service::Phase phase);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_WIRE_PHASE_H_
