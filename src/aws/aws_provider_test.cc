// Tests of the AWS provider and back end against the loopback EC2 endpoint
// (and the sshd harness, to show a new key is really trusted): the
// workstation bootstrap and its key-file cases, concurrent bootstraps, the
// launch's tags and token, termination, leftover clean-up and the listing of
// a workstation's nodes; plus the pure check of ssh options.
#include "src/aws/aws_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spdlog/sinks/ostream_sink.h"
#include "spdlog/spdlog.h"
#include "src/aws/aws_backend.h"
#include "src/core/run_job.h"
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ------------------------------------------------------------ pure checks

TEST(ValidateSSHOptionsTest, AcceptsKeyEqualsValueOnly) {
  // An empty list passes: there is nothing to check when the user gives no options.
  EXPECT_TRUE(ValidateSSHOptions({}).ok());
  // Only the key is restricted. The value may hold spaces, percent tokens or nothing at all, as
  // "User=" shows; the split is at the first sign that ends the key, so what follows is ssh's
  // business.
  EXPECT_TRUE(ValidateSSHOptions({"Port=2222", "ProxyJump=bastion",
                                  "ProxyCommand=ssh -W %h:%p gw", "User="})
                  .ok());
  // One way to be wrong per entry: no equals sign, an empty key, then a space, a hyphen, a digit
  // or a leading dash in the key, and last a line feed and a carriage return in the value.
  for (const std::string bad :
       {"Port", "=2222", "Po rt=1", "Port-x=1", "1Port=2", "-oPort=2",
        "Port=1\nHost=x", "Port=1\r"}) {
    // A valid option goes first, so the check has to look past the first element and name the bad
    // one rather than the list's head.
    absl::Status status = ValidateSSHOptions({"Port=22", bad});
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << bad;
    EXPECT_THAT(Message(status), HasSubstr(bad)) << bad;
  }
}

// -------------------------------------------------------- loopback fixture

// Log lines written while it lives (LogLine goes to spdlog's default logger).
class LogCapture {
 public:
  // The logger in place is remembered before it is replaced. The swap is process-wide, so captures
  // must nest: the one made last has to be destroyed first, or the wrong logger is put back.
  LogCapture() : previous_(spdlog::default_logger()) {
    // The sink serialises its own writes, but text() reads the stream outside that lock, so it is
    // meant to be called once the threads that log have finished.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", sink));
  }
  // The destructor's body runs before the members go, so the default logger no longer points at
  // the stream by the time the stream is destroyed.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() {
    // Flushes whichever logger is the default now, which is this capture's own as long as no later
    // capture is alive.
    spdlog::default_logger()->flush();
    return stream_.str();
  }

 private:
  // The sink holds a reference to this stream, so the object must stay where it is while its
  // logger is installed.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Gathers what a job reports into one string, in order of arrival. Text from progress, output,
