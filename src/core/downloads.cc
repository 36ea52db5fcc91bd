// Download landing and settling. Paths were validated (relative, no ".."),
// so joining them to a directory stays inside it as far as their text
// goes; links are what the checks here are about. Every look at an entry is
// an lstat, and entries are moved with rename(2), which replaces a link in
// its way rather than following it.
#include "src/core/downloads.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "src/core/upload_plan.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;

// Compares text only, so both paths must already be canonical. The added slash keeps "/a/bc" from
// counting as inside "/a/b"; a root of "/" already ends in one.
bool Within(const fs::path& root, const fs::path& path) {
  const std::string r = root.string();
  const std::string p = path.string();
  return p == r || absl::StartsWith(p, r.back() == '/' ? r : r + "/");
}

// "out/", "./out" and "out" alike; "." for the whole directory.
fs::path NormalPath(const std::string& path) {
  // Works on the text alone and resolves no links. Normalizing keeps a trailing slash, which has
  // to go: the parent_path() of "out/" is "out" itself, not the directory above it.
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? fs::path(".") : fs::path(text);
}

// Reads errno, so call it directly after the system call that failed.
absl::Status Failed(absl::string_view what, const fs::path& path) {
  return absl::InternalError(absl::StrCat(what, " ", path.string(), ": ", std::strerror(errno)));
}

// Copies a job directory's tree into a landing directory, counting what it
// made against the room it was given.
class LandingCopier {
 public:
  // One copier counts across all its Copy calls, so entries copied in turn share the same room.
  // `capped` must outlive it and be false at the start.
  LandingCopier(TreeSize room, bool* capped) : room_(room), capped_(capped) {}

  absl::Status Copy(const fs::path& from, const fs::path& to) {
    // Reaching the limit is not an error: the flag makes the remaining calls return OK at once, so
    // the recursion unwinds and what was copied stays.
    if (*capped_) return absl::OkStatus();
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return absl::OkStatus();  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(from, ec);
      // A link takes one entry and no bytes, whatever the size of the thing it names.
      if (ec || !Take(0)) return absl::OkStatus();
      if (::symlink(target.c_str(), to.c_str()) != 0) return Failed("cannot write", to);
    } else if (S_ISDIR(st.st_mode)) {
      if (!Take(0)) return absl::OkStatus();
      // The owner's bits are added so that entries can be created inside a directory the job made
      // read-only: 0555 becomes 0755, before the umask. Setuid, setgid and sticky bits are
      // dropped.
      if (::mkdir(to.c_str(), (st.st_mode & 0777) | 0700) != 0) {
        return Failed("cannot create", to);
      }
      std::error_code ec;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        absl::Status s = Copy(it->path(), to / it->path().filename());
        if (!s.ok()) return s;
      }
    } else if (S_ISREG(st.st_mode)) {
      // The size from lstat is counted before any byte is copied, so a file that does not fit is
      // left out whole rather than cut short.
      if (!Take(st.st_size)) return absl::OkStatus();
      std::error_code ec;
      // With no copy options an existing target is an error, not something to overwrite.
      fs::copy_file(from, to, fs::copy_options::none, ec);
      if (ec) {
        return absl::InternalError(absl::StrCat("cannot write ", to.string(), ": ", ec.message()));
      }
    }
    // Sockets, pipes and devices have nothing to copy.
    return absl::OkStatus();
  }

 private:
  // Counts an entry of `bytes`; false (and capped) when it does not fit.
  bool Take(int64_t bytes) {
    // Both limits are inclusive: with room for 2 entries, the second fits and the third sets the
    // cap. Nothing is added to the count for an entry that is refused.
    if (used_.entries + 1 > room_.entries || used_.bytes + bytes > room_.bytes) {
      *capped_ = true;
      return false;
    }
    ++used_.entries;
    used_.bytes += bytes;
    return true;
  }

  const TreeSize room_;
  bool* const capped_;
  TreeSize used_;
};

// Settles one landed path: judges its links, then merges it into place.
class Settler {
 public:
  // Keeps a reference to the caller's list, which must outlive the settler.
  explicit Settler(std::vector<std::string>& left_out) : left_out_(left_out) {}

