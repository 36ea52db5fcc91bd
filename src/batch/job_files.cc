// The job's objects in S3. Arguments and variable values are bytes (a
// script's argv may hold anything but NUL), so they travel in hex, which
// JSON carries whatever they hold.
#include "src/batch/job_files.h"

#include <filesystem>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "src/core/setup.h"
#include "src/util/random.h"
#include "src/util/tar.h"

namespace tavrin::batch {

std::string JobPrefix(const std::string& job_id) {
  return absl::StrCat("jobs/", job_id, "/");
}

std::string NewSecretsKey() { return absl::StrCat("env-", RandomHex(16), ".json"); }

std::string ScriptInBundle(const core::Job& job) {
  if (job.workdir.empty()) return core::BaseName(job.script);
  // Validation has made sure the script lies inside the workdir.
  return std::filesystem::path(job.script)
      .lexically_normal()
      .lexically_relative(std::filesystem::path(job.workdir).lexically_normal())
      .string();
}

std::string Manifest(const core::Job& job, const std::string& secrets_key) {
  nlohmann::json arguments = nlohmann::json::array();
  for (const std::string& argument : job.arguments) {
    arguments.push_back(absl::BytesToHexString(argument));
  }
  nlohmann::json pins = nlohmann::json::array();
  for (const auto& [name, version] : job.python_dependencies) {
    pins.push_back(absl::StrCat(name, "==", version));
  }
  nlohmann::json manifest = {
      {"version", 1},
      {"python", job.python_version},
      {"script", ScriptInBundle(job)},
      {"arguments", std::move(arguments)},
      {"pins", std::move(pins)},
      {"downloads", job.downloads},
      {"secrets", secrets_key},
  };
  // Paths and pins passed validation; anything else a user typed that is
  // not UTF-8 is replaced rather than thrown on.
  return manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SecretsDocument(const std::map<std::string, std::string>& environment) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : environment) {
    doc[name] = absl::BytesToHexString(value);
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

absl::Status WriteBundle(const core::Job& job, const core::UploadPlan* plan,
                         const std::string& path) {
  absl::StatusOr<TarWriter> tar = TarWriter::Create(path);
  if (!tar.ok()) return tar.status();
  if (plan == nullptr) {
    if (absl::Status s = tar->AddFile(core::BaseName(job.script), job.script); !s.ok()) {
      return s;
    }
    return tar->Finish();
  }
  for (const std::string& dir : plan->directories) {
    if (absl::Status s = tar->AddDirectory(dir); !s.ok()) return s;
  }
  for (const std::string& file : plan->files) {
    std::error_code ec;
    const auto perms = std::filesystem::status(plan->root + "/" + file, ec).permissions();
    const bool executable =
        !ec && (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    if (absl::Status s = tar->AddFile(file, plan->root + "/" + file, executable ? 0755 : 0644);
        !s.ok()) {
      return s;
    }
  }
  return tar->Finish();
}

absl::Status DeletePrefix(aws::S3Client& s3, const std::string& bucket,
                          const std::string& prefix) {
  absl::StatusOr<std::vector<aws::S3Object>> objects = s3.ListObjectsV2(bucket, prefix);
  if (!objects.ok()) return objects.status();
  std::vector<std::string> keys;
  for (const aws::S3Object& o : *objects) keys.push_back(o.key);
  if (keys.empty()) return absl::OkStatus();
  absl::StatusOr<aws::DeleteObjectsResult> deleted = s3.DeleteObjects(bucket, keys);
  if (!deleted.ok()) return deleted.status();
  if (!deleted->errors.empty()) {
    return absl::UnavailableError(absl::StrCat("S3 did not delete ", deleted->errors.front().first,
                                               ": ", deleted->errors.front().second));
  }
  return absl::OkStatus();
}

}  // namespace tavrin::batch
