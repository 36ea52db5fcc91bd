// End-to-end: a first job on a fresh account, as EC2 behaves (a node is
// reachable over SSH only when its security groups admit this workstation),
// in the home region and elsewhere, and `tavrin check` on good and bad
// set-ups. The loopback stack's endpoint stands in for the account.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "src/testing/e2e_helpers.h"
#include "src/testing/stack.h"
#include "src/util/subprocess.h"

namespace tavrin {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;
using testing::DaemonOptions;
using testing::Stack;
using testing::StackOptions;
using testing::StartStack;
using testing::kTavrinFailed;

// Runs the real `tavrin` client against a loopback stack and judges each run by its exit code, its
// output and what the EC2 endpoint recorded. The FirstJobTest cases submit small jobs through
// RunJob and then look at security groups, images and instances; the CheckTest cases run `tavrin
// check` and use Changes to show that it altered nothing. Faults and moves are staged by
// configuring the endpoint or by restarting the daemon with other arguments, so that has to happen
// before the client runs. The helpers return values, where gtest's ASSERT macros cannot be used,
// so they record a failure with EXPECT and return an empty result.
SubprocessResult RunJob(Stack& stack, const std::string& name = "hello.py") {
  std::string script = stack.WriteScript(name, "print('hello from the node')\n");
  absl::StatusOr<SubprocessResult> result =
      stack.Tavrin({"run", script, "--python", "3.11"});
  EXPECT_TRUE(result.ok()) << result.status();
  return result.ok() ? *result : SubprocessResult{};
}

// The managed groups of the region's network.
std::vector<json> ManagedGroups(Stack& stack, const std::string& region = "") {
  std::vector<json> groups;
  absl::StatusOr<json> network = stack.ec2().Network(region);
  EXPECT_TRUE(network.ok()) << network.status();
  if (!network.ok()) return groups;
  for (const json& group : (*network)["security_groups"]) {
    // Chosen by name alone; whether the group also carries the managed tag is for the tests to
    // check.
    if (group["group_name"] == "tavrin-ssh") groups.push_back(group);
  }
  return groups;
}

// Calls that change the account or launch something, dry runs left out.
std::vector<std::string> Changes(Stack& stack) {
  std::vector<std::string> changes;
  absl::StatusOr<json> requests = stack.ec2().Requests();
  EXPECT_TRUE(requests.ok()) << requests.status();
  if (!requests.ok()) return changes;
  for (const json& r : *requests) {
    // The action can be something other than a string, for which get<std::string>() would throw.
    const std::string action = r["action"].is_string() ? r["action"].get<std::string>() : "";
    // For example, DescribeImages is skipped, and so is RunInstances with DryRun "true", which EC2
    // answers without launching; CreateSecurityGroup is kept.
    if (!absl::StartsWith(action, "Describe") && r["params"].value("DryRun", "") != "true") {
      changes.push_back(action);
    }
  }
  return changes;
}

TEST(FirstJobTest, DefaultVPCGetsOneManagedGroupThatLaterJobsReuse) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  // Two jobs at once on a fresh account, then one more.
  std::string script = stack->WriteScript("hello.py", "print('hello from the node')\n");
  // Both jobs are started before either is waited for, so they can race to create the group that
  // neither finds yet.
  auto first = stack->StartTavrin({"run", script, "--python", "3.11"},
                                  stack->work() + "/first.log");
  auto second = stack->StartTavrin({"run", script, "--python", "3.11"},
                                   stack->work() + "/second.log");
  ASSERT_TRUE(first.ok() && second.ok());
  for (auto* job : {first->get(), second->get()}) {
    std::optional<ExitStatus> ended = job->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value());
    // ShellCode folds the exit status into one number; the job's log and the daemon's are printed
    // only on failure.
    EXPECT_EQ(ended->ShellCode(), 0) << job->ReadLog() << stack->daemon().Log();
  }
  SubprocessResult third = RunJob(*stack);
  EXPECT_EQ(third.status.ShellCode(), 0) << third.stderr_data;

  std::vector<json> groups = ManagedGroups(*stack);
  ASSERT_EQ(groups.size(), 1u);
  const json& group = groups[0];
  EXPECT_EQ(group["tags"].value("tavrin:managed", ""), "true");
  ASSERT_EQ(group["ingress"].size(), 1u) << group.dump();
  EXPECT_EQ(group["ingress"][0]["cidr"], "127.0.0.1/32");
  EXPECT_EQ(group["ingress"][0]["from_port"], 22);
  // Counted as requests as well as groups: the three jobs together may send one create and one
  // authorize, so the racing jobs have to share the work and the third has to reuse it.
  EXPECT_EQ(*stack->ec2().CountRequests("CreateSecurityGroup"), 1);
  EXPECT_EQ(*stack->ec2().CountRequests("AuthorizeSecurityGroupIngress"), 1);
  absl::StatusOr<json> instances = stack->ec2().Instances();
  ASSERT_TRUE(instances.ok());
  ASSERT_EQ(instances->size(), 3u);
  for (const json& instance : *instances) {
    // The whole list is compared, so a node that had the managed group plus another one would fail
    // here.
    EXPECT_EQ(instance["security_group_ids"], json::array({group["group_id"]}));
    EXPECT_EQ(instance["image_id"], "ami-0828a1066dc750737");
  }
  // Instances() still lists the three nodes after their jobs ended; LiveInstances() must not, or a
  // job would have left a node running.
  EXPECT_THAT(*stack->ec2().LiveInstances(), IsEmpty());
}

