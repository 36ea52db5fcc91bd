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
  // Each link that leads out is noted with where it leads (not the files
  // below it).
  std::vector<std::string> outside;
  for (const OutsideLink& link : plan->outside_links) {
    outside.push_back(link.path + " -> " + link.target);
  }
  EXPECT_THAT(outside,
              UnorderedElementsAre("linked.txt -> " + fs::canonical(base_ / "outside.txt").string(),
                                   "shared -> " + fs::canonical(base_ / "shared").string()));
  EXPECT_THAT(plan->credentials, ::testing::IsEmpty());
}

// Credentials are not uploaded unless asked for: a link into a store of the
// home's (~/.aws here), a file of one reached through the work directory
// itself, and a private key anywhere, by its content.
TEST_F(UploadPlanTest, CredentialsAreRefusedUnlessAskedFor) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".aws");
  fs::create_directories(home / ".docker");
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_secret_access_key = x\n";
  std::ofstream(home / ".docker" / "config.json") << "{}";
  std::ofstream(home / ".docker" / "other.json") << "{}";
  fs::create_symlink(home / ".aws", root_ / "cfg");
  fs::create_symlink(home / ".docker" / "config.json", root_ / "docker.json");
  fs::create_symlink(home / ".docker" / "other.json", root_ / "other.json");
  Write("keys/deploy", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n");
  Write("keys/cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  absl::StatusOr<UploadPlan> refused = PlanUpload(job_);
  job_.upload_credentials = true;
  absl::StatusOr<UploadPlan> asked = PlanUpload(job_);
  ::setenv("HOME", saved.c_str(), 1);

  ASSERT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  const std::string real_home = fs::canonical(home).string();
  EXPECT_THAT(refused.status().message(),
              ::testing::AllOf(
                  HasSubstr("cfg/credentials (" + real_home + "/.aws/credentials, in ~/.aws)"),
                  HasSubstr("docker.json (" + real_home + "/.docker/config.json, ~/.docker/config.json)"),
                  HasSubstr("keys/deploy (a private key)"), HasSubstr("--upload-credentials"),
                  ::testing::Not(HasSubstr("cert.pem")), ::testing::Not(HasSubstr("other.json"))));
  ASSERT_TRUE(asked.ok()) << asked.status();
  EXPECT_EQ(asked->credentials.size(), 3u);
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
