// Terminal display for `tavrin run`. All writes go through one mutex so the
// spinner never tears a line of the job's output.
#include "src/cli/display.h"

#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/util/utf8.h"

namespace tavrin::cli {
namespace {

constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                   "⠴", "⠦", "⠧", "⠇", "⠏"};

void WriteAll(int fd, absl::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatElapsed(std::chrono::milliseconds elapsed) {
  int64_t ms = elapsed.count();
  if (ms < 60'000) return absl::StrFormat("%.1fs", ms / 1000.0);
  int64_t s = ms / 1000;
  if (s < 3600) return absl::StrFormat("%dm%02ds", s / 60, s % 60);
  return absl::StrFormat("%dh%02dm", s / 3600, (s % 3600) / 60);
}

Display::Display(bool fancy, bool verbose)
    : fancy_(fancy),
      verbose_(verbose),
      stdout_tty_(::isatty(STDOUT_FILENO) == 1) {
  if (fancy_) spinner_ = std::thread([this] { SpinLoop(); });
}

Display::~Display() { Stop(); }

void Display::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stop_) return;
    stop_ = true;
    ClearSpinnerLocked();
  }
  if (spinner_.joinable()) spinner_.join();
}

void Display::SpinLoop() {
  absl::MutexLock lock(&mu_);
  while (!stop_) {
    mu_.AwaitWithTimeout(absl::Condition(&stop_), absl::Milliseconds(100));
    if (stop_) break;
    ++frame_;
    DrawSpinnerLocked();
  }
}

void Display::ClearSpinnerLocked() {
  if (spinner_drawn_) {
    WriteAll(STDERR_FILENO, "\r\033[K");
    spinner_drawn_ = false;
  }
}

void Display::DrawSpinnerLocked() {
  // While the script runs its own output is the progress; no spinner then.
  if (!fancy_ || phase_.empty() || mid_line_ || phase_ == "running") return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - phase_start_);
  WriteAll(STDERR_FILENO,
           absl::StrCat("\r\033[K", kFrames[frame_ % 10], " ", phase_, " ",
                        FormatElapsed(elapsed)));
  spinner_drawn_ = true;
}

void Display::PhaseStarted(absl::string_view phase) {
  absl::MutexLock lock(&mu_);
  phase_ = std::string(phase);
  phase_start_ = std::chrono::steady_clock::now();
  if (fancy_) {
    if (phase_ == "running") {
      ClearSpinnerLocked();
      WriteAll(STDERR_FILENO, "▶ running\n");
    } else {
      DrawSpinnerLocked();
    }
  } else {
    WriteAll(STDERR_FILENO, absl::StrCat("tavrin: ", phase, "...\n"));
  }
}

void Display::PhaseEnded(absl::string_view phase, absl::string_view error) {
  absl::MutexLock lock(&mu_);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - phase_start_);
  ClearSpinnerLocked();
  // On a terminal the status line must start on a line of its own. The
  // line break goes to standard error (the terminal) so that output the
  // user redirected to a file stays exactly as the job wrote it.
  if (mid_line_ && fancy_) WriteAll(STDERR_FILENO, "\n");
  mid_line_ = false;
  // The cause of a failure is printed once, with the job's final error.
  std::string line;
  if (fancy_) {
    line = absl::StrCat(error.empty() ? "✓ " : "✗ ", phase, " ",
                        FormatElapsed(elapsed), "\n");
  } else {
    line = absl::StrCat("tavrin: ", phase, error.empty() ? " done in " : " failed after ",
                        FormatElapsed(elapsed), "\n");
  }
  WriteAll(STDERR_FILENO, line);
  phase_.clear();
}

void Display::Status(absl::string_view text) {
  absl::MutexLock lock(&mu_);
  if (phase_.empty()) phase_start_ = std::chrono::steady_clock::now();
  phase_ = std::string(text);
  DrawSpinnerLocked();
}

void Display::Output(bool is_stderr, absl::string_view data, bool setup) {
  if (setup && !verbose_) return;
  absl::MutexLock lock(&mu_);
  ClearSpinnerLocked();
  WriteAll(is_stderr ? STDERR_FILENO : STDOUT_FILENO, data);
  if (!data.empty() && (is_stderr || stdout_tty_)) {
    mid_line_ = data.back() != '\n';
  }
}

void Display::Progress(absl::string_view text) {
  if (!verbose_) return;
  absl::MutexLock lock(&mu_);
  ClearSpinnerLocked();
  WriteAll(STDERR_FILENO, text);
  if (!text.empty()) mid_line_ = text.back() != '\n';
}

void Display::Note(absl::string_view text) {
  absl::MutexLock lock(&mu_);
  ClearSpinnerLocked();
  if (mid_line_ && fancy_) WriteAll(STDERR_FILENO, "\n");
  mid_line_ = false;
  // Notes carry the daemon's warnings, which may quote the node.
  WriteAll(STDERR_FILENO, absl::StrCat("tavrin: ", EscapeControls(text), "\n"));
}

}  // namespace tavrin::cli
