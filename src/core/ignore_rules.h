// Which files of a work directory stay home: patterns in gitignore syntax
// (the work directory's .tavrinignore) on top of the fixed exclusions.
#ifndef TAVRIN_CORE_IGNORE_RULES_H_
#define TAVRIN_CORE_IGNORE_RULES_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace tavrin::core {

// What a path names, for rules that match directories only.
enum class PathKind { kFile, kDirectory };

class IgnoreRules {
 public:
  // Reads gitignore text: blank lines and "#" comments skipped, "!" negates,
  // a trailing "/" matches directories only, a "/" at the start or in the
  // middle anchors the pattern at the top (otherwise it matches a name at
  // any depth), "*" "?" "[...]" within one name, "**/" any directories,
  // a trailing "/**" everything inside, "\" escapes a leading "#" or "!".
  static IgnoreRules Parse(absl::string_view text);

  // The fixed exclusions: .git/, __pycache__/, .venv/, venv/, *.pyc.
  static IgnoreRules Defaults();

  // Adds `other`'s rules after this one's (they win over earlier ones).
  void Append(const IgnoreRules& other);

  // True when the last rule that matches `path` (relative, "/"-separated,
  // no trailing "/"; anything not a directory is a kFile) excludes it. A path inside an excluded directory is
  // the caller's to skip: directories are asked about before their content.
  bool Ignored(absl::string_view path, PathKind kind) const;

 private:
  struct Rule {
    std::string pattern;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::vector<Rule> rules_;
};

// Matches `text` against a glob in which "*" and "?" stop at "/", "[...]"
// is a class ("!" or "^" negates it), "**/" spans any number of whole
// directories and a final "**" anything.
bool GlobMatch(absl::string_view pattern, absl::string_view text);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_IGNORE_RULES_H_
