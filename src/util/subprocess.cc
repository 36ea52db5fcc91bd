// Running a program to its end in three steps: spawn it with pipes for the
// captured streams (SpawnChild gives it a process group of its own, so a
// cancel reaches everything it started), pump the pipes with poll() on the
// calling thread, and reap it while applying the time limit, the cancel and
// the kill grace.
//
// The child is reaped only after its end has been seen with WNOWAIT: until
// then its pid, and so its process group and session ids, cannot be reused,
// so no signal sent through those ids ever reaches a stranger.
#include "src/util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "src/util/platform.h"
#include "src/util/spawn.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// Once the program has ended, what it wrote is read until the pipes close.
// Something it left running may hold them open (ssh's control master keeps
// its stderr, a script's background job may write forever), so reading stops
// once they have been quiet for kDrainQuiet after the end, and in any case
// after kDrainLimit.
constexpr auto kDrainQuiet = std::chrono::milliseconds(200);
constexpr auto kDrainLimit = std::chrono::seconds(1);
// The poll loop wakes at least this often to notice time limits (and the
// end, where the system cannot tell it).
constexpr int kPollMillis = 100;
// Without an end watch, a child whose pipes have all closed is about to end
// (ssh closes them just before it exits): it is looked at again after 1 ms,
// then ever less often, up to kPollMillis.
constexpr int kFirstQuickPollMillis = 1;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void AppendTail(std::string& buffer, absl::string_view chunk, size_t max) {
  buffer.append(chunk.data(), chunk.size());
  if (buffer.size() > max) buffer.erase(0, buffer.size() - max);
}

void DrainWakePipe(int fd) {
  char drain[64];
  [[maybe_unused]] ssize_t r = ::read(fd, drain, sizeof drain);
}

// The running child as the poll loop and a cancelling thread see it.
class Child {
 public:
  Child(pid_t pid, bool kill_leftovers, int wake_fd)
      : pid_(pid), kill_leftovers_(kill_leftovers), wake_fd_(wake_fd) {}

