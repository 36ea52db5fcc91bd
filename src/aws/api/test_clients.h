// For tests of the AWS clients: settings that point a client at a loopback
// server with the test keys, retry at once (no sleeping) and log nothing,
// and a way to make a client that fails the test when it cannot be made.
#ifndef TAVRIN_AWS_API_TEST_CLIENTS_H_
#define TAVRIN_AWS_API_TEST_CLIENTS_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

inline constexpr char kTestKeyID[] = "AKIDTESTKEY00001";
inline constexpr char kTestSecret[] = "test-secret-never-printed";

inline AWSClientOptions TestClientOptions(const std::string& endpoint,
                                          const std::string& region,
                                          int attempts = 3) {
  AWSClientOptions options;
  options.region = region;
  options.endpoint = endpoint;
  options.credentials.access_key_id = kTestKeyID;
  options.credentials.secret_access_key = kTestSecret;
  options.retry.max_attempts = attempts;
  options.total_timeout = std::chrono::milliseconds(5000);
  options.sleep = [](std::chrono::milliseconds) {};
  options.log = [](absl::string_view) {};
  return options;
}

// Client::Create(args...), or null after a test failure.
template <typename Client, typename... Args>
std::unique_ptr<Client> MakeTestClient(Args&&... args) {
  auto client = Client::Create(std::forward<Args>(args)...);
  EXPECT_TRUE(client.ok()) << client.status();
  return client.ok() ? *std::move(client) : nullptr;
}

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_TEST_CLIENTS_H_
