// The daemon's UNIX socket from start to end: preparing its path safely
// (never stealing a live daemon's socket, never in a directory other users
// can write to), serving a gRPC service on it owner-only, and shutting down
// on request, removing the socket file on the way out.
#ifndef TAVRIN_RPC_SOCKET_SERVER_H_
#define TAVRIN_RPC_SOCKET_SERVER_H_

#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/impl/service_type.h"

namespace tavrin::rpc {

// Prepares `path` for binding: its directory is created (mode 0700, with
// any missing parents) when it does not exist; a socket nobody answers on
// (left by a crash) is removed. A directory that other users can write to
// (group/other write permission, or another owner than this user or root),
// a live daemon's socket, or anything that is not a socket makes it fail
// with "Failed to open UNIX socket on PATH: <cause>" and is left untouched.
absl::Status PrepareSocketPath(const std::string& path);

// Connects to the daemon socket at `path`; returns true when something
// accepts the connection.
bool SocketAnswers(const std::string& path);

// One gRPC server on one UNIX socket. Shutdown may come from any thread
// (the daemon's signal thread) at any time, also before Serve starts.
class SocketServer {
 public:
  explicit SocketServer(std::string path) : path_(std::move(path)) {}
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Prepares the path (see PrepareSocketPath), binds it (mode 0600), serves
  // `service` there and blocks until Shutdown is called, then gives calls
  // in flight a few seconds and removes the socket file if it is still the
  // one bound here. Errors: "Failed to open UNIX socket on PATH: <cause>"
  // when the socket cannot be bound, "failed to serve: <cause>" when the
  // server cannot run.
  absl::Status Serve(grpc::Service* service);

  // Makes Serve stop taking calls and return (at once, when it has not
  // started serving yet). Safe from any thread, more than once.
  void Shutdown();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  absl::Mutex mu_;
  bool shutdown_requested_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_SOCKET_SERVER_H_
