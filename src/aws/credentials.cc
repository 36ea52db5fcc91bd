// The credential chain. Selection reads only the environment and the shared
// files and decides which single source applies, as botocore does: the first
// configured source wins, and a configured source that then fails is an
// error rather than a reason to try the next one. Nothing secret is ever put
// into a status message: a failing credential_process is reported with its
// stderr only, never its stdout.
#include "src/aws/credentials.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/endpoints.h"
#include "src/aws/credential_fetch.h"
#include "src/aws/credential_source.h"
#include "src/aws/imds.h"
#include "src/aws/sso.h"
#include "src/aws/sts.h"
#include "src/util/shell.h"
#include "src/util/subprocess.h"

namespace tavrin::aws {
namespace {

// Turns the environment and the shared AWS files into one CredentialProvider, or resolves
// credentials and endpoints on the spot. SelectCredentialProvider takes a complete pair of
// environment keys at once and otherwise loads the files and hands over to Selector, which tries
// the profile, then the container endpoint, then instance metadata. Selector's helpers share one
// convention: an error stops the search, a null provider means "not configured here, go on", and a
// non-null provider is the answer. Choosing builds providers without calling Fetch, so a
// well-configured source can still fail later. A role profile recurses into its source, giving a
// chain of providers that share one clock.
constexpr char kWhatToSet[] =
    "run `aws configure` or `aws configure sso`, set AWS_PROFILE, or set "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";

// Fixed credentials (environment or a shared file). Keys with an expiry
// cannot be renewed by us: once they lapse the user must supply new ones.
class StaticProvider : public CredentialProvider {
 public:
  StaticProvider(Credentials creds, std::function<absl::Time()> clock)
      : creds_(std::move(creds)), clock_(std::move(clock)) {}

  absl::StatusOr<Credentials> Fetch() override {
    // The comparison is inclusive: keys whose expiry equals the current time are already refused.
    // StaticKeys sets no expiration, so this branch concerns environment keys, which also carry
    // the renew_hint that ends the message.
    if (creds_.expiration.has_value() && *creds_.expiration <= clock_()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "the AWS credentials from ", creds_.source, " expired at ",
          FormatAWSTime(*creds_.expiration), "; ", creds_.renew_hint));
    }
    return creds_;
  }
  std::string Describe() const override { return creds_.source; }

 private:
  const Credentials creds_;
  const std::function<absl::Time()> clock_;
};

// Runs the command (split like the AWS CLI does, never through a shell) and
// returns what it printed. FAILED_PRECONDITION, led by `what`, when it cannot
// run, runs out of time or fails (with the tail of its stderr).
absl::StatusOr<std::string> RunForOutput(const std::string& command,
                                         const std::string& what,
                                         std::chrono::milliseconds timeout) {
  // A command that cannot be split, or that splits into nothing, is INVALID_ARGUMENT, because the
  // setting itself is wrong. Failures of the run further down are FAILED_PRECONDITION.
  absl::StatusOr<std::vector<std::string>> argv = SplitLikeShlex(command);
  if (!argv.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(what, ": ", argv.status().message()));
  }
  if (argv->empty()) {
    return absl::InvalidArgumentError(absl::StrCat(what, " is empty"));
  }
  SubprocessOptions run;
  run.argv = *argv;
  run.stdout_mode = StreamMode::kCapture;
  run.stderr_mode = StreamMode::kCapture;
  // The limit is 1,048,576 bytes, which bounds the memory a runaway command can make the daemon
  // hold.
  run.max_captured_bytes = 1 << 20;
  run.timeout = timeout;
  absl::StatusOr<SubprocessResult> result = RunSubprocess(run);
  if (!result.ok()) {
    return absl::FailedPreconditionError(
        absl::StrCat(what, ": ", result.status().message()));
  }
  // Tested before the exit status so that a command that ran out of time is reported as such, not
  // as a failed one. Dividing by 1000.0 keeps fractions: a timeout of 1500 ms reads "1.5 s".
  if (result->timed_out) {
    return absl::FailedPreconditionError(absl::StrCat(
        what, " did not finish within ", timeout.count() / 1000.0, " s"));
  }
  if (!result->status.ok()) {
    std::string err(absl::StripAsciiWhitespace(result->stderr_data));
    // The end of stderr is kept because the final error usually stands there. With 2500 bytes of
    // output the first 500 are dropped and an ellipsis marks the cut.
    if (err.size() > 2000)
      err = absl::StrCat("…", err.substr(err.size() - 2000));
    return absl::FailedPreconditionError(
        absl::StrCat(what, " failed (", result->status.ToString(), ")",
                     err.empty() ? "" : ": ", err));
  }
  return std::move(result->stdout_data);
}

