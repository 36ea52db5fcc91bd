// `tavrin check` on the AWS back end: everything a job needs, verified
// without launching or changing anything (describe calls and dry runs
// only), in the order the user reads it: credentials, the launch itself
// (a RunInstances dry run with the job's exact parameters), image, instance
// type, network, key pair, SSH admission, and the local ssh and rsync.
#ifndef TAVRIN_AWS_AWS_CHECK_H_
#define TAVRIN_AWS_AWS_CHECK_H_

#include "absl/status/status.h"
#include "src/aws/aws_provider.h"
#include "src/core/backend.h"
#include "src/core/check.h"

namespace tavrin::aws {

// Runs the checks for a job like `context.job` (its id, token and events
// are not used). `settings` should carry the daemon's shared launch state
// (ShareLaunchState); the workstation's address is looked up afresh. A
// check that cannot be made because an earlier one failed says so and
// fails too. Never launches, creates or authorizes anything.
core::CheckResults CheckAWS(const AWSNodeSettings& settings,
                            const core::JobContext& context);

// True for an EC2 answer that refuses the credentials themselves (unknown
// or expired keys, a bad signature), as opposed to a missing permission.
bool IsCredentialRefusal(const absl::Status& status);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_AWS_CHECK_H_
