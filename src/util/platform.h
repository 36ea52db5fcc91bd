// The operating-system calls that differ between Linux and the BSDs/macOS,
// each with the portable way beside it, so that a port touches this file
// only. Everything else in tavrin uses plain POSIX.
//
// Built and tested on Linux (Debian 12, glibc); the fallbacks are what macOS
// needs and are not built here.
#ifndef TAVRIN_UTIL_PLATFORM_H_
#define TAVRIN_UTIL_PLATFORM_H_

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tavrin {

// Makes a pipe whose two ends are closed on exec. INTERNAL naming the cause
// when the system refuses.
absl::Status MakeCloexecPipe(int fds[2]);

// socket(2) with the descriptor closed on exec; -1 with errno set on failure.
int MakeCloexecSocket(int domain, int type);

// accept(2) with the new descriptor closed on exec; -1 with errno set on
// failure.
int AcceptCloexec(int listen_fd);

// send(2) that never raises SIGPIPE when the peer has gone (EPIPE instead).
ssize_t SendNoSignal(int fd, const void* data, size_t size);

// Arranges for a spawned child to start with no descriptors but 0-2 (and
// those the file actions put there): adds a close-from action to `actions`
// or a close-on-exec-by-default flag to `spawn_flags`, whichever the system
// offers. Without either, the child inherits only what is not close-on-exec,
// which is why every descriptor here is made close-on-exec.
void CloseOtherDescriptorsInChild(posix_spawn_file_actions_t* actions,
                                  short* spawn_flags);

// The posix_spawn flag that starts the child in a session of its own, or 0
// where posix_spawn has none (the child then leads a process group only).
short NewSessionSpawnFlag();

// SIGKILLs every live process of session `session_id` except its leader.
// Never signals a process that is not (any longer) in that session. Does
// nothing for session ids 0 and 1, this process's own session, and on
// systems where the members cannot be listed safely (there, only the
// leader's process group is reached, by the caller).
void KillSessionMembers(pid_t session_id);

// True where KillSessionMembers does reach a session's members.
bool CanKillSessionMembers();

// Keeps this process from leaving a core dump, which would hold the
// credentials and job values in its memory: RLIMIT_CORE 0 (soft and hard,
// so the programs it starts inherit it), and on Linux not dumpable either
// (which also keeps other processes of the user from reading its memory
// through ptrace or /proc). Returns an error naming the call that failed;
// the process is then still usable.
absl::Status DisableCoreDumps();

// A close-on-exec descriptor that poll(2) reports readable once child `pid`
// has ended (whether or not it has been reaped yet), for waiting on the end
// and on pipes at once. -1 where the system has no such descriptor (before
// Linux 5.3, and elsewhere): the caller then looks for the end itself.
int OpenChildEndWatch(pid_t pid);

// This process's limit on open descriptors (RLIMIT_NOFILE).
struct DescriptorLimit {
  int64_t soft = 0;
  int64_t hard = 0;  // -1: unlimited
};

// The limit now. INTERNAL naming the cause when it cannot be read.
absl::StatusOr<DescriptorLimit> GetDescriptorLimit();

// Raises the soft limit on open descriptors to the hard limit, but to no
// more than `cap` nor more than the system lets one process open (on macOS
// the hard limit reads as unlimited, but a soft limit above
// kern.maxfilesperproc, or OPEN_MAX where that cannot be read, is refused).
// Never lowers it. Returns the limit in force afterwards; INTERNAL naming
// the cause when it cannot be read or set (the limit is then unchanged).
absl::StatusOr<DescriptorLimit> RaiseDescriptorLimit(int64_t cap);

// The number of descriptors this process has open, or -1 when it cannot be
// told.
int CountOpenDescriptors();

// True when errno value `error` says this process (EMFILE) or the system
// (ENFILE) has no descriptor to spare.
bool IsDescriptorShortage(int error);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_PLATFORM_H_