// The credentials in the process's output: a JSON object with "Version": 1.
absl::StatusOr<Credentials> ParseProcessCredentials(const std::string& output,
                                                    const std::string& what,
                                                    absl::Time now) {
  // Parse errors are reported by position only: the output holds secrets.
  nlohmann::json doc = nlohmann::json::parse(output, nullptr,
                                             /*allow_exceptions=*/false);
  // Unparsable output gives a discarded value rather than an exception, and that is not an object.
  // It skips the version check and goes on to CredentialsFromJSON, as does valid JSON of another
  // type, so the version message is kept for real objects.
  if (doc.is_object()) {
    auto version = doc.find("Version");
    // The type is tested before the value is read, since get() on a non-number would throw. The
    // string "1" and the float 1.0 are both refused; the integer 1 passes.
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<long long>() != 1) {
      return absl::FailedPreconditionError(
          absl::StrCat(what, " printed JSON without \"Version\": 1"));
    }
  }
  // A process may print long-lived keys, so a missing expiration is accepted here. On success the
  // source is set to `what`, the same text that Describe and the error messages use for this
  // profile.
  absl::StatusOr<Credentials> creds = CredentialsFromJSON(
      doc, what, "SessionToken", /*expiration_required=*/false, now);
  if (creds.ok()) creds->source = what;
  return creds;
}

absl::StatusOr<Credentials> RunCredentialProcess(
    const std::string& command, const std::string& profile,
    std::chrono::milliseconds timeout, absl::Time now) {
  const std::string what =
      absl::StrCat("credential_process of profile \"", profile, "\"");
  // The command's failure is returned unchanged, since RunForOutput has already put `what` in
  // front of it.
  absl::StatusOr<std::string> output = RunForOutput(command, what, timeout);
  if (!output.ok()) return output.status();
  return ParseProcessCredentials(*output, what, now);
}

// A profile's credential_process, run anew on every fetch (it is expected
// to cache and renew on its own).
class ProcessProvider : public CredentialProvider {
 public:
  ProcessProvider(std::string command, std::string profile,
                  std::chrono::milliseconds timeout,
                  std::function<absl::Time()> clock)
      : command_(std::move(command)),
        profile_(std::move(profile)),
        timeout_(timeout),
        clock_(std::move(clock)) {}

  absl::StatusOr<Credentials> Fetch() override {
    // The clock is read as an argument, before the command starts. `now` is therefore the time at
    // the start of the run, even if the command takes many seconds.
    return RunCredentialProcess(command_, profile_, timeout_, clock_());
  }
  std::string Describe() const override {
    return absl::StrCat("credential_process of profile \"", profile_, "\"");
  }

 private:
  const std::string command_;
  const std::string profile_;
  const std::chrono::milliseconds timeout_;
  const std::function<absl::Time()> clock_;
};

// The instance metadata service as the chain's last resort. Off EC2 nothing
// answers (or a proxy refuses), and the user needs to hear what to
// configure, so any failure becomes "no credentials found", with the
// service's own answer kept as a detail.
class LastResortProvider : public CredentialProvider {
 public:
  LastResortProvider(std::unique_ptr<CredentialProvider> imds,
                     std::string looked_at)
      : imds_(std::move(imds)), looked_at_(std::move(looked_at)) {}

  absl::StatusOr<Credentials> Fetch() override {
    // Success passes through untouched. On failure just the message of the inner error survives:
    // its status code is replaced, so for instance an UNAVAILABLE from the metadata service also
    // reaches the caller as FAILED_PRECONDITION.
    absl::StatusOr<Credentials> creds = imds_->Fetch();
    if (creds.ok()) return creds;
    return absl::FailedPreconditionError(absl::StrCat(
        "no AWS credentials found (looked at ", looked_at_,
        ", and asked the EC2 instance metadata service: ",
        creds.status().message(), "): ", kWhatToSet));
  }
  std::string Describe() const override { return imds_->Describe(); }

 private:
  const std::unique_ptr<CredentialProvider> imds_;
  const std::string looked_at_;
};

// Has three outcomes. With neither key set the optional is empty and the caller may look
// elsewhere; with both set it holds credentials; with one alone it is an error, because going on
// to a profile would hide a half-finished setup and might use a different account.
absl::StatusOr<std::optional<Credentials>> EnvironmentCredentials(
    const EnvLookup& env) {
  std::optional<std::string> id = NonEmptyEnv(env, "AWS_ACCESS_KEY_ID");
  std::optional<std::string> secret = NonEmptyEnv(env, "AWS_SECRET_ACCESS_KEY");
  if (!id.has_value() && !secret.has_value())
    return std::optional<Credentials>();
  if (!id.has_value() || !secret.has_value()) {
    return absl::FailedPreconditionError(
        id.has_value()
            ? "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not; set "
              "both, or neither to use a profile"
            : "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not; set "
              "both, or neither to use a profile");
  }
  Credentials creds;
  creds.access_key_id = *id;
  creds.secret_access_key = *secret;
  // AWS_SECURITY_TOKEN is the older name and counts only when AWS_SESSION_TOKEN is unset or empty.
  // With neither, the session token stays empty, as for long-lived keys.
  std::optional<std::string> token = NonEmptyEnv(env, "AWS_SESSION_TOKEN");
  if (!token.has_value()) token = NonEmptyEnv(env, "AWS_SECURITY_TOKEN");
  creds.session_token = token.value_or("");
  creds.source = "environment";
  creds.renew_hint =
      "set fresh AWS_* keys in tavrin-daemon's environment and restart it";
  if (std::optional<std::string> expiration =
          NonEmptyEnv(env, "AWS_CREDENTIAL_EXPIRATION")) {
    absl::Time when;
    if (ParseAWSTime(*expiration, &when)) {
      // Both times are the same because fixed keys cannot be renewed: the moment they expire is
      // also the end of what this source can supply. StaticProvider reads `expiration`, while
      // `renewable_until` is for callers who ask how long renewal will work.
      creds.expiration = when;
      creds.renewable_until = when;
    }
  }
  return std::optional<Credentials>(std::move(creds));
}

