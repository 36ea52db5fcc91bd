// An Amazon CloudWatch Logs client (JSON 1.1 protocol: POST / with
// X-Amz-Target: Logs_20140328.<Action>) on the shared AWS request layer,
// for reading a job's output, and a follower that tails one log stream with
// forward tokens.
#ifndef TAVRIN_AWS_API_LOGS_CLIENT_H_
#define TAVRIN_AWS_API_LOGS_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

struct LogEvent {
  int64_t timestamp_ms = 0;  // when the line was written
  std::string message;       // one line as the container wrote it (UTF-8)
  int64_t ingestion_time_ms = 0;
};

struct GetLogEventsRequest {
  std::string log_group_name;   // e.g. "/aws/batch/job"
  std::string log_stream_name;  // e.g. "tavrin-py312/default/<task id>"
  // A nextForwardToken (or nextBackwardToken) from an earlier page.
  std::string next_token;
  // Oldest first; CloudWatch Logs requires it with a forward token.
  bool start_from_head = true;
  std::optional<int64_t> start_time_ms;  // inclusive
  std::optional<int64_t> end_time_ms;    // exclusive
  std::optional<int> limit;              // 1..10000
};

struct LogEventsPage {
  std::vector<LogEvent> events;
  std::string next_forward_token;
  std::string next_backward_token;
};

class LogsClient {
 public:
  // Fails as AWSCaller::Create does.
  static absl::StatusOr<std::unique_ptr<LogsClient>> Create(
      AWSClientOptions options);

  // One page of a stream's events. NOT_FOUND (ResourceNotFoundException)
  // when the group or stream does not exist, which for a job's stream just
  // means no line has been written yet; INVALID_ARGUMENT for a request
  // without group or stream, or with a token but not start_from_head.
  absl::StatusOr<LogEventsPage> GetLogEvents(const GetLogEventsRequest& request,
                                             CancelToken* cancel = nullptr);

 private:
  explicit LogsClient(std::unique_ptr<AWSCaller> caller);
  std::unique_ptr<AWSCaller> caller_;
};

// Tails one log stream from its first event on. CloudWatch Logs gives a
// forward token with every page; the token it was sent coming back means
// the end for now (poll again later with the same token), while a new token
// means more may follow at once, even after an empty page.
class LogStreamFollower {
 public:
  // `client` must outlive the follower.
  LogStreamFollower(LogsClient* client, std::string log_group_name,
                    std::string log_stream_name);

  struct Poll {
    std::vector<LogEvent> events;
    // Nothing more for now (the token came back unchanged, or the stream
    // does not exist yet): wait before polling again. When false, poll
    // again at once.
    bool caught_up = false;
  };

  // Fetches the next page. Errors as GetLogEvents's, except that a stream
  // that does not exist yet is an empty page that is caught up.
  absl::StatusOr<Poll> Next(CancelToken* cancel = nullptr);

  // The token the next poll sends ("" before the first page).
  const std::string& token() const { return token_; }

 private:
  LogsClient* const client_;
  const std::string group_;
  const std::string stream_;
  std::string token_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_LOGS_CLIENT_H_
