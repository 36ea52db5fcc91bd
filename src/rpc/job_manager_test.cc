#include "src/rpc/job_manager.h"

#include <fstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/fakes.h"
#include "src/testing/harness.h"

namespace tavrin::rpc {
namespace {

using ::tavrin::testing::FakeBackend;
using ::tavrin::testing::FakeProvider;
using ::tavrin::testing::FakeRunner;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-jm-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<tavrin::testing::ScopedTempDir>(*std::move(dir));
    auto ledger = core::Ledger::Open(dir_->File("jobs.db"));
    ASSERT_TRUE(ledger.ok()) << ledger.status();
    ledger_ = *std::move(ledger);
    script_ = dir_->File("train.py");
    std::ofstream(script_) << "print(1)\n";
    job_ = core::Job{script_, {{"numpy", "1.26.4"}}, "3.8"};
    options_.state_dir = dir_->path();
    options_.destroy_backoff = std::chrono::milliseconds(0);
    options_.echo_to_stdio = false;
  }

  std::unique_ptr<JobManager> Manager() {
    return std::make_unique<JobManager>(&backend_, ledger_.get(), options_);
  }

  // Makes every job's script run block until the job is cancelled.
  void BlockInScript() {
    backend_.configure = [](FakeProvider&, FakeRunner& runner,
                            const core::JobContext&) {
      runner.script_result = absl::CancelledError("killed");
      runner.on_call = [](const std::string& op, core::Console& console) {
        if (op == "Script") console.cancel->WaitFor(std::chrono::minutes(5));
      };
    };
  }

  std::unique_ptr<tavrin::testing::ScopedTempDir> dir_;
  std::unique_ptr<core::Ledger> ledger_;
  std::string script_;
  core::Job job_;
  JobManagerOptions options_;
  FakeBackend backend_;
};

