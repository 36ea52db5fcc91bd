/*
 * Checks the job ledger through its public calls, each test on a database file in a temporary
 * directory of its own. The tests write jobs, arrays, launches and outcomes, then read them back
 * to see what was kept, what was refused and in what order it is listed. Some also open the same
 * file with a plain SQLite connection, to plant rows the ledger would not write itself or to ask
 * for a query plan. Others close and reopen the ledger to see what lasts beyond one process.
 */
#include "src/core/ledger.h"

#include <sqlite3.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/harness.h"

namespace tavrin::core {
namespace {

// The jobs table as the first release made it, with one job whose node was
// running when that daemon stopped.
constexpr char kFirstReleaseDatabase[] = R"sql(
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  created_ms INTEGER NOT NULL,
  finished_ms INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  phase TEXT NOT NULL DEFAULT '',
  backend TEXT NOT NULL DEFAULT '',
  script TEXT NOT NULL DEFAULT '',
  python_version TEXT NOT NULL DEFAULT '',
  packages_json TEXT NOT NULL DEFAULT '{}',
  max_duration_s INTEGER NOT NULL DEFAULT 0,
  client_token TEXT NOT NULL DEFAULT '',
  instance_id TEXT NOT NULL DEFAULT '',
  instance_state TEXT NOT NULL DEFAULT 'none',
  exit_code INTEGER,
  signal INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  log_path TEXT NOT NULL DEFAULT ''
);
CREATE INDEX jobs_created ON jobs(created_ms);
INSERT INTO jobs (id, created_ms, state, phase, backend, script, python_version,
                  packages_json, client_token, instance_id, instance_state)
VALUES ('jold', 1700000000000, 'running', 'running', 'aws', '/w/train.py',
        '3.10', '{"numpy":"1.26.4"}', 'tavrin-jold-1', 'i-0abc', 'running');
)sql";

