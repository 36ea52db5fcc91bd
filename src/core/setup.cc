// Set-up steps written out as the script that runs them, and the command
// that runs the job's script after them.
#include "src/core/setup.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/core/script_run.h"
#include "src/util/shell.h"

namespace tavrin::core {

absl::string_view SetupToolName(SetupTool tool) {
  return tool == SetupTool::kUV ? "uv" : "apt";
}

absl::StatusOr<SetupTool> ParseSetupTool(absl::string_view name) {
  if (name == "apt") return SetupTool::kApt;
  if (name == "uv") return SetupTool::kUV;
  return absl::InvalidArgumentError(
      absl::StrCat("unknown set-up \"", name, "\": expected apt or uv"));
}

int ShutdownMinutes(std::chrono::seconds time_limit) {
  const auto total = time_limit + kShutdownGrace;
  return static_cast<int>((total.count() + 59) / 60);
}

std::string SetupScript(const std::vector<SetupStep>& steps, ScriptStyle style) {
  std::vector<std::string> lines;
  if (style == ScriptStyle::kShell) {
    // The first failing step ends the script with its own status. pip
    // never asks, and Ubuntu 24.04's marking of the system interpreter as
    // externally managed does not stop an install into the user's site.
    lines.push_back("set -e");
    lines.push_back(
        "export PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "
        "PIP_BREAK_SYSTEM_PACKAGES=1");
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const SetupStep& step = steps[i];
    lines.push_back(absl::StrCat(
        "echo ", ShellQuote(absl::StrCat(kStepMarker, i + 1, " of ", steps.size(),
                                         ": ", step.name))));
    lines.push_back(step.informational && style == ScriptStyle::kShell
                        ? absl::StrCat(step.command, " || true")
                        : step.command);
  }
  return absl::StrJoin(lines, "\n");
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RunCommand(const Job& job, const EC2Node& node, SetupTool tool) {
  const std::string script = ShellQuote(NodeScriptPath(job, node));
  if (tool == SetupTool::kUV) {
    return absl::StrCat("\"", kUVVenvDir, "\"/bin/python ", script);
  }
  return absl::StrCat("python", job.python_version, " ", script);
}

}  // namespace tavrin::core
