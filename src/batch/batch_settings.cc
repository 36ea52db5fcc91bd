// Batch settings and clients.
#include "src/batch/batch_settings.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/endpoints.h"

namespace tavrin::batch {
namespace {

// The resolved endpoint of `rule` in `region`, or `given` when set.
absl::StatusOr<aws::ServiceEndpoint> Endpoint(const aws::EndpointRule& rule,
                                              const BatchSettings& settings,
                                              const std::string& region,
                                              const std::string& given) {
  // The rule is resolved even when `given` is set, because the signing region still has to come
  // from it. A rule that fails to resolve is therefore an error with or without a given URL.
  absl::StatusOr<aws::ServiceEndpoint> resolved =
      aws::ResolveEndpoint(rule, region, settings.resolve);
  if (!resolved.ok() || given.empty()) return resolved;
  // Only the URL changes; the signing region stays as resolved. `configured` is what makes
  // MakeClients choose path-style addressing for S3.
  resolved->url = given;
  resolved->configured = true;
  return resolved;
}

aws::AWSClientOptions Options(const BatchSettings& settings, const aws::ServiceEndpoint& ep) {
  aws::AWSClientOptions o;
  // The client gets the endpoint's signing region rather than the region the caller named, since
  // the two can differ (a global endpoint signs for one fixed region).
  o.region = ep.signing_region;
  o.endpoint = ep.url;
  o.credential_source = settings.credentials;
  o.retry = settings.retry;
  return o;
}

}  // namespace

// Set-up creates its queues under the names this returns, so a changed suffix here would leave
// queues already made under the old names unused.
std::string QueueFor(const std::string& queue, core::SpotPolicy spot_policy) {
  switch (spot_policy) {
    case core::SpotPolicy::kSpot:
      return absl::StrCat(queue, "-spot");
    case core::SpotPolicy::kSpotWithFallback:
      return absl::StrCat(queue, "-spot-fallback");
    case core::SpotPolicy::kOnDemand:
      break;
  }
  return queue;
}

// All four endpoints are resolved before the first client is created, and the first error ends the
// call; clients made by then are freed with `clients`. Only Batch and S3 can be given an endpoint,
// while Logs and STS pass "" and keep the resolved one.
absl::StatusOr<std::unique_ptr<BatchClients>> MakeClients(const BatchSettings& settings,
                                                          const std::string& region,
                                                          const std::string& batch_endpoint,
                                                          const std::string& s3_endpoint) {
  auto clients = std::make_unique<BatchClients>();
  clients->region = region;
  absl::StatusOr<aws::ServiceEndpoint> batch =
      Endpoint(aws::kBatchEndpoint, settings, region, batch_endpoint);
  if (!batch.ok()) return batch.status();
  absl::StatusOr<aws::ServiceEndpoint> s3 = Endpoint(aws::kS3Endpoint, settings, region, s3_endpoint);
  if (!s3.ok()) return s3.status();
  absl::StatusOr<aws::ServiceEndpoint> logs = Endpoint(aws::kLogsEndpoint, settings, region, "");
  if (!logs.ok()) return logs.status();
  absl::StatusOr<aws::ServiceEndpoint> sts = Endpoint(aws::kSTSEndpoint, settings, region, "");
  if (!sts.ok()) return sts.status();
  // The URLs kept are the ones in use, whether given or resolved.
  clients->batch_endpoint = batch->url;
  clients->s3_endpoint = s3->url;

  absl::StatusOr<std::unique_ptr<aws::BatchClient>> b =
      aws::BatchClient::Create(Options(settings, *batch));
  if (!b.ok()) return b.status();
  clients->batch = *std::move(b);
  // Virtual-hosted addressing puts the bucket in the host name, which a configured endpoint may
  // not answer to; path style keeps the host as given.
  absl::StatusOr<std::unique_ptr<aws::S3Client>> s = aws::S3Client::Create(
      Options(settings, *s3),
      s3->configured ? aws::S3Addressing::kPath : aws::S3Addressing::kVirtualHosted);
  if (!s.ok()) return s.status();
  clients->s3 = *std::move(s);
  absl::StatusOr<std::unique_ptr<aws::LogsClient>> l =
      aws::LogsClient::Create(Options(settings, *logs));
  if (!l.ok()) return l.status();
  clients->logs = *std::move(l);
  absl::StatusOr<std::unique_ptr<aws::STSClient>> t =
      aws::STSClient::Create(Options(settings, *sts));
  if (!t.ok()) return t.status();
  clients->sts = *std::move(t);
  return clients;
}

// Goes by prefix alone: "cn-north-1" gives "aws-cn", "us-gov-west-1" gives "aws-us-gov", and
// whatever matches neither, such as "eu-west-1", gives "aws".
std::string Partition(const std::string& region) {
  if (absl::StartsWith(region, "cn-")) return "aws-cn";
  if (absl::StartsWith(region, "us-gov-")) return "aws-us-gov";
  return "aws";
}

// Bucket names are shared between accounts, so the account and region in the name keep two set-ups
// from wanting the same one.
std::string DefaultBucket(const std::string& account, const std::string& region) {
  return absl::StrCat("tavrin-", account, "-", region);
}

// IAM is not regional: the ARN's region field stays empty (the "::"), and `region` serves only to
// pick the partition.
std::string RoleArn(const std::string& region, const std::string& account,
                    const std::string& role_name) {
  return absl::StrCat("arn:", Partition(region), ":iam::", account, ":role/", role_name);
}

}  // namespace tavrin::batch