// The newest current Canonical 22.04 server image of an architecture, from
// the endpoint's catalog.
std::string NewestServerImage(Stack& stack, const std::string& region,
                              const std::string& arch) {
  absl::StatusOr<json> images = stack.ec2().Images(region);
  EXPECT_TRUE(images.ok());
  if (!images.ok()) return "";
  // Canonical's image names say "amd64" where EC2's architecture field says "x86_64"; "arm64" is
  // the same in both. The name filter below needs the first form and the architecture filter the
  // second.
  const std::string debian_arch = arch == "arm64" ? "arm64" : "amd64";
  // The endpoint writes times in this one form, so text order is time order.
  const std::string now =
      absl::FormatTime("%Y-%m-%dT%H:%M:%S.000Z", absl::Now(), absl::UTCTimeZone());
  std::string best, best_date;
  for (const json& image : *images) {
    const std::string name = image["name"];
    // A null deprecation time means the image is current. A time equal to `now` already counts as
    // deprecated.
    const bool deprecated = image["deprecation_time"].is_string() &&
                            image["deprecation_time"].get<std::string>() <= now;
    // The owner is compared as well as the name, because any account can publish an image under a
    // name like this.
    if (image["owner_id"] != "099720109477" || image["state"] != "available" ||
        image["architecture"] != arch || deprecated ||
        !absl::StartsWith(name, "ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-" +
                                    debian_arch + "-server-")) {
      continue;
    }
    const std::string date = image["creation_date"];
    // `best_date` starts empty, which sorts before every date, so the first match is taken. On
    // equal dates the earlier entry in the list stays. With no match at all the result is empty.
    if (date > best_date) {
      best = image["image_id"];
      best_date = date;
    }
  }
  return best;
}

