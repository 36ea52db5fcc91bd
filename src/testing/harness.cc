// Loopback EC2 endpoint and sshd fixtures. The control interface is spoken
// with libcurl directly (not our own HTTP layer) so these fixtures stay
// independent of the code they help test.
#include "src/testing/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::testing {
namespace {

// Starts the EC2 endpoint and sshd fixtures as child processes, each in its own temporary
// directory, and lets tests steer and inspect them. Both Start methods build a command line and
// pass it to StartTool, which waits up to this timeout for the child to write its port to a file.
// EC2Endpoint then turns its methods into JSON requests below /_control/ by way of ControlRequest
// and HTTPCall. SshdHarness sends no requests and instead reads the logs in its state directory.
constexpr auto kStartTimeout = std::chrono::seconds(15);

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the paths built from it would start at the file
  // system root.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string CurrentUser() {
  struct passwd* pw = ::getpwuid(::geteuid());
  // Falls back to "root" when the effective uid has no passwd entry. The name is copied at once
  // because getpwuid returns storage that later calls may overwrite.
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "root";
}

// Write callback for libcurl, which may call it several times per answer. It has to return the
// full byte count, since any other value makes libcurl abort the transfer.
size_t AppendToString(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct HTTPAnswer {
  long status = 0;
  std::string body;
};

// One request to the endpoint's control interface; POST when `body` is set.
absl::StatusOr<HTTPAnswer> HTTPCall(const std::string& url,
                                    const std::string* body) {
  static std::once_flag init;
  // Global set-up has to happen before the first handle is made, and call_once keeps threads
  // making their first request together from running it twice.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return absl::InternalError("curl_easy_init failed");
  HTTPAnswer answer;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Loopback only: never let a proxy setting in the environment step in.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Covers the whole request, including the up to 5 seconds allowed for connecting.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting this option is what turns the request into a POST. libcurl does not copy the data,
    // so `body` has to stay alive until curl_easy_perform returns. An empty but non-null body is
    // still a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 is still CURLE_OK here, so callers must look at `status`. Only
  // transport failures become an error below.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  // The handle refers to this list during the transfer, so it is freed only afterwards. It is null
  // for a GET, which curl_slist_free_all accepts.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return absl::UnavailableError(
        absl::StrCat(url, ": ", curl_easy_strerror(rc)));
  }
  return answer;
}

absl::StatusOr<std::vector<std::string>> ReadLines(const std::string& path) {
  absl::StatusOr<std::string> text = ReadFileToString(path);
  if (!text.ok()) return text.status();
  // Blank lines are dropped, so "a\n\nb\n" gives {"a", "b"} and an empty file gives an empty list.
  std::vector<std::string> lines =
      absl::StrSplit(*text, '\n', absl::SkipEmpty());
  return lines;
}

std::string Tail(const std::string& text, size_t max = 4000) {
  // Keeps the end of the text: 5000 characters become "..." and the last 4000. The cut can fall in
  // the middle of a line.
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

}  // namespace

absl::StatusOr<StartedTool> StartTool(BackgroundOptions run,
                                      const std::string& port_file,
                                      absl::string_view name) {
  absl::StatusOr<std::unique_ptr<BackgroundProcess>> process =
      BackgroundProcess::Start(std::move(run));
  if (!process.ok()) return process.status();
  absl::StatusOr<int> port = WaitForPortFile(port_file, **process, kStartTimeout);
  if (!port.ok()) {
    // The code from WaitForPortFile is kept, so callers can tell a child that exited early
    // (UNAVAILABLE) from one that was too slow (DEADLINE_EXCEEDED).
    return absl::Status(port.status().code(),
                        absl::StrCat(name, " did not start: ", port.status().message()));
  }
  return StartedTool{*std::move(process), *port};
}

