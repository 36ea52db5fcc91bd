#include "src/core/upload_plan.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class UploadPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory of its own: ctest runs these cases side by side, and other
    // checkouts' runs may be running them too.
    std::string pattern = (fs::path(::testing::TempDir()) / "upload_plan_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "proj";
    fs::create_directories(root_);
    job_.workdir = root_.string();
    job_.script = (root_ / "train.py").string();
    Write("train.py", "import helper\n");
  }
  void Write(const std::string& relative, const std::string& content) {
    fs::path path = base_ / "proj" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
  Job job_;
};

// What goes and what stays home, with links out of the directory followed
// (to a file and to a directory) and a link back up not followed forever.
TEST_F(UploadPlanTest, ExclusionsAndLinks) {
  Write("helper.py", "x = 1\n");
  Write("data/x.csv", "a,b\n");
  Write(".git/HEAD", "ref\n");
  Write("pkg/__pycache__/m.pyc", "..");
  Write("pkg/m.pyc", "..");
  Write(".venv/bin/python", "..");
  Write("venv/lib/x", "..");
  Write("big/skip.bin", "....");
  Write("notes.tmp", "..");
  Write(".tavrinignore", "big/\n*.tmp\n# train.py is never left out\ntrain.py\n");
  fs::create_directories(base_ / "shared");
  std::ofstream(base_ / "shared" / "vocab.txt") << "words\n";
  std::ofstream(base_ / "outside.txt") << "out\n";
  fs::create_symlink("../outside.txt", root_ / "linked.txt");
  fs::create_symlink(base_ / "shared", root_ / "shared");
  fs::create_symlink("..", root_ / "data" / "up");
  fs::create_symlink("missing", root_ / "dangling");

  absl::StatusOr<UploadPlan> plan = PlanUpload(job_);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_THAT(plan->directories, ElementsAre("data", "pkg", "shared"));
  EXPECT_THAT(plan->files,
              UnorderedElementsAre(".tavrinignore", "data/x.csv", "helper.py", "linked.txt",
                                   "shared/vocab.txt", "train.py"));
  EXPECT_THAT(plan->skipped, UnorderedElementsAre("dangling", "data/up"));
}

TEST_F(UploadPlanTest, TooBigIsRefusedNamingSizeAndBiggest) {
  Write("data/huge.bin", std::string(5000, 'x'));
  Write("data/small.bin", std::string(100, 'x'));
  job_.max_upload_bytes = 4096;
  absl::StatusOr<UploadPlan> plan = PlanUpload(job_);
  ASSERT_EQ(plan.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(plan.status().message(), HasSubstr("holds 5.0 KiB in 3 files"));
  EXPECT_THAT(plan.status().message(), HasSubstr("limit of 4.0 KiB"));
  EXPECT_THAT(plan.status().message(), HasSubstr("the biggest: data/huge.bin (4.9 KiB)"));
  EXPECT_THAT(plan.status().message(), HasSubstr(".tavrinignore"));

  // Left out by the ignore file, it no longer counts.
  Write(".tavrinignore", "huge.bin\n");
  EXPECT_TRUE(PlanUpload(job_).ok());
}

}  // namespace
}  // namespace tavrin::core