  // Sends SIGTERM to the process group, once, unless the child has been
  // reaped, and wakes the poll loop. Safe from any thread.
  void Terminate() {
    {
      absl::MutexLock lock(&mu_);
      if (reaped_ || term_sent_) return;
      term_sent_ = true;
      term_time_ = Clock::now();
      // Under the lock, so the child cannot be reaped (and its group id
      // freed) between the check and the signal.
      ::kill(-pid_, SIGTERM);
    }
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &byte, 1);
  }

  // Sends SIGKILL to the group when SIGTERM was sent more than `grace` ago
  // and the child is still not reaped.
  void EscalateAfter(std::chrono::milliseconds grace) {
    absl::MutexLock lock(&mu_);
    if (term_sent_ && !reaped_ && Clock::now() - term_time_ > grace) {
      ::kill(-pid_, SIGKILL);
    }
  }

  bool term_sent() const {
    absl::MutexLock lock(&mu_);
    return term_sent_;
  }

  // When the child has ended: kills its leftovers if asked, reaps it and
  // returns true; false while it runs. Poll-loop thread only.
  absl::StatusOr<bool> Collect() {
    if (collected_) return true;
    const ChildState state = PeekChild(pid_);
    if (state.kind == ChildState::Kind::kLost) {
      // Nothing more is signalled, and the program's outcome is unknown.
      absl::MutexLock lock(&mu_);
      reaped_ = true;
      collected_ = true;
      return absl::InternalError(
          "lost track of the program: its exit status was collected elsewhere");
    }
    if (state.kind == ChildState::Kind::kRunning) return false;
    // The leader is a zombie that holds its ids; only this thread reaps it.
    if (kill_leftovers_) {
      ::kill(-pid_, SIGKILL);
      KillSessionMembers(pid_);
    }
    absl::MutexLock lock(&mu_);
    int r;
    do {
      r = ::waitpid(pid_, &wait_status_, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    collected_ = true;
    return true;
  }

  // How the child ended; valid once Collect returned true.
  ExitStatus status() const {
    return ExitStatus::FromWaitStatus(wait_status_);
  }

 private:
  const pid_t pid_;
  const bool kill_leftovers_;
  const int wake_fd_;
  // Written under mu_ by the loop thread only, so the loop reads it freely.
  bool collected_ = false;
  int wait_status_ = 0;

  mutable absl::Mutex mu_;
  bool reaped_ ABSL_GUARDED_BY(mu_) = false;
  bool term_sent_ ABSL_GUARDED_BY(mu_) = false;
  Clock::time_point term_time_ ABSL_GUARDED_BY(mu_);
};

// The parent's ends of the child's pipes (-1 where there is none), the
// pipe that wakes the poll loop and the descriptor that turns readable when
// the child ends (-1 where the system has none); all closed on destruction.
struct Pipes {
  int stdin_write = -1;
  int stdout_read = -1;
  int stderr_read = -1;
  int wake[2] = {-1, -1};
  int end_watch = -1;

  Pipes() = default;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes() {
    for (int* fd : {&stdin_write, &stdout_read, &stderr_read, &wake[0], &wake[1],
                    &end_watch}) {
      CloseFd(*fd);
    }
  }
};

// The child's ends of its pipes, closed here once the child holds its own
// copies.
struct ChildEnds {
  int stdin_read = -1;
  int stdout_write = -1;
  int stderr_write = -1;

  ChildEnds() = default;
  ChildEnds(const ChildEnds&) = delete;
  ChildEnds& operator=(const ChildEnds&) = delete;
  ~ChildEnds() {
    for (int* fd : {&stdin_read, &stdout_write, &stderr_write}) CloseFd(*fd);
  }
};

absl::Status OpenPipe(int& read_end, int& write_end) {
  int fds[2];
  if (absl::Status s = MakeCloexecPipe(fds); !s.ok()) return s;
  read_end = fds[0];
  write_end = fds[1];
  return absl::OkStatus();
}

// The pipes the options ask for, and the one that wakes the poll loop.
absl::Status OpenPipes(const SubprocessOptions& options, Pipes& pipes,
                       ChildEnds& child) {
  if (options.stdin_data.has_value()) {
    if (auto s = OpenPipe(child.stdin_read, pipes.stdin_write); !s.ok()) {
      return s;
    }
  }
  if (options.stdout_mode == StreamMode::kCapture) {
    if (auto s = OpenPipe(pipes.stdout_read, child.stdout_write);
        !s.ok()) {
      return s;
    }
  }
  if (options.stderr_mode == StreamMode::kCapture) {
    if (auto s = OpenPipe(pipes.stderr_read, child.stderr_write);
        !s.ok()) {
      return s;
    }
  }
  return MakeCloexecPipe(pipes.wake);
}

ChildStream OutputStream(StreamMode mode, int pipe_write) {
  switch (mode) {
    case StreamMode::kCapture:
      return ChildStream::Descriptor(pipe_write);
    case StreamMode::kDiscard:
      return ChildStream::NullDevice();
    case StreamMode::kInherit:
      break;
  }
  return ChildStream::Inherit();
}

// The program to start and its whole argument vector: argv[0] looked up on
// the child's PATH, with `nice` in front when the options ask for it.
absl::StatusOr<SpawnRequest> ResolveCommand(const SubprocessOptions& options) {
  if (options.argv.empty()) {
    return absl::InvalidArgumentError("no program given");
  }
  auto child_path = options.env.find("PATH");
  absl::StatusOr<std::string> program = FindProgram(
      options.argv[0],
      child_path != options.env.end() ? &child_path->second : nullptr);
  if (!program.ok()) return program.status();
  SpawnRequest request;
  request.program = *program;
  request.argv = options.argv;
  if (options.niceness > 0) {
    // `nice` execs the program in place, so pid and process group stay.
    absl::StatusOr<std::string> nice = FindProgram("nice");
    if (nice.ok()) {
      request.argv.insert(request.argv.begin(),
                          {"nice", "-n", absl::StrCat(options.niceness)});
      request.argv[3] = *program;
      request.program = *nice;
    }
  }
  return request;
}

// Starts the program as the options ask, filling `pipes` with the parent's
// ends. INTERNAL when a pipe cannot be made or spawning fails.
absl::StatusOr<pid_t> Spawn(SpawnRequest request,
                            const SubprocessOptions& options, Pipes& pipes) {
  ChildEnds child;
  if (absl::Status s = OpenPipes(options, pipes, child); !s.ok()) return s;
  request.env = options.env;
  request.unset_env = options.unset_env;
  request.cwd = options.cwd;
  if (child.stdin_read >= 0) {
    request.stdin_stream = ChildStream::Descriptor(child.stdin_read);
  } else if (options.inherit_stdin) {
    request.stdin_stream = ChildStream::Inherit();
  }
  request.stdout_stream = OutputStream(options.stdout_mode, child.stdout_write);
  request.stderr_stream = OutputStream(options.stderr_mode, child.stderr_write);
  // A session of its own lets the leftovers be found even in process groups
  // the program made (a shell's job control, setpgid).
  request.new_session = options.kill_leftovers;
  return SpawnChild(request);
}

// Moves data between the pipes and the caller: feeds stdin, keeps the tails
// of stdout and stderr and hands each chunk to the callbacks.
class Pump {
 public:
  Pump(const SubprocessOptions& options, Pipes& pipes, SubprocessResult& result)
      : options_(options), pipes_(pipes), result_(result) {
    if (pipes_.stdin_write >= 0) {
      ::fcntl(pipes_.stdin_write, F_SETFL,
              ::fcntl(pipes_.stdin_write, F_GETFL) | O_NONBLOCK);
      if (options_.stdin_data->empty()) CloseFd(pipes_.stdin_write);
    }
  }

  // True while a pipe to or from the child is open.
  bool open() const {
    return pipes_.stdin_write >= 0 || pipes_.stdout_read >= 0 ||
           pipes_.stderr_read >= 0;
  }

  // True while the end watch still waits for the child's end.
  bool watching_end() const { return pipes_.end_watch >= 0; }

  // Nothing more is written to the child (it has ended).
  void CloseStdin() { CloseFd(pipes_.stdin_write); }

  // Waits up to `timeout_ms` for the pipes, the child's end or a wake-up and
  // moves what is ready. Returns true when output was read.
  bool PollOnce(int timeout_ms) {
    std::vector<pollfd> fds;
    fds.push_back({pipes_.wake[0], POLLIN, 0});
    if (pipes_.end_watch >= 0) fds.push_back({pipes_.end_watch, POLLIN, 0});
    if (pipes_.stdout_read >= 0) fds.push_back({pipes_.stdout_read, POLLIN, 0});
    if (pipes_.stderr_read >= 0) fds.push_back({pipes_.stderr_read, POLLIN, 0});
    if (pipes_.stdin_write >= 0) fds.push_back({pipes_.stdin_write, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return false;
    bool read_output = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == pipes_.wake[0]) {
        DrainWakePipe(p.fd);
      } else if (p.fd == pipes_.end_watch) {
        // It stays readable from now on; the loop collects the child next.
        CloseFd(pipes_.end_watch);
      } else if (p.fd == pipes_.stdin_write) {
        WriteStdin(p.revents);
      } else {
        read_output |= ReadOutput(p.fd == pipes_.stdout_read
                                      ? pipes_.stdout_read
                                      : pipes_.stderr_read);
      }
    }
    return read_output;
  }

 private:
  void WriteStdin(short revents) {
    const std::string& data = *options_.stdin_data;
    ssize_t w = ::write(pipes_.stdin_write, data.data() + stdin_offset_,
                        data.size() - stdin_offset_);
    if (w > 0) stdin_offset_ += static_cast<size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) ||
        stdin_offset_ >= data.size() || (revents & (POLLERR | POLLHUP))) {
      CloseFd(pipes_.stdin_write);
    }
  }

  bool ReadOutput(int& fd) {
    const bool is_out = &fd == &pipes_.stdout_read;
    ssize_t r = ::read(fd, buffer_, sizeof buffer_);
    if (r <= 0) {
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) CloseFd(fd);
      return false;
    }
    absl::string_view chunk(buffer_, static_cast<size_t>(r));
    if (is_out) {
      AppendTail(result_.stdout_data, chunk, options_.max_captured_bytes);
      if (options_.on_stdout) options_.on_stdout(chunk);
    } else {
      AppendTail(result_.stderr_data, chunk, options_.max_captured_bytes);
      if (options_.on_stderr) options_.on_stderr(chunk);
    }
    return true;
  }

  const SubprocessOptions& options_;
  Pipes& pipes_;
  SubprocessResult& result_;
  size_t stdin_offset_ = 0;
  char buffer_[16384];
};

