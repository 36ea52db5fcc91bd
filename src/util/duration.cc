// Duration parsing: whole seconds, absl's duration syntax, or whole days
// (absl has no day unit).
#include "src/util/duration.h"

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"

namespace tavrin {

absl::StatusOr<int64_t> ParseDurationSeconds(const std::string& text,
                                             std::chrono::seconds max) {
  const absl::Duration limit = absl::FromChrono(max);
  absl::Duration d = absl::ZeroDuration();
  int64_t count = 0;
  absl::string_view days = text;
  bool parsed = false;
  if (absl::SimpleAtoi(text, &count)) {
    // Compared before multiplying so that no count can overflow.
    parsed = count <= max.count();
    if (parsed) d = absl::Seconds(count);
  } else if (absl::ConsumeSuffix(&days, "d") && absl::SimpleAtoi(days, &count)) {
    parsed = count <= max.count() / 86400 + 1;
    if (parsed) d = absl::Hours(24) * count;
  } else {
    parsed = absl::ParseDuration(text, &d);
  }
  if (parsed && d >= absl::Seconds(1) && d <= limit) {
    return absl::ToInt64Seconds(d);
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "invalid duration \"", text, "\": use seconds or a form like 90s, 30m, "
      "24h, 7d, from 1s up to ", absl::FormatDuration(limit)));
}

}  // namespace tavrin
