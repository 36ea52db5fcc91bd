// Both back ends run their helper programs and the script through this, so
// output reaches the job's events the same way on either.
#include "src/core/console_output.h"

namespace tavrin::core {

void StreamToConsole(const Console& console, SubprocessOptions& options) {
  options.on_stdout = [&console](absl::string_view chunk) {
    console.Output(OutputStream::kStdout, chunk);
  };
  options.on_stderr = [&console](absl::string_view chunk) {
    console.Output(OutputStream::kStderr, chunk);
  };
  options.max_captured_bytes = 4096;
  options.cancel = console.cancel;
}

}  // namespace tavrin::core
