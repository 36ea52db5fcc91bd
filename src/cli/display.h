// How `tavrin run` shows a job: each phase with its elapsed time (a spinner
// on a terminal, plain lines otherwise) on standard error, and the job's own
// output, live, on standard output and standard error.
#ifndef TAVRIN_CLI_DISPLAY_H_
#define TAVRIN_CLI_DISPLAY_H_

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace tavrin::cli {

class Display {
 public:
  // `fancy`: draw a spinner (standard error is a terminal). `verbose`: also
  // show the daemon's progress texts and the node set-up output.
  Display(bool fancy, bool verbose);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // A phase begins (spinner or a "phase..." line) or ends (a line with its
  // elapsed time, marked failed when `error` is not empty).
  void PhaseStarted(absl::string_view phase);
  void PhaseEnded(absl::string_view phase, absl::string_view error);
  // The job's output; `setup` output is only shown when verbose.
  void Output(bool is_stderr, absl::string_view data, bool setup);
  void Progress(absl::string_view text);
  // A line prefixed with "tavrin: " on standard error, its control
  // characters shown escaped.
  void Note(absl::string_view text);
  // Shows `text` as the status line, for a job array's summary: the
  // spinner's, with the time since the first status, on a terminal;
  // nothing otherwise (the caller prints its own lines there).
  void Status(absl::string_view text);
  // Stops the spinner and clears its line.
  void Stop();

 private:
  void SpinLoop() ABSL_LOCKS_EXCLUDED(mu_);
  void ClearSpinnerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DrawSpinnerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const bool fancy_;
  const bool verbose_;
  absl::Mutex mu_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::string phase_ ABSL_GUARDED_BY(mu_);  // empty when no phase is shown
  std::chrono::steady_clock::time_point phase_start_ ABSL_GUARDED_BY(mu_);
  bool spinner_drawn_ ABSL_GUARDED_BY(mu_) = false;
  // Standard output is a terminal (else the job's output there goes to a
  // file or pipe and never moves the terminal's cursor).
  const bool stdout_tty_;
  // Output on the terminal ended mid-line; the spinner must not overwrite it
  // and a status line must start on a line of its own.
  bool mid_line_ ABSL_GUARDED_BY(mu_) = false;
  int frame_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread spinner_;
};

// "3.2s", "1m04s", "2h03m".
std::string FormatElapsed(std::chrono::milliseconds elapsed);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_DISPLAY_H_
