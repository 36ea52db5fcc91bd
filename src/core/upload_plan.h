// What of a job's work directory goes to the node: every file and directory
// below it that the exclusions leave, symlinks followed (so a link that
// points outside the directory arrives as the file or directory it names,
// never as a link), with the total size checked against the job's limit
// before anything is launched.
#ifndef TAVRIN_CORE_UPLOAD_PLAN_H_
#define TAVRIN_CORE_UPLOAD_PLAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "src/core/job.h"

namespace tavrin::core {

struct UploadPlan {
  // The work directory (absolute, no trailing "/").
  std::string root;
  // Paths relative to `root`, parents before their content.
  std::vector<std::string> directories;
  std::vector<std::string> files;
  int64_t total_bytes = 0;
  // Links that lead nowhere (or into a loop), left out.
  std::vector<std::string> skipped;
  // The largest file and its size.
  std::string biggest;
  int64_t biggest_bytes = 0;
};

// Walks `job.workdir`. Left out: .git/, __pycache__/, .venv/, venv/, *.pyc
// and the patterns of the work directory's .tavrinignore; the script itself
// always goes. INVALID_ARGUMENT when the rest is larger than
// job.max_upload_bytes (naming the size and the biggest files) or the
// directory cannot be read.
absl::StatusOr<UploadPlan> PlanUpload(const Job& job);

// "1.5 GiB", "12.0 MiB", "300 B".
std::string FormatBytes(int64_t bytes);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_UPLOAD_PLAN_H_
