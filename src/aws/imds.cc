// Instance metadata and container credential providers. Their answers carry
// secrets, so only their status and error texts ever reach a message.
#include "src/aws/imds.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "src/aws/credential_fetch.h"
#include "src/util/http.h"

namespace tavrin::aws {
namespace {

// Fetches temporary AWS credentials over HTTP, from EC2 instance metadata or from a container
// endpoint. Both providers set up their timeouts on construction; each Fetch then sends its
// requests, parses the JSON, has CredentialsFromJSON turn it into Credentials and stamps the
// source. The metadata path needs three requests in order: session token, role name, credentials.
// CheckContainerURL is a separate step that NewContainerProvider does not run; it shares
// AllowedAddress with the container fetch, so an http host meets the same rule at both times.
constexpr char kCredentialsPath[] = "/latest/meta-data/iam/security-credentials/";

// Keeps neither token nor credentials between calls: each Fetch starts over with a new token. Each
// of its requests gets the configured attempts and timeout afresh.
class IMDSProvider : public CredentialProvider {
 public:
  IMDSProvider(IMDSSettings settings, std::function<absl::Time()> clock)
      : settings_(std::move(settings)), clock_(std::move(clock)) {
    fetch_.http.connect_timeout = settings_.timeout;
    fetch_.http.total_timeout = settings_.timeout;
    fetch_.attempts = settings_.attempts;
    // Retries follow at once, unlike the container provider's, which wait a second.
    fetch_.pause = std::chrono::milliseconds(0);
  }

  absl::StatusOr<Credentials> Fetch() override {
    absl::StatusOr<std::string> token = Token();
    if (!token.ok()) return token.status();
    HTTPHeaders headers;
    // An empty token means going on as IMDSv1, where the header is left out and not sent empty.
    if (!token->empty()) headers.emplace_back("X-aws-ec2-metadata-token", *token);

    absl::StatusOr<HTTPResponse> roles = SendWithRetries(
        "GET", JoinURL(settings_.endpoint, kCredentialsPath), headers, "",
        fetch_);
    if (!roles.ok()) return Unreachable(roles.status());
    if (roles->status == 404) {
      return absl::FailedPreconditionError(
          "instance metadata: this EC2 instance has no IAM role (instance "
          "profile) attached");
    }
    if (roles->status != 200) return Refused(*roles);
    // Only the first line counts: "web\nbatch" gives "web". Stripping comes first so that a
    // leading blank line does not yield an empty name. Without a newline, find returns npos and
    // substr keeps the whole text.
    std::string role(absl::StripAsciiWhitespace(roles->body));
    role = role.substr(0, role.find('\n'));
    // The name is appended to the URL path below, where a slash would lead to some other path.
    if (role.empty() || role.find('/') != std::string::npos) {
      return absl::FailedPreconditionError(
          "instance metadata: no usable IAM role name");
    }

    absl::StatusOr<HTTPResponse> answer = SendWithRetries(
        "GET", JoinURL(settings_.endpoint, absl::StrCat(kCredentialsPath, role)),
        headers, "", fetch_);
    if (!answer.ok()) return Unreachable(answer.status());
    if (answer->status != 200) return Refused(*answer);
    // A body that is not JSON gives a discarded value instead of an exception. is_object() is
    // false for it, so the Code test is skipped and CredentialsFromJSON gets the value as it is.
    nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr,
                                               /*allow_exceptions=*/false);
    // The service can report a failure in the body of a 200 answer, so Code is tested before the
    // fields are read. dump() prints a Code of whatever JSON type, where reading it as a string
    // would throw on a number.
    if (doc.is_object() && doc.contains("Code") && doc["Code"] != "Success") {
      return absl::FailedPreconditionError(absl::StrCat(
          "instance metadata: the credentials of role ", role,
          " are not available (Code ", doc["Code"].dump(), ")"));
    }
    absl::StatusOr<Credentials> creds = CredentialsFromJSON(
        doc, "instance metadata", "Token", /*expiration_required=*/true,
        clock_());
    if (!creds.ok()) return creds.status();
    creds->source = Describe();
    return creds;
  }

  std::string Describe() const override {
    return absl::StrCat("EC2 instance metadata (", settings_.endpoint, ")");
  }

