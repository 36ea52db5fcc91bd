// Writing a file that holds a secret (a private key, a cached login) so that
// it is never seen half-written or readable by others.
#ifndef TAVRIN_UTIL_PRIVATE_FILE_H_
#define TAVRIN_UTIL_PRIVATE_FILE_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace tavrin {

// Writes `data` to `path` through an owner-only (0600) temporary file in the
// same directory, flushed to disk and then renamed over `path`: readers see
// the old file or the whole new one. FAILED_PRECONDITION naming the path and
// the system's reason when the directory is not writable or the disk is
// full; the temporary file is removed then.
absl::Status WritePrivateFile(const std::string& path, absl::string_view data);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_PRIVATE_FILE_H_
