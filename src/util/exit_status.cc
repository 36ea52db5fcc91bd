// Text forms of an exit status.
#include "src/util/exit_status.h"

#include <sys/wait.h>

#include <cstring>

#include "absl/strings/str_cat.h"

namespace tavrin {

std::string ExitStatus::ToString() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    return absl::StrCat("signal ", signal, " (", name ? name : "?", ")");
  }
  return absl::StrCat("exit code ", exit_code);
}

ExitStatus ExitStatus::FromWaitStatus(int wait_status) {
  if (WIFSIGNALED(wait_status)) return Signal(WTERMSIG(wait_status));
  return Code(WEXITSTATUS(wait_status));
}

}  // namespace tavrin