// Reads a key pair from one section of one file. A null section (the profile is absent from that
// file) and a section without either key both give an empty optional, so ProfileProviders goes on;
// half a pair is an error naming the file. `path` serves messages and the source text and is not
// opened here. The result has no expiration, so StaticProvider returns it on each fetch without
// consulting the clock.
absl::StatusOr<std::optional<Credentials>> StaticKeys(
    const ConfigSection* section, const std::string& path,
    const std::string& profile) {
  if (section == nullptr) return std::optional<Credentials>();
  const std::string* id = section->Get("aws_access_key_id");
  const std::string* secret = section->Get("aws_secret_access_key");
  if (id == nullptr && secret == nullptr) return std::optional<Credentials>();
  if (id == nullptr || secret == nullptr) {
    return absl::FailedPreconditionError(absl::StrCat(
        "profile \"", profile, "\" in ", path, " has ",
        id == nullptr ? "aws_secret_access_key but no aws_access_key_id"
                      : "aws_access_key_id but no aws_secret_access_key"));
  }
  Credentials creds;
  creds.access_key_id = *id;
  creds.secret_access_key = *secret;
  const std::string* token = section->Get("aws_session_token");
  // The older name for the token is a fallback, used when aws_session_token is absent.
  if (token == nullptr) token = section->Get("aws_security_token");
  if (token != nullptr) creds.session_token = *token;
  creds.source = absl::StrCat("profile \"", profile, "\" in ", path);
  return std::optional<Credentials>(std::move(creds));
}

// One key of the pair is enough. SourceProfile then sends a half-configured profile to
// ProfileProviders, where StaticKeys can name the missing key, instead of treating it as a profile
// without keys.
bool HasStaticKeys(const ConfigSection& profile) {
  return profile.Get("aws_access_key_id") != nullptr ||
         profile.Get("aws_secret_access_key") != nullptr;
}

// role_arn makes a profile an assumed role, unless it is the role of a web
// identity.
bool HasRoleConfig(const ConfigSection& profile) {
  // Looks at the profile alone, not at the environment. A profile with role_arn but no
  // web_identity_token_file of its own is thus an assumed role even when
  // AWS_WEB_IDENTITY_TOKEN_FILE is set.
  return profile.Get("role_arn") != nullptr &&
         profile.Get("web_identity_token_file") == nullptr;
}

using ProviderOr = absl::StatusOr<std::unique_ptr<CredentialProvider>>;

// Everything one selection needs.
class Selector {
 public:
  // An unset clock in the options is replaced by absl::Now, so clock_ can be called and handed to
  // providers without a check. Code that needs the clock should use clock_ and not options_.clock,
  // which may be empty.
  Selector(const ResolveOptions& options, SharedConfig config,
           SelectedProfile selected)
      : options_(options),
        env_(options.env),
        clock_(options.clock ? options.clock : [] { return absl::Now(); }),
        config_(std::move(config)),
        selected_(std::move(selected)) {}

