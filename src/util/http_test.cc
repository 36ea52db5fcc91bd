// HTTPPost against the scripted loopback server: answers, network failures,
// timeouts, cancellation and concurrent use.
#include "src/util/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/harness.h"
#include "src/testing/http_test_server.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::HTTPTestServer;
using testing::StubAnswer;

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free port, getsockname reads back which one, and
  // closing the socket leaves it with no listener. Nothing reserves the port afterwards, so it
  // stays closed just as long as no other process takes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the room available and overwrites it with the length used, so it
  // must be set before the call.
  socklen_t size = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  // sin_port is in network byte order. On a little-endian machine port 8080 (0x1F90) would read as
  // 36895 (0x901F) without ntohs.
  return ntohs(addr.sin_port);
}

TEST(HTTPPostTest, SendsHeadersAndBodyAndReturnsAnyStatus) {
  HTTPTestServer server;
  StubAnswer answer = StubAnswer::Xml(503, "<busy/>");
  answer.headers.emplace_back("X-Amzn-RequestId", "req-1");
  // The answer is queued before the call because HTTPPost blocks this thread until it arrives.
  server.Enqueue(answer);
  std::string body(5000,
                   'x');  // large enough that curl would ask for 100-continue
  absl::StatusOr<HTTPResponse> response = HTTPPost(
      server.url(),
      {{"Content-Type", "text/plain"}, {"X-Test", "yes"}, {"X-Empty", ""}},
      body);
  // An ok status means that an answer came back, not that the server was content: the 503 is found
  // in response->status.
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "<busy/>");
  EXPECT_EQ(response->Header("x-amzn-requestid"), "req-1");
  EXPECT_EQ(response->Header("X-AMZN-REQUESTID"), "req-1");
  EXPECT_EQ(response->Header("missing"), std::nullopt);

  std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("content-type"), "text/plain");
  EXPECT_EQ(requests[0].Header("x-test"), "yes");
  EXPECT_EQ(requests[0].Header("expect"), "");
  // libcurl drops a header handed to it as "Name:" with nothing after the colon. Walking the
  // recorded list proves that X-Empty really arrived with an empty value: if it were missing,
  // has_empty would stay false.
  bool has_empty = false;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "x-empty") has_empty = value.empty();
  }
  EXPECT_TRUE(has_empty);
}

TEST(HTTPRequestTest, GetAndPutSendTheirVerbAndBody) {
  HTTPTestServer server;
  server.Enqueue(StubAnswer::Xml(200, "token"));
  server.Enqueue(StubAnswer::Xml(404, "none"));
  // server.url() ends in a slash, so the path is appended without one: "latest/api/token" arrives
  // as "/latest/api/token". The two answers are handed out in the order queued, 200 to the PUT and
  // 404 to the GET.
  absl::StatusOr<HTTPResponse> put =
      HTTPRequest("PUT", server.url() + "latest/api/token",
                  {{"X-Ttl", "21600"}}, "");
  ASSERT_TRUE(put.ok()) << put.status();
  EXPECT_EQ(put->body, "token");
  absl::StatusOr<HTTPResponse> get =
      HTTPGet(server.url() + "a/b?x=1&y=2", {{"X-Token", "t"}});
  ASSERT_TRUE(get.ok()) << get.status();
  EXPECT_EQ(get->status, 404);

  std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  EXPECT_EQ(requests[0].Header("x-ttl"), "21600");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/a/b?x=1&y=2");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].Header("x-token"), "t");

  // An unsupported method is turned down before anything is sent, so the server's count stays at
  // the two earlier requests.
  EXPECT_EQ(HTTPRequest("PATCH", server.url(), {}, "").status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HTTPRequestTest, HeadAndDeleteSendNoBodyAndKeepThePath) {
  HTTPTestServer server;
  // The stub is given a body on purpose: the HEAD call must still return an empty one while
  // keeping status and headers such as ETag.
  StubAnswer head = StubAnswer::Xml(200, "ignored");
  head.headers.emplace_back("ETag", "\"abc\"");
  server.Enqueue(head);
  server.Enqueue(StubAnswer::Xml(204, ""));
  absl::StatusOr<HTTPResponse> answer =
      HTTPRequest("HEAD", server.url() + "b/k", {}, "");
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->Header("etag"), "\"abc\"");
  // Dot segments are sent as given: they are part of what was signed.
  answer = HTTPRequest("DELETE", server.url() + "b/./x/../k", {}, "");
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status, 204);

  std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "DELETE");
  // By default libcurl would collapse this path to "/b/k", and a signature computed over the
  // longer form would no longer match.
  EXPECT_EQ(requests[1].target, "/b/./x/../k");
  EXPECT_EQ(requests[1].body, "");
}

