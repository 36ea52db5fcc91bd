// Output that never makes its writer wait: text for a file descriptor (the
// daemon's own standard output or error) is queued, and a thread of its own
// writes it. Nobody may be reading that descriptor (a terminal paused with
// Ctrl-S, a pager, a full pipe): then the queue stops growing at its bound,
// further text is dropped and counted, and once the reader takes text again
// a line says how much was dropped. A job's thread that copies its output
// here, or logs a line, so never stops because of it.
#ifndef TAVRIN_UTIL_ASYNC_OUTPUT_H_
#define TAVRIN_UTIL_ASYNC_OUTPUT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace tavrin {

class AsyncOutput {
 public:
  // Writes to `fd` (not owned) from a thread of its own, holding at most
  // `max_queued` bytes that are not written yet.
  AsyncOutput(int fd, size_t max_queued);
  // Writes what is queued, waiting at most a second for the reader, drops
  // the rest and waits for the thread (so for a write under way to end).
  ~AsyncOutput();
  AsyncOutput(const AsyncOutput&) = delete;
  AsyncOutput& operator=(const AsyncOutput&) = delete;

  // Queues `text` whole, or drops it whole when it does not fit. Never
  // waits for the descriptor; safe from any thread.
  void Write(absl::string_view text) ABSL_LOCKS_EXCLUDED(mu_);

  // Waits up to `limit` until everything queued so far is written. Returns
  // whether it was.
  bool Flush(std::chrono::milliseconds limit) ABSL_LOCKS_EXCLUDED(mu_);

  // Bytes dropped so far.
  int64_t dropped() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void WriteLoop() ABSL_LOCKS_EXCLUDED(mu_);

  const int fd_;
  const size_t max_queued_;
  mutable absl::Mutex mu_;
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Dropped since the last note of it, and in all.
  int64_t unreported_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  // The writer is writing a chunk it has taken off the queue.
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// This process's standard output and standard error as AsyncOutput, each
// with a bound of a few MiB; made on first use and never destroyed (jobs
// may still print while the process exits).
AsyncOutput& AsyncStdout();
AsyncOutput& AsyncStderr();

// Flushes both (AsyncOutput::Flush) when they have been used; for the end
// of a program.
void FlushAsyncOutput(std::chrono::milliseconds limit);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_ASYNC_OUTPUT_H_
