// One job on AWS Batch, from the workstation's files to the results back
// home: the job's files go to S3 (uploading), one SubmitJob on the job
// definition of its Python version (launching), Batch's states are followed
// (SUBMITTED/PENDING/RUNNABLE: waiting, with the state shown; STARTING and
// the container's set-up: setting up; the script: running) while its
// output is read from CloudWatch Logs, then the results come back
// (downloading), and finally the Batch job is made sure to have stopped and
// the job's objects are deleted (terminating). Cancelling (on request, at
// the time limit, at shutdown) terminates the Batch job and waits until
// Batch says it stopped; a job's results still come back when its script
// had started.
#ifndef TAVRIN_BATCH_BATCH_RUN_H_
#define TAVRIN_BATCH_BATCH_RUN_H_

#include <string>

#include "absl/status/statusor.h"
#include "src/batch/batch_settings.h"
#include "src/batch/job_definitions.h"
#include "src/batch/job_watcher.h"
#include "src/batch/pacer.h"
#include "src/core/backend.h"
#include "src/util/cancel.h"

namespace tavrin::batch {

// What a job's run uses of its back end.
struct BatchRunEnv {
  const BatchSettings* settings = nullptr;
  BatchClients* clients = nullptr;
  JobWatcher* watcher = nullptr;
  JobDefinitions* definitions = nullptr;
  Pacer* log_pacer = nullptr;
  DefinitionSettings definition;
  std::string bucket;
};

// The Batch job name of a tavrin job: "tavrin-", the workstation id, "-",
// then the job's client token after its own "tavrin-" (so the name is
// unique to the job, and ListJobs finds it after a lost SubmitJob answer).
std::string BatchJobName(const std::string& workstation_id, const std::string& client_token);

// The tavrin job id in a Batch job name of this workstation's, or "".
std::string JobIdFromBatchName(const std::string& workstation_id, const std::string& name);

// What the ledger keeps of a job beside its place, so that its Batch job
// and objects can be found again by a later daemon, whatever its settings
// (NodePlace::details).
struct JobPlaceDetails {
  std::string queue;
  std::string bucket;
  std::string s3_endpoint;
  std::string job_name;
  // The job's marker nonce (TAVRIN_MARK).
  std::string mark;
  // A detached job, and what a later daemon needs to finish it: its
  // results' paths, where they go and the limits on them, its Python
  // version and pins (for the set-up's messages).
  bool detached = false;
  std::vector<std::string> downloads;
  std::string download_to;
  int64_t max_download_bytes = 0;
  int64_t max_download_files = 0;
};
std::string EncodeDetails(const JobPlaceDetails& details);
// INVALID_ARGUMENT when `text` is not what EncodeDetails writes.
absl::StatusOr<JobPlaceDetails> DecodeDetails(const std::string& text);

// Runs the job (see the file comment). Reports through context.events:
// phases, progress, the container's output, NodeLaunched with the Batch
// job id, Finished. context.record_launch is called with the place (and
// details) before anything is put in S3; nothing is done when it fails.
core::JobResult RunBatchJob(const BatchRunEnv& env, const core::JobContext& context,
                            CancelToken* cancel);

// Follows a detached job an earlier daemon submitted, from `from` to its
// end, as RunBatchJob does once the job is submitted (its Batch job found
// by its name when the ledger never learnt its id; one that was never
// submitted has its files deleted and ends as interrupted). Output already
// in the job's logs is not passed on again.
core::JobResult ResumeBatchJob(const BatchRunEnv& env, const core::ResumePoint& from,
                               const core::JobContext& context, CancelToken* cancel);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_BATCH_RUN_H_
