// EventStream: the bounded queue between a job, which must never wait for
// its caller, and the call that writes the job's events to a caller that may
// read slowly or not at all for a while.
//
// The job's thread adds events (as a core::JobEvents sink); they are turned
// into wire events and queued. When the queued bytes pass a cap, output
// chunks are no longer queued but only counted: the caller has fallen behind
// and is detached from the live output. The reader then takes the missed
// output from the job's log files (which hold every chunk before the stream
// sees it), in order and split by stdout/stderr as it happened, before the
// events that followed it. So a caller that reads again gets everything,
// with no gap and nothing twice, and the job never notices.
#ifndef TAVRIN_RPC_EVENT_STREAM_H_
#define TAVRIN_RPC_EVENT_STREAM_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "src/core/events.h"
#include "zelto.pb.h"

namespace tavrin::rpc {

struct EventStreamOptions {
  // Queued bytes beyond which output is left to the log files.
  size_t max_queued_bytes = 4 << 20;
  // Largest chunk read back from a log file at once.
  size_t read_chunk = 64 << 10;
};

class EventStream : public core::JobEvents {
 public:
  explicit EventStream(EventStreamOptions options = {});

  // Producer side: the job's thread. None of these waits for the reader.

  // The job was recorded; its script output goes to `log_path` and the rest
  // of its command output to `setup_log_path` (see jobs::LogChannel).
  void Accepted(const std::string& job_id, const std::string& log_path,
                const std::string& setup_log_path);
  void Queued(int ahead, int max_jobs) override;
  void PhaseStarted(core::Phase phase) override;
  void PhaseEnded(core::Phase phase, const absl::Status& status) override;
  void NodeLaunched(absl::string_view instance_id) override;
  // Dropped, not queued, while the reader is behind (it is only shown
  // with `tavrin run -v` and cannot be read back).
  void Progress(absl::string_view text) override;
  void Output(core::Phase phase, core::OutputStream stream,
              absl::string_view chunk) override;
  void Warning(absl::string_view message) override;
  void Notice(absl::string_view text) override;
  void AttemptStarted(int number, int most, absl::string_view cause,
                      absl::string_view previous_end) override;
  void Finished(const core::JobResult& result) override;
  // No more events will come.
  void Close();

  // Reader side: one reader at a time.

  // Called, never under the stream's lock, whenever the producer added an
  // event or output or closed the stream (so TryNext may have something
  // new). Set it before the producer starts.
  void SetWakeup(std::function<void()> wakeup);

  enum class Pulled {
    kEvent,    // *event is filled
    kNotYet,   // nothing to read now; the wakeup tells when there may be
    kEnded,    // Close was called and everything was read
  };
  // The next event, if there is one now: a queued one, or output read back
  // from a log file. Never waits for the producer.
  Pulled TryNext(service::JobEvent* event);
  // Waits for the next event. Returns false once Close was called and
  // everything was read.
  bool Next(service::JobEvent* event);
  // The caller is gone (a write failed): from now on events are discarded.
  void MarkClientGone();
  bool client_gone() const { return client_gone_.load(); }

 private:
  struct Entry {
    service::JobEvent event;
    // Output bytes per log channel that came before this event.
    std::array<uint64_t, 2> at{};
    int channel = -1;  // the log channel of an output chunk
    size_t cost = 0;
  };
  // A stretch of output left to the log files.
  struct Missed {
    int channel;
    service::OutputChunk::Stream stream;
    uint64_t length;
  };

  // Whether an event may be dropped for a reader that is behind.
  enum class Keep {
    kAlways,         // phases, warnings, the end: the reader needs them all
    kWhileKeepingUp, // progress: dropped while the reader is behind
  };
  // Output's work: queues the chunk, or counts it as left to the log while
  // the reader is behind.
  void AddOutput(core::Phase phase, core::OutputStream stream,
                 absl::string_view chunk) ABSL_LOCKS_EXCLUDED(mu_);
  // Queues `event`, unless `keep` lets it be dropped and the reader is
  // behind.
  void Push(service::JobEvent event, Keep keep) ABSL_LOCKS_EXCLUDED(mu_);
  // True when output the reader has not got precedes the next queued event
  // (or, with nothing queued, the output so far).
  bool BehindLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // True when TryNext would not answer kNotYet.
  bool ReadyLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Tells the reader there may be something new (outside mu_).
  void Wake() ABSL_LOCKS_EXCLUDED(mu_);
  // Reads `length` bytes at `offset` of `channel`'s log into an output
  // event; bytes it cannot read are counted in unreadable_. False when it
  // read nothing (and filled nothing).
  bool ReadBack(int channel, service::OutputChunk::Stream stream,
                uint64_t offset, uint64_t length, const std::string& path,
                service::JobEvent* event);
  // A warning about output that could not be read back, when there is some.
  bool TakeUnreadable(service::JobEvent* event);

  const EventStreamOptions options_;
  std::atomic<bool> client_gone_{false};

  mutable absl::Mutex mu_;
  std::deque<Entry> queue_ ABSL_GUARDED_BY(mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Output bytes per channel the job has produced so far.
  std::array<uint64_t, 2> seen_ ABSL_GUARDED_BY(mu_){};
  // Output bytes per channel the reader has been given (or skipped); only
  // the reader changes it, under mu_ so the producer's wake-ups see it.
  std::array<uint64_t, 2> delivered_ ABSL_GUARDED_BY(mu_){};
  std::deque<Missed> missed_ ABSL_GUARDED_BY(mu_);
  // The last stretch may still grow: nothing was queued since it began.
  bool missed_open_ ABSL_GUARDED_BY(mu_) = false;
  // Output is being left to the logs until the queue has drained to half.
  bool dropping_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::array<std::string, 2> log_paths_ ABSL_GUARDED_BY(mu_);
  std::function<void()> wakeup_;

  // The reader's own state; a log is opened when output is first read back
  // from it.
  std::array<std::unique_ptr<std::ifstream>, 2> logs_;
  uint64_t unreadable_ = 0;
};

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_EVENT_STREAM_H_
