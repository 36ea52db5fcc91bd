// End-to-end tests of real workloads on both back ends: the script's
// arguments and environment, secrets that stay secret, a working directory
// in, results out, and the node options of one job. The real daemon and
// client against the loopback stack (and a local-back-end daemon).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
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
using testing::ReadFileOrEmpty;

// Writes `content` to work/relative, making its directories.
std::string WriteFile(const fs::path& work, const std::string& relative,
                      const std::string& content) {
  const fs::path path = work / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// Every file under `dir` (links not followed) whose content holds `needle`;
// a file that cannot be read is listed too (it may), and so is a directory
// that cannot be walked.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    absl::StatusOr<std::string> text = testing::ReadFileToString(it->path().string());
    if (absl::IsNotFound(text.status())) continue;  // gone: holds nothing now
    if (!text.ok()) {
      found.push_back(absl::StrCat(it->path().string(), " (unreadable: ",
                                   text.status().message(), ")"));
    } else if (absl::StrContains(*text, needle)) {
      found.push_back(it->path().string());
    }
  }
  if (ec) found.push_back(absl::StrCat(dir.string(), " (not walked: ", ec.message(), ")"));
  return found;
}

using WorkloadTest = testing::BothBackEndsTest;

// Arguments with blanks, quotes, "$", a line break and empty ones arrive
// byte for byte; -e, -e KEY and --env-file reach the script; and the
// secret value is nowhere else: not in the daemons' logs or state
// directories, not in any command sshd was given or any file left on the
// node, not in `tavrin jobs --json`.
TEST_F(WorkloadTest, ArgumentsAndEnvironmentArriveAndSecretsStaySecret) {
  const std::string secret = "s3cr3t-'quoted' \"$HOME\" `x` value";
  const std::string marker = "s3cr3t-";
  const std::string script = stack_->WriteScript(
      "show.py",
      "import json, os, sys\n"
      "# The secret is shown reversed: the script's own output is logged.\n"
      "print(json.dumps({'argv': sys.argv[1:],\n"
      "  'token_reversed': os.environ['TOKEN'][::-1],\n"
      "  'env': {k: os.environ.get(k) for k in ('FROM_SHELL', 'FILE_A', 'FILE_B')},\n"
      "  'stdin': sys.stdin.read()}))\n");
  const std::string env_file = stack_->WriteScript(
      "vars.env", "# for the job\nFILE_A='from file'\n\nFILE_B=\"b=c\"\n");
  const std::vector<std::string> arguments = {"a b", "it's", "\"dq\"", "$HOME", "",
                                              "-x", "--", "line1\nline2", "*"};
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {script, "-e", "TOKEN=" + secret, "-e", "FROM_SHELL",
                                     "--env-file", env_file, "--"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, args, {{"FROM_SHELL", "shell value"}});
    ASSERT_TRUE(ran.ok()) << ran.status();
    ASSERT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    nlohmann::json got = nlohmann::json::parse(ran->stdout_data);
    EXPECT_EQ(got["argv"], nlohmann::json(arguments));
    EXPECT_EQ(got["token_reversed"], std::string(secret.rbegin(), secret.rend()));
    EXPECT_EQ(got["env"]["FROM_SHELL"], "shell value");
    EXPECT_EQ(got["env"]["FILE_A"], "from file");
    EXPECT_EQ(got["env"]["FILE_B"], "b=c");
    EXPECT_EQ(got["stdin"], "");

    absl::StatusOr<SubprocessResult> jobs =
        testing::RunClient({"--socket", daemon->socket(), "jobs", "--json"});
    ASSERT_TRUE(jobs.ok());
    EXPECT_THAT(jobs->stdout_data, HasSubstr("show.py"));
    EXPECT_THAT(jobs->stdout_data, Not(HasSubstr(marker)));
    EXPECT_THAT(daemon->Log(), Not(HasSubstr(marker)));
    EXPECT_THAT(FilesHolding(daemon->state_dir(), marker), IsEmpty());
  }
  const std::vector<std::string> commands = stack_->sshd().Commands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) EXPECT_THAT(command, Not(HasSubstr(marker)));
  EXPECT_THAT(FilesHolding(stack_->sshd().state_dir(), marker), IsEmpty());
  EXPECT_THAT(FilesHolding(stack_->sshd().remote_dir(), marker), IsEmpty());
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// A job may set PATH and HOME for its script: the script sees them, and
// the job's interpreter (python3.X on the node's PATH, or uv's environment
// under the node's HOME) is still the one that runs it.
TEST_F(WorkloadTest, AJobsPATHAndHOMEDoNotHideItsInterpreter) {
  const std::string script = stack_->WriteScript(
      "paths.py",
      "import os, sys\n"
      "print(os.environ['PATH'], os.environ['HOME'], sys.argv[1:])\n");
  struct Case {
    std::string name;
    Daemon* daemon;
    std::vector<std::string> setup;
  } cases[] = {
      {"aws, apt", &stack_->daemon(), {}},
      {"aws, uv", &stack_->daemon(), {"--setup", "uv"}},
      {"local", local_.get(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {script, "-e", "PATH=/nowhere/bin", "-e", "HOME=/nowhere"};
    args.insert(args.end(), c.setup.begin(), c.setup.end());
    args.insert(args.end(), {"--", "a b"});
    absl::StatusOr<SubprocessResult> ran = Run(*c.daemon, args);
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "/nowhere/bin /nowhere ['a b']\n") << ran->stderr_data;
  }
}

// A bad variable name or env-file line is refused before anything
// launches, saying what to fix.
TEST_F(WorkloadTest, BadEnvironmentIsRefusedBeforeLaunch) {
  const std::string script = stack_->WriteScript("ok.py", "print('ran')\n");
  const std::string env_file = stack_->WriteScript("bad.env", "GOOD=1\nnot a line\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-e", "9BAD=x"}, "invalid variable name \"9BAD\""},
      {{"-e", "NOT_SET_ANYWHERE_42"}, "NOT_SET_ANYWHERE_42 is not set"},
      {{"--env-file", env_file}, "bad.env:2: expected KEY=VALUE"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> args = {script};
    args.insert(args.end(), extra.begin(), extra.end());
    absl::StatusOr<SubprocessResult> ran = Run(stack_->daemon(), args);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->status.exit_code, 125);
    EXPECT_THAT(ran->stderr_data, HasSubstr(message));
  }
  EXPECT_EQ(*stack_->ec2().CountRequests("RunInstances"), 0);
}

