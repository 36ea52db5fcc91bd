// Fault drills: the real daemon and client on the loopback stack, with the
// daemon killed or stopped at each point of a job's life, EC2 misbehaving,
// time limits passing and jobs cancelled in every phase. Each drill ends with
// the endpoint showing no live instance and the job ledger (as `tavrin jobs
// --json` reports it) agreeing with what happened.
//
// Set-up and upload are made to block by replacing a program on the "node"
// (the sshd harness's shim directory comes first on the remote PATH): the
// replacement records its call and then sleeps, so a drill can act while the
// job is known to be inside that step.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/ec2_client.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;
using testing::BackgroundProcess;
using testing::Stack;
using testing::StackOptions;
using testing::ReadFileOrEmpty;
using testing::WaitUntil;

// A script that says it has started and then sleeps far longer than any
// drill lasts.
constexpr char kSleeper[] =
    "import time\n"
    "print('started', flush=True)\n"
    "time.sleep(120)\n"
    "print('never')\n";

// Helpers are public: the per-phase cases below drive the fixture.
class DrillTest : public ::testing::Test {
 public:
  void StartStack(StackOptions options = {}) {
    stack_ = testing::StartStack(std::move(options));
    ASSERT_NE(stack_, nullptr);
  }

  Stack& stack() { return *stack_; }
  testing::EC2Endpoint& ec2() { return stack_->ec2(); }

  json Jobs() { return testing::Jobs(stack()); }

  // The ledger's entry for `id` (null when it has none).
  json Job(const std::string& id) {
    for (const json& j : Jobs()) {
      if (j["id"] == id) return j;
    }
    return json();
  }

  // Starts `tavrin run SCRIPT --python 3.11 EXTRA...` in the background.
  std::unique_ptr<BackgroundProcess> StartRun(
      const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", script, "--python", "3.11"};
    args.insert(args.end(), extra.begin(), extra.end());
    client_log_ = absl::StrCat(stack().work(), "/client-", ++clients_, ".log");
    auto client = stack().StartTavrin(args, client_log_);
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }

  std::string ClientLog() const { return ReadFileOrEmpty(client_log_); }