 private:
  // An IMDSv2 session token; "" to go on without one (IMDSv1).
  absl::StatusOr<std::string> Token() {
    absl::StatusOr<HTTPResponse> answer = SendWithRetries(
        "PUT", JoinURL(settings_.endpoint, "/latest/api/token"),
        {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "", fetch_);
    if (!answer.ok()) return Unreachable(answer.status());
    // A 200 with an empty body must not be returned, since "" tells Fetch to go on without a
    // token; it ends in Refused instead.
    if (answer->status == 200 && !answer->body.empty()) return answer->body;
    // Falls back only when the service did answer, with a status that fits one without token
    // support. Silence was already returned as Unreachable, whatever v1_fallback says.
    if ((answer->status == 403 || answer->status == 404 ||
         answer->status == 405) &&
        settings_.v1_fallback) {
      return std::string();
    }
    return Refused(*answer);
  }

  // UNAVAILABLE stands for no answer and Refused's FAILED_PRECONDITION for an unwanted one, so
  // callers can tell the two apart.
  absl::Status Unreachable(const absl::Status& status) const {
    return absl::UnavailableError(absl::StrCat(
        "the EC2 instance metadata service at ", settings_.endpoint,
        " did not answer (", status.message(), ")"));
  }

  // Called only for a status other than 200 or for an empty token body, so the body of a
  // successful answer never gets into the text.
  static absl::Status Refused(const HTTPResponse& answer) {
    return absl::FailedPreconditionError(absl::StrCat(
        "instance metadata: HTTP ", answer.status, ": ",
        AnswerExcerpt(answer.body)));
  }

  const IMDSSettings settings_;
  const std::function<absl::Time()> clock_;
  FetchOptions fetch_;
};

// Judges the numeric address, never the host name. Address families other than IPv4 and IPv6 are
// refused, and so is an IPv4 loopback address wrapped in IPv6 form, which IN6_IS_ADDR_LOOPBACK
// does not match.
bool AllowedAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // In network order the first octet would sit in the low byte on a little-endian machine; after
    // ntohl it is the top byte, and 127 there covers the whole loopback block.
    uint32_t host = ntohl(v4->sin_addr.s_addr);
    if ((host >> 24) == 127) return true;
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return absl::string_view(text) == "169.254.170.2" ||
           absl::string_view(text) == "169.254.170.23";
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // inet_ntop writes the shortened form, so the text comparison holds however the address was
    // first spelled.
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return absl::string_view(text) == "fd00:ec2::23";
  }
  return false;
}

class ContainerProvider : public CredentialProvider {
 public:
  ContainerProvider(ContainerSettings settings,
                    std::function<absl::Time()> clock)
      : settings_(std::move(settings)), clock_(std::move(clock)) {
    fetch_.http.connect_timeout = std::chrono::seconds(2);
    fetch_.http.total_timeout = std::chrono::seconds(2);
    fetch_.attempts = 3;
    fetch_.pause = std::chrono::seconds(1);
  }

