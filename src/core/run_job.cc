// The run sequence. The node is destroyed on every path once GetNode has
// returned one; destroy failures are retried and, failing that, reported with
// the instance id so the user can stop paying for it.
#include "src/core/run_job.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/core/cost.h"
#include "src/core/downloads.h"
#include "src/core/script_run.h"
#include "src/core/setup.h"
#include "src/core/setup_watch.h"
#include "src/core/upload_plan.h"
#include "src/core/validate.h"

namespace tavrin::core {
namespace {

using Clock = std::chrono::steady_clock;

// Prefixes a step's name to an error, keeping its code and its node loss.
absl::Status InStep(absl::string_view step, const absl::Status& cause) {
  return WithNodeLoss(absl::Status(cause.code(), absl::StrCat(step, ": ", cause.message())),
                      NodeLossOf(cause));
}

class Sequence {
 public:
  Sequence(JobEvents& events, CancelToken* cancel, JobResult& result)
      : events_(events), cancel_(cancel), result_(result) {}

  void Start(Phase phase) {
    phase_ = phase;
    phase_start_ = Clock::now();
    events_.PhaseStarted(phase);
  }

  void End(const absl::Status& status) {
    result_.phases.push_back(
        {phase_, std::chrono::duration_cast<std::chrono::milliseconds>(
                     Clock::now() - phase_start_)});
    events_.PhaseEnded(phase_, status);
  }

  Console MakeConsole() const {
    Console console;
    console.events = &events_;
    console.cancel = cancel_;
    console.phase = phase_;
    return console;
  }

  // The cancellation reason when the job has been cancelled, OK otherwise.
  absl::Status CancelReason() const {
    return cancel_ != nullptr ? cancel_->Reason() : absl::OkStatus();
  }

  // After a step failed: when the job was cancelled meanwhile, the
  // cancellation is what the user needs to hear about.
  absl::Status Explain(absl::string_view step, const absl::Status& cause) const {
    absl::Status reason = CancelReason();
    if (!reason.ok()) {
      return absl::Status(reason.code(),
                          absl::StrCat(reason.message(), " (while ", step, ")"));
    }
    return InStep(step, cause);
  }

 private:
  JobEvents& events_;
  CancelToken* cancel_;
  JobResult& result_;
  Phase phase_ = Phase::kLaunching;
  Clock::time_point phase_start_;
};

// When the node's guards were set and when its time-limit guard fires.
struct Guards {
  bool armed = false;
  Clock::time_point time_limit_fires = Clock::time_point::max();
};

// Which guard ended a node that shut itself down: the time-limit guard once
// its time has come, else the idle guard when there is one; else something
// on the node (the script, say) shut it down.
std::string GuardThatEndedIt(const Guards& guards, const SetupOptions& setup) {
  // shutdown(8) fires on the minute; allow for that and for clock steps.
  if (Clock::now() + std::chrono::minutes(1) >= guards.time_limit_fires) {
    return "time-limit guard";
  }
  if (setup.idle_shutdown.count() > 0) return "idle guard";
  return "node's own shutdown";
}

std::string DescribeGuard(const std::string& guard, const SetupOptions& setup) {
  if (guard == "time-limit guard") {
    return absl::StrCat("its time-limit guard shut it down (the job's time limit plus ",
                        kShutdownGrace.count(), " minutes had passed)");
  }
  if (guard == "idle guard") {
    return absl::StrCat("its idle guard shut it down (no SSH connection for ",
                        setup.idle_shutdown.count(), "s)");
  }
  return "it was shut down from inside (not by one of tavrin's guards)";
}

// Holds a step's console output and progress texts so that they can be
// shown in that step's turn although the step ran earlier, beside another.
class HeldEvents : public JobEvents {
 public:
  void Progress(absl::string_view text) override {
    held_.push_back([text = std::string(text)](JobEvents& to) { to.Progress(text); });
  }
  void Output(Phase phase, OutputStream stream, absl::string_view chunk) override {
    held_.push_back([phase, stream, chunk = std::string(chunk)](JobEvents& to) {
      to.Output(phase, stream, chunk);
    });
  }
  // Passes on everything held, in the order it came. Not safe beside a
  // writer: call it once the step has ended.
  void Release(JobEvents& to) {
    for (const auto& event : held_) event(to);
    held_.clear();
  }

 private:
  std::vector<std::function<void(JobEvents&)>> held_;
};

// The token the set-up and the upload run under: cancelled with the job's
// own reason when the job is cancelled, and by either step when it fails,
// since the other's work is then wasted.
class StepCancel {
 public:
  explicit StepCancel(CancelToken* job)
      : link_(job, [this, job] { token_.Cancel(job->Reason()); }) {}

  CancelToken& token() { return token_; }

