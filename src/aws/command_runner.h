// AWSCommandRunner: the CommandRunner for EC2 nodes. It waits until the
// instance runs (polling EC2) and really answers SSH, then reaches it with
// the workstation's ssh and rsync over one control connection per job, so a
// job costs a single SSH handshake. Each command runs exactly once and its
// exit status is reported.
#ifndef TAVRIN_AWS_COMMAND_RUNNER_H_
#define TAVRIN_AWS_COMMAND_RUNNER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "src/aws/aws_provider.h"
#include "src/aws/ec2_client.h"
#include "src/core/backend.h"
#include "src/core/job.h"

namespace tavrin::aws {

// A file path as the value of an ssh -o option (ControlPath,
// UserKnownHostsFile, IdentityFile): '%' doubled, since ssh expands %-tokens
// there, and the whole double-quoted with '\' and '"' escaped when it holds a
// blank, a quote, a backslash or '#', since ssh splits option values into
// words. ssh has no escape for "${" (an environment variable to it), so such
// paths must be kept away from it.
std::string SSHPathValue(const std::string& path);

// The ssh options every connection of one job uses, in order: those of
// kWithheldFromNodes, then the user's --ssh-option values (ssh keeps the
// first value it sees, so they win over the rest), then host-key checking
// against the job's own known-hosts file (accept-new), BatchMode, the
// shared control connection, keep-alives, and the identity file; paths
// written with SSHPathValue.
std::vector<std::string> SSHOptions(const AWSNodeSettings& settings,
                                    const std::string& control_dir);

// Whether ssh and rsync to a node keep the daemon's environment variable
// `name`: only what they, and a ProxyCommand or ProxyJump of the user's
// ssh configuration, need (PATH, HOME, the agent's socket, locale, proxy
// and AWS profile settings...). ssh sends the node every variable a
// SendEnv line names, and SendEnv adds up over all configuration files, so
// no option can take it back; a variable ssh does not have, it cannot send.
bool KeptForNodeConnections(absl::string_view name);

// The daemon's environment variables that KeptForNodeConnections leaves
// out, for SubprocessOptions::unset_env.
std::vector<std::string> VariablesWithheldFromNodes();

// Quotes one word for rsync's -e option, which splits on spaces and honours
// single and double quotes (a doubled quote inside is one literal quote) but
// not backslashes. INVALID_ARGUMENT for a word with a line break.
absl::StatusOr<std::string> RsyncShellWord(const std::string& word);

// rsync's -e value: ssh with the job's options, each word quoted for rsync.
absl::StatusOr<std::string> RsyncShell(const std::vector<std::string>& ssh_options);

// The node-side shell text that prints, one line per path, where it lies
// relative to `node_dir`: "ok", "missing" or "outside" (it resolves, through
// links, outside node_dir).
std::string LocateCommand(const std::vector<std::string>& paths,
                          const std::string& node_dir);

// The rsync argument list that uploads `local_path` to the node's work
// directory under its base name; a symlink is uploaded as the file it names.
absl::StatusOr<std::vector<std::string>> RsyncArguments(
    const std::vector<std::string>& ssh_options, const std::string& local_path,
    const core::EC2Node& node);

// How a node whose connection was lost went, judged from EC2's view of its
// instance: kSpotReclaim when EC2 took a spot instance back (state reason
// Server.SpotInstanceTermination or Server.SpotInstanceShutdown);
// kNodeLost when the instance still runs (it stopped answering) or EC2 ended
// it for a reason of its own (another Server.* reason); kNone when it was
// ended from this side or by its own operating system (a Client.* reason,
// or none given).
core::NodeLoss LossOfInstance(const Instance& instance);

class AWSCommandRunner : public core::CommandRunner {
 public:
  // Closes the job's control connection and removes its private directory:
  // on the settings' clean-up queue when there is one (returning at once),
  // else before returning.
  ~AWSCommandRunner() override;

  // Asks the node where the path leads (one ssh command), then copies it
  // with rsync (-R, links munged while rsync writes and restored after,
  // implied directories made as plain ones), watching the landing
  // directory's size to stop the copy at `room`.
  absl::StatusOr<core::DownloadOutcome> Download(const std::string& path,
                                                const std::string& node_dir,
                                       const std::string& landing, const core::TreeSize& room,
                                       std::chrono::seconds timeout, core::EC2Node& node,
                                       core::Console& console) override;
  // One rsync of exactly the plan's entries (a NUL-separated list in the
  // job's private directory), links followed.
  absl::Status UploadTree(const core::UploadPlan& plan, const std::string& node_dir,
                          core::EC2Node& node, core::Console& console) override;
  absl::Status RsyncUp(const std::string& local_path, core::EC2Node& node,
                       core::Console& console) override;
  absl::StatusOr<ExitStatus> Run(const std::string& command,
                                 core::EC2Node& node,
                                 core::Console& console) override;
  // The script over ssh; its environment is written through ssh's standard
  // input into an owner-only file on the node that the run command opens,
  // deletes, then reads. FAILED_PRECONDITION when the node's shell could
  // not set those values (the script did not run).
  absl::StatusOr<ExitStatus> RunScript(const core::ScriptRun& run,
                                       core::EC2Node& node,
                                       core::Console& console) override;
  absl::Status WaitNodeRunning(core::EC2Node& node,
                               core::Console& console) override;

