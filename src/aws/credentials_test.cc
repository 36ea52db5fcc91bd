// Credential chain and endpoint resolution against a fake environment and
// shared files written to a temporary HOME.
#include "src/aws/credentials.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::aws {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Marker values planted wherever a test needs a secret or token, so a leak into a message or
// description shows up as a plain substring match.
constexpr char kSecret[] = "SEEOWTdQcmmJDloBUGKB7LSGZVkRzCssJD";
constexpr char kToken[] = "TOKENFQoGZXIvYXdzEXAMPLE";

// Gives each test its own HOME directory and its own environment map. Tests change the files or
// env_ and then call Resolve() again; the resolver must pick up the new state on each call, so one
// test can walk through several setups.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-creds-XXXXXX";
    // mkdtemp creates the directory and writes its name over the X's in place, so the pattern has
    // to be a writable array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    fs::create_directories(home_ / ".aws");
    // Goes into the fake environment, not the process's own, so the default ~/.aws paths land in
    // the temporary directory and the developer's real files stay out of the tests.
    env_["HOME"] = home_.string();
    // The chain's last resort is off this machine.
    env_["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  // Removes scripts and shared files together, as they all live below home_.
  void TearDown() override { fs::remove_all(home_); }

  // Replaces the whole file if it exists. The mode is set with chmod after writing, so the umask
  // has no say in it and 0755 scripts really are executable.
  void Write(const fs::path& path, const std::string& text, int mode = 0644) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before chmod. Keeping it open would also matter for scripts: Linux
    // refuses to execute a file that is open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // Nothing is appended: each call drops the earlier sections. WriteCredentials("") leaves an
  // empty file in place, which tests use to take this file out of the chain.
  void WriteCredentials(const std::string& text) {
    Write(home_ / ".aws" / "credentials", text);
  }
  void WriteConfig(const std::string& text) {
    Write(home_ / ".aws" / "config", text);
  }
  // A credential_process script printing `stdout_text` and `stderr_text`
  // and exiting with `code`.
  std::string Script(const std::string& name, const std::string& stdout_text,
                     const std::string& stderr_text = "", int code = 0) {
    // The space in the directory name is deliberate: callers must quote the returned path in
    // credential_process, which exercises the splitting of the command line.
    fs::path path = home_ / "bin dir" / name;
    // The quoted 'EOF' keeps the shell from expanding anything in stdout_text. stderr_text sits
    // inside single quotes, so it must not contain one itself. Output is printed before the exit,
    // so a script with a nonzero code still delivers its full stdout. Arguments are ignored.
    Write(path,
          absl::StrCat("#!/bin/sh\ncat <<'EOF'\n", stdout_text, "\nEOF\n",
                       "echo '", stderr_text, "' >&2\nexit ", code, "\n"),
          0755);
    return path.string();
  }

  // The lookup captures this and reads env_ at call time, so changes to the map made after
  // Options() returns are still seen, and the options must not outlive the fixture. The clock
  // stays unset, so expiry is judged against the real time.
  ResolveOptions Options() {
    ResolveOptions options;
    options.env =
        [this](const std::string& name) -> std::optional<std::string> {
      // A variable set to "" is returned as an empty string, not as nullopt. Treating it as unset
      // is left to the resolver, and EnvironmentComesFirstAndDescriptionIsRedacted checks that it
      // does.
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return options;
  }
  // Runs selection and one Fetch, so a configured credential_process is really executed. Tests
  // that must stop before the fetch call SelectCredentialProvider directly.
  absl::StatusOr<Credentials> Resolve() {
    return ResolveCredentials(Options());
  }

  fs::path home_;
  // The complete environment the resolver sees. Assigning a new map also drops HOME and
  // AWS_EC2_METADATA_DISABLED from SetUp, so such tests have to list again what they need.
  std::map<std::string, std::string> env_;
};

// Builds the JSON a credential_process prints. `extra` is pasted in right before the closing
// brace, so it must be empty or start with a comma: Json("A", ", \"X\": 1") ends in the secret,
// then , "X": 1}.
std::string Json(absl::string_view id, absl::string_view extra = "") {
  return absl::StrCat(R"({"Version": 1, "AccessKeyId": ")", id,
                      R"(", "SecretAccessKey": ")", kSecret, "\"", extra, "}");
}

