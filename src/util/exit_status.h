// How a program (local or remote) ended: an exit code or a signal.
#ifndef TAVRIN_UTIL_EXIT_STATUS_H_
#define TAVRIN_UTIL_EXIT_STATUS_H_

#include <string>

namespace tavrin {

struct ExitStatus {
  int exit_code = 0;  // valid when signal == 0
  int signal = 0;     // non-zero when a signal ended the program

  bool ok() const { return signal == 0 && exit_code == 0; }
  // The status as a shell reports it: the exit code, or 128 + the signal.
  int ShellCode() const { return signal != 0 ? 128 + signal : exit_code; }
  // "exit code 3" or "signal 9 (Killed)".
  std::string ToString() const;

  static ExitStatus Code(int code) { return ExitStatus{code, 0}; }
  static ExitStatus Signal(int sig) { return ExitStatus{0, sig}; }
  // From a status filled in by waitpid().
  static ExitStatus FromWaitStatus(int wait_status);
  bool operator==(const ExitStatus&) const = default;
};

}  // namespace tavrin

#endif  // TAVRIN_UTIL_EXIT_STATUS_H_
