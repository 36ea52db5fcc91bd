#include "src/core/ignore_rules.h"

#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

TEST(GlobMatchTest, WildcardsStopAtSlashesExceptDoubleStar) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.csv", "a.csv", true},       {"*.csv", "d/a.csv", false},
      {"a?c", "abc", true},           {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},        {"[ab", "[ab", true},
      {"**/out", "out", true},        {"**/out", "a/b/out", true},
      {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},        {"data/**", "data/x/y", true},
      {"data/**", "datax", false},    {"\\*x", "*x", true},
      {"\\*x", "ax", false},          {"lo**g", "lo/g", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(IgnoreRulesTest, GitignoreSemantics) {
  constexpr PathKind kDir = PathKind::kDirectory;
  constexpr PathKind kFile = PathKind::kFile;
  IgnoreRules rules = IgnoreRules::Defaults();
  rules.Append(IgnoreRules::Parse(
      "# comment\n\n*.log\n!keep.log\n/build\ndata/raw/\nsecrets/**\n"
      "\\#literal\ncache/   \n"));
  struct Case {
    const char* path;
    PathKind kind;
    bool ignored;
  } cases[] = {
      {".git", kDir, true},          {"sub/.git", kDir, true},
      {".git", kFile, false},  // only directories
      {"__pycache__", kDir, true},   {"pkg/__pycache__", kDir, true},
      {".venv", kDir, true},         {"venv", kDir, true},
      {"m.pyc", kFile, true},        {"pkg/m.pyc", kFile, true},
      {"m.py", kFile, false},        {"run.log", kFile, true},
      {"logs/a.log", kFile, true},   {"keep.log", kFile, false},
      {"build", kDir, true},         {"src/build", kDir, false},  // anchored
      {"data/raw", kDir, true},      {"data/raw", kFile, false},
      {"data/clean", kDir, false},   {"secrets/k", kFile, true},
      {"#literal", kFile, true},     {"cache", kDir, true},
      {"helper.py", kFile, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.Ignored(c.path, c.kind), c.ignored) << c.path;
  }
}

}  // namespace
}  // namespace tavrin::core
