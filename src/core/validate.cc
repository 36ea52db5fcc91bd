// Job validation. Patterns are allow-lists: anything outside them is refused
// before a node is launched, with the offending value in the message.
#include "src/core/validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace tavrin::core {
namespace {

// ASCII digits only, and an empty piece is false, which is how "3." and ".8" fail: splitting them
// at the dot leaves an empty component. Length and leading zeros are not looked at.
bool AllDigits(absl::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Ignores the locale: the bytes of a UTF-8 letter such as é are not alphanumeric here, so names
// holding one are refused by the checks that build on this.
bool IsAlnum(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); }

// Renders a value for an error message so control characters stay visible.
std::string Shown(absl::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the "< 0x20" test
    // below; as unsigned it is 195 and is copied unchanged, so UTF-8 text stays readable.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      // A quote or backslash inside the value is escaped, so the closing quote added at the end is
      // the only bare one and the reader can tell where the value stops.
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      // Padded to two hex digits: a tab comes out as \x09, a NUL as \x00.
      out += absl::StrCat("\\x", absl::Hex(u, absl::kZeroPad2));
    } else {
      out += c;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

absl::StatusOr<std::string> NormalizePythonVersion(absl::string_view version) {
  // The parts are views into `version`, not copies. An empty string splits into one empty part, so
  // the size test refuses it before parts[1] is touched.
  std::vector<absl::string_view> parts = absl::StrSplit(version, '.');
  if (parts.size() < 2 || !AllDigits(parts[0]) || !AllDigits(parts[1])) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid Python version ", Shown(version),
        ": expected numbers like 3.10 or 3.8.5"));
  }
  // Components after the second are dropped from the result but must still be digits: "3.8.x" is
  // an error, not "3.8".
  for (size_t i = 2; i < parts.size(); ++i) {
    if (!AllDigits(parts[i])) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid Python version ", Shown(version),
          ": expected numbers like 3.10 or 3.8.5"));
    }
  }
  return absl::StrCat(parts[0], ".", parts[1]);
}

absl::Status ValidatePythonVersion(absl::string_view version) {
  std::vector<absl::string_view> parts = absl::StrSplit(version, '.');
  // Exactly two components, unlike NormalizePythonVersion: "3.8.5" is refused here, so a full
  // version has to be normalized before it is put in a job.
  if (parts.size() != 2 || !AllDigits(parts[0]) || !AllDigits(parts[1])) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid Python version ", Shown(version),
                     ": expected major.minor, like 3.10"));
  }
  return absl::OkStatus();
}

absl::Status ValidatePackageName(absl::string_view name) {
  // The emptiness test comes first because front() and back() need at least one character. A
  // one-letter name passes, its single character being both ends. Requiring an alphanumeric start
  // also keeps a name from looking like a command-line option.
  bool ok = !name.empty() && IsAlnum(name.front()) && IsAlnum(name.back());
  for (char c : name) {
    if (!ok) break;
    ok = IsAlnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (!ok) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid package name ", Shown(name),
        ": use letters, digits, '.', '_' and '-', starting and ending with a "
        "letter or digit"));
  }
  return absl::OkStatus();
}

absl::Status ValidatePackageVersion(absl::string_view name,
                                    absl::string_view version) {
  // The first character must be a letter or digit, which turns away ranges such as ">=1.0" as well
  // as a leading "-". `name` is used only in the message, so that the user knows which package is
  // meant.
  bool ok = !version.empty() && IsAlnum(version.front());
  for (char c : version) {
    if (!ok) break;
    // The set holds the five characters of the literal and not its terminating NUL, so a NUL
    // inside a version is refused too.
    ok = IsAlnum(c) || absl::string_view(".!+_-").find(c) != absl::string_view::npos;
  }
  if (!ok) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid version ", Shown(version), " for package ", Shown(name),
        ": give one exact version such as 1.26.4"));
  }
  return absl::OkStatus();
}