TEST_F(CredentialsTest, EnvironmentComesFirstAndDescriptionIsRedacted) {
  // The file holds a usable key pair too, so the first check proves precedence and the last one
  // has something to fall back to.
  WriteCredentials(
      absl::StrCat("[default]\naws_access_key_id = AKIDFILE\n"
                   "aws_secret_access_key = ",
                   kSecret, "\n"));
  env_["AWS_ACCESS_KEY_ID"] = "AKIDENVIRONMENT1234";
  env_["AWS_SECRET_ACCESS_KEY"] = kSecret;
  env_["AWS_SESSION_TOKEN"] = kToken;
  absl::StatusOr<Credentials> creds = Resolve();
  ASSERT_TRUE(creds.ok()) << creds.status();
  EXPECT_EQ(creds->access_key_id, "AKIDENVIRONMENT1234");
  EXPECT_EQ(creds->secret_access_key, kSecret);
  EXPECT_EQ(creds->session_token, kToken);
  // Four characters from each end of the ID survive: AKIDENVIRONMENT1234 becomes AKID…1234. The
  // token is mentioned but not shown.
  EXPECT_EQ(creds->DebugString(),
            "AKID…1234 from environment (with session token)");

  // Legacy token variable, and an empty variable counts as unset.
  env_.erase("AWS_SESSION_TOKEN");
  env_["AWS_SECURITY_TOKEN"] = "legacy";
  EXPECT_EQ(Resolve()->session_token, "legacy");
  // Both halves are blanked together, since one half without the other is an error and would not
  // fall through to the file.
  env_["AWS_ACCESS_KEY_ID"] = "";
  env_["AWS_SECRET_ACCESS_KEY"] = "";
  EXPECT_EQ(Resolve()->access_key_id, "AKIDFILE");
}

TEST_F(CredentialsTest, HalfSetEnvironmentIsAnError) {
  env_["AWS_ACCESS_KEY_ID"] = "AKIDONLY";
  absl::StatusOr<Credentials> creds = Resolve();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(), HasSubstr("AWS_SECRET_ACCESS_KEY"));
  env_.erase("AWS_ACCESS_KEY_ID");
  // Now the other way round, the secret without its ID. Here the resolver holds a secret while it
  // writes an error, so the message is checked for not repeating it.
  env_["AWS_SECRET_ACCESS_KEY"] = kSecret;
  creds = Resolve();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(), Not(HasSubstr(kSecret)));
}

