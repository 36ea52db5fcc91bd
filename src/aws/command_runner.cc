// AWS command runner. Readiness has two parts: EC2 must report the instance
// "running" with a public address, then a no-op `ssh ... true` must succeed;
// that first successful ssh becomes the job's control master, which every
// later ssh and rsync of the job reuses.
#include "src/aws/command_runner.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "src/core/console_output.h"
#include "src/core/downloads.h"
#include "src/core/script_run.h"
#include "src/core/setup.h"
#include "src/util/shell.h"
#include "src/core/upload_plan.h"
#include "src/util/cancel.h"
#include "src/util/poll.h"
#include "src/util/private_file.h"
#include "src/util/subprocess.h"

extern char** environ;

namespace tavrin::aws {
namespace {

using Clock = std::chrono::steady_clock;

// ssh and rsync (and the control master the first ssh leaves behind) run
// below the daemon's priority: with many jobs starting at once their key
// exchanges can fill every core, and the daemon must keep answering.
constexpr int kHelperNiceness = 19;

std::string FormatSeconds(std::chrono::seconds s) {
  return absl::FormatDuration(absl::Seconds(s.count()));
}

// The pause between SSH probes. Every job waits for the moment sshd
// answers, and a probe of a node still booting costs little (a refused
// connection, no EC2 call against the account's request limits), so it is
// probed four times as often as EC2 is polled: at the default 1 s, the
// answer is seen 125 ms after it comes on average instead of 500 ms.
std::chrono::milliseconds SSHProbeInterval(std::chrono::milliseconds poll_interval) {
  return std::max(poll_interval / 4, std::chrono::milliseconds(10));
}

// The last non-empty line of a program's error output, for messages.
std::string LastLine(const std::string& text) {
  std::vector<absl::string_view> lines =
      absl::StrSplit(text, '\n', absl::SkipWhitespace());
  return lines.empty() ? "" : std::string(absl::StripAsciiWhitespace(lines.back()));
}

// What went wrong, from rsync's error output: its first line that names a
// cause (rsync ends with a generic "rsync error: ... (code N)" summary, and
// ssh's own complaint comes first when the connection failed).
std::string RsyncCause(const std::string& text) {
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipWhitespace())) {
    line = absl::StripAsciiWhitespace(line);
    if (!absl::StartsWith(line, "rsync error:")) return std::string(line);
  }
  return LastLine(text);
}

// What every ssh and rsync to a node is started with: below the daemon's
// priority, and with nothing of the environment that ssh could send.
void ForNode(SubprocessOptions& options) {
  options.niceness = kHelperNiceness;
  options.unset_env = VariablesWithheldFromNodes();
}

// Wires a helper program to the console (core::StreamToConsole) and runs
// it ForNode.
void StreamToConsole(core::Console& console, SubprocessOptions& options) {
  core::StreamToConsole(console, options);
  ForNode(options);
}

// The node's login as ssh and rsync take it: user@address.
std::string SSHDestination(const core::EC2Node& node) {
  return absl::StrCat(node.instance_os_user, "@", node.public_ip_address);
}

// The job's control socket, as an ssh option.
std::string ControlPathOption(const std::string& control_dir) {
  return absl::StrCat("ControlPath=", SSHPathValue(control_dir + "/cm"));
}

// Watches a landing directory while rsync fills it, and stops the copy
// (cancelling `stop`) once what landed holds more than `room`. rsync has no
// limit of its own on a whole transfer, and the node could not be trusted
// to keep one.
class LandingWatch {
 public:
  LandingWatch(std::string dir, core::TreeSize room, CancelToken& stop)
      : dir_(std::move(dir)), room_(room), stop_(stop) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~LandingWatch() {
    done_.Cancel(absl::CancelledError("the copy ended"));
    thread_.join();
  }
  // True once the limits were passed (and the copy stopped).
  bool Over() const { return over_.load(); }

 private:
  void Watch() {
    // Each look walks the tree, so a large one is looked at less often.
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds(20);
    while (!done_.WaitFor(pause)) {
      const auto start = Clock::now();
      const core::TreeSize size = core::MeasureContents(dir_);
      if (size.bytes > room_.bytes || size.entries > room_.entries) {
        over_ = true;
        stop_.Cancel(absl::ResourceExhaustedError("the download limits were reached"));
        return;
      }
      pause = std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                            4 * (Clock::now() - start));
    }
  }

  const std::string dir_;
  const core::TreeSize room_;
  CancelToken& stop_;
  CancelToken done_;
  std::atomic<bool> over_{false};
  std::thread thread_;
};

// The last line the node's shell prints when it could not set a job's
// values (and the script was not run).
constexpr char kValuesNotSet[] = "tavrin: the job's values could not be set; the script was not run";

