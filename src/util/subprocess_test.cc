#include "src/util/subprocess.h"

#include <signal.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

SubprocessOptions Sh(const std::string& script) {
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

TEST(SubprocessTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus want;
    int shell_code;
  } cases[] = {
      {"exit 0", ExitStatus::Code(0), 0},
      {"exit 3", ExitStatus::Code(3), 3},
      {"kill -TERM $$", ExitStatus::Signal(SIGTERM), 143},
      {"kill -KILL $$", ExitStatus::Signal(SIGKILL), 137},
  };
  for (const Case& c : cases) {
    auto r = RunSubprocess(Sh(c.script));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->status, c.want) << c.script;
    EXPECT_EQ(r->status.ShellCode(), c.shell_code) << c.script;
  }
}

TEST(SubprocessTest, KeepsStreamsApartAndStreamsChunks) {
  SubprocessOptions o = Sh("echo out; echo err >&2; printf more");
  std::string seen_out, seen_err;
  o.on_stdout = [&](absl::string_view c) { seen_out.append(c.data(), c.size()); };
  o.on_stderr = [&](absl::string_view c) { seen_err.append(c.data(), c.size()); };
  auto r = RunSubprocess(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_data, "out\nmore");
  EXPECT_EQ(r->stderr_data, "err\n");
  EXPECT_EQ(seen_out, "out\nmore");
  EXPECT_EQ(seen_err, "err\n");
}

TEST(SubprocessTest, PassesArgumentsVerbatimWithoutAShell) {
  SubprocessOptions o;
  o.argv = {"printf", "%s|", "a b", "$(id)", "'q'", ""};
  auto r = RunSubprocess(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_data, "a b|$(id)|'q'||");
}

TEST(SubprocessTest, StdinEnvironmentAndWorkingDirectory) {
  SubprocessOptions o = Sh("cat; echo \"[$FOO][${HOME:-unset}]\"; pwd");
  o.stdin_data = "from stdin\n";
  o.env = {{"FOO", "bar baz"}};
  o.unset_env = {"HOME"};
  o.cwd = "/tmp";
  auto r = RunSubprocess(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_data, "from stdin\n[bar baz][unset]\n/tmp\n");
}

TEST(SubprocessTest, KeepsOnlyTheTailOfLargeOutput) {
  SubprocessOptions o = Sh("head -c 100000 /dev/zero | tr '\\0' a; echo END");
  o.max_captured_bytes = 10;
  auto r = RunSubprocess(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_data, "aaaaaaEND\n");
}

TEST(SubprocessTest, NicenessReachesTheProgramAndWhatItStarts) {
  SubprocessOptions o = Sh("nice; sh -c nice");
  o.niceness = 7;
  auto r = RunSubprocess(o);
  ASSERT_TRUE(r.ok());
  const int want = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 7);
  EXPECT_EQ(r->stdout_data, absl::StrCat(want, "\n", want, "\n"));
}

TEST(SubprocessTest, MissingProgramIsNotFound) {
  SubprocessOptions o;
  o.argv = {"tavrin-no-such-program"};
  auto r = RunSubprocess(o);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(r.status().message(), HasSubstr("tavrin-no-such-program"));
}

