// Results. Files are written with O_NOFOLLOW into directories this code
// made itself, and links are only made once every file and directory is in
// place, so no entry can be written through a link another entry made.
#include "src/batch/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "nlohmann/json.hpp"
#include "src/util/tar.h"

namespace tavrin::batch {
namespace {

// The entry's name as clean parts, or nullopt when it is absolute or holds
// "..".
std::optional<std::vector<std::string>> CleanParts(absl::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (absl::string_view part : absl::StrSplit(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool Below(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
  return parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
}

absl::Status WriteError(const std::string& path) {
  return absl::InternalError(absl::StrCat("cannot write ", path, ": ", std::strerror(errno)));
}

// Makes the directories of `parts` below `landing` (all of them, or all but
// the last), refusing to pass through anything but a directory.
absl::Status MakeDirs(const std::string& landing, const std::vector<std::string>& parts,
                      size_t count) {
  std::string dir = landing;
  for (size_t i = 0; i < count; ++i) {
    absl::StrAppend(&dir, "/", parts[i]);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return WriteError(dir);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return absl::FailedPreconditionError(absl::StrCat(dir, " is not a directory"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::vector<ResultPath>> ParseResults(absl::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_array()) {
    return absl::InvalidArgumentError("results.json is not what the job container writes");
  }
  std::vector<ResultPath> paths;
  for (const nlohmann::json& p : doc["paths"]) {
    if (!p.is_object() || !p.value("path", nlohmann::json()).is_string() ||
        !p.value("state", nlohmann::json()).is_string()) {
      return absl::InvalidArgumentError("results.json holds a malformed entry");
    }
    ResultPath r;
    r.path = p["path"].get<std::string>();
    r.state = p["state"].get<std::string>();
    if (p.contains("key") && p["key"].is_string()) r.key = p["key"].get<std::string>();
    if (p.contains("error") && p["error"].is_string()) r.error = p["error"].get<std::string>();
    paths.push_back(std::move(r));
  }
  return paths;
}

absl::StatusOr<core::DownloadOutcome> ExtractResult(const std::string& tar_path,
                                                    const std::string& path,
                                                    const std::string& landing,
                                                    const core::TreeSize& room) {
  std::optional<std::vector<std::string>> root = CleanParts(path);
  if (!root.has_value()) return absl::InvalidArgumentError(absl::StrCat("bad path ", path));
  std::vector<std::pair<std::string, std::string>> links;  // where, target
  core::TreeSize came;
  bool found = false;
  bool capped = false;
  absl::Status read = ReadTar(
      tar_path, [&](const TarEntry& entry, const TarDataReader& data) -> absl::Status {
        std::optional<std::vector<std::string>> parts = CleanParts(entry.name);
        if (capped || !parts.has_value() || !Below(*parts, *root) ||
            entry.type == TarEntry::Type::kOther) {
          return absl::OkStatus();
        }
        const int64_t bytes = entry.type == TarEntry::Type::kFile ? entry.size : 0;
        if (came.entries + 1 > room.entries || came.bytes + bytes > room.bytes) {
          capped = true;
          return absl::OkStatus();
        }
        came.entries += 1;
        came.bytes += bytes;
        found = found || parts->size() == root->size();
        const std::string full = absl::StrCat(landing, "/", absl::StrJoin(*parts, "/"));
        // An entry whose place another entry took (a file where a
        // directory should be, say) is left out.
        auto skip_taken = [](const absl::Status& s) {
          return s.code() == absl::StatusCode::kFailedPrecondition ? absl::OkStatus() : s;
        };
        if (entry.type == TarEntry::Type::kDirectory) {
          return skip_taken(MakeDirs(landing, *parts, parts->size()));
        }
        if (absl::Status s = MakeDirs(landing, *parts, parts->size() - 1); !s.ok()) {
          return skip_taken(s);
        }
        if (entry.type == TarEntry::Type::kSymlink) {
          links.emplace_back(full, entry.link_target);
          return absl::OkStatus();
        }
        int fd = ::open(full.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                        (entry.mode & 0100) ? 0755 : 0644);
        if (fd < 0) return errno == EISDIR ? absl::OkStatus() : WriteError(full);
        absl::Status written = data([&](absl::string_view chunk) -> absl::Status {
          while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return WriteError(full);
            chunk.remove_prefix(static_cast<size_t>(n));
          }
          return absl::OkStatus();
        });
        if (::close(fd) != 0 && written.ok()) written = WriteError(full);
        return written;
      });
  if (!read.ok()) return read;
  for (const auto& [where, target] : links) {
    struct stat st;
    if (::lstat(where.c_str(), &st) == 0) continue;  // something came there already
    if (::symlink(target.c_str(), where.c_str()) != 0) return WriteError(where);
  }
  if (!found) return core::DownloadOutcome::kMissing;
  return capped ? core::DownloadOutcome::kCapped : core::DownloadOutcome::kCopied;
}

}  // namespace tavrin::batch
