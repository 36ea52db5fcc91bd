#include "src/util/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "gtest/gtest.h"
#include "src/testing/harness.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tavrin {
namespace {

bool IsCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A descriptor that leaks into a child keeps a pipe or connection open past
// the child's end, so every one these calls make must be close-on-exec.
TEST(PlatformTest, DescriptorsAreCloseOnExec) {
  int fds[2];
  ASSERT_TRUE(MakeCloexecPipe(fds).ok());
  EXPECT_TRUE(IsCloexec(fds[0]));
  EXPECT_TRUE(IsCloexec(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);

  const int listener = MakeCloexecSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(IsCloexec(listener));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);

  const int client = MakeCloexecSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = AcceptCloexec(listener);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(IsCloexec(accepted));

  // The peer is gone: the write fails with EPIPE instead of a SIGPIPE that
  // would end this test binary.
  ::close(accepted);
  ssize_t sent = 0;
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = SendNoSignal(client, "x", 1);
  EXPECT_LT(sent, 0);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  ::close(client);
  ::close(listener);
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The end watch is what lets a program's end be seen the moment it comes:
// quiet while the child runs, readable once it has ended and before it is
// reaped (the reaping waits for the end to be seen), close-on-exec.
TEST(PlatformTest, EndWatchTurnsReadableWhenTheChildEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const int watch = OpenChildEndWatch(child);
#if defined(__linux__)
  ASSERT_GE(watch, 0) << "no pidfd on this kernel";
#endif
  if (watch >= 0) {
    EXPECT_TRUE(IsCloexec(watch));
    EXPECT_FALSE(Readable(watch, 50));
  }
  ::kill(child, SIGKILL);
  if (watch >= 0) {
    EXPECT_TRUE(Readable(watch, 10000));
    siginfo_t info{};
    // Still there to be reaped: the watch did not collect the child.
    EXPECT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, child);
    ::close(watch);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// A process that turned core dumps off leaves none: its limit is 0, for
// the programs it starts too, and on Linux it is not dumpable. Checked in a
// child, which exits with what it found.
TEST(PlatformTest, CoreDumpsTurnedOffStayOff) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!DisableCoreDumps().ok()) ::_exit(1);
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) {
      ::_exit(2);
    }
#if defined(__linux__)
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
#endif
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A macOS shell or launchd agent starts processes with 256 descriptors;
// the daemon raises that to the hard limit, within its cap, and never
// lowers it.
TEST(PlatformTest, TheDescriptorLimitIsRaisedToTheHardLimitWithinACap) {
  absl::StatusOr<DescriptorLimit> before = GetDescriptorLimit();
  ASSERT_TRUE(before.ok()) << before.status();
  if (before->hard >= 0 && before->hard < 1024) {
    GTEST_SKIP() << "the hard limit (" << before->hard << ") is too low to test with";
  }
  {
    testing::ScopedDescriptorLimit mac_default(256);
    ASSERT_EQ(GetDescriptorLimit()->soft, 256);
    absl::StatusOr<DescriptorLimit> capped = RaiseDescriptorLimit(1000);
    ASSERT_TRUE(capped.ok()) << capped.status();
    EXPECT_EQ(capped->soft, 1000);
    EXPECT_EQ(RaiseDescriptorLimit(500)->soft, 1000);
    absl::StatusOr<DescriptorLimit> full = RaiseDescriptorLimit(int64_t{1} << 40);
    ASSERT_TRUE(full.ok()) << full.status();
    if (before->hard >= 0) {
      EXPECT_EQ(full->soft, before->hard);
    }
  }
  EXPECT_EQ(GetDescriptorLimit()->soft, before->soft);
}

TEST(PlatformTest, CountsOpenDescriptors) {
  const int before = CountOpenDescriptors();
  ASSERT_GT(before, 0);
  int fds[2];
  ASSERT_TRUE(MakeCloexecPipe(fds).ok());
  EXPECT_EQ(CountOpenDescriptors(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
}  // namespace tavrin
