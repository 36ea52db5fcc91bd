// posix_spawn-based process runner. The child gets its own process group so
// a cancel reaches everything it started, every descriptor but 0-2 is closed
// in the child so helpers like a persistent ssh master never inherit our
// pipes, and the parent multiplexes the pipes with poll() on the calling
// thread.
//
// The child is reaped only after its end has been seen with WNOWAIT: until
// then its pid, and so its process group and session ids, cannot be reused,
// so no signal sent through those ids ever reaches a stranger.
#include "src/util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "src/util/platform.h"

extern char** environ;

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
// The poll loop wakes at least this often to notice the end and time limits.
constexpr int kPollMillis = 100;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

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
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                   WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Reaped elsewhere (SIGCHLD ignored, or a waitpid(-1)): the ids may
      // belong to strangers now, so nothing more is signalled, and the
      // program's outcome is unknown.
      absl::MutexLock lock(&mu_);
      reaped_ = true;
      collected_ = true;
      return absl::InternalError(
          "lost track of the program: its exit status was collected elsewhere");
    }
    if (info.si_pid != pid_) return false;
    // The leader is a zombie that holds its ids; only this thread reaps it.
    if (kill_leftovers_) {
      ::kill(-pid_, SIGKILL);
      KillSessionMembers(pid_);
    }
    absl::MutexLock lock(&mu_);
    do {
      r = ::waitpid(pid_, &wait_status_, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    collected_ = true;
    return true;
  }

  // How the child ended; valid once Collect returned true.
  ExitStatus status() const {
    if (WIFSIGNALED(wait_status_)) return ExitStatus::Signal(WTERMSIG(wait_status_));
    return ExitStatus::Code(WEXITSTATUS(wait_status_));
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

}  // namespace

void InitChildSpawnAttributes(posix_spawnattr_t* attr, short extra_flags) {
  posix_spawnattr_init(attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags;
  // A session leader already leads its own group, and may not setpgid.
  const short new_session = NewSessionSpawnFlag();
  if (new_session == 0 || (extra_flags & new_session) == 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr, flags);
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(attr, &empty_mask);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&default_signals, sig);
  }
  posix_spawnattr_setsigdefault(attr, &default_signals);
}

std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::string>& set,
    const std::vector<std::string>& unset) {
  std::set<std::string> drop(unset.begin(), unset.end());
  for (const auto& [key, value] : set) drop.insert(key);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    absl::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    if (drop.count(key) == 0) env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(absl::StrCat(key, "=", value));
  return env;
}

