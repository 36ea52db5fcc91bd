// The JSON protocols: AWS Batch's rest-json (POST /v1/<action>) and
// CloudWatch Logs' JSON 1.1 (POST / with X-Amz-Target), which share their
// error shape: the code in the x-amzn-ErrorType header or the body's
// "__type", "code" or "Code", the text in "message" or "Message".
#ifndef TAVRIN_AWS_API_JSON_PROTOCOL_H_
#define TAVRIN_AWS_API_JSON_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/errors.h"
#include "src/util/http.h"

namespace tavrin::aws {

// Code, message and request id of a JSON error answer (x-amzn-query-error
// first, then x-amzn-ErrorType cut at its first ":", then the body's code
// members; "__type" keeps what follows its last "#"). Empty fields when the
// answer says nothing.
AWSErrorDetails ParseJSONError(const HTTPResponse& answer);

// The answer body as a JSON object; INTERNAL naming `label` when it is not
// one (an empty body reads as {}).
absl::StatusOr<nlohmann::json> ParseJSONBody(absl::string_view label,
                                             absl::string_view body);

// Readers of optional members: the member's value when present and of the
// right type, else the default / nullopt.
std::string JSONString(const nlohmann::json& object, const char* name);
std::optional<int64_t> JSONInt(const nlohmann::json& object, const char* name);
bool JSONBool(const nlohmann::json& object, const char* name);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_JSON_PROTOCOL_H_
