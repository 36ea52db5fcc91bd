// SQLite-backed job ledger. WAL mode keeps every committed update across a
// crash of the daemon (SIGKILL included); one mutex serialises access.
#include "src/core/ledger.h"

#include <sqlite3.h>

#include <chrono>
#include <initializer_list>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "nlohmann/json.hpp"
#include "src/core/ledger_internal.h"
#include "src/util/utf8.h"

namespace tavrin::core {
namespace {

// Maps JobRecord values to rows of the jobs table and back, and builds the SQL that takes a job
// from creation through launches and retries to its end. Open comes first: it makes the tables,
// adds lacking columns, then indexes them, and only then hands out a Ledger. Exec carries the
// single-row updates and Query the reads of whole rows; both bind values as text and leave SQLite
// to convert them to the column's type. The state lists that SqlList spells out drive both the
// recovery queries and pruning, so they share one notion of unfinished jobs and unsettled nodes.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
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
CREATE INDEX IF NOT EXISTS jobs_created ON jobs(created_ms);
CREATE INDEX IF NOT EXISTS jobs_state ON jobs(state, created_ms);
CREATE INDEX IF NOT EXISTS jobs_node ON jobs(instance_state);
CREATE TABLE IF NOT EXISTS arrays (
  id TEXT PRIMARY KEY,
  created_ms INTEGER NOT NULL,
  finished_ms INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  backend TEXT NOT NULL DEFAULT '',
  script TEXT NOT NULL DEFAULT '',
  python_version TEXT NOT NULL DEFAULT '',
  task_count INTEGER NOT NULL DEFAULT 0,
  max_parallel INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS arrays_created ON arrays(created_ms);
)sql";

// Indexes on added columns, made once the columns are there.
constexpr char kAddedIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS jobs_array ON jobs(array_id, state);
)sql";

// Columns added after the first release. Open adds the ones an older
// database lacks; rows from before read them as empty.
struct AddedColumn {
  const char* name;
  // Pasted after the name in ALTER TABLE. SQLite refuses to add a NOT NULL column without a
  // non-null default, so a definition has either a default or, like the dollar columns, allows
  // NULL.
  const char* definition;
};
// A fresh database gets these the same way, since kSchema does not have them. Adding a column to
// kSchema's CREATE TABLE would not reach an existing table because of IF NOT EXISTS. A new entry
// also needs its place in kColumns, JobRow, the placeholders of InsertJobSql and the reads in
// Query.
constexpr AddedColumn kAddedColumns[] = {
    {"region", "TEXT NOT NULL DEFAULT ''"},
    {"endpoint", "TEXT NOT NULL DEFAULT ''"},
    {"profile", "TEXT NOT NULL DEFAULT ''"},
    {"ended_by", "TEXT NOT NULL DEFAULT ''"},
    {"attempt", "INTEGER NOT NULL DEFAULT 1"},
    {"most_attempts", "INTEGER NOT NULL DEFAULT 1"},
    {"attempts_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"place_details", "TEXT NOT NULL DEFAULT ''"},
    {"hourly_usd", "REAL"},
    {"cost_usd", "REAL"},
    {"array_id", "TEXT NOT NULL DEFAULT ''"},
    {"task_index", "INTEGER NOT NULL DEFAULT 0"},
};

// The order is a contract: JobRow lists its values in this order, and Query reads by position,
// from id at 0 to task_index at 28. Inserting a name in the middle shifts every later number;
// appending at the end does not.
constexpr char kColumns[] =
    "id, created_ms, finished_ms, state, phase, backend, script, "
    "python_version, packages_json, max_duration_s, client_token, "
    "instance_id, instance_state, exit_code, signal, error, log_path, "
    "region, endpoint, profile, ended_by, attempt, most_attempts, attempts_json, "
    "place_details, hourly_usd, cost_usd, array_id, task_index";

// Overloads that let SqlList take either enum; a further state type needs its own before SqlList
// compiles for it.
absl::string_view StateName(JobState s) { return JobStateName(s); }
absl::string_view StateName(NodeState s) { return NodeStateName(s); }

// The stored text of `states` as an SQL list: ('a','b').
template <typename State>
std::string SqlList(std::initializer_list<State> states) {
  std::vector<std::string> quoted;
  // The names are quoted but not escaped, so this is for the fixed names of enum values and not
  // for text from outside.
  for (State s : states) quoted.push_back(absl::StrCat("'", StateName(s), "'"));
  return absl::StrCat("(", absl::StrJoin(quoted, ","), ")");
}

// Node states that say the node may still exist.
std::string UnsettledNodes() {
  // Shared by NodesToReconcile, which selects these states, and PruneFinished, which spares them.
  // A new node state in which a node can exist belongs here, or its row is neither reconciled nor
  // kept.
  return SqlList({NodeState::kLaunching, NodeState::kRunning, NodeState::kUnknown});
}

}  // namespace

std::string UnfinishedJobStates() {
  return SqlList({JobState::kQueued, JobState::kRunning});
}

// Text from a ledger row that names no state this version knows (a later
// version's) reads as the state that promises least.
JobState StoredJobState(const std::string& text) {
  return ParseJobState(text).value_or(JobState::kError);
}

namespace {

NodeState StoredNodeState(const std::string& text) {
  // Unrecognised text becomes unknown rather than none, so a reader does not take the node for
  // gone.
  return ParseNodeState(text).value_or(NodeState::kUnknown);
}

// A dollar amount as bound to a REAL column (every digit a double has);
// NULL when unknown.
std::optional<std::string> DollarsText(const std::optional<double>& usd) {
  if (!usd.has_value()) return std::nullopt;
  // Seventeen significant digits bring back the same double: 0.1 is written as
  // 0.10000000000000001, which the REAL column converts to the value it came from.
  return absl::StrFormat("%.17g", *usd);
}

// A REAL column read back; unset when NULL.
std::optional<double> Dollars(sqlite3_stmt* stmt, int col) {
  // The type must be checked first, as sqlite3_column_double gives 0.0 for NULL and an unknown
  // price would read as free.
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt, col);
}

// The earlier attempts as the attempts_json column keeps them.
std::string AttemptsJSON(const std::vector<AttemptRecord>& attempts) {
  nlohmann::json list = nlohmann::json::array();
  for (const AttemptRecord& a : attempts) {
    // StartNextAttempt writes the same four keys from SQL with json_object, and ReadAttempts looks
    // them up by name, so a renamed key has to change in all three.
    list.push_back({{"number", a.number},
                    {"instance", a.instance_id},
                    {"cause", a.cause},
                    {"end", a.end}});
  }
  return list.dump();
}

// The attempts_json column read back; entries that are not as written are
// left out.
std::vector<AttemptRecord> ReadAttempts(const std::string& text) {
  std::vector<AttemptRecord> attempts;
  // With exceptions off, malformed or empty text gives a discarded value, which is not an array,
  // so the job still loads, with no earlier attempts.
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return attempts;
  for (const nlohmann::json& a : list) {
    // The object test must come first, because value() throws on anything else. A missing number
    // falls back to a null value and fails the integer test. For [{"number":1,"end":5},7] the
    // result is one attempt, number 1 with an empty end; the 7 is dropped.
    if (!a.is_object() || !a.value("number", nlohmann::json()).is_number_integer()) continue;
    AttemptRecord attempt;
    attempt.number = a["number"].get<int>();
    for (auto [field, key] : {std::pair{&attempt.instance_id, "instance"},
                              std::pair{&attempt.cause, "cause"},
                              std::pair{&attempt.end, "end"}}) {
      auto it = a.find(key);
      if (it != a.end() && it->is_string()) *field = ValidUTF8(it->get<std::string>());
    }
    attempts.push_back(std::move(attempt));
  }
  return attempts;
}
}  // namespace

