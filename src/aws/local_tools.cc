// Local tool checks.
#include "src/aws/local_tools.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/types/span.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/util/private_file.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

// The dotted numbers at the start of `text` ("9.2p1" gives {9, 2}).
std::vector<int> LeadingNumbers(absl::string_view text) {
  std::vector<int> numbers;
  // For "9.2p1" the first pass takes 9 and drops the dot, the second takes 2 and stops at "p1". A
  // dot followed by something other than a digit ends the loop here.
  while (!text.empty() && absl::ascii_isdigit(static_cast<unsigned char>(text[0]))) {
    size_t end = 0;
    while (end < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    int value = 0;
    // SimpleAtoi fails on a number too large for int; the numbers read before it are kept.
    if (!absl::SimpleAtoi(text.substr(0, end), &value)) break;
    numbers.push_back(value);
    text.remove_prefix(end);
    if (text.size() < 2 || text[0] != '.') break;
    text.remove_prefix(1);
  }
  return numbers;
}

// Compares number by number, and the first difference decides: {9, 2} passes {7, 6} on 9 > 7.
// Missing numbers count as 0, so {7} fails {7, 6}, and numbers beyond the minimum's length are
// ignored.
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
  // Both streams are joined because ssh -V writes to stderr. The program's own exit status is not
  // looked at, so whatever it printed still reaches the parser.
  return result->stdout_data + result->stderr_data;
}

// Looks for the program on PATH, runs it, parses its output and compares the version, returning at
// the first step that fails. `passed` is set only at the end; each earlier return fills in
// `detail` and `fix` instead.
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
    // Quotes the first line of the output, or the error when the program could not be run. With no
    // newline, find gives npos and substr keeps the whole text. The copy into a string matters,
    // since the stripped view points into a temporary.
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

// Stands in for ssh in a probe: runs the "remote" command here. Its quoted
// last word must reach the shell whole, or the command is not found.
constexpr char kProbeShell[] = "sh -c 'shift; exec \"$@\"' 'tavrin probe'";

// A file that cannot be opened reads as an empty string, so the callers' comparison with "probe"
// catches a missing file as well as a wrong one.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs one probe transfer; its failure says `what` failed, quoting rsync.
absl::Status RunProbe(std::vector<std::string> argv, absl::string_view what) {
  SubprocessOptions options;
  options.argv = std::move(argv);
  options.timeout = std::chrono::seconds(30);
  options.max_captured_bytes = 4096;
  absl::StatusOr<SubprocessResult> ran = RunSubprocess(options);
  // Two things must hold: the subprocess could be run, and it ended well by its own status.
  if (ran.ok() && ran->status.ok()) return absl::OkStatus();
  // stderr goes first so that rsync's complaint is the line quoted, and blank lines are dropped so
  // that front() has text. The list may be empty, which the message below allows for.
  std::vector<std::string> lines =
      absl::StrSplit(ran.ok() ? ran->stderr_data + ran->stdout_data
                              : std::string(ran.status().message()),
                     '\n', absl::SkipWhitespace());
  return absl::FailedPreconditionError(absl::StrCat(
      what, " failed", lines.empty() ? "" : absl::StrCat(": ", lines.front())));
}

// The probes of ProbeRsync, in a directory of their own.
absl::Status ProbeIn(const std::filesystem::path& dir, const std::string& rsync) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir / "node" / "out", ec);
  fs::create_directories(dir / "landing", ec);
  fs::create_directories(dir / "uploaded", ec);
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // rsync runs.
  std::ofstream(dir / "node" / "out" / "f", std::ios::binary) << "probe";
  fs::create_symlink("f", dir / "node" / "out" / "l", ec);
  if (ec) return absl::InternalError(absl::StrCat("cannot set up the probe: ", ec.message()));

  // With -R, the part of the source path before "/./" is left out of the copied name, so the file
  // lands at landing/out/f. rsync appends the host and its server command to the -e words; the
  // probe shell's shift drops "probe-node" and exec runs the rest locally.
  if (absl::Status s = RunProbe(
          {rsync, "-a", "-R", "--munge-links", "--no-implied-dirs", "--no-devices",
           "--no-specials", "-e", kProbeShell,
           absl::StrCat("probe-node:", (dir / "node").string(), "/./out"),
           (dir / "landing").string() + "/"},
          "a download as the daemon makes it");
      !s.ok()) {
    return s;
  }
  // A zero exit status is not enough; the content shows that the file really arrived.
  if (ReadAll(dir / "landing" / "out" / "f") != "probe") {
    return absl::FailedPreconditionError("a download as the daemon makes it brought nothing back");
  }
  // --munge-links puts "/rsyncd-munged/" before a link's target, so "f" must come back as
  // "/rsyncd-munged/f". If there is no link at all, read_symlink sets ec, and that counts as a
  // failure too.
  const std::string link = fs::read_symlink(dir / "landing" / "out" / "l", ec).string();
  if (ec || !absl::StartsWith(link, "/rsyncd-munged/")) {
    return absl::FailedPreconditionError(
        "a download wrote a link as it came (--munge-links had no effect), so this rsync "
        "could follow a link a node sends while it writes");
  }

  const fs::path list = dir / "list";
  // The length 10 is needed because the names end in NUL bytes: "out" and its NUL are 4, "out/f"
  // and its NUL are 6. Without it the string would stop after the first "out".
  if (absl::Status s = WritePrivateFile(list.string(), std::string("out\0out/f\0", 10)); !s.ok()) {
    return s;
  }
  // -a does not imply recursion when --files-from is given, which is why the list names out/f as
  // well as its directory.
  if (absl::Status s = RunProbe(
          {rsync, "-az", "--copy-links", "--from0", "--files-from=" + list.string(), "-e",
           kProbeShell, (dir / "node").string() + "/",
           absl::StrCat("probe-node:", (dir / "uploaded").string())},
          "an upload as the daemon makes it");
      !s.ok()) {
    return s;
  }
  if (ReadAll(dir / "uploaded" / "out" / "f") != "probe") {
    return absl::FailedPreconditionError("an upload as the daemon makes it copied nothing");
  }
  return absl::OkStatus();
}

