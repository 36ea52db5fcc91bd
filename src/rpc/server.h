// The daemon's gRPC service (service.Daemon) over a job manager; the socket
// it is served on is a SocketServer's (socket_server.h).
#ifndef TAVRIN_RPC_SERVER_H_
#define TAVRIN_RPC_SERVER_H_

#include <string>

#include "absl/status/status.h"
#include "src/core/job.h"
#include "src/jobs/job_manager.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

// The daemon's implementation of service.Daemon. Without a job manager only
// Ping is served; the other methods answer UNAVAILABLE.
class Server : public service::Daemon::Service {
 public:
  explicit Server(jobs::JobManager* jobs = nullptr) : jobs_(jobs) {}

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
  jobs::JobManager* jobs_;
};

// Turns a wire job into a core job: the interpreter version is cut to
// major.minor ("3.8.5" gives "3.8"). INVALID_ARGUMENT for a missing job or a
// version without two numeric components.
absl::StatusOr<core::Job> JobFromRequest(const service::LaunchJobRequest& request);

// The gRPC status for a job that did not run to its end: INVALID_ARGUMENT,
// FAILED_PRECONDITION, UNAVAILABLE, DEADLINE_EXCEEDED and CANCELLED keep
// their code, everything else is INTERNAL; the message is kept.
grpc::Status JobErrorToGRPC(const absl::Status& status);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_SERVER_H_
