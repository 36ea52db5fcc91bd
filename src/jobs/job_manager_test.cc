/*
 * Drives single jobs through JobManager, from admission through queueing, running, retrying and
 * ending to the cleanup of nodes and old records, with a fake back end and a ledger on disk. Most
 * checks compare the outcome given to the caller with the ledger's record and the back end's call
 * log, whose order shows what happened before what. Launch returns when the job has ended, so
 * tests that act on a running job call it on another thread or use Submit. A refused job gives an
 * error from the call itself, while an accepted job that goes wrong gives an OK call with the
 * error inside its result. Waits have time limits, and those that a deadlock could make endless
 * end the whole program.
 */
#include "src/jobs/job_manager.h"

#include <sqlite3.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/core/node_loss.h"
#include "src/jobs/job_manager_fixture.h"
#include "src/testing/fakes.h"
#include "src/testing/harness.h"
#include "src/util/platform.h"

namespace tavrin::jobs {
namespace {

using ::tavrin::testing::FakeBackend;
using ::tavrin::testing::FakeProvider;
using ::tavrin::testing::FakeRunner;
using ::tavrin::testing::RecordingEvents;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A script that exits with 3 is a run that worked: the result's status is OK and carries the exit
// code, and it is the record's state that says failed.
TEST_F(JobManagerTest, RecordsAFinishedJobAndItsOutput) {
  backend_.configure = [](FakeProvider&, FakeRunner& runner, const core::JobContext&) {
    runner.script_stdout = "out\n";
    runner.script_stderr = "err\n";
    runner.script_result = ExitStatus::Code(3);
  };
  auto manager = Manager();
  std::string accepted;
  LaunchOptions launch;
  // Capturing a local by reference works here because Launch returns after the job is over.
  launch.on_accepted = [&](const std::string& id) { accepted = id; };
  auto outcome = manager->Launch(job_, launch);
  ASSERT_TRUE(outcome.ok()) << outcome.status();
  EXPECT_EQ(outcome->job_id, accepted);
  EXPECT_TRUE(outcome->result.status.ok());
  EXPECT_EQ(outcome->result.exit, ExitStatus::Code(3));

  auto record = ledger_->Get(outcome->job_id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->state, core::JobState::kFailed);
  EXPECT_EQ(record->exit_code, 3);
  EXPECT_EQ(record->instance_id, "i-fake0001");
  EXPECT_EQ(record->instance_state, core::NodeState::kTerminated);
  // A prefix match, because the token may go on after the job id.
  EXPECT_THAT(record->client_token, StartsWith("tavrin-" + outcome->job_id));
  EXPECT_EQ(record->packages, job_.python_dependencies);
  std::ifstream log(record->log_path);
  std::string content((std::istreambuf_iterator<char>(log)), {});
  // Both streams of the script end up in the one log file.
  EXPECT_EQ(content, "out\nerr\n");
  EXPECT_FALSE(manager->IsRunning(outcome->job_id));
}

TEST_F(JobManagerTest, InvalidJobsAreRefusedBeforeAnythingIsRecorded) {
  auto manager = Manager();
  core::Job bad = job_;
  // The version carries a shell separator, so it has to be refused before it can become part of a
  // command.
  bad.python_dependencies = {{"numpy", "1;reboot"}};
  EXPECT_EQ(manager->Launch(bad, {}).status().code(),
            absl::StatusCode::kInvalidArgument);
  // A negative limit, one second more than thirty days (2592001), and the largest value, which
  // would overflow if it were added to a time or converted to a finer unit.
  for (int64_t limit : {int64_t{-1}, int64_t{30 * 86400 + 1}, INT64_MAX}) {
    LaunchOptions bad_limit;
    bad_limit.max_duration_seconds = limit;
    EXPECT_EQ(manager->Launch(job_, bad_limit).status().code(),
              absl::StatusCode::kInvalidArgument)
        << limit;
  }
  // This back end's jobs end with the daemon: it cannot run one detached.
  LaunchOptions detached;
  detached.detached = true;
  absl::StatusOr<LaunchOutcome> refused = manager->Launch(job_, detached);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(refused.status().message(), HasSubstr("--backend batch"));
  // None of the refused jobs may leave a record or reach the back end.
  EXPECT_TRUE(ledger_->List()->empty());
  EXPECT_TRUE(backend_.log.calls().empty());
}

// Runs the same blocked job three times and ends it in three ways. Whatever the cause, the node
// must be destroyed before Launch returns, and a later cancel must find the job already ended.
TEST_F(JobManagerTest, TimeLimitCancelAndVanishedClientEachEndTheJobAndItsNode) {
  BlockInScript();
  auto manager = Manager();
  struct Case {
    std::string name;
    // setup changes the options before the launch, and act runs on the actor thread once the
    // script is running. Either may be null.
    std::function<void(LaunchOptions&, std::atomic<bool>&)> setup;
    std::function<void(const std::string& id)> act;
    absl::StatusCode code;
    core::JobState state;
  } cases[] = {
      {"time limit",
       [](LaunchOptions& o, std::atomic<bool>&) { o.max_duration_seconds = 1; },
       nullptr, absl::StatusCode::kDeadlineExceeded, core::JobState::kTimedOut},
      {"tavrin cancel", nullptr,
       [&](const std::string& id) {
         EXPECT_EQ(*manager->Cancel(id), CancelOutcome::kWasRunning);
       },
       absl::StatusCode::kCancelled, core::JobState::kCancelled},
      {"client gone",
       [](LaunchOptions& o, std::atomic<bool>& gone) {
         o.client_gone = [&gone] { return gone.load(); };
       },
       nullptr, absl::StatusCode::kCancelled, core::JobState::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh flag, id and mutex for each case; the threads that refer to them are done with them
    // by the end of the loop body.
    std::atomic<bool> gone{false};
    std::string id;
    std::mutex mu;
    LaunchOptions launch;
    launch.on_accepted = [&](const std::string& job_id) {
      std::lock_guard<std::mutex> lock(mu);
      id = job_id;
    };
    if (c.setup) c.setup(launch, gone);
    // Launch occupies the test's own thread, so the cancel or the client's leaving has to come
    // from another one.
    std::thread actor([&] {
      // Act once the job is inside its script run.
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu);
          const std::vector<std::string> calls = backend_.log.calls();
          // The log still holds the calls of earlier cases, so looking for any script run would
          // match too soon. Those cases ended with DestroyNode, so a last call of Run:python
          // belongs to this job.
          if (!id.empty() && !calls.empty() && calls.back().rfind("Run:python", 0) == 0) {
            break;
          }
        }
        // At most 500 rounds of 10 ms, about 5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string job_id;
      {
        std::lock_guard<std::mutex> lock(mu);
        job_id = id;
      }
      if (c.act) c.act(job_id);
      // Set in every case, but it matters only where setup installed a client_gone that reads it.
      gone = true;
    });
    auto outcome = manager->Launch(job_, launch);
    // Joined before the assertion below, since returning with a joinable thread would terminate
    // the program.
    actor.join();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->result.status.code(), c.code) << outcome->result.status;
    // Destroying the node is the last thing the back end is asked to do for the job.
    EXPECT_EQ(backend_.log.calls().back(), "DestroyNode:i-fake0001");
    auto record = ledger_->Get(outcome->job_id);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->instance_state, core::NodeState::kTerminated);
    EXPECT_EQ(*manager->Cancel(outcome->job_id), CancelOutcome::kAlreadyEnded);
  }
  EXPECT_EQ(manager->Cancel("jnosuchjob").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(JobManagerTest, ShutdownCancelsRunningJobsWaitsForThemAndRefusesNewOnes) {
  BlockInScript();
  auto manager = Manager();
  std::vector<std::thread> jobs;
  // Counts launches that ended as unavailable, which tells a shutdown apart from a cancel by the
  // user or a time limit.
  std::atomic<int> destroyed{0};
  for (int i = 0; i < 3; ++i) {
    jobs.emplace_back([&] {
      auto outcome = manager->Launch(job_, {});
      if (outcome.ok() && outcome->result.status.code() == absl::StatusCode::kUnavailable) {
        ++destroyed;
      }
    });
  }
  // Shutdown should find all three jobs inside their scripts, so wait up to about 5 seconds for
  // three script runs.
  for (int i = 0; i < 500; ++i) {
    int running = 0;
    for (const auto& c : backend_.log.calls()) running += c.rfind("Run:python", 0) == 0;
    if (running == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Zero once all three jobs have ended within the 30 seconds.
  EXPECT_EQ(manager->Shutdown(std::chrono::seconds(30)), 0u);
  for (auto& t : jobs) t.join();
  EXPECT_EQ(destroyed, 3);
  int destroys = 0;
  // names() gives the calls without their arguments, so a plain comparison is enough; in calls()
  // the same entry reads "DestroyNode:i-fake0001".
  for (const auto& c : backend_.log.names()) destroys += c == "DestroyNode";
  EXPECT_EQ(destroys, 3);
  // Here the call itself fails, as nothing was accepted, whereas the three jobs above had OK calls
  // with the error in their results.
  EXPECT_EQ(manager->Launch(job_, {}).status().code(), absl::StatusCode::kUnavailable);
}

TEST_F(JobManagerTest, AFailedPrepareIsAnErrorWithNothingLaunched) {
  backend_.prepare_result = absl::FailedPreconditionError("no AWS credentials");
  // The temporary manager lives until the end of this statement, which is after Launch has
  // returned.
  auto outcome = Manager()->Launch(job_, {});
  // The job had been accepted and recorded before the back end was prepared, so the failure is in
  // its result and not in the call.
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(outcome->result.status.message(), HasSubstr("preparing the workstation"));
  EXPECT_EQ(ledger_->Get(outcome->job_id)->state, core::JobState::kError);
  // No node was asked for after the failed prepare.
  EXPECT_THAT(backend_.log.names(), Not(Contains("GetNode")));
}

// When the answer to a launch is lost, the manager cannot know whether a node exists. It asks the
// back end to destroy whatever carries the job's token, and what that finds decides the node state
// in the record.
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
  // Expected results in launch order: nothing is found for the first job, so its node state is
  // none; i-lost is found for the second and recorded as terminated.
  for (const auto& [instance, state] :
       std::vector<std::pair<std::string, core::NodeState>>{
           {"", core::NodeState::kNone}, {"i-lost", core::NodeState::kTerminated}}) {
    auto outcome = manager->Launch(job_, {});
    ASSERT_TRUE(outcome.ok());
    auto record = ledger_->Get(outcome->job_id);
    // The fields are job id, instance id and token. The two colons in a row are an empty instance
    // id, as the launch gave none.
    EXPECT_THAT(backend_.log.calls(),
                Contains("DestroyLeftover:" + outcome->job_id + "::" + record->client_token));
    EXPECT_EQ(record->instance_id, instance);
    EXPECT_EQ(record->instance_state, state);
  }
}

// The job ends with its node still up, and the same manager has to settle the node later without
// being built again.
TEST_F(JobManagerTest, ANodeThatCouldNotBeTerminatedIsRetriedWithoutARestart) {
  backend_.configure = [](FakeProvider& provider, FakeRunner&, const core::JobContext&) {
    for (int i = 0; i < 10; ++i) {
      // More failures than the two attempts allowed below, so the job's own cleanup is sure to
      // give up.
      provider.destroy_results.push_back(absl::UnavailableError("AWS is down"));
    }
  };
  options_.destroy_attempts = 2;
  options_.sweep_interval = std::chrono::milliseconds(50);
  auto manager = Manager();
  // Called before the launch, so that background reconciling is already set up when the node is
  // left behind.
  manager->StartReconcile(UntrackedNodes::kReport);
  auto outcome = manager->Launch(job_, {});
  ASSERT_TRUE(outcome.ok());
  EXPECT_THAT(outcome->result.status.message(), HasSubstr("FAILED TO TERMINATE"));

  bool settled = false;
  // At most 1000 polls of 10 ms, about 10 seconds, against a sweep interval of 50 ms.
  for (int i = 0; i < 1000 && !settled; ++i) {
    settled = ledger_->Get(outcome->job_id)->instance_state == core::NodeState::kTerminated;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  // The second try goes by the recorded job and node ids, since the job itself is over.
  EXPECT_THAT(backend_.log.calls(),
              Contains(StartsWith("DestroyLeftover:" + outcome->job_id + ":i-fake0001")));
  EXPECT_EQ(manager->Shutdown(std::chrono::seconds(5)), 0u);
}

// A job with retries runs again, on a new node, after the ends it names,
// one node at a time; the ledger keeps every attempt's node.
TEST_F(JobManagerTest, RetriesRunTheJobAgainOnANewNodeOnlyAfterTheEndsAsked) {
  // An unavailable error tagged with the kind of node loss; the tag is what lets a retry rule tell
  // a spot reclaim from other errors.
  const absl::Status reclaimed = core::WithNodeLoss(
      absl::UnavailableError("EC2 took back spot instance"), core::NodeLoss::kSpotReclaim);
  struct Case {
    std::string name;
    std::string retry_on;
    // Runs after the first one, so at most retries + 1 attempts are made.
    int retries;
    // What each attempt's script answers, in turn (the last one repeats).
    std::vector<absl::StatusOr<ExitStatus>> answers;
    int attempts;  // the attempts made
    bool success;
    bool destroy_fails = false;
  };
  // With two retries and one answer that repeats, "every attempt reclaimed" makes 3 attempts. In
  // the last case the reclaim would allow a retry, but the first node could not be terminated, so
  // the job stops at 1 attempt rather than have two nodes up.
  const std::vector<Case> cases = {
      {"a reclaimed spot node, once", "", 1, {reclaimed, ExitStatus::Code(0)}, 2, true},
      {"a reclaim without retries", "", 0, {reclaimed}, 1, false},
      {"every attempt reclaimed", "", 2, {reclaimed}, 3, false},
      {"an exit code asked for", "exit-code=3", 2,
       {ExitStatus::Code(3), ExitStatus::Code(0)}, 2, true},
      {"an exit code not asked for", "exit-code=3", 2, {ExitStatus::Code(4)}, 1, false},
      {"a loss not asked for", "exit-code=3", 2, {reclaimed}, 1, false},
      {"a node that could not be terminated", "", 2, {reclaimed}, 1, false, true},
  };
  // With a single try, the one failure queued for the last case is enough to leave its node up.
  options_.destroy_attempts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> attempt_vars;
    std::vector<core::SpotPolicy> policies;
    backend_.configure = [&](FakeProvider& provider, FakeRunner& runner,
                             const core::JobContext& context) {
      // The number of attempts configured so far in this case, which is the zero-based number of
      // this one. Attempt 0 gets node i-attempt1.
      const size_t number = attempt_vars.size();
      auto var = context.job.environment.find("TAVRIN_ATTEMPT");
      // A missing variable is kept as an empty string, which is what a job without retries is
      // expected to show.
      attempt_vars.push_back(var == context.job.environment.end() ? "" : var->second);
      policies.push_back(context.job.spot_policy);
      provider.node_result->instance_id = absl::StrCat("i-attempt", number + 1);
      // Stays on the last answer when the attempts outnumber the answers: with one answer,
      // attempts 0, 1 and 2 all use index 0.
      runner.script_result = c.answers[std::min(number, c.answers.size() - 1)];
      if (c.destroy_fails) provider.destroy_results = {absl::UnavailableError("AWS is down")};
    };
    core::Job job = job_;
    job.spot_policy = core::SpotPolicy::kSpotWithFallback;
    job.retries = *core::ParseRetries(c.retries, c.retry_on);
    RecordingEvents stream;
    LaunchOptions launch;
    launch.stream = &stream;
    // The back end's log grows across the cases, so the node calls below are read from this point
    // on.
    const size_t calls_before = backend_.log.calls().size();
    auto outcome = Manager()->Launch(job, launch);
    ASSERT_TRUE(outcome.ok()) << outcome.status();
    EXPECT_EQ(outcome->result.attempts, c.attempts);
    EXPECT_EQ(outcome->result.success(), c.success) << outcome->result.status;
    // The result names the node of the last attempt.
    EXPECT_EQ(outcome->result.instance_id, absl::StrCat("i-attempt", c.attempts));

    // Each attempt's node is destroyed before the next is launched.
    std::vector<std::string> nodes;
    const std::vector<std::string> calls = backend_.log.calls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
      // Keeps just the launches and destructions, whose order is what matters. A destruction that
      // fails is in the log too, so the last case expects the same pair as any single attempt.
      if (calls[i] == "GetNode" || absl::StartsWith(calls[i], "DestroyNode:")) {
        nodes.push_back(calls[i]);
      }
    }
    std::vector<std::string> expected;
    // Two attempts give GetNode, DestroyNode:i-attempt1, GetNode, DestroyNode:i-attempt2. Two
    // GetNode calls in a row would mean two nodes at once.
    for (int a = 1; a <= c.attempts; ++a) {
      expected.push_back("GetNode");
      expected.push_back(absl::StrCat("DestroyNode:i-attempt", a));
    }
    EXPECT_EQ(nodes, expected);
    // The script sees its attempt; a job without retries sees nothing.
    std::vector<std::string> vars;
    for (int a = 1; a <= c.attempts; ++a) {
      vars.push_back(c.retries > 0 ? absl::StrCat(a) : "");
    }
    EXPECT_EQ(attempt_vars, vars);
    // After a reclaim, spot-with-fallback goes on demand.
    if (c.attempts > 1 && c.answers[0].status().code() == absl::StatusCode::kUnavailable) {
      EXPECT_EQ(policies.back(), core::SpotPolicy::kOnDemand);
    }
    // The first attempt runs with the policy the job asked for; the change to on demand comes
    // after a reclaim.
    EXPECT_EQ(policies.front(), core::SpotPolicy::kSpotWithFallback);

    auto record = ledger_->Get(outcome->job_id);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->attempt, c.attempts);
    EXPECT_EQ(record->most_attempts, c.retries + 1);
    EXPECT_EQ(record->instance_id, absl::StrCat("i-attempt", c.attempts));
    // The latest attempt's node is in the record itself and the others are in this list: three
    // attempts leave two entries here, oldest first.
    ASSERT_EQ(record->earlier_attempts.size(), static_cast<size_t>(c.attempts - 1));
    for (int a = 1; a < c.attempts; ++a) {
      EXPECT_EQ(record->earlier_attempts[a - 1].instance_id, absl::StrCat("i-attempt", a));
    }
    // The caller hears of each attempt, and of the job's end once.
    const std::vector<std::string> events = stream.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "finished"), 1);
    EXPECT_EQ(events.back(), "finished");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return absl::StartsWith(e, "attempt:"); }),
              c.retries > 0 ? c.attempts : 0);
  }
}

