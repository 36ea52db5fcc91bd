// The loopback stack.
#include "src/testing/stack.h"

#include <signal.h>

#include <fstream>

#include "absl/strings/str_cat.h"

namespace tavrin::testing {

absl::StatusOr<std::unique_ptr<Stack>> Stack::Start(StackOptions options) {
  std::unique_ptr<Stack> stack(new Stack());
  stack->options_ = std::move(options);
  auto ec2 = EC2Endpoint::Start(stack->options_.ec2);
  if (!ec2.ok()) return ec2.status();
  stack->ec2_ = *std::move(ec2);
  // As on EC2: a node is reachable over SSH only when one of its security
  // groups admits this workstation.
  if (absl::Status s = stack->ec2_->Config({{"ssh_admission", true}}); !s.ok()) return s;
  auto sshd = SshdHarness::Start(stack->ec2_->authorized_keys_path());
  if (!sshd.ok()) return sshd.status();
  stack->sshd_ = *std::move(sshd);
  // Instances' user data runs at boot on the stand-in node.
  if (absl::Status s = stack->ec2_->SetBootNode(stack->sshd_->state_dir()); !s.ok()) {
    return s;
  }
  // The state directory belongs to the stack, not to one daemon: a daemon's
  // own directory goes away with it, and restarts must find the ledger.
  stack->state_dir_ = stack->home_.File(".tavrin");
  auto daemon = Daemon::Start(stack->daemon_options());
  if (!daemon.ok()) return daemon.status();
  stack->daemon_ = *std::move(daemon);
  return stack;
}

DaemonOptions Stack::daemon_options() const {
  DaemonOptions options;
  options.args = {"--ssh-user", sshd_->user(), "--remote-dir", sshd_->remote_dir(),
                  "--ssh-option", absl::StrCat("Port=", sshd_->port()),
                  "--region", ec2_->region(), "--checkip-url", ec2_->CheckIPURL()};
  options.args.insert(options.args.end(), options_.daemon_args.begin(),
                      options_.daemon_args.end());
  options.env = ec2_->ClientEnv();
  options.env["HOME"] = home_.path();
  if (options_.price_list) options.env["AWS_ENDPOINT_URL_PRICING"] = ec2_->url();
  for (const auto& [k, v] : options_.daemon_env) options.env[k] = v;
  options.state_dir = state_dir_;
  return options;
}

std::string Stack::WriteScript(const std::string& name, const std::string& content) {
  std::string path = work_.File(name);
  std::ofstream(path) << content;
  return path;
}

absl::Status Stack::RestartDaemon(
    int signal, const std::function<void(DaemonOptions&)>& change) {
  if (daemon_ != nullptr) {
    if (signal == SIGKILL) {
      (void)daemon_->process().Signal(SIGKILL);
      daemon_->process().Wait(std::chrono::seconds(10));
    } else {
      (void)daemon_->process().Signal(signal);
      daemon_->process().Wait(std::chrono::seconds(120));
    }
    daemon_->process().Stop();
  }
  DaemonOptions options = daemon_options();
  if (change) change(options);
  auto daemon = Daemon::Start(options);
  if (!daemon.ok()) return daemon.status();
  daemon_ = *std::move(daemon);
  return absl::OkStatus();
}

absl::StatusOr<SubprocessResult> Stack::Tavrin(std::vector<std::string> args,
                                               std::chrono::milliseconds timeout) {
  args.push_back("--socket");
  args.push_back(daemon_->socket());
  return RunClient(args, timeout);
}

absl::StatusOr<std::unique_ptr<BackgroundProcess>> Stack::StartTavrin(
    std::vector<std::string> args, const std::string& log) {
  BackgroundOptions options;
  options.argv = {BinaryDir() + "/tavrin"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv.push_back("--socket");
  options.argv.push_back(daemon_->socket());
  options.log_path = log;
  return BackgroundProcess::Start(options);
}

}  // namespace tavrin::testing