// rsync --munge-links puts this before the target of each link it writes.
constexpr absl::string_view kMungedPrefix = "/rsyncd-munged/";

// Gives every link under `dir` its target back (what follows the munge
// prefix); links are not followed.
void RestoreMungedLinks(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !absl::StartsWith(target, kMungedPrefix)) continue;
    const std::string restored(absl::string_view(target).substr(kMungedPrefix.size()));
    ::unlink(it->path().c_str());
    ::symlink(restored.c_str(), it->path().c_str());
  }
}

bool IsTerminalState(absl::string_view state) {
  return state == "shutting-down" || state == "terminated" ||
         state == "stopping" || state == "stopped";
}

// What the job was doing when the node went, for the words that say so.
absl::string_view During(core::Phase phase) {
  switch (phase) {
    case core::Phase::kWaiting:
      return "tavrin waited for it to answer";
    case core::Phase::kSettingUp:
      return "it was being set up";
    case core::Phase::kUploading:
      return "the job's files were uploaded";
    case core::Phase::kRunning:
      return "the script ran";
    case core::Phase::kDownloading:
      return "results were downloaded";
    default:
      break;
  }
  return "the job used it";
}

}  // namespace

core::NodeLoss LossOfInstance(const Instance& instance) {
  if (!IsTerminalState(instance.state_name)) return core::NodeLoss::kNodeLost;
  const std::string& code = instance.state_reason_code;
  if (code == "Server.SpotInstanceTermination" || code == "Server.SpotInstanceShutdown") {
    return core::NodeLoss::kSpotReclaim;
  }
  // Client.* reasons: ended from this side (the API, the console) or by the
  // node's own operating system.
  return absl::StartsWith(code, "Server.") ? core::NodeLoss::kNodeLost : core::NodeLoss::kNone;
}

bool KeptForNodeConnections(absl::string_view name) {
  static constexpr absl::string_view kKept[] = {
      // ssh itself, and the shell that runs a configured ProxyCommand.
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "TZ", "TERM",
      // Authentication to the node or a jump host (ForwardAgent stays no).
      "SSH_AUTH_SOCK", "KRB5CCNAME",
      // What a ProxyCommand (a SOCKS or HTTP relay, an SSM session) reads.
      "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
      "ALL_PROXY", "NO_PROXY", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_REGION",
      "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"};
  if (absl::StartsWith(name, "LC_")) return true;
  return std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
}

std::vector<std::string> VariablesWithheldFromNodes() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const absl::string_view variable(*entry);
    const absl::string_view name = variable.substr(0, variable.find('='));
    if (!KeptForNodeConnections(name)) names.emplace_back(name);
  }
  return names;
}

std::string SSHPathValue(const std::string& path) {
  // ssh expands %-tokens in these paths after reading the option.
  std::string value = absl::StrReplaceAll(path, {{"%", "%%"}});
  // It reads an option's value the way it reads a config file line: words
  // split on blanks, '#' starting a comment, quotes grouping. Inside double
  // quotes a backslash escapes '"' and itself.
  if (!value.empty() &&
      value.find_first_of(" \t\"'\\#") == std::string::npos) {
    return value;
  }
  return absl::StrCat(
      "\"", absl::StrReplaceAll(value, {{"\\", "\\\\"}, {"\"", "\\\""}}), "\"");
}

std::vector<std::string> SSHOptions(const AWSNodeSettings& settings,
                                    const std::string& control_dir) {
  std::vector<std::string> options;
  // First of all, so that neither a configuration file nor --ssh-option
  // can hand the node anything of this machine.
  for (absl::string_view option : kWithheldFromNodes) {
    options.push_back("-o");
    options.push_back(std::string(option));
  }
  for (const std::string& option : settings.ssh_options) {
    options.push_back("-o");
    options.push_back(option);
  }
  // Every node is new and public addresses get reused, so host keys are
  // learnt per job: accept the first key, refuse a changed one.
  for (const std::string& option :
       {std::string("StrictHostKeyChecking=accept-new"),
        absl::StrCat("UserKnownHostsFile=",
                     SSHPathValue(control_dir + "/known_hosts")),
        std::string("BatchMode=yes"), std::string("ControlMaster=auto"),
        ControlPathOption(control_dir),
        std::string("ControlPersist=300"), std::string("ServerAliveInterval=15"),
        std::string("ServerAliveCountMax=4"), std::string("IdentitiesOnly=yes"),
        std::string("LogLevel=ERROR"),
        // Not -i: ssh checks that path before expanding its %-tokens.
        absl::StrCat("IdentityFile=", SSHPathValue(KeyFilePath(settings)))}) {
    options.push_back("-o");
    options.push_back(option);
  }
  return options;
}

