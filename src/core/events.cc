// Event sinks that every front end shares: the stdio printer and the tee.
#include "src/core/events.h"


#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "src/util/async_output.h"
#include "src/util/log.h"

namespace tavrin::core {
namespace {

// One lock for all StdioEvents so concurrent jobs never tear a write.
absl::Mutex& StdioMutex() {
  // Never destroyed: jobs may still print while the process exits.
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

}  // namespace

absl::string_view NodeEnderName(NodeEnder ender) {
  switch (ender) {
    case NodeEnder::kNone:
      return "";
    case NodeEnder::kTimeLimitGuard:
      return "time-limit guard";
    case NodeEnder::kIdleGuard:
      return "idle guard";
    case NodeEnder::kNodeItself:
      return "node's own shutdown";
  }
  return "";
}

std::optional<Phase> ParsePhase(absl::string_view name) {
  for (Phase phase : {Phase::kLaunching, Phase::kWaiting, Phase::kSettingUp, Phase::kUploading,
                      Phase::kRunning, Phase::kDownloading, Phase::kTerminating, Phase::kDone}) {
    if (PhaseName(phase) == name) return phase;
  }
  return std::nullopt;
}

absl::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kLaunching:
      return "launching";
    case Phase::kWaiting:
      return "waiting";
    case Phase::kSettingUp:
      return "setting up";
    case Phase::kUploading:
      return "uploading";
    case Phase::kRunning:
      return "running";
    case Phase::kDownloading:
      return "downloading";
    case Phase::kTerminating:
      return "terminating";
    case Phase::kDone:
      return "done";
  }
  return "unknown";
}

absl::string_view PhaseLabel(Phase phase) {
  switch (phase) {
    case Phase::kWaiting:
      return "waiting for the node";
    case Phase::kDownloading:
      return "downloading results";
    default:
      return PhaseName(phase);
  }
}

StdioEvents::StdioEvents() : StdioEvents(nullptr, nullptr) {}

StdioEvents::StdioEvents(std::ostream* out, std::ostream* err)
    : out_(out), err_(err) {}

void StdioEvents::Progress(absl::string_view text) {
  if (out_ == nullptr) return AsyncStdout().Write(text);
  absl::MutexLock lock(&StdioMutex());
  *out_ << text << std::flush;
}

void StdioEvents::Output(Phase /*phase*/, OutputStream stream,
                         absl::string_view chunk) {
  if (out_ == nullptr) {
    return (stream == OutputStream::kStdout ? AsyncStdout() : AsyncStderr()).Write(chunk);
  }
  absl::MutexLock lock(&StdioMutex());
  std::ostream& os = stream == OutputStream::kStdout ? *out_ : *err_;
  os << chunk << std::flush;
}

void StdioEvents::Warning(absl::string_view message) {
  LogLine(message);
}

void StdioEvents::Notice(absl::string_view text) {
  Progress(absl::StrCat(text, "\n"));
}

TeeEvents::TeeEvents(std::vector<JobEvents*> sinks) : sinks_(std::move(sinks)) {}

void TeeEvents::Queued(int ahead, int max_jobs) {
  for (JobEvents* s : sinks_) s->Queued(ahead, max_jobs);
}
void TeeEvents::PhaseStarted(Phase phase) {
  for (JobEvents* s : sinks_) s->PhaseStarted(phase);
}
void TeeEvents::PhaseEnded(Phase phase, const absl::Status& status) {
  for (JobEvents* s : sinks_) s->PhaseEnded(phase, status);
}
void TeeEvents::NodeLaunched(absl::string_view instance_id) {
  for (JobEvents* s : sinks_) s->NodeLaunched(instance_id);
}
void TeeEvents::Progress(absl::string_view text) {
  for (JobEvents* s : sinks_) s->Progress(text);
}
void TeeEvents::Output(Phase phase, OutputStream stream,
                       absl::string_view chunk) {
  for (JobEvents* s : sinks_) s->Output(phase, stream, chunk);
}
void TeeEvents::Warning(absl::string_view message) {
  for (JobEvents* s : sinks_) s->Warning(message);
}
void TeeEvents::Notice(absl::string_view text) {
  for (JobEvents* s : sinks_) s->Notice(text);
}
void TeeEvents::AttemptStarted(int number, int most, absl::string_view cause,
                               absl::string_view previous_end) {
  for (JobEvents* s : sinks_) s->AttemptStarted(number, most, cause, previous_end);
}
void TeeEvents::Finished(const JobResult& result) {
  for (JobEvents* s : sinks_) s->Finished(result);
}

}  // namespace tavrin::core
