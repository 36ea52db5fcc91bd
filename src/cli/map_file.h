// `tavrin run --map-over FILE`: one task per line of FILE.
#ifndef TAVRIN_CLI_MAP_FILE_H_
#define TAVRIN_CLI_MAP_FILE_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin::cli {

// The tasks of a map file's text: one per line that is neither blank nor a
// comment (its first non-blank character '#'), each the line's words, split
// as a shell would (quotes honoured, backslash escapes, nothing expanded).
// INVALID_ARGUMENT naming the line when one does not split (an unclosed
// quote), or when no line is a task.
absl::StatusOr<std::vector<std::vector<std::string>>> ParseMapFile(absl::string_view text,
                                                                   const std::string& name);

// ParseMapFile of the file at `path`; INVALID_ARGUMENT when it cannot be
// read.
absl::StatusOr<std::vector<std::vector<std::string>>> ReadMapFile(const std::string& path);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_MAP_FILE_H_
