// End-to-end tests of a node that is not to be trusted: what it prints,
// plants or is offered never harms the workstation. The real daemon and
// client on both back ends (the loopback stack and a local-back-end daemon).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/daemon.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/process.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Daemon;
using testing::DaemonOptions;
using testing::ReadFileOrEmpty;

constexpr char kFFFD[] = "\xEF\xBF\xBD";

using HostileTest = testing::BothBackEndsTest;

// Writes an executable shell script.
std::string WriteProgram(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// `tavrin jobs` and `tavrin jobs --json` against `daemon`; the JSON, or null
// when either failed (a failure recorded).
nlohmann::json ListJobs(Daemon& daemon) {
  auto table = testing::RunClient({"--socket", daemon.socket(), "jobs"}, std::chrono::seconds(30));
  EXPECT_TRUE(table.ok() && table->status.ok())
      << (table.ok() ? table->stderr_data : table.status().ToString());
  auto json = testing::RunClient({"--socket", daemon.socket(), "jobs", "--json"},
                                 std::chrono::seconds(30));
  EXPECT_TRUE(json.ok() && json->status.ok())
      << (json.ok() ? json->stderr_data : json.status().ToString());
  if (!json.ok() || !json->status.ok()) return nullptr;
  return nlohmann::json::parse(json->stdout_data, nullptr, false);
}

// A set-up whose output is not UTF-8 (a broken build on the node, a broken
// interpreter here) fails its job at once with exit 125, the bytes shown as
// U+FFFD and a terminal escape sequence shown escaped; `tavrin jobs` keeps
// working. The script's own output is bytes and arrives as printed.
TEST_F(HostileTest, OutputThatIsNotUTF8NeverHangsTheClientOrBreaksTheJobList) {
  const std::string raw_printer = stack_->WriteScript(
      "latin1.py", "import sys\nsys.stdout.buffer.write(b'caf\\xe9 \\xff\\xfe\\n')\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    absl::StatusOr<SubprocessResult> ran = Run(*daemon, {raw_printer});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "caf\xE9 \xFF\xFE\n");
  }

  // Here the interpreter that makes the job's environment is the broken one.
  const std::string fake_bin = stack_->work() + "/broken-bin";
  WriteProgram(fake_bin + "/python3.11",
               "#!/bin/sh\n"
               "printf 'Building wheel (caf\\351)\\n'\n"
               "printf 'error: \\033[31m\\377\\376 build failed \\342\\202' >&2\n"
               "exit 1\n");
  RestartLocal([&](DaemonOptions& options) {
    options.env["PATH"] = fake_bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  });
  ASSERT_NE(local_, nullptr);
  const std::string script = stack_->WriteScript("never.py", "print('never')\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {"--socket", daemon->socket(), "run", "--python",
                                     "3.11", script};
    if (name == "aws") argv.insert(argv.end(), {"-p", "broken-build==1.0"});
    absl::StatusOr<SubprocessResult> ran = testing::RunClient(argv, std::chrono::seconds(60));
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_FALSE(ran->timed_out) << ran->stderr_data;
    EXPECT_EQ(ran->status.exit_code, 125) << ran->stderr_data;
    EXPECT_THAT(ran->stderr_data, HasSubstr(absl::StrCat("(caf", kFFFD, ")")));
    // The escape sequence is shown, not obeyed.
    EXPECT_THAT(ran->stderr_data, HasSubstr(absl::StrCat("error: \\x1b[31m", kFFFD, kFFFD,
                                                         " build failed ", kFFFD)));
    EXPECT_THAT(ran->stderr_data, Not(HasSubstr("\x1b")));
    EXPECT_THAT(ran->stdout_data, IsEmpty());

    nlohmann::json jobs = ListJobs(*daemon);
    ASSERT_TRUE(jobs.is_array() && !jobs.empty()) << jobs;
    EXPECT_EQ(jobs[0]["state"], "error");
    EXPECT_THAT(jobs[0]["error"].get<std::string>(), HasSubstr(absl::StrCat("caf", kFFFD)));
  }
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// Every entry under `dir`, links not followed, as paths relative to it.
std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    found.push_back(it->path().lexically_relative(dir));
  }
  return found;
}

// The links under `dir` that resolve to somewhere outside it.
std::vector<std::string> LinksLeadingOut(const fs::path& dir) {
  std::vector<std::string> out;
  const fs::path root = fs::canonical(dir);
  for (const fs::path& relative : Entries(dir)) {
    const fs::path path = dir / relative;
    if (!fs::is_symlink(fs::symlink_status(path))) continue;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    const std::string text = resolved.string();
    if (ec || (text != root.string() && text.rfind(root.string() + "/", 0) != 0)) {
      out.push_back(relative.string() + " -> " + text);
    }
  }
  return out;
}

