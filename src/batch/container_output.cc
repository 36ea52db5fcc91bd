// Marker lines: "tavrin-MARK script starts", "tavrin-MARK script ended:
// exit N" (or "signal N"), "tavrin-MARK set-up failed: step N status S",
// "tavrin-MARK done".
#include "src/batch/container_output.h"

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::batch {

// Has to build the same "tavrin-", mark and space as the constructor's prefix_, or Take would pass
// the line through as ordinary output.
std::string MarkerLine(absl::string_view mark, absl::string_view what) {
  return absl::StrCat("tavrin-", mark, " ", what);
}

ContainerOutput::ContainerOutput(std::string mark)
    : prefix_(absl::StrCat("tavrin-", mark, " ")) {}

std::optional<ContainerOutput::Line> ContainerOutput::Take(absl::string_view message) {
  // A view that can be cut at the front, so `message` stays whole for a line that is passed on.
  absl::string_view rest = message;
  // An empty nonce would make every "tavrin- " line a marker.
  if (prefix_.size() > 8 && absl::ConsumePrefix(&rest, prefix_)) {
    // TakeMarker compares whole strings, so "done" followed by a carriage return would match
    // nothing if it were left on.
    TakeMarker(absl::StripTrailingAsciiWhitespace(rest));
    return std::nullopt;
  }
  core::Phase phase = core::Phase::kSettingUp;
  if (stage_ == Stage::kRunning) phase = core::Phase::kRunning;
  if (stage_ == Stage::kAfter || stage_ == Stage::kDone) phase = core::Phase::kDownloading;
  return Line{phase, absl::StrCat(message, "\n")};
}

void ContainerOutput::TakeMarker(absl::string_view what) {
  int a = 0;
  int b = 0;
  if (what == "script starts") {
    script_started_ = true;
    // The stage only moves forward: a "script starts" repeated after the end sets the flag again
    // but cannot bring kRunning back.
    if (stage_ == Stage::kSettingUp) stage_ = Stage::kRunning;
  } else if (absl::ConsumePrefix(&what, "script ended: ")) {
    // ConsumePrefix leaves `what` alone when it does not match, so "exit 0" reaches the second
    // test uncut. An unreadable number leaves script_exit_ as it was, yet the stage still moves
    // on.
    if (absl::ConsumePrefix(&what, "signal ") && absl::SimpleAtoi(what, &a)) {
      script_exit_ = ExitStatus::Signal(a);
    } else if (absl::ConsumePrefix(&what, "exit ") && absl::SimpleAtoi(what, &a)) {
      script_exit_ = ExitStatus::Code(a);
    }
    if (stage_ != Stage::kDone) stage_ = Stage::kAfter;
  } else if (absl::ConsumePrefix(&what, "set-up failed: step ")) {
    // "2 status 1" splits into "2" and "1". Without " status " the second part is empty,
    // SimpleAtoi fails and nothing is recorded.
    std::pair<absl::string_view, absl::string_view> parts = absl::StrSplit(what, " status ");
    if (absl::SimpleAtoi(parts.first, &a) && absl::SimpleAtoi(parts.second, &b)) {
      setup_failure_ = SetupFailure{a, b};
    }
  } else if (what == "done") {
    stage_ = Stage::kDone;
  }
}

}  // namespace tavrin::batch
