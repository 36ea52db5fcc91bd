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
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "CLI/CLI.hpp"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "src/aws/aws_backend.h"
#include "src/batch/batch_backend.h"
#include "src/core/job.h"
#include "src/core/ledger.h"
#include "src/core/setup.h"
#include "src/core/validate.h"
#include "src/daemon/setup_command.h"
#include "src/local/local_backend.h"
#include "src/jobs/descriptors.h"
#include "src/jobs/job_manager.h"
#include "src/rpc/server.h"
#include "src/rpc/socket_server.h"
#include "src/util/async_output.h"
#include "src/util/duration.h"
#include "src/util/log.h"
#include "src/util/own_directory.h"
#include "src/util/platform.h"
#include "src/util/random.h"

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
absl::StatusOr<std::string> WorkstationID(const std::string& dir) {
  const std::string path = dir + "/workstation-id";
  std::ifstream in(path);
  std::string id;
  if (in >> id && !id.empty()) return id;
  id = tavrin::RandomHex(16);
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

// Everything the command line decides, checked.
struct DaemonConfig {
  std::string socket_path;
  std::string backend_name = "aws";
  std::string state_dir;
  std::chrono::seconds max_duration{0};
  std::chrono::seconds retention{0};
  int max_jobs = 32;
  int max_queued = 10000;
  // New launches wait while the running nodes cost this much an hour (USD);
  // 0: no cap.
  double max_hourly_spend = 0;
  bool reap_untracked = false;
  // Copy jobs' output to the daemon's own stdout and stderr.
  bool echo = true;
  tavrin::aws::AWSNodeSettings aws;
  // --backend batch: the queue and bucket (empty: tavrin-ACCOUNT-REGION).
  std::string batch_queue = tavrin::batch::kDefaultQueue;
  std::string s3_bucket;
  tavrin::core::SetupOptions setup;
};

// The options as typed, before they are read into a DaemonConfig.
struct Flags {
  DaemonConfig config;
  std::string max_duration = "24h";
  std::string retention = "30d";
  std::string wait_timeout = "600";
  std::string image;
  std::string idle_shutdown;
  std::string setup_tool = "apt";
  int poll_interval_ms = 1000;
};

void AddFlags(CLI::App& app, Flags& flags) {
  DaemonConfig& config = flags.config;
  tavrin::aws::AWSNodeSettings& aws = config.aws;
  app.add_option("socket", config.socket_path, "UNIX socket path to serve on")
      ->required();
  app.add_option("--backend", config.backend_name,
                 "where jobs run: aws (EC2), batch (AWS Batch on Fargate) or local "
                 "(this machine)")
      ->check(CLI::IsMember({"aws", "batch", "local"}))
      ->capture_default_str();
  app.add_option("--batch-queue", config.batch_queue,
                 "--backend batch: the job queue of on-demand jobs (spot jobs go to "
                 "QUEUE-spot and QUEUE-spot-fallback, as tavrin setup batch makes them)")
      ->capture_default_str();
  app.add_option("--s3-bucket", config.s3_bucket,
                 "--backend batch: the bucket jobs' files and results pass through "
                 "(default tavrin-ACCOUNT-REGION)");
  app.add_option("--state-dir", config.state_dir,
                 "job ledger and logs directory (default ~/.tavrin)");
  app.add_option("--max-duration", flags.max_duration,
                 "time limit of a job that does not set its own (e.g. 90m, 24h)")
      ->capture_default_str();
  app.add_option("--max-jobs", config.max_jobs,
                 "jobs that run at once; later ones wait in the queued state")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--max-queued", config.max_queued,
                 "jobs that may wait at once; more are refused until some "
                 "have started")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  app.add_option("--max-hourly-spend", config.max_hourly_spend,
                 "USD per hour the running nodes may cost together; a job whose node "
                 "would pass it waits in the queue until others end (0: no cap)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--retention", flags.retention,
                 "how long ended jobs (ledger rows and logs) are kept (e.g. 7d, 720h)")
      ->capture_default_str();
  app.add_flag("--reap-untracked", config.reap_untracked,
               "terminate instances tagged as this workstation's tavrin nodes "
               "that the job ledger does not know");
  app.add_flag("!--no-echo", config.echo,
               "do not copy jobs' output to the daemon's own stdout and stderr (as a "
               "service: the job logs hold it all); the copy never holds a job up "
               "either way");
  app.add_option("--region", aws.region, "AWS region")->capture_default_str();
  app.add_option("--image", flags.image,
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
  app.add_option("--subnet", aws.network.subnet_ids,
                 "launch nodes into this subnet (repeatable, all of one VPC: tried in "
                 "order when EC2 has no capacity in one; default: the default VPC's "
                 "subnets, one per zone)");
  aws.checkip_url = tavrin::aws::kDefaultCheckIPURL;
  app.add_option("--checkip-url", aws.checkip_url,
                 "where this workstation's public IPv4 address is looked up")
      ->capture_default_str();
  app.add_option("--instance-type", aws.instance_type,
                 "EC2 instance type, or a comma-separated list tried in order when EC2 "
                 "has no capacity for one (e.g. c5.large,c5a.large,m5.large)")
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
  app.add_option("--wait-timeout", flags.wait_timeout,
                 "how long to wait for a node to run and answer SSH (seconds, "
                 "or e.g. 10m)")
      ->capture_default_str();
  app.add_option("--poll-interval-ms", flags.poll_interval_ms,
                 "pause between readiness polls of EC2, in milliseconds (SSH is "
                 "probed four times as often)")
      ->check(CLI::Range(10, 60000))
      ->capture_default_str();
  app.add_option("--setup", flags.setup_tool,
                 "how nodes get the interpreter and packages: apt (Ubuntu's "
                 "archive and deadsnakes, then pip) or uv; a job may choose "
                 "its own")
      ->check(CLI::IsMember({"apt", "uv"}))
      ->capture_default_str();
  app.add_option("--uv-version", config.setup.uv_version,
                 "uv release installed on nodes that have no uv (--setup uv)")
      ->capture_default_str();
  app.add_option("--uv-installer-sha256", config.setup.uv_installer_sha256,
                 "SHA-256 of that release's installer script "
                 "(https://astral.sh/uv/VERSION/install.sh); without it a node "
                 "lacking uv fails its set-up rather than run it unchecked");
  app.add_flag("--setup-at-boot", config.setup.at_boot,
               "hand each node its set-up as EC2 user data, so it runs while the "
               "node boots; the daemon follows its output once connected");
  app.add_option("--idle-shutdown", flags.idle_shutdown,
                 "a node also shuts itself down once no SSH connection to it "
                 "has been open for this long (e.g. 20m; default: off)");
}

// Reads the durations into the config. INVALID_ARGUMENT naming the option.
absl::Status ReadDurations(const Flags& flags, DaemonConfig& config) {
  struct Duration {
    const char* option;
    const std::string& text;
    std::chrono::seconds bound;
    std::chrono::seconds* into;
  } durations[] = {
      {"--max-duration", flags.max_duration, tavrin::core::kMaxTimeLimit,
       &config.max_duration},
      {"--retention", flags.retention, std::chrono::hours(24 * 36500),
       &config.retention},
      {"--wait-timeout", flags.wait_timeout, tavrin::core::kMaxTimeLimit,
       &config.aws.wait_timeout},
  };
  for (const Duration& d : durations) {
    absl::StatusOr<int64_t> seconds = tavrin::ParseDurationSeconds(d.text, d.bound);
    if (!seconds.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat(d.option, ": ", seconds.status().message()));
    }
    *d.into = std::chrono::seconds(*seconds);
  }
  return absl::OkStatus();
}