absl::StatusOr<std::string> RsyncShellWord(const std::string& word) {
  if (word.find_first_of(" \t\n'\"\\") == std::string::npos && !word.empty()) {
    return word;
  }
  if (word.find('\n') != std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot pass a line break to rsync's ssh: ", word));
  }
  // Inside single quotes rsync reads a doubled quote as one literal quote.
  return absl::StrCat("'", absl::StrReplaceAll(word, {{"'", "''"}}), "'");
}

absl::StatusOr<std::string> RsyncShell(const std::vector<std::string>& ssh_options) {
  std::vector<std::string> shell = {"ssh"};
  for (const std::string& word : ssh_options) {
    absl::StatusOr<std::string> quoted = RsyncShellWord(word);
    if (!quoted.ok()) return quoted.status();
    shell.push_back(*quoted);
  }
  return absl::StrJoin(shell, " ");
}

std::string LocateCommand(const std::vector<std::string>& paths,
                          const std::string& node_dir) {
  std::vector<std::string> quoted;
  for (const std::string& path : paths) quoted.push_back(ShellQuote(path));
  // realpath -e resolves every link on the way; a path that does not
  // resolve (dangling, a loop) counts as leading out.
  return absl::StrCat(
      "cd ", ShellQuote(node_dir), " && root=$(pwd -P) && for p in ",
      absl::StrJoin(quoted, " "),
      "; do if [ ! -e \"$p\" ] && [ ! -L \"$p\" ]; then echo missing; else "
      "r=$(realpath -e -- \"$p\" 2>/dev/null); case \"$r\" in "
      "\"$root\"|\"$root\"/*) echo ok ;; *) echo outside ;; esac; fi; done");
}

absl::StatusOr<std::vector<std::string>> RsyncArguments(
    const std::vector<std::string>& ssh_options, const std::string& local_path,
    const core::EC2Node& node) {
  absl::StatusOr<std::string> shell = RsyncShell(ssh_options);
  if (!shell.ok()) return shell.status();
  // A relative path that starts with "-" would read as an option.
  std::string source = local_path;
  if (!source.empty() && source.front() != '/') source = "./" + source;
  const std::string target =
      absl::StrCat(SSHDestination(node), ":",
                   node.work_dir, core::BaseName(local_path));
  // --copy-links: a script given through a symlink is uploaded as the file
  // it names (a copied link would dangle on the node), under the name given.
  // No --fuzzy: a fresh node has nothing to match against, and in a shared
  // directory it can pick another upload's half-written file as the basis.
  return std::vector<std::string>{"rsync", "-avz", "--copy-links", "--progress",
                                  "-e", *shell, source, target};
}

AWSCommandRunner::AWSCommandRunner(AWSNodeSettings settings,
                                   std::shared_ptr<EC2Client> ec2,
                                   std::string control_dir)
    : settings_(std::move(settings)),
      ec2_(std::move(ec2)),
      control_dir_(std::move(control_dir)),
      ssh_options_(SSHOptions(settings_, control_dir_)) {}

AWSCommandRunner::~AWSCommandRunner() {
  auto close = [control_dir = control_dir_, destination = destination_] {
    if (!destination.empty()) {
      SubprocessOptions options;
      options.argv = {"ssh", "-o", ControlPathOption(control_dir), "-O", "exit",
                      destination};
      options.timeout = std::chrono::seconds(10);
      ForNode(options);
      // Nothing to do about a failure: the master then ends by itself once
      // the terminated node stops answering its keep-alives.
      (void)RunSubprocess(options);
    }
    std::error_code ec;
    std::filesystem::remove_all(control_dir, ec);
  };
  // The job's answer is out by the time a runner goes: closing (one more ssh
  // start) need not delay it.
  if (settings_.cleanup != nullptr) {
    settings_.cleanup->Add(std::move(close));
  } else {
    close();
  }
}

std::vector<std::string> AWSCommandRunner::SSHCommand(
    const core::EC2Node& node, std::vector<std::string> extra_options,
    const std::string& remote_command) const {
  std::vector<std::string> argv = {"ssh"};
  argv.insert(argv.end(), extra_options.begin(), extra_options.end());
  argv.insert(argv.end(), ssh_options_.begin(), ssh_options_.end());
  argv.push_back(SSHDestination(node));
  argv.push_back(remote_command);
  return argv;
}

bool AWSCommandRunner::ControlConnectionAlive(const core::EC2Node& node) const {
  SubprocessOptions options;
  options.argv = {"ssh", "-o", ControlPathOption(control_dir_), "-O", "check",
                  SSHDestination(node)};
  options.timeout = std::chrono::seconds(10);
  ForNode(options);
  absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
  return result.ok() && result->status.ok();
}

