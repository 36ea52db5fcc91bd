// The tavrin client's own checks, made before it talks to any daemon.
#include <string>
#include <vector>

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

// Words the wire cannot carry as text are refused by the client itself,
// naming them (a variable's value never shown), before any daemon is
// asked: a daemon could not read such a request.
TEST(ClientTest, RefusesWordsThatAreNotUTF8BeforeCallingTheDaemon) {
  const std::string latin1 = "caf\xE9";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"--", "fine", latin1}, "argument 2 of the script (after --)"},
      {{"-e", "TOKEN=" + latin1}, "the value of variable TOKEN"},
      {{"--download", latin1}, "--download \"caf\xEF\xBF\xBD\""},
      {{"--tag", "team=" + latin1}, "--tag \"team\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"--socket", "/nonexistent/tavrin.sock", "run",
                                     "examples/hello.py", "--python", "3.11"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = testing::RunClient(argv, std::chrono::seconds(30));
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.exit_code, 125) << c.named;
    EXPECT_THAT(result->stderr_data, HasSubstr(c.named + " is not valid UTF-8"));
    EXPECT_THAT(result->stderr_data, Not(HasSubstr("daemon"))) << c.named;
    EXPECT_THAT(result->stderr_data, Not(HasSubstr(latin1)));
  }
}

// However the socket's path is spelled, the client reaches the daemon on it;
// gRPC would take a leading "//" for a host name.
TEST(ClientTest, ReachesTheDaemonHoweverItsSocketPathIsSpelled) {
  testing::DaemonOptions options;
  options.args = {"--backend", "local"};
  auto daemon = testing::Daemon::Start(options);
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const std::string socket = (*daemon)->socket();
  for (const std::string& spelled : {socket, "/" + socket, "//" + socket}) {
    auto result = testing::RunClient({"ping", "--socket", spelled},
                                     std::chrono::seconds(30));
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.exit_code, 0) << spelled << result->stderr_data;
  }
  // And one nobody serves is reported as the daemon not running.
  auto result = testing::RunClient({"jobs", "--socket", "/" + socket + ".none"},
                                   std::chrono::seconds(30));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_NE(result->status.exit_code, 0);
  EXPECT_THAT(result->stderr_data, HasSubstr("cannot reach the tavrin daemon"));
}

}  // namespace
}  // namespace tavrin
