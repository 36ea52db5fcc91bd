// Tar files. A header is one 512-byte block; an entry's data follows in
// whole blocks; two zero blocks end the archive. Numbers are octal text
// (GNU's base-256 form is read too); a pax "x" header's records
// ("LEN key=value\n") override the next header's fields.
#include "src/util/tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tavrin {
namespace {

constexpr size_t kBlock = 512;
// Largest pax header or GNU long name read: real ones are a few hundred
// bytes, and a hostile archive must not make the reader hold gigabytes.
constexpr int64_t kMaxMetaBytes = 1 << 20;
// ustar's size field holds 11 octal digits.
constexpr int64_t kMaxOctalSize = (int64_t{1} << 33) - 1;

struct Field {
  size_t offset;
  size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kType = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kPrefix{345, 155};

absl::string_view FieldText(const char* block, Field f) {
  absl::string_view text(block + f.offset, f.length);
  size_t nul = text.find('\0');
  return nul == absl::string_view::npos ? text : text.substr(0, nul);
}

void PutOctal(char* block, Field f, int64_t value) {
  // Width f.length - 1 digits, then NUL.
  std::string digits = absl::StrFormat("%0*llo", static_cast<int>(f.length - 1),
                                       static_cast<unsigned long long>(value));
  std::memcpy(block + f.offset, digits.data(), f.length - 1);
  block[f.offset + f.length - 1] = '\0';
}

// An unsigned number field: octal text (blanks and NULs around it), or
// GNU's base-256 form (first byte's high bit set). Nullopt when malformed.
std::optional<int64_t> ReadNumber(const char* block, Field f) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block + f.offset);
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative or too large
    int64_t value = 0;
    for (size_t i = 1; i < f.length; ++i) {
      if (value > (INT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < f.length && (p[i] == ' ' || p[i] == '\0')) ++i;
  int64_t value = 0;
  bool any = false;
  for (; i < f.length && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value > (INT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < f.length; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  if (!any) return 0;
  return value;
}

bool ChecksumMatches(const char* block) {
  std::optional<int64_t> stored = ReadNumber(block, kChecksum);
  if (!stored.has_value()) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed char s = in_field ? ' ' : static_cast<signed char>(block[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

int64_t Padded(int64_t size) {
  return (size + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) *
         static_cast<int64_t>(kBlock);
}

// One pax record: "LEN key=value\n", where LEN counts the whole record.
std::string PaxRecord(absl::string_view key, absl::string_view value) {
  const size_t rest = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t length = rest + 1;
  while (absl::StrCat(length).size() + rest != length) {
    length = absl::StrCat(length).size() + rest;
  }
  return absl::StrCat(length, " ", key, "=", value, "\n");
}

absl::Status Damaged(absl::string_view path, absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(path, ": not a readable tar archive: ", what));
}

// Applies the records of a pax header to `overrides`. INVALID_ARGUMENT when
// a record is malformed.
absl::Status ParsePax(absl::string_view data, std::vector<std::pair<std::string, std::string>>& out) {
  while (!data.empty()) {
    size_t space = data.find(' ');
    size_t length = 0;
    if (space == absl::string_view::npos ||
        !absl::SimpleAtoi(data.substr(0, space), &length) || length <= space + 1 ||
        length > data.size() || data[length - 1] != '\n') {
      return absl::InvalidArgumentError("a malformed pax record");
    }
    absl::string_view record = data.substr(space + 1, length - space - 2);
    size_t eq = record.find('=');
    if (eq == absl::string_view::npos) {
      return absl::InvalidArgumentError("a pax record without '='");
    }
    out.emplace_back(std::string(record.substr(0, eq)), std::string(record.substr(eq + 1)));
    data.remove_prefix(length);
  }
  return absl::OkStatus();
}

class Reader {
 public:
  Reader(FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

  // Reads exactly `size` bytes; false at the end of the file.
  bool ReadExact(char* out, size_t size) {
    return std::fread(out, 1, size, file_) == size;
  }

  absl::Status Skip(int64_t bytes) {
    char buffer[64 * 1024];
    while (bytes > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(bytes, sizeof buffer));
      if (!ReadExact(buffer, n)) return Damaged(path_, "it ends inside an entry");
      bytes -= static_cast<int64_t>(n);
    }
    return absl::OkStatus();
  }

  // Reads a metadata entry's data (pax header, long name) whole.
  absl::StatusOr<std::string> ReadMeta(int64_t size) {
    if (size > kMaxMetaBytes) return Damaged(path_, "an oversized extended header");
    std::string data(static_cast<size_t>(size), '\0');
    if (size > 0 && !ReadExact(data.data(), data.size())) {
      return Damaged(path_, "it ends inside an extended header");
    }
    if (absl::Status s = Skip(Padded(size) - size); !s.ok()) return s;
    return data;
  }

  // Streams `size` bytes of data to `sink`, then skips the padding.
  absl::Status Stream(int64_t size,
                      const std::function<absl::Status(absl::string_view)>& sink) {
    char buffer[64 * 1024];
    int64_t left = size;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof buffer));
      if (!ReadExact(buffer, n)) return Damaged(path_, "it ends inside a file's data");
      if (absl::Status s = sink(absl::string_view(buffer, n)); !s.ok()) return s;
      left -= static_cast<int64_t>(n);
    }
    return Skip(Padded(size) - size);
  }

  const std::string& path() const { return path_; }

 private:
  FILE* file_;
  std::string path_;
};

TarEntry::Type TypeOf(char flag) {
  switch (flag) {
    case '0':
    case '\0':
    case '7':
      return TarEntry::Type::kFile;
    case '5':
      return TarEntry::Type::kDirectory;
    case '2':
      return TarEntry::Type::kSymlink;
    default:
      return TarEntry::Type::kOther;
  }
}

}  // namespace

absl::StatusOr<TarWriter> TarWriter::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return absl::InternalError(absl::StrCat("cannot create ", path, ": ", std::strerror(errno)));
  }
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    return absl::InternalError(absl::StrCat("cannot open ", path, ": ", std::strerror(errno)));
  }
  return TarWriter(file, path);
}