TEST(FirstJobTest, AnotherRegionWithoutImageGetsTheRegionsUbuntuForTheTypesArchitecture) {
  StackOptions options;
  // Set on the endpoint's options before the start, so that the whole stack comes up in eu-west-1
  // and the fixed us-west-2 image of the other tests does not apply.
  options.ec2.region = "eu-west-1";
  std::unique_ptr<Stack> stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  SubprocessResult result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), 0) << result.stderr_data;

  // A Graviton type gets the arm64 image.
  ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [](DaemonOptions& d) {
                     // Added to the end of the stack's own arguments, which the daemon still
                     // needs.
                     d.args.insert(d.args.end(), {"--instance-type", "t4g.micro"});
                   }).ok());
  result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), 0) << result.stderr_data;

  absl::StatusOr<json> instances = stack->ec2().Instances();
  ASSERT_TRUE(instances.ok());
  // One instance from each daemon: the account outlives the restart, so the first job's node is
  // still listed at index 0 and the Graviton one at index 1.
  ASSERT_EQ(instances->size(), 2u);
  EXPECT_EQ((*instances)[0]["region"], "eu-west-1");
  // The expected id is worked out from the catalog rather than written down, so the test holds
  // when the catalog's images or their dates change.
  EXPECT_EQ((*instances)[0]["image_id"], NewestServerImage(*stack, "eu-west-1", "x86_64"));
  EXPECT_EQ((*instances)[1]["architecture"], "arm64");
  EXPECT_EQ((*instances)[1]["image_id"], NewestServerImage(*stack, "eu-west-1", "arm64"));
  // The restarted daemon has to find the group made by the first one instead of adding its own.
  EXPECT_EQ(ManagedGroups(*stack, "eu-west-1").size(), 1u);
  EXPECT_THAT(*stack->ec2().LiveInstances(), IsEmpty());
}

TEST(FirstJobTest, UnusableImagesEndBeforeLaunchNamingTheWayOut) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  // This image exists but its deprecation time has long passed. The other id in the loop below is
  // never added, so the two passes cover a deprecated image and an unknown one.
  ASSERT_TRUE(stack->ec2()
                  .AddImage({{"image_id", "ami-00000000000000d0d"},
                             {"owner_id", "099720109477"},
                             {"name", "ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-amd64-server-20200101"},
                             {"deprecation_time", "2022-01-01T00:00:00.000Z"}})
                  .ok());
  for (const char* image : {"ami-00000000000000bad", "ami-00000000000000d0d"}) {
    ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [image](DaemonOptions& d) {
                       d.args.insert(d.args.end(), {"--image", image});
                     }).ok());
    SubprocessResult result = RunJob(*stack);
    EXPECT_EQ(result.status.ShellCode(), kTavrinFailed);
    // The error has to name the image that was refused as well as an argument that works.
    EXPECT_THAT(result.stderr_data, AllOf(HasSubstr(image), HasSubstr("--image ubuntu:24.04")));
  }
  // Looked at after the loop, so it covers both images.
  EXPECT_EQ(*stack->ec2().CountRequests("RunInstances"), 0);
}

TEST(FirstJobTest, WithoutTheWorkstationsAddressNothingIsLaunched) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  // The lookup of the workstation's public address now fails, so the daemon cannot tell which
  // source the SSH rule should admit.
  ASSERT_TRUE(stack->ec2().Config({{"checkip_status", 503}}).ok());
  SubprocessResult result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), kTavrinFailed);
  EXPECT_THAT(result.stderr_data, HasSubstr("--allow-ssh-from"));
  EXPECT_EQ(*stack->ec2().CountRequests("RunInstances"), 0);
  // The failed job must not leave a managed group behind either.
  EXPECT_THAT(ManagedGroups(*stack), IsEmpty());

  // With the sources named, no lookup is needed, and `tavrin check` passes
  // on the rule, saying what it could not verify.
  ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [](DaemonOptions& d) {
                     d.args.insert(d.args.end(), {"--allow-ssh-from", "127.0.0.0/8"});
                   }).ok());
  absl::StatusOr<SubprocessResult> check = stack->Tavrin({"check"});
  ASSERT_TRUE(check.ok()) << check.status();
  EXPECT_EQ(check->status.ShellCode(), 0) << check->stdout_data << check->stderr_data;
  EXPECT_THAT(check->stdout_data,
              AllOf(HasSubstr("✔ ssh access: security group tavrin-ssh"),
                    HasSubstr("127.0.0.0/8"), HasSubstr("not verified that this workstation")));
  result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), 0) << result.stderr_data;
  std::vector<json> groups = ManagedGroups(*stack);
  ASSERT_EQ(groups.size(), 1u);
  // The range is passed on as it was given, not narrowed to a single /32 address as in the default
  // case.
  EXPECT_EQ(groups[0]["ingress"][0]["cidr"], "127.0.0.0/8");
}

