// Tests of AWSCommandRunner against the loopback EC2 endpoint and a real
// sshd: readiness (EC2 state, then SSH), the single control connection per
// job, exit statuses and rsync failures, cancellation, odd paths, and whole
// jobs through core::RunJob with the AWS provider, checking that no instance
// is ever left running. The argument builders (ssh options, rsync's remote
// shell) are checked on their own, with a stand-in ssh that records what it
// was given.
#include "src/aws/command_runner.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/aws/aws_provider.h"
#include "src/aws/node_setup.h"
#include "src/core/run_job.h"
#include "src/core/script_run.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/harness.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

using ::tavrin::testing::ReadFileOrEmpty;
using ::tavrin::testing::Message;

namespace tt = ::tavrin::testing;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr char kKeyName[] = "runner-test";
constexpr char kPython[] = "3.11";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Collects what a job reports; hooks let a test act at a chosen moment.
class TestEvents : public core::JobEvents {
 public:
  void PhaseEnded(core::Phase phase, const absl::Status& status) override {
    absl::MutexLock lock(&mu_);
    phase_status_[phase] = status;
  }
  void Progress(absl::string_view text) override {
    {
      absl::MutexLock lock(&mu_);
      progress_.append(text.data(), text.size());
    }
    if (on_progress) on_progress(text);
  }
  void Output(core::Phase phase, core::OutputStream stream,
              absl::string_view chunk) override {
    {
      absl::MutexLock lock(&mu_);
      output_[{phase, stream}].append(chunk.data(), chunk.size());
    }
    if (on_output) on_output(phase, chunk);
  }
  void Warning(absl::string_view message) override {
    absl::MutexLock lock(&mu_);
    absl::StrAppend(&warnings_, message, "\n");
  }

  std::string progress() const {
    absl::MutexLock lock(&mu_);
    return progress_;
  }
  std::string output(core::Phase phase, core::OutputStream stream) const {
    absl::MutexLock lock(&mu_);
    auto it = output_.find({phase, stream});
    return it == output_.end() ? "" : it->second;
  }
  std::string warnings() const {
    absl::MutexLock lock(&mu_);
    return warnings_;
  }
  // What the step of `phase` returned (the runner's own status).
  std::optional<absl::Status> phase_status(core::Phase phase) const {
    absl::MutexLock lock(&mu_);
    auto it = phase_status_.find(phase);
    if (it == phase_status_.end()) return std::nullopt;
    return it->second;
  }

  std::function<void(absl::string_view)> on_progress;
  std::function<void(core::Phase, absl::string_view)> on_output;

 private:
  mutable absl::Mutex mu_;
  std::string progress_ ABSL_GUARDED_BY(mu_);
  std::string warnings_ ABSL_GUARDED_BY(mu_);
  std::map<std::pair<core::Phase, core::OutputStream>, std::string> output_
      ABSL_GUARDED_BY(mu_);
  std::map<core::Phase, absl::Status> phase_status_ ABSL_GUARDED_BY(mu_);
};

// Cancels a token from its own thread the first time Fire() is called, the
// way a client or a time limit would.
class AsyncCanceller {
 public:
  explicit AsyncCanceller(CancelToken* token) {
    thread_ = std::thread([this, token] {
      if (fired_.get_future().get()) {
        token->Cancel(absl::CancelledError("cancelled by the test"));
      }
    });
  }
  ~AsyncCanceller() {
    Set(false);
    thread_.join();
  }
  void Fire() { Set(true); }

 private:
  void Set(bool cancel) {
    if (!done_.exchange(true)) fired_.set_value(cancel);
  }
  std::promise<bool> fired_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A NodeProvider that runs a hook right after the launch, e.g. to change the
// new instance's state before the runner looks at it.
class HookedProvider : public core::NodeProvider {
 public:
  HookedProvider(core::NodeProvider* inner,
                 std::function<void(const core::EC2Node&)> after_launch)
      : inner_(inner), after_launch_(std::move(after_launch)) {}
  absl::StatusOr<core::EC2Node> GetNode() override {
    absl::StatusOr<core::EC2Node> node = inner_->GetNode();
    if (node.ok() && after_launch_) after_launch_(*node);
    return node;
  }
  absl::Status DestroyNode(const core::EC2Node& node) override {
    return inner_->DestroyNode(node);
  }

 private:
  core::NodeProvider* inner_;
  std::function<void(const core::EC2Node&)> after_launch_;
};

// A TCP listener on 127.0.0.1 that accepts connections, writes `greeting`
// and then says nothing: a host whose sshd hangs.
class StallingServer {
 public:
  explicit StallingServer(std::string greeting)
      : greeting_(std::move(greeting)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0 ||
        ::pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : accepted_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      if (!greeting_.empty())
        (void)!::write(fd, greeting_.data(), greeting_.size());
      accepted_.push_back(fd);
    }
  }
  std::string greeting_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> accepted_;
  std::thread thread_;
};

// A loopback port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------- arguments

TEST(SSHOptionsTest, WithheldFirstThenUserOptionsThenFixedOptionsThenIdentity) {
  AWSNodeSettings settings;
  settings.home = "/home/a b";
  settings.key_name = "k";
  settings.ssh_options = {"Port=2222", "ProxyJump=bastion"};
  std::vector<std::string> options = SSHOptions(settings, "/tmp/c%d");

  const size_t withheld = 2 * std::size(kWithheldFromNodes);
  ASSERT_GE(options.size(), withheld + 5);
  ASSERT_EQ(options.size() % 2, 0u);
  // ssh keeps the first value it sees for an option: what a node must not
  // get comes first, then the user's options, which win over the rest.
  EXPECT_EQ(options[1], "ForwardAgent=no");
  EXPECT_THAT(std::vector<std::string>(options.begin() + withheld, options.begin() + withheld + 4),
              ElementsAre("-o", "Port=2222", "-o", "ProxyJump=bastion"));
  std::vector<std::string> fixed;
  for (size_t i = withheld + 4; i + 1 < options.size(); i += 2) {
    EXPECT_EQ(options[i], "-o") << i;
    fixed.push_back(options[i + 1]);
  }
  EXPECT_THAT(fixed, ::testing::IsSupersetOf(
                         {"StrictHostKeyChecking=accept-new",
                          "UserKnownHostsFile=/tmp/c%%d/known_hosts",
                          "BatchMode=yes", "ControlMaster=auto",
                          "ControlPath=/tmp/c%%d/cm", "IdentitiesOnly=yes"}));
  EXPECT_THAT(fixed,
              ::testing::Contains(::testing::StartsWith("ControlPersist=")));
  EXPECT_EQ(fixed.back(), "IdentityFile=\"/home/a b/.ssh/k.pem\"");
}

