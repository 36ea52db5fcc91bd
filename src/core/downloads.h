// Results coming back from a node: counting what arrived, and the copy the
// local back end makes out of a job directory, which never writes outside
// the target directory and never follows a link out of the job directory.
#ifndef TAVRIN_CORE_DOWNLOADS_H_
#define TAVRIN_CORE_DOWNLOADS_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace tavrin::core {

// Regular files and their bytes under local_dir/path (or that one file);
// links are not followed. Zero for a missing path.
void CountDownloaded(const std::string& local_dir, const std::string& path,
                     int64_t* files, int64_t* bytes);

// Where a download path lies in the job's directory: "ok", "missing" (not
// there), or "outside" (it, or a link on its way, leads out of the job
// directory).
std::string LocateInJobDir(const std::string& job_dir, const std::string& path);

// Copies job_dir/path to local_dir/path (parents made as plain
// directories). Inside a copied directory a link is copied as a link when
// it is relative and stays inside `path`, and left out otherwise. The
// caller has checked with LocateInJobDir that `path` is "ok". INTERNAL
// naming the file when something cannot be written.
absl::Status CopyFromJobDir(const std::string& job_dir, const std::string& path,
                            const std::string& local_dir);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_DOWNLOADS_H_
