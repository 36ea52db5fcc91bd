// The daemon's gRPC service (service.Daemon) over a job manager; the socket
// it is served on is a SocketServer's (socket_server.h).
//
// Threads: the service uses gRPC's callback API, so no call holds a thread
// while it waits. Ping is answered on gRPC's own thread; everything that may
// wait (the ledger, a job's log, the cloud) is handed to the service's few
// threads of its own, so gRPC's threads stay free for the next call; a job
// runs on the job manager's workers and its stream is written as its
// events come. However many jobs wait and however many calls are open, the
// daemon's threads stay the same.
#ifndef TAVRIN_RPC_SERVER_H_
#define TAVRIN_RPC_SERVER_H_

#include <string>

#include "absl/status/status.h"
#include "src/core/job.h"
#include "src/jobs/job_manager.h"
#include "src/rpc/log_call.h"
#include "src/util/work_queue.h"
#include "zelto.grpc.pb.h"

namespace tavrin::rpc {

// The daemon's implementation of service.Daemon. Without a job manager only
// Ping is served; the other methods answer UNAVAILABLE. Must outlive the
// gRPC server it is registered with (every call has ended when that
// server's Wait returns).
class Server : public service::Daemon::CallbackService {
 public:
  explicit Server(jobs::JobManager* jobs = nullptr);

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const service::PingRequest* request,
                                 service::PingReply* reply) override;
  grpc::ServerUnaryReactor* LaunchJob(grpc::CallbackServerContext* context,
                                      const service::LaunchJobRequest* request,
                                      service::LaunchJobReply* reply) override;
  grpc::ServerWriteReactor<service::JobEvent>* LaunchJobStream(
      grpc::CallbackServerContext* context,
      const service::LaunchJobRequest* request) override;
  grpc::ServerUnaryReactor* ListJobs(grpc::CallbackServerContext* context,
                                     const service::ListJobsRequest* request,
                                     service::ListJobsReply* reply) override;
  grpc::ServerWriteReactor<service::JobLogChunk>* GetJobLog(
      grpc::CallbackServerContext* context,
      const service::GetJobLogRequest* request) override;
  grpc::ServerUnaryReactor* CancelJob(grpc::CallbackServerContext* context,
                                      const service::CancelJobRequest* request,
                                      service::CancelJobReply* reply) override;
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const service::CheckRequest* request,
                                  service::CheckReply* reply) override;
  grpc::ServerUnaryReactor* ListInstanceTypes(
      grpc::CallbackServerContext* context, const service::ListInstanceTypesRequest* request,
      service::ListInstanceTypesReply* reply) override;
  grpc::ServerWriteReactor<service::ArrayEvent>* LaunchArray(
      grpc::CallbackServerContext* context,
      const service::LaunchArrayRequest* request) override;

 private:
  // Answers a unary call with what `answer` returns, run on `queue`.
  static grpc::ServerUnaryReactor* AnswerOn(WorkQueue& queue,
                                            grpc::CallbackServerContext* context,
                                            std::function<grpc::Status()> answer);

  jobs::JobManager* jobs_;
  // Jobs and arrays are submitted one at a time, in the order their calls
  // came: that is the order they start in.
  WorkQueue submissions_{1};
  // Other calls' work that touches the ledger or a log: quick, but it may
  // wait for the ledger's lock.
  WorkQueue calls_{2};
  // `tavrin check`: slow (it asks the cloud), so it never holds up the rest.
  WorkQueue checks_{1};
  // Wakes `tavrin logs -f` readers that are waiting for more output.
  LogFollowTicker ticker_;
};

// Turns a wire job into a core job: the interpreter version is cut to
// major.minor ("3.8.5" gives "3.8"). INVALID_ARGUMENT for a missing job or a
// version without two numeric components.
absl::StatusOr<core::Job> JobFromRequest(const service::LaunchJobRequest& request);

// The needs a job or a listing gives on the wire: vCPUs as a number
// (rounded up to whole ones), memory in MiB, gpus "MODEL[:COUNT]".
// INVALID_ARGUMENT naming the bad one.
absl::StatusOr<core::MachineNeeds> NeedsFromWire(const std::string& cpus, int32_t memory_mib,
                                                 const std::string& gpus);

// The gRPC status for a job that did not run to its end: INVALID_ARGUMENT,
// FAILED_PRECONDITION, UNAVAILABLE, DEADLINE_EXCEEDED, CANCELLED and
// RESOURCE_EXHAUSTED keep their code, everything else is INTERNAL; the
// message is kept.
grpc::Status JobErrorToGRPC(const absl::Status& status);

// The gRPC status for a failed lookup (a job or array named by a caller,
// the ledger's reads): NOT_FOUND keeps its code, the rest are mapped as
// JobErrorToGRPC maps them; the message is kept.
grpc::Status LookupErrorToGRPC(const absl::Status& status);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_SERVER_H_