// warnings and notices is not kept apart, so a test can only ask whether something was said, not
// through which callback. Several jobs may share one object, since each append takes the lock.
class TextEvents : public core::JobEvents {
 public:
  void Progress(absl::string_view text) override { Add(text); }
  // Phase and stream are dropped, which is why a test that looks for a refused launch finds it in
  // the same text as the script's own output.
  void Output(core::Phase, core::OutputStream,
              absl::string_view chunk) override {
    Add(chunk);
  }
  void Warning(absl::string_view message) override { Add(message); }
  // A notice gets a line break of its own; the other callbacks append their text as it comes.
  void Notice(absl::string_view text) override { Add(absl::StrCat(text, "\n")); }
  std::string text() const {
    // The copy is made under the lock, so the caller holds a snapshot that later appends from
    // other threads do not change.
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  void Add(absl::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    // Appended by pointer and length because a string_view need not end in a null byte.
    text_.append(text.data(), text.size());
  }
  // Mutable so that text(), which is const, can take the lock.
  mutable std::mutex mu_;
  std::string text_;
};

// The private key's body lines (no BEGIN/END armour).
std::vector<std::string> KeyBody(const std::string& pem) {
  std::vector<std::string> body;
  // Empty pieces have to be skipped: a key file ends in a line break, and the empty string after
  // it would count as a substring of any text, making ExpectNoKeyMaterial fail on harmless output.
  for (absl::string_view line : absl::StrSplit(pem, '\n', absl::SkipEmpty())) {
    // The armour lines start with five hyphens, so "-----BEGIN X-----", "abc", "def", "-----END
    // X-----" gives {"abc", "def"}.
    if (!absl::StartsWith(line, "-----")) body.emplace_back(line);
  }
  return body;
}

// No part of the key in `text`.
void ExpectNoKeyMaterial(const std::string& text, const std::string& pem) {
  // Catches the armour, while the loop below catches body lines that were printed without it.
  EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  // With an empty `pem` the loop checks nothing, so callers should first make sure they really
  // read a key.
  for (const std::string& line : KeyBody(pem)) {
    // ASSERT leaves this helper at the first line found, so a leaked key gives one failure instead
    // of one for each of its lines.
    ASSERT_THAT(text, Not(HasSubstr(line)));
  }
}

// One endpoint and one sshd for the suite; each test resets the endpoint
// (key pairs included) and gets a fresh, empty home directory.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<tt::EC2Endpoint>> ec2 =
        tt::EC2Endpoint::Start();
    // A failed ASSERT returns from this function and leaves sshd_ null, which SetUp then reports
    // for each test instead of crashing on it.
    ASSERT_TRUE(ec2.ok()) << ec2.status();
    ec2_ = std::move(*ec2);
    // The endpoint has to be up first, because sshd reads the authorized keys file that the
    // endpoint keeps. That shared file is what makes a key pair made or imported through EC2 open
    // an SSH login.
    absl::StatusOr<std::unique_ptr<tt::SshdHarness>> sshd =
        tt::SshdHarness::Start(ec2_->authorized_keys_path());
    ASSERT_TRUE(sshd.ok()) << sshd.status();
    sshd_ = std::move(*sshd);
  }
  static void TearDownTestSuite() {
    // Stopped in the reverse order of the start, since sshd was given a path that belongs to the
    // endpoint.
    sshd_.reset();
    ec2_.reset();
  }

  void SetUp() override {
    // sshd_ is the last fixture set, so when it is there ec2_ is there too and one check covers
    // both.
    ASSERT_NE(sshd_, nullptr) << "fixtures did not start";
    // Key pairs are cleared along with the rest: each test starts with an empty home, and a pair
    // left over from another test would look like one whose local file was lost.
    ASSERT_TRUE(ec2_->Reset(/*keypairs=*/true).ok());
    absl::StatusOr<tt::ScopedTempDir> home =
        tt::ScopedTempDir::Create("tavrin-home-");
    ASSERT_TRUE(home.ok()) << home.status();
    home_ = std::make_unique<tt::ScopedTempDir>(std::move(*home));
  }

  // Settings that point at the fixtures with short waits. An override with an empty value removes
  // the variable and any other value sets it: {{"AWS_PROFILE", "work"}} adds a profile,
  // {{"AWS_ACCESS_KEY_ID", ""}} takes the key away.
  AWSNodeSettings Settings(
      const std::map<std::string, std::string>& env_overrides = {}) {
    AWSNodeSettings s;
    s.region = ec2_->region();
    // Also fixes the key file's name: the tests look for .ssh/provider-test.pem under the home
    // directory.
    s.key_name = "provider-test";
    s.ssh_user = sshd_->user();
    s.remote_dir = sshd_->remote_dir();
    s.ssh_options = {absl::StrCat("Port=", sshd_->port())};
    s.wait_timeout = std::chrono::seconds(30);
    s.poll_interval = std::chrono::milliseconds(20);
    s.home = home_->path();
    s.workstation_id = "ws-provider-test";
    std::map<std::string, std::string> env = ec2_->ClientEnv();
    // HOME and the settings' home must agree, so that lookups through either end up in the test's
    // own temporary directory and not in the home of whoever runs the tests.
    env["HOME"] = s.home;
    for (const auto& [k, v] : env_overrides) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    // The lambda keeps its own copy of the map, so the settings stay usable after this function
    // returns. A variable missing from the map is reported as unset; the real environment is not
    // consulted here.
    s.resolve.env =
        [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.checkip_url = ec2_->CheckIPURL();
    // Two attempts per call to the client. Tests rely on the number: a fault with a count of 10
    // outlasts the client's own retries, and the lists of requests for lost launch answers count
    // both attempts.
    s.retry.max_attempts = 2;
    s.retry.base_delay = std::chrono::milliseconds(1);
    s.retry.max_delay = std::chrono::milliseconds(5);
    return s;
  }

  core::JobContext Context(core::JobEvents* events) {
    // Static, so the numbers run on through all tests of the process, and atomic, because some
    // tests build contexts on several threads at once.
    static std::atomic<int> counter{0};
    // Read once and used for both names, so that job and token match: the third context is
    // "pjob-3" with a token ending in "-3".
    const int n = ++counter;
    core::JobContext context;
    context.job_id = absl::StrCat("pjob-", n);
    // The process id keeps tokens of separate test processes apart.
    context.client_token = absl::StrCat("ptoken-", getpid(), "-", n);
    // A borrowed pointer: the events object must outlive the context and whatever is made from it.
    context.events = events;
    return context;
  }

  // Launches one instance through a provider; returns its id.
  std::string Launch(const AWSNodeSettings& settings,
                     const core::JobContext& context) {
    // No shared key pair is passed, as for a one-off provider. The first launch of a test creates
    // the key file, and the later ones find it in the same home directory.
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
        NewAWSProvider(settings, context, nullptr);
    if (!provider.ok()) {
      // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
      // and the empty id tells the caller to stop.
      ADD_FAILURE() << provider.status();
      return "";
    }
    absl::StatusOr<core::EC2Node> node = (*provider)->GetNode();
    if (!node.ok()) {
      ADD_FAILURE() << node.status();
      return "";
    }
    // The provider goes away here but the instance does not: nothing terminates it except
    // DestroyNode or a back end's clean-up, which is what the leftover tests need.
    return node->instance_id;
  }

  // State by instance id, asked afresh on each call. Terminated instances are included, so a test
  // can tell a node that was ended from one that was never there.
  std::map<std::string, std::string> States() {
    std::map<std::string, std::string> states;
    absl::StatusOr<nlohmann::json> instances = ec2_->Instances();
    if (!instances.ok()) {
      ADD_FAILURE() << instances.status();
      // An empty map after a failed query; the recorded failure already fails the test.
      return states;
    }
    for (const nlohmann::json& i : *instances) {
      states[i["id"].get<std::string>()] = i["state"].get<std::string>();
    }
    return states;
  }

  // Shared by the whole suite because starting them is slow compared with resetting the endpoint,
  // which is why SetUp must clear what a test left behind.
  static inline std::unique_ptr<tt::EC2Endpoint> ec2_;
  static inline std::unique_ptr<tt::SshdHarness> sshd_;
  std::unique_ptr<tt::ScopedTempDir> home_;
};

// ----------------------------------------------------------------- key file