TarWriter::TarWriter(TarWriter&& other) noexcept
    : file_(other.file_), path_(std::move(other.path_)) {
  other.file_ = nullptr;
}

TarWriter::~TarWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

absl::Status TarWriter::Write(const void* data, size_t size) {
  if (file_ == nullptr) return absl::FailedPreconditionError("the tar file is closed");
  if (std::fwrite(data, 1, size, file_) != size) {
    return absl::InternalError(absl::StrCat("cannot write ", path_, ": ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

absl::Status TarWriter::Pad(int64_t size) {
  static const char kZeros[kBlock] = {};
  const int64_t pad = Padded(size) - size;
  return pad > 0 ? Write(kZeros, static_cast<size_t>(pad)) : absl::OkStatus();
}

absl::Status TarWriter::WriteHeader(const std::string& name, char type, int64_t size,
                                    uint32_t mode) {
  std::string pax;
  if (name.size() >= kName.length) absl::StrAppend(&pax, PaxRecord("path", name));
  if (size > kMaxOctalSize) absl::StrAppend(&pax, PaxRecord("size", absl::StrCat(size)));
  if (!pax.empty()) {
    if (absl::Status s = WriteHeader("././@PaxHeader", 'x',
                                     static_cast<int64_t>(pax.size()), 0644);
        !s.ok()) {
      return s;
    }
    if (absl::Status s = Write(pax.data(), pax.size()); !s.ok()) return s;
    if (absl::Status s = Pad(static_cast<int64_t>(pax.size())); !s.ok()) return s;
  }
  char block[kBlock] = {};
  std::memcpy(block + kName.offset, name.data(), std::min(name.size(), kName.length - 1));
  PutOctal(block, kMode, mode & 07777);
  PutOctal(block, kUid, 0);
  PutOctal(block, kGid, 0);
  PutOctal(block, kSize, std::min(size, kMaxOctalSize));
  PutOctal(block, kMtime, static_cast<int64_t>(std::time(nullptr)));
  block[kType] = type;
  std::memcpy(block + kMagic.offset, "ustar", 6);
  std::memcpy(block + kVersion.offset, "00", 2);
  std::memset(block + kChecksum.offset, ' ', kChecksum.length);
  int64_t sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  std::string digits = absl::StrFormat("%06llo", static_cast<unsigned long long>(sum));
  std::memcpy(block + kChecksum.offset, digits.data(), 6);
  block[kChecksum.offset + 6] = '\0';
  block[kChecksum.offset + 7] = ' ';
  return Write(block, kBlock);
}

absl::Status TarWriter::AddDirectory(const std::string& name, uint32_t mode) {
  return WriteHeader(name.empty() || name.back() == '/' ? name : name + "/", '5', 0, mode);
}

absl::Status TarWriter::AddData(const std::string& name, absl::string_view data,
                                uint32_t mode) {
  const auto size = static_cast<int64_t>(data.size());
  if (absl::Status s = WriteHeader(name, '0', size, mode); !s.ok()) return s;
  if (absl::Status s = Write(data.data(), data.size()); !s.ok()) return s;
  return Pad(size);
}

absl::Status TarWriter::AddFile(const std::string& name, const std::string& local_path,
                                uint32_t mode) {
  FILE* in = std::fopen(local_path.c_str(), "rbe");
  if (in == nullptr) {
    return absl::InternalError(
        absl::StrCat("cannot read ", local_path, ": ", std::strerror(errno)));
  }
  struct stat st;
  if (::fstat(::fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(in);
    return absl::InternalError(absl::StrCat("cannot read ", local_path, ": not a file"));
  }
  const int64_t size = st.st_size;
  absl::Status status = WriteHeader(name, '0', size, mode);
  char buffer[64 * 1024];
  int64_t left = size;
  while (status.ok() && left > 0) {
    size_t n = std::fread(buffer, 1, static_cast<size_t>(std::min<int64_t>(left, sizeof buffer)), in);
    if (n == 0) {
      status = absl::InternalError(absl::StrCat(local_path, " shrank while it was read"));
      break;
    }
    status = Write(buffer, n);
    left -= static_cast<int64_t>(n);
  }
  std::fclose(in);
  if (!status.ok()) return status;
  return Pad(size);
}

absl::Status TarWriter::Finish() {
  static const char kZeros[2 * kBlock] = {};
  absl::Status s = Write(kZeros, sizeof kZeros);
  if (file_ != nullptr && std::fclose(file_) != 0 && s.ok()) {
    s = absl::InternalError(absl::StrCat("cannot write ", path_, ": ", std::strerror(errno)));
  }
  file_ = nullptr;
  return s;
}

absl::Status ReadTar(const std::string& path,
                     const std::function<absl::Status(const TarEntry&,
                                                      const TarDataReader&)>& visit) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return absl::InternalError(absl::StrCat("cannot read ", path, ": ", std::strerror(errno)));
  }
  Reader reader(file, path);
  absl::Status status;
  std::vector<std::pair<std::string, std::string>> overrides;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  char block[kBlock];
  while (status.ok()) {
    if (!reader.ReadExact(block, kBlock)) {
      status = Damaged(path, "it ends without its end-of-archive blocks");
      break;
    }
    if (std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) break;
    if (!ChecksumMatches(block)) {
      status = Damaged(path, "a header's checksum does not match");
      break;
    }
    std::optional<int64_t> size = ReadNumber(block, kSize);
    std::optional<int64_t> mode = ReadNumber(block, kMode);
    if (!size.has_value() || !mode.has_value()) {
      status = Damaged(path, "a header with a malformed number");
      break;
    }
    const char flag = block[kType];
    if (flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K') {
      absl::StatusOr<std::string> meta = reader.ReadMeta(*size);
      if (!meta.ok()) {
        status = meta.status();
        break;
      }
      if (flag == 'x') {
        status = ParsePax(*meta, overrides);
        if (!status.ok()) status = Damaged(path, status.message());
      } else if (flag == 'L' || flag == 'K') {
        std::string text = *std::move(meta);
        if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        (flag == 'L' ? long_name : long_link) = std::move(text);
      }
      continue;
    }
    TarEntry entry;
    entry.type = TypeOf(flag);
    entry.mode = static_cast<uint32_t>(*mode & 07777);
    entry.name = std::string(FieldText(block, kName));
    if (absl::string_view prefix = FieldText(block, kPrefix);
        FieldText(block, kMagic) == "ustar" && !prefix.empty()) {
      entry.name = absl::StrCat(prefix, "/", entry.name);
    }
    entry.link_target = std::string(FieldText(block, kLinkName));
    int64_t data_size = *size;
    if (long_name.has_value()) entry.name = *std::move(long_name);
    if (long_link.has_value()) entry.link_target = *std::move(long_link);
    long_name.reset();
    long_link.reset();
    for (const auto& [key, value] : overrides) {
      if (key == "path") {
        entry.name = value;
      } else if (key == "linkpath") {
        entry.link_target = value;
      } else if (key == "size" && !absl::SimpleAtoi(value, &data_size)) {
        status = Damaged(path, "a pax size that is not a number");
      }
    }
    overrides.clear();
    if (!status.ok()) break;
    if (data_size < 0) {
      status = Damaged(path, "a negative size");
      break;
    }
    // Directories and links carry no data, whatever their header says;
    // other entries' data is skipped.
    entry.size = entry.type == TarEntry::Type::kFile ? data_size : 0;
    bool read = false;
    TarDataReader read_data =
        [&](const std::function<absl::Status(absl::string_view)>& sink) -> absl::Status {
      if (read) return absl::FailedPreconditionError("an entry's data is read once");
      read = true;
      if (entry.type != TarEntry::Type::kFile) return absl::OkStatus();
      return reader.Stream(data_size, sink);
    };
    status = visit(entry, read_data);
    if (status.ok() && !read) status = reader.Skip(Padded(data_size));
    if (status.ok() && read && entry.type != TarEntry::Type::kFile) {
      status = reader.Skip(Padded(data_size));
    }
  }
  std::fclose(file);
  return status;
}

}  // namespace tavrin
