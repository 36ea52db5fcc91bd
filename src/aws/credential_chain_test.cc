// The credential chain against the loopback stand-ins (STS, the SSO portal
// and OIDC, instance and container metadata in testing/ec2-endpoint, whose
// wire shapes testing/aws_identity_test.py checks with botocore): each kind
// of profile resolves to credentials that EC2 then accepts, through the
// calls the SDKs would make, or fails saying what to do.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/aws_backend.h"
#include "src/aws/credential_source.h"
#include "src/aws/credentials.h"
#include "src/aws/ec2_client.h"
#include "src/aws/sso.h"
#include "src/testing/fakes.h"
#include "src/testing/harness.h"
#include "src/util/http.h"

namespace tavrin::aws {
namespace {

namespace tt = ::tavrin::testing;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The same account number is spelled out in the role ARNs and in the wanted source text "SSO role
// Admin in account 123456789012", so a change here has to be made there too.
constexpr char kAccount[] = "123456789012";
// Serves both as a profile setting and, for a legacy login, as the key its cache file is named
// after.
constexpr char kStartURL[] = "https://corp.awsapps.com/start";

// Asks SSOCachePath for the name, so the tests write where the resolver will look, and keeps only
// what follows the last slash because the directory is the test's own home. A legacy start URL is
// passed as session_name too, which relies on both kinds of key being turned into a name the same
// way.
std::string SHA1Name(const std::string& key) {
  SSOSettings settings;
  settings.session_name = key;
  std::string path = SSOCachePath(settings);
  return path.substr(path.rfind('/') + 1);
}

// The endpoint is started once and shared by the suite, while the home directory and the
// environment are made anew for each test. A test writes its AWS files, edits env_ if it needs to,
// resolves with Options(), and then asks the endpoint which calls arrived.
class ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // If the start fails, ec2_ stays null, and the check in SetUp fails each test before anything
    // dereferences it.
    absl::StatusOr<std::unique_ptr<tt::EC2Endpoint>> ec2 =
        tt::EC2Endpoint::Start();
    ASSERT_TRUE(ec2.ok()) << ec2.status();
    ec2_ = std::move(*ec2);
  }
  static void TearDownTestSuite() { ec2_.reset(); }

  void SetUp() override {
    ASSERT_NE(ec2_, nullptr) << "the endpoint did not start";
    // The endpoint outlives a test, so requests recorded for an earlier one would otherwise show
    // up in this one's call lists.
    ASSERT_TRUE(ec2_->Reset().ok());
    absl::StatusOr<tt::ScopedTempDir> home =
        tt::ScopedTempDir::Create("tavrin-chain-");
    ASSERT_TRUE(home.ok()) << home.status();
    home_ = std::make_unique<tt::ScopedTempDir>(std::move(*home));
    // Write opens files but makes no directories, so the cache directory has to exist before a
    // login is written.
    std::filesystem::create_directories(home_->File(".aws/sso/cache"));
    env_ = BaseEnv();
  }

