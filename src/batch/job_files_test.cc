#include "src/batch/job_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/harness.h"
#include "src/util/tar.h"

namespace tavrin::batch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(JobFilesTest, TheManifestCarriesTheRunButNoVariableValue) {
  core::Job job;
  job.script = "/home/me/proj/src/train.py";
  job.workdir = "/home/me/proj";
  job.python_version = "3.12";
  job.python_dependencies = {{"numpy", "1.26.4"}, {"six", "1.16.0"}};
  job.arguments = {"--name", "run 7", "", "caf\xe9\n"};
  job.environment = {{"HF_TOKEN", "hf_sekrit"}};
  job.downloads = {"out", "metrics.json"};
  const std::string text = Manifest(job, "env-0123.json");
  EXPECT_THAT(text, Not(HasSubstr("hf_sekrit")));
  EXPECT_THAT(text, Not(HasSubstr(absl::BytesToHexString("hf_sekrit"))));
  nlohmann::json m = nlohmann::json::parse(text);
  EXPECT_EQ(m["script"], "src/train.py");
  EXPECT_EQ(m["python"], "3.12");
  EXPECT_EQ(m["secrets"], "env-0123.json");
  EXPECT_EQ(m["pins"], nlohmann::json({"numpy==1.26.4", "six==1.16.0"}));
  EXPECT_EQ(m["downloads"], nlohmann::json({"out", "metrics.json"}));
  std::vector<std::string> arguments;
  for (const auto& a : m["arguments"]) arguments.push_back(absl::HexStringToBytes(a.get<std::string>()));
  EXPECT_EQ(arguments, job.arguments);  // byte for byte, even what is not UTF-8

  nlohmann::json secrets = nlohmann::json::parse(SecretsDocument(job.environment));
  EXPECT_EQ(absl::HexStringToBytes(secrets["HF_TOKEN"].get<std::string>()), "hf_sekrit");
  // Every job gets a name no one can guess for its variables.
  EXPECT_NE(NewSecretsKey(), NewSecretsKey());
}

TEST(JobFilesTest, TheBundleHoldsThePlannedWorkdirOrTheScriptAlone) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  const std::string root = dir.path() + "/proj";
  std::filesystem::create_directories(root + "/data");
  std::ofstream(root + "/train.py") << "print(1)\n";
  std::ofstream(root + "/data/x.csv") << "1,2\n";
  ::chmod((root + "/train.py").c_str(), 0755);
  core::UploadPlan plan;
  plan.root = root;
  plan.directories = {"data"};
  plan.files = {"train.py", "data/x.csv"};
  core::Job job;
  job.script = root + "/train.py";
  job.workdir = root;

  auto list = [](const std::string& tar) {
    std::vector<std::string> names;
    EXPECT_TRUE(ReadTar(tar, [&](const TarEntry& e, const TarDataReader&) {
                  names.push_back(absl::StrCat(e.name, " ", e.mode & 0777));
                  return absl::OkStatus();
                }).ok());
    return names;
  };
  ASSERT_TRUE(WriteBundle(job, &plan, dir.path() + "/work.tar").ok());
  EXPECT_THAT(list(dir.path() + "/work.tar"),
              ElementsAre("data/ 493", "train.py 493", "data/x.csv 420"));

  core::Job alone;
  alone.script = root + "/train.py";
  ASSERT_TRUE(WriteBundle(alone, nullptr, dir.path() + "/alone.tar").ok());
  EXPECT_THAT(list(dir.path() + "/alone.tar"), ElementsAre("train.py 420"));
  EXPECT_EQ(ScriptInBundle(alone), "train.py");
  EXPECT_EQ(JobPrefix("jabc"), "jobs/jabc/");
}

}  // namespace
}  // namespace tavrin::batch
