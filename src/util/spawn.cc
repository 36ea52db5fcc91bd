// posix_spawn rather than fork+exec: nothing runs in the child between the
// two, so a multi-threaded parent (the daemon) cannot deadlock a child on a
// lock another thread held at the fork.
#include "src/util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "src/util/platform.h"

extern char** environ;

namespace tavrin {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

void AddStreamAction(posix_spawn_file_actions_t* actions,
                     const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::kInherit:
      break;
    case ChildStream::Kind::kNullDevice:
      posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case ChildStream::Kind::kDescriptor:
      posix_spawn_file_actions_adddup2(actions, stream.fd, target);
      break;
  }
}

// The child leads a new process group, so a kill reaches everything it
// starts, and begins with no blocked signals and default handlers for the
// signals this process blocks or ignores (the daemon ignores SIGPIPE and
// takes SIGINT/SIGTERM/SIGHUP on a thread of its own).
void InitAttributes(posix_spawnattr_t* attr, short extra_flags) {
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

// Pointers into `strings`, null-terminated, as exec wants them.
std::vector<char*> PointerVector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

absl::StatusOr<pid_t> SpawnChild(const SpawnRequest& request) {
  if (request.argv.empty()) {
    return absl::InvalidArgumentError("no program given");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto destroy_actions =
      absl::MakeCleanup([&] { posix_spawn_file_actions_destroy(&actions); });
  AddStreamAction(&actions, request.stdin_stream, 0);
  AddStreamAction(&actions, request.stdout_stream, 1);
  AddStreamAction(&actions, request.stderr_stream, 2);
  // Descriptors of ours (a job's pipes, a test's sockets) must not reach
  // long-lived children such as ssh's control master, or a reader would
  // wait on a pipe the child holds open.
  short flags = 0;
  CloseOtherDescriptorsInChild(&actions, &flags);
  if (!request.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
  }
  if (request.new_session) flags |= NewSessionSpawnFlag();

  posix_spawnattr_t attr;
  InitAttributes(&attr, flags);
  auto destroy_attr = absl::MakeCleanup([&] { posix_spawnattr_destroy(&attr); });

  std::vector<std::string> env = ChildEnvironment(request.env, request.unset_env);
  std::vector<std::string> args = request.argv;
  std::vector<char*> envp = PointerVector(env);
  std::vector<char*> argv = PointerVector(args);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr,
                               argv.data(), envp.data());
  if (rc != 0) {
    return absl::InternalError(absl::StrCat("cannot start ", request.argv[0],
                                            ": ", std::strerror(rc)));
  }
  return pid;
}

ChildState PeekChild(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return {ChildState::Kind::kLost, {}};
  if (info.si_pid != pid) return {ChildState::Kind::kRunning, {}};
  return {ChildState::Kind::kEnded, info.si_code == CLD_EXITED
                                        ? ExitStatus::Code(info.si_status)
                                        : ExitStatus::Signal(info.si_status)};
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

}  // namespace tavrin
