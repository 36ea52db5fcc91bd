// The records of a job and of the node that runs it, and the two interfaces
// behind which the machine that runs jobs sits: a NodeProvider that hands out
// and destroys nodes, and a CommandRunner that waits for a node, copies files
// to it and runs commands on it. Nothing here knows about AWS or processes.
#ifndef TAVRIN_CORE_JOB_H_
#define TAVRIN_CORE_JOB_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/core/cost.h"
#include "src/core/events.h"
#include "src/core/needs.h"
#include "src/core/retries.h"
#include "src/util/cancel.h"
#include "src/util/exit_status.h"

namespace tavrin::core {

// The longest time limit a job may ask for (and the daemon's default may
// be): 30 days.
inline constexpr std::chrono::seconds kMaxTimeLimit{30 * 24 * 3600};

// How a node is bought.
enum class SpotPolicy {
  kOnDemand,
  kSpot,              // a one-time spot request; refused capacity fails
  kSpotWithFallback,  // spot, else on demand when spot is refused
};

// What a task of an array is told about its place in it. The task's script
// finds the same three in its environment (TAVRIN_ARRAY_ID,
// TAVRIN_TASK_INDEX, TAVRIN_TASK_COUNT), already set in Job::environment,
// so a back end that runs each task as a job of its own needs nothing of
// this; one that runs an array as a whole (a Batch array job, say) finds
// which task a job is here.
struct ArrayTask {
  std::string array_id;
  int index = 0;  // from 0
  int count = 0;  // the array's tasks
};

// How the interpreter and the pins get onto the node.
enum class SetupTool {
  kApt,  // the Ubuntu archive and deadsnakes, pip into the user's site
  kUV,   // uv: a managed interpreter and a virtual environment for the job
};

// One job, as the daemon runs it.
struct Job {
  // Path of the script on the daemon's machine; a relative path is taken from
  // the daemon's working directory.
  std::string script;
  // Package name to the exact version pip installs. Ordered by name so every
  // build of the same job's set-up script is identical.
  std::map<std::string, std::string> python_dependencies;
  // Interpreter version as "major.minor", e.g. "3.10".
  std::string python_version;
  // The script's arguments (sys.argv[1:]), byte for byte.
  std::vector<std::string> arguments;
  // Variables set for the script only. The values are secrets: they never
  // go on a command line, into a log, the ledger or an event.
  std::map<std::string, std::string> environment;
  // Directory uploaded with the script (which lies inside it); the script
  // runs in its copy. Empty: the script alone, run in the node's work
  // directory.
  std::string workdir;
  // Largest workdir upload accepted, after exclusions.
  int64_t max_upload_bytes = int64_t{2} << 30;
  // Upload credentials that lie in the workdir (or that links in it lead
  // to) rather than refuse the job.
  bool upload_credentials = false;
  // Paths relative to the script's working directory on the node, copied
  // back into `download_to` after the script ends.
  std::vector<std::string> downloads;
  std::string download_to;
  // Most the downloads may bring back in all: bytes of files, and entries
  // (files, directories and links).
  int64_t max_download_bytes = int64_t{4} << 30;
  int64_t max_download_files = 100000;
  // The job id is added to `download_to` as a subdirectory once known.
  bool download_into_job_dir = false;
  // Node options; empty or 0: the back end's defaults.
  std::string instance_type;
  int disk_size_gib = 0;
  SpotPolicy spot_policy = SpotPolicy::kOnDemand;
  std::map<std::string, std::string> tags;
  // The container's size on the batch back end: vCPUs ("0.25", "1", ...)
  // and memory in MiB; empty or 0: the back end's defaults.
  std::string cpus;
  int memory_mib = 0;
  // How the node gets the interpreter and the pins; unset means the
  // daemon's default.
  std::optional<SetupTool> setup_tool;
  // Whether the set-up is handed to the node at launch to run while it
  // boots; unset means the daemon's default.
  std::optional<bool> setup_at_boot;
  // When the job runs again, each time on a new node (src/core/retries.h);
  // by default it runs once.
  Retries retries;
  // Most the job's node may cost, in USD; 0: no such limit. The node's
  // price turns it into a time limit (see TimeForBudget).
  double max_cost_usd = 0;
  // cpus, memory_mib and the GPUs asked for, as a node needs them: on the
  // aws back end, when the job names no instance type, the cheapest type
  // that fits is chosen (src/core/needs.h).
  MachineNeeds needs;
  // Set when the job is a task of an array (src/jobs/arrays.h).
  std::optional<ArrayTask> array_task;
};

// Where a node is launched, as far as finding it again needs: the region
// and endpoint the launch was sent to and the credentials profile it used.
// All empty for a back end that has no such notion (local), and for nodes
// recorded before tavrin kept this.
struct NodePlace {
  std::string region;
  std::string endpoint;
  std::string profile;
  // What else the back end needs to find the node again (its own text;
  // empty for most).
  std::string details;

  bool known() const { return !region.empty() || !endpoint.empty(); }
  bool operator==(const NodePlace&) const = default;
};

// One launched node. The provider makes it; the runner fills
// `public_ip_address` into the same record while waiting for it, and later
// runner calls read it.
struct EC2Node {
  std::string instance_id;
  std::string instance_type;
  std::string availability_zone;
  std::string public_ip_address;  // empty until the node is running
  std::string instance_os_user;
  // A spot instance, which EC2 may take back at any time.
  bool spot = false;
  // Directory on the node that receives uploads and holds the job's script,
  // with a trailing "/" (e.g. "/home/ubuntu/").
  std::string work_dir;

