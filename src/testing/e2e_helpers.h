// Small helpers the end-to-end tests share: polling for a condition, starting
// the loopback stack, and reading what the daemon and the stand-ins saw (the
// jobs, live instances, the node's shim log). A read that fails never looks
// like "nothing happened": it fails the test or reads as something that did.
#ifndef TAVRIN_TESTING_E2E_HELPERS_H_
#define TAVRIN_TESTING_E2E_HELPERS_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "zelto.pb.h"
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

// How many times the node ran a script named `script_name` (shim log lines
// whose program is a Python interpreter and whose last word ends in
// "/NAME"); -1, which no expected count matches, when the log cannot be read.
int ScriptRuns(Stack& stack, const std::string& script_name);

// Replaces the value that follows `flag` in `args` (a daemon's arguments).
void SetFlag(std::vector<std::string>& args, const std::string& flag,
             const std::string& value);

// `tavrin jobs --json`, parsed. When the client fails or prints no JSON
// array, records a test failure and returns an empty array.
nlohmann::json Jobs(Stack& stack);

// The file's content; "" while it cannot be read (e.g. not written yet), for
// polling and for comparing with what it should hold.
std::string ReadFileOrEmpty(const std::filesystem::path& path);

// A fixture for running the same jobs on both back ends: the loopback stack
// (the AWS back end) and, beside it, a daemon on the local back end.
class BothBackEndsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The two daemons by back-end name.
  std::vector<std::pair<std::string, Daemon*>> BackEnds();

  // Starts the local daemon again with `change` applied to its options
  // (e.g. another PATH).
  void RestartLocal(const std::function<void(DaemonOptions&)>& change);

  // `tavrin --socket S run --python 3.11 ARGS...`, with extra client
  // environment.
  absl::StatusOr<SubprocessResult> Run(Daemon& daemon, std::vector<std::string> args,
                                       const std::map<std::string, std::string>& env = {});

  std::unique_ptr<Stack> stack_;
  std::unique_ptr<Daemon> local_;
};
// A LaunchJob request for `script` with that Python version and nothing else.
service::LaunchJobRequest LaunchRequest(const std::string& script,
                                        const std::string& python = "3.11");

// The status's message as a std::string: gMock prints absl::string_view as a
// list of characters, so matchers read better on this.
std::string Message(const absl::Status& status);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_E2E_HELPERS_H_
