/*
 * Builds real tar files with Python's tarfile, passes them to ExtractResult and checks what lands
 * on disk. Each extraction test makes a temporary directory holding an empty landing with the tar
 * beside it, so a name that climbs out of the landing would show up where the test can look. The
 * limits test empties the landing between calls, because ExtractResult expects to start from an
 * empty one. ParseResults is tried separately on literal JSON and needs no files.
 */
#include "src/batch/results.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/harness.h"
#include "src/util/subprocess.h"

namespace tavrin::batch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A tar made by Python's tarfile from `script`, which gets `tar` (an open
// TarFile) and `add(name, data=None, kind="file"|"dir"|"link", link=None)`.
std::string MakeTar(const std::string& dir, const std::string& script) {
  const std::string path = dir + "/result.tar";
  SubprocessOptions python;
  // The script is pasted as top-level Python between the helper and tar.close(), so its lines must
  // start at column zero. The tar's path follows the code as an argument and so arrives as
  // sys.argv[1].
  python.argv = {"/usr/bin/python3", "-c", absl::StrCat(R"(
import io, sys, tarfile
tar = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT)
def add(name, data=b"", kind="file", link=""):
    info = tarfile.TarInfo(name)
    if kind == "dir": info.type = tarfile.DIRTYPE
    elif kind == "link": info.type = tarfile.SYMTYPE; info.linkname = link
    else: info.size = len(data)
    tar.addfile(info, io.BytesIO(data) if kind == "file" else None)
)",
                                                    script, "\ntar.close()\n"),
                 path};
  absl::StatusOr<SubprocessResult> made = RunSubprocess(python);
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
  // test runs on. stderr_data is read only when `made` holds a result.
  EXPECT_TRUE(made.ok() && made->status.ok()) << (made.ok() ? made->stderr_data : "");
  return path;
}

// A file that cannot be opened reads as "", so comparing with non-empty contents also shows that
// the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ResultsTest, OnlyThePathAskedForComesOutAndNothingEscapesTheLanding) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  const std::string landing = dir.path() + "/landing";
  fs::create_directory(landing);
  // The order matters: the link out/up precedes out/up/passwd, so making links on sight would send
  // that write to the link's target. The last entry needs a directory where out/a.txt is already a
  // file; the outcome must still be kCopied and a.txt must keep its "a".
  const std::string tar = MakeTar(dir.path(), R"(
add("out", kind="dir")
add("out/a.txt", b"a")
add("out/sub/b.txt", b"bb")
add("out/up", kind="link", link="../../../etc")
add("out/up/passwd", b"written through a link")
add("../escape.txt", b"x")
add("/abs.txt", b"x")
add("out/../../dotdot.txt", b"x")
add("other.txt", b"not asked for")
add("out/a.txt/under-a-file", b"x")
)");
  absl::StatusOr<core::DownloadOutcome> got =
      ExtractResult(tar, "out", landing, core::TreeSize{1 << 20, 1000});
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, core::DownloadOutcome::kCopied);
  EXPECT_EQ(Read(landing + "/out/a.txt"), "a");
  EXPECT_EQ(Read(landing + "/out/sub/b.txt"), "bb");
  // The file under the link's name came first (links are made last), so
  // the link lost its place and nothing was written through it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(landing + "/out/up")));
  EXPECT_FALSE(fs::exists(dir.path() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(landing + "/other.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // From landing/out, two steps up end in the temporary directory, which is where this file would
  // appear.
  EXPECT_FALSE(fs::exists(dir.path() + "/dotdot.txt"));
}

TEST(ResultsTest, LinksComeBackAsLinksNeverFollowed) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  const std::string landing = dir.path() + "/landing";
  fs::create_directory(landing);
  const std::string tar = MakeTar(dir.path(), R"(
add("out", kind="dir")
add("out/latest", kind="link", link="run3")
add("out/etc", kind="link", link="/etc")
)");
  ASSERT_EQ(*ExtractResult(tar, "out", landing, core::TreeSize{1 << 20, 1000}), core::DownloadOutcome::kCopied);
  // read_symlink returns the stored target without resolving it, so run3 need not exist.
  EXPECT_EQ(fs::read_symlink(landing + "/out/latest"), "run3");
  // Judging links is SettleLanding's; here they only must not be followed.
  EXPECT_EQ(fs::read_symlink(landing + "/out/etc"), "/etc");
}

TEST(ResultsTest, StopsAtTheLimitsAndSaysWhenThePathIsNotThere) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  const std::string landing = dir.path() + "/landing";
  fs::create_directory(landing);
  const std::string tar = MakeTar(dir.path(), R"(
add("out", kind="dir")
for i in range(5): add("out/%d" % i, b"x" * 100)
)");
  // Files 0 and 1 bring 200 bytes and file 2 would make 300, over the 250 allowed. Extraction
  // stops before it, and what was already written stays.
  EXPECT_EQ(*ExtractResult(tar, "out", landing, core::TreeSize{250, 1000}), core::DownloadOutcome::kCapped);
  EXPECT_TRUE(fs::exists(landing + "/out/1"));
  EXPECT_FALSE(fs::exists(landing + "/out/2"));
  fs::remove_all(landing);
  fs::create_directory(landing);
  // The 500 bytes fit easily here; it is the number of entries, five files against a limit of 3,
  // that caps it.
  EXPECT_EQ(*ExtractResult(tar, "out", landing, core::TreeSize{1 << 20, 3}), core::DownloadOutcome::kCapped);
  fs::remove_all(landing);
  fs::create_directory(landing);
  EXPECT_EQ(*ExtractResult(tar, "elsewhere", landing, core::TreeSize{1 << 20, 1000}), core::DownloadOutcome::kMissing);
}

TEST(ResultsTest, ReadsTheContainersListAndRefusesAnythingElse) {
  // Only "ok" carries a key here and only "error" a message, so entries without those fields must
  // still parse.
  absl::StatusOr<std::vector<ResultPath>> paths = ParseResults(
      R"({"paths": [{"path": "out", "state": "ok", "key": "results/0.tar"},
                    {"path": "gone", "state": "missing"},
                    {"path": "big", "state": "error", "error": "S3 503"}]})");
  ASSERT_TRUE(paths.ok()) << paths.status();
  ASSERT_EQ(paths->size(), 3u);
  EXPECT_EQ((*paths)[0].key, "results/0.tar");
  EXPECT_EQ((*paths)[1].state, "missing");
  EXPECT_EQ((*paths)[2].error, "S3 503");
  // In turn: no JSON at all, an array at the top, `paths` not an array, and a `path` that is not a
  // string.
  for (const char* bad : {"", "[]", R"({"paths": 3})", R"({"paths": [{"path": 1}]})"}) {
    EXPECT_EQ(ParseResults(bad).status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

}  // namespace
}  // namespace tavrin::batch
