// Tests of the loopback fixtures: the EC2 endpoint's control interface as the
// fixture reads it (with an instance launched by an independent signer,
// botocore), and the sshd harness with real ssh and rsync clients: trust
// comes from the endpoint's authorized-keys file, commands run through the
// shims, handshakes are counted, uploads land in the remote directory.
#include "src/testing/harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/util/shell.h"
#include "src/util/subprocess.h"

namespace tavrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Launches one instance through the endpoint with botocore (Debian's
// python3-botocore), so the fixture is checked against real signed traffic
// without depending on our own EC2 client. Returns the instance id.
absl::StatusOr<std::string> LaunchWithBotocore(const EC2Endpoint& ec2) {
  // With python3 -c, sys.argv[0] is "-c", so argv[1:5] picks up the four values after the script:
  // url, region, key and secret, in the order options.argv lists them. total_max_attempts of 1
  // turns botocore's retries off, so a refused launch fails at once and a launch adds a single
  // RunInstances call to the request log.
  constexpr char kScript[] = R"py(
import sys
import botocore.session
from botocore.config import Config
url, region, key, secret = sys.argv[1:5]
ec2 = botocore.session.Session().create_client(
    "ec2", region_name=region, endpoint_url=url, aws_access_key_id=key,
    aws_secret_access_key=secret,
    config=Config(retries={"total_max_attempts": 1}))
answer = ec2.run_instances(
    ImageId="ami-0828a1066dc750737", InstanceType="t2.micro", MinCount=1,
    MaxCount=1, ClientToken="harness-test",
    TagSpecifications=[{"ResourceType": "instance",
                        "Tags": [{"Key": "Name", "Value": "harness test"}]}])
print(answer["Instances"][0]["InstanceId"])
)py";
  SubprocessOptions options;
  options.argv = {"/usr/bin/python3", "-c",           kScript,       ec2.url(),
                  ec2.region(),       kTestAccessKey, kTestSecretKey};
  // Pointing both AWS files at /dev/null keeps a profile on the host from changing the region,
  // credentials or retries of the launch.
  options.env = {{"AWS_CONFIG_FILE", "/dev/null"},
                 {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                 {"AWS_EC2_METADATA_DISABLED", "true"}};
  options.timeout = std::chrono::seconds(60);
  absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
  // Two kinds of failure are told apart: here the run itself failed and there is no result; below,
  // python ran but exited with an error, and its stderr holds the botocore traceback.
  if (!result.ok()) return result.status();
  if (!result->status.ok()) {
    return absl::InternalError(
        absl::StrCat("botocore launch failed: ", result->stderr_data));
  }
  // print ends the id with a newline, which has to go before the id can equal the one in the
  // endpoint's JSON.
  return std::string(absl::StripAsciiWhitespace(result->stdout_data));
}

bool PortAcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The steps share one endpoint and build on each other's state: the instance launched first is
// still listed, as terminated, until Reset, and the key pairs outlast the first Reset. Moving a
// step changes what the later ones see.
TEST(EC2EndpointFixtureTest, ControlInterfaceRoundTrip) {
  absl::StatusOr<std::unique_ptr<EC2Endpoint>> started = EC2Endpoint::Start();
  ASSERT_TRUE(started.ok()) << started.status();
  EC2Endpoint& ec2 = **started;
  EXPECT_EQ(ec2.url(), absl::StrCat("http://127.0.0.1:", ec2.port()));
  EXPECT_EQ(ec2.ClientEnv().at("AWS_ENDPOINT_URL_EC2"), ec2.url());
  EXPECT_THAT(*ec2.LiveInstances(), IsEmpty());

  absl::StatusOr<std::string> id = LaunchWithBotocore(ec2);
  ASSERT_TRUE(id.ok()) << id.status() << "\n" << ec2.Log();
  absl::StatusOr<nlohmann::json> instances = ec2.Instances();
  ASSERT_TRUE(instances.ok()) << instances.status();
  ASSERT_THAT(*instances, SizeIs(1));
  // A reference into `instances`, which must stay alive while it is used. Because it is const,
  // operator[] cannot add a missing key, so each key read below has to exist in the object.
  const nlohmann::json& inst = (*instances)[0];
  EXPECT_EQ(inst["id"], *id);
  // An instance leaves "pending" through describe polls (one by default), and the script launches
  // without describing.
  EXPECT_EQ(inst["state"], "pending");
  EXPECT_EQ(inst["client_token"], "harness-test");
  EXPECT_EQ(inst["tags"]["Name"], "harness test");
  // A pending instance already counts as live, so a leak check catches one that never got as far
  // as running.
  EXPECT_THAT(*ec2.LiveInstances(), SizeIs(1));
  EXPECT_EQ(*ec2.CountRequests("RunInstances"), 1);
  // An action that was never called counts as zero; it is not an error.
  EXPECT_EQ(*ec2.CountRequests("TerminateInstances"), 0);
  absl::StatusOr<nlohmann::json> requests = ec2.Requests();
  ASSERT_TRUE(requests.ok()) << requests.status();
  // The control calls made before the launch are not in this log, so entry 0 is botocore's
  // RunInstances.
  EXPECT_EQ((*requests)[0]["status"], 200);
  EXPECT_EQ((*requests)[0]["access_key"], kTestAccessKey);

  ASSERT_TRUE(ec2.SetInstanceState(*id, "terminated", "Test.Gone").ok());
  EXPECT_THAT(*ec2.LiveInstances(), IsEmpty());
  // The id is well formed but unknown, which gives NOT_FOUND rather than the INVALID_ARGUMENT of a
  // bad setting.
  EXPECT_EQ(ec2.SetInstanceState("i-0123456789abcdef0", "stopped").code(),
            absl::StatusCode::kNotFound);

  // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
  // this sends {"pending_polls": 0, "no_public_ip": true}.
  EXPECT_TRUE(ec2.Config({{"pending_polls", 0}, {"no_public_ip", true}}).ok());
  absl::Status bad = ec2.Config({{"no_such_setting", 1}});
  EXPECT_EQ(bad.code(), absl::StatusCode::kInvalidArgument);
  // The message has to name the rejected key, which shows that the fixture passes on the
  // endpoint's own error text.
  EXPECT_THAT(bad.message(), HasSubstr("no_such_setting"));
  // No API call follows in this test, so the two throttles are never used up; the Reset below
  // clears them.
  EXPECT_TRUE(ec2.Fault({{"kind", "throttle"}, {"count", 2}}).ok());
  EXPECT_EQ(ec2.Fault({{"kind", "meteor"}}).code(),
            absl::StatusCode::kInvalidArgument);

  ASSERT_TRUE(ec2.ImportKeyPair("imported").ok());
  EXPECT_THAT(*ec2.KeyPairs(), ElementsAre("imported"));
  // Key pairs live in a region; the home one unless another is named.
  ASSERT_TRUE(ec2.ImportKeyPair("elsewhere", "", "eu-west-1").ok());
  EXPECT_THAT(*ec2.KeyPairs(kTestRegion), ElementsAre("imported"));
  EXPECT_THAT(*ec2.KeyPairs("eu-west-1"), ElementsAre("elsewhere"));
  EXPECT_EQ(ec2.ImportKeyPair("x", "", "mars-north-1").code(),
            absl::StatusCode::kInvalidArgument);
  // The instance was terminated above but is still listed: Instances() keeps ended instances,
  // unlike LiveInstances().
  EXPECT_EQ((*ec2.Instances())[0]["region"], kTestRegion);
  ASSERT_TRUE(ec2.Reset().ok());
  EXPECT_THAT(*ec2.Instances(), IsEmpty());
  EXPECT_THAT(*ec2.Requests(), IsEmpty());
  // Key pairs survive a plain Reset. Without a region the names of both regions come back sorted,
  // so "elsewhere" precedes "imported" although it was added second.
  EXPECT_THAT(*ec2.KeyPairs(), ElementsAre("elsewhere", "imported"));
  ASSERT_TRUE(ec2.Reset(/*keypairs=*/true).ok());
  EXPECT_THAT(*ec2.KeyPairs(), IsEmpty());

  // Destroying the fixture stops the endpoint.
  const int port = ec2.port();
  // This destroys the object `ec2` refers to, so the port is copied beforehand and `ec2` must not
  // be used from here on.
  started->reset();
  EXPECT_FALSE(PortAcceptsConnections(port));
}

// Works in two regions to show that their state is separate: us-west-2 is the home region, used
// when a call names none, and eu-west-1 is named explicitly.
TEST(EC2EndpointFixtureTest, NetworkImageOfferingAndSpotControls) {
  absl::StatusOr<std::unique_ptr<EC2Endpoint>> started = EC2Endpoint::Start();
  ASSERT_TRUE(started.ok()) << started.status();
  EC2Endpoint& ec2 = **started;

  absl::StatusOr<nlohmann::json> network = ec2.Network();
  ASSERT_TRUE(network.ok()) << network.status();
  EXPECT_EQ((*network)["region"], kTestRegion);
  EXPECT_THAT((*network)["subnets"], SizeIs(3));
  absl::StatusOr<nlohmann::json> vpc = ec2.AddVPC("10.0.0.0/16", "eu-west-1");
  ASSERT_TRUE(vpc.ok()) << vpc.status();
  // The implicit conversion to std::string throws if the answer holds no string there.
  std::string vpc_id = (*vpc)["vpc"]["vpc_id"];
  absl::StatusOr<std::string> subnet =
      ec2.AddSubnet(vpc_id, "eu-west-1c", "10.0.3.0/24", false, "eu-west-1");
  ASSERT_TRUE(subnet.ok()) << subnet.status();
  EXPECT_THAT(*subnet, ::testing::StartsWith("subnet-"));
  EXPECT_EQ(ec2.AddSubnet(vpc_id, "eu-west-1c", "10.0.3.0/24").status().code(),
            absl::StatusCode::kInvalidArgument);  // that VPC is eu-west-1's
  ASSERT_TRUE(ec2.SetDefaultVPC(false, "eu-west-1").ok());
  network = ec2.Network("eu-west-1");
  ASSERT_TRUE(network.ok()) << network.status();
  // eu-west-1 had its default VPC plus the added one; with the default removed, one is left.
  // ASSERT rather than EXPECT protects the index on the next line.
  ASSERT_THAT((*network)["vpcs"], SizeIs(1));
  EXPECT_EQ((*network)["vpcs"][0]["vpc_id"], vpc_id);

  // Unlike the other region-specific calls here, AddImage takes the region as a key of the JSON
  // object, not as an argument.
  absl::StatusOr<nlohmann::json> image =
      ec2.AddImage({{"image_id", "ami-00000000000000001"},
                    {"architecture", "arm64"},
                    {"region", "eu-west-1"}});
  ASSERT_TRUE(image.ok()) << image.status();
  absl::StatusOr<nlohmann::json> images = ec2.Images("eu-west-1");
  ASSERT_TRUE(images.ok()) << images.status();
  bool found = false;
  // The list may hold other images in any order, so the new one is searched for rather than
  // expected at an index.
  for (const nlohmann::json& i : *images) {
    found = found || i["image_id"] == "ami-00000000000000001";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(ec2.AddImage({{"image_id", "not-an-ami"}}).status().code(),
            absl::StatusCode::kInvalidArgument);

  EXPECT_TRUE(ec2.SetOffering("m7g.large", {"us-west-2b"}).ok());
  // Zones must belong to the region acted on. No region is given, so that is us-west-2, and
  // eu-west-1a is refused.
  EXPECT_EQ(ec2.SetOffering("m7g.large", {"eu-west-1a"}).code(),
            absl::StatusCode::kInvalidArgument);
  // For a known type an empty zone list means "not offered here"; an unknown type is refused even
  // so.
  EXPECT_EQ(ec2.SetOffering("z9.huge", {}).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(ec2.DenyActions({"ec2:RunInstances"}).ok());
  EXPECT_EQ(ec2.DenyActions({"not an action"}).code(),
            absl::StatusCode::kInvalidArgument);

  absl::StatusOr<std::string> id = LaunchWithBotocore(ec2);
  EXPECT_FALSE(id.ok());  // denied
  // An empty list lifts the denial, and the same launch then succeeds.
  ASSERT_TRUE(ec2.DenyActions({}).ok());
  id = LaunchWithBotocore(ec2);
  ASSERT_TRUE(id.ok()) << id.status();
  // Only a live spot instance can be taken back.
  EXPECT_EQ(ec2.ReclaimSpotInstance(*id).code(),
            absl::StatusCode::kInvalidArgument);
  // An unknown id is reported differently from a known instance of the wrong kind: NOT_FOUND here,
  // INVALID_ARGUMENT above.
  EXPECT_EQ(ec2.ReclaimSpotInstance("i-0123456789abcdef0").code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(ec2.CheckIPURL(), ec2.url() + "/_control/checkip");
}

// An endpoint whose authorized-keys file trusts one freshly made key, and an
// sshd that reads that file.
class SshdHarnessTest : public ::testing::Test {
 protected:
  // The order matters: sshd is started with the path of the endpoint's authorized-keys file, so
  // the endpoint has to be up first. A failed ASSERT here makes gtest skip the test body, so tests
  // can use the members without checking them.
  void SetUp() override {
    absl::StatusOr<ScopedTempDir> dir = ScopedTempDir::Create("tavrin-ht-");
    ASSERT_TRUE(dir.ok()) << dir.status();
    // ScopedTempDir has no default constructor, so the member is a pointer that is filled in here.
    dir_ = std::make_unique<ScopedTempDir>(std::move(*dir));
    key_ = dir_->File("id");
    SubprocessOptions keygen;
    keygen.argv = {"ssh-keygen", "-q", "-t",           "ed25519", "-N",
                   "",           "-C", "harness-test", "-f",      key_};
    absl::StatusOr<SubprocessResult> made = RunSubprocess(keygen);
    ASSERT_TRUE(made.ok() && made->status.ok());

    absl::StatusOr<std::unique_ptr<EC2Endpoint>> ec2 = EC2Endpoint::Start();
    ASSERT_TRUE(ec2.ok()) << ec2.status();
    ec2_ = std::move(*ec2);
    absl::StatusOr<std::unique_ptr<SshdHarness>> sshd =
        SshdHarness::Start(ec2_->authorized_keys_path());
    ASSERT_TRUE(sshd.ok()) << sshd.status();
    sshd_ = std::move(*sshd);
  }

  // Until this is called sshd refuses the key. ssh-keygen wrote the public half next to key_ as
  // "id.pub"; importing it as a key pair with a non-empty public key makes the endpoint add it to
  // the file sshd reads, with no restart of either process.
  void Trust() {
    absl::StatusOr<std::string> public_key = ReadFileToString(key_ + ".pub");
    ASSERT_TRUE(public_key.ok());
    ASSERT_TRUE(
        ec2_->ImportKeyPair("zelto", absl::StripAsciiWhitespace(*public_key))
            .ok());
  }

  // Runs `command` on the harness with ssh (plus `extra` options).
  SubprocessResult Ssh(const std::string& command,
                       std::vector<std::string> extra = {}) {
    SubprocessOptions options;
    options.argv = {"ssh"};
    for (const std::string& o : sshd_->SSHOptions(key_)) {
      options.argv.push_back(o);
    }
    // The extra options go before the destination, because ssh takes what follows the destination
    // as the remote command.
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.argv.push_back(sshd_->destination());
    options.argv.push_back(command);
    options.timeout = std::chrono::seconds(60);
    absl::StatusOr<SubprocessResult> result = RunSubprocess(options);
    // ASSERT macros need a function returning void, so a failed run is recorded with EXPECT and
    // the caller gets a default result to carry on with.
    EXPECT_TRUE(result.ok()) << result.status();
    return result.ok() ? *result : SubprocessResult{};
  }

  // Members are destroyed in reverse order: sshd stops first, then the endpoint whose key file it
  // reads, and the directory with the private key goes last.
  std::unique_ptr<ScopedTempDir> dir_;
  std::string key_;
  std::unique_ptr<EC2Endpoint> ec2_;
  std::unique_ptr<SshdHarness> sshd_;
};

TEST_F(SshdHarnessTest, TrustsOnlyKeysInTheEndpointsFile) {
  SubprocessResult refused = Ssh("echo hi");
  // ssh exits with 255 for its own errors, such as refused authentication, and otherwise passes on
  // the remote command's exit code.
  EXPECT_EQ(refused.status, ExitStatus::Code(255));
  EXPECT_THAT(refused.stderr_data, HasSubstr("Permission denied"));
  // Handshakes() counts accepted public keys, so a refused login adds nothing.
  EXPECT_EQ(*sshd_->Handshakes(), 0);

  Trust();
  SubprocessResult accepted = Ssh("echo hi");
  EXPECT_EQ(accepted.status, ExitStatus::Code(0)) << accepted.stderr_data;
  EXPECT_EQ(accepted.stdout_data, "hi\n");
  EXPECT_EQ(*sshd_->Handshakes(), 1);
  // accept-new recorded the throwaway host key.
  EXPECT_TRUE(ReadFileToString(sshd_->known_hosts_path()).ok());
}

TEST_F(SshdHarnessTest, CommandsRunThroughShimsAndExitCodesComeBack) {
  Trust();
  SubprocessResult setup =
      Ssh("sudo apt-get install -y python3.8 && "
          "python3.8 -m pip install six==1.16.0 && "
          "python3.8 -c 'print(6 * 7)'");
  EXPECT_EQ(setup.status, ExitStatus::Code(0)) << setup.stderr_data;
  // pip's own line, then the interpreter's output.
  EXPECT_EQ(setup.stdout_data, "Successfully installed six-1.16.0\n42\n");
  // One sudo command leaves two entries, since the sudo shim logs its call and then runs the
  // apt-get shim, which logs its own. The quotes around print(6 * 7) are missing because the
  // remote shell removed them before the shim saw its arguments.
  EXPECT_THAT(*sshd_->ShimCalls(),
              ElementsAre("sudo apt-get install -y python3.8",
                          "apt-get install -y python3.8",
                          "python3.8 -m pip install six==1.16.0",
                          "python3.8 -c print(6 * 7)"));

  EXPECT_EQ(Ssh("exit 3").status, ExitStatus::Code(3));
  // Each Ssh() call opened its own connection, so two calls make two handshakes.
  EXPECT_EQ(*sshd_->Handshakes(), 2);
}

TEST_F(SshdHarnessTest, RsyncUploadsIntoTheRemoteDirectory) {
  Trust();
  const std::string local = dir_->File("my job.py");
  {
    // The enclosing block closes the stream, which flushes the file before rsync reads it.
    std::ofstream out(local);
    out << "print('uploaded')\n";
  }
  std::vector<std::string> ssh = {"ssh"};
  for (const std::string& o : sshd_->SSHOptions(key_)) ssh.push_back(o);
  SubprocessOptions upload;
  // rsync takes the whole ssh command as one -e string and splits it itself, hence ShellJoin.
  // remote_dir() ends in "/", so the file keeps its name inside that directory.
  upload.argv = {
      "rsync", "-a",
      "-e",    ShellJoin(ssh),
      local,   absl::StrCat(sshd_->destination(), ":", sshd_->remote_dir())};
  upload.timeout = std::chrono::seconds(60);
  absl::StatusOr<SubprocessResult> rsync = RunSubprocess(upload);
  ASSERT_TRUE(rsync.ok()) << rsync.status();
  EXPECT_EQ(rsync->status, ExitStatus::Code(0)) << rsync->stderr_data;
  // The "remote" side is this same machine, so the upload can be read straight from disk.
  EXPECT_EQ(*ReadFileToString(sshd_->remote_dir() + "my job.py"),
            "print('uploaded')\n");

  // And the uploaded script really runs remotely.
  SubprocessResult run =
      Ssh("python3.8 " + ShellQuote(sshd_->remote_dir() + "my job.py"));
  // The file name contains a space, so without ShellQuote the remote shell would split the path
  // and python would look for a file ending in "my".
  EXPECT_EQ(run.stdout_data, "uploaded\n");
}

TEST_F(SshdHarnessTest, SharedControlConnectionIsOneHandshake) {
  Trust();
  absl::StatusOr<ScopedTempDir> sockets = ScopedTempDir::Create("tavrin-cm-");
  ASSERT_TRUE(sockets.ok());
  // With ControlMaster=auto the first ssh opens the connection and listens on the socket "cm";
  // later ones find the socket and reuse it. ControlPersist keeps the connection open after the
  // first command ends, without which each run would log in again.
  std::vector<std::string> control = {
      "-o", "ControlMaster=auto", "-o", "ControlPath=" + sockets->File("cm"),
      "-o", "ControlPersist=60"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Ssh("true", control).status, ExitStatus::Code(0));
  }
  EXPECT_EQ(*sshd_->Handshakes(), 1);
  // "-O exit" runs no remote command; it tells the master behind the socket to quit. Otherwise it
  // would linger in the background for up to 60 idle seconds.
  SubprocessResult closed =
      Ssh("", {"-o", "ControlPath=" + sockets->File("cm"), "-O", "exit"});
  EXPECT_EQ(closed.status, ExitStatus::Code(0)) << closed.stderr_data;
}

TEST_F(SshdHarnessTest, StoppingTheHarnessEndsOpenSessions) {
  Trust();
  // The client runs in the background because it has to stay connected while the test stops the
  // harness.
  BackgroundOptions client;
  client.argv = {"ssh"};
  for (const std::string& o : sshd_->SSHOptions(key_)) client.argv.push_back(o);
  client.argv.push_back(sshd_->destination());
  client.argv.push_back("echo started; exec sleep 300");
  client.log_path = dir_->File("client.log");
  absl::StatusOr<std::unique_ptr<BackgroundProcess>> session =
      BackgroundProcess::Start(client);
  ASSERT_TRUE(session.ok()) << session.status();
  // Waits for the remote command's own output, so that the session is known to be open before the
  // harness stops. The loop also ends after 10 seconds, and the ASSERT after it tells the two
  // cases apart.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*session)->ReadLog().find("started") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT((*session)->ReadLog(), HasSubstr("started"));

  // The fixture signals the harness's whole process group, sshd included;
  // the session lives in its own session and must be ended all the same,
  // which the client sees as its connection closing.
  sshd_.reset();
  // Wait gives nullopt when the client is still running after 10 seconds. The remote sleep lasts
  // 300, so an earlier end comes from the harness stopping; the exit status itself does not
  // matter.
  EXPECT_NE((*session)->Wait(std::chrono::seconds(10)), std::nullopt)
      << "the remote session outlived the harness";
}

}  // namespace
}  // namespace tavrin::testing
