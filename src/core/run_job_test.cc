/*
 * Drives RunJob from start to finish with a fake provider and a fake runner, so no node is
 * launched and no script runs. A test sets the results the fakes hand back or hooks into their
 * calls, runs the job, then checks the JobResult, the calls both fakes wrote to one shared
 * CallLog, and the events reported on the way. The log shows what was done to the node and in what
 * order, above all that DestroyNode comes last; the events show what the user sees. Set-up and
 * upload run on two threads, so their two log entries may come in either order while the events
 * keep a fixed one. Only local files are real: the script, a workdir and the downloaded results.
 */
#include "src/core/run_job.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/core/script_run.h"
#include "src/testing/fakes.h"

namespace tavrin::core {
namespace {

using ::tavrin::testing::CallLog;
using ::tavrin::testing::FakeProvider;
using ::tavrin::testing::FakeRunner;
using ::tavrin::testing::RecordingEvents;
using ::testing::_;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Holds a valid job and one set of fakes. Tests that loop over cases or run a second job mostly
// build a local log, provider and runner, because the fixture's log keeps growing from run to run.
// A copy of options_ still points at events_ until its events field is changed, so tests that
// check the events of one case give that case its own recorder.
class RunJobTest : public ::testing::Test {
 protected:
  // The script has to exist on disk, since RunJob refuses a job whose script is missing before it
  // calls the provider. The zero backoff keeps the retry tests fast: with the default of one
  // second, doubled each time, four failed attempts would wait 1 + 2 + 4 = 7 seconds.
  void SetUp() override {
    script_ = ::testing::TempDir() + "/train.py";
    std::ofstream(script_) << "print('hi')\n";
    job_ = Job{script_, {{"numpy", "1.26.4"}}, "3.8"};
    options_.events = &events_;
    options_.destroy_backoff = std::chrono::milliseconds(0);
    // The shape of a back end's set-up: the interpreter, then each pin.
    options_.setup_steps = [](const Job& job, const EC2Node&) {
      // For the fixture's job this gives two steps, "install Python 3.8" and "install numpy
      // 1.26.4". The tests that expect "step 2 of 2" in an error depend on that count and order.
      std::vector<SetupStep> steps = {
          {absl::StrCat("install Python ", job.python_version), "true"}};
      for (const auto& [name, version] : job.python_dependencies) {
        steps.push_back({absl::StrCat("install ", name, " ", version), "true"});
      }
      return steps;
    };
  }

  // Reads the fixture's members at the time of the call, so a test changes job_, options_ or the
  // fakes first. A second call adds to the same log_ and events_.
  JobResult Run() { return RunJob(provider_, runner_, job_, options_); }

  std::string script_;
  Job job_;
  // Declared before the two fakes that are given its address, so it is destroyed after them.
  CallLog log_;
  FakeProvider provider_{&log_};
  FakeRunner runner_{&log_};
  RecordingEvents events_;
  RunJobOptions options_;
};

TEST_F(RunJobTest, SuccessCallsEveryStepOnceInOrder) {
  runner_.script_stdout = "hello\n";
  runner_.script_stderr = "warning\n";
  JobResult result = Run();

  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.instance_id, "i-fake0001");
  // The set-up and the upload run at once, so they may log either way.
  std::vector<std::string> calls = log_.calls();
  // Stops the test here on a wrong count, because the iterator range begin() + 2 to begin() + 4
  // below needs at least four entries. The six are launch, wait, set-up, upload, script and
  // destroy.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_THAT(calls, ElementsAre("GetNode", "WaitNodeRunning", _, _,
                                 "Run:python3.8 /home/ubuntu/train.py",
                                 "DestroyNode:i-fake0001"));
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.begin() + 4),
              UnorderedElementsAre(StartsWith("Run:set -e\n"),
                                   "RsyncUp:" + script_));
  // Unlike the calls, the events can be compared in exact order: the upload's phase is reported
  // after the set-up's has ended, whichever of the two finished first.
  EXPECT_THAT(events_.events(),
              ElementsAre("start:launching", "end:launching:OK",
                          "node:i-fake0001", "start:waiting", "end:waiting:OK",
                          "start:setting up", "end:setting up:OK",
                          "start:uploading", "end:uploading:OK",
                          "start:running", "out:running:stdout:hello\n",
                          "out:running:stderr:warning\n", "end:running:OK",
                          "start:terminating", "end:terminating:OK",
                          "start:done", "end:done:OK", "finished"));
  EXPECT_THAT(events_.progress(),
              StartsWith("Waiting for your node to be available...set -e\n"));
  // One entry for each "start:" event above: launching, waiting, setting up, uploading, running,
  // terminating and done.
  EXPECT_EQ(result.phases.size(), 7u);
}

