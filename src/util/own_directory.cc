// Own directories. Entries are looked at with lstat and removed with
// std::filesystem::remove_all, which removes a link rather than what it
// names.
#include "src/util/own_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tavrin {
namespace {

// Decides whether a directory is this user's alone, and clears a scratch directory of earlier
// leftovers. Both public checks share one owner-and-mode test but report differently: the plain
// check turns a foreign directory into an error, while the claim answers false and keeps errors
// for failed system calls. A claim lists every entry before it deletes one, so a refusal leaves
// the directory as it was.
constexpr char kMarker[] = ".made-by-tavrin-daemon";

// A name mkdtemp gives for "XXXXXX".
bool ScratchName(const std::string& name) {
  if (name.size() != 6) return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

absl::Status CannotUse(const std::string& path) {
  return absl::FailedPreconditionError(
      absl::StrCat("cannot use ", path, ": ", std::strerror(errno)));
}

}  // namespace

std::string ForeignDirectoryReason(const struct stat& st, bool root_may_own) {
  if (st.st_uid != ::geteuid() && !(root_may_own && st.st_uid == 0)) {
    return absl::StrCat("it belongs to user id ", st.st_uid);
  }
  // One write bit is enough to refuse: 0755 passes, while 0770 and even a sticky 1777 fail.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return absl::StrFormat("other users can write to it (mode %04o)", st.st_mode & 07777);
  }
  return "";
}

absl::Status CheckOwnDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return CannotUse(dir);
  if (!S_ISDIR(st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat(dir, " is not a directory"));
  }
  if (std::string why = ForeignDirectoryReason(st, false); !why.empty()) {
    return absl::FailedPreconditionError(absl::StrCat("cannot use ", dir, ": ", why));
  }
  return absl::OkStatus();
}

absl::StatusOr<bool> ClaimScratchDirectory(const std::string& path) {
  const std::string marker = absl::StrCat(path, "/", kMarker);
  struct stat st;
  // lstat does not follow a link, so a symlink at the path fails the S_ISDIR test below and gives
  // false, even when it names a directory of our own.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(path.c_str(), 0700) != 0) return CannotUse(path);
    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return CannotUse(marker);
    ::close(fd);
    return true;
  }
  if (!S_ISDIR(st.st_mode) || !ForeignDirectoryReason(st, false).empty()) return false;
  std::vector<std::filesystem::path> leftovers;
  bool marked = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kMarker) {
      marked = true;
    } else if (ScratchName(name) && it->is_directory() && !it->is_symlink()) {
      // is_directory follows links, so the is_symlink test is what turns away a link with a
      // scratch-like name.
      leftovers.push_back(it->path());
    } else {
      return false;  // someone else's file: the directory is not ours alone
    }
  }
  if (ec) return CannotUse(path);
  // An empty directory gets here too. A failed marker write is tolerated, as the names alone
  // decide the next claim.
  if (!marked) {
    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const std::filesystem::path& leftover : leftovers) {
    std::filesystem::remove_all(leftover, ec);
  }
  return true;
}

}  // namespace tavrin
