// Running a job again after an attempt that ended badly, which a job asks
// for (it runs the script again): how many more attempts it may have, and
// which ends count (EC2 took a spot node back, the node was lost, the
// script exited with given codes). Each attempt gets a node of its own.
#ifndef TAVRIN_CORE_RETRIES_H_
#define TAVRIN_CORE_RETRIES_H_

#include <optional>
#include <set>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/core/events.h"

namespace tavrin::core {

// The most retries a job may ask for.
inline constexpr int kMaxRetries = 10;

// The variable that tells a job's script which attempt it is, from 1 (set
// for jobs that asked for retries; theirs to set no more).
inline constexpr char kAttemptVariable[] = "TAVRIN_ATTEMPT";

struct Retries {
  // Attempts after the first, at most; 0: the job runs once.
  int max = 0;
  // The ends that start another attempt.
  bool spot_reclaim = false;
  bool node_lost = false;
  std::set<int> exit_codes;

  // "spot-reclaim,node-lost,exit-code=3", as --retry-on takes it.
  std::string Describe() const;
};

// Reads `--retries count` and `--retry-on list` (comma-separated
// "spot-reclaim", "node-lost", "exit-code=K" with K from 1 to 255; blanks
// around commas allowed). An empty list with a count means spot-reclaim and
// node-lost. INVALID_ARGUMENT, naming the bad value, for a count outside 0 to
// kMaxRetries, an unknown or repeated item, or a list without a count.
absl::StatusOr<Retries> ParseRetries(int count, absl::string_view retry_on);

// Why the attempt that ended with `result` should run again under
// `retries` ("spot-reclaim", "node-lost" or "exit-code=K"); nullopt when it
// should not (whatever attempts are left), and always when its node may be
// left running.
std::optional<std::string> RetryCause(const JobResult& result, const Retries& retries);

// How the attempt that ended with `result` ended, in a few words for the
// next attempt's note: "the script exited with 3", or the error.
std::string AttemptEnd(const JobResult& result);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_RETRIES_H_
