// A fixture that runs testing/batch-endpoint, the loopback Batch, S3,
// CloudWatch Logs, IAM and STS stand-ins on one port (see that program's
// comment for what each models), for tests of the AWS clients and of the
// Batch back end. It owns a private temp directory (the job attempts'
// directories are under it) and the process; destroying it stops both.
//
//   auto batch = BatchEndpoint::Start();      // ASSERT_TRUE(batch.ok())
//   ... point the code under test at (*batch)->ClientEnv() ...
//   EXPECT_EQ((*batch)->Jobs()->size(), 1u);
#ifndef TAVRIN_TESTING_BATCH_ENDPOINT_H_
#define TAVRIN_TESTING_BATCH_ENDPOINT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "nlohmann/json.hpp"
#include "src/testing/harness.h"
#include "src/testing/process.h"

namespace tavrin::testing {

struct BatchEndpointOptions {
  // The region control calls act in when they name none.
  std::string region = kTestRegion;
  // No time in Batch's states and no log lag (--fast); false: the
  // real-shaped delays (seconds).
  bool fast = true;
  std::vector<std::string> extra_args;
};

class BatchEndpoint {
 public:
  // Starts testing/batch-endpoint on a free port and waits until it
  // listens; fails with its log when it does not come up.
  static absl::StatusOr<std::unique_ptr<BatchEndpoint>> Start(
      BatchEndpointOptions options = {});

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string url() const;
  const std::string& region() const { return region_; }
  // Where job attempts run: <dir>/jobs/<job id>/attempt-N.
  std::string state_dir() const;
  std::string Log() const { return process_->ReadLog(); }

  // Environment for a client under test: the test keys, AWS_REGION, the
  // endpoint for Batch, S3, CloudWatch Logs, IAM and STS
  // (AWS_ENDPOINT_URL_<SERVICE>) and AWS_EC2_METADATA_DISABLED=true.
  std::map<std::string, std::string> ClientEnv() const;

  // The control interface (errors as ControlRequest's).
  // GET /_control/<path>: "batch", "s3", "iam", "requests", ...
  absl::StatusOr<nlohmann::json> Get(absl::string_view path);
  // POST /_control/<path> with `body`.
  absl::Status Post(absl::string_view path, const nlohmann::json& body);

  // Every API call in arrival order ({"service", "action", "params", "body",
  // "status", "error_code", "fault", "access_key", "region", "time",
  // "request_id"}).
  absl::StatusOr<nlohmann::json> Requests();
  // Every job of `region` (the home region when empty), as DescribeJobs
  // shows it plus "dir" and "pid".
  absl::StatusOr<nlohmann::json> Jobs(absl::string_view region = "");
  // The messages written to a log stream, readable yet or not.
  absl::StatusOr<std::vector<std::string>> LogLines(
      absl::string_view group, absl::string_view stream,
      absl::string_view region = "");
  // An object's bytes; NOT_FOUND when there is none.
  absl::StatusOr<std::string> Object(absl::string_view bucket,
                                     absl::string_view key);
  // Everything back to the start; running jobs' processes are stopped.
  absl::Status Reset();

 private:
  BatchEndpoint(ScopedTempDir dir, std::unique_ptr<BackgroundProcess> process,
                int port, std::string region)
      : dir_(std::move(dir)),
        process_(std::move(process)),
        port_(port),
        region_(std::move(region)) {}

  // Declared first so it is removed after the process has stopped.
  ScopedTempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_;
  std::string region_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_BATCH_ENDPOINT_H_
