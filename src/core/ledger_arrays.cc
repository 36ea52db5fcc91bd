// The ledger's arrays: a row per array in the arrays table, its tasks rows
// of the jobs table that name it. An array's tasks are counted by state
// through the jobs_array index, so a listing reads only the arrays shown.
#include <sqlite3.h>

#include <algorithm>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/core/ledger.h"
#include "src/core/ledger_internal.h"

namespace tavrin::core {
namespace {

// The order counts in two places: CreateArray binds its values in this order, and QueryArrays
// reads them back by position, 0 for id to 8 for max_parallel. A new column has to be added in
// both, and the 9 given to Marks raised with it.
constexpr char kArrayColumns[] =
    "id, created_ms, finished_ms, state, backend, script, python_version, "
    "task_count, max_parallel";

// "?,?,?" for `n` values.
std::string Marks(size_t n) {
  // Zero values give an empty string; ListEntries asks for marks only when it was given states.
  std::vector<std::string> marks(n, "?");
  return absl::StrJoin(marks, ",");
}

// The states as the state column stores them, in the order given, so that they line up with the
// marks of an IN list of the same length.
std::vector<std::optional<std::string>> StateNames(const std::vector<JobState>& states) {
  std::vector<std::optional<std::string>> names;
  for (JobState state : states) names.push_back(std::string(JobStateName(state)));
  return names;
}

}  // namespace

// Writes the array's row and its tasks' rows in one transaction, so that a failure at any row
// leaves neither. mu_ is held from BEGIN to COMMIT or ROLLBACK, which keeps other callers that
// take it from running statements on this connection inside the transaction. The tasks' array_id
// and task_index are stored as the caller set them; nothing here compares them with a.id or
// a.task_count.
absl::Status Ledger::CreateArray(const ArrayRecord& a, const std::vector<JobRecord>& tasks) {
  absl::MutexLock lock(&mu_);
  auto exec = [this](const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  // IMMEDIATE takes the write lock at once, so another connection's write is met here, before any
  // row is written, and not halfway through.
  if (!exec("BEGIN IMMEDIATE")) return SqlError(db_, "begin");
  // Each statement is prepared once and run per row.
  auto insert = [this](const std::string& sql,
                       const std::vector<std::vector<std::optional<std::string>>>& rows) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return SqlError(db_, "prepare");
    }
    for (const auto& row : rows) {
      // A statement that has been stepped must be reset before it takes new values, and clearing
      // drops the last row's values. On the first row both do nothing.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      Bind(stmt, row);
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        // The message is built before the statement is finalized, while the failed step is still
        // the connection's latest call.
        absl::Status s = SqlError(db_, "write");
        sqlite3_finalize(stmt);
        return s;
      }
    }
    sqlite3_finalize(stmt);
    return absl::OkStatus();
  };
  // The values follow kArrayColumns. Numbers go in as text because Bind takes only text or NULL.
  absl::Status s = insert(
      absl::StrCat("INSERT INTO arrays (", kArrayColumns, ") VALUES (", Marks(9), ")"),
      {{a.id, absl::StrCat(a.created_ms), absl::StrCat(a.finished_ms),
        std::string(JobStateName(a.state)), a.backend, a.script, a.python_version,
        absl::StrCat(a.task_count), absl::StrCat(a.max_parallel)}});
  if (s.ok()) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    rows.reserve(tasks.size());
    for (const JobRecord& task : tasks) rows.push_back(JobRow(task));
    // With no tasks this prepares the statement, runs it for no row and returns OK, so the array
    // is committed alone.
    s = insert(InsertJobSql(), rows);
  }
  if (s.ok() && !exec("COMMIT")) s = SqlError(db_, "commit");
  // This also covers a failed COMMIT, which can leave the transaction open and would make the next
  // BEGIN fail. s was set before the rollback, so the caller sees the first cause.
  if (!s.ok()) exec("ROLLBACK");
  return s;
}

absl::Status Ledger::SetArrayState(const std::string& id, JobState state) {
  return Exec("UPDATE arrays SET state=? WHERE id=?", {std::string(JobStateName(state)), id});
}