  // Leaves out every link that could lead outside and every entry that is
  // neither file, directory nor link; remembers the links kept.
  void Judge(const fs::path& entry, const fs::path& relative) {
    // `entry` is where the thing lies now, in the landing directory; `relative` is its place below
    // the download directory, which SafeLinkTarget needs to work out the depth.
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(entry, ec).string();
      if (!ec && SafeLinkTarget(relative.string(), target)) {
        // Stored by relative path because Merge is about to move the link; CheckLinksWhereTheyAre
        // finds it again under the download directory.
        kept_links_.push_back(relative);
        return;
      }
      ::unlink(entry.c_str());
      left_out_.push_back(absl::StrCat(relative.string(), " -> ", target,
                                       ": a link that leads outside the download directory"));
    } else if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
        Judge(it->path(), relative / it->path().filename());
      }
    } else if (!S_ISREG(st.st_mode)) {
      ::unlink(entry.c_str());
      left_out_.push_back(
          absl::StrCat(relative.string(), ": neither a file, a directory nor a link"));
    }
  }

  // Goes down only where both sides are directories; otherwise one rename moves the whole subtree.
  // If "out" exists with "b" and "out/a" landed, only "a" moves and "b" stays.
  absl::Status Merge(const fs::path& from, const fs::path& to, const fs::path& relative) {
    struct stat src, dst;
    if (::lstat(from.c_str(), &src) != 0) return absl::OkStatus();
    // lstat sees a link to a directory as a link, so it is replaced below instead of being
    // entered. `dst` is filled only when this succeeds, hence the test of `there` before each use
    // of it.
    const bool there = ::lstat(to.c_str(), &dst) == 0;
    if (S_ISDIR(src.st_mode) && there && S_ISDIR(dst.st_mode)) {
      std::error_code ec;
      // The names are gathered before anything moves, because each rename takes an entry out of
      // the directory being read and could disturb the iteration.
      std::vector<fs::path> children;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        children.push_back(it->path().filename());
      }
      for (const fs::path& child : children) {
        absl::Status s = Merge(from / child, to / child, relative / child);
        if (!s.ok()) return s;
      }
      // The source directory itself stays behind; it goes when its LandingDir is destroyed.
      return absl::OkStatus();
    }
    // Here the source is a file or link, as two directories were handled above. What is already in
    // the directory is kept and the newcomer is reported.
    if (there && S_ISDIR(dst.st_mode)) {
      left_out_.push_back(absl::StrCat(relative.string(),
                                       ": a directory of that name is already in its place"));
      return absl::OkStatus();
    }
    // A directory takes the place of a file or link; anything else is
    // replaced by rename itself.
    if (there && S_ISDIR(src.st_mode) && ::unlink(to.c_str()) != 0) {
      return Failed("cannot replace", to);
    }
    // rename(2) works only within one filesystem, which is a reason for landing inside the
    // download directory and not in a system temporary directory.
    if (::rename(from.c_str(), to.c_str()) != 0) return Failed("cannot move into place", to);
    return absl::OkStatus();
  }

  // Removes each kept link that, where it ended up, resolves outside `root`.
  void CheckLinksWhereTheyAre(const fs::path& local_dir) {
    std::error_code ec;
    // Made canonical so that Within compares two resolved paths, even when local_dir is itself
    // reached through a link.
    const fs::path root = fs::canonical(local_dir, ec);
    if (ec) return;
    for (const fs::path& relative : kept_links_) {
      const fs::path link = local_dir / relative;
      // A kept link may not have reached its place, for instance when Merge found a directory
      // there, so whatever is not a link is passed over.
      if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
      // A link "out/l" to "sub/f" passes by its text, yet resolves outside when "out/sub" is an
      // older link leading away. Only resolving it in place shows that.
      const fs::path resolved = fs::canonical(link, ec);
      if (ec || Within(root, resolved)) continue;  // dangling, or inside
      ::unlink(link.c_str());
      left_out_.push_back(absl::StrCat(relative.string(), " -> ", resolved.string(),
                                       ": a link that leads outside the download directory"));
    }
  }

 private:
  std::vector<std::string>& left_out_;
  // Filled by Judge and read by CheckLinksWhereTheyAre after the merge; relative to the download
  // directory.
  std::vector<fs::path> kept_links_;
};

}  // namespace