TEST(SubprocessTest, CancelStopsTheWholeProcessGroup) {
  CancelToken token;
  // The child shell starts a grandchild that would keep the pipe open.
  SubprocessOptions o = Sh("sleep 30 & sleep 30; wait");
  o.cancel = &token;
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.Cancel(absl::CancelledError("stop"));
  });
  auto r = RunSubprocess(o);
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SubprocessTest, EscalatesToSigkillWhenTermIsIgnored) {
  SubprocessOptions o = Sh("trap '' TERM; sleep 30");
  o.timeout = std::chrono::milliseconds(200);
  o.kill_grace = std::chrono::milliseconds(200);
  auto r = RunSubprocess(o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet), waiting
// up to `limit` for it.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream stat(absl::StrCat("/proc/", pid, "/stat"));
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const size_t comm_end = text.rfind(')');
    const bool gone = ::kill(pid, 0) != 0 ||
                      (comm_end != std::string::npos &&
                       text.compare(comm_end, 3, ") Z") == 0);
    if (gone) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::string TempPath(const std::string& name) {
  return absl::StrCat(::testing::TempDir(), "/", name, "-", ::getpid());
}

// Whatever the program leaves behind, the call returns once the program
// itself has ended: a descendant holding the pipes (quiet, or writing
// without end) stops being read after a short drain. Without
// kill_leftovers it is left running, as ssh's control master must be.
TEST(SubprocessTest, ReturnsWhenADescendantKeepsOutputOpen) {
  const std::string pid_file = TempPath("descendant");
  struct Case {
    std::string name;
    std::string script;
    bool outlives;  // false: it dies of SIGPIPE once reading stops
  } cases[] = {
      {"quiet", "sleep 30 & echo $! > '" + pid_file + "'; echo done", true},
      {"writing forever",
       "yes >&2 & echo $! > '" + pid_file + "'; echo done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    auto start = std::chrono::steady_clock::now();
    auto r = RunSubprocess(Sh(c.script));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->stdout_data, "done\n");
    EXPECT_EQ(r->status, ExitStatus::Code(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::vector<pid_t> pids = ReadPids(pid_file);
    ASSERT_EQ(pids.size(), 1u);
    if (c.outlives) {
      EXPECT_FALSE(EndsWithin(pids[0], std::chrono::milliseconds(0)));
    }
    ::kill(pids[0], SIGKILL);
  }
  ::unlink(pid_file.c_str());
}

// With kill_leftovers, what the program started dies with it however it
// ends: background jobs in its own process group and ones that moved to a
// group of their own, both holding the output pipes.
TEST(SubprocessTest, KillLeftoversEndsEverythingTheProgramStarted) {
  const std::string pid_file = TempPath("leftovers");
  // Two leftovers, then the program's own ending.
  const std::string start_leftovers = absl::StrCat(
      "sleep 300 & echo $! >> '", pid_file, "'\n",
      "python3 -c 'import os, sys; os.setpgid(0, 0); "
      "open(sys.argv[1], \"a\").write(\"%d\\n\" % os.getpid()); "
      "os.execvp(\"sleep\", [\"sleep\", \"300\"])' '",
      pid_file, "' &\n",
      "while [ \"$(wc -l < '", pid_file, "')\" -lt 2 ]; do sleep 0.05; done\n",
      "echo started\n");
  struct Case {
    std::string name;
    std::string ending;
    bool cancel;
    std::optional<std::chrono::milliseconds> timeout;
    ExitStatus want;
  } cases[] = {
      {"program ends", "exit 4", false, std::nullopt, ExitStatus::Code(4)},
      {"cancelled", "sleep 300", true, std::nullopt, ExitStatus::Signal(SIGTERM)},
      {"timed out", "sleep 300", false, std::chrono::milliseconds(3000),
       ExitStatus::Signal(SIGTERM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    CancelToken token;
    SubprocessOptions o = Sh(start_leftovers + c.ending);
    o.kill_leftovers = true;
    o.cancel = &token;
    o.timeout = c.timeout;
    o.on_stdout = [&](absl::string_view chunk) {
      if (c.cancel && absl::StrContains(chunk, "started")) {
        token.Cancel(absl::CancelledError("stop"));
      }
    };
    auto start = std::chrono::steady_clock::now();
    auto r = RunSubprocess(o);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r->stdout_data, "started\n") << r->stderr_data;
    EXPECT_EQ(r->status, c.want) << r->status.ToString();
    EXPECT_EQ(r->cancelled, c.cancel);
    EXPECT_EQ(r->timed_out, c.timeout.has_value());
    std::vector<pid_t> pids = ReadPids(pid_file);
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) {
      EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(5))) << pid;
      ::kill(pid, SIGKILL);  // never outlive a failed test
    }
  }
  ::unlink(pid_file.c_str());
}

}  // namespace
}  // namespace tavrin