  // HOME points at the temporary directory, so the profile and cache files come from the test. The
  // services share one server and are told apart by path prefix, with EC2 at the root. Instance
  // metadata is off unless a case removes that variable.
  std::map<std::string, std::string> BaseEnv() const {
    return {{"HOME", home_->path()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_ENDPOINT_URL_EC2", ec2_->url()},
            {"AWS_ENDPOINT_URL_STS", ec2_->url() + "/sts"},
            {"AWS_ENDPOINT_URL_SSO", ec2_->url() + "/sso"},
            {"AWS_ENDPOINT_URL_SSO_OIDC", ec2_->url() + "/oidc"},
            {"AWS_PROFILE", "dev"}};
  }

  ResolveOptions Options() const {
    ResolveOptions options;
    options.region = ec2_->region();
    // The lambda holds a copy of env_ taken now, so edits to env_ after this call don't reach
    // options already made. A name missing from the map reads as unset and does not fall back to
    // the real process environment.
    options.env = [env = env_](const std::string& name)
        -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return options;
  }

  // "{url}" and "{home}" in `text` replaced.
  std::string Fill(const std::string& text) const {
    return absl::StrReplaceAll(
        text, {{"{url}", ec2_->url()}, {"{home}", home_->path()}});
  }

  void Write(const std::string& relative, const std::string& text) {
    // Replaces the whole file, so writing an empty string clears what an earlier case left. The
    // temporary stream is closed at the end of the statement, which means the text is on disk
    // before the next line runs. Open and write errors go unreported.
    std::ofstream(home_->File(relative)) << Fill(text);
  }

  // Reads the endpoint's identity state with a GET when `settings` is null, and otherwise posts
  // the settings to the same URL. Either way the parsed answer is returned.
  nlohmann::json Identity(const nlohmann::json* settings = nullptr) {
    std::string url = ec2_->url() + "/_control/identity";
    absl::StatusOr<HTTPResponse> answer =
        settings == nullptr ? HTTPGet(url, {})
                            : HTTPPost(url, {}, settings->dump());
    EXPECT_TRUE(answer.ok() && answer->status == 200)
        << (answer.ok() ? answer->body : answer.status().ToString());
    // Without any answer the result is a null JSON value, after the expectation above has recorded
    // the failure. A body that is not JSON makes parse throw.
    return answer.ok() ? nlohmann::json::parse(answer->body) : nlohmann::json();
  }
  void Configure(const nlohmann::json& settings) { Identity(&settings); }

  // What `aws sso login` would have cached, written under the SHA-1 of
  // `key`; `login` as for /_control/sso_login.
  nlohmann::json SSOLogin(const std::string& key, const nlohmann::json& login,
                          bool session_form) {
    // The endpoint makes up the token and returns the cache entry, so the access token written
    // below is one it knows about.
    absl::StatusOr<HTTPResponse> answer = HTTPPost(
        ec2_->url() + "/_control/sso_login", {}, login.dump());
    EXPECT_TRUE(answer.ok() && answer->status == 200);
    nlohmann::json cached = nlohmann::json::parse(answer->body);
    // The session form also carries the start URL and region, with the same values as the
    // profiles' sso-session section. The legacy caller passes false and gets the endpoint's answer
    // as it is.
    if (session_form) {
      cached["startUrl"] = kStartURL;
      cached["region"] = "us-west-2";
    }
    Write(".aws/sso/cache/" + SHA1Name(key), cached.dump());
    // Returned so that a caller can alter the entry and write it again, or compare it with the
    // file later.
    return cached;
  }

  // "service:action" of every identity call, in order.
  std::vector<std::string> IdentityCalls() {
    std::vector<std::string> calls;
    absl::StatusOr<nlohmann::json> requests = ec2_->Requests();
    EXPECT_TRUE(requests.ok());
    for (const nlohmann::json& r : *requests) {
      // EC2 calls are left out, so the lists stay the same whether or not the credentials have
      // already been tried on EC2.
      if (r.contains("service") && r["service"] != "ec2") {
        calls.push_back(absl::StrCat(r["service"].get<std::string>(), ":",
                                     r["action"].get<std::string>()));
      }
    }
    return calls;
  }
  // Gives the full records of one action, in the order they arrived. Unlike IdentityCalls it
  // includes EC2's own calls, such as DescribeInstances.
  std::vector<nlohmann::json> Calls(const std::string& action) {
    std::vector<nlohmann::json> found;
    absl::StatusOr<nlohmann::json> requests = ec2_->Requests();
    EXPECT_TRUE(requests.ok());
    if (!requests.ok()) return found;
    for (const nlohmann::json& r : *requests) {
      if (r["action"] == action) found.push_back(r);
    }
    return found;
  }

  // The kind of credentials the stand-ins issued under this key id, or
  // "long-term" for the endpoint's own test key.
  std::string IssuedKind(const std::string& access_key) {
    // Decided locally, because this key is configured in the test files and not issued during the
    // test.
    if (access_key == tt::kTestAccessKey) return "long-term";
    nlohmann::json identity = Identity();
    for (const nlohmann::json& i : identity["issued"]) {
      if (i["access_key"] == access_key) return i["kind"];
    }
    // Also reached when the endpoint's state could not be read. The caller's comparison then fails
    // with a readable word.
    return "unknown";
  }

  // A client of the endpoint that tries each call twice at most.
  static EC2ClientOptions ClientOptions() {
    // Sets no credentials. The caller adds either fixed ones, as UseOnEC2 does, or a
    // credential_source that can renew them.
    EC2ClientOptions options;
    options.region = ec2_->region();
    options.endpoint = ec2_->url();
    options.retry.max_attempts = 2;
    return options;
  }

  // EC2 accepts the credentials.
  absl::Status UseOnEC2(const Credentials& creds) {
    EC2ClientOptions options = ClientOptions();
    options.credentials = creds;
    absl::StatusOr<std::unique_ptr<EC2Client>> client =
        EC2Client::Create(options);
    if (!client.ok()) return client.status();
    // Only the status of the listing counts, not what it finds.
    return (*client)
        ->DescribeInstancesByFilters({{"tag:tavrin-test", {"chain"}}})
        .status();
  }

  // Static because SetUpTestSuite runs before any fixture object exists, and gtest builds a new
  // object for each test.
  static std::unique_ptr<tt::EC2Endpoint> ec2_;
  std::unique_ptr<tt::ScopedTempDir> home_;
  std::map<std::string, std::string> env_;
};

std::unique_ptr<tt::EC2Endpoint> ChainTest::ec2_;

// Has no section header, so each use puts [dev] or [base] in front. The key id has to match
// kTestAccessKey, or IssuedKind would not call it "long-term".
constexpr char kTestKeys[] =
    "aws_access_key_id = AKIDTAVRINTEST\n"
    "aws_secret_access_key = tavrin-test-secret\n";

// Each case starts from a reset endpoint, rewritten files, an empty SSO cache and a fresh
// environment. What is checked is the credentials, the exact calls made to get them and their
// acceptance by EC2.
TEST_F(ChainTest, EachKindOfProfileResolvesAsTheSdksWould) {
  // The profile names its session "corp", which is also the key of the cached login. The legacy
  // case has no session and is keyed by its start URL.
  const std::string sso_session_profile = absl::StrCat(
      "[profile dev]\nsso_session = corp\nsso_account_id = ", kAccount,
      "\nsso_role_name = Admin\n[sso-session corp]\nsso_start_url = ",
      kStartURL, "\nsso_region = us-west-2\n");
  const std::string role = "arn:aws:iam::123456789012:role/deploy";
  // The table fills these fields by position, so reordering them means reordering every row.
  struct Case {
    std::string name;
    std::string config;
    std::string credentials;
    std::map<std::string, std::string> env;  // "" removes a variable
    std::string sso_cache_key;               // writes a valid login for it
    std::string want_kind;                   // of the final credentials
    // Compared exactly and in order. In the role chain the base keys assume the -mid role, whose
    // credentials then assume the -top role, giving two sts:AssumeRole entries. Static keys need
    // no call, so their list is empty.
    std::vector<std::string> want_calls;
    // A substring of Credentials::source. For assumed roles it is the ARN of the last role, so the
    // role chain expects the one ending in -top.
    std::string want_source;
  } cases[] = {
      {"static keys", "", absl::StrCat("[dev]\n", kTestKeys), {}, "",
       "long-term", {}, "profile \"dev\""},
      {"SSO session", sso_session_profile, "", {}, "corp", "sso",
       {"sso:GetRoleCredentials"}, "SSO role Admin in account 123456789012"},
      {"legacy SSO",
       absl::StrCat("[profile dev]\nsso_start_url = ", kStartURL,
                    "\nsso_region = us-west-2\nsso_account_id = ", kAccount,
                    "\nsso_role_name = Admin\n"),
       "", {}, kStartURL, "sso", {"sso:GetRoleCredentials"}, "profile \"dev\""},
      {"role via source profile",
       absl::StrCat("[profile dev]\nrole_arn = ", role,
                    "\nsource_profile = base\nrole_session_name = nightly\n"
                    "external_id = ext-7\nduration_seconds = 1800\n"),
       absl::StrCat("[base]\n", kTestKeys), {}, "", "assumed-role",
       {"sts:AssumeRole"}, role},
      {"role chain",
       absl::StrCat("[profile mid]\nrole_arn = ", role, "-mid\n",
                    "source_profile = base\n[profile dev]\nrole_arn = ", role,
                    "-top\nsource_profile = mid\n"),
       absl::StrCat("[base]\n", kTestKeys), {}, "", "assumed-role",
       {"sts:AssumeRole", "sts:AssumeRole"}, role + "-top"},
      {"role via credential_source EcsContainer",
       absl::StrCat("[profile dev]\nrole_arn = ", role,
                    "\ncredential_source = EcsContainer\n"),
       "",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "{url}/container/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "{home}/pod-token"}},
       "", "assumed-role", {"container:GET /container/creds", "sts:AssumeRole"},
       role},
      {"role via credential_source Ec2InstanceMetadata",
       absl::StrCat("[profile dev]\nrole_arn = ", role,
                    "\ncredential_source = Ec2InstanceMetadata\n"),
       "",
       {{"AWS_EC2_METADATA_DISABLED", ""},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "{url}"}},
       "", "assumed-role",
       {"imds:PUT /latest/api/token",
        "imds:GET /latest/meta-data/iam/security-credentials/",
        "imds:GET /latest/meta-data/iam/security-credentials/"
        "tavrin-instance-role",
        "sts:AssumeRole"},
       role},
      {"role via an SSO source profile",
       absl::StrCat("[profile dev]\nrole_arn = ", role,
                    "\nsource_profile = sso\n[profile sso]\nsso_session = "
                    "corp\nsso_account_id = ",
                    kAccount, "\nsso_role_name = Admin\n[sso-session corp]\n",
                    "sso_start_url = ", kStartURL, "\nsso_region = us-west-2\n"),
       "", {}, "corp", "assumed-role",
       {"sso:GetRoleCredentials", "sts:AssumeRole"}, role},
      {"web identity from the environment", "", "",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/jwt"},
        {"AWS_ROLE_ARN", role},
        {"AWS_ROLE_SESSION_NAME", "pod-1"},
        {"AWS_PROFILE", ""}},
       "", "assumed-role", {"sts:AssumeRoleWithWebIdentity"}, "web identity"},
      {"web identity from a profile",
       absl::StrCat("[profile dev]\nweb_identity_token_file = ~/jwt\n",
                    "role_arn = ", role, "\n"),
       "", {}, "", "assumed-role", {"sts:AssumeRoleWithWebIdentity"},
       "web identity"},
      {"container", "[profile dev]\n", "",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "{url}/container/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer pod-token"}},
       "", "container", {"container:GET /container/creds"}, "container"},
      {"instance metadata", "", "",
       {{"AWS_EC2_METADATA_DISABLED", ""},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "{url}"},
        {"AWS_PROFILE", ""}},
       "", "instance",
       {"imds:PUT /latest/api/token",
        "imds:GET /latest/meta-data/iam/security-credentials/",
        "imds:GET /latest/meta-data/iam/security-credentials/"
        "tavrin-instance-role"},
       "EC2 instance metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    // Set for every case, though only the web identity and container cases present these tokens.
    // The values have to agree with the two files written next.
    Configure({{"web_identity_tokens", {{"jwt-1", "valid"}}},
               {"container_token", "Bearer pod-token"}});
    // The file ends in a newline, while the endpoint was told the token without one.
    Write("jwt", "jwt-1\n");
    Write("pod-token", "Bearer pod-token");
    // Both files are written even when the case leaves them empty, which wipes the previous case's
    // profiles.
    Write(".aws/config", c.config);
    Write(".aws/credentials", c.credentials);
    // A login left by an earlier SSO case could otherwise be found by this one. The directory is
    // made again because Write can't create it.
    std::filesystem::remove_all(home_->File(".aws/sso/cache"));
    std::filesystem::create_directories(home_->File(".aws/sso/cache"));
    if (!c.sso_cache_key.empty()) {
      // An hour is long enough that no refresh is due, so sso:GetRoleCredentials is the only SSO
      // call expected. Only the "corp" key takes the session form.
      SSOLogin(c.sso_cache_key, {{"expires_in", 3600}},
               c.sso_cache_key == "corp");
    }
    env_ = BaseEnv();
    for (const auto& [k, v] : c.env) {
      // Erasing makes the variable absent instead of empty. Dropping AWS_PROFILE lets the
      // environment's web identity or instance metadata be reached, and dropping
      // AWS_EC2_METADATA_DISABLED turns metadata on.
      if (v.empty()) {
        env_.erase(k);
      } else {
        // The endpoint's URL and the home path are known only at run time, so the table holds
        // placeholders for them.
        env_[k] = Fill(v);
      }
    }

    // Options() has to be called after env_ is complete, because it copies the map.
    absl::StatusOr<Credentials> creds = ResolveCredentials(Options());
    // A failure here ends the whole test, so the cases after it do not run.
    ASSERT_TRUE(creds.ok()) << creds.status();
    EXPECT_EQ(IssuedKind(creds->access_key_id), c.want_kind);
    EXPECT_THAT(creds->source, HasSubstr(c.want_source));
    EXPECT_THAT(IdentityCalls(), ElementsAreArray(c.want_calls));
    EXPECT_TRUE(UseOnEC2(*creds).ok());
    EXPECT_THAT(creds->DebugString(), Not(HasSubstr(creds->secret_access_key)));
    // Long-term keys have no session token, and since every string contains the empty string, the
    // check below would fail for them.
    if (!creds->session_token.empty()) {
      EXPECT_THAT(creds->DebugString(), Not(HasSubstr(creds->session_token)));
    }
  }
}

