// Text checks of a job request, in the terms of `tavrin run`'s options.
#include "src/cli/request_text.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "src/util/utf8.h"

namespace tavrin::cli {
namespace {

absl::Status NotText(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(
      what, " is not valid UTF-8 text, which is all tavrin can pass on; "
            "give it as UTF-8 (or encode it, e.g. as hex, and decode it in the script)"));
}

// A path or word of the user's, shown with the bytes that are not text
// replaced, so the user can tell which one is meant.
std::string Shown(absl::string_view text) {
  return absl::StrCat("\"", EscapeControls(text), "\"");
}

}  // namespace

absl::Status RequireUTF8Job(const service::Job& job) {
  if (!IsValidUTF8(job.script())) {
    return NotText(absl::StrCat("the script's path ", Shown(job.script())));
  }
  if (!IsValidUTF8(job.pythonversion())) {
    return NotText(absl::StrCat("--python ", Shown(job.pythonversion())));
  }
  for (const auto& [name, version] : job.pythonpackages()) {
    if (!IsValidUTF8(name) || !IsValidUTF8(version)) {
      return NotText(absl::StrCat("the pin ", Shown(absl::StrCat(name, "==", version))));
    }
  }
  for (int i = 0; i < job.arguments_size(); ++i) {
    if (!IsValidUTF8(job.arguments(i))) {
      return NotText(absl::StrCat("argument ", i + 1, " of the script (after --)"));
    }
  }
  for (const auto& [key, value] : job.environment()) {
    if (!IsValidUTF8(key)) return NotText(absl::StrCat("the variable name ", Shown(key)));
    // A value is a secret: only its name is shown.
    if (!IsValidUTF8(value)) return NotText(absl::StrCat("the value of variable ", key));
  }
  if (!IsValidUTF8(job.workdir())) {
    return NotText(absl::StrCat("--workdir ", Shown(job.workdir())));
  }
  for (const std::string& path : job.downloads()) {
    if (!IsValidUTF8(path)) return NotText(absl::StrCat("--download ", Shown(path)));
  }
  if (!IsValidUTF8(job.downloadto())) {
    return NotText(absl::StrCat("--download-to ", Shown(job.downloadto())));
  }
  if (!IsValidUTF8(job.instancetype())) {
    return NotText(absl::StrCat("--instance-type ", Shown(job.instancetype())));
  }
  for (const auto& [key, value] : job.tags()) {
    if (!IsValidUTF8(key) || !IsValidUTF8(value)) {
      return NotText(absl::StrCat("--tag ", Shown(key)));
    }
  }
  return absl::OkStatus();
}

}  // namespace tavrin::cli