// A --workdir job imports its helper and reads its data file from the
// directory's copy; .git and caches stay home, and a link to a file
// outside the directory arrives as that file.
TEST_F(WorkloadTest, WorkdirJobImportsAHelperAndReadsItsData) {
  const fs::path work = stack_->work();
  WriteFile(work, "proj/helper.py", "GREETING = 'hello from helper'\n");
  WriteFile(work, "proj/data/x.csv", "a,b\n1,2\n");
  WriteFile(work, "proj/.git/config", "[core]\n");
  WriteFile(work, "proj/__pycache__/helper.cpython-311.pyc", "junk");
  WriteFile(work, "proj/scratch/big.bin", "not wanted");
  WriteFile(work, "proj/.tavrinignore", "scratch/\n");
  WriteFile(work, "shared/vocab.txt", "words\n");
  fs::create_symlink("../shared/vocab.txt", work / "proj" / "vocab.txt");
  const std::string script = WriteFile(
      work, "proj/src/train.py",
      "import os, sys\n"
      "left = ('git:', os.path.exists('.git'), 'cache:', os.path.exists('__pycache__'),\n"
      "        'scratch:', os.path.exists('scratch'))\n"
      "sys.path.insert(0, '.')\n"
      "import helper\n"
      "print(helper.GREETING)\n"
      "print(open('data/x.csv').read().splitlines()[1])\n"
      "print(*left)\n"
      "print('vocab:', os.path.islink('vocab.txt'), open('vocab.txt').read().strip())\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script, "--workdir", (work / "proj").string()});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data,
              "hello from helper\n1,2\ngit: False cache: False scratch: False\n"
              "vocab: False words\n")
        << ran->stderr_data;
  }
  EXPECT_FALSE(fs::exists(fs::path(stack_->sshd().remote_dir()) / "work" / ".git"));

  // Over the limit: refused before launch, naming the size and the biggest.
  WriteFile(work, "proj/data/huge.bin", std::string(300 * 1024, 'x'));
  absl::StatusOr<SubprocessResult> refused = Run(
      stack_->daemon(), {script, "--workdir", (work / "proj").string(), "--max-upload", "100k"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status.exit_code, 125);
  EXPECT_THAT(refused->stderr_data, HasSubstr("data/huge.bin (300.0 KiB)"));
  EXPECT_THAT(refused->stderr_data, HasSubstr("--max-upload"));
  EXPECT_EQ(*stack_->ec2().CountRequests("RunInstances"), 1);
}

