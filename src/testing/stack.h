// The whole loopback stack for end-to-end tests: the EC2 endpoint, a real
// sshd, and tavrin-daemon on the AWS back end pointed at both (HOME a private
// directory, the test credentials in its environment). The daemon can be
// killed and restarted on the same state directory.
#ifndef TAVRIN_TESTING_STACK_H_
#define TAVRIN_TESTING_STACK_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "src/testing/daemon.h"
#include "src/testing/harness.h"

namespace tavrin::testing {

struct StackOptions {
  EC2EndpointOptions ec2;
  // Extra daemon arguments (after the AWS settings the stack adds).
  std::vector<std::string> daemon_args;
  // Extra daemon environment.
  std::map<std::string, std::string> daemon_env;
  // The daemon asks the endpoint's Price List (AWS_ENDPOINT_URL_PRICING);
  // otherwise prices are unknown.
  bool price_list = false;
};

class Stack {
 public:
  // Starts the endpoint, sshd and the daemon; fails with their logs.
  static absl::StatusOr<std::unique_ptr<Stack>> Start(StackOptions options = {});

  EC2Endpoint& ec2() { return *ec2_; }
  SshdHarness& sshd() { return *sshd_; }
  Daemon& daemon() { return *daemon_; }
  const std::string& home() const { return home_.path(); }
  // A scratch directory for scripts and files of the test.
  const std::string& work() const { return work_.path(); }

  // Writes `content` to work()/name and returns its path.
  std::string WriteScript(const std::string& name, const std::string& content);

  // The daemon's arguments and environment as the stack starts it.
  DaemonOptions daemon_options() const;

  // Stops the daemon (with `signal`, SIGKILL to simulate a crash) and starts
  // a new one on the same state directory and socket path's directory;
  // `change`, when given, edits the new daemon's arguments and environment
  // (e.g. another --region).
  absl::Status RestartDaemon(
      int signal, const std::function<void(DaemonOptions&)>& change = nullptr);

  // Runs `tavrin ARGS --socket <daemon socket>` to its end.
  absl::StatusOr<SubprocessResult> Tavrin(std::vector<std::string> args,
                                          std::chrono::milliseconds timeout =
                                              std::chrono::seconds(120));
  // Starts `tavrin ARGS --socket ...` in the background; output in `log`.
  absl::StatusOr<std::unique_ptr<BackgroundProcess>> StartTavrin(
      std::vector<std::string> args, const std::string& log);

 private:
  Stack() = default;
  StackOptions options_;
  ScopedTempDir home_{ScopedTempDir::Create("tavrin-home-").value()};
  ScopedTempDir work_{ScopedTempDir::Create("tavrin-work-").value()};
  std::unique_ptr<EC2Endpoint> ec2_;
  std::unique_ptr<SshdHarness> sshd_;
  std::unique_ptr<Daemon> daemon_;
  std::string state_dir_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_STACK_H_
