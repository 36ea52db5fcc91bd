/*
 * Runs real jobs with the machine's own Python through Prepare and RunJob, then checks the result,
 * the script's output and that no job directory is left. The fixture keeps scripts, markers and
 * logs beside the back end's root, not in it, so whatever is found in the root is a leftover. One
 * event recorder serves a whole test, so output from several runs adds up. Some tests change
 * environment variables of the whole process and put them back after the runs. The tests at the
 * end need no fixture and check only command text and refusals.
 */
#include "src/local/local_backend.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/core/run_job.h"
#include "src/testing/fakes.h"
#include "src/testing/harness.h"
#include "src/util/subprocess.h"
#include "absl/strings/ascii.h"

namespace tavrin::local {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// "3.11" for the machine's python3, which the local back end must find as
// python3.11.
std::string LocalPythonVersion() {
  SubprocessOptions o;
  // Only the first two parts are printed, so 3.11.4 gives "3.11". The result is empty when python3
  // cannot be started, which SetUp turns into a failure.
  o.argv = {"python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"};
  auto r = RunSubprocess(o);
  return r.ok() ? std::string(absl::StripTrailingAsciiWhitespace(r->stdout_data)) : "";
}

class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-local-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<tavrin::testing::ScopedTempDir>(*std::move(dir));
    root_ = dir_->File("jobs");
    // The root has to exist beforehand, because mkdtemp creates only the last directory of its
    // path.
    std::filesystem::create_directory(root_);
    version_ = LocalPythonVersion();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // version.
    ASSERT_FALSE(version_.empty());
  }

  std::string Script(const std::string& body) {
    // The space in the name puts the quoting of the script's path to the test in each run. A
    // second call overwrites the first script, so a job must run before the next one is written.
    std::string path = dir_->File("job script.py");
    std::ofstream(path) << body;
    return path;
  }

  // Runs the job on a fresh node set, as the daemon does.
  core::JobResult Run(const core::Job& job, CancelToken* cancel = nullptr) {
    LocalBackend backend({root_});
    core::JobContext context{"jtest", job, "token", &events_};
    auto nodes = backend.Prepare(context);
    EXPECT_TRUE(nodes.ok()) << nodes.status();
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this keeps the failed result from being dereferenced.
    if (!nodes.ok()) return {};
    core::RunJobOptions options;
    options.events = &events_;
    options.cancel = cancel;
    // These three carry Prepare's choice between pip and uv into RunJob; leaving one out would
    // test a different set-up from the one the back end asked for.
    options.setup_steps = nodes->setup_steps;
    options.setup_style = nodes->setup_style;
    options.run_command = nodes->run_command;
    return core::RunJob(*nodes->provider, *nodes->runner, job, options);
  }

  // Everything the script printed on one stream, however it was chunked.
  std::string Printed(const std::string& stream) const {
    // Events look like "out:running:stdout:ran\n". Matching on "running" leaves out what the
    // set-up steps print, so the expected text is the script's alone.
    const std::string prefix = "out:running:" + stream + ":";
    std::string out;
    for (const std::string& e : events_.events()) {
      // rfind with position 0 can match only at the very start, so a prefix inside the printed
      // text does not count.
      if (e.rfind(prefix, 0) == 0) out += e.substr(prefix.size());
    }
    return out;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  std::unique_ptr<tavrin::testing::ScopedTempDir> dir_;
  std::string root_;
  std::string version_;
  tavrin::testing::RecordingEvents events_;
};

