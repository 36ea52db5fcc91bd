// The AWS Batch back end: each job runs as one Batch job on Fargate (see
// batch_run.h), in the queue and with the bucket that `tavrin setup batch`
// makes. A job's "node", as the job manager and the ledger know it, is its
// Batch job (the instance id is the Batch job id) together with its objects
// in S3: settling a leftover terminates the Batch job, waits until Batch
// says it stopped, and deletes the objects.
#ifndef TAVRIN_BATCH_BATCH_BACKEND_H_
#define TAVRIN_BATCH_BATCH_BACKEND_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "src/batch/batch_run.h"
#include "src/batch/batch_settings.h"
#include "src/batch/job_definitions.h"
#include "src/batch/job_watcher.h"
#include "src/batch/pacer.h"
#include "src/core/backend.h"

namespace tavrin::batch {

class BatchBackend : public core::Backend {
 public:
  explicit BatchBackend(BatchSettings settings);
  ~BatchBackend() override;

  std::string Name() const override { return "batch"; }
  // Batch jobs have no node to prepare: UNIMPLEMENTED (see RunWholeJob).
  absl::StatusOr<core::NodeSet> Prepare(const core::JobContext& context) override;
  bool RunsWholeJobs() const override { return true; }
  core::JobResult RunWholeJob(const core::JobContext& context, CancelToken* cancel) override;

  // Terminates the job's Batch job (by id, else found by its name in the
  // queue the ledger recorded), waits until Batch says it stopped, and
  // deletes the job's objects. Returns the Batch job ids it stopped (empty
  // when nothing was submitted); UNAVAILABLE when a job has not stopped in
  // time.
  absl::StatusOr<std::vector<std::string>> DestroyLeftover(const core::LeftoverNode& node) override;
  // Batch jobs of this workstation (by name) in the queues that are not
  // stopped.
  absl::StatusOr<std::vector<core::LeftoverNode>> ListOwnedNodes() override;
  // Terminates the Batch jobs, waits until they stopped and deletes their
  // objects.
  absl::Status DestroyNodes(const std::vector<std::string>& ids) override;
  // Batch jobs run on without the daemon.
  bool CanDetach() const override { return true; }
  // A detached job of this back end (its place details say so).
  bool CanResume(const core::JobRecord& record) const override;
  // Follows the detached job again where it was started (ResumeBatchJob).
  core::JobResult ResumeWholeJob(const core::ResumePoint& from, const core::JobContext& context,
                                 CancelToken* cancel) override;
  // The credentials, queue, compute environments, bucket, output, job
  // definition and size a job like `job` needs (see CheckBatch).
  core::CheckResults Check(const core::Job& job) override;

 private:
  struct Account {
    std::string id;
    std::string bucket;
    DefinitionSettings definition;
  };
  // The daemon's clients, made on first use.
  absl::StatusOr<BatchClients*> Clients() ABSL_LOCKS_EXCLUDED(mu_);
  // The account (STS) and what is named after it, found on first use.
  absl::StatusOr<Account> AccountInfo() ABSL_LOCKS_EXCLUDED(mu_);
  // Clients where a job was started (its recorded place); the daemon's own
  // when that is where it is now.
  absl::StatusOr<std::unique_ptr<BatchClients>> ClientsAt(const core::NodePlace& place,
                                                          const std::string& s3_endpoint);
  // Clients and a watcher where a job was started: the daemon's own when
  // that is where it is now, else made for that place and kept.
  struct PlaceClients {
    std::unique_ptr<BatchClients> clients;
    std::unique_ptr<JobWatcher> watcher;
  };
  absl::StatusOr<std::pair<BatchClients*, JobWatcher*>> At(const core::NodePlace& place,
                                                          const std::string& s3_endpoint)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Terminates the given jobs that have not stopped and waits until Batch
  // says they did; returns the jobs Batch knows, as last described.
  absl::StatusOr<std::vector<aws::JobDetail>> StopJobs(BatchClients& clients,
                                                       const std::vector<std::string>& ids,
                                                       const std::string& reason);

  const BatchSettings settings_;
  absl::Mutex mu_;
  std::unique_ptr<BatchClients> clients_ ABSL_GUARDED_BY(mu_);
  std::optional<Account> account_ ABSL_GUARDED_BY(mu_);
  // By "region endpoint s3-endpoint".
  std::map<std::string, PlaceClients> places_ ABSL_GUARDED_BY(mu_);
  JobDefinitions definitions_;
  Pacer log_pacer_;
  std::unique_ptr<JobWatcher> watcher_;
};

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_BATCH_BACKEND_H_