// The probe alone decides the result. The version is only shown, so an rsync whose version cannot
// be read still passes if it copies as needed.
core::CheckResult JudgeRsync() {
  core::CheckResult result;
  result.name = "rsync";
  const std::string install = "apt-get install rsync, or brew install rsync on macOS";
  absl::StatusOr<std::string> path = FindProgram("rsync");
  if (!path.ok()) {
    result.detail = "rsync is not on PATH";
    result.fix = absl::StrCat("install rsync ", absl::StrJoin(kMinRsync, "."), " or newer (",
                              install, ")");
    return result;
  }
  // Uses the path already found, so the version shown and the probe below concern the same
  // program.
  absl::StatusOr<std::string> output = VersionOutput({*path, "--version"});
  std::optional<std::vector<int>> version = output.ok() ? RsyncVersion(*output) : std::nullopt;
  const std::string named =
      absl::StrCat(*path, " (rsync ", version.has_value() ? absl::StrJoin(*version, ".") : "of no known version", ")");
  if (absl::Status probe = ProbeRsync(*path); !probe.ok()) {
    result.detail = absl::StrCat(named, ": ", probe.message());
    result.fix = absl::StrCat("install rsync ", absl::StrJoin(kMinRsync, "."), " or newer (",
                              install, ") and put it first on the daemon's PATH");
    return result;
  }
  result.passed = true;
  result.detail = absl::StrCat(named, " copies as the daemon needs");
  return result;
}

}  // namespace

absl::Status ProbeRsync(const std::string& rsync) {
  // An empty TMPDIR is treated like an unset one.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                                 "/tavrin-rsync-probe-XXXXXX");
  // mkdtemp replaces the X's in place, so dir holds the real name afterwards; it must therefore be
  // a writable string.
  if (::mkdtemp(dir.data()) == nullptr) {
    return absl::InternalError(
        absl::StrCat("cannot make a directory for the probe: ", std::strerror(errno)));
  }
  // The result is kept while the directory is removed, whether the probes passed or not. A failed
  // removal goes into ec and does not change the verdict.
  absl::Status probed = ProbeIn(dir, rsync);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return probed;
}

std::optional<std::vector<int>> OpenSSHVersion(absl::string_view output) {
  size_t at = output.find("OpenSSH_");
  if (at == absl::string_view::npos) return std::nullopt;
  // 8 is the length of "OpenSSH_", so "OpenSSH_9.2p1" leaves "9.2p1". Fewer than two numbers
  // counts as no version.
  std::vector<int> version = LeadingNumbers(output.substr(at + 8));
  if (version.size() < 2) return std::nullopt;
  return version;
}

std::optional<std::vector<int>> RsyncVersion(absl::string_view output) {
  // openrsync prints its own protocol line first, then "rsync version
  // 2.6.9 compatible"; rsync itself "rsync  version 3.2.7  protocol ...".
  for (absl::string_view line : absl::StrSplit(output, '\n')) {
    // Skipping empty words makes the double space in "rsync  version" harmless.
    std::vector<absl::string_view> words = absl::StrSplit(line, ' ', absl::SkipEmpty());
    // Looks for three words in a row. Writing the bound as i + 2 avoids unsigned wraparound on
    // lines with fewer than two words.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "rsync" && words[i + 1] == "version") {
        absl::string_view number = words[i + 2];
        // Some builds print "version v3.2.3".
        if (!number.empty() && number[0] == 'v') number.remove_prefix(1);
        std::vector<int> version = LeadingNumbers(number);
        // A match without leading digits does not end the search; later words and lines are still
        // tried.
        if (!version.empty()) return version;
      }
    }
  }
  return std::nullopt;
}

core::CheckResults CheckLocalTools() {
  // ssh is judged by version against kMinOpenSSH, rsync by trial. Both results are returned even
  // when the first one fails.
  return {Judge("ssh", {"ssh", "-V"}, &OpenSSHVersion, kMinOpenSSH,
                "OpenSSH; on macOS it comes with the system"),
          JudgeRsync()};
}

}  // namespace tavrin::aws