// EC2 out of reach is the daemon's trouble, not the client's: the job's own
// error reaches the user as it is, never as "cannot reach the tavrin daemon"
// (which the client says of its own connection only).
TEST(FirstJobTest, AnUnreachableEC2IsNotMistakenForAnUnreachableDaemon) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [](DaemonOptions& d) {
                     // Nothing listens on port 1 here: connections are refused.
                     d.env["AWS_ENDPOINT_URL_EC2"] = "http://127.0.0.1:1";
                   }).ok());
  SubprocessResult result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), kTavrinFailed);
  // The address from the override shows that the message is about the EC2 endpoint that was tried.
  EXPECT_THAT(result.stderr_data, HasSubstr("127.0.0.1"));
  EXPECT_THAT(result.stderr_data, Not(HasSubstr("tavrin daemon"))) << result.stderr_data;
  EXPECT_THAT(result.stderr_data, Not(HasSubstr("start it with"))) << result.stderr_data;

  absl::StatusOr<SubprocessResult> check = stack->Tavrin({"check"});
  ASSERT_TRUE(check.ok()) << check.status();
  EXPECT_NE(check->status.ShellCode(), 0);
  EXPECT_THAT(check->stdout_data + check->stderr_data, HasSubstr("127.0.0.1"));
  // `check` reports through its own path, so the same confusion is ruled out there separately,
  // over both output streams.
  EXPECT_THAT(check->stdout_data + check->stderr_data, Not(HasSubstr("tavrin daemon")))
      << check->stdout_data << check->stderr_data;

  // The client's own connection still says what to do.
  ASSERT_TRUE(stack->daemon().process().Signal(SIGTERM).ok());
  // Waits until the daemon is gone; a client started while it was still shutting down might yet
  // get an answer.
  ASSERT_TRUE(stack->daemon().process().Wait(std::chrono::seconds(30)).has_value());
  absl::StatusOr<SubprocessResult> jobs = stack->Tavrin({"jobs"});
  ASSERT_TRUE(jobs.ok()) << jobs.status();
  EXPECT_THAT(jobs->stderr_data, HasSubstr("cannot reach the tavrin daemon"));
  EXPECT_THAT(jobs->stderr_data, HasSubstr("start it with: tavrin-daemon"));
}

TEST(FirstJobTest, AWorkstationThatMovedIsToldWhyAndTheNextJobAdmitsIt) {
  StackOptions options;
  // Short, so the job from the new address fails soon, but long enough for
  // the other two jobs' first SSH on a loaded machine.
  options.daemon_args = {"--wait-timeout", "10"};
  std::unique_ptr<Stack> stack = StartStack(options);
  ASSERT_NE(stack, nullptr);
  SubprocessResult result = RunJob(*stack);
  ASSERT_EQ(result.status.ShellCode(), 0) << result.stderr_data;

  // A new network: SSH now comes from another address.
  ASSERT_TRUE(stack->ec2().Config({{"caller_ip", "127.0.0.2"}}).ok());
  result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), kTavrinFailed);
  EXPECT_THAT(result.stderr_data,
              AllOf(HasSubstr("do not admit TCP 22 from 127.0.0.2"),
                    HasSubstr("it was 127.0.0.1"), HasSubstr("the next job admits it")));

  // The same command again, without a restart: the daemon has to recover by itself, as the error
  // message just promised.
  result = RunJob(*stack);
  EXPECT_EQ(result.status.ShellCode(), 0) << result.stderr_data;
  std::vector<json> groups = ManagedGroups(*stack);
  ASSERT_EQ(groups.size(), 1u);
  // The rule for the new address is added beside the old one, which stays: one rule before the
  // move, two after it.
  EXPECT_EQ(groups[0]["ingress"].size(), 2u) << groups[0].dump();
  EXPECT_THAT(*stack->ec2().LiveInstances(), IsEmpty());
}