// Whatever a user's ssh configuration says, a connection to a node hands
// it nothing of this machine: ssh's own parser (`ssh -G`, with such a
// configuration) shows the forced values winning, and what the
// configuration adds that tavrin does not force (a ProxyJump) kept.
TEST(SSHOptionsTest, AHostileConfigurationHandsTheNodeNothing) {
  auto dir = tt::ScopedTempDir::Create("tavrin-ssh-config-");
  ASSERT_TRUE(dir.ok());
  const std::string config = dir->File("config");
  std::ofstream(config) << "Host *\n"
                           "  ForwardAgent yes\n"
                           "  ForwardX11 yes\n"
                           "  ForwardX11Trusted yes\n"
                           "  RemoteForward 2222 127.0.0.1:22\n"
                           "  LocalForward 8080 127.0.0.1:80\n"
                           "  DynamicForward 1080\n"
                           "  PermitLocalCommand yes\n"
                           "  LocalCommand touch /tmp/tavrin-never\n"
                           "  GSSAPIDelegateCredentials yes\n"
                           "  Tunnel yes\n"
                           "  RequestTTY force\n"
                           "  RemoteCommand echo hijacked\n"
                           "  ProxyJump bastion.example\n";
  AWSNodeSettings settings;
  settings.home = dir->path();
  settings.key_name = "k";
  std::vector<std::string> argv = {"ssh", "-G", "-F", config};
  for (const std::string& option : SSHOptions(settings, dir->File("c"))) argv.push_back(option);
  argv.push_back("node.example");
  SubprocessOptions run;
  run.argv = argv;
  absl::StatusOr<SubprocessResult> result = RunSubprocess(run);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_TRUE(result->status.ok()) << result->stderr_data;
  const std::string& shown = result->stdout_data;
  for (const char* line :
       {"\nforwardagent no\n", "\nforwardx11 no\n", "\nforwardx11trusted no\n",
        "\nclearallforwardings yes\n", "\npermitlocalcommand no\n",
        "\ngssapidelegatecredentials no\n", "\ntunnel false\n", "\nrequesttty false\n",
        "\nproxyjump bastion.example\n"}) {
    EXPECT_THAT(shown, HasSubstr(line));
  }
  EXPECT_THAT(shown, Not(HasSubstr("remotecommand echo")));
  EXPECT_THAT(shown, Not(HasSubstr("remoteforward")));
  // And --ssh-option cannot turn them back.
  EXPECT_THAT(ValidateSSHOptions({"ForwardAgent=yes"}).message(),
              HasSubstr("always connects to nodes with ForwardAgent=no"));
  EXPECT_TRUE(ValidateSSHOptions({"ProxyJump=bastion", "Port=2222"}).ok());
}

// ssh and rsync to a node keep only what they and a proxy command need of
// the daemon's environment: a SendEnv line has nothing else to send.
TEST(SSHOptionsTest, NodeConnectionsKeepOnlyTheEnvironmentTheyNeed) {
  for (const char* kept : {"PATH", "HOME", "SSH_AUTH_SOCK", "LANG", "LC_ALL", "https_proxy",
                           "AWS_PROFILE"}) {
    EXPECT_TRUE(KeptForNodeConnections(kept)) << kept;
  }
  for (const char* withheld : {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY_ID",
                               "AWS_CONTAINER_AUTHORIZATION_TOKEN", "HF_TOKEN", "DISPLAY",
                               "GITHUB_TOKEN"}) {
    EXPECT_FALSE(KeptForNodeConnections(withheld)) << withheld;
  }
  ::setenv("TAVRIN_TEST_SECRET", "x", 1);
  const std::vector<std::string> withheld = VariablesWithheldFromNodes();
  ::unsetenv("TAVRIN_TEST_SECRET");
  EXPECT_THAT(withheld, ::testing::Contains("TAVRIN_TEST_SECRET"));
  EXPECT_THAT(withheld, Not(::testing::Contains("PATH")));
}

// ssh's own parser (`ssh -G` prints the control path it would use, tokens
// expanded) gets back exactly the path that was written.
TEST(SSHPathValueTest, SSHReadsBackThePathUnchanged) {
  const std::vector<std::string> paths = {
      "/tmp/plain/cm",
      "/tmp/state dir/cm",
      "/tmp/100%/%h %p %%/cm",
      "/tmp/it's \"quoted\"/cm",
      "/tmp/back\\slash \\\"/cm",
      "/tmp/#not a comment/cm",
      "/tmp/tab\there/$HOME/cm",
  };
  for (const std::string& path : paths) {
    SubprocessOptions run;
    run.argv = {"ssh", "-G", "-o", "ControlPath=" + SSHPathValue(path),
                "example.invalid"};
    absl::StatusOr<SubprocessResult> result = RunSubprocess(run);
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_TRUE(result->status.ok()) << path << ": " << result->stderr_data;
    EXPECT_THAT(result->stdout_data, HasSubstr("\ncontrolpath " + path + "\n"))
        << SSHPathValue(path);
  }
}

