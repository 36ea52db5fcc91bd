// Starting a child process: the one place that turns a program, its
// arguments, environment, working directory and standard streams into a
// posix_spawn call. RunSubprocess (which waits) and the tests' background
// processes (which do not) both start their children here.
#ifndef TAVRIN_UTIL_SPAWN_H_
#define TAVRIN_UTIL_SPAWN_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/util/exit_status.h"

namespace tavrin {

// Where one of the child's standard descriptors (0, 1 or 2) comes from.
struct ChildStream {
  enum class Kind { kInherit, kNullDevice, kDescriptor };

  // This process's own descriptor.
  static ChildStream Inherit() { return {Kind::kInherit, -1}; }
  // /dev/null, opened for reading (stdin) or writing (stdout, stderr).
  static ChildStream NullDevice() { return {Kind::kNullDevice, -1}; }
  // `fd` of this process, duplicated into place in the child.
  static ChildStream Descriptor(int fd) { return {Kind::kDescriptor, fd}; }

  Kind kind = Kind::kInherit;
  int fd = -1;
};

struct SpawnRequest {
  // Full path of the program (see FindProgram).
  std::string program;
  // The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  // Variables set (or replaced) in, and removed from, this process's
  // environment to make the child's.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  // Working directory of the child; empty keeps ours.
  std::string cwd;
  ChildStream stdin_stream = ChildStream::NullDevice();
  ChildStream stdout_stream = ChildStream::Inherit();
  ChildStream stderr_stream = ChildStream::Inherit();
  // A session of its own instead of just a process group of its own.
  bool new_session = false;
};

// Starts the program as the leader of a new process group (a new session
// when asked and the system can), with no blocked signals, default handlers
// for the signals this process handles or ignores, and no descriptors but
// 0-2. Returns its pid; the caller must reap it. INVALID_ARGUMENT for an
// empty argv; INTERNAL "cannot start ARGV0: cause" when spawning fails.
absl::StatusOr<pid_t> SpawnChild(const SpawnRequest& request);

// How a child of this process stands, looked at without reaping it.
struct ChildState {
  enum class Kind {
    kRunning,
    // Ended but not reaped: a zombie that keeps its pid, and so its process
    // group and session ids, until the caller reaps it.
    kEnded,
    // Reaped elsewhere (SIGCHLD ignored, or a waitpid(-1)): its ids may
    // belong to strangers now, so nothing may be signalled through them.
    kLost,
  };
  Kind kind = Kind::kRunning;
  ExitStatus status;  // how it ended, for kEnded
};

// Looks at child `pid` with waitid(WNOWAIT): never blocks, never reaps.
ChildState PeekChild(pid_t pid);

// This process's environment as "KEY=VALUE" entries, without the variables
// in `unset` and with those in `set` set or replaced.
std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::string>& set,
    const std::vector<std::string>& unset);

// Looks `name` up on `search_path` (this process's PATH when null), or checks
// it directly when it contains "/"; returns the full path or NOT_FOUND
// naming the program.
absl::StatusOr<std::string> FindProgram(absl::string_view name,
                                        const std::string* search_path = nullptr);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_SPAWN_H_
