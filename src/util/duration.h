// Durations as users type them on the command line.
#ifndef TAVRIN_UTIL_DURATION_H_
#define TAVRIN_UTIL_DURATION_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace tavrin {

// Parses "90" (seconds), "90s", "30m", "24h", "1h30m" or "7d" into whole
// seconds. INVALID_ARGUMENT, saying which forms work, for anything else,
// for less than a second and for more than `max`.
absl::StatusOr<int64_t> ParseDurationSeconds(const std::string& text,
                                             std::chrono::seconds max);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_DURATION_H_
