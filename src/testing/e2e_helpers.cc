#include "src/testing/e2e_helpers.h"

#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "src/testing/process.h"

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

int ScriptRuns(Stack& stack, const std::string& script_name) {
  auto calls = stack.sshd().ShimCalls();
  if (!calls.ok()) return -1;
  int runs = 0;
  for (const std::string& line : *calls) {
    const std::vector<absl::string_view> words = absl::StrSplit(line, ' ');
    const absl::string_view program = words.front();
    const absl::string_view name = program.substr(program.rfind('/') + 1);
    runs += absl::StartsWith(name, "python") && words.size() > 1 &&
            absl::EndsWith(words.back(), "/" + script_name);
  }
  return runs;
}

void SetFlag(std::vector<std::string>& args, const std::string& flag,
             const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) args[i + 1] = value;
  }
}

nlohmann::json Jobs(Stack& stack) {
  auto result = stack.Tavrin({"jobs", "--json"}, std::chrono::seconds(30));
  if (!result.ok() || !result->status.ok()) {
    ADD_FAILURE() << "tavrin jobs --json failed: "
                  << (result.ok() ? result->stderr_data
                                  : std::string(result.status().message()));
    return nlohmann::json::array();
  }
  nlohmann::json jobs = nlohmann::json::parse(result->stdout_data, nullptr, false);
  if (!jobs.is_array()) {
    ADD_FAILURE() << "tavrin jobs --json printed no JSON array: " << result->stdout_data;
    return nlohmann::json::array();
  }
  return jobs;
}

std::string ReadFileOrEmpty(const std::filesystem::path& path) {
  absl::StatusOr<std::string> text = ReadFileToString(path.string());
  return text.ok() ? *text : "";
}

void BothBackEndsTest::SetUp() {
  auto stack = Stack::Start();
  ASSERT_TRUE(stack.ok()) << stack.status();
  stack_ = *std::move(stack);
  RestartLocal(nullptr);
}

void BothBackEndsTest::RestartLocal(const std::function<void(DaemonOptions&)>& change) {
  local_.reset();
  DaemonOptions local = stack_->daemon_options();
  local.state_dir.clear();  // a fresh one: the stack's is locked
  local.args.push_back("--backend");
  local.args.push_back("local");
  if (change) change(local);
  auto daemon = Daemon::Start(local);
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  local_ = *std::move(daemon);
}

std::vector<std::pair<std::string, Daemon*>> BothBackEndsTest::BackEnds() {
  return {{"aws", &stack_->daemon()}, {"local", local_.get()}};
}

absl::StatusOr<SubprocessResult> BothBackEndsTest::Run(
    Daemon& daemon, std::vector<std::string> args,
    const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {"--socket", daemon.socket(), "run", "--python", "3.11"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunClient(argv, std::chrono::seconds(120), env);
}
service::LaunchJobRequest LaunchRequest(const std::string& script,
                                        const std::string& python) {
  service::LaunchJobRequest request;
  request.mutable_job()->set_script(script);
  request.mutable_job()->set_pythonversion(python);
  return request;
}

std::string Message(const absl::Status& status) { return std::string(status.message()); }

}  // namespace tavrin::testing