// Reads the node set-up options into the config. INVALID_ARGUMENT naming
// the option.
absl::Status ReadSetupOptions(const Flags& flags, DaemonConfig& config) {
  tavrin::core::SetupOptions& setup = config.setup;
  if (!flags.idle_shutdown.empty()) {
    absl::StatusOr<int64_t> idle = tavrin::ParseDurationSeconds(
        flags.idle_shutdown, tavrin::core::kMaxTimeLimit);
    if (!idle.ok() || *idle < 1) {
      return absl::InvalidArgumentError(absl::StrCat(
          "--idle-shutdown: ",
          idle.ok() ? "must be at least 1s" : idle.status().message()));
    }
    setup.idle_shutdown = std::chrono::seconds(*idle);
  }
  setup.tool = *tavrin::core::ParseSetupTool(flags.setup_tool);
  if (!setup.uv_installer_sha256.empty() &&
      (setup.uv_installer_sha256.size() != 64 ||
       setup.uv_installer_sha256.find_first_not_of("0123456789abcdefABCDEF") !=
           std::string::npos)) {
    return absl::InvalidArgumentError(
        "--uv-installer-sha256: expected 64 hex digits");
  }
  if (setup.uv_version.empty() ||
      setup.uv_version.find_first_not_of("0123456789.") != std::string::npos) {
    return absl::InvalidArgumentError(
        "--uv-version: expected a version like 0.9.26");
  }
  return absl::OkStatus();
}