TEST_F(CredentialsTest, ProfileSelectionAndFilePrecedence) {
  // Also covers the file syntax: both comment styles, a blank line, a key in mixed case and "="
  // with and without spaces around it.
  WriteCredentials(
      "# comment line\n"
      "[default]\n"
      "aws_access_key_id = AKIDCREDDEFAULT\n"
      "aws_secret_access_key = s1\n"
      "\n"
      "[work]\n"
      "; another comment\n"
      "AWS_Access_Key_ID=AKIDCREDWORK\n"
      "aws_secret_access_key=s2\n"
      "aws_session_token = t2\n");
  // [profile work] repeats a name from the credentials file with another ID, so the ID that comes
  // back tells which file was read.
  WriteConfig(
      "[default]\n"
      "region = us-east-1\n"
      "[profile work]\n"
      "aws_access_key_id = AKIDCONFIGWORK\n"
      "aws_secret_access_key = s3\n"
      "[profile cfgonly]\n"
      "aws_access_key_id = AKIDCONFIGONLY\n"
      "aws_secret_access_key = s4\n"
      "[bare]\n"
      "aws_access_key_id = AKIDNOTAPROFILE\n"
      "aws_secret_access_key = s5\n");

  // `vars` is laid over an environment without profile variables. The last row sets both of them:
  // AWS_PROFILE=work beats AWS_DEFAULT_PROFILE=cfgonly, giving AKIDCREDWORK.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want_id;
  } cases[] = {
      {{}, "AKIDCREDDEFAULT"},
      {{{"AWS_PROFILE", "work"}}, "AKIDCREDWORK"},  // credentials file wins
      {{{"AWS_PROFILE", "cfgonly"}}, "AKIDCONFIGONLY"},
      {{{"AWS_DEFAULT_PROFILE", "cfgonly"}}, "AKIDCONFIGONLY"},
      {{{"AWS_PROFILE", "work"}, {"AWS_DEFAULT_PROFILE", "cfgonly"}},
       "AKIDCREDWORK"},
  };
  for (const Case& c : cases) {
    // env_ lives across iterations, so both variables are cleared first; otherwise a profile
    // chosen by an earlier row would decide a later one.
    env_.erase("AWS_PROFILE");
    env_.erase("AWS_DEFAULT_PROFILE");
    for (const auto& [k, v] : c.vars) env_[k] = v;
    absl::StatusOr<Credentials> creds = Resolve();
    ASSERT_TRUE(creds.ok()) << creds.status();
    EXPECT_EQ(creds->access_key_id, c.want_id);
  }
  env_.erase("AWS_DEFAULT_PROFILE");
  env_["AWS_PROFILE"] = "work";
  // The token has to come from the same section as the keys: t2 belongs to [work] in the
  // credentials file.
  EXPECT_EQ(Resolve()->session_token, "t2");

  // In the config file a section without the "profile " prefix is not a
  // profile (only [default] is).
  env_["AWS_PROFILE"] = "bare";
  absl::StatusOr<Credentials> bare = Resolve();
  EXPECT_EQ(bare.status().code(), absl::StatusCode::kFailedPrecondition);
  // The message must name the profile, the variable that chose it and both files searched, so the
  // user can tell a typo from a wrong path.
  EXPECT_THAT(bare.status().message(),
              AllOf(HasSubstr("\"bare\""), HasSubstr("AWS_PROFILE"),
                    HasSubstr((home_ / ".aws" / "credentials").string()),
                    HasSubstr((home_ / ".aws" / "config").string())));
}

TEST_F(CredentialsTest, FileLocationsFromEnvironment) {
  Write(home_ / "elsewhere" / "creds",
        "[default]\naws_access_key_id = AKIDELSEWHERE\naws_secret_access_key = "
        "s\n");
  Write(home_ / "elsewhere" / "conf",
        "[profile p]\naws_access_key_id = AKIDCONFP\naws_secret_access_key = "
        "s\n");
  // A decoy at the default path: if the override were ignored, the result would be
  // AKIDDEFAULTPATH.
  WriteCredentials(
      "[default]\naws_access_key_id = AKIDDEFAULTPATH\naws_secret_access_key = "
      "s\n");
  // No shell is involved here, so the resolver itself has to expand "~", using HOME from the fake
  // environment.
  env_["AWS_SHARED_CREDENTIALS_FILE"] = "~/elsewhere/creds";
  EXPECT_EQ(Resolve()->access_key_id, "AKIDELSEWHERE");
  env_["AWS_CONFIG_FILE"] = (home_ / "elsewhere" / "conf").string();
  // Profile p exists in the relocated config file alone, so finding AKIDCONFP proves that
  // AWS_CONFIG_FILE was followed.
  env_["AWS_PROFILE"] = "p";
  EXPECT_EQ(Resolve()->access_key_id, "AKIDCONFP");
}

TEST_F(CredentialsTest, NothingFoundSaysWhatToSet) {
  absl::StatusOr<Credentials> creds = Resolve();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(),
              AllOf(HasSubstr("aws configure"), HasSubstr("AWS_PROFILE"),
                    HasSubstr("AWS_ACCESS_KEY_ID")));
  // Same without HOME at all.
  env_ = {{"AWS_EC2_METADATA_DISABLED", "true"}};
  // Without HOME there is no directory to derive the default file paths from; that must end in the
  // ordinary error too.
  EXPECT_EQ(Resolve().status().code(), absl::StatusCode::kFailedPrecondition);

  // With the instance metadata service as the last resort, nothing
  // answering there ends in the same advice, quickly.
  env_ = {{"HOME", home_.string()},
          {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}};
  // The new map no longer disables the metadata service, so selection succeeds and it is Fetch
  // that fails. Port 1 on loopback normally has no listener, so the connection is refused at once
  // instead of running into a timeout.
  creds = Resolve();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(),
              AllOf(HasSubstr("no AWS credentials found"),
                    HasSubstr("instance metadata"),
                    HasSubstr("AWS_ACCESS_KEY_ID")));
}