// ssh has no escape for "${" (it would look the name up in the
// environment), so a key under such a home is refused before anything runs.
TEST(NewAWSCommandRunnerTest, KeyPathSSHCannotReadIsAClearError) {
  AWSNodeSettings settings;
  settings.home = "/home/${USER}";
  core::JobContext context;
  absl::StatusOr<std::unique_ptr<AWSCommandRunner>> runner =
      NewAWSCommandRunner(settings, context);
  EXPECT_EQ(runner.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(Message(runner.status()),
              HasSubstr("ssh cannot use the key file /home/${USER}/.ssh/"));
}

TEST(RsyncShellWordTest, QuotesOnlyWhatRsyncWouldSplitOrInterpret) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Port=22", "Port=22"},
      {"-i/tmp/k.pem", "-i/tmp/k.pem"},
      {"$HOME`x`;&|", "$HOME`x`;&|"},  // rsync runs no shell
      {"", "''"},
      {"-i/home/a b/k.pem", "'-i/home/a b/k.pem'"},
      {"it's", "'it''s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both '' and \"'"},
      {"back\\slash", "'back\\slash'"},
  };
  for (const auto& [word, want] : cases) {
    absl::StatusOr<std::string> quoted = RsyncShellWord(word);
    ASSERT_TRUE(quoted.ok()) << word << ": " << quoted.status();
    EXPECT_EQ(*quoted, want) << word;
  }
  EXPECT_EQ(RsyncShellWord("line\nbreak").status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(RsyncArgumentsTest, BuildsTheUploadCommand) {
  core::EC2Node node;
  node.public_ip_address = "203.0.113.7";
  node.instance_os_user = "ubuntu";
  node.work_dir = "/home/ubuntu/";
  absl::StatusOr<std::vector<std::string>> argv =
      RsyncArguments({"-o", "Port=22", "-i/a b/k.pem"}, "/w/job.py", node);
  ASSERT_TRUE(argv.ok()) << argv.status();
  EXPECT_THAT(*argv,
              ElementsAre("rsync", "-avz", "--copy-links", "--progress", "-e",
                          "ssh -o Port=22 '-i/a b/k.pem'", "/w/job.py",
                          "ubuntu@203.0.113.7:/home/ubuntu/job.py"));

  // A relative name that looks like an option stays a file name.
  argv = RsyncArguments({}, "-n.py", node);
  ASSERT_TRUE(argv.ok()) << argv.status();
  EXPECT_EQ((*argv)[6], "./-n.py");
  EXPECT_EQ((*argv)[7], "ubuntu@203.0.113.7:/home/ubuntu/-n.py");

  EXPECT_EQ(RsyncArguments({"-oX=a\nb"}, "/w/job.py", node).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// rsync itself splits the -e text: a stand-in ssh found first on PATH
// records the words it receives, which must be the options unchanged.
TEST(RsyncArgumentsTest, RemoteShellWordsReachSSHIntact) {
  absl::StatusOr<tt::ScopedTempDir> dir =
      tt::ScopedTempDir::Create("tavrin-rsync-");
  ASSERT_TRUE(dir.ok()) << dir.status();
  const std::string record = dir->File("args");
  WriteFile(dir->File("ssh"), absl::StrCat("#!/bin/sh\nfor a in \"$@\"; do "
                                           "printf '%s\\n' \"$a\"; done > '",
                                           record, "'\nexit 1\n"));
  ::chmod(dir->File("ssh").c_str(), 0755);
  WriteFile(dir->File("job.py"), "print(1)\n");

  const std::vector<std::string> options = {
      "-o",
      "Port=2222",
      "-o",
      "ProxyCommand=nc -X 5 %h %p",
      "-o",
      "UserKnownHostsFile=/tmp/x/known_hosts",
      "-i/home/my home/it's \"odd\"/$HOME `x` \\n/.ssh/k.pem",
      "-o",
      ""};
  core::EC2Node node;
  node.public_ip_address = "127.0.0.1";
  node.instance_os_user = "me";
  node.work_dir = "/remote/";
  absl::StatusOr<std::vector<std::string>> argv =
      RsyncArguments(options, dir->File("job.py"), node);
  ASSERT_TRUE(argv.ok()) << argv.status();
  SubprocessOptions run;
  run.argv = *argv;
  run.env["PATH"] = absl::StrCat(dir->path(), ":", getenv("PATH"));
  absl::StatusOr<SubprocessResult> result = RunSubprocess(run);
  ASSERT_TRUE(result.ok()) << result.status();

  std::vector<std::string> received =
      absl::StrSplit(ReadFileOrEmpty(record), '\n', absl::SkipEmpty());
  // Empty words cannot be told apart in the record; compare the rest.
  std::vector<std::string> want;
  for (const std::string& o : options) {
    if (!o.empty()) want.push_back(o);
  }
  ASSERT_GE(received.size(), want.size()) << ReadFileOrEmpty(record);
  EXPECT_THAT(std::vector<std::string>(received.begin(),
                                       received.begin() + want.size()),
              ElementsAreArray(want));
  // rsync hands the login to ssh as "-l USER HOST".
  EXPECT_THAT(
      std::vector<std::string>(received.begin() + want.size(), received.end()),
      ::testing::IsSupersetOf({"me", "127.0.0.1"}));
}

// --------------------------------------------------------- loopback fixture

// One EC2 endpoint and one sshd for the whole suite, and a home directory
// whose key pair the endpoint created (so sshd trusts it). Every test starts
// from a reset endpoint and counts handshakes and shim calls from there.
class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<tt::EC2Endpoint>> ec2 =
        tt::EC2Endpoint::Start();
    ASSERT_TRUE(ec2.ok()) << ec2.status();
    ec2_ = std::move(*ec2);
    absl::StatusOr<std::unique_ptr<tt::SshdHarness>> sshd =
        tt::SshdHarness::Start(ec2_->authorized_keys_path());
    ASSERT_TRUE(sshd.ok()) << sshd.status();
    sshd_ = std::move(*sshd);
    absl::StatusOr<tt::ScopedTempDir> home =
        tt::ScopedTempDir::Create("tavrin-home-");
    ASSERT_TRUE(home.ok()) << home.status();
    home_ = std::make_unique<tt::ScopedTempDir>(std::move(*home));
    // The bootstrap creates the key pair and writes its private key.
    TestEvents events;
    core::JobContext context = Context(&events);
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
        NewAWSProvider(Settings(), context, nullptr);
    ASSERT_TRUE(provider.ok()) << provider.status();
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    ec2_.reset();
    home_.reset();
  }

  void SetUp() override {
    ASSERT_NE(sshd_, nullptr) << "fixtures did not start";
    ASSERT_TRUE(ec2_->Reset().ok());
    handshakes_before_ = *sshd_->Handshakes();
    shim_calls_before_ = sshd_->ShimCalls()->size();
    absl::StatusOr<tt::ScopedTempDir> work =
        tt::ScopedTempDir::Create("tavrin-work-");
    ASSERT_TRUE(work.ok()) << work.status();
    work_ = std::make_unique<tt::ScopedTempDir>(std::move(*work));
  }

  // Settings that reach the fixtures, with short pauses.
  static AWSNodeSettings Settings(const std::string& home = "") {
    AWSNodeSettings s;
    s.region = ec2_->region();
    s.key_name = kKeyName;
    s.ssh_user = sshd_->user();
    s.remote_dir = sshd_->remote_dir();
    s.ssh_options = {absl::StrCat("Port=", sshd_->port())};
    s.wait_timeout = std::chrono::seconds(30);
    s.poll_interval = std::chrono::milliseconds(20);
    s.home = home.empty() ? home_->path() : home;
    s.workstation_id = "ws-runner-test";
    SetEnv(s, {});
    s.checkip_url = ec2_->CheckIPURL();
    s.retry.max_attempts = 2;
    s.retry.base_delay = std::chrono::milliseconds(1);
    s.retry.max_delay = std::chrono::milliseconds(5);
    return s;
  }

  // The client environment of the endpoint plus HOME, with `overrides`.
  static void SetEnv(AWSNodeSettings& s,
                     const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env = ec2_->ClientEnv();
    env["HOME"] = s.home;
    for (const auto& [k, v] : overrides) env[k] = v;
    s.resolve.env =
        [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  static core::JobContext Context(core::JobEvents* events) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    core::JobContext context;
    context.job_id = absl::StrCat("job-", n);
    context.client_token = absl::StrCat("token-", getpid(), "-", n);
    context.events = events;
    return context;
  }

  core::Job Job(const std::string& name, const std::string& code) {
    core::Job job;
    job.script = work_->File(name);
    WriteFile(job.script, code);
    job.python_version = kPython;
    return job;
  }

  // Runs a whole job: the provider with `provider_settings`, the runner with
  // `runner_settings` (both from Settings() by default).
  core::JobResult RunWholeJob(
      const core::Job& job, TestEvents& events, CancelToken* cancel = nullptr,
      std::optional<AWSNodeSettings> runner_settings = {},
      std::function<void(const core::EC2Node&)> after_launch = {},
      std::optional<AWSNodeSettings> provider_settings = {}) {
    core::JobContext context = Context(&events);
    context.job = job;
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider = NewAWSProvider(
        provider_settings ? *provider_settings : Settings(), context, nullptr);
    core::JobResult failed;
    if (!provider.ok()) {
      ADD_FAILURE() << provider.status();
      failed.status = provider.status();
      return failed;
    }
    absl::StatusOr<std::unique_ptr<AWSCommandRunner>> runner =
        NewAWSCommandRunner(runner_settings ? *runner_settings : Settings(),
                            context);
    if (!runner.ok()) {
      ADD_FAILURE() << runner.status();
      failed.status = runner.status();
      return failed;
    }
    HookedProvider hooked(provider->get(), std::move(after_launch));
    core::RunJobOptions options;
    options.events = &events;
    options.cancel = cancel;
    options.destroy_attempts = 3;
    options.destroy_backoff = std::chrono::milliseconds(10);
    options.setup_steps = [](const core::Job& job, const core::EC2Node&) {
      return NodeSetupSteps(job, {});
    };
    return core::RunJob(hooked, **runner, job, options);
  }

  // A launched node the runner has waited for, for direct runner calls.
  struct ReadyNode {
    std::unique_ptr<AWSProvider> provider;
    std::unique_ptr<AWSCommandRunner> runner;
    core::EC2Node node;
  };
  absl::StatusOr<ReadyNode> LaunchAndWait(
      TestEvents& events, const AWSNodeSettings& runner_settings = Settings()) {
    core::JobContext context = Context(&events);
    ReadyNode ready;
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
        NewAWSProvider(Settings(), context, nullptr);
    if (!provider.ok()) return provider.status();
    ready.provider = *std::move(provider);
    absl::StatusOr<std::unique_ptr<AWSCommandRunner>> runner =
        NewAWSCommandRunner(runner_settings, context);
    if (!runner.ok()) return runner.status();
    ready.runner = *std::move(runner);
    absl::StatusOr<core::EC2Node> node = ready.provider->GetNode();
    if (!node.ok()) return node.status();
    ready.node = *std::move(node);
    core::Console console;
    console.events = &events;
    console.phase = core::Phase::kWaiting;
    if (absl::Status s = ready.runner->WaitNodeRunning(ready.node, console);
        !s.ok()) {
      return s;
    }
    return ready;
  }

  int NewHandshakes() const {
    return *sshd_->Handshakes() - handshakes_before_;
  }
  std::vector<std::string> NewShimCalls() const {
    std::vector<std::string> all = *sshd_->ShimCalls();
    return std::vector<std::string>(all.begin() + shim_calls_before_,
                                    all.end());
  }
  void ExpectNothingLive() const {
    absl::StatusOr<nlohmann::json> live = ec2_->LiveInstances();
    ASSERT_TRUE(live.ok()) << live.status();
    EXPECT_THAT(*live, IsEmpty()) << live->dump();
  }

  static inline std::unique_ptr<tt::EC2Endpoint> ec2_;
  static inline std::unique_ptr<tt::SshdHarness> sshd_;
  static inline std::unique_ptr<tt::ScopedTempDir> home_;
  int handshakes_before_ = 0;
  size_t shim_calls_before_ = 0;
  std::unique_ptr<tt::ScopedTempDir> work_;
};

// ------------------------------------------------------------- whole jobs

TEST_F(RunnerTest, RunsAJobOnceOverOneConnectionAndTerminatesTheNode) {
  TestEvents events;
  core::Job job = Job("hello.py",
                      "import sys\n"
                      "print('hello from', sys.argv[0])\n"
                      "print('to stderr', file=sys.stderr)\n");
  core::JobResult result = RunWholeJob(job, events);

  ASSERT_TRUE(result.success()) << result.status << "\n" << events.progress();
  const std::string remote_script = sshd_->remote_dir() + "hello.py";
  EXPECT_EQ(events.output(core::Phase::kRunning, core::OutputStream::kStdout),
            absl::StrCat("hello from ", remote_script, "\n"));
  EXPECT_EQ(events.output(core::Phase::kRunning, core::OutputStream::kStderr),
            "to stderr\n");
  EXPECT_EQ(ReadFileOrEmpty(remote_script), ReadFileOrEmpty(job.script));

  // Set up through the shims, then the script ran exactly once.
  std::vector<std::string> calls = NewShimCalls();
  EXPECT_THAT(calls, ::testing::Contains(
                         "apt-get -o DPkg::Lock::Timeout=600 install -y python3.11"));
  std::vector<std::string> script_runs;
  for (const std::string& call : calls) {
    if (absl::StrContains(call, "hello.py")) script_runs.push_back(call);
  }
  EXPECT_THAT(script_runs,
              ElementsAre(absl::StrCat("python3.11 ", remote_script)));
  // Probe, set-up, upload and run share one SSH handshake.
  EXPECT_EQ(NewHandshakes(), 1) << sshd_->SshdLog();

  // One launch, tagged and with the job's token; terminated at the end.
  EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 1);
  EXPECT_EQ(*ec2_->CountRequests("TerminateInstances"), 1);
  absl::StatusOr<nlohmann::json> instances = ec2_->Instances();
  ASSERT_TRUE(instances.ok() && instances->size() == 1) << instances->dump();
  EXPECT_EQ((*instances)[0]["state"], "terminated");
  EXPECT_EQ((*instances)[0]["id"], result.instance_id);
  ExpectNothingLive();
}

// Each way readiness can fail ends the job with the runner's error, and the
// node is terminated all the same.
struct ReadinessCase {
  std::string name;
  nlohmann::json config;  // endpoint settings for the launch
  nlohmann::json fault;   // null for none
  // Adjusts the runner's settings (not the provider's).
  std::function<void(AWSNodeSettings&)> runner;
  // Runs right after the launch.
  std::function<void(tt::EC2Endpoint&, const core::EC2Node&)> after_launch;
  absl::StatusCode code;
  std::vector<std::string> message_parts;
};

TEST_F(RunnerTest, ReadinessFaultsEndTheWaitAndTheNodeIsTerminated) {
  StallingServer silent("");
  StallingServer stalls_after_banner("SSH-2.0-OpenSSH_9.2\r\n");
  const int closed_port = ClosedPort();
  auto port = [](int p) {
    return [p](AWSNodeSettings& s) {
      s.ssh_options = {absl::StrCat("Port=", p)};
      s.wait_timeout = std::chrono::seconds(1);
    };
  };
  const std::vector<ReadinessCase> cases = {
      {"not found at first counts as pending",
       {{"notfound_describes", 3}},
       nullptr,
       nullptr,
       nullptr,
       absl::StatusCode::kOk,
       {}},
      {"pending then terminated",
       {{"launch_fails_to", "terminated"}},
       nullptr,
       nullptr,
       nullptr,
       absl::StatusCode::kUnavailable,
       {"\"terminated\"", "InsufficientInstanceCapacity"}},
      {"stopped before it ran",
       {{"pending_polls", 100}},
       nullptr,
       nullptr,
       [](tt::EC2Endpoint& ec2, const core::EC2Node& node) {
         ASSERT_TRUE(ec2.SetInstanceState(node.instance_id, "stopped",
                                          "Client.InstanceInitiatedShutdown")
                         .ok());
       },
       absl::StatusCode::kUnavailable,
       {"\"stopped\"", "Client.InstanceInitiatedShutdown"}},
      {"running without a public address",
       {{"no_public_ip", true}},
       nullptr,
       nullptr,
       nullptr,
       absl::StatusCode::kFailedPrecondition,
       {"no public IPv4 address"}},
      {"throttled beyond the retries",
       nullptr,
       {{"kind", "throttle"}, {"count", 1000}, {"action", "DescribeInstances"}},
       nullptr,
       nullptr,
       absl::StatusCode::kUnavailable,
       {"RequestLimitExceeded"}},
      {"credentials refused",
       nullptr,
       nullptr,
       [](AWSNodeSettings& s) {
         SetEnv(s, {{"AWS_ACCESS_KEY_ID", "AKIDNOTKNOWN"}});
       },
       nullptr,
       absl::StatusCode::kFailedPrecondition,
       {"AuthFailure"}},
      {"never running",
       {{"pending_polls", 1000000}},
       nullptr,
       [](AWSNodeSettings& s) { s.wait_timeout = std::chrono::seconds(1); },
       nullptr,
       absl::StatusCode::kDeadlineExceeded,
       {"was not running after", "--wait-timeout"}},
      // The error told is the last probe's, so one probe must end within
      // the wait: the probe's ssh runs at the lowest CPU priority, and on a
      // busy machine a second is not always enough to be refused.
      {"nobody listens on the ssh port",
       nullptr,
       nullptr,
       [&port, closed_port](AWSNodeSettings& s) {
         port(closed_port)(s);
         s.wait_timeout = std::chrono::seconds(10);
       },
       nullptr,
       absl::StatusCode::kDeadlineExceeded,
       {"did not answer SSH", "refused"}},
      {"ssh port accepts but never speaks",
       nullptr,
       nullptr,
       port(silent.port()),
       nullptr,
       absl::StatusCode::kDeadlineExceeded,
       {"did not answer SSH"}},
      {"sshd stalls after its banner",
       nullptr,
       nullptr,
       port(stalls_after_banner.port()),
       nullptr,
       absl::StatusCode::kDeadlineExceeded,
       {"did not answer SSH"}},
  };
  for (const ReadinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    if (!c.config.is_null()) {
      ASSERT_TRUE(ec2_->Config(c.config).ok());
    }
    if (!c.fault.is_null()) {
      ASSERT_TRUE(ec2_->Fault(c.fault).ok());
    }
    AWSNodeSettings runner = Settings();
    if (c.runner) c.runner(runner);
    std::function<void(const core::EC2Node&)> after_launch;
    if (c.after_launch) {
      after_launch = [&c](const core::EC2Node& node) {
        c.after_launch(*ec2_, node);
      };
    }
    TestEvents events;
    const Clock::time_point start = Clock::now();
    core::JobResult result = RunWholeJob(Job("ready.py", "print('ran')\n"),
                                         events, nullptr, runner, after_launch);
    const auto took = Clock::now() - start;

    EXPECT_EQ(result.status.code(), c.code) << result.status;
    for (const std::string& part : c.message_parts) {
      EXPECT_THAT(Message(result.status), HasSubstr(part));
    }
    EXPECT_EQ(result.script_ran, c.code == absl::StatusCode::kOk);
    if (c.code != absl::StatusCode::kOk) {
      EXPECT_THAT(Message(result.status), HasSubstr("waiting for node"));
    }
    // The wait is bounded by --wait-timeout, even when a probe hangs.
    EXPECT_LT(took, runner.wait_timeout + std::chrono::seconds(8));
    EXPECT_FALSE(result.instance_id.empty());
    EXPECT_EQ(*ec2_->CountRequests("TerminateInstances"), 1);
    ExpectNothingLive();
  }
}

// Cancelling while the node is awaited or while the script runs stops the
// step at once; the node is terminated all the same.
TEST_F(RunnerTest, CancellingStopsWaitingAndRunningPromptly) {
  struct Case {
    std::string name;
    nlohmann::json config;
    core::Phase phase;  // the step that is cancelled
  };
  const std::vector<Case> cases = {
      {"while waiting", {{"pending_polls", 1000000}}, core::Phase::kWaiting},
      {"while running", nullptr, core::Phase::kRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    if (!c.config.is_null()) {
      ASSERT_TRUE(ec2_->Config(c.config).ok());
    }
    CancelToken cancel;
    AsyncCanceller canceller(&cancel);
    TestEvents events;
    if (c.phase == core::Phase::kWaiting) {
      // The runner's first EC2 poll.
      events.on_progress = [&](absl::string_view text) {
        if (absl::StrContains(text, "spawned attempt routine"))
          canceller.Fire();
      };
    } else {
      events.on_output = [&](core::Phase phase, absl::string_view chunk) {
        if (phase == core::Phase::kRunning &&
            absl::StrContains(chunk, "sleeping")) {
          canceller.Fire();
        }
      };
    }
    const Clock::time_point start = Clock::now();
    core::JobResult result = RunWholeJob(
        Job("sleepy.py",
            "import time\nprint('sleeping', flush=True)\ntime.sleep(60)\n"),
        events, &cancel);

    EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled)
        << result.status;
    std::optional<absl::Status> step = events.phase_status(c.phase);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->code(), absl::StatusCode::kCancelled) << *step;
    EXPECT_FALSE(result.script_ran);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(*ec2_->CountRequests("TerminateInstances"), 1);
    ExpectNothingLive();
  }
}

