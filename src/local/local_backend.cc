// Local back end. A "node" is a private directory made with mkdtemp; its
// "instance id" is that directory's path, and destroying the node removes
// it. Commands handed to the runner are split into words with SplitQuotedWords and
// run without a shell, one line at a time, with the job's virtual
// environment first on PATH so "python3.X" is the venv's interpreter.
#include "src/local/local_backend.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "src/core/console_output.h"
#include "src/core/downloads.h"
#include "src/core/script_run.h"
#include "src/core/upload_plan.h"
#include "src/core/setup.h"
#include "src/util/shell.h"
#include "src/util/spawn.h"
#include "src/util/subprocess.h"

namespace tavrin::local {
namespace {

namespace fs = std::filesystem;

// GetNode puts this in front of mkdtemp's random part, and IsOurDirectory demands it before a
// removal, so both depend on the one constant. If it changes, directories still on disk under the
// old prefix are refused by RemoveDirectory.
constexpr char kDirPrefix[] = "tavrin-job-";

std::string RootDir(const LocalSettings& settings) {
  if (!settings.root.empty()) return settings.root;
  // An empty TMPDIR counts as unset. Were it used, GetNode would join "" and "/tavrin-job-XXXXXX"
  // and try to make the directory at the top of the file system.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Only directories this back end made are ever removed, whatever a damaged
// ledger may say.
bool IsOurDirectory(const std::string& path) {
  // Only the last component's name is compared: "/tmp/tavrin-job-Ab12Cd" passes, while "/etc" and
  // "relative/tavrin-job-x" do not. A trailing slash fails too, because filename() is then empty,
  // so callers must pass instance_id and not work_dir.
  fs::path p(path);
  return p.is_absolute() &&
         absl::StartsWith(p.filename().string(), kDirPrefix);
}

// DestroyNode, DestroyLeftover and DestroyNodes all remove through here, so the name check holds
// for ids of the running job and for ids read back later alike.
absl::Status RemoveDirectory(const std::string& path) {
  if (!IsOurDirectory(path)) {
    return absl::InvalidArgumentError(
        absl::StrCat("refusing to remove ", path, ": not a tavrin job directory"));
  }
  std::error_code ec;
  // The error_code overload reports file system errors without throwing. A path that no longer
  // exists is not an error for remove_all, so destroying the same node twice succeeds both times.
  fs::remove_all(path, ec);
  if (ec) {
    return absl::InternalError(
        absl::StrCat("cannot remove ", path, ": ", ec.message()));
  }
  return absl::OkStatus();
}

// Makes one directory per GetNode call and removes it by the path kept in instance_id; it keeps no
// list of what it made. The events pointer is borrowed and must outlive the provider.
class LocalProvider : public core::NodeProvider {
 public:
  LocalProvider(std::string root, const core::JobContext& context)
      : root_(std::move(root)),
        events_(context.events),
        record_launch_(context.record_launch) {}

  absl::StatusOr<core::EC2Node> GetNode() override {
    // The launch is recorded before the directory exists, which is why the place and the string
    // are empty. If recording fails, nothing has been made and nothing needs cleaning up. With no
    // callback set the step is skipped.
    if (record_launch_) {
      if (absl::Status s = record_launch_(core::NodePlace{}, ""); !s.ok()) {
        return absl::FailedPreconditionError(absl::StrCat(
            "not making a job directory: it could not be recorded: ", s.message()));
      }
    }
    // mkdtemp needs the six X's at the very end and overwrites them in place, so templ must be a
    // writable string and holds the real path afterwards. It creates only the last component,
    // readable by this user alone; root_ must already exist.
    std::string templ = absl::StrCat(root_, "/", kDirPrefix, "XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          "cannot create a job directory in ", root_, ": ",
          std::strerror(errno)));
    }
    core::EC2Node node;
    // instance_id has no trailing slash, as the removal check needs, while work_dir gets one
    // because paths below it are formed by plain concatenation, such as work_dir + "venv".
    node.instance_id = templ;
    node.instance_type = "local";
    node.availability_zone = "local";
    // USER may be unset, for instance in a daemon's environment, and a std::string must not be
    // built from a null pointer.
    const char* user = std::getenv("USER");
    node.instance_os_user = user != nullptr ? user : "";
    node.work_dir = templ + "/";
    events_->Progress(absl::StrCat("Created job directory ", templ, "\n"));
    return node;
  }

