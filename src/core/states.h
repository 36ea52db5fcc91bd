// The states a job and its node go through, as kept in the job ledger and
// shown to clients. The text of each state is what the ledger stores and
// the wire carries; it never changes, so that ledgers written by earlier
// versions still read.
#ifndef TAVRIN_CORE_STATES_H_
#define TAVRIN_CORE_STATES_H_

#include <optional>
#include <vector>

#include "absl/strings/string_view.h"

namespace tavrin::core {

enum class JobState {
  kQueued,       // "queued": waiting for a free slot
  kRunning,      // "running"
  kSucceeded,    // "succeeded": the script exited 0
  kFailed,       // "failed": the script exited non-zero or was killed
  kError,        // "error": tavrin failed
  kCancelled,    // "cancelled": on request, by the client or at shutdown
  kTimedOut,     // "timed out": the job's time limit ran out
  kInterrupted,  // "interrupted": the daemon died under it
};

// What the ledger knows about a job's node.
enum class NodeState {
  kNone,        // "none": nothing launched (or the launch was refused)
  kLaunching,   // "launching": a launch may be under way (token recorded)
  kRunning,     // "running": a node with a known id exists
  kUnknown,     // "unknown": a launch or destroy failed leaving it unclear
  kTerminated,  // "terminated": the node is confirmed gone
};

// The state's stored and shown text ("queued", "timed out", ...).
absl::string_view JobStateName(JobState state);
// The state named by `text` (as JobStateName writes it), or nullopt for any
// other text.
std::optional<JobState> ParseJobState(absl::string_view text);
// Every job state's name, in the order a job may pass through them.
std::vector<absl::string_view> JobStateNames();

// The node state's stored and shown text ("none", "launching", ...).
absl::string_view NodeStateName(NodeState state);
// The node state named by `text`, or nullopt for any other text.
std::optional<NodeState> ParseNodeState(absl::string_view text);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_STATES_H_
