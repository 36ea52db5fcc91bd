#include "src/rpc/unix_target.h"

#include "gtest/gtest.h"

namespace tavrin::rpc {
namespace {

TEST(UnixTargetTest, LeadingSlashesNeverBecomeAnAuthority) {
  const struct {
    const char* path;
    const char* target;
  } cases[] = {
      {"/tmp/d.sock", "unix:/tmp/d.sock"},
      {"//tmp//d.sock", "unix:/tmp//d.sock"},
      {"///tmp/d.sock", "unix:/tmp/d.sock"},
      {"d.sock", "unix:d.sock"},
      {"./run/d.sock", "unix:./run/d.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnixTarget(c.path), c.target) << c.path;
}

}  // namespace
}  // namespace tavrin::rpc