absl::Status ValidateScript(const std::string& path) {
  if (path.empty()) {
    return absl::InvalidArgumentError("no script given");
  }
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted and a dangling one is
  // reported as unreadable.
  if (::stat(path.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "script ", Shown(path), " cannot be read: ", std::strerror(errno)));
  }
  // Directories, pipes and devices stop here; the readability test below would let a readable
  // directory through.
  if (!S_ISREG(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("script ", Shown(path), " is not a regular file"));
  }
  // stat needs no read permission on the file itself, so a script with mode 0000 gets this far and
  // is caught only by asking for R_OK.
  if (::access(path.c_str(), R_OK) != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "script ", Shown(path), " cannot be read: ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

absl::Status ValidateArguments(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Program arguments are C strings, which end at the first NUL, so the rest would be lost. The
    // message gives the position counted from 1 instead of the text: a NUL in the second argument
    // reads "argument 2".
    if (arguments[i].find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat(
          "argument ", i + 1, " of the script holds a NUL byte, which no "
          "program can receive"));
    }
  }
  return absl::OkStatus();
}

bool IsShellReservedName(absl::string_view name) {
  // Read-only in bash, or given meaning by it (assigning is ignored, or
  // changes the shell itself): the node's shell that sets the values
  // would fail or misbehave.
  static constexpr absl::string_view kReserved[] = {
      "UID",     "EUID",     "PPID",   "SHELLOPTS", "BASHOPTS",     "GROUPS",
      "FUNCNAME", "RANDOM",  "SRANDOM", "SECONDS",  "LINENO",       "HISTCMD",
      "DIRSTACK", "PIPESTATUS", "EPOCHSECONDS", "EPOCHREALTIME", "_"};
  // The prefix covers names such as BASH_ENV. BASH and BASHPID lack the underscore and need their
  // own tests, and BASHOPTS is in the table for the same reason. Comparison is case-sensitive, so
  // "uid" is not reserved.
  if (absl::StartsWith(name, "BASH_") || name == "BASH" || name == "BASHPID") return true;
  return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

absl::Status ValidateEnvironment(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    // The empty test guards key[0]. A lone "_" is a valid identifier and passes this step, but
    // IsShellReservedName refuses it below.
    bool ok = !key.empty() && !absl::ascii_isdigit(static_cast<unsigned char>(key[0]));
    for (char c : key) ok = ok && (IsAlnum(c) || c == '_');
    if (!ok) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid environment variable name ", Shown(key),
          ": use letters, digits and '_', not starting with a digit"));
    }
    // Runs after the spelling check, so the key holds only letters, digits and underscores and can
    // go into this message and the next without Shown.
    if (IsShellReservedName(key)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "environment variable ", key, " is read-only or special in the node's shell "
          "(bash), which would not pass it to the script as given; use another name"));
    }
    // The value is a secret: the message names the variable only.
    if (value.find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the value of environment variable ", key,
          " holds a NUL byte, which no environment can hold"));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidateDownloadPath(absl::string_view path) {
  // Gives each refusal the same opening with the offending path; the callers below supply only the
  // reason.
  auto refuse = [&](absl::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid --download path ", Shown(path), ": ", why));
  };
  // Must stay ahead of front(), which needs at least one character.
  if (path.empty()) return refuse("it is empty");
  if (path.front() == '/') {
    return refuse("give a path relative to the script's working directory");
  }
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and NULs would pass.
  if (path.find_first_of(absl::string_view("\n\r\0", 3)) != absl::string_view::npos) {
    return refuse("it holds a line break or NUL");
  }
  // Whole components are compared, so "a..b" is fine while "out/../x" is refused even though it
  // would stay inside the directory. ValidateDownloadPaths relies on this: no normalized path
  // there can climb upwards.
  for (absl::string_view part : absl::StrSplit(path, '/')) {
    if (part == "..") return refuse("\"..\" could reach outside the job's directory");
  }
  return absl::OkStatus();
}

