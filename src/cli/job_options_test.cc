#include "src/cli/job_options.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::optional<std::string> FakeEnv(const std::string& key) {
  if (key == "HF_TOKEN") return "hf-from-shell";
  if (key == "EMPTY") return "";
  return std::nullopt;
}

TEST(EnvArgumentTest, ValueGivenOrTakenFromTheClientEnvironment) {
  std::map<std::string, std::string> env;
  ASSERT_TRUE(AddEnvArgument("A=x=y", FakeEnv, env).ok());
  ASSERT_TRUE(AddEnvArgument("B=", FakeEnv, env).ok());
  ASSERT_TRUE(AddEnvArgument("HF_TOKEN", FakeEnv, env).ok());
  ASSERT_TRUE(AddEnvArgument("EMPTY", FakeEnv, env).ok());
  EXPECT_THAT(env, UnorderedElementsAre(Pair("A", "x=y"), Pair("B", ""),
                                        Pair("HF_TOKEN", "hf-from-shell"),
                                        Pair("EMPTY", "")));
}

TEST(EnvArgumentTest, BadKeysAndUnsetVariablesAreRefusedWithoutTheValue) {
  for (const char* bad : {"1A=secret-value", "A-B=secret-value", "=secret-value",
                          "A B=secret-value", "UNSET_HERE"}) {
    SCOPED_TRACE(bad);
    std::map<std::string, std::string> env;
    absl::Status s = AddEnvArgument(bad, FakeEnv, env);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(s.message(), Not(HasSubstr("secret-value")));
    EXPECT_TRUE(env.empty());
  }
}

TEST(EnvFileTest, CommentsBlankLinesQuotesAndEqualsInValues) {
  std::map<std::string, std::string> env;
  ASSERT_TRUE(ParseEnvFile("# settings\n\n  \nA=1\r\nB='two words'\nC=\"$HOME\"\n"
                           "D=a=b\nE='unbalanced\nF=\n  G = spaced value \n",
                           "vars.env", env)
                  .ok());
  EXPECT_THAT(env, UnorderedElementsAre(
                       Pair("A", "1"), Pair("B", "two words"), Pair("C", "$HOME"),
                       Pair("D", "a=b"), Pair("E", "'unbalanced"), Pair("F", ""),
                       Pair("G", " spaced value ")));
}

TEST(EnvFileTest, BadLinesNameTheFileAndLine) {
  std::map<std::string, std::string> env;
  absl::Status s = ParseEnvFile("A=1\nno equals sign here\n", "vars.env", env);
  EXPECT_THAT(s.message(), HasSubstr("vars.env:2: expected KEY=VALUE"));
  s = ParseEnvFile("\n9X=secret-value\n", "vars.env", env);
  EXPECT_THAT(s.message(), HasSubstr("vars.env:2: invalid variable name \"9X\""));
  EXPECT_THAT(s.message(), Not(HasSubstr("secret-value")));
  EXPECT_FALSE(ReadEnvFile("/nonexistent/vars.env", env).ok());
}

TEST(ByteSizeTest, UnitsAndRefusals) {
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"1234", 1234}, {"10k", 10240}, {"500M", 500LL << 20}, {"2G", 2LL << 30},
      {"2GiB", 2LL << 30}, {"1TB", 1LL << 40}};
  for (const auto& [text, bytes] : good) {
    absl::StatusOr<int64_t> parsed = ParseByteSize(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, bytes) << text;
  }
  for (const char* bad : {"", "0", "-5M", "2X", "G", "99999999999T"}) {
    EXPECT_FALSE(ParseByteSize(bad).ok()) << bad;
  }
}

TEST(ScriptArgumentsTest, EverythingAfterTheFirstDoubleDashAfterRun) {
  std::vector<std::string> options, arguments;
  SplitScriptArguments({"--socket", "s", "run", "a.py", "-e", "K=v", "--", "--",
                        "", "-x", "a b"},
                       options, arguments);
  EXPECT_THAT(options, ElementsAre("--socket", "s", "run", "a.py", "-e", "K=v"));
  EXPECT_THAT(arguments, ElementsAre("--", "", "-x", "a b"));
  SplitScriptArguments({"run", "a.py"}, options, arguments);
  EXPECT_THAT(arguments, ElementsAre());
}

}  // namespace
}  // namespace tavrin::cli
