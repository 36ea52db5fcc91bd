// End-to-end tests of the daemon's credentials: short-lived STS credentials
// from the loopback stand-ins, refreshed in the background for every job, so
// a job that outlives them still ends with its node terminated; and the
// warning for a job whose time limit outlasts an SSO login.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/aws/sso.h"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"
#include "src/util/http.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Stack;
using testing::StackOptions;
using testing::WaitUntil;

// A stack whose daemon has no keys in its environment but AWS_PROFILE=dev,
// with `config` (where "{url}" is the endpoint) as its ~/.aws/config and the
// test keys as profile "base" in ~/.aws/credentials. The daemon reads the
// files when its first job asks for credentials.
std::unique_ptr<Stack> StartWithProfile(const std::string& config) {
  StackOptions options;
  options.daemon_env = {{"AWS_ACCESS_KEY_ID", ""},
                        {"AWS_SECRET_ACCESS_KEY", ""},
                        {"AWS_PROFILE", "dev"}};
  auto stack = Stack::Start(std::move(options));
  EXPECT_TRUE(stack.ok()) << stack.status();
  if (!stack.ok()) return nullptr;
  const std::string aws = (*stack)->home() + "/.aws";
  std::filesystem::create_directories(aws + "/sso/cache");
  std::string text = config;
  for (size_t at; (at = text.find("{url}")) != std::string::npos;) {
    text.replace(at, 5, (*stack)->ec2().url());
  }
  std::ofstream(aws + "/config") << text;
  std::ofstream(aws + "/credentials")
      << "[base]\naws_access_key_id = " << testing::kTestAccessKey
      << "\naws_secret_access_key = " << testing::kTestSecretKey << "\n";
  return *std::move(stack);
}

nlohmann::json Post(Stack& stack, const std::string& path,
                    const nlohmann::json& body) {
  auto answer =
      HTTPPost(stack.ec2().url() + "/_control/" + path, {}, body.dump());
  EXPECT_TRUE(answer.ok() && answer->status == 200);
  return answer.ok() ? nlohmann::json::parse(answer->body, nullptr, false)
                     : nlohmann::json();
}

// Issued credentials by access key id.
std::map<std::string, nlohmann::json> Issued(Stack& stack) {
  std::map<std::string, nlohmann::json> issued;
  auto answer = HTTPGet(stack.ec2().url() + "/_control/identity", {});
  if (!answer.ok()) return issued;
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, false);
  for (const nlohmann::json& i : doc["issued"]) issued[i["access_key"]] = i;
  return issued;
}

// The EC2 calls of `action`, in order.
std::vector<nlohmann::json> EC2Calls(Stack& stack, const std::string& action) {
  std::vector<nlohmann::json> calls;
  auto requests = stack.ec2().Requests();
  if (!requests.ok()) return calls;
  for (const nlohmann::json& r : *requests) {
    if (r["action"] == action) calls.push_back(r);
  }
  return calls;
}