absl::Status ValidateDownloadPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> normal;
  for (const std::string& path : paths) {
    if (absl::Status s = ValidateDownloadPath(path); !s.ok()) return s;
    // Brings different spellings to one form: "./out", "out//" and "out/." all end as "out" once
    // the trailing slash is cut. `normal` keeps the order of `paths`, so an index found in one
    // names the user's own spelling in the other.
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    normal.push_back(text.empty() ? "." : text);
  }
  // Two paths that overlap would land in one another.
  auto inside = [](const std::string& inner, const std::string& outer) {
    // The slash is added before comparing so that "outputs" does not count as inside "out". "." is
    // tested by itself because normalized paths such as "out" do not begin with "./".
    return outer == "." || inner == outer || absl::StartsWith(inner, outer + "/");
  };
  // Each ordered pair is tried, since the enclosing path may come before or after the inner one.
  // With "." and "out", the pair (0, 1) finds nothing and (1, 0) reports "out" as lying inside
  // ".".
  for (size_t i = 0; i < normal.size(); ++i) {
    for (size_t j = 0; j < normal.size(); ++j) {
      if (i == j || !inside(normal[i], normal[j])) continue;
      // Equal paths also satisfy inside(), so they are told apart here first; otherwise the
      // message would say that a path lies inside itself.
      if (normal[i] == normal[j]) {
        return absl::InvalidArgumentError(absl::StrCat(
            "--download ", Shown(paths[i]), " and --download ", Shown(paths[j]),
            " are the same path; give it once"));
      }
      return absl::InvalidArgumentError(absl::StrCat(
          "--download ", Shown(paths[i]), " lies inside --download ", Shown(paths[j]),
          ", which brings it back already; give only ", Shown(paths[j])));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidateTags(const std::map<std::string, std::string>& tags) {
  for (const auto& [key, value] : tags) {
    if (key.empty() || key.size() > 128) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid tag key ", Shown(key), ": give 1 to 128 characters"));
    }
    if (value.size() > 256) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the value of tag ", Shown(key), " is longer than 256 characters"));
    }
    // Case is ignored for this prefix, so "AWS:cost" is refused as well. The test for tavrin's own
    // keys below is exact: "name" is allowed, "Name" is not.
    if (absl::StartsWithIgnoreCase(key, "aws:")) {
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid tag key ", Shown(key), ": keys starting with \"aws:\" are "
          "reserved by AWS"));
    }
    if (key == "Name" || absl::StartsWith(key, "tavrin:")) {
      return absl::InvalidArgumentError(absl::StrCat(
          "tag ", Shown(key), " is set by tavrin itself and cannot be "
          "overridden; choose another key"));
    }
  }
  return absl::OkStatus();
}

std::vector<std::string> InstanceTypes(absl::string_view list) {
  std::vector<std::string> types;
  // Splitting an empty string yields one empty piece, so without this return a blank list would
  // hold one empty type instead of none.
  if (absl::StripAsciiWhitespace(list).empty()) return types;
  for (absl::string_view type : absl::StrSplit(list, ',')) {
    // Empty entries are kept on purpose of the check below: "c5.large,,m5.large" gives three
    // strings, the middle one empty, which ValidateInstanceType then refuses.
    types.emplace_back(absl::StripAsciiWhitespace(type));
  }
  return types;
}

