// What a running job reports: phases as they start and end, progress texts,
// the job's own output (stdout and stderr apart), warnings, and the final
// result. RunJob reports through a JobEvents sink; the daemon prints it, the
// RPC layer streams it, the ledger stores it.
#ifndef TAVRIN_CORE_EVENTS_H_
#define TAVRIN_CORE_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "src/core/node_loss.h"
#include "src/util/exit_status.h"

namespace tavrin::core {

enum class Phase {
  kLaunching,    // asking for a node
  kWaiting,      // waiting until the node runs and answers
  kSettingUp,    // installing the interpreter and packages
  kUploading,    // copying the script
  kRunning,      // running the script
  kTerminating,  // destroying the node
  kDone,         // all finished
  kDownloading,  // copying results back (between running and terminating)
};

// "launching", "waiting", "setting up", ...: the phase as the ledger and
// `tavrin list` show it.
absl::string_view PhaseName(Phase phase);
// The phase PhaseName names `name`; nullopt for any other text.
std::optional<Phase> ParsePhase(absl::string_view name);

// The phase as the client's progress display words it: the name, except
// "waiting for the node".
absl::string_view PhaseLabel(Phase phase);

enum class OutputStream { kStdout, kStderr };

struct PhaseTiming {
  Phase phase;
  std::chrono::milliseconds duration;
};

// One --download path after the job: whether the node had it (inside the
// job's directory) and what arrived.
struct DownloadedPath {
  std::string path;
  bool found = false;
  int64_t files = 0;
  int64_t bytes = 0;
};

// What shut down a node that ended itself.
enum class NodeEnder {
  kNone,            // it did not end itself
  kTimeLimitGuard,  // its time-limit guard
  kIdleGuard,       // its idle guard
  kNodeItself,      // something on it, not one of tavrin's guards
};

// How the ledger and the wire name it: "" for kNone, "time-limit guard",
// "idle guard", "node's own shutdown".
absl::string_view NodeEnderName(NodeEnder ender);

// How a job ended.
struct JobResult {
  // OK when the job ran to its end and its node was destroyed. Otherwise the
  // error names the step that failed; a failed destroy always shows here.
  absl::Status status;
  bool script_ran = false;  // `exit` is meaningful
  ExitStatus exit;
  std::string instance_id;  // empty when no node was launched
  // Set when the node ended itself instead of being destroyed by the job:
  // which of its guards did it (see RunJob).
  NodeEnder ended_by = NodeEnder::kNone;
  std::vector<PhaseTiming> phases;
  // One per download path asked for, and where they went.
  std::vector<DownloadedPath> downloads;
  std::string download_dir;
  // Set when the node went away under the job before the script ended:
  // EC2 took the spot node back, or the node was lost (see node_loss.h).
  NodeLoss node_loss = NodeLoss::kNone;
  // True when the node may still be running: terminating it failed.
  bool node_left = false;
  // The attempts the job made (more than one only for a job that asked for
  // retries); the rest of the result is the last attempt's, its phases
  // those of every attempt in turn.
  int attempts = 1;
  // A detached job the daemon stopped following when it stopped itself: the
  // job runs on where it runs (status says where), its end is not known yet
  // and is not recorded; the next daemon start follows it again.
  bool left_running = false;
  // The price per hour of the (last attempt's) node, instance and root
  // volume together, and what every attempt's node cost (see
  // src/core/cost.h); unset when the price could not be had.
  std::optional<double> hourly_usd;
  std::optional<double> cost_usd;

  // True exactly when the script ran and exited 0 and nothing failed.
  bool success() const { return status.ok() && script_ran && exit.ok(); }
};

class JobEvents {
 public:
  virtual ~JobEvents() = default;

  // The job waits for a free slot (at most `max_jobs` run at once) behind
  // `ahead` other waiting jobs. Reported once, before anything starts.
  virtual void Queued(int /*ahead*/, int /*max_jobs*/) {}
  virtual void PhaseStarted(Phase /*phase*/) {}
  virtual void PhaseEnded(Phase /*phase*/, const absl::Status& /*status*/) {}
  // A node was launched; reported as soon as its id is known.
  virtual void NodeLaunched(absl::string_view /*instance_id*/) {}
  // Human progress text, written as is (it may lack a trailing line break).
  virtual void Progress(absl::string_view /*text*/) {}
  // A chunk of a command's output. `phase` is kRunning for the job script's
  // own output and kSettingUp for the set-up script's.
  virtual void Output(Phase /*phase*/, OutputStream /*stream*/,
                      absl::string_view /*chunk*/) {}
  virtual void Warning(absl::string_view /*message*/) {}
  // A line the user is always shown (not only with -v): the node's price,
  // the job's cost, which time limit applies, why it waits for spend.
  virtual void Notice(absl::string_view /*text*/) {}
  // A job that asked for retries starts attempt `number` (1-based) of at
  // most `most`, each on a node of its own. For a later attempt, `cause`
  // says why the one before runs again ("spot-reclaim", "node-lost",
  // "exit-code=K") and `previous_end` how it ended, in words.
  virtual void AttemptStarted(int /*number*/, int /*most*/, absl::string_view /*cause*/,
                              absl::string_view /*previous_end*/) {}
  virtual void Finished(const JobResult& /*result*/) {}
};

// Writes progress texts and command output to the given streams and
// warnings as log lines. Safe to share between concurrent jobs: each write
// is whole. By default the streams are this process's standard output and
// error, queued (AsyncStdout, AsyncStderr): a job never waits for whoever
// reads them, and what does not fit while nobody does is dropped, saying so.
class StdioEvents : public JobEvents {
 public:
  StdioEvents();
  StdioEvents(std::ostream* out, std::ostream* err);

  void Progress(absl::string_view text) override;
  void Output(Phase phase, OutputStream stream,
              absl::string_view chunk) override;
  void Warning(absl::string_view message) override;
  void Notice(absl::string_view text) override;

 private:
  std::ostream* out_;
  std::ostream* err_;
};

// Forwards every event to each of several sinks, in order.
class TeeEvents : public JobEvents {
 public:
  explicit TeeEvents(std::vector<JobEvents*> sinks);

  void Queued(int ahead, int max_jobs) override;
  void PhaseStarted(Phase phase) override;
  void PhaseEnded(Phase phase, const absl::Status& status) override;
  void NodeLaunched(absl::string_view instance_id) override;
  void Progress(absl::string_view text) override;
  void Output(Phase phase, OutputStream stream,
              absl::string_view chunk) override;
  void Warning(absl::string_view message) override;
  void Notice(absl::string_view text) override;
  void AttemptStarted(int number, int most, absl::string_view cause,
                      absl::string_view previous_end) override;
  void Finished(const JobResult& result) override;

 private:
  std::vector<JobEvents*> sinks_;
};

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_EVENTS_H_
