// A log call reads the file on whichever thread its last step ended on (the
// work queue, gRPC's after a write, the ticker's after a wait): reads are of
// a local file, at most 64 KiB at a time.
#include "src/rpc/log_call.h"

#include <sys/stat.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "src/rpc/job_ref.h"
#include "src/rpc/server.h"

namespace tavrin::rpc {

LogFollowTicker::LogFollowTicker(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { Tick(); }) {}

LogFollowTicker::~LogFollowTicker() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  thread_.join();
}

void LogFollowTicker::Later(std::function<void()> task) {
  absl::MutexLock lock(&mu_);
  pending_.push_back(std::move(task));
}

void LogFollowTicker::Tick() {
  while (true) {
    std::vector<std::function<void()>> due;
    bool stop;
    {
      absl::MutexLock lock(&mu_);
      mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(interval_));
      stop = stopping_;
      due.swap(pending_);
    }
    for (auto& task : due) task();
    if (stop) return;
  }
}

LogCall::LogCall(jobs::JobManager* jobs, WorkQueue* work, LogFollowTicker* ticker,
                 const service::GetJobLogRequest* request)
    : jobs_(jobs), ticker_(ticker), request_(request) {
  work->Add([this] { Open(); });
}

void LogCall::Open() {
  absl::StatusOr<std::string> id = ResolveJobRef(*jobs_->ledger(), request_->jobid());
  absl::StatusOr<core::JobRecord> record =
      id.ok() ? jobs_->ledger()->Get(*id) : absl::StatusOr<core::JobRecord>(id.status());
  if (!record.ok()) {
    Finish(LookupErrorToGRPC(record.status()));
    return;
  }
  job_id_ = record->id;
  path_ = record->log_path;
  in_.open(path_, std::ios::binary);
  // A job's log is made when the job starts: one that never started (still
  // waiting, or cancelled while it waited) has printed nothing yet.
  const bool started = record->phase.has_value() || record->state == core::JobState::kRunning;
  if (!in_.is_open() && started) {
    Finish(grpc::Status(grpc::StatusCode::NOT_FOUND,
                        absl::StrCat("the log of job ", request_->jobid(),
                                     " is gone (", path_, ")")));
    return;
  }
  buffer_.resize(64 * 1024);
  ReadMore();
}

void LogCall::ReadMore() {
  bool cancelled;
  {
    absl::MutexLock lock(&mu_);
    cancelled = cancelled_;
  }
  if (cancelled) {
    Finish(grpc::Status::OK);
    return;
  }
  // Checked before reading so the last bytes a job wrote are never missed.
  const bool running = request_->follow() && jobs_->IsRunning(job_id_);
  if (!in_.is_open()) in_.open(path_, std::ios::binary);
  std::streamsize n = 0;
  if (in_.is_open()) {
    in_.clear();
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    n = in_.gcount();
  }
  if (n > 0) {
    chunk_.set_data(buffer_.data(), static_cast<size_t>(n));
    StartWrite(&chunk_);
    return;
  }
  if (running) {
    ticker_->Later([this] { ReadMore(); });
    return;
  }
  Finish(grpc::Status::OK);
}

void LogCall::OnWriteDone(bool ok) {
  if (!ok) {
    absl::MutexLock lock(&mu_);
    cancelled_ = true;
  }
  ReadMore();
}

void LogCall::OnCancel() {
  // The step in progress sees it: a write fails, a wait ends at the next
  // tick.
  absl::MutexLock lock(&mu_);
  cancelled_ = true;
}

}  // namespace tavrin::rpc