absl::StatusOr<Instance> AWSCommandRunner::DescribeNode(const core::EC2Node& node,
                                                       CancelToken* cancel) {
  if (settings_.instance_states != nullptr) {
    return settings_.instance_states->Describe(*ec2_, node.instance_id, cancel);
  }
  absl::StatusOr<std::vector<Instance>> described =
      ec2_->DescribeInstances({node.instance_id});
  if (!described.ok()) return described.status();
  if (described->empty()) {
    return absl::NotFoundError(
        absl::StrCat("EC2 does not list instance ", node.instance_id, " (yet)"));
  }
  return described->front();
}

absl::Status AWSCommandRunner::WaitForInstance(core::EC2Node& node,
                                               core::Console& console,
                                               Clock::time_point deadline) {
  PollOptions poll;
  poll.deadline = deadline;
  poll.interval = settings_.poll_interval;
  poll.cancel = console.cancel;
  // An instance already running when the wait starts counts even at the
  // deadline.
  poll.late_probe = LateProbe::kFirstRuns;
  auto probe = [&](std::chrono::milliseconds) -> std::optional<absl::Status> {
    console.Progress("spawned attempt routine\n");
    absl::StatusOr<Instance> described = DescribeNode(node, console.cancel);
    if (!described.ok()) {
      // Right after a launch EC2 may not know the id yet.
      if (!absl::IsNotFound(described.status())) {
        return absl::Status(described.status().code(),
                            absl::StrCat("polling instance ", node.instance_id,
                                         ": ", described.status().message()));
      }
      console.Progress(absl::StrCat(described.status().message(),
                                    "\nTrying again...\n"));
      return kPollAgain;
    }
    const Instance& instance = *described;
    console.Progress(absl::StrCat("{Code: ", instance.state_code,
                                  ", Name: ", instance.state_name, "}\n"));
    if (instance.state_name == "running") {
      if (instance.public_ip_address.empty()) {
        return absl::FailedPreconditionError(absl::StrCat(
            "instance ", node.instance_id,
            " is running but has no public IPv4 address; launch it in a "
            "subnet that assigns public addresses"));
      }
      console.Progress(absl::StrCat("\nip name: ", instance.public_ip_address));
      node.public_ip_address = instance.public_ip_address;
      return absl::OkStatus();
    }
    if (IsTerminalState(instance.state_name)) {
      std::string reason = instance.state_reason_message.empty()
                               ? instance.state_reason_code
                               : absl::StrCat(instance.state_reason_code, ": ",
                                              instance.state_reason_message);
      return core::WithNodeLoss(
          absl::UnavailableError(absl::StrCat(
              "instance ", node.instance_id, " went to \"", instance.state_name,
              "\" before it was ready",
              reason.empty() ? "" : absl::StrCat(" (", reason, ")"))),
          LossOfInstance(instance));
    }
    return kPollAgain;
  };
  auto timed_out = [&] {
    return absl::DeadlineExceededError(absl::StrCat(
        "instance ", node.instance_id, " was not running after ",
        FormatSeconds(settings_.wait_timeout), " (--wait-timeout)"));
  };
  return PollUntil(poll, probe, timed_out);
}

std::string AWSCommandRunner::SSHAdmissionHint(const core::EC2Node& node) {
  if (settings_.workstation_address == nullptr) return "";
  const std::optional<std::string> before = settings_.workstation_address->Cached();
  // The workstation may have moved (another network, a new lease) since the
  // daemon looked its address up.
  absl::StatusOr<std::string> now = settings_.workstation_address->Refresh();
  if (!now.ok()) return "";
  absl::StatusOr<std::vector<Instance>> described = ec2_->DescribeInstances({node.instance_id});
  if (!described.ok() || described->empty()) return "";
  const std::vector<std::string>& group_ids = described->front().security_group_ids;
  if (group_ids.empty()) return "";
  absl::StatusOr<std::vector<SecurityGroup>> groups = ec2_->DescribeSecurityGroups(group_ids);
  if (!groups.ok()) return "";
  std::vector<IpPermission> ingress;
  for (const SecurityGroup& group : *groups) {
    ingress.insert(ingress.end(), group.ingress.begin(), group.ingress.end());
  }
  if (AdmitsTCP(ingress, 22, *now)) return "";
  std::string hint = absl::StrCat("; its security group(s) ", absl::StrJoin(group_ids, ", "),
                                  " do not admit TCP 22 from ", *now,
                                  ", this workstation's public address");
  if (before.has_value() && *before != *now) {
    absl::StrAppend(&hint, " (it was ", *before, " when the daemon looked it up)");
  }
  if (!settings_.network.security_group_ids.empty()) {
    absl::StrAppend(&hint, "; add a rule for it to your groups, or leave out "
                           "--security-group so that tavrin manages one");
  } else if (!settings_.network.allow_ssh_from.empty()) {
    absl::StrAppend(&hint, ", which --allow-ssh-from does not cover");
  } else {
    // The next job's launch opens the group to the address found now.
    absl::StrAppend(&hint, "; the next job admits it");
  }
  return hint;
}