  absl::Status DestroyNode(const core::EC2Node& node) override {
    absl::Status s = RemoveDirectory(node.instance_id);
    // Progress is reported only after a real success; a failed removal goes back to the caller as
    // a status.
    if (s.ok()) {
      events_->Progress(absl::StrCat("Removed job directory ", node.instance_id, "\n"));
    }
    return s;
  }

  std::string DestroyByHandHint(const core::EC2Node& node) const override {
    return absl::StrCat("Remove the job directory ", node.instance_id,
                        " by hand.");
  }

 private:
  std::string root_;
  core::JobEvents* events_;
  std::function<absl::Status(const core::NodePlace&, const std::string&)> record_launch_;
};

// Holds no state of its own: each call works from the node and console it is given. Run and
// RunScript both end in RunArgv, while the transfer methods are plain file copies on this machine.
class LocalRunner : public core::CommandRunner {
 public:
  // The job directory is this machine's, so where a path leads is looked
  // up here; the job's processes are gone by now, so nothing changes it
  // meanwhile.
  absl::StatusOr<core::DownloadOutcome> Download(const std::string& path,
                                                const std::string& node_dir,
                                                const std::string& landing,
                                                const core::TreeSize& room,
                                                std::chrono::seconds /*timeout*/,
                                                core::EC2Node& /*node*/,
                                                core::Console& /*console*/) override {
    // At this point kCopied only means that the path may be copied; nothing has been written to
    // landing yet. Every other outcome is already the final answer and is returned as a value, not
    // as an error.
    const core::DownloadOutcome where = core::LocateInJobDir(node_dir, path);
    if (where != core::DownloadOutcome::kCopied) return where;
    bool capped = false;
    if (absl::Status s = core::CopyIntoLanding(node_dir, path, landing, room, &capped);
        !s.ok()) {
      return s;
    }
    // Hitting the size limit is an outcome the caller can tell apart, not a failure, so it travels
    // in the flag and not in the status.
    return capped ? core::DownloadOutcome::kCapped : core::DownloadOutcome::kCopied;
  }

