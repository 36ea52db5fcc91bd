#include "src/testing/batch_endpoint.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace tavrin::testing {
namespace {

// `text` percent-encoded for a query string value (the fixtures stay
// independent of the code they test, so not the AWS library's encoder).
std::string Escape(absl::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      absl::StrAppend(&out, "%",
                      absl::AsciiStrToUpper(absl::BytesToHexString(
                          absl::string_view(reinterpret_cast<char*>(&c), 1))));
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<std::unique_ptr<BatchEndpoint>> BatchEndpoint::Start(
    BatchEndpointOptions options) {
  absl::StatusOr<ScopedTempDir> dir = ScopedTempDir::Create("tavrin-batch-");
  if (!dir.ok()) return dir.status();
  BackgroundOptions run;
  run.argv = StandInArgs("batch-endpoint", *dir, options.region);
  run.argv.push_back("--state-dir");
  run.argv.push_back(dir->File("state"));
  if (options.fast) run.argv.push_back("--fast");
  run.argv.insert(run.argv.end(), options.extra_args.begin(),
                  options.extra_args.end());
  run.log_path = dir->File("endpoint.log");
  absl::StatusOr<StartedTool> started =
      StartTool(std::move(run), dir->File("port"), "batch-endpoint");
  if (!started.ok()) return started.status();
  return std::unique_ptr<BatchEndpoint>(
      new BatchEndpoint(std::move(*dir), std::move(started->process),
                        started->port, options.region));
}

std::string BatchEndpoint::url() const {
  return absl::StrCat("http://127.0.0.1:", port_);
}

std::string BatchEndpoint::state_dir() const { return dir_.File("state"); }

std::map<std::string, std::string> BatchEndpoint::ClientEnv() const {
  std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", kTestAccessKey},
      {"AWS_SECRET_ACCESS_KEY", kTestSecretKey},
      {"AWS_REGION", region_},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  for (const char* service : {"BATCH", "S3", "CLOUDWATCH_LOGS", "IAM", "STS"}) {
    env[absl::StrCat("AWS_ENDPOINT_URL_", service)] = url();
  }
  return env;
}

absl::StatusOr<nlohmann::json> BatchEndpoint::Get(absl::string_view path) {
  return ControlRequest(url(), path, nullptr);
}

absl::Status BatchEndpoint::Post(absl::string_view path,
                                 const nlohmann::json& body) {
  return ControlRequest(url(), path, &body).status();
}

absl::StatusOr<nlohmann::json> BatchEndpoint::Requests() {
  absl::StatusOr<nlohmann::json> doc = Get("requests");
  if (!doc.ok()) return doc.status();
  return (*doc)["requests"];
}

absl::StatusOr<nlohmann::json> BatchEndpoint::Jobs(absl::string_view region) {
  absl::StatusOr<nlohmann::json> doc = Get("batch");
  if (!doc.ok()) return doc.status();
  std::string name = region.empty() ? region_ : std::string(region);
  const nlohmann::json& regions = (*doc)["regions"];
  if (!regions.contains(name)) return nlohmann::json::array();
  return regions[name]["jobs"];
}

absl::StatusOr<std::vector<std::string>> BatchEndpoint::LogLines(
    absl::string_view group, absl::string_view stream,
    absl::string_view region) {
  absl::StatusOr<nlohmann::json> doc = Get(
      absl::StrCat("logs?region=", Escape(region.empty() ? region_ : region),
                   "&group=", Escape(group), "&stream=", Escape(stream)));
  if (!doc.ok()) return doc.status();
  std::vector<std::string> lines;
  for (const nlohmann::json& event : (*doc)["events"]) {
    lines.push_back(event["message"].get<std::string>());
  }
  return lines;
}

absl::StatusOr<std::string> BatchEndpoint::Object(absl::string_view bucket,
                                                  absl::string_view key) {
  absl::StatusOr<nlohmann::json> doc = Get(
      absl::StrCat("s3/object?bucket=", Escape(bucket), "&key=", Escape(key)));
  if (!doc.ok()) return doc.status();
  std::string data;
  if (!absl::Base64Unescape((*doc)["base64"].get<std::string>(), &data)) {
    return absl::InternalError("s3/object: bad base64");
  }
  return data;
}

absl::Status BatchEndpoint::Reset() {
  return Post("reset", nlohmann::json::object());
}

}  // namespace tavrin::testing
