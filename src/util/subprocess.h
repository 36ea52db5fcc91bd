// Starting external programs: always by argument vector (never through a
// shell), always waited for, with their exit status reported. Output can be
// captured, streamed chunk by chunk to a callback, inherited or discarded, and
// a CancelToken can stop the program (its whole process group) mid-flight.
#ifndef TAVRIN_UTIL_SUBPROCESS_H_
#define TAVRIN_UTIL_SUBPROCESS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/util/cancel.h"
#include "src/util/exit_status.h"
#include "src/util/spawn.h"

namespace tavrin {

enum class StreamMode {
  kCapture,  // read through a pipe: kept (tail only) and passed to callbacks
  kInherit,  // the calling process's own stream
  kDiscard,  // /dev/null
};

struct SubprocessOptions {
  // argv[0] is looked up on PATH when it contains no "/".
  std::vector<std::string> argv;
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;

  // Standard input: /dev/null unless `stdin_data` is set (written through a
  // pipe) or `inherit_stdin` is true.
  std::optional<std::string> stdin_data;
  bool inherit_stdin = false;

  StreamMode stdout_mode = StreamMode::kCapture;
  StreamMode stderr_mode = StreamMode::kCapture;
  // Called with each chunk as it is read (kCapture only), on the calling
  // thread.
  std::function<void(absl::string_view)> on_stdout;
  std::function<void(absl::string_view)> on_stderr;
  // At most this many trailing bytes of each captured stream are kept.
  size_t max_captured_bytes = 1 << 20;

  // Raises the child's nice value by this much (through the `nice`
  // program, so everything it starts inherits it). 0 leaves it as is.
  int niceness = 0;

  // When the token is cancelled the process group gets SIGTERM, then SIGKILL
  // after `kill_grace`.
  CancelToken* cancel = nullptr;
  std::chrono::milliseconds kill_grace{2000};
  // Same treatment when the program runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;

  // Starts the program in a session of its own and, once it has ended
  // (whether by itself, cancelled or timed out), kills with SIGKILL whatever
  // it left running in its process group and, on Linux, in its session. For
  // programs whose background processes must not outlive them, such as a
  // job's script. Off for ssh, whose control master is meant to stay.
  bool kill_leftovers = false;
};

struct SubprocessResult {
  ExitStatus status;
  std::string stdout_data;  // captured tail
  std::string stderr_data;  // captured tail
  bool cancelled = false;   // stopped because the token was cancelled
  bool timed_out = false;   // stopped because `timeout` passed
};

// Runs the program to its end. argv[0] is looked up on the child's PATH
// (options.env["PATH"] when set, else this process's). Once the program has
// ended, output still in flight is read for a short bounded time (about a
// second at most), so a descendant that keeps the pipes open cannot hold the
// caller. Returns NOT_FOUND when the program cannot be found,
// INVALID_ARGUMENT for an empty argv, INTERNAL when it cannot be started;
// otherwise the result, whatever the program's own exit status.
absl::StatusOr<SubprocessResult> RunSubprocess(const SubprocessOptions& options);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_SUBPROCESS_H_
