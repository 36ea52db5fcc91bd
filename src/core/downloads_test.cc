#include "src/core/downloads.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
    fs::create_directories(results_);
    std::ofstream(job_ / "out" / "a.txt") << "aaaa";
    std::ofstream(job_ / "out" / "sub" / "b.txt") << "bb";
    std::ofstream(outside_ / "secret") << "not for you";
    fs::create_symlink(outside_, job_ / "out" / "escape");      // absolute, out
    fs::create_symlink("../../outside", job_ / "out" / "up");   // relative, out
    fs::create_symlink("sub/b.txt", job_ / "out" / "inner");    // stays inside
    fs::create_symlink("../metrics.json", job_ / "out" / "m");  // inside, above
    fs::create_symlink(outside_, job_ / "etc");
  }

  // The local back end's way: copy into a landing directory, then settle.
  absl::StatusOr<std::vector<std::string>> Fetch(const std::string& path,
                                                 TreeSize room = {1 << 20, 1000},
                                                 bool* capped = nullptr) {
    absl::StatusOr<LandingDir> landing = LandingDir::Create(results_.string());
    if (!landing.ok()) return landing.status();
    bool was_capped = false;
    absl::Status copied =
        CopyIntoLanding(job_.string(), path, landing->path(), room, &was_capped);
    if (!copied.ok()) return copied;
    if (capped != nullptr) *capped = was_capped;
    return SettleLanding(landing->path(), path, results_.string());
  }

  // Nothing was written outside the results, and nothing but what the test
  // expects is left beside them.
  void ExpectOutsideUntouched() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(Read(outside_ / "secret"), "not for you");
    for (const auto& entry : fs::directory_iterator(results_)) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("landing")));
    }
  }

  fs::path base_, job_, results_, outside_;
};

TEST(SafeLinkTargetTest, KeepsOnlyLinksThatCannotLeadOut) {
  struct Case {
    const char* link;
    const char* target;
    bool safe;
  } cases[] = {
      {"out/inner", "sub/b.txt", true},
      {"out/m", "../metrics.json", true},       // climbs to the top, no further
      {"out/sub/l", "../../x", true},
      {"out/sub/l", "../../../x", false},        // above the download directory
      {"top", "..", false},
      {"out/run1", "..", true},                   // the parent of out/: the top
      {"out/l", "/etc/passwd", false},            // absolute
      {"out/l", "a/../../..", false},             // ".." after a name: a may be a link
      {"out/l", "./a/./b", true},
      {"out/l", "", false},
      {"./out/l", "../x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeLinkTarget(c.link, c.target), c.safe) << c.link << " -> " << c.target;
  }
}

TEST_F(DownloadsTest, LocatesPathsByWhereTheyLead) {
  EXPECT_EQ(LocateInJobDir(job_.string(), "out"), DownloadOutcome::kCopied);
  EXPECT_EQ(LocateInJobDir(job_.string(), "out/inner"), DownloadOutcome::kCopied);
  EXPECT_EQ(LocateInJobDir(job_.string(), "etc"), DownloadOutcome::kOutside);
  EXPECT_EQ(LocateInJobDir(job_.string(), "out/escape/secret"), DownloadOutcome::kOutside);
  EXPECT_EQ(LocateInJobDir(job_.string(), "never/made"), DownloadOutcome::kMissing);
}

// A directory comes back with its layout and the links that stay inside
// the download directory; links that lead out are left behind and said.
TEST_F(DownloadsTest, LinksThatLeadOutAreLeftOutAndSaid) {
  absl::StatusOr<std::vector<std::string>> left_out = Fetch("out");
  ASSERT_TRUE(left_out.ok()) << left_out.status();
  EXPECT_EQ(Read(results_ / "out" / "a.txt"), "aaaa");
  EXPECT_EQ(Read(results_ / "out" / "sub" / "b.txt"), "bb");
  EXPECT_EQ(fs::read_symlink(results_ / "out" / "inner"), "sub/b.txt");
  EXPECT_EQ(fs::read_symlink(results_ / "out" / "m"), "../metrics.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(results_ / "out" / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(results_ / "out" / "up")));
  EXPECT_THAT(*left_out, Contains(HasSubstr("out/up -> ../../outside: a link that leads "
                                            "outside the download directory")));
  EXPECT_EQ(left_out->size(), 2u);
  int64_t files = 0, bytes = 0;
  CountDownloaded(results_.string(), "out", &files, &bytes);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(bytes, 6);
  ExpectOutsideUntouched();
}

// What an earlier download (or job) left in the target is never written
// through: a link where a directory comes is replaced by it, a link where a
// file comes is replaced by the file, and a link on the way to a path
// stops that path with an error.
TEST_F(DownloadsTest, NothingIsWrittenThroughALinkAlreadyInTheTarget) {
  fs::create_directories(results_ / "out");
  fs::create_symlink("../../outside", results_ / "out" / "sub");
  fs::create_symlink(outside_ / "secret", results_ / "metrics.json");
  std::ofstream(job_ / "metrics.json") << "{}";
  ASSERT_TRUE(Fetch("out").ok());
  ASSERT_TRUE(Fetch("metrics.json").ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(results_ / "out" / "sub")));
  EXPECT_EQ(Read(results_ / "out" / "sub" / "b.txt"), "bb");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(results_ / "metrics.json")));
  EXPECT_EQ(Read(results_ / "metrics.json"), "{}");

  fs::create_symlink(outside_, results_ / "deep");
  fs::create_directories(job_ / "deep");
  std::ofstream(job_ / "deep" / "x") << "x";
  absl::StatusOr<std::vector<std::string>> through = Fetch("deep/x");
  EXPECT_EQ(through.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(through.status().message(), HasSubstr("is a symbolic link"));
  ExpectOutsideUntouched();
}

