// The daemon's descriptor budget. Each running job needs a few descriptors
// at once (its logs, the pipes of the programs it runs, a connection to the
// cloud), the daemon some of its own (the ledger, its socket, gRPC) and
// every caller's connection one. So the daemon raises its limit at start,
// runs no more jobs at once than the limit leaves room for, and a job that
// would start without enough free fails before launching anything, saying
// so, rather than meeting the shortage midway as a baffling network error.
#ifndef TAVRIN_JOBS_DESCRIPTORS_H_
#define TAVRIN_JOBS_DESCRIPTORS_H_

#include <cstdint>

#include "absl/status/status.h"

namespace tavrin::jobs {

// Descriptors one running job may hold at once: its two log files and a
// stream's two read-back files, the pipes and end watch of the set-up and
// the upload (which run side by side), and an EC2 call's connection.
inline constexpr int kDescriptorsPerJob = 16;
// Kept for the daemon itself and the callers' connections beside the jobs.
inline constexpr int kDescriptorsKept = 128;
// The most the daemon raises its limit to.
inline constexpr int64_t kDescriptorLimitCap = 1 << 16;

// How many jobs may run at once under a limit of `limit` descriptors:
// `max_jobs`, or fewer (at least one) when the limit has no room for them.
// A negative limit means unlimited.
int JobsThatFit(int max_jobs, int64_t limit);

// OK when `needed` more descriptors may be opened now. Otherwise
// RESOURCE_EXHAUSTED: "too many open files", with how many are open, the
// limit and what to change. OK too when the count or the limit cannot be
// read.
absl::Status CheckDescriptorsFree(int needed);

}  // namespace tavrin::jobs

#endif  // TAVRIN_JOBS_DESCRIPTORS_H_
