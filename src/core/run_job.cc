// The run sequence. The node is destroyed on every path once GetNode has
// returned one; destroy failures are retried and, failing that, reported with
// the instance id so the user can stop paying for it.
#include "src/core/run_job.h"

#include <thread>

#include "absl/strings/str_cat.h"
#include "src/core/setup.h"
#include "src/core/setup_watch.h"
#include "src/core/validate.h"

namespace tavrin::core {
namespace {

using Clock = std::chrono::steady_clock;

// Prefixes a step's name to an error, keeping its code.
absl::Status InStep(absl::string_view step, const absl::Status& cause) {
  return absl::Status(cause.code(), absl::StrCat(step, ": ", cause.message()));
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

// Wait, set up, upload, run. Returns the first failure; fills the result's
// exit status when the script ran.
absl::Status RunOnNode(CommandRunner& runner, const Job& job, EC2Node& node,
                       const RunJobOptions& options, JobEvents& events,
                       Sequence& seq, JobResult& result, Guards& guards) {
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
  std::vector<SetupStep> steps = options.setup_steps
                                     ? options.setup_steps(job, node)
                                     : NodeSetupSteps(job, options.setup);
  const std::string setup = SetupScript(steps, options.setup_style);
  events.Progress(setup);
  seq.Start(Phase::kSettingUp);
  guards.armed = options.setup.time_limit.count() > 0 || options.setup.idle_shutdown.count() > 0;
  if (options.setup.time_limit.count() > 0) {
    guards.time_limit_fires =
        Clock::now() + std::chrono::minutes(ShutdownMinutes(options.setup.time_limit));
  }
  {
    SetupWatch watch(events, std::move(steps));
    Console console = seq.MakeConsole();
    console.events = &watch;
    absl::StatusOr<ExitStatus> ran = runner.Run(setup, node, console);
    absl::Status outcome = ran.ok() ? watch.Outcome(*ran) : ran.status();
    seq.End(outcome);
    if (!outcome.ok()) return seq.Explain("setting up the node", outcome);
  }

  if (absl::Status s = cancelled("uploading the script"); !s.ok()) return s;
  seq.Start(Phase::kUploading);
  {
    Console console = seq.MakeConsole();
    absl::Status uploaded = runner.RsyncUp(job.script, node, console);
    seq.End(uploaded);
    if (!uploaded.ok()) {
      return seq.Explain(absl::StrCat("uploading ", job.script), uploaded);
    }
  }

  if (absl::Status s = cancelled("running the script"); !s.ok()) return s;
  seq.Start(Phase::kRunning);
  {
    Console console = seq.MakeConsole();
    const std::string command = options.run_command
                                    ? options.run_command(job, node)
                                    : RunCommand(job, node, options.setup.tool);
    absl::StatusOr<ExitStatus> ran = runner.Run(command, node, console);
    seq.End(ran.status());
    if (!ran.ok()) return seq.Explain("running the script", ran.status());
    result.script_ran = true;
    result.exit = *ran;
  }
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
  std::string loud = absl::StrCat(
      "FAILED TO TERMINATE INSTANCE ", node.instance_id, " after ", attempts,
      " attempts: ", last.message(),
      ". It may still be running and costing money; terminate it with "
      "`aws ec2 terminate-instances --instance-ids ",
      node.instance_id, "` or in the EC2 console.");
  events.Warning(loud);
  return absl::Status(last.code(), loud);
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
  result.instance_id = node.instance_id;
  events.NodeLaunched(node.instance_id);

  Guards guards;
  absl::Status failure =
      RunOnNode(runner, job, node, options, events, seq, result, guards);
  // A lost connection or a killed script may mean the node ended itself;
  // only then is the cloud asked.
  const bool abrupt = !failure.ok() || result.exit.signal != 0 || result.exit.exit_code == 255;
  if (guards.armed && abrupt && seq.CancelReason().ok() &&
      provider.ShutDownFromInside(node)) {
    result.ended_by = GuardThatEndedIt(guards, options.setup);
    const std::string why = absl::StrCat("the node ended itself: ",
                                         DescribeGuard(result.ended_by, options.setup));
    failure = failure.ok() ? absl::AbortedError(why)
                           : absl::Status(failure.code(),
                                          absl::StrCat(why, "; ", failure.message()));
  }

  seq.Start(Phase::kTerminating);
  absl::Status destroyed = DestroyWithRetries(provider, node, options, events);
  seq.End(destroyed);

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
