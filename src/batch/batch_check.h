// `tavrin check` on the batch back end: whether jobs can run, submitting
// and changing nothing. Batch has no dry run for SubmitJob, so what a job
// needs is checked piece by piece instead: the credentials (STS), the job
// queue (ENABLED and VALID) and its compute environments (ENABLED and
// VALID), the bucket (readable with the job's prefix), reading the output
// (CloudWatch Logs answers a look-up of a stream that does not exist), the
// job definition of the job's Python version (found and current, or to be
// registered by the first job), and the container size.
#ifndef TAVRIN_BATCH_BATCH_CHECK_H_
#define TAVRIN_BATCH_BATCH_CHECK_H_

#include <string>

#include "src/batch/batch_settings.h"
#include "src/batch/job_definitions.h"
#include "src/core/check.h"
#include "src/core/job.h"

namespace tavrin::batch {

// The checks for `job` (its Python version, size and spot policy) with
// `clients`; `bucket` and `definition` as the back end would use them
// (empty bucket: not known, the account could not be read).
core::CheckResults CheckBatch(const BatchSettings& settings, BatchClients& clients,
                              const core::Job& job);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_BATCH_CHECK_H_
