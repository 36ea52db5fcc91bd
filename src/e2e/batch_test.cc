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

#include "absl/strings/ascii.h"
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

  // Kept: its directory holds the state directory.
  std::unique_ptr<Daemon> killed = std::move(daemon_);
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

// Fargate Spot takes the capacity back under the job (two seconds into its
// container, wherever that is on a loaded machine): with --retries the job
// runs again, as a new Batch job, once the first has stopped.
TEST_F(BatchE2ETest, ASpotInterruptionRunsTheJobAgainAsANewBatchJob) {
  ASSERT_TRUE(endpoint_
                  ->Post("batch/fault",
                         {{"kind", "spot_interruption"}, {"count", 1}, {"after_seconds", 2}})
                  .ok());
  const std::string script = WriteScript("spot.py", R"(
import os, time
attempt = os.environ["TAVRIN_ATTEMPT"]
print("attempt", attempt, flush=True)
if attempt == "1":
    time.sleep(60)
)");
  absl::StatusOr<SubprocessResult> ran = Run({script, "--spot-policy", "spot", "--retries", "1"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
  EXPECT_THAT(ran->stdout_data, HasSubstr("attempt 2")) << ran->stderr_data;
  EXPECT_THAT(ran->stderr_data, HasSubstr("spot-reclaim"));
  json batch = BatchJobs();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["statusReason"], "Your Spot Task was interrupted.");
  EXPECT_EQ(batch[1]["status"], "SUCCEEDED");
  json jobs = Jobs();
  EXPECT_EQ(jobs[0]["state"], "succeeded");
  EXPECT_EQ(jobs[0]["attempt"], 2);
  EXPECT_EQ(ObjectsLeft(), 0);
}

// A detached job: `tavrin run --detach` returns once the job is submitted;
// the daemon stops and lets it run on; the next daemon follows it again,
// without showing its output twice, to its exit code, results and
// clean-up, and `tavrin logs -f` follows it there.
TEST_F(BatchE2ETest, ADetachedJobRunsOnWithoutTheDaemonAndIsFollowedAfterARestart) {
  const std::string go = work_.path() + "/go";
  const std::string script = WriteScript("detached.py", R"(
import os, sys, time
print("before-the-restart", flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.05)
print("after-the-restart", flush=True)
open("out.txt", "w").write("made while no daemon watched")
sys.exit(3)
)");
  const std::string results = work_.path() + "/results";
  absl::StatusOr<SubprocessResult> ran = Run(
      {script, "--detach", "--download", "out.txt", "--download-to", results, "--", go});
  ASSERT_TRUE(ran.ok()) << ran.status();
  ASSERT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
  const std::string id(absl::StripAsciiWhitespace(ran->stdout_data));
  EXPECT_THAT(ran->stderr_data, HasSubstr("tavrin logs -f " + id));
  auto logs = [&](bool follow) {
    std::vector<std::string> args = {"--socket", daemon_->socket(), "logs", id};
    if (follow) args.push_back("-f");
    return testing::RunClient(args, std::chrono::seconds(90));
  };
  ASSERT_TRUE(WaitUntil([&] {
    absl::StatusOr<SubprocessResult> shown = logs(false);
    return shown.ok() && absl::StrContains(shown->stdout_data, "before-the-restart");
  }, std::chrono::seconds(60)));

  // The daemon stops (as for a workstation that goes off): the job runs on.
  const std::string state_dir = daemon_->state_dir();
  ASSERT_TRUE(daemon_->process().Signal(SIGTERM).ok());
  ASSERT_TRUE(daemon_->process().Wait(std::chrono::seconds(60)).has_value());
  EXPECT_THAT(daemon_->Log(), HasSubstr("run on"));
  ASSERT_EQ(BatchJobs().size(), 1u);
  EXPECT_EQ(BatchJobs()[0]["status"], "RUNNING");
  EXPECT_GT(ObjectsLeft(), 0);

  std::ofstream(go) << "";
  // Kept: its directory holds the state directory.
  std::unique_ptr<Daemon> stopped = std::move(daemon_);
  StartDaemon(state_dir);
  absl::StatusOr<SubprocessResult> followed = logs(true);
  ASSERT_TRUE(followed.ok());
  EXPECT_THAT(followed->stdout_data, HasSubstr("after-the-restart")) << followed->stderr_data;
  ASSERT_TRUE(WaitUntil([&] {
    json jobs = Jobs();
    return jobs.size() == 1 && jobs[0]["state"] == "failed";
  }, std::chrono::seconds(60))) << Jobs().dump();
  json jobs = Jobs();
  EXPECT_EQ(jobs[0]["exitCode"], 3);
  EXPECT_EQ(jobs[0]["instanceState"], "terminated");
  EXPECT_EQ(ReadAll(results + "/out.txt"), "made while no daemon watched");
  const std::string log = ReadAll(jobs[0]["log"].get<std::string>());
  EXPECT_EQ(log, "before-the-restart\nafter-the-restart\n");
  EXPECT_EQ(BatchJobs().size(), 1u);
  EXPECT_EQ(ObjectsLeft(), 0);
}

// A later daemon could not run a detached job again: --detach with
// --retries is refused before anything is submitted.
TEST_F(BatchE2ETest, DetachIsRefusedWithRetries) {
  absl::StatusOr<SubprocessResult> ran =
      Run({WriteScript("job.py", "print('never')\n"), "--detach", "--retries", "1"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status.exit_code, kTavrinFailed);
  EXPECT_THAT(ran->stderr_data, HasSubstr("--retries"));
  EXPECT_EQ(BatchJobs().size(), 0u);
}

// `tavrin setup batch` in an empty account (its default VPC from the EC2
// stand-in): everything is made, and a second run finds it all and makes
// nothing.
TEST(BatchSetupE2ETest, SetupTwiceCreatesEverythingOnce) {
  absl::StatusOr<std::unique_ptr<BatchEndpoint>> batch = BatchEndpoint::Start();
  ASSERT_TRUE(batch.ok()) << batch.status();
  absl::StatusOr<std::unique_ptr<testing::EC2Endpoint>> ec2 = testing::EC2Endpoint::Start();
  ASSERT_TRUE(ec2.ok()) << ec2.status();
  std::map<std::string, std::string> env = (*batch)->ClientEnv();
  env["AWS_ENDPOINT_URL_EC2"] = (*ec2)->url();
  auto setup = [&] {
    return testing::RunClient({"setup", "batch", "--region", (*batch)->region(),
                               "--poll-interval-ms", "20"},
                              std::chrono::seconds(120), env);
  };
  // The calls that made something (settings that are only put again, such
  // as the bucket's public access block, do not count).
  auto changes = [&] {
    std::vector<std::string> made;
    absl::StatusOr<json> requests = (*batch)->Requests();
    EXPECT_TRUE(requests.ok());
    for (const json& r : requests.ok() ? *requests : json::array()) {
      const std::string action = r["action"].is_string() ? r["action"].get<std::string>() : "";
      const bool ok = r["status"].is_number() && r["status"].get<int>() < 300;
      if (ok && (absl::StartsWith(action, "Create") || absl::StartsWith(action, "Attach") ||
                 absl::StartsWith(action, "Register") || action == "PutRolePolicy" ||
                 action == "PutBucketLifecycleConfiguration")) {
        made.push_back(action);
      }
    }
    return made;
  };

  absl::StatusOr<SubprocessResult> first = setup();
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(first->status.exit_code, 0) << first->stdout_data << first->stderr_data;
  const std::vector<std::string> made = changes();
  for (const char* action : {"CreateBucket", "CreateRole", "CreateComputeEnvironment",
                             "CreateJobQueue"}) {
    EXPECT_THAT(made, ::testing::Contains(action));
  }
  EXPECT_THAT(first->stdout_data, HasSubstr("\"batch:SubmitJob\""));
  EXPECT_THAT(first->stdout_data, HasSubstr("--backend batch"));
  absl::StatusOr<SubprocessResult> second = setup();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->status.exit_code, 0) << second->stdout_data << second->stderr_data;
  EXPECT_EQ(changes(), made) << second->stdout_data;
  EXPECT_THAT(second->stdout_data, HasSubstr("found"));
}

}  // namespace
}  // namespace tavrin