absl::Status ValidateInstanceType(absl::string_view list) {
  std::set<std::string> seen;
  for (const std::string& type : InstanceTypes(list)) {
    // A type needs a dot somewhere between an alphanumeric start and end. IsAlnum admits capitals,
    // but the loop that follows does not, so "T3.micro" still fails.
    bool ok = !type.empty() && IsAlnum(type.front()) && IsAlnum(type.back()) &&
              type.find('.') != std::string::npos;
    for (char c : type) {
      ok = ok && ((absl::ascii_islower(static_cast<unsigned char>(c)) ||
                   absl::ascii_isdigit(static_cast<unsigned char>(c))) ||
                  c == '.' || c == '-');
    }
    if (!ok) {
      // An empty entry would be shown as a bare pair of quotes, so the whole list is shown in its
      // place.
      return absl::InvalidArgumentError(absl::StrCat(
          "invalid instance type ", Shown(type.empty() ? std::string(list) : type),
          ": expected a type such as t3.micro, or a list such as c5.large,m5.large"));
    }
    // insert reports false for a type already in the set. Blanks are gone by now, so "c5.large,
    // c5.large" counts as a repeat.
    if (!seen.insert(type).second) {
      return absl::InvalidArgumentError(
          absl::StrCat("instance type ", Shown(type), " is listed twice"));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidateWorkdir(const std::string& workdir, const std::string& script) {
  struct stat st;
  if (::stat(workdir.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--workdir ", Shown(workdir), " cannot be read: ", std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("--workdir ", Shown(workdir), " is not a directory"));
  }
  const std::filesystem::path dir = std::filesystem::path(workdir).lexically_normal();
  // Works on the text of the paths alone, without resolving links. With dir "/w", "/w/src/a.py"
  // gives "src/a.py", which is inside, and "/x/a.py" gives "../x/a.py", which is not. A relative
  // script against an absolute dir gives an empty path.
  const std::filesystem::path relative =
      std::filesystem::path(script).lexically_normal().lexically_relative(dir);
  // The empty test comes before begin() is read. A relative workdir can pass the stat above, which
  // resolves it against the current directory, but is refused here.
  if (!dir.is_absolute() || relative.empty() || *relative.begin() == "..") {
    return absl::InvalidArgumentError(absl::StrCat(
        "the script ", Shown(script), " is not inside --workdir ", Shown(workdir),
        dir.is_absolute() ? "" : " (give an absolute workdir)",
        "; put it there or choose a workdir that holds it"));
  }
  return absl::OkStatus();
}

absl::StatusOr<SpotPolicy> ParseSpotPolicy(absl::string_view text) {
  // An unset policy means on-demand, so spot capacity is used only when asked for by name.
  // Matching is exact, including case.
  if (text.empty() || text == "on-demand") return SpotPolicy::kOnDemand;
  if (text == "spot") return SpotPolicy::kSpot;
  if (text == "spot-with-fallback") return SpotPolicy::kSpotWithFallback;
  return absl::InvalidArgumentError(absl::StrCat(
      "invalid spot policy ", Shown(text),
      ": use on-demand, spot or spot-with-fallback"));
}

// Values held in memory are checked first and the file system is touched last, so a job with a bad
// name or tag is refused without a stat. The first failure ends the run; later problems show up
// only once it is corrected.
absl::Status ValidateJob(const Job& job) {
  if (absl::Status s = ValidatePythonVersion(job.python_version); !s.ok()) {
    return s;
  }
  for (const auto& [name, version] : job.python_dependencies) {
    if (absl::Status s = ValidatePackageName(name); !s.ok()) return s;
    if (absl::Status s = ValidatePackageVersion(name, version); !s.ok()) {
      return s;
    }
  }
  if (absl::Status s = ValidateArguments(job.arguments); !s.ok()) return s;
  if (absl::Status s = ValidateEnvironment(job.environment); !s.ok()) return s;
  if (absl::Status s = ValidateDownloadPaths(job.downloads); !s.ok()) return s;
  // Zero is not a way to say "unlimited". The limits are checked even for a job that downloads
  // nothing.
  if (job.max_download_bytes <= 0 || job.max_download_files <= 0) {
    return absl::InvalidArgumentError("the download limits must be positive");
  }
  // The target directory matters only when there is something to download, so it may stay unset
  // otherwise.
  if (!job.downloads.empty() &&
      !std::filesystem::path(job.download_to).is_absolute()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the download directory ", Shown(job.download_to), " is not an absolute path"));
  }
  if (absl::Status s = ValidateTags(job.tags); !s.ok()) return s;
  if (absl::Status s = ValidateInstanceType(job.instance_type); !s.ok()) return s;
  // EBS volumes (gp2/gp3) hold 1 GiB to 16 TiB.
  if (job.disk_size_gib < 0 || job.disk_size_gib > 16384) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid disk size ", job.disk_size_gib, " GiB: give 1 to 16384"));
  }
  if (job.max_upload_bytes <= 0) {
    return absl::InvalidArgumentError("the upload limit must be positive");
  }
  if (job.retries.max < 0 || job.retries.max > kMaxRetries) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid number of retries ", job.retries.max, ": give 0 to ", kMaxRetries));
  }
  if (absl::Status s = ValidateScript(job.script); !s.ok()) return s;
  // An empty workdir means none was chosen. By this point the script is known to be a readable
  // file, so what remains is whether the directory exists and holds it.
  if (!job.workdir.empty()) return ValidateWorkdir(job.workdir, job.script);
  return absl::OkStatus();
}

}  // namespace tavrin::core