// A link that judged by its text stays inside, but resolves outside through
// a link the user keeps in the download directory, is removed where it
// ended up.
TEST_F(DownloadsTest, KeptLinksAreCheckedWhereTheyEndUp) {
  fs::create_symlink(outside_, results_ / "mine");
  fs::create_symlink("../mine/secret", job_ / "out" / "via");
  absl::StatusOr<std::vector<std::string>> left_out = Fetch("out");
  ASSERT_TRUE(left_out.ok()) << left_out.status();
  EXPECT_FALSE(fs::exists(fs::symlink_status(results_ / "out" / "via")));
  EXPECT_THAT(*left_out, Contains(HasSubstr("out/via -> ")));
  EXPECT_TRUE(fs::is_symlink(results_ / "mine"));  // the user's own stays
  ExpectOutsideUntouched();
}

// A copy stops before it holds more than its room, in bytes or entries,
// and what came is kept.
TEST_F(DownloadsTest, CopyStopsAtItsRoomAndKeepsWhatCame) {
  for (int i = 0; i < 5; ++i) std::ofstream(job_ / "out" / absl::StrCat("f", i)) << "12345";
  bool capped = false;
  ASSERT_TRUE(Fetch("out", {12, 1000}, &capped).ok());
  EXPECT_TRUE(capped);
  int64_t files = 0, bytes = 0;
  CountDownloaded(results_.string(), "out", &files, &bytes);
  EXPECT_LE(bytes, 12);
  EXPECT_GE(files, 1);

  fs::remove_all(results_);
  fs::create_directories(results_);
  ASSERT_TRUE(Fetch("out", {1 << 20, 3}, &capped).ok());
  EXPECT_TRUE(capped);
  EXPECT_LE(MeasureContents((results_ / "out").string()).entries, 2);

  ASSERT_TRUE(Fetch("out/a.txt", {4, 1}, &capped).ok());
  EXPECT_FALSE(capped);
  EXPECT_EQ(Read(results_ / "out" / "a.txt"), "aaaa");
}

}  // namespace
}  // namespace tavrin::core
