// The shared files are parsed with a small INI reader that follows the AWS
// CLI's rules: comments only on their own lines (a "#" after a value is part
// of the value), lower-cased keys, and indented lines as sub-keys of a key
// with an empty value.
#include "src/aws/aws_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "src/util/http.h"

namespace tavrin::aws {
namespace {

// Sections by their raw name ("default", "profile work", "services x").
using IniFile = std::map<std::string, ConfigSection>;

// Reads line by line, keeping the current section and the last key that was not indented. The
// section pointer stays valid while others are added, because std::map does not move its elements.
// A repeated header continues the earlier section, and a repeated key replaces the earlier value.
IniFile ParseIni(absl::string_view text) {
  IniFile file;
  ConfigSection* section = nullptr;
  std::string last_key;
  for (absl::string_view raw : absl::StrSplit(text, '\n')) {
    absl::string_view line = absl::StripSuffix(raw, "\r");
    absl::string_view stripped = absl::StripAsciiWhitespace(line);
    if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';') continue;
    // Reading line[0] is in range because the stripped line is not empty. Indentation has to be
    // taken from the unstripped line.
    bool indented = line[0] == ' ' || line[0] == '\t';
    if (!indented && stripped.front() == '[' && stripped.back() == ']') {
      std::string name(
          absl::StripAsciiWhitespace(stripped.substr(1, stripped.size() - 2)));
      section = &file[name];
      last_key.clear();
      continue;
    }
    // Keys before the first header belong to no section and are dropped.
    if (section == nullptr) continue;
    size_t eq = stripped.find('=');
    // An indented line belongs to the key above it. After "s3 =", the line "  a = 5" sets
    // nested["s3"]["a"] to "5". After "x = 1", an indented "2" makes the value "1\n2". Directly
    // below a header there is no key yet, so the line is read as an ordinary one.
    if (indented && !last_key.empty()) {
      if (section->values[last_key].empty() && eq != absl::string_view::npos) {
        std::string key = absl::AsciiStrToLower(
            absl::StripAsciiWhitespace(stripped.substr(0, eq)));
        section->nested[last_key][key] =
            std::string(absl::StripAsciiWhitespace(stripped.substr(eq + 1)));
      } else if (!section->values[last_key].empty()) {
        absl::StrAppend(&section->values[last_key], "\n", stripped);
      }
      continue;
    }
    if (eq == absl::string_view::npos) continue;
    // The split is at the first "=", so "a = b=c" gives the value "b=c".
    last_key = absl::AsciiStrToLower(
        absl::StripAsciiWhitespace(stripped.substr(0, eq)));
    section->values[last_key] =
        std::string(absl::StripAsciiWhitespace(stripped.substr(eq + 1)));
  }
  return file;
}

// Reads and parses `path`; a missing file is an empty result, not an error.
absl::StatusOr<IniFile> ReadIni(const std::string& path) {
  // FilePath returns an empty path when HOME is not set, which counts as a missing file.
  if (path.empty()) return IniFile();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return IniFile();
  std::ifstream in(path, std::ios::binary);
  // The directory test is separate because opening a directory for reading can succeed on Linux,
  // and the file would then look empty.
  if (!in || std::filesystem::is_directory(path, error)) {
    return absl::FailedPreconditionError(absl::StrCat("cannot read ", path));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return ParseIni(buffer.str());
}

// The variable wins over the default under HOME, and only its value needs "~" expanded. An empty
// result means there is nowhere to look.
std::string FilePath(const EnvLookup& env, const std::string& variable,
                     absl::string_view default_name) {
  std::optional<std::string> set = NonEmptyEnv(env, variable);
  if (set.has_value()) return ExpandHome(env, *set);
  std::optional<std::string> home = NonEmptyEnv(env, "HOME");
  if (!home.has_value()) return "";
  return absl::StrCat(*home, "/.aws/", default_name);
}

// "[kind name]" splits into {kind, name}; anything else into {"", raw}.
std::pair<std::string, std::string> SplitSectionName(const std::string& raw) {
  std::vector<std::string> parts =
      absl::StrSplit(raw, absl::ByAnyChar(" \t"), absl::SkipEmpty());
  // Only exactly two words count as kind and name, with any run of spaces or tabs between them.
  // "profile my work" has three and comes back whole with no kind.
  if (parts.size() == 2) return {parts[0], parts[1]};
  return {"", raw};
}

// Returns the URL unchanged once it parses. `from` only serves the error, so the user learns which
// setting holds the bad value.
absl::StatusOr<std::string> CheckedURL(const std::string& url,
                                       const ServiceName& service,
                                       absl::string_view from) {
  absl::StatusOr<ParsedURL> parsed = ParseHTTPURL(url);
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(
        service.display, " endpoint from ", from, ": ",
        parsed.status().message()));
  }
  return url;
}

}  // namespace

// Keeps an unset variable apart from an empty one, and copies the value because getenv's memory
// can change with the environment.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> NonEmptyEnv(const EnvLookup& env,
                                       const std::string& name) {
  std::optional<std::string> value = env(name);
  if (value.has_value() && value->empty()) return std::nullopt;
  return value;
}

// Expands only the caller's own home: "~/x" with HOME=/home/u becomes /home/u/x, while "~bob/x"
// stays as it is. Without HOME the path is returned unexpanded.
std::string ExpandHome(const EnvLookup& env, std::string path) {
  if (path == "~" || absl::StartsWith(path, "~/")) {
    std::optional<std::string> home = NonEmptyEnv(env, "HOME");
    if (home.has_value()) path = absl::StrCat(*home, path.substr(1));
  }
  return path;
}

