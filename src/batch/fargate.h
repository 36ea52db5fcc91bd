// The sizes a Fargate task may have: vCPUs and memory come in fixed pairs,
// and Batch does not refuse a job with another pair; the job just never
// leaves RUNNABLE. So the daemon checks the pair itself before submitting.
#ifndef TAVRIN_BATCH_FARGATE_H_
#define TAVRIN_BATCH_FARGATE_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin::batch {

struct FargateSize {
  std::string vcpus;   // as Batch takes it: "0.25", "0.5", "1", ... "16"
  int memory_mib = 0;

  bool operator==(const FargateSize&) const = default;
};

// The size of a job's container: the job's own vCPUs and memory where it
// gives them, `defaults` otherwise. When only one is given, the other is
// the default if that makes a valid pair, else the smallest value that
// does. Returns INVALID_ARGUMENT when the vCPUs are not a Fargate value or
// the pair is not valid, with the list of valid pairs.
absl::StatusOr<FargateSize> ChooseFargateSize(absl::string_view vcpus, int memory_mib,
                                              const FargateSize& defaults);

// The valid pairs, one vCPU value a line ("1 vCPU: 2048-8192 MiB in steps of
// 1024").
std::string FargateSizeTable();

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_FARGATE_H_
