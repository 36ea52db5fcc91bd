// The CloudWatch Logs client and the stream follower against a scripted
// loopback server: the JSON 1.1 request, the answer, and the follower's
// reading of forward tokens (the token sent coming back means "nothing
// more for now"; a stream not created yet is no output yet).
#include "src/aws/api/logs_client.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/test_clients.h"
#include "src/testing/http_test_server.h"

namespace tavrin::aws {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using tavrin::testing::HTTPTestServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::StubAnswer;
using ::testing::HasSubstr;

StubAnswer LogsAnswer(int status, const json& body) {
  StubAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  answer.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  return answer;
}

json Page(std::vector<std::string> lines, const std::string& forward) {
  json events = json::array();
  int64_t t = 1714564800000;
  for (const std::string& line : lines) {
    events.push_back(
        {{"timestamp", t}, {"message", line}, {"ingestionTime", t + 900}});
    ++t;
  }
  return {{"events", events},
          {"nextForwardToken", forward},
          {"nextBackwardToken", "b/1"}};
}

class LogsClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogsClient> Client() {
    return MakeTestClient<LogsClient>(
        TestClientOptions(server_.url(), "us-west-2", /*attempts=*/2));
  }
  json SentBody(size_t i) { return json::parse(server_.requests().at(i).body); }

  HTTPTestServer server_;
};

TEST_F(LogsClientTest, GetLogEventsSpeaksJSON11) {
  server_.Enqueue(LogsAnswer(200, Page({"hello", "wörld"}, "f/2")));
  GetLogEventsRequest request;
  request.log_group_name = "/aws/batch/job";
  request.log_stream_name = "tavrin-py312/default/t1";
  request.next_token = "f/1";
  request.limit = 100;
  absl::StatusOr<LogEventsPage> page = Client()->GetLogEvents(request);
  ASSERT_TRUE(page.ok()) << page.status();
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[1].message, "wörld");
  EXPECT_EQ(page->events[0].timestamp_ms, 1714564800000);
  EXPECT_EQ(page->next_forward_token, "f/2");
  RecordedRequest sent = server_.requests().at(0);
  EXPECT_EQ(sent.target, "/");
  EXPECT_EQ(sent.Header("x-amz-target"), "Logs_20140328.GetLogEvents");
  EXPECT_EQ(sent.Header("content-type"), "application/x-amz-json-1.1");
  EXPECT_THAT(sent.Header("authorization"),
              HasSubstr("/us-west-2/logs/aws4_request"));
  // The target header is signed: it picks the action.
  EXPECT_THAT(sent.Header("authorization"), HasSubstr("x-amz-target"));
  EXPECT_EQ(json::parse(sent.body),
            json({{"logGroupName", "/aws/batch/job"},
                  {"logStreamName", "tavrin-py312/default/t1"},
                  {"startFromHead", true},
                  {"nextToken", "f/1"},
                  {"limit", 100}}));

  // A token without startFromHead is refused by Logs; here before sending.
  request.start_from_head = false;
  EXPECT_EQ(Client()->GetLogEvents(request).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST_F(LogsClientTest, FollowerReadsTokensAsLogsMeansThem) {
  json not_found = {{"__type", "com.amazonaws.logs#ResourceNotFoundException"},
                    {"message", "The specified log stream does not exist."}};
  // Before the first line, the stream does not exist.
  server_.Enqueue(LogsAnswer(400, not_found));
  // Then two lines; an empty page with a new token (more may follow at
  // once); the same token back (the end for now); a late line.
  server_.Enqueue(LogsAnswer(200, Page({"one", "two"}, "f/2")));
  server_.Enqueue(LogsAnswer(200, Page({}, "f/3")));
  server_.Enqueue(LogsAnswer(200, Page({}, "f/3")));
  server_.Enqueue(LogsAnswer(200, Page({"three"}, "f/4")));
  std::unique_ptr<LogsClient> logs = Client();
  LogStreamFollower follower(logs.get(), "/aws/batch/job", "s/default/t1");

  struct Want {
    std::vector<std::string> lines;
    bool caught_up;
    std::string sent_token;
  } want[] = {
      {{}, true, ""},    {{"one", "two"}, false, ""}, {{}, false, "f/2"},
      {{}, true, "f/3"}, {{"three"}, false, "f/3"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    absl::StatusOr<LogStreamFollower::Poll> poll = follower.Next();
    ASSERT_TRUE(poll.ok()) << poll.status();
    std::vector<std::string> lines;
    for (const LogEvent& event : poll->events) lines.push_back(event.message);
    EXPECT_EQ(lines, want[i].lines);
    EXPECT_EQ(poll->caught_up, want[i].caught_up);
    json sent = SentBody(i);
    EXPECT_EQ(sent.value("nextToken", ""), want[i].sent_token);
    EXPECT_EQ(sent["startFromHead"], true);
  }
  EXPECT_EQ(follower.token(), "f/4");

  // Other errors are errors, with the code after the last "#".
  server_.Enqueue(
      LogsAnswer(400, {{"__type", "com.amazonaws.logs#AccessDeniedException"},
                       {"message", "not allowed"}}));
  absl::Status denied = follower.Next().status();
  EXPECT_EQ(denied.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(denied), "AccessDeniedException");
  EXPECT_THAT(std::string(denied.message()),
              HasSubstr("CloudWatch Logs GetLogEvents: AccessDeniedException: "
                        "not allowed"));
}

}  // namespace
}  // namespace tavrin::aws
