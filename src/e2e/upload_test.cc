// End-to-end tests of what reaches the node: the script a user names (also
// through a symlink) on both back ends, and a home and state directory
// whose paths ssh would misread unless written with care. The real daemon
// and client against the loopback stack.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Daemon;
using testing::DaemonOptions;
using testing::Stack;
using testing::StartStack;

std::unique_ptr<Daemon> StartDaemon(DaemonOptions options) {
  auto daemon = Daemon::Start(std::move(options));
  EXPECT_TRUE(daemon.ok()) << daemon.status();
  return daemon.ok() ? *std::move(daemon) : nullptr;
}

// `tavrin run SCRIPT --python 3.11` against the daemon at `socket`.
absl::StatusOr<SubprocessResult> RunScript(const std::string& socket,
                                           const std::string& script) {
  return testing::RunClient(
      {"run", script, "--python", "3.11", "--socket", socket});
}

// `ln -s ../proj/train.py t.py; tavrin run t.py`: both back ends run the
// content of train.py, under the name the user gave.
TEST(UploadTest, ScriptGivenThroughASymlinkRunsItsTargetOnBothBackEnds) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::filesystem::path work = stack->work();
  std::filesystem::create_directories(work / "proj");
  std::filesystem::create_directories(work / "runs");
  const std::string target = stack->WriteScript(
      "proj/train.py",
      "import os, sys\nprint('trained as', os.path.basename(sys.argv[0]))\n");
  const std::string link = (work / "runs" / "t.py").string();
  std::filesystem::create_symlink("../proj/train.py", link);

  DaemonOptions local_options = stack->daemon_options();
  local_options.state_dir.clear();  // a fresh one: the stack's is locked
  local_options.args.push_back("--backend");
  local_options.args.push_back("local");
  std::unique_ptr<Daemon> local = StartDaemon(local_options);
  ASSERT_NE(local, nullptr);

  const std::vector<std::pair<std::string, std::string>> back_ends = {
      {"aws", stack->daemon().socket()}, {"local", local->socket()}};
  for (const auto& [name, socket] : back_ends) {
    SCOPED_TRACE(name);
    absl::StatusOr<SubprocessResult> ran = RunScript(socket, link);
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "trained as t.py\n") << ran->stderr_data;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(*stack->ec2().LiveInstances(), IsEmpty());
}

// A daemon whose HOME (so the key file) and state directory (so the
// control socket and known-hosts file) hold a blank, '%' and '#' reaches
// the node over one connection.
TEST(UploadTest, HomeAndStateDirectoryWithBlanksAndPercentSigns) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string home = stack->work() + "/my home 100%d #2";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  DaemonOptions options = stack->daemon_options();
  options.env["HOME"] = home;
  options.state_dir = home + "/.tavrin";
  options.args.push_back("--key-name");
  options.args.push_back("odd-home");
  std::unique_ptr<Daemon> daemon = StartDaemon(options);
  ASSERT_NE(daemon, nullptr);
  const int handshakes_before = *stack->sshd().Handshakes();

  absl::StatusOr<SubprocessResult> ran = RunScript(
      daemon->socket(), stack->WriteScript("odd.py", "print('reached')\n"));
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data << daemon->Log();
  EXPECT_EQ(ran->stdout_data, "reached\n");
  EXPECT_EQ(*stack->sshd().Handshakes() - handshakes_before, 1);
  // The key went where the home directory says.
  struct stat st;
  EXPECT_EQ(::stat((home + "/.ssh/odd-home.pem").c_str(), &st), 0);
  EXPECT_THAT(*stack->ec2().LiveInstances(), IsEmpty());
}

}  // namespace
}  // namespace tavrin
