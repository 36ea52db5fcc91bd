#include "src/core/downloads.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;

class DownloadsTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(base_); }
  void SetUp() override {
    // ctest runs each case as its own process, side by side: one directory
    // per case and process.
    base_ = fs::path(::testing::TempDir()) /
            absl::StrCat("downloads_test_",
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                         "_", ::getpid());
    fs::remove_all(base_);
    job_ = base_ / "job";
    results_ = base_ / "results";
    outside_ = base_ / "outside";
    fs::create_directories(job_ / "out" / "sub");
    fs::create_directories(outside_);
    std::ofstream(job_ / "out" / "a.txt") << "aaaa";
    std::ofstream(job_ / "out" / "sub" / "b.txt") << "bb";
    std::ofstream(outside_ / "secret") << "not for you";
    fs::create_symlink(outside_, job_ / "out" / "escape");      // absolute, out
    fs::create_symlink("../../outside", job_ / "out" / "up");   // relative, out
    fs::create_symlink("sub/b.txt", job_ / "out" / "inner");    // stays inside
    fs::create_symlink(outside_, job_ / "etc");
  }

  fs::path base_, job_, results_, outside_;
};

TEST_F(DownloadsTest, LocatesPathsByWhereTheyLead) {
  EXPECT_EQ(LocateInJobDir(job_.string(), "out"), "ok");
  EXPECT_EQ(LocateInJobDir(job_.string(), "out/inner"), "ok");
  EXPECT_EQ(LocateInJobDir(job_.string(), "etc"), "outside");
  EXPECT_EQ(LocateInJobDir(job_.string(), "out/escape/secret"), "outside");
  EXPECT_EQ(LocateInJobDir(job_.string(), "never/made"), "missing");
}

// A directory comes back with its layout and its inside link; links that
// lead out are left behind, so nothing outside the target is written and
// nothing there points out.
TEST_F(DownloadsTest, CopiesADirectoryWithoutFollowingLinksOut) {
  ASSERT_TRUE(CopyFromJobDir(job_.string(), "out", results_.string()).ok());
  EXPECT_TRUE(fs::is_regular_file(results_ / "out" / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(results_ / "out" / "sub" / "b.txt"));
  EXPECT_TRUE(fs::is_symlink(results_ / "out" / "inner"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(results_ / "out" / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(results_ / "out" / "up")));
  int64_t files = 0, bytes = 0;
  CountDownloaded(results_.string(), "out", &files, &bytes);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(bytes, 6);
  CountDownloaded(results_.string(), "out/a.txt", &files, &bytes);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(bytes, 4);
  CountDownloaded(results_.string(), "missing", &files, &bytes);
  EXPECT_EQ(files, 0);
}

// A link already in the target directory is never written through.
TEST_F(DownloadsTest, DoesNotWriteThroughALinkInTheTarget) {
  fs::create_directories(results_);
  fs::create_symlink(outside_, results_ / "out");
  EXPECT_FALSE(CopyFromJobDir(job_.string(), "out/a.txt", results_.string()).ok());
  EXPECT_FALSE(fs::exists(outside_ / "a.txt"));
  ASSERT_TRUE(CopyFromJobDir(job_.string(), "out", results_.string()).ok());
  EXPECT_FALSE(fs::exists(outside_ / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(results_ / "out" / "a.txt"));
}

}  // namespace
}  // namespace tavrin::core