TEST_F(ProviderTest, MissingKeyIsCreatedOnceOwnerOnlyAndTrusted) {
  // Installed before the back end is made, so what is logged from its construction on is searched
  // for the key at the end.
  LogCapture logs;
  TextEvents events;
  AWSBackend backend(Settings());
  core::JobContext context = Context(&events);
  context.job.script = home_->File("job.py");
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before Prepare is called.
  std::ofstream(context.job.script) << "print('key works')\n";
  context.job.python_version = "3.11";
  absl::StatusOr<core::NodeSet> set = backend.Prepare(context);
  ASSERT_TRUE(set.ok()) << set.status();

  const std::string key_path = home_->path() + "/.ssh/provider-test.pem";
  struct stat dir_st, key_st;
  ASSERT_EQ(::stat((home_->path() + "/.ssh").c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(key_path.c_str(), &key_st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a mode of
  // 040700 becomes 0700. Comparing for equality means that one extra bit for group or others
  // fails.
  EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
  EXPECT_EQ(key_st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(key_st.st_mode));
  // Kept for the rest of the test, both to see that a later job leaves the file alone and to
  // search all texts for it.
  const std::string pem = ReadFileOrEmpty(key_path);
  EXPECT_THAT(pem, HasSubstr("PRIVATE KEY-----"));
  EXPECT_EQ(*ec2_->CountRequests("CreateKeyPair"), 1);
  // No temporary file left beside it.
  int entries = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(home_->path() + "/.ssh")) {
    (void)e;
    // Only names are counted; the iterator leaves out "." and "..", so the key file alone gives 1.
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // sshd trusts the new key: the job runs with it.
  core::RunJobOptions options;
  options.events = &events;
  options.destroy_backoff = std::chrono::milliseconds(10);
  // The steps Prepare took are handed on to the run, which gets the provider and the runner by
  // reference while the set goes on owning them.
  options.setup_steps = set->setup_steps;
  core::JobResult result =
      core::RunJob(*set->provider, *set->runner, context.job, options);
  EXPECT_TRUE(result.success()) << result.status << "\n" << events.text();
  // The script's own output, which can only come back if the login with the new key worked.
  EXPECT_THAT(events.text(), HasSubstr("key works"));
  // RunJob has terminated the node by the time it returns.
  EXPECT_THAT(*ec2_->LiveInstances(), IsEmpty());

  // Later jobs use the file and create nothing.
  set->provider.reset();
  // The first job's provider and runner are gone before the second Prepare, so that one depends
  // only on the back end and the file on disk.
  set->runner.reset();
  ASSERT_TRUE(backend.Prepare(Context(&events)).ok());
  // The count runs on from the first job, so 1 means that the second created nothing.
  EXPECT_EQ(*ec2_->CountRequests("CreateKeyPair"), 1);
  EXPECT_EQ(ReadFileOrEmpty(key_path), pem);

  // The key itself never shows in progress texts, output or logs.
  ExpectNoKeyMaterial(events.text(), pem);
  // The logs are searched separately because LogLine does not go through the job's events.
  ExpectNoKeyMaterial(logs.text(), pem);
  EXPECT_THAT(logs.text(), HasSubstr(key_path));  // where it went is logged
}

// EC2 hands out a new private key only once, in the answer to CreateKeyPair. If it cannot be saved
// the pair is useless and would block the next bootstrap, so it has to be deleted again.
TEST_F(ProviderTest, UnwritableKeyFileDeletesTheNewKeyPair) {
  struct Case {
    std::string name;
    std::string home;
  };
  // Failures root cannot bypass: ~/.ssh is a file, or there is no home.
  ASSERT_EQ(::mkdir(home_->File("file-home").c_str(), 0700), 0);
  std::ofstream(home_->File("file-home/.ssh")) << "not a directory\n";
  const std::vector<Case> cases = {
      {"~/.ssh is a regular file", home_->File("file-home")},
      {"home directory missing", home_->File("no-such-home")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exact request counts, so the endpoint starts over for each.
    ASSERT_TRUE(ec2_->Reset(/*keypairs=*/true).ok());
    LogCapture logs;
    TextEvents events;
    // The home is changed in both places, the variable and the field, so that no lookup falls back
    // to the fixture's good directory.
    AWSNodeSettings settings = Settings({{"HOME", c.home}});
    settings.home = c.home;
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
        NewAWSProvider(settings, Context(&events), nullptr);
    ASSERT_FALSE(provider.ok());
    EXPECT_EQ(provider.status().code(), absl::StatusCode::kFailedPrecondition);
    // The message has to say what failed, where, and that the account was put back as it was, so
    // the user can fix the directory and simply run again.
    EXPECT_THAT(Message(provider.status()),
                AllOf(HasSubstr("could not be saved"),
                      HasSubstr(c.home + "/.ssh"), HasSubstr("deleted again")));
    // One creation and one deletion: the bootstrap got as far as EC2, and the deletion belongs to
    // that same pair, as the empty list below confirms.
    EXPECT_EQ(*ec2_->CountRequests("CreateKeyPair"), 1);
    EXPECT_EQ(*ec2_->CountRequests("DeleteKeyPair"), 1);
    EXPECT_THAT(*ec2_->KeyPairs(), IsEmpty());
    EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 0);
    // Logs, progress and the error itself are joined, since the key must not show in any of them
    // on the failure path either.
    EXPECT_THAT(logs.text() + events.text() + Message(provider.status()),
                Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(ProviderTest, KeyPairWithoutItsLocalFileIsAClearError) {
  // A pair of that name exists in the account while the home directory is still empty. The private
  // half cannot be fetched from EC2 later, so the bootstrap has no way to repair this by itself.
  ASSERT_TRUE(ec2_->ImportKeyPair("provider-test").ok());
  TextEvents events;
  absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
      NewAWSProvider(Settings(), Context(&events), nullptr);
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.status().code(), absl::StatusCode::kFailedPrecondition);
  // The error offers both ways out: delete the pair in the account, or choose another name with
  // --key-name.
  EXPECT_THAT(
      Message(provider.status()),
      AllOf(HasSubstr("\"provider-test\" exists"),
            HasSubstr(home_->path() + "/.ssh/provider-test.pem"),
            HasSubstr("aws ec2 delete-key-pair --key-name provider-test"),
            HasSubstr("--key-name")));
  // Someone else's key pair is left alone.
  EXPECT_EQ(*ec2_->CountRequests("DeleteKeyPair"), 0);
  // The name is still taken after the error, so nothing was replaced on the user's behalf.
  EXPECT_THAT(*ec2_->KeyPairs(), ElementsAre("provider-test"));
  EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 0);
}

TEST_F(ProviderTest, ConcurrentBootstrapsCreateOneKeyPair) {
  // One back end for all threads is the point: its jobs share one key pair object, which is where
  // the creation is kept to a single call.
  AWSBackend backend(Settings());
  constexpr int kJobs = 4;
  // Made at full size and not resized afterwards, because each context keeps a pointer to its
  // element.
  std::vector<TextEvents> events(kJobs);
  std::vector<core::JobContext> contexts;
  for (int i = 0; i < kJobs; ++i) contexts.push_back(Context(&events[i]));
  // Each thread writes only its own element, so no lock is needed, and the results are read after
  // the joins.
  std::vector<absl::Status> results(kJobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    // The index is captured by value: the loop moves on while the thread may not have started yet.
    threads.emplace_back(
        [&, i] { results[i] = backend.Prepare(contexts[i]).status(); });
  }
  for (std::thread& t : threads) t.join();
  // All jobs must succeed, including those that waited while another created the pair; an error
  // such as a missing key file would mean that one saw the work half done.
  for (int i = 0; i < kJobs; ++i)
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i];
  EXPECT_EQ(*ec2_->CountRequests("CreateKeyPair"), 1);
  EXPECT_THAT(*ec2_->KeyPairs(), ElementsAre("provider-test"));
}

// Writes a fresh RSA key to `path` (owner-only, in PEM form as EC2 gives
// keys out) and returns its public line.
std::string MakeKeyFile(const std::string& path) {
  // The directory may not exist yet, as in a fresh home or for a key kept elsewhere.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  SubprocessOptions keygen;
  // An empty passphrase keeps ssh-keygen from asking for one. It would also ask before
  // overwriting, so `path` must not exist yet.
  keygen.argv = {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM",
                 "-N", "", "-C", "me@home", "-f", path};
  absl::StatusOr<SubprocessResult> made = RunSubprocess(keygen);
  EXPECT_TRUE(made.ok() && made->status.ok());
  std::string line = ReadFileOrEmpty(path + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Only the private key file stays, so an import has to work out the public key from it rather
  // than find a .pub file beside it.
  std::filesystem::remove(path + ".pub");
  return line;
}

TEST_F(ProviderTest, KeyFileIsImportedIntoEachNewRegionOnce) {
  TextEvents events;
  const std::string key_path = home_->path() + "/.ssh/provider-test.pem";
  // The line has the form "ssh-rsa DATA me@home". Further down only the second field is compared,
  // since the comment at its end may differ in what the endpoint stores.
  const std::string public_line = MakeKeyFile(key_path);
  AWSNodeSettings settings = Settings();
  // Another region than the endpoint's own, so the test can see that the pair lands in the job's
  // region and not in the default one.
  settings.region = "eu-west-1";
  AWSBackend backend(settings);
  ASSERT_TRUE(backend.Prepare(Context(&events)).ok());
  // With a key file present the pair is imported, not created: a creation would bring a new
  // private key that does not match the file.
  EXPECT_EQ(*ec2_->CountRequests("CreateKeyPair"), 0);
  EXPECT_EQ(*ec2_->CountRequests("ImportKeyPair"), 1);
  EXPECT_THAT(*ec2_->KeyPairs("eu-west-1"), ElementsAre("provider-test"));
  EXPECT_THAT(*ec2_->KeyPairs(ec2_->region()), IsEmpty());
  EXPECT_THAT(events.text(), HasSubstr("imported the public key of " + key_path +
                                       " into region eu-west-1"));
  // The imported key pair holds the file's key: sshd now trusts it.
  EXPECT_THAT(ReadFileOrEmpty(ec2_->authorized_keys_path()),
              HasSubstr(std::vector<std::string>(absl::StrSplit(public_line, ' '))[1]));

  // Later jobs ask EC2 nothing more about it, concurrent or not.
  const int describes = *ec2_->CountRequests("DescribeKeyPairs");
  std::vector<std::thread> jobs;
  for (int i = 0; i < 3; ++i) {
    // The three jobs write to the same events object, which its lock allows, and Context draws its
    // numbers from an atomic counter.
    jobs.emplace_back([&] { EXPECT_TRUE(backend.Prepare(Context(&events)).ok()); });
  }
  for (std::thread& t : jobs) t.join();
  EXPECT_EQ(*ec2_->CountRequests("ImportKeyPair"), 1);
  // Compared with the count taken before the threads started: the back end remembers that the pair
  // is in order, so three more jobs add no request.
  EXPECT_EQ(*ec2_->CountRequests("DescribeKeyPairs"), describes);

  // A daemon started afresh finds the key pair there and imports nothing.
  AWSBackend restarted(settings);
  // A new back end has no such memory and has to ask EC2, where it finds the pair that matches the
  // file.
  ASSERT_TRUE(restarted.Prepare(Context(&events)).ok());
  EXPECT_EQ(*ec2_->CountRequests("ImportKeyPair"), 1);
}

TEST_F(ProviderTest, KeyPairHoldingAnotherKeyIsRefusedBeforeAnythingLaunches) {
  const std::string key_path = home_->path() + "/.ssh/provider-test.pem";
  // The returned public line is not needed; what counts is the file in the place where the
  // bootstrap looks.
  MakeKeyFile(key_path);
  const std::string other = MakeKeyFile(home_->path() + "/elsewhere/other.pem");
  // The same name holds the other key's public half, in the region the job will use. The harness
  // puts it there directly, so it does not count as an ImportKeyPair request below.
  ASSERT_TRUE(ec2_->ImportKeyPair("provider-test", other, "eu-west-1").ok());
  AWSNodeSettings settings = Settings();
  settings.region = "eu-west-1";
  TextEvents events;
  AWSBackend backend(settings);
  absl::StatusOr<core::NodeSet> set = backend.Prepare(Context(&events));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().code(), absl::StatusCode::kFailedPrecondition);
  // A launch would succeed with the wrong key and then refuse every SSH login, so the mismatch is
  // reported up front, with the region in the command because the pair exists per region.
  EXPECT_THAT(Message(set.status()),
              AllOf(HasSubstr("the key pair \"provider-test\" in region eu-west-1 holds "
                              "another key than " + key_path),
                    HasSubstr("EC2's fingerprint"),
                    HasSubstr("aws ec2 delete-key-pair --key-name provider-test "
                              "--region eu-west-1")));
  // No import was tried over the existing pair, and no instance was paid for.
  EXPECT_EQ(*ec2_->CountRequests("ImportKeyPair"), 0);
  EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 0);
  // Once the user deletes it, the next job imports the file's key.
  ASSERT_TRUE(ec2_->Reset(/*keypairs=*/true).ok());
  // The same back end is used again, which shows that the earlier refusal was not remembered as
  // final. The reset also cleared the request counts, so the single import below is this job's.
  ASSERT_TRUE(backend.Prepare(Context(&events)).ok());
  EXPECT_EQ(*ec2_->CountRequests("ImportKeyPair"), 1);
}

TEST_F(ProviderTest, MissingCredentialsSayHowToProvideThem) {
  TextEvents events;
  // Both key variables are removed, and the fresh home directory has no AWS files, so the lookup
  // finds nothing to sign with.
  AWSNodeSettings settings =
      Settings({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}});
  absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
      NewAWSProvider(settings, Context(&events), nullptr);
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(Message(provider.status()), HasSubstr("aws configure"));
  // The credentials are fetched before any call, so the endpoint has not seen a single request.
  EXPECT_THAT(*ec2_->Requests(), IsEmpty());
}

// ------------------------------------------------------- launch, terminate

TEST_F(ProviderTest, GetNodeLaunchesATaggedInstanceAndDestroyNodeTerminatesIt) {
  TextEvents events;
  AWSNodeSettings settings = Settings();
  // An image of the user's own, which EC2 must know to launch it.
  ASSERT_TRUE(ec2_->AddImage({{"image_id", "ami-0123456789abcdef0"},
                              {"owner_id", "123456789012"}})
                  .ok());
  settings.image.image_id = "ami-0123456789abcdef0";
  settings.instance_type = "t3.small";
  settings.remote_dir = "/srv/jobs";  // no trailing slash
  core::JobContext context = Context(&events);
  absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
      NewAWSProvider(settings, context, nullptr);
  ASSERT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<core::EC2Node> node = (*provider)->GetNode();
  ASSERT_TRUE(node.ok()) << node.status();

  EXPECT_THAT(node->instance_id, ::testing::StartsWith("i-"));
  EXPECT_EQ(node->instance_type, "t3.small");
  EXPECT_EQ(node->instance_os_user, sshd_->user());
  // The provider adds the missing slash, so "/srv/jobs" becomes "/srv/jobs/" and file names can be
  // appended to it directly.
  EXPECT_EQ(node->work_dir, "/srv/jobs/");
  // GetNode returns as soon as EC2 has accepted the launch; the node is not yet running and has no
  // address. Waiting for that is left to a later step.
  EXPECT_TRUE(node->public_ip_address.empty());
  EXPECT_THAT(events.text(),
              HasSubstr("Created instance " + node->instance_id));

  absl::StatusOr<nlohmann::json> instances = ec2_->Instances();
  ASSERT_TRUE(instances.ok() && instances->size() == 1) << instances->dump();
  const nlohmann::json& launched = (*instances)[0];
  EXPECT_EQ(launched["image_id"], "ami-0123456789abcdef0");
  EXPECT_EQ(launched["instance_type"], "t3.small");
  EXPECT_EQ(launched["key_name"], "provider-test");
  // The first try uses the job's token unchanged, so a launch with a single try can be found by
  // the token the job started with.
  EXPECT_EQ(launched["client_token"], context.client_token);
  // The whole object is compared, so a tag too many fails as well as one missing. ListOwnedNodes
  // finds a workstation's nodes again by these tags.
  EXPECT_EQ(launched["tags"],
            nlohmann::json({{"Name", "tavrin-" + context.job_id},
                            {kTagManaged, "true"},
                            {kTagJob, context.job_id},
                            {kTagWorkstation, "ws-provider-test"}}));

  ASSERT_TRUE((*provider)->DestroyNode(*node).ok());
  EXPECT_EQ(States()[node->instance_id], "terminated");
  EXPECT_THAT(events.text(), HasSubstr("destroy results"));
  EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 1);

  // A failed termination comes back as an error for the caller to retry.
  ASSERT_TRUE(ec2_->Fault({{"kind", "terminate_fails"}, {"count", 10}}).ok());
  // The client gives up after two attempts, so ten faults are more than it can retry through.
  EXPECT_FALSE((*provider)->DestroyNode(*node).ok());
}