  // Waits for the only job the daemon runs to satisfy `ready` (given its
  // ledger entry); returns its id, or "" (and a test failure) on timeout.
  std::string WaitForJob(const std::function<bool(const json&)>& ready,
                         const std::string& what) {
    std::string id;
    bool ok = WaitUntil([&] {
      for (const json& j : Jobs()) {
        if (j["state"] == "running" && ready(j)) {
          id = j["id"];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no job got to " << what << "; jobs: " << Jobs().dump(2)
                    << "\nclient:\n"
                    << ClientLog() << "\ndaemon log:\n"
                    << stack().daemon().Log();
    return id;
  }

  std::string WaitForPhase(const std::string& phase) {
    return WaitForJob([&](const json& j) { return j["phase"] == phase; },
                      absl::StrCat("phase \"", phase, "\""));
  }

  // Waits until the running job's script has printed "started".
  std::string WaitForScriptStart() {
    return WaitForJob(
        [](const json& j) {
          return ReadFileOrEmpty(j["log"].get<std::string>()).find("started") !=
                 std::string::npos;
        },
        "its script's first output");
  }

  // Replaces the program `name` on the node with one that records the call
  // in the shim log and then sleeps (until the harness stops its sessions).
  void BlockOnNode(const std::string& name) {
    const std::string path = stack().sshd().state_dir() + "/shims/" + name;
    // The shims are symlinks to one shared script: unlink, never write
    // through them.
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/bin/bash\n"
                        << "printf '%s\\n' \"" << name
                        << " $*\" >>\"$TAVRIN_SHIM_LOG\"\n"
                        << "sleep 60\nexit 1\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // True once the node has run `name` (per the shim log).
  bool RanOnNode(const std::string& name) {
    auto calls = stack().sshd().ShimCalls();
    if (!calls.ok()) return false;
    for (const std::string& call : *calls) {
      if (call.rfind(name + " ", 0) == 0 || call == name) return true;
    }
    return false;
  }

  // Waits until `client` (a `tavrin run`) has ended; returns its exit code
  // (-1 when it did not end within the bound).
  int ClientExit(BackgroundProcess& client) {
    std::optional<ExitStatus> status = client.Wait(std::chrono::seconds(60));
    if (!status.has_value()) return -1;
    return status->ShellCode();
  }

  // This workstation's id, as the daemon keeps it in its state directory.
  std::string WorkstationID() {
    std::string id = ReadFileOrEmpty(stack().daemon().state_dir() + "/workstation-id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  // Launches an instance through the endpoint (as someone other than the
  // daemon) with `tags`; returns its id, or "" with a test failure.
  std::string LaunchTagged(const std::map<std::string, std::string>& tags) {
    aws::EC2ClientOptions options;
    options.region = ec2().region();
    options.endpoint = ec2().url();
    options.credentials.access_key_id = testing::kTestAccessKey;
    options.credentials.secret_access_key = testing::kTestSecretKey;
    auto client = aws::EC2Client::Create(options);
    EXPECT_TRUE(client.ok()) << client.status();
    if (!client.ok()) return "";
    aws::RunInstancesRequest request;
    request.image_id = "ami-0828a1066dc750737";
    request.instance_type = "t2.micro";
    request.tags = tags;
    auto launched = (*client)->RunInstances(request);
    EXPECT_TRUE(launched.ok()) << launched.status();
    return launched.ok() && !launched->empty() ? launched->front().instance_id
                                               : std::string();
  }

  // Waits until the daemon has settled: no instance live at the endpoint, no
  // job left "running" and every job's node "terminated" or "none". Then
  // checks that every instance the endpoint launched for a job is the one
  // the ledger records for that job.
  void ExpectSettled() {
    json jobs;
    bool settled = WaitUntil([&] {
      auto live = ec2().LiveInstances();
      if (!live.ok() || !live->empty()) return false;
      jobs = Jobs();
      for (const json& j : jobs) {
        if (j["state"] == "running") return false;
        if (j["instanceState"] != "terminated" &&
            j["instanceState"] != "none") {
          return false;
        }
      }
      return true;
    });
    auto live = ec2().LiveInstances();
    ASSERT_TRUE(settled) << "live instances: "
                         << (live.ok() ? live->dump(2)
                                       : live.status().ToString())
                         << "\njobs: " << Jobs().dump(2) << "\ndaemon log:\n"
                         << stack().daemon().Log();
    auto instances = ec2().Instances();
    ASSERT_TRUE(instances.ok()) << instances.status();
    for (const json& instance : *instances) {
      if (!instance["tags"].contains("tavrin:job")) continue;
      const std::string job_id = instance["tags"]["tavrin:job"];
      bool recorded = false;
      for (const json& j : jobs) {
        if (j["id"] == job_id) recorded = j["instance"] == instance["id"];
      }
      EXPECT_TRUE(recorded)
          << "instance " << instance["id"] << " of job " << job_id
          << " is not in the ledger: " << jobs.dump(2);
    }
  }

  std::unique_ptr<Stack> stack_;

 private:
  std::string client_log_;
  int clients_ = 0;
};

// ---------------------------------------------------------------------------
// The daemon killed (SIGKILL) in the middle of a job, then started again on
// the same state directory: the new daemon terminates the node and records
// the job as interrupted.

struct KillCase {
  std::string name;
  // Makes the job stay in the phase (applied before the job starts).
  std::function<void(DrillTest&)> hold;
  // Waits until the job is inside the phase; returns its id.
  std::function<std::string(DrillTest&)> wait;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillDrill : public DrillTest,
                  public ::testing::WithParamInterface<KillCase> {};

// Cases shared by the kill and cancel drills.
KillCase Waiting() {
  return {"Waiting",
          [](DrillTest& t) {
            ASSERT_TRUE(t.ec2().Config({{"pending_polls", 100000}}).ok());
          },
          [](DrillTest& t) { return t.WaitForPhase("waiting"); }};
}
KillCase SettingUp() {
  return {"SettingUp",
          [](DrillTest& t) { t.BlockOnNode("add-apt-repository"); },
          [](DrillTest& t) {
            std::string id = t.WaitForPhase("setting up");
            EXPECT_TRUE(
                WaitUntil([&] { return t.RanOnNode("add-apt-repository"); }));
            return id;
          }};
}
KillCase Uploading() {
  return {"Uploading", [](DrillTest& t) { t.BlockOnNode("rsync"); },
          [](DrillTest& t) {
            std::string id = t.WaitForPhase("uploading");
            EXPECT_TRUE(WaitUntil([&] { return t.RanOnNode("rsync"); }));
            return id;
          }};
}
KillCase Running() {
  return {"Running", [](DrillTest&) {},
          [](DrillTest& t) { return t.WaitForScriptStart(); }};
}

TEST_P(KillDrill, RestartTerminatesTheNodeAndMarksTheJobInterrupted) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(GetParam().hold(*this));
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string id = GetParam().wait(*this);
  ASSERT_FALSE(id.empty());
  ASSERT_THAT(*ec2().LiveInstances(), Not(IsEmpty()));

  ASSERT_TRUE(stack().RestartDaemon(SIGKILL).ok());
  // The client must not take a lost daemon for success.
  EXPECT_EQ(ClientExit(*client), 125) << ClientLog();

  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json job = Job(id);
  EXPECT_EQ(job["state"], "interrupted") << job.dump(2);
  EXPECT_EQ(job["instanceState"], "terminated") << job.dump(2);
  EXPECT_THAT(job["instance"].get<std::string>(), Not(IsEmpty()));
  EXPECT_TRUE(job["exitCode"].is_null()) << job.dump(2);
  EXPECT_NE(job["finishedUnixMs"], 0);
  EXPECT_THAT(stack().daemon().Log(),
              HasSubstr(absl::StrCat("job ", id, ": terminated ",
                                     job["instance"].get<std::string>())));
}

INSTANTIATE_TEST_SUITE_P(Phases, KillDrill,
                         ::testing::Values(Waiting(), SettingUp(), Running()),
                         [](const auto& info) { return info.param.name; });

// A crash after RunInstances has made the instance but before its answer
// arrives: the ledger holds only the launch token, which the next start uses
// to find and terminate the instance, and then records its id.
TEST_F(DrillTest, CrashBeforeTheLaunchAnswerIsFoundByClientToken) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_TRUE(ec2().Config({{"run_instances_delay_ms", 60000}}).ok());
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    auto instances = ec2().Instances();
    return instances.ok() && !instances->empty();
  })) << stack().daemon().Log();
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string id = jobs[0]["id"];
  EXPECT_EQ(jobs[0]["instanceState"], "launching") << jobs.dump(2);
  EXPECT_EQ(jobs[0]["instance"], "");
  const std::string instance = (*ec2().Instances())[0]["id"];

  ASSERT_TRUE(stack().RestartDaemon(SIGKILL).ok());
  EXPECT_EQ(ClientExit(*client), 125) << ClientLog();
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json job = Job(id);
  EXPECT_EQ(job["state"], "interrupted");
  EXPECT_EQ(job["instance"], instance);
  EXPECT_EQ(job["instanceState"], "terminated");
  bool by_token = false;
  auto requests = ec2().Requests();
  ASSERT_TRUE(requests.ok());
  for (const json& r : *requests) {
    if (r["action"] == "DescribeInstances" &&
        r["params"].dump().find("client-token") != std::string::npos) {
      by_token = true;
    }
  }
  EXPECT_TRUE(by_token) << "the instance was not looked up by its token";
}

// Every answer to RunInstances lost although the launch happened: the job
// fails, and before it ends the daemon finds the instance by its token,
// terminates it and records it.
TEST_F(DrillTest, LaunchWhoseAnswersAreAllLostIsSettledByToken) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_TRUE(ec2()
                  .Fault({{"kind", "server_error"},
                          {"count", 100},
                          {"action", "RunInstances"},
                          {"perform", true}})
                  .ok());
  std::string script = stack().WriteScript("hello.py", "print('hello')\n");
  auto result = stack().Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->status.exit_code, 125);
  EXPECT_THAT(result->stderr_data, HasSubstr("launching a node"));
  auto instances = ec2().Instances();
  ASSERT_TRUE(instances.ok());
  ASSERT_EQ(instances->size(), 1u) << "a retried launch made a second instance";
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "error");
  EXPECT_EQ(jobs[0]["instance"], (*instances)[0]["id"]) << jobs.dump(2);
}

