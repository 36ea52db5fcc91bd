// Fakes of the job interfaces.
#include "src/testing/fakes.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/util/shell.h"

namespace tavrin::testing {

// Test doubles that log a call, run the test's hook if one is set, and then answer from public
// fields the test filled in. Since hooks run before the answer is read, a hook can still change
// it. FakeBackend::Prepare hands its provider and runner a pointer to the backend's own CallLog,
// so calls of different jobs land in one ordered list and the backend must outlive those pairs.
// RecordingEvents keeps a separate list of its own. Mutexes guard the log and the recorded events,
// but not the scripted fields.
void CallLog::Add(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> CallLog::names() const {
  std::vector<std::string> out;
  // calls() returns a copy, so the loop runs with the mutex released. "Run:echo a:b" is cut at the
  // first colon to "Run"; "GetNode" has no colon, so find gives npos and substr keeps it whole.
  for (const std::string& c : calls()) out.push_back(c.substr(0, c.find(':')));
  return out;
}

FakeProvider::FakeProvider(CallLog* log) : log_(log) {
  core::EC2Node node;
  node.instance_id = "i-fake0001";
  node.instance_type = "t2.micro";
  node.availability_zone = "us-west-2a";
  node.instance_os_user = "ubuntu";
  node.work_dir = "/home/ubuntu/";
  // A default-constructed StatusOr holds an error, so without this assignment GetNode would fail
  // until a test set a result.
  node_result = node;
}

absl::Status FakeProvider::DestroyNode(const core::EC2Node& node) {
  log_->Add(absl::StrCat("DestroyNode:", node.instance_id));
  if (destroy_results.empty()) return absl::OkStatus();
  // Each call uses up one scripted result. With {UNAVAILABLE, OK} the first call fails and the
  // second succeeds, as does every later one through the empty check above.
  absl::Status s = destroy_results.front();
  destroy_results.pop_front();
  return s;
}

bool FakeProvider::ShutDownFromInside(const core::EC2Node& node) {
  log_->Add(absl::StrCat("ShutDownFromInside:", node.instance_id));
  return shut_down_from_inside;
}

absl::StatusOr<core::EC2Node> FakeProvider::GetNode() {
  log_->Add("GetNode");
  if (record_launch) {
    // Whatever code the hook fails with, the caller sees FAILED_PRECONDITION with the message
    // kept: an INTERNAL "disk full" becomes "not launching: disk full". In that case on_get_node
    // does not run.
    if (absl::Status s = record_launch(place, client_token); !s.ok()) {
      return absl::FailedPreconditionError(
          absl::StrCat("not launching: ", s.message()));
    }
  }
  if (on_get_node) on_get_node();
  if (!node_result.ok()) return node_result.status();
  return *node_result;
}

absl::StatusOr<core::DownloadOutcome> FakeRunner::Download(const std::string& path,
                                                 const std::string& node_dir,
                                                 const std::string& landing,
                                                 const core::TreeSize& room,
                                                 std::chrono::seconds timeout,
                                                 core::EC2Node& node, core::Console& console) {
  log_->Add(absl::StrCat("Download:", path));
  // Only the pointer is kept, so a test may compare it later but may dereference it only while the
  // token is alive.
  download_cancels.push_back(console.cancel);
  if (on_call) on_call("Download", console);
  if (on_download) on_download(path, landing, room);
  auto it = download_results.find(path);
  if (it != download_results.end()) return it->second;
  return core::DownloadOutcome::kCopied;
}

absl::Status FakeRunner::UploadTree(const core::UploadPlan& plan,
                                    const std::string& node_dir, core::EC2Node& node,
                                    core::Console& console) {
  log_->Add(absl::StrCat("UploadTree:", plan.root));
  if (on_call) on_call("UploadTree", console);
  // Shares rsync_result with RsyncUp, so scripting a failure for one fails both. Cancellation is
  // not looked at here.
  return rsync_result;
}

absl::Status FakeRunner::RsyncUp(const std::string& local_path,
                                 core::EC2Node& node, core::Console& console) {
  log_->Add(absl::StrCat("RsyncUp:", local_path));
  if (on_call) on_call("RsyncUp", console);
  // Checked after on_call, so a hook that cancels during this very step is noticed and no output
  // is printed.
  if (console.Cancelled()) return console.cancel->Reason();
  if (!rsync_stdout.empty()) {
    console.Output(core::OutputStream::kStdout, rsync_stdout);
  }
  return rsync_result;
}

absl::StatusOr<ExitStatus> FakeRunner::Run(const std::string& command,
                                           core::EC2Node& node,
                                           core::Console& console) {
  log_->Add(absl::StrCat("Run:", command));
  // Counted per runner, and RunScript counts too because it goes through Run. The first command on
  // a runner is therefore answered as the set-up, whichever of the two methods sent it.
  ++runs_;
  if (on_call) on_call(runs_ == 1 ? "Setup" : "Script", console);
  if (runs_ == 1) {
    if (console.Cancelled()) return console.cancel->Reason();
    if (!setup_stdout.empty()) console.Output(core::OutputStream::kStdout, setup_stdout);
    if (!setup_stderr.empty()) console.Output(core::OutputStream::kStderr, setup_stderr);
    return setup_result;
  }
  if (!script_stdout.empty()) {
    console.Output(core::OutputStream::kStdout, script_stdout);
  }
  if (!script_stderr.empty()) {
    console.Output(core::OutputStream::kStderr, script_stderr);
  }
  return script_result;
}

absl::StatusOr<ExitStatus> FakeRunner::RunScript(const core::ScriptRun& run,
                                                 core::EC2Node& node,
                                                 core::Console& console) {
  // The whole run is kept because the command line built below carries only the command and its
  // arguments.
  script_runs.push_back(run);
  std::string command = run.command;
  for (const std::string& argument : run.arguments) {
    absl::StrAppend(&command, " ", ShellQuote(argument));
  }
  // Logged like any other command; the environment stays out of the log.
  return Run(command, node, console);
}

absl::Status FakeRunner::WaitNodeRunning(core::EC2Node& node,
                                         core::Console& console) {
  log_->Add("WaitNodeRunning");
  if (on_call) on_call("WaitNodeRunning", console);
  // On failure the node is left as it was, so no address shows up for a node that never came up.
  if (wait_result.ok()) node.public_ip_address = address;
  return wait_result;
}

absl::StatusOr<core::NodeSet> FakeBackend::Prepare(
    const core::JobContext& context) {
  log.Add(absl::StrCat("Prepare:", context.job_id));
  if (!prepare_result.ok()) return prepare_result;
  auto provider = std::make_unique<FakeProvider>(&log);
  // Set before `configure` runs, so a test can still replace the hook.
  provider->record_launch = context.record_launch;
  auto runner = std::make_unique<FakeRunner>(&log);
  // Last point where the pair is seen as its concrete fake types. Moving the unique_ptrs
  // afterwards does not move the objects, so pointers taken in `configure` stay valid while the
  // node set owns them.
  if (configure) configure(*provider, *runner, context);
  core::NodeSet set;
  set.provider = std::move(provider);
  set.runner = std::move(runner);
  return set;
}

absl::StatusOr<std::vector<std::string>> FakeBackend::DestroyLeftover(
    const core::LeftoverNode& node) {
  log.Add(absl::StrCat("DestroyLeftover:", node.job_id, ":", node.instance_id,
                       ":", node.client_token));
  // A known instance id wins and the token map is not consulted. Otherwise an unknown token gives
  // an empty list with an OK status, so finding nothing is not an error.
  if (!node.instance_id.empty()) return std::vector<std::string>{node.instance_id};
  auto it = instances_by_token.find(node.client_token);
  if (it == instances_by_token.end()) return std::vector<std::string>{};
  return it->second;
}

absl::StatusOr<std::vector<core::LeftoverNode>> FakeBackend::ListOwnedNodes() {
  log.Add("ListOwnedNodes");
  return owned;
}

absl::Status FakeBackend::DestroyNodes(const std::vector<std::string>& ids) {
  // One entry per id: two ids log two lines, and an empty list logs nothing.
  for (const std::string& id : ids) log.Add(absl::StrCat("DestroyNodes:", id));
  return absl::OkStatus();
}

void RecordingEvents::Queued(int ahead, int max_jobs) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(absl::StrCat("queued:", ahead, ":", max_jobs));
}

void RecordingEvents::PhaseStarted(core::Phase phase) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(absl::StrCat("start:", core::PhaseName(phase)));
}

