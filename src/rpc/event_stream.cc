// Bounded event queue with read-back from the job's logs. Every queued event
// records how much output of each log channel came before it; the reader
// compares that with what it has handed out and fills any difference from
// the logs, taking the missed stretches in the order they happened.
#include "src/rpc/event_stream.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/core/ledger.h"
#include "src/jobs/job_manager.h"
#include "src/rpc/wire_phase.h"
#include "src/util/utf8.h"

namespace tavrin::rpc {
namespace {

// Bookkeeping per queued event, on top of its own bytes.
constexpr size_t kEntryOverhead = 64;
// More missed stretches than this (stdout and stderr alternating all the
// time) are merged into the last one of their channel: the bytes are all
// still read back, only which stream they went to may be lost.
constexpr size_t kMaxMissed = 1 << 16;

service::OutputChunk::Stream ToWire(core::OutputStream stream) {
  return stream == core::OutputStream::kStdout ? service::OutputChunk::STDOUT
                                               : service::OutputChunk::STDERR;
}

void FillFinished(const core::JobResult& result, service::JobFinished* out) {
  out->set_success(result.success());
  out->set_scriptran(result.script_ran);
  // Without a run both fields keep their default 0, so a reader must look at scriptRan before
  // taking exit code 0 for a real one.
  if (result.script_ran) {
    out->set_exitcode(result.exit.ShellCode());
    out->set_signal(result.exit.signal);
  }
  out->set_instanceid(result.instance_id);
  for (const core::PhaseTiming& t : result.phases) {
    service::PhaseDuration* d = out->add_phases();
    d->set_phase(PhaseToWire(t.phase));
    d->set_millis(t.duration.count());
  }
  if (!result.status.ok()) out->set_error(ValidUTF8(result.status.message()));
  out->set_endedby(std::string(core::NodeEnderName(result.ended_by)));
  for (const core::DownloadedPath& d : result.downloads) {
    service::DownloadedPath* path = out->add_downloads();
    path->set_path(ValidUTF8(d.path));
    path->set_found(d.found);
    path->set_files(d.files);
    path->set_bytes(d.bytes);
  }
  out->set_downloaddir(ValidUTF8(result.download_dir));
  out->set_attempts(result.attempts);
  out->set_nodeloss(std::string(core::NodeLossName(result.node_loss)));
  // An unknown cost is sent as 0, and this flag tells it from a real 0. The hourly price has no
  // such flag.
  out->set_costknown(result.cost_usd.has_value());
  out->set_costusd(result.cost_usd.value_or(0));
  out->set_hourlyusd(result.hourly_usd.value_or(0));
}

service::JobEvent Stamped() {
  service::JobEvent e;
  e.set_timeunixms(core::NowUnixMs());
  return e;
}

}  // namespace

EventStream::EventStream(EventStreamOptions options) : options_(options) {}

// wakeup_ is read without a lock, so it must be set before another thread uses the stream.
void EventStream::SetWakeup(std::function<void()> wakeup) {
  wakeup_ = std::move(wakeup);
}

// Called with mu_ released: the wakeup may read the stream at once, on this same thread, and
// TryNext locks mu_.
void EventStream::Wake() {
  if (wakeup_) wakeup_();
}

void EventStream::Accepted(const std::string& job_id, const std::string& log_path,
                           const std::string& setup_log_path) {
  {
    absl::MutexLock lock(&mu_);
    // The position in this array is the log channel, by which TryNext picks the file. The paths
    // must be set before any output has to be read back.
    log_paths_ = {log_path, setup_log_path};
  }
  service::JobEvent e = Stamped();
  e.mutable_accepted()->set_jobid(job_id);
  Push(std::move(e), Keep::kAlways);
}

void EventStream::Queued(int ahead, int max_jobs) {
  service::JobEvent e = Stamped();
  e.mutable_queued()->set_ahead(ahead);
  e.mutable_queued()->set_maxjobs(max_jobs);
  Push(std::move(e), Keep::kAlways);
}

void EventStream::PhaseStarted(core::Phase phase) {
  service::JobEvent e = Stamped();
  e.mutable_phase()->set_phase(PhaseToWire(phase));
  Push(std::move(e), Keep::kAlways);
}

void EventStream::PhaseEnded(core::Phase phase, const absl::Status& status) {
  service::JobEvent e = Stamped();
  e.mutable_phase()->set_phase(PhaseToWire(phase));
  e.mutable_phase()->set_ended(true);
  if (!status.ok()) e.mutable_phase()->set_error(ValidUTF8(status.message()));
  Push(std::move(e), Keep::kAlways);
}

void EventStream::NodeLaunched(absl::string_view instance_id) {
  service::JobEvent e = Stamped();
  e.set_nodelaunched(ValidUTF8(instance_id));
  Push(std::move(e), Keep::kAlways);
}

void EventStream::Progress(absl::string_view text) {
  service::JobEvent e = Stamped();
  e.set_progress(ValidUTF8(text));
  // The one kind of event that may be lost for good: it is not in the logs, and a reader that lags
  // has little use for it.
  Push(std::move(e), Keep::kWhileKeepingUp);
}

void EventStream::Warning(absl::string_view message) {
  service::JobEvent e = Stamped();
  e.set_warning(ValidUTF8(message));
  Push(std::move(e), Keep::kAlways);
}

void EventStream::Notice(absl::string_view text) {
  service::JobEvent e = Stamped();
  e.set_notice(ValidUTF8(text));
  Push(std::move(e), Keep::kAlways);
}

void EventStream::AttemptStarted(int number, int most, absl::string_view cause,
                                 absl::string_view previous_end) {
  service::JobEvent e = Stamped();
  service::JobAttempt* attempt = e.mutable_attempt();
  attempt->set_number(number);
  attempt->set_most(most);
  attempt->set_cause(ValidUTF8(cause));
  attempt->set_previousend(ValidUTF8(previous_end));
  Push(std::move(e), Keep::kAlways);
}

void EventStream::Finished(const core::JobResult& result) {
  service::JobEvent e = Stamped();
  FillFinished(result, e.mutable_finished());
  Push(std::move(e), Keep::kAlways);
}

void EventStream::Output(core::Phase phase, core::OutputStream stream,
                         absl::string_view chunk) {
  if (client_gone() || chunk.empty()) return;
  AddOutput(phase, stream, chunk);
  // Wakes the reader even when the chunk was not queued, since it can be read back from the log.
  Wake();
}

// Either queues the chunk or only notes its length for a later read-back. Both ways seen_ grows,
// because it serves as an offset into the channel's log; the log must therefore hold the same
// bytes in the same order as they are passed here.
void EventStream::AddOutput(core::Phase phase, core::OutputStream stream,
                            absl::string_view chunk) {
  const int channel = jobs::LogChannel(phase);
  const size_t cost = chunk.size() + kEntryOverhead;
  absl::MutexLock lock(&mu_);
  // Dropping starts at the full limit but stops only at half of it: with a limit of 1000, queueing
  // resumes once 500 or less is queued. Otherwise a slow reader would make chunks switch between
  // queue and log one by one.
  if (dropping_ && queued_bytes_ <= options_.max_queued_bytes / 2) dropping_ = false;
  if (!dropping_ && queued_bytes_ + cost > options_.max_queued_bytes) dropping_ = true;
  if (dropping_) {
    // A stretch grows only while nothing was queued after it: the reader
    // reads each stretch as one run of the log, right before what follows.
    const service::OutputChunk::Stream wire = ToWire(stream);
    if (missed_open_ && missed_.back().channel == channel &&
        (missed_.back().stream == wire || missed_.size() >= kMaxMissed)) {
      missed_.back().length += chunk.size();
    } else {
      missed_.push_back({channel, wire, chunk.size()});
      missed_open_ = true;
    }
    seen_[channel] += chunk.size();
    return;
  }
  Entry entry;
  entry.event = Stamped();
  service::OutputChunk* out = entry.event.mutable_output();
  out->set_stream(ToWire(stream));
  out->set_data(std::string(chunk));
  out->set_phase(PhaseToWire(phase));
  // Taken before this chunk is added: with 100 bytes seen and a chunk of 20, `at` is 100 and seen_
  // becomes 120. The reader hands the event out once it has delivered those first 100.
  entry.at = seen_;
  entry.channel = channel;
  entry.cost = cost;
  seen_[channel] += chunk.size();
  queued_bytes_ += cost;
  queue_.push_back(std::move(entry));
  // Output missed from now on belongs after this event, so it needs a stretch of its own.
  missed_open_ = false;
}

// Events kept always are queued even past the limit, as no log could give them back; only
// kWhileKeepingUp events yield to it.
void EventStream::Push(service::JobEvent event, Keep keep) {
  if (client_gone()) return;
  const size_t cost = event.ByteSizeLong() + kEntryOverhead;
  {
    absl::MutexLock lock(&mu_);
    if (keep == Keep::kWhileKeepingUp &&
        (dropping_ || queued_bytes_ + cost > options_.max_queued_bytes)) {
      return;
    }
    Entry entry;
    entry.event = std::move(event);
    entry.at = seen_;
    entry.cost = cost;
    queued_bytes_ += cost;
    queue_.push_back(std::move(entry));
    missed_open_ = false;
  }
  Wake();
}

void EventStream::Close() {
  {
    absl::MutexLock lock(&mu_);
    // What is queued or missed is still handed out; the reader sees the end only after that.
    closed_ = true;
  }
  Wake();
}

void EventStream::MarkClientGone() {
  // Set before the queue is cleared, so that later calls to Push and Output return early.
  client_gone_ = true;
  absl::MutexLock lock(&mu_);
  queue_.clear();
  missed_.clear();
  missed_open_ = false;
  queued_bytes_ = 0;
  // Counts all output as delivered, or the reader would try to read it back from the logs.
  delivered_ = seen_;
}

// Compares with the point where the next queued event belongs, or with all output seen when none
// is queued. With 100 bytes delivered and the next event at 150, 50 bytes must be read back first.
bool EventStream::BehindLocked() const {
  const std::array<uint64_t, 2>& next = queue_.empty() ? seen_ : queue_.front().at;
  return delivered_[0] < next[0] || delivered_[1] < next[1];
}

// Failed read-backs add up in unreadable_, so that several in a row make one warning.
bool EventStream::TakeUnreadable(service::JobEvent* event) {
  if (unreadable_ == 0) return false;
  *event = Stamped();
  event->set_warning(absl::StrCat(
      unreadable_, " bytes of the job's output could not be read back from "
      "its log here; `tavrin logs` shows what the log holds"));
  unreadable_ = 0;
  return true;
}

bool EventStream::ReadyLocked() const {
  return !queue_.empty() || closed_ || BehindLocked();
}

bool EventStream::Next(service::JobEvent* event) {
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      auto ready = [this] {
        // Await evaluates the condition with mu_ held; this tells the thread-safety analysis so.
        mu_.AssertReaderHeld();
        return ReadyLocked();
      };
      mu_.Await(absl::Condition(&ready));
    }
    switch (TryNext(event)) {
      case Pulled::kEvent:
        return true;
      case Pulled::kEnded:
        return false;
      // The wait may have ended for missed output of which nothing could be read. The loss is then
      // reported before the next event or the end, so go on waiting.
      case Pulled::kNotYet:
        break;
    }
  }
}

