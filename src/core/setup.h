// The node set-up as every back end shares it: its options, its steps (which
// a back end supplies for its own nodes: guards, the interpreter, the pinned
// packages), the text that runs them, and the command that runs the job's
// script with the interpreter they installed. Inputs must have passed
// ValidateJob.
//
// Every step is announced on standard output by a marker line
// ("tavrin set-up step 3 of 11: update the package lists") before it runs,
// and the first step that fails ends the script with that step's status, so
// whoever reads the output (SetupWatch) can tell which step failed and what
// it printed.
#ifndef TAVRIN_CORE_SETUP_H_
#define TAVRIN_CORE_SETUP_H_

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/core/job.h"

namespace tavrin::core {

// "apt" or "uv".
absl::string_view SetupToolName(SetupTool tool);
// Reads "apt" or "uv"; INVALID_ARGUMENT naming both otherwise.
absl::StatusOr<SetupTool> ParseSetupTool(absl::string_view name);

// How long a node outlives its time limit before its own guard shuts it
// down: room for the daemon to terminate it the ordinary way first.
inline constexpr std::chrono::minutes kShutdownGrace{10};

struct SetupOptions {
  SetupTool tool = SetupTool::kApt;
  // The job's time limit; when non-zero the node schedules its own shutdown
  // at this plus kShutdownGrace (in whole minutes, rounded up) as the first
  // step.
  std::chrono::seconds time_limit{0};
  // When non-zero, a watchdog on the node shuts it down once no SSH
  // connection to it has been open for this long.
  std::chrono::seconds idle_shutdown{0};
  // uv only: the pinned uv release installed when the node has no `uv`, and
  // the SHA-256 (hex) of its official installer script. Without a checksum
  // a node lacking uv fails that step, saying how to give one: a downloaded
  // installer is never run unchecked.
  std::string uv_version = "0.9.26";
  std::string uv_installer_sha256;
  // The set-up is handed to the node at launch and runs while it boots;
  // RunJob then follows it (streams its output and takes its recorded
  // status, see RunJobOptions::follow_boot_setup) instead of running it.
  bool at_boot = false;
};

struct SetupStep {
  // What the step does, for the marker line and error messages.
  std::string name;
  // One shell command line.
  std::string command;
  // The step's status does not count (an informational query).
  bool informational = false;
  // Added to the error when this step fails: what it means and what to do.
  std::string hint;
};

// The marker line's fixed start; a step's marker reads
// "tavrin set-up step N of M: NAME".
inline constexpr char kStepMarker[] = "tavrin set-up step ";

// The minutes `sudo shutdown -h +N` is given for a time limit: the limit
// plus kShutdownGrace, rounded up to whole minutes.
int ShutdownMinutes(std::chrono::seconds time_limit);

enum class ScriptStyle {
  // One text for a POSIX shell: stops at the first failing step with its
  // status; informational steps cannot stop it.
  kShell,
  // One command per line with no shell syntax (each line is split into
  // words and run by a runner that stops at the first failing line); steps
  // must not be informational.
  kLines,
};

// The text that runs `steps`: for each, its marker line, then its command.
std::string SetupScript(const std::vector<SetupStep>& steps,
                        ScriptStyle style = ScriptStyle::kShell);

// The command that runs the job's script on the node with the interpreter
// the set-up installed: "python{V} {the script's path on the node (NodeScriptPath)}" for apt, the job's
// virtual environment's python for uv; the path shell-quoted.
std::string RunCommand(const Job& job, const EC2Node& node,
                       SetupTool tool = SetupTool::kApt);

// Where the uv set-up makes the job's virtual environment on the node.
inline constexpr char kUVVenvDir[] = "$HOME/.tavrin-venv";

// The part of `path` after its last "/" (all of it when there is none).
std::string BaseName(const std::string& path);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_SETUP_H_