// Checks the AWS node settings and completes them (the image, the network,
// the remote directory's trailing '/'). INVALID_ARGUMENT saying what to fix.
absl::Status CheckAWSSettings(const std::string& image,
                              tavrin::aws::AWSNodeSettings& aws) {
  if (!IsValidKeyName(aws.key_name)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--key-name \"", aws.key_name,
        "\": use letters, digits, '.', '_' and '-' (it names a file under "
        "~/.ssh)"));
  }
  if (absl::Status s = tavrin::aws::ValidateSSHOptions(aws.ssh_options); !s.ok()) {
    return s;
  }
  if (absl::Status s = tavrin::core::ValidateInstanceType(aws.instance_type); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("--instance-type: ", s.message()));
  }
  if (tavrin::core::InstanceTypes(aws.instance_type).empty()) {
    return absl::InvalidArgumentError("--instance-type: give at least one type");
  }
  absl::StatusOr<tavrin::aws::ImageChoice> image_choice = tavrin::aws::ParseImageChoice(image);
  if (!image_choice.ok()) return image_choice.status();
  aws.image = *image_choice;
  if (absl::Status s = tavrin::aws::NormalizeNetworkSettings(aws.network); !s.ok()) {
    return s;
  }
  if (!aws.network.security_group_ids.empty() && !aws.network.allow_ssh_from.empty()) {
    return absl::InvalidArgumentError(
        "--allow-ssh-from opens the managed group, which --security-group "
        "replaces; add the rules to your own groups instead, or leave out "
        "--security-group");
  }
  for (const std::string& source : aws.network.allow_ssh_from) {
    if (source == "0.0.0.0/0") {
      tavrin::LogLine("warning: --allow-ssh-from 0.0.0.0/0 lets anyone try SSH on the nodes");
    }
  }
  if (aws.remote_dir.empty()) {
    return absl::InvalidArgumentError("--remote-dir must not be empty");
  }
  if (aws.remote_dir.back() != '/') aws.remote_dir += '/';
  return absl::OkStatus();
}

// Checks --batch-queue and --s3-bucket. INVALID_ARGUMENT saying what to fix.
absl::Status CheckBatchSettings(const DaemonConfig& config) {
  if (absl::Status s = tavrin::aws::CheckBatchName("--batch-queue", config.batch_queue); !s.ok()) {
    return s;
  }
  if (!config.s3_bucket.empty()) {
    if (absl::Status s = tavrin::aws::CheckBucketName(config.s3_bucket); !s.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("--s3-bucket: ", s.message()));
    }
  }
  return absl::OkStatus();
}

// Reads the command line into `config`. Returns nullopt when it is good;
// otherwise the exit code to leave with, after printing the help (0) or
// what is wrong (2).
std::optional<int> ConfigFromFlags(int argc, char** argv,
                                   const std::string& home_dir,
                                   DaemonConfig& config) {
  CLI::App app{"tavrin daemon: runs Python jobs on throwaway cloud nodes",
               "tavrin-daemon"};
  Flags flags;
  flags.config.state_dir = home_dir + "/.tavrin";
  AddFlags(app, flags);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: tavrin-daemon SOCKET_PATH [options]  (--help for the options)\n"
              << "tavrin-daemon: " << e.what() << "\n";
    return 2;
  }
  absl::Status status = ReadDurations(flags, flags.config);
  if (status.ok()) status = ReadSetupOptions(flags, flags.config);
  flags.config.aws.poll_interval = std::chrono::milliseconds(flags.poll_interval_ms);
  if (status.ok()) status = CheckAWSSettings(flags.image, flags.config.aws);
  if (status.ok()) status = CheckBatchSettings(flags.config);
  if (!status.ok()) {
    std::cerr << "tavrin-daemon: " << status.message() << "\n";
    return 2;
  }
  config = std::move(flags.config);
  config.aws.home = home_dir;
  return std::nullopt;
}