// The time limit is each attempt's; the job's own limit, given with
// retries, also bounds all of them.
TEST_F(JobManagerTest, EachAttemptGetsTheTimeLimitAndAnOwnLimitBoundsThemAll) {
  // The daemon's limit, which applies in the first round, where the job names none.
  options_.max_duration = std::chrono::seconds(100);
  // Both rounds use 100 seconds; the difference is whether the number comes from the daemon or
  // from the job. The daemon's limit starts afresh with each attempt, while the job's own keeps
  // running across them.
  for (const bool own_limit : {false, true}) {
    SCOPED_TRACE(own_limit);
    std::vector<int64_t> limits;
    backend_.configure = [&](FakeProvider&, FakeRunner& runner, const core::JobContext& context) {
      limits.push_back(context.time_limit.count());
      // The first attempt loses its node after a little over a second, and the second is left to
      // succeed.
      if (limits.size() == 1) {
        runner.script_result = core::WithNodeLoss(absl::UnavailableError("lost the node"),
                                                  core::NodeLoss::kNodeLost);
        runner.on_call = [](const std::string& op, core::Console&) {
          // More than one whole second, so the time used up shows in a limit counted in seconds:
          // 100 less 1.1 leaves 98.9, which cannot be 100.
          if (op == "Script") std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        };
      }
    };
    core::Job job = job_;
    job.retries = *core::ParseRetries(1, "node-lost");
    LaunchOptions launch;
    if (own_limit) launch.max_duration_seconds = 100;
    auto outcome = Manager()->Launch(job, launch);
    ASSERT_TRUE(outcome.ok()) << outcome.status();
    EXPECT_TRUE(outcome->result.success()) << outcome->result.status;
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits[0], 100);
    if (own_limit) {
      // The upper bound shows that the first attempt's time was taken off. The lower one leaves
      // room for a slow machine but still requires some time to be left.
      EXPECT_LE(limits[1], 99);
      EXPECT_GE(limits[1], 1);
    } else {
      EXPECT_EQ(limits[1], 100);
    }
  }
}

