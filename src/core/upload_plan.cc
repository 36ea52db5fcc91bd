// Work directory walk. Symlinks are followed; the set of directories on the
// current path (by device and inode) stops a link that leads back up from
// looping forever.
#include "src/core/upload_plan.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/core/ignore_rules.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;

// Keys are small; a larger file is not looked into.
constexpr int64_t kLargestKeyBytes = 64 << 10;

struct Walk {
  const IgnoreRules& rules;
  std::string script;  // relative; never left out
  UploadPlan& plan;
  std::string real_root;
  std::vector<std::string> homes;  // real paths
  std::set<std::pair<dev_t, ino_t>> on_path;
  std::vector<std::pair<int64_t, std::string>> sizes;
};

bool Within(const std::string& root, const std::string& path) {
  return path == root || absl::StartsWith(path, root == "/" ? root : root + "/");
}

// The real path of `path`, or "" when it does not resolve.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  ::free(real);
  return out;
}

// The home directories whose credential stores are guarded: $HOME and the
// password database's, as real paths.
std::vector<std::string> Homes() {
  std::vector<std::string> homes;
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') homes.push_back(RealPath(env));
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    homes.push_back(RealPath(pw->pw_dir));
  }
  std::erase(homes, "");
  std::sort(homes.begin(), homes.end());
  homes.erase(std::unique(homes.begin(), homes.end()), homes.end());
  return homes;
}

// A private key by its first lines: PEM ("-----BEGIN ... PRIVATE KEY-----",
// OpenSSH's too) or PuTTY's format.
bool LooksLikePrivateKey(const std::string& path, int64_t size) {
  if (size > kLargestKeyBytes) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  const size_t begin = head.find("-----BEGIN ");
  if (begin != std::string::npos) {
    const size_t end = head.find("-----", begin + 11);
    if (end != std::string::npos &&
        absl::EndsWith(absl::string_view(head).substr(begin, end - begin), "PRIVATE KEY")) {
      return true;
    }
  }
  return absl::StartsWith(head, "PuTTY-User-Key-File-");
}

// Notes `path` (whose real path is `real`) when it is credentials.
void NoteCredentials(Walk& walk, const std::string& path, const std::string& real,
                     int64_t size) {
  std::string why;
  for (const std::string& home : walk.homes) {
    if (IsInCredentialStore(real, home, &why)) {
      walk.plan.credentials.push_back({path, absl::StrCat(real, ", ", why)});
      return;
    }
  }
  if (LooksLikePrivateKey(walk.plan.root + "/" + path, size)) {
    walk.plan.credentials.push_back({path, "a private key"});
  }
}

// Walks one directory of the plan; `real_dir` is its real path, and
// `outside` says it was reached through a link that leads out (whose
// links are not noted again).
absl::Status WalkDir(Walk& walk, const std::string& relative, const std::string& real_dir,
                     bool outside) {
  const std::string dir = relative.empty() ? walk.plan.root : walk.plan.root + "/" + relative;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return absl::InvalidArgumentError(absl::StrCat("cannot read ", dir, ": ", ec.message()));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const std::string full = walk.plan.root + "/" + path;
    struct stat st;
    // stat, not lstat: a link counts as what it names.
    if (::stat(full.c_str(), &st) != 0) {
      walk.plan.skipped.push_back(path);
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (path != walk.script && walk.rules.Ignored(path, is_dir ? PathKind::kDirectory : PathKind::kFile)) continue;
    struct stat own;
    const bool link = ::lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    const std::string real = link ? RealPath(full) : real_dir + "/" + name;
    const bool leads_out = link && !Within(walk.real_root, real);
    if (leads_out && !outside) walk.plan.outside_links.push_back({path, real});
    if (is_dir) {
      if (!walk.on_path.insert({st.st_dev, st.st_ino}).second) {
        walk.plan.skipped.push_back(path);  // a link back up: a loop
        continue;
      }
      walk.plan.directories.push_back(path);
      absl::Status s = WalkDir(walk, path, real, outside || leads_out);
      walk.on_path.erase({st.st_dev, st.st_ino});
      if (!s.ok()) return s;
    } else if (S_ISREG(st.st_mode)) {
      walk.plan.files.push_back(path);
      walk.plan.total_bytes += st.st_size;
      walk.sizes.push_back({st.st_size, path});
      NoteCredentials(walk, path, real, st.st_size);
    }
    // Sockets, pipes and devices have nothing to copy.
  }
  return absl::OkStatus();
}