// A script that ends badly is not an error of the job: status stays OK in all three cases, and
// success() is what tells them apart. A signal maps to 128 plus its number in the shell's way, so
// SIGKILL, which is 9, gives 137.
TEST_F(RunJobTest, ExitCodeAndSignalReachTheResult) {
  struct Case {
    ExitStatus exit;
    bool success;
    int shell_code;
  } cases[] = {{ExitStatus::Code(0), true, 0},
               {ExitStatus::Code(3), false, 3},
               {ExitStatus::Signal(SIGKILL), false, 137}};
  for (const Case& c : cases) {
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    runner.script_result = c.exit;
    JobResult result = RunJob(provider, runner, job_, options_);
    EXPECT_TRUE(result.status.ok());
    EXPECT_TRUE(result.script_ran);
    EXPECT_EQ(result.exit, c.exit);
    EXPECT_EQ(result.success(), c.success);
    EXPECT_EQ(result.exit.ShellCode(), c.shell_code);
    EXPECT_EQ(log.names().back(), "DestroyNode");
  }
}

TEST_F(RunJobTest, NodeIsDestroyedAfterAFailureOrCancelAtEveryStep) {
  struct Case {
    std::string name;
    // Left null in the cases where cancelling the token is enough to end the job, so it is tested
    // before it is called.
    std::function<void(FakeRunner&)> fail;
    std::string cancel_at;  // cancel the token when this call starts
    absl::StatusCode code;
    std::string message;
    // Counts log entries: 2 is GetNode and WaitNodeRunning, 4 adds the set-up and the upload, 5
    // adds the script. The set-up and the upload both count even when one of them fails, since
    // they are started together.
    size_t calls_before_destroy;
  } cases[] = {
      {"wait fails",
       [](FakeRunner& r) { r.wait_result = absl::DeadlineExceededError("10m"); },
       "", absl::StatusCode::kDeadlineExceeded, "waiting for node i-fake0001",
       2},
      {"setup cannot run",
       [](FakeRunner& r) { r.setup_result = absl::UnavailableError("ssh"); },
       "", absl::StatusCode::kUnavailable, "setting up the node", 4},
      {"upload fails",
       [](FakeRunner& r) { r.rsync_result = absl::InternalError("rsync 23"); },
       "", absl::StatusCode::kInternal, "uploading", 4},
      {"script cannot run",
       [](FakeRunner& r) { r.script_result = absl::UnavailableError("lost"); },
       "", absl::StatusCode::kUnavailable, "running the script", 5},
      {"cancel while waiting", nullptr, "WaitNodeRunning",
       absl::StatusCode::kCancelled, "before setting up", 2},
      {"cancel during setup", nullptr, "Setup", absl::StatusCode::kCancelled,
       "while setting up the node", 4},
      {"cancel during upload", nullptr, "RsyncUp",
       absl::StatusCode::kCancelled, "cancelled by client", 4},
      {"cancel during run",
       [](FakeRunner& r) { r.script_result = absl::CancelledError("killed"); },
       "Script", absl::StatusCode::kCancelled, "while running the script", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    CancelToken token;
    if (c.fail) c.fail(runner);
    if (!c.cancel_at.empty()) {
      // The hook tells the two kinds of Run apart as "Setup" and "Script", while the log names
      // both "Run". It can be entered from the set-up's and the upload's threads at once, so it
      // only reads c and acts on the token.
      runner.on_call = [&](const std::string& op, Console& console) {
        if (op != c.cancel_at) return;
        token.Cancel(absl::CancelledError("cancelled by client"));
        // The call in flight hears of it, whatever token it was given.
        EXPECT_TRUE(console.Cancelled());
      };
    }
    // A copy for each case, because the token's address must not stay in options_ after the token
    // goes out of scope at the end of the iteration.
    RunJobOptions options = options_;
    options.cancel = &token;
    JobResult result = RunJob(provider, runner, job_, options);
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    EXPECT_THAT(result.status.message(), HasSubstr(c.message));
    EXPECT_FALSE(result.success());
    std::vector<std::string> calls = log.calls();
    // The exact count shows that nothing more was started after the failure or cancel, and that
    // DestroyNode was called once: a second call would make the log one entry longer.
    ASSERT_EQ(calls.size(), c.calls_before_destroy + 1);
    EXPECT_EQ(calls.back(), "DestroyNode:i-fake0001");
  }
}

// Each of the two blocks until it has seen the other in flight, so the job
// only gets through when they run at once (else the set-up gives up waiting
// and fails).
TEST_F(RunJobTest, UploadRunsBesideTheSetUpAndIsShownAfterIt) {
  // A Notification may be notified only once, so this test also relies on the job making a single
  // set-up call and a single upload.
  absl::Notification setup_started, upload_started;
  runner_.rsync_stdout = "sent 120 bytes\n";
  runner_.on_call = [&](const std::string& op, Console&) {
    if (op == "Setup") {
      setup_started.Notify();
      if (!upload_started.WaitForNotificationWithTimeout(absl::Seconds(30))) {
        // Set from within the hook, so it takes effect only if the runner reads setup_result after
        // the hook returns. The 30 second limit turns a job that runs the two one after the other
        // into a failed check instead of a hang.
        runner_.setup_result = absl::UnavailableError("no upload beside the set-up");
      }
    } else if (op == "RsyncUp") {
      upload_started.Notify();
      // The outcome of this wait is ignored on purpose: the set-up's side alone decides whether
      // the two overlapped.
      setup_started.WaitForNotificationWithTimeout(absl::Seconds(30));
    }
  };
  JobResult result = Run();

  EXPECT_TRUE(result.success()) << result.status;
  std::vector<std::string> names = log_.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "RsyncUp"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Run"), 2);  // set-up, script
  // The user still sees one step after another, the upload's output in its
  // own step.
  EXPECT_THAT(events_.events(),
              ::testing::IsSupersetOf({"end:setting up:OK", "start:uploading",
                                       "out:uploading:stdout:sent 120 bytes\n",
                                       "end:uploading:OK"}));
  std::vector<std::string> events = events_.events();
  // Gives an event's position in the list. One that is missing gets events.size(), which is larger
  // than any real position, so the comparisons below lean on the superset check above for the
  // presence of the set-up and upload events.
  auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(at("end:setting up:OK"), at("start:uploading"));
  EXPECT_LT(at("start:uploading"), at("out:uploading:stdout:sent 120 bytes\n"));
  EXPECT_LT(at("out:uploading:stdout:sent 120 bytes\n"), at("end:uploading:OK"));
  EXPECT_LT(at("end:uploading:OK"), at("start:running"));
}

// When one of the set-up and the upload fails, the other is stopped rather
// than waited for (a real set-up takes minutes); the job names the step that
// failed first, never runs the script, and destroys the node.
TEST_F(RunJobTest, AFailedSetUpOrUploadStopsTheOther) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&)> fail;
    // Names the call that must be interrupted; the other one is the call that fails.
    std::string stalls;  // this call waits until its console is cancelled
    absl::StatusCode code;
    std::string message;
    // Whether the uploading phase appears in the events. It does when the upload is what failed,
    // but a failed set-up ends the job before that phase is opened.
    bool upload_shown;
  } cases[] = {
      {"upload fails during the set-up",
       [](FakeRunner& r) { r.rsync_result = absl::InternalError("rsync 23"); },
       "Setup", absl::StatusCode::kInternal, "uploading " + script_ + ": rsync 23",
       true},
      {"set-up cannot run during the upload",
       [](FakeRunner& r) { r.setup_result = absl::UnavailableError("ssh lost"); },
       "RsyncUp", absl::StatusCode::kUnavailable,
       "setting up the node: ssh lost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    RecordingEvents events;
    c.fail(runner);
    bool stopped = false;
    runner.on_call = [&](const std::string& op, Console& console) {
      // The options carry no cancel token here, so the one waited on is supplied by RunJob itself,
      // which cancels it when the other call fails. The flag may be written on the upload's thread
      // and is read only after RunJob has returned. Without a cancel the wait ends after 30
      // seconds and the check on the flag fails.
      if (op == c.stalls) stopped = console.cancel->WaitFor(std::chrono::seconds(30));
    };
    RunJobOptions options = options_;
    options.events = &events;
    JobResult result = RunJob(provider, runner, job_, options);

    EXPECT_TRUE(stopped);
    // The stalled call was stopped too, but the code and message must be those of the call that
    // failed first, not a cancellation.
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    EXPECT_THAT(result.status.message(), HasSubstr(c.message));
    EXPECT_FALSE(result.script_ran);
    EXPECT_THAT(log.calls(), Not(Contains("Run:python3.8 /home/ubuntu/train.py")));
    EXPECT_EQ(log.calls().back(), "DestroyNode:i-fake0001");
    std::vector<std::string> seen = events.events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "start:uploading") == 1,
              c.upload_shown);
  }
}