absl::Status SqlError(sqlite3* db, absl::string_view what) {
  // sqlite3_errmsg describes the connection's latest call, so this has to run before another call
  // on the same handle, and under the ledger's mutex once the handle is shared.
  return absl::InternalError(
      absl::StrCat("job ledger: ", what, ": ", sqlite3_errmsg(db)));
}

// Binds text values (or NULL) to the statement's parameters, in order. A
// value may quote a node (an error, say), so it is stored as valid UTF-8.
void Bind(sqlite3_stmt* stmt, const std::vector<std::optional<std::string>>& args) {
  // Parameters count from 1, while result columns count from 0. A parameter with no matching
  // argument stays NULL, so the arguments must cover the statement's placeholders.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].has_value()) {
      const std::string text = ValidUTF8(*args[i]);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `text` dies at the
      // end of this block. An empty string is bound as '' and not as NULL, which the NOT NULL
      // columns depend on.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), text.data(),
                        static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, static_cast<int>(i + 1));
    }
  }
}

// A column's text as valid UTF-8: rows an older version wrote may hold
// raw bytes from a node, which no reply may carry.
std::string Text(sqlite3_stmt* stmt, int col) {
  // The text is fetched before its length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the size of the converted form. NULL reads as an empty string.
  const unsigned char* t = sqlite3_column_text(stmt, col);
  if (t == nullptr) return "";
  return ValidUTF8(absl::string_view(reinterpret_cast<const char*>(t),
                                     static_cast<size_t>(sqlite3_column_bytes(stmt, col))));
}