// A node that goes away while the script runs ends the job with an error
// that says how, in EC2's words, and is marked as a loss (what a job's
// retries go by). The node is terminated all the same.
TEST_F(RunnerTest, ANodeGoneMidScriptIsALossToldInEC2sWords) {
  struct Case {
    std::string name;
    core::SpotPolicy policy;
    std::function<absl::Status(const std::string& instance)> take_away;
    core::NodeLoss loss;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
      {"EC2 takes the spot node back", core::SpotPolicy::kSpot,
       [](const std::string& id) { return ec2_->ReclaimSpotInstance(id); },
       core::NodeLoss::kSpotReclaim,
       {"took back spot instance", "Server.SpotInstanceTermination", "while the script ran"}},
      {"the node stops answering", core::SpotPolicy::kOnDemand,
       [](const std::string& id) { return ec2_->LoseNode(id); }, core::NodeLoss::kNodeLost,
       {"lost the SSH connection to instance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    // The node whose sessions end when it goes.
    ASSERT_TRUE(ec2_->SetBootNode(sshd_->state_dir()).ok());
    TestEvents events;
    std::promise<void> started;
    bool fired = false;
    events.on_output = [&](core::Phase phase, absl::string_view chunk) {
      if (phase == core::Phase::kRunning && absl::StrContains(chunk, "sleeping") && !fired) {
        fired = true;
        started.set_value();
      }
    };
    std::thread take_away([&] {
      if (started.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        absl::StatusOr<nlohmann::json> live = ec2_->LiveInstances();
        ASSERT_TRUE(live.ok() && !live->empty());
        EXPECT_TRUE(c.take_away((*live)[0]["id"]).ok());
      }
    });
    core::Job job =
        Job("sleepy.py", "import time\nprint('sleeping', flush=True)\ntime.sleep(60)\n");
    job.spot_policy = c.policy;
    const Clock::time_point start = Clock::now();
    core::JobResult result = RunWholeJob(job, events);
    take_away.join();

    EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable) << result.status;
    EXPECT_EQ(result.node_loss, c.loss) << result.status;
    for (const std::string& part : c.message_parts) {
      EXPECT_THAT(Message(result.status), HasSubstr(part));
    }
    EXPECT_FALSE(result.script_ran);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(*ec2_->CountRequests("TerminateInstances"), 1);
    ExpectNothingLive();
  }
}

TEST(LossOfInstanceTest, EC2sStateReasonSaysHowTheNodeWent) {
  struct Case {
    std::string state;
    std::string reason;
    core::NodeLoss loss;
  };
  for (const Case& c : std::vector<Case>{
           {"running", "", core::NodeLoss::kNodeLost},
           {"pending", "", core::NodeLoss::kNodeLost},
           {"shutting-down", "Server.SpotInstanceTermination", core::NodeLoss::kSpotReclaim},
           {"terminated", "Server.SpotInstanceTermination", core::NodeLoss::kSpotReclaim},
           {"stopped", "Server.SpotInstanceShutdown", core::NodeLoss::kSpotReclaim},
           {"terminated", "Server.InternalError", core::NodeLoss::kNodeLost},
           {"terminated", "Server.InsufficientInstanceCapacity", core::NodeLoss::kNodeLost},
           {"stopped", "Server.ScheduledStop", core::NodeLoss::kNodeLost},
           {"terminated", "Client.UserInitiatedShutdown", core::NodeLoss::kNone},
           {"stopped", "Client.InstanceInitiatedShutdown", core::NodeLoss::kNone},
           {"terminated", "Client.VolumeLimitExceeded", core::NodeLoss::kNone},
           {"terminated", "", core::NodeLoss::kNone},
       }) {
    Instance instance;
    instance.state_name = c.state;
    instance.state_reason_code = c.reason;
    EXPECT_EQ(LossOfInstance(instance), c.loss) << c.state << " " << c.reason;
  }
}

// A home directory and a state directory with a space, '%' (ssh's token
// sign) and '#' (so the key file, control socket and known-hosts paths have
// them), a remote directory with a space and quotes, and a script name full
// of shell characters all reach ssh and rsync as they are.
TEST_F(RunnerTest, OddPathsReachSSHAndRsyncIntact) {
  absl::StatusOr<tt::ScopedTempDir> base =
      tt::ScopedTempDir::Create("tavrin-odd-");
  ASSERT_TRUE(base.ok()) << base.status();
  const std::string home = base->File("my home 100%d");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string control_root = base->File("st %h #1");
  ASSERT_EQ(::mkdir(control_root.c_str(), 0700), 0);
  const std::string remote_dir = sshd_->remote_dir() + "work dir 'q' $HOME/";
  ASSERT_TRUE(std::filesystem::create_directory(remote_dir));

  AWSNodeSettings settings = Settings(home);
  settings.key_name = "odd-paths";
  settings.remote_dir = remote_dir;
  settings.control_root = control_root;
  // The job's known-hosts file lands in its directory under the root.
  bool learnt_host_key = false;
  TestEvents probe_events;
  probe_events.on_progress = [&](absl::string_view text) {
    if (!absl::StrContains(text, "connecting now")) return;
    for (const auto& e : std::filesystem::directory_iterator(control_root)) {
      learnt_host_key |= std::filesystem::exists(e.path() / "known_hosts");
    }
  };
  TestEvents& events = probe_events;
  core::Job job =
      Job("my job's $HOME `x`.py", "import sys\nprint('ran', sys.argv[0])\n");
  core::JobResult result =
      RunWholeJob(job, events, nullptr, settings, {}, settings);

  ASSERT_TRUE(result.success()) << result.status << "\n" << events.progress();
  const std::string remote_script = remote_dir + "my job's $HOME `x`.py";
  EXPECT_EQ(events.output(core::Phase::kRunning, core::OutputStream::kStdout),
            absl::StrCat("ran ", remote_script, "\n"));
  EXPECT_EQ(ReadFileOrEmpty(remote_script), ReadFileOrEmpty(job.script));
  // One handshake: every step found the control socket where the first put it.
  EXPECT_EQ(NewHandshakes(), 1);
  EXPECT_TRUE(learnt_host_key);
  // Nothing was made beside the directories asked for (a path cut at a
  // blank or '#', or with its '%' expanded).
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(base->path())) {
    made.push_back(e.path().filename().string());
  }
  EXPECT_THAT(made, ::testing::UnorderedElementsAre("my home 100%d", "st %h #1"));
  ExpectNothingLive();
}

