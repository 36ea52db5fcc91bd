// A program running in the background for the length of a test: the daemon,
// the CLI, the loopback EC2 endpoint or the sshd harness. Unlike
// RunSubprocess it does not wait; the test polls or waits with a bound, and
// the destructor always stops and reaps the program's whole process group so
// nothing outlives the test.
#ifndef TAVRIN_TESTING_PROCESS_H_
#define TAVRIN_TESTING_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/util/exit_status.h"

namespace tavrin::testing {

struct BackgroundOptions {
  // argv[0] is looked up on PATH when it contains no "/".
  std::vector<std::string> argv;
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // stdout and stderr are appended to this file (created when missing);
  // empty sends them to /dev/null. stdin is always /dev/null.
  std::string log_path;
  // Working directory of the child; empty keeps ours.
  std::string cwd;
};

class BackgroundProcess {
 public:
  // Starts the program as the leader of a new process group. Returns
  // NOT_FOUND when the program cannot be found, INVALID_ARGUMENT for an empty
  // argv, INTERNAL when the log file cannot be opened or spawning fails.
  static absl::StatusOr<std::unique_ptr<BackgroundProcess>> Start(
      BackgroundOptions options);

  // Stops the process group (SIGTERM, then SIGKILL after 5 s) and reaps the
  // leader; see Stop.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }

  // Sends `signal` to the process itself (not its group). Returns
  // FAILED_PRECONDITION once the process has ended, INTERNAL when
  // kill() fails.
  absl::Status Signal(int signal);

  // Waits up to `timeout` for the process to end; returns how it ended, or
  // nullopt when it is still running. A zero timeout just checks.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // True while the process has not ended.
  bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

  // Sends SIGTERM to the whole process group (unless the leader has ended),
  // waits up to `grace` for the leader, then SIGKILLs the group (which also
  // ends stragglers the leader left behind) and reaps the leader. Returns how
  // the leader ended. Safe to call more than once.
  ExitStatus Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The log file's contents (empty when there is none or it is unreadable).
  std::string ReadLog() const;

 private:
  BackgroundProcess(pid_t pid, std::string log_path)
      : pid_(pid), log_path_(std::move(log_path)) {}

  // Notes the leader's exit status, without reaping it, once it has ended.
  bool CheckEndedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const pid_t pid_;
  const std::string log_path_;
  absl::Mutex mu_;
  std::optional<ExitStatus> status_ ABSL_GUARDED_BY(mu_);
  bool reaped_ ABSL_GUARDED_BY(mu_) = false;
};

// The contents of a whole file, or NOT_FOUND / INTERNAL naming the path.
absl::StatusOr<std::string> ReadFileToString(const std::string& path);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_PROCESS_H_
