// tavrin-bench-submit: submits COUNT jobs to the daemon at once, each over
// a LaunchJobStream call of its own, the calls spread over CONNECTIONS
// connections, and follows every call to its end. Then it writes one line
// per call to OUTFILE:
//
//   INDEX JOB_ID HEARD_MS END_MS STATUS_CODE FINISHED ERROR...
//
// HEARD_MS is when the call first heard from the daemon (its first event,
// or its status when no event came), END_MS when it ended, both in
// milliseconds since the submission began (-1 when never); JOB_ID is "-"
// when the job was never accepted; FINISHED is 1 when a JobFinished event
// came; ERROR is the call's status message, else the JobFinished error
// (may be empty). While it runs it keeps STATUSFILE (OUTFILE + ".progress")
// up to date with "SUBMITTED HEARD ENDED" counts.
//
// With --abandon N it submits over unary LaunchJob calls instead, at most N
// at a time, each given up by its caller after a second (the job goes on
// waiting, its call ends), so that what the daemon keeps is the waiting
// jobs alone; then HEARD_MS is -1 and the status is the abandoned call's.
//
//   tavrin-bench-submit SOCKET SCRIPT PYTHON COUNT CONNECTIONS OUTFILE
//                       [--abandon N]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpcpp/grpcpp.h"
#include "zelto.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> heard_count{0};
std::atomic<int> ended_count{0};

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
      .count();
}

class Call : public grpc::ClientReadReactor<service::JobEvent> {
 public:
  Call(service::Daemon::Stub* stub, const service::LaunchJobRequest& request,
       Clock::time_point start)
      : start_(start) {
    stub->async()->LaunchJobStream(&context_, &request, this);
    StartRead(&event_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows with the status
    Heard();
    if (event_.has_accepted()) job_id_ = event_.accepted().jobid();
    if (event_.has_finished()) {
      finished_ = true;
      finished_error_ = event_.finished().error();
    }
    StartRead(&event_);
  }

  void OnDone(const grpc::Status& status) override {
    Heard();
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    end_ms_ = MillisSince(start_);
    done_ = true;
    ++ended_count;
    done_cv_.notify_all();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [this] { return done_; });
  }

  void Print(FILE* out, int index) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string error = status_.ok() ? finished_error_ : status_.error_message();
    for (char& c : error) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(out, "%d %s %lld %lld %d %d %s\n", index,
                 job_id_.empty() ? "-" : job_id_.c_str(),
                 static_cast<long long>(heard_ms_), static_cast<long long>(end_ms_),
                 static_cast<int>(status_.error_code()), finished_ ? 1 : 0,
                 error.c_str());
  }

 private:
  void Heard() {
    if (heard_ms_ >= 0) return;
    heard_ms_ = MillisSince(start_);
    ++heard_count;
  }

  const Clock::time_point start_;
  grpc::ClientContext context_;
  service::JobEvent event_;
  // Written by the reactions, which gRPC runs one at a time per call.
  std::string job_id_;
  int64_t heard_ms_ = -1;
  bool finished_ = false;
  std::string finished_error_;

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  grpc::Status status_;
  int64_t end_ms_ = -1;
};

void WriteProgress(const std::string& path, int submitted);

// One LaunchJob call its caller gives up after a second.
class AbandonedCall {
 public:
  AbandonedCall(service::Daemon::Stub* stub, const service::LaunchJobRequest& request,
                Clock::time_point start, std::function<void()> done)
      : start_(start), done_(std::move(done)) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    stub->async()->LaunchJob(&context_, &request, &reply_, [this](grpc::Status status) {
      status_ = std::move(status);
      end_ms_ = MillisSince(start_);
      ++ended_count;
      done_();
    });
  }

  void Print(FILE* out, int index) {
    std::string error = status_.error_message();
    for (char& c : error) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(out, "%d - -1 %lld %d 0 %s\n", index, static_cast<long long>(end_ms_),
                 static_cast<int>(status_.error_code()), error.c_str());
  }

 private:
  const Clock::time_point start_;
  std::function<void()> done_;
  grpc::ClientContext context_;
  service::LaunchJobReply reply_;
  grpc::Status status_;
  int64_t end_ms_ = -1;
};

// Submits `count` abandoned calls, at most `in_flight` at a time, and
// writes them to `out_path` once all have ended.
int SubmitAbandoned(std::vector<std::unique_ptr<service::Daemon::Stub>>& stubs,
                    const service::LaunchJobRequest& request, int count, int in_flight,
                    const std::string& out_path) {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<AbandonedCall>> calls;
  calls.reserve(count);
  for (int i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return open < in_flight; });
      ++open;
    }
    calls.push_back(std::make_unique<AbandonedCall>(
        stubs[i % stubs.size()].get(), request, start, [&] {
          std::lock_guard<std::mutex> lock(mu);
          --open;
          cv.notify_all();
        }));
    if (i % 500 == 0) WriteProgress(out_path + ".progress", i + 1);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open == 0; });
  }
  WriteProgress(out_path + ".progress", count);
  FILE* out = std::fopen(out_path.c_str(), "w");
  if (out == nullptr) return 1;
  for (int i = 0; i < count; ++i) calls[i]->Print(out, i);
  for (auto& call : calls) (void)call.release();
  return std::fclose(out) == 0 ? 0 : 1;
}

void WriteProgress(const std::string& path, int submitted) {
  const std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d %d %d\n", submitted, heard_count.load(), ended_count.load());
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool abandon = argc == 9 && std::string(argv[7]) == "--abandon";
  if (argc != 7 && !abandon) {
    std::fprintf(stderr,
                 "usage: tavrin-bench-submit SOCKET SCRIPT PYTHON COUNT CONNECTIONS "
                 "OUTFILE [--abandon N]\n");
    return 2;
  }
  const std::string socket = argv[1];
  const int count = std::atoi(argv[4]);
  const int connections = std::max(1, std::atoi(argv[5]));
  const std::string out_path = argv[6];
  const std::string progress_path = out_path + ".progress";
  // Each connection is a descriptor here too.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  service::LaunchJobRequest request;
  request.mutable_job()->set_script(argv[2]);
  request.mutable_job()->set_pythonversion(argv[3]);
  std::vector<std::unique_ptr<service::Daemon::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    // Channels with different arguments share no connection.
    args.SetInt("tavrin.bench.connection", i);
    stubs.push_back(service::Daemon::NewStub(grpc::CreateCustomChannel(
        "unix:" + socket, grpc::InsecureChannelCredentials(), args)));
  }
  if (abandon) {
    return SubmitAbandoned(stubs, request, count, std::max(1, std::atoi(argv[8])),
                           out_path);
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<Call>> calls;
  calls.reserve(count);
  for (int i = 0; i < count; ++i) {
    calls.push_back(std::make_unique<Call>(stubs[i % connections].get(), request, start));
    if (i % 500 == 0) WriteProgress(progress_path, i + 1);
  }
  std::atomic<bool> all_done{false};
  std::thread progress([&] {
    while (!all_done) {
      WriteProgress(progress_path, count);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto& call : calls) call->Wait();
  all_done = true;
  progress.join();
  WriteProgress(progress_path, count);
  FILE* out = std::fopen(out_path.c_str(), "w");
  if (out == nullptr) {
    std::perror(out_path.c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) calls[i]->Print(out, i);
  // Left to the exit: a call's OnDone may still be returning.
  for (auto& call : calls) (void)call.release();
  return std::fclose(out) == 0 ? 0 : 1;
}