// --download brings a directory back after a script that exits 3 (and
// its exit code stays 3); a link to /etc on the node, at the top or inside
// the directory, writes nothing outside the target; a path never made is
// a warning; the last lines say what came back.
TEST_F(WorkloadTest, DownloadsComeBackAfterAFailingScriptAndStayInside) {
  const std::string script = stack_->WriteScript(
      "make.py",
      "import os, sys\n"
      "os.makedirs('out/sub', exist_ok=True)\n"
      "open('out/a.txt', 'w').write('aaaa')\n"
      "open('out/sub/b.txt', 'w').write('bb')\n"
      "os.symlink('/etc', 'out/etc')\n"
      "os.symlink('/etc', 'etc_link')\n"
      "sys.exit(3)\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const fs::path into = fs::path(stack_->work()) / ("results-" + name);
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script, "--download", "out", "--download", "etc_link", "--download",
                      "never/made", "--download-to", into.string()});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 3) << ran->stderr_data;
    EXPECT_EQ(ReadFileOrEmpty(into / "out" / "a.txt"), "aaaa");
    EXPECT_EQ(ReadFileOrEmpty(into / "out" / "sub" / "b.txt"), "bb");
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "out" / "etc")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "etc_link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "never")));
    EXPECT_THAT(ran->stderr_data, HasSubstr("out: 2 file(s), 6 B"));
    EXPECT_THAT(ran->stderr_data, HasSubstr("etc_link: nothing came back"));
    EXPECT_THAT(ran->stderr_data, HasSubstr("never/made: the job did not create it"));
  }
}

