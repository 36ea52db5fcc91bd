#include "src/cli/map_file.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(MapFileTest, OneTaskPerLineSplitAsAShellWouldWithoutExpanding) {
  auto tasks = ParseMapFile(
      "# seeds and inputs\n"
      "\n"
      "--seed 1 data/a.csv\n"
      "  --name 'two words' \"say \\\"hi\\\"\"\r\n"
      "   # an indented comment\n"
      "$HOME `id` *.csv ~ a\\ b\n"
      "''\n",
      "sweep.txt");
  ASSERT_TRUE(tasks.ok()) << tasks.status();
  EXPECT_THAT(*tasks,
              ElementsAre(ElementsAre("--seed", "1", "data/a.csv"),
                          ElementsAre("--name", "two words", "say \"hi\""),
                          ElementsAre("$HOME", "`id`", "*.csv", "~", "a b"), ElementsAre("")));
}

TEST(MapFileTest, AnEmptyFileOrALineThatDoesNotSplitIsRefusedSayingWhere) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "sweep.txt has no tasks"},
      {"# only comments\n\n   \n", "sweep.txt has no tasks"},
      {"ok\n--name 'unclosed\n", "sweep.txt, line 2"},
      {"ok\ntrailing\\", "sweep.txt, line 2"},
  };
  for (const Case& c : cases) {
    auto tasks = ParseMapFile(c.text, "sweep.txt");
    EXPECT_EQ(tasks.status().code(), absl::StatusCode::kInvalidArgument) << c.text;
    EXPECT_THAT(tasks.status().message(), HasSubstr(c.says)) << c.text;
  }
  EXPECT_THAT(ReadMapFile("/nonexistent/sweep.txt").status().message(),
              HasSubstr("cannot read /nonexistent/sweep.txt"));
}

}  // namespace
}  // namespace tavrin::cli