TEST_F(ChainTest, AssumeRoleSendsTheProfileSettingsSignedByItsSource) {
  const std::string role = "arn:aws:iam::123456789012:role/deploy";
  // Only the final role demands an external id. The -mid role is assumed without one.
  Configure({{"external_ids", {{role, "ext-7"}}}});
  Write(".aws/credentials", absl::StrCat("[base]\n", kTestKeys));
  Write(".aws/config",
        absl::StrCat("[profile mid]\nrole_arn = ", role,
                     "-mid\nsource_profile = base\n[profile dev]\nrole_arn = ",
                     role,
                     "\nsource_profile = mid\nrole_session_name = nightly\n"
                     "external_id = ext-7\nduration_seconds = 1800\n"));
  absl::StatusOr<Credentials> creds = ResolveCredentials(Options());
  ASSERT_TRUE(creds.ok()) << creds.status();

  std::vector<nlohmann::json> calls = Calls("AssumeRole");
  // Fatal, because the lines below index both calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["access_key"], tt::kTestAccessKey);
  EXPECT_EQ(calls[0]["params"]["RoleArn"], role + "-mid");
  // The mid profile sets no role_session_name, so a generated name with this prefix is expected.
  EXPECT_THAT(calls[0]["params"]["RoleSessionName"].get<std::string>(),
              HasSubstr("tavrin-"));
  // The second call is signed with the first role's credentials.
  EXPECT_EQ(IssuedKind(calls[1]["access_key"]), "assumed-role");
  // Compares the whole parameter object, so an extra or missing parameter fails too. The duration
  // is the string "1800" because it is recorded as sent in the request.
  EXPECT_EQ(calls[1]["params"],
            nlohmann::json({{"RoleArn", role},
                            {"RoleSessionName", "nightly"},
                            {"ExternalId", "ext-7"},
                            {"DurationSeconds", "1800"}}));

  // Without the external id the role's trust policy refuses.
  Write(".aws/config",
        absl::StrCat("[profile dev]\nrole_arn = ", role,
                     "\nsource_profile = base\n"));
  // The credentials file still holds the base keys, so the role is now assumed directly from them
  // and the missing external id is what gets it refused.
  absl::StatusOr<Credentials> refused = ResolveCredentials(Options());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(refused.status().message(),
              AllOf(HasSubstr("AccessDenied"), HasSubstr(role)));
}

