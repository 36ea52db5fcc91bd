// libcurl-backed requests. Each call owns its own easy handle, so calls share no
// state beyond the one-time global initialisation and can run on any number of
// threads. Signals are off (CURLOPT_NOSIGNAL) because the daemon is
// multi-threaded and curl's alarm-based DNS timeouts are not thread-safe.
#include "src/util/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "src/util/platform.h"

namespace tavrin {
namespace {

absl::Status InitCurlOnce() {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (init_result != CURLE_OK) {
    return absl::InternalError(absl::StrCat("curl_global_init failed: ",
                                            curl_easy_strerror(init_result)));
  }
  return absl::OkStatus();
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct URLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Transfer {
  HTTPResponse response;
  size_t max_bytes = 0;
  bool too_large = false;
  CancelToken* cancel = nullptr;
  // Why the connection's socket could not be made (errno), or 0.
  int socket_error = 0;
  // The request's allow_address, if it has one.
  const std::function<bool(const sockaddr*)>* allow_address = nullptr;
};

// Makes the connection's socket close-on-exec, or none when the request's
// allow_address refuses the address it is for, and keeps why it could not
// be made: curl reports every failure to connect alike ("Couldn't connect
// to server"), a shortage of descriptors included.
curl_socket_t OnOpenSocket(void* user, curlsocktype /*purpose*/,
                           curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->allow_address != nullptr && !(*transfer->allow_address)(&address->addr)) {
    return CURL_SOCKET_BAD;
  }
  const int fd = MakeCloexecSocket(address->family, address->socktype);
  if (fd < 0) {
    transfer->socket_error = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// True when this process has no descriptor to spare right now.
bool OutOfDescriptors() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IsDescriptorShortage(errno);
  ::close(fd);
  return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (transfer->response.body.size() + n > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  absl::string_view line(data, n);
  // A new status line starts a new answer (after "100 Continue", say): only
  // the final answer's headers are kept.
  if (absl::StartsWith(line, "HTTP/")) {
    transfer->response.headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == absl::string_view::npos) return n;
  std::string name =
      absl::AsciiStrToLower(absl::StripAsciiWhitespace(line.substr(0, colon)));
  std::string value(absl::StripAsciiWhitespace(line.substr(colon + 1)));
  transfer->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->IsCancelled() ? 1 : 0;
}

bool HasLineBreakOrNul(absl::string_view text) {
  return text.find_first_of(absl::string_view("\r\n\0", 3)) !=
         absl::string_view::npos;
}

bool IsIPv4(absl::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == absl::string_view::npos;
}

// Reads one part of a parsed URL; absent parts come back empty.
std::string URLPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return "";
  }
  std::string result(value);
  curl_free(value);
  return result;
}

}  // namespace

bool ReachedDirectly(absl::string_view host) {
  if (absl::EqualsIgnoreCase(host, "localhost") || host == "[::1]") return true;
  if (IsIPv4(host)) return absl::StartsWith(host, "127.") || absl::StartsWith(host, "169.254.");
  const std::string lower = absl::AsciiStrToLower(host);
  return absl::StartsWith(lower, "[fe8") || absl::StartsWith(lower, "[fe9") ||
         absl::StartsWith(lower, "[fea") || absl::StartsWith(lower, "[feb") ||
         absl::StartsWith(lower, "[fd00:ec2:");
}

std::optional<std::string> HTTPResponse::Header(absl::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string ParsedURL::HostHeader() const {
  int default_port = scheme == "https" ? 443 : 80;
  if (port.has_value() && *port != default_port) {
    return absl::StrCat(host, ":", *port);
  }
  return host;
}

absl::StatusOr<ParsedURL> ParseHTTPURL(absl::string_view url) {
  std::string text(url);
  auto invalid = [&](absl::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid URL \"", text, "\": ", why));
  };
  if (HasLineBreakOrNul(text) || text.find(' ') != std::string::npos) {
    return invalid("contains a space or line break");
  }
  // curl would read "http:///x" as host "x"; refuse it instead of guessing.
  size_t authority = text.find("://");
  if (authority == std::string::npos || authority + 3 >= text.size() ||
      text[authority + 3] == '/') {
    return invalid("no host");
  }
  std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  if (handle == nullptr) return absl::InternalError("curl_url failed");
  // Without CURLU_GUESS_SCHEME a URL lacking "scheme://" is refused.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return invalid(curl_url_strerror(rc));

  ParsedURL parsed;
  parsed.scheme =
      absl::AsciiStrToLower(URLPart(handle.get(), CURLUPART_SCHEME));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return invalid("the scheme must be http or https");
  }
  parsed.host = URLPart(handle.get(), CURLUPART_HOST);
  if (parsed.host.empty()) return invalid("no host");
  if (!URLPart(handle.get(), CURLUPART_USER).empty() ||
      !URLPart(handle.get(), CURLUPART_PASSWORD).empty()) {
    return invalid("user information is not allowed in the URL");
  }
  if (!URLPart(handle.get(), CURLUPART_FRAGMENT).empty()) {
    return invalid("a fragment is not allowed");
  }
  std::string port = URLPart(handle.get(), CURLUPART_PORT);
  if (!port.empty()) {
    int value = 0;
    if (!absl::SimpleAtoi(port, &value) || value <= 0 || value > 65535) {
      return invalid("bad port");
    }
    parsed.port = value;
  }
  parsed.path = URLPart(handle.get(), CURLUPART_PATH);
  if (parsed.path.empty()) parsed.path.push_back('/');
  parsed.query = URLPart(handle.get(), CURLUPART_QUERY);
  return parsed;
}

