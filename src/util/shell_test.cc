#include "src/util/shell.h"

#include "gtest/gtest.h"
#include "src/util/subprocess.h"

namespace tavrin {
namespace {

TEST(ShellQuoteTest, LeavesSafeWordsAloneAndQuotesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"train.py", "train.py"},
      {"/home/ubuntu/train.py", "/home/ubuntu/train.py"},
      {"", "''"},
      {"my script.py", "'my script.py'"},
      {"it's.py", "'it'\\''s.py'"},
      {"$(id).py", "'$(id).py'"},
      {"~/x", "'~/x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.in), c.out) << c.in;
}

// The real test of quoting: a shell must hand the exact bytes back.
TEST(ShellQuoteTest, RoundTripsThroughARealShell) {
  const std::vector<std::string> words = {
      "plain", "with space", "it's", "$(touch /tmp/tavrin-pwned)", "`id`",
      "a;b|c&d", "new\nline", "back\\slash", "*", "\"dq\"", "", "-n"};
  SubprocessOptions opts;
  opts.argv = {"/bin/sh", "-c",
               "for w in " + ShellJoin(words) + "; do printf '%s\\0' \"$w\"; done"};
  auto result = RunSubprocess(opts);
  ASSERT_TRUE(result.ok()) << result.status();
  std::string expected;
  for (const auto& w : words) expected += w + '\0';
  EXPECT_EQ(result->stdout_data, expected);
}

TEST(SplitQuotedWordsTest, InvertsShellJoinAndRefusesShellSyntax) {
  const std::vector<std::string> words = {
      "python3.8", "/tmp/my dir/it's.py", "$(id)", "a;b", "", "x=1", "`id`"};
  auto split = SplitQuotedWords(ShellJoin(words));
  ASSERT_TRUE(split.ok()) << split.status();
  EXPECT_EQ(*split, words);
  EXPECT_EQ(*SplitQuotedWords("  a\\ b  c "), (std::vector<std::string>{"a b", "c"}));

  for (const char* bad : {"echo $HOME", "a; b", "a | b", "a && b", "a > f",
                          "echo `id`", "echo \"x\"", "ls *", "cd ~", "a 'b",
                          "a\\", "a\nb", "(a)"}) {
    EXPECT_EQ(SplitQuotedWords(bad).status().code(),
              absl::StatusCode::kInvalidArgument)
        << bad;
  }
}

TEST(SplitLikeShlexTest, ShellStyleWithoutAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  a   b\tc  ", {"a", "b", "c"}},
      {"'/x y/z' --json", {"/x y/z", "--json"}},
      {R"("a \"b\" \\ \n" c)", {R"(a "b" \ \n)", "c"}},
      {R"(a\ b c\'d)", {"a b", "c'd"}},
      {"pre'mid dle'post", {"premid dlepost"}},
      {"$HOME `x` ;|&", {"$HOME", "`x`", ";|&"}},
      {"''", {""}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<std::string>> words = SplitLikeShlex(c.line);
    ASSERT_TRUE(words.ok()) << c.line << ": " << words.status();
    EXPECT_EQ(*words, c.want) << c.line;
  }
  for (const char* bad : {"'open", "\"open", "trailing\\"}) {
    EXPECT_EQ(SplitLikeShlex(bad).status().code(),
              absl::StatusCode::kInvalidArgument)
        << bad;
  }
}

}  // namespace
}  // namespace tavrin
