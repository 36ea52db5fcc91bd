/*
 * Turns a caller's reference into one job id: text without a slash passes through unless the
 * ledger knows it as an array, while text with a slash is split into an array id and an index for
 * the ledger to look up.
 */
#include "src/rpc/job_ref.h"

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace tavrin::rpc {

bool LooksLikeArrayId(const std::string& ref) {
  if (ref.size() < 2 || ref[0] != 'a') return false;
  for (char c : ref) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

absl::StatusOr<std::string> ResolveJobRef(core::Ledger& ledger, const std::string& ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string::npos) {
    if (LooksLikeArrayId(ref)) {
      absl::StatusOr<core::ArrayRecord> array = ledger.GetArray(ref);
      if (array.ok()) {
        return absl::FailedPreconditionError(absl::StrCat(
            ref, " is an array of ", array->task_count, " task(s); name one of them as ",
            ref, "/INDEX, INDEX from 0 to ", array->task_count - 1));
      }
    }
    // A failed array lookup is not reported: the text may still be a plain job id, and it is
    // returned without checking that such a job exists.
    return ref;
  }
  const std::string array_id = ref.substr(0, slash);
  int index = 0;
  if (!absl::SimpleAtoi(ref.substr(slash + 1), &index) || index < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "\"", absl::CHexEscape(ref), "\" names no task: give ARRAY_ID/INDEX, e.g. ",
        LooksLikeArrayId(array_id) ? array_id : "a1b2c3d4e5", "/0"));
  }
  return ledger.TaskJobId(array_id, index);
}

}  // namespace tavrin::rpc