TEST_F(ProviderTest, ALaunchedNodeIsPricedWithItsMarketAndRootVolume) {
  // The stand-in answers the Price List on its EC2 port.
  AWSNodeSettings settings = Settings({{"AWS_ENDPOINT_URL_PRICING", ec2_->url()}});
  settings.instance_type = "m5.large";
  struct Case {
    core::SpotPolicy policy;
    std::string before_launch;
    double hourly;
    std::string market;
  };
  // Before launch the spot line can only give the on-demand price as an upper bound, because the
  // zone is not known yet. Afterwards PriceOf gives the spot price itself, 0.0035 against 0.096 on
  // demand.
  for (const Case& c : std::vector<Case>{
           {core::SpotPolicy::kOnDemand, "price: m5.large on demand in us-west-2: $0.0960/hour",
            0.096, "on demand in us-west-2"},
           {core::SpotPolicy::kSpot,
            "price: m5.large spot: the price of the zone it lands in, at most $0.0960/hour",
            0.0035, "spot in us-west-2"},
       }) {
    TextEvents events;
    core::JobContext context = Context(&events);
    context.job.spot_policy = c.policy;
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
        NewAWSProvider(settings, context, nullptr);
    ASSERT_TRUE(provider.ok()) << provider.status();
    absl::StatusOr<core::EC2Node> node = (*provider)->GetNode();
    ASSERT_TRUE(node.ok()) << node.status();
    EXPECT_THAT(events.text(), HasSubstr(c.before_launch));
    absl::StatusOr<core::NodePrice> price = (*provider)->PriceOf(*node);
    ASSERT_TRUE(price.ok()) << price.status();
    EXPECT_EQ(price->instance_type, "m5.large");
    // Compared exactly: the price must arrive as it was quoted, with the volume's cost kept in its
    // own fields and not added in.
    EXPECT_EQ(price->instance_per_hour, c.hourly);
    // Only the start is fixed, so the spot case also matches when the text goes on to name a zone
    // such as us-west-2a.
    EXPECT_THAT(price->market, ::testing::StartsWith(c.market));
    // The pinned image's root volume: 8 GiB of gp2.
    EXPECT_EQ(price->volume_gib, 8);
    EXPECT_EQ(price->volume_per_gb_month, 0.10);
    // The endpoint is not reset between the cases, so each ends its own node.
    ASSERT_TRUE((*provider)->DestroyNode(*node).ok());
  }
}