// A node that the token lookup missed (EC2's eventual consistency can hide a
// new instance from filtered describes for a while) is still found at the
// next start by its job tag, and terminated without --reap-untracked since
// it belongs to a job in the ledger.
TEST_F(DrillTest, NodeMissedByItsTokenIsFoundByItsJobTag) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_TRUE(ec2()
                  .Fault({{"kind", "server_error"},
                          {"count", 100},
                          {"action", "RunInstances"}})
                  .ok());
  std::string script = stack().WriteScript("hello.py", "print('hello')\n");
  auto result = stack().Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->status.exit_code, 125);
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string id = jobs[0]["id"];
  ASSERT_EQ(jobs[0]["instance"], "");

  // The instance the launch made after all, invisible to the daemon so far.
  ASSERT_TRUE(ec2().Reset().ok());
  const std::string node =
      LaunchTagged({{"tavrin:managed", "true"},
                    {"tavrin:workstation", WorkstationID()},
                    {"tavrin:job", id}});
  ASSERT_FALSE(node.empty());
  ASSERT_TRUE(stack().RestartDaemon(SIGTERM).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  EXPECT_EQ(Job(id)["instance"], node);
  EXPECT_EQ(Job(id)["instanceState"], "terminated");
}

// ---------------------------------------------------------------------------
// Graceful shutdown: SIGTERM, SIGINT or SIGHUP (the daemon's terminal was
// closed) cancels the running job, terminates its node, removes the socket
// and exits 0.
class StopSignalDrill : public DrillTest,
                        public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalDrill, DuringARunTerminatesTheNodeAndExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string id = WaitForScriptStart();
  ASSERT_FALSE(id.empty());
  const std::string socket = stack().daemon().socket();

  ASSERT_TRUE(stack().daemon().process().Signal(GetParam()).ok());
  std::optional<ExitStatus> exited =
      stack().daemon().process().Wait(std::chrono::seconds(60));
  ASSERT_TRUE(exited.has_value()) << "the daemon did not stop\n"
                                  << stack().daemon().Log();
  EXPECT_EQ(exited->ShellCode(), 0) << stack().daemon().Log();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_THAT(*ec2().LiveInstances(), IsEmpty());
  EXPECT_EQ(ClientExit(*client), 125);
  EXPECT_THAT(ClientLog(), HasSubstr("shutting down"));

  // The stopped daemon finished its records itself: a new one finds nothing
  // to interrupt or clean up.
  ASSERT_TRUE(stack().RestartDaemon(SIGTERM).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json job = Job(id);
  EXPECT_EQ(job["state"], "cancelled") << job.dump(2);
  EXPECT_THAT(job["error"].get<std::string>(), HasSubstr("shutting down"));
  EXPECT_EQ(job["instanceState"], "terminated");
  EXPECT_THAT(stack().daemon().Log(), Not(HasSubstr("may still be running")));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalDrill,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           return info.param == SIGTERM  ? "Sigterm"
                                  : info.param == SIGINT ? "Sigint"
                                                         : "Sighup";
                         });

