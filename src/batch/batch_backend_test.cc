// The Batch back end against the loopback stand-ins (testing/batch-endpoint),
// which check every request against botocore's models and run each job's
// container (the real container_main.py) as a local process: whole jobs,
// their failures, cancelling, and leftovers.
#include "src/batch/batch_backend.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/batch/batch_setup.h"
#include "src/batch/job_files.h"
#include "src/testing/batch_account.h"
#include "src/testing/batch_endpoint.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/fakes.h"
#include "src/testing/harness.h"

namespace tavrin::batch {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using tavrin::testing::BatchEndpoint;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed to the first test's job as HF_TOKEN and then searched for in the endpoint's request log
// and job records, so it must be a string that turns up nowhere else by chance.
constexpr char kSecret[] = "s3cr3t-value-of-HF_TOKEN";

// Reads the whole file. A file that cannot be opened gives an empty string, so a missing result
// fails the comparison that follows instead of stopping the test program.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One endpoint serves the whole suite and is reset before each test, while the settings,
// directories and back end are new for each test. Tests that act as a later daemon build a second
// BatchBackend, or replace backend_, against the same endpoint.
class BatchBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<BatchEndpoint>> started = BatchEndpoint::Start();
    // A failed ASSERT leaves just this function, with endpoint_ still null; SetUp tests for that
    // before using it.
    ASSERT_TRUE(started.ok()) << started.status();
    // Ownership moves from the unique_ptr to the static pointer, and TearDownTestSuite deletes it.
    endpoint_ = started->release();
  }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
  }

  // The order matters: Reset leaves a fresh account without queue or bucket, PrepareBatchAccount
  // then puts in what the jobs need, and the back end comes last. A test that calls Reset itself
  // has to prepare the account again before it can run jobs.
  void SetUp() override {
    ASSERT_NE(endpoint_, nullptr);
    ASSERT_TRUE(endpoint_->Reset().ok());
    ASSERT_TRUE(endpoint_->Post("batch/config", {{"stop_grace_seconds", 0.5}}).ok());
    settings_ = testing::BatchTestSettings(*endpoint_, scratch_.path());
    ASSERT_TRUE(testing::PrepareBatchAccount(settings_).ok());
    absl::StatusOr<std::unique_ptr<BatchClients>> clients = MakeClients(settings_, settings_.region);
    ASSERT_TRUE(clients.ok()) << clients.status();
    absl::StatusOr<aws::CallerIdentity> me = (*clients)->sts->GetCallerIdentity();
    ASSERT_TRUE(me.ok());
    // The same derivation CheckBatch falls back on when settings.bucket is empty, so the first
    // test can compare it with the bucket in the recorded place.
    bucket_ = DefaultBucket(me->account, settings_.region);
    backend_ = std::make_unique<BatchBackend>(settings_);
  }

  // A job that writes `script` to the work directory and runs it.
  core::Job ScriptJob(const std::string& script) {
    const std::string dir = work_.path() + "/proj";
    fs::create_directories(dir);
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before the job is returned. A second call in the same test overwrites the first script.
    std::ofstream(dir + "/job.py") << script;
    core::Job job;
    job.script = dir + "/job.py";
    job.python_version = "3.12";
    job.download_to = results_.path();
    return job;
  }

  // What one run left behind. `place` stays empty when the back end never called record_launch, so
  // tests check it before reading it.
  struct Ran {
    core::JobResult result;
    std::vector<std::string> events;
    std::string progress;
    std::optional<core::NodePlace> place;
  };

  // Runs the job on the back end (cancelled by `cancel` if given).
  Ran Run(const core::Job& job, CancelToken* cancel = nullptr,
          std::chrono::seconds time_limit = std::chrono::seconds(0),
          testing::RecordingEvents* events = nullptr, CancelToken* release = nullptr) {
    testing::RecordingEvents own;
    // A test that must see output while the job is still running passes its own recorder and reads
    // it from another thread; the others use this local one.
    if (events == nullptr) events = &own;
    Ran ran;
    core::JobContext context;
    // The id and the client token are fixed. The leftover and resume tests write the same literals
    // to describe this job as the ledger would, so a change here must be made there too.
    context.job_id = "jtest000001";
    context.job = job;
    context.client_token = "tavrin-jtest000001-0a1b2c3d";
    context.events = events;
    context.time_limit = time_limit;
    // Giving a release token is what makes the job detached; without one, the run is an ordinary
    // attached job.
    context.detached = release != nullptr;
    context.release = release;
    // The place is kept twice: in `ran` for a caller that waits for Run to return, and in
    // recorded_place_ for a test that needs it while Run is still blocked on another thread.
    context.record_launch = [this, &ran](const core::NodePlace& place, const std::string&) {
      ran.place = place;
      // The lock guards recorded_place_ alone. `ran.place` is written without it, so it may be
      // read only after Run has returned.
      absl::MutexLock lock(&place_mu_);
      recorded_place_ = place;
      return absl::OkStatus();
    };
    ran.result = backend_->RunWholeJob(context, cancel);
    ran.events = events->events();
    ran.progress = events->progress();
    return ran;
  }

  // Joins the stdout pieces of one phase in the order they came: "out:running:stdout:second\n"
  // adds "second\n". Because the pieces are joined, text split over two events is still found by a
  // substring search.
  static std::string Output(const std::vector<std::string>& events, absl::string_view phase) {
    std::string out;
    const std::string prefix = absl::StrCat("out:", phase, ":stdout:");
    for (const std::string& e : events) {
      if (absl::StartsWith(e, prefix)) out += e.substr(prefix.size());
    }
    return out;
  }

  // Keeps the start and end events in order and drops output, node and other events, so a test can
  // compare the exact run of phases.
  static std::vector<std::string> Phases(const std::vector<std::string>& events) {
    std::vector<std::string> phases;
    for (const std::string& e : events) {
      if (absl::StartsWith(e, "start:") || absl::StartsWith(e, "end:")) phases.push_back(e);
    }
    return phases;
  }

  json Jobs() {
    absl::StatusOr<json> jobs = endpoint_->Jobs();
    // EXPECT, because ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets an empty array, which its own size check then reports.
    EXPECT_TRUE(jobs.ok());
    return jobs.ok() ? *jobs : json::array();
  }

  // The keys left under the job's prefix.
  std::vector<std::string> Objects() {
    absl::StatusOr<json> s3 = endpoint_->Get("s3");
    std::vector<std::string> keys;
    if (!s3.ok()) return keys;
    for (const json& bucket : (*s3)["buckets"]) {
      for (const json& object : bucket["objects"]) {
        // An entry may be a JSON object with a "key" field or a plain string. An object without a
        // key yields "", which the prefix test below drops.
        const std::string key = object.is_object() ? object.value("key", "") : object.get<std::string>();
        if (absl::StartsWith(key, "jobs/")) keys.push_back(key);
      }
    }
    return keys;
  }

  // The place the last run recorded, as the ledger would keep it.
  std::optional<core::NodePlace> RecordedPlace() {
    // Run may still be going on another thread, so the place is copied out under the lock that
    // record_launch takes.
    absl::MutexLock lock(&place_mu_);
    return recorded_place_;
  }

  static BatchEndpoint* endpoint_;
  absl::Mutex place_mu_;
  std::optional<core::NodePlace> recorded_place_ ABSL_GUARDED_BY(place_mu_);
  // The three directories are declared before backend_, and members are destroyed in reverse
  // order, so the back end is gone before its directories are.
  testing::ScopedTempDir scratch_ = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  testing::ScopedTempDir work_ = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  testing::ScopedTempDir results_ = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  // The back end holds its own copy of the settings. A test that changes a field here must build
  // backend_ again for the change to count.
  BatchSettings settings_;
  std::string bucket_;
  std::unique_ptr<BatchBackend> backend_;
};