// Settings that cannot work are refused before anything is called, with a
// message naming the setting to fix.
TEST_F(CredentialsTest, InconsistentProfilesAreRefusedUpFront) {
  // A sound source profile for the rows below, so that the setting under test is the one thing
  // wrong with them.
  WriteCredentials("[base]\naws_access_key_id = AKIDBASE\n"
                   "aws_secret_access_key = s\n");
  // The profile resolved is p in every row, and all strings in `want` must appear in the message.
  // Checks have to follow source_profile: in the loop row p takes its source from q and q from p,
  // reported as "p -> q -> p", and in "mfa in the source's role" p itself is fine while q carries
  // the mfa_serial.
  struct Case {
    std::string name;
    std::string config;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;  // substrings of the message
  } cases[] = {
      {"loop",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = q\n"
       "[profile q]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = p\n",
       {},
       {"loop", "p -> q -> p"}},
      {"missing source",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = nope\n",
       {},
       {"source_profile \"nope\"", "does not exist"}},
      {"source without credentials",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = e\n"
       "[profile e]\nregion = us-east-1\n",
       {},
       {"\"e\"", "has no credentials"}},
      {"both sources",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = base\n"
       "credential_source = Environment\n",
       {},
       {"both source_profile and credential_source"}},
      {"no source", "[profile p]\nrole_arn = arn:aws:iam::1:role/a\n", {},
       {"neither source_profile nor credential_source"}},
      {"mfa",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = base\n"
       "mfa_serial = arn:aws:iam::1:mfa/me\n",
       {},
       {"mfa_serial", "arn:aws:iam::1:mfa/me", "cannot ask"}},
      {"mfa in the source's role",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = q\n"
       "[profile q]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = base\n"
       "mfa_serial = 123456\n",
       {},
       {"profile \"q\"", "mfa_serial"}},
      {"bad duration",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = base\n"
       "duration_seconds = 1h\n",
       {},
       {"duration_seconds", "\"1h\""}},
      {"unknown credential_source",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\n"
       "credential_source = Laptop\n",
       {},
       {"Laptop", "Environment, Ec2InstanceMetadata or EcsContainer"}},
      {"credential_source without its variables",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\n"
       "credential_source = EcsContainer\n",
       {},
       {"EcsContainer", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}},
      {"metadata switched off",
       "[profile p]\nrole_arn = arn:aws:iam::1:role/a\n"
       "credential_source = Ec2InstanceMetadata\n",
       {},
       {"AWS_EC2_METADATA_DISABLED"}},
      {"missing sso-session",
       "[profile p]\nsso_session = corp\nsso_account_id = 1\n"
       "sso_role_name = Admin\n",
       {},
       {"[sso-session corp]"}},
      {"partial sso",
       "[profile p]\nsso_account_id = 123456789012\nsso_role_name = Admin\n"
       "sso_region = us-east-1\n",
       {},
       {"sso_start_url", "aws configure sso --profile p"}},
      {"sso-session disagrees",
       "[profile p]\nsso_session = corp\nsso_account_id = 1\n"
       "sso_role_name = Admin\nsso_region = eu-west-1\n"
       "[sso-session corp]\nsso_start_url = https://x.awsapps.com/start\n"
       "sso_region = us-east-1\n",
       {},
       {"disagree", "sso_region"}},
      {"web identity without role",
       "[profile p]\nweb_identity_token_file = /tmp/token\n",
       {},
       {"role_arn", "AWS_ROLE_ARN"}},
      {"container host not allowed", "[profile p]\n",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "loopback"}},
      {"relative container URI", "[profile p]\n",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "creds"}},
       {"must start with '/'"}},
  };
  for (const Case& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells which one it was.
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    // Rebuilt from scratch for each row, so a container URI set by one row cannot leak into the
    // next.
    env_ = {{"HOME", home_.string()},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_PROFILE", "p"}};
    for (const auto& [k, v] : c.env) env_[k] = v;
    // Selection without Fetch: these errors must come from reading files and environment alone,
    // before STS, SSO or a container endpoint is contacted.
    absl::StatusOr<std::unique_ptr<CredentialProvider>> provider =
        SelectCredentialProvider(Options());
    ASSERT_FALSE(provider.ok());
    EXPECT_EQ(provider.status().code(), absl::StatusCode::kFailedPrecondition)
        << provider.status();
    for (const std::string& want : c.want) {
      EXPECT_THAT(provider.status().message(), HasSubstr(want));
    }
  }

  // A profile may take its role's source keys from its own section.
  WriteConfig("");
  // Naming itself as source_profile is not a loop when the section holds static keys: they end the
  // walk. Compare the "loop" row, where neither profile has keys.
  WriteCredentials("[p]\naws_access_key_id = AKIDSELF\n"
                   "aws_secret_access_key = s\n"
                   "role_arn = arn:aws:iam::1:role/a\nsource_profile = p\n");
  // Also drops the container URI left over from the last row.
  env_ = {{"HOME", home_.string()},
          {"AWS_EC2_METADATA_DISABLED", "true"},
          {"AWS_PROFILE", "p"}};
  // Stops at selection, because fetching would call STS.
  EXPECT_TRUE(SelectCredentialProvider(Options()).ok());
}