TEST_F(LocalBackendTest, RunsTheScriptOnceInAFreshVenvAndRemovesTheDirectory) {
  // In a venv sys.prefix differs from sys.base_prefix, so the first line proves which interpreter
  // ran. The second shows that the script starts inside the job directory.
  core::Job job{Script("import sys, os\n"
                       "print('venv' if sys.prefix != sys.base_prefix else 'no venv')\n"
                       "print(os.path.basename(os.getcwd()).startswith('tavrin-job-'))\n"
                       "print('oops', file=sys.stderr)\n"),
                {},
                version_};
  core::JobResult result = Run(job);
  EXPECT_TRUE(result.success()) << result.status;
  EXPECT_EQ(Printed("stdout"), "venv\nTrue\n");
  EXPECT_EQ(Printed("stderr"), "oops\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(LocalBackendTest, FailingAndKilledScriptsReportTheirStatus) {
  struct Case {
    std::string body;
    ExitStatus want;
  } cases[] = {
      {"raise SystemExit(3)\n", ExitStatus::Code(3)},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
       ExitStatus::Signal(SIGKILL)},
  };
  for (const Case& c : cases) {
    core::JobResult result = Run(core::Job{Script(c.body), {}, version_});
    // A script that fails is still a job that was carried out: status stays OK, and the exit code
    // or signal is reported separately in exit.
    EXPECT_TRUE(result.status.ok()) << result.status;
    EXPECT_TRUE(result.script_ran);
    EXPECT_EQ(result.exit, c.want) << c.body;
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
}

TEST_F(LocalBackendTest, AFailedSetUpStepEndsTheJobBeforeTheScript) {
  // pip looks nowhere, as on a machine where the pin does not exist.
  ::setenv("PIP_NO_INDEX", "1", 1);
  core::JobResult result = Run(
      core::Job{Script("print('ran')\n"), {{"numpy", "9.9.9"}}, version_});
  ::unsetenv("PIP_NO_INDEX");
  EXPECT_FALSE(result.script_ran);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kFailedPrecondition);
  // Making the venv is step 1, so the only pin is step 2 of 2. The message must also carry pip's
  // own words, not just the step's name.
  EXPECT_THAT(std::string(result.status.message()),
              ::testing::AllOf(HasSubstr("step 2 of 2 (install numpy 9.9.9"),
                               HasSubstr("No matching distribution found for numpy==9.9.9")));
  EXPECT_EQ(Printed("stdout"), "");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(LocalBackendTest, UVMakesTheEnvironmentAndFailsLikeApt) {
  core::Job job{Script("print('ran')\n"), {{"six", "1.16.0"}}, version_};
  job.setup_tool = core::SetupTool::kUV;
  // Without uv on PATH the job is refused before anything is made.
  {
    LocalBackend backend({root_});
    core::JobContext context{"jtest", job, "token", &events_};
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    auto nodes = backend.Prepare(context);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(nodes.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_THAT(std::string(nodes.status().message()), HasSubstr("--setup apt"));
  }
  // The stand-in uv (the node shim) on PATH.
  const std::string bin = dir_->File("bin");
  std::filesystem::create_directory(bin);
  // The relative path is resolved against the working directory, so the test has to start where
  // testing/remote/shim can be found. A relative link target would be looked up from bin instead.
  std::filesystem::create_symlink(
      std::filesystem::absolute("testing/remote/shim"), bin + "/uv");
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::setenv("TAVRIN_SHIM_LOG", dir_->File("shim.log").c_str(), 1);
  core::JobResult ok = Run(job);
  // six stays pinned, so this job has two pins. With uv both belong to one install command, which
  // is why the failure below is still step 2 of 2.
  job.python_dependencies["numpy"] = "9.9.9";
  core::JobResult bad = Run(job);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("TAVRIN_SHIM_LOG");
  EXPECT_TRUE(ok.success()) << ok.status;
  EXPECT_FALSE(bad.script_ran);
  EXPECT_THAT(std::string(bad.status.message()),
              ::testing::AllOf(HasSubstr("step 2 of 2 (install the pinned packages"),
                               HasSubstr("No matching distribution found for numpy==9.9.9")));
  // Both runs share the recorder, so a single "ran" proves that the good job's script ran and the
  // bad job's did not.
  EXPECT_EQ(Printed("stdout"), "ran\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(LocalBackendTest, MissingInterpreterIsAClearErrorAndNothingIsCreated) {
  LocalBackend backend({root_});
  core::JobContext context{"jtest", core::Job{Script("print(1)\n"), {}, "3.99"},
                           "token", &events_};
  // Prepare refuses before there is a provider that could make a directory, so the root stays
  // empty.
  auto nodes = backend.Prepare(context);
  EXPECT_EQ(nodes.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(nodes.status().message(), HasSubstr("python3.99 is not installed"));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(LocalBackendTest, CheckFindsTheInterpreterAndAWorkingVenvAndLeavesNothing) {
  LocalBackend backend({root_});
  core::CheckResults found = backend.Check(core::Job{"", {}, version_});
  // Fatal, because the lines below index both results.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(core::AllPassed(found)) << found[0].detail << " / " << found[1].detail;
  EXPECT_THAT(found[0].detail, HasSubstr("Python " + version_));
  EXPECT_THAT(Leftovers(), IsEmpty());

  core::CheckResults missing = backend.Check(core::Job{"", {}, "3.99"});
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_FALSE(missing[0].passed);
  EXPECT_THAT(missing[0].detail, HasSubstr("python3.99 is not on the daemon's PATH"));
  EXPECT_THAT(missing[0].fix, HasSubstr("install Python 3.99"));
  // Without an interpreter no venv is tried, and the second result counts as failed, not as passed
  // or absent.
  EXPECT_FALSE(missing[1].passed);
}

TEST_F(LocalBackendTest, CancellingARunningScriptStopsItAndRemovesTheDirectory) {
  const std::string marker = dir_->File("started");
  core::Job job{Script("import time, pathlib\n"
                       "pathlib.Path(r'''" + marker + "''').touch()\n"
                       "time.sleep(60)\n"),
                {},
                version_};
  CancelToken cancel;
  std::thread canceller([&] {
    // Waits for the script to be really running, at most 3000 times 10 ms, or 30 seconds. It then
    // cancels in either case, so a script that never starts cannot leave the test hanging.
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.Cancel(absl::CancelledError("cancelled by the test"));
  });
  core::JobResult result = Run(job, &cancel);
  canceller.join();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled) << result.status;
  // The marker shows that the script had started, yet a cancelled job does not count as having run
  // it: there is no exit status to report.
  EXPECT_FALSE(result.script_ran);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet), waiting
// up to `limit` for it.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    // The line reads like "123 (sleep) Z 1 ...". The name may itself contain parentheses, so the
    // state is looked for after the last one. A zombie still answers kill with signal 0, hence the
    // second test; where /proc is absent, only kill decides.
    const size_t comm_end = text.rfind(')');
    if (::kill(pid, 0) != 0 || (comm_end != std::string::npos &&
                                text.compare(comm_end, 3, ") Z") == 0)) {
      return true;
    }
    // Checked after the probe, so a process that is already gone counts even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What a script starts in the background dies with the job, however the job
// ends: a chatty child that keeps the output pipes open and a child that
// moved to a process group of its own.
TEST_F(LocalBackendTest, BackgroundProcessesOfTheScriptDieWithTheJob) {
  const std::string pid_file = dir_->File("pids");
  const std::string started = dir_->File("started");
  // The script writes both pids before it touches the marker, so once the stopper sees the marker,
  // the pid file is complete. Both files lie outside the job directory and survive its removal.
  const std::string script_head =
      "import os, subprocess, sys, time, pathlib\n"
      "chatty = subprocess.Popen(['sh', '-c', "
      "'while :; do echo tick >&2; sleep 0.02; done'])\n"
      "apart = subprocess.Popen(['sleep', '300'], preexec_fn=os.setpgrp)\n"
      "pathlib.Path(r'''" + pid_file + "''').write_text("
      "'%d %d' % (chatty.pid, apart.pid))\n"
      "pathlib.Path(r'''" + started + "''').touch()\n";
  struct Case {
    std::string name;
    std::string ending;
    std::optional<absl::Status> stop;  // how the job is stopped, if it is
    absl::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"script ends", "print('bye')\n", std::nullopt, absl::StatusCode::kOk},
      {"cancelled", "time.sleep(300)\n",
       absl::CancelledError("cancelled by the test"),
       absl::StatusCode::kCancelled},
      // The daemon's watchdog stops a job past its time limit this way.
      {"time limit", "time.sleep(300)\n",
       absl::DeadlineExceededError("the job exceeded its time limit"),
       absl::StatusCode::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would make the stopper cancel before this script is up and
    // hand the old pids to the checks below.
    std::filesystem::remove(pid_file);
    std::filesystem::remove(started);
    CancelToken cancel;
    std::thread stopper([&] {
      // The case that ends by itself needs no stopping; the thread returns at once and can still
      // be joined.
      if (!c.stop.has_value()) return;
      for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cancel.Cancel(*c.stop);
    });
    const auto start = std::chrono::steady_clock::now();
    core::JobResult result =
        Run(core::Job{Script(script_head + c.ending), {}, version_}, &cancel);
    stopper.join();
    // Far below the 300 seconds the sleeps last, so the test fails if the runner waits for a child
    // that still holds the output pipes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    if (c.code == absl::StatusCode::kOk) {
      EXPECT_EQ(result.exit, ExitStatus::Code(0)) << Printed("stderr");
    }
    EXPECT_THAT(Leftovers(), IsEmpty());

    std::ifstream pids_in(pid_file);
    pid_t chatty = 0, apart = 0;
    ASSERT_TRUE(pids_in >> chatty >> apart);
    for (pid_t pid : {chatty, apart}) {
      // A killed process may take a moment to disappear, so each gets up to five seconds.
      EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(5))) << pid;
      ::kill(pid, SIGKILL);  // never outlive a failed test
    }
  }
}

TEST(LocalSetupCommandTest, MakesAVenvAndInstallsEachPinWithItsPip) {
  core::EC2Node node;
  node.work_dir = "/tmp/tavrin-job-x/";
  // The apostrophe in "job's" is written as '\'' : close the quote, add an escaped one, open it
  // again. Without pins there is one step and pip is left out; the next case shows that a pin
  // brings it back.
  EXPECT_EQ(LocalSetupCommand(core::Job{"a.py", {}, "3.11"}, node),
            "echo 'tavrin set-up step 1 of 1: make the job'\\''s virtual environment'\n"
            "python3.11 -m venv --without-pip /tmp/tavrin-job-x/venv");
  EXPECT_EQ(LocalSetupCommand(core::Job{"a.py", {{"numpy", "1.26.4"}}, "3.11"}, node),
            "echo 'tavrin set-up step 1 of 2: make the job'\\''s virtual environment'\n"
            "python3.11 -m venv /tmp/tavrin-job-x/venv\n"
            "echo 'tavrin set-up step 2 of 2: install numpy 1.26.4'\n"
            "/tmp/tavrin-job-x/venv/bin/python -m pip install "
            "--disable-pip-version-check --no-input numpy==1.26.4");
}

TEST(LocalBackendLeftoverTest, OnlyEverRemovesItsOwnJobDirectories) {
  LocalBackend backend({});
  // Each half of the name check is tried alone: "/etc" is absolute but has the wrong name, and the
  // next path has the right name but is relative.
  EXPECT_FALSE(backend.DestroyLeftover({"j", "/etc", ""}).ok());
  EXPECT_FALSE(backend.DestroyNodes({"relative/tavrin-job-x"}).ok());
  auto none = backend.DestroyLeftover({"j", "", "token"});
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace
}  // namespace tavrin::local
