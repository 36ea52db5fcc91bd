/*
 * Checks the tar writer and reader against each other and against Python's tarfile, working on
 * real files in a temporary directory. ReadAll runs an archive through ReadTar and gathers what
 * its callback sees into a vector, which the tests compare entry by entry. One test reads back
 * what TarWriter wrote, one reads an archive made by a Python subprocess, and one alters or cuts
 * good archives and expects an INVALID_ARGUMENT error for each.
 */
#include "src/util/tar.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/harness.h"
#include "src/util/subprocess.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

// Owns copies of an entry's fields and its joined data, so the tests can compare entries after
// ReadTar has returned.
struct Seen {
  TarEntry::Type type;
  std::string name;
  std::string link;
  std::string data;
};

// Calls the data reader for every entry, directories and links included, so a reader that fails on
// entries without data would show up here. The data error is returned from the visitor, which
// stops ReadTar; the entries gathered so far are then dropped in favour of the status.
absl::StatusOr<std::vector<Seen>> ReadAll(const std::string& path) {
  std::vector<Seen> seen;
  absl::Status s = ReadTar(path, [&](const TarEntry& e, const TarDataReader& read) {
    Seen one{e.type, e.name, e.link_target, ""};
    absl::Status got = read([&](absl::string_view chunk) {
      one.data.append(chunk.data(), chunk.size());
      return absl::OkStatus();
    });
    seen.push_back(one);
    return got;
  });
  if (!s.ok()) return s;
  return seen;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(TarTest, WhatTheWriterWritesTheReaderReadsBack) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  // 271 bytes in all. Splitting at the slash gives a 150-byte prefix, which fits ustar's 155, but
  // the 120-byte last part exceeds the 100-byte name field, so only a pax header can carry this
  // name.
  const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'f');
  WriteFile(dir.path() + "/local", std::string(100000, 'x'));
  {
    absl::StatusOr<TarWriter> tar = TarWriter::Create(dir.path() + "/a.tar");
    ASSERT_TRUE(tar.ok());
    ASSERT_TRUE(tar->AddDirectory("d").ok());
    ASSERT_TRUE(tar->AddData("d/small", "hello\n").ok());
    ASSERT_TRUE(tar->AddData(long_name, "long").ok());
    // 100000 bytes are 195 full blocks and 160 bytes more, so 352 bytes of padding must follow
    // before the next header is found.
    ASSERT_TRUE(tar->AddFile("d/big", dir.path() + "/local").ok());
    ASSERT_TRUE(tar->AddData("empty", "").ok());
    ASSERT_TRUE(tar->Finish().ok());
  }
  absl::StatusOr<std::vector<Seen>> seen = ReadAll(dir.path() + "/a.tar");
  ASSERT_TRUE(seen.ok()) << seen.status();
  ASSERT_EQ(seen->size(), 5u);
  EXPECT_EQ((*seen)[0].type, TarEntry::Type::kDirectory);
  // Added as "d"; the stored name has a trailing slash.
  EXPECT_EQ((*seen)[0].name, "d/");
  EXPECT_EQ((*seen)[1].data, "hello\n");
  EXPECT_EQ((*seen)[2].name, long_name);
  EXPECT_EQ((*seen)[2].data, "long");
  EXPECT_EQ((*seen)[3].data, std::string(100000, 'x'));
  EXPECT_EQ((*seen)[4].data, "");
  // Python's tarfile, an independent reader, agrees.
  SubprocessOptions python;
  python.argv = {"/usr/bin/python3", "-c",
                 "import sys, tarfile; print(sorted(m.name for m in "
                 "tarfile.open(sys.argv[1])))",
                 dir.path() + "/a.tar"};
  absl::StatusOr<SubprocessResult> listed = RunSubprocess(python);
  ASSERT_TRUE(listed.ok() && listed->status.ok()) << (listed.ok() ? listed->stderr_data : "");
  EXPECT_THAT(listed->stdout_data, HasSubstr("'d/big'"));
  EXPECT_THAT(listed->stdout_data, HasSubstr(long_name));
}

