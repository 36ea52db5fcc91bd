// A caller that stops reading its job's stream (`tavrin run flood.py | less`
// left on its first page, or Ctrl-Z on `tavrin run`) while the job prints a
// lot: the real daemon on the local back end, a raw gRPC client that starts
// the stream and does not read it. Nothing else may wait for that caller:
// the job itself runs on, other jobs run and finish, CancelJob answers, time
// limits fire, SIGTERM ends the daemon; and once the caller reads again it
// gets the job's whole output, nothing missing and nothing twice.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "src/testing/daemon.h"
#include "src/testing/e2e_helpers.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using testing::Daemon;
using testing::WaitUntil;

constexpr int kFloodLines = 200000;

// About 19 MB on stdout, far more than any buffer between the daemon and a
// caller holds, then a long sleep (the time limit ends it).
constexpr char kFlood[] =
    "import sys, time\n"
    "for i in range(200000):\n"
    "    sys.stdout.write('line %06d %s\\n' % (i, 'x' * 80))\n"
    "sys.stdout.flush()\n"
    "print('flood done', file=sys.stderr, flush=True)\n"
    "time.sleep(600)\n";

std::string FloodOutput() {
  std::string out;
  for (int i = 0; i < kFloodLines; ++i) {
    absl::StrAppendFormat(&out, "line %06d %s\n", i, std::string(80, 'x'));
  }
  return out;
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DaemonOptions options;
    options.args = {"--backend", "local"};
    auto daemon = Daemon::Start(options);
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
  }

  // The end of the daemon's log (it also echoes the flood).
  std::string LogTail() const {
    const std::string log = daemon_->Log();
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = daemon_->dir() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // The ledger's view of one job, through ListJobs.
  service::JobInfo Info(const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    service::ListJobsReply reply;
    if (daemon_->Stub()->ListJobs(&ctx, service::ListJobsRequest(), &reply).ok()) {
      for (const service::JobInfo& j : reply.jobs()) {
        if (j.jobid() == id) return j;
      }
    }
    return service::JobInfo();
  }

  // The id of the only job running `script`, once it has one.
  std::string JobOf(const std::string& script) {
    std::string id;
    WaitUntil(
        [&] {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
          service::ListJobsReply reply;
          if (!daemon_->Stub()->ListJobs(&ctx, service::ListJobsRequest(), &reply).ok()) {
            return false;
          }
          for (const service::JobInfo& j : reply.jobs()) {
            if (j.script() == script) id = j.jobid();
          }
          return !id.empty();
        },
        std::chrono::seconds(60));
    return id;
  }

  // CancelJob, bounded by a deadline.
  grpc::Status Cancel(const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    service::CancelJobRequest request;
    request.set_jobid(id);
    service::CancelJobReply reply;
    return daemon_->Stub()->CancelJob(&ctx, request, &reply);
  }

  static int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::unique_ptr<Daemon> daemon_;
};

TEST_F(StallTest, ACallerThatStopsReadingHoldsUpNothingAndLaterGetsAllTheOutput) {
  const std::string flood = Write("flood.py", kFlood);
  auto stalled_stub = daemon_->Stub();
  grpc::ClientContext stalled_ctx;
  // Started, never read until the end of the test.
  auto stalled = stalled_stub->LaunchJobStream(&stalled_ctx, testing::LaunchRequest(flood));
  const std::string flood_id = JobOf(flood);
  ASSERT_FALSE(flood_id.empty()) << LogTail();
  const std::string log = daemon_->state_dir() + "/logs/" + flood_id + ".log";

  // The job runs on untouched: its whole flood reaches its log.
  const int64_t flood_bytes = static_cast<int64_t>(FloodOutput().size());
  EXPECT_TRUE(WaitUntil([&] { return FileSize(log) >= flood_bytes; },
                        std::chrono::seconds(120)))
      << "the job's log stopped at " << FileSize(log) << " bytes";

  // Meanwhile another job runs to its end...
  auto second = testing::RunClient({"run", Write("ok.py", "print('second job ok')\n"),
                                    "--python", "3.11", "--socket", daemon_->socket()},
                                   std::chrono::seconds(120));
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->status.exit_code, 0) << second->stderr_data << LogTail();
  EXPECT_THAT(second->stdout_data, HasSubstr("second job ok"));

  // ...a job's time limit fires...
  const std::string sleeper = Write("sleeper.py", "import time\ntime.sleep(600)\n");
  grpc::ClientContext limited_ctx;
  auto limited_stub = daemon_->Stub();
  service::LaunchJobRequest limited_request = testing::LaunchRequest(sleeper);
  limited_request.set_maxdurationseconds(5);
  auto limited = limited_stub->LaunchJobStream(&limited_ctx, limited_request);
  service::JobEvent event;
  while (limited->Read(&event)) {
  }
  EXPECT_EQ(limited->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // ...and cancelling a job answers.
  const std::string napper = Write("napper.py", "import time\ntime.sleep(600)\n");
  grpc::ClientContext cancelled_ctx;
  auto cancelled_stub = daemon_->Stub();
  auto cancelled =
      cancelled_stub->LaunchJobStream(&cancelled_ctx, testing::LaunchRequest(napper));
  const std::string napper_id = JobOf(napper);
  ASSERT_FALSE(napper_id.empty());
  EXPECT_TRUE(Cancel(napper_id).ok());
  while (cancelled->Read(&event)) {
  }
  EXPECT_EQ(cancelled->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // A caller that did not read is not a caller that left: its job runs on.
  EXPECT_EQ(Info(flood_id).state(), "running");
  ASSERT_TRUE(Cancel(flood_id).ok());

  // The caller reads at last: all of the output, in order, once.
  std::string out, err;
  bool finished = false;
  while (stalled->Read(&event)) {
    if (event.has_output() && event.output().phase() == service::RUNNING) {
      (event.output().stream() == service::OutputChunk::STDERR ? err : out) +=
          event.output().data();
    }
    if (event.has_finished()) {
      finished = true;
      EXPECT_THAT(event.finished().error(), HasSubstr("cancelled on request"));
    }
  }
  EXPECT_EQ(stalled->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(finished);
  EXPECT_EQ(out.size(), FloodOutput().size());
  EXPECT_TRUE(out == FloodOutput()) << "the output differs from what the job printed";
  EXPECT_EQ(err, "flood done\n");
}

TEST_F(StallTest, SigtermEndsTheDaemonWhileACallerDoesNotRead) {
  const std::string flood = Write("flood.py", kFlood);
  auto stub = daemon_->Stub();
  grpc::ClientContext ctx;
  auto stalled = stub->LaunchJobStream(&ctx, testing::LaunchRequest(flood));
  const std::string id = JobOf(flood);
  ASSERT_FALSE(id.empty());
  const std::string log = daemon_->state_dir() + "/logs/" + id + ".log";
  ASSERT_TRUE(WaitUntil([&] { return FileSize(log) > (8 << 20); },
                        std::chrono::seconds(120)));

  ASSERT_TRUE(daemon_->process().Signal(SIGTERM).ok());
  std::optional<ExitStatus> exited = daemon_->process().Wait(std::chrono::seconds(60));
  ASSERT_TRUE(exited.has_value()) << "the daemon did not stop\n" << LogTail();
  EXPECT_EQ(exited->ShellCode(), 0) << LogTail();
  EXPECT_FALSE(std::filesystem::exists(daemon_->socket()));
}

}  // namespace
}  // namespace tavrin
