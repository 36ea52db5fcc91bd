// STS calls. A retried AssumeRole is signed again (fresh X-Amz-Date) over the
// same body. Answers are read by local element name, so the namespace does
// not matter; a successful answer holds the secret and is never quoted.
#include "src/aws/sts.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "pugixml.hpp"
#include "src/aws/credential_source.h"
#include "src/aws/ec2_client.h"
#include "src/aws/sigv4.h"

namespace tavrin::aws {
namespace {

constexpr char kFormContentType[] =
    "application/x-www-form-urlencoded; charset=utf-8";
// Counts the first try too: three requests at most, with two pauses between them.
constexpr int kAttempts = 3;

// Looks at direct children only and returns the first match, so "ns:Credentials" is found as
// "Credentials". Without a match the result is a null node, whose own lookups give null nodes
// again. Calls can therefore be nested without a check at each level.
pugi::xml_node Child(const pugi::xml_node& node, absl::string_view local) {
  for (pugi::xml_node child = node.first_child(); child;
       child = child.next_sibling()) {
    absl::string_view name = child.name();
    size_t colon = name.find(':');
    if (colon != absl::string_view::npos) name.remove_prefix(colon + 1);
    // Processing instructions have names as well, so the type is compared along with the name.
    if (child.type() == pugi::node_element && name == local) return child;
  }
  return pugi::xml_node();
}

// Credentials from <ActionResponse><ActionResult><Credentials>.
absl::StatusOr<Credentials> ParseCredentials(absl::string_view action,
                                             absl::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return absl::InternalError(
        absl::StrCat("STS ", action, ": the answer is not XML"));
  }
  // For action "AssumeRole" this looks for AssumeRoleResult and then Credentials. The name of the
  // root element is not checked; a wrong document shows up as empty fields below.
  pugi::xml_node creds =
      Child(Child(doc.document_element(), absl::StrCat(action, "Result")),
            "Credentials");
  Credentials out;
  // text().get() gives "" for a null node, so a missing element becomes an empty string that the
  // check below catches.
  out.access_key_id = Child(creds, "AccessKeyId").text().get();
  out.secret_access_key = Child(creds, "SecretAccessKey").text().get();
  out.session_token = Child(creds, "SessionToken").text().get();
  std::string expiration = Child(creds, "Expiration").text().get();
  absl::Time when;
  // Unlike the SSO answer, this one must hold a session token: STS issues temporary keys, which
  // AWS does not accept without it.
  if (out.access_key_id.empty() || out.secret_access_key.empty() ||
      out.session_token.empty() || !ParseAWSTime(expiration, &when)) {
    return absl::InternalError(absl::StrCat(
        "STS ", action, ": the answer lacks complete credentials"));
  }
  out.expiration = when;
  return out;
}

// Turns a refusal into FAILED_PRECONDITION (the user's settings or rights
// must change), keeping the AWS error code and request id with it.
absl::Status AsRefusal(const absl::Status& error) {
  // A status built from a code and a message starts without payloads, so they are copied one by
  // one. AssumeRoleProvider::Fetch depends on the AWS error code to decide whether to renew its
  // source keys.
  absl::Status out(absl::StatusCode::kFailedPrecondition, error.message());
  error.ForEachPayload([&](absl::string_view type, const absl::Cord& value) {
    out.SetPayload(type, value);
  });
  return out;
}

// Sends `body` to STS up to kAttempts times; `sign` adds the signature
// headers for each attempt (or nothing for an unsigned call).
absl::StatusOr<Credentials> Call(
    const STSEndpoint& endpoint, absl::string_view action,
    const std::string& body, const FetchOptions& fetch,
    const std::function<absl::StatusOr<HTTPHeaders>(const std::string&)>&
        sign) {
  // The pause doubles after each use: a start of 200 ms would give waits of 200 ms and 400 ms.
  std::chrono::milliseconds pause = fetch.pause;
  absl::Status last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    // Signing happens inside the loop so that each attempt carries a current date; STS refuses a
    // signature whose date is too old. A signing error ends the call at once, since the same input
    // would fail again.
    absl::StatusOr<HTTPHeaders> headers = sign(body);
    if (!headers.ok()) return headers.status();
    absl::StatusOr<HTTPResponse> answer =
        HTTPPost(endpoint.url, *headers, body, fetch.http);
    if (!answer.ok()) {
      // Of the transport errors, only UNAVAILABLE is tried again; others go back to the caller
      // unchanged.
      if (answer.status().code() != absl::StatusCode::kUnavailable) {
        return answer.status();
      }
      last = absl::UnavailableError(absl::StrCat(
          "STS ", action, ": ", answer.status().message()));
      continue;
    }
    // A 200 answer is final. If it cannot be parsed, the parse error is returned without another
    // attempt.
    if (answer->status == 200) return ParseCredentials(action, answer->body);
    last = ErrorFromAnswer(absl::StrCat("STS ", action), answer->status,
                           answer->body);
    // An answer not worth retrying ends the loop. UNAVAILABLE keeps its code, and anything else
    // becomes a refusal that the user has to resolve.
    if (!IsRetryableAWSError(AWSErrorCode(last), answer->status)) {
      return last.code() == absl::StatusCode::kUnavailable ? last
                                                           : AsRefusal(last);
    }
  }
  // Reached when the last attempt also failed in a retryable way. Each pass that does not return
  // has set `last`, and its code is passed on without AsRefusal because the failure may be
  // temporary.
  return last;
}