TreeSize MeasureContents(const std::string& dir) {
  TreeSize size;
  struct stat st;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Counted before the lstat, so an entry whose size cannot be read still uses up one. `dir`
    // itself is not counted.
    ++size.entries;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) size.bytes += st.st_size;
  }
  return size;
}

void CountDownloaded(const std::string& local_dir, const std::string& path,
                     int64_t* files, int64_t* bytes) {
  *files = 0;
  *bytes = 0;
  const fs::path root = fs::path(local_dir) / path;
  std::error_code ec;
  // Does not follow a final link, so a path that is itself a link counts as zero files and zero
  // bytes.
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
    // This test must come first: is_regular_file() follows links and would count the file a link
    // names.
    if (it->is_symlink()) continue;
    if (it->is_regular_file()) {
      ++*files;
      *bytes += static_cast<int64_t>(it->file_size());
    }
  }
}

DownloadOutcome LocateInJobDir(const std::string& job_dir, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(job_dir, ec);
  if (ec) return DownloadOutcome::kMissing;
  const fs::path full = fs::path(job_dir) / path;
  // Looks at the entry without following it, so a dangling link counts as present and is reported
  // as kOutside below rather than as missing.
  if (!fs::exists(fs::symlink_status(full, ec))) return DownloadOutcome::kMissing;
  // Resolves the links along the whole path, so "a/b" is judged by where "a" leads too. A link
  // that stays inside the job directory still gives kCopied.
  const fs::path resolved = fs::canonical(full, ec);
  if (ec) return DownloadOutcome::kOutside;  // a dangling or looping link
  return Within(root, resolved) ? DownloadOutcome::kCopied : DownloadOutcome::kOutside;
}

std::optional<DownloadOutcome> ParseLocation(absl::string_view word) {
  if (word == "ok") return DownloadOutcome::kCopied;
  if (word == "missing") return DownloadOutcome::kMissing;
  if (word == "outside") return DownloadOutcome::kOutside;
  return std::nullopt;
}

bool SafeLinkTarget(absl::string_view link_path, absl::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // How deep the link's directory lies below the download directory.
  int depth = 0;
  for (const fs::path& part : NormalPath(std::string(link_path)).parent_path()) {
    // Normalizing leaves ".." only at the front, where it means that the link itself would lie
    // outside.
    if (part == "..") return false;
    if (part != "." && !part.empty()) ++depth;
  }
  int climb = 0;
  bool named = false;
  for (absl::string_view part : absl::StrSplit(target, '/')) {
    // Empty and "." parts, as in "a//b" or "./a", do not change the directory and count neither as
    // a climb nor as a name.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (named) return false;
      ++climb;
    } else {
      named = true;
    }
  }
  // For a link at "out/a/l" the depth is 2: "../../x" climbs 2 and passes, since it ends in the
  // download directory itself, while "../../../x" climbs 3 and is refused.
  return climb <= depth;
}

absl::StatusOr<LandingDir> LandingDir::Create(const std::string& local_dir) {
  std::string path = local_dir + "/.tavrin-landing-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  if (::mkdtemp(path.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("cannot make a directory for downloads in ",
                                            local_dir, ": ", std::strerror(errno)));
  }
  return LandingDir(std::move(path));
}

LandingDir::LandingDir(LandingDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string has no guaranteed content. Clearing it keeps the old object's destructor
  // from removing the directory that the new object now owns.
  other.path_.clear();
}

LandingDir::~LandingDir() {
  // An empty path marks a moved-from object, which owns no directory.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // removes links, never what they name
}

