// What of a job's work directory goes to the node: every file and directory
// below it that the exclusions leave, symlinks followed (so a link that
// points outside the directory arrives as the file or directory it names,
// never as a link), with the total size checked against the job's limit
// before anything is launched.
#ifndef TAVRIN_CORE_UPLOAD_PLAN_H_
#define TAVRIN_CORE_UPLOAD_PLAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "src/core/job.h"

namespace tavrin::core {

// A link in the work directory that leads outside it, and where to.
struct OutsideLink {
  std::string path;    // relative to the work directory
  std::string target;  // the real path it leads to
};

// A file of the plan that holds credentials, and why it is taken for one.
struct CredentialFile {
  std::string path;  // relative to the work directory
  std::string why;   // "/home/u/.aws/credentials, in ~/.aws", "a private key"
};

struct UploadPlan {
  // The work directory (absolute, no trailing "/").
  std::string root;
  // Paths relative to `root`, parents before their content.
  std::vector<std::string> directories;
  std::vector<std::string> files;
  int64_t total_bytes = 0;
  // Links that lead nowhere (or into a loop), left out.
  std::vector<std::string> skipped;
  // Links that lead outside the work directory (what they name is
  // uploaded), outermost only: not the links below one.
  std::vector<OutsideLink> outside_links;
  // Files that are credentials: in a credential store of the user's (see
  // IsInCredentialStore), or a private key.
  std::vector<CredentialFile> credentials;
  // The largest file and its size.
  std::string biggest;
  int64_t biggest_bytes = 0;
};

// Where credentials live in `home` (and in the home of this process's
// user, by the password database, when that differs): ~/.ssh, ~/.aws,
// ~/.gnupg, ~/.config/gcloud, ~/.kube (directories), ~/.docker/config.json
// and ~/.netrc (files); as real paths. A path names a store when it is one
// of the files or lies in one of the directories; `why` then says which
// ("in ~/.aws").
bool IsInCredentialStore(const std::string& real_path, const std::string& home,
                         std::string* why);

// Walks `job.workdir`. Left out: .git/, __pycache__/, .venv/, venv/, *.pyc
// and the patterns of the work directory's .tavrinignore; the script itself
// always goes. Notes the links that lead outside it, and the files that
// are credentials: in a credential store of $HOME (IsInCredentialStore),
// however they are reached, or a private key (PEM, OpenSSH or PuTTY) by its
// first lines. INVALID_ARGUMENT when the rest is larger than
// job.max_upload_bytes (naming the size and the biggest files), when it
// holds credentials and job.upload_credentials is false (naming them), or
// when the directory cannot be read.
absl::StatusOr<UploadPlan> PlanUpload(const Job& job);

// "1.5 GiB", "12.0 MiB", "300 B".
std::string FormatBytes(int64_t bytes);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_UPLOAD_PLAN_H_