  // Copies what the plan lists; copy_file follows links, so a link out of
  // the work directory arrives as the file it names.
  absl::Status UploadTree(const core::UploadPlan& plan, const std::string& node_dir,
                          core::EC2Node& /*node*/, core::Console& console) override {
    std::error_code ec;
    fs::create_directories(node_dir, ec);
    // Directories come before files because copy_file does not create missing parents. Both loops
    // test ec before the next call: a file system call that succeeds clears ec, so going on after
    // an error would lose it.
    for (const std::string& dir : plan.directories) {
      if (ec) break;
      fs::create_directories(fs::path(node_dir) / dir, ec);
    }
    for (const std::string& file : plan.files) {
      if (ec) break;
      // Cancellation is noticed between files, so a copy under way is finished first. Files
      // already copied stay until the node's directory is removed.
      if (console.Cancelled()) return console.cancel->Reason();
      fs::copy_file(fs::path(plan.root) / file, fs::path(node_dir) / file,
                    fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
      return absl::InternalError(
          absl::StrCat("cannot copy ", plan.root, " to ", node_dir, ": ", ec.message()));
    }
    return absl::OkStatus();
  }

  absl::Status WaitNodeRunning(core::EC2Node& node,
                               core::Console& console) override {
    if (console.Cancelled()) return console.cancel->Reason();
    struct stat st;
    // There is no machine to wait for, so one look is enough. It catches a directory that was
    // deleted after GetNode made it, before later steps fail with less telling errors.
    if (::stat(node.work_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return absl::FailedPreconditionError(
          absl::StrCat("job directory ", node.work_dir, " is gone"));
    }
    node.public_ip_address = "127.0.0.1";
    return absl::OkStatus();
  }

  absl::Status RsyncUp(const std::string& local_path, core::EC2Node& node,
                       core::Console& console) override {
    if (console.Cancelled()) return console.cancel->Reason();
    std::error_code ec;
    // Only the base name is kept: "/data/in/job script.py" arrives as work_dir + "job script.py".
    // An existing file of that name is replaced, so sending it again is not an error.
    fs::copy_file(local_path, node.work_dir + core::BaseName(local_path),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return absl::InternalError(
          absl::StrCat("cannot copy ", local_path, ": ", ec.message()));
    }
    return absl::OkStatus();
  }

  absl::StatusOr<ExitStatus> Run(const std::string& command,
                                 core::EC2Node& node,
                                 core::Console& console) override {
    // This default value is what a command of nothing but blank lines returns, since no process
    // runs.
    ExitStatus last;
    // The text is cut at newlines before quotes are looked at, so a quoted word cannot span two
    // lines. Each line is its own process: a change of directory or variable in one does not reach
    // the next.
    for (absl::string_view line : absl::StrSplit(command, '\n')) {
      absl::StatusOr<std::vector<std::string>> argv = SplitQuotedWords(line);
      if (!argv.ok()) return argv.status();
      if (argv->empty()) continue;
      absl::StatusOr<ExitStatus> ran =
          RunArgv(*std::move(argv), node.work_dir, {}, node, console);
      // An error status means that the line could not be run or was cancelled. A command that ran
      // and failed is a normal value: its exit status ends the loop, so later set-up steps never
      // run on top of a failed one.
      if (!ran.ok()) return ran.status();
      last = *ran;
      if (!last.ok()) break;
    }
    return last;
  }

  // The script's arguments and variables go to the child as they are: no
  // shell reads them, and the variables live only in its environment.
  absl::StatusOr<ExitStatus> RunScript(const core::ScriptRun& run,
                                       core::EC2Node& node,
                                       core::Console& console) override {
    absl::StatusOr<std::vector<std::string>> argv = SplitQuotedWords(run.command);
    if (!argv.ok()) return argv.status();
    // The arguments are added after the split, so one with spaces, quotes or newlines stays a
    // single argument exactly as given.
    argv->insert(argv->end(), run.arguments.begin(), run.arguments.end());
    return RunArgv(*std::move(argv), run.directory, run.environment, node, console);
  }

 private:
  absl::StatusOr<ExitStatus> RunArgv(std::vector<std::string> argv,
                                     const std::string& cwd,
                                     const std::map<std::string, std::string>& env,
                                     core::EC2Node& node, core::Console& console) {
    // In the first set-up step this directory does not exist yet, so "python3.11" is found further
    // along PATH on the machine. Once the venv is made, the same name finds the venv's
    // interpreter.
    const std::string venv_bin = node.work_dir + "venv/bin";
    const char* path = std::getenv("PATH");
    const std::string job_path =
        absl::StrCat(venv_bin, ":", path != nullptr ? path : "/usr/bin:/bin");
    // The program is the job's own (the venv's first) even when the job
    // gives its script a PATH of its own, which the script then gets.
    if (!argv.empty()) {
      absl::StatusOr<std::string> program = FindProgram(argv[0], &job_path);
      if (!program.ok()) return program.status();
      argv[0] = *std::move(program);
    }
    SubprocessOptions options;
    options.argv = std::move(argv);
    options.cwd = cwd;
    // The order decides who wins. try_emplace leaves a PATH from the job's own environment alone
    // and fills it in only when absent, whereas the assignments below replace the job's
    // VIRTUAL_ENV and PYTHONUNBUFFERED.
    options.env = env;
    options.env.try_emplace("PATH", job_path);
    options.env["VIRTUAL_ENV"] = node.work_dir + "venv";
    // Python buffers stdout in blocks when it is a pipe; unbuffered, the script's prints reach the
    // console while it runs and not only when it ends.
    options.env["PYTHONUNBUFFERED"] = "1";
    // An inherited PYTHONHOME would point the venv's interpreter at another installation's
    // standard library.
    options.unset_env = {"PYTHONHOME"};
    core::StreamToConsole(console, options);
    // Nothing a job started may outlive it: its directory is about to go.
    options.kill_leftovers = true;
    absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
    if (!result.ok()) return result.status();
    // Tested before the exit status, so a stopped job reports the token's reason, such as a
    // cancellation or a passed deadline, and not the signal that ended the process.
    if (result->cancelled) return console.cancel->Reason();
    return result->status;
  }
};

}  // namespace

std::vector<core::SetupStep> LocalSetupSteps(const core::Job& job,
                                             const core::EC2Node& node) {
  // The path is quoted wherever it enters a command, because Run splits the line into words again
  // and a root with a space in it would otherwise break apart.
  const std::string venv = node.work_dir + "venv";
  // Without pins there is nothing to install, and skipping pip makes the
  // environment in a fraction of the time.
  std::vector<core::SetupStep> steps = {
      {"make the job's virtual environment",
       absl::StrCat("python", job.python_version, " -m venv",
                    job.python_dependencies.empty() ? " --without-pip " : " ",
                    ShellQuote(venv)),
       false,
       absl::StrCat("install the venv module for Python ", job.python_version,
                    " (e.g. apt-get install python", job.python_version, "-venv)")}};
  // One step per pin lets a failure name the package: with numpy as the only pin, the venv is step
  // 1 of 2 and numpy step 2 of 2. Calling pip through the venv's own python makes it install there
  // and nowhere else.
  for (const auto& [name, version] : job.python_dependencies) {
    steps.push_back({absl::StrCat("install ", name, " ", version),
                     absl::StrCat(ShellQuote(venv + "/bin/python"),
                                  " -m pip install --disable-pip-version-check --no-input ",
                                  name, "==", version),
                     false,
                     absl::StrCat("check that ", name, " ", version,
                                  " exists on PyPI for Python ", job.python_version)});
  }
  return steps;
}

std::vector<core::SetupStep> LocalUVSetupSteps(const core::Job& job,
                                               const core::EC2Node& node) {
  const std::string venv = node.work_dir + "venv";
  std::vector<core::SetupStep> steps = {
      {"make the job's virtual environment",
       absl::StrCat("uv venv --python ", job.python_version, " ", ShellQuote(venv)),
       false,
       absl::StrCat("uv could not find or download Python ", job.python_version,
                    "; ask for another version with --python")}};
  // All pins go into one command, so uv resolves them together and there are two steps at most.
  // For six 1.16.0 the line ends in " six==1.16.0". Without pins the step is left out, as an
  // install with no packages is an error.
  if (!job.python_dependencies.empty()) {
    std::string install =
        absl::StrCat("uv pip install --python ", ShellQuote(venv + "/bin/python"));
    for (const auto& [name, version] : job.python_dependencies) {
      absl::StrAppend(&install, " ", name, "==", version);
    }
    steps.push_back({"install the pinned packages", install, false,
                     absl::StrCat("check that each pin exists on PyPI for Python ",
                                  job.python_version)});
  }
  return steps;
}

std::string LocalSetupCommand(const core::Job& job, const core::EC2Node& node) {
  return core::SetupScript(LocalSetupSteps(job, node), core::ScriptStyle::kLines);
}

LocalBackend::LocalBackend(LocalSettings settings)
    : settings_(std::move(settings)) {}

// Checks the machine and puts the parts together, but creates nothing on disk: the directory is
// made later by GetNode. A job refused here therefore leaves nothing behind.
absl::StatusOr<core::NodeSet> LocalBackend::Prepare(
    const core::JobContext& context) {
  const core::Job& job = context.job;
  const bool uv = job.setup_tool == core::SetupTool::kUV;
  // With uv, uv finds (or fetches) the interpreter itself.
  if (uv && !FindProgram("uv").ok()) {
    return absl::FailedPreconditionError(
        "uv is not installed on this machine (not found on PATH); install it, "
        "or run the job with --setup apt");
  }
  const std::string python = absl::StrCat("python", job.python_version);
  if (!uv && !FindProgram(python).ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        python, " is not installed on this machine (not found on PATH); "
        "install Python ", job.python_version,
        " or ask for another version with --python"));
  }
  // Options that only make sense for a rented machine draw a warning and the job still runs.
  if (!job.instance_type.empty() || job.disk_size_gib > 0 ||
      job.spot_policy != core::SpotPolicy::kOnDemand || !job.tags.empty() || job.needs.any()) {
    context.events->Warning(
        "the local back end runs jobs on this machine: --instance-type, --cpus, --memory, "
        "--gpus, --disk-size, --spot-policy and --tag are ignored");
  }
  if (job.setup_at_boot.value_or(false)) {
    context.events->Warning(
        "the local back end has no node to boot: --setup-at-boot is ignored "
        "and the set-up runs as usual");
  }
  // RootDir is evaluated now and copied into the provider, so a later change of TMPDIR does not
  // move this job's directory.
  core::NodeSet set;
  set.provider =
      std::make_unique<LocalProvider>(RootDir(settings_), context);
  set.runner = std::make_unique<LocalRunner>();
  // The function itself is stored, not its result, because the steps need work_dir, which is
  // unknown until GetNode has run.
  set.setup_steps = uv ? LocalUVSetupSteps : LocalSetupSteps;
  set.setup_style = core::ScriptStyle::kLines;
  if (uv) {
    // With uv the script is started by the venv interpreter's full path. Without uv run_command
    // stays unset. The lambda captures nothing, so it may be called after this function and its
    // context are gone.
    set.run_command = [](const core::Job& job, const core::EC2Node& node) {
      return absl::StrCat(ShellQuote(node.work_dir + "venv/bin/python"), " ",
                          ShellQuote(core::NodeScriptPath(job, node)));
    };
  }
  return set;
}

