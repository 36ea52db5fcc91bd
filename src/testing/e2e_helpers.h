// Small helpers the end-to-end tests share: polling for a condition, starting
// the loopback stack, and reading what the stand-ins saw (live instances, the
// node's shim log).
#ifndef TAVRIN_TESTING_E2E_HELPERS_H_
#define TAVRIN_TESTING_E2E_HELPERS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "src/testing/stack.h"

namespace tavrin::testing {

// The exit codes of `tavrin run` when tavrin itself fails the job and when
// the user interrupts it.
inline constexpr int kTavrinFailed = 125;
inline constexpr int kInterrupted = 130;

// Polls `done` every 50 ms until it holds or `limit` passes; returns whether
// it held (asking it one last time at the limit).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts the whole stack; on failure records a test failure (with the
// stand-ins' logs) and returns null.
std::unique_ptr<Stack> StartStack(StackOptions options = {});

// The endpoint's live (not terminated) instances. A failed query reads as one
// fake live instance so that it can never pass for "nothing leaked".
nlohmann::json Live(Stack& stack);

// The node's shim log, one call a line; {"<no shim log>"} when it cannot be
// read.
std::vector<std::string> ShimCalls(Stack& stack);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_E2E_HELPERS_H_
