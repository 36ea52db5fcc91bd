#include "src/util/duration.h"

#include "gtest/gtest.h"

namespace tavrin {
namespace {

TEST(ParseDurationSecondsTest, AcceptsTheUsualFormsUpToTheLimit) {
  const std::chrono::seconds thirty_days{30 * 86400};
  struct Case {
    std::string text;
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"90", 90},          {"90s", 90},           {"30m", 1800},
      {"1h30m", 5400},     {"7d", 7 * 86400},     {"30d", 30 * 86400},
      {"720h", 30 * 86400}, {"2592000", 2592000},
      // Past the limit, including counts that would overflow when scaled.
      {"31d", -1},         {"721h", -1},          {"2592001", -1},
      {"9223372036854775807", -1}, {"9223372036854775807d", -1},
      {"99999999999h", -1},
      // Not a duration, or less than a second.
      {"0", -1},           {"0d", -1},            {"-5", -1},
      {"500ms", -1},       {"soon", -1},          {"", -1},
      {"1.5d", -1},
  };
  for (const Case& c : cases) {
    absl::StatusOr<int64_t> parsed = ParseDurationSeconds(c.text, thirty_days);
    if (c.seconds < 0) {
      EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument) << c.text;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.status();
      EXPECT_EQ(*parsed, c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavrin
