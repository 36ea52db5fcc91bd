// End-to-end tests of `tavrin run` and LaunchJob: the real daemon on the AWS
// back end, pointed at the loopback EC2 endpoint and the sshd harness, driven
// by the real client (and by raw gRPC where the status code is the point).
// Every test ends by checking that no instance was left running, or that
// none was launched at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::DaemonOptions;
using testing::Live;
using testing::Stack;
using testing::StackOptions;
using testing::Jobs;
using testing::LaunchRequest;
using testing::ScriptRuns;
using testing::SetFlag;
using testing::StartStack;
using testing::WaitUntil;
using testing::kInterrupted;
using testing::kTavrinFailed;

// Meant for failure messages: when the calls cannot be fetched it gives an empty string, so the
// assertion that is being reported still prints.
std::string ShimLog(Stack& stack) {
  auto calls = stack.sshd().ShimCalls();
  return calls.ok() ? absl::StrJoin(*calls, "\n") : "";
}

// A failed query becomes -1, which cannot equal an expected count. A check that nothing was
// launched, comparing with 0, therefore fails when the endpoint does not answer.
int Count(Stack& stack, absl::string_view action) {
  auto n = stack.ec2().CountRequests(action);
  return n.ok() ? *n : -1;
}

// Two things can go wrong here: the client may not run to its end within 30 seconds, or it may run
// and exit with a failure. Both count as no answer.
bool DaemonAnswers(Stack& stack) {
  auto result = stack.Tavrin({"ping"}, std::chrono::seconds(30));
  return result.ok() && result->status.ok();
}

// The deadline keeps a stuck daemon from hanging the test. When it passes, gRPC itself reports
// DEADLINE_EXCEEDED, so a test expecting that code from the daemon has to look at the message too.
grpc::Status CallUnary(Stack& stack, const service::LaunchJobRequest& request,
                       service::LaunchJobReply* reply) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(120));
  return stack.daemon().Stub()->LaunchJob(&context, request, reply);
}

grpc::Status CallStream(Stack& stack,
                        const service::LaunchJobRequest& request) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(120));
  auto reader = stack.daemon().Stub()->LaunchJobStream(&context, request);
  service::JobEvent event;
  // The events are thrown away, but they must be read to the end: Finish gives the final status
  // once Read has returned false.
  while (reader->Read(&event)) {
  }
  return reader->Finish();
}

// A regular file the daemon (running as this user) cannot read: mode 000
// for an ordinary user. Root reads any file it owns whatever its mode, so
// root gets a write-only sysctl file instead. Empty when neither works.
std::string UnreadableFile(Stack& stack) {
  std::string path = stack.WriteScript("unreadable.py", "print('no')\n");
  ::chmod(path.c_str(), 0);
  // access() asks the kernel with this process's real user, so mode 000 is enough for an ordinary
  // user, while root gets past it and goes on to the candidates below.
  if (::access(path.c_str(), R_OK) != 0) return path;
  for (const char* candidate :
       {"/proc/sys/vm/drop_caches", "/proc/sys/vm/compact_memory"}) {
    struct stat st;
    // The candidate must be a regular file, since the daemon refuses other kinds with a different
    // message ("not a regular file") from the one the unreadable case expects.
    if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate, R_OK) != 0) {
      return candidate;
    }
  }
  return "";
}

// The status keeps an exit code apart from a death by signal; ShellCode() folds both into the one
// number that a shell would show.
struct TerminalRun {
  ExitStatus status;
  // Everything the client wrote to the terminal (line feeds become "\r\n").
  std::string transcript;
};

// Runs `tavrin ARGS --socket ...` the way a user at a terminal would: its
// standard input and error on a new pseudo-terminal, standard output there
// too when `stdout_path` is empty, else redirected to that file.
absl::StatusOr<TerminalRun> RunOnTerminal(Stack& stack,
                                          std::vector<std::string> args,
                                          const std::string& stdout_path) {
  args.insert(args.begin(), testing::BinaryDir() + "/tavrin");
  args.push_back("--socket");
  args.push_back(stack.daemon().socket());
  // These pointers lead into the strings of args, so args must not change from here on. The array
  // is built before the fork because the child may not allocate memory, and execv needs the null
  // at its end.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // O_NOCTTY keeps the test process from taking this terminal as its own. O_CLOEXEC keeps the
  // master side out of the client, which would otherwise hold its own terminal open.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    return absl::InternalError(
        absl::StrCat("no pseudo-terminal: ", std::strerror(errno)));
  }
  // ptsname returns a buffer that later calls may overwrite, so the name is copied, and copied
  // before the fork so that the child has no such call to make.
  const std::string slave_name = ::ptsname(master);
  int out = -1;
  if (!stdout_path.empty()) {
    // Close-on-exec does not carry over to the copy that dup2 makes, so the client keeps its
    // standard output and loses the spare descriptor.
    out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                 0600);
    if (out < 0)
      return absl::InternalError(absl::StrCat("cannot open ", stdout_path));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // setsid has just made the child a session leader without a terminal, so on Linux opening this
    // one without O_NOCTTY makes it the controlling terminal. The other order would not.
    int slave = ::open(slave_name.c_str(), O_RDWR);  // the controlling terminal
    if (slave < 0) ::_exit(127);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(out >= 0 ? out : slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The child has its own copy by now, so the parent's is closed on the failure path of fork as
  // well.
  if (out >= 0) ::close(out);
  if (pid < 0) {
    ::close(master);
    return absl::InternalError("fork failed");
  }

  TerminalRun run;
  // Returns true while there was something to read. False means that the terminal hung up (Linux
  // gives an error once the last slave descriptor is closed) or, after the switch to non-blocking
  // reads below, that nothing is left in it.
  auto drain = [&] {
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) run.transcript.append(buffer, static_cast<size_t>(n));
    return n > 0;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Output is read while the client runs, not after it: a terminal's buffer is small, and a client
  // blocked on a full one would not exit.
  while (true) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms timeout lets the loop reach the exit and deadline checks even when the client
    // prints nothing.
    if (::poll(&p, 1, 100) > 0 && !drain()) {
      // The terminal hung up; wait for the exit without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int wstatus = 0;
    // Output written just before the exit may still sit in the terminal, so it is drained once
    // more. The reads are made non-blocking first, because a process that still held the slave
    // side open would make the last read wait.
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
      ::fcntl(master, F_SETFL, O_NONBLOCK);
      while (drain()) {
      }
      // WEXITSTATUS means nothing for a process killed by a signal, so the kind of ending is
      // decided first.
      run.status = WIFSIGNALED(wstatus)
                       ? ExitStatus::Signal(WTERMSIG(wstatus))
                       : ExitStatus::Code(WEXITSTATUS(wstatus));
      break;
    }
    // A client that overruns is killed, reaped and its terminal closed, so no process is left for
    // later tests. The transcript goes into the error to show where it got stuck.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(master);
      return absl::DeadlineExceededError(absl::StrCat(
          "tavrin did not finish; its terminal:\n", run.transcript));
    }
  }
  ::close(master);
  return run;
}

// ------------------------------------------------------------- happy paths

TEST(TavrinRunTest, StreamsOutputLiveAndRunsTheJobOnce) {
  auto stack = StartStack();
  // A null stack means that the start failed, so the test stops before it dereferences the
  // pointer.
  ASSERT_NE(stack, nullptr);
  const std::string gate = stack->work() + "/gate";
  // The script cannot finish until the test has seen its first line in the
  // client's output, so that line must have been streamed, not buffered to
  // the end. It gives up (exit 99) rather than hang if the gate never comes.
  std::string script =
      stack->WriteScript("stream.py", absl::StrCat(R"(import os, sys, time
print("ready", flush=True)
for _ in range(1000):
    if os.path.exists(")",
                                                   gate, R"("):
        break
    time.sleep(0.1)
else:
    sys.exit(99)
print("after gate")
)"));
  const std::string log = stack->work() + "/client.log";
  auto client = stack->StartTavrin(
      {"run", script, "--python", "3.11", "-p", "requests==2.31.0"}, log);
  ASSERT_TRUE(client.ok()) << client.status();

  ASSERT_TRUE(WaitUntil(
      [&] { return absl::StrContains((*client)->ReadLog(), "ready\n"); },
      std::chrono::seconds(90)))
      << (*client)->ReadLog() << stack->daemon().Log();
  // The script is still looping on the missing gate file here, so its last line cannot have been
  // printed.
  EXPECT_THAT((*client)->ReadLog(), Not(HasSubstr("after gate")));
  // The temporary stream closes at the end of the statement. Its contents do not matter, as the
  // script tests just for the file's existence.
  std::ofstream(gate) << "go\n";

  std::optional<ExitStatus> ended = (*client)->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(ended.has_value()) << (*client)->ReadLog();
  EXPECT_EQ(ended->ShellCode(), 0)
      << (*client)->ReadLog() << stack->daemon().Log();
  EXPECT_THAT((*client)->ReadLog(), HasSubstr("after gate\n"));
  // The daemon also shows the progress and the job's output on its own.
  EXPECT_THAT(stack->daemon().Log(),
              AllOf(HasSubstr("Waiting for your node to be available..."),
                    HasSubstr("ready\n"), HasSubstr("after gate\n")));

  EXPECT_THAT(*stack->sshd().ShimCalls(),
              Contains("python3.11 -m pip install requests==2.31.0"));
  EXPECT_EQ(ScriptRuns(*stack, "stream.py"), 1) << ShimLog(*stack);
  // One handshake for the whole job: installing packages, uploading and running the script have to
  // share a connection.
  EXPECT_EQ(*stack->sshd().Handshakes(), 1);
  EXPECT_EQ(Count(*stack, "RunInstances"), 1);
  EXPECT_THAT(Live(*stack), IsEmpty());
}

// The three scripts differ in how they end and go through one daemon in turn; the ledger is read
// after the last, when it should hold a row for each.
TEST(TavrinRunTest, PassesTheExitCodeThroughAndKeepsStdoutAndStderrApart) {
  struct Case {
    std::string name;
    std::string tail;  // how the script ends
    int exit_code;
    std::string summary;  // the client's closing line
    std::string state;    // in `tavrin jobs`
  };
  // A death by signal is reported the way shells do it, as 128 plus the signal number: SIGKILL is
  // 9, which makes 137. The ledger files that job under "failed", just like the script that
  // returned 3.
  const std::vector<Case> cases = {
      {"zero", "", 0, "exited with code 0", "succeeded"},
      {"three", "sys.exit(3)\n", 3, "exited with code 3", "failed"},
      {"killed", "os.kill(os.getpid(), signal.SIGKILL)\n", 137,
       "killed by signal 9", "failed"},
  };
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the file name and as the printed text, so output, run counts and
    // ledger rows can be told apart between cases.
    std::string script = stack->WriteScript(
        c.name + ".py",
        absl::StrCat("import os, signal, sys\n", "print('out:", c.name,
                     "', flush=True)\n", "print('err:", c.name,
                     "', file=sys.stderr, flush=True)\n", c.tail));
    auto result = stack->Tavrin({"run", script, "--python", "3.11"});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.ShellCode(), c.exit_code)
        << result->stderr_data << stack->daemon().Log();
    // Standard output carries exactly what the script printed there; tavrin's
    // own lines and the script's standard error go to standard error.
    EXPECT_EQ(result->stdout_data, absl::StrCat("out:", c.name, "\n"));
    EXPECT_THAT(result->stderr_data,
                AllOf(HasSubstr(absl::StrCat("err:", c.name, "\n")),
                      HasSubstr(c.summary)));
    EXPECT_EQ(ScriptRuns(*stack, c.name + ".py"), 1) << ShimLog(*stack);
  }
  // Each job gets a node of its own, so three runs in a row mean three launches, with no node kept
  // for the next job.
  EXPECT_EQ(Count(*stack, "RunInstances"), static_cast<int>(cases.size()));
  EXPECT_THAT(Live(*stack), IsEmpty());

  nlohmann::json jobs = Jobs(*stack);
  ASSERT_TRUE(jobs.is_array()) << jobs;
  ASSERT_EQ(jobs.size(), cases.size());
  for (const Case& c : cases) {
    // Without this flag a job missing from the ledger would pass, because the inner loop would
    // have nothing to check.
    bool found = false;
    for (const auto& job : jobs) {
      // The ledger is searched by the end of the script path. The slash makes it match a whole
      // file name, so "/three.py" cannot match a longer name that merely ends the same way.
      if (!absl::EndsWith(job.value("script", ""), "/" + c.name + ".py"))
        continue;
      found = true;
      EXPECT_EQ(job["state"], c.state) << job;
      EXPECT_EQ(job["exitCode"], c.exit_code) << job;
      EXPECT_EQ(job["instanceState"], "terminated") << job;
    }
    EXPECT_TRUE(found) << c.name << " missing from " << jobs;
  }
}

TEST(TavrinRunTest, OnATerminalShowsPhasesAndLeavesRedirectedOutputAlone) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  // Ends mid-line. Standard output only: its order against standard error
  // is not kept on the way from the node, and a later line on standard error
  // would end the partial line on the terminal by chance.
  std::string script = stack->WriteScript("tty.py", R"(print("first")
print("partial", end="", flush=True)
)");

  // Standard output redirected to a file, standard error on the terminal.
  const std::string out = stack->work() + "/out.txt";
  // With standard output going to the file, the transcript holds just what the client wrote to
  // standard error: its phase lines and its closing summary.
  auto run = RunOnTerminal(*stack, {"run", script, "--python", "3.11"}, out);
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.ShellCode(), 0) << run->transcript;
  // The file holds exactly what the script printed, without a line break
  // added for the terminal's sake.
  EXPECT_EQ(*testing::ReadFileToString(out), "first\npartial");
  for (const char* line :
       {"✓ launching", "✓ waiting for the node", "✓ setting up", "✓ uploading",
        "▶ running\r\n", "✓ running", "✓ terminating", "tavrin: job j",
        "exited with code 0"}) {
    EXPECT_THAT(run->transcript, HasSubstr(line));
  }
  // Spinner lines, not the plain lines meant for logs and pipes.
  EXPECT_THAT(run->transcript, Not(HasSubstr("tavrin: launching...")));
  // The script's text belongs in the file alone; finding it here would mean that it was sent to
  // the terminal as well.
  EXPECT_THAT(run->transcript, Not(HasSubstr("partial")));

  // Both on the terminal: the status line after a partial line starts on a
  // line of its own.
  run = RunOnTerminal(*stack, {"run", script, "--python", "3.11"}, "");
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->status.ShellCode(), 0) << run->transcript;
  EXPECT_THAT(run->transcript, HasSubstr("first\r\n"));
  // The script left the cursor after "partial", so the client has to add the line break itself
  // before the check mark. The file in the first run shows that it adds none when standard output
  // is redirected.
  EXPECT_THAT(run->transcript, HasSubstr("partial\r\n✓ running"));
  EXPECT_THAT(Live(*stack), IsEmpty());
}

// The clients are all started before any is waited for, so their jobs overlap in the daemon.
// Results that got crossed between jobs would show, since each script has its own text and exit
// code.
TEST(TavrinRunTest, TenJobsAtOnceAllFinishAndAllInstancesAreTerminated) {
  constexpr int kJobs = 10;
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  std::vector<std::unique_ptr<testing::BackgroundProcess>> clients;
  for (int i = 0; i < kJobs; ++i) {
    // Names differ: every node shares the harness's remote directory.
    std::string script =
        stack->WriteScript(absl::StrCat("job", i, ".py"),
                           absl::StrCat("import sys\nprint('job ", i,
                                        " here')\nsys.exit(", i, ")\n"));
    // Each client logs to a file of its own. Job 7, for instance, must find "job 7 here" in
    // client7.log and exit with 7.
    auto client =
        stack->StartTavrin({"run", script, "--python", "3.11"},
                           stack->work() + absl::StrCat("/client", i, ".log"));
    ASSERT_TRUE(client.ok()) << client.status();
    clients.push_back(*std::move(client));
  }
  // Waiting in launch order is enough whichever job ends first: the other clients go on running,
  // and an ended one keeps its status until it is asked for.
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(absl::StrCat("job ", i));
    std::optional<ExitStatus> ended =
        clients[i]->Wait(std::chrono::seconds(300));
    ASSERT_TRUE(ended.has_value()) << clients[i]->ReadLog();
    EXPECT_EQ(ended->ShellCode(), i) << clients[i]->ReadLog();
    EXPECT_THAT(clients[i]->ReadLog(),
                HasSubstr(absl::StrCat("job ", i, " here\n")));
    // Run counts go by file name, which is why the names differ: a script that was started twice,
    // or on behalf of another job, would change its count.
    EXPECT_EQ(ScriptRuns(*stack, absl::StrCat("job", i, ".py")), 1)
        << ShimLog(*stack);
  }
  EXPECT_EQ(Count(*stack, "RunInstances"), kJobs);
  // The workstation bootstrap is shared: ten first jobs make one key pair.
  EXPECT_LE(Count(*stack, "CreateKeyPair"), 1);
  // The stack's home has no AWS files (its credentials are in the
  // environment): said once, not once per job.
  const std::string log = stack->daemon().Log();
  // Counts the occurrences by searching again from one character past the last hit, until find
  // returns npos.
  int said = 0;
  for (size_t at = log.find("/.aws/config: "); at != std::string::npos;
       at = log.find("/.aws/config: ", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1) << log;
  // Instances() still lists nodes after their termination, so ten entries here together with no
  // live ones mean that ten were launched and ten were ended.
  auto all = stack->ec2().Instances();
  ASSERT_TRUE(all.ok()) << all.status();
  EXPECT_EQ(all->size(), static_cast<size_t>(kJobs));
  EXPECT_THAT(Live(*stack), IsEmpty()) << stack->daemon().Log();
}

TEST(TavrinRunTest, RequirementsFilePinsReachTheNodeSetUp) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  std::string script = stack->WriteScript("reqs.py", "print('ok')\n");
  // The file mixes the forms that have to be accepted: a comment line, a blank line, a plain pin,
  // and a pin with spaces around "==" and a comment after it.
  std::string requirements =
      stack->WriteScript("requirements.txt", R"(# pinned for the job
requests==2.31.0

numpy == 1.26.4   # spaces and a trailing comment
)");
  // A patch level in --python is dropped: the node gets python3.11.
  auto result = stack->Tavrin({"run", script, "--python", "3.11.7", "-r",
                               requirements, "-p", "six==1.16.0"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  EXPECT_EQ(result->stdout_data, "ok\n");
  auto calls = stack->sshd().ShimCalls();
  ASSERT_TRUE(calls.ok()) << calls.status();
  EXPECT_THAT(*calls, Contains("apt-get -o DPkg::Lock::Timeout=600 install -y python3.11"));
  // Pins from the file and from -p must both arrive, and in normal form: "numpy == 1.26.4   # ..."
  // turns into numpy==1.26.4. Contains compares whole commands, so stray spaces or comment text
  // would fail.
  for (const char* pin : {"requests==2.31.0", "numpy==1.26.4", "six==1.16.0"}) {
    EXPECT_THAT(*calls,
                Contains(absl::StrCat("python3.11 -m pip install ", pin)));
  }
  EXPECT_EQ(ScriptRuns(*stack, "reqs.py"), 1) << ShimLog(*stack);
  EXPECT_THAT(Live(*stack), IsEmpty());
}

// Every case must fail in the client with Tavrin's own exit code and name the file at fault. The
// launch count is taken once at the end and covers all of them.
TEST(TavrinRunTest, BadRequirementsAreRefusedBeforeAnythingLaunches) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  std::string script = stack->WriteScript("never.py", "print('never')\n");
  struct Case {
    std::string name;
    std::string contents;  // of the requirements file
    std::string message;   // part of the error on standard error
  };
  const std::vector<Case> cases = {
      {"range", "requests==2.31.0\nnumpy>=1.0\n",
       ":2: \"numpy>=1.0\" is not an exact pin"},
      {"editable", "-e git+https://example.invalid/x.git\n",
       "is not an exact pin"},
      {"option", "--index-url http://example.invalid/simple\n",
       "is not an exact pin"},
      {"marker", "requests==2.31.0; os_name == 'posix'\n",
       "invalid or inexact version"},
      {"injection", "requests==1.0$(reboot)\n", "invalid or inexact version"},
      {"bad name", "re;quests==1.0\n", "invalid package name"},
      {"two pins", "six==1.16.0\nsix==1.15.0\n", "six is pinned to both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written anew for each case, so the expected file name in the error stays
    // the same.
    std::string file = stack->WriteScript("bad-requirements.txt", c.contents);
    auto result =
        stack->Tavrin({"run", script, "--python", "3.11", "-r", file});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.ShellCode(), kTavrinFailed) << result->stderr_data;
    EXPECT_THAT(result->stderr_data,
                AllOf(HasSubstr("bad-requirements.txt"), HasSubstr(c.message)));
  }
  // A path that does not exist and a path that is a directory fail at different steps of reading,
  // yet must give the same message.
  for (const std::string& file :
       {stack->work() + "/missing-requirements.txt", stack->work()}) {
    SCOPED_TRACE(file);
    auto result =
        stack->Tavrin({"run", script, "--python", "3.11", "-r", file});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.ShellCode(), kTavrinFailed) << result->stderr_data;
    EXPECT_THAT(result->stderr_data,
                HasSubstr("cannot read requirements file"));
  }
  // No bad file may cost a launch: the refusal has to come before the daemon asks for a node.
  EXPECT_EQ(Count(*stack, "RunInstances"), 0);
  EXPECT_EQ(ScriptRuns(*stack, "never.py"), 0);
}

// ------------------------------------------------------------------ Ctrl-C

// A script that says it started, then runs until it is stopped.
std::string LongScript(Stack& stack) {
  // The sleep is longer than the waits in the tests that use it, so if the job ends in time it was
  // stopped and did not run out by itself.
  return stack.WriteScript("long.py", R"(import time
print("started", flush=True)
time.sleep(600)
)");
}

TEST(TavrinRunTest, CtrlCTerminatesTheInstanceWaitsAndExits130) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string log = stack->work() + "/client.log";
  auto client =
      stack->StartTavrin({"run", LongScript(*stack), "--python", "3.11"}, log);
  ASSERT_TRUE(client.ok()) << client.status();
  // The signal must find the script running. Sent earlier, it would test the cancelling of a
  // launch or a set-up instead.
  ASSERT_TRUE(WaitUntil(
      [&] { return absl::StrContains((*client)->ReadLog(), "started\n"); },
      std::chrono::seconds(90)))
      << (*client)->ReadLog() << stack->daemon().Log();

  ASSERT_TRUE((*client)->Signal(SIGINT).ok());
  // The client stays until the node is gone, which takes longer than just exiting, hence the
  // generous limit.
  std::optional<ExitStatus> ended = (*client)->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(ended.has_value()) << (*client)->ReadLog();
  EXPECT_EQ(ended->ShellCode(), kInterrupted) << (*client)->ReadLog();
  // Read again after the exit, so that the closing lines are in it.
  const std::string output = (*client)->ReadLog();
  EXPECT_THAT(output, HasSubstr("terminating instance i-"));
  EXPECT_THAT(output, HasSubstr("cancelled; instance i-"));
  // The client waited for the termination, so nothing is left by now.
  EXPECT_THAT(Live(*stack), IsEmpty());
  // At least one rather than exactly one, because a repeated termination request does no harm.
  EXPECT_GE(Count(*stack, "TerminateInstances"), 1);

  nlohmann::json jobs = Jobs(*stack);
  // Asserted before the row is indexed: jobs[0] means this job just when the ledger holds a single
  // one.
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 1) << jobs;
  EXPECT_EQ(jobs[0]["state"], "cancelled") << jobs;
  EXPECT_EQ(jobs[0]["instanceState"], "terminated") << jobs;

  // The daemon goes on serving jobs.
  std::string next = stack->WriteScript("next.py", "print('next')\n");
  // A cancelled job must not leave the daemon stuck, so a short job is sent through the same one
  // and has to succeed with its own output.
  auto result = stack->Tavrin({"run", next, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  EXPECT_EQ(result->stdout_data, "next\n");
  EXPECT_THAT(Live(*stack), IsEmpty());
}

TEST(TavrinRunTest, SecondCtrlCStopsWaitingButTheDaemonStillTerminates) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string log = stack->work() + "/client.log";
  auto client =
      stack->StartTavrin({"run", LongScript(*stack), "--python", "3.11"}, log);
  ASSERT_TRUE(client.ok()) << client.status();
  ASSERT_TRUE(WaitUntil(
      [&] { return absl::StrContains((*client)->ReadLog(), "started\n"); },
      std::chrono::seconds(90)))
      << (*client)->ReadLog() << stack->daemon().Log();
  // Termination fails for a while (the daemon retries), so the client is
  // likely to give up waiting before the node is gone.
  ASSERT_TRUE(stack->ec2()
                  .Fault({{"kind", "terminate_fails"},
                          {"count", 7},
                          {"action", "TerminateInstances"}})
                  .ok());

  // The first Ctrl-C asks for cancellation. The client then says that a second one will stop the
  // waiting, and the test waits for that hint: two SIGINTs sent back to back can merge into one
  // while the first is still pending.
  ASSERT_TRUE((*client)->Signal(SIGINT).ok());
  ASSERT_TRUE(WaitUntil(
      [&] { return absl::StrContains((*client)->ReadLog(), "Ctrl-C again"); },
      std::chrono::seconds(30)))
      << (*client)->ReadLog();
  ASSERT_TRUE((*client)->Signal(SIGINT).ok());
  // This limit is shorter than in the test above, because after the second Ctrl-C the client
  // should leave without waiting for the node.
  std::optional<ExitStatus> ended = (*client)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value()) << (*client)->ReadLog();
  EXPECT_EQ(ended->ShellCode(), kInterrupted) << (*client)->ReadLog();

  // Once the daemon has finished the job, its node is gone.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // With the client gone, the ledger is what tells when the daemon is done. An unreadable or
        // empty list counts as not done yet.
        nlohmann::json jobs = Jobs(*stack);
        return jobs.is_array() && jobs.size() == 1 &&
               jobs[0]["state"] != "running";
      },
      std::chrono::seconds(120)))
      << Jobs(*stack) << stack->daemon().Log();
  // The job must not leave the "running" state before its node is gone, so no further waiting is
  // allowed for here.
  EXPECT_THAT(Live(*stack), IsEmpty()) << stack->daemon().Log();
  EXPECT_EQ(Jobs(*stack)[0]["instanceState"], "terminated");
  EXPECT_TRUE(DaemonAnswers(*stack));
}

// Uses raw gRPC to see the events themselves: the first must accept the job, the last must carry
// the result, and what lies between is checked for order, times and output.
TEST(LaunchJobTest, StreamCarriesPhasesOutputAndTheResult) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  std::string script = stack->WriteScript(
      "events.py", "import sys\nprint('out', flush=True)\nsys.exit(3)\n");

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(120));
  auto reader = stack->daemon().Stub()->LaunchJobStream(
      &context, LaunchRequest(script, "3.11.2"));
  std::vector<service::JobEvent> events;
  service::JobEvent event;
  while (reader->Read(&event)) events.push_back(event);
  // Finish returns OK although the script exits with 3: a script's failure is part of the result,
  // while the gRPC status speaks of whether the job could be carried out.
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(events.empty());

  EXPECT_TRUE(events.front().has_accepted()) << events.front().DebugString();
  EXPECT_FALSE(events.front().accepted().jobid().empty());
  std::vector<service::Phase> started;
  std::string launched, stdout_text;
  // Starting from 0, each event's time may equal the one before it but not go back; two events in
  // the same millisecond are fine.
  int64_t last_time = 0;
  for (const service::JobEvent& e : events) {
    EXPECT_GE(e.timeunixms(), last_time);
    last_time = e.timeunixms();
    // A phase is reported when it starts and again when it ends. Just the starts are collected, so
    // each phase should appear once in the list below.
    if (e.has_phase() && !e.phase().ended())
      started.push_back(e.phase().phase());
    if (e.has_nodelaunched()) launched = e.nodelaunched();
    // Output is tagged with its phase, and output from other phases, such as the set-up, is not
    // the script's, so it is left out of the text compared below.
    if (e.has_output() && e.output().phase() == service::RUNNING) {
      EXPECT_EQ(e.output().stream(), service::OutputChunk::STDOUT);
      stdout_text += e.output().data();
    }
  }
  // ElementsAre checks the order as well as the contents, so a phase that is skipped, repeated or
  // out of turn fails.
  EXPECT_THAT(started,
              ::testing::ElementsAre(service::LAUNCHING, service::WAITING,
                                     service::SETTING_UP, service::UPLOADING,
                                     service::RUNNING, service::TERMINATING,
                                     service::DONE));
  EXPECT_EQ(stdout_text, "out\n");
  ASSERT_TRUE(events.back().has_finished()) << events.back().DebugString();
  const service::JobFinished& finished = events.back().finished();
  // success and scriptran answer different questions: this script did run, and its exit code 3 is
  // what makes the job a failure.
  EXPECT_FALSE(finished.success());
  EXPECT_TRUE(finished.scriptran());
  EXPECT_EQ(finished.exitcode(), 3);
  EXPECT_TRUE(absl::StartsWith(launched, "i-")) << launched;
  // The instance announced during the job and the one in the final result must be the same.
  EXPECT_EQ(finished.instanceid(), launched);
  std::vector<service::Phase> timed;
  for (const auto& p : finished.phases()) timed.push_back(p.phase());
  // A superset is enough here, so the result may list timings for more phases than these four.
  EXPECT_THAT(
      timed, ::testing::IsSupersetOf({service::LAUNCHING, service::WAITING,
                                      service::RUNNING, service::TERMINATING}));

  // The unary call answers the same once the node is gone.
  service::LaunchJobReply reply;
  // This is a second job with the same script, not a second look at the first one: it must get
  // another instance, and the run count goes up to two.
  status = CallUnary(*stack, LaunchRequest(script), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.exitcode(), 3);
  EXPECT_TRUE(absl::StartsWith(reply.instanceid(), "i-")) << reply.instanceid();
  EXPECT_NE(reply.instanceid(), launched);
  EXPECT_EQ(ScriptRuns(*stack, "events.py"), 2);
  EXPECT_THAT(Live(*stack), IsEmpty());
}

// --------------------------------------------------------------- bad input

TEST(LaunchJobTest, BadRequestsAreInvalidArgumentAndLaunchNothing) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::string good = stack->WriteScript("good.py", "print('fine')\n");
  const std::string unreadable = UnreadableFile(*stack);

  struct Case {
    std::string name;
    service::LaunchJobRequest request;
    std::string message;
  };
  // Script and version are good in these requests, so a refusal can come from the package alone.
  auto with_package = [&](const std::string& name, const std::string& version) {
    service::LaunchJobRequest r = LaunchRequest(good);
    (*r.mutable_job()->mutable_pythonpackages())[name] = version;
    return r;
  };
  // Besides malformed versions and paths, the table holds values that a shell or pip would act on
  // if they got into a command line: separators, substitutions, a newline, and a name that reads
  // as an option.
  std::vector<Case> cases = {
      {"no job", service::LaunchJobRequest(), "no job"},
      {"one component", LaunchRequest(good, "3"), "invalid Python version"},
      {"empty version", LaunchRequest(good, ""), "invalid Python version"},
      {"words", LaunchRequest(good, "three.eight"), "invalid Python version"},
      {"letter minor", LaunchRequest(good, "3.x"), "invalid Python version"},
      {"shell in version", LaunchRequest(good, "3.8;reboot"),
       "invalid Python version"},
      {"shell in name", with_package("requests;reboot", "1.0"),
       "invalid package name"},
      {"option as name",
       with_package("--index-url=http://example.invalid", "1.0"),
       "invalid package name"},
      {"empty name", with_package("", "1.0"), "invalid package name"},
      {"substitution", with_package("requests", "$(reboot)"),
       "invalid version"},
      {"backticks", with_package("requests", "`id`"), "invalid version"},
      {"and-list", with_package("requests", "1.0 && reboot"),
       "invalid version"},
      {"newline", with_package("requests", "1.0\nreboot"), "invalid version"},
      {"range", with_package("requests", ">=1.0"), "invalid version"},
      {"empty version pin", with_package("requests", ""), "invalid version"},
      {"missing script", LaunchRequest(stack->work() + "/missing.py"),
       "cannot be read"},
      {"directory", LaunchRequest(stack->work()), "not a regular file"},
      {"no script", LaunchRequest(""), "no script"},
  };
  if (!unreadable.empty()) {
    cases.push_back({"unreadable", LaunchRequest(unreadable), "cannot be read"});
  } else {
    // Records a failure but lets the test go on, so the other cases are still checked when no
    // unreadable file can be found.
    ADD_FAILURE() << "no unreadable file to test with";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::LaunchJobReply reply;
    grpc::Status unary = CallUnary(*stack, c.request, &reply);
    EXPECT_EQ(unary.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << unary.error_message();
    EXPECT_THAT(unary.error_message(), HasSubstr(c.message));
    grpc::Status stream = CallStream(*stack, c.request);
    // The stream has to be refused by its final status as well, not by an event that says the job
    // failed.
    EXPECT_EQ(stream.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << stream.error_message();
    EXPECT_THAT(stream.error_message(), HasSubstr(c.message));
  }

  // The same through `tavrin run`: exit 125 and the daemon's reason.
  struct CLICase {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  // These cases check what the user sees. The message must quote the offending value, such as the
  // version "3" or the whole pin as it was typed.
  std::vector<CLICase> cli_cases = {
      {"version",
       {"run", good, "--python", "3"},
       "invalid Python version \"3\""},
      {"pin",
       {"run", good, "--python", "3.11", "-p", "requests==1.0;reboot"},
       "requests==1.0;reboot"},
      {"missing",
       {"run", stack->work() + "/missing.py", "--python", "3.11"},
       "missing.py\" cannot be read"},
      {"directory",
       {"run", stack->work(), "--python", "3.11"},
       "not a regular file"},
  };
  // No failure is added here, since the lack of an unreadable file was reported above.
  if (!unreadable.empty()) {
    cli_cases.push_back({"unreadable",
                         {"run", unreadable, "--python", "3.11"},
                         "cannot be read"});
  }
  for (const CLICase& c : cli_cases) {
    SCOPED_TRACE(c.name);
    auto result = stack->Tavrin(c.args);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->status.ShellCode(), kTavrinFailed) << result->stderr_data;
    EXPECT_THAT(result->stderr_data, HasSubstr(c.message));
    // Tavrin's errors go to standard error, so a script reading the client's standard output gets
    // nothing from a refused job.
    EXPECT_EQ(result->stdout_data, "");
  }

  EXPECT_EQ(Count(*stack, "RunInstances"), 0);
  EXPECT_EQ(ScriptRuns(*stack, "good.py"), 0);
  // Refused before being recorded: the ledger holds no job.
  EXPECT_EQ(Jobs(*stack), nlohmann::json::array());
  EXPECT_TRUE(DaemonAnswers(*stack));
}

// ---------------------------------------------------------- error mapping

TEST(LaunchJobTest, MissingCredentialsAreFailedPrecondition) {
  StackOptions options;
  // Empty counts as unset; HOME is the stack's empty directory.
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
        "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}) {
    // Blanking keys, session token, profile and both file paths leaves the daemon's environment
    // with no source of credentials, even if the machine running the test has some set.
    options.daemon_env[name] = "";
  }
  auto stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  std::string script = stack->WriteScript("creds.py", "print('x')\n");

  service::LaunchJobReply reply;
  grpc::Status status = CallUnary(*stack, LaunchRequest(script), &reply);
  // The code tells callers that retrying will not help until the set-up is changed, unlike
  // UNAVAILABLE in the next test.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
      << status.error_message();
  EXPECT_THAT(status.error_message(), HasSubstr("AWS_ACCESS_KEY_ID"));

  auto result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), kTavrinFailed);
  // The user has to be told both variables to set, while the value of a secret key must not turn
  // up in the message.
  EXPECT_THAT(result->stderr_data, AllOf(HasSubstr("AWS_ACCESS_KEY_ID"),
                                         HasSubstr("AWS_SECRET_ACCESS_KEY")));
  EXPECT_THAT(result->stderr_data, Not(HasSubstr(testing::kTestSecretKey)));

  EXPECT_EQ(Count(*stack, "RunInstances"), 0);
  EXPECT_THAT(Live(*stack), IsEmpty());
  EXPECT_TRUE(DaemonAnswers(*stack));
}

