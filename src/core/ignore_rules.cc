// gitignore-style matching for work directory uploads.
#include "src/core/ignore_rules.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::core {
namespace {

// Matches one "[...]" class at the start of `pattern` against `c`; sets
// `length` to the class's length in the pattern, 0 when it is not closed
// (then "[" is an ordinary character).
bool ClassMatch(absl::string_view pattern, char c, size_t* length) {
  size_t i = 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  const size_t first = i;
  for (; i < pattern.size() && (pattern[i] != ']' || i == first); ++i) {
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      matched = matched || (pattern[i] <= c && c <= pattern[i + 2]);
      i += 2;
    } else {
      matched = matched || pattern[i] == c;
    }
  }
  if (i >= pattern.size()) {
    *length = 0;
    return false;
  }
  *length = i + 1;
  return matched != negate && c != '/';
}

}  // namespace

bool GlobMatch(absl::string_view pattern, absl::string_view text) {
  while (!pattern.empty()) {
    if (absl::StartsWith(pattern, "**")) {
      absl::string_view rest = pattern.substr(2);
      if (rest.empty()) return true;
      if (rest.front() == '/') {
        // Zero or more whole directories.
        rest.remove_prefix(1);
        if (GlobMatch(rest, text)) return true;
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '/' && GlobMatch(rest, text.substr(i + 1))) return true;
        }
        return false;
      }
      pattern = pattern.substr(1);  // any other "**" is a plain "*"
      continue;
    }
    const char p = pattern.front();
    if (p == '*') {
      absl::string_view rest = pattern.substr(1);
      for (size_t i = 0; i <= text.size(); ++i) {
        if (GlobMatch(rest, text.substr(i))) return true;
        if (i < text.size() && text[i] == '/') return false;
      }
      return false;
    }
    if (text.empty()) return false;
    if (p == '?') {
      if (text.front() == '/') return false;
      pattern.remove_prefix(1);
      text.remove_prefix(1);
      continue;
    }
    if (p == '[') {
      size_t length = 0;
      const bool matched = ClassMatch(pattern, text.front(), &length);
      if (length != 0) {
        if (!matched) return false;
        pattern.remove_prefix(length);
        text.remove_prefix(1);
        continue;
      }
    }
    if (p == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
    if (pattern.front() != text.front()) return false;
    pattern.remove_prefix(1);
    text.remove_prefix(1);
  }
  return text.empty();
}

IgnoreRules IgnoreRules::Parse(absl::string_view text) {
  IgnoreRules rules;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    absl::ConsumeSuffix(&line, "\r");
    // Trailing blanks do not count unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() > 1 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.front() == '\\' && line.size() > 1 &&
               (line[1] == '#' || line[1] == '!')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.anchored = absl::StrContains(line, '/');
    absl::ConsumePrefix(&line, "/");
    rule.pattern = std::string(line);
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

IgnoreRules IgnoreRules::Defaults() {
  return Parse(".git/\n__pycache__/\n.venv/\nvenv/\n*.pyc\n");
}

void IgnoreRules::Append(const IgnoreRules& other) {
  rules_.insert(rules_.end(), other.rules_.begin(), other.rules_.end());
}

bool IgnoreRules::Ignored(absl::string_view path, PathKind kind) const {
  const size_t slash = path.rfind('/');
  const absl::string_view name =
      slash == absl::string_view::npos ? path : path.substr(slash + 1);
  bool ignored = false;
  for (const Rule& rule : rules_) {
    if (rule.dir_only && kind != PathKind::kDirectory) continue;
    if (GlobMatch(rule.pattern, rule.anchored ? path : name)) ignored = !rule.negated;
  }
  return ignored;
}

}  // namespace tavrin::core
