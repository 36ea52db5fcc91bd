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
NodeEnder GuardThatEndedIt(const Guards& guards, const SetupOptions& setup) {
  // shutdown(8) fires on the minute; allow for that and for clock steps.
  if (Clock::now() + std::chrono::minutes(1) >= guards.time_limit_fires) {
    return NodeEnder::kTimeLimitGuard;
  }
  if (setup.idle_shutdown.count() > 0) return NodeEnder::kIdleGuard;
  return NodeEnder::kNodeItself;
}

std::string DescribeGuard(NodeEnder guard, const SetupOptions& setup) {
  if (guard == NodeEnder::kTimeLimitGuard) {
    return absl::StrCat("its time-limit guard shut it down (the job's time limit plus ",
                        kShutdownGrace.count(), " minutes had passed)");
  }
  if (guard == NodeEnder::kIdleGuard) {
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

// One job's run, from checking it to its node's end: holds what every step
// needs (the back end, the job and its options, where it reports, the
// phases so far, the node, its guards and the result), each step a method.
// Used once, by RunJob.
class JobRun {
 public:
  JobRun(NodeProvider& provider, CommandRunner& runner, const Job& job,
         const RunJobOptions& options, JobEvents& events)
      : provider_(provider),
        runner_(runner),
        job_(job),
        options_(options),
        events_(events),
        seq_(events, options.cancel, result_) {}

  JobResult Run() {
    if (absl::Status ready = Prepare(); !ready.ok()) return Finish(ready);
    if (absl::Status launched = Launch(); !launched.ok()) return Finish(launched);
    absl::Status failure = RunOnNode();
    // Only a node lost before the script's end costs the job its run; the
    // downloads come after it.
    result_.node_loss = NodeLossOf(failure);
    if (script_started_ && !job_.downloads.empty()) {
      absl::Status downloaded = DownloadResults();
      if (failure.ok()) failure = downloaded;
    }
    failure = NoteShutdownFromInside(failure);
    return Finish(Combine(failure, Terminate()));
  }

 private:
  // Checks the job and plans its workdir's upload; nothing is launched when
  // this fails.
  absl::Status Prepare() {
    if (absl::Status valid = ValidateJob(job_); !valid.ok()) return valid;
    if (options_.setup.at_boot && options_.follow_boot_setup.empty()) {
      return absl::FailedPreconditionError(
          "the set-up is to be handed to the node at launch, but the back end "
          "gives no way to follow it; run it with --no-setup-at-boot");
    }
    if (!job_.workdir.empty()) {
      absl::StatusOr<UploadPlan> planned = PlanUpload(job_);
      if (!planned.ok()) return planned.status();
      ReportPlan(*planned);
      plan_ = *std::move(planned);
    }
    return seq_.CancelReason();
  }

  // Says what of the workdir goes to the node, and what is left out or
  // worth a second look.
  void ReportPlan(const UploadPlan& planned) {
    for (const std::string& path : planned.skipped) {
      events_.Warning(absl::StrCat("not uploading ", job_.workdir, "/", path,
                                   ": a symbolic link that leads nowhere or back up"));
    }
    for (const OutsideLink& link : planned.outside_links) {
      events_.Warning(absl::StrCat("uploading ", job_.workdir, "/", link.path,
                                   ", a symbolic link to ", link.target,
                                   " outside the work directory: what it names goes to the node"));
    }
    for (const CredentialFile& file : planned.credentials) {
      events_.Warning(absl::StrCat("uploading credentials, as --upload-credentials asks: ",
                                   job_.workdir, "/", file.path, " (", file.why, ")"));
    }
    events_.Progress(absl::StrCat("uploading ", planned.files.size(), " file(s), ",
                                  FormatBytes(planned.total_bytes), " from ", job_.workdir,
                                  "\n"));
  }

  absl::Status Launch() {
    seq_.Start(Phase::kLaunching);
    absl::StatusOr<EC2Node> launched = provider_.GetNode();
    seq_.End(launched.status());
    if (!launched.ok()) return InStep("launching a node", launched.status());
    node_ = *std::move(launched);
    // Billing starts about now (EC2 counts from the node's running state, a
    // little later, so this errs on the high side).
    node_start_ = absl::Now();
    result_.instance_id = node_.instance_id;
    events_.NodeLaunched(node_.instance_id);
    price_ = PriceNode(provider_, node_, events_);
    return absl::OkStatus();
  }

  // Wait, then set up while uploading, then run. Returns the first failure;
  // fills the result's exit status when the script ran.
  absl::Status RunOnNode() {
    if (absl::Status s = CancelledBefore("waiting for the node"); !s.ok()) return s;
    if (absl::Status s = WaitForNode(); !s.ok()) return s;
    if (absl::Status s = CancelledBefore("setting up the node"); !s.ok()) return s;
    if (absl::Status s = SetUpWhileUploading(); !s.ok()) return s;
    if (absl::Status s = CancelledBefore("running the script"); !s.ok()) return s;
    return RunScript();
  }

  // The cancellation, saying which step it came before; OK when the job
  // goes on.
  absl::Status CancelledBefore(absl::string_view step) const {
    absl::Status reason = seq_.CancelReason();
    if (reason.ok()) return reason;
    return absl::Status(reason.code(), absl::StrCat(reason.message(), " (before ", step, ")"));
  }

  absl::Status WaitForNode() {
    events_.Progress("Waiting for your node to be available...");
    seq_.Start(Phase::kWaiting);
    Console console = seq_.MakeConsole();
    absl::Status waited = runner_.WaitNodeRunning(node_, console);
    seq_.End(waited);
    if (!waited.ok()) {
      return seq_.Explain(absl::StrCat("waiting for node ", node_.instance_id), waited);
    }
    return absl::OkStatus();
  }

  // The set-up, with the upload beside it; the uploading phase is the wait
  // for what is left of the upload afterwards.
  absl::Status SetUpWhileUploading() {
    StepCancel steps(options_.cancel);
    BackgroundUpload upload(runner_, job_, plan_.has_value() ? &*plan_ : nullptr, node_,
                            steps);
    absl::Status set_up = SetUpNode(steps.token());
    if (!set_up.ok()) {
      steps.token().Cancel(absl::AbortedError("stopped: the set-up failed"));
      (void)upload.Join();  // read below through stopped_setup()
      // A set-up stopped by a failed upload is reported as the upload's
      // failure; otherwise the job ends before the upload is shown at all.
      if (!upload.stopped_setup()) return set_up;
    }
    seq_.Start(Phase::kUploading);
    absl::Status uploaded = upload.Join();
    upload.ReleaseOutput(events_);
    seq_.End(uploaded);
    if (!uploaded.ok()) {
      return seq_.Explain(
          absl::StrCat("uploading ", plan_.has_value() ? job_.workdir : job_.script), uploaded);
    }
    return absl::OkStatus();
  }

  // Runs the set-up script, arming the node's guards as it starts. Returns
  // an error when the job cannot go on: the script could not be run, or one
  // of its steps failed.
  absl::Status SetUpNode(CancelToken& steps_cancel) {
    std::vector<SetupStep> steps = options_.setup_steps ? options_.setup_steps(job_, node_)
                                                        : std::vector<SetupStep>{};
    const std::string setup = options_.setup.at_boot
                                  ? options_.follow_boot_setup
                                  : SetupScript(steps, options_.setup_style);
    events_.Progress(options_.setup.at_boot
                         ? "The node set-up was handed to the node at boot; following it\n"
                         : setup);
    seq_.Start(Phase::kSettingUp);
    ArmGuards();
    SetupWatch watch(events_, std::move(steps));
    Console console = seq_.MakeConsole();
    console.events = &watch;
    console.cancel = &steps_cancel;
    absl::StatusOr<ExitStatus> ran = runner_.Run(setup, node_, console);
    absl::Status outcome = ran.ok() ? watch.Outcome(*ran) : ran.status();
    seq_.End(outcome);
    if (!outcome.ok()) return seq_.Explain("setting up the node", outcome);
    return absl::OkStatus();
  }

  // The set-up sets the node's guards as it starts: from then on, the node
  // may end itself.
  void ArmGuards() {
    const SetupOptions& setup = options_.setup;
    guards_.armed = setup.time_limit.count() > 0 || setup.idle_shutdown.count() > 0;
    if (setup.time_limit.count() > 0) {
      guards_.time_limit_fires =
          Clock::now() + std::chrono::minutes(ShutdownMinutes(setup.time_limit));
    }
  }

  absl::Status RunScript() {
    seq_.Start(Phase::kRunning);
    script_started_ = true;
    Console console = seq_.MakeConsole();
    const std::string command = options_.run_command
                                    ? options_.run_command(job_, node_)
                                    : RunCommand(job_, node_, options_.setup.tool);
    absl::StatusOr<ExitStatus> ran =
        runner_.RunScript(MakeScriptRun(job_, node_, command), node_, console);
    seq_.End(ran.status());
    if (!ran.ok()) return seq_.Explain("running the script", ran.status());
    result_.script_ran = true;
    result_.exit = *ran;
    return absl::OkStatus();
  }

  // The downloading phase. Not cancellable (a cancelled or timed-out job
  // still brings back what it made), but bounded in time.
  absl::Status DownloadResults() {
    seq_.Start(Phase::kDownloading);
    Console console = seq_.MakeConsole();
    console.cancel = nullptr;
    result_.download_dir = job_.download_to;
    std::string summary;
    const std::string node_dir = NodeJobDirectory(job_, node_);
    const absl::Status fetched = FetchDownloads(
        job_,
        [&](const std::string& path, const std::string& landing, const TreeSize& room,
            std::chrono::seconds left) {
          return runner_.Download(path, node_dir, landing, room, left, node_, console);
        },
        options_.download_timeout, events_, result_, summary);
    seq_.End(fetched);
    // One entry per path asked for, whatever happened.
    for (size_t i = result_.downloads.size(); i < job_.downloads.size(); ++i) {
      result_.downloads.push_back(DownloadedPath{job_.downloads[i]});
    }
    if (!fetched.ok()) return InStep("downloading results", fetched);
    events_.Progress(absl::StrCat("results in ", job_.download_to, ":\n", summary));
    return absl::OkStatus();
  }

  // A lost connection or a killed script may mean the node ended itself;
  // only then is the cloud asked. When one of its guards (or something on
  // it) shut it down, that is what the job's failure says first.
  absl::Status NoteShutdownFromInside(const absl::Status& failure) {
    const bool abrupt =
        !failure.ok() || result_.exit.signal != 0 || result_.exit.exit_code == 255;
    if (!guards_.armed || !abrupt || !seq_.CancelReason().ok() ||
        !provider_.ShutDownFromInside(node_)) {
      return failure;
    }
    result_.ended_by = GuardThatEndedIt(guards_, options_.setup);
    result_.node_loss = NodeLoss::kNone;
    const std::string why =
        absl::StrCat("the node ended itself: ", DescribeGuard(result_.ended_by, options_.setup));
    if (failure.ok()) return absl::AbortedError(why);
    return absl::Status(failure.code(), absl::StrCat(why, "; ", failure.message()));
  }

  absl::Status Terminate() {
    seq_.Start(Phase::kTerminating);
    absl::Status destroyed = DestroyWithRetries(provider_, node_, options_, events_);
    seq_.End(destroyed);
    result_.node_left = !destroyed.ok();
    if (price_.has_value()) CountCost(*price_, node_start_, destroyed.ok(), events_, result_);
    return destroyed;
  }

  // The job's status from the run's failure and the terminate's.
  static absl::Status Combine(const absl::Status& failure, const absl::Status& destroyed) {
    if (failure.ok()) return destroyed;
    if (destroyed.ok()) return failure;
    return absl::Status(failure.code(),
                        absl::StrCat(failure.message(), "; ", destroyed.message()));
  }

  JobResult Finish(const absl::Status& status) {
    result_.status = status;
    seq_.Start(Phase::kDone);
    seq_.End(result_.status);
    events_.Finished(result_);
    return result_;
  }

  NodeProvider& provider_;
  CommandRunner& runner_;
  const Job& job_;
  const RunJobOptions& options_;
  JobEvents& events_;
  JobResult result_;
  Sequence seq_;  // after result_, which it fills
  std::optional<UploadPlan> plan_;
  EC2Node node_;
  absl::Time node_start_;
  std::optional<NodePrice> price_;
  Guards guards_;
  bool script_started_ = false;
};

}  // namespace

JobResult RunJob(NodeProvider& provider, CommandRunner& runner, const Job& job,
                 const RunJobOptions& options) {
  StdioEvents stdio;
  JobEvents& events = options.events != nullptr ? *options.events : stdio;
  return JobRun(provider, runner, job, options, events).Run();
}

}  // namespace tavrin::core