namespace {

absl::Status ExecScript(sqlite3* db, const std::string& sql,
                        absl::string_view what) {
  char* err = nullptr;
  // Runs several statements in turn and stops at the first that fails. The message is allocated by
  // SQLite, so it is copied into the status before being freed.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    absl::Status s = absl::InternalError(
        absl::StrCat("job ledger: ", what, ": ", err ? err : "?"));
    sqlite3_free(err);
    return s;
  }
  return absl::OkStatus();
}

// Adds the columns of kAddedColumns that the jobs table lacks, all in one
// transaction so a crash leaves either the old or the new table.
absl::Status AddMissingColumns(sqlite3* db) {
  std::set<std::string> present;
  sqlite3_stmt* stmt = nullptr;
  // Each row of table_info describes one column of the table, with the name in field 1.
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(jobs)", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return SqlError(db, "reading the table layout");
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) present.insert(Text(stmt, 1));
  sqlite3_finalize(stmt);
  std::vector<std::string> alters;
  for (const AddedColumn& c : kAddedColumns) {
    if (present.count(c.name) == 0) {
      alters.push_back(absl::StrCat("ALTER TABLE jobs ADD COLUMN ", c.name, " ",
                                    c.definition, ";"));
    }
  }
  // An up-to-date database stops here without taking a write lock.
  if (alters.empty()) return absl::OkStatus();
  // If an ALTER fails, execution stops before COMMIT and the transaction stays open; Open then
  // closes the connection, which rolls it back.
  return ExecScript(
      db, absl::StrCat("BEGIN IMMEDIATE;", absl::StrJoin(alters, ""), "COMMIT;"),
      "upgrading the table");
}

}  // namespace

