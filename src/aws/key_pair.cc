// If saving a new private key fails, the key pair is deleted again rather
// than left in the account unusable: every later attempt would otherwise
// fail with a Duplicate error.
#include "src/aws/key_pair.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "absl/strings/str_cat.h"
#include "src/util/log.h"
#include "src/util/private_file.h"

namespace tavrin::aws {
namespace {

absl::Status MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return absl::OkStatus();
  return absl::FailedPreconditionError(
      absl::StrCat("cannot create ", dir, ": ", std::strerror(errno)));
}

// The file is either absent or complete and owner-only.
absl::Status WriteKeyFile(const std::string& path, const std::string& material) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (absl::Status s = MakePrivateDir(dir); !s.ok()) return s;
  std::string data = material;
  if (!data.empty() && data.back() != '\n') data += '\n';
  return WritePrivateFile(path, data);
}

// True when the private key file is there, false when it is missing.
absl::StatusOr<bool> KeyFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR (~/.ssh is not a directory) is a missing key as much as ENOENT;
  // the write then fails and says why. Anything else means the key may be
  // there but cannot be read, and ssh could not use it either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return absl::FailedPreconditionError(absl::StrCat(
      "cannot read the private key ", path, ": ", std::strerror(errno)));
}

absl::Status ExplainCreateFailure(const absl::Status& status,
                                  const std::string& key_name,
                                  const std::string& key_path,
                                  const std::string& region) {
  if (AWSErrorCode(status) == "InvalidKeyPair.Duplicate") {
    return absl::FailedPreconditionError(absl::StrCat(
        "the key pair \"", key_name, "\" exists in region ", region,
        " but its private key ", key_path,
        " is missing. Put the private key there if you have it; otherwise "
        "delete the key pair (aws ec2 delete-key-pair --key-name ", key_name,
        " --region ", region,
        ") so tavrin can make a new one, or use --key-name with another name"));
  }
  return absl::Status(status.code(),
                      absl::StrCat("creating key pair \"", key_name, "\": ",
                                   status.message()));
}

// Deletes the key pair whose private key could not be saved.
absl::Status UndoUnsavedKeyPair(const absl::Status& written,
                                const std::string& key_name, EC2Client& ec2) {
  absl::Status deleted = ec2.DeleteKeyPair(key_name);
  return absl::FailedPreconditionError(absl::StrCat(
      "the private key of the new key pair \"", key_name,
      "\" could not be saved: ", written.message(),
      deleted.ok() ? "; the key pair was deleted again, fix the problem and retry"
                   : absl::StrCat("; deleting the key pair failed too (",
                                  deleted.message(), "); delete it yourself")));
}

}  // namespace

absl::Status WorkstationKeyPair::Ensure(const std::string& key_name,
                                        const std::string& key_path,
                                        EC2Client& ec2, core::JobEvents& events) {
  absl::MutexLock lock(&mu_);
  absl::StatusOr<bool> exists = KeyFileExists(key_path);
  if (!exists.ok() || *exists) return exists.status();

  events.Progress("pem file doesn't exist\n");
  absl::StatusOr<KeyPair> key = ec2.CreateKeyPair(key_name);
  if (!key.ok()) {
    return ExplainCreateFailure(key.status(), key_name, key_path, ec2.region());
  }
  absl::Status written = WriteKeyFile(key_path, key->material);
  if (!written.ok()) return UndoUnsavedKeyPair(written, key_name, ec2);
  LogLine(absl::StrCat("created key pair \"", key_name,
                       "\"; its private key is in ", key_path));
  return absl::OkStatus();
}

}  // namespace tavrin::aws
