// tavrin-daemon: serves the Daemon gRPC service on the UNIX socket given as
// its first argument. At start it locks its state directory, opens the job
// ledger and terminates any node an earlier run left behind; on SIGINT,
// SIGTERM or SIGHUP (its terminal closed) it stops taking calls, cancels
// queued and running jobs (their nodes are terminated), removes the socket
// and exits 0. SIGPIPE is ignored: a reader that went away is an error
// value, never the end of the daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "CLI/CLI.hpp"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "src/aws/aws_backend.h"
#include "src/core/ledger.h"
#include "src/local/local_backend.h"
#include "src/core/setup.h"
#include "src/rpc/job_manager.h"
#include "src/rpc/server.h"
#include "src/util/duration.h"
#include "src/util/log.h"

namespace {

absl::Status MakeDirs(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial = path.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return absl::FailedPreconditionError(absl::StrCat(
            "cannot create ", partial, ": ", std::strerror(errno)));
      }
    }
  }
  return absl::OkStatus();
}

// Two daemons on one state directory would each take the other's running
// jobs for leftovers and terminate their nodes.
absl::Status LockStateDir(const std::string& dir) {
  std::string path = dir + "/daemon.lock";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("cannot open ", path, ": ", std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return absl::FailedPreconditionError(absl::StrCat(
        "another tavrin daemon is using the state directory ", dir,
        "; stop it or pass a different --state-dir"));
  }
  return absl::OkStatus();  // held until the process exits
}

// A random id for this workstation, made once and kept in the state
// directory; instances are tagged with it.
absl::StatusOr<std::string> WorkstationId(const std::string& dir) {
  const std::string path = dir + "/workstation-id";
  std::ifstream in(path);
  std::string id;
  if (in >> id && !id.empty()) return id;
  std::random_device random;
  for (int i = 0; i < 4; ++i) absl::StrAppend(&id, absl::Hex(random(), absl::kZeroPad8));
  std::ofstream out(path, std::ios::trunc);
  out << id << "\n";
  if (!out) {
    return absl::FailedPreconditionError(absl::StrCat("cannot write ", path));
  }
  return id;
}

// Key names end up in a file name under ~/.ssh.
bool IsValidKeyName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) &&
        c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