// -------------------------------------------------------- direct runner calls

TEST_F(RunnerTest, RunReportsExitCodesAndSignals) {
  TestEvents events;
  absl::StatusOr<ReadyNode> ready = LaunchAndWait(events);
  ASSERT_TRUE(ready.ok()) << ready.status() << "\n" << events.progress();
  EXPECT_EQ(ready->node.public_ip_address, "127.0.0.1");

  struct Case {
    std::string command;
    ExitStatus want;
  };
  const std::vector<Case> cases = {
      {"true", ExitStatus::Code(0)},
      {"exit 3", ExitStatus::Code(3)},
      // ssh's own failures are 255 too; the healthy connection tells them
      // apart.
      {"exit 255", ExitStatus::Code(255)},
      {"python3 -c 'import os, signal; os.kill(os.getpid(), signal.SIGKILL)'",
       ExitStatus::Signal(9)},
      {"sh -c 'kill -TERM $$'", ExitStatus::Signal(15)},
      {"echo out; echo err >&2; exit 1", ExitStatus::Code(1)},
  };
  for (const Case& c : cases) {
    TestEvents run_events;
    core::Console console;
    console.events = &run_events;
    console.phase = core::Phase::kRunning;
    absl::StatusOr<ExitStatus> ran =
        ready->runner->Run(c.command, ready->node, console);
    ASSERT_TRUE(ran.ok()) << c.command << ": " << ran.status();
    EXPECT_EQ(*ran, c.want) << c.command << ": " << ran->ToString();
    if (c.command.starts_with("echo")) {
      EXPECT_EQ(
          run_events.output(core::Phase::kRunning, core::OutputStream::kStdout),
          "out\n");
      EXPECT_EQ(
          run_events.output(core::Phase::kRunning, core::OutputStream::kStderr),
          "err\n");
    }
  }
  // The probe and every command shared one connection.
  EXPECT_EQ(NewHandshakes(), 1) << sshd_->SshdLog();

  // A connection that really drops (the remote session is killed) is an
  // error, not the command's exit status.
  core::Console console;
  console.events = &events;
  absl::StatusOr<ExitStatus> dropped =
      ready->runner->Run("kill -KILL $PPID; sleep 5", ready->node, console);
  EXPECT_EQ(dropped.status().code(), absl::StatusCode::kUnavailable)
      << (dropped.ok() ? dropped->ToString() : dropped.status().ToString());
  EXPECT_THAT(Message(dropped.status()), HasSubstr("lost the SSH connection"));
  ASSERT_TRUE(ready->provider->DestroyNode(ready->node).ok());
}