// Builds a database with the old table, opens it through the ledger, and checks that the job's old
// fields are kept and the newer ones read as unset. A new job in the upgraded file then uses the
// columns that were added.
TEST(LedgerTest, OpensAnOlderDatabaseKeepingItsJobsAndAddingThePlace) {
  auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-ledger-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->File("jobs.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kFirstReleaseDatabase, nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the ledger opens the file, so that the upgrade meets no other connection.
  sqlite3_close(db);

  for (int open = 0; open < 2; ++open) {  // upgrading twice changes nothing
    SCOPED_TRACE(open);
    // The ledger of the first pass is destroyed at the end of the loop body, so the second pass
    // opens a file that is already upgraded.
    auto ledger = Ledger::Open(path);
    ASSERT_TRUE(ledger.ok()) << ledger.status();
    auto old = (*ledger)->Get("jold");
    ASSERT_TRUE(old.ok()) << old.status();
    EXPECT_EQ(old->instance_id, "i-0abc");
    EXPECT_EQ(old->state, JobState::kRunning);
    EXPECT_EQ(old->instance_state, NodeState::kRunning);
    EXPECT_EQ(old->client_token, "tavrin-jold-1");
    EXPECT_EQ(old->packages, (std::map<std::string, std::string>{{"numpy", "1.26.4"}}));
    // The old table has no columns for these, so they show what the upgrade gives an existing row.
    EXPECT_FALSE(old->place.known());
    EXPECT_TRUE(old->array_id.empty());
    int64_t total = 0;
    // ListEntries finds jobs on their own by array_id='', which NULL would not match, so this also
    // shows that the old row got an empty string. The limit of 0 means no limit.
    EXPECT_EQ((*ledger)->ListEntries(0, {}, &total)->size(), 1u);
    EXPECT_EQ(total, 1);
    // The job's node was running when the old daemon stopped, so a restarted one still has to look
    // into it.
    EXPECT_EQ((*ledger)->NodesToReconcile()->size(), 1u);
    EXPECT_EQ((*ledger)->UnfinishedJobs()->size(), 1u);
  }

  auto ledger = Ledger::Open(path);
  ASSERT_TRUE(ledger.ok());
  JobRecord fresh;
  fresh.id = "jnew";
  fresh.state = JobState::kQueued;
  fresh.created_ms = 1;
  fresh.client_token = "tavrin-jnew-1";
  ASSERT_TRUE((*ledger)->CreateJob(fresh).ok());
  const NodePlace place{"eu-west-1", "https://ec2.eu-west-1.amazonaws.com", "work",
                        R"({"queue":"q"})"};
  // Recording a launch stores the place and moves the node from none to launching. Called without
  // a token, it leaves the job's client_token as it was.
  ASSERT_TRUE((*ledger)->RecordLaunch("jnew", place).ok());
  auto after = (*ledger)->Get("jnew");
  EXPECT_EQ(after->place, place);
  EXPECT_EQ(after->instance_state, NodeState::kLaunching);
  EXPECT_EQ(after->client_token, "tavrin-jnew-1");
  // A later launch try records its own token, which settling goes by.
  ASSERT_TRUE((*ledger)->RecordLaunch("jnew", place, "tavrin-jnew-1-2").ok());
  EXPECT_EQ((*ledger)->Get("jnew")->client_token, "tavrin-jnew-1-2");
  // These are jold, still running, and jnew, still queued.
  EXPECT_EQ((*ledger)->UnfinishedJobs()->size(), 2u);
  // A launch can only be recorded for a job the ledger has.
  EXPECT_EQ((*ledger)->RecordLaunch("jmissing", place).code(),
            absl::StatusCode::kNotFound);
}

// Ends one job with every kind of detail set and one with only an error, then compares the rows
// with the outcomes field by field. The second shows that what an outcome leaves unset, such as
// the exit code and the cost, stays unset and does not turn into a zero or an empty value.
TEST(LedgerTest, FinishRecordsTheWholeOutcomeAndEndsTheJob) {
  auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-ledger-");
  ASSERT_TRUE(dir.ok());
  auto ledger = Ledger::Open(dir->File("jobs.db"));
  ASSERT_TRUE(ledger.ok()) << ledger.status();
  JobOutcome killed;
  killed.state = JobState::kFailed;
  // 137 is 128 + 9, the usual exit code for a process ended by signal 9.
  killed.exit_code = 137;
  killed.signal = 9;
  killed.finished_ms = 1234;
  killed.ended_by = "memory guard";
  // Every digit of a double comes back; a job without a price has none.
  killed.hourly_usd = 0.0104 + 8 * 0.08 / 720;
  killed.cost_usd = 0.0104 * 601 / 3600 + 8 * 0.08 * 601 / (30.0 * 86400);
  JobOutcome refused;
  refused.state = JobState::kError;
  refused.error = "preparing the workstation: no credentials";
  refused.finished_ms = 99;
  for (const auto& [id, outcome] :
       std::vector<std::pair<std::string, JobOutcome>>{{"jkilled", killed},
                                                       {"jrefused", refused}}) {
    SCOPED_TRACE(id);
    JobRecord record;
    record.id = id;
    record.state = JobState::kRunning;
    record.created_ms = 1;
    ASSERT_TRUE((*ledger)->CreateJob(record).ok());
    ASSERT_TRUE((*ledger)->Finish(id, outcome).ok());
    auto ended = (*ledger)->Get(id);
    ASSERT_TRUE(ended.ok()) << ended.status();
    EXPECT_EQ(ended->state, outcome.state);
    EXPECT_EQ(ended->exit_code, outcome.exit_code);
    EXPECT_EQ(ended->signal, outcome.signal);
    EXPECT_EQ(ended->error, outcome.error);
    EXPECT_EQ(ended->finished_ms, outcome.finished_ms);
    EXPECT_EQ(ended->ended_by, outcome.ended_by);
    // Compared exactly on purpose: 0.0104 + 8 * 0.08 / 720 is about 0.0112889 with no short
    // decimal form, so any rounding on the way to the database or back would fail here.
    EXPECT_EQ(ended->hourly_usd, outcome.hourly_usd);
    EXPECT_EQ(ended->cost_usd, outcome.cost_usd);
  }
  // Both failed and error count as ended.
  EXPECT_TRUE((*ledger)->UnfinishedJobs()->empty());
}

// A job that runs again moves to its next attempt only once the ledger
// shows the last attempt's node settled: otherwise the row would forget a
// node that may still run.
TEST(LedgerTest, NextAttemptOnlyOnceTheLastAttemptsNodeIsSettled) {
  auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-ledger-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->File("jobs.db");
  auto ledger = Ledger::Open(path);
  ASSERT_TRUE(ledger.ok()) << ledger.status();
  JobRecord record;
  record.id = "jretry";
  record.state = JobState::kRunning;
  record.created_ms = 1;
  record.client_token = "tavrin-jretry-1";
  record.most_attempts = 3;
  ASSERT_TRUE((*ledger)->CreateJob(record).ok());
  // The launch and then the instance are recorded in the order a real start has them, which leaves
  // the row naming i-first as a running node.
  ASSERT_TRUE((*ledger)->RecordLaunch("jretry", {"us-west-2", "", ""}).ok());
  ASSERT_TRUE((*ledger)->SetInstance("jretry", "i-first", NodeState::kRunning).ok());
  // The instance id is left empty here, yet the reopened ledger shows i-first for this attempt:
  // StartNextAttempt takes it from the row, not from the caller.
  const AttemptRecord reclaimed{1, "", "spot-reclaim", "EC2 took back spot instance i-first"};
  // In each of these states the node may still be running. Unknown is among them: not knowing is
  // no proof that it has ended.
  for (NodeState unsettled : {NodeState::kLaunching, NodeState::kRunning, NodeState::kUnknown}) {
    SCOPED_TRACE(NodeStateName(unsettled));
    ASSERT_TRUE((*ledger)->SetNodeState("jretry", unsettled).ok());
    EXPECT_EQ((*ledger)->StartNextAttempt("jretry", reclaimed, "tavrin-jretry-1-a2").code(),
              absl::StatusCode::kFailedPrecondition);
    // A refused move must leave the whole row alone. Had the instance id or the token been
    // replaced, nothing would lead back to the node.
    auto kept = (*ledger)->Get("jretry");
    EXPECT_EQ(kept->instance_id, "i-first");
    EXPECT_EQ(kept->attempt, 1);
    EXPECT_EQ(kept->client_token, "tavrin-jretry-1");
  }
  // Once the node is recorded as terminated, the same call that was refused above goes through.
  ASSERT_TRUE((*ledger)->SetNodeState("jretry", NodeState::kTerminated).ok());
  ASSERT_TRUE((*ledger)->StartNextAttempt("jretry", reclaimed, "tavrin-jretry-1-a2").ok());
  // The same move again (a stale caller) changes nothing.
  EXPECT_EQ((*ledger)->StartNextAttempt("jretry", reclaimed, "tavrin-jretry-1-a2").code(),
            absl::StatusCode::kFailedPrecondition);
  // The second attempt's node is recorded as already terminated, which settles it at once and
  // allows the next move.
  ASSERT_TRUE((*ledger)->SetInstance("jretry", "i-second", NodeState::kTerminated).ok());
  ASSERT_TRUE((*ledger)
                  ->StartNextAttempt("jretry", {2, "", "exit-code=3", "the script exited with 3"},
                                     "tavrin-jretry-1-a3")
                  .ok());
  ledger->reset();  // what a restarted daemon reads

  // The first ledger was destroyed by the reset above, so what follows comes from the file and not
  // from memory.
  ledger = Ledger::Open(path);
  ASSERT_TRUE(ledger.ok()) << ledger.status();
  auto moved = (*ledger)->Get("jretry");
  ASSERT_TRUE(moved.ok()) << moved.status();
  // The job began at attempt 1 and moved on twice.
  EXPECT_EQ(moved->attempt, 3);
  EXPECT_EQ(moved->most_attempts, 3);
  // Moving on clears the node from the row and puts in the new attempt's token, so that the next
  // launch starts with no node to its name.
  EXPECT_EQ(moved->instance_id, "");
  EXPECT_EQ(moved->instance_state, NodeState::kNone);
  EXPECT_EQ(moved->client_token, "tavrin-jretry-1-a3");
  // Earlier attempts are kept oldest first, each with the node it ran on.
  ASSERT_EQ(moved->earlier_attempts.size(), 2u);
  EXPECT_EQ(moved->earlier_attempts[0].number, 1);
  EXPECT_EQ(moved->earlier_attempts[0].instance_id, "i-first");
  EXPECT_EQ(moved->earlier_attempts[0].cause, "spot-reclaim");
  EXPECT_EQ(moved->earlier_attempts[0].end, "EC2 took back spot instance i-first");
  EXPECT_EQ(moved->earlier_attempts[1].instance_id, "i-second");
  EXPECT_EQ(moved->earlier_attempts[1].cause, "exit-code=3");
  // An ended job does not move on.
  JobOutcome ended;
  // The attempt number passed below matches the row, and the row names no node, so the refusal
  // comes from the job having ended.
  ended.state = JobState::kFailed;
  ASSERT_TRUE((*ledger)->Finish("jretry", ended).ok());
  EXPECT_EQ((*ledger)->StartNextAttempt("jretry", {3, "", "node-lost", "lost"}, "t").code(),
            absl::StatusCode::kFailedPrecondition);
}

// Errors quote the node, which may print anything. What the ledger stores is
// text, and a row an older version stored with raw bytes reads as text
// too, so that listing the jobs never fails on it.
TEST(LedgerTest, RawBytesAreStoredAndReadAsValidUTF8) {
  auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-ledger-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->File("jobs.db");
  auto ledger = Ledger::Open(path);
  ASSERT_TRUE(ledger.ok()) << ledger.status();
  // Both jobs start out the same. jnew then gets its bad bytes through the ledger, and jold gets
  // them behind its back, so that writing and reading are tested apart.
  for (const char* id : {"jnew", "jold"}) {
    JobRecord record;
    record.id = id;
    // The byte E9 opens a longer sequence in UTF-8, but a dot follows it, so it is not valid
    // there.
    record.script = "/w/caf\xE9.py";
    record.created_ms = 1;
    ASSERT_TRUE((*ledger)->CreateJob(record).ok());
  }
  JobOutcome failed;
  // FF and FE never occur in UTF-8, and E2 82 is the start of a three-byte character with its last
  // byte missing.
  failed.error = "pip said: \xFF\xFE cut \xE2\x82";
  ASSERT_TRUE((*ledger)->Finish("jnew", failed).ok());
  // As an older version left it: raw bytes, written past the ledger.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Casting a blob to TEXT keeps its bytes as they are, which puts text in the row that is not
  // valid UTF-8.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE jobs SET error = CAST(X'6C6F737420FFFE' AS TEXT), "
                         "script = CAST(X'2F772F636166E92E7079' AS TEXT) WHERE id = 'jold'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto jobs = (*ledger)->List();
  ASSERT_TRUE(jobs.ok()) << jobs.status();
  ASSERT_EQ(jobs->size(), 2u);
  // The two jobs share a created_ms, so they are looked up by id and not by their place in the
  // list.
  std::map<std::string, JobRecord> by_id;
  for (const JobRecord& r : *jobs) by_id[r.id] = r;
  // FF and FE become one replacement character each, while the two bytes of the cut character
  // become one together.
  EXPECT_EQ(by_id["jnew"].error, "pip said: \uFFFD\uFFFD cut \uFFFD");
  EXPECT_EQ(by_id["jold"].error, "lost \uFFFD\uFFFD");
  EXPECT_EQ(by_id["jold"].script, "/w/caf\uFFFD.py");
  EXPECT_EQ(by_id["jnew"].script, "/w/caf\uFFFD.py");
}

// `tavrin jobs` asks for the newest few of a state and a count of every
// state; with many rows that must not read them all.
TEST(LedgerTest, ListsTheNewestOfTheAskedStatesAndCountsEveryState) {
  auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-ledger-");
  ASSERT_TRUE(dir.ok());
  auto ledger = Ledger::Open(dir->File("jobs.db"));
  ASSERT_TRUE(ledger.ok()) << ledger.status();
  // Two of every four jobs are queued, so 40 jobs give 20 queued, 10 succeeded and 10 failed. The
  // queued ones are those with odd numbers.
  const JobState cycle[] = {JobState::kSucceeded, JobState::kQueued, JobState::kFailed,
                            JobState::kQueued};
  for (int i = 0; i < 40; ++i) {
    JobRecord record;
    // The ids run from j100 to j139 in the order of creation, so a higher number is a newer row.
    record.id = "j" + std::to_string(100 + i);
    record.state = cycle[i % 4];
    record.created_ms = 1000 + i / 2;  // pairs share a time: newer rows first
    ASSERT_TRUE((*ledger)->CreateJob(record).ok());
  }
  auto ids = [](const std::vector<JobRecord>& rows) {
    std::vector<std::string> out;
    for (const JobRecord& r : rows) out.push_back(r.id);
    return out;
  };
  // j139 and j138 share the time 1019, and the later row comes first.
  EXPECT_THAT(ids(*(*ledger)->List(3)), ::testing::ElementsAre("j139", "j138", "j137"));
  // The limit counts only jobs in the asked state: the even numbers between these are passed over
  // and do not use it up.
  EXPECT_THAT(ids(*(*ledger)->List(3, {JobState::kQueued})),
              ::testing::ElementsAre("j139", "j137", "j135"));
  // Two states come back merged by age, not one after the other: j138 failed and j136 succeeded.
  EXPECT_THAT(ids(*(*ledger)->List(2, {JobState::kSucceeded, JobState::kFailed})),
              ::testing::ElementsAre("j138", "j136"));
  EXPECT_EQ((*ledger)->List(0, {JobState::kQueued})->size(), 20u);
  // A state that no job is in gives an empty list, not an error.
  EXPECT_TRUE((*ledger)->List(0, {JobState::kRunning})->empty());
  auto counts = (*ledger)->CountByState();
  ASSERT_TRUE(counts.ok()) << counts.status();
  // Only states that some job is in have a key, so running is absent and not 0.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{
                         {"queued", 20}, {"succeeded", 10}, {"failed", 10}}));

  // The listing reads an index, not the whole table.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir->File("jobs.db").c_str(), &db), SQLITE_OK);
  std::string plan;
  // The statement is written out here and not taken from the ledger, so a change to the listing's
  // own query has to be made here too for this check to keep its meaning.
  sqlite3_exec(
      db,
      "EXPLAIN QUERY PLAN SELECT id FROM jobs WHERE state IN ('queued') "
      "ORDER BY created_ms DESC, rowid DESC LIMIT 3",
      [](void* out, int n, char** values, char**) {
        // Called once for each row of the plan; the columns are joined into one string to search,
        // with NULL as nothing. Returning anything but 0 would stop the query.
        for (int i = 0; i < n; ++i) {
          static_cast<std::string*>(out)->append(values[i] ? values[i] : "").append(" ");
        }
        return 0;
      },
      &plan, nullptr);
  sqlite3_close(db);
  EXPECT_THAT(plan, ::testing::HasSubstr("USING INDEX jobs_state"));
}

