// Endpoints of the services beside EC2 (EC2's own resolution, the config
// file's [services] sections and the ignore switch are covered in
// src/aws/credentials_test.cc through ResolveEC2Endpoint, which shares this
// code).
#include "src/aws/api/endpoints.h"

#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::aws {
namespace {

using ::testing::HasSubstr;

ResolveOptions WithEnv(std::map<std::string, std::string> vars) {
  ResolveOptions options;
  // No HOME: no shared files, only the variables.
  options.env = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return options;
}

TEST(ResolveEndpointTest, EachServiceItsVariableThenTheGeneralOne) {
  const std::map<std::string, std::string> env = {
      {"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"},
      {"AWS_ENDPOINT_URL_BATCH", "http://127.0.0.1:9001/"},
      {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://127.0.0.1:9002/"},
      {"AWS_ENDPOINT_URL_IAM", "http://127.0.0.1:9003/"}};
  struct Case {
    const EndpointRule* rule;
    std::map<std::string, std::string> env;
    std::string region;
    ServiceEndpoint want;
  } cases[] = {
      // AWS's own host names.
      {&kBatchEndpoint,
       {},
       "eu-west-1",
       {"https://batch.eu-west-1.amazonaws.com", "eu-west-1", false}},
      {&kLogsEndpoint,
       {},
       "eu-west-1",
       {"https://logs.eu-west-1.amazonaws.com", "eu-west-1", false}},
      {&kS3Endpoint,
       {},
       "cn-north-1",
       {"https://s3.cn-north-1.amazonaws.com.cn", "cn-north-1", false}},
      {&kSTSEndpoint,
       {},
       "ap-south-1",
       {"https://sts.ap-south-1.amazonaws.com", "ap-south-1", false}},
      // IAM is global and signed for us-east-1 whatever the region.
      {&kIAMEndpoint,
       {},
       "eu-west-1",
       {"https://iam.amazonaws.com", "us-east-1", false}},
      {&kIAMEndpoint,
       {},
       "cn-northwest-1",
       {"https://iam.cn-north-1.amazonaws.com.cn", "cn-north-1", false}},
      // The service's own variable first, then the general one.
      {&kBatchEndpoint,
       env,
       "eu-west-1",
       {"http://127.0.0.1:9001/", "eu-west-1", true}},
      {&kLogsEndpoint,
       env,
       "eu-west-1",
       {"http://127.0.0.1:9002/", "eu-west-1", true}},
      {&kS3Endpoint,
       env,
       "eu-west-1",
       {"http://127.0.0.1:9000/", "eu-west-1", true}},
      {&kSTSEndpoint,
       env,
       "eu-west-1",
       {"http://127.0.0.1:9000/", "eu-west-1", true}},
      // A configured IAM endpoint is still signed for us-east-1.
      {&kIAMEndpoint,
       env,
       "eu-west-1",
       {"http://127.0.0.1:9003/", "us-east-1", true}},
      {&kEC2Endpoint,
       env,
       "eu-west-1",
       {"http://127.0.0.1:9000/", "eu-west-1", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule->name.display + " " + c.region);
    absl::StatusOr<ServiceEndpoint> got =
        ResolveEndpoint(*c.rule, c.region, WithEnv(c.env));
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->url, c.want.url);
    EXPECT_EQ(got->signing_region, c.want.signing_region);
    EXPECT_EQ(got->configured, c.want.configured);
  }
}

TEST(ResolveEndpointTest, BadSettingsAreNamed) {
  absl::StatusOr<ServiceEndpoint> bad =
      ResolveEndpoint(kS3Endpoint, "us-west-2",
                      WithEnv({{"AWS_ENDPOINT_URL_S3", "s3.example.com"}}));
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(bad.status().message(), HasSubstr("AWS_ENDPOINT_URL_S3"));
  EXPECT_EQ(ResolveEndpoint(kBatchEndpoint, "us-west-2/x", WithEnv({}))
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
  // The switch that turns configured endpoints off.
  absl::StatusOr<ServiceEndpoint> ignored = ResolveEndpoint(
      kBatchEndpoint, "us-west-2",
      WithEnv({{"AWS_ENDPOINT_URL_BATCH", "http://127.0.0.1:1/"},
               {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}}));
  ASSERT_TRUE(ignored.ok());
  EXPECT_FALSE(ignored->configured);
}

}  // namespace
}  // namespace tavrin::aws
