// Tests of what a launch is made of: the --allow-ssh-from and --image
// readers, image selection among look-alikes, the order of launch tries and
// what each refusal rules out, key fingerprints and public keys against the
// ones the loopback endpoint computes as EC2 does, and the readers of ssh's
// and rsync's versions.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/ec2_client.h"
#include "src/aws/images.h"
#include "src/aws/key_fingerprint.h"
#include "src/aws/launch_plan.h"
#include "src/aws/local_tools.h"
#include "src/aws/network.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/harness.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

using ::tavrin::testing::ReadFileOrEmpty;

namespace tt = ::tavrin::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

// Table-driven: a row whose `want` is empty must fail with kInvalidArgument, and the rest must
// parse to exactly `want`.
TEST(SSHSourceTest, ReadsNetworksAndAddressesAndRefusesTheRest) {
  struct Case {
    std::string given;
    std::string want;  // empty: refused
    // Part of the message a refused row must carry. Accepted rows leave it out, since it is only
    // looked at on the refusal branch.
    std::string says = "";
  };
  for (const Case& c : std::vector<Case>{
           {"203.0.113.7", "203.0.113.7/32"},
           {" 203.0.113.0/24 ", "203.0.113.0/24"},
           {"0.0.0.0/0", "0.0.0.0/0"},
           {"10.1.2.3/8", "", "did you mean 10.0.0.0/8?"},
           {"10.0.0.0/33", "", "0 to 32"},
           {"10.0.0.0/", "", "0 to 32"},
           {"10.0.0.0/+8", "", "0 to 32"},
           {"2001:db8::/32", "", "IPv6"},
           {"example.com", "", "not an IPv4 address"},
           {"", "", "not an IPv4 address"},
       }) {
    SCOPED_TRACE(c.given);
    absl::StatusOr<std::string> parsed = ParseSSHSource(c.given);
    if (c.want.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(parsed.status().message(), HasSubstr(c.says));
    } else {
      // ASSERT, because dereferencing a StatusOr that holds an error ends the whole test program.
      ASSERT_TRUE(parsed.ok()) << parsed.status();
      EXPECT_EQ(*parsed, c.want);
    }
  }
}

// NormalizeNetworkSettings both checks the settings and rewrites them in place: the bare address
// in `good` has gained its /32 after the call.
TEST(NetworkSettingsTest, IDsMustLookLikeTheirKind) {
  NetworkSettings good;
  good.allow_ssh_from = {"198.51.100.9"};
  good.security_group_ids = {"sg-0123abcd"};
  good.subnet_ids = {"subnet-0123abcd", "subnet-4567ef01"};
  ASSERT_TRUE(NormalizeNetworkSettings(good).ok());
  EXPECT_THAT(good.allow_ssh_from, ElementsAre("198.51.100.9/32"));

  // A group's name where its ID belongs. The message has to name the flag, so that the user knows
  // which of several lists was wrong.
  NetworkSettings group;
  group.security_group_ids = {"tavrin-ssh"};
  EXPECT_THAT(NormalizeNetworkSettings(group).message(), HasSubstr("--security-group"));
  NetworkSettings subnet;
  // Well formed, but an ID of the other kind: the prefix alone must get it refused.
  subnet.subnet_ids = {"sg-0123abcd"};
  EXPECT_THAT(NormalizeNetworkSettings(subnet).message(), HasSubstr("--subnet"));
  // Replaces the list rather than adding to it, so the repeated ID is the only thing left to
  // refuse.
  subnet.subnet_ids = {"subnet-0123abcd", "subnet-0123abcd"};
  EXPECT_THAT(NormalizeNetworkSettings(subnet).message(), HasSubstr("given twice"));
}