// Goes through three states of the endpoint in turn: throttling, answering again, and stopped. The
// daemon is the same one throughout, so each state also checks that the one before left it
// working.
TEST(LaunchJobTest, UnreachableAWSIsUnavailable) {
  auto stack = StartStack();
  ASSERT_NE(stack, nullptr);
  std::string script = stack->WriteScript("unreachable.py", "print('x')\n");

  // Throttled for longer than the retries last.
  ASSERT_TRUE(stack->ec2()
                  .Fault({{"kind", "throttle"},
                          {"count", 1000},
                          {"action", "RunInstances"}})
                  .ok());
  service::LaunchJobReply reply;
  grpc::Status status = CallUnary(*stack, LaunchRequest(script), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << status.error_message();
  // The message must name the step that failed, because the code alone would not tell a launch
  // from a later call to AWS.
  EXPECT_THAT(status.error_message(), HasSubstr("launching a node"));
  auto result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), kTavrinFailed);
  EXPECT_THAT(result->stderr_data, HasSubstr("launching a node"));
  EXPECT_THAT(Live(*stack), IsEmpty());
  EXPECT_EQ(ScriptRuns(*stack, "unreachable.py"), 0);

  // Once AWS answers again, so does the daemon.
  ASSERT_TRUE(stack->ec2().Reset().ok());
  // The same command that has just failed must now succeed, without a restart of the daemon.
  result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  EXPECT_THAT(Live(*stack), IsEmpty());

  // No endpoint at all.
  stack->ec2().process().Stop();
  // A refused connection has to map to the same code as endless throttling. From here on the live
  // instances are not asked for, since the endpoint that would list them is stopped.
  status = CallUnary(*stack, LaunchRequest(script), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << status.error_message();
  result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), kTavrinFailed);
  EXPECT_THAT(result->stderr_data, HasSubstr("tavrin: "));
  // Of all the attempts in this test, just the one between the two outages reached a node, so the
  // script ran once.
  EXPECT_EQ(ScriptRuns(*stack, "unreachable.py"), 1);
  EXPECT_TRUE(DaemonAnswers(*stack));
}

TEST(LaunchJobTest, ReadinessTimeoutIsDeadlineExceededAndTheNodeIsTerminated) {
  StackOptions options;
  // A node that stays pending for so many polls cannot become ready within the two-second wait set
  // on the next line, so the timeout is certain to strike first.
  options.ec2.pending_polls = 1000000;
  options.daemon_args = {"--wait-timeout", "2"};
  auto stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  std::string script = stack->WriteScript("pending.py", "print('x')\n");

  service::LaunchJobReply reply;
  grpc::Status status = CallUnary(*stack, LaunchRequest(script), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << status.error_message();
  // The client's own deadline would produce the same status code. The text, which names the node
  // being waited for, shows that it was the daemon that gave up.
  EXPECT_THAT(status.error_message(), HasSubstr("waiting for node i-"));
  // Checked straight after the reply: the daemon must terminate the node before it answers, not
  // some time later.
  EXPECT_THAT(Live(*stack), IsEmpty());

  auto result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), kTavrinFailed);
  EXPECT_THAT(result->stderr_data, HasSubstr("waiting for node i-"));
  // Two jobs, two launches: a node that does not come up is given up, not replaced by another one
  // for the same job.
  EXPECT_EQ(Count(*stack, "RunInstances"), 2);
  EXPECT_THAT(Live(*stack), IsEmpty());
  EXPECT_EQ(ScriptRuns(*stack, "pending.py"), 0);

  // Nodes that come up run again. The readiness probe's ssh runs at the
  // lowest CPU priority, so on a busy machine its handshake alone can take
  // longer than the short wait above: this job gets the default wait.
  ASSERT_TRUE(stack->ec2().Config({{"pending_polls", 1}}).ok());
  // SIGTERM lets the daemon shut down in order, and the callback replaces the flag's value before
  // the new one starts.
  ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [](DaemonOptions& d) {
                     SetFlag(d.args, "--wait-timeout", "600");
                   }).ok());
  result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  EXPECT_THAT(Live(*stack), IsEmpty());
}

}  // namespace
}  // namespace tavrin
