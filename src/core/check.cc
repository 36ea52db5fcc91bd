/*
 * Combines the results of a check into one verdict, where an empty list counts as failed.
 */
#include "src/core/check.h"

namespace tavrin::core {

bool AllPassed(const CheckResults& results) {
  if (results.empty()) return false;
  for (const CheckResult& result : results) {
    if (!result.passed) return false;
  }
  return true;
}

}  // namespace tavrin::core