// Starts from a ledger as a dead daemon would leave it, and from a back end that still has nodes.
// The reconcile has to settle each recorded node, mark unfinished jobs interrupted, and destroy
// the node that no job accounts for.
TEST_F(JobManagerTest, ReconcileDestroysLeftoversAndReportsUntrackedNodes) {
  // Writes a row directly, without running a job. The token follows from the id, so the expected
  // calls below can be spelled out.
  auto add = [&](const std::string& id, core::JobState state,
                 const std::string& instance, core::NodeState node_state) {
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
  add("jrunning", core::JobState::kRunning, "i-1", core::NodeState::kRunning);   // daemon died mid-run
  add("jlost", core::JobState::kRunning, "", core::NodeState::kLaunching);       // died before the answer
  add("jdone", core::JobState::kSucceeded, "i-9", core::NodeState::kTerminated);  // nothing to do
  add("jwaiting", core::JobState::kQueued, "", core::NodeState::kNone);           // died in the queue
  // The launch of jlost did happen: its token leads to i-2, although the row has no instance id.
  backend_.instances_by_token["tok-jlost"] = {"i-2"};
  // What the back end says it owns. i-3 comes without a job id, which makes it the untracked node,
  // while i-1 and i-2 belong to recorded jobs.
  backend_.owned = {{"jrunning", "i-1", ""}, {"", "i-3", ""}, {"jlost", "i-2", ""}};

  options_.echo_to_stdio = false;
  // kReap asks for untracked nodes to be destroyed and not just reported.
  ASSERT_TRUE(Manager()->Reconcile(UntrackedNodes::kReap).ok());

  auto calls = backend_.log.calls();
  EXPECT_THAT(calls, Contains("DestroyLeftover:jrunning:i-1:tok-jrunning"));
  // The instance field is empty because the ledger did not know the node; the token has to find
  // it.
  EXPECT_THAT(calls, Contains("DestroyLeftover:jlost::tok-jlost"));
  EXPECT_THAT(calls, Not(Contains(HasSubstr("DestroyLeftover:jdone"))));
  EXPECT_THAT(calls, Contains("DestroyNodes:i-3"));
  // A node with a recorded job is settled through that job and must not also be destroyed as
  // untracked.
  EXPECT_THAT(calls, Not(Contains("DestroyNodes:i-1")));
  EXPECT_EQ(ledger_->Get("jrunning")->state, core::JobState::kInterrupted);
  EXPECT_EQ(ledger_->Get("jwaiting")->state, core::JobState::kInterrupted);
  EXPECT_THAT(ledger_->Get("jwaiting")->error, HasSubstr("queued"));
  EXPECT_EQ(ledger_->Get("jrunning")->instance_state, core::NodeState::kTerminated);
  // The id found through the token is written back to the record.
  EXPECT_EQ(ledger_->Get("jlost")->instance_id, "i-2");
  EXPECT_EQ(ledger_->Get("jlost")->instance_state, core::NodeState::kTerminated);
  // A second reconcile would find no node left to settle.
  EXPECT_TRUE(ledger_->NodesToReconcile()->empty());
}

// Waits (bounded) for `done`; a hang is reported and ends the test program,
// since a deadlocked thread cannot be joined.
void ExpectFinishes(std::future<void>& done, const std::string& what) {
  // Returns once the future is ready and leaves its result unread.
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
  std::cerr << "FAILED: " << what << " did not finish (a deadlock?)\n";
  // _Exit runs no destructors. A normal return would reach the destructor of the std::async
  // future, which waits for the stuck thread.
  std::_Exit(1);
}

// One slot and three jobs: the first runs, the second waits and later takes its place, and the
// third is cancelled while waiting. The log of prepared jobs at the end shows both the order and
// that the third did not reach the back end.
TEST_F(JobManagerTest, QueuedJobsStartInOrderAndACancelledOneLaunchesNothing) {
  BlockInScript();
  options_.max_jobs = 1;
  auto manager = Manager();
  struct Started {
    RecordingEvents events;
    std::string id;
    std::mutex mu;
    std::future<absl::StatusOr<LaunchOutcome>> outcome;
    // The id is set by on_accepted on the launching thread while the test polls for it, so both
    // sides take the lock.
    std::string Id() {
      std::lock_guard<std::mutex> lock(mu);
      return id;
    }
  } jobs[3];
  // Returns once the job has been accepted, so the jobs join the queue in the order of the calls
  // to start.
  auto start = [&](Started& s) {
    LaunchOptions launch;
    launch.stream = &s.events;
    launch.on_accepted = [&s](const std::string& id) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.id = id;
    };
    s.outcome = std::async(std::launch::async,
                           [&manager, this, launch] { return manager->Launch(job_, launch); });
    // A fatal assertion leaves only this lambda, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Eventually([&] { return !s.Id().empty(); }));
  };
  auto state = [&](Started& s) { return ledger_->Get(s.Id())->state; };
  auto script_runs = [&] {
    int n = 0;
    for (const auto& c : backend_.log.calls()) n += c.rfind("Run:python", 0) == 0;
    return n;
  };

  ASSERT_NO_FATAL_FAILURE(start(jobs[0]));
  // The slot has to be taken before the next job arrives, or the states checked below would depend
  // on timing.
  ASSERT_TRUE(Eventually([&] { return script_runs() == 1; }));
  ASSERT_NO_FATAL_FAILURE(start(jobs[1]));
  ASSERT_NO_FATAL_FAILURE(start(jobs[2]));
  EXPECT_EQ(state(jobs[0]), core::JobState::kRunning);
  EXPECT_EQ(state(jobs[1]), core::JobState::kQueued);
  EXPECT_EQ(state(jobs[2]), core::JobState::kQueued);
  // The first number goes from 0 to 1 for the job that has one more waiting ahead of it; the
  // second is 1 for both.
  EXPECT_THAT(jobs[1].events.events(), Contains("queued:0:1"));
  EXPECT_THAT(jobs[2].events.events(), Contains("queued:1:1"));
  // IsRunning is true for a waiting job as well: it means accepted and not yet ended.
  EXPECT_TRUE(manager->IsRunning(jobs[2].Id()));

  // The last one is cancelled while it waits: nothing is prepared for it.
  EXPECT_EQ(*manager->Cancel(jobs[2].Id()), CancelOutcome::kWasQueued);
  // Blocks until the cancelled job's Launch has returned.
  auto cancelled = jobs[2].outcome.get();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->result.status.code(), absl::StatusCode::kCancelled);
  EXPECT_THAT(cancelled->result.status.message(), HasSubstr("nothing was launched"));
  EXPECT_EQ(state(jobs[2]), core::JobState::kCancelled);
  EXPECT_EQ(ledger_->Get(jobs[2].Id())->instance_state, core::NodeState::kNone);
  EXPECT_THAT(jobs[2].events.events(), Contains("finished"));

  // The running one ends; the first in the queue takes its place.
  EXPECT_EQ(*manager->Cancel(jobs[0].Id()), CancelOutcome::kWasRunning);
  ASSERT_TRUE(jobs[0].outcome.get().ok());
  // The log is not cleared, so two script runs in all means that the second job has reached its
  // script.
  ASSERT_TRUE(Eventually([&] { return script_runs() == 2; }));
  EXPECT_EQ(state(jobs[1]), core::JobState::kRunning);
  EXPECT_EQ(*manager->Cancel(jobs[1].Id()), CancelOutcome::kWasRunning);
  ASSERT_TRUE(jobs[1].outcome.get().ok());

  std::vector<std::string> prepared;
  for (const auto& c : backend_.log.calls()) {
    if (c.rfind("Prepare:", 0) == 0) prepared.push_back(c.substr(8));
  }
  // The ids of the first two jobs in submission order; the third is missing because it was
  // cancelled while waiting.
  EXPECT_EQ(prepared, (std::vector<std::string>{jobs[0].Id(), jobs[1].Id()}));
}