// Makes and locks the state directory, prepares the socket's path (it
// usually lives in the state directory) and opens the job ledger. A state
// directory another user owns or may write to is refused: they could put
// their own ledger, logs or ssh files in it.
absl::StatusOr<std::unique_ptr<tavrin::core::Ledger>> OpenStateDir(
    const DaemonConfig& config) {
  if (absl::Status s = MakeDirs(config.state_dir); !s.ok()) return s;
  if (absl::Status s = tavrin::CheckOwnDirectory(config.state_dir); !s.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the state directory: ", s.message(),
        "; use one only you can write to (--state-dir, default ~/.tavrin)"));
  }
  if (absl::Status s = tavrin::rpc::PrepareSocketPath(config.socket_path);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = LockStateDir(config.state_dir); !s.ok()) return s;
  return tavrin::core::Ledger::Open(config.state_dir + "/jobs.db");
}

// The Batch back end's settings, from the daemon's: region, credentials and
// endpoints as for EC2, waits and polls as for nodes. Its jobs' files are
// packed in a scratch directory under the state directory (/tmp when that
// one is not the daemon's own).
std::unique_ptr<tavrin::core::Backend> MakeBatchBackend(const DaemonConfig& config,
                                                        const std::string& workstation) {
  tavrin::batch::BatchSettings batch;
  batch.region = config.aws.region;
  batch.queue = config.batch_queue;
  batch.bucket = config.s3_bucket;
  batch.workstation_id = workstation;
  batch.resolve = config.aws.resolve;
  batch.resolve.region = config.aws.region;
  batch.credentials = std::make_shared<tavrin::aws::CredentialSource>(batch.resolve);
  batch.wait_timeout = config.aws.wait_timeout;
  batch.poll_interval = config.aws.poll_interval;
  batch.log_poll_interval = config.aws.poll_interval;
  batch.scratch_dir = config.state_dir + "/batch";
  absl::StatusOr<bool> claimed = tavrin::ClaimScratchDirectory(batch.scratch_dir);
  if (!claimed.ok() || !*claimed) {
    tavrin::LogLine(absl::StrCat(
        batch.scratch_dir,
        claimed.ok() ? " holds files tavrin-daemon did not make there; leaving it alone"
                     : absl::StrCat(": ", claimed.status().message()),
        " (jobs pack their files under /tmp)"));
    batch.scratch_dir.clear();
  }
  return std::make_unique<tavrin::batch::BatchBackend>(std::move(batch));
}

absl::StatusOr<std::unique_ptr<tavrin::core::Backend>> MakeBackend(
    DaemonConfig& config) {
  if (config.backend_name == "local") {
    return std::make_unique<tavrin::local::LocalBackend>(tavrin::local::LocalSettings{});
  }
  tavrin::aws::AWSNodeSettings& aws = config.aws;
  absl::StatusOr<std::string> workstation = WorkstationID(config.state_dir);
  if (!workstation.ok()) return workstation.status();
  if (config.backend_name == "batch") return MakeBatchBackend(config, *workstation);
  aws.workstation_id = *workstation;
  // Per-job ssh directories; whatever a crashed run left here is stale
  // (the state directory is locked to this daemon). A directory of that
  // name the daemon did not make is left alone, and jobs keep theirs under
  // /tmp instead.
  aws.control_root = config.state_dir + "/ssh";
  // Prices fetched on one day serve every job of that day, across restarts.
  aws.price_cache = config.state_dir + "/prices.json";
  absl::StatusOr<bool> claimed = tavrin::ClaimScratchDirectory(aws.control_root);
  if (!claimed.ok() || !*claimed) {
    tavrin::LogLine(absl::StrCat(
        aws.control_root,
        claimed.ok() ? " holds files tavrin-daemon did not make there; leaving it alone"
                     : absl::StrCat(": ", claimed.status().message()),
        " (jobs keep their ssh files under /tmp)"));
    aws.control_root.clear();
  }
  return std::make_unique<tavrin::aws::AWSBackend>(aws);
}