// Whatever links a job plants (leading out, absolute, named in bytes that
// are not UTF-8) or a node says (on the loopback stack the script makes the
// node's realpath lie, so that it calls every path "inside"), and whatever
// an earlier download left in the target, nothing is written outside the
// download directory and no link there leads out; links that stay inside
// come back; what was left out is named.
TEST_F(HostileTest, DownloadsNeverLeaveTheDownloadDirectory) {
  const std::string script = stack_->WriteScript(
      "plant.py",
      "import os, sys\n"
      "os.makedirs('out/deep', exist_ok=True)\n"
      "open('out/a.txt', 'w').write('a')\n"
      "open('out/deep/b.txt', 'w').write('b')\n"
      "os.symlink('../..', 'out/run1')\n"
      "os.symlink('../../anything', 'metrics.json')\n"
      "os.symlink('/etc', 'out/etc')\n"
      "os.symlink('/etc', b'out/caf\\xe9')\n"
      "os.symlink('a.txt', 'out/same')\n"
      "os.symlink('/etc', 'etc_link')\n"
      "if sys.argv[1:] == ['lie']:\n"
      "    liar = os.path.join(os.environ['PATH'].split(':')[0], 'realpath')\n"
      "    open(liar, 'w').write('#!/bin/sh\\necho \"$(pwd -P)/x\"\\n')\n"
      "    os.chmod(liar, 0o755)\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const fs::path work = stack_->work();
    const fs::path into = work / ("results-" + name);
    const fs::path outside = work / ("outside-" + name);
    fs::create_directories(into / "out");
    fs::create_directories(outside);
    // What an earlier download (of an older tavrin) may have left.
    fs::create_symlink("../../outside-" + name, into / "out" / "deep");
    std::vector<std::string> args = {script, "--download", "out", "--download", "metrics.json",
                                     "--download", "etc_link", "--download-to", into.string()};
    if (name == "aws") args.insert(args.end(), {"--", "lie"});
    absl::StatusOr<SubprocessResult> ran = Run(*daemon, args);
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ReadFileOrEmpty(into / "out" / "a.txt"), "a");
    EXPECT_EQ(ReadFileOrEmpty(into / "out" / "deep" / "b.txt"), "b");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(into / "out" / "deep")));
    EXPECT_EQ(fs::read_symlink(into / "out" / "same"), "a.txt");
    for (const char* gone : {"out/run1", "metrics.json", "out/etc", "out/caf\xE9", "etc_link"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(into / gone))) << gone;
    }
    EXPECT_THAT(Entries(outside), IsEmpty());
    EXPECT_THAT(LinksLeadingOut(into), IsEmpty());
    EXPECT_THAT(ran->stderr_data, HasSubstr("left out out/run1 -> ../..: a link that leads "
                                            "outside the download directory"));
    // The node lied about it on the loopback stack, so there it came, and
    // was judged here.
    EXPECT_THAT(ran->stderr_data,
                HasSubstr(name == "aws" ? "left out metrics.json -> ../../anything"
                                        : "metrics.json: on the node it leads outside"));
    EXPECT_THAT(ran->stderr_data, HasSubstr(absl::StrCat("left out out/caf", kFFFD, " -> /etc")));
  }

  // Nor does an rsync whose --safe-links does nothing (as in some
  // versions): one job's link planted in the target, and the next job's
  // path through it. (The stand-in node keeps its directory from job to
  // job; a real one is new each time.)
  const fs::path work = stack_->work();
  WriteProgram(work / "careless-rsync" / "rsync",
               "#!/bin/bash\nargs=()\nfor a in \"$@\"; do [ \"$a\" = --safe-links ] || "
               "args+=(\"$a\"); done\nexec /usr/bin/rsync \"${args[@]}\"\n");
  ASSERT_TRUE(stack_->RestartDaemon(SIGTERM, [&](DaemonOptions& d) {
                       d.env["PATH"] = (work / "careless-rsync").string() + ":" +
                                       std::string(getenv("PATH"));
                     }).ok());
  const std::string two_jobs = stack_->WriteScript(
      "two_jobs.py",
      "import os, sys\n"
      "liar = os.path.join(os.environ['PATH'].split(':')[0], 'realpath')\n"
      "open(liar, 'w').write('#!/bin/sh\\necho \"$(pwd -P)/x\"\\n')\n"
      "os.chmod(liar, 0o755)\n"
      "os.makedirs('res', exist_ok=True)\n"
      "if os.path.islink('res/run1'):\n"
      "    os.unlink('res/run1')\n"
      "if sys.argv[1] == 'plant':\n"
      "    os.symlink('../../outside-again', 'res/run1')\n"
      "else:\n"
      "    os.makedirs('res/run1', exist_ok=True)\n"
      "    open('res/run1/escaped.txt', 'w').write('escaped')\n");
  const fs::path into = work / "results-again";
  fs::create_directories(work / "outside-again");
  for (const auto& [path, job] : std::vector<std::pair<std::string, std::string>>{
           {"res/run1", "plant"}, {"res/run1/escaped.txt", "write"}}) {
    absl::StatusOr<SubprocessResult> ran =
        Run(stack_->daemon(),
            {two_jobs, "--download", path, "--download-to", into.string(), "--", job});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
  }
  EXPECT_THAT(Entries(work / "outside-again"), IsEmpty());
  EXPECT_EQ(ReadFileOrEmpty(into / "res" / "run1" / "escaped.txt"), "escaped");
  EXPECT_THAT(LinksLeadingOut(into), IsEmpty());
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// Two download paths that overlap are refused before anything launches;
// --max-download stops the downloads, saying so, and keeps what came.
TEST_F(HostileTest, OverlappingDownloadsAreRefusedAndTheLimitKeepsWhatCame) {
  const std::string script = stack_->WriteScript(
      "big.py",
      "import os\n"
      "os.makedirs('big', exist_ok=True)\n"
      "for i in range(20):\n"
      "    open('big/part%d' % i, 'wb').write(os.urandom(1 << 20))\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const fs::path into = fs::path(stack_->work()) / ("limited-" + name);
    absl::StatusOr<SubprocessResult> overlap =
        Run(*daemon, {script, "--download", "big", "--download", "big/part1", "--download-to",
                      into.string()});
    ASSERT_TRUE(overlap.ok()) << overlap.status();
    EXPECT_EQ(overlap->status.exit_code, 125);
    EXPECT_THAT(overlap->stderr_data, HasSubstr("lies inside --download \"big\""));

    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script, "--download", "big", "--max-download", "2M", "--download-to",
                      into.string()});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_THAT(ran->stderr_data, HasSubstr("big: stopped at the --max-download limit (2.0 MiB"));
    int files = 0;
    for (const fs::path& entry : Entries(into / "big")) {
      files += fs::is_regular_file(into / "big" / entry) && entry.string()[0] != '.';
    }
    EXPECT_GE(files, 1);
    EXPECT_LT(files, 20);
  }
  EXPECT_EQ(*stack_->ec2().CountRequests("RunInstances"), 1);
}

