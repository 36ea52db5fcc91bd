// The daemon's gRPC service on a UNIX-domain socket: binding the socket
// safely (never stealing a live daemon's socket, owner-only permissions),
// serving the Daemon service, and shutting down cleanly on request.
#ifndef TAVRIN_RPC_SERVER_H_
#define TAVRIN_RPC_SERVER_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "src/core/job.h"
#include "src/rpc/job_manager.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

// The daemon's implementation of service.Daemon. Without a job manager only
// Ping is served; the other methods answer UNAVAILABLE.
class Server : public service::Daemon::Service {
 public:
  explicit Server(JobManager* jobs = nullptr) : jobs_(jobs) {}

  grpc::Status Ping(grpc::ServerContext* context,
                    const service::PingRequest* request,
                    service::PingReply* reply) override;
  grpc::Status LaunchJob(grpc::ServerContext* context,
                         const service::LaunchJobRequest* request,
                         service::LaunchJobReply* reply) override;
  grpc::Status LaunchJobStream(
      grpc::ServerContext* context, const service::LaunchJobRequest* request,
      grpc::ServerWriter<service::JobEvent>* writer) override;
  grpc::Status ListJobs(grpc::ServerContext* context,
                        const service::ListJobsRequest* request,
                        service::ListJobsReply* reply) override;
  grpc::Status GetJobLog(grpc::ServerContext* context,
                         const service::GetJobLogRequest* request,
                         grpc::ServerWriter<service::JobLogChunk>* writer) override;
  grpc::Status CancelJob(grpc::ServerContext* context,
                         const service::CancelJobRequest* request,
                         service::CancelJobReply* reply) override;
  grpc::Status Check(grpc::ServerContext* context,
                     const service::CheckRequest* request,
                     service::CheckReply* reply) override;

 private:
  JobManager* jobs_;
};

// Turns a wire job into a core job: the interpreter version is cut to
// major.minor ("3.8.5" gives "3.8"). INVALID_ARGUMENT for a missing job or a
// version without two numeric components.
absl::StatusOr<core::Job> JobFromRequest(const service::LaunchJobRequest& request);

// The gRPC status for a job that did not run to its end: INVALID_ARGUMENT,
// FAILED_PRECONDITION, UNAVAILABLE, DEADLINE_EXCEEDED and CANCELLED keep
// their code, everything else is INTERNAL; the message is kept.
grpc::Status JobErrorToGrpc(const absl::Status& status);

// Prepares `path` for binding: its directory is created (mode 0700, with
// any missing parents) when it does not exist; a socket nobody answers on
// (left by a crash) is removed. A directory that other users can write to
// (group/other write permission, or another owner than this user or root),
// a live daemon's socket, or anything that is not a socket makes it fail
// with "Failed to open UNIX socket on PATH: <cause>" and is left untouched.
absl::Status PrepareSocketPath(const std::string& path);

// Binds `path` (mode 0600), serves `service` there and blocks until
// RequestShutdown is called (from any thread or a signal handler thread) or
// serving fails. Removes the socket file on the way out. Errors:
// "Failed to open UNIX socket on %s: <cause>" when the socket cannot be
// bound, "failed to serve: <cause>" when the server cannot run.
absl::Status ListenAndServe(const std::string& path,
                            grpc::Service* service);

// Makes a running ListenAndServe stop taking calls, wait briefly for calls
// in flight and return. Safe to call from any thread, more than once.
void RequestShutdown();

// Connects to the daemon socket at `path`; returns true when something
// accepts the connection.
bool SocketAnswers(const std::string& path);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_SERVER_H_