TEST(LaunchPlanTest, RefusalsRuleOutTheirZoneTypeOrMarket) {
  EXPECT_EQ(ScopeOfRefusal("InsufficientInstanceCapacity"), RefusalScope::kSubnet);
  EXPECT_EQ(ScopeOfRefusal("Unsupported"), RefusalScope::kSubnet);
  EXPECT_EQ(ScopeOfRefusal("InsufficientFreeAddressesInSubnet"), RefusalScope::kSubnet);
  EXPECT_EQ(ScopeOfRefusal("VcpuLimitExceeded"), RefusalScope::kType);
  EXPECT_EQ(ScopeOfRefusal("InstanceLimitExceeded"), RefusalScope::kType);
  EXPECT_EQ(ScopeOfRefusal("MaxSpotInstanceCountExceeded"), RefusalScope::kMarket);
  // Codes that trying another zone, type or market is not expected to cure. The empty string is
  // among them: an error without a code must stop the launch too, not be retried.
  for (const char* fatal : {"InvalidKeyPair.NotFound", "UnauthorizedOperation",
                            "InvalidParameterValue", "IdempotentParameterMismatch", ""}) {
    EXPECT_EQ(ScopeOfRefusal(fatal), RefusalScope::kFatal) << fatal;
  }

  // subnet("a") has the ID "subnet-a" in zone "a", which Describe shows as "in a (subnet-a)" in
  // the steps below.
  auto subnet = [](const std::string& zone) {
    Subnet s;
    s.subnet_id = "subnet-" + zone;
    s.availability_zone = zone;
    return s;
  };
  // Two markets, two types and three subnets make 12 possible tries. Subnets vary fastest, then
  // types, then the market, with spot before on demand. The refusals below cut the walk to seven
  // tries.
  LaunchPlan plan({"c5.large", "m5.large"}, {subnet("a"), subnet("b"), subnet("c")},
                  core::SpotPolicy::kSpotWithFallback);
  // Each step: the refusal of the try before (none for the first), then the
  // try that comes next.
  struct Step {
    std::optional<RefusalScope> refusal;
    // Empty when the plan has nothing left to try.
    std::string next;
  };
  // A refusal reaches only as far as its scope within the current market. kType on c5.large in b
  // skips its spot try in c, and kMarket on m5.large in a skips spot in b and c. On demand then
  // starts over with c5.large in a, although that type and that subnet were both refused under
  // spot. The last kType leaves nothing, as m5.large is the last type of the last market.
  const std::vector<Step> steps = {
      {std::nullopt, "c5.large (spot) in a (subnet-a)"},
      {RefusalScope::kSubnet, "c5.large (spot) in b (subnet-b)"},
      {RefusalScope::kType, "m5.large (spot) in a (subnet-a)"},
      {RefusalScope::kMarket, "c5.large in a (subnet-a)"},
      {RefusalScope::kSubnet, "c5.large in b (subnet-b)"},
      {RefusalScope::kSubnet, "c5.large in c (subnet-c)"},
      {RefusalScope::kSubnet, "m5.large in a (subnet-a)"},
      {RefusalScope::kType, ""},
  };
  for (const Step& step : steps) {
    // Refused takes only a scope, so it applies to the try Next handed out last. It has to come
    // before the next Peek or Next, and the first step has no try to refuse yet.
    if (step.refusal.has_value()) plan.Refused(*step.refusal);
    // Peek must not advance the plan. If it did, Next would return the try after it and the two
    // comparisons with `step.next` could not both hold.
    std::optional<LaunchTry> peeked = plan.Peek();
    std::optional<LaunchTry> next = plan.Next();
    EXPECT_EQ(next.has_value() ? next->Describe() : "", step.next);
    EXPECT_EQ(peeked.has_value() ? peeked->Describe() : "", step.next);
  }

  // On demand only, no subnets named: one try per type where EC2 chooses;
  // a fatal refusal ends the plan.
  LaunchPlan plain({"t3.micro", "t3.small"}, {}, core::SpotPolicy::kOnDemand);
  EXPECT_EQ(plain.Next()->Describe(), "t3.micro in the zone EC2 chooses");
  // t3.small has not been tried yet, so the empty Next that follows shows that the refusal ended
  // the plan, not that the plan ran out.
  plain.Refused(RefusalScope::kFatal);
  EXPECT_FALSE(plain.Next().has_value());
  // Spot only never falls back.
  LaunchPlan spot({"t3.micro"}, {}, core::SpotPolicy::kSpot);
  EXPECT_TRUE(spot.Next()->spot);
  // With one type and no subnets this uses up the only spot try. Under kSpotWithFallback an
  // on-demand t3.micro would come next.
  spot.Refused(RefusalScope::kSubnet);
  EXPECT_FALSE(spot.Next().has_value());
}