// A name the node's shell keeps for itself is refused before anything
// launches; the values file never outlives the run, whatever the values.
TEST_F(HostileTest, ReservedNamesAreRefusedAndTheValuesFileGoes) {
  const std::string script = stack_->WriteScript(
      "values.py", "import os\nprint(os.environ['PATH'], os.environ['TOKEN'])\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    absl::StatusOr<SubprocessResult> refused = Run(*daemon, {script, "-e", "UID=5"});
    ASSERT_TRUE(refused.ok()) << refused.status();
    EXPECT_EQ(refused->status.exit_code, 125);
    EXPECT_THAT(refused->stderr_data, HasSubstr("UID is read-only or special"));

    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script, "-e", "PATH=/nowhere", "-e", "TOKEN"}, {{"TOKEN", "t0k"}});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "/nowhere t0k\n");
  }
  EXPECT_EQ(*stack_->ec2().CountRequests("RunInstances"), 1);
  EXPECT_TRUE(fs::is_empty(stack_->sshd().remote_dir() + ".tavrin"));
}

// A user's ssh configuration that forwards the agent, runs a local command
// and sends variables gives the node none of it, while what else it says
// (a ProxyCommand here) still carries the connection.
TEST_F(HostileTest, TheSSHConnectionGivesTheNodeNothing) {
  const std::string dir = stack_->work() + "/ssh-config";
  fs::create_directories(dir);
  const std::string relay = WriteProgram(
      dir + "/relay.py",
      "#!/usr/bin/python3\n"
      "import os, socket, sys, threading\n"
      "open(sys.argv[3], 'a').write('relayed\\n')\n"
      "s = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
      "def up():\n"
      "    while True:\n"
      "        data = os.read(0, 65536)\n"
      "        if not data:\n"
      "            s.shutdown(socket.SHUT_WR)\n"
      "            return\n"
      "        s.sendall(data)\n"
      "threading.Thread(target=up, daemon=True).start()\n"
      "while True:\n"
      "    data = s.recv(65536)\n"
      "    if not data:\n"
      "        break\n"
      "    os.write(1, data)\n");
  std::ofstream(dir + "/config") << "Host *\n"
                                    "  ForwardAgent yes\n"
                                    "  PermitLocalCommand yes\n"
                                    "  LocalCommand touch " << dir << "/local-command-ran\n"
                                    "  SendEnv TAVRIN_TEST_SECRET AWS_SECRET_ACCESS_KEY\n"
                                    "  ProxyCommand " << relay << " %h %p " << dir << "/relay.log\n";
  // Stands in for ~/.ssh/config (ssh reads that one from the password
  // database's home, not a test's), and notes what environment ssh had.
  WriteProgram(dir + "/bin/ssh", "#!/bin/sh\nenv > \"" + dir + "/env.$$\"\n"
                                 "exec /usr/bin/ssh -F \"" + dir + "/config\" \"$@\"\n");
  auto agent = testing::BackgroundProcess::Start(
      {{"ssh-agent", "-D", "-a", dir + "/agent.sock"}, {}, {}, dir + "/agent.log", ""});
  ASSERT_TRUE(agent.ok()) << agent.status();
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(dir + "/agent.sock"); }));
  ASSERT_TRUE(stack_->RestartDaemon(SIGTERM, [&](DaemonOptions& d) {
                       d.env["PATH"] = dir + "/bin:" + std::string(getenv("PATH"));
                       d.env["SSH_AUTH_SOCK"] = dir + "/agent.sock";
                       d.env["TAVRIN_TEST_SECRET"] = "s3cret-of-the-workstation";
                     }).ok());
  const std::string script = stack_->WriteScript(
      "peek.py",
      "import os\n"
      "print('agent', os.environ.get('SSH_AUTH_SOCK'))\n"
      "print('secret', os.environ.get('TAVRIN_TEST_SECRET'))\n");
  absl::StatusOr<SubprocessResult> ran = Run(stack_->daemon(), {script});
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data << stack_->daemon().Log();
  EXPECT_EQ(ran->stdout_data, "agent None\nsecret None\n");
  EXPECT_FALSE(fs::exists(dir + "/local-command-ran"));
  EXPECT_THAT(ReadFileOrEmpty(dir + "/relay.log"), HasSubstr("relayed"));
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("env.", 0) != 0) continue;
    ++dumps;
    const std::string env = ReadFileOrEmpty(entry.path());
    EXPECT_FALSE(absl::StrContains(env, "s3cret-of-the-workstation")) << entry.path();
    EXPECT_FALSE(absl::StrContains(env, "AWS_SECRET_ACCESS_KEY")) << entry.path();
  }
  EXPECT_GT(dumps, 0);
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// A link in --workdir that leads outside is named with where it leads; one
// into a credential store (or a private key) keeps the job from launching
// unless --upload-credentials says otherwise.
TEST_F(HostileTest, WorkdirLinksAreNamedAndCredentialsStayHome) {
  const fs::path home = stack_->home();
  fs::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_secret_access_key = k\n";
  const fs::path work = stack_->work();
  const fs::path proj = work / "proj";
  fs::create_directories(proj);
  fs::create_directories(work / "shared");
  std::ofstream(work / "shared" / "vocab.txt") << "words\n";
  const std::string script = (proj / "train.py").string();
  std::ofstream(script) << "import os\nprint(sorted(os.listdir('.')))\n";
  fs::create_symlink(work / "shared", proj / "data");
  fs::create_symlink(home / ".aws", proj / "cfg");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    absl::StatusOr<SubprocessResult> refused = Run(*daemon, {script, "--workdir", proj.string()});
    ASSERT_TRUE(refused.ok()) << refused.status();
    EXPECT_EQ(refused->status.exit_code, 125);
    EXPECT_THAT(refused->stderr_data,
                HasSubstr("would upload credentials: cfg/credentials (" +
                          fs::canonical(home).string() + "/.aws/credentials, in ~/.aws)"));

    absl::StatusOr<SubprocessResult> asked =
        Run(*daemon, {script, "--workdir", proj.string(), "--upload-credentials"});
    ASSERT_TRUE(asked.ok()) << asked.status();
    EXPECT_EQ(asked->status.exit_code, 0) << asked->stderr_data;
    EXPECT_THAT(asked->stderr_data, HasSubstr("uploading credentials, as --upload-credentials"));
    EXPECT_THAT(asked->stderr_data,
                HasSubstr("uploading " + proj.string() + "/data, a symbolic link to " +
                          fs::canonical(work / "shared").string() + " outside the work directory"));
    EXPECT_THAT(asked->stderr_data,
                HasSubstr("uploading " + proj.string() + "/cfg, a symbolic link to " +
                          fs::canonical(home / ".aws").string()));
  }
  EXPECT_EQ(*stack_->ec2().CountRequests("RunInstances"), 1);
}