int Fail(const std::string& message) {
  tavrin::LogLine(message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  tavrin::InitLogging();
  const char* home = std::getenv("HOME");
  const std::string home_dir = home != nullptr ? home : "";

  CLI::App app{"tavrin daemon: runs Python jobs on throwaway cloud nodes",
               "tavrin-daemon"};
  std::string socket_path;
  std::string backend_name = "aws";
  std::string state_dir = home_dir + "/.tavrin";
  std::string max_duration = "24h";
  std::string retention = "30d";
  int max_jobs = 32;
  bool reap_untracked = false;
  tavrin::aws::AwsNodeSettings aws;
  std::string wait_timeout = "600";
  std::string idle_shutdown;
  std::string setup_tool = "apt";
  tavrin::core::SetupOptions setup;
  app.add_option("socket", socket_path, "UNIX socket path to serve on")
      ->required();
  app.add_option("--backend", backend_name,
                 "where jobs run: aws (EC2) or local (this machine)")
      ->check(CLI::IsMember({"aws", "local"}))
      ->capture_default_str();
  app.add_option("--state-dir", state_dir,
                 "job ledger and logs directory (default ~/.tavrin)");
  app.add_option("--max-duration", max_duration,
                 "time limit of a job that does not set its own (e.g. 90m, 24h)")
      ->capture_default_str();
  app.add_option("--max-jobs", max_jobs,
                 "jobs that run at once; later ones wait in the queued state")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--retention", retention,
                 "how long ended jobs (ledger rows and logs) are kept (e.g. 7d, 720h)")
      ->capture_default_str();
  app.add_flag("--reap-untracked", reap_untracked,
               "terminate instances tagged as this workstation's tavrin nodes "
               "that the job ledger does not know");
  app.add_option("--region", aws.region, "AWS region")->capture_default_str();
  std::string image;
  app.add_option("--image", image,
                 "machine image of every node: an AMI id, or ubuntu:RELEASE "
                 "(e.g. ubuntu:24.04) for Canonical's newest image of that "
                 "release in the region (default: ami-0828a1066dc750737 in "
                 "us-west-2, ubuntu:22.04 elsewhere)");
  app.add_option("--allow-ssh-from", aws.network.allow_ssh_from,
                 "IPv4 network (or address) the managed security group admits "
                 "SSH from (repeatable; default: this workstation's public "
                 "address)");
  app.add_option("--security-group", aws.network.security_group_ids,
                 "use this security group of yours instead of the managed "
                 "tavrin-ssh group (repeatable; used as it is)");
  app.add_option("--subnet", aws.network.subnet_id,
                 "launch nodes into this subnet (default: the default VPC)");
  aws.checkip_url = tavrin::aws::kDefaultCheckIpUrl;
  app.add_option("--checkip-url", aws.checkip_url,
                 "where this workstation's public IPv4 address is looked up")
      ->capture_default_str();
  app.add_option("--instance-type", aws.instance_type, "EC2 instance type")
      ->capture_default_str();
  app.add_option("--key-name", aws.key_name,
                 "EC2 key pair; its private key is ~/.ssh/NAME.pem")
      ->capture_default_str();
  app.add_option("--ssh-user", aws.ssh_user, "login user on the node")
      ->capture_default_str();
  app.add_option("--remote-dir", aws.remote_dir,
                 "directory on the node that receives the script")
      ->capture_default_str();
  app.add_option("--ssh-option", aws.ssh_options,
                 "extra ssh option KEY=VALUE for every ssh and rsync (repeatable)");
  app.add_option("--wait-timeout", wait_timeout,
                 "how long to wait for a node to run and answer SSH (seconds, "
                 "or e.g. 10m)")
      ->capture_default_str();
  app.add_option("--setup", setup_tool,
                 "how nodes get the interpreter and packages: apt (Ubuntu's "
                 "archive and deadsnakes, then pip) or uv; a job may choose "
                 "its own")
      ->check(CLI::IsMember({"apt", "uv"}))
      ->capture_default_str();
  app.add_option("--uv-version", setup.uv_version,
                 "uv release installed on nodes that have no uv (--setup uv)")
      ->capture_default_str();
  app.add_option("--uv-installer-sha256", setup.uv_installer_sha256,
                 "SHA-256 of that release's installer script "
                 "(https://astral.sh/uv/VERSION/install.sh); without it a node "
                 "lacking uv fails its set-up rather than run it unchecked");
  app.add_option("--idle-shutdown", idle_shutdown,
                 "a node also shuts itself down once no SSH connection to it "
                 "has been open for this long (e.g. 20m; default: off)");
  int poll_interval_ms = static_cast<int>(aws.poll_interval.count());
  app.add_option("--poll-interval-ms", poll_interval_ms,
                 "pause between readiness polls of EC2 and of SSH, in milliseconds")
      ->check(CLI::Range(10, 60000))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: tavrin-daemon SOCKET_PATH [options]  (--help for the options)\n"
              << "tavrin-daemon: " << e.what() << "\n";
    return 2;
  }
  absl::StatusOr<int64_t> limit =
      tavrin::ParseDurationSeconds(max_duration, tavrin::rpc::kMaxTimeLimit);
  if (!limit.ok()) {
    std::cerr << "tavrin-daemon: --max-duration: " << limit.status().message() << "\n";
    return 2;
  }
  absl::StatusOr<int64_t> keep =
      tavrin::ParseDurationSeconds(retention, std::chrono::hours(24 * 36500));
  if (!keep.ok()) {
    std::cerr << "tavrin-daemon: --retention: " << keep.status().message() << "\n";
    return 2;
  }
  absl::StatusOr<int64_t> wait =
      tavrin::ParseDurationSeconds(wait_timeout, tavrin::rpc::kMaxTimeLimit);
  if (!wait.ok()) {
    std::cerr << "tavrin-daemon: --wait-timeout: " << wait.status().message() << "\n";
    return 2;
  }
  aws.wait_timeout = std::chrono::seconds(*wait);
  if (!idle_shutdown.empty()) {
    absl::StatusOr<int64_t> idle =
        tavrin::ParseDurationSeconds(idle_shutdown, tavrin::rpc::kMaxTimeLimit);
    if (!idle.ok() || *idle < 1) {
      std::cerr << "tavrin-daemon: --idle-shutdown: "
                << (idle.ok() ? "must be at least 1s" : idle.status().message()) << "\n";
      return 2;
    }
    setup.idle_shutdown = std::chrono::seconds(*idle);
  }
  setup.tool = *tavrin::core::ParseSetupTool(setup_tool);
  if (!setup.uv_installer_sha256.empty() &&
      (setup.uv_installer_sha256.size() != 64 ||
       setup.uv_installer_sha256.find_first_not_of("0123456789abcdefABCDEF") !=
           std::string::npos)) {
    std::cerr << "tavrin-daemon: --uv-installer-sha256: expected 64 hex digits\n";
    return 2;
  }
  if (setup.uv_version.empty() ||
      setup.uv_version.find_first_not_of("0123456789.") != std::string::npos) {
    std::cerr << "tavrin-daemon: --uv-version: expected a version like 0.9.26\n";
    return 2;
  }
  aws.poll_interval = std::chrono::milliseconds(poll_interval_ms);
  if (!IsValidKeyName(aws.key_name)) {
    std::cerr << "tavrin-daemon: --key-name \"" << aws.key_name
              << "\": use letters, digits, '.', '_' and '-' (it names a file "
                 "under ~/.ssh)\n";
    return 2;
  }
  if (absl::Status s = tavrin::aws::ValidateSshOptions(aws.ssh_options); !s.ok()) {
    std::cerr << "tavrin-daemon: " << s.message() << "\n";
    return 2;
  }
  absl::StatusOr<tavrin::aws::ImageSpec> image_spec = tavrin::aws::ParseImageSpec(image);
  if (!image_spec.ok()) {
    std::cerr << "tavrin-daemon: " << image_spec.status().message() << "\n";
    return 2;
  }
  aws.image = *image_spec;
  if (absl::Status s = tavrin::aws::NormalizeNetworkSettings(aws.network); !s.ok()) {
    std::cerr << "tavrin-daemon: " << s.message() << "\n";
    return 2;
  }
  if (!aws.network.security_group_ids.empty() && !aws.network.allow_ssh_from.empty()) {
    std::cerr << "tavrin-daemon: --allow-ssh-from opens the managed group, which "
                 "--security-group replaces; add the rules to your own groups "
                 "instead, or leave out --security-group\n";
    return 2;
  }
  for (const std::string& source : aws.network.allow_ssh_from) {
    if (source == "0.0.0.0/0") {
      tavrin::LogLine("warning: --allow-ssh-from 0.0.0.0/0 lets anyone try SSH on the nodes");
    }
  }
  if (aws.remote_dir.empty()) {
    std::cerr << "tavrin-daemon: --remote-dir must not be empty\n";
    return 2;
  }
  if (aws.remote_dir.back() != '/') aws.remote_dir += '/';
  aws.home = home_dir;

  // Signals are taken by a dedicated thread; every other thread (including
  // gRPC's) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The state directory first: the socket usually lives in it.
  if (absl::Status s = MakeDirs(state_dir); !s.ok()) return Fail(std::string(s.message()));
  if (absl::Status s = tavrin::rpc::PrepareSocketPath(socket_path); !s.ok()) {
    return Fail(std::string(s.message()));
  }
  if (absl::Status s = LockStateDir(state_dir); !s.ok()) return Fail(std::string(s.message()));
  auto ledger = tavrin::core::Ledger::Open(state_dir + "/jobs.db");
  if (!ledger.ok()) return Fail(std::string(ledger.status().message()));

  std::unique_ptr<tavrin::core::Backend> backend;
  if (backend_name == "local") {
    backend = std::make_unique<tavrin::local::LocalBackend>(tavrin::local::LocalSettings{});
  } else {
    absl::StatusOr<std::string> workstation = WorkstationId(state_dir);
    if (!workstation.ok()) return Fail(std::string(workstation.status().message()));
    aws.workstation_id = *workstation;
    // Per-job ssh directories; whatever a crashed run left here is stale
    // (the state directory is locked to this daemon).
    aws.control_root = state_dir + "/ssh";
    std::error_code ec;
    std::filesystem::remove_all(aws.control_root, ec);
    ::mkdir(aws.control_root.c_str(), 0700);
    backend = std::make_unique<tavrin::aws::AwsBackend>(aws);
  }

  tavrin::rpc::JobManagerOptions options;
  options.state_dir = state_dir;
  options.max_duration = std::chrono::seconds(*limit);
  options.retention = std::chrono::seconds(*keep);
  options.max_jobs = max_jobs;
  options.setup = setup;
  tavrin::rpc::JobManager jobs(backend.get(), ledger->get(), options);
  jobs.StartReconcile(reap_untracked);

  // The signal thread uses `jobs`, so it is joined before `jobs` goes away:
  // when serving ends for another reason, main wakes it with a signal of its
  // set and it returns at once.
  std::atomic<bool> serving_ended{false};
  std::thread signal_thread([stop_signals, &jobs, &serving_ended] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (serving_ended.load()) return;
    tavrin::LogLine(absl::StrCat("received ", strsignal(sig), ", shutting down"));
    size_t left = jobs.Shutdown(std::chrono::seconds(90));
    if (left > 0) {
      tavrin::LogLine(absl::StrCat(left, " job(s) did not finish terminating; "
                                   "the next start will clean up after them"));
    }
    tavrin::rpc::RequestShutdown();
  });

  tavrin::rpc::Server service(&jobs);
  absl::Status status = tavrin::rpc::ListenAndServe(socket_path, &service);
  serving_ended = true;
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  if (!status.ok()) return Fail(std::string(status.message()));
  return 0;
}