 private:
  CancelToken token_;
  ScopedCancelCallback link_;  // after token_: unlinked before it goes
};

// Copies the job's files to the node on a thread of its own: the copy needs
// only the connection, so it runs while the node is set up. A failed copy
// stops the set-up. Output is held until Finish.
class BackgroundUpload {
 public:
  BackgroundUpload(CommandRunner& runner, const Job& job, const UploadPlan* plan,
                   const EC2Node& node, StepCancel& steps)
      : node_(node) {
    console_.events = &held_;
    console_.cancel = &steps.token();
    console_.phase = Phase::kUploading;
    thread_ = std::thread([this, &runner, &job, plan, &steps] {
      status_ = plan != nullptr ? runner.UploadTree(*plan, NodeJobDirectory(job, node_),
                                                    node_, console_)
                                : runner.RsyncUp(job.script, node_, console_);
      if (!status_.ok() && !steps.token().IsCancelled()) {
        stopped_setup_ = true;
        steps.token().Cancel(absl::AbortedError("stopped: the upload failed"));
      }
    });
  }
  // (Whoever needs the copy's status has read it through Join already.)
  ~BackgroundUpload() { (void)Join(); }

  // Waits for the copy to end. Returns its status.
  absl::Status Join() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  // After Join: true when this copy failed first and stopped the set-up.
  bool stopped_setup() const { return stopped_setup_; }
  // After Join: shows the copy's output as the uploading step's.
  void ReleaseOutput(JobEvents& events) { held_.Release(events); }

