#include "src/cli/map_file.h"

#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "src/util/shell.h"

namespace tavrin::cli {

absl::StatusOr<std::vector<std::vector<std::string>>> ParseMapFile(absl::string_view text,
                                                                   const std::string& name) {
  std::vector<std::vector<std::string>> tasks;
  int number = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    ++number;
    absl::ConsumeSuffix(&line, "\r");
    const absl::string_view content = absl::StripAsciiWhitespace(line);
    if (content.empty() || content.front() == '#') continue;
    absl::StatusOr<std::vector<std::string>> words = SplitLikeShlex(content);
    if (!words.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat(name, ", line ", number, ": ", words.status().message()));
    }
    tasks.push_back(*std::move(words));
  }
  if (tasks.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        name, " has no tasks: give one line of arguments per task (blank lines and "
        "lines starting with # are skipped)"));
  }
  return tasks;
}

absl::StatusOr<std::vector<std::vector<std::string>>> ReadMapFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return absl::InvalidArgumentError(absl::StrCat("--map-over: cannot read ", path));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMapFile(text.str(), path);
}

}  // namespace tavrin::cli