// Every case has to fail with kFailedPrecondition and a message naming either the login command
// for this profile or the MFA device.
TEST_F(ChainTest, EndedLoginsAndMfaSayWhatToDo) {
  const std::string sso = absl::StrCat(
      "[profile dev]\nsso_session = corp\nsso_account_id = ", kAccount,
      "\nsso_role_name = Admin\n[sso-session corp]\nsso_start_url = ",
      kStartURL, "\nsso_region = us-west-2\n");
  struct Case {
    std::string name;
    std::string config;
    // Holds the settings posted to the endpoint, with times in seconds from now. An expires_in of
    // -60 is a token that ended a minute ago, and a registration_expires_in of -1 is a client
    // registration that has ended as well, so its refresh token is of no help.
    nlohmann::json login;  // null: no login cached
    bool revoke;           // the portal no longer knows the token
    std::vector<std::string> want;
  } cases[] = {
      {"never logged in", sso, nullptr, false,
       {"no SSO login found", "aws sso login --profile dev"}},
      {"expired login", sso, {{"expires_in", -60}}, false,
       {"expired at", "aws sso login --profile dev"}},
      {"revoked login", sso, {{"expires_in", 3600}}, true,
       {"no longer valid", "aws sso login --profile dev"}},
      {"expired login whose refresh fails", sso,
       {{"expires_in", -60}, {"refresh", true},
        {"registration_expires_in", -1}},
       false, {"expired at", "aws sso login --profile dev"}},
      {"MFA role",
       "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/x\n"
       "source_profile = base\nmfa_serial = arn:aws:iam::123456789012:mfa/me\n",
       nullptr, false, {"mfa_serial", "arn:aws:iam::123456789012:mfa/me"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ec2_->Reset().ok());
    Write(".aws/config", c.config);
    // The base keys are present in every case, so the MFA role can't fail merely for want of a
    // source.
    Write(".aws/credentials", absl::StrCat("[base]\n", kTestKeys));
    std::filesystem::remove_all(home_->File(".aws/sso/cache"));
    std::filesystem::create_directories(home_->File(".aws/sso/cache"));
    if (!c.login.is_null()) {
      nlohmann::json cached = SSOLogin("corp", c.login, true);
      if (c.revoke) {
        // The cached expiry is still an hour ahead, so the file looks usable. Only the portal's
        // refusal of a token it never issued can show that the login has ended.
        cached["accessToken"] = "aoa-revoked";
        Write(".aws/sso/cache/" + SHA1Name("corp"), cached.dump());
      }
    }
    absl::StatusOr<Credentials> creds = ResolveCredentials(Options());
    ASSERT_FALSE(creds.ok());
    EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
    for (const std::string& want : c.want) {
      EXPECT_THAT(creds.status().message(), HasSubstr(want));
    }
    // This matters for the MFA role, which has to be turned down before any request goes to STS.
    EXPECT_THAT(Calls("AssumeRole"), IsEmpty());
  }
}

TEST_F(ChainTest, SSOTokenIsRefreshedAndTheCacheWrittenBack) {
  Write(".aws/config",
        absl::StrCat("[profile dev]\nsso_session = corp\nsso_account_id = ",
                     kAccount, "\nsso_role_name = Admin\n[sso-session corp]\n",
                     "sso_start_url = ", kStartURL, "\nsso_region = us-west-2\n"));
  // Ten minutes left: inside the refresh window.
  nlohmann::json before =
      SSOLogin("corp", {{"expires_in", 600}, {"refresh", true}}, true);
  // A key the SDK cache format does not define, used to show that writing the refreshed token back
  // keeps fields it does not recognise.
  before["extraKey"] = "kept";
  const std::string path = home_->File(".aws/sso/cache/" + SHA1Name("corp"));
  // Puts the altered entry on disk, so `before` matches what the resolver will read.
  std::ofstream(path) << before.dump();

  absl::StatusOr<Credentials> creds = ResolveCredentials(Options());
  ASSERT_TRUE(creds.ok()) << creds.status();
  EXPECT_THAT(IdentityCalls(),
              ElementsAreArray({"sso-oidc:CreateToken",
                                "sso:GetRoleCredentials"}));
  std::ifstream in(path);
  nlohmann::json after = nlohmann::json::parse(in);
  // Both tokens change with the refresh, while the client registration checked below has to
  // survive it, since a later refresh needs the same registration.
  EXPECT_NE(after["accessToken"], before["accessToken"]);
  EXPECT_NE(after["refreshToken"], before["refreshToken"]);
  EXPECT_EQ(after["clientId"], before["clientId"]);
  EXPECT_EQ(after["clientSecret"], before["clientSecret"]);
  EXPECT_EQ(after["registrationExpiresAt"], before["registrationExpiresAt"]);
  EXPECT_EQ(after["extraKey"], "kept");
  EXPECT_EQ(after["startUrl"], kStartURL);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The test's own stream created the file with whatever mode
  // the umask allowed, so owner-only access has to come from the write-back.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With a refresh token the login lasts as long as its registration.
  ASSERT_TRUE(creds->renewable_until.has_value());
  // Far beyond the new token's one hour, so a limit taken from the access token would fail here.
  EXPECT_GT(*creds->renewable_until, absl::Now() + absl::Hours(24));

  // The new token lasts an hour: the next resolution does not refresh it.
  ASSERT_TRUE(ResolveCredentials(Options()).ok());
  // The endpoint is not reset in between, so the list still begins with the first resolution's two
  // calls. The second resolution adds only GetRoleCredentials.
  EXPECT_THAT(IdentityCalls(),
              ElementsAreArray({"sso-oidc:CreateToken", "sso:GetRoleCredentials",
                                "sso:GetRoleCredentials"}));

  // A legacy login cannot be refreshed; its end is the token's.
  Write(".aws/config",
        absl::StrCat("[profile dev]\nsso_start_url = ", kStartURL,
                     "\nsso_region = us-west-2\nsso_account_id = ", kAccount,
                     "\nsso_role_name = Admin\n"));
  SSOLogin(kStartURL, {{"expires_in", 3 * 3600}}, false);
  creds = ResolveCredentials(Options());
  ASSERT_TRUE(creds.ok()) << creds.status();
  ASSERT_TRUE(creds->renewable_until.has_value());
  // The token has three hours, and the extra minute is slack. A limit taken from a client
  // registration, as in the first half of the test, would be more than a day away and fail.
  EXPECT_LT(*creds->renewable_until, absl::Now() + absl::Hours(3) + absl::Minutes(1));
  EXPECT_THAT(creds->renew_hint, HasSubstr("aws sso login --profile dev"));
}

// EC2 answers RequestExpired once temporary credentials run out; the client
// then has the shared source fetch new ones and retries.
TEST_F(ChainTest, ExpiredCredentialsAreRenewedWhenEC2RefusesThem) {
  // Issued credentials last one second, so the first describe below has to reach the endpoint
  // within that time.
  Configure({{"credential_seconds", 1}});
  Write(".aws/credentials", absl::StrCat("[base]\n", kTestKeys));
  Write(".aws/config",
        "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/x\n"
        "source_profile = base\n");
  ResolveOptions options = Options();
  // A clock that stands still, so the source never sees the credentials
  // fall due and only EC2's answer can tell.
  const absl::Time frozen = absl::Now();
  options.clock = [frozen] { return frozen; };
  // Held by shared_ptr because the client options take a share in it. The client asks this object
  // for credentials instead of holding a fixed set.
  auto source = std::make_shared<CredentialSource>(options);
  EC2ClientOptions client_options = ClientOptions();
  client_options.credential_source = source;
  absl::StatusOr<std::unique_ptr<EC2Client>> client =
      EC2Client::Create(client_options);
  ASSERT_TRUE(client.ok()) << client.status();
  ASSERT_TRUE((*client)->DescribeInstancesByFilters({{"tag:a", {"b"}}}).ok());
  // Longer than the one-second lifetime, so the endpoint now counts the first credentials as
  // expired although the frozen clock has not moved.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));

  ASSERT_TRUE((*client)->DescribeInstancesByFilters({{"tag:a", {"b"}}}).ok());
  std::vector<nlohmann::json> describes = Calls("DescribeInstances");
  // One from the first listing and two from the second, which is refused once and then repeated
  // with new credentials.
  ASSERT_EQ(describes.size(), 3u);
  EXPECT_EQ(describes[1]["error_code"], "RequestExpired");
  EXPECT_EQ(describes[2]["status"], 200);
  EXPECT_NE(describes[2]["access_key"], describes[1]["access_key"]);
  // One for the first credentials and one for the renewal.
  EXPECT_EQ(Calls("AssumeRole").size(), 2u);
}

// One source for the whole back end: a credential_process runs once however
// many jobs and clean-ups ask.
TEST_F(ChainTest, TheBackEndResolvesOnceForAllItsClients) {
  const std::string counter = home_->File("runs");
  // Each run appends a line to the counter file and then prints long-term keys as JSON. Appending
  // is what makes a second run visible, as it would leave "run\nrun\n".
  Write("creds.sh",
        absl::StrCat("#!/bin/sh\necho run >> '", counter,
                     "'\necho '{\"Version\": 1, \"AccessKeyId\": "
                     "\"AKIDTAVRINTEST\", \"SecretAccessKey\": "
                     "\"tavrin-test-secret\"}'\n"));
  ::chmod(home_->File("creds.sh").c_str(), 0755);
  Write(".aws/config", absl::StrCat("[profile dev]\ncredential_process = ",
                                    home_->File("creds.sh"), "\n"));
  AWSNodeSettings settings;
  settings.region = ec2_->region();
  settings.home = home_->path();
  settings.key_name = "chain-test";
  settings.workstation_id = "ws-chain";
  settings.control_root = home_->path();
  // Carries the test's environment, so the back end reads the profile just written under the
  // temporary home.
  settings.resolve = Options();
  AWSBackend backend(settings);
  // Each job has its own id and client token, so the jobs are separate to the back end and share
  // only its credentials.
  for (int job = 0; job < 3; ++job) {
    // The context keeps a plain pointer to this object, so it has to live until Prepare returns.
    tt::RecordingEvents events;
    core::JobContext context;
    context.job_id = absl::StrCat("job-", job);
    context.client_token = absl::StrCat("token-", job);
    context.events = &events;
    absl::StatusOr<core::NodeSet> nodes = backend.Prepare(context);
    ASSERT_TRUE(nodes.ok()) << nodes.status();
  }
  // A listing outside any job, which has to use the credentials already resolved.
  ASSERT_TRUE(backend.ListOwnedNodes().ok());
  std::ifstream in(counter);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string runs((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // A script that never ran leaves no file and an empty string, so this catches zero runs as well
  // as repeated ones.
  EXPECT_EQ(runs, "run\n");
}

}  // namespace
}  // namespace tavrin::aws