// A client killed outright (no chance to cancel) during a run: the daemon
// sees its stream go and cancels the job.
TEST_F(DrillTest, ClientKilledDuringARunCancelsTheJob) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string id = WaitForScriptStart();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client->Signal(SIGKILL).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json job = Job(id);
  EXPECT_EQ(job["state"], "cancelled") << job.dump(2);
  EXPECT_THAT(job["error"].get<std::string>(), HasSubstr("client"));
  EXPECT_EQ(job["instanceState"], "terminated");
}

// ---------------------------------------------------------------------------
// EC2 refusing to terminate for a while: the job's own retries (the client's
// and the run sequence's) still end with the instance terminated.
TEST_F(DrillTest, ThrottledAndFailingTerminateStillTerminates) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_TRUE(ec2()
                  .Fault({{"kind", "throttle"},
                          {"count", 2},
                          {"action", "TerminateInstances"}})
                  .ok());
  ASSERT_TRUE(ec2().Fault({{"kind", "terminate_fails"}, {"count", 4}}).ok());
  std::string script = stack().WriteScript("hello.py", "print('hello')\n");
  auto result = stack().Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.exit_code, 0) << result->stderr_data;
  EXPECT_EQ(result->stdout_data, "hello\n");
  EXPECT_THAT(*ec2().LiveInstances(), IsEmpty());
  // Six failures, each retried, then the one that worked; nothing after it.
  EXPECT_EQ(*ec2().CountRequests("TerminateInstances"), 7);
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "succeeded");
  EXPECT_EQ(jobs[0]["exitCode"], 0);
}

