// tavrin setup batch.
#include "src/daemon/setup_command.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "CLI/CLI.hpp"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/endpoints.h"
#include "src/aws/api/iam_client.h"
#include "src/aws/ec2_client.h"
#include "src/batch/batch_settings.h"
#include "src/batch/batch_setup.h"

namespace tavrin::daemon {
namespace {

// Turns the command line of `setup batch` into AWS resources and a printed summary. SetupMain
// binds the options to one SetupArgs, has CheckNames look at the names, and only then lets SetUp
// talk to AWS. SetUp builds its clients from a single BatchSettings, so the IAM and EC2 clients
// share one credential source, then hands borrowed pointers to SetUpBatch. After that succeeds it
// asks STS for the account, which the default bucket name and the IAM policy are made from. Errors
// travel back as statuses, which SetupMain alone turns into messages and exit codes.
struct SetupArgs {
  std::string region = "us-west-2";
  batch::SetupOptions options;
};

// A client of `rule`'s service in `settings`' region, with its credentials.
template <typename Client>
absl::StatusOr<std::unique_ptr<Client>> MakeClient(
    const aws::EndpointRule& rule, const batch::BatchSettings& settings) {
  // Signing region and URL both come from the resolved endpoint, not straight from
  // `settings.region`: a global service such as IAM may be signed for another region than the one
  // asked for.
  absl::StatusOr<aws::ServiceEndpoint> at =
      aws::ResolveEndpoint(rule, settings.region, settings.resolve);
  if (!at.ok()) return at.status();
  aws::AWSClientOptions options;
  options.region = at->signing_region;
  options.endpoint = at->url;
  options.credential_source = settings.credentials;
  return Client::Create(options);
}

// Runs before a client exists, so a bad name is refused without a call to AWS. CheckBatchName is
// given the option's name for its message; CheckBucketName is not, so the prefix is added here. An
// unset bucket passes, since SetUp uses the default name then.
absl::Status CheckNames(const SetupArgs& args) {
  if (absl::Status s = aws::CheckBatchName("--queue", args.options.queue);
      !s.ok())
    return s;
  if (!args.options.bucket.empty()) {
    if (absl::Status s = aws::CheckBucketName(args.options.bucket); !s.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("--bucket: ", s.message()));
    }
  }
  return absl::OkStatus();
}

// The set-up itself, then the policy the workstation needs.
absl::Status SetUp(const SetupArgs& args) {
  batch::BatchSettings settings;
  settings.region = args.region;
  // The resolver keeps its own copy of the region. Set it before the credential source is built,
  // because that is constructed from `settings.resolve`.
  settings.resolve.region = args.region;
  settings.credentials =
      std::make_shared<aws::CredentialSource>(settings.resolve);
  absl::StatusOr<std::unique_ptr<batch::BatchClients>> clients =
      batch::MakeClients(settings, settings.region);
  if (!clients.ok()) return clients.status();
  absl::StatusOr<std::unique_ptr<aws::IAMClient>> iam =
      MakeClient<aws::IAMClient>(aws::kIAMEndpoint, settings);
  if (!iam.ok()) return iam.status();
  absl::StatusOr<std::unique_ptr<aws::EC2Client>> ec2 =
      MakeClient<aws::EC2Client>(aws::kEC2Endpoint, settings);
  if (!ec2.ok()) return ec2.status();
  // These are borrowed pointers: `clients`, `iam` and `ec2` own the objects and must outlive the
  // SetUpBatch call.
  batch::SetupClients setup_clients{clients->get(), iam->get(), ec2->get()};
  absl::Status done = batch::SetUpBatch(
      args.options, setup_clients, [](const std::string& line) {
        // Flushed line by line, so progress shows during the long waits even when stdout is a
        // pipe.
        std::cout << line << "\n" << std::flush;
      });
  if (!done.ok()) return done;
  absl::StatusOr<aws::CallerIdentity> me = (*clients)->sts->GetCallerIdentity();
  if (!me.ok()) return me.status();
  const std::string bucket =
      args.options.bucket.empty()
          ? batch::DefaultBucket(me->account, args.region)
          : args.options.bucket;
  // Only options that differ from the defaults are repeated in the command, so a plain set-up
  // prints just the backend and the region. The policy gets the resolved bucket name either way.
  std::cout
      << "\nReady: start the daemon with\n  tavrin-daemon SOCKET --backend "
         "batch --region "
      << args.region
      << (args.options.queue == batch::kDefaultQueue
              ? std::string()
              : absl::StrCat(" --batch-queue ", args.options.queue))
      << (args.options.bucket.empty() ? std::string()
                                      : absl::StrCat(" --s3-bucket ", bucket))
      << "\nThe credentials it runs with need this IAM policy (no more):\n"
      << batch::WorkstationPolicy(args.region, me->account, args.options.queue,
                                  bucket)
      << "\n";
  return absl::OkStatus();
}

}  // namespace

