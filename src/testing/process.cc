// Background programs for tests. The child leads its own process group so
// Stop reaches everything it started (the endpoint's key generators, sshd
// under the harness). Exit status is polled on this pid only (never
// waitpid(-1), which would steal children RunSubprocess waits for).
#include "src/testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "src/util/spawn.h"

namespace tavrin::testing {
absl::StatusOr<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    BackgroundOptions options) {
  if (options.argv.empty()) {
    return absl::InvalidArgumentError("no program given");
  }
  absl::StatusOr<std::string> program = FindProgram(options.argv[0]);
  if (!program.ok()) return program.status();

  int log_fd = -1;
  if (!options.log_path.empty()) {
    log_fd = ::open(options.log_path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      return absl::InternalError(absl::StrCat("cannot open log file ",
                                              options.log_path, ": ",
                                              std::strerror(errno)));
    }
  }
  auto close_log = absl::MakeCleanup([log_fd] {
    if (log_fd >= 0) ::close(log_fd);
  });

  SpawnRequest request;
  request.program = *program;
  request.argv = options.argv;
  request.env = options.env;
  request.unset_env = options.unset_env;
  request.cwd = options.cwd;
  request.stdin_stream = ChildStream::NullDevice();
  const ChildStream output =
      log_fd >= 0 ? ChildStream::Descriptor(log_fd) : ChildStream::NullDevice();
  request.stdout_stream = output;
  request.stderr_stream = output;
  absl::StatusOr<pid_t> pid = SpawnChild(request);
  if (!pid.ok()) return pid.status();
  return std::unique_ptr<BackgroundProcess>(
      new BackgroundProcess(*pid, options.log_path));
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::CheckEndedLocked() {
  if (status_.has_value()) return true;
  // An ended leader stays a zombie: its pid, and so our process group id,
  // cannot be reused until Stop reaps it, which makes signalling the group
  // safe at any time.
  const ChildState state = PeekChild(pid_);
  switch (state.kind) {
    case ChildState::Kind::kRunning:
      return false;
    case ChildState::Kind::kEnded:
      status_ = state.status;
      return true;
    case ChildState::Kind::kLost:
      status_ = ExitStatus::Code(-1);
      reaped_ = true;
      return true;
  }
  return false;
}

absl::Status BackgroundProcess::Signal(int signal) {
  absl::MutexLock lock(&mu_);
  if (CheckEndedLocked()) {
    return absl::FailedPreconditionError(
        absl::StrCat("process ", pid_, " has already ended"));
  }
  if (::kill(pid_, signal) != 0) {
    return absl::InternalError(
        absl::StrCat("kill(", pid_, ", ", signal, "): ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

std::optional<ExitStatus> BackgroundProcess::Wait(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      if (CheckEndedLocked()) return status_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

ExitStatus BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  {
    absl::MutexLock lock(&mu_);
    if (reaped_) return *status_;
    if (!CheckEndedLocked()) ::kill(-pid_, SIGTERM);
  }
  Wait(grace);
  absl::MutexLock lock(&mu_);
  if (reaped_) return *status_;
  // The leader is alive or an unreaped zombie, so the group is still ours;
  // this also ends whatever the leader left running in it.
  ::kill(-pid_, SIGKILL);
  int wait_status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wait_status, 0);
  } while (r < 0 && errno == EINTR);
  if (!status_.has_value()) {
    status_ = r == pid_ ? ExitStatus::FromWaitStatus(wait_status) : ExitStatus::Code(-1);
  }
  reaped_ = true;
  return *status_;
}

std::string BackgroundProcess::ReadLog() const {
  if (log_path_.empty()) return "";
  absl::StatusOr<std::string> text = ReadFileToString(log_path_);
  return text.ok() ? *text : "";
}

absl::StatusOr<std::string> ReadFileToString(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      return absl::NotFoundError(absl::StrCat("no file ", path));
    }
    return absl::InternalError(
        absl::StrCat("cannot read ", path, ": ", std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavrin::testing
