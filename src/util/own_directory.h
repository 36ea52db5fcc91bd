// Directories the daemon keeps its own things in. Their owner and mode are
// checked (another user who can write there could swap a file for their
// own), and the daemon never deletes what it did not make.
#ifndef TAVRIN_UTIL_OWN_DIRECTORY_H_
#define TAVRIN_UTIL_OWN_DIRECTORY_H_

#include <sys/stat.h>

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tavrin {

// Why a directory with status `st` is not one only this process's user can
// change: it belongs to another user (root may own it when `root_may_own`),
// or its group or others may write to it. Empty when it is fine.
std::string ForeignDirectoryReason(const struct stat& st, bool root_may_own);

// OK when `dir` is a directory this process's user owns and nobody else
// may write to; FAILED_PRECONDITION saying what is wrong otherwise.
absl::Status CheckOwnDirectory(const std::string& dir);

// A directory for short-lived directories of the daemon's own (one per job,
// made with mkdtemp: six letters or digits), which a crashed run may leave
// behind. When `path` is missing it is made (mode 0700) with a marker file
// in it. When it holds the marker, or nothing but such directories (an
// older daemon's, which made none), the ones left behind are removed (they
// hold only what ssh made there) and true is returned. When it holds
// anything else it is someone else's: nothing is touched and false is
// returned. FAILED_PRECONDITION when it cannot be made or read.
absl::StatusOr<bool> ClaimScratchDirectory(const std::string& path);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_OWN_DIRECTORY_H_