TEST_F(RunJobTest, NothingToDestroyWhenLaunchFailsOrJobCancelledFirst) {
  // GetNode itself fails, so there is no instance id and nothing to hand to DestroyNode.
  provider_.node_result = absl::FailedPreconditionError("no credentials");
  JobResult result = Run();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(result.status.message(), HasSubstr("launching a node"));
  EXPECT_THAT(log_.names(), ElementsAre("GetNode"));
  EXPECT_TRUE(result.instance_id.empty());

  CallLog log;
  FakeProvider provider(&log);
  FakeRunner runner(&log);
  CancelToken token;
  // Cancelled before RunJob starts, so the job must end without even asking for a node.
  token.Cancel(absl::CancelledError("cancelled by client"));
  RunJobOptions options = options_;
  options.cancel = &token;
  result = RunJob(provider, runner, job_, options);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled);
  EXPECT_THAT(log.calls(), IsEmpty());
}

TEST_F(RunJobTest, CancelDuringLaunchStillDestroysTheLaunchedNode) {
  CancelToken token;
  // The token is cancelled while GetNode is still running, and GetNode then succeeds. The node
  // therefore exists although the job is already over: RunJob has to skip the wait and go straight
  // to DestroyNode.
  provider_.on_get_node = [&] { token.Cancel(absl::CancelledError("stop")); };
  options_.cancel = &token;
  JobResult result = Run();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled);
  EXPECT_THAT(log_.names(), ElementsAre("GetNode", "DestroyNode"));
}