// Counts the entries of a /proc/self directory (threads, descriptors); -1
// where there is no /proc.
int CountProcEntries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/" + dir, ec);
  // Without /proc the iterator reports an error, and -1 lets the caller skip the comparison.
  if (ec) return -1;
  int n = 0;
  // Reading "fd" also counts the descriptor opened for the listing itself. That happens in each
  // reading, so two counts can still be compared.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A job's ending as its caller hears it.
struct Ended {
  // Jobs may end on different threads, and count is polled meanwhile.
  std::mutex mu;
  std::vector<LaunchOutcome> outcomes;

  // `slow`: how long on_done takes before it records the outcome (as a
  // caller's answer may take a while to go out).
  LaunchOptions Options(std::chrono::milliseconds slow = {}) {
    LaunchOptions launch;
    // Captures this, so the object has to stay alive until every job given these options has
    // ended.
    launch.on_done = [this, slow](const LaunchOutcome& o) {
      // Sleeps before taking the lock, so a slow caller does not hold up count or another job's
      // ending.
      std::this_thread::sleep_for(slow);
      std::lock_guard<std::mutex> lock(mu);
      outcomes.push_back(o);
    };
    return launch;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return outcomes.size();
  }
};

// Puts 200 jobs behind one that holds the only slot, and compares the process's threads and
// descriptors before and after. After the release the rest must run in submission order, without
// the two that were cancelled.
TEST_F(JobManagerTest, WaitingJobsAreRecordsThatHoldNoThreadOrDescriptorAndStartInOrder) {
  // The first job holds the only slot until released; the others wait.
  absl::Notification release;
  // With one slot the jobs are configured one after another, so this picks out the job that was
  // submitted first.
  bool first = true;
  backend_.configure = [&](FakeProvider&, FakeRunner& runner, const core::JobContext&) {
    if (!first) return;
    first = false;
    // Set for the first job alone; the later ones run straight through.
    runner.on_call = [&](const std::string& op, core::Console&) {
      if (op == "Script") release.WaitForNotification();
    };
  };
  options_.max_jobs = 1;
  auto manager = Manager();
  Ended ended;
  std::vector<std::string> ids;
  auto submit = [&] {
    auto id = manager->Submit(job_, ended.Options());
    ASSERT_TRUE(id.ok()) << id.status();
    ids.push_back(*id);
  };
  ASSERT_NO_FATAL_FAILURE(submit());
  // The running job's own threads and files have to be in the first counts, so wait until it is in
  // its running phase.
  Require([&] { return ledger_->Get(ids[0])->phase == core::Phase::kRunning; }, "the first job running");
  const int threads = CountProcEntries("task");
  const int descriptors = CountProcEntries("fd");
  for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(submit());
  if (threads >= 0) {
    // A thread for each waiting job would add 200 here.
    EXPECT_EQ(CountProcEntries("task"), threads);
    EXPECT_EQ(CountProcEntries("fd"), descriptors);
  }
  // Two waiting jobs are cancelled: they end at once, before Cancel returns.
  for (int i : {7, 150}) {
    // ids[0] is the running job, so 7 and 150 are both still waiting.
    EXPECT_EQ(*manager->Cancel(ids[i]), CancelOutcome::kWasQueued);
    EXPECT_FALSE(manager->IsRunning(ids[i]));
    EXPECT_EQ(ledger_->Get(ids[i])->state, core::JobState::kCancelled);
  }
  // Checked without waiting: on_done has to have been called for both before Cancel returned.
  EXPECT_EQ(ended.count(), 2u);

  release.Notify();
  // 201 endings: the two cancelled jobs and 199 that ran.
  Require([&] { return ended.count() == ids.size(); }, "every job ending");
  std::vector<std::string> prepared;
  for (const auto& c : backend_.log.calls()) {
    if (c.rfind("Prepare:", 0) == 0) prepared.push_back(c.substr(8));
  }
  // The submission order without the two cancelled jobs.
  std::vector<std::string> expected;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 7 && i != 150) expected.push_back(ids[i]);
  }
  EXPECT_EQ(prepared, expected);
  // A cancelled job never had a log: it never started.
  EXPECT_FALSE(std::filesystem::exists(JobLogPath(manager->logs_dir(), ids[7])));
}

