// Results coming back from a node, which is not to be trusted: whatever it
// says or plants, nothing is written outside the download directory and no
// link that comes back points outside it. Each path lands first in a fresh
// private directory inside the download directory, where what came is
// measured and every link is judged; only then is it moved into place,
// never through a link already there.
#ifndef TAVRIN_CORE_DOWNLOADS_H_
#define TAVRIN_CORE_DOWNLOADS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/core/events.h"
#include "src/core/job.h"

namespace tavrin::core {

// What a tree holds: its regular files' bytes, and its entries (files,
// directories, links and anything else), each counted once.
struct TreeSize {
  int64_t bytes = 0;
  int64_t entries = 0;
};

// The size of what lies below directory `dir`, links not followed; zero
// when it is missing.
TreeSize MeasureContents(const std::string& dir);

// Regular files and their bytes under local_dir/path (or that one file);
// links are not followed. Zero for a missing path.
void CountDownloaded(const std::string& local_dir, const std::string& path,
                     int64_t* files, int64_t* bytes);

// Where a download path lies in the job's directory: kCopied when it is
// there to be copied, kMissing, or kOutside (it, or a link on its way, leads
// out of the job directory). Never kCapped.
DownloadOutcome LocateInJobDir(const std::string& job_dir, const std::string& path);

// The node's word for a place: "ok", "missing" or "outside" (the words
// LocateCommand's shell text prints); nullopt for anything else.
std::optional<DownloadOutcome> ParseLocation(absl::string_view word);

// Whether a link at `link_path` (relative to the download directory) to
// `target` stays inside the download directory however the rest of it
// looks: the target is relative, its leading ".." climb no higher than the
// download directory, and no ".." follows a name (a name may be a link
// itself, so "a/.." need not lead back). Such links are safe one by one,
// so any chain of them is too.
bool SafeLinkTarget(absl::string_view link_path, absl::string_view target);

// A fresh private directory (mode 0700) inside a download directory, for
// one path to land in; removed, with whatever is left in it, when destroyed.
class LandingDir {
 public:
  // Makes "<local_dir>/.tavrin-landing-XXXXXX" (local_dir must exist).
  // INTERNAL when it cannot.
  static absl::StatusOr<LandingDir> Create(const std::string& local_dir);
  LandingDir(LandingDir&& other) noexcept;
  LandingDir& operator=(LandingDir&&) = delete;
  ~LandingDir();

  const std::string& path() const { return path_; }

 private:
  explicit LandingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Copies job_dir/path to the same relative place in `landing` (its parents
// made as plain directories): files and directories as they are, links as
// links (never followed), anything else left out. Stops before what it
// copied would hold more than `room` and sets *capped. The caller has
// checked with LocateInJobDir that `path` is "ok". INTERNAL naming the file
// when something cannot be read or written.
absl::Status CopyIntoLanding(const std::string& job_dir, const std::string& path,
                             const std::string& landing, TreeSize room, bool* capped);

// Moves what landed at landing/path to local_dir/path. First every link in
// it that SafeLinkTarget does not pass, and anything that is neither file,
// directory nor link, is left out. Then it is merged into place: a missing
// entry is moved there whole, a directory is merged into one already there,
// and a file or link replaces what is there (a link in the way is replaced,
// never written through); an entry whose place holds a directory is left
// out. Finally each link that came is looked at where it really ended up,
// and removed when it resolves outside local_dir (through a link that was
// there before). Returns what was left out, one text per entry ("out/up ->
// ../../x: a link that leads outside the download directory"); INTERNAL
// when something cannot be moved, or when a directory on the way to
// local_dir/path is a link or a file.
absl::StatusOr<std::vector<std::string>> SettleLanding(const std::string& landing,
                                                       const std::string& path,
                                                       const std::string& local_dir);

// Copies one --download path into `landing`, a fresh, empty private
// directory, within `room` and `timeout`; the back end's way of doing it
// (see CommandRunner::Download, whose answers it gives).
using FetchInto = std::function<absl::StatusOr<DownloadOutcome>(
    const std::string& path, const std::string& landing, const TreeSize& room,
    std::chrono::seconds timeout)>;

// Brings the job's --download paths back into job.download_to (made when
// missing), each through a landing directory of its own that `fetch` fills
// and SettleLanding moves into place, within the job's limits
// (max_download_bytes and _files, in all) and `timeout`. Adds one entry per
// path that came (or was judged) to result.downloads and a line per path
// that came to `summary`. A path the job did not make, one that leads
// outside its directory, and reaching the limits are warnings (what came is
// kept); an error from `fetch`, or when what came cannot be moved into
// place, is returned naming the path.
absl::Status FetchDownloads(const Job& job, const FetchInto& fetch,
                            std::chrono::seconds timeout, JobEvents& events,
                            JobResult& result, std::string& summary);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_DOWNLOADS_H_