// Each return gives exactly two results, the interpreter first and the venv second, so callers can
// rely on the positions.
core::CheckResults LocalBackend::Check(const core::Job& job) {
  const std::string python = job.python_version.empty()
                                 ? std::string("python3")
                                 : absl::StrCat("python", job.python_version);
  core::CheckResult found{"python", false, "", ""};
  absl::StatusOr<std::string> path = FindProgram(python);
  if (!path.ok()) {
    found.detail = absl::StrCat(python, " is not on the daemon's PATH");
    // The two pieces fit either case: an empty version gives "install Python 3", and 3.99 gives
    // "install Python 3.99".
    found.fix = absl::StrCat("install Python", job.python_version.empty() ? " 3" : " ",
                             job.python_version, " (e.g. apt-get install python3, or "
                             "brew install python)");
    return {found, {"venv", false, "not checked: no interpreter", ""}};
  }
  SubprocessOptions version;
  version.argv = {*path, "--version"};
  // The time limit keeps an interpreter that hangs from blocking the check.
  version.timeout = std::chrono::seconds(10);
  absl::StatusOr<SubprocessResult> said = RunSubprocess(version);
  found.passed = said.ok() && said->status.ok();
  // Both streams are joined because Python 2 prints its version on stderr. The trim drops the
  // trailing newline, giving a line such as "/usr/bin/python3 is Python 3.11.4".
  found.detail = found.passed
                     ? absl::StrCat(*path, " is ",
                                    absl::StripAsciiWhitespace(said->stdout_data +
                                                               said->stderr_data))
                     : absl::StrCat(*path, " --version failed");

  // Jobs with pins need a venv with pip; Debian and Ubuntu ship that part
  // separately (python3-venv).
  core::CheckResult venv{"venv", false, "", ""};
  // The name lacks the job prefix, so RemoveDirectory would refuse it; the check removes this
  // directory itself further down.
  std::string dir = RootDir(settings_) + "/tavrin-check-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    venv.detail = absl::StrCat("cannot make a job directory in ", RootDir(settings_), ": ",
                               std::strerror(errno));
    venv.fix = "make that directory writable, or set TMPDIR for the daemon";
    return {found, venv};
  }
  SubprocessOptions make;
  // No --without-pip here, even for a job without pins: making pip is the part that fails when the
  // separate package is absent.
  make.argv = {*path, "-m", "venv", dir + "/venv"};
  make.timeout = std::chrono::seconds(120);
  make.max_captured_bytes = 4096;
  absl::StatusOr<SubprocessResult> made = RunSubprocess(make);
  std::error_code ec;
  // Cleaned up before the result is looked at, so success and failure both pass through it. ec is
  // ignored: a failed clean-up does not change the verdict.
  std::filesystem::remove_all(dir, ec);
  venv.passed = made.ok() && made->status.ok();
  if (venv.passed) {
    venv.detail = absl::StrCat(python, " -m venv makes environments with pip");
  } else {
    // The last non-blank line is shown because a Python traceback ends with the actual error. If
    // the process could not be run at all, the status message takes its place.
    std::vector<std::string> lines = absl::StrSplit(
        made.ok() ? made->stdout_data + made->stderr_data : std::string(made.status().message()),
        '\n', absl::SkipWhitespace());
    venv.detail = absl::StrCat(python, " -m venv failed",
                               lines.empty() ? "" : absl::StrCat(": ", lines.back()));
    venv.fix = absl::StrCat("install the venv module (apt-get install python",
                            job.python_version.empty() ? "3" : job.python_version, "-venv)");
  }
  return {found, venv};
}

absl::StatusOr<std::vector<std::string>> LocalBackend::DestroyLeftover(
    const core::LeftoverNode& node) {
  // An empty id names no directory, so the answer is an empty list and not an error.
  // RemoveDirectory would refuse it, as an empty path is not absolute.
  if (node.instance_id.empty()) return std::vector<std::string>{};
  if (absl::Status s = RemoveDirectory(node.instance_id); !s.ok()) return s;
  return std::vector<std::string>{node.instance_id};
}

absl::StatusOr<std::vector<core::LeftoverNode>> LocalBackend::ListOwnedNodes() {
  // Job directories are only ever known through the ledger; other daemons
  // may share the temporary directory.
  return std::vector<core::LeftoverNode>{};
}

absl::Status LocalBackend::DestroyNodes(const std::vector<std::string>& ids) {
  // Stops at the first failure, with the ids before it already removed. Calling again with the
  // same list is fine, since directories that are gone count as removed.
  for (const std::string& id : ids) {
    if (absl::Status s = RemoveDirectory(id); !s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace tavrin::local