// One slot and a queue of two admit three jobs and refuse the fourth. The rest of the test shows
// that a cancelled waiter gives its place back, and that Shutdown waits until the callers have
// been told.
TEST_F(JobManagerTest, BeyondMaxQueuedASubmissionIsRefusedSayingHowManyWait) {
  BlockInScript();
  options_.max_jobs = 1;
  options_.max_queued = 2;
  auto manager = Manager();
  Ended ended;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The running job's caller is slow to take its answer: Shutdown returns
    // only once every caller has heard how its job ended.
    auto id = manager->Submit(
        job_, ended.Options(std::chrono::milliseconds(i == 0 ? 200 : 0)));
    ASSERT_TRUE(id.ok()) << i << ": " << id.status();
    ids.push_back(*id);
  }
  // One runs (the slot is taken at once) and two wait: the queue is full.
  auto refused = manager->Submit(job_, ended.Options());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(refused.status().message(), HasSubstr("2 jobs waiting"));
  EXPECT_THAT(refused.status().message(), HasSubstr("--max-queued 2"));
  // The refused job left no record.
  EXPECT_EQ(ledger_->List()->size(), 3u);
  // A waiting job that leaves makes room.
  EXPECT_EQ(*manager->Cancel(ids[2]), CancelOutcome::kWasQueued);
  auto admitted = manager->Submit(job_, ended.Options());
  EXPECT_TRUE(admitted.ok()) << admitted.status();
  // The running job's on_done takes 200 ms, so the count below would come up short if Shutdown
  // returned before the callbacks had finished.
  EXPECT_EQ(manager->Shutdown(std::chrono::seconds(30)), 0u);
  // Three jobs from the loop and the one admitted later. The refused job has no ending to report.
  EXPECT_EQ(ended.count(), 4u);
}

