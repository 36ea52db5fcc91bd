// Hand-written fakes of the job interfaces for tests: they record every call
// in one shared log and answer from scripted results.
#ifndef TAVRIN_TESTING_FAKES_H_
#define TAVRIN_TESTING_FAKES_H_

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/core/backend.h"
#include "src/core/downloads.h"
#include "src/core/events.h"
#include "src/core/job.h"
#include "src/core/script_run.h"
#include "src/core/upload_plan.h"

namespace tavrin::testing {

// Calls as "GetNode", "WaitNodeRunning", "Run:<command>", "RsyncUp:<path>",
// "DestroyNode:<instance id>", "Download:<path>", "UploadTree:<root>", in the
// order they happened.
class CallLog {
 public:
  void Add(std::string call);
  std::vector<std::string> calls() const;
  // Just the operation names ("Run", "DestroyNode", ...).
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeProvider : public core::NodeProvider {
 public:
  explicit FakeProvider(CallLog* log);

  absl::Status DestroyNode(const core::EC2Node& node) override;
  absl::StatusOr<core::EC2Node> GetNode() override;
  bool ShutDownFromInside(const core::EC2Node& node) override;
  std::string DestroyByHandHint(const core::EC2Node& node) const override {
    return destroy_hint;
  }
  absl::StatusOr<core::NodePrice> PriceOf(const core::EC2Node& /*node*/) override {
    return price;
  }

  // Answer of PriceOf (by default: no price, as a back end without one).
  absl::StatusOr<core::NodePrice> price = absl::UnimplementedError("no prices");
  // Answer of DestroyByHandHint.
  std::string destroy_hint;
  // Answer of ShutDownFromInside.
  bool shut_down_from_inside = false;
  // Result of GetNode (a node "i-fake0001" by default).
  absl::StatusOr<core::EC2Node> node_result;
  // Results of successive DestroyNode calls; OK once exhausted.
  std::deque<absl::Status> destroy_results;
  // Runs inside GetNode (e.g. to cancel a token mid-step).
  std::function<void()> on_get_node;
  // Called with `place` and `client_token` before a node is handed out, as a
  // real provider does before it launches; when it fails GetNode fails with
  // FAILED_PRECONDITION.
  std::function<absl::Status(const core::NodePlace&, const std::string&)> record_launch;
  core::NodePlace place{"us-west-2", "https://ec2.fake", ""};
  std::string client_token;

 private:
  CallLog* log_;
};

class FakeRunner : public core::CommandRunner {
 public:
  explicit FakeRunner(CallLog* log) : log_(log) {}

  // Logged as "Download:<path>"; runs `on_download` (which may put files
  // into the landing directory), then answers download_results[path], else
  // kCopied.
  absl::StatusOr<core::DownloadOutcome> Download(const std::string& path,
                                                const std::string& node_dir,
                                       const std::string& landing, const core::TreeSize& room,
                                       std::chrono::seconds timeout, core::EC2Node& node,
                                       core::Console& console) override;
  // Logged as "UploadTree:<root>"; answers `rsync_result`.
  absl::Status UploadTree(const core::UploadPlan& plan, const std::string& node_dir,
                          core::EC2Node& node, core::Console& console) override;
  absl::Status RsyncUp(const std::string& local_path, core::EC2Node& node,
                       core::Console& console) override;
  absl::StatusOr<ExitStatus> Run(const std::string& command,
                                 core::EC2Node& node,
                                 core::Console& console) override;
  // Logged as "Run:" with the command and its quoted arguments, and kept in
  // `script_runs`; then answers as Run does.
  absl::StatusOr<ExitStatus> RunScript(const core::ScriptRun& run,
                                       core::EC2Node& node,
                                       core::Console& console) override;
  absl::Status WaitNodeRunning(core::EC2Node& node,
                               core::Console& console) override;

  std::vector<core::ScriptRun> script_runs;
  std::map<std::string, absl::StatusOr<core::DownloadOutcome>> download_results;
  std::function<void(const std::string& path, const std::string& landing,
                     const core::TreeSize& room)>
      on_download;
  // The cancel token each Download was given (null: not cancellable).
  std::vector<CancelToken*> download_cancels;
  std::string address = "10.0.0.5";
  absl::Status wait_result;
  absl::StatusOr<ExitStatus> setup_result = ExitStatus{};
  absl::Status rsync_result;
  // Printed by a successful RsyncUp, on stdout.
  std::string rsync_stdout;
  absl::StatusOr<ExitStatus> script_result = ExitStatus{};
  // Printed by the script run, on stdout then stderr.
  std::string script_stdout, script_stderr;
  // Printed by the set-up run, on stdout then stderr.
  std::string setup_stdout, setup_stderr;
  // Runs at the start of each call with the operation name ("Setup" and
  // "Script" for the first and later Run), so a test can cancel at a chosen
  // step. RsyncUp and the set-up, like real calls, then end with the
  // cancellation reason when their console was cancelled; the script run
  // answers `script_result` regardless. RsyncUp may come on another thread.
  std::function<void(const std::string&, core::Console&)> on_call;

 private:
  CallLog* log_;
  int runs_ = 0;
};

// A back end whose jobs run on FakeProvider/FakeRunner pairs; every call of
// every job goes to one log. `configure` may adjust each new pair.
class FakeBackend : public core::Backend {
 public:
  std::string Name() const override { return "fake"; }
  absl::StatusOr<core::NodeSet> Prepare(const core::JobContext& context) override;
  absl::StatusOr<std::vector<std::string>> DestroyLeftover(
      const core::LeftoverNode& node) override;
  absl::StatusOr<std::vector<core::LeftoverNode>> ListOwnedNodes() override;
  absl::Status DestroyNodes(const std::vector<std::string>& ids) override;
  absl::StatusOr<core::NodePrice> Quote(const core::Job& /*job*/) override {
    return quote;
  }

  // Answer of Quote (by default: no prices).
  absl::StatusOr<core::NodePrice> quote = absl::UnimplementedError("no prices");
  CallLog log;
  absl::Status prepare_result;
  std::function<void(FakeProvider&, FakeRunner&, const core::JobContext&)> configure;
  // DestroyLeftover answers: instance ids found for a client token.
  std::map<std::string, std::vector<std::string>> instances_by_token;
  std::vector<core::LeftoverNode> owned;
};

// Keeps every event as a line of text, e.g. "queued:2:32", "start:waiting",
// "end:waiting:OK", "out:running:stdout:hello", "warn:...",
// "attempt:2:3:spot-reclaim" (number, most, cause), "notice:...", "finished".
class RecordingEvents : public core::JobEvents {
 public:
  void Queued(int ahead, int max_jobs) override;
  void PhaseStarted(core::Phase phase) override;
  void PhaseEnded(core::Phase phase, const absl::Status& status) override;
  void NodeLaunched(absl::string_view instance_id) override;
  void Progress(absl::string_view text) override;
  void Output(core::Phase phase, core::OutputStream stream,
              absl::string_view chunk) override;
  void Warning(absl::string_view message) override;
  void Notice(absl::string_view text) override;
  void AttemptStarted(int number, int most, absl::string_view cause,
                      absl::string_view previous_end) override;
  void Finished(const core::JobResult& result) override;

  std::vector<std::string> events() const;
  std::string progress() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::string progress_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_FAKES_H_
