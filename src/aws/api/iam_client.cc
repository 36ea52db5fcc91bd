/*
 * Sends IAM role and policy calls through one shared AWSCaller and turns the answers into IAMRole
 * values, strings or plain statuses. Each method builds its parameters and hands them to
 * CallQueryAction; those that return data then find the result node with QueryResult and copy the
 * fields out. Failures pass back to the caller as they came, except in CreateServiceLinkedRole,
 * which recognises one answer as "already exists". The client itself keeps no state between calls
 * besides the caller it owns.
 */
#include "src/aws/api/iam_client.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/query_protocol.h"
#include "src/aws/api/xml.h"
#include "src/aws/sigv4.h"

namespace tavrin::aws {
namespace {

// Bounds the paging loop in case the answers never stop offering a further page.
constexpr int kMaxIAMPages = 1000;

// Copies everything into strings, so the result stays valid after the XML document it was read
// from is gone.
IAMRole ParseRole(const pugi::xml_node& role) {
  IAMRole out;
  out.role_name = xml::Text(role, "RoleName");
  out.role_id = xml::Text(role, "RoleId");
  out.arn = xml::Text(role, "Arn");
  out.path = xml::Text(role, "Path");
  out.description = xml::Text(role, "Description");
  out.create_date = xml::Text(role, "CreateDate");
  // Only this field is URL-encoded in the answer: "%7B" has to become "{" before the text is JSON
  // again.
  out.assume_role_policy_document =
      UriDecode(xml::Text(role, "AssumeRolePolicyDocument"));
  for (const pugi::xml_node& tag :
       xml::Children(xml::Child(role, "Tags"), "member")) {
    out.tags[xml::Text(tag, "Key")] = xml::Text(tag, "Value");
  }
  return out;
}

}  // namespace

IAMClient::IAMClient(std::unique_ptr<AWSCaller> caller)
    : caller_(std::move(caller)) {}

absl::StatusOr<std::unique_ptr<IAMClient>> IAMClient::Create(
    AWSClientOptions options) {
  // ParseQueryAnswerError is what lets the shared caller read codes such as NoSuchEntity from
  // IAM's error answers; the status tables depend on those codes.
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller = AWSCaller::Create(
      std::move(options), AWSService{.signing_name = "iam",
                                     .display = "IAM",
                                     .label_prefix = "IAM ",
                                     .parse_error = ParseQueryAnswerError});
  if (!caller.ok()) return caller.status();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<IAMClient>(new IAMClient(*std::move(caller)));
}

absl::StatusOr<IAMRole> IAMClient::GetRole(const std::string& role_name) {
  absl::StatusOr<std::string> body = CallQueryAction(
      *caller_, kIAMAPIVersion, "GetRole", {{"RoleName", role_name}});
  if (!body.ok()) return body.status();
  // The node returned by QueryResult is only a handle into doc, so doc must outlive every use of
  // it.
  pugi::xml_document doc;
  absl::StatusOr<pugi::xml_node> result =
      QueryResult(caller_->Label("GetRole"), "GetRole", *body, doc);
  if (!result.ok()) return result.status();
  return ParseRole(xml::Child(*result, "Role"));
}

absl::StatusOr<IAMRole> IAMClient::CreateRole(
    const CreateRoleRequest& request) {
  // Refused before anything is sent. Only the length is checked, so 64 characters pass and 65 do
  // not; which characters are used is left to IAM.
  if (request.role_name.empty() || request.role_name.size() > 64 ||
      request.assume_role_policy_document.empty()) {
    return absl::InvalidArgumentError(
        "IAM CreateRole: a role name (1 to 64 characters) and a trust policy "
        "are needed");
  }
  QueryParams params = {
      {"RoleName", request.role_name},
      {"AssumeRolePolicyDocument", request.assume_role_policy_document}};
  // Optional fields are left out when empty rather than sent as empty values; without a path IAM
  // uses "/".
  if (!request.path.empty()) params.emplace_back("Path", request.path);
  if (!request.description.empty()) {
    params.emplace_back("Description", request.description);
  }
  // List members count from 1 and key and value must share a number: tags {a: x, b: y} become
  // Tags.member.1.Key=a, Tags.member.1.Value=x, Tags.member.2.Key=b and Tags.member.2.Value=y.
  int n = 1;
  for (const auto& [key, value] : request.tags) {
    params.emplace_back(absl::StrCat("Tags.member.", n, ".Key"), key);
    params.emplace_back(absl::StrCat("Tags.member.", n, ".Value"), value);
    ++n;
  }
  absl::StatusOr<std::string> body =
      CallQueryAction(*caller_, kIAMAPIVersion, "CreateRole", params);
  if (!body.ok()) return body.status();
  pugi::xml_document doc;
  absl::StatusOr<pugi::xml_node> result =
      QueryResult(caller_->Label("CreateRole"), "CreateRole", *body, doc);
  if (!result.ok()) return result.status();
  return ParseRole(xml::Child(*result, "Role"));
}

absl::Status IAMClient::PutRolePolicy(const std::string& role_name,
                                      const std::string& policy_name,
                                      const std::string& policy_document) {
  // The answer has no data to return, so the body is dropped and only the status is kept.
  return CallQueryAction(*caller_, kIAMAPIVersion, "PutRolePolicy",
                         {{"RoleName", role_name},
                          {"PolicyName", policy_name},
                          {"PolicyDocument", policy_document}})
      .status();
}

absl::StatusOr<std::string> IAMClient::GetRolePolicy(
    const std::string& role_name, const std::string& policy_name) {
  absl::StatusOr<std::string> body =
      CallQueryAction(*caller_, kIAMAPIVersion, "GetRolePolicy",
                      {{"RoleName", role_name}, {"PolicyName", policy_name}});
  if (!body.ok()) return body.status();
  pugi::xml_document doc;
  absl::StatusOr<pugi::xml_node> result =
      QueryResult(caller_->Label("GetRolePolicy"), "GetRolePolicy", *body, doc);
  if (!result.ok()) return result.status();
  // The policy document arrives URL-encoded, like the trust policy in ParseRole.
  return UriDecode(xml::Text(*result, "PolicyDocument"));
}

absl::Status IAMClient::AttachRolePolicy(const std::string& role_name,
                                         const std::string& policy_arn) {
  return CallQueryAction(*caller_, kIAMAPIVersion, "AttachRolePolicy",
                         {{"RoleName", role_name}, {"PolicyArn", policy_arn}})
      .status();
}

absl::StatusOr<std::vector<std::string>> IAMClient::ListAttachedRolePolicies(
    const std::string& role_name) {
  std::vector<std::string> arns;
  std::string marker;
  // Each round asks for one page, repeating the role name and adding the marker of the page
  // before. A failure on any page discards the ARNs gathered so far, so callers never get a
  // partial list.
  for (int page = 0; page < kMaxIAMPages; ++page) {
    QueryParams params = {{"RoleName", role_name}};
    if (!marker.empty()) params.emplace_back("Marker", marker);
    absl::StatusOr<std::string> body = CallQueryAction(
        *caller_, kIAMAPIVersion, "ListAttachedRolePolicies", params);
    if (!body.ok()) return body.status();
    pugi::xml_document doc;
    absl::StatusOr<pugi::xml_node> result =
        QueryResult(caller_->Label("ListAttachedRolePolicies"),
                    "ListAttachedRolePolicies", *body, doc);
    if (!result.ok()) return result.status();
    for (const pugi::xml_node& policy :
         xml::Children(xml::Child(*result, "AttachedPolicies"), "member")) {
      arns.push_back(xml::Text(policy, "PolicyArn"));
    }
    marker = xml::Text(*result, "Marker");
    // An empty marker ends the loop even if the answer says it is truncated: asking again without
    // a marker would fetch the first page anew and add its ARNs twice.
    if (xml::Text(*result, "IsTruncated") != "true" || marker.empty()) {
      return arns;
    }
  }
  // After the last allowed page this fails instead of returning a list that may be incomplete.
  return absl::InternalError("IAM ListAttachedRolePolicies: too many pages");
}

absl::StatusOr<IAMRole> IAMClient::CreateServiceLinkedRole(
    const std::string& service_name) {
  absl::StatusOr<std::string> body =
      CallQueryAction(*caller_, kIAMAPIVersion, "CreateServiceLinkedRole",
                      {{"AWSServiceName", service_name}});
  if (!body.ok()) {
    // InvalidInput is in none of the code tables and also covers other bad requests, so the
    // message wording must match too, letter case included. The payloads are kept: AWSErrorCode
    // still gives "InvalidInput" on the ALREADY_EXISTS status.
    if (AWSErrorCode(body.status()) == "InvalidInput" &&
        absl::StrContains(body.status().message(), "has been taken")) {
      return WithStatusCode(body.status(), absl::StatusCode::kAlreadyExists);
    }
    return body.status();
  }
  pugi::xml_document doc;
  absl::StatusOr<pugi::xml_node> result =
      QueryResult(caller_->Label("CreateServiceLinkedRole"),
                  "CreateServiceLinkedRole", *body, doc);
  if (!result.ok()) return result.status();
  return ParseRole(xml::Child(*result, "Role"));
}

}  // namespace tavrin::aws