// Raises the limit on open descriptors (a macOS login shell or launchd agent
// starts the daemon with 256) and returns how many jobs may run at once
// under it: `max_jobs`, or fewer when the limit leaves no room for them.
int FitJobsToDescriptors(int max_jobs) {
  absl::StatusOr<tavrin::DescriptorLimit> before = tavrin::GetDescriptorLimit();
  absl::StatusOr<tavrin::DescriptorLimit> limit =
      tavrin::RaiseDescriptorLimit(tavrin::jobs::kDescriptorLimitCap);
  if (!limit.ok()) {
    tavrin::LogLine(absl::StrCat("warning: ", limit.status().message()));
    limit = before;
  } else if (before.ok() && before->soft != limit->soft) {
    tavrin::LogLine(absl::StrCat("raised the limit on open files from ", before->soft,
                                 " to ", limit->soft));
  }
  if (!limit.ok()) return max_jobs;
  const int fit = tavrin::jobs::JobsThatFit(max_jobs, limit->soft);
  if (fit < max_jobs) {
    tavrin::LogLine(absl::StrCat(
        "warning: the daemon may open only ", limit->soft,
        " files (ulimit -n), room for ", fit, " job(s) at once; running at most ",
        fit, " instead of --max-jobs ", max_jobs, ". Raise the hard limit to run more"));
  }
  return fit;
}

// Serves until one of `stop_signals` arrives, then cancels the jobs and
// stops serving. Returns the process's exit code.
int Serve(const DaemonConfig& config, const sigset_t& stop_signals,
          tavrin::core::Backend* backend, tavrin::core::Ledger* ledger) {
  tavrin::jobs::JobManagerOptions options;
  options.state_dir = config.state_dir;
  options.max_duration = config.max_duration;
  options.retention = config.retention;
  options.max_jobs = FitJobsToDescriptors(config.max_jobs);
  options.max_queued = config.max_queued;
  options.descriptors_per_job = tavrin::jobs::kDescriptorsPerJob;
  options.setup = config.setup;
  options.echo_to_stdio = config.echo;
  options.max_hourly_spend = config.max_hourly_spend;
  tavrin::jobs::JobManager jobs(backend, ledger, options);
  jobs.StartReconcile(config.reap_untracked ? tavrin::jobs::UntrackedNodes::kReap
                                            : tavrin::jobs::UntrackedNodes::kReport);

  tavrin::rpc::SocketServer socket(config.socket_path);
  // The signal thread uses `jobs` and `socket`, so it is joined before they
  // go away: when serving ends for another reason, it is woken with a
  // signal of its set and returns at once.
  std::atomic<bool> serving_ended{false};
  std::thread signal_thread([&stop_signals, &jobs, &socket, &serving_ended] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (serving_ended.load()) return;
    tavrin::LogLine(absl::StrCat("received ", strsignal(sig), ", shutting down"));
    size_t left = jobs.Shutdown(std::chrono::seconds(90));
    if (left > 0) {
      tavrin::LogLine(absl::StrCat(left, " job(s) did not finish terminating; "
                                   "the next start will clean up after them"));
    }
    socket.Shutdown();
  });

  tavrin::rpc::Server service(&jobs);
  absl::Status status = socket.Serve(&service);
  serving_ended = true;
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  if (!status.ok()) return Fail(std::string(status.message()));
  return 0;
}

// The daemon proper; main flushes its queued output after it.
int RunDaemon(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  tavrin::InitLogging();
  // Nothing waits on whoever reads the daemon's output (see
  // StdioEvents), its own log lines included.
  tavrin::LogWithoutWaiting();
  // Its memory holds credentials and jobs' values.
  if (absl::Status s = tavrin::DisableCoreDumps(); !s.ok()) tavrin::LogLine(s.message());
  const char* home = std::getenv("HOME");
  DaemonConfig config;
  if (std::optional<int> code =
          ConfigFromFlags(argc, argv, home != nullptr ? home : "", config)) {
    return *code;
  }

  // Signals are taken by a dedicated thread; every other thread (including
  // gRPC's) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto ledger = OpenStateDir(config);
  if (!ledger.ok()) return Fail(std::string(ledger.status().message()));
  auto backend = MakeBackend(config);
  if (!backend.ok()) return Fail(std::string(backend.status().message()));
  return Serve(config, stop_signals, backend->get(), ledger->get());
}

}  // namespace

int main(int argc, char** argv) {
  // `tavrin setup ...` runs here: this program has the AWS clients.
  if (argc >= 2 && std::string(argv[1]) == "setup") {
    return tavrin::daemon::SetupMain(argc - 1, argv + 1);
  }
  const int code = RunDaemon(argc, argv);
  tavrin::FlushAsyncOutput(std::chrono::seconds(2));
  return code;
}