BatchEndpoint* BatchBackendTest::endpoint_ = nullptr;

TEST_F(BatchBackendTest, AJobRunsOnceWithItsArgumentsVariablesOutputExitCodeAndResults) {
  // The raw string is cut around kSecret so that the value stands in the script as a literal. The
  // script prints "matches" or "differs" and not the value itself, which would otherwise reach the
  // job's output and break the search for it at the end.
  core::Job job = ScriptJob(R"(
import os, sys
print("args", sys.argv[1:])
print("secret", "matches" if os.environ["HF_TOKEN"] == ")" +
                            std::string(kSecret) + R"(" else "differs")
print("attempt", os.environ.get("TAVRIN_ATTEMPT"), "no tavrin vars:",
      not any(k.startswith("TAVRIN_") and k != "TAVRIN_ATTEMPT" for k in os.environ))
print(open("data/in.txt").read().strip())
os.makedirs("out/sub")
open("out/sub/result.txt", "w").write("42\n")
sys.exit(3)
)");
  // The script opens data/in.txt by a relative path, so this passes only if the work directory's
  // files reach the job and it starts in them.
  job.workdir = work_.path() + "/proj";
  fs::create_directories(job.workdir + "/data");
  std::ofstream(job.workdir + "/data/in.txt") << "input data\n";
  job.python_dependencies = {{"numpy", "1.26.4"}, {"six", "1.16.0"}};
  // A space, an empty argument and a non-ASCII character (the two UTF-8 bytes of é) are the cases
  // that quoting or encoding on the way to the container could spoil.
  job.arguments = {"--name", "run 7", "", "caf\xc3\xa9"};
  job.environment = {{"HF_TOKEN", kSecret}};
  // The script creates "out" but not "never-made". A missing download must be reported as an event
  // and must not turn the run's status into an error.
  job.downloads = {"out", "never-made"};
  job.tags = {{"team", "vision"}};

  Ran ran = Run(job);
  // The status tells whether the back end did its work; the script's own result is in `exit`. A
  // script that exits with 3 therefore still has an OK status.
  ASSERT_TRUE(ran.result.status.ok()) << ran.result.status;
  EXPECT_TRUE(ran.result.script_ran);
  EXPECT_EQ(ran.result.exit.ShellCode(), 3);
  const std::string output = Output(ran.events, "running");
  EXPECT_THAT(output, HasSubstr("args ['--name', 'run 7', '', 'café']"));
  EXPECT_THAT(output, HasSubstr("secret matches"));
  EXPECT_THAT(output, HasSubstr("attempt 1 no tavrin vars: True"));
  EXPECT_THAT(output, HasSubstr("input data"));
  EXPECT_THAT(Output(ran.events, "setting up"), HasSubstr("tavrin set-up step 2 of 2"));
  // ElementsAre fixes the order as well as the contents: each phase ends before the next starts,
  // and results are downloaded before the clean-up in "terminating" begins.
  EXPECT_THAT(Phases(ran.events),
              ElementsAre("start:uploading", "end:uploading:OK", "start:launching",
                          "end:launching:OK", "start:waiting", "end:waiting:OK",
                          "start:setting up", "end:setting up:OK", "start:running",
                          "end:running:OK", "start:downloading", "end:downloading:OK",
                          "start:terminating", "end:terminating:OK", "start:done",
                          "end:done:OK"));
  EXPECT_EQ(ReadFile(results_.path() + "/out/sub/result.txt"), "42\n");
  EXPECT_THAT(ran.events, Contains(HasSubstr("never-made: the job did not create it")));

  // One Batch job, known to the ledger by its id and place; its tags.
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(ran.result.instance_id, jobs[0]["jobId"]);
  EXPECT_THAT(ran.events, Contains(absl::StrCat("node:", jobs[0]["jobId"].get<std::string>())));
  EXPECT_EQ(jobs[0]["tags"]["team"], "vision");
  EXPECT_EQ(jobs[0]["tags"]["tavrin:job"], "jtest000001");
  ASSERT_TRUE(ran.place.has_value());
  EXPECT_EQ(ran.place->endpoint, endpoint_->url());
  absl::StatusOr<JobPlaceDetails> details = DecodeDetails(ran.place->details);
  ASSERT_TRUE(details.ok());
  EXPECT_EQ(details->bucket, bucket_);
  EXPECT_EQ(details->queue, "tavrin");
  // The pins went in with one resolve.
  const std::string shims = ReadFile(jobs[0]["dir"].get<std::string>() + "/shim.log");
  EXPECT_THAT(shims, HasSubstr("-m pip install numpy==1.26.4 six==1.16.0"));
  // Nothing of the job is left in S3.
  EXPECT_THAT(Objects(), ElementsAre());

  // The variable's value was in no request Batch, Logs or IAM saw (the S3
  // object that carried it is logged by size), nor in what Batch keeps.
  absl::StatusOr<json> requests = endpoint_->Requests();
  ASSERT_TRUE(requests.ok());
  EXPECT_THAT(requests->dump(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(jobs.dump(), Not(HasSubstr(kSecret)));
  absl::StatusOr<json> batch = endpoint_->Get("batch");
  ASSERT_TRUE(batch.ok());
  EXPECT_THAT(batch->dump(), Not(HasSubstr(kSecret)));
}

TEST_F(BatchBackendTest, TheDefinitionIsRegisteredOnceAndUsedWhileUnchanged) {
  core::Job job = ScriptJob("print('hi')\n");
  ASSERT_TRUE(Run(job).result.success());
  ASSERT_TRUE(Run(job).result.success());
  // A daemon started afresh finds it too.
  backend_ = std::make_unique<BatchBackend>(settings_);
  ASSERT_TRUE(Run(job).result.success());
  // The endpoint is not reset between the three runs, so its log covers them all. A second
  // registration, by either the repeated run or the fresh back end, would make this 2.
  int registered = 0;
  absl::StatusOr<json> requests = endpoint_->Requests();
  ASSERT_TRUE(requests.ok());
  for (const json& r : *requests) {
    if (r["action"] == "RegisterJobDefinition") ++registered;
  }
  EXPECT_EQ(registered, 1);
}

TEST_F(BatchBackendTest, AFailedPinFailsTheSetUpNamingThePin) {
  // The script prints "never", so its output would give it away if it ran in spite of the failed
  // installation.
  core::Job job = ScriptJob("print('never')\n");
  job.python_dependencies = {{"numpy", "9.9.9"}};
  Ran ran = Run(job);
  // A failed set-up is an error of the run and not an exit code of the script, which is why the
  // status and script_ran are checked here and `exit` is not.
  EXPECT_EQ(ran.result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(ran.result.status.message(), HasSubstr("install the pinned packages"));
  EXPECT_THAT(ran.result.status.message(), HasSubstr("No matching distribution found for numpy==9.9.9"));
  EXPECT_THAT(ran.result.status.message(), HasSubstr("The script was not run"));
  EXPECT_FALSE(ran.result.script_ran);
  EXPECT_THAT(Output(ran.events, "running"), Not(HasSubstr("never")));
  EXPECT_THAT(Objects(), ElementsAre());
}

TEST_F(BatchBackendTest, CancellingTerminatesTheBatchJobAndWaitsUntilItStopped) {
  // In CPython the unnamed file object is closed as soon as its statement ends, so "partial" is on
  // disk before the sleep. The 60 seconds keep the job running until it is cancelled.
  core::Job job = ScriptJob(
      "import time\nprint('started', flush=True)\nopen('out.txt','w').write('partial')\n"
      "time.sleep(60)\n");
  job.downloads = {"out.txt"};
  CancelToken cancel;
  testing::RecordingEvents events;
  // Run blocks the test's thread, so the cancel has to come from another one. It waits for the
  // script's first output, at most 600 times 50 ms or about 30 seconds, and then cancels in either
  // case so that Run gets its cancel.
  std::thread canceller([&] {
    for (int i = 0; i < 600; ++i) {
      if (Output(events.events(), "running").find("started") != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    cancel.Cancel(absl::CancelledError("cancelled on request"));
  });
  Ran ran = Run(job, &cancel, std::chrono::seconds(0), &events);
  // Joined before the first ASSERT below: returning from the test with a joinable std::thread
  // would terminate the program.
  canceller.join();
  EXPECT_EQ(ran.result.status.code(), absl::StatusCode::kCancelled);
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "FAILED");
  // The message of the cancel status has to reach Batch as the reason for the termination.
  EXPECT_THAT(jobs[0]["statusReason"].get<std::string>(), HasSubstr("cancelled on request"));
  // What the script made before it was stopped still came back.
  EXPECT_EQ(ReadFile(results_.path() + "/out.txt"), "partial");
  EXPECT_THAT(Objects(), ElementsAre());
}

TEST_F(BatchBackendTest, TheTimeLimitStopsTheJobInBatchToo) {
  // Batch counts attemptDurationSeconds (60 s at least) from the start of
  // the attempt; the stand-in runs it at a hundredth of that.
  ASSERT_TRUE(endpoint_->Post("batch/config", {{"timeout_scale", 0.01}}).ok());
  // At the scale set above, 60 seconds become 0.6, far less than the script's sleep, so it is the
  // limit that ends the job.
  core::Job job = ScriptJob("import time\ntime.sleep(60)\n");
  Ran ran = Run(job, nullptr, std::chrono::seconds(60));
  EXPECT_EQ(ran.result.status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(ran.result.status.message(), HasSubstr("time limit"));
  // The scale applies only in the endpoint; the submitted job must still carry the full 60.
  EXPECT_EQ(Jobs()[0]["timeout"]["attemptDurationSeconds"], 60);
}

TEST_F(BatchBackendTest, AJobThatNeverRanOrLostItsCapacityIs125WithBatchsReason) {
  // Each row gives the fault to inject, the status code expected and a piece of Batch's reason
  // that the message must repeat. Failures to start map to kFailedPrecondition and lost capacity
  // to kAborted.
  struct Case {
    const char* fault;
    absl::StatusCode code;
    const char* says;
  } cases[] = {
      {"image_pull", absl::StatusCode::kFailedPrecondition, "CannotPullContainerError"},
      {"resource_initialization", absl::StatusCode::kFailedPrecondition,
       "ResourceInitializationError"},
      {"spot_interruption", absl::StatusCode::kAborted, "Your Spot Task was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(endpoint_->Reset().ok());
    ASSERT_TRUE(endpoint_->Post("batch/config", {{"stop_grace_seconds", 0.5}}).ok());
    // Called directly so that each row gets a prepared account and a new back end after the Reset
    // above.
    SetUp();
    ASSERT_TRUE(endpoint_->Post("batch/fault", {{"kind", c.fault}, {"after_seconds", 0.3}}).ok());
    // The 30-second sleep outlasts the 0.3 seconds after which the fault strikes, so the script
    // cannot finish first.
    Ran ran = Run(ScriptJob("import time\ntime.sleep(30)\n"));
    EXPECT_EQ(ran.result.status.code(), c.code) << ran.result.status;
    EXPECT_THAT(ran.result.status.message(), HasSubstr(c.says));
    EXPECT_FALSE(ran.result.script_ran);
    EXPECT_THAT(Objects(), ElementsAre());
  }
}

TEST_F(BatchBackendTest, AJobStuckRunnableIsReportedWithTheReasonsAndCancelled) {
  settings_.wait_timeout = std::chrono::seconds(1);
  // Rebuilt because the back end copied the settings in SetUp, before the one-second wait was set.
  backend_ = std::make_unique<BatchBackend>(settings_);
  ASSERT_TRUE(endpoint_->Post("batch/compute_environment",
                              {{"name", FargateEnvironment("tavrin")},
                               {"status", "INVALID"},
                               {"statusReason", "CLIENT_ERROR - subnet not found"}})
                  .ok());
  ASSERT_TRUE(endpoint_->Post("batch/fault",
                              {{"kind", "stuck_runnable"},
                               {"status_reason", "MISCONFIGURATION:JOB_RESOURCE_REQUIREMENT"}})
                  .ok());
  Ran ran = Run(ScriptJob("print('never')\n"));
  EXPECT_EQ(ran.result.status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(ran.result.status.message(), HasSubstr("RUNNABLE"));
  // This text was set on the compute environment and not on the job, so the back end must have
  // looked beyond the job to explain the wait.
  EXPECT_THAT(ran.result.status.message(), HasSubstr("subnet not found"));
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // FAILED shows that the job was terminated when the wait ran out. Left RUNNABLE, it could still
  // start later with nobody following it.
  EXPECT_EQ(jobs[0]["status"], "FAILED");
}

TEST_F(BatchBackendTest, ALostSubmitAnswerIsFoundByNameAndTheJobRunsOnce) {
  // With "perform" set, the endpoint carries out the SubmitJob and then answers with an error, one
  // time. The job exists although its id never arrived, so submitting again without looking would
  // make two.
  ASSERT_TRUE(endpoint_->Post("fault", {{"service", "batch"},
                                        {"action", "SubmitJob"},
                                        {"kind", "server_error"},
                                        {"perform", true},
                                        {"count", 1}})
                  .ok());
  Ran ran = Run(ScriptJob("print('once')\n"));
  ASSERT_TRUE(ran.result.success()) << ran.result.status;
  EXPECT_THAT(ran.progress, HasSubstr("answer was lost"));
  EXPECT_EQ(Jobs().size(), 1u);
}

TEST_F(BatchBackendTest, ALeftoverIsFoundByItsNameTerminatedAndItsFilesDeleted) {
  core::Job job = ScriptJob("import time\nprint('up', flush=True)\ntime.sleep(60)\n");
  testing::RecordingEvents events;
  CancelToken cancel;
  Ran ran;
  std::thread running([&] { ran = Run(job, &cancel, std::chrono::seconds(0), &events); });
  // Runs on every way out, including a failed ASSERT, where a thread still joinable would
  // terminate the program. It is declared after `cancel`, `ran` and `events`, so the thread has
  // ended before they are destroyed.
  absl::Cleanup join = [&] {
    cancel.Cancel(absl::CancelledError("test over"));
    running.join();
  };
  // The daemon that ran it is gone: a new one finds its job by the recorded
  // name (the answer with its id was lost) while it runs.
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = Output(events.events(), "running").find("up") != std::string::npos;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(up);
  // A separate back end shares no clients or watcher with the one still running the job, so it
  // must learn about the job from Batch and from the node it is given.
  BatchBackend later(settings_);
  absl::StatusOr<std::vector<core::LeftoverNode>> owned = later.ListOwnedNodes();
  ASSERT_TRUE(owned.ok()) << owned.status();
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ((*owned)[0].job_id, "jtest000001");
  core::LeftoverNode node;
  // instance_id stays unset, which forces the search by name; the recorded place below supplies
  // the queue to search.
  node.job_id = "jtest000001";
  node.client_token = "tavrin-jtest000001-0a1b2c3d";
  // RecordedPlace is used here because Run has not returned and `ran` still belongs to the other
  // thread.
  ASSERT_TRUE(RecordedPlace().has_value());
  node.place = *RecordedPlace();
  absl::StatusOr<std::vector<std::string>> gone = later.DestroyLeftover(node);
  ASSERT_TRUE(gone.ok()) << gone.status();
  EXPECT_THAT(*gone, ElementsAre((*owned)[0].instance_id));
  // No polling is needed, since DestroyLeftover returns only after Batch says the job has stopped.
  EXPECT_EQ(Jobs()[0]["status"], "FAILED");
  EXPECT_THAT(Objects(), ElementsAre());
  absl::StatusOr<std::vector<core::LeftoverNode>> after = later.ListOwnedNodes();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

TEST_F(BatchBackendTest, TheCheckSaysWhatIsThereAndWhatIsMissingSubmittingNothing) {
  core::Job job;
  job.python_version = "3.12";
  // Whether the result whose name starts with each of `names` passed.
  auto check = [&](const std::vector<std::string>& names) {
    core::CheckResults results = backend_->Check(job);
    std::vector<bool> passed;
    for (const std::string& name : names) {
      // Names are matched by their start because the real ones go on with a queue, bucket or
      // version: "job queue" finds "job queue tavrin".
      auto it = std::find_if(results.begin(), results.end(), [&](const core::CheckResult& r) {
        return absl::StartsWith(r.name, name);
      });
      EXPECT_NE(it, results.end()) << name;
      passed.push_back(it != results.end() && it->passed);
      // Failed checks must point to the set-up command. "submit" is left out because its fix only
      // refers back to the failures above it.
      if (it != results.end() && !it->passed && name != "submit") {
        EXPECT_THAT(it->fix, HasSubstr("tavrin setup batch")) << name;
      }
    }
    return passed;
  };
  const std::vector<std::string> names = {"credentials", "job queue",  "compute environments",
                                          "bucket",      "job output", "job definition",
                                          "submit"};
  EXPECT_THAT(check(names), ::testing::Each(true));

  ASSERT_TRUE(endpoint_->Reset().ok());  // a fresh account
  backend_ = std::make_unique<BatchBackend>(settings_);
  // "compute environments" is not asked for here: with no queue it is reported as not checked and
  // carries no fix, which the helper above would count as a failure.
  EXPECT_THAT(check({"credentials", "job queue", "bucket", "submit"}),
              ElementsAre(true, false, false, false));
  absl::StatusOr<json> requests = endpoint_->Requests();
  ASSERT_TRUE(requests.ok());
  for (const json& r : *requests) {
    EXPECT_THAT(r["action"].get<std::string>(),
                ::testing::AnyOf(::testing::StartsWith("Describe"), ::testing::StartsWith("Get"),
                                 ::testing::StartsWith("List")));
  }
}

// A detached job: the daemon that submitted it stops following it when it
// stops (the job runs on), and a later one takes it up again from where the
// job's logs end, to its exit code, results and clean-up.
TEST_F(BatchBackendTest, ADetachedJobRunsOnWhenTheDaemonStopsAndIsFollowedAgain) {
  // The script stops between its two prints until the file named by its argument exists. The test
  // thus decides that "second" and out.txt come after the first daemon has let go.
  core::Job job = ScriptJob(R"(
import os, sys, time
print("first", flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.05)
print("second", flush=True)
open("out.txt", "w").write("made later")
sys.exit(4)
)");
  const std::string go = work_.path() + "/go";
  job.arguments = {go};
  job.downloads = {"out.txt"};
  testing::RecordingEvents events;
  CancelToken release;
  Ran first;
  std::thread running([&] { first = Run(job, nullptr, std::chrono::seconds(0), &events, &release); });
  // Covers a failed ASSERT before the join below; on the normal path the thread is already joined,
  // hence the joinable test.
  absl::Cleanup join = [&] { if (running.joinable()) running.join(); };
  ASSERT_TRUE(testing::WaitUntil([&] {
    return Output(events.events(), "running").find("first") != std::string::npos;
  }));
  // This is the release token and not a cancel: Run must return while the Batch job goes on, as
  // the checks below confirm.
  release.Cancel(absl::UnavailableError("the daemon is shutting down"));
  running.join();
  EXPECT_TRUE(first.result.left_running);
  EXPECT_EQ(first.result.status.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(Jobs()[0]["status"], "RUNNING");
  // The objects must outlive the first daemon, because the clean-up is left to the one that
  // resumes the job.
  EXPECT_THAT(Objects(), Not(ElementsAre()));
  ASSERT_TRUE(first.place.has_value());
  absl::StatusOr<JobPlaceDetails> details = DecodeDetails(first.place->details);
  ASSERT_TRUE(details.ok());
  EXPECT_TRUE(details->detached);
  EXPECT_EQ(details->download_to, results_.path());

  // What the first daemon's logs hold.
  core::ResumePoint from;
  // Counts the bytes already kept, so that the resumed run can go on after them. Script output
  // counts in channel 0, set-up and download output in channel 1.
  for (const std::string& e : events.events()) {
    for (auto [phase, channel] : {std::pair{"running", 0}, std::pair{"setting up", 1},
                                  std::pair{"downloading", 1}}) {
      const std::string prefix = absl::StrCat("out:", phase, ":stdout:");
      // "out:running:stdout:first\n" is 25 characters with a prefix of 19, so it adds 6 to channel
      // 0.
      if (absl::StartsWith(e, prefix)) from.kept_output[channel] += e.size() - prefix.size();
    }
  }
  from.record.id = "jtest000001";
  from.record.backend = "batch";
  from.record.instance_id = first.result.instance_id;
  from.record.place = *first.place;
  from.record.python_version = "3.12";
  // Creating the file lets the script go on. It may finish before or after the new back end starts
  // to follow it, and the outcome must be the same.
  std::ofstream(go) << "";

  BatchBackend later(settings_);
  ASSERT_TRUE(later.CanResume(from.record));
  testing::RecordingEvents again;
  // The context has no `job`, so the download directory has to come from the details recorded with
  // the place.
  core::JobContext context;
  context.job_id = "jtest000001";
  context.client_token = "tavrin-jtest000001-0a1b2c3d";
  context.events = &again;
  core::JobResult result = later.ResumeWholeJob(from, context, nullptr);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(result.exit.ShellCode(), 4);
  // Compared for equality, since a substring match would not notice "first" being delivered a
  // second time.
  EXPECT_EQ(Output(again.events(), "running"), "second\n");  // nothing twice
  EXPECT_EQ(ReadFile(results_.path() + "/out.txt"), "made later");
  EXPECT_THAT(Objects(), ElementsAre());
  EXPECT_EQ(Jobs()[0]["status"], "FAILED");  // exit 4
}

}  // namespace
}  // namespace tavrin::batch
