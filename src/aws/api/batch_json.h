// AWS Batch shapes to and from the rest-json wire format: requests become
// the JSON bodies botocore would send (members left out when unset), answers
// are read leniently (a missing or mistyped member reads as unset).
#ifndef TAVRIN_AWS_API_BATCH_JSON_H_
#define TAVRIN_AWS_API_BATCH_JSON_H_

#include "nlohmann/json.hpp"
#include "src/aws/api/batch_types.h"

namespace tavrin::aws {

nlohmann::json ToJSON(const SubmitJobRequest& request);
nlohmann::json ToJSON(const RegisterJobDefinitionRequest& request);
nlohmann::json ToJSON(const CreateComputeEnvironmentRequest& request);
nlohmann::json ToJSON(const CreateJobQueueRequest& request);
nlohmann::json ToJSON(const ListJobsRequest& request);

JobDetail JobDetailFromJSON(const nlohmann::json& json);
JobSummary JobSummaryFromJSON(const nlohmann::json& json);
JobDefinition JobDefinitionFromJSON(const nlohmann::json& json);
JobQueue JobQueueFromJSON(const nlohmann::json& json);
ComputeEnvironment ComputeEnvironmentFromJSON(const nlohmann::json& json);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_BATCH_JSON_H_