// Output nobody reads on the daemon's side (its stdout and stderr a pipe
// nobody reads) holds up no job: one that prints megabytes ends, with all
// its output reaching its caller, and its node is terminated.
TEST_F(HostileTest, TheDaemonsOwnOutputNeverHoldsAJobUp) {
  const std::string script = stack_->WriteScript(
      "loud.py",
      "import sys\n"
      "for i in range(2048):\n"
      "    print('%1023d' % i)\n"
      "    print('%1023d' % i, file=sys.stderr)\n");
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (bool local : {false, true}) {
    DaemonOptions options = stack_->daemon_options();
    options.state_dir.clear();
    options.unread_output = true;
    if (local) options.args.insert(options.args.end(), {"--backend", "local"});
    auto daemon = Daemon::Start(options);
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemons.push_back(*std::move(daemon));
  }
  for (const std::unique_ptr<Daemon>& daemon : daemons) {
    absl::StatusOr<SubprocessResult> ran = Run(*daemon, {script});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data.substr(0, 2000);
    // All of it came (the capture keeps the last MiB).
    EXPECT_THAT(ran->stdout_data, ::testing::EndsWith(absl::StrFormat("%1023d\n", 2047)));
  }
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// Neither program can leave a core dump: both have a core size limit of 0.
TEST_F(HostileTest, NeitherTheDaemonNorTheClientCanDumpCore) {
  auto limit_line = [](pid_t pid) {
    std::string limits = ReadFileOrEmpty(absl::StrCat("/proc/", pid, "/limits"));
    const size_t at = limits.find("Max core file size");
    return at == std::string::npos ? limits : limits.substr(at, limits.find('\n', at) - at);
  };
  const std::string zero = "Max core file size        0                    0";
  for (auto [name, daemon] : BackEnds()) {
    EXPECT_THAT(limit_line(daemon->process().pid()), HasSubstr(zero)) << name;
  }
  const std::string script = stack_->WriteScript("wait.py", "import time\ntime.sleep(60)\n");
  auto client = testing::BackgroundProcess::Start(
      {{testing::BinaryDir() + "/tavrin", "--socket", local_->socket(), "run", script, "--python",
        "3.11"},
       {},
       {},
       stack_->work() + "/client.log",
       ""});
  ASSERT_TRUE(client.ok()) << client.status();
  // Once it has started, that is.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return limit_line((*client)->pid()).find(zero) != std::string::npos;
  })) << limit_line((*client)->pid());
}

