// The budget is counted against the soft limit in force now (a user may
// have changed it since start) and the descriptors open now: a count of
// /dev/fd, which is cheap beside a job's start.
#include "src/jobs/descriptors.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "src/util/platform.h"

namespace tavrin::jobs {

int JobsThatFit(int max_jobs, int64_t limit) {
  if (limit < 0) return max_jobs;
  const int64_t room = (limit - kDescriptorsKept) / kDescriptorsPerJob;
  return static_cast<int>(std::clamp<int64_t>(room, 1, std::max(1, max_jobs)));
}

absl::Status CheckDescriptorsFree(int needed) {
  absl::StatusOr<DescriptorLimit> limit = GetDescriptorLimit();
  const int open = CountOpenDescriptors();
  if (!limit.ok() || limit->soft < 0 || open < 0 || open + needed <= limit->soft) {
    return absl::OkStatus();
  }
  return absl::ResourceExhaustedError(absl::StrCat(
      "too many open files: the daemon has ", open, " of the ", limit->soft,
      " descriptors it may open in use and a job needs about ", needed,
      " more; nothing was launched. Raise the daemon's limit (ulimit -n before "
      "starting it) or lower --max-jobs"));
}

}  // namespace tavrin::jobs