// Hands out the next event without waiting for one. While the reader is behind, it takes a piece
// of the oldest missed stretch, reads it with mu_ released and returns it as output; once it has
// caught up, it pops the queue. There must be one reader at a time, as ReadBack uses logs_ and
// unreadable_ without the lock.
EventStream::Pulled EventStream::TryNext(service::JobEvent* event) {
  while (true) {
    int channel;
    service::OutputChunk::Stream stream;
    uint64_t offset;
    uint64_t length;
    std::string path;
    {
      absl::MutexLock lock(&mu_);
      if (!ReadyLocked()) return Pulled::kNotYet;
      if (BehindLocked() && missed_.empty()) {
        // Cannot happen (every byte not queued is in missed_); never spin.
        delivered_ = queue_.empty() ? seen_ : queue_.front().at;
      }
      if (!BehindLocked()) {
        // Output that could not be read back is owned up to where it
        // belonged, before what followed it.
        if (TakeUnreadable(event)) return Pulled::kEvent;
        if (queue_.empty()) return Pulled::kEnded;  // closed and everything read
        Entry& entry = queue_.front();
        if (entry.channel >= 0) {
          // The chunk came from the queue, so the offset for later read-backs has to move past its
          // bytes. This must come before the event is moved out.
          delivered_[entry.channel] += entry.event.output().data().size();
        }
        queued_bytes_ -= entry.cost;
        *event = std::move(entry.event);
        queue_.pop_front();
        return Pulled::kEvent;
      }
      // The missed stretches are exactly the output between what was handed
      // out and what the next event follows, oldest first.
      Missed& missed = missed_.front();
      channel = missed.channel;
      stream = missed.stream;
      offset = delivered_[channel];
      // Output between here and the next queued event; reading beyond it would send that event's
      // own bytes twice.
      const uint64_t gap =
          (queue_.empty() ? seen_ : queue_.front().at)[channel] - offset;
      // Long stretches go out in pieces: with a read_chunk of 40, a stretch of 100 bytes makes
      // events of 40, 40 and 20.
      length = std::min<uint64_t>({missed.length, options_.read_chunk, gap});
      if (length == 0) {  // cannot happen: a stretch always precedes the next event
        unreadable_ += missed.length;
        missed_.pop_front();
        continue;
      }
      // Copied so that the file can be read without mu_, and the job's output does not wait for
      // the disk.
      path = log_paths_[channel];
      missed.length -= length;
      if (missed.length == 0) missed_.pop_front();
      // Moves on whether or not the read succeeds: bytes that cannot be read are counted in
      // unreadable_ and not tried again.
      delivered_[channel] += length;
    }
    if (ReadBack(channel, stream, offset, length, path, event)) return Pulled::kEvent;
  }
}