// ------------------------------------------------------------------- check

struct CheckRun {
  // No real exit code is -1, so a client that could not be run at all cannot pass for a check that
  // ended with 0 or 1.
  int exit_code = -1;
  std::string output;
};

// Both streams are joined, so the tests can look for a line without caring where it was printed.
CheckRun Check(Stack& stack) {
  absl::StatusOr<SubprocessResult> result = stack.Tavrin({"check"});
  EXPECT_TRUE(result.ok()) << result.status();
  if (!result.ok()) return {};
  return {result->status.ShellCode(), result->stdout_data + result->stderr_data};
}

TEST(CheckTest, PassesOnAGoodSetUpAndLaunchesNothing) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  CheckRun fresh = Check(*stack);
  EXPECT_EQ(fresh.exit_code, 0) << fresh.output;
  for (const char* line :
       {"✔ credentials: AKID…TEST from environment, accepted by EC2 in us-west-2",
        "✔ launch: RunInstances would succeed", "✔ image: ami-0828a1066dc750737",
        "✔ instance type: t2.micro (x86_64) is offered in us-west-2",
        "✔ network: the default VPC", "✔ key pair: \"zelto\" is not in us-west-2 yet",
        "✔ ssh access: security group tavrin-ssh is not in", "✔ ssh: ", "✔ rsync: "}) {
    EXPECT_THAT(fresh.output, HasSubstr(line));
  }
  // The "RunInstances would succeed" line must therefore come from a dry run, which Changes leaves
  // out.
  EXPECT_THAT(Changes(*stack), IsEmpty());
  EXPECT_THAT(ManagedGroups(*stack), IsEmpty());

  // After a first job everything exists, and still nothing changes.
  ASSERT_EQ(RunJob(*stack).status.ShellCode(), 0);
  // The job itself made changes, so from here on the count is compared with its value before the
  // second check instead of with zero.
  const size_t changes_before = Changes(*stack).size();
  CheckRun after = Check(*stack);
  EXPECT_EQ(after.exit_code, 0) << after.output;
  // Now the key pair and the group exist, so the check has to compare them with the local key and
  // address, where the first run could only say that they were not there yet.
  EXPECT_THAT(after.output,
              AllOf(HasSubstr("is its private key"),
                    HasSubstr("admits TCP 22 from 127.0.0.1 (this workstation)")));
  EXPECT_EQ(Changes(*stack).size(), changes_before);
  EXPECT_THAT(*stack->ec2().LiveInstances(), IsEmpty());
}