TEST(HTTPPostTest, NetworkFailuresAreUnavailable) {
  HTTPTestServer server;
  // Two different failures must map to the same code: here the connection is made but ends without
  // an answer, and below nothing listens on the port at all.
  server.Enqueue(StubAnswer::Close());
  absl::StatusOr<HTTPResponse> dropped = HTTPPost(server.url(), {}, "a=b");
  EXPECT_EQ(dropped.status().code(), absl::StatusCode::kUnavailable);

  absl::StatusOr<HTTPResponse> refused =
      HTTPPost(absl::StrCat("http://127.0.0.1:", ClosedPort(), "/"), {}, "");
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(refused.status().message(), HasSubstr("127.0.0.1"));
}

// With no descriptor left the connection cannot even be made; that is said
// as such, not as the server refusing it.
TEST(HTTPPostTest, NoDescriptorLeftIsTooManyOpenFilesNotANetworkError) {
  HTTPTestServer server;
  // Declared outside the block so that the result outlives the descriptor limit. A default
  // StatusOr holds an UNKNOWN error, so the check below cannot pass unless the call assigned its
  // own status.
  absl::StatusOr<HTTPResponse> starved;
  {
    // The limit lasts until the closing brace. The server is created before it, since its
    // listening socket needs a descriptor too, and the checks and the second call run after it.
    testing::ScopedDescriptorLimit none_left(64, /*fill=*/true);
    starved = HTTPPost(server.url(), {}, "a=b");
  }
  EXPECT_EQ(starved.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(starved.status().message(), HasSubstr("too many open files"));
  EXPECT_THAT(starved.status().message(), Not(HasSubstr("connect")));
  EXPECT_TRUE(server.requests().empty());
  // With descriptors back, the same call goes through.
  server.Enqueue(StubAnswer::Xml(200, "<ok/>"));
  EXPECT_TRUE(HTTPPost(server.url(), {}, "a=b").ok());
}

TEST(HTTPPostTest, LoopbackBypassesProxyVariables) {
  HTTPTestServer server;
  server.Enqueue(StubAnswer::Xml(200, "direct"));
  // The proxy address has no listener, so a request sent through it would fail. Getting "direct"
  // back therefore proves that the proxy was bypassed.
  std::string proxy = absl::StrCat("http://127.0.0.1:", ClosedPort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  absl::StatusOr<HTTPResponse> response = HTTPPost(server.url(), {}, "");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The variables belong to the whole process and ASSERT_TRUE leaves the test at once, so they are
  // unset before this check. Otherwise a failure here would leak the dead proxy into later tests.
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->body, "direct");
}

// A host whose answers are credentials (the instance metadata and container
// credential services) is never reached through a proxy.
TEST(HTTPRequestTest, LinkLocalAndContainerAddressesAreReachedDirectly) {
  struct Case {
    const char* host;
    bool direct;
  } cases[] = {
      {"localhost", true},          {"127.0.0.1", true},          {"[::1]", true},
      {"169.254.169.254", true},    {"169.254.170.2", true},      {"169.254.170.23", true},
      {"[fd00:ec2::23]", true},     {"[fd00:ec2::254]", true},    {"[FE80::1]", true},
      {"ec2.us-west-2.amazonaws.com", false}, {"169.254.example.com", false},
      {"10.0.0.1", false},          {"[fd00:abc::1]", false},     {"[2001:db8::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReachedDirectly(c.host), c.direct) << c.host;
}

// allow_address is asked about the very address each connection is made
// to, and an address it refuses is never connected to.
TEST(HTTPRequestTest, AllowAddressJudgesTheAddressConnectedTo) {
  HTTPTestServer server;
  // One answer is enough for both calls: the refused one never reaches the server, so this is
  // still queued for the second.
  server.Enqueue(StubAnswer::Xml(200, "allowed"));
  std::vector<std::string> asked;
  bool allow = false;
  HTTPOptions options;
  // The lambda holds asked and allow by reference, so flipping allow later changes the verdict
  // without rebuilding options. The cast to sockaddr_in holds because the server's address is
  // IPv4; an IPv6 address would be misread.
  options.allow_address = [&](const sockaddr* address) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    asked.push_back(absl::StrCat(text, ":", ntohs(v4->sin_port)));
    return allow;
  };
  absl::StatusOr<HTTPResponse> refused = HTTPGet(server.url(), {}, options);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(server.requests().empty());
  // This must stop the test when it fails, as front() on an empty vector is undefined.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), absl::StrCat("127.0.0.1:", server.port()));

  allow = true;
  absl::StatusOr<HTTPResponse> allowed = HTTPGet(server.url(), {}, options);
  ASSERT_TRUE(allowed.ok()) << allowed.status();
  EXPECT_EQ(allowed->body, "allowed");
}

TEST(HTTPPostTest, TimeoutIsUnavailableAndSaysSo) {
  HTTPTestServer server;
  // The server stalls for 20 s against a 300 ms limit. A client that ignored the limit would
  // overrun the 10 s bound below, which still leaves ample slack for a slow machine.
  server.Enqueue(StubAnswer::Hang(milliseconds(20000)));
  HTTPOptions options;
  options.total_timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  absl::StatusOr<HTTPResponse> response =
      HTTPPost(server.url(), {}, "", options);
  EXPECT_EQ(response.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(response.status().message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HTTPPostTest, OversizedAnswerIsRefused) {
  HTTPTestServer server;
  server.Enqueue(StubAnswer::Xml(200, std::string(100000, 'a')));
  HTTPOptions options;
  // The answer is 100 times the limit. The call must fail as a whole rather than return the first
  // 1000 bytes as if they were complete.
  options.max_response_bytes = 1000;
  absl::StatusOr<HTTPResponse> response =
      HTTPPost(server.url(), {}, "", options);
  EXPECT_EQ(response.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(response.status().message(), HasSubstr("larger than"));
}

TEST(HTTPPostTest, CancelStopsAHangingCall) {
  HTTPTestServer server;
  server.Enqueue(StubAnswer::Hang(milliseconds(20000)));
  // options keeps a bare pointer to the token and the thread uses it by reference, so it has to
  // outlive both the call and the join.
  CancelToken cancel;
  HTTPOptions options;
  options.cancel = &cancel;
  // HTTPPost blocks this thread, so the cancel has to come from another one. The 20 s stall and
  // the default 30 s total timeout both exceed the 10 s bound, which leaves the cancel at 200 ms
  // as the way to finish in time.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel.Cancel(absl::CancelledError("daemon shutting down"));
  });
  auto start = std::chrono::steady_clock::now();
  absl::StatusOr<HTTPResponse> response =
      HTTPPost(server.url(), {}, "", options);
  // Joined before any check, because destroying a thread that is still joinable terminates the
  // process.
  canceller.join();
  // Compares code and message together: the token's reason must come through unchanged.
  EXPECT_EQ(response.status(), absl::CancelledError("daemon shutting down"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HTTPPostTest, RejectsBadInput) {
  // In order: empty, no scheme, a scheme other than http(s), no host, user info, a fragment, and a
  // raw space in the path.
  for (const char* url : {"", "127.0.0.1:80/", "ftp://127.0.0.1/", "http:///x",
                          "http://user:pw@127.0.0.1/", "http://127.0.0.1/#frag",
                          "http://127.0.0.1/a b"}) {
    EXPECT_EQ(HTTPPost(url, {}, "").status().code(),
              absl::StatusCode::kInvalidArgument)
        << url;
  }
  HTTPTestServer server;
  // A line break in a value would let it start a header of its own, and an empty name or a colon
  // in the name would not form a valid header. The URL is good here, so the header alone causes
  // the rejection, and the error must not repeat the value, which may be secret.
  for (const HTTPHeaders& headers :
       {HTTPHeaders{{"X-Bad", "a\r\nInjected: 1"}}, HTTPHeaders{{"", "v"}},
        HTTPHeaders{{"X:Y", "v"}}}) {
    absl::StatusOr<HTTPResponse> response = HTTPPost(server.url(), headers, "");
    EXPECT_EQ(response.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(response.status().message(),
                ::testing::Not(HasSubstr("Injected")));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPPostTest, ConcurrentCalls) {
  HTTPTestServer server;
  // Queued answers could go to whichever thread came first. Echoing the body ties each answer to
  // its request, so a mix-up between concurrent calls shows.
  server.SetHandler([](const testing::RecordedRequest& request) {
    return StubAnswer::Xml(200, "echo:" + request.body);
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference. Thread 3 in round 2 sends "3-2" and must get back "echo:3-2".
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = absl::StrCat(t, "-", i);
        absl::StatusOr<HTTPResponse> response =
            HTTPPost(server.url(), {}, body);
        if (response.ok() && response->body == "echo:" + body) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads times 5 calls. The count is read after the joins, so no increment is still pending.
  EXPECT_EQ(good, 40);
}

TEST(ParseHTTPURLTest, Parts) {
  // A written port survives in the Host header unless it is the scheme's default: 443 with https
  // and 80 with http disappear, while 5000 and 8080 stay. A URL without a path yields "/".
  struct Case {
    const char* url;
    const char* host_header;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://ec2.us-west-2.amazonaws.com", "ec2.us-west-2.amazonaws.com",
       "/", ""},
      {"HTTPS://ec2.us-west-2.amazonaws.com:443/",
       "ec2.us-west-2.amazonaws.com", "/", ""},
      {"http://127.0.0.1:5000/base/path?x=1", "127.0.0.1:5000", "/base/path",
       "x=1"},
      {"http://[::1]:8080/", "[::1]:8080", "/", ""},
      {"http://localhost:80", "localhost", "/", ""},
  };
  for (const Case& c : cases) {
    absl::StatusOr<ParsedURL> parsed = ParseHTTPURL(c.url);
    // Reading parsed-> needs a value to be present, so a failed parse ends the test here, naming
    // the URL.
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.status();
    EXPECT_EQ(parsed->HostHeader(), c.host_header) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
    EXPECT_EQ(parsed->query, c.query) << c.url;
  }
}

}  // namespace
}  // namespace tavrin
