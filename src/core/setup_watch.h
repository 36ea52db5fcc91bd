// Follows a set-up script's output on its way to the job's events: which
// step is running (from the marker lines the script prints before each step)
// and the last lines that step printed, so a failed set-up can be reported
// as "this step failed, and this is what it said".
#ifndef TAVRIN_CORE_SETUP_WATCH_H_
#define TAVRIN_CORE_SETUP_WATCH_H_

#include <deque>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "src/core/events.h"
#include "src/core/setup.h"
#include "src/util/exit_status.h"

namespace tavrin::core {

// At most this many of a failed step's last output lines are quoted.
inline constexpr size_t kQuotedLines = 12;

// A JobEvents that forwards every event to `inner` unchanged and reads the
// output passing through. Not thread-safe: one runner call feeds it.
class SetupWatch : public JobEvents {
 public:
  SetupWatch(JobEvents& inner, std::vector<SetupStep> steps);

  void Queued(int ahead, int max_jobs) override { inner_.Queued(ahead, max_jobs); }
  void PhaseStarted(Phase phase) override { inner_.PhaseStarted(phase); }
  void PhaseEnded(Phase phase, const absl::Status& status) override {
    inner_.PhaseEnded(phase, status);
  }
  void NodeLaunched(absl::string_view id) override { inner_.NodeLaunched(id); }
  void Progress(absl::string_view text) override { inner_.Progress(text); }
  void Output(Phase phase, OutputStream stream, absl::string_view chunk) override;
  void Warning(absl::string_view message) override { inner_.Warning(message); }
  void Finished(const JobResult& result) override { inner_.Finished(result); }

  // Reads output that did not come through Output (e.g. read back from a
  // file), without forwarding it.
  void Observe(OutputStream stream, absl::string_view chunk);

  // The 1-based number of the step whose marker was seen last; 0 before the
  // first.
  int current_step() const { return current_; }

  // How the set-up ended, as the job's error: OK for a zero status;
  // otherwise FAILED_PRECONDITION naming the step that was running (its
  // number, name and command), its status, the step's hint, and the last
  // lines it printed.
  absl::Status Outcome(const ExitStatus& exit);

 private:
  // Takes one finished line; only standard output carries step markers.
  void AddLine(std::string line, OutputStream stream);
  // The unfinished line of `stream`.
  std::string& Partial(OutputStream stream) {
    return partial_[stream == OutputStream::kStdout ? 0 : 1];
  }

  JobEvents& inner_;
  std::vector<SetupStep> steps_;
  int current_ = 0;
  std::string partial_[2];  // an unfinished line per stream
  std::deque<std::string> tail_;  // the current step's last lines
};

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_SETUP_WATCH_H_