// A state directory other users could change is refused; an ssh/ in it that
// the daemon did not make is left as it is, and jobs still run.
TEST_F(HostileTest, TheStateDirectoryMustBeOwnAndOnlyOwnFilesAreRemoved) {
  const fs::path open_dir = fs::path(stack_->work()) / "open-state";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  DaemonOptions options = stack_->daemon_options();
  options.state_dir = open_dir.string();
  options.wait_ready = false;
  auto refused = Daemon::Start(options);
  ASSERT_TRUE(refused.ok()) << refused.status();
  auto ended = (*refused)->process().Wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(ended->exit_code, 0);
  EXPECT_THAT((*refused)->Log(), HasSubstr("other users can write to it (mode 0777)"));

  const fs::path state = fs::path(stack_->work()) / "own-state";
  fs::create_directories(state / "ssh");
  fs::permissions(state, fs::perms::owner_all);
  std::ofstream(state / "ssh" / "id_mine") << "mine";
  options.state_dir = state.string();
  options.wait_ready = true;
  auto daemon = Daemon::Start(options);
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  absl::StatusOr<SubprocessResult> ran =
      Run(**daemon, {stack_->WriteScript("fine.py", "print('fine')\n")});
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
  EXPECT_EQ(ReadFileOrEmpty(state / "ssh" / "id_mine"), "mine");
  EXPECT_THAT((*daemon)->Log(), HasSubstr("holds files tavrin-daemon did not make there"));
}

}  // namespace
}  // namespace tavrin