// What the job container writes: Python's tarfile in pax format, with
// links, long link targets and names that are not UTF-8.
TEST(TarTest, ReadsWhatPythonsTarfileWrites) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  SubprocessOptions python;
  python.argv = {"/usr/bin/python3", "-c", R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as tar:
    d = tarfile.TarInfo("out"); d.type = tarfile.DIRTYPE; tar.addfile(d)
    f = tarfile.TarInfo("out/caf\udce9.txt"); f.size = 3; tar.addfile(f, io.BytesIO(b"abc"))
    l = tarfile.TarInfo("out/link"); l.type = tarfile.SYMTYPE; l.linkname = "x" * 200
    tar.addfile(l)
    h = tarfile.TarInfo("out/hard"); h.type = tarfile.LNKTYPE; h.linkname = "out/link"
    tar.addfile(h)
)",
                 dir.path() + "/py.tar"};
  absl::StatusOr<SubprocessResult> made = RunSubprocess(python);
  ASSERT_TRUE(made.ok() && made->status.ok()) << (made.ok() ? made->stderr_data : "");
  absl::StatusOr<std::vector<Seen>> seen = ReadAll(dir.path() + "/py.tar");
  ASSERT_TRUE(seen.ok()) << seen.status();
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[1].name, "out/caf\xe9.txt");  // the name's own bytes
  EXPECT_EQ((*seen)[1].data, "abc");
  EXPECT_EQ((*seen)[2].type, TarEntry::Type::kSymlink);
  EXPECT_EQ((*seen)[2].link, std::string(200, 'x'));
  EXPECT_EQ((*seen)[3].type, TarEntry::Type::kOther);  // hard links are not taken
}

TEST(TarTest, DamagedArchivesAreRefused) {
  testing::ScopedTempDir dir = *testing::ScopedTempDir::Create("tavrin-batch-test-");
  {
    absl::StatusOr<TarWriter> tar = TarWriter::Create(dir.path() + "/good.tar");
    ASSERT_TRUE(tar.ok());
    ASSERT_TRUE(tar->AddData("file", std::string(1000, 'y')).ok());
    ASSERT_TRUE(tar->Finish().ok());
  }
  const std::string good = ReadFile(dir.path() + "/good.tar");
  std::string bad_sum = good;
  // The first byte of the archive belongs to the entry's name; changing it without recomputing the
  // sum makes the stored checksum wrong.
  bad_sum[0] = 'F';
  std::string huge_size = good;
  // A size far beyond the file, in the header (checksum fixed up below).
  std::string huge_pax;
  {
    absl::StatusOr<TarWriter> tar = TarWriter::Create(dir.path() + "/pax.tar");
    ASSERT_TRUE(tar.ok());
    // 200 bytes without a slash cannot be split between ustar's prefix and name, so the archive
    // starts with a pax header, and it is that header's size that set_size changes below.
    ASSERT_TRUE(tar->AddData(std::string(200, 'p'), "z").ok());
    ASSERT_TRUE(tar->Finish().ok());
    huge_pax = ReadFile(dir.path() + "/pax.tar");
  }
  // Rewrites the size in the first header and makes its checksum match again, so that the reader
  // gets past the checksum and has to judge the size itself. The sum is taken with the 8-byte
  // checksum field filled with spaces, then stored as six octal digits, a NUL and the last of
  // those spaces.
  auto set_size = [](std::string& archive, const std::string& octal) {
    std::memcpy(&archive[124], octal.data(), octal.size());
    std::memset(&archive[148], ' ', 8);
    int sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(archive[i]);
    std::string digits = absl::StrFormat("%06o", sum);
    std::memcpy(&archive[148], digits.data(), 6);
    archive[154] = '\0';
  };
  // Eleven octal sevens are 8589934591 bytes, one short of 8 GiB and the most that eleven digits
  // can express.
  set_size(huge_size, "77777777777");
  set_size(huge_pax, "77777777777");
  // The good archive is a 512-byte header, 1000 data bytes padded to 1024, then the end blocks.
  // Keeping 612 bytes stops after 100 bytes of data; keeping 1536 stops exactly where the end
  // blocks would begin.
  struct Case {
    const char* what;
    std::string archive;
    const char* says;
  } cases[] = {
      {"checksum", bad_sum, "checksum"},
      {"truncated data", good.substr(0, 512 + 100), "ends inside"},
      {"no end blocks", good.substr(0, 512 + 1024), "end-of-archive"},
      {"size beyond the file", huge_size, "ends inside"},
      {"oversized pax header", huge_pax, "oversized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir.path() + "/bad.tar", c.archive);
    absl::StatusOr<std::vector<Seen>> seen = ReadAll(dir.path() + "/bad.tar");
    ASSERT_FALSE(seen.ok());
    EXPECT_EQ(seen.status().code(), absl::StatusCode::kInvalidArgument);
    // All cases share one status code, so the message is what shows that the intended check
    // refused the archive.
    EXPECT_THAT(seen.status().message(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace tavrin
