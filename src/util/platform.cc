// Linux paths first, each followed by the plain-POSIX fallback that macOS
// takes. Session members are found through /proc and signalled through
// pidfds, which only Linux has; elsewhere the caller's process-group kill is
// all there is.
#include "src/util/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace tavrin {
namespace {

#if !defined(__linux__)
// Marks `fd` close-on-exec; used where the creating call cannot. There is a
// window in which a fork on another thread inherits it, which the spawn's
// close-on-exec-by-default flag covers.
void SetCloexec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}
#endif

#if defined(__linux__) && defined(SYS_pidfd_open) && \
    defined(SYS_pidfd_send_signal)
#define TAVRIN_KILLS_SESSIONS 1

// The state letter and session id of process `pid`, from /proc; false when
// it is gone or unreadable.
bool ReadStateAndSession(pid_t pid, char* state, pid_t* session) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
  // the fields start after its last ')'.
  const char* after_comm = std::strrchr(buffer, ')');
  if (after_comm == nullptr) return false;
  int ppid = 0, pgrp = 0, sid = 0;
  if (std::sscanf(after_comm + 1, " %c %d %d %d", state, &ppid, &pgrp, &sid) !=
      4) {
    return false;
  }
  *session = sid;
  return true;
}

// One pass over /proc; true when it killed someone. Each member is
// signalled through a pidfd opened before its session is checked again, so
// a pid that was reused in between is never hit.
bool KillSessionMembersOnce(pid_t sid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool killed = false;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    if (!absl::SimpleAtoi(entry->d_name, &pid) || pid <= 1 || pid == sid) {
      continue;
    }
    char state = 0;
    pid_t session = 0;
    if (!ReadStateAndSession(pid, &state, &session) || session != sid ||
        state == 'Z' || state == 'X') {
      continue;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (ReadStateAndSession(pid, &state, &session) && session == sid &&
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      killed = true;
    }
    ::close(pidfd);
  }
  ::closedir(proc);
  return killed;
}
#endif

}  // namespace

absl::Status MakeCloexecPipe(int fds[2]) {
#if defined(__linux__)
  const int rc = ::pipe2(fds, O_CLOEXEC);
#else
  const int rc = ::pipe(fds);
  if (rc == 0) {
    SetCloexec(fds[0]);
    SetCloexec(fds[1]);
  }
#endif
  if (rc != 0) {
    return absl::InternalError(
        absl::StrCat("cannot create pipe: ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

int MakeCloexecSocket(int domain, int type) {
#if defined(SOCK_CLOEXEC)
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(domain, type, 0);
  SetCloexec(fd);
  return fd;
#endif
}

int AcceptCloexec(int listen_fd) {
#if defined(__linux__)
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  SetCloexec(fd);
  return fd;
#endif
}

ssize_t SendNoSignal(int fd, const void* data, size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  // macOS has no per-call flag, only a per-socket option.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return ::send(fd, data, size, 0);
#endif
}

void CloseOtherDescriptorsInChild(posix_spawn_file_actions_t* actions,
                                  short* spawn_flags) {
#if defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  *spawn_flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
}

short NewSessionSpawnFlag() {
#if defined(POSIX_SPAWN_SETSID)
  return POSIX_SPAWN_SETSID;
#else
  return 0;
#endif
}

void KillSessionMembers(pid_t session_id) {
#if defined(TAVRIN_KILLS_SESSIONS)
  if (session_id <= 1 || session_id == ::getsid(0)) return;
  // Passes repeat while they find someone, since a member may fork during
  // a pass.
  for (int pass = 0; pass < 16; ++pass) {
    if (!KillSessionMembersOnce(session_id)) return;
  }
#else
  (void)session_id;
#endif
}

bool CanKillSessionMembers() {
#if defined(TAVRIN_KILLS_SESSIONS)
  return true;
#else
  return false;
#endif
}

absl::Status DisableCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return absl::InternalError(
        absl::StrCat("cannot turn core dumps off (setrlimit): ", std::strerror(errno)));
  }
#if defined(__linux__)
  // Not dumpable as well, whatever a core pattern (a pipe to a crash
  // collector, say) makes of the limit.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return absl::InternalError(
        absl::StrCat("cannot turn core dumps off (prctl): ", std::strerror(errno)));
  }
#endif
  return absl::OkStatus();
}

int OpenChildEndWatch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A pidfd is always close-on-exec; ENOSYS on kernels before 5.3.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

absl::StatusOr<DescriptorLimit> GetDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return absl::InternalError(
        absl::StrCat("cannot read the limit on open files: ", std::strerror(errno)));
  }
  auto value = [](rlim_t v) {
    return v == RLIM_INFINITY ? int64_t{-1} : static_cast<int64_t>(v);
  };
  return DescriptorLimit{value(limit.rlim_cur), value(limit.rlim_max)};
}

namespace {

// The most descriptors the system lets one process have, or -1 when it
// sets no bound of its own beside the hard limit.
int64_t SystemDescriptorCeiling() {
#if defined(__APPLE__)
  // setrlimit refuses a soft limit above kern.maxfilesperproc, whatever the
  // hard limit says (often "unlimited").
  int per_process = 0;
  size_t size = sizeof per_process;
  if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
      per_process > 0) {
    return per_process;
  }
  return OPEN_MAX;
#else
  return -1;
#endif
}

}  // namespace

absl::StatusOr<DescriptorLimit> RaiseDescriptorLimit(int64_t cap) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return absl::InternalError(
        absl::StrCat("cannot read the limit on open files: ", std::strerror(errno)));
  }
  int64_t target = cap;
  if (limit.rlim_max != RLIM_INFINITY) {
    target = std::min<int64_t>(target, static_cast<int64_t>(limit.rlim_max));
  }
  if (const int64_t ceiling = SystemDescriptorCeiling(); ceiling > 0) {
    target = std::min(target, ceiling);
  }
  if (limit.rlim_cur == RLIM_INFINITY ||
      static_cast<int64_t>(limit.rlim_cur) >= target) {
    return GetDescriptorLimit();
  }
  limit.rlim_cur = static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return absl::InternalError(absl::StrCat("cannot raise the limit on open files to ",
                                            target, ": ", std::strerror(errno)));
  }
  return GetDescriptorLimit();
}

int CountOpenDescriptors() {
  // /dev/fd lists this process's descriptors on Linux (a link to
  // /proc/self/fd) and on macOS and the BSDs; the listing's own descriptor
  // is not counted.
  if (DIR* dir = ::opendir("/dev/fd")) {
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;
  }
  // Without it (or with no descriptor left to list it with), each possible
  // descriptor is asked about.
  absl::StatusOr<DescriptorLimit> limit = GetDescriptorLimit();
  if (!limit.ok() || limit->soft < 0 || limit->soft > (1 << 20)) return -1;
  int count = 0;
  for (int fd = 0; fd < limit->soft; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

bool IsDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace tavrin
