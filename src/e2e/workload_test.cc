// End-to-end tests of real workloads on both back ends: the script's
// arguments and environment, secrets that stay secret, a working directory
// in, results out, and the node options of one job. The real daemon and
// client against the loopback stack (and a local-back-end daemon).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Daemon;
using testing::DaemonOptions;
using testing::Stack;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under `dir` (links not followed) whose content holds `needle`.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && absl::StrContains(ReadAll(it->path()), needle)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class WorkloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = Stack::Start();
    ASSERT_TRUE(stack.ok()) << stack.status();
    stack_ = *std::move(stack);
    DaemonOptions local = stack_->daemon_options();
    local.state_dir.clear();  // a fresh one: the stack's is locked
    local.args.push_back("--backend");
    local.args.push_back("local");
    auto daemon = Daemon::Start(local);
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    local_ = *std::move(daemon);
  }

  // The two daemons by back-end name.
  std::vector<std::pair<std::string, Daemon*>> BackEnds() {
    return {{"aws", &stack_->daemon()}, {"local", local_.get()}};
  }

  // `tavrin run ARGS... --python 3.11 --socket S`, with extra client
  // environment.
  absl::StatusOr<SubprocessResult> Run(Daemon& daemon, std::vector<std::string> args,
                                       const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {"--socket", daemon.socket(), "run", "--python", "3.11"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunClient(argv, std::chrono::seconds(120), env);
  }

  std::unique_ptr<Stack> stack_;
  std::unique_ptr<Daemon> local_;
};

// Arguments with blanks, quotes, "$", a line break and empty ones arrive
// byte for byte; -e, -e KEY and --env-file reach the script; and the
// secret value is nowhere else: not in the daemons' logs or state
// directories, not in any command sshd was given or any file left on the
// node, not in `tavrin jobs --json`.
TEST_F(WorkloadTest, ArgumentsAndEnvironmentArriveAndSecretsStaySecret) {
  const std::string secret = "s3cr3t-'quoted' \"$HOME\" `x` value";
  const std::string marker = "s3cr3t-";
  const std::string script = stack_->WriteScript(
      "show.py",
      "import json, os, sys\n"
      "# The secret is shown reversed: the script's own output is logged.\n"
      "print(json.dumps({'argv': sys.argv[1:],\n"
      "  'token_reversed': os.environ['TOKEN'][::-1],\n"
      "  'env': {k: os.environ.get(k) for k in ('FROM_SHELL', 'FILE_A', 'FILE_B')},\n"
      "  'stdin': sys.stdin.read()}))\n");
  const std::string env_file = stack_->WriteScript(
      "vars.env", "# for the job\nFILE_A='from file'\n\nFILE_B=\"b=c\"\n");
  const std::vector<std::string> arguments = {"a b", "it's", "\"dq\"", "$HOME", "",
                                              "-x", "--", "line1\nline2", "*"};
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {script, "-e", "TOKEN=" + secret, "-e", "FROM_SHELL",
                                     "--env-file", env_file, "--"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, args, {{"FROM_SHELL", "shell value"}});
    ASSERT_TRUE(ran.ok()) << ran.status();
    ASSERT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    nlohmann::json got = nlohmann::json::parse(ran->stdout_data);
    EXPECT_EQ(got["argv"], nlohmann::json(arguments));
    EXPECT_EQ(got["token_reversed"], std::string(secret.rbegin(), secret.rend()));
    EXPECT_EQ(got["env"]["FROM_SHELL"], "shell value");
    EXPECT_EQ(got["env"]["FILE_A"], "from file");
    EXPECT_EQ(got["env"]["FILE_B"], "b=c");
    EXPECT_EQ(got["stdin"], "");

    absl::StatusOr<SubprocessResult> jobs =
        testing::RunClient({"--socket", daemon->socket(), "jobs", "--json"});
    ASSERT_TRUE(jobs.ok());
    EXPECT_THAT(jobs->stdout_data, HasSubstr("show.py"));
    EXPECT_THAT(jobs->stdout_data, Not(HasSubstr(marker)));
    EXPECT_THAT(daemon->Log(), Not(HasSubstr(marker)));
    EXPECT_THAT(FilesHolding(daemon->state_dir(), marker), IsEmpty());
  }
  const std::vector<std::string> commands = stack_->sshd().Commands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) EXPECT_THAT(command, Not(HasSubstr(marker)));
  EXPECT_THAT(FilesHolding(stack_->sshd().state_dir(), marker), IsEmpty());
  EXPECT_THAT(FilesHolding(stack_->sshd().remote_dir(), marker), IsEmpty());
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// A bad variable name or env-file line is refused before anything
// launches, saying what to fix.
TEST_F(WorkloadTest, BadEnvironmentIsRefusedBeforeLaunch) {
  const std::string script = stack_->WriteScript("ok.py", "print('ran')\n");
  const std::string env_file = stack_->WriteScript("bad.env", "GOOD=1\nnot a line\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-e", "9BAD=x"}, "invalid variable name \"9BAD\""},
      {{"-e", "NOT_SET_ANYWHERE_42"}, "NOT_SET_ANYWHERE_42 is not set"},
      {{"--env-file", env_file}, "bad.env:2: expected KEY=VALUE"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> args = {script};
    args.insert(args.end(), extra.begin(), extra.end());
    absl::StatusOr<SubprocessResult> ran = Run(stack_->daemon(), args);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->status.exit_code, 125);
    EXPECT_THAT(ran->stderr_data, HasSubstr(message));
  }
  EXPECT_EQ(*stack_->ec2().CountRequests("RunInstances"), 0);
}

}  // namespace
}  // namespace tavrin
