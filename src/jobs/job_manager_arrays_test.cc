/*
 * Runs job arrays through a JobManager built on the fixture's fake back end and ledger, and
 * compares three accounts of each run: what the array's callbacks reported, what the back end was
 * asked to do, and what the ledger holds. Each test sets options_ before it calls Manager(), which
 * passes them to the constructor. Tests that need tasks to overlap hold them inside the back end
 * or the script, check the state while they are held, then release or cancel them. ArrayWatch
 * collects the callbacks, and its Wait gives the point after which its fields can be read without
 * its lock.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/jobs/job_manager_fixture.h"

namespace tavrin::jobs {
namespace {

using ::tavrin::testing::FakeProvider;
using ::tavrin::testing::FakeRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What an array told its options, and a wait for its end.
struct ArrayWatch {
  // Guards the fields down to outcome: tasks start and end on other threads while the test polls.
  // Code that reads them while tasks may still report must take it, as started_count does.
  std::mutex mu;
  std::string id;
  // Indexed by task index: the tests take task_ids[i] to be the job id of task i.
  std::vector<std::string> task_ids;
  std::vector<int> started;
  // In the order the tasks ended, which need not be index order, so a reader must look at the
  // index in each pair.
  std::vector<std::pair<int, LaunchOutcome>> ended;
  ArrayOutcome outcome;
  // A Notification may be notified once only, so one watch serves one array.
  absl::Notification done;

  // The callbacks capture this, so the watch has to stay alive until on_done has run. The tests
  // call Wait for that before the watch goes out of scope.
  ArrayOptions Options() {
    ArrayOptions options;
    options.on_accepted = [this](const std::string& array, const std::vector<std::string>& tasks,
                                 const std::vector<std::string>&) {
      std::lock_guard<std::mutex> lock(mu);
      id = array;
      task_ids = tasks;
    };
    options.on_task_started = [this](int index) {
      std::lock_guard<std::mutex> lock(mu);
      started.push_back(index);
    };
    options.on_task_done = [this](int index, const LaunchOutcome& o) {
      std::lock_guard<std::mutex> lock(mu);
      ended.emplace_back(index, o);
    };
    options.on_done = [this](const ArrayOutcome& o) {
      {
        std::lock_guard<std::mutex> lock(mu);
        outcome = o;
      }
      // Comes after outcome is stored and the lock is released, so a thread that returns from Wait
      // sees the final outcome.
      done.Notify();
    };
    return options;
  }
  // Polled by Require while tasks are still starting, hence the lock.
  size_t started_count() {
    std::lock_guard<std::mutex> lock(mu);
    return started.size();
  }
  // Returns false after 30 seconds, so an array that does not end fails an assertion instead of
  // hanging the test.
  bool Wait() { return done.WaitForNotificationWithTimeout(absl::Seconds(30)); }
};

// Each task's job as the back end was given it, by job id.
struct SeenJobs {
  // With more than one slot, two tasks can be configured at the same time and both write to the
  // maps.
  std::mutex mu;
  std::map<std::string, core::Job> jobs;
  std::map<std::string, std::string> scripts;  // what the script file held then

  // Reads the script while the task is being set up, because the array's copy is gone once the
  // array has ended. A file that cannot be opened gives an empty text, which then fails the
  // comparison with the submitted script.
  void Keep(const core::JobContext& context) {
    std::ifstream in(context.job.script);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::lock_guard<std::mutex> lock(mu);
    jobs[context.job_id] = context.job;
    scripts[context.job_id] = text;
  }
};

// Gives each task an empty argument list of its own. Zero makes an array without tasks, for a
// caller that fills task_arguments itself; a negative count would turn into a huge size_t.
ArraySpec Spec(const core::Job& job, int tasks) {
  ArraySpec spec;
  spec.job = job;
  spec.task_arguments.resize(static_cast<size_t>(tasks));
  return spec;
}

// The order in which the back end prepared the jobs.
std::vector<std::string> Prepared(const tavrin::testing::FakeBackend& backend) {
  std::vector<std::string> ids;
  for (const std::string& call : backend.log.calls()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "Prepare:" has 8 characters, so "Prepare:j1" yields "j1".
    if (call.rfind("Prepare:", 0) == 0) ids.push_back(call.substr(8));
  }
  return ids;
}

// Holds every task until the script on disk has been rewritten, so a task that read the submitted
// path instead of the array's copy would see the changed text. Task 1 exits with 3 while tasks 0
// and 2 succeed, which shows that one failed task makes the whole array failed without stopping
// the others.
TEST_F(JobManagerTest, EachTaskRunsOnceWithItsIndexArgumentsAndDownloadsFromInputsReadOnce) {
  SeenJobs seen;
  absl::Notification edited;
  backend_.configure = [&](FakeProvider&, FakeRunner& runner, const core::JobContext& context) {
    // The first task waits until the script has been changed on disk.
    edited.WaitForNotification();
    seen.Keep(context);
    // Setting this by task index rather than by call order keeps the failure on task 1 even though
    // two tasks are configured side by side. at() throws if the variable is missing.
    if (context.job.environment.at("TAVRIN_TASK_INDEX") == "1") {
      runner.script_stdout = "one\ntwo\nlast words\n";
      runner.script_result = ExitStatus::Code(3);
    }
  };
  // Two slots for three tasks: one task has to wait for another to end.
  options_.max_jobs = 2;
  auto manager = Manager();
  ArraySpec spec = Spec(job_, 0);
  spec.job.arguments = {"--lr"};
  spec.job.downloads = {"out"};
  spec.job.download_to = dir_->File("results");
  spec.job.environment = {{"SEED_BASE", "7"}};
  spec.task_arguments = {{"0.1"}, {"0.2", "x y"}, {"0.3"}};
  ArrayWatch watch;
  absl::StatusOr<std::string> id = manager->SubmitArray(spec, watch.Options());
  ASSERT_TRUE(id.ok()) << id.status();
  // Read without the lock: the id must already have been reported by the time SubmitArray returns.
  EXPECT_EQ(watch.id, *id);
  ASSERT_EQ(watch.task_ids.size(), 3u);
  // No task can have ended yet, as all of them wait for edited, so this does not depend on timing.
  EXPECT_TRUE(manager->IsRunning(*id));
  // The temporary stream is closed at the end of this statement, so the new text is on disk before
  // the tasks are let go.
  std::ofstream(script_) << "print('changed')\n";
  edited.Notify();
  ASSERT_TRUE(watch.Wait());

  EXPECT_EQ(watch.outcome.array_id, *id);
  EXPECT_EQ(watch.outcome.state, core::JobState::kFailed);
  EXPECT_EQ(watch.outcome.tasks,
            (std::map<core::JobState, int>{{core::JobState::kSucceeded, 2},
                                           {core::JobState::kFailed, 1}}));
  EXPECT_EQ(watch.ended.size(), 3u);
  EXPECT_EQ(watch.started.size(), 3u);
  // Compared without regard to order, since two tasks can be prepared at once.
  EXPECT_THAT(Prepared(backend_), ::testing::UnorderedElementsAreArray(watch.task_ids));
  const std::vector<std::vector<std::string>> arguments = {
      {"--lr", "0.1"}, {"--lr", "0.2", "x y"}, {"--lr", "0.3"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const core::Job& task = seen.jobs.at(watch.task_ids[static_cast<size_t>(i)]);
    EXPECT_EQ(task.arguments, arguments[static_cast<size_t>(i)]);
    // Comparing the whole map also catches a variable that should not be there. The job's own
    // SEED_BASE has to survive beside the three the array adds.
    EXPECT_EQ(task.environment,
              (std::map<std::string, std::string>{{"SEED_BASE", "7"},
                                                  {"TAVRIN_ARRAY_ID", *id},
                                                  {"TAVRIN_TASK_COUNT", "3"},
                                                  {"TAVRIN_TASK_INDEX", std::to_string(i)}}));
    // Each task gets a directory of its own, results/<array id>/<index>, so tasks that download
    // the same "out" do not overwrite each other.
    EXPECT_EQ(task.download_to, dir_->File("results") + "/" + *id + "/" + std::to_string(i));
    // What a back end is told of the task's place in the array.
    ASSERT_TRUE(task.array_task.has_value());
    EXPECT_EQ(task.array_task->array_id, *id);
    EXPECT_EQ(task.array_task->index, i);
    EXPECT_EQ(task.array_task->count, 3);
    // The script as it was submitted, from the array's copy.
    EXPECT_EQ(seen.scripts.at(watch.task_ids[static_cast<size_t>(i)]), "print(1)\n");
    EXPECT_NE(task.script, script_);
  }
  // The failed task's outcome says how it ended.
  for (const auto& [index, outcome] : watch.ended) {
    EXPECT_EQ(outcome.job_id, watch.task_ids[static_cast<size_t>(index)]);
    EXPECT_EQ(outcome.state, index == 1 ? core::JobState::kFailed : core::JobState::kSucceeded);
  }

  absl::StatusOr<core::ArrayRecord> array = ledger_->GetArray(*id);
  ASSERT_TRUE(array.ok()) << array.status();
  EXPECT_EQ(array->state, core::JobState::kFailed);
  EXPECT_GT(array->finished_ms, 0);
  EXPECT_EQ(array->task_count, 3);
  // The ledger counts by the state's name, where the outcome above counts by enum value; both must
  // come to one failed and two succeeded.
  EXPECT_EQ(array->task_states,
            (std::map<std::string, int64_t>{{"failed", 1}, {"succeeded", 2}}));
  EXPECT_EQ(*ledger_->TaskJobId(*id, 2), watch.task_ids[2]);
  EXPECT_EQ(ledger_->Get(watch.task_ids[1])->exit_code, 3);
  EXPECT_FALSE(manager->IsRunning(*id));
  // The copy of the inputs goes with the array.
  EXPECT_FALSE(std::filesystem::exists(dir_->File("arrays/" + *id)));
}

// Fills three slots with two tasks of a capped array, one of an uncapped array and none of a later
// single job. After the release it checks that the limits held and that the single job did not
// have to wait for either array to finish.
TEST_F(JobManagerTest, TasksShareTheSlotsWithLaterJobsAndKeepToTheirMaxParallel) {
  // Every job waits in its script until the test lets them all go.
  absl::Notification go;
  std::atomic<int> running{0};
  // The highest value that running reached.
  std::atomic<int> most{0};
  backend_.configure = [&](FakeProvider&, FakeRunner& runner, const core::JobContext&) {
    runner.on_call = [&](const std::string& op, core::Console&) {
      if (op != "Script") return;
      const int now = ++running;
      // Raises most to now unless another thread has stored a higher value; a failed exchange
      // reloads seen. If threads with 2 and 3 race from 1 and 3 is stored first, the other one
      // sees 3 and stops.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      go.WaitForNotificationWithTimeout(absl::Seconds(30));
      // Keeps released jobs overlapping for a moment, so that starting too many at once would show
      // in most.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
    };
  };
  options_.max_jobs = 3;
  auto manager = Manager();
  // Capped at 2: the third slot stays free for the job that comes after.
  ArraySpec capped = Spec(job_, 6);
  capped.max_parallel = 2;
  ArrayWatch first;
  ASSERT_TRUE(manager->SubmitArray(capped, first.Options()).ok());
  // Uncapped: it takes the last slot.
  ArrayWatch second;
  ASSERT_TRUE(manager->SubmitArray(Spec(job_, 6), second.Options()).ok());
  // Launch returns when the job has ended, so it needs a thread of its own while the test goes on.
  auto single = std::async(std::launch::async, [&] { return manager->Launch(job_, {}); });
  Require([&] { return running.load() == 3; }, "three jobs running");
  EXPECT_EQ(first.started_count(), 2u);
  EXPECT_EQ(second.started_count(), 1u);
  go.Notify();
  ASSERT_TRUE(first.Wait());
  ASSERT_TRUE(second.Wait());
  ASSERT_TRUE(single.get().ok());
  // Exactly 3: the slots were all used and at no time exceeded.
  EXPECT_EQ(most.load(), 3);

  // The job that came after both arrays started as soon as slots came
  // free (as the group running the fewest, behind only an array whose
  // oldest task came first and ran as few), not after either array.
  const std::vector<std::string> order = Prepared(backend_);
  // Two arrays of six tasks and the single job.
  ASSERT_EQ(order.size(), 13u);
  // An id that is missing gives the distance to the end, 13, which fails the upper bound below.
  const auto at = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  absl::StatusOr<std::vector<core::JobRecord>> singles = ledger_->List();
  std::string single_id;
  for (const core::JobRecord& r : *singles) {
    // Tasks carry the id of their array, so the one record without it is the single job.
    if (r.array_id.empty()) single_id = r.id;
  }
  // Positions 0 to 2 belong to the tasks that were running before the release; 3 to 5 are the next
  // three starts.
  EXPECT_GE(at(single_id), 3);
  EXPECT_LT(at(single_id), 6);
}

TEST_F(JobManagerTest, CancellingAnArrayEndsItsWaitingTasksAtOnceAndStopsItsRunningOnes) {
  BlockInScript();
  // Tasks 0 and 1 take the slots, and tasks 2 to 4 wait.
  options_.max_jobs = 2;
  auto manager = Manager();
  ArrayWatch watch;
  absl::StatusOr<std::string> id = manager->SubmitArray(Spec(job_, 5), watch.Options());
  ASSERT_TRUE(id.ok()) << id.status();
  Require([&] { return watch.started_count() == 2; }, "two tasks running");
  int cancelled = 0;
  absl::StatusOr<CancelOutcome> outcome = manager->CancelArray(*id, &cancelled);
  ASSERT_TRUE(outcome.ok()) << outcome.status();
  EXPECT_EQ(*outcome, CancelOutcome::kWasRunning);
  // Counts both kinds: two running and three waiting.
  EXPECT_EQ(cancelled, 5);
  // The waiting ones ended before the cancel returned, nothing launched.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(ledger_->Get(watch.task_ids[i])->state, core::JobState::kCancelled) << i;
  }
  ASSERT_TRUE(watch.Wait());
  EXPECT_EQ(watch.outcome.state, core::JobState::kCancelled);
  EXPECT_EQ(watch.outcome.tasks, (std::map<core::JobState, int>{{core::JobState::kCancelled, 5}}));
  // The three waiting tasks did not reach the back end.
  EXPECT_EQ(Prepared(backend_).size(), 2u);
  EXPECT_EQ(ledger_->GetArray(*id)->state, core::JobState::kCancelled);
  for (const std::string& task : watch.task_ids) {
    EXPECT_NE(ledger_->Get(task)->instance_state, core::NodeState::kRunning);
  }
  EXPECT_EQ(*manager->CancelArray(*id, &cancelled), CancelOutcome::kAlreadyEnded);
  // The second cancel has to overwrite the 5 left by the first.
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(manager->CancelArray("anothing", nullptr).status().code(),
            absl::StatusCode::kNotFound);
}

// Each case spoils one thing in a valid three-task array, so the refusal can be put down to that
// change. The checks after the loop show that no refused array left a record, a back end call or
// copied inputs.
TEST_F(JobManagerTest, BadArraysAreRefusedBeforeAnythingIsRecordedOrCopied) {
  options_.max_queued = 4;
  auto manager = Manager();
  struct Case {
    const char* name;
    std::function<void(ArraySpec&)> change;
    absl::StatusCode code;
    const char* says;
  };
  // The explicit length of 3 keeps the zero byte inside "a\0b". In the last case five tasks meet a
  // queue limit of 4, and the array is refused whole instead of four tasks being let in.
  const Case cases[] = {
      {"no tasks", [](ArraySpec& s) { s.task_arguments.clear(); },
       absl::StatusCode::kInvalidArgument, "1 to 10000 tasks"},
      {"too many", [](ArraySpec& s) { s.task_arguments.resize(kMaxArrayTasks + 1); },
       absl::StatusCode::kInvalidArgument, "not 10001"},
      {"negative cap", [](ArraySpec& s) { s.max_parallel = -1; },
       absl::StatusCode::kInvalidArgument, "--max-parallel"},
      {"a bad argument", [](ArraySpec& s) { s.task_arguments[1] = {std::string("a\0b", 3)}; },
       absl::StatusCode::kInvalidArgument, "task 1"},
      {"a task variable set", [](ArraySpec& s) { s.job.environment["TAVRIN_TASK_INDEX"] = "9"; },
       absl::StatusCode::kInvalidArgument, "set by tavrin"},
      {"a bad job", [](ArraySpec& s) { s.job.python_dependencies = {{"numpy", "1;reboot"}}; },
       absl::StatusCode::kInvalidArgument, ""},
      {"a bad time limit", [](ArraySpec& s) { s.max_duration_seconds = -1; },
       absl::StatusCode::kInvalidArgument, "time limit"},
      {"more than the queue takes", [](ArraySpec& s) { s.task_arguments.resize(5); },
       absl::StatusCode::kResourceExhausted, "room for 4 more, not for all 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArraySpec spec = Spec(job_, 3);
    c.change(spec);
    absl::StatusOr<std::string> id = manager->SubmitArray(spec, {});
    EXPECT_EQ(id.status().code(), c.code) << id.status();
    // An empty text is found in every message, so that case checks the status code alone.
    EXPECT_THAT(id.status().message(), HasSubstr(c.says));
  }
  int64_t total = 0;
  EXPECT_THAT(*ledger_->ListEntries(0, {}, &total), IsEmpty());
  EXPECT_THAT(*ledger_->List(), IsEmpty());
  EXPECT_TRUE(backend_.log.calls().empty());
  std::error_code ec;
  // If the directory was not created, is_empty sets ec and returns false; that also proves nothing
  // was copied.
  EXPECT_TRUE(std::filesystem::is_empty(dir_->File("arrays"), ec) || ec);
}

// A daemon that stopped mid-array: at the next start its tasks are jobs
// like any (interrupted, nodes settled) and the array says it was
// interrupted.
TEST_F(JobManagerTest, AnArrayLeftUnfinishedIsInterruptedAtTheNextStart) {
  // The rows are written straight to the ledger before a manager exists, as an earlier process
  // would have left them.
  core::ArrayRecord array;
  array.id = "aleftover01";
  array.state = core::JobState::kRunning;
  array.task_count = 2;
  array.created_ms = 1;
  std::vector<core::JobRecord> tasks(2);
  for (int i = 0; i < 2; ++i) {
    tasks[static_cast<size_t>(i)].id = "jleft" + std::to_string(i);
    tasks[static_cast<size_t>(i)].array_id = array.id;
    tasks[static_cast<size_t>(i)].task_index = i;
    tasks[static_cast<size_t>(i)].created_ms = 1;
  }
  // Only task 0 is given an end. It must keep its success, while task 1 and the array become
  // interrupted.
  tasks[0].state = core::JobState::kSucceeded;
  tasks[0].finished_ms = 2;
  ASSERT_TRUE(ledger_->CreateArray(array, tasks).ok());
  // Stands for the array's copied inputs, which the reconcile has to remove.
  std::filesystem::create_directories(dir_->File("arrays/aleftover01/work"));
  auto manager = Manager();
  (void)manager->Reconcile(UntrackedNodes::kReport);
  EXPECT_EQ(ledger_->GetArray(array.id)->state, core::JobState::kInterrupted);
  EXPECT_EQ(ledger_->Get("jleft0")->state, core::JobState::kSucceeded);
  EXPECT_EQ(ledger_->Get("jleft1")->state, core::JobState::kInterrupted);
  EXPECT_FALSE(std::filesystem::exists(dir_->File("arrays/aleftover01")));
}

}  // namespace
}  // namespace tavrin::jobs
