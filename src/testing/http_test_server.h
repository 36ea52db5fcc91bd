// A tiny scripted HTTP/1.1 server on 127.0.0.1 for tests of the HTTP and AWS
// clients: it records every request and answers each from a queue of scripted
// answers (or a handler), and can also hang or drop a connection to provoke
// timeouts and network errors. One thread per connection; test use only.
#ifndef TAVRIN_TESTING_HTTP_TEST_SERVER_H_
#define TAVRIN_TESTING_HTTP_TEST_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/string_view.h"
#include "src/util/http.h"

namespace tavrin::testing {

struct RecordedRequest {
  std::string method;
  std::string target;   // request target as sent, e.g. "/"
  HTTPHeaders headers;  // names lower-cased, in order
  std::string body;

  // The first header named `name` (lower case), or "".
  std::string Header(absl::string_view name) const;
};

struct StubAnswer {
  enum class Kind {
    kRespond,  // send status, headers and body
    kHang,     // read the request, then send nothing for `hang_for`
    kClose,    // read the request, then close without answering
  };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::string body;
  HTTPHeaders headers;
  std::chrono::milliseconds hang_for{10000};

  static StubAnswer Xml(int status, std::string body) {
    StubAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = {{"Content-Type", "text/xml;charset=UTF-8"}};
    return answer;
  }
  static StubAnswer Hang(std::chrono::milliseconds duration) {
    StubAnswer answer;
    answer.kind = Kind::kHang;
    answer.hang_for = duration;
    return answer;
  }
  static StubAnswer Close() {
    StubAnswer answer;
    answer.kind = Kind::kClose;
    return answer;
  }
};

class HTTPTestServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; aborts the test
  // binary if no socket can be had.
  HTTPTestServer();
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;

  // Answers are used in order, one per request. When the queue is empty the
  // handler answers (by default: 500 with an empty body).
  void Enqueue(StubAnswer answer);
  void SetHandler(std::function<StubAnswer(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  StubAnswer NextAnswer(const RecordedRequest& request);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::deque<StubAnswer> queue_;
  std::function<StubAnswer(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_HTTP_TEST_SERVER_H_
