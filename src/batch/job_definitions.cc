// Job definitions.
#include "src/batch/job_definitions.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"

namespace tavrin::batch {
namespace {

// container_main.py, embedded at build time (see CMakeLists.txt).
constexpr char kContainerProgram[] =
#include "batch_container_main.inc"
    ;

std::string Resource(const std::vector<aws::ResourceRequirement>& list,
                     const std::string& type) {
  for (const aws::ResourceRequirement& r : list) {
    if (r.type == type) return r.value;
  }
  return "";
}

}  // namespace

std::string PythonImage(const std::string& python_version) {
  return absl::StrCat("public.ecr.aws/docker/library/python:", python_version, "-slim");
}

std::string DefinitionName(const std::string& python_version) {
  return absl::StrCat("tavrin-python-", absl::StrReplaceAll(python_version, {{".", "_"}}));
}

const std::string& ContainerProgram() {
  static const std::string program(kContainerProgram);
  return program;
}

aws::RegisterJobDefinitionRequest DefinitionFor(const std::string& python_version,
                                                const DefinitionSettings& settings) {
  aws::RegisterJobDefinitionRequest r;
  r.job_definition_name = DefinitionName(python_version);
  r.type = "container";
  r.platform_capabilities = {"FARGATE"};
  aws::ContainerProperties& c = r.container_properties;
  c.image = PythonImage(python_version);
  c.command = {"python", "-u", "-c", ContainerProgram()};
  c.job_role_arn = settings.job_role_arn;
  c.execution_role_arn = settings.execution_role_arn;
  c.resource_requirements = {{"VCPU", settings.size.vcpus},
                             {"MEMORY", absl::StrCat(settings.size.memory_mib)}};
  c.assign_public_ip = "ENABLED";
  c.fargate_platform_version = "LATEST";
  c.log_configuration = aws::LogConfiguration{};
  r.tags = {{"tavrin:managed", "true"}};
  return r;
}

bool SameDefinition(const aws::JobDefinition& existing,
                    const aws::RegisterJobDefinitionRequest& wanted) {
  const aws::ContainerProperties& a = existing.container_properties;
  const aws::ContainerProperties& b = wanted.container_properties;
  auto driver = [](const aws::ContainerProperties& c) {
    return c.log_configuration.has_value() ? c.log_configuration->log_driver : "";
  };
  return existing.status == "ACTIVE" && existing.type == wanted.type &&
         existing.platform_capabilities == wanted.platform_capabilities &&
         a.image == b.image && a.command == b.command && a.job_role_arn == b.job_role_arn &&
         a.execution_role_arn == b.execution_role_arn &&
         Resource(a.resource_requirements, "VCPU") == Resource(b.resource_requirements, "VCPU") &&
         Resource(a.resource_requirements, "MEMORY") ==
             Resource(b.resource_requirements, "MEMORY") &&
         a.assign_public_ip == b.assign_public_ip && driver(a) == driver(b) &&
         a.environment.empty();
}

absl::StatusOr<std::string> JobDefinitions::Get(aws::BatchClient& batch,
                                                const std::string& python_version,
                                                const DefinitionSettings& settings) {
  {
    absl::MutexLock lock(&mu_);
    Entry& entry = entries_[python_version];
    mu_.Await(absl::Condition(
        +[](Entry* e) { return !e->busy; }, &entry));
    if (entry.name.has_value()) return *entry.name;
    entry.busy = true;
  }
  const aws::RegisterJobDefinitionRequest wanted = DefinitionFor(python_version, settings);
  absl::StatusOr<std::string> name;
  absl::StatusOr<std::vector<aws::JobDefinition>> active =
      batch.DescribeJobDefinitions(wanted.job_definition_name, "ACTIVE");
  if (!active.ok()) {
    name = active.status();
  } else {
    const aws::JobDefinition* newest = nullptr;
    for (const aws::JobDefinition& d : *active) {
      if (newest == nullptr || d.revision > newest->revision) newest = &d;
    }
    if (newest != nullptr && SameDefinition(*newest, wanted)) {
      name = absl::StrCat(newest->job_definition_name, ":", newest->revision);
    } else {
      absl::StatusOr<aws::RegisteredJobDefinition> made = batch.RegisterJobDefinition(wanted);
      if (made.ok()) {
        name = absl::StrCat(made->job_definition_name, ":", made->revision);
      } else {
        name = made.status();
      }
    }
  }
  absl::MutexLock lock(&mu_);
  Entry& entry = entries_[python_version];
  entry.busy = false;
  if (name.ok()) entry.name = *name;
  return name;
}

}  // namespace tavrin::batch
