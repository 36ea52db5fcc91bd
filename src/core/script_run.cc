// Script runs.
#include "src/core/script_run.h"

#include <filesystem>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/core/setup.h"
#include "src/util/shell.h"

namespace tavrin::core {

std::string NodeJobDirectory(const Job& job, const EC2Node& node) {
  if (job.workdir.empty()) return node.work_dir;
  // The pieces are joined with no separator, so node.work_dir has to end with "/" itself.
  return node.work_dir + "work/";
}

std::string NodeScriptPath(const Job& job, const EC2Node& node) {
  if (job.workdir.empty()) return node.work_dir + BaseName(job.script);
  // Validation has made sure the script lies inside the workdir.
  const std::filesystem::path relative =
      std::filesystem::path(job.script).lexically_normal().lexically_relative(
          std::filesystem::path(job.workdir).lexically_normal());
  // The relative part is worked out from the text alone, without touching the disk. With workdir
  // /a/job, script /a/job/src/train.py and node.work_dir /home/ubuntu/, it is src/train.py and the
  // result is /home/ubuntu/work/src/train.py.
  return NodeJobDirectory(job, node) + relative.string();
}

ScriptRun MakeScriptRun(const Job& job, const EC2Node& node, std::string command) {
  ScriptRun run;
  run.command = std::move(command);
  run.arguments = job.arguments;
  run.directory = NodeJobDirectory(job, node);
  run.environment = job.environment;
  return run;
}

std::string ScriptCommandText(const ScriptRun& run) {
  // The command is already shell text; quoting it like the arguments would turn interpreter and
  // path into one word.
  std::string text = run.command;
  for (const std::string& argument : run.arguments) {
    absl::StrAppend(&text, " ", ShellQuote(argument));
  }
  return text;
}

std::string ScriptShellText(const ScriptRun& run) {
  // With && the command is not started when the cd fails, so it cannot run in another directory.
  return absl::StrCat("cd ", ShellQuote(run.directory), " && ", ScriptCommandText(run));
}

std::string EnvironmentFileText(const std::map<std::string, std::string>& env) {
  std::string text;
  // Sourced: the first value that cannot be set ends the reading, failed.
  for (const auto& [key, value] : env) {
    absl::StrAppend(&text, "export ", key, "=", ShellQuote(value), " || return 1\n");
  }
  return text;
}

}  // namespace tavrin::core
