// Queued output. The writer thread takes one chunk at a time off the queue
// and writes it with no lock held, so Write only ever waits for the short
// critical sections around the queue.
#include "src/util/async_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

namespace tavrin {
namespace {

// Writes all of `data` unless the descriptor fails for good.
void WriteAll(int fd, absl::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string DroppedNote(int64_t bytes) {
  return absl::StrCat("\n[tavrin-daemon: ", bytes,
                      " bytes of output were not shown here because nothing was reading "
                      "it; the job logs hold all of it]\n");
}

constexpr size_t kStdioBound = 4 << 20;

std::atomic<AsyncOutput*> stdout_output{nullptr};
std::atomic<AsyncOutput*> stderr_output{nullptr};

AsyncOutput& Stdio(std::atomic<AsyncOutput*>& slot, int fd) {
  static absl::Mutex* mu = new absl::Mutex;
  if (AsyncOutput* made = slot.load()) return *made;
  absl::MutexLock lock(mu);
  if (slot.load() == nullptr) slot = new AsyncOutput(fd, kStdioBound);
  return *slot.load();
}

}  // namespace

AsyncOutput::AsyncOutput(int fd, size_t max_queued) : fd_(fd), max_queued_(max_queued) {
  thread_ = std::thread([this] { WriteLoop(); });
}

AsyncOutput::~AsyncOutput() {
  Flush(std::chrono::seconds(1));
  {
    absl::MutexLock lock(&mu_);
    stop_ = true;
    queue_.clear();
  }
  thread_.join();
}

void AsyncOutput::Write(absl::string_view text) {
  if (text.empty()) return;
  absl::MutexLock lock(&mu_);
  if (queued_bytes_ + text.size() > max_queued_) {
    unreported_ += static_cast<int64_t>(text.size());
    dropped_ += static_cast<int64_t>(text.size());
    return;
  }
  if (unreported_ > 0) {
    // The reader has caught up enough for this: say what it missed first.
    std::string note = DroppedNote(unreported_);
    queued_bytes_ += note.size();
    queue_.push_back(std::move(note));
    unreported_ = 0;
  }
  queued_bytes_ += text.size();
  queue_.emplace_back(text);
}

bool AsyncOutput::Flush(std::chrono::milliseconds limit) {
  absl::MutexLock lock(&mu_);
  auto drained = [this] {
    mu_.AssertReaderHeld();
    return queue_.empty() && !writing_;
  };
  return mu_.AwaitWithTimeout(absl::Condition(&drained), absl::FromChrono(limit));
}

int64_t AsyncOutput::dropped() const {
  absl::MutexLock lock(&mu_);
  return dropped_;
}

void AsyncOutput::WriteLoop() {
  while (true) {
    std::string chunk;
    {
      absl::MutexLock lock(&mu_);
      auto ready = [this] {
        mu_.AssertReaderHeld();
        return !queue_.empty() || stop_;
      };
      mu_.Await(absl::Condition(&ready));
      if (queue_.empty()) return;  // stopping, and all written
      chunk = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    WriteAll(fd_, chunk);
    absl::MutexLock lock(&mu_);
    queued_bytes_ -= chunk.size();
    writing_ = false;
  }
}

AsyncOutput& AsyncStdout() { return Stdio(stdout_output, STDOUT_FILENO); }
AsyncOutput& AsyncStderr() { return Stdio(stderr_output, STDERR_FILENO); }

void FlushAsyncOutput(std::chrono::milliseconds limit) {
  for (std::atomic<AsyncOutput*>* slot : {&stdout_output, &stderr_output}) {
    if (AsyncOutput* output = slot->load()) output->Flush(limit);
  }
}

}  // namespace tavrin
