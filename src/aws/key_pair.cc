// If saving a new private key fails, the key pair is deleted again rather
// than left in the account unusable: every later attempt would otherwise
// fail with a Duplicate error. What was created or imported is told once
// the key pair's lock is released.
#include "src/aws/key_pair.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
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

// The key file's text and the fingerprints EC2 could show for its key.
struct KeyFile {
  std::string text;
  KeyFingerprints key;
};

absl::StatusOr<KeyFile> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in) {
    return absl::FailedPreconditionError(
        absl::StrCat("cannot read the private key ", path, ": ", std::strerror(errno)));
  }
  KeyFile file{content.str(), {}};
  absl::StatusOr<KeyFingerprints> key = PrivateKeyFingerprints(file.text);
  if (!key.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "cannot use the private key ", path, ": ", key.status().message()));
  }
  file.key = *std::move(key);
  return file;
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

// The region's key pair named `key_name`, if it has one.
absl::StatusOr<std::optional<KeyPairInfo>> FindKeyPair(EC2Client& ec2,
                                                       const std::string& key_name) {
  absl::StatusOr<std::vector<KeyPairInfo>> found =
      ec2.DescribeKeyPairs({}, {{"key-name", {key_name}}});
  if (!found.ok()) {
    return WithStep(found.status(), absl::StrCat("looking up key pair \"", key_name, "\""));
  }
  for (const KeyPairInfo& pair : *found) {
    if (pair.key_name == key_name) return pair;
  }
  return std::nullopt;
}

}  // namespace

std::string KeyPairProblem::Sentence() const {
  return fix.empty() ? detail : absl::StrCat(detail, "; ", fix);
}

KeyPairProblem MismatchedKeyPair(const std::string& key_name, const std::string& region,
                                 const std::string& shown_path,
                                 const std::string& ec2_fingerprint,
                                 const KeyFingerprints& mine) {
  return KeyPairProblem{
      absl::StrCat("the key pair \"", key_name, "\" in region ", region,
                   " holds another key than ", shown_path, " (EC2's fingerprint ",
                   ec2_fingerprint, ", the file's ",
                   mine.fingerprints.empty() ? "unknown"
                                             : absl::StrJoin(mine.fingerprints, " or "),
                   "), so nodes there could not be logged in to"),
      absl::StrCat("delete that key pair (aws ec2 delete-key-pair --key-name ", key_name,
                   " --region ", region, ") so tavrin imports the file's key there, "
                   "or start the daemon with another --key-name")};
}

std::string WorkstationKeyPair::Remembered(const std::string& key_name,
                                           const EC2Client& ec2,
                                           const KeyFingerprints& mine) {
  return absl::StrCat(ec2.endpoint(), "\n", ec2.region(), "\n", key_name, "\n",
                      mine.fingerprints.empty() ? "" : mine.fingerprints.front());
}

bool WorkstationKeyPair::Known(const std::string& entry) const {
  absl::MutexLock lock(&mu_);
  return verified_.contains(entry);
}

void WorkstationKeyPair::Forget(const std::string& key_name, const EC2Client& ec2) {
  const std::string prefix = absl::StrCat(ec2.endpoint(), "\n", ec2.region(), "\n",
                                          key_name, "\n");
  absl::MutexLock lock(&mu_);
  std::erase_if(verified_, [&](const std::string& entry) {
    return entry.compare(0, prefix.size(), prefix) == 0;
  });
}

absl::StatusOr<std::string> WorkstationKeyPair::MatchRegion(
    const std::string& key_name, const std::string& key_path, const std::string& key_text,
    const KeyFingerprints& mine, EC2Client& ec2) {
  absl::StatusOr<std::optional<KeyPairInfo>> pair = FindKeyPair(ec2, key_name);
  if (!pair.ok()) return pair.status();
  if (!pair->has_value()) {
    absl::StatusOr<std::string> public_key = PublicKeyLine(key_text);
    if (!public_key.ok()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "cannot use the private key ", key_path, ": ", public_key.status().message()));
    }
    absl::StatusOr<KeyPairInfo> imported = ec2.ImportKeyPair(key_name, *public_key);
    if (imported.ok()) {
      return absl::StrCat("imported the public key of ", key_path, " into region ",
                          ec2.region(), " as key pair \"", key_name, "\"");
    }
    if (AWSErrorCode(imported.status()) != "InvalidKeyPair.Duplicate") {
      return absl::Status(imported.status().code(),
                          absl::StrCat("importing key pair \"", key_name, "\" into region ",
                                       ec2.region(), ": ", imported.status().message()));
    }
    // Another workstation made it meanwhile: it must hold this key too.
    pair = FindKeyPair(ec2, key_name);
    if (!pair.ok()) return pair.status();
    if (!pair->has_value()) {
      return absl::UnavailableError(absl::StrCat(
          "key pair \"", key_name, "\" in region ", ec2.region(),
          " exists by EC2's word but cannot be found; try again"));
    }
  }
  if (!FingerprintMatches(mine, (*pair)->key_fingerprint)) {
    return absl::FailedPreconditionError(
        MismatchedKeyPair(key_name, ec2.region(), key_path, (*pair)->key_fingerprint, mine)
            .Sentence());
  }
  return "";
}

absl::Status WorkstationKeyPair::Ensure(const std::string& key_name,
                                        const std::string& key_path,
                                        EC2Client& ec2, core::JobEvents& events) {
  // Usually the key pair was checked for an earlier job: no lock, no call.
  absl::StatusOr<bool> exists = KeyFileExists(key_path);
  if (!exists.ok()) return exists.status();
  if (*exists) {
    absl::StatusOr<KeyFile> file = ReadKeyFile(key_path);
    if (!file.ok()) return file.status();
    if (Known(Remembered(key_name, ec2, file->key))) return absl::OkStatus();
  }

  std::string done;  // what was made or imported, told once the lock is released
  std::string entry;
  {
    absl::MutexLock change(&change_mu_);
    // Another job may have made the file or checked the region meanwhile.
    exists = KeyFileExists(key_path);
    if (!exists.ok()) return exists.status();
    if (!*exists) {
      absl::StatusOr<KeyPair> key = ec2.CreateKeyPair(key_name);
      if (!key.ok()) {
        return ExplainCreateFailure(key.status(), key_name, key_path, ec2.region());
      }
      absl::Status written = WriteKeyFile(key_path, key->material);
      if (!written.ok()) return UndoUnsavedKeyPair(written, key_name, ec2);
      done = absl::StrCat("created key pair \"", key_name, "\" in region ", ec2.region(),
                          "; its private key is in ", key_path);
    }
    absl::StatusOr<KeyFile> file = ReadKeyFile(key_path);
    if (!file.ok()) return file.status();
    entry = Remembered(key_name, ec2, file->key);
    if (done.empty() && !Known(entry)) {
      absl::StatusOr<std::string> matched =
          MatchRegion(key_name, key_path, file->text, file->key, ec2);
      if (!matched.ok()) return matched.status();
      done = *std::move(matched);
    }
    absl::MutexLock lock(&mu_);
    verified_.insert(entry);
  }
  if (!done.empty()) {
    LogLine(done);
    events.Progress(absl::StrCat(done, "\n"));
  }
  return absl::OkStatus();
}

}  // namespace tavrin::aws