bool EventStream::ReadBack(int channel, service::OutputChunk::Stream stream,
                           uint64_t offset, uint64_t length,
                           const std::string& path, service::JobEvent* event) {
  if (logs_[channel] == nullptr) {
    // Opened once per channel and kept. If that fails the stream stays closed, and each later read
    // of the channel counts as unreadable.
    logs_[channel] = std::make_unique<std::ifstream>(path, std::ios::binary);
  }
  std::ifstream& log = *logs_[channel];
  std::string data(length, '\0');
  size_t got = 0;
  if (log.is_open()) {
    // An earlier read that hit the end of the file leaves its error flags set, and later reads
    // would fail even though the log has grown.
    log.clear();
    log.seekg(static_cast<std::streamoff>(offset));
    log.read(data.data(), static_cast<std::streamsize>(length));
    got = static_cast<size_t>(std::max<std::streamsize>(0, log.gcount()));
  }
  data.resize(got);
  // A short read is passed on as far as it got: of 50 bytes asked and 30 read, 30 go out and 20
  // are counted as lost.
  unreadable_ += length - got;
  if (got == 0) return false;
  *event = Stamped();
  service::OutputChunk* out = event->mutable_output();
  out->set_stream(stream);
  out->set_data(std::move(data));
  // A missed stretch keeps its channel but not its phase, so read-back output is marked either as
  // running or as setting up, whatever phase it came from.
  out->set_phase(channel == jobs::LogChannel(core::Phase::kRunning)
                     ? service::RUNNING
                     : service::SETTING_UP);
  return true;
}

}  // namespace tavrin::rpc
