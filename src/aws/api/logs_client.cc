/*
 * Fetches pages of log events and tails a stream by sending each page's forward token with the
 * next request. GetLogEvents refuses bad requests before anything is sent, posts the rest through
 * the shared caller and reads the answer leniently, with missing members becoming empty or 0. The
 * follower's only changing state is its token, which moves on only after a page has arrived, so a
 * failed poll can be repeated from the same place. The token has no lock, so calls to Next on one
 * follower must not overlap.
 */
#include "src/aws/api/logs_client.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/json_protocol.h"

namespace tavrin::aws {
namespace {

constexpr char kTargetPrefix[] = "Logs_20140328.";
constexpr char kContentType[] = "application/x-amz-json-1.1";

}  // namespace

LogsClient::LogsClient(std::unique_ptr<AWSCaller> caller)
    : caller_(std::move(caller)) {}

absl::StatusOr<std::unique_ptr<LogsClient>> LogsClient::Create(
    AWSClientOptions options) {
  // The label prefix ends in a space because the action name follows it, as in "CloudWatch Logs
  // GetLogEvents".
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller = AWSCaller::Create(
      std::move(options), AWSService{.signing_name = "logs",
                                     .display = "CloudWatch Logs",
                                     .label_prefix = "CloudWatch Logs ",
                                     .parse_error = ParseJSONError});
  if (!caller.ok()) return caller.status();
  return std::unique_ptr<LogsClient>(new LogsClient(*std::move(caller)));
}

absl::StatusOr<LogEventsPage> LogsClient::GetLogEvents(
    const GetLogEventsRequest& request, CancelToken* cancel) {
  const std::string label = caller_->Label("GetLogEvents");
  if (request.log_group_name.empty() || request.log_stream_name.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(label, ": a log group and a log stream are needed"));
  }
  if (!request.next_token.empty() && !request.start_from_head) {
    return absl::InvalidArgumentError(absl::StrCat(
        label, ": a token is only accepted with startFromHead=true"));
  }
  nlohmann::json body = {{"logGroupName", request.log_group_name},
                         {"logStreamName", request.log_stream_name},
                         {"startFromHead", request.start_from_head}};
  // Unset options are left out of the body. The times and the limit are tested for presence, not
  // value, so a start time of 0 is still sent.
  if (!request.next_token.empty()) body["nextToken"] = request.next_token;
  if (request.start_time_ms) body["startTime"] = *request.start_time_ms;
  if (request.end_time_ms) body["endTime"] = *request.end_time_ms;
  if (request.limit) body["limit"] = *request.limit;

  AWSRequest call;
  call.action = "GetLogEvents";
  call.headers = {
      {"Content-Type", kContentType},
      {"X-Amz-Target", absl::StrCat(kTargetPrefix, "GetLogEvents")}};
  call.body = body.dump();
  call.cancel = cancel;
  absl::StatusOr<HTTPResponse> answer = caller_->Call(call);
  if (!answer.ok()) return answer.status();
  absl::StatusOr<nlohmann::json> doc = ParseJSONBody(label, answer->body);
  if (!doc.ok()) return doc.status();
  LogEventsPage page;
  page.next_forward_token = JSONString(*doc, "nextForwardToken");
  page.next_backward_token = JSONString(*doc, "nextBackwardToken");
  auto events = doc->find("events");
  // An answer without an events array is read as an empty page, not as an error.
  if (events != doc->end() && events->is_array()) {
    for (const nlohmann::json& item : *events) {
      // The braces fill LogEvent by position, so this order must match the struct's fields;
      // swapping the two times would still compile.
      page.events.push_back({JSONInt(item, "timestamp").value_or(0),
                             JSONString(item, "message"),
                             JSONInt(item, "ingestionTime").value_or(0)});
    }
  }
  return page;
}

LogStreamFollower::LogStreamFollower(LogsClient* client,
                                     std::string log_group_name,
                                     std::string log_stream_name)
    : client_(client),
      group_(std::move(log_group_name)),
      stream_(std::move(log_stream_name)) {}

absl::StatusOr<LogStreamFollower::Poll> LogStreamFollower::Next(
    CancelToken* cancel) {
  GetLogEventsRequest request;
  request.log_group_name = group_;
  request.log_stream_name = stream_;
  request.next_token = token_;
  absl::StatusOr<LogEventsPage> page = client_->GetLogEvents(request, cancel);
  Poll poll;
  // This test must precede the general error return. The token stays as it was, so the next poll
  // asks for the same place again.
  if (absl::IsNotFound(page.status())) {
    // DescribeJobs names the stream before its first line creates it.
    poll.caught_up = true;
    return poll;
  }
  if (!page.ok()) return page.status();
  poll.events = std::move(page->events);
  // Compare before the token is updated below, or each page would look caught up. With "f/2" held,
  // a page giving "f/3" means go on; "f/3" coming back again means wait.
  poll.caught_up =
      page->next_forward_token.empty() || page->next_forward_token == token_;
  // An empty token is not stored, since it would send the next poll back to the start of the
  // stream.
  if (!page->next_forward_token.empty()) token_ = page->next_forward_token;
  return poll;
}

}  // namespace tavrin::aws