absl::Status CopyIntoLanding(const std::string& job_dir, const std::string& path,
                             const std::string& landing, TreeSize room, bool* capped) {
  *capped = false;
  const fs::path relative = NormalPath(path);
  const fs::path to = fs::path(landing) / relative;
  if (relative != ".") {
    std::error_code ec;
    // These parents are made outside the copier and so do not count against `room` here, though
    // MeasureContents does count them later.
    fs::create_directories(to.parent_path(), ec);
    if (ec) {
      return absl::InternalError(
          absl::StrCat("cannot create ", to.parent_path().string(), ": ", ec.message()));
    }
  }
  LandingCopier copier(room, capped);
  if (relative != ".") return copier.Copy(fs::path(job_dir) / relative, to);
  // The whole job directory: its entries, into the landing directory itself.
  std::error_code ec;
  // Copy cannot be given the job directory itself, because its mkdir would fail on the landing
  // directory that already exists. The entries are passed one by one to the same copier instead.
  for (fs::directory_iterator it(job_dir, ec), end; !ec && it != end; it.increment(ec)) {
    absl::Status s = copier.Copy(it->path(), to / it->path().filename());
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> SettleLanding(const std::string& landing,
                                                       const std::string& path,
                                                       const std::string& local_dir) {
  std::vector<std::string> left_out;
  Settler settler(left_out);
  const fs::path relative = NormalPath(path);
  const fs::path from = relative == "." ? fs::path(landing) : fs::path(landing) / relative;
  struct stat st;
  // Returns before any directory is made on the way to the destination, so an empty landing leaves
  // local_dir unchanged.
  if (::lstat(from.c_str(), &st) != 0) return left_out;  // nothing landed
  if (relative == ".") {
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      // Judging entry by entry gives kept links and reports names such as "l" instead of "./l".
      settler.Judge(it->path(), it->path().filename());
    }
  } else {
    settler.Judge(from, relative);
  }
  // The directories on the way are made as plain ones; one that is a link
  // (from an earlier run into the same directory) is not written through.
  fs::path parent = local_dir;
  // Goes one component at a time because create_directories would accept a link to a directory.
  // For "a/b/c" it checks "a" and "a/b" and leaves "c" to Merge; for "." there is no parent to
  // check.
  for (const fs::path& part : relative.parent_path()) {
    if (part == "." || part.empty()) continue;
    parent /= part;
    if (::lstat(parent.c_str(), &st) != 0) {
      if (::mkdir(parent.c_str(), 0777) != 0) return Failed("cannot create", parent);
    } else if (!S_ISDIR(st.st_mode)) {
      return absl::InternalError(absl::StrCat(
          "not writing into ", parent.string(),
          S_ISLNK(st.st_mode) ? ": it is a symbolic link" : ": it is not a directory"));
    }
  }
  const fs::path to = relative == "." ? fs::path(local_dir) : fs::path(local_dir) / relative;
  // Must follow Judge: entries that were left out are already gone from the landing directory, so
  // they cannot be moved into place.
  if (absl::Status s = settler.Merge(from, to, relative); !s.ok()) return s;
  // Must follow the merge, since links from earlier runs can affect where a new one leads only
  // once it stands among them.
  settler.CheckLinksWhereTheyAre(local_dir);
  return left_out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether something of the path came (all of it, or what fitted).
bool Landed(DownloadOutcome where) {
  // kCapped counts as landed, so a partial copy is settled and counted like a complete one.
  return where == DownloadOutcome::kCopied || where == DownloadOutcome::kCapped;
}

// Copies one --download path into a landing directory of its own, and
// settles what came (see SettleLanding), taking it from `room`. Returns
// fetch's answer; an error when the copy, or moving what came into place,
// failed.
absl::StatusOr<DownloadOutcome> FetchPath(const Job& job, const FetchInto& fetch,
                                      const std::string& path, TreeSize& room,
                                      Clock::time_point deadline, JobEvents& events) {
  // The cast drops fractions, so 0.9 seconds left becomes 0 and ends here; `fetch` gets at least
  // one whole second.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  if (left.count() <= 0) return absl::DeadlineExceededError("downloading took too long");
  // Owned by this call: its destructor removes the directory on every return below, along with
  // anything not moved out of it.
  absl::StatusOr<LandingDir> landing = LandingDir::Create(job.download_to);
  if (!landing.ok()) return landing.status();
  absl::StatusOr<DownloadOutcome> where = fetch(path, landing->path(), room, left);
  if (!where.ok() || !Landed(*where)) return where;
  // Has to run before SettleLanding empties the directory. It measures what arrived, including
  // entries that are then left out, so those use up room as well.
  const TreeSize came = MeasureContents(landing->path());
  // Clamped because the measure can exceed what the copier counted: "a/b/c.txt" takes one entry
  // there but three here, with "a" and "b". Room for 1 entry then becomes 0, not -2.
  room.bytes = std::max<int64_t>(0, room.bytes - came.bytes);
  room.entries = std::max<int64_t>(0, room.entries - came.entries);
  absl::StatusOr<std::vector<std::string>> left_out =
      SettleLanding(landing->path(), path, job.download_to);
  if (!left_out.ok()) return left_out.status();
  for (const std::string& what : *left_out) {
    events.Warning(absl::StrCat("--download ", path, ": left out ", what));
  }
  return where;
}

}  // namespace

absl::Status FetchDownloads(const Job& job, const FetchInto& fetch,
                            std::chrono::seconds timeout, JobEvents& events,
                            JobResult& result, std::string& summary) {
  std::error_code ec;
  std::filesystem::create_directories(job.download_to, ec);
  if (ec) {
    return absl::InternalError(
        absl::StrCat("cannot create ", job.download_to, ": ", ec.message()));
  }
  // Shared by all paths: with 10 entries allowed, a first path that brings 4 leaves 6 for the
  // rest. Directories and links use up entries too.
  TreeSize room{job.max_download_bytes, job.max_download_files};
  // One deadline for the whole list, so a slow path leaves less time for those after it.
  const Clock::time_point deadline = Clock::now() + timeout;
  bool capped = false;
  for (const std::string& path : job.downloads) {
    DownloadedPath got{path};
    // Paths after the cap are not fetched, but each still gets a warning and an entry in the
    // result.
    if (capped) {
      events.Warning(absl::StrCat("--download ", path,
                                  ": not copied: the downloads had reached --max-download"));
      result.downloads.push_back(std::move(got));
      continue;
    }
    absl::StatusOr<DownloadOutcome> where = FetchPath(job, fetch, path, room, deadline, events);
    // An error ends the loop: this path is recorded before returning, later ones are not tried,
    // and the results of earlier ones remain.
    if (!where.ok()) {
      result.downloads.push_back(std::move(got));
      // Keeps the code and changes only the message, so a caller can still tell DEADLINE_EXCEEDED
      // from INTERNAL.
      return absl::Status(where.status().code(),
                          absl::StrCat("copying ", path, ": ", where.status().message()));
    }
    if (Landed(*where)) {
      got.found = true;
      // Counts at the final place, so entries left out in settling do not appear. FetchPath has
      // returned by now and its landing directory is gone, so a path of "." does not count that
      // either.
      CountDownloaded(job.download_to, got.path, &got.files, &got.bytes);
      absl::StrAppend(&summary, "  ", got.path, ": ", got.files, " file(s), ",
                      FormatBytes(got.bytes), "\n");
    }
    // A capped path has also been through the block above, so its files are already counted and in
    // the summary when the warning is given.
    if (*where == DownloadOutcome::kCapped) {
      capped = true;
      events.Warning(absl::StrCat(
          "--download ", path, ": stopped at the --max-download limit (",
          FormatBytes(job.max_download_bytes), " or ", job.max_download_files,
          " files in all); what came so far is kept"));
    } else if (*where == DownloadOutcome::kMissing) {
      events.Warning(absl::StrCat("--download ", path,
                                  ": the job did not create it; nothing to copy"));
    } else if (*where == DownloadOutcome::kOutside) {
      events.Warning(absl::StrCat(
          "--download ", path, ": on the node it leads outside the job's "
          "directory (through a symbolic link); not copied"));
    }
    result.downloads.push_back(std::move(got));
  }
  return absl::OkStatus();
}

}  // namespace tavrin::core