// A job that would start without the descriptors it needs fails before
// anything is launched, saying so, and the next one starts when there is
// room again.
TEST_F(JobManagerTest, AJobShortOfDescriptorsFailsBeforeLaunchingSayingSo) {
  // Each job needs 16 free descriptors, more than the 8 the limit below leaves.
  options_.descriptors_per_job = 16;
  auto manager = Manager();
  absl::StatusOr<LaunchOutcome> starved;
  {
    // Lasts for this block, so the second launch on the same manager runs under the normal limit.
    tavrin::testing::ScopedDescriptorLimit tight(CountOpenDescriptors() + 8);
    starved = manager->Launch(job_, {});
  }
  // The shortage is found after the job was accepted, so it is in the result and not in the call's
  // own status.
  ASSERT_TRUE(starved.ok()) << starved.status();
  EXPECT_EQ(starved->result.status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(starved->result.status.message(), HasSubstr("too many open files"));
  EXPECT_THAT(starved->result.status.message(), HasSubstr("nothing was launched"));
  // The job failed before the back end was asked to prepare anything.
  EXPECT_THAT(backend_.log.names(), Not(Contains("Prepare")));
  EXPECT_EQ(ledger_->Get(starved->job_id)->state, core::JobState::kError);

  // The failed job must not have kept its slot or damaged the manager.
  auto fine = manager->Launch(job_, {});
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->result.status.ok()) << fine->result.status;
}

// Two places where foreign code could block the manager: a caller check that does not return, and
// a cancel callback that calls the manager again. Job A has the hanging check, job B has to run
// and be cancelled beside it, and then A itself must end once its check returns.
TEST_F(JobManagerTest, NoJobWaitsOnACallerOrACancelCallback) {
  BlockInScript();
  auto manager = Manager();

  // Job A's caller check hangs (as a stream stuck on a client would), and
  // its runner's cancel callback calls back into the manager.
  std::promise<void> release_client;
  // A shared future can be waited on repeatedly, so client_gone may be called again; after the
  // release it returns at once.
  std::shared_future<void> client_released = release_client.get_future().share();
  std::atomic<bool> asked{false};
  std::string a_id;
  // Guards a_id and b_id, which are set by the launching threads.
  std::mutex mu;
  backend_.configure = [&](FakeProvider&, FakeRunner& runner,
                           const core::JobContext& context) {
    runner.script_result = absl::CancelledError("killed");
    // Copied so that the callback, which runs later, does not depend on the context reference.
    const std::string id = context.job_id;
    runner.on_call = [&manager, id](const std::string& op, core::Console& console) {
      if (op != "Script") return;
      // Runs when the job is cancelled. If the cancel were issued while holding a lock that
      // IsRunning needs, this call would wait for it forever.
      ScopedCancelCallback nudge(console.cancel, [&] { (void)manager->IsRunning(id); });
      console.cancel->WaitFor(std::chrono::minutes(5));
    };
  };
  LaunchOptions a;
  a.client_gone = [&] {
    // Set before blocking, so the test can tell that the check is being held.
    asked = true;
    client_released.wait();
    return false;
  };
  a.on_accepted = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    a_id = id;
  };
  auto a_outcome = std::async(std::launch::async,
                              [&] { return manager->Launch(job_, a); });
  // The rest of the test means something only once the check is known to be hanging.
  Require([&] { return asked.load(); }, "the watchdog asking about the caller");

  // Another job still runs and ends; cancelling it answers at once, and its
  // cancel callback may use the manager.
  std::string b_id;
  LaunchOptions b;
  b.on_accepted = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    b_id = id;
  };
  std::future<void> b_done = std::async(std::launch::async, [&] {
    auto outcome = manager->Launch(job_, b);
    EXPECT_TRUE(outcome.ok());
  });
  Require(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        // B has to be in its running phase, so that the cancel below meets a running job and not a
        // waiting one.
        return !b_id.empty() && ledger_->Get(b_id)->phase == core::Phase::kRunning;
      },
      "a job beside one whose caller hangs reaching its script");
  // On a thread of its own, so a cancel that hangs can be timed and reported.
  std::future<void> cancelled = std::async(std::launch::async, [&] {
    EXPECT_EQ(*manager->Cancel(b_id), CancelOutcome::kWasRunning);
  });
  ExpectFinishes(cancelled, "CancelJob while another job's caller hangs");
  ExpectFinishes(b_done, "a job beside one whose caller hangs");
  EXPECT_EQ(ledger_->Get(b_id)->state, core::JobState::kCancelled);

  // Lets A's check answer that the caller is still there, so what ends A is the cancel below.
  release_client.set_value();
  std::future<void> a_done = std::async(std::launch::async, [&] {
    EXPECT_EQ(*manager->Cancel(a_id), CancelOutcome::kWasRunning);
    EXPECT_TRUE(a_outcome.get().ok());
  });
  ExpectFinishes(a_done, "the job whose caller hung");
}