// A restart whose clean-up cannot terminate the node (every attempt fails)
// must not record it as terminated; the start after that finishes the job.
TEST_F(DrillTest, CleanUpThatFailsIsRetriedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string id = WaitForScriptStart();
  ASSERT_FALSE(id.empty());
  // More failures than one clean-up makes attempts.
  ASSERT_TRUE(ec2().Fault({{"kind", "terminate_fails"}, {"count", 5}}).ok());
  ASSERT_TRUE(stack().RestartDaemon(SIGKILL).ok());
  ASSERT_TRUE(WaitUntil([&] {
    return stack().daemon().Log().find("could not terminate node") !=
           std::string::npos;
  })) << stack().daemon().Log();
  EXPECT_THAT(*ec2().LiveInstances(), Not(IsEmpty()));
  json job = Job(id);
  EXPECT_EQ(job["state"], "interrupted");
  EXPECT_EQ(job["instanceState"], "running") << job.dump(2);

  ASSERT_TRUE(stack().RestartDaemon(SIGTERM).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  EXPECT_EQ(Job(id)["instanceState"], "terminated");
}

// A daemon started on another back end cannot terminate an EC2 node, but it
// says that one may be running and how to clean it up; the next EC2 daemon
// does.
TEST_F(DrillTest, LeftoverOfAnotherBackEndIsReportedAndLeftForIt) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string id = WaitForScriptStart();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(stack().daemon().process().Signal(SIGKILL).ok());
  stack().daemon().process().Stop();

  testing::DaemonOptions local = stack().daemon_options();
  local.args.push_back("--backend");
  local.args.push_back("local");
  {
    auto daemon = testing::Daemon::Start(local);
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    EXPECT_TRUE(WaitUntil([&] {
      return (*daemon)->Log().find("--backend aws to terminate it") !=
             std::string::npos;
    })) << (*daemon)->Log();
    EXPECT_THAT((*daemon)->Log(),
                HasSubstr(absl::StrCat("job ", id, ": its aws node")));
    EXPECT_THAT(*ec2().LiveInstances(), Not(IsEmpty()));
  }
  ASSERT_TRUE(stack().RestartDaemon(SIGTERM).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  EXPECT_EQ(Job(id)["state"], "interrupted");
}

// ---------------------------------------------------------------------------
// Time limits, the daemon's default and a job's own: the job is cancelled,
// its node terminated, and the client says why.
struct LimitCase {
  std::string name;
  std::vector<std::string> daemon_args;
  std::vector<std::string> run_args;
  std::string limit_text;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class TimeLimitDrill : public DrillTest,
                       public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimitDrill, CancelsTheJobAndTerminatesTheNode) {
  StackOptions options;
  options.daemon_args = GetParam().daemon_args;
  ASSERT_NO_FATAL_FAILURE(StartStack(options));
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper),
                         GetParam().run_args);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ClientExit(*client), 125) << ClientLog();
  EXPECT_THAT(ClientLog(), HasSubstr(absl::StrCat("exceeded its time limit of ",
                                                  GetParam().limit_text)));
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "timed out") << jobs.dump(2);
  EXPECT_EQ(jobs[0]["instanceState"], "terminated");
  EXPECT_TRUE(jobs[0]["exitCode"].is_null());
  EXPECT_THAT(jobs[0]["error"].get<std::string>(), HasSubstr("time limit"));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TimeLimitDrill,
    ::testing::Values(
        LimitCase{"DaemonDefault", {"--max-duration", "3s"}, {}, "3s"},
        LimitCase{"PerJob", {}, {"--max-duration", "2"}, "2s"},
        // A job may ask for less than the daemon's default, not only more.
        LimitCase{"PerJobUnderTheDefault",
                  {"--max-duration", "1h"},
                  {"--max-duration", "2s"},
                  "2s"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// `tavrin cancel ID` in each phase.
struct CancelCase {
  KillCase phase;
  // What the client's error says the job was doing.
  std::string while_text;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.phase.name; }

class CancelDrill : public DrillTest,
                    public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelDrill, TerminatesTheNodeAndRecordsTheCancel) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(GetParam().phase.hold(*this));
  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string id = GetParam().phase.wait(*this);
  ASSERT_FALSE(id.empty());

  auto cancel = stack().Tavrin({"cancel", id});
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel->status.exit_code, 0) << cancel->stderr_data;
  EXPECT_THAT(cancel->stdout_data, HasSubstr("cancelled"));
  EXPECT_EQ(ClientExit(*client), 125) << ClientLog();
  EXPECT_THAT(ClientLog(), HasSubstr("cancelled"));
  EXPECT_THAT(ClientLog(),
              HasSubstr(absl::StrCat("(while ", GetParam().while_text)));
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
  json job = Job(id);
  EXPECT_EQ(job["state"], "cancelled") << job.dump(2);
  EXPECT_EQ(job["instanceState"], "terminated");
  EXPECT_TRUE(job["exitCode"].is_null());

  // Cancelling again is harmless and says so.
  auto again = stack().Tavrin({"cancel", id});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status.exit_code, 0);
  EXPECT_THAT(again->stdout_data, HasSubstr("already ended"));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CancelDrill,
    ::testing::Values(CancelCase{Waiting(), "waiting for node"},
                      CancelCase{SettingUp(), "setting up the node"},
                      CancelCase{Uploading(), "uploading"},
                      CancelCase{Running(), "running the script"}),
    [](const auto& info) { return info.param.phase.name; });