int SetupMain(int argc, char** argv) {
  CLI::App app{
      "make, once per account and region, what a back end needs in AWS",
      "tavrin setup"};
  // `setup` without a subcommand is thereby a parse error, which ends in exit code 2.
  app.require_subcommand(1);
  SetupArgs args;
  CLI::App* batch_cmd =
      app.add_subcommand("batch",
                         "the batch back end: the bucket, the job and "
                         "execution roles, a Fargate and a "
                         "Fargate Spot compute environment, and the queues; "
                         "makes only what is missing and "
                         "says what it found");
  // The options write straight into `args`, so it must outlive the parse. capture_default_str
  // reads the value held now, which keeps the help text in step with the initial values of the
  // fields.
  batch_cmd->add_option("--region", args.region, "AWS region")
      ->capture_default_str();
  batch_cmd
      ->add_option(
          "--queue", args.options.queue,
          "the on-demand queue (QUEUE-spot and QUEUE-spot-fallback beside it)")
      ->capture_default_str();
  batch_cmd->add_option(
      "--bucket", args.options.bucket,
      "the bucket of jobs' files (default tavrin-ACCOUNT-REGION)");
  CLI::Option* vpc = batch_cmd->add_option(
      "--vpc", args.options.vpc,
      "put the tasks in this VPC's public subnets (default: the "
      "default VPC's)");
  CLI::Option* subnet =
      batch_cmd->add_option("--subnet", args.options.subnets,
                            "put the tasks in this subnet (repeatable; it "
                            "needs a way to the internet)");
  // Naming both a VPC and subnets is a parse error, so SetUp gets at most one of the two.
  vpc->excludes(subnet);
  batch_cmd->add_option(
      "--security-group", args.options.security_groups,
      "the tasks' security group (repeatable; default: the VPC's default "
      "group; only outbound traffic is needed)");
  batch_cmd
      ->add_option("--max-vcpus", args.options.max_vcpus,
                   "each compute environment's most vCPUs at once")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  // The option is parsed as a plain integer, since the field is a chrono duration. It starts from
  // the field's default and is copied back after the parse; without that copy the option would
  // have no effect.
  int64_t poll_ms = args.options.poll_interval.count();
  batch_cmd
      ->add_option(
          "--poll-interval-ms", poll_ms,
          "how often the compute environments and queues are looked at "
          "while Batch makes them")
      ->check(CLI::Range(10, 600000))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError too, with exit code 0. app.exit prints the help or the
    // error, and its various nonzero codes all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  args.options.poll_interval = std::chrono::milliseconds(poll_ms);
  if (absl::Status s = CheckNames(args); !s.ok()) {
    std::cerr << "tavrin setup batch: " << s.message() << "\n";
    return 2;
  }
  if (absl::Status s = SetUp(args); !s.ok()) {
    std::cerr << "tavrin setup batch: " << s.message()
              << "\n(what was made stays; run it again to go on from there)\n";
    return 1;
  }
  return 0;
}

}  // namespace tavrin::daemon
