// Job arrays end to end, through the real client and daemon on both back
// ends: each task runs once with its index, count and words; a failed task
// is reported and the others' results kept; cancelling ends every task and
// node; a job submitted after an array shares the slots with it.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/daemon.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/process.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;
using testing::Daemon;

// Each task appends one JSON line to $RUNS (both back ends run their nodes'
// scripts on this machine) and writes out/task-INDEX.json for its download
// (named by index: the EC2 stand-in's nodes share one work directory).
constexpr char kReporter[] = R"py(import json, os, sys, time
line = {'index': os.environ.get('TAVRIN_TASK_INDEX'),
        'count': os.environ.get('TAVRIN_TASK_COUNT'),
        'array': os.environ.get('TAVRIN_ARRAY_ID'),
        'argv': sys.argv[1:], 'pid': os.getpid(), 'at': time.time()}
with open(os.environ['RUNS'], 'a') as f:
    f.write(json.dumps(line) + '\n')
os.makedirs('out', exist_ok=True)
with open('out/task-%s.json' % line['index'], 'w') as f:
    json.dump(line, f)
print('task', line['index'], 'says hello')
if line['index'] is not None and line['index'] == os.environ.get('FAIL_INDEX'):
    print('boom: the last words of a failing task')
    sys.exit(3)
time.sleep(float(os.environ.get('SLEEP', '0')))
)py";

// Each test runs one reporter script through the real client and judges the outcome by the lines
// the tasks append to a shared file. SetUp writes that script, and the tests then loop over the
// back ends, giving each run a fresh RunsFile path that is passed to the tasks as RUNS. A run goes
// to its end through Run or stays in the background through StartRun, and Runs reads back what was
// really executed, process ids included. ExpectNodesGone uses those ids, so the lines have to be
// written before anything is cancelled.
class ArrayTest : public testing::BothBackEndsTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, because the next line already uses stack_.
    BothBackEndsTest::SetUp();
    script_ = stack_->WriteScript("task.py", kReporter);
  }

  // A fresh file for the tasks' lines.
  std::string RunsFile(const std::string& name) {
    // The tasks open this file in append mode, so lines left by an earlier run would be counted as
    // tasks of this one. Two runs in one test need different names, hence the "-map" and
    // "-detached" endings below.
    const std::string path = absl::StrCat(stack_->work(), "/", name, ".runs");
    std::filesystem::remove(path);
    return path;
  }

  // The lines the tasks wrote.
  static std::vector<json> Runs(const std::string& path) {
    // The lines come back in the order the tasks wrote them, not by index, so callers collect or
    // sort them themselves. Until the first task has written, the result is empty, which lets
    // WaitUntil poll the count.
    std::vector<json> runs;
    std::istringstream in(testing::ReadFileOrEmpty(path));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) runs.push_back(json::parse(line));
    }
    return runs;
  }

  // `tavrin run` in the background, its output in `log`.
  std::unique_ptr<testing::BackgroundProcess> StartRun(Daemon& daemon,
                                                       std::vector<std::string> args,
                                                       const std::string& log) {
    testing::BackgroundOptions options;
    // The socket picks the back end's daemon and stands before the subcommand; the caller's
    // arguments follow the run options, starting with the script.
    options.argv = {testing::BinaryDir() + "/tavrin", "--socket", daemon.socket(), "run",
                    "--python", "3.11"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.log_path = log;
    auto client = testing::BackgroundProcess::Start(options);
    // A helper that returns a value cannot use ASSERT_TRUE, so the failure is recorded here and
    // callers must check for null before they use the client.
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }

  // Runs any client command against the given daemon and waits for it to end, with the subcommand
  // as the first of args. A non-zero exit is still an ok status, so callers check exit_code
  // separately.
  absl::StatusOr<SubprocessResult> Client(Daemon& daemon, std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", daemon.socket()});
    return testing::RunClient(args);
  }

  // Every task's node is gone: a local task's script has ended; an EC2
  // task's instance is terminated. (The stand-in's instances share one
  // sshd, so terminating one cannot end its processes as EC2 would; they
  // are ended here once their instances are gone.)
  void ExpectNodesGone(const std::string& backend, const std::string& runs) {
    if (backend == "aws") {
      EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
      // The check above is what the test is about; this only stops scripts that would otherwise
      // sleep on for up to 300 seconds.
      for (const json& line : Runs(runs)) ::kill(line["pid"].get<pid_t>(), SIGKILL);
      return;
    }
    for (const json& line : Runs(runs)) {
      // Signal 0 delivers nothing and only asks whether the process exists: kill returns 0 while
      // it does and -1 once it is gone. There is no waiting here, so call this only after the
      // tasks have been reported as ended.
      EXPECT_NE(::kill(line["pid"].get<pid_t>(), 0), 0) << "task " << line["index"];
    }
  }

  std::string script_;
};

