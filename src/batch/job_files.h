// What the daemon puts in S3 for one Batch job, under the job's prefix
// (jobs/JOB_ID/): the manifest the container reads first (job.json), the
// job's files as one tar (bundle.tar), and, when the job has -e variables,
// an object holding them under a name no one can guess (env-HEX.json),
// which the container reads and deletes before the script starts. Nothing
// here is sent anywhere else: Batch's own records (the job definition,
// SubmitJob, DescribeJobs) never hold the variables or the arguments.
#ifndef TAVRIN_BATCH_JOB_FILES_H_
#define TAVRIN_BATCH_JOB_FILES_H_

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "src/aws/api/s3_client.h"
#include "src/core/job.h"
#include "src/core/upload_plan.h"

namespace tavrin::batch {

// Object names under the job's prefix.
inline constexpr char kManifestKey[] = "job.json";
inline constexpr char kBundleKey[] = "bundle.tar";
inline constexpr char kResultsKey[] = "results.json";

// The S3 prefix of a job's objects: "jobs/JOB_ID/".
std::string JobPrefix(const std::string& job_id);

// A fresh name for the job's variables object: "env-" and 32 random hex
// digits, ".json".
std::string NewSecretsKey();

// Where the job's script lies in the container's work directory: its path
// inside the workdir, or its base name when it goes alone.
std::string ScriptInBundle(const core::Job& job);

// The manifest: Python version, the script's place (ScriptInBundle), its
// arguments (hex, byte for byte), the pins as NAME==VERSION, the --download
// paths, and the variables object's name ("" when there is none). Holds no
// variable value.
std::string Manifest(const core::Job& job, const std::string& secrets_key);

// The variables as the container reads them: a JSON object of each name to
// its value in hex (values are bytes).
std::string SecretsDocument(const std::map<std::string, std::string>& environment);

// Writes the job's files as a tar at `path`: the workdir as `plan` has it
// (directories, then files, links followed), else the script alone under
// its base name. INTERNAL when a file cannot be read or the tar written.
absl::Status WriteBundle(const core::Job& job, const core::UploadPlan* plan,
                         const std::string& path);

// Deletes every object under `prefix` in `bucket`. Errors are S3's; keys S3
// could not delete are UNAVAILABLE naming the first.
absl::Status DeletePrefix(aws::S3Client& s3, const std::string& bucket, const std::string& prefix);

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_JOB_FILES_H_
