// Whether this machine's ssh and rsync can do what the AWS back end asks of
// them: ssh by its version (the options it understands), rsync by what it
// does when tried (distributions patch old versions, and a version number
// says nothing about a patched-out option).
#ifndef TAVRIN_AWS_LOCAL_TOOLS_H_
#define TAVRIN_AWS_LOCAL_TOOLS_H_

#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "src/core/check.h"

namespace tavrin::aws {

// OpenSSH 7.6 brought StrictHostKeyChecking=accept-new.
inline constexpr int kMinOpenSSH[] = {7, 6};
// The rsync release tavrin is known to work with, named in advice; the
// check itself tries the behaviour (see ProbeRsync). macOS's bundled rsync
// (2.6.9, or openrsync posing as it) lacks it.
inline constexpr int kMinRsync[] = {3, 1, 0};

// The version numbers of `ssh -V` output ("OpenSSH_9.2p1 Debian-2, ..."
// gives {9, 2}); nullopt when it is not OpenSSH's.
std::optional<std::vector<int>> OpenSSHVersion(absl::string_view output);

// The version numbers of `rsync --version` output ("rsync  version 3.2.7
// protocol version 31" gives {3, 2, 7}); nullopt when none is found.
std::optional<std::vector<int>> RsyncVersion(absl::string_view output);

// Tries, on this machine alone, what the daemon relies on rsync for: an -e
// command whose quoted words stay whole, a download (-R, --munge-links,
// --no-implied-dirs) that writes a link munged so it cannot be followed
// while rsync writes, and an upload (--files-from, --from0,
// --copy-links). The "remote" rsync is started through a shell command in
// place of ssh. OK when all of it works; otherwise FAILED_PRECONDITION
// saying what did not.
absl::Status ProbeRsync(const std::string& rsync);

// Runs `ssh -V` and judges its version, and `rsync --version` and
// ProbeRsync: one result each, named "ssh" and "rsync", with the program's
// path and version, or what is wrong and how to fix it.
core::CheckResults CheckLocalTools();

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_LOCAL_TOOLS_H_
