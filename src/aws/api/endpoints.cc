/*
 * Works out the URL and signing region for calls to an AWS service. ResolveEndpoint checks the
 * region, loads the shared config, picks the profile and builds AWS's own endpoint from the
 * service's rule; a configured URL may then replace that address. The signing region comes from
 * the rule and the region asked for, so a configured URL does not change it.
 */
#include "src/aws/api/endpoints.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace tavrin::aws {

const EndpointRule kEC2Endpoint = {{"EC2", "ec2", "EC2"}, "ec2"};
const EndpointRule kS3Endpoint = {{"S3", "s3", "S3"}, "s3"};
const EndpointRule kBatchEndpoint = {{"BATCH", "batch", "Batch"}, "batch"};
const EndpointRule kLogsEndpoint = {
    {"CLOUDWATCH_LOGS", "cloudwatch_logs", "CloudWatch Logs"}, "logs"};
const EndpointRule kIAMEndpoint = {{"IAM", "iam", "IAM"}, "iam", true};
const EndpointRule kSTSEndpoint = {{"STS", "sts", "STS"}, "sts"};
// Its API answers for every region from us-east-1 (and a few others).
const EndpointRule kPricingEndpoint = {
    {"PRICING", "pricing", "Price List"}, "api.pricing", false, "us-east-1"};

namespace {

// AWS's own endpoint of `rule` in `region`, and the region it signs for.
ServiceEndpoint DefaultEndpoint(const EndpointRule& rule,
                                absl::string_view region) {
  // A home region wins over the region asked for: pricing in eu-west-1 is still reached at, and
  // signed for, us-east-1.
  if (!rule.home_region.empty()) {
    return {DefaultServiceURL(rule.host_prefix, rule.home_region), rule.home_region};
  }
  if (!rule.global) {
    return {DefaultServiceURL(rule.host_prefix, region), std::string(region)};
  }
  // All cn- regions share one host here, so cn-northwest-1 is also sent to and signed for
  // cn-north-1.
  if (absl::StartsWith(region, "cn-")) {
    return {absl::StrCat("https://", rule.host_prefix,
                         ".cn-north-1.amazonaws.com.cn"),
            "cn-north-1"};
  }
  return {absl::StrCat("https://", rule.host_prefix, ".amazonaws.com"),
          "us-east-1"};
}

}  // namespace

absl::StatusOr<ServiceEndpoint> ResolveEndpoint(const EndpointRule& rule,
                                                absl::string_view region,
                                                const ResolveOptions& options) {
  if (!IsValidRegion(region)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid AWS region \"", region,
        "\": expected lower-case letters, digits and '-', e.g. us-west-2"));
  }
  absl::StatusOr<SharedConfig> config = LoadSharedConfig(options.env);
  if (!config.ok()) return config.status();
  SelectedProfile selected = SelectProfile(options.env);
  // A missing profile is an error only when selected_by says what chose it; otherwise the name is
  // passed on unchecked.
  if (!selected.selected_by.empty() && !config->HasProfile(selected.name)) {
    return absl::FailedPreconditionError(
        absl::StrCat("AWS profile \"", selected.name, "\" (from ",
                     selected.selected_by, ") not found in ", config->Where()));
  }
  ServiceEndpoint endpoint = DefaultEndpoint(rule, region);
  absl::StatusOr<std::string> url = ResolveServiceEndpoint(
      rule.name, endpoint.url, options.env, *config, selected.name);
  if (!url.ok()) return url.status();
  // Must run before the move below. A setting that spells out the default URL exactly leaves this
  // false.
  endpoint.configured = *url != endpoint.url;
  endpoint.url = *std::move(url);
  return endpoint;
}

}  // namespace tavrin::aws