absl::Status AWSCommandRunner::WaitForSSH(core::EC2Node& node,
                                          core::Console& console,
                                          Clock::time_point deadline) {
  CancelToken& cancel = console.cancel != nullptr ? *console.cancel : NeverCancelled();
  destination_ = SSHDestination(node);
  std::string last_error;
  PollOptions poll;
  poll.deadline = deadline;
  poll.interval = SSHProbeInterval(settings_.poll_interval);
  poll.cancel = &cancel;
  // A probe needs time to connect: none starts once the wait is used up.
  poll.late_probe = LateProbe::kNone;
  auto probe = [&](std::chrono::milliseconds left) -> std::optional<absl::Status> {
    // A host that accepts the connection and then stalls (mid key exchange,
    // say) is only stopped by the probe's own time limit, so that limit is
    // what is left of the wait.
    const auto connect_seconds = std::clamp<int64_t>((left.count() + 999) / 1000, 1, 5);
    SubprocessOptions options;
    options.argv = SSHCommand(
        node, {"-o", absl::StrCat("ConnectTimeout=", connect_seconds)}, "true");
    options.cancel = &cancel;
    options.timeout = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(30));
    options.kill_grace = std::chrono::milliseconds(500);
    ForNode(options);
    absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
    if (!result.ok()) return result.status();  // no ssh on this machine
    if (result->cancelled) return cancel.Reason();
    if (result->status.ok()) return absl::OkStatus();
    // A probe cut short by the deadline says less than an earlier failure.
    if (!result->timed_out) {
      last_error = LastLine(result->stderr_data);
    } else if (last_error.empty()) {
      last_error = "the connection stalled";
    }
    return kPollAgain;
  };
  auto timed_out = [&] {
    // A node EC2 ended meanwhile (a spot node taken back, say) could never
    // answer: that is what to tell.
    absl::StatusOr<std::vector<Instance>> described = ec2_->DescribeInstances({node.instance_id});
    if (described.ok() && !described->empty() &&
        IsTerminalState(described->front().state_name)) {
      return GoneStatus(described->front(), node, core::Phase::kWaiting);
    }
    return absl::DeadlineExceededError(absl::StrCat(
        "instance ", node.instance_id, " (", node.public_ip_address,
        ") did not answer SSH within ", FormatSeconds(settings_.wait_timeout),
        " (--wait-timeout)",
        last_error.empty() ? "" : absl::StrCat(": ", last_error),
        SSHAdmissionHint(node)));
  };
  return PollUntil(poll, probe, timed_out);
}

absl::Status AWSCommandRunner::WaitNodeRunning(core::EC2Node& node,
                                               core::Console& console) {
  const Clock::time_point deadline = Clock::now() + settings_.wait_timeout;
  if (absl::Status s = WaitForInstance(node, console, deadline); !s.ok()) return s;
  return WaitForSSH(node, console, deadline);
}

absl::StatusOr<ExitStatus> AWSCommandRunner::Run(const std::string& command,
                                                 core::EC2Node& node,
                                                 core::Console& console) {
  return RunRemote(command, std::nullopt, node, console);
}

absl::StatusOr<ExitStatus> AWSCommandRunner::RunScript(const core::ScriptRun& run,
                                                       core::EC2Node& node,
                                                       core::Console& console) {
  if (!node.spot) return RunScriptOnce(run, node, console);
  // EC2 may take a spot node back while the script runs. The script's ssh
  // then stops on a token of its own, cancelled by the caller's token or by
  // the watch that sees the instance go.
  CancelToken stop;
  ScopedCancelCallback forward(console.cancel, [&stop] {
    stop.Cancel(absl::CancelledError("cancelled"));
  });
  CancelToken done;
  absl::Status gone;  // why the instance went; written by the watch only
  std::thread watch([&] {
    while (!done.WaitFor(settings_.spot_watch_interval)) {
      absl::StatusOr<std::vector<Instance>> described =
          ec2_->DescribeInstances({node.instance_id});
      if (!described.ok() || described->empty()) continue;
      const Instance& instance = described->front();
      if (!IsTerminalState(instance.state_name)) continue;
      gone = GoneStatus(instance, node, console.phase);
      stop.Cancel(gone);
      return;
    }
  });
  core::Console watched = console;
  watched.cancel = &stop;
  absl::StatusOr<ExitStatus> ran = RunScriptOnce(run, node, watched);
  done.Cancel(absl::CancelledError("the script ended"));
  watch.join();
  if (!gone.ok()) return gone;
  if (!ran.ok() && console.Cancelled()) return console.cancel->Reason();
  return ran;
}

