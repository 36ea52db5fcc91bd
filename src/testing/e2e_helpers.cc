#include "src/testing/e2e_helpers.h"

#include <thread>
#include <utility>

#include "gtest/gtest.h"

namespace tavrin::testing {

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look: the condition may have come true during the final sleep.
  return done();
}

std::unique_ptr<Stack> StartStack(StackOptions options) {
  auto stack = Stack::Start(std::move(options));
  EXPECT_TRUE(stack.ok()) << stack.status();
  return stack.ok() ? *std::move(stack) : nullptr;
}

nlohmann::json Live(Stack& stack) {
  auto live = stack.ec2().LiveInstances();
  if (!live.ok()) return nlohmann::json::array({live.status().ToString()});
  return *live;
}

std::vector<std::string> ShimCalls(Stack& stack) {
  auto calls = stack.sshd().ShimCalls();
  return calls.ok() ? *calls : std::vector<std::string>{"<no shim log>"};
}

}  // namespace tavrin::testing
