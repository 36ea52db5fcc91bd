// The set-up of an Ubuntu node: apt or uv steps, and the boot script that
// runs them from EC2 user data.
#include "src/aws/node_setup.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/util/shell.h"

namespace tavrin::aws {

using core::Job;
using core::ScriptStyle;
using core::SetupOptions;
using core::SetupStep;
using core::SetupTool;

namespace {

// Where the boot set-up keeps its script, output, pid and status.
constexpr char kBootDir[] = "\"${TAVRIN_NODE_ROOT:-}/var/lib/tavrin\"";
constexpr char kHereDocEnd[] = "TAVRIN_SETUP_END";

// apt waits this long for another apt or dpkg (unattended-upgrades, a
// late cloud-init module) to let go of its lock instead of failing at once.
constexpr int kAptLockTimeoutSeconds = 600;

// Every apt-get call: no questions asked, and a wait for the lock.
std::string AptGet(absl::string_view args) {
  return absl::StrCat("sudo DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=",
                      kAptLockTimeoutSeconds, " ", args);
}

// A watchdog, started detached from the set-up's session, that shuts the
// node down once no TCP connection to the SSH port has been established for
// `limit` seconds, looking every `every` seconds. The port is the one the
// set-up's own session came in on (22 when there is none, e.g. at boot);
// connections are read from /proc so nothing needs installing.
std::string IdleGuardCommand(std::chrono::seconds idle) {
  const long long limit = std::max<long long>(1, idle.count());
  const long long every = std::clamp<long long>(limit / 4, 1, 30);
  const std::string watchdog =
      "port=${1##* }; port=${port:-22}; hex=$(printf ':%04X' \"$port\"); "
      "idle=0; while sleep \"$3\"; do "
      "if awk -v p=\"$hex\" '$4 == \"01\" && substr($2, length($2) - 4) == p "
      "{ found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null; "
      "then idle=0; else idle=$((idle + $3)); fi; "
      "if [ \"$idle\" -ge \"$2\" ]; then exec shutdown -h now; fi; done";
  return absl::StrCat("sudo setsid -f sh -c ", ShellQuote(watchdog),
                      " tavrin-idle-guard \"${SSH_CONNECTION:-}\" ", limit, " ",
                      every, " </dev/null >/dev/null 2>&1");
}

// The guards come first, so that nothing the set-up does (or hangs in) can
// keep a node alive past its time limit.
void AddGuards(const SetupOptions& options, std::vector<SetupStep>& steps) {
  if (options.time_limit.count() > 0) {
    steps.push_back({"schedule the node's own shutdown at the time limit plus grace",
                     absl::StrCat("sudo shutdown -h +",
                                  core::ShutdownMinutes(options.time_limit))});
  }
  if (options.idle_shutdown.count() > 0) {
    steps.push_back({"start the idle guard", IdleGuardCommand(options.idle_shutdown)});
  }
}

std::vector<SetupStep> AptSteps(const Job& job, const SetupOptions& options) {
  const std::string& v = job.python_version;
  const std::string python = absl::StrCat("python", v);
  std::vector<SetupStep> steps;
  // Exit status 2 is "done, with recoverable errors" (cloud-init 23.4 and
  // later); only 1 means boot-time set-up failed. At boot the set-up runs
  // inside cloud-init, which would wait for itself.
  if (!options.at_boot) {
    steps.push_back({"wait for boot-time package work",
                     "if command -v cloud-init >/dev/null 2>&1; then "
                     "cloud-init status --wait || [ $? -eq 2 ]; fi"});
  }
  std::vector<SetupStep> rest = {
      {"install software-properties-common",
       AptGet("install -y software-properties-common")},
      {"add the deadsnakes archive",
       "sudo DEBIAN_FRONTEND=noninteractive add-apt-repository -y ppa:deadsnakes/ppa"},
      {"update the package lists", AptGet("update")},
      {absl::StrCat("find Python ", v, " in the package archives"),
       absl::StrCat("apt-cache show ", python, " >/dev/null"), false,
       absl::StrCat("Python ", v,
                    " is not packaged for this node's Ubuntu release (neither in "
                    "Ubuntu's archive nor in deadsnakes); ask for another version "
                    "with --python, or try --setup uv")},
      {absl::StrCat("install Python ", v), AptGet(absl::StrCat("install -y ", python))},
      {"install pip", AptGet("install -y python3-pip")},
      {"show the interpreter's version", absl::StrCat(python, " --version")},
      {"mark the environment as remote", "export ZELTO_REMOTE=true"},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  // std::map iterates in name order, so the script is deterministic.
  for (const auto& [name, version] : job.python_dependencies) {
    steps.push_back({absl::StrCat("install ", name, " ", version),
                     absl::StrCat(python, " -m pip install ", name, "==", version),
                     false,
                     absl::StrCat("check that ", name, " ", version,
                                  " exists on PyPI for Python ", v)});
  }
  steps.push_back({"show the installed six (informational)",
                   absl::StrCat(python, " -m pip show six"), true});
  return steps;
}

std::string UVInstallCommand(const SetupOptions& options) {
  const std::string present =
      "export PATH=\"$HOME/.local/bin:$PATH\"; command -v uv >/dev/null 2>&1 || ";
  if (options.uv_installer_sha256.empty()) {
    return absl::StrCat(
        present, "{ echo ", ShellQuote(absl::StrCat(
                                "uv is not installed on this node, and no checksum of "
                                "its installer (uv ", options.uv_version,
                                ") is configured")),
        " >&2; exit 1; }");
  }
  const std::string url =
      absl::StrCat("https://astral.sh/uv/", options.uv_version, "/install.sh");
  return absl::StrCat(
      present, "{ installer=$(mktemp) && curl -fsSL --retry 3 -o \"$installer\" ",
      ShellQuote(url), " && echo ",
      ShellQuote(absl::StrCat(options.uv_installer_sha256, " ")),
      "\"$installer\" | sha256sum -c --quiet - && "
      "UV_UNMANAGED_INSTALL=\"$HOME/.local/bin\" sh \"$installer\"; }");
}

std::vector<SetupStep> UVSteps(const Job& job, const SetupOptions& options) {
  const std::string& v = job.python_version;
  const std::string venv = absl::StrCat("\"", core::kUVVenvDir, "\"");
  std::vector<SetupStep> steps = {
      {"install uv", UVInstallCommand(options), false,
       absl::StrCat("give the daemon --uv-installer-sha256 with the SHA-256 of "
                    "https://astral.sh/uv/", options.uv_version,
                    "/install.sh (after reviewing it), use an image with uv on "
                    "its PATH, or use --setup apt")},
      {absl::StrCat("install Python ", v), absl::StrCat("uv python install ", v), false,
       absl::StrCat("Python ", v,
                    " is not among uv's Python downloads; ask for another version "
                    "with --python")},
      {"make the job's virtual environment",
       absl::StrCat("uv venv --python ", v, " ", venv)},
  };
  if (!job.python_dependencies.empty()) {
    std::vector<std::string> pins;
    for (const auto& [name, version] : job.python_dependencies) {
      pins.push_back(absl::StrCat(name, "==", version));
    }
    steps.push_back({"install the pinned packages",
                     absl::StrCat("uv pip install --python ", venv, "/bin/python ",
                                  absl::StrJoin(pins, " ")),
                     false,
                     absl::StrCat("check that each pin exists on PyPI for Python ", v)});
  }
  return steps;
}

}  // namespace

std::vector<SetupStep> NodeSetupSteps(const Job& job, const SetupOptions& options) {
  std::vector<SetupStep> steps;
  AddGuards(options, steps);
  std::vector<SetupStep> rest =
      options.tool == SetupTool::kUV ? UVSteps(job, options) : AptSteps(job, options);
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

std::string BootUserData(const std::vector<SetupStep>& steps,
                         const std::string& login_user) {
  return absl::StrCat(
      "#!/bin/bash\n"
      "# tavrin: this job's node set-up, run once at first boot.\n"
      // The login user follows the output and reads the status; the
      // umask makes everything written here readable to it.
      "umask 022\n"
      "d=", kBootDir, "\n",
      "mkdir -p \"$d\"\n"
      ": > \"$d/setup.out\"\n"
      "cat > \"$d/setup.sh\" <<'", kHereDocEnd, "'\n",
      core::SetupScript(steps, ScriptStyle::kShell), "\n", kHereDocEnd, "\n",
      "echo $$ > \"$d/setup.pid\"\n"
      "sudo -u ", ShellQuote(login_user), " -H bash \"$d/setup.sh\" >> \"$d/setup.out\" 2>&1\n"
      "echo $? > \"$d/setup.status.new\" && mv \"$d/setup.status.new\" \"$d/setup.status\"\n");
}

std::string FollowBootSetupCommand() {
  // tail looks whether the set-up is still alive only once per -s interval
  // (1 s by default), so without -s a set-up still running when the daemon
  // connects would be followed for up to a second past its end; at 10 ms
  // the look costs nothing next to the set-up. The files are read with the
  // shell's own `read`: the end of the set-up is on every job's critical
  // path, and a process start there is time lost.
  return absl::StrCat(
      "d=", kBootDir, "; n=0; "
      "until [ -s \"$d/setup.pid\" ]; do n=$((n + 1)); "
      "if [ $n -gt 3000 ]; then echo 'the set-up handed to this node at boot has "
      "not started after 10 minutes (does the image run EC2 user data with "
      "cloud-init?)' >&2; exit 3; fi; sleep 0.2; done; "
      "if [ -s \"$d/setup.status\" ]; then cat \"$d/setup.out\" >&2; "
      "else read -r pid < \"$d/setup.pid\"; "
      "tail -c +1 -f -s 0.01 --pid=\"$pid\" \"$d/setup.out\" >&2; fi; "
      "until [ -s \"$d/setup.status\" ]; do sleep 0.2; done; "
      "read -r status < \"$d/setup.status\"; exit \"$status\"");
}

}  // namespace tavrin::aws