// Pumps the pipes until the child has ended and its output has drained,
// starting a kill when the time limit passes and turning a kill the program
// ignores for `kill_grace` into SIGKILL. Returns INTERNAL when the child was
// reaped by someone else.
absl::Status PumpUntilEnd(const SubprocessOptions& options, Pump& pump,
                          Child& child, SubprocessResult& result) {
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> ended_at;
  int quick_poll_ms = kFirstQuickPollMillis;
  while (true) {
    int timeout_ms = kPollMillis;
    if (!ended_at.has_value() && !pump.open() && !pump.watching_end()) {
      timeout_ms = quick_poll_ms;
      quick_poll_ms = std::min(quick_poll_ms * 2, kPollMillis);
    }
    const bool read_output = pump.PollOnce(timeout_ms);
    const Clock::time_point now = Clock::now();
    if (!ended_at.has_value()) {
      if (options.timeout.has_value() && !result.timed_out &&
          now - start > *options.timeout) {
        result.timed_out = true;
        child.Terminate();
      }
      child.EscalateAfter(options.kill_grace);
      absl::StatusOr<bool> ended = child.Collect();
      if (!ended.ok()) return ended.status();
      if (*ended) {
        ended_at = now;
        pump.CloseStdin();
      }
    }
    if (ended_at.has_value() &&
        (!pump.open() || now - *ended_at > kDrainLimit ||
         (!read_output && now - *ended_at > kDrainQuiet))) {
      return absl::OkStatus();
    }
  }
}

}  // namespace

absl::StatusOr<SubprocessResult> RunSubprocess(
    const SubprocessOptions& options) {
  absl::StatusOr<SpawnRequest> command = ResolveCommand(options);
  if (!command.ok()) return command.status();
  Pipes pipes;
  absl::StatusOr<pid_t> pid = Spawn(*std::move(command), options, pipes);
  if (!pid.ok()) return pid.status();
  pipes.end_watch = OpenChildEndWatch(*pid);
  Child child(*pid, options.kill_leftovers, pipes.wake[1]);
  ScopedCancelCallback on_cancel(options.cancel, [&child] { child.Terminate(); });

  SubprocessResult result;
  Pump pump(options, pipes, result);
  if (absl::Status s = PumpUntilEnd(options, pump, child, result); !s.ok()) {
    return s;
  }
  result.cancelled = child.term_sent() && !result.timed_out;
  result.status = child.status();
  return result;
}

}  // namespace tavrin