// The values file is opened and removed before it is read, so a PATH that
// hides rm leaves nothing on the node; values the node's shell cannot set
// are tavrin's failure (the script never ran), not the script's exit code.
TEST_F(RunnerTest, ValuesFileGoesWhateverTheValuesAndAFailureToSetThemIsTavrins) {
  TestEvents events;
  absl::StatusOr<ReadyNode> ready = LaunchAndWait(events);
  ASSERT_TRUE(ready.ok()) << ready.status() << "\n" << events.progress();
  core::Job job = Job("values.py", "import os\nprint(os.environ['PATH'], os.environ['TOKEN'])\n");
  core::Console console;
  console.events = &events;
  console.phase = core::Phase::kRunning;
  ASSERT_TRUE(ready->runner->RsyncUp(job.script, ready->node, console).ok());
  const std::string values_dir = sshd_->remote_dir() + ".tavrin";

  core::ScriptRun run = core::MakeScriptRun(job, ready->node, core::RunCommand(job, ready->node));
  run.environment = {{"PATH", "/nowhere"}, {"TOKEN", "t0k"}};
  absl::StatusOr<ExitStatus> ran = ready->runner->RunScript(run, ready->node, console);
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(*ran, ExitStatus::Code(0))
      << events.output(core::Phase::kRunning, core::OutputStream::kStderr);
  EXPECT_THAT(events.output(core::Phase::kRunning, core::OutputStream::kStdout),
              HasSubstr("/nowhere t0k"));
  ASSERT_TRUE(std::filesystem::exists(values_dir));
  EXPECT_TRUE(std::filesystem::is_empty(values_dir));

  run.environment = {{"TOKEN", "t0k"}, {"UID", "5"}};
  ran = ready->runner->RunScript(run, ready->node, console);
  EXPECT_EQ(ran.status().code(), absl::StatusCode::kFailedPrecondition)
      << (ran.ok() ? ran->ToString() : "");
  EXPECT_THAT(Message(ran.status()),
              AllOf(HasSubstr("could not be set"), HasSubstr("UID"),
                    HasSubstr("the script was not run")));
  ASSERT_TRUE(std::filesystem::exists(values_dir));
  EXPECT_TRUE(std::filesystem::is_empty(values_dir));
  ASSERT_TRUE(ready->provider->DestroyNode(ready->node).ok());
}

