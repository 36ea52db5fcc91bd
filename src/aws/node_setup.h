// The set-up of a fresh Ubuntu node (an EC2 instance, or the stand-in that
// plays one): its own guards first, then the interpreter and the pinned
// packages with apt or uv, written as core::SetupStep lists; and the way to
// hand that set-up to the node as EC2 user data and follow it from there.
// Inputs must have passed core::ValidateJob.
#ifndef TAVRIN_AWS_NODE_SETUP_H_
#define TAVRIN_AWS_NODE_SETUP_H_

#include <string>
#include <vector>

#include "src/core/job.h"
#include "src/core/setup.h"

namespace tavrin::aws {

// The steps that prepare an Ubuntu node for `job`, in order: the shutdown
// guard (with a time limit) and the idle guard (with idle_shutdown), then
// options.tool's steps.
std::vector<core::SetupStep> NodeSetupSteps(const core::Job& job,
                                            const core::SetupOptions& options);

// A boot script (EC2 user data) that runs the set-up script of `steps` once,
// at first boot, as `login_user` (with that user's home), writing its
// output (both streams) to BOOT_DIR/setup.out and then its exit status to
// BOOT_DIR/setup.status, where BOOT_DIR is /var/lib/tavrin (under
// $TAVRIN_NODE_ROOT when that is set, as on the stand-in node).
std::string BootUserData(const std::vector<core::SetupStep>& steps,
                         const std::string& login_user);

// The command that, run on the node over SSH, streams the boot set-up's
// output (both of its streams, merged, on stderr) from its start (waiting
// up to ten minutes for it to start) and exits with its recorded status
// once it has ended.
std::string FollowBootSetupCommand();

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_NODE_SETUP_H_