 private:
  EC2Node node_;  // a copy: the set-up reads the job's record meanwhile
  HeldEvents held_;
  Console console_;
  absl::Status status_;
  bool stopped_setup_ = false;
  std::thread thread_;
};

// Runs the set-up script, arming the node's guards as it starts. Returns an
// error when the job cannot go on: the script could not be run, or one of
// its steps failed.
absl::Status SetUpNode(CommandRunner& runner, const Job& job, EC2Node& node,
                       const RunJobOptions& options, JobEvents& events,
                       Sequence& seq, CancelToken& steps_cancel, Guards& guards) {
  std::vector<SetupStep> steps =
      options.setup_steps ? options.setup_steps(job, node) : std::vector<SetupStep>{};
  const std::string setup = options.setup.at_boot
                                ? options.follow_boot_setup
                                : SetupScript(steps, options.setup_style);
  events.Progress(options.setup.at_boot
                      ? "The node set-up was handed to the node at boot; following it\n"
                      : setup);
  seq.Start(Phase::kSettingUp);
  guards.armed = options.setup.time_limit.count() > 0 || options.setup.idle_shutdown.count() > 0;
  if (options.setup.time_limit.count() > 0) {
    guards.time_limit_fires =
        Clock::now() + std::chrono::minutes(ShutdownMinutes(options.setup.time_limit));
  }
  SetupWatch watch(events, std::move(steps));
  Console console = seq.MakeConsole();
  console.events = &watch;
  console.cancel = &steps_cancel;
  absl::StatusOr<ExitStatus> ran = runner.Run(setup, node, console);
  absl::Status outcome = ran.ok() ? watch.Outcome(*ran) : ran.status();
  seq.End(outcome);
  if (!outcome.ok()) return seq.Explain("setting up the node", outcome);
  return absl::OkStatus();
}

// Wait, then set up while uploading, then run. Returns the first failure;
// fills the result's exit status when the script ran.
absl::Status RunOnNode(CommandRunner& runner, const Job& job,
                       const UploadPlan* plan, EC2Node& node,
                       const RunJobOptions& options, JobEvents& events,
                       Sequence& seq, JobResult& result, Guards& guards,
                       bool& script_started) {
  auto cancelled = [&](absl::string_view before) -> absl::Status {
    absl::Status reason = seq.CancelReason();
    if (reason.ok()) return reason;
    return absl::Status(reason.code(), absl::StrCat(reason.message(),
                                                    " (before ", before, ")"));
  };

  if (absl::Status s = cancelled("waiting for the node"); !s.ok()) return s;
  events.Progress("Waiting for your node to be available...");
  seq.Start(Phase::kWaiting);
  {
    Console console = seq.MakeConsole();
    absl::Status waited = runner.WaitNodeRunning(node, console);
    seq.End(waited);
    if (!waited.ok()) {
      return seq.Explain(
          absl::StrCat("waiting for node ", node.instance_id), waited);
    }
  }

  if (absl::Status s = cancelled("setting up the node"); !s.ok()) return s;
  {
    StepCancel steps(options.cancel);
    BackgroundUpload upload(runner, job, plan, node, steps);
    absl::Status set_up = SetUpNode(runner, job, node, options, events, seq,
                                    steps.token(), guards);
    if (!set_up.ok()) {
      steps.token().Cancel(absl::AbortedError("stopped: the set-up failed"));
      (void)upload.Join();  // read below through stopped_setup()
      // A set-up stopped by a failed upload is reported as the upload's
      // failure; otherwise the job ends before the upload is shown at all.
      if (!upload.stopped_setup()) return set_up;
    }
    // From here the job waits for whatever is left of the upload.
    seq.Start(Phase::kUploading);
    absl::Status uploaded = upload.Join();
    upload.ReleaseOutput(events);
    seq.End(uploaded);
    if (!uploaded.ok()) {
      return seq.Explain(
          absl::StrCat("uploading ", plan != nullptr ? job.workdir : job.script), uploaded);
    }
  }

  if (absl::Status s = cancelled("running the script"); !s.ok()) return s;
  seq.Start(Phase::kRunning);
  script_started = true;
  {
    Console console = seq.MakeConsole();
    const std::string command = options.run_command
                                    ? options.run_command(job, node)
                                    : RunCommand(job, node, options.setup.tool);
    absl::StatusOr<ExitStatus> ran =
        runner.RunScript(MakeScriptRun(job, node, command), node, console);
    seq.End(ran.status());
    if (!ran.ok()) return seq.Explain("running the script", ran.status());
    result.script_ran = true;
    result.exit = *ran;
  }
  return absl::OkStatus();
}

// The downloading phase. Not cancellable (a cancelled or timed-out job
// still brings back what it made), but bounded in time.
absl::Status DownloadResults(CommandRunner& runner, const Job& job, EC2Node& node,
                             const RunJobOptions& options, JobEvents& events,
                             Sequence& seq, JobResult& result) {
  seq.Start(Phase::kDownloading);
  Console console = seq.MakeConsole();
  console.cancel = nullptr;
  result.download_dir = job.download_to;
  std::string summary;
  const std::string node_dir = NodeJobDirectory(job, node);
  const absl::Status fetched = FetchDownloads(
      job,
      [&](const std::string& path, const std::string& landing, const TreeSize& room,
          std::chrono::seconds left) {
        return runner.Download(path, node_dir, landing, room, left, node, console);
      },
      options.download_timeout, events, result, summary);
  seq.End(fetched);
  // One entry per path asked for, whatever happened.
  for (size_t i = result.downloads.size(); i < job.downloads.size(); ++i) {
    result.downloads.push_back(DownloadedPath{job.downloads[i]});
  }
  if (!fetched.ok()) return InStep("downloading results", fetched);
  events.Progress(absl::StrCat("results in ", job.download_to, ":\n", summary));
  return absl::OkStatus();
}

absl::Status DestroyWithRetries(NodeProvider& provider, const EC2Node& node,
                                const RunJobOptions& options,
                                JobEvents& events) {
  const int attempts = std::max(1, options.destroy_attempts);
  auto backoff = options.destroy_backoff;
  absl::Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = provider.DestroyNode(node);
    if (last.ok()) return last;
    if (attempt < attempts) {
      events.Warning(absl::StrCat("terminating instance ", node.instance_id,
                                  " failed (attempt ", attempt, " of ",
                                  attempts, "): ", last.message(),
                                  "; retrying"));
      // Deliberately not cancellable: a cancelled job still owes us a
      // terminated node.
      std::this_thread::sleep_for(backoff);
      backoff *= 2;
    }
  }
  const std::string hint = provider.DestroyByHandHint(node);
  std::string loud = absl::StrCat(
      "FAILED TO TERMINATE INSTANCE ", node.instance_id, " after ", attempts,
      " attempts: ", last.message(), ".", hint.empty() ? "" : " ", hint);
  events.Warning(loud);
  return absl::Status(last.code(), loud);
}

// The launched node's price, shown; nullopt (said when it is not a back end
// without prices) when it cannot be had. The job goes on either way.
std::optional<NodePrice> PriceNode(NodeProvider& provider, const EC2Node& node,
                                   JobEvents& events) {
  absl::StatusOr<NodePrice> price = provider.PriceOf(node);
  if (price.ok()) {
    events.Notice(absl::StrCat("price: ", DescribePrice(*price)));
    return *price;
  }
  if (!absl::IsUnimplemented(price.status())) {
    events.Notice(absl::StrCat("price unknown (", price.status().message(),
                               "); the job goes on without its cost"));
  }
  return std::nullopt;
}

// What the node cost from `start` to now under EC2's billing rules, into
// the result and shown.
void CountCost(const NodePrice& price, absl::Time start, bool destroyed, JobEvents& events,
               JobResult& result) {
  const std::chrono::milliseconds ran(absl::ToInt64Milliseconds(absl::Now() - start));
  result.hourly_usd = HourlyTotal(price);
  result.cost_usd = NodeCost(price, start, ran);
  events.Notice(absl::StrCat("cost: ", FormatUSD(*result.cost_usd), " (",
                             BilledSeconds(ran), " s billed at ",
                             FormatUSD(*result.hourly_usd), "/hour",
                             destroyed ? "" : ", so far: the node may still be running", ")"));
}

}  // namespace

