// Download helpers. Paths were validated (relative, no ".."), so joining
// them to a directory stays inside it as far as their text goes; links are
// what the checks here are about.
#include "src/core/downloads.h"

#include <filesystem>
#include <system_error>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;

bool Within(const fs::path& root, const fs::path& path) {
  const std::string r = root.string();
  const std::string p = path.string();
  return p == r || absl::StartsWith(p, r.back() == '/' ? r : r + "/");
}

// A link inside a copied tree is kept only when it cannot lead out of it.
bool SafeLink(const fs::path& link, const fs::path& tree_root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.is_absolute()) return false;
  return Within(tree_root.lexically_normal(),
                (link.parent_path() / target).lexically_normal());
}

absl::Status CopyEntry(const fs::path& from, const fs::path& to, const fs::path& tree_root) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(from, ec);
  if (ec) return absl::OkStatus();  // gone meanwhile
  if (fs::is_symlink(status)) {
    if (!SafeLink(from, tree_root)) return absl::OkStatus();
    fs::remove(to, ec);
    fs::create_symlink(fs::read_symlink(from, ec), to, ec);
  } else if (fs::is_directory(status)) {
    if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
    fs::create_directories(to, ec);
    if (ec) {
      return absl::InternalError(absl::StrCat("cannot create ", to.string(), ": ", ec.message()));
    }
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      absl::Status s = CopyEntry(it->path(), to / it->path().filename(), tree_root);
      if (!s.ok()) return s;
    }
    return absl::OkStatus();
  } else if (fs::is_regular_file(status)) {
    // A link already at the target would be followed: replace it.
    if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    return absl::InternalError(absl::StrCat("cannot write ", to.string(), ": ", ec.message()));
  }
  return absl::OkStatus();
}

}  // namespace

void CountDownloaded(const std::string& local_dir, const std::string& path,
                     int64_t* files, int64_t* bytes) {
  *files = 0;
  *bytes = 0;
  const fs::path root = fs::path(local_dir) / path;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec) return;
  if (fs::is_regular_file(status)) {
    *files = 1;
    *bytes = static_cast<int64_t>(fs::file_size(root, ec));
    return;
  }
  if (!fs::is_directory(status)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) continue;
    if (it->is_regular_file()) {
      ++*files;
      *bytes += static_cast<int64_t>(it->file_size());
    }
  }
}

std::string LocateInJobDir(const std::string& job_dir, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(job_dir, ec);
  if (ec) return "missing";
  const fs::path full = fs::path(job_dir) / path;
  if (!fs::exists(fs::symlink_status(full, ec))) return "missing";
  const fs::path resolved = fs::canonical(full, ec);
  if (ec) return "outside";  // a dangling or looping link
  return Within(root, resolved) ? "ok" : "outside";
}

absl::Status CopyFromJobDir(const std::string& job_dir, const std::string& path,
                            const std::string& local_dir) {
  std::error_code ec;
  const fs::path from = fs::canonical(fs::path(job_dir) / path, ec);
  if (ec) return absl::OkStatus();
  const fs::path to = (fs::path(local_dir) / path).lexically_normal();
  // Parents are made as plain directories; one that is a link already
  // (from an earlier run into the same directory) is not written through.
  fs::path parent = fs::path(local_dir);
  for (const fs::path& part : to.parent_path().lexically_relative(local_dir)) {
    if (part == ".") continue;
    parent /= part;
    if (fs::is_symlink(fs::symlink_status(parent, ec))) {
      return absl::InternalError(absl::StrCat(
          "not writing into ", parent.string(), ": it is a symbolic link"));
    }
  }
  fs::create_directories(to.parent_path(), ec);
  if (ec) {
    return absl::InternalError(
        absl::StrCat("cannot create ", to.parent_path().string(), ": ", ec.message()));
  }
  return CopyEntry(from, to, from);
}

}  // namespace tavrin::core