TEST(ImageChoiceTest, ReadsIDsAndReleases) {
  EXPECT_TRUE(ParseImageChoice("")->is_default());
  EXPECT_EQ(ParseImageChoice("ami-0828a1066dc750737")->image_id, "ami-0828a1066dc750737");
  EXPECT_EQ(ParseImageChoice("ubuntu:24.04")->ubuntu_release, "24.04");
  // A release needs both numbers, so "24" and the codename "noble" are refused. The last ami-
  // entry is the ID accepted above with its hex digits in upper case. Each refusal must show a
  // usable form, here ubuntu:22.04.
  for (const char* bad : {"ubuntu:24", "ubuntu:noble", "ubuntu:", "ami-XYZ", "ami-12",
                          "ami-0828A1066DC750737", "debian:12"}) {
    SCOPED_TRACE(bad);
    absl::StatusOr<ImageChoice> choice = ParseImageChoice(bad);
    ASSERT_FALSE(choice.ok());
    EXPECT_THAT(choice.status().message(), HasSubstr("ubuntu:22.04"));
  }
}

Image MakeImage(std::string id, std::string name, std::string created,
                std::string owner = kCanonicalOwnerID, std::string state = "available",
                std::string arch = "x86_64", std::string deprecated = "") {
  // The default arguments describe an image that can be picked: right owner, available, x86_64, no
  // deprecation time. A look-alike therefore overrides just the property it is meant to get wrong.
  Image image;
  image.image_id = std::move(id);
  image.name = std::move(name);
  image.creation_date = std::move(created);
  image.owner_id = std::move(owner);
  image.state = std::move(state);
  image.architecture = std::move(arch);
  image.deprecation_time = std::move(deprecated);
  return image;
}

TEST(ImageSelectionTest, TheNewestCurrentServerImageWinsOverLookAlikes) {
  // Name up to the build date: adding "20250101" gives a full image name. Entries that use it
  // differ from the good image in something other than the name's pattern.
  const std::string jammy = "ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-amd64-server-";
  const absl::Time now = absl::FromUnixSeconds(1750000000);  // June 2025
  // ami-older is right in every way but age, so it checks the ordering by date, while the entries
  // after it check the filters.
  std::vector<Image> images = {
      MakeImage("ami-good", jammy + "20250101", "2025-01-01T00:00:00.000Z"),
      MakeImage("ami-older", jammy + "20240101", "2024-01-01T00:00:00.000Z"),
      // Each newer than the good one, each wrong in one way.
      MakeImage("ami-pending", jammy + "20250301", "2025-03-01T00:00:00.000Z",
                kCanonicalOwnerID, "pending"),
      MakeImage("ami-other-owner", jammy + "20250302", "2025-03-02T00:00:00.000Z",
                "679593333241"),
      MakeImage("ami-pro", "ubuntu-pro-server/images/hvm-ssd/ubuntu-jammy-22.04-amd64-pro-server-20250303",
                "2025-03-03T00:00:00.000Z"),
      MakeImage("ami-minimal", "ubuntu-minimal/images/hvm-ssd/ubuntu-jammy-22.04-amd64-minimal-20250304",
                "2025-03-04T00:00:00.000Z"),
      MakeImage("ami-arm", "ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-arm64-server-20250305",
                "2025-03-05T00:00:00.000Z", kCanonicalOwnerID, "available", "arm64"),
      MakeImage("ami-deprecated", jammy + "20250306", "2025-03-06T00:00:00.000Z",
                kCanonicalOwnerID, "available", "x86_64", "2025-05-01T00:00:00.000Z"),
      MakeImage("ami-noble", "ubuntu/images/hvm-ssd-gp3/ubuntu-noble-24.04-amd64-server-20250307",
                "2025-03-07T00:00:00.000Z"),
  };
  std::optional<Image> picked = NewestUbuntuServerImage(images, "22.04", "x86_64", now);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->image_id, "ami-good");
  // The same list with another architecture or release: images that were wrong for the first query
  // are the right answer here, so they were passed over for not matching it, not for being
  // unusable.
  EXPECT_EQ(NewestUbuntuServerImage(images, "22.04", "arm64", now)->image_id, "ami-arm");
  EXPECT_EQ(NewestUbuntuServerImage(images, "24.04", "x86_64", now)->image_id, "ami-noble");
  EXPECT_FALSE(NewestUbuntuServerImage(images, "20.04", "x86_64", now).has_value());
  // Before its deprecation the deprecated one was the newest.
  EXPECT_EQ(NewestUbuntuServerImage(images, "22.04", "x86_64",
                                    absl::FromUnixSeconds(1740000000) + absl::Hours(24 * 30))
                ->image_id,
            "ami-deprecated");
}