// State and time are set by one UPDATE, so no reader finds an ended array without its time.
// Whether the state is a final one is left to the caller.
absl::Status Ledger::FinishArray(const std::string& id, JobState state, int64_t finished_ms) {
  return Exec("UPDATE arrays SET state=?, finished_ms=? WHERE id=?",
              {std::string(JobStateName(state)), absl::StrCat(finished_ms), id});
}

// Reads the matching rows, then fills in each one's task counts, under one hold of mu_. The mutex
// is not reentrant, so a caller must not hold it. where_and_order becomes part of the SQL as it
// stands; values belong in args, one for each mark.
absl::StatusOr<std::vector<ArrayRecord>> Ledger::QueryArrays(
    const std::string& where_and_order,
    const std::vector<std::optional<std::string>>& args) {
  absl::MutexLock lock(&mu_);
  const std::string sql = absl::StrCat("SELECT ", kArrayColumns, " FROM arrays ", where_and_order);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  Bind(stmt, args);
  std::vector<ArrayRecord> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ArrayRecord a;
    a.id = Text(stmt, 0);
    a.created_ms = sqlite3_column_int64(stmt, 1);
    a.finished_ms = sqlite3_column_int64(stmt, 2);
    a.state = StoredJobState(Text(stmt, 3));
    a.backend = Text(stmt, 4);
    a.script = Text(stmt, 5);
    a.python_version = Text(stmt, 6);
    a.task_count = sqlite3_column_int(stmt, 7);
    a.max_parallel = sqlite3_column_int(stmt, 8);
    out.push_back(std::move(a));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqlError(db_, "read");
  // Each array's tasks by state, from the index.
  const char* count_sql = "SELECT state, COUNT(*) FROM jobs WHERE array_id=? GROUP BY state";
  if (sqlite3_prepare_v2(db_, count_sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  // When no array matched, the loop does not run and rc is still SQLITE_DONE from the read above,
  // so the empty list is returned as a success.
  for (ArrayRecord& a : out) {
    sqlite3_reset(stmt);
    Bind(stmt, {a.id});
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Only states that some task is in get a key: three tasks with one running give {"queued":
      // 2, "running": 1}.
      a.task_states[Text(stmt, 0)] += sqlite3_column_int64(stmt, 1);
    }
    // Leaving the loop here keeps the error in rc for the check after the statement is finalized.
    if (rc != SQLITE_DONE) break;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return SqlError(db_, "count");
  return out;
}

// Runs a query that gives one number, and reads the first column of the first row. A query that
// gives no row is an error, not 0; a bare COUNT(*) gives a row even when nothing matches.
absl::StatusOr<int64_t> Ledger::Number(const std::string& sql,
                                       const std::vector<std::optional<std::string>>& args) {
  absl::MutexLock lock(&mu_);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  Bind(stmt, args);
  int64_t n = 0;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return SqlError(db_, "count");
  return n;
}

absl::StatusOr<ArrayRecord> Ledger::GetArray(const std::string& id) {
  absl::StatusOr<std::vector<ArrayRecord>> rows = QueryArrays("WHERE id=?", {id});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return absl::NotFoundError(absl::StrCat("no array with id ", id));
  return (*rows)[0];
}

// Does not look the array up, so an unknown id is not reported as NotFound here, as it is by
// TaskJobId.
absl::StatusOr<std::vector<JobRecord>> Ledger::ArrayTasks(const std::string& id) {
  return Query("WHERE array_id=? ORDER BY task_index", {id});
}

absl::StatusOr<std::string> Ledger::TaskJobId(const std::string& array_id, int index) {
  // The array is read first so that an unknown id is reported as a missing array, and so that
  // task_count is at hand for the message below: with 3 tasks, index 3 is told "its tasks are 0 to
  // 2".
  absl::StatusOr<ArrayRecord> array = GetArray(array_id);
  if (!array.ok()) return array.status();
  absl::StatusOr<std::vector<JobRecord>> task =
      Query("WHERE array_id=? AND task_index=?", {array_id, absl::StrCat(index)});
  if (!task.ok()) return task.status();
  if (task->empty()) {
    return absl::NotFoundError(absl::StrCat("array ", array_id, " has no task ", index,
                                            ": its tasks are 0 to ", array->task_count - 1));
  }
  return (*task)[0].id;
}

// Goes by the array's own state, not its tasks' states, and promises no order.
absl::StatusOr<std::vector<std::string>> Ledger::UnfinishedArrays() {
  absl::StatusOr<std::vector<ArrayRecord>> rows =
      QueryArrays(absl::StrCat("WHERE state IN ", UnfinishedJobStates()), {});
  if (!rows.ok()) return rows.status();
  std::vector<std::string> ids;
  for (const ArrayRecord& a : *rows) ids.push_back(a.id);
  return ids;
}

// A limit of 0 or less means no limit, and no states means every state. An array is matched by its
// own state, so a running array with queued tasks is not listed under queued. total, when not
// null, counts the matches before the limit is applied.
absl::StatusOr<std::vector<ListEntry>> Ledger::ListEntries(int limit,
                                                           const std::vector<JobState>& states,
                                                           int64_t* total) {
  // Jobs on their own and arrays, merged by age; then each entry's row.
  std::string jobs_where = "array_id=''";
  // A condition true for every row, so that the statements below can put WHERE before it with or
  // without states.
  std::string arrays_where = "1";
  std::vector<std::optional<std::string>> args;
  if (!states.empty()) {
    jobs_where = absl::StrCat("array_id='' AND state IN (", Marks(states.size()), ")");
    arrays_where = absl::StrCat("state IN (", Marks(states.size()), ")");
  }
  // The total's statement holds the state list twice, for jobs and then for arrays, so two states
  // need four values.
  std::vector<std::optional<std::string>> both = StateNames(states);
  for (auto& name : StateNames(states)) both.push_back(name);
  if (total != nullptr) {
    absl::StatusOr<int64_t> n = Number(
        absl::StrCat("SELECT (SELECT COUNT(*) FROM jobs WHERE ", jobs_where,
                     ") + (SELECT COUNT(*) FROM arrays WHERE ", arrays_where, ")"),
        both);
    if (!n.ok()) return n.status();
    *total = *n;
  }
  // The newest of each kind (each read newest first through its index,
  // the jobs' array_id kept off the index so that it is not used to find
  // them), merged.
  struct Picked {
    int64_t created_ms;
    int64_t rowid;
    bool is_array;
    std::string id;
  };
  std::vector<Picked> picked;
  // The newest `limit` entries overall are among the newest `limit` of each kind, so each
  // statement can stop there.
  const std::string order = absl::StrCat(" ORDER BY created_ms DESC, rowid DESC",
                                         limit > 0 ? absl::StrCat(" LIMIT ", limit) : "");
  for (const bool arrays : {false, true}) {
    // The + has to land on array_id, so jobs_where must keep that condition first.
    const std::string sql =
        arrays ? absl::StrCat("SELECT created_ms, rowid, id FROM arrays WHERE ", arrays_where, order)
               : absl::StrCat("SELECT created_ms, rowid, id FROM jobs WHERE +", jobs_where, order);
    // Held for one statement at a time and released before the rows are fetched below, since
    // GetArray takes mu_ itself.
    absl::MutexLock lock(&mu_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return SqlError(db_, "prepare");
    }
    Bind(stmt, StateNames(states));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      picked.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), arrays,
                        Text(stmt, 2)});
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return SqlError(db_, "read");
  }
  // Within a table a higher rowid puts the newer row first. Between a job and an array of the same
  // time it only settles the order, since the two tables number their rows apart.
  std::sort(picked.begin(), picked.end(), [](const Picked& a, const Picked& b) {
    return std::tie(a.created_ms, a.rowid) > std::tie(b.created_ms, b.rowid);
  });
  // Up to twice the limit may have been picked. With limit 2, jobs created at 30 and 10 and an
  // array at 20 make three; the job at 30 and the array stay.
  if (limit > 0 && picked.size() > static_cast<size_t>(limit)) picked.resize(limit);
  // Full rows are read only for what is left after the cut. An entry whose row cannot be read is
  // left out, so the list may be shorter than picked.
  std::vector<ListEntry> entries;
  entries.reserve(picked.size());
  for (const Picked& p : picked) {
    const std::string& id = p.id;
    ListEntry entry;
    if (p.is_array) {
      absl::StatusOr<ArrayRecord> array = GetArray(id);
      if (!array.ok()) continue;  // pruned meanwhile
      entry.array = *std::move(array);
    } else {
      absl::StatusOr<JobRecord> job = Get(id);
      if (!job.ok()) continue;
      entry.job = *std::move(job);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tavrin::core