int64_t NowUnixMs() {
  // Wall-clock time, which can be set back or forward, so differences between two readings are not
  // reliable durations.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// sqlite3_close refuses to close while a prepared statement is still alive, so each method has to
// finalize its statement before it returns.
Ledger::~Ledger() { sqlite3_close(db_); }

absl::StatusOr<std::unique_ptr<Ledger>> Ledger::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. Its message is copied first, then the
    // handle is closed; closing a null one does nothing.
    absl::Status s = absl::InternalError(absl::StrCat(
        "job ledger: cannot open ", path, ": ",
        db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return s;
  }
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  absl::Status ready = ExecScript(
      db,
      absl::StrCat("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", kSchema),
      absl::StrCat("cannot set up ", path));
  // The order matters: the table must exist before its columns can be read, and jobs_array names
  // array_id, which is there only after AddMissingColumns.
  if (ready.ok()) ready = AddMissingColumns(db);
  if (ready.ok()) ready = ExecScript(db, kAddedIndexes, "indexing the added columns");
  if (!ready.ok()) {
    sqlite3_close(db);
    return ready;
  }
  return std::unique_ptr<Ledger>(new Ledger(db));
}

absl::Status Ledger::Exec(const std::string& sql,
                          const std::vector<std::optional<std::string>>& args,
                          int* changes) {
  // absl::Mutex is not reentrant, so a method that calls Exec or Query must not already hold mu_.
  absl::MutexLock lock(&mu_);
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled, so callers pass exactly one. On failure `stmt`
  // stays null and there is nothing to finalize.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  Bind(stmt, args);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  // A statement that returns rows would stop at SQLITE_ROW and be reported as a failed write,
  // which is why PruneFinished, with its RETURNING clause, steps its own statement.
  if (rc != SQLITE_DONE) return SqlError(db_, "write");
  // The count belongs to the connection, so it is read under the same lock, before another write
  // can replace it. Rows that match WHERE count even if their values stay the same.
  if (changes != nullptr) *changes = sqlite3_changes(db_);
  return absl::OkStatus();
}

absl::StatusOr<std::vector<JobRecord>> Ledger::Query(
    const std::string& where_and_order,
    const std::vector<std::optional<std::string>>& args) {
  absl::MutexLock lock(&mu_);
  // `where_and_order` is pasted in as SQL; values from callers belong in `args`, behind
  // placeholders.
  std::string sql = absl::StrCat("SELECT ", kColumns, " FROM jobs ",
                                 where_and_order);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  Bind(stmt, args);
  std::vector<JobRecord> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    JobRecord r;
    r.id = Text(stmt, 0);
    r.created_ms = sqlite3_column_int64(stmt, 1);
    r.finished_ms = sqlite3_column_int64(stmt, 2);
    r.state = StoredJobState(Text(stmt, 3));
    r.phase = ParsePhase(Text(stmt, 4));
    r.backend = Text(stmt, 5);
    r.script = Text(stmt, 6);
    r.python_version = Text(stmt, 7);
    nlohmann::json packages =
        nlohmann::json::parse(Text(stmt, 8), nullptr, /*allow_exceptions=*/false);
    // Malformed JSON leaves the package map empty, and an entry whose value is not a string is
    // skipped, so neither makes the job unreadable.
    if (packages.is_object()) {
      for (auto& [k, v] : packages.items()) {
        if (v.is_string()) r.packages[k] = v.get<std::string>();
      }
    }
    r.max_duration_seconds = sqlite3_column_int64(stmt, 9);
    r.client_token = Text(stmt, 10);
    r.instance_id = Text(stmt, 11);
    r.instance_state = StoredNodeState(Text(stmt, 12));
    // NULL keeps exit_code unset; without this test a script that never ran would read as exit
    // code 0.
    if (sqlite3_column_type(stmt, 13) != SQLITE_NULL) {
      r.exit_code = sqlite3_column_int(stmt, 13);
    }
    r.signal = sqlite3_column_int(stmt, 14);
    r.error = Text(stmt, 15);
    r.log_path = Text(stmt, 16);
    r.place.region = Text(stmt, 17);
    r.place.endpoint = Text(stmt, 18);
    r.place.profile = Text(stmt, 19);
    r.ended_by = Text(stmt, 20);
    r.attempt = sqlite3_column_int(stmt, 21);
    r.most_attempts = sqlite3_column_int(stmt, 22);
    r.earlier_attempts = ReadAttempts(Text(stmt, 23));
    r.place.details = Text(stmt, 24);
    r.hourly_usd = Dollars(stmt, 25);
    r.cost_usd = Dollars(stmt, 26);
    r.array_id = Text(stmt, 27);
    r.task_index = sqlite3_column_int(stmt, 28);
    out.push_back(std::move(r));
  }
  sqlite3_finalize(stmt);
  // The loop also ends on an error, and then the rows gathered so far are dropped, so a caller
  // never takes a partial list for a whole one.
  if (rc != SQLITE_DONE) return SqlError(db_, "read");
  return out;
}