TEST_F(ProviderTest, GetNodeRecordsWhereItLaunchesFirstAndLaunchesNothingWhenItCannot) {
  TextEvents events;
  AWSNodeSettings settings = Settings({{"AWS_PROFILE", "work"}});
  // The profile must exist for credentials to resolve; the environment's
  // keys still win, as the SDKs do it.
  std::filesystem::create_directories(home_->path() + "/.aws");
  std::ofstream(home_->path() + "/.aws/config") << "[profile work]\nregion = us-west-2\n";
  core::JobContext context = Context(&events);
  // Each entry pairs the place with the number of launches the endpoint had seen at that moment,
  // which is what shows the order of the two steps.
  std::vector<std::pair<core::NodePlace, int>> recorded;
  // OK to begin with. The callback reads it by reference, so assigning to it later changes what
  // the next GetNode gets.
  absl::Status answer;
  context.record_launch = [&](const core::NodePlace& place, const std::string&) {
    recorded.push_back({place, *ec2_->CountRequests("RunInstances")});
    return answer;
  };
  absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
      NewAWSProvider(settings, context, nullptr);
  ASSERT_TRUE(provider.ok()) << provider.status();

  ASSERT_TRUE((*provider)->GetNode().ok());
  ASSERT_EQ(recorded.size(), 1u);
  // The place is region, endpoint and profile name: what a later clean-up needs to ask the same
  // EC2 with the same account.
  EXPECT_EQ(recorded[0].first,
            (core::NodePlace{ec2_->region(), ec2_->url(), "work"}));
  EXPECT_EQ(recorded[0].second, 0);  // before RunInstances
  EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 1);

  answer = absl::InternalError("job ledger: write: disk I/O error");
  // If the place cannot be recorded, an instance lost in a crash could not be found again, so
  // GetNode gives up before it sends anything.
  absl::StatusOr<core::EC2Node> refused = (*provider)->GetNode();
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(refused.status().message(), HasSubstr("disk I/O error"));
  // Still the one launch from the first call.
  EXPECT_EQ(*ec2_->CountRequests("RunInstances"), 1);
}

// ------------------------------------------------------------ launch tries

// One RunInstances request as the endpoint saw it.
struct SeenLaunch {
  std::string type;
  std::string zone;  // of its subnet; "" when it named none
  bool spot = false;
  std::string token;
  std::string error;  // EC2's error code; "" when it launched

  // "t3.micro a spot: InsufficientInstanceCapacity" (zone letter only).
  std::string Short() const {
    // A try in us-west-2a shows as "t3.micro a", and a request without a subnet as "t3.micro -".
    return absl::StrCat(type, " ", zone.empty() ? "-" : zone.substr(zone.size() - 1),
                        spot ? " spot" : "", error.empty() ? "" : ": ", error);
  }
};