// The launch has to be recorded before it is made, or a crash in between would leave a node that
// no record points to. The test makes that one write fail and checks that no node was launched.
TEST_F(JobManagerTest, ALaunchThatCannotBeRecordedLaunchesNothing) {
  auto manager = Manager();
  auto good = manager->Launch(job_, {});
  ASSERT_TRUE(good.ok());
  // The first job shows that a normal launch records where its node is, for contrast with the
  // empty place of the refused one.
  EXPECT_EQ(ledger_->Get(good->job_id)->place,
            (core::NodePlace{"us-west-2", "https://ec2.fake", ""}));

  // A real write failure: the database refuses the launch row.
  sqlite3* db = nullptr;
  // A second connection to the same database file; the trigger made through it also applies to the
  // ledger's own writes.
  ASSERT_EQ(sqlite3_open(dir_->File("jobs.db").c_str(), &db), SQLITE_OK);
  // Aborts just the updates that set instance_state to 'launching'. Other updates still work, so
  // the job can be recorded as ended with an error.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE UPDATE OF instance_state "
                         "ON jobs WHEN NEW.instance_state = 'launching' BEGIN "
                         "SELECT RAISE(ABORT, 'database or disk is full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The trigger is part of the database and stays after this connection is closed.
  sqlite3_close(db);

  auto refused = manager->Launch(job_, {});
  ASSERT_TRUE(refused.ok());
  // The refused write ends the job, with the database's own message passed on.
  EXPECT_EQ(refused->result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(refused->result.status.message(), HasSubstr("disk is full"));
  auto record = ledger_->Get(refused->job_id);
  EXPECT_EQ(record->state, core::JobState::kError);
  EXPECT_EQ(record->instance_state, core::NodeState::kNone);
  EXPECT_EQ(record->place, core::NodePlace{});
  // Only the first job got as far as a node.
  int destroys = 0;
  for (const auto& c : backend_.log.names()) destroys += c == "DestroyNode";
  EXPECT_EQ(destroys, 1);
  // The record says no node was launched, so there is nothing to look for by token.
  EXPECT_THAT(backend_.log.calls(), Not(Contains(HasSubstr("DestroyLeftover"))));
}

// Rows cover each reason to keep or prune a job. A job goes only when it has ended, its node is
// settled and the retention has passed, and its record and both logs go together.
TEST_F(JobManagerTest, PrunesOldEndedJobsAndTheirLogsButNothingActiveOrUnsettled) {
  options_.retention = std::chrono::hours(24);
  auto manager = Manager();
  const int64_t now = core::NowUnixMs();
  // 25 hours ago, one hour beyond the retention of 24.
  const int64_t old = now - 25 * 3600 * 1000LL;
  struct Row {
    std::string id;
    core::JobState state;
    core::NodeState node;
    int64_t finished_ms;
    // The expected result: the record and both log files exist afterwards exactly when this is
    // true.
    bool kept;
  } rows[] = {
      {"jold", core::JobState::kSucceeded, core::NodeState::kTerminated, old, false},
      {"joldnone", core::JobState::kError, core::NodeState::kNone, old, false},
      {"jrecent", core::JobState::kFailed, core::NodeState::kTerminated, now - 1000, true},
      {"junsettled", core::JobState::kError, core::NodeState::kUnknown, old, true},
      {"jstillrunning", core::JobState::kRunning, core::NodeState::kRunning, 0, true},
      {"jstillqueued", core::JobState::kQueued, core::NodeState::kNone, 0, true},
  };
  // Creates a file and sets its time back. The order matters, as writing would set the time to
  // now.
  auto touch = [&](const std::string& path, int64_t mtime_ms) {
    std::ofstream(path) << "output\n";
    // Access time and modification time, in seconds with no microseconds.
    struct timeval times[2] = {{mtime_ms / 1000, 0}, {mtime_ms / 1000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  for (const Row& r : rows) {
    core::JobRecord record;
    record.id = r.id;
    record.state = r.state;
    record.instance_state = r.node;
    record.created_ms = old - 1000;
    record.finished_ms = r.finished_ms;
    ASSERT_TRUE(ledger_->CreateJob(record).ok());
    touch(JobLogPath(manager->logs_dir(), r.id), old);
    touch(SetupLogPath(manager->logs_dir(), r.id), old);
  }
  // Logs whose job the ledger no longer has: pruned once they are as old.
  touch(JobLogPath(manager->logs_dir(), "jorphanold"), old);
  touch(JobLogPath(manager->logs_dir(), "jorphannew"), now);
  // As old as the pruned logs but not named like a job's log, so it has to stay.
  touch(manager->logs_dir() + "/notes.txt", old);

  auto pruned = manager->PruneOldJobs();
  ASSERT_TRUE(pruned.ok()) << pruned.status();
  // jold and joldnone. The orphaned log is removed too but is not counted as a job.
  EXPECT_EQ(*pruned, 2u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(ledger_->Get(r.id).ok(), r.kept);
    EXPECT_EQ(std::filesystem::exists(JobLogPath(manager->logs_dir(), r.id)), r.kept);
    EXPECT_EQ(std::filesystem::exists(SetupLogPath(manager->logs_dir(), r.id)), r.kept);
  }
  EXPECT_FALSE(std::filesystem::exists(JobLogPath(manager->logs_dir(), "jorphanold")));
  EXPECT_TRUE(std::filesystem::exists(JobLogPath(manager->logs_dir(), "jorphannew")));
  EXPECT_TRUE(std::filesystem::exists(manager->logs_dir() + "/notes.txt"));
}


// ------------------------------------------------------------------ cost

core::NodePrice HourlyPrice(double usd) {
  // The type and market set here turn up in the messages that the tests below look for.
  core::NodePrice price;
  price.instance_type = "m5.large";
  price.instance_per_hour = usd;
  price.market = "on demand in us-west-2";
  return price;
}

// The money divided by the price gives a time, and the lowest limit wins; the caller is told which
// one applied and why. The same limit must reach the back end and the record.
TEST_F(JobManagerTest, MaxCostBecomesTheTimeLimitWhenLowerAndSaysWhichApplies) {
  // 0.36 an hour is 0.0001 a second.
  backend_.quote = HourlyPrice(0.36);
  std::vector<int64_t> limits;
  backend_.configure = [&](FakeProvider&, FakeRunner&, const core::JobContext& context) {
    limits.push_back(context.time_limit.count());
  };
  auto manager = Manager();
  // own_limit is what the job asks for, limit is the number of seconds expected to apply, and says
  // is the start of the notice.
  struct Case {
    double max_cost;
    int64_t own_limit;  // --max-duration; 0: the daemon's default (24h)
    int64_t limit;
    std::string says;
  };
  // $0.50 at $0.0001 a second buys 5000 s, which is 1h23m20s and below the default of 86400 s. In
  // the second case the job's own 600 s is lower than those 5000. $2.00 buys 20000 s, or 5h33m20s.
  for (const Case& c : std::vector<Case>{
           {0.5, 0, 5000,
            "time limit 1h23m20s, from --max-cost $0.5000 at $0.3600/hour (m5.large on "
            "demand in us-west-2: $0.3600/hour): lower than the daemon's default time "
            "limit (24h)"},
           {0.5, 600, 600, "time limit 10m, from --max-duration: lower than what --max-cost "
                           "$0.5000 buys"},
           {2.0, 0, 20000, "time limit 5h33m20s, from --max-cost $2.00"},
       }) {
    SCOPED_TRACE(c.says);
    core::Job job = job_;
    job.max_cost_usd = c.max_cost;
    RecordingEvents events;
    LaunchOptions launch;
    launch.stream = &events;
    launch.max_duration_seconds = c.own_limit;
    auto outcome = manager->Launch(job, launch);
    ASSERT_TRUE(outcome.ok()) << outcome.status();
    EXPECT_TRUE(outcome->result.success()) << outcome->result.status;
    // The value the back end was given; the next line checks that the ledger kept the same one.
    EXPECT_EQ(limits.back(), c.limit);
    EXPECT_EQ(ledger_->Get(outcome->job_id)->max_duration_seconds, c.limit);
    EXPECT_THAT(events.events(), Contains(HasSubstr("notice:" + c.says)));
  }

  // Refused before anything is recorded: no price to turn into a time, or
  // too little money for EC2's minimum minute.
  const size_t recorded = ledger_->List()->size();
  // Without a price the cost limit cannot be turned into a time, so the job is refused instead of
  // running without the limit.
  core::Job job = job_;
  job.max_cost_usd = 1;
  backend_.quote = absl::NotFoundError("the price list has no price for m5.large");
  absl::StatusOr<std::string> refused = manager->Submit(job, {});
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(refused.status().message(),
              AllOf(HasSubstr("--max-cost $1.00 needs the node's price, which is unknown"),
                    HasSubstr("no price for m5.large")));
  backend_.quote = HourlyPrice(0.36);
  job.max_cost_usd = 0.005;  // 50 seconds
  refused = manager->Submit(job, {});
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(refused.status().message(), HasSubstr("less than the 60 s EC2 bills at least"));
  // Neither refusal added a record.
  EXPECT_EQ(ledger_->List()->size(), recorded);
}

// A free slot is not enough to start: the hourly prices of the running nodes and the new one must
// also fit under the cap. One node at $0.60 fits under $1.00, but a second would make it $1.20.
TEST_F(JobManagerTest, TheSpendCapHoldsAJobInTheQueueUntilAnotherEnds) {
  BlockInScript();
  options_.max_hourly_spend = 1.0;
  backend_.quote = HourlyPrice(0.6);  // two of them pass the cap
  RecordingEvents first_events, second_events;  // outlive the manager's jobs
  auto manager = Manager();
  auto script_runs = [&] {
    int n = 0;
    for (const auto& c : backend_.log.calls()) n += c.rfind("Run:python", 0) == 0;
    return n;
  };
  LaunchOptions first;
  first.stream = &first_events;
  absl::StatusOr<std::string> a = manager->Submit(job_, first);
  ASSERT_TRUE(a.ok()) << a.status();
  // The first node has to be counted as running before the second job is submitted.
  ASSERT_TRUE(Eventually([&] { return script_runs() == 1; }));
  LaunchOptions second;
  second.stream = &second_events;
  absl::Notification second_done;
  second.on_done = [&](const LaunchOutcome&) { second_done.Notify(); };
  absl::StatusOr<std::string> b = manager->Submit(job_, second);
  ASSERT_TRUE(b.ok()) << b.status();

  // Slots are free, but the second node would pass the cap: it waits, and
  // says why, to its caller and in the job list.
  EXPECT_EQ(ledger_->Get(*b)->state, core::JobState::kQueued);
  // The notice is looked for right after Submit returns, so it must have been sent by then.
  EXPECT_THAT(second_events.events(),
              Contains(AllOf(HasSubstr("notice:waiting for spend: the running nodes cost "
                                       "$0.6000/hour"),
                             HasSubstr("would pass --max-hourly-spend $1.00"))));
  EXPECT_THAT(manager->WaitReason(*b), HasSubstr("waiting for spend"));
  // Gives a job that was started by mistake time to reach its script before the count is checked
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(script_runs(), 1);

  // The first ends: the second starts.
  EXPECT_EQ(*manager->Cancel(*a), CancelOutcome::kWasRunning);
  ASSERT_TRUE(Eventually([&] { return script_runs() == 2; }));
  // The reason is gone once the job has started.
  EXPECT_EQ(manager->WaitReason(*b), "");
  EXPECT_EQ(*manager->Cancel(*b), CancelOutcome::kWasRunning);
  // The callback refers to second_done on this stack, so the job's ending is awaited before the
  // test goes on.
  second_done.WaitForNotification();

  // A node that alone costs more than the cap could never start.
  backend_.quote = HourlyPrice(1.5);
  // $1.50 is above the cap with nothing else running, so the job would wait forever; it is refused
  // at submission instead of being queued.
  absl::StatusOr<std::string> refused = manager->Submit(job_, {});
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(refused.status().message(),
              HasSubstr("more than the daemon's --max-hourly-spend $1.00 lets run at once"));
}

}  // namespace
}  // namespace tavrin::jobs