absl::Status AWSCommandRunner::GoneStatus(const Instance& instance, const core::EC2Node& node,
                                          core::Phase phase) const {
  const std::string reason =
      instance.state_reason_code.empty() ? instance.state_name : instance.state_reason_code;
  const core::NodeLoss loss = LossOfInstance(instance);
  switch (loss) {
    case core::NodeLoss::kSpotReclaim:
      return core::WithNodeLoss(
          absl::UnavailableError(absl::StrCat(
              "EC2 took back spot instance ", node.instance_id, " (", reason, ") while ",
              During(phase), "; the script did not finish. Run the job again (--retries "
              "does so by itself), or use --spot-policy on-demand")),
          loss);
    case core::NodeLoss::kNodeLost:
      return core::WithNodeLoss(
          absl::UnavailableError(absl::StrCat(
              "EC2 ended instance ", node.instance_id, " (", reason,
              instance.state_reason_message.empty()
                  ? ""
                  : absl::StrCat(": ", instance.state_reason_message),
              ") while ", During(phase), "; the script did not finish")),
          loss);
    case core::NodeLoss::kNone:
      break;
  }
  return absl::UnavailableError(absl::StrCat("instance ", node.instance_id, " went to \"",
                                             instance.state_name, "\" (", reason, ") while ",
                                             During(phase)));
}

absl::Status AWSCommandRunner::NodeGone(const absl::Status& lost, const core::EC2Node& node,
                                        core::Phase phase) const {
  absl::StatusOr<std::vector<Instance>> described = ec2_->DescribeInstances({node.instance_id});
  if (described.ok() && !described->empty() && IsTerminalState(described->front().state_name)) {
    return GoneStatus(described->front(), node, phase);
  }
  // It still runs (or EC2 cannot say): it stopped answering.
  return core::WithNodeLoss(lost, core::NodeLoss::kNodeLost);
}

absl::StatusOr<ExitStatus> AWSCommandRunner::RunScriptOnce(const core::ScriptRun& run,
                                                           core::EC2Node& node,
                                                           core::Console& console) {
  if (run.environment.empty()) {
    return RunRemote(core::ScriptShellText(run), std::nullopt, node, console);
  }
  // The values travel on ssh's standard input into an owner-only file in a
  // private directory, never on a command line (the workstation's ps shows
  // ssh's arguments, the node's shows the shell's). The shell reads the
  // file and deletes it before the script starts; the script's own input is
  // then empty, as without variables.
  //
  // The interpreter is found before the job's variables are read: a job
  // that sets PATH or HOME for its script still runs with its own
  // interpreter (looked up on the node's PATH; uv's is under the node's
  // HOME). A name not found ends the shell with 127, as a lookup would.
  //
  // The file is opened and removed before it is read, so that no value
  // (PATH, say) can change what removing it means; after that only shell
  // builtins and the interpreter found before run. When the values cannot
  // be set (a name the shell keeps read-only, say) the shell says so in a
  // last line of its own and ends with 125: the script never ran.
  // The file is named by the shell's own process id: two sessions on one
  // machine (nodes that share a host, as test stand-ins do) never read each
  // other's values.
  const std::string dir = ShellQuote(node.work_dir + ".tavrin");
  const std::string file = absl::StrCat(ShellQuote(node.work_dir + ".tavrin/env"), ".$$");
  const std::string command = absl::StrCat(
      "set -- ", core::ScriptCommandText(run), " && tavrin_interpreter=$(command -v \"$1\") "
      "|| { echo \"$1: command not found\" >&2; exit 127; }; shift; "
      "{ (umask 077 && mkdir -p ", dir, " && chmod 700 ", dir, " && cat > ", file,
      ") && exec 3< ", file, " && rm -f -- ", file, " && . /dev/fd/3 && exec 3<&-; } || "
      "{ echo \"", kValuesNotSet, "\" >&2; exit 125; }; cd ", ShellQuote(run.directory),
      " && \"$tavrin_interpreter\" \"$@\" </dev/null");
  std::string stderr_tail;
  absl::StatusOr<ExitStatus> ran = RunRemote(
      command, core::EnvironmentFileText(run.environment), node, console, &stderr_tail);
  if (ran.ok() && ran->exit_code == 125 && ran->signal == 0 &&
      LastLine(stderr_tail) == kValuesNotSet) {
    // What the shell said before its own last line.
    std::vector<absl::string_view> lines =
        absl::StrSplit(stderr_tail, '\n', absl::SkipWhitespace());
    const std::string why =
        lines.size() >= 2 ? std::string(absl::StripAsciiWhitespace(lines[lines.size() - 2])) : "";
    return absl::FailedPreconditionError(absl::StrCat(
        "the job's -e values could not be set on instance ", node.instance_id,
        why.empty() ? "" : absl::StrCat(" (", why, ")"), "; the script was not run"));
  }
  return ran;
}

