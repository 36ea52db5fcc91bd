#include "src/util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/util/platform.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Ran {
  pid_t pid = 0;
  std::string output;
  int wait_status = 0;
};

// Spawns `request` with its stdout into a pipe, reads it all and reaps the
// child, reporting the child's pid.
Ran SpawnAndRead(SpawnRequest request) {
  int fds[2];
  EXPECT_TRUE(MakeCloexecPipe(fds).ok());
  request.stdout_stream = ChildStream::Descriptor(fds[1]);
  absl::StatusOr<pid_t> pid = SpawnChild(request);
  ::close(fds[1]);
  Ran ran;
  if (!pid.ok()) {
    ADD_FAILURE() << pid.status();
    ::close(fds[0]);
    return ran;
  }
  ran.pid = *pid;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) ran.output.append(buffer, n);
  ::close(fds[0]);
  ::waitpid(*pid, &ran.wait_status, 0);
  return ran;
}

// What a daemon holds (a descriptor without close-on-exec, SIGPIPE ignored,
// a blocked signal) must not reach its children.
TEST(SpawnChildTest, ChildStartsCleanWhateverTheParentHolds) {
  const int leaked = ::dup2(STDERR_FILENO, 50);
  ASSERT_EQ(leaked, 50);
  struct sigaction old_pipe;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  SpawnRequest request;
  request.program = "/bin/sh";
  // The shell reports its descriptors, then hands its signal state on to
  // grep, which reads its own: a shell waiting for a child (dash) may block
  // every signal for a moment, so it cannot be read from outside.
  request.argv = {"sh", "-c",
                  "ls /proc/$$/fd; exec grep -E '^Sig(Ign|Blk)' /proc/self/status"};
  Ran ran = SpawnAndRead(request);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);

  std::vector<std::string> lines = absl::StrSplit(ran.output, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 5u) << ran.output;
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("0", "1", "2"));
  for (const std::string& line : {lines[3], lines[4]}) {
    uint64_t mask = 0;
    ASSERT_TRUE(absl::SimpleHexAtoi(line.substr(line.find('\t') + 1), &mask)) << line;
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << line;
  }
}

TEST(SpawnChildTest, GroupSessionEnvironmentAndDirectory) {
  ::setenv("TAVRIN_SPAWN_KEEP", "kept", 1);
  ::setenv("TAVRIN_SPAWN_DROP", "dropped", 1);
  for (bool new_session : {false, true}) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c",
                    "echo \"$(ps -o pgid= -o sid= -p $$)\" "
                    "\"$TAVRIN_SPAWN_KEEP\" \"${TAVRIN_SPAWN_DROP-unset}\" "
                    "\"$TAVRIN_SPAWN_SET\" \"$(pwd)\"; read line || echo eof"};
    request.env = {{"TAVRIN_SPAWN_SET", "set"}};
    request.unset_env = {"TAVRIN_SPAWN_DROP"};
    request.cwd = "/";
    request.new_session = new_session;
    Ran ran = SpawnAndRead(request);
    std::vector<std::string> words =
        absl::StrSplit(ran.output, absl::ByAnyChar(" \n"), absl::SkipEmpty());
    ASSERT_EQ(words.size(), 7u) << ran.output;
    const std::string pid = std::to_string(ran.pid);
    EXPECT_EQ(words[0], pid) << "leads its own process group";
    if (new_session) {
      EXPECT_EQ(words[1], pid) << "leads its own session";
    } else {
      EXPECT_EQ(words[1], std::to_string(::getsid(0)));
    }
    EXPECT_THAT(std::vector<std::string>(words.begin() + 2, words.end()),
                ElementsAre("kept", "unset", "set", "/", "eof"));
  }
  ::unsetenv("TAVRIN_SPAWN_KEEP");
  ::unsetenv("TAVRIN_SPAWN_DROP");
}

TEST(SpawnChildTest, FailuresNameTheProgram) {
  SpawnRequest empty;
  EXPECT_EQ(SpawnChild(empty).status().code(), absl::StatusCode::kInvalidArgument);
  SpawnRequest missing;
  missing.program = "/nonexistent/tavrin-no-such-program";
  missing.argv = {"no-such-program"};
  absl::Status status = SpawnChild(missing).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("cannot start no-such-program"));
}

}  // namespace
}  // namespace tavrin