TEST_F(CredentialsTest, IncompleteOrUnsupportedProfiles) {
  // An ID without its secret is reported by the name of the missing setting.
  WriteCredentials("[default]\naws_access_key_id = AKIDHALF\n");
  absl::StatusOr<Credentials> creds = Resolve();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(), HasSubstr("aws_secret_access_key"));

  // Clears the half-filled section first, so its error cannot hide the one expected from the
  // config file.
  WriteCredentials("");
  WriteConfig("[default]\nlogin_session = arn:aws:iam::1:user/x\n");
  creds = Resolve();
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(),
              AllOf(HasSubstr("login_session"), HasSubstr("not supported")));
}

TEST_F(CredentialsTest, CredentialProcess) {
  // The expiration lies far in the future because the real clock is used and an expired answer is
  // refused, as CredentialProcessFailures shows.
  std::string ok =
      Script("ok.sh",
             Json("AKIDPROCESS0001",
                  absl::StrCat(R"(, "SessionToken": ")", kToken,
                               R"(", "Expiration": "2999-01-01T00:00:00Z")")));
  // The path holds a space, so the command line must be split shell-style.
  WriteConfig(
      absl::StrCat("[profile ci]\ncredential_process = \"", ok, "\" --json\n"));
  env_["AWS_PROFILE"] = "ci";
  absl::StatusOr<Credentials> creds = Resolve();
  ASSERT_TRUE(creds.ok()) << creds.status();
  EXPECT_EQ(creds->access_key_id, "AKIDPROCESS0001");
  EXPECT_EQ(creds->secret_access_key, kSecret);
  EXPECT_EQ(creds->session_token, kToken);
  ASSERT_TRUE(creds->expiration.has_value());
  // The trailing Z in the script's timestamp means UTC, so the expected time is built in UTC and
  // does not depend on the machine's time zone.
  EXPECT_EQ(*creds->expiration,
            absl::FromCivil(absl::CivilSecond(2999, 1, 1, 0, 0, 0),
                            absl::UTCTimeZone()));
  EXPECT_THAT(creds->DebugString(),
              AllOf(HasSubstr("credential_process"), Not(HasSubstr(kSecret)),
                    Not(HasSubstr(kToken))));

  // As in botocore: credential_process comes before static keys in the
  // config file, but after those in the credentials file.
  WriteConfig(absl::StrCat("[profile ci]\ncredential_process = '", ok,
                           "'\naws_access_key_id = AKIDSTATIC\n"
                           "aws_secret_access_key = s\n"));
  EXPECT_EQ(Resolve()->access_key_id, "AKIDPROCESS0001");
  WriteCredentials("[ci]\naws_access_key_id = AKIDCREDFILE\n"
                   "aws_secret_access_key = s\n");
  // The config file still holds both the process and AKIDSTATIC; adding keys to the credentials
  // file is enough to change the winner.
  EXPECT_EQ(Resolve()->access_key_id, "AKIDCREDFILE");
  WriteCredentials("");

  // credential_process may also sit in the credentials file.
  WriteConfig("");
  // Profile ci now exists in the credentials file alone, which must be enough for AWS_PROFILE to
  // find it.
  WriteCredentials(absl::StrCat("[ci]\ncredential_process = '", ok, "'\n"));
  EXPECT_EQ(Resolve()->access_key_id, "AKIDPROCESS0001");
}

TEST_F(CredentialsTest, CredentialProcessFailures) {
  env_["AWS_PROFILE"] = "ci";
  // The first four fields describe the script, `want` the message. "fails" prints valid JSON but
  // exits with 3, so the exit status has to win over the output, and its stderr must reach the
  // user. "notjson" lacks the closing brace yet contains the secret, to catch parse errors that
  // quote their input.
  struct Case {
    std::string name;
    std::string stdout_text;
    std::string stderr_text;
    int code;
    std::string want;  // expected in the message
  } cases[] = {
      {"fails", Json("AKIDX"), "token expired, run sso login", 3,
       "token expired, run sso login"},
      {"notjson", absl::StrCat("{\"SecretAccessKey\": \"", kSecret, "\""), "",
       0, "JSON"},
      {"version",
       absl::StrCat(
           R"({"Version": 2, "AccessKeyId": "A", "SecretAccessKey": ")",
           kSecret, "\"}"),
       "", 0, "Version"},
      {"nokeys", R"({"Version": 1, "AccessKeyId": "A"})", "", 0,
       "SecretAccessKey"},
      {"expired", Json("AKIDOLD", R"(, "Expiration": "2001-01-01T00:00:00Z")"),
       "", 0, "expired"},
      {"badtime", Json("AKIDOLD", R"(, "Expiration": "tomorrow")"), "", 0,
       "Expiration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script =
        Script(c.name + ".sh", c.stdout_text, c.stderr_text, c.code);
    WriteConfig(
        absl::StrCat("[profile ci]\ncredential_process = '", script, "'\n"));
    absl::StatusOr<Credentials> creds = Resolve();
    EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
    // Besides the reason, the message names the profile and leaves out the secret, even where the
    // process printed it.
    EXPECT_THAT(
        creds.status().message(),
        AllOf(HasSubstr(c.want), HasSubstr("\"ci\""), Not(HasSubstr(kSecret))));
  }

  // A command that parses but cannot be started is FAILED_PRECONDITION, while the unterminated
  // quote below is INVALID_ARGUMENT, as the line cannot even be split.
  WriteConfig("[profile ci]\ncredential_process = /no/such/program\n");
  EXPECT_EQ(Resolve().status().code(), absl::StatusCode::kFailedPrecondition);
  WriteConfig("[profile ci]\ncredential_process = 'unterminated\n");
  EXPECT_EQ(Resolve().status().code(), absl::StatusCode::kInvalidArgument);

  // A process that never finishes is stopped.
  std::string slow = (home_ / "slow.sh").string();
  // Written directly because Script() has no way to add a sleep. This path has no space, so it
  // needs no quotes in the config line.
  Write(slow, "#!/bin/sh\nsleep 30\n", 0755);
  WriteConfig(absl::StrCat("[profile ci]\ncredential_process = ", slow, "\n"));
  ResolveOptions options = Options();
  // 200 ms against a sleep of 30 s: the timeout is reached long before the script could end by
  // itself.
  options.credential_process_timeout = std::chrono::milliseconds(200);
  absl::StatusOr<Credentials> creds = ResolveCredentials(options);
  EXPECT_EQ(creds.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(creds.status().message(), HasSubstr("did not finish"));
}

TEST_F(CredentialsTest, Endpoint) {
  // Each URL has its own port or profile, so a wrong choice is visible. svc must give 5000, from
  // the ec2 entry of its services section, and neither its general 4566 nor the 9000 meant for s3.
  WriteConfig(
      "[profile svc]\n"
      "services = local\n"
      "endpoint_url = http://127.0.0.1:4566\n"
      "[services local]\n"
      "ec2 =\n"
      "  endpoint_url = http://127.0.0.1:5000\n"
      "s3 =\n"
      "  endpoint_url = http://127.0.0.1:9000\n"
      "[profile plain]\n"
      "endpoint_url = http://127.0.0.1:4566\n"
      "[profile ignoring]\n"
      "endpoint_url = http://127.0.0.1:4566\n"
      "ignore_configured_endpoint_urls = true\n");
  // Rows go from the default URL to stacked overrides. For svc with AWS_ENDPOINT_URL set, the
  // variable's :1/ beats the profile's 5000. The last two rows turn configured URLs off, through
  // the profile and through a variable whose "TRUE" is upper case. Trailing slashes come back as
  // written.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string region;
    std::string want;
  } cases[] = {
      {{}, "us-west-2", "https://ec2.us-west-2.amazonaws.com"},
      {{}, "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}},
       "us-west-2",
       "http://127.0.0.1:1/"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"},
        {"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:2/"}},
       "us-west-2",
       "http://127.0.0.1:2/"},
      {{{"AWS_PROFILE", "svc"}}, "us-west-2", "http://127.0.0.1:5000"},
      {{{"AWS_PROFILE", "plain"}}, "us-west-2", "http://127.0.0.1:4566"},
      {{{"AWS_PROFILE", "svc"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}},
       "us-west-2",
       "http://127.0.0.1:1/"},
      {{{"AWS_PROFILE", "ignoring"}},
       "eu-west-1",
       "https://ec2.eu-west-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:2/"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
       "us-west-2",
       "https://ec2.us-west-2.amazonaws.com"},
  };
  for (const Case& c : cases) {
    // HOME is enough here: no credentials are fetched, so the metadata service need not be
    // disabled.
    env_ = {{"HOME", home_.string()}};
    for (const auto& [k, v] : c.vars) env_[k] = v;
    absl::StatusOr<std::string> endpoint =
        ResolveEC2Endpoint(c.region, Options());
    ASSERT_TRUE(endpoint.ok()) << endpoint.status();
    EXPECT_EQ(*endpoint, c.want);
  }

  env_ = {{"HOME", home_.string()}};
  // The region becomes part of the host name, so a dot or slash in it could point the URL at
  // another host. Empty, upper-case and spaced names are refused as well.
  for (const char* region : {"", "us-west-2.evil.com/", "US-WEST-2", "a b"}) {
    EXPECT_EQ(ResolveEC2Endpoint(region, Options()).status().code(),
              absl::StatusCode::kInvalidArgument)
        << region;
  }
  env_["AWS_ENDPOINT_URL_EC2"] = "ftp://127.0.0.1/";
  absl::StatusOr<std::string> bad = ResolveEC2Endpoint("us-west-2", Options());
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  // Several settings can supply the URL, so the message has to say which one is malformed.
  EXPECT_THAT(bad.status().message(), HasSubstr("AWS_ENDPOINT_URL_EC2"));
  env_.erase("AWS_ENDPOINT_URL_EC2");
  // The bad URL is gone by now, so this error is about the missing profile, and its code differs
  // from that of a malformed URL.
  env_["AWS_PROFILE"] = "nope";
  EXPECT_EQ(ResolveEC2Endpoint("us-west-2", Options()).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST_F(CredentialsTest, SettingsTogether) {
  // Keys and endpoint both come from variables, with no shared files written at all.
  env_["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  env_["AWS_SECRET_ACCESS_KEY"] = kSecret;
  env_["AWS_ENDPOINT_URL"] = "http://127.0.0.1:7/";
  absl::StatusOr<AWSSettings> settings =
      ResolveAWSSettings("us-west-2", Options());
  ASSERT_TRUE(settings.ok()) << settings.status();
  EXPECT_EQ(settings->region, "us-west-2");
  EXPECT_EQ(settings->endpoint, "http://127.0.0.1:7/");
  EXPECT_EQ(settings->credentials.access_key_id, "AKIDENV");
  // With no profile variable set the name is "default", and unlike a profile named by AWS_PROFILE
  // it need not exist in any file.
  EXPECT_EQ(settings->profile, "default");
}
}  // namespace
}  // namespace tavrin::aws
