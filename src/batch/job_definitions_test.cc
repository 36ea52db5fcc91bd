#include "src/batch/job_definitions.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::batch {
namespace {

using ::testing::HasSubstr;

DefinitionSettings Settings() {
  DefinitionSettings s;
  s.job_role_arn = "arn:aws:iam::123456789012:role/tavrin-batch-job";
  s.execution_role_arn = "arn:aws:iam::123456789012:role/tavrin-batch-execution";
  return s;
}

TEST(JobDefinitionsTest, ADefinitionIsReusedOnlyWhileItRunsJobsTheSameWay) {
  const aws::RegisterJobDefinitionRequest wanted = DefinitionFor("3.12", Settings());
  EXPECT_EQ(wanted.job_definition_name, "tavrin-python-3_12");
  EXPECT_EQ(wanted.container_properties.image,
            "public.ecr.aws/docker/library/python:3.12-slim");
  EXPECT_THAT(wanted.container_properties.command.back(), HasSubstr("def main()"));
  aws::JobDefinition existing;
  static_cast<aws::RegisterJobDefinitionRequest&>(existing) = wanted;
  existing.status = "ACTIVE";
  existing.revision = 4;
  EXPECT_TRUE(SameDefinition(existing, wanted));

  struct Change {
    const char* what;
    std::function<void(aws::JobDefinition&)> apply;
  } changes[] = {
      {"inactive", [](aws::JobDefinition& d) { d.status = "INACTIVE"; }},
      {"image", [](aws::JobDefinition& d) { d.container_properties.image += "x"; }},
      {"program", [](aws::JobDefinition& d) { d.container_properties.command.back() += "#"; }},
      {"job role", [](aws::JobDefinition& d) { d.container_properties.job_role_arn += "2"; }},
      {"memory",
       [](aws::JobDefinition& d) { d.container_properties.resource_requirements[1].value = "4096"; }},
      {"public ip", [](aws::JobDefinition& d) { d.container_properties.assign_public_ip = "DISABLED"; }},
      {"platform", [](aws::JobDefinition& d) { d.platform_capabilities = {"EC2"}; }},
      {"environment",
       [](aws::JobDefinition& d) { d.container_properties.environment = {{"A", "b"}}; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    aws::JobDefinition changed = existing;
    c.apply(changed);
    EXPECT_FALSE(SameDefinition(changed, wanted));
  }
}

}  // namespace
}  // namespace tavrin::batch