TEST_F(RunJobTest, DestroyIsRetriedThenReportedLoudly) {
  // Two failures are queued, so the third of the five default attempts succeeds. The retries leave
  // the job's status OK.
  provider_.destroy_results = {absl::UnavailableError("throttled"),
                               absl::UnavailableError("throttled")};
  JobResult result = Run();
  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(log_.names().size(), 8u);  // 5 steps + 3 destroy attempts

  CallLog log;
  FakeProvider provider(&log);
  FakeRunner runner(&log);
  // Ten queued failures are more than the four attempts allowed below, so no attempt can succeed.
  for (int i = 0; i < 10; ++i) {
    provider.destroy_results.push_back(absl::UnavailableError("AWS down"));
  }
  provider.destroy_hint = "Remove it by hand.";
  RecordingEvents events;
  RunJobOptions options = options_;
  options.events = &events;
  options.destroy_attempts = 4;
  result = RunJob(provider, runner, job_, options);
  // The script went well, so the status can only come from the failed destroy. It makes success()
  // false while script_ran stays true.
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable);
  // The back end's own way out, and no other.
  EXPECT_EQ(result.status.message(),
            "FAILED TO TERMINATE INSTANCE i-fake0001 after 4 attempts: AWS "
            "down. Remove it by hand.");
  EXPECT_TRUE(result.script_ran);  // the outcome is still known
  EXPECT_FALSE(result.success());
  int destroys = 0;
  for (const auto& n : log.names()) destroys += n == "DestroyNode";
  EXPECT_EQ(destroys, 4);
  EXPECT_THAT(events.events(),
              Contains(HasSubstr("warn:FAILED TO TERMINATE INSTANCE i-fake0001")));
}

TEST_F(RunJobTest, FailedSetupStepEndsTheJobBeforeTheScript) {
  // The set-up announces each step on its standard output before running it. RunJob takes the last
  // step announced as the one that failed: both lines appear here, so step 2 is named.
  runner_.setup_stdout =
      "tavrin set-up step 1 of 2: install Python 3.8\n"
      "tavrin set-up step 2 of 2: install numpy 1.26.4\n";
  runner_.setup_stderr = "ERROR: No matching distribution found for numpy==1.26.4\n";
  // A set-up that ran and exited non-zero becomes FAILED_PRECONDITION. This differs from a runner
  // error such as UnavailableError, where the set-up could not be run and the error's own code is
  // kept.
  runner_.setup_result = ExitStatus::Code(1);
  JobResult result = Run();
  EXPECT_FALSE(result.script_ran);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(result.status.message()),
              AllOf(StartsWith("setting up the node: step 2 of 2 (install numpy 1.26.4"),
                    HasSubstr("exit code 1"),
                    HasSubstr("No matching distribution found for numpy==1.26.4")));
  // The upload ran beside the set-up; the script never ran.
  EXPECT_THAT(log_.calls(),
              UnorderedElementsAre("GetNode", "WaitNodeRunning", StartsWith("Run:set -e"),
                                   "RsyncUp:" + script_, "DestroyNode:i-fake0001"));
  // The matcher above ignores order, so the place of DestroyNode at the end is checked separately.
  EXPECT_EQ(log_.calls().back(), "DestroyNode:i-fake0001");
  EXPECT_THAT(events_.events(), Contains(StartsWith("end:setting up:FAILED_PRECONDITION")));
  // The set-up's own output still reached the job's events.
  EXPECT_THAT(events_.events(), Contains(HasSubstr("out:setting up:stderr:ERROR")));
}

