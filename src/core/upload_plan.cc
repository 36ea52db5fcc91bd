// Work directory walk. Symlinks are followed; the set of directories on the
// current path (by device and inode) stops a link that leads back up from
// looping forever.
#include "src/core/upload_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/core/ignore_rules.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;

struct Walk {
  const IgnoreRules& rules;
  std::string script;  // relative; never left out
  UploadPlan& plan;
  std::set<std::pair<dev_t, ino_t>> on_path;
  std::vector<std::pair<int64_t, std::string>> sizes;
};

absl::Status WalkDir(Walk& walk, const std::string& relative) {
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
    struct stat st;
    // stat, not lstat: a link counts as what it names.
    if (::stat((walk.plan.root + "/" + path).c_str(), &st) != 0) {
      walk.plan.skipped.push_back(path);
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (path != walk.script && walk.rules.Ignored(path, is_dir ? PathKind::kDirectory : PathKind::kFile)) continue;
    if (is_dir) {
      if (!walk.on_path.insert({st.st_dev, st.st_ino}).second) {
        walk.plan.skipped.push_back(path);  // a link back up: a loop
        continue;
      }
      walk.plan.directories.push_back(path);
      absl::Status s = WalkDir(walk, path);
      walk.on_path.erase({st.st_dev, st.st_ino});
      if (!s.ok()) return s;
    } else if (S_ISREG(st.st_mode)) {
      walk.plan.files.push_back(path);
      walk.plan.total_bytes += st.st_size;
      walk.sizes.push_back({st.st_size, path});
    }
    // Sockets, pipes and devices have nothing to copy.
  }
  return absl::OkStatus();
}

}  // namespace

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
  Walk walk{rules, fs::path(job.script).lexically_normal().lexically_relative(plan.root).string(),
            plan, {}, {}};
  struct stat st;
  if (::stat(plan.root.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot read --workdir ", plan.root, ": ", std::strerror(errno)));
  }
  walk.on_path.insert({st.st_dev, st.st_ino});
  if (absl::Status s = WalkDir(walk, ""); !s.ok()) return s;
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
  return plan;
}

}  // namespace tavrin::core