std::vector<std::string> StandInArgs(absl::string_view program,
                                     const ScopedTempDir& dir,
                                     const std::string& region) {
  // Port 0 asks for any free port, so fixtures running side by side need not agree on numbers. The
  // port file named here must be the same one the caller passes to StartTool, or the wait there
  // never sees it.
  return {absl::StrCat(SourceDir(), "/testing/", program),
          "--port",
          "0",
          "--port-file",
          dir.File("port"),
          "--region",
          region,
          "--access-key",
          kTestAccessKey,
          "--secret-key",
          kTestSecretKey};
}

absl::StatusOr<nlohmann::json> ControlRequest(const std::string& base_url,
                                              absl::string_view path,
                                              const nlohmann::json* body) {
  // Held in a local because HTTPCall takes a pointer; a null `body` is passed on as null and makes
  // the request a GET.
  std::string text = body != nullptr ? body->dump() : "";
  absl::StatusOr<HTTPAnswer> answer =
      HTTPCall(absl::StrCat(base_url, "/_control/", path),
               body != nullptr ? &text : nullptr);
  if (!answer.ok()) return answer.status();
  // With exceptions off, malformed text yields a discarded value, which the next check catches.
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr,
                                             /*allow_exceptions=*/false);
  // This comes before the status check, so an answer that is not a JSON object is an INTERNAL
  // error even when the HTTP status was 404.
  if (doc.is_discarded() || !doc.is_object()) {
    return absl::InternalError(absl::StrCat(
        "control answer for ", path, " is not a JSON object: ", answer->body));
  }
  if (answer->status != 200) {
    // Prefers the endpoint's own error text. A 404 for "lose" with {"error": "no such id"} becomes
    // NOT_FOUND "control lose: no such id", while a 500 becomes INTERNAL with " (HTTP 500)"
    // appended.
    std::string error = doc.contains("error") && doc["error"].is_string()
                            ? doc["error"].get<std::string>()
                            : answer->body;
    std::string message = absl::StrCat("control ", path, ": ", error);
    if (answer->status == 404) return absl::NotFoundError(message);
    if (answer->status == 400) return absl::InvalidArgumentError(message);
    return absl::InternalError(
        absl::StrCat(message, " (HTTP ", answer->status, ")"));
  }
  return doc;
}

std::string SourceDir() {
  const char* dir = std::getenv("TAVRIN_SOURCE_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The tools are looked up under testing/ below this directory, so without TAVRIN_SOURCE_DIR
  // tests have to run from the source root.
  return ec ? "." : cwd.string();
}

// ---------------------------------------------------------------- temp dirs

ScopedDescriptorLimit::ScopedDescriptorLimit(int64_t soft, bool fill) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Saved before the change so the destructor can put it back. Only the soft limit is altered;
  // asking for more than the hard limit makes setrlimit fail.
  old_soft_ = static_cast<int64_t>(limit.rlim_cur);
  limit.rlim_cur = static_cast<rlim_t>(soft);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // A negative value tells the destructor that there is nothing to restore.
    old_soft_ = -1;
    return;
  }
  // Uses up every descriptor that is left, so the next open in the process fails. With a soft
  // limit of 64 and descriptors 0 to 9 in use, this opens 54 more.
  while (fill) {
    // Close-on-exec keeps these descriptors out of programs started while the limit is in force.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filled_.push_back(fd);
  }
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  for (int fd : filled_) ::close(fd);
  if (old_soft_ < 0) return;
  struct rlimit limit;
  // The limits are read again so that the current hard limit is written back unchanged along with
  // the old soft one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

absl::StatusOr<ScopedTempDir> ScopedTempDir::Create(absl::string_view prefix) {
  std::string pattern = absl::StrCat(TempRoot(), "/", prefix, "XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and afterwards
  // `pattern` holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("cannot create temp dir ", pattern,
                                            ": ", std::strerror(errno)));
  }
  return ScopedTempDir(pattern);
}

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept
    : path_(std::move(other.path_)) {
  // A moved-from string may keep its content, and the destructor deletes whatever path_ names.
  // Clearing it leaves exactly one owner of the directory.
  other.path_.clear();
}

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  if (this != &other) {
    // `old` takes over the directory held so far and deletes it at the end of this block. Without
    // the self-assignment check, assigning an object to itself would delete its own directory.
    ScopedTempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failures without throwing, which matters in a destructor. A
  // directory that cannot be removed is left behind silently.
  std::filesystem::remove_all(path_, ec);
}

