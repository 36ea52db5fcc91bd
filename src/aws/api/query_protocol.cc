// Query errors are read with pugixml by local element name, so the
// namespace (which follows the API version) never matters.
#include "src/aws/api/query_protocol.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/aws/api/xml.h"
#include "src/aws/sigv4.h"

namespace tavrin::aws {

std::string EncodeQuery(const QueryParams& params) {
  std::vector<std::string> parts;
  parts.reserve(params.size());
  for (const auto& [key, value] : params) {
    parts.push_back(absl::StrCat(UriEncode(key), "=", UriEncode(value)));
  }
  return absl::StrJoin(parts, "&");
}

AWSErrorDetails ParseQueryError(absl::string_view body) {
  AWSErrorDetails details;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return details;
  pugi::xml_node root = doc.document_element();
  // <Response><Errors><Error>… for EC2; <ErrorResponse><Error>… elsewhere.
  pugi::xml_node error = xml::Child(xml::Child(root, "Errors"), "Error");
  if (!error) error = xml::Child(root, "Error");
  details.code = xml::Text(error, "Code");
  details.message = xml::Text(error, "Message");
  // Answers differ in how they spell this element. The first spelling with text wins, and it is
  // looked up directly under the root, not inside the error element.
  for (const char* name : {"RequestID", "RequestId", "requestId"}) {
    if (details.request_id.empty()) details.request_id = xml::Text(root, name);
  }
  return details;
}

// Fits ParseQueryError to the shape of the parse_error hook of AWSService, which is handed the
// whole answer; status and headers play no part here.
AWSErrorDetails ParseQueryAnswerError(const HTTPResponse& answer) {
  return ParseQueryError(answer.body);
}

// The body comes back unparsed. For IAM and STS it goes on to QueryResult, with the same action
// name, to be checked and opened.
absl::StatusOr<std::string> CallQueryAction(AWSCaller& caller,
                                            absl::string_view version,
                                            absl::string_view action,
                                            const QueryParams& params) {
  QueryParams all = {{"Action", std::string(action)},
                     {"Version", std::string(version)}};
  all.insert(all.end(), params.begin(), params.end());
  AWSRequest request;
  request.action = std::string(action);
  request.headers = {{"Content-Type", kQueryContentType}};
  request.body = EncodeQuery(all);
  absl::StatusOr<HTTPResponse> answer = caller.Call(request);
  if (!answer.ok()) return answer.status();
  return std::move(answer->body);
}

// The returned node points into doc, so doc must outlive it; body may go, because load_buffer
// works on its own copy. For GetCallerIdentity the root must be GetCallerIdentityResponse, and the
// node returned is its GetCallerIdentityResult child.
absl::StatusOr<pugi::xml_node> QueryResult(absl::string_view label,
                                           absl::string_view action,
                                           absl::string_view body,
                                           pugi::xml_document& doc) {
  if (!doc.load_buffer(body.data(), body.size()) ||
      xml::LocalName(doc.document_element()) !=
          absl::StrCat(action, "Response")) {
    return absl::InternalError(
        absl::StrCat(label, ": expected a <", action,
                     "Response> document: ", Excerpt(body)));
  }
  return xml::Child(doc.document_element(), absl::StrCat(action, "Result"));
}

absl::Status ErrorFromAnswer(absl::string_view action, int http_status,
                             absl::string_view body) {
  return AWSErrorStatus(action, http_status, ParseQueryError(body), body);
}

}  // namespace tavrin::aws