  ProviderOr Select() {
    const std::string& name = selected_.name;
    // A profile somebody asked for must exist, or a misspelt name would quietly end in the
    // machine's own role. When selected_by is empty nobody named one, so a missing profile is no
    // error and the search can go on to the container and metadata sources.
    if (!selected_.selected_by.empty() && !config_.HasProfile(name)) {
      return absl::FailedPreconditionError(
          absl::StrCat("AWS profile \"", name, "\" (from ",
                       selected_.selected_by, ") not found in ",
                       config_.Where()));
    }
    ConfigSection profile = config_.Profile(name);
    // Comes before ProfileProviders, so in the selected profile a role wins over static keys in
    // the same section. The list of visited profiles starts with this name, which lets
    // SourceProfile notice a chain that leads back here.
    if (HasRoleConfig(profile)) return AssumeRole(name, {name});
    ProviderOr found = ProfileProviders(name, /*use_env=*/true);
    if (!found.ok() || *found != nullptr) return found;
    // Reached only when ProfileProviders found nothing, so a profile that has login_session and
    // also, say, credential_process still works. Stopping here keeps such a profile from falling
    // through to the container or instance role, which may belong to another account.
    if (profile.Get("login_session") != nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          "AWS profile \"", name,
          "\" gets its credentials through login_session (`aws login`), "
          "which is not supported here; use `aws configure sso`, static keys "
          "or credential_process, or ",
          kWhatToSet));
    }
    found = Container();
    if (!found.ok() || *found != nullptr) return found;
    std::string looked_at =
        absl::StrCat("the environment and profile \"", name, "\" in ",
                     config_.Where());
    found = Imds();
    if (!found.ok()) return found;
    // Null means that instance metadata is switched off. The final message then leaves out the
    // service, since it was not asked.
    if (*found != nullptr) {
      return std::unique_ptr<CredentialProvider>(
          new LastResortProvider(*std::move(found), looked_at));
    }
    return absl::FailedPreconditionError(absl::StrCat(
        "no AWS credentials found (looked at ", looked_at, "): ", kWhatToSet));
  }

 private:
  std::unique_ptr<CredentialProvider> Static(Credentials creds) {
    return std::make_unique<StaticProvider>(std::move(creds), clock_);
  }

  // The sources that read only the named profile (botocore's profile
  // providers): web identity, SSO, credentials-file keys, credential_process,
  // config-file keys. Null when the profile configures none of them.
  ProviderOr ProfileProviders(const std::string& name, bool use_env) {
    ConfigSection profile = config_.Profile(name);
    // The order of the steps below decides which source wins. Keys in the credentials file are
    // tried before credential_process and keys in the config file after it: with keys in the
    // credentials file the command is not used, but with the same keys in the config file it is.
    ProviderOr found = WebIdentity(name, profile, use_env);
    if (!found.ok() || *found != nullptr) return found;
    found = Sso(name, profile);
    if (!found.ok() || *found != nullptr) return found;
    absl::StatusOr<std::optional<Credentials>> keys = StaticKeys(
        config_.CredentialsProfile(name), config_.credentials_path, name);
    if (!keys.ok()) return keys.status();
    if (keys->has_value()) return Static(**keys);
    if (const std::string* command = profile.Get("credential_process")) {
      // The split result is thrown away; ProcessProvider splits the command again on each fetch.
      // Trying it here makes a malformed command, such as one with an unclosed quote, fail while
      // the provider is chosen and not at the first fetch.
      if (absl::Status s = SplitLikeShlex(*command).status(); !s.ok()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "credential_process of profile \"", name, "\": ", s.message()));
      }
      return std::unique_ptr<CredentialProvider>(new ProcessProvider(
          *command, name, options_.credential_process_timeout, clock_));
    }
    keys = StaticKeys(config_.ConfigProfile(name), config_.config_path, name);
    if (!keys.ok()) return keys.status();
    if (keys->has_value()) return Static(**keys);
    return nullptr;
  }

  // Environment values win over the profile's, key by key, as in botocore.
  ProviderOr WebIdentity(const std::string& name, const ConfigSection& profile,
                         bool use_env) {
    // Looks up one setting, environment first. `use_env` is true for the selected profile and
    // false for a source_profile; otherwise the environment's token file would take the place of
    // the credentials the source profile configures.
    auto setting = [&](const char* key,
                       const char* variable) -> std::optional<std::string> {
      if (use_env) {
        if (std::optional<std::string> value = NonEmptyEnv(env_, variable)) {
          return value;
        }
      }
      if (const std::string* value = profile.Get(key)) return *value;
      return std::nullopt;
    };
    std::optional<std::string> token_file =
        setting("web_identity_token_file", "AWS_WEB_IDENTITY_TOKEN_FILE");
    // The token file alone decides whether this is a web identity. A role without one is no error
    // here but "not configured". Since each setting is looked up separately, the file may come
    // from the profile and the role from AWS_ROLE_ARN.
    if (!token_file.has_value()) return nullptr;
    std::optional<std::string> role_arn = setting("role_arn", "AWS_ROLE_ARN");
    if (!role_arn.has_value()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "web identity (token file ", *token_file,
          ") needs a role: set role_arn in profile \"", name,
          "\" or AWS_ROLE_ARN"));
    }
    AssumeRoleParams params;
    params.role_arn = *role_arn;
    params.role_session_name =
        setting("role_session_name", "AWS_ROLE_SESSION_NAME").value_or("");
    absl::StatusOr<STSEndpoint> sts = Sts();
    if (!sts.ok()) return sts.status();
    return NewWebIdentityProvider(
        *sts, std::move(params), ExpandHome(env_, *token_file),
        absl::StrCat("web identity role ", *role_arn), clock_);
  }

  ProviderOr Sso(const std::string& name, const ConfigSection& profile) {
    // Either key marks the profile as SSO; having just one leads to the "lacks" error below. A
    // profile with sso_session alone is not taken as SSO here, and the search goes on.
    if (profile.Get("sso_account_id") == nullptr &&
        profile.Get("sso_role_name") == nullptr) {
      return nullptr;
    }
    // A copy, because the session's values are merged into it and the lookups with [] below add
    // empty entries.
    std::map<std::string, std::string> settings = profile.values;
    std::vector<std::string> required = {"sso_start_url", "sso_region",
                                         "sso_account_id", "sso_role_name"};
    if (const std::string* session = profile.Get("sso_session")) {
      auto it = config_.sso_sessions.find(*session);
      if (it == config_.sso_sessions.end()) {
        return absl::FailedPreconditionError(absl::StrCat(
            "profile \"", name, "\" names sso_session \"", *session,
            "\", but ", config_.config_path, " has no [sso-session ",
            *session, "] section"));
      }
      // Each key of the session section is merged, not just the required four. A key that the
      // profile leaves out, leaves empty or sets to the same value is fine. If the profile says
      // sso_region = us-east-1 and the session says eu-west-1, neither is preferred: the result is
      // an error naming sso_region.
      for (const auto& [key, value] : it->second.values) {
        auto mine = settings.find(key);
        if (mine != settings.end() && !mine->second.empty() &&
            mine->second != value) {
          return absl::FailedPreconditionError(absl::StrCat(
              "profile \"", name, "\" and [sso-session ", *session,
              "] disagree about ", key));
        }
        settings[key] = value;
      }
    }
    std::vector<std::string> missing;
    for (const std::string& key : required) {
      // The [] lookup yields an empty string for an absent key, so absent and empty settings are
      // both reported as missing. Names are collected first so that one message lists them
      // together.
      if (settings[key].empty()) missing.push_back(key);
    }
    if (!missing.empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "profile \"", name, "\" is set up for SSO but lacks ",
          absl::StrJoin(missing, ", "), "; run `aws configure sso --profile ",
          name, "`"));
    }
    SSOSettings sso;
    sso.profile = name;
    if (const std::string* session = profile.Get("sso_session")) {
      sso.session_name = *session;
    }
    sso.start_url = settings["sso_start_url"];
    sso.sso_region = settings["sso_region"];
    sso.account_id = settings["sso_account_id"];
    sso.role_name = settings["sso_role_name"];
    // Must come before the two DefaultServiceURL calls, which put the region into a host name
    // without checking it.
    if (!IsValidRegion(sso.sso_region)) {
      return absl::FailedPreconditionError(
          absl::StrCat("profile \"", name, "\": invalid sso_region \"",
                       sso.sso_region, "\""));
    }
    std::optional<std::string> home = NonEmptyEnv(env_, "HOME");
    if (!home.has_value()) {
      return absl::FailedPreconditionError(
          "HOME is not set, so the SSO token cache (~/.aws/sso/cache) cannot "
          "be found");
    }
    sso.cache_dir = absl::StrCat(*home, "/.aws/sso/cache");
    // Endpoint overrides are looked up under the selected profile and not under `name`. The two
    // differ when this SSO profile is the source_profile of a role: the profile the user picked
    // then governs the endpoints of the whole chain.
    absl::StatusOr<std::string> portal = ResolveServiceEndpoint(
        {"SSO", "sso", "SSO"},
        DefaultServiceURL("portal.sso", sso.sso_region), env_, config_,
        selected_.name);
    if (!portal.ok()) return portal.status();
    absl::StatusOr<std::string> oidc = ResolveServiceEndpoint(
        {"SSO_OIDC", "sso_oidc", "SSO OIDC"},
        DefaultServiceURL("oidc", sso.sso_region), env_, config_,
        selected_.name);
    if (!oidc.ok()) return oidc.status();
    sso.portal_url = *portal;
    sso.oidc_url = *oidc;
    return NewSSOProvider(std::move(sso), clock_);
  }

  // A role_arn profile: its source (another profile, or credential_source)
  // and then AssumeRole. `visited` holds the profiles on the way here.
  ProviderOr AssumeRole(const std::string& name,
                        std::vector<std::string> visited) {
    ConfigSection profile = config_.Profile(name);
    // Dereferenced without a test: callers must have made sure that role_arn is present. Select
    // and SourceProfile both do so through HasRoleConfig.
    const std::string role_arn = *profile.Get("role_arn");
    const std::string* source_profile = profile.Get("source_profile");
    const std::string* credential_source = profile.Get("credential_source");
    std::string who = absl::StrCat("profile \"", name, "\"");
    if (const std::string* mfa = profile.Get("mfa_serial")) {
      return absl::FailedPreconditionError(absl::StrCat(
          who, " assumes role ", role_arn, " with mfa_serial = ", *mfa,
          ", which needs a code from the MFA device at every renewal, and "
          "tavrin-daemon cannot ask for one. Use a profile without "
          "mfa_serial (for example one set up with `aws configure sso`), or a "
          "credential_process that supplies MFA session credentials"));
    }
    if (source_profile != nullptr && credential_source != nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          who, " has both source_profile and credential_source; keep one"));
    }
    // After this check and the one before it exactly one of the two pointers is set. The choice of
    // `source` below relies on that when it dereferences one of them.
    if (source_profile == nullptr && credential_source == nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          who, " has role_arn but neither source_profile nor "
               "credential_source, so there is nothing to assume the role "
               "with"));
    }
    AssumeRoleParams params;
    params.role_arn = role_arn;
    if (const std::string* session = profile.Get("role_session_name")) {
      params.role_session_name = *session;
    }
    if (const std::string* external = profile.Get("external_id")) {
      params.external_id = *external;
    }
    if (const std::string* duration = profile.Get("duration_seconds")) {
      int seconds = 0;
      // SimpleAtoi fails on text such as "1h" and on numbers too large for an int, and "0" is
      // stopped by the sign test. When the setting is absent, params keeps its default duration.
      if (!absl::SimpleAtoi(*duration, &seconds) || seconds <= 0) {
        return absl::FailedPreconditionError(absl::StrCat(
            who, ": duration_seconds must be a whole number of seconds "
                 "(900 to 43200), not \"",
            *duration, "\""));
      }
      params.duration_seconds = seconds;
    }

    // May recurse: SourceProfile calls AssumeRole again when the source is itself a role. For A
    // with source B with source C, C's provider is built first, B's role provider wraps it, and
    // A's wraps B's.
    ProviderOr source = credential_source != nullptr
                            ? CredentialSourceNamed(*credential_source, who)
                            : SourceProfile(name, *source_profile, visited);
    if (!source.ok()) return source.status();
    absl::StatusOr<STSEndpoint> sts = Sts();
    if (!sts.ok()) return sts.status();
    // The copy gets clock_ in place of a possibly empty clock, so each link in the chain judges
    // expiry by the same time. Wrapping the source in its own CredentialSource lets its
    // credentials be reused until their refresh is due, instead of being fetched again for each
    // renewal of the role.
    ResolveOptions nested = options_;
    nested.clock = clock_;
    auto shared = std::make_shared<CredentialSource>(*std::move(source),
                                                     std::move(nested));
    return NewAssumeRoleProvider(
        *sts, std::move(params), std::move(shared),
        absl::StrCat("role ", role_arn, " (", who, ")"), clock_);
  }

  ProviderOr SourceProfile(const std::string& parent, const std::string& name,
                           std::vector<std::string> visited) {
    if (!config_.HasProfile(name)) {
      return absl::FailedPreconditionError(absl::StrCat(
          "the source_profile \"", name, "\" of profile \"", parent,
          "\" does not exist in ", config_.Where()));
    }
    ConfigSection source = config_.Profile(name);
    // Must be worked out before `name` is added to the list, or each profile would count as seen.
    // Example: dev names base and base names dev. The second visit to dev has parent base, so it
    // is a loop, reported as "dev -> base -> dev". If dev names itself and holds static keys, name
    // equals parent and it is accepted.
    bool seen = std::find(visited.begin(), visited.end(), name) != visited.end();
    // A profile may name itself to take static keys from its own section;
    // any other repeat is a loop.
    if (seen && (name != parent || !HasStaticKeys(source))) {
      visited.push_back(name);
      return absl::FailedPreconditionError(absl::StrCat(
          "the source_profile settings loop: ",
          absl::StrJoin(visited, " -> ")));
    }
    visited.push_back(name);
    // In a source profile static keys win over role_arn, the reverse of the order in Select. This
    // is also what ends a self-reference: the profile's own keys are used and its role is not
    // assumed again.
    if (HasStaticKeys(source) || !HasRoleConfig(source)) {
      ProviderOr found = ProfileProviders(name, /*use_env=*/false);
      if (!found.ok() || *found != nullptr) return found;
      return absl::FailedPreconditionError(absl::StrCat(
          "the source_profile \"", name, "\" of profile \"", parent,
          "\" has no credentials"));
    }
    // A repeated name gets past the loop check only with static keys, and those were handled
    // above. The recursion therefore goes on with new names alone, and its depth is bounded by the
    // number of profiles.
    return AssumeRole(name, std::move(visited));
  }

  ProviderOr CredentialSourceNamed(const std::string& source,
                                   const std::string& who) {
    // Turns "not configured" into an error. Elsewhere a null provider lets the search go on, but
    // here the profile has asked for this very source, so there is nothing to go on to.
    auto nothing = [&](absl::string_view why) {
      return absl::FailedPreconditionError(absl::StrCat(
          who, " takes its source credentials from credential_source = ",
          source, ", but ", why));
    };
    if (source == "Environment") {
      absl::StatusOr<std::optional<Credentials>> creds =
          EnvironmentCredentials(env_);
      if (!creds.ok()) return creds.status();
      if (!creds->has_value()) {
        return nothing("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
      }
      return Static(**creds);
    }
    // The provider is returned as it is, without LastResortProvider: the profile names this source
    // explicitly, so the service's own error tells the user more than "no AWS credentials found"
    // would.
    if (source == "Ec2InstanceMetadata") {
      ProviderOr imds = Imds();
      if (!imds.ok() || *imds != nullptr) return imds;
      return nothing("AWS_EC2_METADATA_DISABLED is true");
    }
    if (source == "EcsContainer") {
      ProviderOr container = Container();
      if (!container.ok() || *container != nullptr) return container;
      return nothing(
          "neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
          "AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
    }
    return absl::FailedPreconditionError(absl::StrCat(
        who, ": unknown credential_source \"", source,
        "\"; use Environment, Ec2InstanceMetadata or EcsContainer"));
  }

  ProviderOr Container() {
    ContainerSettings settings;
    // The relative variable wins when both are set, and the full one is then not even checked.
    // With neither set the result is null, and Select goes on to instance metadata.
    if (std::optional<std::string> relative =
            NonEmptyEnv(env_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      // The value is appended directly to kContainerHost. Without the leading slash, "creds" would
      // run into the host part and change which host is asked.
      if (!absl::StartsWith(*relative, "/")) {
        return absl::FailedPreconditionError(absl::StrCat(
            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with '/': ",
            *relative));
      }
      settings.url = absl::StrCat(kContainerHost, *relative);
      settings.from = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
    } else if (std::optional<std::string> full =
                   NonEmptyEnv(env_, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      // Unlike the relative form, this variable chooses the host too, and the authorization token
      // set below goes along with these settings. The URL must therefore pass CheckContainerURL
      // first.
      if (absl::Status s = CheckContainerURL(*full); !s.ok()) return s;
      settings.url = *full;
      settings.from = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
    } else {
      return nullptr;
    }
    // The file wins over a token given directly, and then auth_token is left unset. Just the path
    // is stored; the file is not read while the provider is being chosen.
    if (std::optional<std::string> file =
            NonEmptyEnv(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      settings.auth_token_file = ExpandHome(env_, *file);
    } else {
      settings.auth_token =
          NonEmptyEnv(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or("");
    }
    return NewContainerProvider(std::move(settings), clock_);
  }

  // The instance metadata provider, or null when it is switched off.
  ProviderOr Imds() {
    // Null when the config file lacks the selected profile, which is why the lookup below tests
    // it. As in Sts, the selected profile counts here, even when a source profile led to this
    // call.
    const ConfigSection* profile = config_.ConfigProfile(selected_.name);
    // Takes the variable first and the profile key second, the other way round from the lambda in
    // WebIdentity. Both are plain strings, so swapping them would compile and simply find nothing.
    auto setting = [&](const char* variable,
                       const char* key) -> std::optional<std::string> {
      if (std::optional<std::string> value = NonEmptyEnv(env_, variable)) {
        return value;
      }
      if (profile != nullptr) {
        if (const std::string* value = profile->Get(key)) return *value;
      }
      return std::nullopt;
    };
    // Read from the environment alone, with no profile key. Any spelling of "true" by case
    // switches the service off; other values, such as "1", do not.
    std::optional<std::string> disabled =
        NonEmptyEnv(env_, "AWS_EC2_METADATA_DISABLED");
    if (disabled.has_value() && absl::EqualsIgnoreCase(*disabled, "true")) {
      return nullptr;
    }
    IMDSSettings settings;
    // An explicit endpoint wins over the mode, which is then not looked at. A mode other than IPv6
    // leaves the default endpoint of IMDSSettings in place.
    if (std::optional<std::string> endpoint =
            setting("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                    "ec2_metadata_service_endpoint")) {
      if (absl::Status s = ParseHTTPURL(*endpoint).status(); !s.ok()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "AWS_EC2_METADATA_SERVICE_ENDPOINT: ", s.message()));
      }
      settings.endpoint = *endpoint;
    } else if (std::optional<std::string> mode = setting(
                   "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                   "ec2_metadata_service_endpoint_mode");
               mode.has_value() && absl::EqualsIgnoreCase(*mode, "IPv6")) {
      settings.endpoint = kIMDSDefaultEndpointV6;
    }
    if (std::optional<std::string> timeout = setting(
            "AWS_METADATA_SERVICE_TIMEOUT", "metadata_service_timeout")) {
      double seconds = 0;
      // A value that is not a number, not positive or above 60 is ignored and the default timeout
      // stays. "1.5" becomes 1500 ms; "0" and "61" change nothing.
      if (absl::SimpleAtod(*timeout, &seconds) && seconds > 0 &&
          seconds <= 60) {
        settings.timeout =
            std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      }
    }
    if (std::optional<std::string> attempts =
            setting("AWS_METADATA_SERVICE_NUM_ATTEMPTS",
                    "metadata_service_num_attempts")) {
      int n = 0;
      // Handled like the timeout: outside 1 to 10, or not a whole number, the default number of
      // attempts stays.
      if (absl::SimpleAtoi(*attempts, &n) && n >= 1 && n <= 10) {
        settings.attempts = n;
      }
    }
    std::optional<std::string> v1_disabled =
        setting("AWS_EC2_METADATA_V1_DISABLED", "ec2_metadata_v1_disabled");
    // IsTrue takes a pointer, like the one a section's Get returns, so the optional is turned into
    // one, with null for unset. The result is negated because the setting disables what
    // v1_fallback enables.
    settings.v1_fallback = !IsTrue(v1_disabled ? &*v1_disabled : nullptr);
    return NewIMDSProvider(std::move(settings), clock_);
  }

  // STS in the region jobs run in (or the configured one), through any
  // configured STS endpoint.
  absl::StatusOr<STSEndpoint> Sts() {
    STSEndpoint sts;
    sts.region = options_.region;
    const ConfigSection* profile = config_.ConfigProfile(selected_.name);
    // Fills the region from the first source that has one: the options, AWS_REGION,
    // AWS_DEFAULT_REGION, the selected profile, then us-east-1. The break keeps a region found
    // earlier from being overwritten.
    for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
      if (!sts.region.empty()) break;
      sts.region = NonEmptyEnv(env_, variable).value_or("");
    }
    if (sts.region.empty() && profile != nullptr && profile->Get("region")) {
      sts.region = *profile->Get("region");
    }
    if (sts.region.empty()) sts.region = "us-east-1";
    // The region may come from the environment or a file, so it is checked after the last fallback
    // and before it becomes part of a host name.
    if (!IsValidRegion(sts.region)) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid AWS region \"", sts.region, "\" for STS"));
    }
    absl::StatusOr<std::string> url = ResolveServiceEndpoint(
        {"STS", "sts", "STS"}, DefaultServiceURL("sts", sts.region), env_,
        config_, selected_.name);
    if (!url.ok()) return url.status();
    sts.url = *url;
    return sts;
  }

  // This and env_ are references, so the ResolveOptions must outlive the Selector. That holds in
  // SelectCredentialProvider, where the Selector is a local. Providers outlive it and so must be
  // given copies, as they are with clock_, and not references into it.
  const ResolveOptions& options_;
  const EnvLookup& env_;
  const std::function<absl::Time()> clock_;
  const SharedConfig config_;
  const SelectedProfile selected_;
};

}  // namespace

