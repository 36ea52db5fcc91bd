#include "src/aws/instance_states.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/testing/harness.h"

namespace tavrin::aws {
namespace {

using std::chrono::milliseconds;
using tavrin::testing::EC2Endpoint;

// Jobs waiting for their instances poll them together: EC2 sees one
// describe per round, not one per job per poll, and every job still learns
// its own instance's state, an instance EC2 does not list yet included.
TEST(InstanceStatesTest, ManyPollsMakeOneDescribeARound) {
  absl::StatusOr<std::unique_ptr<EC2Endpoint>> endpoint = EC2Endpoint::Start();
  ASSERT_TRUE(endpoint.ok()) << endpoint.status();
  // Every instance stays pending for three polls that show it.
  ASSERT_TRUE((*endpoint)->Config({{"pending_polls", 3}}).ok());
  EC2ClientOptions options;
  options.region = (*endpoint)->region();
  options.endpoint = (*endpoint)->url();
  options.credentials.access_key_id = tavrin::testing::kTestAccessKey;
  options.credentials.secret_access_key = tavrin::testing::kTestSecretKey;
  options.log = [](absl::string_view) {};
  constexpr int kJobs = 8;
  std::vector<std::unique_ptr<EC2Client>> clients;
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    absl::StatusOr<std::unique_ptr<EC2Client>> client = EC2Client::Create(options);
    ASSERT_TRUE(client.ok()) << client.status();
    RunInstancesRequest run;
    run.image_id = "ami-0828a1066dc750737";
    run.instance_type = "t2.micro";
    run.client_token = "states-" + std::to_string(i);
    absl::StatusOr<std::vector<Instance>> launched = (*client)->RunInstances(run);
    ASSERT_TRUE(launched.ok()) << launched.status();
    ids.push_back(launched->front().instance_id);
    clients.push_back(*std::move(client));
  }
  absl::StatusOr<nlohmann::json> before = (*endpoint)->Requests();
  ASSERT_TRUE(before.ok());

  InstanceStates states(milliseconds(50));
  std::atomic<int> polls{0};
  std::vector<std::string> seen(kJobs);
  std::vector<std::thread> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&, i] {
      for (int poll = 0; poll < 20; ++poll) {
        ++polls;
        absl::StatusOr<Instance> instance = states.Describe(*clients[i], ids[i], nullptr);
        if (!instance.ok()) {
          seen[i] = std::string(instance.status().message());
          return;
        }
        seen[i] = instance->instance_id + " " + instance->state_name;
        if (instance->state_name == "running") return;
      }
    });
  }
  for (std::thread& job : jobs) job.join();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[i], ids[i] + " running");
  absl::StatusOr<nlohmann::json> after = (*endpoint)->Requests();
  ASSERT_TRUE(after.ok());
  int describes = 0;
  for (size_t i = before->size(); i < after->size(); ++i) {
    describes += (*after)[i]["action"] == "DescribeInstances";
  }
  // Four polls each (three pending, then running): 32 polls, 4 rounds (a
  // slow thread may make a round of its own).
  EXPECT_EQ(polls.load(), 4 * kJobs);
  EXPECT_GE(describes, 4);
  EXPECT_LE(describes, 8) << "one describe per poll would be " << polls.load();

  // An id EC2 does not list is NOT_FOUND, and holds up nobody.
  absl::StatusOr<Instance> unknown =
      states.Describe(*clients[0], "i-0123456789abcdef0", nullptr);
  EXPECT_EQ(unknown.status().code(), absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace tavrin::aws
