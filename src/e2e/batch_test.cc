// End to end on the batch back end: the real daemon (--backend batch) and
// client against the loopback Batch, S3, CloudWatch Logs, IAM and STS
// stand-ins, with an account as `tavrin setup batch` leaves it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/batch_account.h"
#include "src/testing/batch_endpoint.h"
#include "src/testing/daemon.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/harness.h"
#include "src/testing/process.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BatchEndpoint;
using testing::Daemon;
using testing::DaemonOptions;
using testing::kTavrinFailed;
using testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "tok-9f8e7d6c5b4a-never-shown";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BatchE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<BatchEndpoint>> started = BatchEndpoint::Start();
    ASSERT_TRUE(started.ok()) << started.status();
    endpoint_ = *std::move(started);
    ASSERT_TRUE(endpoint_->Post("batch/config", {{"stop_grace_seconds", 0.5}}).ok());
    ASSERT_TRUE(testing::PrepareBatchAccount(
                    testing::BatchTestSettings(*endpoint_, work_.path()))
                    .ok());
    StartDaemon();
  }

  void StartDaemon(const std::string& state_dir = "") {
    DaemonOptions options;
    options.args = {"--backend", "batch", "--region", endpoint_->region(),
                    "--poll-interval-ms", "50", "--wait-timeout", "30"};
    options.env = endpoint_->ClientEnv();
    options.state_dir = state_dir;
    absl::StatusOr<std::unique_ptr<Daemon>> daemon = Daemon::Start(options);
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
  }

  std::string WriteScript(const std::string& name, const std::string& text) {
    const std::string path = work_.path() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  std::vector<std::string> RunArgs(std::vector<std::string> args) {
    std::vector<std::string> all = {"--socket", daemon_->socket(), "run", "--python", "3.11"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  absl::StatusOr<SubprocessResult> Run(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& env = {}) {
    return testing::RunClient(RunArgs(std::move(args)), std::chrono::seconds(120), env);
  }

  // `tavrin run` in the background; its output goes to client.log.
  std::unique_ptr<testing::BackgroundProcess> StartRun(std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::BinaryDir() + "/tavrin"};
    for (std::string& a : RunArgs(std::move(args))) argv.push_back(std::move(a));
    absl::StatusOr<std::unique_ptr<testing::BackgroundProcess>> client =
        testing::BackgroundProcess::Start({argv, {}, {}, work_.path() + "/client.log", ""});
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }
  std::string ClientLog() { return ReadAll(work_.path() + "/client.log"); }

  json Jobs() {
    absl::StatusOr<SubprocessResult> listed =
        testing::RunClient({"--socket", daemon_->socket(), "jobs", "--json"});
    if (!listed.ok() || !listed->status.ok()) return json::array();
    return json::parse(listed->stdout_data, nullptr, false);
  }

  json BatchJobs() {
    absl::StatusOr<json> jobs = endpoint_->Jobs();
    EXPECT_TRUE(jobs.ok());
    return jobs.ok() ? *jobs : json::array();
  }

  // The job's objects that are still in S3.
  int ObjectsLeft() {
    absl::StatusOr<json> s3 = endpoint_->Get("s3");
    if (!s3.ok()) return -1;
    int left = 0;
    for (const json& bucket : (*s3)["buckets"]) {
      for (const json& object : bucket["objects"]) {
        const std::string key =
            object.is_object() ? object.value("key", "") : object.get<std::string>();
        if (absl::StartsWith(key, "jobs/")) ++left;
      }
    }
    return left;
  }

  // Waits until the Batch job runs the script (it printed `marker`).
  bool WaitForOutput(const std::string& marker) {
    return WaitUntil([&] { return ClientLog().find(marker) != std::string::npos; },
                     std::chrono::seconds(60));
  }

  testing::ScopedTempDir work_ = *testing::ScopedTempDir::Create("tavrin-batch-e2e-");
  std::unique_ptr<BatchEndpoint> endpoint_;
  std::unique_ptr<Daemon> daemon_;
};

// The job as a user runs it: pins, arguments, a variable, a working
// directory and results; once, with its exit code and live output, and the
// variable's value nowhere but in the script.
TEST_F(BatchE2ETest, AJobRunsOnceWithItsExitCodeOutputAndResults) {
  const std::string script = WriteScript("proj/train.py", R"(
import os, sys
print("args", sys.argv[1:])
print("token", "ok" if os.environ["HF_TOKEN"] == ")" + std::string(kSecret) + R"(" else "wrong")
print(open("data.txt").read().strip())
os.makedirs("out", exist_ok=True)
open("out/model.bin", "w").write("weights")
sys.exit(7)
)");
  WriteScript("proj/data.txt", "from the workdir\n");
  const std::string results = work_.path() + "/results";
  absl::StatusOr<SubprocessResult> ran =
      Run({script, "--workdir", work_.path() + "/proj", "-p", "requests==2.31.0", "-e",
           "HF_TOKEN", "--download", "out", "--download-to", results, "--", "a b", ""},
          {{"HF_TOKEN", kSecret}});
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->status.exit_code, 7) << ran->stderr_data;
  EXPECT_THAT(ran->stdout_data, HasSubstr("args ['a b', '']"));
  EXPECT_THAT(ran->stdout_data, HasSubstr("token ok"));
  EXPECT_THAT(ran->stdout_data, HasSubstr("from the workdir"));
  EXPECT_EQ(ReadAll(results + "/out/model.bin"), "weights");
  EXPECT_THAT(ran->stderr_data, HasSubstr("out: 1 file(s)"));

  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["backend"], "batch");
  EXPECT_EQ(jobs[0]["state"], "failed");
  EXPECT_EQ(jobs[0]["exitCode"], 7);
  EXPECT_EQ(jobs[0]["instanceState"], "terminated");
  json batch = BatchJobs();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(jobs[0]["instance"], batch[0]["jobId"]);
  EXPECT_EQ(ObjectsLeft(), 0);
  EXPECT_THAT(ReadAll(jobs[0]["log"].get<std::string>()), HasSubstr("token ok"));

  // The value was in no request body (Batch, Logs, IAM, STS; S3 bodies are
  // logged by size), nor in the daemon's log, its ledger or the job's logs.
  absl::StatusOr<json> requests = endpoint_->Requests();
  ASSERT_TRUE(requests.ok());
  EXPECT_THAT(requests->dump(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(batch.dump(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(daemon_->Log(), Not(HasSubstr(kSecret)));
  for (const auto& entry : fs::recursive_directory_iterator(daemon_->state_dir())) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(ReadAll(entry.path().string()), Not(HasSubstr(kSecret))) << entry.path();
    }
  }
}

TEST_F(BatchE2ETest, AFailedPinIs125NamingThePin) {
  absl::StatusOr<SubprocessResult> ran =
      Run({WriteScript("job.py", "print('never')\n"), "-p", "numpy==9.9.9"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status.exit_code, kTavrinFailed);
  EXPECT_THAT(ran->stderr_data, HasSubstr("numpy==9.9.9"));
  EXPECT_THAT(ran->stdout_data, Not(HasSubstr("never")));
  EXPECT_EQ(ObjectsLeft(), 0);
}

// Cancelling, and the time limit, terminate the Batch job; the client
// hears of it once Batch says the job stopped.
TEST_F(BatchE2ETest, CancelAndTheTimeLimitTerminateTheBatchJob) {
  const std::string sleeper =
      WriteScript("sleeper.py", "import time\nprint('sleeper-is-sleeping', flush=True)\ntime.sleep(120)\n");
  auto client = StartRun({sleeper});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitForOutput("sleeper-is-sleeping")) << ClientLog();
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  absl::StatusOr<SubprocessResult> cancelled = testing::RunClient(
      {"--socket", daemon_->socket(), "cancel", jobs[0]["id"].get<std::string>()});
  ASSERT_TRUE(cancelled.ok() && cancelled->status.ok());
  std::optional<ExitStatus> exit = client->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exit_code, kTavrinFailed) << ClientLog();
  EXPECT_EQ(BatchJobs()[0]["status"], "FAILED");
  EXPECT_THAT(BatchJobs()[0]["statusReason"].get<std::string>(), HasSubstr("cancelled"));
  EXPECT_EQ(Jobs()[0]["state"], "cancelled");

  absl::StatusOr<SubprocessResult> limited = Run({sleeper, "--max-duration", "2s"});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->status.exit_code, kTavrinFailed);
  EXPECT_THAT(limited->stderr_data, HasSubstr("time limit"));
  EXPECT_EQ(Jobs()[0]["state"], "timed out");
  json batch = BatchJobs();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]["status"], "FAILED");
  EXPECT_EQ(ObjectsLeft(), 0);
}

