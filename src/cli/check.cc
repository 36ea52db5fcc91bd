/*
 * Turns one list of check results into the text to print and the exit code, keeping the checks in
 * the order given and counting failures along the way for the closing line.
 */
#include "src/cli/check.h"

#include "absl/strings/str_cat.h"

namespace tavrin::cli {

std::string FormatCheck(const std::string& backend, const core::CheckResults& results) {
  std::string out;
  int failed = 0;
  for (const core::CheckResult& result : results) {
    if (!result.passed) ++failed;
    absl::StrAppend(&out, result.passed ? "✔ " : "✘ ", result.name, ": ", result.detail,
                    "\n");
    if (!result.passed && !result.fix.empty()) absl::StrAppend(&out, "  fix: ", result.fix, "\n");
  }
  // Tested first because failed is 0 for an empty list too, and the next branch would then claim
  // that all 0 checks passed and jobs can run.
  if (results.empty()) {
    absl::StrAppend(&out, "the daemon's ", backend, " back end has nothing to check\n");
  } else if (failed == 0) {
    absl::StrAppend(&out, "all ", results.size(), " checks passed (", backend,
                    " back end); jobs can run\n");
  } else {
    absl::StrAppend(&out, failed, " of ", results.size(), " checks failed (", backend,
                    " back end)\n");
  }
  return out;
}

int CheckExitCode(const core::CheckResults& results) {
  return core::AllPassed(results) ? 0 : 1;
}

}  // namespace tavrin::cli
