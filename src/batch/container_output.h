// The container's output as CloudWatch Logs gives it back (one event a
// line, stdout and stderr merged), told apart by the marker lines
// container_main.py prints: the set-up's output until "script starts", the
// script's own until "script ended", then what the container printed while
// putting the results back. Marker lines carry the job's nonce, which
// neither the packages being installed nor the script are told, so nothing
// they print is taken for one.
#ifndef TAVRIN_BATCH_CONTAINER_OUTPUT_H_
#define TAVRIN_BATCH_CONTAINER_OUTPUT_H_

#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "src/core/events.h"
#include "src/util/exit_status.h"

namespace tavrin::batch {

// A step of the set-up that failed, as the container reported it.
struct SetupFailure {
  int step = 0;
  int status = 0;
};

class ContainerOutput {
 public:
  // `mark` is the job's nonce (TAVRIN_MARK in the container).
  explicit ContainerOutput(std::string mark);

  struct Line {
    core::Phase phase;  // kSettingUp, kRunning or kDownloading
    std::string text;   // the line, with its line break
  };
  // Takes one log event. Returns the line to pass on, or nullopt for a
  // marker line (which is taken in instead).
  std::optional<Line> Take(absl::string_view message);

  // Where the output has got to.
  bool script_started() const { return script_started_; }
  bool script_ended() const { return stage_ == Stage::kAfter || stage_ == Stage::kDone; }
  // The container printed its last line: nothing more will come.
  bool done() const { return stage_ == Stage::kDone; }
  // How the script ended, when the container said so.
  const std::optional<ExitStatus>& script_exit() const { return script_exit_; }
  const std::optional<SetupFailure>& setup_failure() const { return setup_failure_; }

 private:
  enum class Stage { kSettingUp, kRunning, kAfter, kDone };
  // Takes the text after the marker prefix.
  void TakeMarker(absl::string_view what);

  const std::string prefix_;  // "tavrin-MARK "
  Stage stage_ = Stage::kSettingUp;
  bool script_started_ = false;
  std::optional<ExitStatus> script_exit_;
  std::optional<SetupFailure> setup_failure_;
};

// The marker line that starts with `what` for the nonce `mark`, as the
// container prints it (for tests and the stand-in's fixtures).
std::string MarkerLine(absl::string_view mark, absl::string_view what);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_CONTAINER_OUTPUT_H_