// A daemon killed mid-job: the next one finds the Batch job, terminates it,
// waits until it stopped, deletes its files and records the job as
// interrupted.
TEST_F(BatchE2ETest, ADaemonKilledMidJobSettlesItAtRestart) {
  auto client = StartRun({WriteScript("sleeper.py",
                                      "import time\nprint('sleeper-is-up', flush=True)\ntime.sleep(120)\n")});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitForOutput("sleeper-is-up")) << ClientLog();
  const std::string state_dir = daemon_->state_dir();
  ASSERT_TRUE(daemon_->process().Signal(SIGKILL).ok());
  ASSERT_TRUE(daemon_->process().Wait(std::chrono::seconds(10)).has_value());
  EXPECT_EQ(BatchJobs()[0]["status"], "RUNNING");
  std::optional<ExitStatus> exit = client->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exit_code, kTavrinFailed);

  StartDaemon(state_dir);
  EXPECT_TRUE(WaitUntil([&] { return BatchJobs()[0]["status"] == "FAILED"; },
                        std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] {
    json jobs = Jobs();
    return jobs.size() == 1 && jobs[0]["instanceState"] == "terminated";
  }));
  json jobs = Jobs();
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  EXPECT_EQ(ObjectsLeft(), 0);
  EXPECT_EQ(BatchJobs().size(), 1u);
}

}  // namespace
}  // namespace tavrin
