// Where each AWS service tavrin calls is reached, resolved as the AWS SDKs do
// (see ResolveServiceEndpoint in src/aws/aws_config.h for the order of the
// settings): AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL, then the
// profile's [services] entry and endpoint_url, else AWS's own endpoint.
#ifndef TAVRIN_AWS_API_ENDPOINTS_H_
#define TAVRIN_AWS_API_ENDPOINTS_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "src/aws/aws_config.h"
#include "src/aws/credentials.h"

namespace tavrin::aws {

// One service as endpoint settings and AWS's host names know it.
struct EndpointRule {
  ServiceName name;  // e.g. {"CLOUDWATCH_LOGS", "cloudwatch_logs", ...}
  // The host's first label: https://{prefix}.{region}.amazonaws.com.
  std::string host_prefix;
  // Global services (IAM) have one endpoint and sign for one region
  // whatever region is asked for: https://{prefix}.amazonaws.com, signed
  // for us-east-1 (China: {prefix}.cn-north-1.amazonaws.com.cn, signed for
  // cn-north-1).
  bool global = false;
  // Services served from one region for every region (the Price List):
  // https://{prefix}.{home_region}.amazonaws.com, signed for home_region.
  std::string home_region;
};

extern const EndpointRule kEC2Endpoint;
extern const EndpointRule kS3Endpoint;
extern const EndpointRule kBatchEndpoint;
extern const EndpointRule kLogsEndpoint;  // CloudWatch Logs
extern const EndpointRule kIAMEndpoint;
extern const EndpointRule kSTSEndpoint;
extern const EndpointRule kPricingEndpoint;  // the Price List query API

struct ServiceEndpoint {
  std::string url;             // base URL, e.g. https://batch.us-west-2...
  std::string signing_region;  // the region requests are signed for
  // True when the URL came from a setting rather than AWS's own host names
  // (S3 then addresses buckets in the path, as the SDKs do).
  bool configured = false;
};

// The endpoint of `rule`'s service in `region`. Returns INVALID_ARGUMENT for
// a malformed region or a configured URL that is not http(s) (naming the
// setting), FAILED_PRECONDITION when AWS_PROFILE names a profile that does
// not exist, or a shared file that cannot be read.
absl::StatusOr<ServiceEndpoint> ResolveEndpoint(
    const EndpointRule& rule, absl::string_view region,
    const ResolveOptions& options = {});

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_ENDPOINTS_H_
