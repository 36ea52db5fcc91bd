// What the ledger's source files share: how rows are written and read.
// Not for use outside src/core/ledger*.cc.
#ifndef TAVRIN_CORE_LEDGER_INTERNAL_H_
#define TAVRIN_CORE_LEDGER_INTERNAL_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "src/core/ledger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::core {

// INTERNAL: "job ledger: WHAT: SQLite's message".
absl::Status SqlError(sqlite3* db, absl::string_view what);
// Binds text values (or NULL) to the statement's parameters, in order, as
// valid UTF-8.
void Bind(sqlite3_stmt* stmt, const std::vector<std::optional<std::string>>& args);
// A column's text as valid UTF-8 ("" for NULL).
std::string Text(sqlite3_stmt* stmt, int col);
// A stored job state; text this version does not know reads as error.
JobState StoredJobState(const std::string& text);
// The stored text of the job states of a job that has not ended, as an SQL
// list: ('queued','running').
std::string UnfinishedJobStates();
// The statement that adds a job, and a record's values for it in order.
std::string InsertJobSql();
std::vector<std::optional<std::string>> JobRow(const JobRecord& record);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_LEDGER_INTERNAL_H_