 private:
  // Runs `command` through the node's login shell with `input` (if any) as
  // its standard input; the last few KiB of its standard error go to
  // `stderr_tail` when it is not null.
  absl::StatusOr<ExitStatus> RunRemote(const std::string& command,
                                       const std::optional<std::string>& input,
                                       core::EC2Node& node, core::Console& console,
                                       std::string* stderr_tail = nullptr);
  friend absl::StatusOr<std::unique_ptr<AWSCommandRunner>> NewAWSCommandRunner(
      const AWSNodeSettings&, const core::JobContext&,
      std::shared_ptr<EC2Client>);
  AWSCommandRunner(AWSNodeSettings settings, std::shared_ptr<EC2Client> ec2,
                   std::string control_dir);

  // The node's instance as EC2 describes it now: through the daemon's
  // shared InstanceStates when there is one (one call for every job that
  // polls), else on its own. NOT_FOUND while EC2 does not list it.
  absl::StatusOr<Instance> DescribeNode(const core::EC2Node& node, CancelToken* cancel);
  absl::Status WaitForInstance(core::EC2Node& node, core::Console& console,
                               std::chrono::steady_clock::time_point deadline);
  absl::Status WaitForSSH(core::EC2Node& node, core::Console& console,
                          std::chrono::steady_clock::time_point deadline);
  std::vector<std::string> SSHCommand(const core::EC2Node& node,
                                      std::vector<std::string> extra_options,
                                      const std::string& remote_command) const;
  // After SSH readiness timed out: looks this workstation's address up
  // again and, when the node's security groups do not admit TCP 22 from
  // it, says so (and what to do), starting with "; ". Empty when that
  // cannot be found out or is not the cause.
  std::string SSHAdmissionHint(const core::EC2Node& node);
  // RunScript without the spot watch.
  absl::StatusOr<ExitStatus> RunScriptOnce(const core::ScriptRun& run,
                                           core::EC2Node& node, core::Console& console);
  // The error of a job whose node's instance EC2 shows stopped or
  // terminated (`instance`) during `phase`: UNAVAILABLE, marked with
  // LossOfInstance's loss and saying in EC2's words what happened.
  absl::Status GoneStatus(const Instance& instance, const core::EC2Node& node,
                          core::Phase phase) const;
  // After the node stopped answering during `phase` (`lost`, an error of the
  // connection): asks EC2 what became of the instance. Returns GoneStatus
  // when EC2 ended it, else `lost` marked as a lost node.
  absl::Status NodeGone(const absl::Status& lost, const core::EC2Node& node,
                        core::Phase phase) const;
  // An upload's outcome: `copied`, or NodeGone when rsync could not reach
  // the node (and the job was not cancelled).
  absl::Status UploadOutcome(const absl::Status& copied, const core::EC2Node& node,
                             const core::Console& console) const;
  // Runs one rsync, streaming to the console; errors as RsyncUp's.
  absl::Status RunRsync(std::vector<std::string> argv, core::Console& console,
                        std::optional<std::chrono::seconds> timeout);
  // True while the job's control connection is up.
  bool ControlConnectionAlive(const core::EC2Node& node) const;

  AWSNodeSettings settings_;
  std::shared_ptr<EC2Client> ec2_;
  std::string control_dir_;
  std::vector<std::string> ssh_options_;
  std::string destination_;  // set once the node's address is known
};

// Makes a runner that uses `ec2` (the job provider's client; when null, a
// client of its own) and a private directory for the job's control socket
// and known-hosts file (under settings.control_root when ssh can use that
// path, else under /tmp). FAILED_PRECONDITION for missing credentials or a
// key file path ssh cannot be given (one holding "${"), INVALID_ARGUMENT for
// a malformed --ssh-option.
absl::StatusOr<std::unique_ptr<AWSCommandRunner>> NewAWSCommandRunner(
    const AWSNodeSettings& settings, const core::JobContext& context,
    std::shared_ptr<EC2Client> ec2 = nullptr);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_COMMAND_RUNNER_H_
