// Scripted loopback HTTP server for tests. Deliberately minimal: requests
// must carry Content-Length (curl always sends it for POST bodies), and every
// answer closes its connection.
#include "src/testing/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "src/util/platform.h"

namespace tavrin::testing {
namespace {

bool SendAll(int fd, absl::string_view data) {
  while (!data.empty()) {
    ssize_t n = SendNoSignal(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request; false when the peer went away first.
bool ReadRequest(int fd, RecordedRequest& request) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> lines =
      absl::StrSplit(data.substr(0, header_end), "\r\n");
  std::vector<std::string> first = absl::StrSplit(lines[0], ' ');
  if (first.size() < 2) return false;
  request.method = first[0];
  request.target = first[1];
  size_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = absl::AsciiStrToLower(lines[i].substr(0, colon));
    std::string value(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
    if (name == "content-length") absl::SimpleAtoi(value, &length);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(absl::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

HTTPTestServer::HTTPTestServer() {
  listen_fd_ = MakeCloexecSocket(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t size = sizeof(addr);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) !=
          0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) !=
          0) {
    std::perror("HTTPTestServer");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  handler_ = [](const RecordedRequest&) { return StubAnswer::Xml(500, ""); };
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  ::close(listen_fd_);
}

std::string HTTPTestServer::url() const {
  return absl::StrCat("http://127.0.0.1:", port_, "/");
}

void HTTPTestServer::Enqueue(StubAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(answer));
}

void HTTPTestServer::SetHandler(
    std::function<StubAnswer(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HTTPTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

StubAnswer HTTPTestServer::NextAnswer(const RecordedRequest& request) {
  std::function<StubAnswer(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    if (!queue_.empty()) {
      StubAnswer answer = std::move(queue_.front());
      queue_.pop_front();
      return answer;
    }
    handler = handler_;
  }
  return handler(request);
}

void HTTPTestServer::AcceptLoop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    int fd = AcceptCloexec(listen_fd_);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HTTPTestServer::Serve(int fd) {
  RecordedRequest request;
  if (ReadRequest(fd, request)) {
    StubAnswer answer = NextAnswer(request);
    switch (answer.kind) {
      case StubAnswer::Kind::kRespond: {
        std::string head =
            absl::StrCat("HTTP/1.1 ", answer.status, " Stub\r\n");
        for (const auto& [name, value] : answer.headers) {
          absl::StrAppend(&head, name, ": ", value, "\r\n");
        }
        absl::StrAppend(&head, "Content-Length: ", answer.body.size(),
                        "\r\nConnection: close\r\n\r\n");
        SendAll(fd, head) && SendAll(fd, answer.body);
        break;
      }
      case StubAnswer::Kind::kHang: {
        // Wait out the hang, but stop early when the client gives up (the
        // socket turns readable at EOF) or the server shuts down.
        auto until = std::chrono::steady_clock::now() + answer.hang_for;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
          pollfd pfd{fd, POLLIN, 0};
          if (::poll(&pfd, 1, 20) > 0) break;
        }
        break;
      }
      case StubAnswer::Kind::kClose:
        break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tavrin::testing