QueryParams RoleParams(absl::string_view action,
                       const AssumeRoleParams& params) {
  QueryParams query = {{"Action", std::string(action)},
                       {"Version", kSTSAPIVersion},
                       {"RoleArn", params.role_arn},
                       {"RoleSessionName", params.role_session_name}};
  // Without a duration the parameter is left out, and STS applies its own default.
  if (params.duration_seconds.has_value()) {
    query.emplace_back("DurationSeconds",
                       absl::StrCat(*params.duration_seconds));
  }
  return query;
}

// Writes `error` only on failure, so the caller must pass in an OK status and test it before using
// the token.
std::string ReadTokenFile(const std::string& path, absl::Status* error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // Token files often end with a line break, which is not part of the token. A file holding
  // nothing but whitespace becomes empty here and is reported as unreadable.
  std::string token(absl::StripAsciiWhitespace(text.str()));
  if (!in || token.empty()) {
    *error = absl::FailedPreconditionError(absl::StrCat(
        "cannot read a web identity token from ", path,
        " (web_identity_token_file or AWS_WEB_IDENTITY_TOKEN_FILE)"));
  }
  return token;
}

// What the two STS providers share: the endpoint, the request settings
// (with a session name made up once when the profile sets none), and errors
// that say which role they concern.
class STSProvider : public CredentialProvider {
 public:
  STSProvider(STSEndpoint endpoint, AssumeRoleParams params, std::string what,
              absl::Time now)
      : endpoint_(std::move(endpoint)),
        params_(std::move(params)),
        what_(std::move(what)) {
    if (params_.role_session_name.empty()) {
      params_.role_session_name = DefaultSessionName(now);
    }
  }
  std::string Describe() const override { return what_; }

 protected:
  // Keeps the code but drops the payloads, so anything that needs the AWS error code must read it
  // before calling this.
  absl::Status Explain(const absl::Status& status) const {
    return absl::Status(status.code(),
                        absl::StrCat(what_, ": ", status.message()));
  }

  const STSEndpoint endpoint_;
  // Not const because the constructor body fills in a missing session name. The fetches only read
  // it, so they all use the same name.
  AssumeRoleParams params_;
  const std::string what_;
};

class AssumeRoleProvider : public STSProvider {
 public:
  AssumeRoleProvider(STSEndpoint endpoint, AssumeRoleParams params,
                     std::shared_ptr<CredentialSource> source, std::string what,
                     absl::Time now)
      : STSProvider(std::move(endpoint), std::move(params), std::move(what),
                    now),
        source_(std::move(source)) {}

  absl::StatusOr<Credentials> Fetch() override {
    absl::StatusOr<Credentials> source = source_->Get();
    if (!source.ok()) return Explain(source.status());
    absl::StatusOr<Credentials> role =
        CallAssumeRole(endpoint_, *source, params_, FetchOptions());
    // Source keys that STS finds expired are renewed once and tried again.
    std::string code = role.ok() ? "" : AWSErrorCode(role.status());
    // Keys without an expiration are long-lived, so renewing them would not be expected to help
    // and the error stands. The code is read from the original status, before Explain drops it.
    if (source->expiration.has_value() &&
        (code == "ExpiredToken" || code == "InvalidClientTokenId")) {
      source = source_->Refresh(*source);
      if (!source.ok()) return Explain(source.status());
      // The second result is final: if the renewed keys are refused as well, the error is returned
      // and there is no loop.
      role = CallAssumeRole(endpoint_, *source, params_, FetchOptions());
    }
    if (!role.ok()) return Explain(role.status());
    role->source = what_;
    // The role can be assumed again as long as its source lasts.
    role->renewable_until = source->renewable_until;
    // The hint comes from the source too, because it is the source's login that the user has to
    // renew, not the role.
    role->renew_hint = source->renew_hint;
    return role;
  }

 private:
  // Shared ownership keeps the source alive for as long as this provider may call it.
  const std::shared_ptr<CredentialSource> source_;
};

class WebIdentityProvider : public STSProvider {
 public:
  WebIdentityProvider(STSEndpoint endpoint, AssumeRoleParams params,
                      std::string token_file, std::string what, absl::Time now)
      : STSProvider(std::move(endpoint), std::move(params), std::move(what),
                    now),
        token_file_(std::move(token_file)) {}

