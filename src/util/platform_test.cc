#include "src/util/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "gtest/gtest.h"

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

}  // namespace
}  // namespace tavrin
