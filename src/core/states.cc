// Each state's text lives in one table, read both ways, so a name can never
// be written one way and parsed another.
#include "src/core/states.h"

#include <utility>

namespace tavrin::core {
namespace {

constexpr std::pair<JobState, absl::string_view> kJobStateNames[] = {
    {JobState::kQueued, "queued"},       {JobState::kRunning, "running"},
    {JobState::kSucceeded, "succeeded"}, {JobState::kFailed, "failed"},
    {JobState::kError, "error"},         {JobState::kCancelled, "cancelled"},
    {JobState::kTimedOut, "timed out"},  {JobState::kInterrupted, "interrupted"},
};

constexpr std::pair<NodeState, absl::string_view> kNodeStateNames[] = {
    {NodeState::kNone, "none"},
    {NodeState::kLaunching, "launching"},
    {NodeState::kRunning, "running"},
    {NodeState::kUnknown, "unknown"},
    {NodeState::kTerminated, "terminated"},
};

template <typename State, size_t N>
absl::string_view NameIn(const std::pair<State, absl::string_view> (&names)[N],
                         State state) {
  for (const auto& [s, name] : names) {
    if (s == state) return name;
  }
  return "";
}

template <typename State, size_t N>
std::optional<State> ParseIn(const std::pair<State, absl::string_view> (&names)[N],
                             absl::string_view text) {
  for (const auto& [s, name] : names) {
    if (name == text) return s;
  }
  return std::nullopt;
}

}  // namespace

absl::string_view JobStateName(JobState state) {
  return NameIn(kJobStateNames, state);
}

std::vector<absl::string_view> JobStateNames() {
  std::vector<absl::string_view> names;
  for (const auto& [state, name] : kJobStateNames) names.push_back(name);
  return names;
}

std::optional<JobState> ParseJobState(absl::string_view text) {
  return ParseIn(kJobStateNames, text);
}

absl::string_view NodeStateName(NodeState state) {
  return NameIn(kNodeStateNames, state);
}

std::optional<NodeState> ParseNodeState(absl::string_view text) {
  return ParseIn(kNodeStateNames, text);
}

}  // namespace tavrin::core
