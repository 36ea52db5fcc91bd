// How callers name a job: by its id, or a task of an array as
// ARRAY_ID/INDEX ("a1b2c3d4e5/7").
#ifndef TAVRIN_RPC_JOB_REF_H_
#define TAVRIN_RPC_JOB_REF_H_

#include <string>

#include "absl/status/statusor.h"
#include "src/core/ledger.h"

namespace tavrin::rpc {

// The job id `ref` names: the id itself, or the job id of task INDEX of
// array ARRAY_ID. NOT_FOUND naming what is missing; INVALID_ARGUMENT for an
// index that is not a number; FAILED_PRECONDITION when `ref` names a whole
// array where one job is meant (saying how to name a task).
absl::StatusOr<std::string> ResolveJobRef(core::Ledger& ledger, const std::string& ref);

// True when `ref` could be an array's id (as NewArrayId makes them).
bool LooksLikeArrayId(const std::string& ref);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_JOB_REF_H_
