#include "src/util/own_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/harness.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(OwnDirectoryTest, OnlyADirectoryNobodyElseCanWriteToIsOwn) {
  auto dir = testing::ScopedTempDir::Create("tavrin-own-");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(CheckOwnDirectory(dir->path()).ok());
  ASSERT_EQ(::chmod(dir->path().c_str(), 0770), 0);
  EXPECT_THAT(CheckOwnDirectory(dir->path()).message(),
              HasSubstr("other users can write to it (mode 0770)"));
  ASSERT_EQ(::chmod(dir->path().c_str(), 0700), 0);
  if (::geteuid() == 0) {  // only root can give a directory away
    const std::string theirs = dir->File("theirs");
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_THAT(CheckOwnDirectory(theirs).message(), HasSubstr("belongs to user id 65534"));
  }
}

// The daemon's scratch directory: made with a marker, cleared of what a
// crashed run left in it; an older daemon's (nothing but per-job
// directories) is taken over; anybody else's is left exactly as it is.
TEST(OwnDirectoryTest, ScratchDirectoryIsClaimedOnlyWhenItIsTheDaemons) {
  auto claimed = [](const fs::path& path) {
    absl::StatusOr<bool> claim = ClaimScratchDirectory(path.string());
    EXPECT_TRUE(claim.ok()) << claim.status();
    return claim.ok() && *claim;
  };
  auto dir = testing::ScopedTempDir::Create("tavrin-scratch-");
  ASSERT_TRUE(dir.ok());
  const fs::path made = dir->File("made");
  ASSERT_TRUE(claimed(made));
  fs::create_directories(made / "Ab12Cd");
  std::ofstream(made / "Ab12Cd" / "known_hosts") << "x";
  ASSERT_TRUE(claimed(made));
  EXPECT_FALSE(fs::exists(made / "Ab12Cd"));

  const fs::path older = dir->File("older");
  fs::create_directories(older / "Zz9yY8");
  ASSERT_TRUE(claimed(older));
  EXPECT_FALSE(fs::exists(older / "Zz9yY8"));

  const fs::path theirs = dir->File("theirs");
  fs::create_directories(theirs / "Qq1wW2");
  std::ofstream(theirs / "id_mine") << "mine";
  ASSERT_FALSE(claimed(theirs));
  EXPECT_TRUE(fs::exists(theirs / "Qq1wW2"));
  EXPECT_TRUE(fs::exists(theirs / "id_mine"));
}

}  // namespace
}  // namespace tavrin