// A set-up handed over at launch is followed with the back end's command,
// and the steps still name a failure; without that command nothing launches.
TEST_F(RunJobTest, ASetUpAtBootIsFollowedWithTheBackEndsCommand) {
  // follow_boot_setup is still empty at this point, which is the combination RunJob refuses before
  // it launches anything.
  options_.setup.at_boot = true;
  JobResult refused = Run();
  EXPECT_EQ(refused.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(log_.calls(), Not(Contains("GetNode")));

  CallLog log;
  FakeProvider provider(&log);
  FakeRunner runner(&log);
  // Only the second step's line is present. The step's number and name are read from that line, so
  // the failure can be named without having seen step 1 announced.
  runner.setup_stdout = "tavrin set-up step 2 of 2: install numpy 1.26.4\n";
  runner.setup_result = ExitStatus::Code(1);
  RecordingEvents events;
  RunJobOptions options = options_;
  options.events = &events;
  options.follow_boot_setup = "follow the boot set-up";
  JobResult result = RunJob(provider, runner, job_, options);
  EXPECT_THAT(log.calls(), Contains("Run:follow the boot set-up"));
  EXPECT_THAT(std::string(result.status.message()),
              StartsWith("setting up the node: step 2 of 2 (install numpy 1.26.4"));
}

// RunJob asks the provider whether the node shut down from inside only when the script's end
// leaves that open: a lost connection or a death by signal. An ordinary exit code settles it, so
// the provider is not asked.
TEST_F(RunJobTest, ANodeThatEndedItselfIsToldApartByItsGuard) {
  struct Case {
    std::string name;
    std::chrono::seconds idle;
    // The provider's answer when it is asked. With false, a lost connection remains a plain error
    // and ended_by stays kNone.
    bool from_inside;
    absl::StatusOr<ExitStatus> script;
    NodeEnder ended_by;
  } cases[] = {
      {"idle guard", std::chrono::seconds(60), true, absl::UnavailableError("ssh: lost"),
       NodeEnder::kIdleGuard},
      {"script killed", std::chrono::seconds(0), true, ExitStatus::Signal(9),
       NodeEnder::kNodeItself},
      {"lost, but not from inside", std::chrono::seconds(60), false,
       absl::UnavailableError("ssh: lost"), NodeEnder::kNone},
      {"ordinary failure: EC2 is not asked", std::chrono::seconds(60), true,
       ExitStatus::Code(1), NodeEnder::kNone},
  };
  for (const Case& c : cases) {
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    provider.shut_down_from_inside = c.from_inside;
    runner.script_result = c.script;
    RecordingEvents events;
    RunJobOptions options = options_;
    options.events = &events;
    // The run is over long before this hour, so the time limit is not held responsible. What
    // remains is the idle guard when one is set (60 seconds), or the node itself when idle is 0.
    options.setup.time_limit = std::chrono::hours(1);
    options.setup.idle_shutdown = c.idle;
    JobResult result = RunJob(provider, runner, job_, options);
    EXPECT_EQ(result.ended_by, c.ended_by) << c.name;
    if (c.ended_by != NodeEnder::kNone) {
      EXPECT_THAT(std::string(result.status.message()),
                  StartsWith("the node ended itself: "))
          << c.name;
    }
    int asked = 0;
    for (const auto& n : log.names()) asked += n == "ShutDownFromInside";
    EXPECT_EQ(asked, c.name == "ordinary failure: EC2 is not asked" ? 0 : 1) << c.name;
  }
}

// A node that went away before the script's end is marked in the result
// (what retries go by); a download's failure after it, a node one of its
// guards ended and a cancelled job are not losses.
TEST_F(RunJobTest, ANodeGoneBeforeTheScriptEndedIsMarkedInTheResult) {
  // Both statuses have the code UnavailableError; what differs is the loss attached by
  // WithNodeLoss. RunJob has to carry that mark into the result while it puts the step's name in
  // front of the message.
  const absl::Status lost =
      WithNodeLoss(absl::UnavailableError("lost the SSH connection"), NodeLoss::kNodeLost);
  const absl::Status reclaimed =
      WithNodeLoss(absl::UnavailableError("EC2 took back spot instance"), NodeLoss::kSpotReclaim);
  struct Case {
    std::string name;
    std::function<void(FakeProvider&, FakeRunner&, CancelToken&)> arrange;
    NodeLoss loss;
    std::string message;
    bool node_left = false;
  };
  const std::vector<Case> cases = {
      {"lost while set up", [&](FakeProvider&, FakeRunner& r, CancelToken&) { r.setup_result = lost; },
       NodeLoss::kNodeLost, "setting up the node: lost the SSH connection"},
      {"lost while uploading", [&](FakeProvider&, FakeRunner& r, CancelToken&) { r.rsync_result = lost; },
       NodeLoss::kNodeLost, "uploading"},
      {"reclaimed while the script ran",
       [&](FakeProvider&, FakeRunner& r, CancelToken&) { r.script_result = reclaimed; },
       NodeLoss::kSpotReclaim, "running the script: EC2 took back"},
      {"reclaimed, and the node could not be terminated",
       [&](FakeProvider& p, FakeRunner& r, CancelToken&) {
         // The three failures use up the three destroy attempts set below. The message then speaks
         // of the termination, but node_loss must still say the spot instance was reclaimed, and
         // node_left that a node remains.
         r.script_result = reclaimed;
         p.destroy_results = {absl::UnavailableError("down"), absl::UnavailableError("down"),
                              absl::UnavailableError("down")};
       },
       NodeLoss::kSpotReclaim, "FAILED TO TERMINATE", true},
      {"lost while downloading, after the script",
       [&](FakeProvider&, FakeRunner& r, CancelToken&) { r.download_results["out"] = lost; },
       NodeLoss::kNone, "downloading results"},
      {"ended by its idle guard",
       [&](FakeProvider& p, FakeRunner& r, CancelToken&) {
         // The same lost connection as in the cases marked kNodeLost. The provider's answer that
         // the node shut down from inside is what turns it into the guard's doing.
         r.script_result = lost;
         p.shut_down_from_inside = true;
       },
       NodeLoss::kNone, "the node ended itself"},
      {"cancelled while the script ran",
       [&](FakeProvider&, FakeRunner& r, CancelToken& token) {
         r.script_result = lost;
         // The hook outlives this call to arrange, but token refers to the CancelToken in the loop
         // below, which lives until the case is finished.
         r.on_call = [&token](const std::string& op, Console&) {
           if (op == "Script") token.Cancel(absl::CancelledError("cancelled on request"));
         };
       },
       NodeLoss::kNone, "cancelled on request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    CancelToken token;
    c.arrange(provider, runner, token);
    RunJobOptions options = options_;
    options.cancel = &token;
    options.destroy_attempts = 3;
    // Set in every case, so the idle guard case differs from the others by the provider's answer
    // and not by its options.
    options.setup.idle_shutdown = std::chrono::seconds(60);
    Job job = job_;
    job.downloads = {"out"};
    job.download_to = ::testing::TempDir() + "/lost-results";
    JobResult result = RunJob(provider, runner, job, options);
    EXPECT_EQ(result.node_loss, c.loss) << result.status;
    EXPECT_THAT(result.status.message(), HasSubstr(c.message));
    EXPECT_EQ(result.node_left, c.node_left);
  }
}

TEST_F(RunJobTest, ALaunchedNodesPriceAndCostAreShownAndKept) {
  // 0.36 an hour is 0.0001 a second: a job of a few milliseconds pays
  // EC2's minimum minute, 0.006.
  NodePrice price;
  price.instance_type = "m5.large";
  price.instance_per_hour = 0.36;
  price.market = "on demand in us-west-2";
  provider_.price = price;
  JobResult result = Run();
  ASSERT_TRUE(result.success()) << result.status;
  // Stops the test before the optional is dereferenced. The hourly price below uses value_or(0)
  // instead, so a missing one fails the comparison.
  ASSERT_TRUE(result.cost_usd.has_value());
  EXPECT_DOUBLE_EQ(*result.cost_usd, 0.006);
  EXPECT_DOUBLE_EQ(result.hourly_usd.value_or(0), 0.36);
  EXPECT_THAT(events_.events(),
              AllOf(Contains("notice:price: m5.large on demand in us-west-2: $0.3600/hour"),
                    Contains("notice:cost: $0.0060 (60 s billed at $0.3600/hour)")));

  // No price to be had: said, and the job goes on without a cost.
  RecordingEvents unknown;
  // A fresh recorder, because events_ already holds the price and cost notices of the first run.
  options_.events = &unknown;
  provider_.price = absl::NotFoundError("the price list has no price for m5.large");
  result = Run();
  EXPECT_TRUE(result.success()) << result.status;
  EXPECT_FALSE(result.cost_usd.has_value());
  EXPECT_THAT(unknown.events(),
              Contains(AllOf(HasSubstr("notice:price unknown (the price list has no price"),
                             HasSubstr("the job goes on"))));

  // A back end without prices says nothing of them.
  RecordingEvents none;
  options_.events = &none;
  // The status code decides what the user is told: NotFound above gives a "price unknown" notice,
  // while Unimplemented gives none. Neither fails the job.
  provider_.price = absl::UnimplementedError("no prices");
  result = Run();
  EXPECT_FALSE(result.cost_usd.has_value());
  EXPECT_THAT(none.events(), Not(Contains(HasSubstr("notice:"))));
}

TEST_F(RunJobTest, InvalidJobsNeverReachTheProviderOrRunner) {
  // Five of these put shell syntax or a line break into a package name, a package version or the
  // Python version, values that end up in commands on the node. The sixth names a script that does
  // not exist.
  const std::vector<std::function<void(Job&)>> bad = {
      [](Job& j) { j.python_dependencies = {{"numpy", "1;rm -rf ~"}}; },
      [](Job& j) { j.python_dependencies = {{"$(id)", "1"}}; },
      [](Job& j) { j.python_dependencies = {{"numpy", "`id`"}}; },
      [](Job& j) { j.python_dependencies = {{"numpy", "1\nreboot"}}; },
      [](Job& j) { j.python_version = "3.8; reboot"; },
      [](Job& j) { j.script = "/nonexistent/train.py"; },
  };
  for (const auto& mutate : bad) {
    // Each change is made to a fresh copy of the valid job, so a refusal can only be due to that
    // one field.
    Job job = job_;
    mutate(job);
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    JobResult result = RunJob(provider, runner, job, options_);
    EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(log.calls(), IsEmpty());
  }
}

// The script run carries the job's arguments, environment and directory;
// the environment never shows in a logged command.
TEST_F(RunJobTest, ScriptRunCarriesArgumentsEnvironmentAndDirectory) {
  // A space, an empty string and a dollar sign are what a shell would split, drop or expand. The
  // runner receives them as they are, and they are quoted only in the logged command line.
  job_.arguments = {"a b", "", "$X"};
  job_.environment = {{"TOKEN", "hush-42"}};
  JobResult result = Run();
  ASSERT_TRUE(result.success()) << result.status;
  ASSERT_EQ(runner_.script_runs.size(), 1u);
  const ScriptRun& run = runner_.script_runs[0];
  EXPECT_EQ(run.command, "python3.8 /home/ubuntu/train.py");
  EXPECT_THAT(run.arguments, ElementsAre("a b", "", "$X"));
  // Without a workdir the script runs in the home directory; with one it is the work directory
  // below it, as the workdir test shows.
  EXPECT_EQ(run.directory, "/home/ubuntu/");
  EXPECT_EQ(run.environment.at("TOKEN"), "hush-42");
  EXPECT_THAT(log_.calls(), Contains("Run:python3.8 /home/ubuntu/train.py 'a b' '' '$X'"));
  for (const std::string& call : log_.calls()) EXPECT_THAT(call, Not(HasSubstr("hush-42")));
  EXPECT_THAT(events_.progress(), Not(HasSubstr("hush-42")));
}

// Results come back after a failing script and after a cancel mid-run,
// with a token that cannot stop the copy; a path the node lacks is a
// warning, not a failure; without a started script nothing is fetched.
TEST_F(RunJobTest, DownloadsFollowTheScriptWhateverItsEnd) {
  job_.downloads = {"out", "never"};
  job_.download_to = ::testing::TempDir() + "/results";
  struct Case {
    std::string what;
    std::function<void(FakeRunner&, CancelToken&)> configure;
    bool downloads;
  } cases[] = {
      {"script exits 3",
       [](FakeRunner& r, CancelToken&) { r.script_result = ExitStatus::Code(3); }, true},
      {"cancelled while running",
       [](FakeRunner& r, CancelToken& t) {
         r.on_call = [&t](const std::string& op, Console&) {
           // The token is cancelled while the script is running, so the downloads that follow
           // happen with the job's own token already cancelled.
           if (op == "Script") t.Cancel(absl::DeadlineExceededError("time limit"));
         };
         r.script_result = absl::DeadlineExceededError("killed");
       },
       true},
      {"set-up connection lost",
       [](FakeRunner& r, CancelToken&) { r.setup_result = absl::UnavailableError("gone"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallLog log;
    FakeProvider provider(&log);
    FakeRunner runner(&log);
    RecordingEvents events;
    CancelToken token;
    // Only "never" gets an outcome of its own; "out" has no entry and counts as found.
    runner.download_results = {{"never", DownloadOutcome::kMissing}};
    c.configure(runner, token);
    RunJobOptions options = options_;
    options.events = &events;
    options.cancel = &token;
    JobResult result = RunJob(provider, runner, job_, options);
    const std::vector<std::string> calls = log.calls();
    if (!c.downloads) {
      EXPECT_THAT(calls, Not(Contains("Download:out")));
      continue;
    }
    // Guards the index size() - 3 below, which would wrap around to a huge value on a shorter log.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "Download:out");
    EXPECT_EQ(calls[calls.size() - 2], "Download:never");
    EXPECT_EQ(calls.back(), "DestroyNode:i-fake0001");
    // One null for each of the two paths. The copies get no cancel token at all, which is why the
    // cancelled job can still bring its results back.
    EXPECT_THAT(runner.download_cancels, ElementsAre(nullptr, nullptr));
    ASSERT_EQ(result.downloads.size(), 2u);
    EXPECT_TRUE(result.downloads[0].found);
    EXPECT_FALSE(result.downloads[1].found);
    EXPECT_EQ(result.download_dir, job_.download_to);
    EXPECT_THAT(events.events(), Contains(HasSubstr("warn:--download never: the job did not create it")));
    // The status is checked for this case alone, because the cancelled one ends with an error even
    // though its downloads are the same.
    if (c.what == "script exits 3") {
      EXPECT_TRUE(result.status.ok()) << result.status;
      EXPECT_EQ(result.exit.ShellCode(), 3);
    }
  }
}

TEST_F(RunJobTest, FailedDownloadIsAnErrorButKeepsTheScriptsOutcome) {
  job_.downloads = {"out"};
  job_.download_to = ::testing::TempDir() + "/results";
  // The script exits 0 but the copy fails, so the error comes from the download alone. The message
  // is built from the outside in: the phase, the path, then the runner's own error.
  runner_.download_results = {{"out", absl::UnavailableError("rsync failed with exit 12")}};
  runner_.script_result = ExitStatus::Code(0);
  JobResult result = Run();
  EXPECT_TRUE(result.script_ran);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(result.status.message(),
              HasSubstr("downloading results: copying out: rsync failed"));
  EXPECT_EQ(log_.calls().back(), "DestroyNode:i-fake0001");
}

// Whatever a runner lands, RunJob judges it before it moves it into place:
// a link planted to lead out is left out and said, one that stays inside
// the download directory is kept; what came counts against the limits,
// and once they are reached the rest is not asked for.
TEST_F(RunJobTest, DownloadsAreJudgedBeforeTheyMoveIntoPlaceAndStopAtTheLimits) {
  // The process id keeps test processes that run at the same time out of each other's directory,
  // and remove_all clears what an earlier process with the same id may have left.
  const std::filesystem::path into =
      std::filesystem::path(::testing::TempDir()) / absl::StrCat("judged-", ::getpid());
  std::filesystem::remove_all(into);
  job_.downloads = {"out", "more", "last"};
  job_.download_to = into.string();
  // Each path lands a file of 6 bytes. The first may use all 10, the second is offered 10 - 6 = 4,
  // and after that the limit is reached, so "last" is never requested.
  job_.max_download_bytes = 10;
  std::vector<int64_t> rooms;
  runner_.on_download = [&](const std::string& path, const std::string& landing,
                            const TreeSize& room) {
    rooms.push_back(room.bytes);
    const std::filesystem::path at = std::filesystem::path(landing) / path;
    std::filesystem::create_directories(at);
    std::ofstream(at / "data") << "123456";
    // Read from inside "out", this target climbs above the download directory and must be left
    // out. The link to "data" below it resolves to the file beside it and is kept.
    std::filesystem::create_symlink("../../..", at / "up");
    std::filesystem::create_symlink("data", at / "same");
  };
  runner_.download_results = {{"more", DownloadOutcome::kCapped}};
  RecordingEvents events;
  options_.events = &events;
  JobResult result = Run();
  ASSERT_TRUE(result.success()) << result.status;
  EXPECT_THAT(log_.calls(), Not(Contains("Download:last")));
  EXPECT_THAT(rooms, ElementsAre(10, 4));
  std::string data;
  std::getline(std::ifstream(into / "out" / "data"), data);
  EXPECT_EQ(data, "123456");
  // symlink_status looks at the link itself. A plain exists() would follow it and could miss a
  // link whose target is not there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(into / "out" / "up")));
  EXPECT_EQ(std::filesystem::read_symlink(into / "out" / "same"), "data");
  EXPECT_THAT(events.events(),
              Contains(HasSubstr("warn:--download out: left out out/up -> ../../..: a link")));
  EXPECT_THAT(events.events(), Contains(HasSubstr("warn:--download more: stopped at the "
                                                  "--max-download limit")));
  EXPECT_THAT(events.events(), Contains(HasSubstr("warn:--download last: not copied")));
  ASSERT_EQ(result.downloads.size(), 3u);
  // A copy stopped at the limit still counts as found, while a path that was not requested does
  // not.
  EXPECT_TRUE(result.downloads[1].found);
  EXPECT_FALSE(result.downloads[2].found);
  // Only what was moved into place is left.
  for (const auto& entry : std::filesystem::directory_iterator(into)) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("landing")));
  }
  std::filesystem::remove_all(into);
}

// A workdir is uploaded as a tree; one over its limit launches nothing.
TEST_F(RunJobTest, WorkdirUploadsTheTreeOrRefusesBeforeLaunch) {
  // TempDir may end in a slash, which would give "//proj". The normal form makes the text match
  // the path in the log entry checked below.
  const std::string dir =
      std::filesystem::path(::testing::TempDir() + "/proj").lexically_normal().string();
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/train.py") << "print('hi')\n";
  std::ofstream(dir + "/data/big.bin") << std::string(4096, 'x');
  job_.script = dir + "/train.py";
  job_.workdir = dir;
  JobResult result = Run();
  ASSERT_TRUE(result.success()) << result.status;
  EXPECT_THAT(log_.calls(), Contains("UploadTree:" + dir));
  EXPECT_THAT(log_.calls(), Contains("Run:python3.8 /home/ubuntu/work/train.py"));
  EXPECT_EQ(runner_.script_runs.back().directory, "/home/ubuntu/work/");

  CallLog log;
  FakeProvider provider(&log);
  FakeRunner runner(&log);
  // Set only after the first run has passed under the default limit. The 4096 bytes of big.bin are
  // now over 1024, and the refusal names that file.
  job_.max_upload_bytes = 1024;
  result = RunJob(provider, runner, job_, options_);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(result.status.message(), HasSubstr("data/big.bin"));
  EXPECT_THAT(log.calls(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::core