absl::StatusOr<ExitStatus> AWSCommandRunner::RunRemote(
    const std::string& command, const std::optional<std::string>& input,
    core::EC2Node& node, core::Console& console, std::string* stderr_tail) {
  console.Progress("connecting");
  SubprocessOptions options;
  // The trailing `exit $?` keeps the login shell waiting for the command, so
  // a command killed by a signal reports 128+N instead of ssh's own 255.
  options.argv = SSHCommand(node, {}, absl::StrCat(command, "\nexit $?"));
  options.stdin_data = input;
  StreamToConsole(console, options);
  absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
  if (!result.ok()) return result.status();
  if (result->cancelled) return console.cancel->Reason();
  if (stderr_tail != nullptr) *stderr_tail = result->stderr_data;
  const int code = result->status.ShellCode();
  // ssh reports its own failures as 255; a command may exit 255 too, which
  // the still-open control connection tells apart.
  if (code == 255 && !ControlConnectionAlive(node)) {
    std::string why = LastLine(result->stderr_data);
    return NodeGone(absl::UnavailableError(absl::StrCat(
                        "lost the SSH connection to instance ", node.instance_id, " (",
                        node.public_ip_address, ")",
                        why.empty() ? "" : absl::StrCat(": ", why))),
                    node, console.phase);
  }
  if (code > 128 && code <= 128 + 64) return ExitStatus::Signal(code - 128);
  return ExitStatus::Code(code);
}

absl::Status AWSCommandRunner::RsyncUp(const std::string& local_path,
                                       core::EC2Node& node,
                                       core::Console& console) {
  console.Progress("connecting now...\n");
  absl::StatusOr<std::vector<std::string>> argv =
      RsyncArguments(ssh_options_, local_path, node);
  if (!argv.ok()) return argv.status();
  console.Progress(absl::StrCat("cmd: [", absl::StrJoin(*argv, " "), "]\n"));
  return UploadOutcome(RunRsync(*std::move(argv), console, std::nullopt), node, console);
}

absl::Status AWSCommandRunner::UploadOutcome(const absl::Status& copied,
                                             const core::EC2Node& node,
                                             const core::Console& console) const {
  // rsync's connection failures: the node may have gone.
  if (!absl::IsUnavailable(copied) || console.Cancelled()) return copied;
  return NodeGone(copied, node, console.phase);
}

absl::Status AWSCommandRunner::RunRsync(std::vector<std::string> argv,
                                        core::Console& console,
                                        std::optional<std::chrono::seconds> timeout) {
  SubprocessOptions options;
  options.argv = std::move(argv);
  StreamToConsole(console, options);
  options.timeout = timeout;
  absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
  if (!result.ok()) return result.status();
  if (result->cancelled) return console.cancel->Reason();
  if (result->timed_out) {
    return absl::DeadlineExceededError(absl::StrCat(
        "rsync did not finish within ", FormatSeconds(*timeout)));
  }
  if (result->status.ok()) return absl::OkStatus();
  // 255 and the connection codes mean the node could not be reached.
  const int code = result->status.ShellCode();
  const bool connection = code == 255 || code == 12 || code == 30 || code == 35;
  std::string why = RsyncCause(result->stderr_data);
  return absl::Status(
      connection ? absl::StatusCode::kUnavailable : absl::StatusCode::kInternal,
      absl::StrCat("rsync failed with ", result->status.ToString(),
                   why.empty() ? "" : absl::StrCat(": ", why)));
}

absl::Status AWSCommandRunner::UploadTree(const core::UploadPlan& plan,
                                          const std::string& node_dir,
                                          core::EC2Node& node, core::Console& console) {
  // NUL-separated, so any file name arrives as it is.
  std::string list;
  for (const std::vector<std::string>* names : {&plan.directories, &plan.files}) {
    for (const std::string& name : *names) {
      list += name;
      list.push_back('\0');
    }
  }
  const std::string list_path = control_dir_ + "/upload-list";
  if (absl::Status s = WritePrivateFile(list_path, list); !s.ok()) return s;
  absl::StatusOr<std::string> shell = RsyncShell(ssh_options_);
  if (!shell.ok()) return shell.status();
  // --files-from copies exactly the list (no recursion); --copy-links
  // sends every link as what it names, so one pointing outside the work
  // directory never arrives as a link.
  std::vector<std::string> argv = {
      "rsync", "-az", "--copy-links", "--from0", "--files-from=" + list_path,
      "--stats", "-e", *shell, plan.root + "/",
      absl::StrCat(SSHDestination(node), ":", node_dir)};
  console.Progress(absl::StrCat("cmd: [", absl::StrJoin(argv, " "), "]\n"));
  return UploadOutcome(RunRsync(std::move(argv), console, std::nullopt), node, console);
}

