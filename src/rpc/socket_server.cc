// gRPC would silently unlink any socket file at the path (stealing a live
// daemon's socket), so the path is checked first and only a dead socket is
// removed. The socket is created under a 0177 umask so it is never reachable
// by other users, even briefly.
#include "src/rpc/socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "grpcpp/grpcpp.h"
#include "src/rpc/unix_target.h"
#include "src/util/log.h"
#include "src/util/platform.h"

namespace tavrin::rpc {
namespace {

constexpr char kOpenFailure[] = "Failed to open UNIX socket on ";

absl::Status OpenFailure(const std::string& path, absl::string_view cause) {
  return absl::FailedPreconditionError(
      absl::StrCat(kOpenFailure, path, ": ", cause));
}

// Fills a sockaddr_un; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Binds a throwaway socket at `path` to learn the exact reason a bind would
// fail; removes it again on success.
absl::Status TrialBind(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    return OpenFailure(path, absl::StrCat("listen unix ", path,
                                          ": bind: path too long (at most ",
                                          sizeof(addr.sun_path) - 1,
                                          " bytes)"));
  }
  int fd = MakeCloexecSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) {
    return OpenFailure(path, absl::StrCat("socket: ", std::strerror(errno)));
  }
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return OpenFailure(path, absl::StrCat("listen unix ", path, ": bind: ",
                                          std::strerror(err)));
  }
  ::unlink(path.c_str());
  return absl::OkStatus();
}

// Makes the socket's directory (and missing parents) owner-only when it is
// missing, and refuses one that other users could write to: they could
// replace the socket with their own and receive every job.
absl::Status PrepareSocketDir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return OpenFailure(path, absl::StrCat("cannot use the directory ", dir,
                                            ": ", std::strerror(errno)));
    }
    std::string partial;
    for (size_t i = 0; i <= dir.size(); ++i) {
      if (i != dir.size() && (dir[i] != '/' || i == 0)) continue;
      partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return OpenFailure(path, absl::StrCat("cannot create the directory ",
                                              partial, ": ", std::strerror(errno)));
      }
    }
    if (::stat(dir.c_str(), &st) != 0) {
      return OpenFailure(path, absl::StrCat("cannot use the directory ", dir,
                                            ": ", std::strerror(errno)));
    }
    LogLine(absl::StrCat("created ", dir, " for the socket"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return OpenFailure(path, absl::StrCat(dir, " is not a directory"));
  }
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool foreign_owner = st.st_uid != ::geteuid() && st.st_uid != 0;
  if (others_write || foreign_owner) {
    return OpenFailure(
        path,
        absl::StrCat(
            "other users can write to its directory ", dir,
            foreign_owner ? absl::StrCat(" (it belongs to user id ", st.st_uid, ")")
                          : absl::StrFormat(" (mode %04o)", st.st_mode & 07777),
            "; put the socket in a directory only you can write to, such as "
            "~/.tavrin"));
  }
  return absl::OkStatus();
}

// The identity of the file at `path`; false when there is none.
bool FileIdentity(const std::string& path, dev_t* device, ino_t* inode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

}  // namespace

bool SocketAnswers(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return false;
  int fd = MakeCloexecSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return rc == 0;
}

absl::Status PrepareSocketPath(const std::string& path) {
  if (absl::Status s = PrepareSocketDir(path); !s.ok()) return s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TrialBind(path);
    return OpenFailure(path, absl::StrCat("listen unix ", path, ": ",
                                          std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return OpenFailure(
        path, absl::StrCat("listen unix ", path,
                           ": bind: address already in use (a file that is "
                           "not a socket is there; remove it or pick another "
                           "path)"));
  }
  if (SocketAnswers(path)) {
    return OpenFailure(path, absl::StrCat("listen unix ", path,
                                          ": bind: address already in use "
                                          "(another daemon is serving there)"));
  }
  // Nobody listens: a socket left behind by a daemon that did not shut down.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return OpenFailure(path, absl::StrCat("cannot remove stale socket: ",
                                          std::strerror(errno)));
  }
  LogLine(absl::StrCat("removed stale socket ", path));
  return TrialBind(path);
}

absl::Status SocketServer::Serve(grpc::Service* service) {
  if (absl::Status s = PrepareSocketPath(path_); !s.ok()) return s;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(UnixTarget(path_),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(service);
  const mode_t old_umask = ::umask(0177);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ::umask(old_umask);
  if (server == nullptr) {
    return absl::InternalError(absl::StrCat(
        "failed to serve: gRPC could not start a server on ", path_));
  }
  ::chmod(path_.c_str(), 0600);
  dev_t device = 0;
  ino_t inode = 0;
  const bool have_ours = FileIdentity(path_, &device, &inode);
  LogLine(absl::StrCat("serving on ", path_));

  {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&shutdown_requested_));
  }
  // Calls in flight get a bounded grace period to finish (jobs have been
  // told to stop by whoever asked for the shutdown).
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server->Wait();

  // Only remove the file if it is still the socket bound here.
  dev_t now_device = 0;
  ino_t now_inode = 0;
  if (have_ours && FileIdentity(path_, &now_device, &now_inode) &&
      now_device == device && now_inode == inode) {
    ::unlink(path_.c_str());
  }
  return absl::OkStatus();
}

void SocketServer::Shutdown() {
  absl::MutexLock lock(&mu_);
  shutdown_requested_ = true;
}

}  // namespace tavrin::rpc