TEST(CredentialsE2eTest, JobOutlivingTwoCredentialExpiriesStillTerminates) {
  auto stack = StartWithProfile(
      "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/runner\n"
      "source_profile = base\nservices = loop\n"
      "[services loop]\nsts =\n  endpoint_url = {url}/sts\n");
  ASSERT_NE(stack, nullptr);
  Post(*stack, "identity", {{"credential_seconds", 4}});
  auto expired = [&](const std::string& key) {
    return [&, key] {
      std::map<std::string, nlohmann::json> issued = Issued(*stack);
      auto it = issued.find(key);
      return it != issued.end() && it->second["expired"] == true;
    };
  };

  // Job A waits for a gate while its credentials expire twice over.
  const std::string gate = stack->work() + "/gate";
  std::string long_job = stack->WriteScript(
      "long.py", absl::StrCat("import os, sys, time\nprint('ready', "
                              "flush=True)\nfor _ in range(3000):\n"
                              "    if os.path.exists('",
                              gate,
                              "'):\n        break\n    time.sleep(0.1)\n"
                              "else:\n    sys.exit(99)\nprint('done')\n"));
  auto a = stack->StartTavrin({"run", long_job, "--python", "3.11"},
                              stack->work() + "/a.log");
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_TRUE(WaitUntil([&] { return absl::StrContains((*a)->ReadLog(), "ready\n"); },
                        std::chrono::seconds(120)))
      << (*a)->ReadLog() << stack->daemon().Log();
  std::vector<nlohmann::json> launches = EC2Calls(*stack, "RunInstances");
  ASSERT_EQ(launches.size(), 1u);
  const std::string first = launches[0]["access_key"];
  ASSERT_TRUE(WaitUntil(expired(first), std::chrono::seconds(30)));

  // Job B, started meanwhile, is served by the same source, refreshed.
  std::string short_job = stack->WriteScript("short.py", "print('short')\n");
  auto b = stack->Tavrin({"run", short_job, "--python", "3.11"});
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->status.ShellCode(), 0) << b->stderr_data;
  launches = EC2Calls(*stack, "RunInstances");
  ASSERT_EQ(launches.size(), 2u);
  const std::string second = launches[1]["access_key"];
  EXPECT_NE(second, first);
  ASSERT_TRUE(WaitUntil(expired(second), std::chrono::seconds(30)));

  std::ofstream(gate) << "go\n";
  std::optional<ExitStatus> ended = (*a)->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(ended.has_value()) << (*a)->ReadLog();
  EXPECT_EQ(ended->ShellCode(), 0) << (*a)->ReadLog() << stack->daemon().Log();

  // A's node went with credentials newer than both that expired.
  std::vector<nlohmann::json> terminations =
      EC2Calls(*stack, "TerminateInstances");
  ASSERT_EQ(terminations.size(), 2u);
  const nlohmann::json& last = terminations.back();
  EXPECT_EQ(last["status"], 200);
  EXPECT_NE(last["access_key"], first);
  EXPECT_NE(last["access_key"], second);
  std::map<std::string, nlohmann::json> issued = Issued(*stack);
  EXPECT_EQ(issued[last["access_key"]]["kind"], "assumed-role");
  EXPECT_THAT(stack->ec2().LiveInstances().value_or(nlohmann::json{1}),
              IsEmpty());

  // One resolution serves everyone: every role session STS handed out was
  // used for EC2 calls, none was fetched for a single client.
  std::set<std::string> used;
  absl::StatusOr<nlohmann::json> requests = stack->ec2().Requests();
  ASSERT_TRUE(requests.ok()) << requests.status();
  for (const nlohmann::json& r : *requests) {
    if (r.value("service", "ec2") == "ec2" && r.contains("access_key") &&
        r["access_key"].is_string()) {
      used.insert(r["access_key"]);
    }
  }
  for (const auto& [key, info] : issued) {
    EXPECT_TRUE(used.count(key)) << key << " was issued but never used";
  }
  // Nothing secret reached the daemon's log.
  EXPECT_THAT(stack->daemon().Log(),
              AllOf(Not(HasSubstr(testing::kTestSecretKey)),
                    HasSubstr("AWS credentials refreshed")));
}

TEST(CredentialsE2eTest, JobOutlastingAnSSOLoginIsWarnedAtItsStart) {
  const std::string start_url = "https://corp.awsapps.com/start";
  auto stack = StartWithProfile(absl::StrCat(
      "[profile dev]\nsso_start_url = ", start_url,
      "\nsso_region = us-west-2\nsso_account_id = 123456789012\n"
      "sso_role_name = Admin\nservices = loop\n"
      "[services loop]\nsso =\n  endpoint_url = {url}/sso\n"));
  ASSERT_NE(stack, nullptr);
  nlohmann::json login = Post(*stack, "sso_login", {{"expires_in", 3600}});
  aws::SSOSettings sso;
  sso.start_url = start_url;
  sso.cache_dir = stack->home() + "/.aws/sso/cache";
  std::ofstream(aws::SSOCachePath(sso)) << login.dump();
  std::string script = stack->WriteScript("sso.py", "print('via sso')\n");

  // The default limit (24 h) outlasts the hour the login has left.
  auto result = stack->Tavrin({"run", script, "--python", "3.11"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  std::string output = result->stdout_data + result->stderr_data;
  EXPECT_THAT(output, AllOf(HasSubstr("warning: the AWS credentials (SSO role "
                                      "Admin in account 123456789012"),
                            HasSubstr("aws sso login --profile dev"),
                            HasSubstr("via sso")));
  EXPECT_THAT(output, Not(HasSubstr(login["accessToken"].get<std::string>())));

  // A job that ends before the login does is not warned.
  result = stack->Tavrin(
      {"run", script, "--python", "3.11", "--max-duration", "30m"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->status.ShellCode(), 0) << result->stderr_data;
  EXPECT_THAT(result->stdout_data + result->stderr_data,
              Not(HasSubstr("aws sso login")));
  EXPECT_THAT(stack->ec2().LiveInstances().value_or(nlohmann::json{1}),
              IsEmpty());
}

}  // namespace
}  // namespace tavrin
