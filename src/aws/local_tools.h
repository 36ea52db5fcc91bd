// Whether this machine's ssh and rsync can do what the AWS back end asks of
// them: present on PATH and at least the versions that understand every
// option it passes.
#ifndef TAVRIN_AWS_LOCAL_TOOLS_H_
#define TAVRIN_AWS_LOCAL_TOOLS_H_

#include <optional>
#include <vector>

#include "absl/strings/string_view.h"
#include "src/core/check.h"

namespace tavrin::aws {

// OpenSSH 7.6 brought StrictHostKeyChecking=accept-new.
inline constexpr int kMinOpenSSH[] = {7, 6};
// rsync 3 reads the quoted words of -e the way the upload writes them;
// macOS's bundled rsync (2.6.9, or openrsync posing as it) is older.
inline constexpr int kMinRsync[] = {3, 0, 0};

// The version numbers of `ssh -V` output ("OpenSSH_9.2p1 Debian-2, ..."
// gives {9, 2}); nullopt when it is not OpenSSH's.
std::optional<std::vector<int>> OpenSSHVersion(absl::string_view output);

// The version numbers of `rsync --version` output ("rsync  version 3.2.7
// protocol version 31" gives {3, 2, 7}); nullopt when none is found.
std::optional<std::vector<int>> RsyncVersion(absl::string_view output);

// Runs `ssh -V` and `rsync --version` and judges them: one result each,
// named "ssh" and "rsync", with the program's path and version, or what is
// wrong and how to fix it.
core::CheckResults CheckLocalTools();

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_LOCAL_TOOLS_H_
