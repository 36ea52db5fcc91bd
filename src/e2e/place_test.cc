// The daemon killed in the middle of a job and started again with another
// --region or another EC2 endpoint: the node is looked for, and terminated,
// where it was launched. What the place the daemon uses now says (that it
// knows no such instance) proves nothing about the node.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using testing::DaemonOptions;
using testing::SetFlag;
using testing::Stack;
using testing::Jobs;
using testing::ReadFileOrEmpty;
using testing::WaitUntil;

// Each case runs on a stack of its own, so one node and one job are in play. The order is what
// matters: the script must be running before the kill, and the restart callback changes the
// daemon's options before the new one starts work. The checks then ask stack.ec2(), the endpoint
// that launched the node.
TEST(RestartElsewhereTest, TerminatesTheNodeWhereItWasLaunched) {
  struct Case {
    std::string name;
    // Changes the restarted daemon's place; may start what it points at.
    std::function<void(Stack&, DaemonOptions&,
                       std::unique_ptr<testing::EC2Endpoint>&)>
        elsewhere;
  } cases[] = {
      {"another --region",
       [](Stack&, DaemonOptions& d, std::unique_ptr<testing::EC2Endpoint>&) {
         SetFlag(d.args, "--region", "eu-central-1");
       }},
      {"another AWS_ENDPOINT_URL_EC2",
       [](Stack&, DaemonOptions& d, std::unique_ptr<testing::EC2Endpoint>& other) {
         auto started = testing::EC2Endpoint::Start();
         ASSERT_TRUE(started.ok()) << started.status();
         // Handing the endpoint to the caller's pointer keeps it up after this lambda returns,
         // while the restarted daemon is talking to it.
         other = *std::move(started);
         d.env["AWS_ENDPOINT_URL_EC2"] = other->url();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Stack::Start();
    ASSERT_TRUE(started.ok()) << started.status();
    Stack& stack = **started;
    // The flush puts the line in the job's log while the script still sleeps, and the long sleep
    // keeps the job unfinished when the daemon is killed.
    const std::string script = stack.WriteScript(
        "sleeper.py", "import time\nprint('started', flush=True)\ntime.sleep(300)\n");
    auto client = stack.StartTavrin({"run", script, "--python", "3.11"},
                                    stack.work() + "/client.log");
    ASSERT_TRUE(client.ok()) << client.status();
    std::string id;
    ASSERT_TRUE(WaitUntil(
        [&] {
          // The id stays empty until some job's log holds the script's line, so the wait cannot
          // end while the node is still being launched or set up.
          for (const json& j : Jobs(stack)) {
            if (ReadFileOrEmpty(j["log"].get<std::string>()).find("started") !=
                std::string::npos) {
              id = j["id"];
            }
          }
          return !id.empty();
        },
        std::chrono::seconds(120)))
        << stack.daemon().Log();

    // Declared outside the callback so that it lives until the last check of this round; it stays
    // null in the --region case.
    std::unique_ptr<testing::EC2Endpoint> other;
    // SIGKILL cannot be caught, so the old daemon has no chance to terminate the node or record
    // how the job ended.
    ASSERT_TRUE(stack
                    .RestartDaemon(SIGKILL,
                                   [&](DaemonOptions& d) {
                                     c.elsewhere(stack, d, other);
                                   })
                    .ok());

    json job;
    // Both sides must agree: the endpoint lists nothing live and the ledger says terminated. The
    // job is copied out for the checks below. If it is not listed yet, indexing the null value
    // gives null, which differs from "terminated", and the polling goes on.
    const bool settled = WaitUntil(
        [&] {
          auto live = stack.ec2().LiveInstances();
          for (const json& j : Jobs(stack)) {
            if (j["id"] == id) job = j;
          }
          return live.ok() && live->empty() && job["instanceState"] == "terminated";
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(settled) << "live: " << stack.ec2().LiveInstances()->dump(2)
                         << "\njob: " << job.dump(2) << "\ndaemon log:\n"
                         << stack.daemon().Log();
    EXPECT_EQ(job["state"], "interrupted");
    // value() throws on anything but an object, so a job that was not found becomes an empty
    // string and fails the next check instead.
    const std::string instance = job.is_object() ? job.value("instance", "") : "";
    EXPECT_FALSE(instance.empty());
    EXPECT_THAT(stack.daemon().Log(), HasSubstr("terminated " + instance));
    if (other != nullptr) {
      // The second endpoint must not have been asked to terminate a node that it did not launch.
      EXPECT_EQ(*other->CountRequests("TerminateInstances"), 0);
    }
  }
}

}  // namespace
}  // namespace tavrin
