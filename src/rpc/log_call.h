// GetJobLog: a job's output log, read in chunks as the caller takes them;
// with `follow`, the call waits for more while the job is queued or runs
// and ends once it has ended and everything is read. A follower waiting for
// more holds no thread: the LogFollowTicker looks again for it a few times a
// second.
#ifndef TAVRIN_RPC_LOG_CALL_H_
#define TAVRIN_RPC_LOG_CALL_H_

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/grpcpp.h"
#include "src/jobs/job_manager.h"
#include "src/util/work_queue.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

// Runs what is handed to it once, about `interval` later, on a thread of
// its own (one for all).
class LogFollowTicker {
 public:
  explicit LogFollowTicker(
      std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  // Runs what is still pending, then stops.
  ~LogFollowTicker();
  LogFollowTicker(const LogFollowTicker&) = delete;
  LogFollowTicker& operator=(const LogFollowTicker&) = delete;

  // Runs `task` at the next tick.
  void Later(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Tick() ABSL_LOCKS_EXCLUDED(mu_);

  const std::chrono::milliseconds interval_;
  absl::Mutex mu_;
  std::vector<std::function<void()>> pending_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// One GetJobLog call. Deletes itself when gRPC is done with it.
class LogCall : public grpc::ServerWriteReactor<service::JobLogChunk> {
 public:
  // Looks the job up and starts reading from `work`.
  LogCall(jobs::JobManager* jobs, WorkQueue* work, LogFollowTicker* ticker,
          const service::GetJobLogRequest* request);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  // Finds the job and its log; ends the call when there is none.
  void Open();
  // Writes the next chunk, or waits for one (following a job that has not
  // ended), or ends the call. Only one of these runs at a time: each write
  // or wait leads to the next.
  void ReadMore();

  jobs::JobManager* const jobs_;
  LogFollowTicker* const ticker_;
  const service::GetJobLogRequest* const request_;
  // The job whose log it is (the request may name it as ARRAY_ID/INDEX).
  std::string job_id_;
  std::string path_;
  // Opened once the log exists (a job that has not started has none yet).
  std::ifstream in_;
  std::string buffer_;
  service::JobLogChunk chunk_;

  absl::Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_LOG_CALL_H_
