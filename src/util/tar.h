// Tar archives (POSIX ustar, with pax extended headers for long names and
// large sizes): a writer for what tavrin sends, and a reader for what comes
// back. What the reader reads may come from anywhere: it checks every header
// and every size against the file, and hands out names exactly as stored
// (bytes); judging them is the caller's business.
#ifndef TAVRIN_UTIL_TAR_H_
#define TAVRIN_UTIL_TAR_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin {

// Writes a tar file. Entries are written in the order they are added.
class TarWriter {
 public:
  // Creates (or truncates) the file at `path`, owner-only. INTERNAL when it
  // cannot be created.
  static absl::StatusOr<TarWriter> Create(const std::string& path);
  TarWriter(TarWriter&& other) noexcept;
  TarWriter& operator=(TarWriter&&) = delete;
  ~TarWriter();

  // Adds a directory entry. `name` is relative, "/"-separated.
  absl::Status AddDirectory(const std::string& name, uint32_t mode = 0755);
  // Adds a file holding `data`.
  absl::Status AddData(const std::string& name, absl::string_view data,
                       uint32_t mode = 0644);
  // Adds the file at `local_path` (links followed) under `name`, with its
  // size when opened; INTERNAL when it cannot be read or changes size.
  absl::Status AddFile(const std::string& name, const std::string& local_path,
                       uint32_t mode = 0644);
  // Writes the end-of-archive blocks and closes the file. Nothing may be
  // added after it.
  absl::Status Finish();

 private:
  TarWriter(FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  // Writes the header(s) of one entry (a pax header first when the name or
  // size does not fit ustar's fields).
  absl::Status WriteHeader(const std::string& name, char type, int64_t size,
                           uint32_t mode);
  absl::Status Write(const void* data, size_t size);
  // Zeros up to the next 512-byte block after `size` bytes of data.
  absl::Status Pad(int64_t size);

  FILE* file_ = nullptr;
  std::string path_;
};

struct TarEntry {
  enum class Type { kFile, kDirectory, kSymlink, kOther };
  Type type = Type::kOther;
  std::string name;         // as stored: not cleaned, not checked
  std::string link_target;  // kSymlink only
  int64_t size = 0;         // kFile only: bytes of data
  uint32_t mode = 0;
};

// Reads `size` bytes of the current entry's data and hands them to `sink`
// in pieces; may be called at most once per entry.
using TarDataReader = std::function<absl::Status(
    const std::function<absl::Status(absl::string_view)>& sink)>;

// Calls `visit` for each entry of the tar file at `path`, in order; data
// `visit` does not read is skipped. Pax extended headers are applied to the
// next entry (path, linkpath, size); GNU long-name records likewise; global
// headers are ignored. INVALID_ARGUMENT for a damaged or truncated archive
// (checksum, sizes, numbers), INTERNAL when the file cannot be read; an
// error `visit` returns stops the reading and is returned.
absl::Status ReadTar(const std::string& path,
                     const std::function<absl::Status(const TarEntry&,
                                                      const TarDataReader&)>& visit);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_TAR_H_