void RecordingEvents::PhaseEnded(core::Phase phase,
                                 const absl::Status& status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the status code is recorded, so expectations do not depend on the message text.
  events_.push_back(absl::StrCat("end:", core::PhaseName(phase), ":",
                                 absl::StatusCodeToString(status.code())));
}

void RecordingEvents::NodeLaunched(absl::string_view instance_id) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(absl::StrCat("node:", instance_id));
}

void RecordingEvents::Progress(absl::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Pieces are joined without a separator, so "ab" then "cd" reads "abcd". Their order relative to
  // events_ is not kept.
  progress_.append(text.data(), text.size());
}

void RecordingEvents::Output(core::Phase phase, core::OutputStream stream,
                             absl::string_view chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each chunk becomes its own event, so output arriving as "hel" and "lo" gives two entries
  // rather than one line.
  events_.push_back(absl::StrCat(
      "out:", core::PhaseName(phase), ":",
      stream == core::OutputStream::kStdout ? "stdout" : "stderr", ":",
      chunk));
}

void RecordingEvents::Warning(absl::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(absl::StrCat("warn:", message));
}

void RecordingEvents::Notice(absl::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(absl::StrCat("notice:", text));
}

void RecordingEvents::AttemptStarted(int number, int most, absl::string_view cause,
                                     absl::string_view /*previous_end*/) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(absl::StrCat("attempt:", number, ":", most, ":", cause));
}

void RecordingEvents::Finished(const core::JobResult& result) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back("finished");
}

std::vector<std::string> RecordingEvents::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::string RecordingEvents::progress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return progress_;
}

}  // namespace tavrin::testing
