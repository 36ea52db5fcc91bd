// A small HTTP client over libcurl for the AWS API calls: one blocking
// request (GET, HEAD, PUT, POST or DELETE) per call, with a connect timeout
// and a total timeout, safe to call from many threads at once. Request
// headers are never logged: they carry signatures and session tokens.
#ifndef TAVRIN_UTIL_HTTP_H_
#define TAVRIN_UTIL_HTTP_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/util/cancel.h"

namespace tavrin {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPOptions {
  // Time allowed to establish the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{5000};
  // Time allowed for the whole exchange, connecting included.
  std::chrono::milliseconds total_timeout{30000};
  // A larger answer is cut off and the call fails with UNAVAILABLE.
  size_t max_response_bytes = 16 << 20;
  // When cancelled mid-call the transfer stops and the call returns the
  // token's reason (CANCELLED by default). May be null.
  CancelToken* cancel = nullptr;
  // When set, the request goes straight to the host, never through a
  // proxy, and only to an address this accepts: it is asked about each
  // address as the connection to it is made, so the address it approves is
  // the one connected to (a second name lookup cannot swap it). A refused
  // address fails the call with UNAVAILABLE.
  std::function<bool(const sockaddr* address)> allow_address;
};

struct HTTPResponse {
  int status = 0;
  std::string body;
  // Headers of the final answer, names lower-cased, in arrival order.
  HTTPHeaders headers;

  // The first header named `name` (case-insensitive), if any.
  std::optional<std::string> Header(absl::string_view name) const;
};

// Sends one `method` request ("GET", "HEAD", "PUT", "POST" or "DELETE") to
// `url` (http or https only) with `headers` added and `body` as its payload
// (GET, HEAD and DELETE send none; a HEAD answer has no body). Any
// HTTP status counts as an answer and is returned as it is. Returns
// INVALID_ARGUMENT for a malformed or non-HTTP URL, another method, or a
// header with a line break; RESOURCE_EXHAUSTED saying "too many open files"
// when this process has no descriptor left for the connection;
// UNAVAILABLE with curl's message when the request cannot be sent or no
// whole answer comes back (the message says "timed out" when a timeout
// struck); the token's reason when `options.cancel` is cancelled; INTERNAL
// when curl cannot be set up.
absl::StatusOr<HTTPResponse> HTTPRequest(absl::string_view method,
                                         absl::string_view url,
                                         const HTTPHeaders& headers,
                                         absl::string_view body,
                                         const HTTPOptions& options = {});

// HTTPRequest("POST", ...).
absl::StatusOr<HTTPResponse> HTTPPost(absl::string_view url,
                                      const HTTPHeaders& headers,
                                      absl::string_view body,
                                      const HTTPOptions& options = {});

// HTTPRequest("GET", url, headers, "", options).
absl::StatusOr<HTTPResponse> HTTPGet(absl::string_view url,
                                     const HTTPHeaders& headers,
                                     const HTTPOptions& options = {});

struct ParsedURL {
  std::string scheme;       // "http" or "https", lower case
  std::string host;         // as written, IPv6 addresses in brackets
  std::optional<int> port;  // only when written in the URL
  std::string path;         // "/" when the URL has none; never percent-decoded
  std::string query;        // without the "?"; empty when there is none

  // The value of a Host header for this URL: host, plus ":port" when a port
  // other than the scheme's default is written.
  std::string HostHeader() const;
};

// True for a host the proxy variables never apply to: loopback names and
// addresses, link-local addresses (169.254.0.0/16, fe80::/10, where the
// instance metadata and container credential services answer) and the
// EC2 IPv6 service addresses (fd00:ec2::/32). As written in a URL: IPv6
// addresses in brackets.
bool ReachedDirectly(absl::string_view host);

// Splits an absolute http(s) URL into its parts. Returns INVALID_ARGUMENT for
// anything else (no scheme, another scheme, no host, user info, fragment).
absl::StatusOr<ParsedURL> ParseHTTPURL(absl::string_view url);

// `base` without its trailing slash, if any, followed by `path` (which
// starts with one): "http://169.254.169.254/" + "/latest" is
// "http://169.254.169.254/latest".
std::string JoinURL(absl::string_view base, absl::string_view path);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_HTTP_H_