  absl::StatusOr<Credentials> Fetch() override {
    HTTPHeaders headers = {{"Accept", "application/json"}};
    std::string token = settings_.auth_token;
    // A token file replaces auth_token altogether: if it cannot be opened, Fetch fails and does
    // not fall back to the other token. It is read at each Fetch, so a token renewed on disk is
    // picked up.
    if (!settings_.auth_token_file.empty()) {
      std::ifstream in(settings_.auth_token_file, std::ios::binary);
      std::stringstream text;
      if (in) text << in.rdbuf();
      if (!in) {
        return absl::FailedPreconditionError(absl::StrCat(
            "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE ",
            settings_.auth_token_file));
      }
      // Stripping drops the newline that text files usually end with, which the test below would
      // refuse.
      token = std::string(absl::StripAsciiWhitespace(text.str()));
    }
    // A line break inside a header value would start a new header. A token from auth_token is not
    // stripped, so even a trailing newline is refused there.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return absl::FailedPreconditionError(
          "the container authorization token contains a line break");
    }
    if (!token.empty()) headers.emplace_back("Authorization", token);
    // Over http the address is checked again as it is connected to (the
    // check at start-up looked the name up once; it may resolve elsewhere
    // now), and no proxy stands between: the answer holds credentials.
    FetchOptions fetch = fetch_;
    // The callback below holds this local by reference. It is therefore set on fetch, a copy made
    // for this call, and never on fetch_, which outlives the call.
    std::atomic<bool> refused{false};
    if (absl::StatusOr<ParsedURL> url = ParseHTTPURL(settings_.url);
        url.ok() && url->scheme == "http") {
      fetch.http.allow_address = [&refused](const sockaddr* address) {
        if (AllowedAddress(address)) return true;
        refused = true;
        return false;
      };
    }
    absl::StatusOr<HTTPResponse> answer =
        SendWithRetries("GET", settings_.url, headers, "", fetch);
    // refused alone is not a failure: if a host has several addresses and an allowed one answered,
    // that answer is used.
    if (!answer.ok() && refused) {
      return absl::FailedPreconditionError(absl::StrCat(
          "container credentials at ", settings_.url, " (", settings_.from,
          "): its host now leads to an address that is neither loopback nor a "
          "container credentials address; not fetched"));
    }
    if (!answer.ok()) {
      return absl::UnavailableError(absl::StrCat(
          "container credentials at ", settings_.url, " (", settings_.from,
          "): ", answer.status().message()));
    }
    if (answer->status != 200) {
      return absl::FailedPreconditionError(absl::StrCat(
          "container credentials at ", settings_.url, " (", settings_.from,
          "): HTTP ", answer->status, ": ", AnswerExcerpt(answer->body)));
    }
    nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr,
                                               /*allow_exceptions=*/false);
    // Unlike instance metadata, a container endpoint may leave out the expiration.
    absl::StatusOr<Credentials> creds = CredentialsFromJSON(
        doc, absl::StrCat("container credentials (", settings_.from, ")"),
        "Token", /*expiration_required=*/false, clock_());
    if (!creds.ok()) return creds.status();
    creds->source = Describe();
    return creds;
  }

  std::string Describe() const override {
    return absl::StrCat("container credentials (", settings_.from, ")");
  }

 private:
  const ContainerSettings settings_;
  const std::function<absl::Time()> clock_;
  FetchOptions fetch_;
};

}  // namespace

// https passes with any host and without a lookup. For http, every address the name resolves to
// must be allowed, so one outside address among loopback ones is enough to refuse; a failed lookup
// refuses too.
absl::Status CheckContainerURL(const std::string& url) {
  absl::StatusOr<ParsedURL> parsed = ParseHTTPURL(url);
  if (!parsed.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI: ", parsed.status().message()));
  }
  if (parsed->scheme == "https") return absl::OkStatus();
  std::string host = parsed->host;
  // getaddrinfo wants an IPv6 address without its URL brackets: "[fd00:ec2::23]", 14 characters,
  // becomes the 12 between them.
  if (absl::StartsWith(host, "[") && absl::EndsWith(host, "]")) {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool allowed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 &&
                 found != nullptr;
  // allowed is part of the condition, so the walk stops at the first refused address and a later
  // good one cannot turn the result back.
  for (addrinfo* it = found; allowed && it != nullptr; it = it->ai_next) {
    allowed = AllowedAddress(it->ai_addr);
  }
  if (found != nullptr) ::freeaddrinfo(found);
  if (!allowed) {
    return absl::FailedPreconditionError(absl::StrCat(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI ", url,
        ": an http URL must point at a loopback address, 169.254.170.2, "
        "169.254.170.23 or fd00:ec2::23 (use https for any other host)"));
  }
  return absl::OkStatus();
}

// The clock must be callable: there is no default here, and Fetch calls it when it reads the
// credentials.
std::unique_ptr<CredentialProvider> NewIMDSProvider(
    IMDSSettings settings, std::function<absl::Time()> clock) {
  return std::make_unique<IMDSProvider>(std::move(settings), std::move(clock));
}

std::unique_ptr<CredentialProvider> NewContainerProvider(
    ContainerSettings settings, std::function<absl::Time()> clock) {
  return std::make_unique<ContainerProvider>(std::move(settings),
                                             std::move(clock));
}

}  // namespace tavrin::aws
