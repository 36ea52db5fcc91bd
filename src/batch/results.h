// A job's --download results as the container put them back: results.json
// says, per path, whether the container found it ("ok", "missing",
// "outside" its directory, or "error"), and each found path comes as a tar
// of its own (results/N.tar). The container is not trusted: a tar may hold
// anything, so only the entries at or below the path asked for are taken,
// names are checked, links are made last and never followed while
// extracting, and extracting stops at the job's download limits.
#ifndef TAVRIN_BATCH_RESULTS_H_
#define TAVRIN_BATCH_RESULTS_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/core/downloads.h"

namespace tavrin::batch {

struct ResultPath {
  std::string path;
  std::string state;  // "ok", "missing", "outside", "error"
  std::string key;    // for "ok": the tar's key under the job's prefix
  std::string error;  // for "error": what the container said
};

// Reads results.json. INVALID_ARGUMENT when it is not the document the
// container writes.
absl::StatusOr<std::vector<ResultPath>> ParseResults(absl::string_view json);

// Extracts from the tar at `tar_path` the entries named `path` or lying
// below it into `landing` (an empty directory of the daemon's): files,
// directories and links, links as links; every other entry, and every name
// that is absolute or holds "..", is left out. Returns kCopied, kMissing (no
// entry at `path`) or kCapped (stopped once what came would hold more than
// `room`); INVALID_ARGUMENT for a damaged tar, INTERNAL when something
// cannot be written.
absl::StatusOr<core::DownloadOutcome> ExtractResult(const std::string& tar_path, const std::string& path,
                                          const std::string& landing,
                                          const core::TreeSize& room);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_RESULTS_H_