TEST_F(JobManagerTest, RecordsAFinishedJobAndItsOutput) {
  backend_.configure = [](FakeProvider&, FakeRunner& runner, const core::JobContext&) {
    runner.script_stdout = "out\n";
    runner.script_stderr = "err\n";
    runner.script_result = ExitStatus::Code(3);
  };
  auto manager = Manager();
  std::string accepted;
  LaunchOptions launch;
  launch.on_accepted = [&](const std::string& id) { accepted = id; };
  auto outcome = manager->Launch(job_, launch);
  ASSERT_TRUE(outcome.ok()) << outcome.status();
  EXPECT_EQ(outcome->job_id, accepted);
  EXPECT_TRUE(outcome->result.status.ok());
  EXPECT_EQ(outcome->result.exit, ExitStatus::Code(3));

  auto record = ledger_->Get(outcome->job_id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->state, "failed");
  EXPECT_EQ(record->exit_code, 3);
  EXPECT_EQ(record->instance_id, "i-fake0001");
  EXPECT_EQ(record->instance_state, core::kNodeTerminated);
  EXPECT_THAT(record->client_token, StartsWith("tavrin-" + outcome->job_id));
  EXPECT_EQ(record->packages, job_.python_dependencies);
  std::ifstream log(record->log_path);
  std::string content((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(content, "out\nerr\n");
  EXPECT_FALSE(manager->IsRunning(outcome->job_id));
}

TEST_F(JobManagerTest, InvalidJobsAreRefusedBeforeAnythingIsRecorded) {
  auto manager = Manager();
  core::Job bad = job_;
  bad.python_dependencies = {{"numpy", "1;reboot"}};
  EXPECT_EQ(manager->Launch(bad, {}).status().code(),
            absl::StatusCode::kInvalidArgument);
  LaunchOptions negative;
  negative.max_duration_seconds = -1;
  EXPECT_EQ(manager->Launch(job_, negative).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(ledger_->List()->empty());
  EXPECT_TRUE(backend_.log.calls().empty());
}

TEST_F(JobManagerTest, TimeLimitCancelAndVanishedClientEachEndTheJobAndItsNode) {
  BlockInScript();
  auto manager = Manager();
  struct Case {
    std::string name;
    std::function<void(LaunchOptions&, std::atomic<bool>&)> setup;
    std::function<void(const std::string& id)> act;
    absl::StatusCode code;
    std::string state;
  } cases[] = {
      {"time limit",
       [](LaunchOptions& o, std::atomic<bool>&) { o.max_duration_seconds = 1; },
       nullptr, absl::StatusCode::kDeadlineExceeded, "timed out"},
      {"tavrin cancel", nullptr,
       [&](const std::string& id) {
         EXPECT_EQ(*manager->Cancel(id), CancelOutcome::kWasRunning);
       },
       absl::StatusCode::kCancelled, "cancelled"},
      {"client gone",
       [](LaunchOptions& o, std::atomic<bool>& gone) {
         o.client_gone = [&gone] { return gone.load(); };
       },
       nullptr, absl::StatusCode::kCancelled, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    std::string id;
    std::mutex mu;
    LaunchOptions launch;
    launch.on_accepted = [&](const std::string& job_id) {
      std::lock_guard<std::mutex> lock(mu);
      id = job_id;
    };
    if (c.setup) c.setup(launch, gone);
    std::thread actor([&] {
      // Act once the job is inside its script run.
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!id.empty() && backend_.log.calls().back().rfind("Run:python", 0) == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string job_id;
      {
        std::lock_guard<std::mutex> lock(mu);
        job_id = id;
      }
      if (c.act) c.act(job_id);
      gone = true;
    });
    auto outcome = manager->Launch(job_, launch);
    actor.join();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->result.status.code(), c.code) << outcome->result.status;
    EXPECT_EQ(backend_.log.calls().back(), "DestroyNode:i-fake0001");
    auto record = ledger_->Get(outcome->job_id);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->instance_state, core::kNodeTerminated);
    EXPECT_EQ(*manager->Cancel(outcome->job_id), CancelOutcome::kAlreadyEnded);
  }
  EXPECT_EQ(manager->Cancel("jnosuchjob").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(JobManagerTest, ShutdownCancelsRunningJobsWaitsForThemAndRefusesNewOnes) {
  BlockInScript();
  auto manager = Manager();
  std::vector<std::thread> jobs;
  std::atomic<int> destroyed{0};
  for (int i = 0; i < 3; ++i) {
    jobs.emplace_back([&] {
      auto outcome = manager->Launch(job_, {});
      if (outcome.ok() && outcome->result.status.code() == absl::StatusCode::kUnavailable) {
        ++destroyed;
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    int running = 0;
    for (const auto& c : backend_.log.calls()) running += c.rfind("Run:python", 0) == 0;
    if (running == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager->Shutdown(std::chrono::seconds(30)), 0u);
  for (auto& t : jobs) t.join();
  EXPECT_EQ(destroyed, 3);
  int destroys = 0;
  for (const auto& c : backend_.log.names()) destroys += c == "DestroyNode";
  EXPECT_EQ(destroys, 3);
  EXPECT_EQ(manager->Launch(job_, {}).status().code(), absl::StatusCode::kUnavailable);
}

TEST_F(JobManagerTest, AFailedPrepareIsAnErrorWithNothingLaunched) {
  backend_.prepare_result = absl::FailedPreconditionError("no AWS credentials");
  auto outcome = Manager()->Launch(job_, {});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(outcome->result.status.message(), HasSubstr("preparing the workstation"));
  EXPECT_EQ(ledger_->Get(outcome->job_id)->state, "error");
  EXPECT_THAT(backend_.log.names(), Not(Contains("GetNode")));
}

TEST_F(JobManagerTest, AnUnclearLaunchIsSettledByItsToken) {
  backend_.configure = [this](FakeProvider& provider, FakeRunner&,
                              const core::JobContext& context) {
    provider.node_result = absl::UnavailableError("RunInstances: timed out");
    // The second job's launch did happen; its answer was lost.
    if (backend_.log.calls().size() > 3) {
      backend_.instances_by_token[context.client_token] = {"i-lost"};
    }
  };
  auto manager = Manager();
  for (const auto& [instance, state] :
       std::vector<std::pair<std::string, std::string>>{
           {"", core::kNodeNone}, {"i-lost", core::kNodeTerminated}}) {
    auto outcome = manager->Launch(job_, {});
    ASSERT_TRUE(outcome.ok());
    auto record = ledger_->Get(outcome->job_id);
    EXPECT_THAT(backend_.log.calls(),
                Contains("DestroyLeftover:" + outcome->job_id + "::" + record->client_token));
    EXPECT_EQ(record->instance_id, instance);
    EXPECT_EQ(record->instance_state, state);
  }
}

TEST_F(JobManagerTest, ANodeThatCouldNotBeTerminatedIsRetriedWithoutARestart) {
  backend_.configure = [](FakeProvider& provider, FakeRunner&, const core::JobContext&) {
    for (int i = 0; i < 10; ++i) {
      provider.destroy_results.push_back(absl::UnavailableError("AWS is down"));
    }
  };
  options_.destroy_attempts = 2;
  options_.sweep_interval = std::chrono::milliseconds(50);
  auto manager = Manager();
  manager->StartReconcile(/*reap_untracked=*/false);
  auto outcome = manager->Launch(job_, {});
  ASSERT_TRUE(outcome.ok());
  EXPECT_THAT(outcome->result.status.message(), HasSubstr("FAILED TO TERMINATE"));

  bool settled = false;
  for (int i = 0; i < 1000 && !settled; ++i) {
    settled = ledger_->Get(outcome->job_id)->instance_state == core::kNodeTerminated;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  EXPECT_THAT(backend_.log.calls(),
              Contains(StartsWith("DestroyLeftover:" + outcome->job_id + ":i-fake0001")));
  EXPECT_EQ(manager->Shutdown(std::chrono::seconds(5)), 0u);
}

TEST_F(JobManagerTest, ReconcileDestroysLeftoversAndReportsUntrackedNodes) {
  auto add = [&](const std::string& id, const std::string& state,
                 const std::string& instance, const std::string& node_state) {
    core::JobRecord r;
    r.id = id;
    r.state = state;
    r.backend = "fake";
    r.client_token = "tok-" + id;
    r.instance_id = instance;
    r.instance_state = node_state;
    r.created_ms = core::NowUnixMs();
    ASSERT_TRUE(ledger_->CreateJob(r).ok());
  };
  add("jrunning", "running", "i-1", core::kNodeRunning);   // daemon died mid-run
  add("jlost", "running", "", core::kNodeLaunching);       // died before the answer
  add("jdone", "succeeded", "i-9", core::kNodeTerminated);  // nothing to do
  backend_.instances_by_token["tok-jlost"] = {"i-2"};
  backend_.owned = {{"jrunning", "i-1", ""}, {"", "i-3", ""}, {"jlost", "i-2", ""}};

  options_.echo_to_stdio = false;
  ASSERT_TRUE(Manager()->Reconcile(/*reap_untracked=*/true).ok());

  auto calls = backend_.log.calls();
  EXPECT_THAT(calls, Contains("DestroyLeftover:jrunning:i-1:tok-jrunning"));
  EXPECT_THAT(calls, Contains("DestroyLeftover:jlost::tok-jlost"));
  EXPECT_THAT(calls, Not(Contains(HasSubstr("DestroyLeftover:jdone"))));
  EXPECT_THAT(calls, Contains("DestroyNodes:i-3"));
  EXPECT_THAT(calls, Not(Contains("DestroyNodes:i-1")));
  EXPECT_EQ(ledger_->Get("jrunning")->state, "interrupted");
  EXPECT_EQ(ledger_->Get("jrunning")->instance_state, core::kNodeTerminated);
  EXPECT_EQ(ledger_->Get("jlost")->instance_id, "i-2");
  EXPECT_EQ(ledger_->Get("jlost")->instance_state, core::kNodeTerminated);
  EXPECT_TRUE(ledger_->NodesToReconcile()->empty());
}

}  // namespace
}  // namespace tavrin::rpc
