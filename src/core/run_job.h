// RunJob: the fixed sequence that takes one job from a fresh node to a
// destroyed one (launch, wait, set up while uploading, run, destroy), reporting
// through JobEvents. Once a node exists it is destroyed on every path.
#ifndef TAVRIN_CORE_RUN_JOB_H_
#define TAVRIN_CORE_RUN_JOB_H_

#include <chrono>
#include <functional>
#include <string>

#include "src/core/events.h"
#include "src/core/job.h"
#include "src/core/setup.h"
#include "src/util/cancel.h"

namespace tavrin::core {

struct RunJobOptions {
  // Where the job reports; null means standard output and error.
  JobEvents* events = nullptr;
  // Stops the job between steps and commands in flight; may be null.
  CancelToken* cancel = nullptr;
  // DestroyNode is tried this many times, waiting `destroy_backoff`, then
  // twice that, and so on between attempts.
  int destroy_attempts = 5;
  std::chrono::milliseconds destroy_backoff{1000};
  // How the node is set up: the tool, the node's own guards.
  SetupOptions setup;
  // The set-up's steps for the job on its node, as the back end gives them
  // (NodeSet::setup_steps); no steps when empty.
  std::function<std::vector<SetupStep>(const Job&, const EC2Node&)> setup_steps;
  // How the steps are written for the runner.
  ScriptStyle setup_style = ScriptStyle::kShell;
  // With setup.at_boot: the command that, run on the node, streams the
  // output of the set-up handed to it at launch and exits with its status.
  // RunJob refuses (launching nothing) an at-boot set-up without one.
  std::string follow_boot_setup;
  // The command that runs the script; RunCommand(job, node, setup.tool)
  // when empty.
  std::function<std::string(const Job&, const EC2Node&)> run_command;
  // Bound on copying a job's --download paths back (which happens after a
  // cancel or time limit too).
  std::chrono::seconds download_timeout{600};
};

// Runs the job. Validates it first and plans its workdir upload (nothing is
// launched for a bad job or a workdir over its limit), then GetNode,
// WaitNodeRunning, Run (set-up) with RsyncUp or UploadTree beside it on
// another thread, RunScript, Download (when the script started and the job
// asks for results, even after a cancel), DestroyNode. The runner must take a
// Run and an upload for the same node at once. The upload's output is
// reported as the uploading phase after the set-up phase, and that phase's
// timing is only the wait for the upload beyond the set-up. When either of the
// two fails the other is stopped. The result carries the script's exit status
// when it ran, and an error naming the failed step otherwise (the upload's
// when a failed upload stopped the set-up): a set-up that ends non-zero is
// FAILED_PRECONDITION naming its failed step and quoting that step's last
// output lines, and the script is not run. Never throws, never exits.
JobResult RunJob(NodeProvider& provider, CommandRunner& runner, const Job& job,
                 const RunJobOptions& options = {});

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_RUN_JOB_H_
