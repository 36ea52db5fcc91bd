// The job definitions tavrin runs its jobs on: one per Python version
// ("tavrin-python-3_12"), on Fargate, with the slim Python image of that
// version, the job container program (container_main.py) as its command,
// the job and execution roles, a public IP (so the public image can be
// pulled) and the awslogs driver. A definition is registered once and used
// while it is unchanged: RegisterJobDefinition makes a new revision every
// time it is called, so the latest ACTIVE revision is compared first.
#ifndef TAVRIN_BATCH_JOB_DEFINITIONS_H_
#define TAVRIN_BATCH_JOB_DEFINITIONS_H_

#include <map>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/api/batch_client.h"
#include "src/batch/fargate.h"

namespace tavrin::batch {

struct DefinitionSettings {
  std::string job_role_arn;
  std::string execution_role_arn;
  // The size a job gets unless it asks for its own.
  FargateSize size{"1", 2048};
};

// The image of a Python version: public.ecr.aws/docker/library/python:X.Y-slim.
std::string PythonImage(const std::string& python_version);

// The definition's name for a Python version: "tavrin-python-3_12".
std::string DefinitionName(const std::string& python_version);

// The program the container runs (container_main.py, as built in).
const std::string& ContainerProgram();

// What tavrin registers for a Python version.
aws::RegisterJobDefinitionRequest DefinitionFor(const std::string& python_version,
                                                const DefinitionSettings& settings);

// True when `existing` runs jobs exactly as `wanted` would: image, command,
// roles, resources, network, platform and log driver.
bool SameDefinition(const aws::JobDefinition& existing,
                    const aws::RegisterJobDefinitionRequest& wanted);

// The definitions of one daemon: each version is looked up (and registered
// when missing or changed) once, by the first job that needs it; jobs that
// need it meanwhile wait for that answer rather than register their own.
class JobDefinitions {
 public:
  // "NAME:REVISION" of the version's definition. Errors are Batch's; a
  // failure is not kept, so the next job tries again.
  absl::StatusOr<std::string> Get(aws::BatchClient& batch, const std::string& python_version,
                                  const DefinitionSettings& settings)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    bool busy = false;
    std::optional<std::string> name;
  };
  absl::Mutex mu_;
  std::map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tavrin::batch

#endif  // TAVRIN_BATCH_JOB_DEFINITIONS_H_