// A job stopped by its time limit still brings back what it made. The
// limit covers the node's set-up too, so it leaves the script some time.
TEST_F(WorkloadTest, DownloadsComeBackAfterTheTimeLimit) {
  const std::string script = stack_->WriteScript(
      "slow.py",
      "import os, time\n"
      "os.makedirs('ckpt', exist_ok=True)\n"
      "open('ckpt/step1', 'w').write('1')\n"
      "print('saved', flush=True)\n"
      "time.sleep(60)\n");
  for (auto [name, daemon] : BackEnds()) {
    SCOPED_TRACE(name);
    const fs::path into = fs::path(stack_->work()) / ("late-" + name);
    absl::StatusOr<SubprocessResult> ran =
        Run(*daemon, {script, "--max-duration", "15s", "--download", "ckpt",
                      "--download-to", into.string()});
    ASSERT_TRUE(ran.ok()) << ran.status();
    EXPECT_EQ(ran->status.exit_code, 125) << ran->stderr_data;
    EXPECT_THAT(ran->stderr_data, HasSubstr("time limit"));
    EXPECT_EQ(ReadFileOrEmpty(into / "ckpt" / "step1"), "1");
  }
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// --instance-type, --disk-size, --tag and --spot-policy
// spot-with-fallback as RunInstances carries them: spot requests first,
// refused for capacity in every zone, then the same launch on demand (said
// as a warning), the root volume named as DescribeImages names the image's root
// device, the user's tag beside tavrin's own.
TEST_F(WorkloadTest, NodeOptionsReachRunInstancesAsEC2ExpectsThem) {
  ASSERT_TRUE(stack_->ec2().Config({{"spot_capacity", "none"}}).ok());
  const std::string script = stack_->WriteScript("hi.py", "print('hi')\n");
  absl::StatusOr<SubprocessResult> ran =
      Run(stack_->daemon(), {script, "--instance-type", "t3.small", "--disk-size", "30",
                             "--spot-policy", "spot-with-fallback", "--tag", "team=vision",
                             "--tag", "cost center=ml"});
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->status.exit_code, 0) << ran->stderr_data;
  EXPECT_THAT(ran->stderr_data, HasSubstr("launching on demand instead"));

  absl::StatusOr<nlohmann::json> requests = stack_->ec2().Requests();
  ASSERT_TRUE(requests.ok());
  std::vector<nlohmann::json> launches;
  for (const nlohmann::json& r : *requests) {
    if (r["action"] == "RunInstances") launches.push_back(r);
  }
  // Spot in each of the default VPC's three zones, then on demand.
  ASSERT_EQ(launches.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(launches[i]["error_code"], "InsufficientInstanceCapacity");
  }
  const nlohmann::json& spot = launches[0]["params"];
  const nlohmann::json& on_demand = launches[3]["params"];
  EXPECT_EQ(spot["InstanceMarketOptions.MarketType"], "spot");
  EXPECT_EQ(spot["InstanceMarketOptions.SpotOptions.SpotInstanceType"], "one-time");
  EXPECT_FALSE(on_demand.contains("InstanceMarketOptions.MarketType"));
  // Each try asks for something else, so each has a token of its own.
  EXPECT_NE(spot["ClientToken"], on_demand["ClientToken"]);

  absl::StatusOr<nlohmann::json> images = stack_->ec2().Images();
  ASSERT_TRUE(images.ok());
  std::string root_device;
  for (const nlohmann::json& image : *images) {
    if (image["image_id"] == on_demand["ImageId"]) root_device = image["root_device_name"];
  }
  ASSERT_FALSE(root_device.empty());
  EXPECT_EQ(on_demand["InstanceType"], "t3.small");
  EXPECT_EQ(on_demand["BlockDeviceMapping.1.DeviceName"], root_device);
  EXPECT_EQ(on_demand["BlockDeviceMapping.1.Ebs.VolumeSize"], "30");
  EXPECT_EQ(on_demand["BlockDeviceMapping.1.Ebs.DeleteOnTermination"], "true");
  std::map<std::string, std::string> tags;
  for (int i = 1; on_demand.contains(absl::StrCat("TagSpecification.1.Tag.", i, ".Key")); ++i) {
    tags[on_demand[absl::StrCat("TagSpecification.1.Tag.", i, ".Key")]] =
        on_demand[absl::StrCat("TagSpecification.1.Tag.", i, ".Value")];
  }
  EXPECT_EQ(on_demand["TagSpecification.1.ResourceType"], "instance");
  EXPECT_EQ(tags["team"], "vision");
  EXPECT_EQ(tags["cost center"], "ml");
  EXPECT_EQ(tags["tavrin:managed"], "true");

  // Without the fallback the refusal fails the job, saying what to do.
  ran = Run(stack_->daemon(), {script, "--spot-policy", "spot"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status.exit_code, 125);
  EXPECT_THAT(ran->stderr_data, HasSubstr("spot-with-fallback"));
  // And tavrin's own tags cannot be overridden.
  ran = Run(stack_->daemon(), {script, "--tag", "tavrin:job=mine"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status.exit_code, 125);
  EXPECT_THAT(ran->stderr_data, HasSubstr("set by tavrin itself"));
  EXPECT_THAT(*stack_->ec2().LiveInstances(), IsEmpty());
}

// EC2 takes the spot node back while the script runs: the job ends with
// exit 125 and an error naming the reason, not as the script's failure.
TEST_F(WorkloadTest, AReclaimedSpotNodeEndsTheJobWithExit125) {
  const std::string script = stack_->WriteScript(
      "long.py", "import time\nprint('started', flush=True)\ntime.sleep(60)\n");
  const std::string log = (fs::path(stack_->work()) / "reclaim.log").string();
  auto client = stack_->StartTavrin({"run", script, "--python", "3.11", "--spot-policy", "spot"},
                                    log);
  ASSERT_TRUE(client.ok()) << client.status();
  std::string instance;
  for (int i = 0; i < 300 && instance.empty(); ++i) {
    if (absl::StrContains(ReadFileOrEmpty(log), "started")) {
      absl::StatusOr<nlohmann::json> live = stack_->ec2().LiveInstances();
      if (live.ok() && !live->empty()) instance = (*live)[0]["id"];
    }
    if (instance.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(instance.empty()) << ReadFileOrEmpty(log);
  ASSERT_TRUE(stack_->ec2().ReclaimSpotInstance(instance).ok());
  std::optional<ExitStatus> ended = (*client)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << ReadFileOrEmpty(log);
  EXPECT_EQ(ended->exit_code, 125) << ReadFileOrEmpty(log);
  EXPECT_THAT(ReadFileOrEmpty(log), HasSubstr("Server.SpotInstanceTermination"));
  EXPECT_THAT(ReadFileOrEmpty(log), HasSubstr("took back spot instance"));
}

}  // namespace
}  // namespace tavrin
