// The Check call's conversions between the wire and the back end's check.
#ifndef TAVRIN_RPC_CHECK_H_
#define TAVRIN_RPC_CHECK_H_

#include <string>

#include "src/core/check.h"
#include "src/core/job.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

// The job whose node options a check looks at: the request's job as it is
// (nothing in it is required; a missing job is the daemon's defaults).
core::Job CheckJobFromRequest(const service::CheckRequest& request);

// Writes the back end's name and results into `reply`, in order.
void FillCheckReply(const std::string& backend, const core::CheckResults& results,
                    service::CheckReply* reply);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_CHECK_H_