// Only joins the names; nothing is created or checked.
std::string ScopedTempDir::File(absl::string_view name) const {
  return absl::StrCat(path_, "/", name);
}

absl::StatusOr<int> WaitForPortFile(const std::string& path,
                                    BackgroundProcess& process,
                                    std::chrono::milliseconds timeout) {
  // A steady clock keeps the timeout right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    absl::StatusOr<std::string> text = ReadFileToString(path);
    int port = 0;
    // A missing file, empty text or a number outside 1 to 65535 all mean "not yet", so the loop
    // goes on instead of failing.
    if (text.ok() &&
        absl::SimpleAtoi(absl::StripAsciiWhitespace(*text), &port) &&
        port > 0 && port < 65536) {
      return port;
    }
    // This short wait also paces the polling. It lets a child that died at once be reported with
    // its log instead of after the full timeout.
    if (std::optional<ExitStatus> ended =
            process.Wait(std::chrono::milliseconds(5))) {
      return absl::UnavailableError(absl::StrCat(
          "process ended (", ended->ToString(), ") before writing ", path,
          "; its log:\n", Tail(process.ReadLog())));
    }
    // Checked after reading the file, so even a zero timeout gets one attempt.
    if (std::chrono::steady_clock::now() > deadline) {
      return absl::DeadlineExceededError(
          absl::StrCat("no port in ", path, " after ", timeout.count(),
                       " ms; log:\n", Tail(process.ReadLog())));
    }
  }
}

// ------------------------------------------------------------- EC2 endpoint

absl::StatusOr<std::unique_ptr<EC2Endpoint>> EC2Endpoint::Start(
    EC2EndpointOptions options) {
  // Owned by this function until the endpoint object takes it over, so an early return removes the
  // directory again.
  absl::StatusOr<ScopedTempDir> dir = ScopedTempDir::Create("tavrin-ec2-");
  if (!dir.ok()) return dir.status();
  BackgroundOptions run;
  run.argv = StandInArgs("ec2-endpoint", *dir, options.region);
  for (const std::string& arg :
       {std::string("--authorized-keys"), dir->File("authorized_keys"),
        std::string("--pending-polls"), absl::StrCat(options.pending_polls),
        std::string("--public-ip"), options.public_ip}) {
    run.argv.push_back(arg);
  }
  run.argv.insert(run.argv.end(), options.extra_args.begin(),
                  options.extra_args.end());
  // The log lives in the temporary directory and goes away with it; a failed start copies its tail
  // into the error message.
  run.log_path = dir->File("endpoint.log");
  absl::StatusOr<StartedTool> started =
      StartTool(std::move(run), dir->File("port"), "ec2-endpoint");
  if (!started.ok()) return started.status();
  return std::unique_ptr<EC2Endpoint>(new EC2Endpoint(
      std::move(*dir), std::move(started->process), started->port, options.region));
}

std::string EC2Endpoint::url() const {
  return absl::StrCat("http://127.0.0.1:", port_);
}

std::string EC2Endpoint::authorized_keys_path() const {
  return dir_.File("authorized_keys");
}