// The refusal of a plan that holds credentials, naming the first few.
absl::Status CredentialsRefused(const UploadPlan& plan) {
  std::string named;
  for (size_t i = 0; i < plan.credentials.size() && i < 5; ++i) {
    absl::StrAppend(&named, i == 0 ? "" : "; ", plan.credentials[i].path, " (",
                    plan.credentials[i].why, ")");
  }
  if (plan.credentials.size() > 5) {
    absl::StrAppend(&named, "; and ", plan.credentials.size() - 5, " more");
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "--workdir ", plan.root, " would upload credentials: ", named,
      ". Nothing was launched. Leave them out (remove the link, or list them in ", plan.root,
      "/.tavrinignore), or pass --upload-credentials to upload them anyway"));
}

}  // namespace

bool IsInCredentialStore(const std::string& real_path, const std::string& home,
                         std::string* why) {
  for (const char* dir : {".ssh", ".aws", ".gnupg", ".config/gcloud", ".kube"}) {
    if (Within(home + "/" + dir, real_path)) {
      *why = absl::StrCat("in ~/", dir);
      return true;
    }
  }
  for (const char* file : {".docker/config.json", ".netrc"}) {
    if (real_path == home + "/" + file) {
      *why = absl::StrCat("~/", file);
      return true;
    }
  }
  return false;
}

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return absl::StrCat(bytes, " B");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return absl::StrFormat("%.1f %s", value, units[unit]);
}

absl::StatusOr<UploadPlan> PlanUpload(const Job& job) {
  UploadPlan plan;
  plan.root = fs::path(job.workdir).lexically_normal().string();
  while (plan.root.size() > 1 && plan.root.back() == '/') plan.root.pop_back();
  IgnoreRules rules = IgnoreRules::Defaults();
  std::ifstream ignore(plan.root + "/.tavrinignore", std::ios::binary);
  if (ignore) {
    std::stringstream text;
    text << ignore.rdbuf();
    rules.Append(IgnoreRules::Parse(text.str()));
  }
  Walk walk{rules,
            fs::path(job.script).lexically_normal().lexically_relative(plan.root).string(),
            plan,
            RealPath(plan.root),
            Homes(),
            {},
            {}};
  struct stat st;
  if (::stat(plan.root.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot read --workdir ", plan.root, ": ", std::strerror(errno)));
  }
  walk.on_path.insert({st.st_dev, st.st_ino});
  // The work directory itself may lie in a store (or be the home).
  if (absl::Status s = WalkDir(walk, "", walk.real_root, false); !s.ok()) return s;
  std::sort(walk.sizes.rbegin(), walk.sizes.rend());
  if (!walk.sizes.empty()) {
    plan.biggest = walk.sizes.front().second;
    plan.biggest_bytes = walk.sizes.front().first;
  }
  if (plan.total_bytes > job.max_upload_bytes) {
    std::string biggest;
    for (size_t i = 0; i < walk.sizes.size() && i < 3; ++i) {
      absl::StrAppend(&biggest, i == 0 ? "" : ", ", walk.sizes[i].second, " (",
                      FormatBytes(walk.sizes[i].first), ")");
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "--workdir ", plan.root, " holds ", FormatBytes(plan.total_bytes), " in ",
        plan.files.size(), " files after exclusions, more than the upload limit of ",
        FormatBytes(job.max_upload_bytes), "; the biggest: ", biggest,
        ". List what the job does not need in ", plan.root,
        "/.tavrinignore, or raise --max-upload"));
  }
  if (!plan.credentials.empty() && !job.upload_credentials) return CredentialsRefused(plan);
  return plan;
}

}  // namespace tavrin::core
