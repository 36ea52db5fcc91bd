// How `tavrin check` shows the daemon's check: one line per check, marked ✔
// or ✘, with the fix on the next line for a failed one, and a closing line.
#ifndef TAVRIN_CLI_CHECK_H_
#define TAVRIN_CLI_CHECK_H_

#include <string>

#include "src/core/check.h"

namespace tavrin::cli {

// The text `tavrin check` prints for `results` of the `backend` back end;
// every line ends with a line break.
std::string FormatCheck(const std::string& backend, const core::CheckResults& results);

// 0 when every check passed, 1 otherwise (also for no results at all).
int CheckExitCode(const core::CheckResults& results);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_CHECK_H_