JobResult RunJob(NodeProvider& provider, CommandRunner& runner, const Job& job,
                 const RunJobOptions& options) {
  StdioEvents stdio;
  JobEvents& events = options.events != nullptr ? *options.events : stdio;
  JobResult result;
  Sequence seq(events, options.cancel, result);

  auto finish = [&]() -> JobResult {
    seq.Start(Phase::kDone);
    seq.End(result.status);
    events.Finished(result);
    return result;
  };

  if (absl::Status valid = ValidateJob(job); !valid.ok()) {
    result.status = valid;
    return finish();
  }
  if (options.setup.at_boot && options.follow_boot_setup.empty()) {
    result.status = absl::FailedPreconditionError(
        "the set-up is to be handed to the node at launch, but the back end "
        "gives no way to follow it; run it with --no-setup-at-boot");
    return finish();
  }
  std::optional<UploadPlan> plan;
  if (!job.workdir.empty()) {
    absl::StatusOr<UploadPlan> planned = PlanUpload(job);
    if (!planned.ok()) {
      result.status = planned.status();
      return finish();
    }
    for (const std::string& path : planned->skipped) {
      events.Warning(absl::StrCat("not uploading ", job.workdir, "/", path,
                                  ": a symbolic link that leads nowhere or back up"));
    }
    for (const OutsideLink& link : planned->outside_links) {
      events.Warning(absl::StrCat("uploading ", job.workdir, "/", link.path,
                                  ", a symbolic link to ", link.target,
                                  " outside the work directory: what it names goes to the node"));
    }
    for (const CredentialFile& file : planned->credentials) {
      events.Warning(absl::StrCat("uploading credentials, as --upload-credentials asks: ",
                                  job.workdir, "/", file.path, " (", file.why, ")"));
    }
    events.Progress(absl::StrCat("uploading ", planned->files.size(), " file(s), ",
                                 FormatBytes(planned->total_bytes), " from ",
                                 job.workdir, "\n"));
    plan = *std::move(planned);
  }
  if (absl::Status reason = seq.CancelReason(); !reason.ok()) {
    result.status = reason;
    return finish();
  }

  seq.Start(Phase::kLaunching);
  absl::StatusOr<EC2Node> launched = provider.GetNode();
  seq.End(launched.status());
  if (!launched.ok()) {
    result.status = InStep("launching a node", launched.status());
    return finish();
  }
  EC2Node node = *std::move(launched);
  // Billing starts about now (EC2 counts from the node's running state, a
  // little later, so this errs on the high side).
  const absl::Time node_start = absl::Now();
  result.instance_id = node.instance_id;
  events.NodeLaunched(node.instance_id);
  const std::optional<NodePrice> price = PriceNode(provider, node, events);

  Guards guards;
  bool script_started = false;
  absl::Status failure =
      RunOnNode(runner, job, plan.has_value() ? &*plan : nullptr, node, options,
                events, seq, result, guards, script_started);
  // Only a node lost before the script's end costs the job its run; the
  // downloads come after it.
  result.node_loss = NodeLossOf(failure);
  if (script_started && !job.downloads.empty()) {
    absl::Status downloaded =
        DownloadResults(runner, job, node, options, events, seq, result);
    if (failure.ok()) failure = downloaded;
  }
  // A lost connection or a killed script may mean the node ended itself;
  // only then is the cloud asked.
  const bool abrupt = !failure.ok() || result.exit.signal != 0 || result.exit.exit_code == 255;
  if (guards.armed && abrupt && seq.CancelReason().ok() &&
      provider.ShutDownFromInside(node)) {
    result.ended_by = GuardThatEndedIt(guards, options.setup);
    result.node_loss = NodeLoss::kNone;
    const std::string why = absl::StrCat("the node ended itself: ",
                                         DescribeGuard(result.ended_by, options.setup));
    failure = failure.ok() ? absl::AbortedError(why)
                           : absl::Status(failure.code(),
                                          absl::StrCat(why, "; ", failure.message()));
  }

  seq.Start(Phase::kTerminating);
  absl::Status destroyed = DestroyWithRetries(provider, node, options, events);
  seq.End(destroyed);
  result.node_left = !destroyed.ok();
  if (price.has_value()) CountCost(*price, node_start, destroyed.ok(), events, result);

  if (!failure.ok() && !destroyed.ok()) {
    result.status = absl::Status(
        failure.code(),
        absl::StrCat(failure.message(), "; ", destroyed.message()));
  } else if (!failure.ok()) {
    result.status = failure;
  } else {
    result.status = destroyed;
  }
  return finish();
}

}  // namespace tavrin::core