TEST_F(DrillTest, CancelOrLogsOfAnUnknownJobIsAClearError) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  for (const std::string verb : {"cancel", "logs"}) {
    auto result = stack().Tavrin({verb, "jnosuchjob0"});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status.exit_code, 1) << verb;
    EXPECT_THAT(result->stderr_data, HasSubstr("no job with id jnosuchjob0"))
        << verb;
  }
}

// ---------------------------------------------------------------------------
// An instance tagged as this workstation's that the ledger does not know is
// reported at start, and terminated only when --reap-untracked is given;
// another workstation's instance is never touched.
TEST_F(DrillTest, UntrackedInstanceIsReportedAndReapedOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  const std::string workstation = WorkstationID();
  ASSERT_FALSE(workstation.empty());
  auto launch = [&](const std::string& owner) {
    return LaunchTagged(
        {{"tavrin:managed", "true"}, {"tavrin:workstation", owner}});
  };
  const std::string ours = launch(workstation);
  const std::string theirs = launch("another-workstation");
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(theirs.empty());

  ASSERT_TRUE(stack().RestartDaemon(SIGTERM).ok());
  ASSERT_TRUE(WaitUntil([&] {
    return stack().daemon().Log().find(absl::StrCat(
               "instance ", ours, " is tagged")) != std::string::npos;
  })) << stack().daemon().Log();
  EXPECT_THAT(stack().daemon().Log(), HasSubstr("--reap-untracked"));
  EXPECT_THAT(stack().daemon().Log(), Not(HasSubstr(theirs)));
  auto live_ids = [&] {
    std::set<std::string> ids;
    auto live = ec2().LiveInstances();
    if (live.ok()) {
      for (const json& i : *live) ids.insert(i["id"]);
    }
    return ids;
  };
  EXPECT_EQ(live_ids(), (std::set<std::string>{ours, theirs}));

  // The stack restarts with its own arguments; this daemon reaps.
  stack().daemon().process().Stop();
  testing::DaemonOptions reaping = stack().daemon_options();
  reaping.args.push_back("--reap-untracked");
  auto daemon = testing::Daemon::Start(reaping);
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  EXPECT_TRUE(WaitUntil([&] {
    return live_ids() == std::set<std::string>{theirs};
  })) << (*daemon)->Log();
  EXPECT_THAT((*daemon)->Log(),
              HasSubstr(absl::StrCat("instance ", ours, " is tagged")));
  EXPECT_THAT((*daemon)->Log(), HasSubstr("terminating it"));
}

