// A back end is a kind of machine that runs jobs (EC2, or this machine). For
// each job it makes a fresh NodeProvider/CommandRunner pair; at daemon start
// it can find and destroy nodes that an earlier daemon run left behind. A
// back end whose jobs run on a managed service (AWS Batch) has no node to
// set up and runs each whole job itself (RunsWholeJobs); to the rest of the
// daemon the service's job is its "node".
#ifndef TAVRIN_CORE_BACKEND_H_
#define TAVRIN_CORE_BACKEND_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "src/core/check.h"
#include "src/core/events.h"
#include "src/core/job.h"
#include "src/core/ledger.h"
#include "src/core/setup.h"
#include "src/util/cancel.h"

namespace tavrin::core {

// What a back end needs to know about the job it prepares nodes for.
struct JobContext {
  std::string job_id;
  Job job;
  // Idempotency token for the node launch, recorded before the launch so a
  // node can be traced even when the launch's answer is lost.
  std::string client_token;
  // Where provider and runner report progress; never null.
  JobEvents* events = nullptr;
  // How long the job may run; zero when not known.
  std::chrono::seconds time_limit{0};
  // How the job's node is set up (tool, guards, at boot or not), as RunJob
  // will be told.
  SetupOptions setup;
  // The provider calls this right before each request for a node, with the
  // place it asks in and the request's client token (client_token, or one
  // made from it for a later try); it records that a launch may be under
  // way. When it fails the provider launches nothing and GetNode fails with
  // FAILED_PRECONDITION. Unset: nothing to record.
  std::function<absl::Status(const NodePlace& place, const std::string& client_token)>
      record_launch = nullptr;
  // The job runs on without the daemon once started (tavrin run --detach;
  // only a back end that can follow a job again, see CanResume).
  bool detached = false;
  // Cancelled when the daemon stops: a detached job is then left running
  // (JobResult::left_running) instead of being stopped. May be null.
  CancelToken* release = nullptr;
};

// Where a job that an earlier daemon left running is taken up again.
struct ResumePoint {
  // The job's ledger record: its id, token, place (and details), the
  // service's job id when it was learnt.
  JobRecord record;
  // Bytes of its output the job's logs hold already (the script's, then the
  // set-up's): output read again from the start is passed on from there.
  int64_t kept_output[2] = {0, 0};
};

// The pair that runs one job, plus what RunJob needs to know about the back
// end's nodes: the set-up steps and their style, the run command when it
// differs from the default (RunCommand), and whether (and how to follow) a
// set-up handed over at launch.
struct NodeSet {
  std::unique_ptr<NodeProvider> provider;
  std::unique_ptr<CommandRunner> runner;
  std::function<std::vector<SetupStep>(const Job&, const EC2Node&)> setup_steps;
  ScriptStyle setup_style = ScriptStyle::kShell;
  std::function<std::string(const Job&, const EC2Node&)> run_command;
  // The provider hands the set-up to the node at launch (setup.at_boot),
  // so RunJob follows it with `follow_boot_setup` instead of running it.
  bool setup_at_boot = false;
  std::string follow_boot_setup;
};

// A node an earlier run may have left behind, as the ledger knows it.
struct LeftoverNode {
  std::string job_id;
  std::string instance_id;   // may be empty when the launch answer was lost
  std::string client_token;  // may be empty for very old records
  // Where it was launched; unknown for records older than the place.
  NodePlace place = {};
};

class Backend {
 public:
  virtual ~Backend() = default;

  // "aws", "local" or "batch".
  virtual std::string Name() const = 0;

  // True when the back end runs each whole job itself (RunWholeJob) rather
  // than hand out nodes (Prepare) for RunJob.
  virtual bool RunsWholeJobs() const { return false; }

  // Runs the job from start to end, reporting through context.events as
  // RunJob does (phases, progress, output, NodeLaunched with the service's
  // job id, Finished) and recording the launch through
  // context.record_launch first. `cancel` (may be null) stops it: what it
  // started is stopped before it returns. Only called when RunsWholeJobs.
  virtual JobResult RunWholeJob(const JobContext& context, CancelToken* cancel) {
    JobResult result;
    result.status = absl::UnimplementedError("this back end does not run whole jobs");
    context.events->Finished(result);
    return result;
  }

  // True when a job of this back end can run on without the daemon
  // (JobContext::detached) and be followed again by a later one.
  virtual bool CanDetach() const { return false; }

  // True when the back end can take up again `record`, a detached job an
  // earlier daemon left running (ResumeWholeJob), rather than have it
  // stopped as a leftover.
  virtual bool CanResume(const JobRecord& record) const { return false; }

  // Follows a detached job again from `from` to its end, as RunWholeJob
  // does from its submission on (context.job as far as the back end keeps
  // it, context.events, `cancel`, context.release). Only called when
  // CanResume.
  virtual JobResult ResumeWholeJob(const ResumePoint& from, const JobContext& context,
                                   CancelToken* cancel) {
    return RunWholeJob(context, cancel);
  }

  // Makes the provider and runner for one job. Fails (with nothing launched)
  // when the workstation is not ready: missing credentials, tools, keys.
  virtual absl::StatusOr<NodeSet> Prepare(const JobContext& context) = 0;

  // Destroys a node left behind by an earlier daemon run, found by instance
  // id or client token in the place it was launched. Returns the instance
  // ids that were terminated (or confirmed gone; empty when the token
  // launched nothing); an error when that could not be confirmed, e.g. the
  // place is unknown and the node is not found where the daemon looks now.
  virtual absl::StatusOr<std::vector<std::string>> DestroyLeftover(
      const LeftoverNode& node) = 0;

  // Live nodes that carry this workstation's tavrin tags (with the job id
  // from their tags), for finding nodes the ledger does not know about.
  virtual absl::StatusOr<std::vector<LeftoverNode>> ListOwnedNodes() = 0;

  // Destroys nodes by id (used for untracked nodes when asked to).
  virtual absl::Status DestroyNodes(const std::vector<std::string>& ids) = 0;

  // Checks, launching nothing and changing nothing, whether a job like
  // `job` could run: one result per thing it needs. A back end that has
  // nothing to check returns no results.
  virtual CheckResults Check(const Job& job) { return {}; }

  // Before launch: the most the job's node may cost per hour (the costliest
  // of the types it may get, on demand, which a spot node never passes,
  // with its root volume). An error says why it is unknown; UNIMPLEMENTED
  // for a back end whose nodes have no price.
  virtual absl::StatusOr<NodePrice> Quote(const Job& /*job*/) {
    return absl::UnimplementedError(absl::StrCat("the ", Name(), " back end has no prices"));
  }

  // The instance types that fit `needs` where jobs run, cheapest first
  // (CheapestFitting); `region` is set to where that is and `price_note` to
  // why prices are missing, if they are. UNIMPLEMENTED for a back end
  // without instance types.
  virtual absl::StatusOr<std::vector<TypeOffer>> ListTypes(const MachineNeeds& /*needs*/,
                                                           std::string* /*region*/,
                                                           std::string* /*price_note*/) {
    return absl::UnimplementedError(
        absl::StrCat("the ", Name(), " back end has no instance types"));
  }
};

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_BACKEND_H_