TEST_F(ArrayTest, EveryTaskRunsOnceWithItsIndexCountAndWords) {
  // Only three of these five lines are tasks: the comment and the blank line take no index, so the
  // line with 0.2 is index 1 although it is the fourth line. Quotes group words and a backslash
  // keeps an inner quote, but $HOME must arrive unexpanded.
  const std::string map = stack_->WriteScript(
      "sweep.txt",
      "# lr and name\n"
      "--lr 0.1 --name 'first run'\n"
      "\n"
      "--lr 0.2 --name \"second \\\"quoted\\\" run\"\n"
      "--lr 0.3 --name $HOME\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const std::string runs = RunsFile(name);
    const std::string results = absl::StrCat(stack_->work(), "/results-", name);
    // Words after the bare "--" belong to the script, so every task should see exactly "fixed" as
    // its argv.
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script_, "--array", "5", "-e", "RUNS=" + runs, "--download", "out",
                      "--download-to", results, "--", "fixed"});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    std::vector<json> lines = Runs(runs);
    ASSERT_EQ(lines.size(), 5u) << testing::ReadFileOrEmpty(runs);
    std::set<std::string> indices;
    const std::string array = lines[0]["array"];
    for (const json& line : lines) {
      indices.insert(line["index"].get<std::string>());
      // The count and the index come from environment variables, so they are compared as strings
      // here, while the job list below gives taskIndex as a number.
      EXPECT_EQ(line["count"], "5");
      EXPECT_EQ(line["array"], array);
      EXPECT_EQ(line["argv"], json::array({"fixed"}));
      // Each task's results in a folder of its own.
      const std::string index = line["index"];
      // Task 3, for example, is looked for in ARRAY/3/out/task-3.json under the results folder. A
      // missing file fails the test too, since empty text is not valid JSON.
      EXPECT_EQ(json::parse(testing::ReadFileOrEmpty(absl::StrCat(
                    results, "/", array, "/", index, "/out/task-", index, ".json")))["index"],
                index);
    }
    // Five lines with five different indices mean that each task ran exactly once; a task run
    // twice would add a line or leave an index out.
    EXPECT_THAT(indices, UnorderedElementsAre("0", "1", "2", "3", "4"));
    EXPECT_THAT(ran->stderr_data, HasSubstr("0 queued · 0 running · 5 succeeded · 0 failed"));

    // One row for the array; its tasks by index; a task's own log.
    absl::StatusOr<SubprocessResult> listed = Client(*daemon, {"jobs"});
    ASSERT_TRUE(listed.ok());
    EXPECT_THAT(listed->stdout_data, AllOf(HasSubstr(array), HasSubstr("array of 5"),
                                           HasSubstr("5 succeeded")));
    absl::StatusOr<SubprocessResult> tasks = Client(*daemon, {"jobs", array, "--json"});
    ASSERT_TRUE(tasks.ok());
    json rows = json::parse(tasks->stdout_data);
    ASSERT_EQ(rows.size(), 5u);
    // Tasks may finish in any order, but the rows have to be sorted by index.
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["taskIndex"], i);
      EXPECT_EQ(rows[i]["state"], "succeeded");
    }
    absl::StatusOr<SubprocessResult> log = Client(*daemon, {"logs", array + "/3"});
    ASSERT_TRUE(log.ok());
    // The whole output is compared, so a line from another task or from tavrin itself would fail
    // here.
    EXPECT_EQ(log->stdout_data, "task 3 says hello\n");
    absl::StatusOr<SubprocessResult> whole = Client(*daemon, {"logs", array});
    ASSERT_TRUE(whole.ok());
    // An array has no single log, so asking for one is an error whose message shows the
    // ARRAY/INDEX form to use instead.
    EXPECT_NE(whole->status.exit_code, 0);
    EXPECT_THAT(whole->stderr_data, HasSubstr(array + "/INDEX"));

    // One task per line of a map file, its words after the fixed ones.
    const std::string mapped_runs = RunsFile(name + "-map");
    // No --array is given: the number of tasks comes from the map file.
    ran = Run(*daemon, {script_, "--map-over", map, "-e", "RUNS=" + mapped_runs, "--", "fixed"});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    std::map<std::string, json> argv;
    // Keyed by index because the order in which the tasks write is not fixed.
    for (const json& line : Runs(mapped_runs)) argv[line["index"]] = line["argv"];
    EXPECT_EQ(argv, (std::map<std::string, json>{
                        {"0", json::array({"fixed", "--lr", "0.1", "--name", "first run"})},
                        {"1", json::array({"fixed", "--lr", "0.2", "--name",
                                           "second \"quoted\" run"})},
                        {"2", json::array({"fixed", "--lr", "0.3", "--name", "$HOME"})}}));
  }
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