class LaunchTriesTest : public ProviderTest {
 protected:
  std::vector<SeenLaunch> Launches() {
    // Requests name a subnet while the tests speak of zones, so this map translates between them.
    std::map<std::string, std::string> zones;  // subnet id -> zone
    absl::StatusOr<nlohmann::json> network = ec2_->Network();
    EXPECT_TRUE(network.ok());
    for (const nlohmann::json& subnet : (*network)["subnets"]) {
      zones[subnet["subnet_id"]] = subnet["availability_zone"];
    }
    std::vector<SeenLaunch> seen;
    absl::StatusOr<nlohmann::json> requests = ec2_->Requests();
    EXPECT_TRUE(requests.ok());
    for (const nlohmann::json& r : *requests) {
      // Dry runs launch nothing and would upset the exact lists the tests compare.
      if (r["action"] != "RunInstances" || r["params"].value("DryRun", "") == "true") continue;
      const nlohmann::json& params = r["params"];
      SeenLaunch launch;
      launch.type = params.value("InstanceType", "");
      // A request without SubnetId looks up the empty string, which operator[] answers with a new
      // empty zone, as SeenLaunch wants it.
      launch.zone = zones[params.value("SubnetId", "")];
      // An on-demand request has no market options, so the missing field reads as not spot.
      launch.spot = params.value("InstanceMarketOptions.MarketType", "") == "spot";
      launch.token = params.value("ClientToken", "");
      // EC2's own code wins. Without one, status 200 means launched and anything else shows as its
      // status, such as "HTTP 500".
      launch.error = r["error_code"].is_string() ? r["error_code"].get<std::string>()
                     : r["status"] == 200        ? ""
                                                 : absl::StrCat("HTTP ", r["status"].dump());
      seen.push_back(std::move(launch));
    }
    return seen;
  }

  std::vector<std::string> Shorts() {
    std::vector<std::string> shorts;
    for (const SeenLaunch& launch : Launches()) shorts.push_back(launch.Short());
    return shorts;
  }

  // Runs GetNode for a job with `types` and `policy`; the tokens recorded
  // (with how many launches the endpoint had seen by then) go to `recorded`.
  absl::StatusOr<core::EC2Node> GetNode(
      const std::string& types, core::SpotPolicy policy, TextEvents& events,
      std::vector<std::pair<std::string, int>>& recorded, core::JobContext* used = nullptr) {
    core::JobContext context = Context(&events);
    context.job.instance_type = types;
    context.job.spot_policy = policy;
    context.record_launch = [&](const core::NodePlace&, const std::string& token) {
      // The count is taken inside the callback, so it tells how many launches had reached the
      // endpoint before this one was recorded.
      recorded.push_back({token, *ec2_->CountRequests("RunInstances")});
      return absl::OkStatus();
    };
    // Copied once the context is complete, for tests that work out the expected tokens from the
    // job's own.
    if (used != nullptr) *used = context;
    absl::StatusOr<std::unique_ptr<AWSProvider>> provider =
        NewAWSProvider(Settings(), context, nullptr);
    if (!provider.ok()) return provider.status();
    return (*provider)->GetNode();
  }
};

