// Daemon and client logging: one line per message on standard error, prefixed
// with the local date and time as "2026/12/15 22:43:07 message". gRPC's own
// internal log output is silenced unless GRPC_VERBOSITY or GRPC_TRACE asks
// for it.
#ifndef TAVRIN_UTIL_LOG_H_
#define TAVRIN_UTIL_LOG_H_

#include "absl/strings/string_view.h"

#include "spdlog/spdlog.h"

namespace tavrin {

// Points spdlog's default logger at standard error with the timestamp format
// above and quiets gRPC's internal logging. Safe to call more than once.
void InitLogging();

// From now on log lines are queued for standard error (AsyncStderr) rather
// than written by the caller, so that no thread waits on a reader of the
// daemon's log: a full pipe, a paused terminal. The daemon's choice; call it
// after InitLogging.
void LogWithoutWaiting();

// Writes one timestamped log line, its text made valid UTF-8.
void LogLine(absl::string_view message);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_LOG_H_
