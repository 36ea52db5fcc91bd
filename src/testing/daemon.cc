// Daemon and client fixtures.
#include "src/testing/daemon.h"

#include <sys/stat.h>

#include <thread>

#include "absl/strings/str_cat.h"
#include "grpcpp/grpcpp.h"
#include "src/rpc/unix_target.h"

namespace tavrin::testing {

std::string BinaryDir() {
  const char* dir = std::getenv("TAVRIN_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? dir : SourceDir() + "/build";
}

absl::StatusOr<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
  absl::StatusOr<ScopedTempDir> dir = ScopedTempDir::Create("tavrin-daemon-");
  if (!dir.ok()) return dir.status();
  std::string socket = dir->File("d.sock");
  std::string state =
      options.state_dir.empty() ? dir->File("state") : options.state_dir;
  BackgroundOptions bg;
  bg.argv = {BinaryDir() + "/tavrin-daemon", socket, "--state-dir", state};
  bg.argv.insert(bg.argv.end(), options.args.begin(), options.args.end());
  if (options.unread_output) {
    // `sleep` holds the pipe's reading end and never reads.
    bg.argv.insert(bg.argv.begin(), {"bash", "-c", "\"$@\" 2>&1 | sleep 86400", "bash"});
  }
  bg.env = options.env;
  // Tests never reach the instance metadata address (it is off this
  // machine), whatever credentials a test leaves the daemon.
  bg.env.emplace("AWS_EC2_METADATA_DISABLED", "true");
  bg.log_path = dir->File("daemon.log");
  absl::StatusOr<std::unique_ptr<BackgroundProcess>> process =
      BackgroundProcess::Start(bg);
  if (!process.ok()) return process.status();
  std::unique_ptr<Daemon> daemon(new Daemon(*std::move(dir), socket, state,
                                            *std::move(process)));
  if (!options.wait_ready) return daemon;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto stub = daemon->Stub();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    service::PingReply reply;
    if (stub->Ping(&ctx, service::PingRequest(), &reply).ok()) return daemon;
    if (!daemon->process_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return absl::UnavailableError(
      absl::StrCat("the daemon did not come up; its log:\n", daemon->Log()));
}

std::unique_ptr<service::Daemon::Stub> Daemon::Stub() const {
  return service::Daemon::NewStub(grpc::CreateChannel(
      rpc::UnixTarget(socket_), grpc::InsecureChannelCredentials()));
}

absl::StatusOr<SubprocessResult> RunClient(
    const std::vector<std::string>& args, std::chrono::milliseconds timeout,
    const std::map<std::string, std::string>& env) {
  SubprocessOptions options;
  options.argv = {BinaryDir() + "/tavrin"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.timeout = timeout;
  return RunSubprocess(options);
}

}  // namespace tavrin::testing
