// The shared AWS files (~/.aws/config and ~/.aws/credentials) read the way the
// AWS CLI reads them, the selected profile, and service endpoints with their
// overrides. Every environment lookup goes through an injectable function so
// tests control HOME and the variables. Nothing here calls out to a network.
#ifndef TAVRIN_AWS_AWS_CONFIG_H_
#define TAVRIN_AWS_AWS_CONFIG_H_

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin::aws {

// Returns the value of an environment variable, or nullopt when unset.
using EnvLookup =
    std::function<std::optional<std::string>(const std::string& name)>;

// Looks variables up in this process's environment (getenv).
EnvLookup ProcessEnv();

// The variable's value, or nullopt when it is unset or empty (an empty
// variable counts as unset everywhere in the credential chain).
std::optional<std::string> NonEmptyEnv(const EnvLookup& env,
                                       const std::string& name);

// Expands a leading "~" or "~/" with $HOME, as the AWS CLI does for paths in
// settings and variables; other paths are returned unchanged.
std::string ExpandHome(const EnvLookup& env, std::string path);

// One section of an INI file: lower-cased keys with their values, and the
// indented sub-keys under a key with an empty value ("ec2 =\n  endpoint_url
// = ...").
struct ConfigSection {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> nested;

  // The value of `key`, or null when it is absent or empty.
  const std::string* Get(absl::string_view key) const;
};

// Both shared files, split into their kinds of sections.
struct SharedConfig {
  std::string credentials_path;  // "" when neither the variable nor HOME
  std::string config_path;       // says where the file is
  // "[name]" sections of the credentials file.
  std::map<std::string, ConfigSection> credentials_profiles;
  // "[profile name]" and "[default]" sections of the config file ("[profile
  // default]" wins over "[default]", as in the AWS CLI).
  std::map<std::string, ConfigSection> config_profiles;
  std::map<std::string, ConfigSection> sso_sessions;  // "[sso-session name]"
  std::map<std::string, ConfigSection> services;      // "[services name]"

  bool HasProfile(const std::string& name) const;
  // The profile's section in one file, or null.
  const ConfigSection* CredentialsProfile(const std::string& name) const;
  const ConfigSection* ConfigProfile(const std::string& name) const;
  // The profile's settings from both files; for a key in both, the
  // credentials file wins (as botocore merges them).
  ConfigSection Profile(const std::string& name) const;
  // "PATH or PATH" for messages, or "no file (HOME is not set)".
  std::string Where() const;
};

// Reads both files. Their paths come from AWS_SHARED_CREDENTIALS_FILE and
// AWS_CONFIG_FILE (with "~" expanded), else $HOME/.aws/credentials and
// $HOME/.aws/config. A missing file reads as empty; FAILED_PRECONDITION when
// a file exists but cannot be read.
absl::StatusOr<SharedConfig> LoadSharedConfig(const EnvLookup& env);

// The profile in use: AWS_PROFILE, then AWS_DEFAULT_PROFILE, else "default".
struct SelectedProfile {
  std::string name;
  // The variable that named it; empty for the implicit "default".
  std::string selected_by;
};
SelectedProfile SelectProfile(const EnvLookup& env);

// How a service is named in endpoint settings.
struct ServiceName {
  // Suffix of its AWS_ENDPOINT_URL_* variable, e.g. "EC2", "SSO_OIDC".
  std::string env_suffix;
  // Its key in a [services] section, e.g. "ec2", "sso_oidc".
  std::string config_key;
  // For messages, e.g. "EC2".
  std::string display;
};

// The base URL of `service`: AWS_ENDPOINT_URL_<SUFFIX>, then AWS_ENDPOINT_URL,
// then the profile's `services` section entry, then the profile's
// `endpoint_url`, else `default_url`. AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true
// (or the profile's ignore_configured_endpoint_urls) skips every configured
// URL. INVALID_ARGUMENT naming the setting when a configured URL is not an
// http(s) URL.
absl::StatusOr<std::string> ResolveServiceEndpoint(
    const ServiceName& service, const std::string& default_url,
    const EnvLookup& env, const SharedConfig& config,
    const std::string& profile);

// True for "true" in any letter case.
bool IsTrue(const std::string* value);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_AWS_CONFIG_H_