  // The node's address followed by ":22".
  std::string GetHostName() const;
};

// What a runner call may talk to: where the command's output and progress
// texts go and the token that stops it. RunJob makes a fresh one per call.
struct Console {
  JobEvents* events = nullptr;    // never null when handed out by RunJob
  CancelToken* cancel = nullptr;  // may be null: nothing can stop the call
  Phase phase = Phase::kLaunching;

  // Forwards a chunk of the command's own output, tagged with the phase.
  void Output(OutputStream stream, absl::string_view chunk) const;
  // Forwards a progress text.
  void Progress(absl::string_view text) const;
  // True when the call should stop as soon as it can.
  bool Cancelled() const { return cancel != nullptr && cancel->IsCancelled(); }
};

struct ScriptRun;   // src/core/script_run.h
struct TreeSize;    // src/core/downloads.h
struct UploadPlan;  // src/core/upload_plan.h

class NodeProvider {
 public:
  virtual ~NodeProvider() = default;

  // Destroys (terminates) the node. Returns OK once the cloud has accepted
  // the termination; an error otherwise (the caller may retry).
  virtual absl::Status DestroyNode(const EC2Node& node) = 0;

  // Launches one node and returns its record (address still empty). An error
  // means no node was launched.
  virtual absl::StatusOr<EC2Node> GetNode() = 0;

  // True when the cloud says the node's own operating system shut it down
  // (rather than a destroy through a provider); false when it did not, or
  // when that cannot be told.
  virtual bool ShutDownFromInside(const EC2Node& node) { return false; }

  // What the launched node costs while it exists: its instance's price
  // (on demand, or the spot price of its zone) and its root volume's.
  // NOT_FOUND (or another error) saying why when that cannot be had; the
  // job goes on either way. A back end whose nodes have no price says
  // UNIMPLEMENTED.
  virtual absl::StatusOr<NodePrice> PriceOf(const EC2Node& /*node*/) {
    return absl::UnimplementedError("this back end's nodes have no price");
  }

  // Shown when DestroyNode has failed for good: one or more sentences that
  // say what the node may still cost and how to destroy it by hand. Empty
  // when there is nothing to say.
  virtual std::string DestroyByHandHint(const EC2Node& node) const { return ""; }
};

// What became of one --download path.
enum class DownloadOutcome {
  kCopied,   // it was there and came whole
  kMissing,  // not there
  kOutside,  // it leads out of the job's directory (through a link): not copied
  kCapped,   // the copy stopped at the room left; what came so far landed
};

// One job's runner. RunJob calls Run (the set-up) and RsyncUp at the same
// time from two threads, each with its own copy of the node's record and its
// own console; every other call comes alone.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Copies `path` (relative to `node_dir` on the node) to the same relative
  // place in `landing`, a fresh, empty private directory (its parents made
  // as plain directories): files and directories as they are, links as
  // links (never followed here), anything else left out. Stops once what
  // landed holds more than `room`. What it copies is not trusted: the
  // caller judges it before moving it into place (SettleLanding). Gives up
  // after `timeout`. Returns what became of the path (see DownloadOutcome);
  // an error when the copy failed.
  virtual absl::StatusOr<DownloadOutcome> Download(const std::string& path,
                                               const std::string& node_dir,
                                               const std::string& landing, const TreeSize& room,
                                               std::chrono::seconds timeout, EC2Node& node,
                                               Console& console) = 0;

  // Copies the plan's directories and files (links followed) from
  // plan.root to `node_dir` on the node, keeping their layout. An error
  // carries the copier's exit status and message, or CANCELLED.
  virtual absl::Status UploadTree(const UploadPlan& plan, const std::string& node_dir,
                                  EC2Node& node, Console& console) = 0;

  // Copies the local file at `local_path` into the node's work directory
  // under its base name. An error carries the copier's exit status and
  // message, or CANCELLED.
  virtual absl::Status RsyncUp(const std::string& local_path, EC2Node& node,
                               Console& console) = 0;

  // Runs `command` once on the node through its login shell, streaming its
  // output to the console. Returns how the command ended; an error only when
  // it could not be run to its end (no connection, cancelled).
  virtual absl::StatusOr<ExitStatus> Run(const std::string& command,
                                         EC2Node& node, Console& console) = 0;

  // Runs the job's script once, in `run.directory`, with `run.arguments` as
  // its words and `run.environment` set for it alone; the environment's
  // values never appear on any command line or in the console. Returns how
  // the script ended; an error when it could not be run to its end (no
  // connection, cancelled, the node was taken away).
  virtual absl::StatusOr<ExitStatus> RunScript(const ScriptRun& run,
                                               EC2Node& node,
                                               Console& console) = 0;

  // Blocks until the node is running and reachable and fills in its address.
  // Returns an error when the node failed, the wait timed out
  // (DEADLINE_EXCEEDED) or it was cancelled (CANCELLED).
  virtual absl::Status WaitNodeRunning(EC2Node& node, Console& console) = 0;
};

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_JOB_H_