TEST(ImageSelectionTest, ArchitectureOfInstanceTypes) {
  // i386 comes first on purpose: the answer must not simply be the first architecture listed.
  InstanceTypeInfo t2{"t2.micro", {"i386", "x86_64"}};
  InstanceTypeInfo t4g{"t4g.micro", {"arm64"}};
  // "x86_64_mac" begins with "x86_64" but must not be taken for it, so a prefix comparison would
  // be wrong here.
  InstanceTypeInfo mac{"mac1.metal", {"x86_64_mac"}};
  // value_or turns an error into an empty string, so a failure shows up as a mismatch instead of
  // ending the test program.
  EXPECT_EQ(UbuntuArchitecture(t2).value_or(""), "x86_64");
  EXPECT_EQ(UbuntuArchitecture(t4g).value_or(""), "arm64");
  EXPECT_THAT(UbuntuArchitecture(mac).status().message(), HasSubstr("--instance-type"));
}

// ------------------------------------------------------------- key fingerprints

// Makes a key with ssh-keygen; returns its private key text, public line in
// *public_line.
std::string MakeKey(const std::string& path, const std::vector<std::string>& type_args,
                    std::string* public_line, const std::string& passphrase = "") {
  SubprocessOptions keygen;
  // -N is passed even when the passphrase is empty: that makes an unencrypted key, and without it
  // ssh-keygen would stop to ask for one.
  keygen.argv = {"ssh-keygen", "-q", "-N", passphrase, "-f", path};
  keygen.argv.insert(keygen.argv.end(), type_args.begin(), type_args.end());
  absl::StatusOr<SubprocessResult> made = RunSubprocess(keygen);
  // EXPECT, since ASSERT cannot be used in a function that returns a value. stderr_data is read
  // only when `made` holds a result.
  EXPECT_TRUE(made.ok() && made->status.ok()) << (made.ok() ? made->stderr_data : "");
  *public_line = ReadFileOrEmpty(path + ".pub");
  return ReadFileOrEmpty(path);
}

// The endpoint is started once and shared by the suite's tests, so key pair names must differ
// across them. The directory is new for each test, so file names need to differ only within one.
class FingerprintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ec2 = tt::EC2Endpoint::Start();
    ASSERT_TRUE(ec2.ok()) << ec2.status();
    ec2_ = std::move(*ec2);
  }
  // Ends the endpoint with the suite rather than leaving it to the destruction of statics at
  // program exit.
  static void TearDownTestSuite() { ec2_.reset(); }
  void SetUp() override {
    // ec2_ stays null when the endpoint did not start, and Imported would dereference it.
    ASSERT_NE(ec2_, nullptr);
    auto dir = tt::ScopedTempDir::Create("tavrin-keys-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<tt::ScopedTempDir>(std::move(*dir));
  }
  // The fingerprint DescribeKeyPairs shows for a key pair imported from
  // `public_line`.
  std::string Imported(const std::string& name, const std::string& public_line) {
    // Imports through the test endpoint's own helper but reads the fingerprint back through
    // EC2Client, so the client's reading of the reply is covered as well.
    EXPECT_TRUE(ec2_->ImportKeyPair(name, public_line).ok());
    EC2ClientOptions options;
    // Region, URL and credentials all belong to the loopback endpoint, which keeps the request
    // away from AWS.
    options.region = ec2_->region();
    options.endpoint = ec2_->url();
    options.credentials.access_key_id = tt::kTestAccessKey;
    options.credentials.secret_access_key = tt::kTestSecretKey;
    absl::StatusOr<std::unique_ptr<EC2Client>> client = EC2Client::Create(options);
    EXPECT_TRUE(client.ok());
    absl::StatusOr<std::vector<KeyPairInfo>> pairs = (*client)->DescribeKeyPairs({name});
    EXPECT_TRUE(pairs.ok() && pairs->size() == 1) << pairs.status();
    // Empty on failure, which callers must check before comparing fingerprints.
    return pairs.ok() && !pairs->empty() ? pairs->front().key_fingerprint : "";
  }
  static inline std::unique_ptr<tt::EC2Endpoint> ec2_;
  std::unique_ptr<tt::ScopedTempDir> dir_;
};