TEST_F(RunnerTest, RsyncUpReportsRsyncFailures) {
  TestEvents events;
  absl::StatusOr<ReadyNode> ready = LaunchAndWait(events);
  ASSERT_TRUE(ready.ok()) << ready.status() << "\n" << events.progress();
  const std::string script = work_->File("up.py");
  WriteFile(script, "print(1)\n");
  WriteFile(sshd_->remote_dir() + "plain-file", "not a directory\n");

  struct Case {
    std::string name;
    std::string local_path;
    std::string work_dir;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
      {"remote directory missing",
       script,
       sshd_->remote_dir() + "missing/deeper/",
       {"exit code", "No such file or directory"}},
      {"remote directory is a file",
       script,
       sshd_->remote_dir() + "plain-file/",
       {"exit code", "Not a directory"}},
      {"local file missing",
       work_->File("absent.py"),
       sshd_->remote_dir(),
       {"exit code 23", "No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::EC2Node node = ready->node;
    node.work_dir = c.work_dir;
    core::Console console;
    console.events = &events;
    absl::Status status = ready->runner->RsyncUp(c.local_path, node, console);
    // Not a connection problem: the node answered, the copy failed.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_THAT(Message(status), HasSubstr("rsync failed with"));
    for (const std::string& part : c.message_parts) {
      EXPECT_THAT(Message(status), HasSubstr(part));
    }
  }
  core::Console console;
  console.events = &events;
  EXPECT_TRUE(ready->runner->RsyncUp(script, ready->node, console).ok());
  EXPECT_EQ(ReadFileOrEmpty(sshd_->remote_dir() + "up.py"), "print(1)\n");
  EXPECT_EQ(NewHandshakes(), 1) << sshd_->SshdLog();
  ASSERT_TRUE(ready->provider->DestroyNode(ready->node).ok());
}

// Closed in place, or handed to the back end's clean-up queue so that the
// job's answer need not wait for it: either way the connection ends.
TEST_F(RunnerTest, DestroyingTheRunnerClosesItsConnection) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "on the clean-up queue" : "in place");
    AWSNodeSettings settings = Settings();
    if (queued) settings.cleanup = std::make_shared<CleanupQueue>();
    TestEvents events;
    absl::StatusOr<ReadyNode> ready = LaunchAndWait(events, settings);
    ASSERT_TRUE(ready.ok()) << ready.status() << "\n" << events.progress();
    ASSERT_EQ(NewHandshakes(), 1);
    handshakes_before_ = *sshd_->Handshakes();
    auto disconnects = [] {
      std::string log = sshd_->SshdLog();
      int n = 0;
      for (absl::string_view line : absl::StrSplit(log, '\n')) {
        if (absl::StrContains(line, "Disconnected from user") ||
            absl::StrContains(line, "Connection closed by")) {
          ++n;
        }
      }
      return n;
    };
    const int before = disconnects();
    ready->runner.reset();
    if (queued) settings.cleanup->Drain();
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (disconnects() == before && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(disconnects(), before) << sshd_->SshdLog();
    ASSERT_TRUE(ready->provider->DestroyNode(ready->node).ok());
  }
}

