// What `tavrin check` reports: one line per thing a job needs, each passed or
// failed, with what was found and, when it failed, what to do about it.
#ifndef TAVRIN_CORE_CHECK_H_
#define TAVRIN_CORE_CHECK_H_

#include <string>
#include <vector>

namespace tavrin::core {

struct CheckResult {
  // What was checked, e.g. "credentials", "key pair".
  std::string name;
  bool passed = false;
  // What was found, e.g. "AKID…1234 from environment, accepted by EC2".
  std::string detail;
  // When it failed: what to change so that it passes.
  std::string fix;
};

// The results of a whole check, in the order they are shown.
using CheckResults = std::vector<CheckResult>;

// True when every result passed (and there is at least one).
bool AllPassed(const CheckResults& results);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_CHECK_H_