  absl::StatusOr<Credentials> Fetch() override {
    absl::Status error;
    // The file is read again on every fetch, so a token that was replaced on disk since the last
    // fetch is picked up.
    std::string token = ReadTokenFile(token_file_, &error);
    if (!error.ok()) return Explain(error);
    absl::StatusOr<Credentials> role = CallAssumeRoleWithWebIdentity(
        endpoint_, params_, token, FetchOptions());
    if (!role.ok()) return Explain(role.status());
    // There is no source login behind this role, so renewable_until and renew_hint keep the values
    // that the call returned.
    role->source = what_;
    return role;
  }

 private:
  const std::string token_file_;
};

}  // namespace

// For 2015-08-30T12:36:00Z this gives "tavrin-1440938160". Two calls within the same second give
// the same name.
std::string DefaultSessionName(absl::Time now) {
  return absl::StrCat("tavrin-", absl::ToUnixSeconds(now));
}

absl::StatusOr<Credentials> CallAssumeRole(const STSEndpoint& endpoint,
                                           const Credentials& source,
                                           const AssumeRoleParams& params,
                                           const FetchOptions& fetch) {
  // Parsed once, before any attempt, so a malformed endpoint fails without a request being sent.
  absl::StatusOr<ParsedURL> url = ParseHTTPURL(endpoint.url);
  if (!url.ok()) return url.status();
  QueryParams query = RoleParams("AssumeRole", params);
  if (!params.external_id.empty()) {
    query.emplace_back("ExternalId", params.external_id);
  }
  // Captures by reference, which holds because Call runs it and finishes before this function
  // returns.
  auto sign = [&](const std::string& body) -> absl::StatusOr<HTTPHeaders> {
    // One value goes into both the X-Amz-Date header and the signing scope. The two must agree, so
    // the time is not read a second time.
    std::string amz_date = FormatAmzDate(absl::Now());
    SigV4Request request;
    request.method = "POST";
    request.path = url->path;
    request.query = url->query;
    request.payload = body;
    request.headers = {{"Content-Type", kFormContentType},
                       {"Host", url->HostHeader()},
                       {"X-Amz-Date", amz_date}};
    // Temporary keys need their session token in the request, and it must be added before signing
    // to be covered by the signature. Long-lived keys have none, and the header is left out.
    if (!source.session_token.empty()) {
      request.headers.emplace_back("X-Amz-Security-Token",
                                   source.session_token);
    }
    absl::StatusOr<SigV4Signature> signature =
        SignV4(request, SigV4Scope{source.access_key_id,
                                   source.secret_access_key, endpoint.region,
                                   "sts", amz_date});
    if (!signature.ok()) return signature.status();
    // Sends the very headers that were signed and adds Authorization afterwards, as the signature
    // cannot cover itself. Changing a signed header after this point would make STS reject the
    // request.
    HTTPHeaders headers = request.headers;
    headers.emplace_back("Authorization", signature->authorization);
    return headers;
  };
  return Call(endpoint, "AssumeRole", EncodeQuery(query), fetch, sign);
}

absl::StatusOr<Credentials> CallAssumeRoleWithWebIdentity(
    const STSEndpoint& endpoint, const AssumeRoleParams& params,
    const std::string& token, const FetchOptions& fetch) {
  QueryParams query = RoleParams("AssumeRoleWithWebIdentity", params);
  query.emplace_back("WebIdentityToken", token);
  // This action takes no AWS signature: the web identity token in the body proves who is calling.
  // The body passed in is therefore ignored, and each attempt gets the same header.
  auto unsigned_headers =
      [](const std::string&) -> absl::StatusOr<HTTPHeaders> {
    return HTTPHeaders{{"Content-Type", kFormContentType}};
  };
  return Call(endpoint, "AssumeRoleWithWebIdentity", EncodeQuery(query), fetch,
              unsigned_headers);
}

std::unique_ptr<CredentialProvider> NewAssumeRoleProvider(
    STSEndpoint endpoint, AssumeRoleParams params,
    std::shared_ptr<CredentialSource> source, std::string what,
    std::function<absl::Time()> clock) {
  // The clock is read once, for the default session name, and is not kept. Each signature takes
  // its time from absl::Now() instead.
  return std::make_unique<AssumeRoleProvider>(
      std::move(endpoint), std::move(params), std::move(source),
      std::move(what), clock());
}

std::unique_ptr<CredentialProvider> NewWebIdentityProvider(
    STSEndpoint endpoint, AssumeRoleParams params, std::string token_file,
    std::string what, std::function<absl::Time()> clock) {
  return std::make_unique<WebIdentityProvider>(
      std::move(endpoint), std::move(params), std::move(token_file),
      std::move(what), clock());
}

}  // namespace tavrin::aws