// The node-side lookup, run by a real shell: a path is "ok" only when it
// resolves (through every link) inside the job directory, whose own path
// may hold blanks and quotes.
TEST(LocateCommandTest, SaysWherePathsLeadThroughLinks) {
  const std::filesystem::path base =
      std::filesystem::path(::testing::TempDir()) / "locate test 'q'";
  std::filesystem::remove_all(base);
  const std::filesystem::path job = base / "job";
  std::filesystem::create_directories(job / "out" / "sub dir");
  std::filesystem::create_directories(base / "elsewhere");
  std::filesystem::create_symlink("/etc", job / "etc");
  std::filesystem::create_symlink("out", job / "in");
  std::filesystem::create_symlink("../elsewhere", job / "out" / "up");
  std::filesystem::create_symlink("loop", job / "loop");
  const std::vector<std::string> paths = {"out", "etc", "in/sub dir", "never", "loop",
                                          "out/up", "."};
  SubprocessOptions options;
  options.argv = {"bash", "-c", LocateCommand(paths, job.string() + "/")};
  absl::StatusOr<SubprocessResult> ran = RunSubprocess(options);
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->stdout_data, "ok\noutside\nok\nmissing\noutside\noutside\nok\n")
      << ran->stderr_data;
}

}  // namespace
}  // namespace tavrin::aws