std::map<std::string, std::string> EC2Endpoint::ClientEnv() const {
  // These are the same keys that StandInArgs gives the endpoint, and the URL override sends a
  // client's EC2 calls to the loopback address instead of AWS.
  return {{"AWS_ACCESS_KEY_ID", kTestAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kTestSecretKey},
          {"AWS_ENDPOINT_URL_EC2", url()},
          {"AWS_REGION", region_},
          // 169.254.169.254 is off this machine: never ask it.
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

absl::StatusOr<nlohmann::json> EC2Endpoint::Control(
    absl::string_view path, const nlohmann::json* body) {
  return ControlRequest(url(), path, body);
}

absl::StatusOr<nlohmann::json> EC2Endpoint::ControlField(
    absl::string_view path, absl::string_view field) {
  absl::StatusOr<nlohmann::json> doc = Control(path, nullptr);
  if (!doc.ok()) return doc.status();
  auto it = doc->find(std::string(field));
  // Callers loop over the result, so a missing field or one that is not an array is reported here
  // with the whole answer.
  if (it == doc->end() || !it->is_array()) {
    return absl::InternalError(absl::StrCat("control answer for ", path,
                                            " has no \"", field,
                                            "\" list: ", doc->dump()));
  }
  return *it;
}

absl::StatusOr<nlohmann::json> EC2Endpoint::Instances() {
  return ControlField("instances", "instances");
}

absl::StatusOr<nlohmann::json> EC2Endpoint::LiveInstances() {
  // The query string is simply part of the control path; the filtering is left to the endpoint.
  return ControlField("instances?live=1", "instances");
}

absl::StatusOr<nlohmann::json> EC2Endpoint::Requests() {
  return ControlField("requests", "requests");
}

absl::StatusOr<int> EC2Endpoint::CountRequests(absl::string_view action) {
  absl::StatusOr<nlohmann::json> requests = Requests();
  if (!requests.ok()) return requests.status();
  int count = 0;
  for (const nlohmann::json& r : *requests) {
    auto it = r.find("action");
    // The match is exact and case-sensitive. Entries without a string "action" are skipped rather
    // than treated as an error.
    if (it != r.end() && it->is_string() && it->get<std::string>() == action) {
      ++count;
    }
  }
  return count;
}

absl::StatusOr<std::vector<std::string>> EC2Endpoint::KeyPairs(
    absl::string_view region) {
  absl::StatusOr<nlohmann::json> list = ControlField(
      region.empty() ? "keypairs" : absl::StrCat("keypairs?region=", region),
      "keypairs");
  if (!list.ok()) return list.status();
  std::vector<std::string> names;
  for (const nlohmann::json& name : *list) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

absl::Status EC2Endpoint::Config(const nlohmann::json& settings) {
  return Control("config", &settings).status();
}

absl::Status EC2Endpoint::DenyActions(
    const std::vector<std::string>& iam_actions) {
  // nlohmann::json turns a braced list of string-keyed pairs into an object, so this sends
  // {"denied_actions": [...]}. The other request bodies here are built the same way.
  return Config({{"denied_actions", iam_actions}});
}

absl::Status EC2Endpoint::Fault(const nlohmann::json& fault) {
  return Control("fault", &fault).status();
}

absl::Status EC2Endpoint::Reset(bool keypairs) {
  nlohmann::json body = {{"keypairs", keypairs}};
  return Control("reset", &body).status();
}

absl::Status EC2Endpoint::SetInstanceState(absl::string_view instance_id,
                                           absl::string_view state,
                                           absl::string_view reason) {
  nlohmann::json body = {{"id", std::string(instance_id)},
                         {"state", std::string(state)}};
  // Left out when empty, so the endpoint sees a missing field rather than an empty string.
  // ImportKeyPair treats its optional fields alike.
  if (!reason.empty()) body["reason"] = std::string(reason);
  return Control("instance_state", &body).status();
}

absl::Status EC2Endpoint::ImportKeyPair(absl::string_view name,
                                        absl::string_view public_key,
                                        absl::string_view region) {
  nlohmann::json body = {{"name", std::string(name)}};
  if (!public_key.empty()) body["public_key"] = std::string(public_key);
  if (!region.empty()) body["region"] = std::string(region);
  return Control("keypair", &body).status();
}

namespace {

// `path` with "?region=R" when a region is named.
std::string InRegion(absl::string_view path, absl::string_view region) {
  // The region is not URL-escaped, so it must be a plain name without characters such as "&" or
  // spaces.
  return region.empty() ? std::string(path)
                        : absl::StrCat(path, "?region=", region);
}

// `body` with "region" set when a region is named.
nlohmann::json WithRegion(nlohmann::json body, absl::string_view region) {
  // `body` is taken by value, so the field is added to this function's own copy.
  if (!region.empty()) body["region"] = std::string(region);
  return body;
}

}  // namespace

std::string EC2Endpoint::CheckIPURL() const {
  return absl::StrCat(url(), "/_control/checkip");
}

absl::StatusOr<nlohmann::json> EC2Endpoint::Network(absl::string_view region) {
  return Control(InRegion("network", region), nullptr);
}

absl::StatusOr<nlohmann::json> EC2Endpoint::AddVPC(absl::string_view cidr,
                                                   absl::string_view region) {
  nlohmann::json body = WithRegion({{"cidr", std::string(cidr)}}, region);
  return Control("vpc", &body);
}

absl::StatusOr<std::string> EC2Endpoint::AddSubnet(
    absl::string_view vpc_id, absl::string_view availability_zone,
    absl::string_view cidr, bool map_public_ip_on_launch,
    absl::string_view region) {
  nlohmann::json body =
      WithRegion({{"vpc_id", std::string(vpc_id)},
                  {"availability_zone", std::string(availability_zone)},
                  {"cidr", std::string(cidr)},
                  {"map_public_ip_on_launch", map_public_ip_on_launch}},
                 region);
  absl::StatusOr<nlohmann::json> answer = Control("subnet", &body);
  if (!answer.ok()) return answer.status();
  // An answer without this field gives an empty string with an OK status, so callers that need the
  // id should check for empty.
  return answer->value("/subnet/subnet_id"_json_pointer, std::string());
}

absl::Status EC2Endpoint::SetDefaultVPC(bool present,
                                        absl::string_view region) {
  nlohmann::json body = WithRegion({{"present", present}}, region);
  return Control("default_vpc", &body).status();
}

absl::StatusOr<nlohmann::json> EC2Endpoint::Images(absl::string_view region) {
  return ControlField(InRegion("images", region), "images");
}

absl::StatusOr<nlohmann::json> EC2Endpoint::AddImage(
    const nlohmann::json& image) {
  absl::StatusOr<nlohmann::json> answer = Control("image", &image);
  if (!answer.ok()) return answer.status();
  // If the answer has no "image" member, this yields a JSON null rather than an error.
  return (*answer)["image"];
}

absl::Status EC2Endpoint::SetOffering(absl::string_view instance_type,
                                      const std::vector<std::string>& zones,
                                      absl::string_view region) {
  nlohmann::json body =
      WithRegion({{"instance_type", std::string(instance_type)},
                  {"availability_zones", zones}},
                 region);
  return Control("offering", &body).status();
}

absl::Status EC2Endpoint::SetCapacityRefusals(const nlohmann::json& refusals,
                                              absl::string_view region) {
  nlohmann::json body = WithRegion({{"refusals", refusals}}, region);
  return Control("capacity", &body).status();
}

absl::Status EC2Endpoint::LoseNode(absl::string_view instance_id) {
  nlohmann::json body = {{"id", std::string(instance_id)}};
  return Control("lose", &body).status();
}

absl::Status EC2Endpoint::ReclaimSpotInstance(absl::string_view instance_id,
                                              int polls) {
  nlohmann::json body = {{"id", std::string(instance_id)}, {"polls", polls}};
  return Control("reclaim", &body).status();
}

absl::Status EC2Endpoint::SetBootNode(const std::string& node_dir,
                                      std::chrono::milliseconds final_stage) {
  nlohmann::json body = {{"node_dir", node_dir},
                         {"final_stage_seconds", final_stage.count() / 1000.0}};
  return Control("boot", &body).status();
}

absl::Status EC2Endpoint::ShutDownFromInside(absl::string_view instance_id, int polls) {
  nlohmann::json body = {{"id", std::string(instance_id)}, {"polls", polls}};
  return Control("os_shutdown", &body).status();
}

// -------------------------------------------------------------------- sshd

absl::StatusOr<std::unique_ptr<SshdHarness>> SshdHarness::Start(
    const std::string& authorized_keys_path) {
  // Short prefix: clients put ssh control sockets near here and socket paths
  // are limited to about 100 bytes.
  absl::StatusOr<ScopedTempDir> dir = ScopedTempDir::Create("tavrin-sshd-");
  if (!dir.ok()) return dir.status();
  BackgroundOptions run;
  // Everything the accessors below read is found under the "state" directory passed here, so the
  // name must match theirs.
  run.argv = {SourceDir() + "/testing/sshd-harness",
              "--authorized-keys",
              authorized_keys_path,
              "--dir",
              dir->File("state"),
              "--port-file",
              dir->File("port")};
  run.log_path = dir->File("harness.log");
  absl::StatusOr<StartedTool> started =
      StartTool(std::move(run), dir->File("port"), "sshd-harness");
  if (!started.ok()) return started.status();
  // The login name is that of the effective user, because an sshd running without root can only
  // open sessions for its own account.
  return std::unique_ptr<SshdHarness>(new SshdHarness(
      std::move(*dir), std::move(started->process), started->port, CurrentUser()));
}

std::string SshdHarness::destination() const {
  // Carries no port; combine it with SSHOptions, which supplies "-p".
  return absl::StrCat(user_, "@127.0.0.1");
}

std::string SshdHarness::state_dir() const { return dir_.File("state"); }

std::string SshdHarness::remote_dir() const {
  // The trailing slash is part of the value, so a file name can be appended directly.
  return dir_.File("state/remote/");
}

std::string SshdHarness::known_hosts_path() const {
  return dir_.File("state/known_hosts");
}

std::vector<std::string> SshdHarness::SSHOptions(
    const std::string& identity_file) const {
  // Host keys go to the fixture's own file, leaving the user's known_hosts alone; accept-new takes
  // an unseen key but still refuses a changed one. BatchMode makes ssh fail instead of waiting at
  // a prompt, and IdentitiesOnly keeps keys from a running agent from being offered ahead of
  // `identity_file`.
  return {"-p", absl::StrCat(port_),
          "-o", absl::StrCat("UserKnownHostsFile=", known_hosts_path()),
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "BatchMode=yes",
          "-o", "IdentitiesOnly=yes",
          "-o", "ConnectTimeout=10",
          "-i", identity_file};
}

absl::StatusOr<int> SshdHarness::Handshakes() const {
  absl::StatusOr<std::vector<std::string>> lines =
      ReadLines(dir_.File("state/sshd.log"));
  if (!lines.ok()) return lines.status();
  int count = 0;
  for (const std::string& line : *lines) {
    // sshd logs this once per authenticated connection, so several sessions multiplexed over one
    // connection count as one.
    if (line.find("Accepted publickey") != std::string::npos) ++count;
  }
  return count;
}

absl::StatusOr<std::vector<std::string>> SshdHarness::ShimCalls() const {
  // A log that cannot be read is returned as an error, which keeps it apart from a log with no
  // entries. ShutdownRequests works the same way.
  return ReadLines(dir_.File("state/shim.log"));
}

absl::StatusOr<std::vector<std::string>> SshdHarness::ShutdownRequests() const {
  return ReadLines(dir_.File("state/shutdown.log"));
}

std::string SshdHarness::SshdLog() const {
  absl::StatusOr<std::string> text =
      ReadFileToString(dir_.File("state/sshd.log"));
  // An unreadable log and an empty one look the same here, so use Handshakes where the difference
  // matters.
  return text.ok() ? *text : "";
}

std::vector<std::string> SshdHarness::Commands() const {
  absl::StatusOr<std::string> text = ReadFileToString(dir_.File("state/commands.log"));
  if (!text.ok()) return {};
  // Entries end in a NUL byte, so a command containing newlines stays in one piece.
  std::vector<std::string> commands = absl::StrSplit(*text, '\0');
  // The final NUL leaves an empty last piece: "a\0b\0" splits into "a", "b" and "". Only that one
  // is dropped, so an empty command in the middle is kept, and an empty file gives an empty list.
  if (!commands.empty() && commands.back().empty()) commands.pop_back();
  return commands;
}

}  // namespace tavrin::testing