absl::StatusOr<std::string> FindProgram(absl::string_view name,
                                        const std::string* search_path) {
  if (name.empty()) return absl::InvalidArgumentError("empty program name");
  if (name.find('/') != absl::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return absl::NotFoundError(
        absl::StrCat("program ", path, " not found or not executable"));
  }
  const char* path_env = std::getenv("PATH");
  std::string path_value =
      search_path != nullptr
          ? *search_path
          : (path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin");
  for (absl::string_view dir : absl::StrSplit(path_value, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = absl::StrCat(dir, "/", name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return absl::NotFoundError(
      absl::StrCat("program \"", name, "\" not found on PATH"));
}

namespace {

// The parent's ends of the child's pipes (-1 where there is none) and the
// pipe that wakes the poll loop; all closed on destruction.
struct Pipes {
  int stdin_write = -1;
  int stdout_read = -1;
  int stderr_read = -1;
  int wake[2] = {-1, -1};

  Pipes() = default;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes() {
    for (int* fd : {&stdin_write, &stdout_read, &stderr_read, &wake[0], &wake[1]}) {
      CloseFd(*fd);
    }
  }
};

// Starts `program` with `args` as the options ask, filling `pipes` with the
// parent's ends. INTERNAL when a pipe cannot be made or spawning fails.
absl::StatusOr<pid_t> Spawn(const std::string& program,
                            std::vector<std::string> args,
                            const SubprocessOptions& options, Pipes& pipes) {
  // The child's ends, closed here once it holds its own copies.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_child_ends = absl::MakeCleanup([&] {
    CloseFd(in_pipe[0]);
    CloseFd(out_pipe[1]);
    CloseFd(err_pipe[1]);
  });
  auto make = [](int fds[2], int& parent_end, int parent_index) {
    absl::Status s = MakeCloexecPipe(fds);
    if (s.ok()) parent_end = fds[parent_index];
    return s;
  };
  if (options.stdin_data.has_value()) {
    if (auto s = make(in_pipe, pipes.stdin_write, 1); !s.ok()) return s;
  }
  if (options.stdout_mode == StreamMode::kCapture) {
    if (auto s = make(out_pipe, pipes.stdout_read, 0); !s.ok()) return s;
  }
  if (options.stderr_mode == StreamMode::kCapture) {
    if (auto s = make(err_pipe, pipes.stderr_read, 0); !s.ok()) return s;
  }
  if (auto s = MakeCloexecPipe(pipes.wake); !s.ok()) return s;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto destroy_actions =
      absl::MakeCleanup([&] { posix_spawn_file_actions_destroy(&actions); });
  if (in_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else if (!options.inherit_stdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto wire_output = [&](StreamMode mode, int pipe_write, int target) {
    switch (mode) {
      case StreamMode::kCapture:
        posix_spawn_file_actions_adddup2(&actions, pipe_write, target);
        break;
      case StreamMode::kDiscard:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         O_WRONLY, 0);
        break;
      case StreamMode::kInherit:
        break;
    }
  };
  wire_output(options.stdout_mode, out_pipe[1], 1);
  wire_output(options.stderr_mode, err_pipe[1], 2);
  short extra_flags = 0;
  CloseOtherDescriptorsInChild(&actions, &extra_flags);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  posix_spawnattr_t attr;
  // A session of its own lets the leftovers be found even in process groups
  // the program made (a shell's job control, setpgid).
  if (options.kill_leftovers) extra_flags |= NewSessionSpawnFlag();
  InitChildSpawnAttributes(&attr, extra_flags);
  auto destroy_attr = absl::MakeCleanup([&] { posix_spawnattr_destroy(&attr); });

  std::vector<std::string> env_strings =
      ChildEnvironment(options.env, options.unset_env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                         envp.data());
  if (rc != 0) {
    return absl::InternalError(absl::StrCat("cannot start ", options.argv[0],
                                            ": ", std::strerror(rc)));
  }
  return pid;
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

  // Nothing more is written to the child (it has ended).
  void CloseStdin() { CloseFd(pipes_.stdin_write); }

  // Waits up to `timeout_ms` for the pipes or a wake-up and moves what is
  // ready. Returns true when output was read.
  bool PollOnce(int timeout_ms) {
    std::vector<pollfd> fds;
    fds.push_back({pipes_.wake[0], POLLIN, 0});
    if (pipes_.stdout_read >= 0) fds.push_back({pipes_.stdout_read, POLLIN, 0});
    if (pipes_.stderr_read >= 0) fds.push_back({pipes_.stderr_read, POLLIN, 0});
    if (pipes_.stdin_write >= 0) fds.push_back({pipes_.stdin_write, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return false;
    bool read_output = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == pipes_.wake[0]) {
        DrainWakePipe(p.fd);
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

}  // namespace

absl::StatusOr<SubprocessResult> RunSubprocess(
    const SubprocessOptions& options) {
  if (options.argv.empty()) {
    return absl::InvalidArgumentError("no program given");
  }
  auto child_path = options.env.find("PATH");
  absl::StatusOr<std::string> program = FindProgram(
      options.argv[0],
      child_path != options.env.end() ? &child_path->second : nullptr);
  if (!program.ok()) return program.status();
  std::vector<std::string> args = options.argv;
  if (options.niceness > 0) {
    // `nice` execs the program in place, so pid and process group stay.
    absl::StatusOr<std::string> nice = FindProgram("nice");
    if (nice.ok()) {
      args.insert(args.begin(), {"nice", "-n", absl::StrCat(options.niceness)});
      args[3] = *program;
      program = *nice;
    }
  }

  Pipes pipes;
  absl::StatusOr<pid_t> pid = Spawn(*program, std::move(args), options, pipes);
  if (!pid.ok()) return pid.status();
  Child child(*pid, options.kill_leftovers, pipes.wake[1]);
  ScopedCancelCallback on_cancel(options.cancel, [&child] { child.Terminate(); });

  SubprocessResult result;
  Pump pump(options, pipes, result);
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> ended_at;
  while (true) {
    const bool read_output = pump.PollOnce(kPollMillis);
    const Clock::time_point now = Clock::now();
    if (!ended_at.has_value()) {
      // The time limit starts a kill; a kill that the program ignores for
      // `kill_grace` becomes SIGKILL.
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
      break;
    }
  }
  result.cancelled = child.term_sent() && !result.timed_out;
  result.status = child.status();
  return result;
}

}  // namespace tavrin