// Writes a fresh RSA key to `path` (owner-only) and returns its public line.
std::string MakeKey(const std::string& path) {
  // ssh-keygen writes the private key to `path` and the public one to `path`.pub. It asks before
  // overwriting a file, so `path` must not exist yet.
  SubprocessOptions keygen;
  keygen.argv = {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", path};
  absl::StatusOr<SubprocessResult> made = RunSubprocess(keygen);
  EXPECT_TRUE(made.ok() && made->status.ok());
  std::ifstream in(path + ".pub");
  std::string line;
  std::getline(in, line);
  return line;
}

// One row of the table below. `make` runs on a freshly reset account, before the daemon is
// restarted with whatever it added to `daemon_args`; the last two fields are then both looked for
// in the check's output.
struct Fault {
  std::string name;
  // Sets the fault up: the stack's account, files, or daemon arguments.
  std::function<void(Stack&, std::vector<std::string>& daemon_args)> make;
  std::string failed_line;  // start of the failed line
  std::string says;         // what it says
};

TEST(CheckTest, NamesTheFaultOfEachBadSetUpAndLaunchesNothing) {
  std::unique_ptr<Stack> stack = StartStack();
  ASSERT_NE(stack, nullptr);
  const std::vector<Fault> faults = {
      {"no permission",
       [](Stack& s, std::vector<std::string>&) {
         ASSERT_TRUE(s.ec2().DenyActions({"ec2:RunInstances"}).ok());
       },
       "✘ launch: not allowed: ec2:RunInstances is missing", "allow ec2:RunInstances"},
      {"tags not allowed",
       [](Stack& s, std::vector<std::string>&) {
         // RunInstances itself stays allowed here. EC2 also requires CreateTags when a launch sets
         // tags, so the check has to name that permission and not the launch.
         ASSERT_TRUE(s.ec2().DenyActions({"ec2:CreateTags"}).ok());
       },
       "✘ launch: not allowed: ec2:CreateTags is missing", "IAM policy"},
      {"unknown image",
       [](Stack&, std::vector<std::string>& args) {
         args.insert(args.end(), {"--image", "ami-00000000000000bad"});
       },
       "✘ image: image ami-00000000000000bad does not exist in region us-west-2",
       "--image ubuntu:24.04"},
      {"key mismatch",
       [](Stack& s, std::vector<std::string>&) {
         // Two separate keys: the public half of `other` is registered as "zelto", while
         // ~/.ssh/zelto.pem gets a new one. The names agree and only the contents differ, so a
         // check by name alone would miss it.
         std::string other = MakeKey(s.work() + "/other");
         ASSERT_TRUE(s.ec2().ImportKeyPair("zelto", other).ok());
         ::mkdir((s.home() + "/.ssh").c_str(), 0700);
         // The directory has to be made first, since the loop removes it before each fault and
         // ssh-keygen does not create it. The public line is not needed.
         MakeKey(s.home() + "/.ssh/zelto.pem");
       },
       "✘ key pair: the key pair \"zelto\" in region us-west-2 holds another key than "
       "~/.ssh/zelto.pem",
       "aws ec2 delete-key-pair --key-name zelto --region us-west-2"},
      {"no SSH rule",
       [](Stack& s, std::vector<std::string>& args) {
         // The default group's id is looked up because the endpoint assigns it; naming that group
         // explicitly replaces the managed one that would have had an SSH rule.
         absl::StatusOr<json> network = s.ec2().Network();
         ASSERT_TRUE(network.ok());
         for (const json& g : (*network)["security_groups"]) {
           if (g["group_name"] == "default") {
             args.insert(args.end(), {"--security-group", g["group_id"].get<std::string>()});
           }
         }
       },
       "✘ ssh access: security group(s) sg-", "admit no TCP 22 from 127.0.0.1"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Each fault starts from a reset account, key pairs included, and without ~/.ssh. Otherwise a
    // denied action or the mismatched "zelto" key would carry over and a later row could fail for
    // an earlier row's reason.
    ASSERT_TRUE(stack->ec2().Reset(/*keypairs=*/true).ok());
    std::filesystem::remove_all(stack->home() + "/.ssh");
    std::vector<std::string> args;
    // An ASSERT inside `make` leaves only that lambda: the failure is recorded, but this loop goes
    // on with the row.
    fault.make(*stack, args);
    ASSERT_TRUE(stack->RestartDaemon(SIGTERM, [&args](DaemonOptions& d) {
                       d.args.insert(d.args.end(), args.begin(), args.end());
                     }).ok());
    CheckRun run = Check(*stack);
    // Exactly 1, so neither a passing check nor the -1 of a client that did not run is accepted.
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, AllOf(HasSubstr(fault.failed_line), HasSubstr(fault.says)));
    // A check that finds a fault must be as free of side effects as one that passes, so nothing
    // may be created or repaired along the way.
    EXPECT_THAT(Changes(*stack), IsEmpty()) << run.output;
    EXPECT_THAT(*stack->ec2().Instances(), IsEmpty());
  }
}

}  // namespace
}  // namespace tavrin
