// `tavrin run SCRIPT --array N` and `--map-over FILE`: runs a job array and
// shows it as one live summary line (tasks queued, running, succeeded and
// failed, and the time since it was accepted), each failed task as it
// fails with its exit code and last lines, and one task's own output when
// asked to follow it.
#ifndef TAVRIN_CLI_ARRAY_RUN_H_
#define TAVRIN_CLI_ARRAY_RUN_H_

#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "grpcpp/grpcpp.h"
#include "zelto.grpc.pb.h"

namespace tavrin::cli {

struct ArrayRunOptions {
  // Standard error is a terminal: the summary is redrawn in place.
  bool fancy = false;
  // Show the followed task's set-up output and the daemon's progress too.
  bool verbose = false;
  // Opens a connection to the daemon (for cancelling on Ctrl-C).
  std::function<std::unique_ptr<service::Daemon::Stub>()> connect;
  // One line saying what went wrong talking to the daemon.
  std::function<std::string(const grpc::Status&)> describe_error;
};

// Submits the array and shows it until every task has ended (or, with
// request.detach, until it is accepted: its id is then printed on standard
// output). The first of `signals` cancels the whole array and waits for its
// nodes to be terminated; a second stops waiting. Returns the exit status:
// 0 when every task succeeded, the number of tasks that did not (at most
// 100), 125 when the array was refused or no task could start for a reason
// of tavrin's, 130 after Ctrl-C.
int RunArray(service::Daemon::Stub& stub, const service::LaunchArrayRequest& request,
             const ArrayRunOptions& options, sigset_t signals);

// "3 queued · 2 running · 10 succeeded · 1 failed".
std::string ArraySummary(const service::ArrayProgress& progress);

// The exit status of an array whose tasks ended as `tasks`: 0 when all
// succeeded; else the number that did not, at most 100; 125 when none of
// them ran its script and some ended in tavrin's own error.
int ArrayExitStatus(const service::ArrayProgress& tasks, bool any_script_ran, bool any_error);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_ARRAY_RUN_H_