TEST_F(LaunchTriesTest, ZonesThenTypesThenOnDemandEachTryRecordedFirst) {
  struct Case {
    std::string name;
    // The endpoint's capacity refusals, config and offering of t3.micro.
    nlohmann::json refusals = nlohmann::json::array();
    nlohmann::json config = nlohmann::json::object();
    std::vector<std::string> micro_zones = {"us-west-2a", "us-west-2b", "us-west-2c"};
    std::string types;
    core::SpotPolicy policy = core::SpotPolicy::kOnDemand;
    std::vector<std::string> launches;  // SeenLaunch::Short of each request
    std::string says;                   // in the job's output or warnings
  };
  // The refusal decides how much of the plan is skipped. Lack of capacity rules out one type in
  // one zone, so t3.micro a, b and c are tried before t3.small a. A vCPU limit holds in all zones,
  // so t3.small a follows at once. The spot limit holds for the account, so the remaining spot
  // tries of both types are dropped. Otherwise spot is tried in all three zones before on demand,
  // which makes four requests in the last case.
  const std::vector<Case> cases = {
      {.name = "a zone without capacity is skipped",
       .refusals = {{{"error", "InsufficientInstanceCapacity"},
                     {"instance_type", "t3.micro"},
                     {"availability_zone", "us-west-2a"}}},
       .types = "t3.micro,t3.small",
       .launches = {"t3.micro a: InsufficientInstanceCapacity", "t3.micro b"},
       .says = "tavrin: EC2 refused t3.micro in us-west-2a (subnet-"},
      {.name = "a type without capacity anywhere gives way to the next",
       .refusals = {{{"error", "InsufficientInstanceCapacity"}, {"instance_type", "t3.micro"}}},
       .types = "t3.micro, t3.small",
       .launches = {"t3.micro a: InsufficientInstanceCapacity",
                    "t3.micro b: InsufficientInstanceCapacity",
                    "t3.micro c: InsufficientInstanceCapacity", "t3.small a"},
       .says = "; trying t3.small in us-west-2a"},
      {.name = "a quota of the type's family skips its other zones",
       .refusals = {{{"error", "VcpuLimitExceeded"}, {"instance_type", "t3.micro"}}},
       .types = "t3.micro,t3.small",
       .launches = {"t3.micro a: VcpuLimitExceeded", "t3.small a"},
       .says = "vCPU limit"},
      {.name = "a zone that does not offer the type",
       .micro_zones = {"us-west-2b", "us-west-2c"},
       .types = "t3.micro",
       .launches = {"t3.micro a: Unsupported", "t3.micro b"},
       .says = "is not supported in your requested Availability Zone (us-west-2a)"},
      {.name = "the account's spot limit goes on demand",
       .config = {{"spot_capacity", "max_count_exceeded"}},
       .types = "t3.micro,t3.small",
       .policy = core::SpotPolicy::kSpotWithFallback,
       .launches = {"t3.micro a spot: MaxSpotInstanceCountExceeded", "t3.micro a"},
       .says = "launching on demand instead"},
      {.name = "spot everywhere before on demand",
       .config = {{"spot_capacity", "none"}},
       .types = "t3.micro",
       .policy = core::SpotPolicy::kSpotWithFallback,
       .launches = {"t3.micro a spot: InsufficientInstanceCapacity",
                    "t3.micro b spot: InsufficientInstanceCapacity",
                    "t3.micro c spot: InsufficientInstanceCapacity", "t3.micro a"},
       .says = "launching on demand instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    ASSERT_TRUE(ec2_->SetCapacityRefusals(c.refusals).ok());
    ASSERT_TRUE(ec2_->Config(c.config).ok());
    // Set for each case, including those that keep the default of three zones, so the narrower
    // offering of one case does not carry over.
    ASSERT_TRUE(ec2_->SetOffering("t3.micro", c.micro_zones).ok());
    TextEvents events;
    std::vector<std::pair<std::string, int>> recorded;
    core::JobContext context;
    absl::StatusOr<core::EC2Node> node = GetNode(c.types, c.policy, events, recorded, &context);
    ASSERT_TRUE(node.ok()) << node.status() << "\n" << events.text();
    // Order and number must both match, so a try too many fails like one too few.
    EXPECT_THAT(Shorts(), ::testing::ElementsAreArray(c.launches));
    EXPECT_THAT(events.text(), HasSubstr(c.says));
    // Each try has a token of its own (the job's for the first), recorded
    // before it was sent.
    std::vector<SeenLaunch> launches = Launches();
    // Asserted before the loop, which uses the same index for both lists.
    ASSERT_EQ(recorded.size(), launches.size());
    for (size_t i = 0; i < launches.size(); ++i) {
      EXPECT_EQ(recorded[i].first, launches[i].token);
      // When try i was recorded (counting from 0) the endpoint had seen exactly i launches, so the
      // record came before the request.
      EXPECT_EQ(recorded[i].second, static_cast<int>(i));
      // Tries are numbered from 1: index 0 is try 1, which carries the job's own token, and index
      // 1 is try 2 with a token derived from it.
      EXPECT_EQ(launches[i].token, TryToken(context.client_token, static_cast<int>(i) + 1));
    }
    // The plan ends with the first launch EC2 accepts, so the last request describes the node,
    // including whether it fell back from spot.
    EXPECT_EQ(node->instance_type, launches.back().type);
    EXPECT_EQ(node->spot, launches.back().spot);
    EXPECT_EQ(ec2_->LiveInstances()->size(), 1u);
  }
}

TEST_F(LaunchTriesTest, EveryTryRefusedFailsNamingEachAndLaunchesNothing) {
  // The refusal names neither type nor zone, so it applies to each launch.
  ASSERT_TRUE(
      ec2_->SetCapacityRefusals({{{"error", "InsufficientInstanceCapacity"}}}).ok());
  TextEvents events;
  std::vector<std::pair<std::string, int>> recorded;
  absl::StatusOr<core::EC2Node> node =
      GetNode("t3.micro,t3.small", core::SpotPolicy::kOnDemand, events, recorded);
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(Message(node.status()),
              AllOf(HasSubstr("EC2 refused every launch of this job"),
                    HasSubstr("t3.micro in us-west-2a"), HasSubstr("t3.small in us-west-2c"),
                    HasSubstr("--instance-type a,b,c")));
  // Two types in three zones make six tries.
  EXPECT_EQ(Launches().size(), 6u);
  EXPECT_THAT(events.text(), HasSubstr("; nothing left to try"));
  EXPECT_THAT(*ec2_->LiveInstances(), IsEmpty());

  // A spot-only job says what else to use.
  ASSERT_TRUE(ec2_->Reset().ok());
  ASSERT_TRUE(ec2_->Config({{"spot_capacity", "none"}}).ok());
  // The events and recorded tokens of the earlier run stay in place; they are not looked at again,
  // and only the endpoint's own list is counted.
  node = GetNode("t3.micro", core::SpotPolicy::kSpot, events, recorded);
  ASSERT_FALSE(node.ok());
  EXPECT_THAT(Message(node.status()), AllOf(HasSubstr("no spot instance to be had"),
                                            HasSubstr("spot-with-fallback")));
  // One type in three zones, all spot: under this policy an on-demand try would cost more than the
  // user agreed to, so none follows.
  EXPECT_EQ(Launches().size(), 3u);

  // A refusal that is no question of capacity ends the job at once.
  ASSERT_TRUE(ec2_->Reset().ok());
  // A missing permission would refuse the other zones and types just the same, so the plan stops
  // after one request instead of going through all six.
  ASSERT_TRUE(ec2_->DenyActions({"ec2:RunInstances"}).ok());
  node = GetNode("t3.micro,t3.small", core::SpotPolicy::kOnDemand, events, recorded);
  ASSERT_FALSE(node.ok());
  EXPECT_THAT(Message(node.status()), HasSubstr("UnauthorizedOperation"));
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(LaunchTriesTest, UnknownOutcomeIsSettledByItsTokenBeforeAnotherTry) {
  struct Case {
    std::string name;
    // Run after the endpoint's reset. The lambdas need no capture because ec2_ is static.
    std::function<void()> make;
    std::vector<std::string> launches;
    bool launched = true;
  };
  // A fault with "perform" carries out the launch and loses only the answer. In the first case two
  // answers are lost and the third request, with the same token, returns the node already there.
  // In the second, the refusal that follows a lost answer does not yet settle the first request,
  // so it is sent once more before moving to zone b. In the third, six requests fit three sends of
  // two attempts each.
  const std::vector<Case> cases = {
      {"launched, every answer lost: the token gives the node",
       [] {
         ASSERT_TRUE(ec2_->Fault({{"kind", "server_error"},
                                  {"count", 2},
                                  {"action", "RunInstances"},
                                  {"perform", true}})
                         .ok());
       },
       {"t3.micro a: InternalError", "t3.micro a: InternalError", "t3.micro a"}},
      {"refused after a lost answer: settled as refused, then the next zone",
       [] {
         ASSERT_TRUE(ec2_->SetCapacityRefusals({{{"error", "InsufficientInstanceCapacity"},
                                                 {"availability_zone", "us-west-2a"}}})
                         .ok());
         ASSERT_TRUE(
             ec2_->Fault({{"kind", "server_error"}, {"count", 1}, {"action", "RunInstances"}})
                 .ok());
       },
       {"t3.micro a: InternalError", "t3.micro a: InsufficientInstanceCapacity",
        "t3.micro a: InsufficientInstanceCapacity", "t3.micro b"}},
      {"never settled: nothing else is tried",
       [] {
         ASSERT_TRUE(ec2_->Fault({{"kind", "server_error"},
                                  {"count", 100},
                                  {"action", "RunInstances"},
                                  {"perform", true}})
                         .ok());
       },
       {"t3.micro a: InternalError", "t3.micro a: InternalError", "t3.micro a: InternalError",
        "t3.micro a: InternalError", "t3.micro a: InternalError", "t3.micro a: InternalError"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    // An ASSERT that fails inside the lambda leaves only the lambda; the test goes on and fails on
    // the lists below.
    c.make();
    TextEvents events;
    std::vector<std::pair<std::string, int>> recorded;
    absl::StatusOr<core::EC2Node> node =
        GetNode("t3.micro,t3.small", core::SpotPolicy::kOnDemand, events, recorded);
    // The repeats stay on the same type and zone: moving on while the outcome is open could leave
    // the job with two nodes.
    EXPECT_THAT(Shorts(), ::testing::ElementsAreArray(c.launches));
    // Never two nodes for one job: at most one instance, launched with the
    // token of the try that got it.
    absl::StatusOr<nlohmann::json> instances = ec2_->Instances();
    ASSERT_TRUE(instances.ok());
    ASSERT_EQ(instances->size(), 1u) << instances->dump();
    // In the second case this is the token of the try in zone b; in the others it is the job's
    // own, repeated in each request.
    EXPECT_EQ((*instances)[0]["client_token"], Launches().back().token);
    if (c.launched) {
      ASSERT_TRUE(node.ok()) << node.status();
      EXPECT_EQ(node->instance_id, (*instances)[0]["id"]);
    } else {
      ASSERT_FALSE(node.ok());
      // The status itself tells the caller that a node may exist, so it knows to look for one by
      // the recorded token.
      EXPECT_TRUE(MayHaveTakenEffect(node.status())) << node.status();
      // FAILED_PRECONDITION stands for "nothing was launched", which would be untrue here, as the
      // one instance at the endpoint shows.
      EXPECT_NE(node.status().code(), absl::StatusCode::kFailedPrecondition);
      // Sending again with the same token needs no new record, and a second entry would mean that
      // another try was begun.
      EXPECT_EQ(recorded.size(), 1u);
    }
  }
}

// -------------------------------------------------------------- back end

TEST_F(ProviderTest, DestroyLeftoverByIDOrClientTokenWhereItWasLaunched) {
  TextEvents events;
  AWSNodeSettings settings = Settings();
  core::JobContext by_id = Context(&events);
  core::JobContext by_token = Context(&events);
  core::JobContext bystander = Context(&events);
  core::JobContext legacy = Context(&events);
  const std::string id = Launch(settings, by_id);
  const std::string token_id = Launch(settings, by_token);
  const std::string other_id = Launch(settings, bystander);
  const std::string legacy_id = Launch(settings, legacy);
  // An empty id would turn a case into a lookup by token or by nothing, so the test stops here if
  // a launch failed.
  ASSERT_FALSE(id.empty() || token_id.empty() || other_id.empty() ||
               legacy_id.empty());
  const core::NodePlace here{ec2_->region(), ec2_->url(), ""};
  // All fields empty, as in a record that does not say where its node was launched.
  const core::NodePlace unknown;

  // The daemon now talks to another (empty) endpoint; only the recorded
  // place may answer for a node.
  auto elsewhere = tavrin::testing::EC2Endpoint::Start();
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.status();
  // Only the endpoint differs from the settings used for the launches, so a clean-up that ignored
  // the recorded place would ask the empty one.
  AWSNodeSettings now =
      Settings({{"AWS_ENDPOINT_URL_EC2", (*elsewhere)->url()}});
  now.retry.base_delay = std::chrono::milliseconds(1);
  AWSBackend backend(now);

  struct Case {
    std::string name;
    core::LeftoverNode node;
    std::vector<std::string> destroyed;
    bool confirmed = true;  // false: an error, the node is not counted gone
  };
  // The cases run in order and build on each other: the third repeats the second's token after its
  // instance was terminated and expects success with nothing destroyed. A recorded place makes
  // "not found" an answer; without one it is an error, so the caller keeps the record and does not
  // lose track of a node that may still cost money.
  const std::vector<Case> cases = {
      {"by instance id", {by_id.job_id, id, by_id.client_token, here}, {id}},
      {"by client token",
       {by_token.job_id, "", by_token.client_token, here},
       {token_id}},
      {"token whose instance is already gone",
       {by_token.job_id, "", by_token.client_token, here},
       {}},
      {"id EC2 does not know", {"old", "i-0123456789abcdef0", "", here}, {}},
      {"token that launched nothing", {"lost", "", "never-used-token", here}, {}},
      {"nothing to go by", {"ancient", "", "", unknown}, {}},
      // Rows from before the place was recorded: asked where the daemon
      // looks now, a node found there is terminated, but "not found" there
      // proves nothing.
      {"unknown place, node not where the daemon looks",
       {"legacy", legacy_id, "", unknown},
       {},
       false},
      {"unknown place, token not where the daemon looks",
       {"legacy", "", legacy.client_token, unknown},
       {},
       false},
      {"recorded place unreachable",
       {"gone-endpoint", other_id, "", {"us-west-2", "http://127.0.0.1:9", ""}},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<std::string>> destroyed =
        backend.DestroyLeftover(c.node);
    if (!c.confirmed) {
      // The list is printed only when the call wrongly succeeded, so there is a value to read.
      EXPECT_FALSE(destroyed.ok()) << absl::StrJoin(*destroyed, ",");
      continue;
    }
    ASSERT_TRUE(destroyed.ok()) << destroyed.status();
    EXPECT_EQ(*destroyed, c.destroyed);
  }
  // The whole map is compared: the two nodes asked for at the right place are gone, while the
  // bystander and the node with no known place are untouched.
  EXPECT_EQ(States(),
            (std::map<std::string, std::string>{{id, "terminated"},
                                                {token_id, "terminated"},
                                                {other_id, "pending"},
                                                {legacy_id, "pending"}}));
  // The one request is for the legacy instance id, which was asked of the daemon's present
  // endpoint. The legacy token found no instance there, so there was nothing to terminate.
  EXPECT_EQ(*(*elsewhere)->CountRequests("TerminateInstances"), 1);

  // An EC2 failure is an error, not "gone".
  ASSERT_TRUE(ec2_->Fault({{"kind", "terminate_fails"}, {"count", 10}}).ok());
  // This node is still live at a place that can be reached, so the error comes from the failed
  // termination alone.
  EXPECT_FALSE(backend.DestroyLeftover({"x", other_id, "", here}).ok());
}

TEST_F(ProviderTest, ListOwnedNodesFindsThisWorkstationsLiveNodes) {
  TextEvents events;
  AWSNodeSettings mine = Settings();
  // Same account, region and key pair; only the workstation id in the tag tells these nodes from
  // ours.
  AWSNodeSettings theirs = Settings();
  theirs.workstation_id = "ws-someone-else";
  core::JobContext live = Context(&events);
  core::JobContext ended = Context(&events);
  const std::string live_id = Launch(mine, live);
  const std::string ended_id = Launch(mine, Context(&events));
  const std::string their_id = Launch(theirs, Context(&events));
  ASSERT_TRUE(ec2_->SetInstanceState(ended_id, "terminated").ok());

  AWSBackend backend(mine);
  absl::StatusOr<std::vector<core::LeftoverNode>> owned =
      backend.ListOwnedNodes();
  ASSERT_TRUE(owned.ok()) << owned.status();
  // Three were launched: the ended one is left out by its state and the other workstation's by its
  // tag.
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ((*owned)[0].instance_id, live_id);
  EXPECT_EQ((*owned)[0].job_id, live.job_id);
  // Job id and token are read back from EC2, so a node can be matched to its job even by a daemon
  // that lost its own records.
  EXPECT_EQ((*owned)[0].client_token, live.client_token);

  ASSERT_TRUE(backend.DestroyNodes({live_id}).ok());
  EXPECT_THAT(*backend.ListOwnedNodes(), IsEmpty());
  // Terminating our node did not touch the other workstation's.
  EXPECT_EQ(States()[their_id], "pending");

  // Without a workstation id nothing can be told apart: nothing is listed.
  AWSNodeSettings anonymous = Settings();
  anonymous.workstation_id.clear();
  AWSBackend anonymous_backend(anonymous);
  // The other workstation's node is still live, so the empty answer comes from the missing id and
  // not from a lack of nodes. Listing it would invite the caller to terminate someone else's work.
  EXPECT_THAT(*anonymous_backend.ListOwnedNodes(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::aws
