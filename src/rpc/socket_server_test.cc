#include "src/rpc/socket_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "src/rpc/server.h"
#include "src/testing/harness.h"

namespace tavrin::rpc {
namespace {

using tavrin::testing::ScopedTempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True once a server answers on `path`, false after 5 s without.
bool AnswersSoon(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (SocketAnswers(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A shutdown asked for at any moment ends Serve and takes the socket file
// with it; one asked for before Serve got going is not lost.
TEST(SocketServerTest, ShutdownEndsServingWhenever) {
  auto dir = ScopedTempDir::Create("tavrin-socket-");
  ASSERT_TRUE(dir.ok());
  Server service;

  SocketServer early(dir->File("early.sock"));
  early.Shutdown();
  EXPECT_TRUE(early.Serve(&service).ok());
  EXPECT_FALSE(Exists(early.path()));

  SocketServer serving(dir->File("d.sock"));
  absl::Status served;
  std::thread thread([&] { served = serving.Serve(&service); });
  EXPECT_TRUE(AnswersSoon(serving.path()));
  serving.Shutdown();
  serving.Shutdown();
  thread.join();
  EXPECT_TRUE(served.ok()) << served;
  EXPECT_FALSE(Exists(serving.path()));
  EXPECT_FALSE(SocketAnswers(serving.path()));
}

// A path spelled with a leading "//" (the same file to the kernel) is
// served, not taken by gRPC for a host name.
TEST(SocketServerTest, ServesAPathGivenWithLeadingSlashes) {
  auto dir = ScopedTempDir::Create("tavrin-socket-");
  ASSERT_TRUE(dir.ok());
  Server service;
  SocketServer serving("/" + dir->File("d.sock"));
  absl::Status served;
  std::thread thread([&] { served = serving.Serve(&service); });
  EXPECT_TRUE(AnswersSoon(dir->File("d.sock")));
  serving.Shutdown();
  thread.join();
  EXPECT_TRUE(served.ok()) << served;
}

}  // namespace
}  // namespace tavrin::rpc
