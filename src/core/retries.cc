// Retry rules. Only ends that say nothing about the script's own work
// (a node taken away) are retried by default; exit codes only when named.
#include "src/core/retries.h"

#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::core {

// The order is fixed, not the one the user typed: the two node losses first, then the codes
// ascending, as std::set keeps them. "exit-code=3,node-lost" therefore comes back as
// "node-lost,exit-code=3".
std::string Retries::Describe() const {
  std::vector<std::string> items;
  if (spot_reclaim) items.push_back("spot-reclaim");
  if (node_lost) items.push_back("node-lost");
  for (int code : exit_codes) items.push_back(absl::StrCat("exit-code=", code));
  return absl::StrJoin(items, ",");
}

absl::StatusOr<Retries> ParseRetries(int count, absl::string_view retry_on) {
  Retries retries;
  if (count < 0 || count > kMaxRetries) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid --retries ", count, ": give a number from 0 to ", kMaxRetries));
  }
  retries.max = count;
  // A list of blanks alone counts as no list, so it takes the defaults instead of failing as an
  // empty item.
  const bool listed = !absl::StripAsciiWhitespace(retry_on).empty();
  if (listed && count == 0) {
    return absl::InvalidArgumentError(
        "--retry-on needs --retries N: without it the job runs once");
  }
  if (!listed) {
    // With a count of 0 both stay false, so Describe gives an empty string and RetryCause finds
    // nothing to retry.
    retries.spot_reclaim = retries.node_lost = count > 0;
    return retries;
  }
  // Holds the trimmed texts, so "node-lost, node-lost" is caught as a repeat despite the blank.
  std::set<std::string> seen;
  for (absl::string_view raw : absl::StrSplit(retry_on, ',')) {
    const std::string item(absl::StripAsciiWhitespace(raw));
    // The item is escaped because it is the user's raw text and may hold control characters that
    // would garble the message.
    auto invalid = [&item](absl::string_view why) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid --retry-on item \"", absl::CHexEscape(item), "\": ", why,
          "; use spot-reclaim, node-lost or exit-code=K, comma-separated"));
    };
    if (!seen.insert(item).second) return invalid("it is given twice");
    int code = 0;
    // ConsumePrefix moves this view past "exit-code=", leaving the number. SimpleAtoi must succeed
    // before front() is called, since that proves the view is not empty. The digit check then
    // refuses a sign or a leading blank, which SimpleAtoi alone would accept, as in
    // "exit-code=+3".
    absl::string_view rest = item;
    if (item == "spot-reclaim") {
      retries.spot_reclaim = true;
    } else if (item == "node-lost") {
      retries.node_lost = true;
    } else if (absl::ConsumePrefix(&rest, "exit-code=") && absl::SimpleAtoi(rest, &code) &&
               absl::ascii_isdigit(static_cast<unsigned char>(rest.front()))) {
      // 0 is left out because it is a script's success, and a shell reports no code above 255.
      if (code < 1 || code > 255) return invalid("an exit code from 1 to 255 is needed");
      retries.exit_codes.insert(code);
    } else {
      return invalid("not something tavrin retries on");
    }
  }
  return retries;
}

std::optional<std::string> RetryCause(const JobResult& result, const Retries& retries) {
  // Never another node while one may still run.
  if (result.node_left) return std::nullopt;
  // A loss the job did not list does not end the search here; it falls through to the exit code
  // test, which needs an OK status.
  if (result.node_loss == NodeLoss::kSpotReclaim && retries.spot_reclaim) {
    return std::string(NodeLossName(result.node_loss));
  }
  if (result.node_loss == NodeLoss::kNodeLost && retries.node_lost) {
    return std::string(NodeLossName(result.node_loss));
  }
  // Only a script that ran to its end, on a node that was then terminated.
  if (result.status.ok() && result.script_ran &&
      retries.exit_codes.contains(result.exit.ShellCode())) {
    // ShellCode also covers a script killed by a signal: signal 9 gives 137, so "exit-code=137"
    // retries it.
    return absl::StrCat("exit-code=", result.exit.ShellCode());
  }
  return std::nullopt;
}

// The error comes first, since with a failed status the exit fields need not describe a script
// that ended. The signal is tested before the code so that the note names signal 9 and not 137.
std::string AttemptEnd(const JobResult& result) {
  if (!result.status.ok()) return std::string(result.status.message());
  if (result.exit.signal != 0) {
    return absl::StrCat("the script was killed by signal ", result.exit.signal);
  }
  return absl::StrCat("the script exited with ", result.exit.ShellCode());
}

}  // namespace tavrin::core
