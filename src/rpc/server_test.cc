// The daemon binary over a real UNIX socket: liveness, wire bytes, framework
// limits, and the socket-path rules (never steal a live daemon's socket,
// reuse a dead one, leave other files alone, owner-only, removed on SIGTERM).
#include "src/rpc/server.h"
#include "src/rpc/socket_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "src/jobs/descriptors.h"
#include "src/testing/daemon.h"
#include "src/util/platform.h"

namespace tavrin::rpc {
namespace {

using ::tavrin::testing::Daemon;
using ::tavrin::testing::DaemonOptions;
using ::tavrin::testing::ScopedTempDir;
using ::testing::HasSubstr;

// The daemon tests that go through Daemon::Start begin from these options; the queue test appends
// its limits to args instead of replacing them, so the backend choice stays in force.
DaemonOptions Local() {
  DaemonOptions options;
  options.args = {"--backend", "local"};
  return options;
}

// Sends raw bytes to `method` and returns the raw answer.
grpc::Status CallRaw(const std::string& socket, const std::string& method,
                     const std::string& request, std::string* answer) {
  auto channel = grpc::CreateChannel("unix:" + socket,
                                     grpc::InsecureChannelCredentials());
  // A generic stub takes the method as text and the message as bytes, so a test can name a method
  // that does not exist and compare the exact bytes of an answer.
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // The deadline also bounds the wait below: a daemon that never answers ends the call with
  // DEADLINE_EXCEEDED, and the callback still runs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(request);
  grpc::ByteBuffer send(&slice, 1), receive;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  // The call keeps pointers and references to this function's locals, so the function must not
  // return before the callback has run.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &send, &receive,
                 [&](grpc::Status s) {
                   // Notifying with mu held keeps the waiter from returning, and so destroying cv,
                   // while notify_all is still using it.
                   std::lock_guard<std::mutex> lock(mu);
                   result = s;
                   done = true;
                   cv.notify_all();
                 });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a callback that ran before this wait began; without it that notification
  // would be lost and the wait would never end.
  cv.wait(lock, [&] { return done; });
  if (result.ok() && answer != nullptr) {
    // A reply may arrive in several slices, so they are joined in order, by size because the bytes
    // may include zeros. On a failed call the caller's string is left as it was.
    std::vector<grpc::Slice> slices;
    receive.Dump(&slices);
    answer->clear();
    for (const auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return result;
}

bool PingOk(const Daemon& daemon) {
  std::string answer;
  // An empty request is a valid proto3 message with every field at its default. In the answer,
  // 0x08 is field 1 with the varint wire type (1 << 3 | 0) and 0x01 is true.
  return CallRaw(daemon.socket(), "/service.Daemon/Ping", "", &answer).ok() &&
         answer == std::string("\x08\x01", 2);
}

TEST(DaemonServerTest, PingAnswersTrueWithTheExpectedWireBytes) {
  auto daemon = Daemon::Start(Local());
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  std::string answer;
  ASSERT_TRUE(CallRaw((*daemon)->socket(), "/service.Daemon/Ping", "", &answer).ok());
  EXPECT_EQ(answer, std::string("\x08\x01", 2));
  // proto3 leaves false out: an empty message.
  service::PingReply no;
  no.set_success(false);
  EXPECT_EQ(no.SerializeAsString(), "");
}

TEST(DaemonServerTest, UnknownMethodAndOversizeRequestLeaveTheDaemonServing) {
  auto daemon = Daemon::Start(Local());
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const std::string& socket = (*daemon)->socket();

  // The unknown name is turned down by gRPC itself; the ping after it uses a new channel, so it
  // also shows that the daemon still accepts connections.
  EXPECT_EQ(CallRaw(socket, "/service.Daemon/NoSuchMethod", "", nullptr).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(PingOk(**daemon));

  service::LaunchJobRequest big;
  // 5 << 20 is 5,242,880 bytes, over gRPC's default receive limit of 4 MiB (4,194,304), which
  // Serve leaves unchanged. The request is refused before LaunchJob sees it, so the script's
  // content does not matter.
  big.mutable_job()->set_script(std::string(5 << 20, 'x'));
  big.mutable_job()->set_pythonversion("3.11");
  grpc::Status s = CallRaw(socket, "/service.Daemon/LaunchJob",
                           big.SerializeAsString(), nullptr);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
  EXPECT_TRUE(PingOk(**daemon));
  EXPECT_TRUE((*daemon)->process().Running());
}

TEST(DaemonServerTest, SocketIsOwnerOnlyAndRemovedOnSigterm) {
  auto daemon = Daemon::Start(Local());
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a socket would not pass for one.
  ASSERT_EQ(::lstat((*daemon)->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. Serve reaches 0600 twice: the 0177 umask during the bind
  // leaves 0777 & ~0177 = 0600, and a chmod follows once the server has started.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE((*daemon)->process().Signal(SIGTERM).ok());
  // Serve gives calls in flight up to 5 seconds after a shutdown is asked for, so this wait has to
  // be longer than that.
  auto exit = (*daemon)->process().Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  // A plain exit with 0 shows the signal was handled; a process that SIGTERM killed would have run
  // no cleanup and left the socket file.
  EXPECT_EQ(*exit, ExitStatus::Code(0)) << (*daemon)->Log();
  EXPECT_NE(::lstat((*daemon)->socket().c_str(), &st), 0);
}

// Started with a macOS shell's 256 descriptors, the daemon raises its own
// limit to the hard one (within its cap) before it serves.
TEST(DaemonServerTest, RaisesALowDescriptorLimitAtStart) {
  absl::StatusOr<tavrin::DescriptorLimit> own = tavrin::GetDescriptorLimit();
  ASSERT_TRUE(own.ok());
  // A negative hard limit means unlimited here, as the choice of the expected value below shows.
  // With a hard limit of 256 or less the daemon has no room to raise anything.
  if (own->hard >= 0 && own->hard <= 256) GTEST_SKIP() << "the hard limit is 256 or less";
  absl::StatusOr<std::unique_ptr<Daemon>> daemon;
  {
    // The daemon inherits the limit in force when it is started, so the lowered one need only last
    // for this block. The daemon variable is declared outside it to live on for the checks.
    tavrin::testing::ScopedDescriptorLimit mac_default(256);
    daemon = Daemon::Start(Local());
  }
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  std::ifstream limits(absl::StrCat("/proc/", (*daemon)->process().pid(), "/limits"));
  if (!limits) GTEST_SKIP() << "no /proc to read the daemon's limits from";
  std::string line;
  int64_t soft = 0;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // The first number after the label is the soft limit and the second the hard one: "Max open
      // files 1024 4096 files" would give 1024. If the line is not found, soft stays 0 and the
      // comparison fails.
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      fields >> soft;
    }
  }
  const int64_t expected =
      own->hard < 0 ? tavrin::jobs::kDescriptorLimitCap
                    : std::min(own->hard, tavrin::jobs::kDescriptorLimitCap);
  EXPECT_EQ(soft, expected);
  EXPECT_THAT((*daemon)->Log(), HasSubstr("raised the limit on open files from 256"));
  EXPECT_TRUE(PingOk(**daemon));
}

TEST(DaemonServerTest, RefusesARegularFileAndLeavesItAlone) {
  auto dir = ScopedTempDir::Create("tavrin-sock-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->File("taken");
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the daemon starts.
  std::ofstream(path) << "precious";
  tavrin::SubprocessOptions options;
  options.argv = {tavrin::testing::BinaryDir() + "/tavrin-daemon", path,
                  "--backend", "local", "--state-dir", dir->File("state")};
  // The daemon should exit by itself here; the timeout bounds the test if it starts serving
  // instead.
  options.timeout = std::chrono::seconds(20);
  auto result = tavrin::RunSubprocess(options);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->status.exit_code, 0);
  EXPECT_THAT(result->stderr_data,
              HasSubstr("Failed to open UNIX socket on " + path + ": "));
  // Reading the file back shows more than that it exists: a daemon that unlinked or truncated it
  // before failing would be caught too.
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious");
}

TEST(DaemonServerTest, NeverStealsALiveDaemonsSocketButReusesADeadOne) {
  auto first = Daemon::Start(Local());
  ASSERT_TRUE(first.ok()) << first.status();
  tavrin::SubprocessOptions second;
  // The second daemon gets a state directory of its own, so the socket path is the one thing the
  // two contend for.
  second.argv = {tavrin::testing::BinaryDir() + "/tavrin-daemon",
                 (*first)->socket(), "--backend", "local", "--state-dir",
                 (*first)->dir() + "/other-state"};
  second.timeout = std::chrono::seconds(20);
  auto result = tavrin::RunSubprocess(second);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->status.exit_code, 0);
  EXPECT_THAT(result->stderr_data, HasSubstr("another daemon is serving there"));
  EXPECT_TRUE(PingOk(**first));

  // A socket file nobody listens on, as a crashed daemon leaves behind.
  auto dir = ScopedTempDir::Create("tavrin-sock-");
  ASSERT_TRUE(dir.ok());
  const std::string stale = dir->File("stale.sock");
  // bind creates the socket file and close does not remove it. As listen is never called, a
  // connect is refused, which is how SocketAnswers tells a dead socket from a live one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most its size less one is copied, so the path stays terminated.
  std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  tavrin::SubprocessOptions reuse;
  auto daemon = tavrin::testing::BackgroundProcess::Start(
      {{tavrin::testing::BinaryDir() + "/tavrin-daemon", stale, "--backend",
        "local", "--state-dir", dir->File("state")},
       {},
       {},
       dir->File("log"),
       ""});
  ASSERT_TRUE(daemon.ok());
  bool answered = false;
  // Polls for about 6 seconds (300 tries, 20 ms apart). The stale file alone can never answer, so
  // the first success means that the new daemon has replaced it.
  for (int i = 0; i < 300 && !answered; ++i) {
    answered = SocketAnswers(stale);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answered) << (*daemon)->ReadLog();
}

// The README's first command on a fresh machine, and sockets in
// directories that other users could tamper with.
TEST(DaemonServerTest, MakesAMissingSocketDirectoryAndRefusesOneOthersCanWrite) {
  // The daemon refuses a directory whose mode has a bit of 022 (group or others may write): 0700 &
  // 022 is 0 and passes, 0770 gives 020 and 0777 gives 022. The sticky bit does not help, as 01777
  // & 022 is still 022.
  struct Case {
    std::string name;
    std::string socket;     // under the case's home directory
    mode_t parent_mode;     // 0: left missing
    bool serves;
  } cases[] = {
      {"fresh home, default place", ".tavrin/daemon.sock", 0, true},
      {"missing nested directories", "a/b/d.sock", 0, true},
      {"private directory", "p/d.sock", 0700, true},
      {"group-writable directory", "g/d.sock", 0770, false},
      {"world-writable directory", "w/d.sock", 0777, false},
      {"world-writable with the sticky bit, like /tmp", "t/d.sock", 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = ScopedTempDir::Create("tavrin-home-");
    ASSERT_TRUE(home.ok());
    const std::string socket = home->File(c.socket);
    const std::string parent = std::filesystem::path(socket).parent_path();
    if (c.parent_mode != 0) {
      ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
      // mkdir's mode is cut by the test's umask, 0777 becoming 0755 under 022, so chmod sets the
      // exact bits the case needs.
      ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    }
    // No --state-dir: the daemon's default under HOME.
    std::vector<std::string> argv = {tavrin::testing::BinaryDir() + "/tavrin-daemon",
                                     socket, "--backend", "local"};
    if (!c.serves) {
      tavrin::SubprocessOptions options;
      options.argv = argv;
      // HOME points into the case's own directory, so the default state directory never touches
      // that of the user running the tests.
      options.env = {{"HOME", home->path()}};
      options.timeout = std::chrono::seconds(20);
      auto result = tavrin::RunSubprocess(options);
      ASSERT_TRUE(result.ok());
      EXPECT_NE(result->status.exit_code, 0);
      EXPECT_THAT(result->stderr_data,
                  HasSubstr("Failed to open UNIX socket on " + socket +
                            ": other users can write to its directory " + parent));
      // The directory is checked before any bind, so a refusal leaves no socket file behind.
      EXPECT_FALSE(std::filesystem::exists(socket));
      continue;
    }
    auto daemon = tavrin::testing::BackgroundProcess::Start(
        {argv, {{"HOME", home->path()}}, {}, home->File("daemon.log"), ""});
    ASSERT_TRUE(daemon.ok());
    bool answered = false;
    for (int i = 0; i < 300 && !answered; ++i) {
      answered = SocketAnswers(socket);
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(answered) << (*daemon)->ReadLog();
    struct stat st;
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    // The mask is 07777 so that a stray sticky, setuid or setgid bit would show as well. For the
    // nested case this looks at the innermost directory only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The state goes under HOME even when the socket is elsewhere, so this holds for each case
    // that serves.
    EXPECT_TRUE(std::filesystem::exists(home->File(".tavrin/jobs.db")));
    (*daemon)->Stop();
  }
}

TEST(DaemonServerTest, MissingSocketArgumentIsAUsageError) {
  tavrin::SubprocessOptions options;
  options.argv = {tavrin::testing::BinaryDir() + "/tavrin-daemon"};
  auto result = tavrin::RunSubprocess(options);
  ASSERT_TRUE(result.ok());
  // The code is pinned to 2 here, where the refused socket paths above accept any nonzero one.
  EXPECT_EQ(result->status.exit_code, 2);
  EXPECT_THAT(result->stderr_data, HasSubstr("usage: tavrin-daemon SOCKET_PATH"));
}

// One LaunchJobStream call read on a thread of its own, its events kept.
class StreamedJob {
 public:
  StreamedJob(service::Daemon::Stub& stub, const std::string& script) {
    service::LaunchJobRequest request;
    request.mutable_job()->set_script(script);
    request.mutable_job()->set_pythonversion("3.11");
    reader_ = stub.LaunchJobStream(&context_, request);
    // Started in the constructor's body, when all members exist, including mu_, which is declared
    // after thread_. The thread keeps this pointer, so the object must stay where it is.
    thread_ = std::thread([this] {
      service::JobEvent event;
      // Read blocks without the lock held, so Await can look at the fields between events. It
      // returns false once the stream has ended or been cancelled, and only then is Finish called.
      while (reader_->Read(&event)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (event.has_accepted()) id_ = event.accepted().jobid();
        if (event.has_queued()) queued_ = true;
        if (event.has_phase() && event.phase().phase() == service::RUNNING) running_ = true;
      }
      grpc::Status status = reader_->Finish();
      std::lock_guard<std::mutex> lock(mu_);
      status_ = status;
      // Set under the same lock as status_, so whoever sees done_ also sees the final status.
      done_ = true;
    });
  }
  ~StreamedJob() {
    // Cancelling makes a blocked Read return; without it the join would wait for as long as the
    // job runs. On a call that has already ended it does nothing.
    context_.TryCancel();
    thread_.join();
  }

  // Waits (bounded) until `ready` holds of the call.
  bool Await(const std::function<bool(StreamedJob&)>& ready, int tries = 3000) {
    // The default of 3000 tries, 10 ms apart, gives about 30 seconds; a count of 1 makes this a
    // single look at the present state.
    for (int i = 0; i < tries; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The predicate runs with mu_ held, so it may read the fields directly but must not lock
        // mu_ or call Await.
        if (ready(*this)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Only asks for the cancellation; done_ follows when the reading thread has seen the stream end,
  // so callers wait for it with Await.
  void Cancel() { context_.TryCancel(); }

  // Declared before reader_ and so destroyed after it, as a call's context must outlive the call.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<service::JobEvent>> reader_;
  std::thread thread_;
  // Guards the fields below, which the reading thread writes while the test polls them.
  std::mutex mu_;
  std::string id_;
  // Never cleared: it says that the job was queued at some time, not that it still is.
  bool queued_ = false;
  bool running_ = false;
  bool done_ = false;
  grpc::Status status_;
};

// Through the real daemon: a job that waits is dropped from the queue the
// moment its caller goes, and beyond --max-queued a call is refused with a
// status that says how many wait, nothing recorded for it.
TEST(DaemonServerTest, AWaitingCallerThatGoesLeavesTheQueueAndAFullQueueRefuses) {
  DaemonOptions options = Local();
  // One job may run and one may wait, so the third call is the first to be refused.
  options.args.insert(options.args.end(), {"--max-jobs", "1", "--max-queued", "1"});
  auto daemon = Daemon::Start(options);
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const std::string script = (*daemon)->dir() + "/sleep.py";
  // Two minutes of sleep keep the only running place taken through all the steps below.
  std::ofstream(script) << "import time\ntime.sleep(120)\n";
  auto stub = (*daemon)->Stub();

  StreamedJob running(*stub, script);
  // The first job must hold the running place before the second is sent; otherwise the second
  // might not be the one that waits.
  ASSERT_TRUE(running.Await([](StreamedJob& j) { return j.running_; }))
      << (*daemon)->Log();
  auto waiting = std::make_unique<StreamedJob>(*stub, script);
  // The id and the queued notice are separate events, so both are awaited before the id is used.
  ASSERT_TRUE(waiting->Await([](StreamedJob& j) { return j.queued_ && !j.id_.empty(); }));
  const std::string waiting_id = waiting->id_;

  StreamedJob refused(*stub, script);
  ASSERT_TRUE(refused.Await([](StreamedJob& j) { return j.done_; }));
  EXPECT_EQ(refused.status_.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(refused.status_.error_message(), HasSubstr("1 jobs waiting"));
  // The refusal comes before any accepted event, so the caller never learns of a job id.
  EXPECT_TRUE(refused.id_.empty());

  waiting->Cancel();
  ASSERT_TRUE(waiting->Await([](StreamedJob& j) { return j.done_; }));
  auto state_of = [&](const std::string& id) {
    // A ClientContext serves one call only, so each lookup makes its own.
    grpc::ClientContext ctx;
    service::ListJobsRequest request;
    service::ListJobsReply reply;
    EXPECT_TRUE(stub->ListJobs(&ctx, request, &reply).ok());
    for (const service::JobInfo& j : reply.jobs()) {
      if (j.jobid() == id) return j.state() + ": " + j.error();
    }
    return std::string("missing");
  };
  std::string state;
  // The client sees its call end without waiting for the daemon to record the cancellation, so the
  // ledger is polled for up to about 2 seconds.
  for (int i = 0; i < 200 && state.rfind("cancelled", 0) != 0; ++i) {
    state = state_of(waiting_id);
    if (state.rfind("cancelled", 0) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(state, "cancelled: cancelled by the client (while queued; nothing was launched)");
  // The running job was never held up, and its place is free again.
  EXPECT_FALSE(running.Await([](StreamedJob& j) { return j.done_; }, 1));

  // A unary caller that gives up ends its call, not its job: the job waits
  // on (and fills the queue again).
  grpc::ClientContext unary;
  // The unary call does not answer while its job waits behind the two-minute sleeper, so half a
  // second is sure to run out.
  unary.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  service::LaunchJobRequest request;
  request.mutable_job()->set_script(script);
  request.mutable_job()->set_pythonversion("3.11");
  service::LaunchJobReply reply;
  EXPECT_EQ(stub->LaunchJob(&unary, request, &reply).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // With --max-queued 1, this refusal is the proof that the abandoned unary call's job still holds
  // the one waiting place.
  StreamedJob full(*stub, script);
  ASSERT_TRUE(full.Await([](StreamedJob& j) { return j.done_; }));
  EXPECT_EQ(full.status_.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(JobFromRequestTest, NormalisesTheVersionAndRefusesBadRequests) {
  service::LaunchJobRequest request;
  // The request has no job set at all, which must be an error and not a job with empty fields.
  EXPECT_EQ(JobFromRequest(request).status().code(), absl::StatusCode::kInvalidArgument);
  request.mutable_job()->set_script("/tmp/x.py");
  // "3.10" guards against treating the version as a number, which would turn it into 3.1.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"3.8.5", "3.8"}, {"3.10", "3.10"}, {"3.8", "3.8"}}) {
    request.mutable_job()->set_pythonversion(in);
    auto job = JobFromRequest(request);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job->python_version, out);
  }
  // The last one starts with a good version, but text after it makes the whole value bad; it must
  // not be cut down to "3.8".
  for (std::string bad : {"3", "", "three.8", "3.8;reboot"}) {
    request.mutable_job()->set_pythonversion(bad);
    EXPECT_EQ(JobFromRequest(request).status().code(),
              absl::StatusCode::kInvalidArgument)
        << bad;
  }
}

TEST(JobFromRequestTest, SetupWhenIsBootConnectOrTheDaemonsDefault) {
  service::LaunchJobRequest request;
  request.mutable_job()->set_script("/tmp/x.py");
  request.mutable_job()->set_pythonversion("3.10");
  struct Case {
    std::string when;
    // Empty means that the request made no choice, which must stay distinct from false, the
    // explicit "connect".
    std::optional<bool> at_boot;
  } cases[] = {{"", std::nullopt}, {"boot", true}, {"connect", false}};
  for (const Case& c : cases) {
    request.mutable_job()->set_setupwhen(c.when);
    auto job = JobFromRequest(request);
    ASSERT_TRUE(job.ok()) << c.when;
    EXPECT_EQ(job->setup_at_boot, c.at_boot) << c.when;
  }
  // The match is exact, so a different case is an error and does not fall back to the default.
  request.mutable_job()->set_setupwhen("Boot");
  EXPECT_EQ(JobFromRequest(request).status().code(), absl::StatusCode::kInvalidArgument);
}

// Retries are read before the job is recorded; the attempt's variable is
// tavrin's in a job that runs again.
TEST(JobFromRequestTest, RetriesAreReadAndTheAttemptVariableIsReserved) {
  service::LaunchJobRequest request;
  request.mutable_job()->set_script("/tmp/x.py");
  request.mutable_job()->set_pythonversion("3.10");
  request.mutable_job()->set_retries(2);
  // The space after the comma is accepted on input and is gone from what Describe returns.
  request.mutable_job()->set_retryon("node-lost, exit-code=75");
  auto job = JobFromRequest(request);
  ASSERT_TRUE(job.ok()) << job.status();
  EXPECT_EQ(job->retries.max, 2);
  EXPECT_EQ(job->retries.Describe(), "node-lost,exit-code=75");

  (*request.mutable_job()->mutable_environment())["TAVRIN_ATTEMPT"] = "7";
  EXPECT_THAT(JobFromRequest(request).status().message(), HasSubstr("TAVRIN_ATTEMPT"));
  request.mutable_job()->set_retries(0);
  // The conditions have to go along with the count, since conditions without retries are refused,
  // as the last check shows.
  request.mutable_job()->clear_retryon();
  EXPECT_TRUE(JobFromRequest(request).ok());  // a job that runs once may use the name
  // TAVRIN_ATTEMPT is still set, but the check above accepted it with zero retries, so this error
  // comes from the condition alone.
  request.mutable_job()->set_retryon("spot-reclaim");
  EXPECT_THAT(JobFromRequest(request).status().message(), HasSubstr("needs --retries"));
}

}  // namespace
}  // namespace tavrin::rpc
