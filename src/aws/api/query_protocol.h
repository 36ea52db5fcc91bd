// The AWS Query protocol, spoken by EC2, IAM and STS: form-encoded POST
// bodies ("Action=...&Version=...&Name.1=...") and XML answers, with errors
// as <Response><Errors><Error> (EC2) or <ErrorResponse><Error> (IAM, STS).
#ifndef TAVRIN_AWS_API_QUERY_PROTOCOL_H_
#define TAVRIN_AWS_API_QUERY_PROTOCOL_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "pugixml.hpp"
#include "src/aws/api/caller.h"
#include "src/aws/api/errors.h"

namespace tavrin::aws {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The Content-Type of a Query request body.
inline constexpr char kQueryContentType[] =
    "application/x-www-form-urlencoded; charset=utf-8";

// "k1=v1&k2=v2" with RFC 3986 encoding (space as %20), in the given order.
std::string EncodeQuery(const QueryParams& params);

// Code, message and request id of a Query error document; empty fields when
// `body` is not one.
AWSErrorDetails ParseQueryError(absl::string_view body);

// Builds the error status for a non-200 answer (or a 200 answer holding an
// error document) to `action` (see errors.h for the message and codes).
absl::Status ErrorFromAnswer(absl::string_view action, int http_status,
                             absl::string_view body);

// Sends `action` (Action, Version `version` and `params`, form-encoded in
// that order) through `caller`; returns the body of its 2xx answer or the
// caller's error.
absl::StatusOr<std::string> CallQueryAction(AWSCaller& caller,
                                            absl::string_view version,
                                            absl::string_view action,
                                            const QueryParams& params);

// Loads an IAM or STS answer to `action` into `doc` and returns its
// <ActionResult> element (empty for actions that answer with none); INTERNAL
// naming `label` when the body is not an <ActionResponse> document.
absl::StatusOr<pugi::xml_node> QueryResult(absl::string_view label,
                                           absl::string_view action,
                                           absl::string_view body,
                                           pugi::xml_document& doc);

// A Query answer of the AWS service that `parse_error` reads errors of.
AWSErrorDetails ParseQueryAnswerError(const HTTPResponse& answer);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_QUERY_PROTOCOL_H_