absl::StatusOr<core::DownloadOutcome> AWSCommandRunner::Download(
    const std::string& path, const std::string& node_dir, const std::string& landing,
    const core::TreeSize& room, std::chrono::seconds timeout, core::EC2Node& node,
    core::Console& console) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // The node's answer only spares copying what is not there: nothing it
  // says is relied on (what comes is judged here before it is kept).
  SubprocessOptions locate;
  locate.argv = SSHCommand(node, {}, LocateCommand({path}, node_dir));
  locate.timeout = timeout;
  ForNode(locate);
  absl::StatusOr<SubprocessResult> located = RunSubprocess(locate);
  if (!located.ok()) return located.status();
  const std::optional<core::DownloadOutcome> where =
      core::ParseLocation(absl::StripAsciiWhitespace(located->stdout_data));
  if (!located->status.ok() || !where.has_value()) {
    return absl::UnavailableError(absl::StrCat(
        "could not look the path up on instance ", node.instance_id, ": ",
        located->timed_out ? "timed out" : LastLine(located->stderr_data)));
  }
  if (*where != core::DownloadOutcome::kCopied) return *where;
  absl::StatusOr<std::string> shell = RsyncShell(ssh_options_);
  if (!shell.ok()) return shell.status();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  if (left.count() <= 0) return absl::DeadlineExceededError("downloading took too long");
  // "/./" starts the part of the path kept under the landing directory
  // (-R). Links arrive munged (--munge-links: "/rsyncd-munged/" before
  // their target), so that no rsync, whatever its version, can follow one
  // it made while it writes; they are restored below for the caller to
  // judge.
  std::vector<std::string> argv = {
      "rsync", "-a", "-R", "--munge-links", "--no-implied-dirs", "--no-devices",
      "--no-specials", "--stats", "-e", *shell,
      absl::StrCat(SSHDestination(node), ":", node_dir, "./", path), landing + "/"};
  CancelToken stop;
  core::Console watched = console;
  watched.cancel = &stop;
  absl::Status copied;
  bool capped = false;
  {
    LandingWatch watch(landing, room, stop);
    copied = RunRsync(std::move(argv), watched, left);
    capped = watch.Over();
  }
  RestoreMungedLinks(landing);
  if (capped) return core::DownloadOutcome::kCapped;
  if (!copied.ok()) return copied;
  const core::TreeSize came = core::MeasureContents(landing);
  return came.bytes > room.bytes || came.entries > room.entries ? core::DownloadOutcome::kCapped
                                                                 : core::DownloadOutcome::kCopied;
}

absl::StatusOr<std::unique_ptr<AWSCommandRunner>> NewAWSCommandRunner(
    const AWSNodeSettings& settings, const core::JobContext& /*context*/,
    std::shared_ptr<EC2Client> ec2) {
  if (absl::Status s = ValidateSSHOptions(settings.ssh_options); !s.ok()) return s;
  if (const std::string key = KeyFilePath(settings); absl::StrContains(key, "${")) {
    return absl::FailedPreconditionError(absl::StrCat(
        "ssh cannot use the key file ", key,
        ": it reads \"${\" in a path as an environment variable; run the "
        "daemon with a HOME whose path has no \"${\""));
  }
  if (ec2 == nullptr) {
    absl::StatusOr<std::unique_ptr<EC2Client>> own = NewEC2Client(settings);
    if (!own.ok()) return own.status();
    ec2 = *std::move(own);
  }
  // Private, and short: it holds the control socket, whose path is limited
  // to about 100 bytes including the suffix ssh adds while creating it.
  const bool root_usable = !settings.control_root.empty() &&
                           settings.control_root.size() <= 60 &&
                           !absl::StrContains(settings.control_root, "${");
  std::string dir = root_usable ? settings.control_root + "/XXXXXX"
                                : "/tmp/tavrin-ssh-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return absl::InternalError(absl::StrCat(
        "cannot create a private directory for ssh: ", std::strerror(errno)));
  }
  return std::unique_ptr<AWSCommandRunner>(
      new AWSCommandRunner(settings, std::move(ec2), dir));
}

}  // namespace tavrin::aws