// ---------------------------------------------------------------------------
// `tavrin jobs` and `tavrin logs` after a restart, and `logs -f`.
TEST_F(DrillTest, JobsAndLogsShowTheJobsAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string failing = stack().WriteScript(
      "fails.py",
      "import sys\nprint('out line')\nprint('err line', file=sys.stderr)\n"
      "sys.exit(3)\n");
  auto result = stack().Tavrin({"run", failing, "--python", "3.11"});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->status.exit_code, 3) << result->stderr_data;

  auto client = StartRun(stack().WriteScript("sleeper.py", kSleeper));
  ASSERT_NE(client, nullptr);
  const std::string interrupted = WaitForScriptStart();
  ASSERT_FALSE(interrupted.empty());
  ASSERT_TRUE(stack().RestartDaemon(SIGKILL).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());

  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u) << jobs.dump(2);
  // Newest first.
  EXPECT_EQ(jobs[0]["id"], interrupted);
  const std::string failed = jobs[1]["id"];
  EXPECT_EQ(jobs[1]["state"], "failed");
  EXPECT_EQ(jobs[1]["exitCode"], 3);
  EXPECT_EQ(jobs[1]["script"], failing);
  EXPECT_EQ(jobs[1]["pythonVersion"], "3.11");
  EXPECT_EQ(jobs[1]["backend"], "aws");
  EXPECT_EQ(jobs[0]["state"], "interrupted");
  EXPECT_TRUE(jobs[0]["exitCode"].is_null());
  for (const json& j : jobs) {
    EXPECT_THAT(j["instance"].get<std::string>(), Not(IsEmpty()));
    EXPECT_GE(j["finishedUnixMs"], j["startedUnixMs"]);
    EXPECT_GT(j["startedUnixMs"], 0);
  }

  auto table = stack().Tavrin({"jobs"});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->status.exit_code, 0);
  std::vector<std::string> lines;
  std::istringstream in(table->stdout_data);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << table->stdout_data;
  EXPECT_THAT(lines[0], HasSubstr("STATE"));
  EXPECT_THAT(lines[1], ::testing::StartsWith(interrupted));
  EXPECT_THAT(lines[1], HasSubstr("interrupted"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" -"));
  EXPECT_THAT(lines[2], ::testing::StartsWith(failed));
  EXPECT_THAT(lines[2], HasSubstr("failed"));
  EXPECT_THAT(lines[2], HasSubstr(jobs[1]["instance"].get<std::string>()));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" 3"));
  // Then the count of jobs in each state, and what they cost (the stack
  // has no price list).
  EXPECT_EQ(lines[3], "1 failed, 1 interrupted");
  EXPECT_EQ(lines[4], "total cost unknown: 2 job(s) of unknown price");

  // A shorter listing says what it left out; a state filter shows only
  // that state's jobs (the counts stay whole); an unknown state is refused.
  auto newest = stack().Tavrin({"jobs", "-n", "1"});
  ASSERT_TRUE(newest.ok());
  EXPECT_THAT(newest->stdout_data, HasSubstr(interrupted));
  EXPECT_THAT(newest->stdout_data, Not(HasSubstr(failed)));
  EXPECT_THAT(newest->stdout_data,
              HasSubstr("1 failed, 1 interrupted (the newest 1 of 2 shown; "
                        "--all or -n N for more)"));
  auto only_failed = stack().Tavrin({"jobs", "--state", "failed"});
  ASSERT_TRUE(only_failed.ok());
  EXPECT_THAT(only_failed->stdout_data, HasSubstr(failed));
  EXPECT_THAT(only_failed->stdout_data, Not(HasSubstr(interrupted)));
  EXPECT_THAT(only_failed->stdout_data, HasSubstr("1 failed, 1 interrupted\n"));
  auto unknown = stack().Tavrin({"jobs", "--state", "finished"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_NE(unknown->status.exit_code, 0);
  EXPECT_THAT(unknown->stderr_data,
              AllOf(HasSubstr("unknown job state \"finished\""), HasSubstr("timed out")));

  auto logs = stack().Tavrin({"logs", failed});
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->status.exit_code, 0) << logs->stderr_data;
  EXPECT_THAT(logs->stdout_data, HasSubstr("out line\n"));
  EXPECT_THAT(logs->stdout_data, HasSubstr("err line\n"));
  auto partial = stack().Tavrin({"logs", interrupted});
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->stdout_data, "started\n");
  // Following a job that has ended just prints its log.
  auto followed =
      stack().Tavrin({"logs", "-f", interrupted}, std::chrono::seconds(10));
  ASSERT_TRUE(followed.ok());
  EXPECT_FALSE(followed->timed_out);
  EXPECT_EQ(followed->stdout_data, "started\n");
}

TEST_F(DrillTest, FollowingALogEndsWhenTheJobEnds) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto client = StartRun(
      stack().WriteScript("slow.py",
                          "import time\nprint('started', "
                          "flush=True)\ntime.sleep(2)\nprint('done')\n"));
  ASSERT_NE(client, nullptr);
  const std::string id = WaitForScriptStart();
  ASSERT_FALSE(id.empty());
  auto followed = stack().Tavrin({"logs", "-f", id}, std::chrono::seconds(30));
  ASSERT_TRUE(followed.ok());
  EXPECT_FALSE(followed->timed_out) << "logs -f did not end with the job";
  EXPECT_EQ(followed->status.exit_code, 0) << followed->stderr_data;
  EXPECT_EQ(followed->stdout_data, "started\ndone\n");
  EXPECT_EQ(ClientExit(*client), 0) << ClientLog();
  ASSERT_NO_FATAL_FAILURE(ExpectSettled());
}

}  // namespace
}  // namespace tavrin
