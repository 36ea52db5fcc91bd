// Test fixtures for the real programs: a tavrin-daemon started in the
// background on a socket in a private directory (with its own state
// directory), and a helper to run the tavrin client to its end.
#ifndef TAVRIN_TESTING_DAEMON_H_
#define TAVRIN_TESTING_DAEMON_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "src/testing/harness.h"
#include "src/testing/process.h"
#include "src/util/subprocess.h"
#include "zelto.grpc.pb.h"

namespace tavrin::testing {

// The build directory: $TAVRIN_BINARY_DIR (ctest sets it), else "build".
std::string BinaryDir();

struct DaemonOptions {
  // Arguments after the socket path, e.g. {"--backend", "local"}.
  std::vector<std::string> args;
  // Added to the test's environment. AWS_EC2_METADATA_DISABLED is "true"
  // unless set here.
  std::map<std::string, std::string> env;
  // Reuse this state directory (e.g. to restart a daemon); a fresh one
  // inside the fixture's directory when empty.
  std::string state_dir;
  // Wait until the socket answers before returning.
  bool wait_ready = true;
  // The daemon's stdout and stderr go into a pipe that nobody reads (as
  // into a paused terminal or a pager left on its first page) instead of
  // its log; the process is then a shell that runs the daemon.
  bool unread_output = false;
};

class Daemon {
 public:
  // Starts build/tavrin-daemon on "<dir>/d.sock". With wait_ready, fails
  // (with the daemon's log) when it does not answer within 15 s.
  static absl::StatusOr<std::unique_ptr<Daemon>> Start(DaemonOptions options);

  const std::string& socket() const { return socket_; }
  const std::string& state_dir() const { return state_dir_; }
  const std::string& dir() const { return dir_.path(); }
  BackgroundProcess& process() { return *process_; }
  std::string Log() const { return process_->ReadLog(); }
  std::unique_ptr<service::Daemon::Stub> Stub() const;

 private:
  Daemon(ScopedTempDir dir, std::string socket, std::string state_dir,
         std::unique_ptr<BackgroundProcess> process)
      : dir_(std::move(dir)),
        socket_(std::move(socket)),
        state_dir_(std::move(state_dir)),
        process_(std::move(process)) {}

  ScopedTempDir dir_;
  std::string socket_;
  std::string state_dir_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Runs build/tavrin with `args` to its end (at most `timeout`) and returns
// its exit status and output.
absl::StatusOr<SubprocessResult> RunClient(
    const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(120),
    const std::map<std::string, std::string>& env = {});

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_DAEMON_H_