// Shows enough to tell keys apart without giving them away. The first and last four characters of
// the id appear only when it has at least 12, so four or more stay hidden: "AKIDEXAMPLE9" becomes
// "AKID…PLE9", and a shorter id is just "…". The secret key is left out, and of the session token
// only its presence is told.
std::string Credentials::DebugString() const {
  std::string id =
      access_key_id.size() >= 12
          ? absl::StrCat(access_key_id.substr(0, 4), "…",
                         access_key_id.substr(access_key_id.size() - 4))
          : std::string("…");
  std::string out =
      absl::StrCat(id, " from ", source.empty() ? "unknown source" : source);
  if (!session_token.empty()) out += " (with session token)";
  if (expiration.has_value()) {
    absl::StrAppend(
        &out, ", expires ",
        absl::FormatTime(absl::RFC3339_sec, *expiration, absl::UTCTimeZone()));
  }
  return out;
}

// Guards the host names that DefaultServiceURL builds. Allowing just lower-case letters, digits
// and '-' keeps out dots, slashes, colons and '@', with which a region setting could point a
// request at another host. "us-east-1" passes; "US-EAST-1", the empty string and anything over 64
// characters fail. It checks the form and not whether such a region exists.
bool IsValidRegion(absl::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (unsigned char c : region) {
    if (!(absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-')) {
      return false;
    }
  }
  return true;
}

// Does not check the region, so callers with a region from settings run IsValidRegion first.
// Regions starting with "cn-" get the extra ".cn": for cn-north-1 the host ends in
// amazonaws.com.cn.
std::string DefaultServiceURL(absl::string_view prefix,
                              absl::string_view region) {
  return absl::StrCat("https://", prefix, ".", region, ".amazonaws.com",
                      absl::StartsWith(region, "cn-") ? ".cn" : "");
}

// Environment keys win even when AWS_PROFILE is set, and the shared files are then not loaded, so
// a broken config file cannot get in the way. Half a pair in the environment is an error and ends
// the search too.
absl::StatusOr<std::unique_ptr<CredentialProvider>> SelectCredentialProvider(
    const ResolveOptions& options) {
  absl::StatusOr<std::optional<Credentials>> from_env =
      EnvironmentCredentials(options.env);
  if (!from_env.ok()) return from_env.status();
  auto clock = options.clock ? options.clock : [] { return absl::Now(); };
  if (from_env->has_value()) {
    return std::unique_ptr<CredentialProvider>(
        new StaticProvider(**from_env, clock));
  }
  absl::StatusOr<SharedConfig> config = LoadSharedConfig(options.env);
  if (!config.ok()) return config.status();
  Selector selector(options, *std::move(config), SelectProfile(options.env));
  return selector.Select();
}

// Selects and fetches anew on each call and keeps nothing, so a credential_process runs every
// time. Long-running users should hold a CredentialSource around the provider instead.
absl::StatusOr<Credentials> ResolveCredentials(const ResolveOptions& options) {
  absl::StatusOr<std::unique_ptr<CredentialProvider>> provider =
      SelectCredentialProvider(options);
  if (!provider.ok()) return provider.status();
  return (*provider)->Fetch();
}

absl::StatusOr<std::string> ResolveEC2Endpoint(absl::string_view region,
                                               const ResolveOptions& options) {
  absl::StatusOr<ServiceEndpoint> endpoint =
      ResolveEndpoint(kEC2Endpoint, region, options);
  if (!endpoint.ok()) return endpoint.status();
  return std::move(endpoint->url);
}

absl::StatusOr<AWSSettings> ResolveAWSSettings(absl::string_view region,
                                               const ResolveOptions& options) {
  AWSSettings settings;
  settings.region = std::string(region);
  // Comes before the credentials so that a bad endpoint setting fails without running a
  // credential_process or asking a service for keys.
  absl::StatusOr<std::string> endpoint = ResolveEC2Endpoint(region, options);
  if (!endpoint.ok()) return endpoint.status();
  settings.endpoint = *std::move(endpoint);
  absl::StatusOr<Credentials> credentials = ResolveCredentials(options);
  if (!credentials.ok()) return credentials.status();
  settings.credentials = *std::move(credentials);
  // This is the name SelectProfile gives, even when the credentials came from the environment and
  // the profile supplied none of them. It does not tell where the keys are from;
  // credentials.source does.
  settings.profile = SelectProfile(options.env).name;
  return settings;
}

}  // namespace tavrin::aws