// An array is one row with its tasks as jobs: recorded together, listed as
// one entry among the jobs on their own, its tasks found by index, and
// pruned with its last task.
TEST(LedgerTest, AnArrayIsOneEntryWithItsTasksAsJobs) {
  auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-ledger-");
  ASSERT_TRUE(dir.ok());
  auto opened = Ledger::Open(dir->File("jobs.db"));
  ASSERT_TRUE(opened.ok()) << opened.status();
  Ledger& ledger = **opened;
  // Makes a job on its own unless an array is named. The state is left at its default, which the
  // counts below show to be queued.
  auto job = [](const std::string& id, int64_t created, const std::string& array = "",
                int index = 0) {
    JobRecord r;
    r.id = id;
    r.created_ms = created;
    r.array_id = array;
    r.task_index = index;
    return r;
  };
  // The array is created at 20, between this job at 10 and jafter at 30, so the order of the
  // listing shows that jobs and arrays are merged by age.
  ASSERT_TRUE(ledger.CreateJob(job("jbefore", 10)).ok());
  ArrayRecord array;
  array.id = "a1";
  array.task_count = 3;
  array.max_parallel = 2;
  array.script = "/w/sweep.py";
  array.created_ms = 20;
  ASSERT_TRUE(
      ledger.CreateArray(array, {job("jt0", 20, "a1", 0), job("jt1", 20, "a1", 1),
                                 job("jt2", 20, "a1", 2)})
          .ok());
  ASSERT_TRUE(ledger.CreateJob(job("jafter", 30)).ok());
  // A failed transaction leaves nothing: the second array reuses a task id.
  ArrayRecord clash = array;
  clash.id = "a2";
  // jnew is written before jt1 fails on its taken id, so finding neither a2 nor jnew afterwards
  // shows that rows already written were rolled back.
  EXPECT_FALSE(ledger.CreateArray(clash, {job("jnew", 40, "a2", 0), job("jt1", 40, "a2", 1)}).ok());
  EXPECT_EQ(ledger.GetArray("a2").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(ledger.Get("jnew").status().code(), absl::StatusCode::kNotFound);

  ASSERT_TRUE(ledger.SetState("jt0", JobState::kRunning).ok());
  // The array's state is a column of its own, set by its own call, apart from the state of its
  // task.
  ASSERT_TRUE(ledger.SetArrayState("a1", JobState::kRunning).ok());
  auto names = [](const std::vector<ListEntry>& entries) {
    std::vector<std::string> out;
    // An entry holds either an array or a job, so the job is read only when there is no array.
    for (const ListEntry& e : entries) out.push_back(e.array ? "array " + e.array->id : e.job->id);
    return out;
  };
  int64_t total = 0;
  auto all = ledger.ListEntries(0, {}, &total);
  ASSERT_TRUE(all.ok()) << all.status();
  EXPECT_THAT(names(*all), ::testing::ElementsAre("jafter", "array a1", "jbefore"));
  // Two jobs on their own and one array; the array's three tasks are not counted.
  EXPECT_EQ(total, 3);
  const ArrayRecord& listed = *(*all)[1].array;
  EXPECT_EQ(listed.state, JobState::kRunning);
  EXPECT_EQ(listed.task_count, 3);
  EXPECT_EQ(listed.max_parallel, 2);
  EXPECT_EQ(listed.script, "/w/sweep.py");
  // Counted from the tasks' rows: jt0 was set to running, and the other two are still queued.
  EXPECT_EQ(listed.task_states,
            (std::map<std::string, int64_t>{{"queued", 2}, {"running", 1}}));
  EXPECT_THAT(names(*ledger.ListEntries(2, {}, &total)), ::testing::ElementsAre("jafter", "array a1"));
  // The total is still 3 with a limit of 2, since it counts what matches and not what is returned.
  EXPECT_EQ(total, 3);
  // jt0 is running as well, but a task is listed only through its array.
  EXPECT_THAT(names(*ledger.ListEntries(0, {JobState::kRunning}, &total)),
              ::testing::ElementsAre("array a1"));
  EXPECT_EQ(total, 1);
  // The array has two queued tasks but is itself running, so it is left out.
  EXPECT_THAT(names(*ledger.ListEntries(0, {JobState::kQueued}, &total)),
              ::testing::ElementsAre("jafter", "jbefore"));
  // The job counts take in the tasks.
  EXPECT_EQ((*ledger.CountByState())["queued"], 4);

  auto tasks = ledger.ArrayTasks("a1");
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_EQ((*tasks)[2].id, "jt2");
  EXPECT_EQ((*tasks)[2].array_id, "a1");
  EXPECT_EQ((*tasks)[2].task_index, 2);
  EXPECT_EQ(*ledger.TaskJobId("a1", 1), "jt1");
  // Index 3 is one past the end of three tasks, and the message names the range that exists.
  EXPECT_THAT(ledger.TaskJobId("a1", 3).status().message(), ::testing::HasSubstr("0 to 2"));
  EXPECT_EQ(ledger.TaskJobId("a9", 0).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(*ledger.UnfinishedArrays(), std::vector<std::string>{"a1"});

  // Pruned with its last task, not before.
  JobOutcome done;
  done.state = JobState::kSucceeded;
  done.finished_ms = 50;
  // jt2 is left unfinished while the array itself is marked finished below, so the first prune
  // shows that an ended array still waits for its tasks.
  for (const char* id : {"jt0", "jt1"}) ASSERT_TRUE(ledger.Finish(id, done).ok());
  ASSERT_TRUE(ledger.FinishArray("a1", JobState::kSucceeded, 50).ok());
  EXPECT_TRUE(ledger.UnfinishedArrays()->empty());
  // Both tasks ended at 50, before the 100 given here. jbefore and jafter have not ended, so no
  // prune in this test takes them.
  EXPECT_EQ(ledger.PruneFinished(100)->size(), 2u);
  EXPECT_TRUE(ledger.GetArray("a1").ok());
  ASSERT_TRUE(ledger.Finish("jt2", done).ok());
  // Only jt2 is returned; the array's row goes with it but is not counted among the pruned jobs.
  EXPECT_EQ(ledger.PruneFinished(100)->size(), 1u);
  EXPECT_EQ(ledger.GetArray("a1").status().code(), absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace tavrin::core