std::string InsertJobSql() {
  return absl::StrCat("INSERT INTO jobs (", kColumns,
                      ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
}

std::vector<std::optional<std::string>> JobRow(const JobRecord& r) {
  nlohmann::json packages = nlohmann::json::object();
  for (const auto& [k, v] : r.packages) packages[k] = v;
  // Numbers go as decimal text, which the INTEGER columns turn back into integers. A job with no
  // phase yet stores '', while a missing exit code or price stores NULL.
  return {r.id, absl::StrCat(r.created_ms), absl::StrCat(r.finished_ms),
       std::string(JobStateName(r.state)),
       r.phase.has_value() ? std::string(PhaseName(*r.phase)) : "", r.backend, r.script, r.python_version, packages.dump(),
       absl::StrCat(r.max_duration_seconds), r.client_token, r.instance_id,
       std::string(NodeStateName(r.instance_state)),
       r.exit_code ? std::optional<std::string>(absl::StrCat(*r.exit_code))
                   : std::nullopt,
       absl::StrCat(r.signal), r.error, r.log_path, r.place.region,
       r.place.endpoint, r.place.profile, r.ended_by, absl::StrCat(r.attempt),
       absl::StrCat(r.most_attempts), AttemptsJSON(r.earlier_attempts), r.place.details,
       DollarsText(r.hourly_usd), DollarsText(r.cost_usd), r.array_id,
       absl::StrCat(r.task_index)};
}

absl::Status Ledger::CreateJob(const JobRecord& r) {
  // A plain INSERT: an id already in the table breaks the primary key and gives INTERNAL, leaving
  // the existing row as it was.
  return Exec(InsertJobSql(), JobRow(r));
}

absl::Status Ledger::SetState(const std::string& id, JobState state) {
  // Leaves finished_ms alone. PruneFinished skips rows where that is 0, so a job's end goes
  // through Finish, which writes both.
  return Exec("UPDATE jobs SET state=? WHERE id=?",
              {std::string(JobStateName(state)), id});
}

absl::Status Ledger::SetPhase(const std::string& id, Phase phase) {
  return Exec("UPDATE jobs SET phase=? WHERE id=?", {std::string(PhaseName(phase)), id});
}

absl::Status Ledger::SetNodeState(const std::string& id, NodeState state) {
  return Exec("UPDATE jobs SET instance_state=? WHERE id=?",
              {std::string(NodeStateName(state)), id});
}

absl::Status Ledger::SetInstance(const std::string& id,
                                 const std::string& instance,
                                 NodeState state) {
  return Exec("UPDATE jobs SET instance_id=?, instance_state=? WHERE id=?",
              {instance, std::string(NodeStateName(state)), id});
}

absl::Status Ledger::RecordLaunch(const std::string& id, const NodePlace& place,
                                  const std::string& client_token) {
  int changes = 0;
  // Marking the node as launching puts the row within reach of NodesToReconcile before any
  // instance id is known. An empty token is bound as NULL, and COALESCE then keeps the stored one.
  absl::Status s = Exec(
      "UPDATE jobs SET instance_state=?, region=?, endpoint=?, profile=?, "
      "place_details=?, client_token=COALESCE(?, client_token) WHERE id=?",
      {std::string(NodeStateName(NodeState::kLaunching)), place.region, place.endpoint,
       place.profile, place.details,
       client_token.empty() ? std::nullopt : std::optional<std::string>(client_token), id},
      &changes);
  if (!s.ok()) return s;
  // `id` is the primary key, so the count is 1 or 0, and 0 means there is no such job.
  if (changes != 1) {
    return absl::NotFoundError(absl::StrCat("job ledger: no job with id ", id));
  }
  return absl::OkStatus();
}

absl::Status Ledger::StartNextAttempt(const std::string& id, const AttemptRecord& ended,
                                      const std::string& client_token) {
  // One statement: the ended attempt joins the list and the row moves on
  // together, and only while the row's node is settled.
  int changes = 0;
  // SET expressions all see the row as it was before the update, so json_object records the old
  // attempt and instance_id although both change here. With attempt 1 on node "n1", '[]' gains an
  // entry with number 1 and instance "n1", and the row goes to attempt 2 with no instance. The
  // path '$[#]' appends, which keeps the oldest first.
  absl::Status s = Exec(
      absl::StrCat(
          "UPDATE jobs SET attempts_json=json_insert(attempts_json, '$[#]', "
          "json_object('number', attempt, 'instance', instance_id, 'cause', ?, 'end', ?)), "
          "attempt=attempt+1, instance_id='', instance_state=?, client_token=? "
          "WHERE id=? AND state=? AND attempt=? AND instance_state IN ",
          SqlList({NodeState::kNone, NodeState::kTerminated})),
      {ended.cause, ended.end, std::string(NodeStateName(NodeState::kNone)), client_token, id,
       std::string(JobStateName(JobState::kRunning)), absl::StrCat(ended.number)},
      &changes);
  if (!s.ok()) return s;
  // Zero rows covers an unknown id, a job that is not running, another attempt number or an
  // unsettled node. Repeating a call that succeeded also ends here, since the attempt number has
  // moved on.
  if (changes != 1) {
    return absl::FailedPreconditionError(absl::StrCat(
        "job ledger: job ", id, " is not running attempt ", ended.number,
        " with its node terminated"));
  }
  return absl::OkStatus();
}

absl::Status Ledger::Finish(const std::string& id, const JobOutcome& outcome) {
  // Replaces the outcome whatever state the row is in, so a second call overwrites the first. The
  // node's state is not touched; until it is settled, the row stays in NodesToReconcile and out of
  // pruning.
  return Exec(
      "UPDATE jobs SET state=?, exit_code=?, signal=?, error=?, finished_ms=?, "
      "ended_by=?, hourly_usd=?, cost_usd=? WHERE id=?",
      {std::string(JobStateName(outcome.state)),
       outcome.exit_code
           ? std::optional<std::string>(absl::StrCat(*outcome.exit_code))
           : std::nullopt,
       absl::StrCat(outcome.signal), outcome.error,
       absl::StrCat(outcome.finished_ms), outcome.ended_by, DollarsText(outcome.hourly_usd),
       DollarsText(outcome.cost_usd), id});
}

absl::StatusOr<JobRecord> Ledger::Get(const std::string& id) {
  absl::StatusOr<std::vector<JobRecord>> rows = Query("WHERE id=?", {id});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) {
    return absl::NotFoundError(absl::StrCat("no job with id ", id));
  }
  return (*rows)[0];
}

