// Per-job option readers for `tavrin run`.
#include "src/cli/job_options.h"

#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::cli {
namespace {

bool IsIdentifier(absl::string_view key) {
  if (key.empty() || absl::ascii_isdigit(static_cast<unsigned char>(key[0]))) {
    return false;
  }
  for (char c : key) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

absl::Status BadKey(absl::string_view where, absl::string_view key) {
  return absl::InvalidArgumentError(absl::StrCat(
      where, ": invalid variable name \"", key,
      "\": use letters, digits and '_', not starting with a digit"));
}

// A value wholly inside one kind of quotes, without them.
std::string Unquoted(absl::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

absl::Status AddEnvArgument(absl::string_view argument, const EnvLookup& lookup,
                            std::map<std::string, std::string>& env) {
  const size_t eq = argument.find('=');
  const absl::string_view key = argument.substr(0, eq);
  if (!IsIdentifier(key)) return BadKey("-e", key);
  if (eq != absl::string_view::npos) {
    env[std::string(key)] = std::string(argument.substr(eq + 1));
    return absl::OkStatus();
  }
  std::optional<std::string> value = lookup(std::string(key));
  if (!value.has_value()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "-e ", key, ": ", key, " is not set in your environment; set it or "
        "give -e ", key, "=VALUE"));
  }
  env[std::string(key)] = *std::move(value);
  return absl::OkStatus();
}

absl::Status ParseEnvFile(absl::string_view text, absl::string_view name,
                          std::map<std::string, std::string>& env) {
  int number = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    ++number;
    absl::ConsumeSuffix(&line, "\r");
    const absl::string_view stripped = absl::StripLeadingAsciiWhitespace(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    const std::string where = absl::StrCat(name, ":", number);
    const size_t eq = stripped.find('=');
    if (eq == absl::string_view::npos) {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": expected KEY=VALUE"));
    }
    const absl::string_view key = absl::StripTrailingAsciiWhitespace(stripped.substr(0, eq));
    if (!IsIdentifier(key)) return BadKey(where, key);
    env[std::string(key)] = Unquoted(stripped.substr(eq + 1));
  }
  return absl::OkStatus();
}

absl::Status ReadEnvFile(const std::string& path,
                         std::map<std::string, std::string>& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return absl::InvalidArgumentError(
        absl::StrCat("--env-file ", path, " cannot be read"));
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseEnvFile(text.str(), path, env);
}

absl::Status AddTag(absl::string_view argument,
                    std::map<std::string, std::string>& tags) {
  const size_t eq = argument.find('=');
  if (eq == absl::string_view::npos || eq == 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--tag \"", argument, "\": expected KEY=VALUE, e.g. --tag team=ml"));
  }
  tags[std::string(argument.substr(0, eq))] = std::string(argument.substr(eq + 1));
  return absl::OkStatus();
}

absl::StatusOr<int64_t> ParseByteSize(absl::string_view text) {
  absl::string_view rest = absl::StripAsciiWhitespace(text);
  if (!absl::ConsumeSuffix(&rest, "iB")) absl::ConsumeSuffix(&rest, "B");
  int shift = 0;
  if (!rest.empty()) {
    switch (absl::ascii_toupper(static_cast<unsigned char>(rest.back()))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      case 'T': shift = 40; break;
      default: break;
    }
    if (shift != 0) rest.remove_suffix(1);
  }
  int64_t number = 0;
  if (!absl::SimpleAtoi(rest, &number) || number <= 0 ||
      number > (int64_t{1} << (62 - shift))) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid size \"", text, "\": give a positive number of bytes, e.g. 500M or 2G"));
  }
  return number << shift;
}

void SplitScriptArguments(const std::vector<std::string>& argv,
                          std::vector<std::string>& options,
                          std::vector<std::string>& script_arguments) {
  options.clear();
  script_arguments.clear();
  bool after_run = false;
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    if (after_run && argv[i] == "--") break;
    if (argv[i] == "run") after_run = true;
    options.push_back(argv[i]);
  }
  if (i < argv.size()) {
    script_arguments.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
  }
}

absl::StatusOr<int> ParseMemoryMiB(absl::string_view text) {
  int64_t mib = 0;
  if (absl::SimpleAtoi(text, &mib)) {
    if (mib <= 0 || mib > (int64_t{1} << 30)) {
      return absl::InvalidArgumentError("give a size in MiB, e.g. 2048, or 4G");
    }
    return static_cast<int>(mib);
  }
  absl::StatusOr<int64_t> bytes = ParseByteSize(text);
  if (!bytes.ok()) return bytes.status();
  if (*bytes <= 0 || *bytes % (int64_t{1} << 20) != 0 || (*bytes >> 20) > (int64_t{1} << 30)) {
    return absl::InvalidArgumentError("give a whole number of MiB, e.g. 2048, 512M or 4G");
  }
  return static_cast<int>(*bytes >> 20);
}

}  // namespace tavrin::cli
