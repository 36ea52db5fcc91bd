// The shared request layer beyond what the EC2 client's tests cover (its
// whole retry and outcome rules are exercised there through EC2Client): where
// requests go, S3's signing rules, errors inside a 200 answer, messages that
// name the service, cancellation, and the pause throttling puts every client
// sharing a pacer in.
#include "src/aws/api/caller.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/aws/api/query_protocol.h"
#include "src/aws/api/test_clients.h"
#include "src/aws/sigv4.h"
#include "src/testing/http_test_server.h"

namespace tavrin::aws {
namespace {

using std::chrono::milliseconds;
using tavrin::testing::HTTPTestServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::StubAnswer;
using ::testing::HasSubstr;

AWSClientOptions Options(const std::string& endpoint) {
  AWSClientOptions options = TestClientOptions(endpoint, "eu-west-1");
  options.clock = [] { return absl::FromUnixSeconds(1714564800); };
  return options;
}

// The code of a bare <Error> document, as S3 sends them.
AWSErrorDetails ParseBareError(const HTTPResponse& answer) {
  AWSErrorDetails details;
  size_t start = answer.body.find("<Code>");
  size_t end = answer.body.find("</Code>");
  if (start != std::string::npos && end != std::string::npos) {
    details.code = answer.body.substr(start + 6, end - start - 6);
  }
  return details;
}

AWSService XMLService(bool s3) {
  AWSService service;
  service.signing_name = s3 ? "s3" : "iam";
  service.display = s3 ? "S3" : "IAM";
  service.label_prefix = s3 ? "S3 " : "IAM ";
  service.s3_signing = s3;
  service.parse_error = s3 ? ParseBareError : ParseQueryAnswerError;
  return service;
}

std::unique_ptr<AWSCaller> Caller(const std::string& endpoint, bool s3) {
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller =
      AWSCaller::Create(Options(endpoint), XMLService(s3));
  EXPECT_TRUE(caller.ok()) << caller.status();
  return caller.ok() ? *std::move(caller) : nullptr;
}

TEST(AWSCallerTest, URLsJoinEndpointAndRequest) {
  struct Case {
    std::string endpoint;
    std::string host_prefix, path, query;
    std::string want;
  } cases[] = {
      // Nothing added: the endpoint exactly as configured.
      {"https://ec2.us-west-2.amazonaws.com", "", "", "",
       "https://ec2.us-west-2.amazonaws.com"},
      {"http://127.0.0.1:4566/", "", "/b/k%20x", "",
       "http://127.0.0.1:4566/b/k%20x"},
      {"http://127.0.0.1:4566/base/", "", "/b/k", "uploads",
       "http://127.0.0.1:4566/base/b/k?uploads"},
      {"http://127.0.0.1:4566/?x=1", "", "/b", "list-type=2",
       "http://127.0.0.1:4566/b?x=1&list-type=2"},
      {"https://s3.eu-west-1.amazonaws.com", "bucket.", "/k", "",
       "https://bucket.s3.eu-west-1.amazonaws.com/k"},
      {"https://s3.eu-west-1.amazonaws.com:443", "bucket.", "/", "",
       "https://bucket.s3.eu-west-1.amazonaws.com/"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AWSCaller> caller = Caller(c.endpoint, true);
    ASSERT_NE(caller, nullptr);
    AWSRequest request;
    request.host_prefix = c.host_prefix;
    request.path = c.path;
    request.query = c.query;
    EXPECT_EQ(caller->URLFor(request), c.want) << c.endpoint;
  }
}

TEST(AWSCallerTest, CreateNamesTheServiceInItsErrors) {
  AWSClientOptions options = Options("not a url");
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller =
      AWSCaller::Create(options, XMLService(true));
  EXPECT_EQ(caller.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(caller.status().message()), HasSubstr("S3 endpoint"));
  options = Options("http://127.0.0.1:1/");
  options.credentials = {};
  caller = AWSCaller::Create(options, XMLService(false));
  EXPECT_THAT(std::string(caller.status().message()),
              HasSubstr("IAM client needs an access key id"));
}

// S3 signs the payload hash it sends in x-amz-content-sha256 and takes the
// path as sent: "a b" encoded once as "a%20b", "./" kept, never normalised.
TEST(AWSCallerTest, S3SigningHashesThePayloadAndKeepsThePath) {
  HTTPTestServer server;
  server.Enqueue(StubAnswer::Xml(200, ""));
  std::unique_ptr<AWSCaller> caller = Caller(server.url(), true);
  AWSRequest request;
  request.action = "PutObject";
  request.method = "PUT";
  request.path = "/bucket/jobs/a%20b/./c";
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = "payload bytes";
  ASSERT_TRUE(caller->Call(request).ok());
  RecordedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/bucket/jobs/a%20b/./c");
  EXPECT_EQ(sent.Header("x-amz-content-sha256"), SHA256Hex("payload bytes"));

  SigV4Request check;
  check.method = "PUT";
  check.path = sent.target;
  check.path_as_sent = true;
  check.payload = sent.body;
  for (const char* name :
       {"content-type", "host", "x-amz-content-sha256", "x-amz-date"}) {
    check.headers.emplace_back(name, sent.Header(name));
  }
  absl::StatusOr<SigV4Signature> want = SignV4(
      check,
      {kTestKeyID, kTestSecret, "eu-west-1", "s3", sent.Header("x-amz-date")});
  ASSERT_TRUE(want.ok()) << want.status();
  EXPECT_EQ(sent.Header("authorization"), want->authorization);
  EXPECT_THAT(want->canonical_request, HasSubstr("\n/bucket/jobs/a%20b/./c\n"));
}

TEST(AWSCallerTest, ErrorInsideA200IsAServerError) {
  HTTPTestServer server;
  const std::string internal =
      "<Error><Code>InternalError</Code><Message>We encountered an internal "
      "error.</Message><RequestId>r1</RequestId></Error>";
  std::unique_ptr<AWSCaller> caller = Caller(server.url(), true);
  AWSRequest request;
  request.action = "CompleteMultipartUpload";
  request.error_may_come_in_200 = true;

  // Retried like a 500; the next answer is the real one.
  server.Enqueue(StubAnswer::Xml(200, internal));
  server.Enqueue(StubAnswer::Xml(200, "<CompleteMultipartUploadResult/>"));
  absl::StatusOr<HTTPResponse> answer = caller->Call(request);
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->body, "<CompleteMultipartUploadResult/>");

  // Without the flag a 200 is a 200 whatever it holds.
  request.error_may_come_in_200 = false;
  server.Enqueue(StubAnswer::Xml(200, internal));
  EXPECT_TRUE(caller->Call(request).ok());

  // Every attempt failing so: UNAVAILABLE, named, and maybe carried out.
  request.error_may_come_in_200 = true;
  for (int i = 0; i < 3; ++i) server.Enqueue(StubAnswer::Xml(200, internal));
  absl::Status status = caller->Call(request).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(MayHaveTakenEffect(status));
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("S3 CompleteMultipartUpload: InternalError"));
  EXPECT_THAT(std::string(status.message()), HasSubstr("gave up after 3"));
}

TEST(AWSCallerTest, CancelledRequestIsNotSent) {
  HTTPTestServer server;
  std::unique_ptr<AWSCaller> caller = Caller(server.url(), false);
  CancelToken cancel;
  cancel.Cancel(absl::CancelledError("job cancelled"));
  AWSRequest request;
  request.action = "GetRole";
  request.cancel = &cancel;
  absl::Status status = caller->Call(request).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(status.message(), "job cancelled");
  EXPECT_TRUE(server.requests().empty());
}

// EC2 throttles an account's requests together: once one client is told
// to slow down, every client sharing the pacer waits before its next
// request, and the pause grows only when throttling goes on after it.
TEST(AWSCallerTest, AThrottledRequestHoldsBackEveryClientSharingThePacer) {
  HTTPTestServer server;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now());
  RequestPacerOptions pacing;
  pacing.base = milliseconds(200);
  pacing.cap = milliseconds(1000);
  pacing.now = [now] { return *now; };
  pacing.random01 = [] { return 1.0; };  // the whole pause, no jitter
  auto pacer = std::make_shared<RequestPacer>(pacing);
  std::vector<milliseconds> slept;
  auto caller_with_pacer = [&] {
    AWSClientOptions options = Options(server.url());
    options.pacer = pacer;
    options.sleep = [&slept, now](milliseconds d) {
      slept.push_back(d);
      *now += d;
    };
    return *AWSCaller::Create(options, XMLService(false));
  };
  std::unique_ptr<AWSCaller> first = caller_with_pacer();
  std::unique_ptr<AWSCaller> second = caller_with_pacer();
  const std::string throttled =
      "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded"
      "</Message></Error></ErrorResponse>";
  AWSRequest request;
  request.action = "GetRole";