absl::StatusOr<std::vector<JobRecord>> Ledger::List(int limit,
                                                    const std::vector<JobState>& states) {
  std::string sql;
  std::vector<std::optional<std::string>> args;
  if (!states.empty()) {
    // One placeholder per state: two states and a limit of 5 give WHERE state IN (?,?) ORDER BY
    // created_ms DESC, rowid DESC LIMIT 5.
    std::vector<std::string> marks(states.size(), "?");
    sql = absl::StrCat("WHERE state IN (", absl::StrJoin(marks, ","), ") ");
    for (JobState state : states) args.push_back(std::string(JobStateName(state)));
  }
  // Jobs created in the same millisecond are ordered by rowid, so the later insert comes first.
  absl::StrAppend(&sql, "ORDER BY created_ms DESC, rowid DESC");
  if (limit > 0) absl::StrAppend(&sql, " LIMIT ", limit);
  return Query(sql, args);
}

absl::StatusOr<std::map<std::string, int64_t>> Ledger::CountByState() {
  absl::MutexLock lock(&mu_);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT state, COUNT(*) FROM jobs GROUP BY state", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  std::map<std::string, int64_t> counts;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Uses the stored text rather than StoredJobState, which would fold unrecognised states into
    // the error count.
    counts[Text(stmt, 0)] += sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqlError(db_, "count");
  return counts;
}

absl::StatusOr<std::vector<JobRecord>> Ledger::NodesToReconcile() {
  // Looks at the node alone, so a finished job whose node is unsettled is included. Oldest first.
  return Query(absl::StrCat("WHERE instance_state IN ", UnsettledNodes(),
                            " ORDER BY created_ms"),
               {});
}

absl::StatusOr<std::vector<JobRecord>> Ledger::UnfinishedJobs() {
  return Query(
      absl::StrCat("WHERE state IN ", UnfinishedJobStates(), " ORDER BY created_ms"),
      {});
}

absl::StatusOr<bool> Ledger::KnowsInstance(const std::string& instance_id) {
  // Compares only the current attempt's instance id; those StartNextAttempt moved into
  // attempts_json are not searched. Jobs without a node store '', so an empty argument matches
  // them.
  absl::StatusOr<std::vector<JobRecord>> rows =
      Query("WHERE instance_id=?", {instance_id});
  if (!rows.ok()) return rows.status();
  return !rows->empty();
}

absl::StatusOr<std::vector<std::string>> Ledger::PruneFinished(
    int64_t finished_before_ms) {
  absl::MutexLock lock(&mu_);
  // The time bound is strict: with 1000, a job finished at 999 goes and one finished at 1000
  // stays. The test for more than 0 is needed because 0 means not finished and would otherwise
  // pass as very old.
  const std::string sql = absl::StrCat(
      "DELETE FROM jobs WHERE finished_ms > 0 AND finished_ms < ? "
      "AND state NOT IN ", UnfinishedJobStates(),
      " AND instance_state NOT IN ", UnsettledNodes(), " RETURNING id");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  Bind(stmt, {absl::StrCat(finished_before_ms)});
  std::vector<std::string> ids;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ids.push_back(Text(stmt, 0));
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqlError(db_, "prune");
  // An array goes with its last task.
  char* err = nullptr;
  // Runs after the jobs are deleted, so an array whose last tasks went just now is seen as empty.
  // A single remaining task, for instance one with an unsettled node, keeps its array.
  const std::string arrays = absl::StrCat(
      "DELETE FROM arrays WHERE finished_ms > 0 AND finished_ms < ", finished_before_ms,
      " AND NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.array_id = arrays.id)");
  if (sqlite3_exec(db_, arrays.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    absl::Status s = absl::InternalError(
        absl::StrCat("job ledger: pruning arrays: ", err ? err : "?"));
    sqlite3_free(err);
    return s;
  }
  return ids;
}

}  // namespace tavrin::core
