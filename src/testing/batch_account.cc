// Batch test account.
#include "src/testing/batch_account.h"

#include "src/aws/api/endpoints.h"
#include "src/aws/api/iam_client.h"
#include "src/batch/batch_setup.h"

namespace tavrin::testing {

batch::BatchSettings BatchTestSettings(const BatchEndpoint& endpoint,
                                       const std::string& scratch_dir) {
  using std::chrono::milliseconds;
  batch::BatchSettings settings;
  settings.region = endpoint.region();
  settings.workstation_id = "0123456789abcdef";
  settings.scratch_dir = scratch_dir;
  settings.resolve.env = [env = endpoint.ClientEnv()](
                             const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  settings.resolve.region = settings.region;
  settings.credentials = std::make_shared<aws::CredentialSource>(
      settings.resolve, [](absl::string_view) {});
  settings.retry = {3, milliseconds(1), milliseconds(5)};
  settings.poll_interval = milliseconds(50);
  settings.log_poll_interval = milliseconds(50);
  settings.log_settle = std::chrono::seconds(5);
  settings.stop_timeout = std::chrono::seconds(20);
  return settings;
}

absl::Status PrepareBatchAccount(const batch::BatchSettings& settings) {
  absl::StatusOr<std::unique_ptr<batch::BatchClients>> clients =
      batch::MakeClients(settings, settings.region);
  if (!clients.ok()) return clients.status();
  absl::StatusOr<aws::ServiceEndpoint> iam_at =
      aws::ResolveEndpoint(aws::kIAMEndpoint, settings.region, settings.resolve);
  if (!iam_at.ok()) return iam_at.status();
  aws::AWSClientOptions options;
  options.region = iam_at->signing_region;
  options.endpoint = iam_at->url;
  options.credential_source = settings.credentials;
  absl::StatusOr<std::unique_ptr<aws::IAMClient>> iam = aws::IAMClient::Create(options);
  if (!iam.ok()) return iam.status();
  batch::SetupOptions setup;
  setup.queue = settings.queue;
  setup.subnets = {"subnet-0a1"};
  setup.security_groups = {"sg-0c1"};
  setup.poll_interval = std::chrono::milliseconds(20);
  batch::SetupClients setup_clients{clients->get(), iam->get(), nullptr};
  return batch::SetUpBatch(setup, setup_clients, [](const std::string&) {});
}

}  // namespace tavrin::testing