TEST_F(ArrayTest, BadArraysAreRefusedBeforeAnythingIsRecorded) {
  const std::string empty = stack_->WriteScript("empty.txt", "# nothing to do\n\n");
  const std::string unclosed = stack_->WriteScript("unclosed.txt", "--a 1\n--name 'x\n");
  // The --array values lie just outside the range 1 to 10000, and --follow 2 is one past the last
  // index of a two-task array. Giving both --array and a map file without tasks has to be reported
  // as the conflict.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--array", "0"}, "--array: give a number of tasks from 1 to 10000"},
      {{"--array", "10001"}, "--array: give a number of tasks from 1 to 10000"},
      {{"--map-over", empty}, "has no tasks"},
      {{"--map-over", unclosed}, "unclosed.txt, line 2"},
      {{"--array", "2", "--map-over", empty}, "not both"},
      {{"--max-parallel", "2"}, "are for arrays"},
      {{"--array", "2", "--follow", "2"}, "--follow: give a task from 0 to 1"},
      // Refused by the daemon.
      {{"--array", "2", "-e", "TAVRIN_TASK_INDEX=1"}, "set by tavrin for each task"},
  };
  auto [name, daemon] = BackEnds()[0];
  SCOPED_TRACE(name);
  for (const Case& c : cases) {
    std::vector<std::string> args = {script_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    absl::StatusOr<SubprocessResult> ran = Run(*daemon, args);
    ASSERT_TRUE(ran.ok()) << ran.status();
    // 125 marks a failure of tavrin itself, as opposed to an exit code of the script.
    EXPECT_EQ(ran->status.exit_code, 125) << c.says;
    EXPECT_THAT(ran->stderr_data, HasSubstr(c.says));
  }
  // No case may have been accepted, so this daemon's job list must still be empty; a job recorded
  // before its refusal would show up here.
  absl::StatusOr<SubprocessResult> listed = Client(*daemon, {"jobs", "--json"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(json::parse(listed->stdout_data), json::array()) << listed->stdout_data;
}

TEST_F(ArrayTest, AFailingTaskIsReportedAndTheOthersKeepTheirResults) {
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const std::string runs = RunsFile(name);
    const std::string results = absl::StrCat(stack_->work(), "/failing-", name);
    // Every task gets FAIL_INDEX=2, but only the one whose own index matches exits with 3. It does
    // so after writing its line and its result file.
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script_, "--array", "4", "-e", "RUNS=" + runs, "-e", "FAIL_INDEX=2",
                      "--download", "out", "--download-to", results});
    ASSERT_TRUE(ran.ok()) << ran.status();
    // The array's exit code is 1 for a failed task, not the task's own 3, which appears only in
    // the message.
    EXPECT_EQ(ran->status.exit_code, 1) << ran->stderr_data;
    EXPECT_THAT(ran->stderr_data,
                AllOf(HasSubstr("task 2 (job "), HasSubstr("failed: exited with code 3"),
                      HasSubstr("boom: the last words of a failing task"),
                      HasSubstr("3 succeeded · 1 failed")));
    std::vector<json> lines = Runs(runs);
    ASSERT_EQ(lines.size(), 4u);
    const std::string array = lines[0]["array"];
    // Index 2 is included: a failed task's output is downloaded as well.
    for (const char* index : {"0", "1", "2", "3"}) {
      EXPECT_TRUE(std::filesystem::exists(
          absl::StrCat(results, "/", array, "/", index, "/out/task-", index, ".json")))
          << index;
    }
  }
}

