// The tavrin client's own checks, made before it talks to any daemon.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/daemon.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ClientTest, RefusesATimeLimitBeyondThirtyDaysBeforeCallingTheDaemon) {
  for (const char* limit : {"745h", "31d", "2592001", "9223372036854775807"}) {
    auto result = testing::RunClient({"run", "examples/hello.py", "--python", "3.11",
                                      "--max-duration", limit, "--socket",
                                      "/nonexistent/tavrin.sock"},
                                     std::chrono::seconds(30));
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.exit_code, 125) << limit;
    EXPECT_THAT(result->stderr_data, HasSubstr("--max-duration")) << limit;
    EXPECT_THAT(result->stderr_data, Not(HasSubstr("daemon"))) << limit;
  }
}

}  // namespace
}  // namespace tavrin
