// Set-up output reader.
#include "src/core/setup_watch.h"

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "src/util/utf8.h"

namespace tavrin::core {
namespace {

// Quoted lines are cut here: a progress bar redrawn with carriage returns
// can make one "line" of megabytes.
constexpr size_t kMaxLineChars = 300;

// The step number in a marker line "tavrin set-up step N of M: ...", or 0.
int MarkerStep(absl::string_view line) {
  if (!absl::ConsumePrefix(&line, kStepMarker)) return 0;
  size_t space = line.find(' ');
  int n = 0;
  // For "3 of 11: update" left after the prefix, the space is at 1, "3" parses to 3 and the rest
  // starts with " of ". A line that misses any of these counts as ordinary output.
  if (space == absl::string_view::npos ||
      !absl::SimpleAtoi(line.substr(0, space), &n) ||
      !absl::StartsWith(line.substr(space), " of ")) {
    return 0;
  }
  return n;
}

}  // namespace

SetupWatch::SetupWatch(JobEvents& inner, std::vector<SetupStep> steps)
    : inner_(inner), steps_(std::move(steps)) {}

void SetupWatch::Output(Phase phase, OutputStream stream, absl::string_view chunk) {
  inner_.Output(phase, stream, chunk);
  Observe(stream, chunk);
}

void SetupWatch::Observe(OutputStream stream, absl::string_view chunk) {
  // Text is held per stream until its newline arrives, so interleaved chunks do not mix. After
  // "ab" and then "c\nd", the line "abc" is handed on and "d" waits.
  std::string& partial = Partial(stream);
  for (size_t start = 0; start < chunk.size();) {
    size_t end = chunk.find('\n', start);
    if (end == absl::string_view::npos) {
      absl::StrAppend(&partial, chunk.substr(start));
      // Bounds what is held for output that sends no newline: past 4 * 300 = 1200 bytes only the
      // start is kept.
      if (partial.size() > 4 * kMaxLineChars) {
        partial.resize(CutUTF8(partial, 4 * kMaxLineChars).size());
      }
      return;
    }
    absl::StrAppend(&partial, chunk.substr(start, end - start));
    AddLine(std::move(partial), stream);
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // line is collected.
    partial.clear();
    start = end + 1;
  }
}

void SetupWatch::AddLine(std::string line, OutputStream stream) {
  // A progress bar's last redraw is what a reader sees.
  if (size_t cr = line.rfind('\r', line.size() > 0 ? line.size() - 1 : 0);
      cr != std::string::npos && cr + 1 < line.size()) {
    // "10%\r20%" becomes "20%".
    line.erase(0, cr + 1);
  }
  if (stream == OutputStream::kStdout) {
    if (int step = MarkerStep(line); step > 0) {
      current_ = step;
      // The tail starts afresh at a marker, so an error does not quote lines collected under
      // earlier steps.
      tail_.clear();
      return;
    }
  }
  if (line.size() > kMaxLineChars) {
    line.resize(CutUTF8(line, kMaxLineChars).size());
    line += "...";
  }
  tail_.push_back(std::move(line));
  if (tail_.size() > kQuotedLines) tail_.pop_front();
}

absl::Status SetupWatch::Outcome(const ExitStatus& exit) {
  // A last line without a newline is still waiting here and may hold the reason for the failure.
  // Standard error goes second, so its remainder ends up last in the tail.
  for (OutputStream stream : {OutputStream::kStdout, OutputStream::kStderr}) {
    if (std::string& partial = Partial(stream); !partial.empty()) {
      AddLine(std::move(partial), stream);
      partial.clear();
    }
  }
  if (exit.ok()) return absl::OkStatus();
  std::string what;
  std::string hint;
  // The number was read from output, so it is checked against the list before it is used as an
  // index. Steps count from 1: step 3 is steps_[2].
  if (current_ >= 1 && current_ <= static_cast<int>(steps_.size())) {
    const SetupStep& step = steps_[current_ - 1];
    what = absl::StrCat("step ", current_, " of ", steps_.size(), " (", step.name,
                        ": `", step.command, "`) failed with ", exit.ToString());
    hint = step.hint;
  } else {
    what = absl::StrCat("the set-up script failed before its first step, with ",
                        exit.ToString());
  }
  std::string message = what;
  if (!hint.empty()) absl::StrAppend(&message, "; ", hint);
  // Trailing blank lines are dropped first, so output made only of them is reported as nothing
  // printed.
  while (!tail_.empty() && absl::StripAsciiWhitespace(tail_.back()).empty()) {
    tail_.pop_back();
  }
  if (tail_.empty()) {
    absl::StrAppend(&message, "; it printed nothing");
  } else {
    absl::StrAppend(&message, "; its last lines of output:\n    ",
                    absl::StrJoin(tail_, "\n    "));
  }
  absl::StrAppend(&message, "\nThe script was not run.");
  return absl::FailedPreconditionError(message);
}

}  // namespace tavrin::core