TEST_F(FingerprintTest, ImportedKeysOfEachKindMatchWhatEC2Shows) {
  struct Kind {
    std::string name;
    std::vector<std::string> args;
  };
  // -m chooses the container the private key is written in; without it ssh-keygen uses its own
  // OpenSSH format. The fingerprint depends on the key and not the container, so each form must
  // match.
  for (const Kind& kind : std::vector<Kind>{
           {"rsa-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
           {"rsa-pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}},
           {"rsa-openssh", {"-t", "rsa", "-b", "3072"}},
           {"ed25519", {"-t", "ed25519"}},
       }) {
    SCOPED_TRACE(kind.name);
    std::string public_line;
    std::string key = MakeKey(dir_->File(kind.name), kind.args, &public_line);
    absl::StatusOr<KeyFingerprints> mine = PrivateKeyFingerprints(key);
    ASSERT_TRUE(mine.ok()) << mine.status();
    const std::string shown = Imported(kind.name, public_line);
    ASSERT_FALSE(shown.empty());
    // EC2 fingerprints an imported RSA key by its public half but one it created by its private
    // key, so one file can rightly match two different strings. This covers the imported one.
    EXPECT_TRUE(FingerprintMatches(*mine, shown)) << shown;
    // The public half read from the private key is ssh-keygen's, without
    // its comment: what ImportKeyPair gets.
    absl::StatusOr<std::string> derived = PublicKeyLine(key);
    ASSERT_TRUE(derived.ok()) << derived.status();
    // The line is the key type, the base64 key, then a comment and a newline. Joining the first
    // two words drops the comment and the newline with it.
    std::vector<std::string> words = absl::StrSplit(public_line, ' ');
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(*derived, absl::StrCat(words[0], " ", words[1]));

    // A second key of the same kind must not match, or a comparison that accepts anything would
    // pass. It gets its own file name because ssh-keygen asks before overwriting a file.
    std::string other_line;
    std::string other = MakeKey(dir_->File(kind.name + "-other"), kind.args, &other_line);
    EXPECT_FALSE(FingerprintMatches(*PrivateKeyFingerprints(other), shown));
  }
}

TEST_F(FingerprintTest, KeysEC2CreatedMatchBySHA1OfTheirPKCS8Form) {
  std::string public_line;
  std::string key = MakeKey(dir_->File("created"), {"-t", "rsa", "-b", "2048", "-m", "PEM"},
                            &public_line);
  // EC2 shows the SHA-1 of the PKCS#8 DER for keys it made; OpenSSL's
  // command line computes the same from the file, as AWS's guide does.
  SubprocessOptions pkcs8;
  // The "sh" after the script becomes $0 and the path becomes $1, so the path reaches openssl
  // without being parsed as shell text. -nocrypt matters because the digest is of the unencrypted
  // DER.
  pkcs8.argv = {"sh", "-c",
                "openssl pkcs8 -in \"$1\" -inform PEM -outform DER -topk8 -nocrypt | "
                "openssl sha1 -c",
                "sh", dir_->File("created")};
  absl::StatusOr<SubprocessResult> digest = RunSubprocess(pkcs8);
  ASSERT_TRUE(digest.ok() && digest->status.ok());
  // openssl prints a label before the digest, such as "SHA1(stdin)= ab:cd:...", and its wording
  // varies by version. Taking what follows the last space works for each; with no space, npos + 1
  // wraps to 0 and the whole output is kept.
  std::string hex = digest->stdout_data.substr(digest->stdout_data.rfind(' ') + 1);
  hex = std::string(absl::StripAsciiWhitespace(hex));
  absl::StatusOr<KeyFingerprints> mine = PrivateKeyFingerprints(key);
  ASSERT_TRUE(mine.ok()) << mine.status();
  // openssl prints lower-case hex, so the upper-case form checks that the comparison ignores case.
  EXPECT_TRUE(FingerprintMatches(*mine, absl::AsciiStrToUpper(hex))) << hex;
}

TEST_F(FingerprintTest, UnreadableKeysSayWhy) {
  std::string public_line;
  // A passphrase on a PEM key encrypts all of it, public numbers included, so no fingerprint can
  // be computed. That is FAILED_PRECONDITION, as the file does hold a key, unlike the plain text
  // below, which is INVALID_ARGUMENT.
  std::string locked = MakeKey(dir_->File("locked"), {"-t", "rsa", "-b", "2048", "-m", "PEM"},
                               &public_line, "secret words");
  EXPECT_EQ(PrivateKeyFingerprints(locked).status().code(),
            absl::StatusCode::kFailedPrecondition);
  // An encrypted OpenSSH key still shows its public half.
  std::string sealed = MakeKey(dir_->File("sealed"), {"-t", "ed25519"}, &public_line,
                               "secret words");
  EXPECT_TRUE(PrivateKeyFingerprints(sealed).ok());
  EXPECT_EQ(PrivateKeyFingerprints("not a key").status().code(),
            absl::StatusCode::kInvalidArgument);
  // A readable key of a kind EC2 does not take: the message must name the kinds it does.
  std::string ecdsa = MakeKey(dir_->File("ecdsa"), {"-t", "ecdsa"}, &public_line);
  EXPECT_THAT(PrivateKeyFingerprints(ecdsa).status().message(), HasSubstr("RSA or ED25519"));
}

// ------------------------------------------------------------------ local tools

TEST(LocalToolsTest, ReadsTheVersionsTheToolsPrint) {
  // Only major and minor are kept: "9.2p1" gives {9, 2}. The OpenSSL version later in the same
  // line must not be picked up.
  EXPECT_THAT(OpenSSHVersion("OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024"),
              Optional(ElementsAre(9, 2)));
  EXPECT_THAT(OpenSSHVersion("OpenSSH_7.4p1, LibreSSL 2.6.5"), Optional(ElementsAre(7, 4)));
  // Another SSH implementation gives no version at all, rather than 2022.83 read as if it were
  // OpenSSH's.
  EXPECT_EQ(OpenSSHVersion("Dropbear v2022.83"), std::nullopt);
  EXPECT_THAT(RsyncVersion("rsync  version 3.2.7  protocol version 31\nCopyright"),
              Optional(ElementsAre(3, 2, 7)));
  EXPECT_THAT(RsyncVersion("rsync  version v3.2.3  protocol version 31"),
              Optional(ElementsAre(3, 2, 3)));
  // The first number here is the protocol's, 29. The reader has to go on to "rsync version 2.6.9"
  // on the second line.
  EXPECT_THAT(RsyncVersion("openrsync: protocol version 29\nrsync version 2.6.9 compatible\n"),
              Optional(ElementsAre(2, 6, 9)));
  // This machine's own tools pass.
  for (const core::CheckResult& result : CheckLocalTools()) {
    // EXPECT keeps the loop going, so one run names each tool that fails. The test needs suitable
    // tools installed on the machine it runs on.
    EXPECT_TRUE(result.passed) << result.name << ": " << result.detail;
  }
}

// rsync is judged by what it does, not by the version it names: one that
// names an old version but behaves passes; one that names this machine's
// version but ignores --munge-links (so could follow a link a node sends
// while it writes) fails, saying so.
TEST(LocalToolsTest, RsyncIsJudgedByWhatItDoes) {
  auto dir = tt::ScopedTempDir::Create("tavrin-rsync-");
  ASSERT_TRUE(dir.ok());
  absl::StatusOr<std::string> real = FindProgram("rsync");
  ASSERT_TRUE(real.ok()) << real.status();
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir->File(name);
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing. The script names bash because the
    // second wrapper uses arrays.
    std::ofstream(path) << "#!/bin/bash\n" << text;
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // Answers --version itself and hands any other call, arguments unchanged, to the real rsync.
  const std::string old = write(
      "old-but-sound", absl::StrCat("[ \"$1\" = --version ] && { echo 'rsync  version 2.6.9  "
                                    "protocol version 29'; exit 0; }\nexec ",
                                    *real, " \"$@\"\n"));
  // Copies the arguments except --munge-links, so "-a --munge-links src dst" runs as "-a src dst".
  // --version passes through, and the reported version is the real one.
  const std::string careless = write(
      "new-but-careless", absl::StrCat("args=()\nfor a in \"$@\"; do [ \"$a\" = --munge-links ] "
                                       "|| args+=(\"$a\"); done\nexec ",
                                       *real, " \"${args[@]}\"\n"));
  EXPECT_TRUE(ProbeRsync(old).ok()) << ProbeRsync(old);
  absl::Status probed = ProbeRsync(careless);
  EXPECT_EQ(probed.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(probed.message(), HasSubstr("--munge-links had no effect"));
}

}  // namespace
}  // namespace tavrin::aws