TEST_F(ArrayTest, CancellingTheArrayEndsEveryTaskAndNode) {
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    // Ctrl-C: every task is cancelled, every node terminated, exit 130.
    const std::string runs = RunsFile(name);
    const std::string log = absl::StrCat(stack_->work(), "/cancel-", name, ".log");
    // Sleeping 300 seconds outlasts the waits below, so a task that ends in time was ended by the
    // cancelling.
    auto client = StartRun(*daemon, {script_, "--array", "3", "-e", "RUNS=" + runs, "-e",
                                     "SLEEP=300"},
                           log);
    ASSERT_NE(client, nullptr);
    // All three tasks must be running before the signal is sent, so that their process ids are
    // known to ExpectNodesGone.
    ASSERT_TRUE(testing::WaitUntil([&] { return Runs(runs).size() == 3; },
                                   std::chrono::seconds(60)))
        << testing::ReadFileOrEmpty(log);
    ASSERT_TRUE(client->Signal(SIGINT).ok());
    std::optional<ExitStatus> ended = client->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << testing::ReadFileOrEmpty(log);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(ended->ShellCode(), 130) << testing::ReadFileOrEmpty(log);
    EXPECT_THAT(testing::ReadFileOrEmpty(log), HasSubstr("cancelling array"));
    ExpectNodesGone(name, runs);

    // Detached: the client returns with the array's id; `tavrin cancel` ends it.
    const std::string detached_runs = RunsFile(name + "-detached");
    absl::StatusOr<SubprocessResult> detached =
        Run(*daemon, {script_, "--array", "2", "--detach", "-e", "RUNS=" + detached_runs, "-e",
                      "SLEEP=300"});
    ASSERT_TRUE(detached.ok());
    ASSERT_EQ(detached->status.exit_code, 0) << detached->stderr_data;
    // The id is printed with surrounding whitespace, which must go before it can be used as an
    // argument.
    const std::string id(absl::StripAsciiWhitespace(detached->stdout_data));
    ASSERT_EQ(id[0], 'a') << detached->stdout_data;
    ASSERT_TRUE(testing::WaitUntil([&] { return Runs(detached_runs).size() == 2; },
                                   std::chrono::seconds(60)));
    absl::StatusOr<SubprocessResult> cancelled = Client(*daemon, {"cancel", id});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_THAT(cancelled->stdout_data, HasSubstr("2 task(s) cancelled"));
    // The states are polled, since the tasks need not have ended when the cancel command returns.
    // A failed listing just means another try.
    ASSERT_TRUE(testing::WaitUntil([&] {
      absl::StatusOr<SubprocessResult> jobs = Client(*daemon, {"jobs", id, "--json"});
      if (!jobs.ok() || jobs->status.exit_code != 0) return false;
      json rows = json::parse(jobs->stdout_data);
      return std::all_of(rows.begin(), rows.end(),
                         [](const json& r) { return r["state"] == "cancelled"; });
    }));
    ExpectNodesGone(name, detached_runs);
  }
}

TEST_F(ArrayTest, AJobSubmittedAfterAnArrayStartsBeforeItsLastTasks) {
  // Both daemons get two slots, so six tasks cannot all start at once and some are still queued
  // when the single job arrives.
  ASSERT_TRUE(stack_->RestartDaemon(SIGTERM, [](testing::DaemonOptions& d) {
                       d.args.insert(d.args.end(), {"--max-jobs", "2"});
                     }).ok());
  RestartLocal([](testing::DaemonOptions& d) {
    d.args.insert(d.args.end(), {"--max-jobs", "2"});
  });
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const std::string runs = RunsFile(name);
    const std::string log = absl::StrCat(stack_->work(), "/fair-", name, ".log");
    auto array = StartRun(*daemon, {script_, "--array", "6", "-e", "RUNS=" + runs, "-e",
                                    "SLEEP=1"},
                          log);
    ASSERT_NE(array, nullptr);
    // Two lines mean that both slots are taken and four tasks are waiting.
    ASSERT_TRUE(testing::WaitUntil([&] { return Runs(runs).size() == 2; },
                                   std::chrono::seconds(60)));
    // The job writes to the array's own file so that its start can be placed among the tasks'. It
    // is told apart by its argument, as the array's tasks have none.
    absl::StatusOr<SubprocessResult> single =
        Run(*daemon, {script_, "-e", "RUNS=" + runs, "--", "single"});
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->status.exit_code, 0) << single->stderr_data;
    std::optional<ExitStatus> ended = array->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->ShellCode(), 0) << testing::ReadFileOrEmpty(log);
    std::vector<json> lines = Runs(runs);
    ASSERT_EQ(lines.size(), 7u);
    // Sorted by the time each script took at its start; both back ends run scripts on this
    // machine, so the times share one clock.
    std::sort(lines.begin(), lines.end(),
              [](const json& a, const json& b) { return a["at"] < b["at"]; });
    const auto single_at = std::find_if(lines.begin(), lines.end(), [](const json& l) {
      return l["argv"] == json::array({"single"});
    });
    ASSERT_NE(single_at, lines.end());
    // At most the two running tasks and the next one came before it.
    EXPECT_LE(single_at - lines.begin(), 3);
  }
}

}  // namespace
}  // namespace tavrin