absl::StatusOr<HTTPResponse> HTTPPost(absl::string_view url,
                                      const HTTPHeaders& headers,
                                      absl::string_view body,
                                      const HTTPOptions& options) {
  return HTTPRequest("POST", url, headers, body, options);
}

absl::StatusOr<HTTPResponse> HTTPGet(absl::string_view url,
                                     const HTTPHeaders& headers,
                                     const HTTPOptions& options) {
  return HTTPRequest("GET", url, headers, "", options);
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines as curl takes them. INVALID_ARGUMENT for a
// header that could smuggle another line into the request.
absl::StatusOr<HeaderList> BuildHeaderList(const HTTPHeaders& headers) {
  HeaderList list;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value) ||
        name.find(':') != std::string::npos) {
      // Deliberately not echoing the header: it may hold a secret.
      return absl::InvalidArgumentError(
          "HTTP header name or value contains a line break or colon");
    }
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? absl::StrCat(name, ";")
                                     : absl::StrCat(name, ": ", value);
    if (!append(line)) return absl::InternalError("curl_slist_append failed");
  }
  // Without this curl waits for "100 Continue" before sending larger bodies,
  // which many simple servers never send.
  if (!append("Expect:")) return absl::InternalError("curl_slist_append failed");
  return list;
}

// The verb and body: PUT goes out as a POST-style upload of the given bytes
// with the verb replaced, which keeps the body handling identical for both.
// GET, HEAD and DELETE send no body (HEAD reads none either).
void SetMethodAndBody(CURL* h, const std::string& verb, absl::string_view body) {
  if (verb == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (verb == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Never a null pointer: with one, curl would read the body from stdin.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  if (verb == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
}

// Limits, callbacks and the rest of the transfer's settings.
void SetTransferOptions(CURL* h, const ParsedURL& url, curl_slist* headers,
                        const HTTPOptions& options, Transfer& transfer,
                        char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as given ("/./" kept): it is what was signed, and in
  // S3 a key may hold such segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Proxy variables (http_proxy, ...) are honoured for real endpoints, but
  // this machine's own and its link-local services are always reached
  // directly: a proxy must never see their answers (credentials).
  if (ReachedDirectly(url.host) || options.allow_address) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (options.allow_address) transfer.allow_address = &options.allow_address;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tavrin/1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  if (options.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

// The error of a transfer that curl could not finish: the cancel's reason,
// RESOURCE_EXHAUSTED when this process ran out of descriptors (nothing was
// sent), or UNAVAILABLE saying what went wrong.
absl::Status TransferError(CURLcode rc, const std::string& verb,
                           const std::string& url, const char* error_buffer,
                           const Transfer& transfer, const HTTPOptions& options) {
  std::string detail =
      error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  if (rc == CURLE_ABORTED_BY_CALLBACK && options.cancel != nullptr) {
    absl::Status reason = options.cancel->Reason();
    return reason.ok() ? absl::CancelledError("HTTP request cancelled") : reason;
  }
  // Only failures before anything was sent are put down to a shortage
  // found afterwards.
  const bool unsent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                      rc == CURLE_OUT_OF_MEMORY || rc == CURLE_FAILED_INIT;
  if (IsDescriptorShortage(transfer.socket_error) || (unsent && OutOfDescriptors())) {
    return absl::ResourceExhaustedError(absl::StrCat(
        verb, " ", url, ": too many open files: ",
        std::strerror(transfer.socket_error != 0 ? transfer.socket_error : EMFILE),
        " (the daemon has used up the descriptors it may open; see ulimit -n)"));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return absl::UnavailableError(
        absl::StrCat(verb, " ", url, ": timed out (", detail, ")"));
  }
  if (transfer.too_large) {
    return absl::UnavailableError(absl::StrCat(verb, " ", url,
                                               ": answer larger than ",
                                               options.max_response_bytes, " bytes"));
  }
  return absl::UnavailableError(absl::StrCat(verb, " ", url, ": ", detail));
}

}  // namespace

absl::StatusOr<HTTPResponse> HTTPRequest(absl::string_view method,
                                         absl::string_view url,
                                         const HTTPHeaders& headers,
                                         absl::string_view body,
                                         const HTTPOptions& options) {
  if (method != "GET" && method != "PUT" && method != "POST" &&
      method != "DELETE" && method != "HEAD") {
    return absl::InvalidArgumentError(
        absl::StrCat("unsupported HTTP method \"", method, "\""));
  }
  const std::string verb(method);
  absl::Status init = InitCurlOnce();
  if (!init.ok()) return init;
  absl::StatusOr<ParsedURL> parsed = ParseHTTPURL(url);
  if (!parsed.ok()) return parsed.status();
  const std::string url_text(url);
  absl::StatusOr<HeaderList> header_list = BuildHeaderList(headers);
  if (!header_list.ok()) return header_list.status();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (easy == nullptr) return absl::InternalError("curl_easy_init failed");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.max_bytes = options.max_response_bytes;
  transfer.cancel = options.cancel;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  SetMethodAndBody(h, verb, body);
  SetTransferOptions(h, *parsed, header_list->get(), options, transfer,
                     error_buffer);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    return TransferError(rc, verb, url_text, error_buffer, transfer, options);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

std::string JoinURL(absl::string_view base, absl::string_view path) {
  return absl::StrCat(absl::StripSuffix(base, "/"), path);
}

}  // namespace tavrin
