// Local tool checks.
#include "src/aws/local_tools.h"

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/types/span.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

// The dotted numbers at the start of `text` ("9.2p1" gives {9, 2}).
std::vector<int> LeadingNumbers(absl::string_view text) {
  std::vector<int> numbers;
  while (!text.empty() && absl::ascii_isdigit(static_cast<unsigned char>(text[0]))) {
    size_t end = 0;
    while (end < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    int value = 0;
    if (!absl::SimpleAtoi(text.substr(0, end), &value)) break;
    numbers.push_back(value);
    text.remove_prefix(end);
    if (text.size() < 2 || text[0] != '.') break;
    text.remove_prefix(1);
  }
  return numbers;
}

bool AtLeast(const std::vector<int>& version, absl::Span<const int> minimum) {
  for (size_t i = 0; i < minimum.size(); ++i) {
    int have = i < version.size() ? version[i] : 0;
    if (have != minimum[i]) return have > minimum[i];
  }
  return true;
}

// Runs `argv` and returns its output (both streams), or why it could not.
absl::StatusOr<std::string> VersionOutput(const std::vector<std::string>& argv) {
  SubprocessOptions options;
  options.argv = argv;
  options.timeout = std::chrono::seconds(10);
  absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
  if (!result.ok()) return result.status();
  return result->stdout_data + result->stderr_data;
}

core::CheckResult Judge(absl::string_view name, const std::vector<std::string>& argv,
                        std::optional<std::vector<int>> (*parse)(absl::string_view),
                        absl::Span<const int> minimum, absl::string_view install) {
  core::CheckResult result;
  result.name = std::string(name);
  const std::string wanted = absl::StrJoin(minimum, ".");
  absl::StatusOr<std::string> path = FindProgram(argv[0]);
  if (!path.ok()) {
    result.detail = absl::StrCat(argv[0], " is not on PATH");
    result.fix = absl::StrCat("install ", name, " ", wanted, " or newer (", install, ")");
    return result;
  }
  absl::StatusOr<std::string> output = VersionOutput(argv);
  std::optional<std::vector<int>> version =
      output.ok() ? parse(*output) : std::nullopt;
  if (!version.has_value()) {
    std::string first_line(absl::StripAsciiWhitespace(
        output.ok() ? std::string(absl::string_view(*output).substr(0, output->find('\n')))
                    : std::string(output.status().message())));
    result.detail = absl::StrCat(*path, " does not say which ", name, " it is (\"",
                                 first_line, "\")");
    result.fix = absl::StrCat("install ", name, " ", wanted, " or newer (", install, ")");
    return result;
  }
  const std::string have = absl::StrJoin(*version, ".");
  if (!AtLeast(*version, minimum)) {
    result.detail = absl::StrCat(*path, " is ", name, " ", have, "; tavrin needs ",
                                 wanted, " or newer");
    result.fix = absl::StrCat("install a newer ", name, " (", install,
                              ") and put it first on the daemon's PATH");
    return result;
  }
  result.passed = true;
  result.detail = absl::StrCat(*path, " is ", name, " ", have);
  return result;
}

}  // namespace

std::optional<std::vector<int>> OpenSSHVersion(absl::string_view output) {
  size_t at = output.find("OpenSSH_");
  if (at == absl::string_view::npos) return std::nullopt;
  std::vector<int> version = LeadingNumbers(output.substr(at + 8));
  if (version.size() < 2) return std::nullopt;
  return version;
}

std::optional<std::vector<int>> RsyncVersion(absl::string_view output) {
  // openrsync prints its own protocol line first, then "rsync version
  // 2.6.9 compatible"; rsync itself "rsync  version 3.2.7  protocol ...".
  for (absl::string_view line : absl::StrSplit(output, '\n')) {
    std::vector<absl::string_view> words = absl::StrSplit(line, ' ', absl::SkipEmpty());
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "rsync" && words[i + 1] == "version") {
        absl::string_view number = words[i + 2];
        // Some builds print "version v3.2.3".
        if (!number.empty() && number[0] == 'v') number.remove_prefix(1);
        std::vector<int> version = LeadingNumbers(number);
        if (!version.empty()) return version;
      }
    }
  }
  return std::nullopt;
}

core::CheckResults CheckLocalTools() {
  return {Judge("ssh", {"ssh", "-V"}, &OpenSSHVersion, kMinOpenSSH,
                "OpenSSH; on macOS it comes with the system"),
          Judge("rsync", {"rsync", "--version"}, &RsyncVersion, kMinRsync,
                "apt-get install rsync, or brew install rsync on macOS")};
}

}  // namespace tavrin::aws
