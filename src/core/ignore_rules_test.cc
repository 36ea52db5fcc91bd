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
  IgnoreRules rules = IgnoreRules::Defaults();
  rules.Append(IgnoreRules::Parse(
      "# comment\n\n*.log\n!keep.log\n/build\ndata/raw/\nsecrets/**\n"
      "\\#literal\ncache/   \n"));
  struct Case {
    const char* path;
    bool is_dir;
    bool ignored;
  } cases[] = {
      {".git", true, true},          {"sub/.git", true, true},
      {".git", false, false},  // only directories
      {"__pycache__", true, true},   {"pkg/__pycache__", true, true},
      {".venv", true, true},         {"venv", true, true},
      {"m.pyc", false, true},        {"pkg/m.pyc", false, true},
      {"m.py", false, false},        {"run.log", false, true},
      {"logs/a.log", false, true},   {"keep.log", false, false},
      {"build", true, true},         {"src/build", true, false},  // anchored
      {"data/raw", true, true},      {"data/raw", false, false},
      {"data/clean", true, false},   {"secrets/k", false, true},
      {"#literal", false, true},     {"cache", true, true},
      {"helper.py", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.Ignored(c.path, c.is_dir), c.ignored) << c.path;
  }
}

}  // namespace
}  // namespace tavrin::core