// Only "true", in any letter case, counts. Null, "1" and "yes" are all false.
bool IsTrue(const std::string* value) {
  return value != nullptr && absl::EqualsIgnoreCase(*value, "true");
}

// An empty value counts as absent. Keys are stored in lower case, so the lookup must use lower
// case too. The pointer is into this section and lasts no longer than its entry.
const std::string* ConfigSection::Get(absl::string_view key) const {
  auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? nullptr : &it->second;
}

bool SharedConfig::HasProfile(const std::string& name) const {
  return credentials_profiles.count(name) > 0 ||
         config_profiles.count(name) > 0;
}

const ConfigSection* SharedConfig::CredentialsProfile(
    const std::string& name) const {
  auto it = credentials_profiles.find(name);
  return it == credentials_profiles.end() ? nullptr : &it->second;
}

const ConfigSection* SharedConfig::ConfigProfile(const std::string& name) const {
  auto it = config_profiles.find(name);
  return it == config_profiles.end() ? nullptr : &it->second;
}

// Starts from the config file's section and lays the credentials file's over it, so a key in both
// takes the credentials value. Nested blocks are replaced whole, not merged. An unknown name gives
// an empty section, so HasProfile is needed to tell the two apart.
ConfigSection SharedConfig::Profile(const std::string& name) const {
  ConfigSection merged;
  if (const ConfigSection* config = ConfigProfile(name)) merged = *config;
  if (const ConfigSection* credentials = CredentialsProfile(name)) {
    for (const auto& [key, value] : credentials->values) {
      merged.values[key] = value;
    }
    for (const auto& [key, value] : credentials->nested) {
      merged.nested[key] = value;
    }
  }
  return merged;
}

std::string SharedConfig::Where() const {
  std::vector<std::string> paths;
  for (const std::string* p : {&credentials_path, &config_path}) {
    if (!p->empty()) paths.push_back(*p);
  }
  return paths.empty() ? "no file (HOME is not set)"
                       : absl::StrJoin(paths, " or ");
}

// Missing files give an empty configuration, while one that exists but cannot be read is an error.
absl::StatusOr<SharedConfig> LoadSharedConfig(const EnvLookup& env) {
  SharedConfig config;
  config.credentials_path =
      FilePath(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  config.config_path = FilePath(env, "AWS_CONFIG_FILE", "config");
  absl::StatusOr<IniFile> credentials = ReadIni(config.credentials_path);
  if (!credentials.ok()) return credentials.status();
  absl::StatusOr<IniFile> file = ReadIni(config.config_path);
  if (!file.ok()) return file.status();

  // The credentials file names its profiles without a prefix, so its sections are taken by raw
  // name. The config file's need sorting by kind.
  config.credentials_profiles = *std::move(credentials);
  for (auto& [raw, section] : *file) {
    auto [kind, name] = SplitSectionName(raw);
    if (kind == "profile") {
      config.config_profiles[name] = section;
    } else if (kind == "sso-session") {
      config.sso_sessions[name] = section;
    } else if (kind == "services") {
      config.services[name] = section;
    } else if (kind.empty() && name == "default" &&
               file->count("profile default") == 0) {
      config.config_profiles["default"] = section;
    }
    // Other sections are not profiles (only [default] may go without the
    // "profile " prefix in the config file).
  }
  return config;
}

// The second field names the variable that made the choice, or is empty when none did. An empty
// variable is passed over.
SelectedProfile SelectProfile(const EnvLookup& env) {
  for (const char* variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    if (std::optional<std::string> named = NonEmptyEnv(env, variable)) {
      return {*named, variable};
    }
  }
  return {"default", ""};
}

// The first source that has a URL decides: the service's own variable, the general variable, the
// profile's services section, the profile's endpoint_url, then the default. A malformed URL is an
// error and does not fall through to the next source.
absl::StatusOr<std::string> ResolveServiceEndpoint(
    const ServiceName& service, const std::string& default_url,
    const EnvLookup& env, const SharedConfig& config,
    const std::string& profile) {
  // Only the config file's section is consulted, so an endpoint_url in the credentials file has no
  // effect.
  const ConfigSection* section = config.ConfigProfile(profile);
  bool ignore = false;
  // When the variable is set it decides alone: "false" there overrides "true" in the profile.
  // Ignoring skips the endpoint variables below as well as the file.
  if (std::optional<std::string> flag =
          NonEmptyEnv(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    ignore = absl::EqualsIgnoreCase(*flag, "true");
  } else if (section != nullptr) {
    ignore = IsTrue(section->Get("ignore_configured_endpoint_urls"));
  }
  if (ignore) return default_url;
  for (std::string variable :
       {absl::StrCat("AWS_ENDPOINT_URL_", service.env_suffix),
        std::string("AWS_ENDPOINT_URL")}) {
    if (std::optional<std::string> url = NonEmptyEnv(env, variable)) {
      return CheckedURL(*url, service, variable);
    }
  }
  if (section == nullptr) return default_url;
  // If the named section, the service's block or its endpoint_url is missing, the search goes on
  // to the profile's own endpoint_url.
  if (const std::string* services = section->Get("services")) {
    auto it = config.services.find(*services);
    if (it != config.services.end()) {
      auto entry = it->second.nested.find(service.config_key);
      if (entry != it->second.nested.end()) {
        auto url = entry->second.find("endpoint_url");
        if (url != entry->second.end() && !url->second.empty()) {
          return CheckedURL(url->second, service,
                            absl::StrCat("[services ", *services, "] in ",
                                         config.config_path));
        }
      }
    }
  }
  if (const std::string* url = section->Get("endpoint_url")) {
    return CheckedURL(
        *url, service,
        absl::StrCat("profile \"", profile, "\" in ", config.config_path));
  }
  return default_url;
}

}  // namespace tavrin::aws
