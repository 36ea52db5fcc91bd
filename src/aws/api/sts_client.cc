/*
 * Asks STS whose credentials are in use. Create builds the shared request layer for the STS
 * service and hands it to the client; GetCallerIdentity then sends the action, finds the result
 * element in the answer and copies out its texts. Errors from those steps are passed on unchanged,
 * and the account is the one value checked here.
 */
#include "src/aws/api/sts_client.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/query_protocol.h"
#include "src/aws/api/xml.h"
#include "src/aws/sts.h"

namespace tavrin::aws {

STSClient::STSClient(std::unique_ptr<AWSCaller> caller)
    : caller_(std::move(caller)) {}

absl::StatusOr<std::unique_ptr<STSClient>> STSClient::Create(
    AWSClientOptions options) {
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller = AWSCaller::Create(
      std::move(options), AWSService{.signing_name = "sts",
                                     .display = "STS",
                                     .label_prefix = "STS ",
                                     .parse_error = ParseQueryAnswerError});
  if (!caller.ok()) return caller.status();
  return std::unique_ptr<STSClient>(new STSClient(*std::move(caller)));
}

absl::StatusOr<CallerIdentity> STSClient::GetCallerIdentity() {
  constexpr char kAction[] = "GetCallerIdentity";
  absl::StatusOr<std::string> body =
      CallQueryAction(*caller_, kSTSAPIVersion, kAction, {});
  if (!body.ok()) return body.status();
  // Must outlive result, which is only a handle into this document.
  pugi::xml_document doc;
  absl::StatusOr<pugi::xml_node> result =
      QueryResult(caller_->Label(kAction), kAction, *body, doc);
  if (!result.ok()) return result.status();
  CallerIdentity identity{xml::Text(*result, "Account"),
                          xml::Text(*result, "Arn"),
                          xml::Text(*result, "UserId")};
  // xml::Text gives "" for an absent element, so the length test also catches a missing account.
  bool digits = identity.account.size() == 12;
  for (char c : identity.account) {
    digits = digits && absl::ascii_isdigit(static_cast<unsigned char>(c));
  }
  if (!digits) {
    return absl::InternalError(absl::StrCat(
        caller_->Label(kAction), ": the answer has no 12-digit account"));
  }
  return identity;
}

}  // namespace tavrin::aws