  // The first client is throttled once, then answered.
  server.Enqueue(StubAnswer::Xml(400, throttled));
  server.Enqueue(StubAnswer::Xml(200, "<GetRoleResponse/>"));
  ASSERT_TRUE(first->Call(request).ok());
  // Its own retry waited out the pause the throttling began.
  EXPECT_EQ(pacer->Delay(), std::chrono::steady_clock::duration::zero());
  slept.clear();

  // Throttled again: the second client, which was never turned away, waits
  // the pause before it asks at all.
  EXPECT_EQ(pacer->Throttled(), std::optional<RequestPacer::Clock::duration>(milliseconds(200)));
  // Answers to requests that went out together do not grow it.
  EXPECT_EQ(pacer->Throttled(), std::nullopt);
  server.Enqueue(StubAnswer::Xml(200, "<GetRoleResponse/>"));
  ASSERT_TRUE(second->Call(request).ok());
  EXPECT_EQ(slept, std::vector<milliseconds>{milliseconds(200)});

  // Throttling that goes on after a pause doubles it, up to the cap; an
  // answer (as the second client's was) starts it over.
  EXPECT_EQ(*pacer->Throttled(), milliseconds(200));
  *now += milliseconds(200);
  EXPECT_EQ(*pacer->Throttled(), milliseconds(400));
  *now += milliseconds(400);
  EXPECT_EQ(*pacer->Throttled(), milliseconds(800));
  *now += milliseconds(800);
  EXPECT_EQ(*pacer->Throttled(), milliseconds(1000));
  *now += milliseconds(1000);
  pacer->Answered();
  EXPECT_EQ(*pacer->Throttled(), milliseconds(200));
}

}  // namespace
}  // namespace tavrin::aws
