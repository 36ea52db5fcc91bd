// How a job's script is started on its node: the interpreter command, the
// script's own arguments, the directory it runs in and the variables set for
// it. Built from a validated job; runners turn it into what their machine
// runs.
#ifndef TAVRIN_CORE_SCRIPT_RUN_H_
#define TAVRIN_CORE_SCRIPT_RUN_H_

#include <map>
#include <string>
#include <vector>

#include "src/core/job.h"

namespace tavrin::core {

struct ScriptRun {
  // The interpreter and the script's path, as shell text (RunCommand).
  std::string command;
  // Passed after the command, each as exactly one word.
  std::vector<std::string> arguments;
  // The node directory the script runs in, with a trailing "/".
  std::string directory;
  // Set for the script only. The values are secrets: whoever runs this
  // must keep them off command lines and out of logs.
  std::map<std::string, std::string> environment;
};

// The node directory the job's script runs in: the copy of its workdir
// ("work/" under the node's work directory) or, without one, the node's work
// directory itself. Ends with "/".
std::string NodeJobDirectory(const Job& job, const EC2Node& node);

// Where the job's script lies on the node: inside the workdir's copy at its
// place in the workdir, else in the node's work directory under its base
// name.
std::string NodeScriptPath(const Job& job, const EC2Node& node);

// The script run of `job` on `node` with `command` (RunCommand's, or the
// back end's own) starting the interpreter on the script.
ScriptRun MakeScriptRun(const Job& job, const EC2Node& node, std::string command);

// "COMMAND ARG...", every argument quoted for a POSIX shell. Holds no
// environment value.
std::string ScriptCommandText(const ScriptRun& run);

// "cd DIR && COMMAND ARG...", the directory quoted too. Holds no environment
// value.
std::string ScriptShellText(const ScriptRun& run);

// The environment as shell text to be sourced: one "export KEY='value'"
// line per variable, the reading ending with status 1 at the first that
// cannot be set. Secret: only ever written to a private file.
std::string EnvironmentFileText(const std::map<std::string, std::string>& env);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_SCRIPT_RUN_H_
