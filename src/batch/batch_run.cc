// A Batch job's run. Everything the job puts in S3 and asks Batch for is
// settled in the terminating phase on every path once the launch has been
// recorded: the Batch job is stopped (and waited for) and the job's objects
// are deleted; when that cannot be confirmed the ledger keeps the job as
// possibly running, and the daemon's sweep tries again.
#include "src/batch/batch_run.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/errors.h"
#include "src/aws/aws_provider.h"
#include "src/batch/container_output.h"
#include "src/batch/job_files.h"
#include "src/batch/results.h"
#include "src/core/downloads.h"
#include "src/core/setup_watch.h"
#include "src/core/upload_plan.h"
#include "src/core/validate.h"
#include "src/util/random.h"
#include "src/util/utf8.h"

namespace tavrin::batch {
namespace {

using Clock = std::chrono::steady_clock;
using core::Phase;

// Batch's status reasons that mean the capacity under the job was taken
// back (Fargate Spot, or the EC2 host of a spot compute environment).
bool CapacityTakenBack(absl::string_view reason) {
  // The host's instance id stands between the two parts of Batch's text, as in "Host EC2 (instance
  // i-0abc) terminated.", so the start and the word "terminated" are tested apart.
  return absl::StartsWith(reason, "Your Spot Task was interrupted") ||
         (absl::StartsWith(reason, "Host EC2") && absl::StrContains(reason, "terminated"));
}

// Outcome compares this with the whole status reason, not a part of it. A reason with other
// wording falls through to the exit code and "never ran" branches there.
constexpr char kTimeoutReason[] = "Job attempt duration exceeded timeout";

// SUCCEEDED and FAILED are Batch's final states. In any other state the job may still run, so
// Settle must not delete its objects yet.
bool Stopped(const aws::JobDetail& job) {
  return job.status == aws::kBatchSucceeded || job.status == aws::kBatchFailed;
}

// The container's reason for the job's latest attempt.
std::string ContainerReason(const aws::JobDetail& job) {
  // The job's own container is asked first. The last attempt is the fallback, and the result is
  // empty when neither gives a reason.
  if (job.container.has_value() && !job.container->reason.empty()) return job.container->reason;
  if (!job.attempts.empty()) return job.attempts.back().reason;
  return "";
}

// What a container that never started needs, by the cause Batch gives.
std::string NeverRanHint(absl::string_view reason) {
  // The hint is appended straight to Outcome's message, so each text brings its own leading "; "
  // and an unknown cause adds nothing.
  if (absl::StrContains(reason, "CannotPullContainerError")) {
    return "; the task could not pull the Python image: the compute environment's subnets "
           "need a way to the internet (public subnets, which tavrin's job definitions "
           "give a public IP, or a NAT gateway)";
  }
  if (absl::StrContains(reason, "ResourceInitializationError")) {
    return "; the task could not be prepared: check the execution role (tavrin setup batch "
           "makes it) and that the subnets reach ECR and CloudWatch Logs";
  }
  return "";
}

// Phases in the order a Batch job goes through them.
int Order(Phase phase) {
  // AdvanceTo compares these numbers to keep phases from running backwards, so they must rise in
  // the order of the job's life. There is no default case; a value outside the list ranks with
  // kDone.
  switch (phase) {
    case Phase::kUploading:
      return 0;
    case Phase::kLaunching:
      return 1;
    case Phase::kWaiting:
      return 2;
    case Phase::kSettingUp:
      return 3;
    case Phase::kRunning:
      return 4;
    case Phase::kDownloading:
      return 5;
    case Phase::kTerminating:
      return 6;
    case Phase::kDone:
      return 7;
  }
  return 7;
}

// One object carries one job through one run. Run goes through Prepare, RecordLaunch, Upload and
// Submit, then FollowToTheEnd; Resume finds the Batch job's id again and joins at FollowToTheEnd.
// Batch sightings (TakeSighting) and log lines (Emit) both move the phase on through AdvanceTo,
// and the shared flags stopped_ and terminate_sent_ tell Follow and Settle how far the job's end
// has come.
class BatchRun {
 public:
  // `resume` (may be null) names a detached job to take up again; its
  // details must have been decoded into `details`.
  BatchRun(const BatchRunEnv& env, const core::JobContext& context, CancelToken* cancel,
           const core::ResumePoint* resume = nullptr, const JobPlaceDetails* details = nullptr)
      : env_(env),
        context_(context),
        job_(context.job),
        events_(*context.events),
        cancel_(cancel != nullptr ? cancel : &own_cancel_),
        prefix_(JobPrefix(context.job_id)),
        resume_(resume),
        mark_(details != nullptr ? details->mark : RandomHex(16)),
        output_(mark_) {
    // kept_output counts the bytes that earlier runs already logged, with the script's at index 0
    // and the set-up's at index 1, the same indexes Pass uses. A new job starts at zero and passes
    // everything on.
    if (resume != nullptr) {
      skip_[0] = resume->kept_output[0];
      skip_[1] = resume->kept_output[1];
    }
  }
  // scratch_ stays empty until Prepare has made the directory, and an empty path must not reach
  // remove_all. The error_code form keeps a failed removal from throwing out of a destructor.
  ~BatchRun() {
    std::error_code ec;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
  }

  core::JobResult Run();
  // Takes up a detached job again (see ResumeBatchJob).
  core::JobResult Resume(const JobPlaceDetails& details);

 private:
  // The job's end: its status, the "done" phase and the Finished event.
  core::JobResult Finish(const absl::Status& status) {
    // Finished gets result_ after End has added the "done" phase to its list, so the event and the
    // returned value agree. Call it once per run, as the last step.
    result_.status = status;
    // A job let go has not ended: it has no "done" phase yet.
    if (!result_.left_running) {
      Start(Phase::kDone);
      End(status);
    }
    events_.Finished(result_);
    return result_;
  }

  // --- phases ---
  void Start(Phase phase) {
    // Start does not close a phase that is still open; it would be overwritten and never reach
    // result_.phases. Callers run End first.
    phase_ = phase;
    in_phase_ = true;
    phase_start_ = Clock::now();
    events_.PhaseStarted(phase);
  }
  void End(const absl::Status& status) {
    // A second End for the same phase does nothing, so paths that cannot tell whether a phase is
    // still open may call it without harm. The first status given is the one that counts.
    if (!in_phase_) return;
    in_phase_ = false;
    result_.phases.push_back(
        {phase_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - phase_start_)});
    events_.PhaseEnded(phase_, status);
  }
  // Ends the phases from the current one up to `target` (in Order), each
  // with OK, and starts `target`; nothing when it is no later.
  void AdvanceTo(Phase target);

  // --- steps ---
  absl::Status Prepare();
  absl::Status RecordLaunch();
  absl::Status Upload();
  absl::Status Submit();
  absl::StatusOr<std::string> FindSubmitted();
  void Follow();
  void TakeSighting(const aws::JobDetail& job);
  bool ReadOutput();
  void Emit(const ContainerOutput::Line& line);
  void Terminate(const std::string& why);
  std::string DiagnoseRunnable(const aws::JobDetail& job);
  absl::Status Outcome();
  absl::Status FetchResults();
  absl::Status Settle();
  // From the submitted job on: follow, outcome, results, settling; returns
  // the job's status (the result is filled in).
  absl::Status FollowToTheEnd();
  // Passes `text` of `phase` on to `to`, less what the logs hold already.
  void Pass(core::JobEvents& to, Phase phase, absl::string_view text);
  // The step list of the set-up, for its messages.
  void MakeSetupSteps();

  // The cancellation reason when the job was cancelled, OK otherwise.
  absl::Status CancelReason() const { return cancel_->Reason(); }

  // env_, context_, job_ and events_ are references to the caller's objects, which must outlive
  // this run.
  const BatchRunEnv& env_;
  const core::JobContext& context_;
  const core::Job& job_;
  core::JobEvents& events_;
  // Takes the place of a null `cancel`, so that cancel_ can be used everywhere without a null
  // check.
  CancelToken own_cancel_;
  CancelToken* const cancel_;
  const std::string prefix_;
  const core::ResumePoint* const resume_;
  // The container gets this as TAVRIN_MARK and output_ reads the log with the same value, so a
  // resumed run must take the recorded mark and not draw a new one. It is declared before output_,
  // which is built from it.
  const std::string mark_;
  // Output bytes already in the job's logs (script's, set-up's), not passed
  // on again when a job is taken up again.
  int64_t skip_[2] = {0, 0};
  // The daemon let a detached job go on without it.
  bool released_ = false;

  core::JobResult result_;
  Phase phase_ = Phase::kUploading;
  bool in_phase_ = false;
  Clock::time_point phase_start_;

  // Unset when the job has no workdir; WriteBundle then gets a null plan.
  std::optional<core::UploadPlan> plan_;
  // A private directory of the job's own for its files on their way.
  std::string scratch_;
  std::string bundle_path_;
  // Empty when the job sets no environment. Upload then puts no secrets object, and the manifest
  // is written with the empty key.
  std::string secrets_key_;
  std::string queue_;
  std::string job_name_;
  FargateSize size_;
  std::vector<core::SetupStep> setup_steps_;
  // Emit and Outcome use this without a null check, so MakeSetupSteps must run before Follow, in
  // Run (through Prepare) and in Resume alike.
  std::unique_ptr<core::SetupWatch> setup_watch_;

  // Empty until the submission is known to have worked. Terminate, Settle and node_left take an
  // empty id to mean that there is no Batch job to stop.
  std::string batch_job_id_;
  bool recorded_ = false;
  ContainerOutput output_;
  std::optional<aws::LogStreamFollower> follower_;
  // The latest sighting that held the job; Outcome reads the exit code and the reasons from it.
  std::optional<aws::JobDetail> last_;
  std::string shown_status_;
  // The first sighting in RUNNABLE. It is not cleared when the job leaves that state and comes
  // back, and a resumed run starts counting anew.
  std::optional<Clock::time_point> runnable_since_;
  // Set only by a sighting in a final state, never by TerminateJob having been accepted. Objects
  // are deleted on the strength of this flag.
  bool stopped_ = false;
  // True once TerminateJob was accepted. Terminate takes it back when the call fails, which is
  // what lets its callers try again.
  bool terminate_sent_ = false;
  Clock::time_point stop_deadline_;
  // A failure the follow found itself (stuck RUNNABLE, lost track).
  absl::Status failure_;
  bool told_logs_failing_ = false;
  bool told_terminate_failing_ = false;
};

// Phases only move forward here. Log lines and Batch's status arrive independently, so a late
// STARTING or RUNNING sighting can come after the output has already shown the script at work; it
// must not pull the phase back to the set-up.
void BatchRun::AdvanceTo(Phase target) {
  if (in_phase_ && Order(target) <= Order(phase_)) return;
  while (in_phase_ && Order(phase_) < Order(target)) {
    // With the job in kWaiting and target kDownloading, the loop ends waiting, starts and ends
    // setting up, starts and ends running, and leaves the loop with no phase open, so the last
    // line starts downloading.
    const Phase from = phase_;
    End(absl::OkStatus());
    // The phases between are passed through, so every phase a client saw
    // start also ends, in order.
    if (from == Phase::kWaiting && target != Phase::kSettingUp) {
      Start(Phase::kSettingUp);
    } else if (from == Phase::kSettingUp && target == Phase::kDownloading) {
      Start(Phase::kRunning);
    }
  }
  if (!in_phase_) Start(target);
}

// Does everything that can fail without leaving a trace outside this machine: checks, sizes,
// names, the upload plan and the bundle on disk. Run returns straight away on an error here, with
// nothing recorded, uploaded or submitted.
absl::Status BatchRun::Prepare() {
  if (absl::Status valid = core::ValidateJob(job_); !valid.ok()) return valid;
  if (!job_.instance_type.empty() || job_.disk_size_gib != 0) {
    events_.Warning(
        "the batch back end ignores --instance-type and --disk-size: a job's container "
        "has the size --cpus and --memory give it, and Fargate's 20 GiB of storage");
  }
  if (job_.setup_tool == core::SetupTool::kUV) {
    events_.Warning("the batch back end installs the pins with the image's pip, in one "
                    "resolve; --setup uv is ignored");
  }
  absl::StatusOr<FargateSize> size =
      ChooseFargateSize(job_.cpus, job_.memory_mib, env_.definition.size);
  if (!size.ok()) return size.status();
  size_ = *size;
  // SubmitJob takes 50 tags, and ECS fails a task with more than 50 once
  // Batch's own and tavrin's are added.
  if (job_.tags.size() > 40) {
    return absl::InvalidArgumentError(
        absl::StrCat("a Batch job takes at most 40 --tag values; this one has ", job_.tags.size()));
  }
  queue_ = QueueFor(env_.settings->queue, job_.spot_policy);
  // The name is fixed before the launch is recorded, since it is the only way to find the job
  // again when SubmitJob's answer is lost or the daemon stops before it has the id.
  job_name_ = BatchJobName(env_.settings->workstation_id, context_.client_token);
  if (!job_.environment.empty()) secrets_key_ = NewSecretsKey();
  if (!job_.workdir.empty()) {
    absl::StatusOr<core::UploadPlan> planned = core::PlanUpload(job_);
    if (!planned.ok()) return planned.status();
    for (const std::string& path : planned->skipped) {
      events_.Warning(absl::StrCat("not uploading ", job_.workdir, "/", path,
                                   ": a symbolic link that leads nowhere or back up"));
    }
    events_.Progress(absl::StrCat("uploading ", planned->files.size(), " file(s), ",
                                  core::FormatBytes(planned->total_bytes), " from ",
                                  job_.workdir, "\n"));
    plan_ = *std::move(planned);
  }
  // Only credentials already in the cache are looked at, and the outcome is at most a warning;
  // with none cached the job goes on without a word.
  if (std::optional<aws::Credentials> creds = env_.settings->credentials->Cached()) {
    if (std::optional<std::string> warning = aws::CredentialEndWarning(
            *creds, absl::Now(), absl::Seconds(context_.time_limit.count()))) {
      events_.Warning(*warning);
    }
  }
  MakeSetupSteps();
  std::string dir = env_.settings->scratch_dir.empty()
                        ? std::string("/tmp/tavrin-batch-XXXXXX")
                        : absl::StrCat(env_.settings->scratch_dir, "/XXXXXX");
  // mkdtemp writes the real name over the X's in place, so `dir` has to be a writable string and
  // holds the final path afterwards. The directory is open to this user only, which matters for
  // files on their way to S3.
  if (::mkdtemp(dir.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("cannot create a private directory for the job's "
                                            "files: ", std::strerror(errno)));
  }
  scratch_ = dir;
  bundle_path_ = absl::StrCat(scratch_, "/", kBundleKey);
  return WriteBundle(job_, plan_.has_value() ? &*plan_ : nullptr, bundle_path_);
}

// The set-up as the watch tells it to the user. The pins share one step: numpy 1.26.4 and six
// 1.16.0 give "python -m pip install numpy==1.26.4 six==1.16.0". Without pins there is only the
// fetch step.
void BatchRun::MakeSetupSteps() {
  setup_steps_.push_back({"fetch the job's files",
                          absl::StrCat("fetch s3://", env_.bucket, "/", prefix_, kBundleKey)});
  if (!job_.python_dependencies.empty()) {
    std::string pip = "python -m pip install";
    for (const auto& [name, version] : job_.python_dependencies) {
      absl::StrAppend(&pip, " ", name, "==", version);
    }
    setup_steps_.push_back({"install the pinned packages", pip, false,
                            "check each pin's name and version on PyPI"});
  }
  setup_watch_ = std::make_unique<core::SetupWatch>(events_, setup_steps_);
}

// Runs before the first upload, so that a daemon that dies later leaves a record from which the
// bucket, the queue and the job name can be read back. A failure here ends the job while there is
// still nothing to clean up.
absl::Status BatchRun::RecordLaunch() {
  // Without a callback nothing is recorded and the job goes on.
  if (!context_.record_launch) return absl::OkStatus();
  core::NodePlace place;
  place.region = env_.clients->region;
  place.endpoint = env_.clients->batch_endpoint;
  place.profile = aws::ProfileName(env_.settings->resolve);
  JobPlaceDetails details;
  details.queue = queue_;
  details.bucket = env_.bucket;
  details.s3_endpoint = env_.clients->s3_endpoint;
  details.job_name = job_name_;
  details.mark = mark_;
  details.detached = context_.detached;
  // A detached job may be finished by a later daemon, which has no job description to ask. What
  // the download step needs is therefore written into the record, and ResumeBatchJob puts it back.
  if (context_.detached) {
    details.downloads = job_.downloads;
    details.download_to = job_.download_to;
    details.max_download_bytes = job_.max_download_bytes;
    details.max_download_files = job_.max_download_files;
  }
  place.details = EncodeDetails(details);
  if (absl::Status s = context_.record_launch(place, context_.client_token); !s.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "not submitting the job: it could not be recorded: ", s.message()));
  }
  recorded_ = true;
  return absl::OkStatus();
}

// Puts up to three objects under the job's prefix: the bundle, the secrets if there are any, and
// the manifest, which goes last and is given the secrets' key. The first failure returns at once
// and leaves earlier objects behind for Settle to delete.
absl::Status BatchRun::Upload() {
  aws::S3Client& s3 = *env_.clients->s3;
  aws::UploadOptions options;
  // Only the bundle, which can be large, is given the cancel token. The two small puts run to
  // their end, and Run looks at the cancel again before submitting.
  options.cancel = cancel_;
  absl::StatusOr<std::string> bundle =
      s3.UploadFile(env_.bucket, prefix_ + kBundleKey, bundle_path_, options);
  ::unlink(bundle_path_.c_str());
  if (!bundle.ok()) return bundle.status();
  // The environment's values travel in an object of their own. Submit passes just the four TAVRIN_
  // variables, so the values do not appear in Batch's description of the job.
  if (!secrets_key_.empty()) {
    absl::StatusOr<std::string> put =
        s3.PutObject(env_.bucket, prefix_ + secrets_key_, SecretsDocument(job_.environment));
    if (!put.ok()) return put.status();
  }
  return s3.PutObject(env_.bucket, prefix_ + kManifestKey, Manifest(job_, secrets_key_)).status();
}

// Gets the job definition, submits once and sets batch_job_id_ only when the id is known. On an
// error the id stays empty.
absl::Status BatchRun::Submit() {
  absl::StatusOr<std::string> definition =
      env_.definitions->Get(*env_.clients->batch, job_.python_version, env_.definition);
  if (!definition.ok()) return definition.status();
  aws::SubmitJobRequest r;
  r.job_name = job_name_;
  r.job_queue = queue_;
  r.job_definition = *definition;
  r.container_overrides.environment = {
      {"TAVRIN_BUCKET", env_.bucket},
      {"TAVRIN_PREFIX", prefix_},
      {"TAVRIN_S3_REGION", env_.clients->region},
      {"TAVRIN_MARK", mark_},
  };
  r.container_overrides.resource_requirements = {
      {"VCPU", size_.vcpus}, {"MEMORY", absl::StrCat(size_.memory_mib)}};
  // A limit of 0 means none, and no timeout is sent. Batch accepts no timeout under 60 seconds, so
  // a limit of 30 becomes 60 while 3600 stays as it is.
  if (context_.time_limit.count() > 0) {
    r.attempt_duration_seconds =
        static_cast<int>(std::max<int64_t>(60, context_.time_limit.count()));
  }
  r.tags = job_.tags;
  // Set after the user's tags are copied in, so a user's tag with one of these three names is
  // overwritten and cannot disguise which job or workstation this is.
  r.tags["tavrin:job"] = context_.job_id;
  r.tags["tavrin:workstation"] = env_.settings->workstation_id;
  r.tags["tavrin:managed"] = "true";
  r.propagate_tags = true;
  absl::StatusOr<aws::SubmittedJob> submitted = env_.clients->batch->SubmitJob(r);
  if (submitted.ok()) {
    batch_job_id_ = submitted->job_id;
  } else if (aws::MayHaveTakenEffect(submitted.status())) {
    events_.Progress("SubmitJob's answer was lost; looking the job up by its name\n");
    absl::StatusOr<std::string> found = FindSubmitted();
    if (!found.ok()) return found.status();
    batch_job_id_ = *found;
  } else {
    return submitted.status();
  }
  result_.instance_id = batch_job_id_;
  events_.NodeLaunched(batch_job_id_);
  events_.Progress(absl::StrCat("Batch job ", batch_job_id_, " submitted to queue ", queue_,
                                " (", *definition, ", ", size_.vcpus, " vCPU, ",
                                size_.memory_mib, " MiB)\n"));
  return absl::OkStatus();
}

// Looks for the job under the name that BatchJobName made from the client token. Submit uses it
// after a lost answer, Resume when the record has no id.
absl::StatusOr<std::string> BatchRun::FindSubmitted() {
  aws::ListJobsRequest list;
  list.job_queue = queue_;
  list.filter_name = "JOB_NAME";
  list.filter_values = {job_name_};
  absl::Status last;
  // ListJobs may not show a job made a moment ago; a job is never
  // submitted a second time, so look a while before giving up.
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Six look-ups with five pauses between them. Each pause is five poll intervals but at most 5
    // seconds, so the pauses add up to 25 seconds at the longest.
    if (attempt > 0) std::this_thread::sleep_for(std::min(env_.settings->poll_interval * 5,
                                                          std::chrono::milliseconds(5000)));
    absl::StatusOr<std::vector<aws::JobSummary>> found = env_.clients->batch->ListJobs(list);
    if (found.ok() && !found->empty()) return found->front().job_id;
    // Holds the last look-up's status only. OK here means that ListJobs answered and knew no such
    // job, and the message then adds no error text.
    last = found.status();
  }
  return absl::UnavailableError(absl::StrCat(
      "SubmitJob's answer was lost and no job named ", job_name_, " can be found in queue ",
      queue_, last.ok() ? "" : absl::StrCat(" (", last.message(), ")"),
      "; it is not submitted again, so that it cannot run twice"));
}

// Asks Batch to stop the job; it does not wait. Follow and Settle watch for the stop. Repeated
// calls do nothing once one was accepted, nor without a job id.
void BatchRun::Terminate(const std::string& why) {
  if (terminate_sent_ || batch_job_id_.empty()) return;
  terminate_sent_ = true;
  // Every attempt sets the deadline anew, so the time that Follow allows for stopping runs from
  // the latest request.
  stop_deadline_ = Clock::now() + env_.settings->stop_timeout;
  const std::string reason = std::string(CutUTF8(ValidUTF8(absl::StrCat("tavrin: ", why)), 250));
  absl::Status s = env_.clients->batch->TerminateJob(batch_job_id_, reason);
  if (!s.ok()) {
    // Later failures stay silent, because callers may repeat the request each round and would fill
    // the log with the same warning.
    if (!told_terminate_failing_) {
      told_terminate_failing_ = true;
      events_.Warning(absl::StrCat("TerminateJob of ", batch_job_id_, " failed: ", s.message(),
                                   "; trying again"));
    }
    terminate_sent_ = false;
  }
}

// Collects what Batch says about the queue and then about its compute environments, whose names
// come from the queue's answer. TakeSighting calls it once at most, when the wait has run out,
// since these are extra calls to Batch.
std::string BatchRun::DiagnoseRunnable(const aws::JobDetail& job) {
  std::vector<std::string> found;
  if (!job.status_reason.empty()) found.push_back(absl::StrCat("Batch says: ", job.status_reason));
  aws::BatchClient& batch = *env_.clients->batch;
  absl::StatusOr<std::vector<aws::JobQueue>> queues = batch.DescribeJobQueues({queue_});
  std::vector<std::string> environments;
  if (queues.ok() && !queues->empty()) {
    const aws::JobQueue& q = queues->front();
    if (q.state != "ENABLED") found.push_back(absl::StrCat("queue ", queue_, " is ", q.state));
    if (q.status != "VALID") {
      found.push_back(absl::StrCat("queue ", queue_, " is ", q.status,
                                   q.status_reason.empty() ? "" : ": " + q.status_reason));
    }
    for (const aws::ComputeEnvironmentOrder& o : q.compute_environment_order) {
      environments.push_back(o.compute_environment);
    }
  }
  // Without names there is nothing to ask: an unfiltered DescribeComputeEnvironments describes the
  // account's environments, not this queue's.
  if (!environments.empty()) {
    absl::StatusOr<std::vector<aws::ComputeEnvironment>> ces =
        batch.DescribeComputeEnvironments(environments);
    if (ces.ok()) {
      for (const aws::ComputeEnvironment& ce : *ces) {
        if (ce.state != "ENABLED") {
          found.push_back(absl::StrCat("compute environment ", ce.compute_environment_name,
                                       " is ", ce.state));
        }
        if (ce.status != "VALID") {
          found.push_back(absl::StrCat("compute environment ", ce.compute_environment_name,
                                       " is ", ce.status,
                                       ce.status_reason.empty() ? "" : ": " + ce.status_reason));
        }
      }
    }
  }
  if (found.empty()) {
    found.push_back(
        "the queue and its compute environments look fine, so most likely there is no "
        "capacity, or the account's Fargate vCPU quota (Service Quotas: \"Fargate "
        "On-Demand vCPU resource count\") or the compute environments' maxvCpus is used up");
  }
  return absl::StrJoin(found, "; ");
}

// Takes in one fresh description of the job: keeps it for Outcome, reports a changed status, moves
// the phase, watches the time in RUNNABLE, opens the log and notes the end.
void BatchRun::TakeSighting(const aws::JobDetail& job) {
  last_ = job;
  const std::string shown = absl::StrCat(job.status, job.status_reason.empty() ? "" : " (",
                                         job.status_reason, job.status_reason.empty() ? "" : ")");
  // Batch is polled many times in the same state; a line is shown only when the status or its
  // reason differs from the last one shown.
  if (shown != shown_status_) {
    shown_status_ = shown;
    events_.Progress(absl::StrCat("Batch: ", ValidUTF8(shown), "\n"));
  }
  // Batch's RUNNING means that the container runs, which includes its set-up. Only the output
  // tells when the script itself begins, so a sighting never moves the phase beyond kSettingUp.
  if (job.status == aws::kBatchStarting || job.status == aws::kBatchRunning) {
    AdvanceTo(Phase::kSettingUp);
  }
  if (job.status == aws::kBatchRunnable) {
    if (!runnable_since_.has_value()) runnable_since_ = Clock::now();
    // failure_ is set below, so this fires once. A job already being terminated for another
    // reason, such as a cancel, keeps that reason.
    if (!terminate_sent_ && failure_.ok() &&
        Clock::now() - *runnable_since_ >= env_.settings->wait_timeout) {
      failure_ = absl::DeadlineExceededError(absl::StrCat(
          "the job waited in RUNNABLE for more than ",
          absl::FormatDuration(absl::FromChrono(env_.settings->wait_timeout)),
          " (--wait-timeout) and was cancelled: ", DiagnoseRunnable(job)));
      Terminate("it waited in RUNNABLE longer than the daemon's --wait-timeout");
    }
  }
  // The log stream's name is not there until Batch has placed the container. The follower is made
  // once and stays with the first stream named.
  if (job.container.has_value() && !job.container->log_stream_name.empty() &&
      !follower_.has_value()) {
    follower_.emplace(env_.clients->logs.get(), kLogGroup, job.container->log_stream_name);
  }
  if (Stopped(job)) stopped_ = true;
}

// With 10 bytes to skip, a text of 4 is dropped and 6 remain; the next text of 8 loses its first 6
// bytes and passes on the last 2. From then on everything goes through. Script output counts
// against skip_[0], every other phase against skip_[1].
void BatchRun::Pass(core::JobEvents& to, Phase phase, absl::string_view text) {
  int64_t& skip = skip_[phase == Phase::kRunning ? 0 : 1];
  const size_t kept = static_cast<size_t>(std::min<int64_t>(skip, text.size()));
  skip -= static_cast<int64_t>(kept);
  if (kept < text.size()) to.Output(phase, core::OutputStream::kStdout, text.substr(kept));
}

// Sends one line of the container's output where it belongs. A set-up or script line also shows
// that its phase has begun, so the phase moves first and the text arrives inside it.
void BatchRun::Emit(const ContainerOutput::Line& line) {
  if (line.phase == Phase::kSettingUp) {
    AdvanceTo(Phase::kSettingUp);
    // The watch reads every line (a failure quotes the set-up's last ones)
    // and passes on what the logs do not hold yet.
    setup_watch_->Observe(core::OutputStream::kStdout, line.text);
    Pass(events_, Phase::kSettingUp, line.text);
    return;
  }
  if (line.phase == Phase::kRunning) AdvanceTo(Phase::kRunning);
  Pass(events_, line.phase, line.text);
}

// Returns whether log events arrived in this round, even when none of them was text to show.
// Follow uses that after the job's end to decide whether the log has run dry.
bool BatchRun::ReadOutput() {
  if (!follower_.has_value()) return false;
  bool any = false;
  // Pages that are not the end follow at once; the end for now waits for
  // the next round.
  for (int page = 0; page < 100; ++page) {
    env_.log_pacer->Wait(nullptr);
    absl::StatusOr<aws::LogStreamFollower::Poll> poll = follower_->Next();
    if (!poll.ok()) {
      if (!told_logs_failing_) {
        told_logs_failing_ = true;
        events_.Warning(absl::StrCat("reading the job's output: ", poll.status().message(),
                                     "; trying again"));
      }
      // Events from earlier pages of this round have been passed on already, so they still count
      // as output.
      return any;
    }
    for (const aws::LogEvent& event : poll->events) {
      any = true;
      std::optional<ContainerOutput::Line> line = output_.Take(event.message);
      if (line.has_value()) Emit(*line);
      // A script may print nothing for a long time, so its start and end are taken from output_'s
      // state and not from the first line of its text.
      if (output_.script_started()) AdvanceTo(Phase::kRunning);
      // Without requested downloads there is nothing to fetch, and the job stays in kRunning until
      // its outcome is known.
      if (output_.script_ended() && !job_.downloads.empty()) AdvanceTo(Phase::kDownloading);
    }
    if (poll->caught_up) break;
  }
  return any;
}

// The main loop: each turn handles a cancel or a release, waits for the watcher's next round,
// takes the sighting and reads new output. It leaves when the job has stopped and its log is read,
// when the daemon lets the job go, or with failure_ set when the job is lost or will not stop.
void BatchRun::Follow() {
  Start(Phase::kWaiting);
  events_.Progress("Waiting for Batch to run the job...\n");
  // Woken by a cancel, and for a detached job by the daemon stopping.
  CancelToken wake;
  // `wake` is declared before both callbacks, so it is destroyed after them and neither can fire
  // into a dead token.
  ScopedCancelCallback on_cancel(cancel_, [&wake] { wake.Cancel(absl::CancelledError()); });
  ScopedCancelCallback on_release(context_.detached ? context_.release : nullptr,
                                  [&wake] { wake.Cancel(absl::CancelledError()); });
  int64_t round = 0;
  int unknown_rounds = 0;
  std::optional<Clock::time_point> stopped_at;
  while (true) {
    // Tested at every turn and not just on waking, so a TerminateJob that failed after a cancel is
    // sent again on the next one.
    if (cancel_->IsCancelled() && !terminate_sent_ && !stopped_) {
      Terminate(std::string(CancelReason().message()));
    }
    // A detached job is left to run when the daemon stops (unless it was
    // cancelled first).
    if (context_.detached && context_.release != nullptr && context_.release->IsCancelled() &&
        !terminate_sent_ && !stopped_) {
      released_ = true;
      return;
    }
    // Once cancelled the wait is no longer cut short: the job is followed
    // until Batch says it stopped.
    absl::StatusOr<JobWatcher::Sighting> seen = env_.watcher->Next(
        batch_job_id_, round, cancel_->IsCancelled() ? nullptr : &wake,
        env_.settings->log_poll_interval);
    if (!seen.ok()) continue;  // cancelled: terminate above, then follow on
    // The same round number means that the watcher has nothing new about the job. The output is
    // read all the same.
    if (seen->round > round) {
      round = seen->round;
      if (seen->job.has_value()) {
        unknown_rounds = 0;
        TakeSighting(*seen->job);
      } else if (seen->error.ok() && ++unknown_rounds > 30) {
        failure_ = absl::UnavailableError(
            absl::StrCat("Batch does not know job ", batch_job_id_, " any more"));
        break;
      }
    }
    const bool got_output = ReadOutput();
    if (stopped_) {
      if (!stopped_at.has_value()) stopped_at = Clock::now();
      // The container's last line says nothing more comes; a job that
      // never ran has no output to wait for.
      if (output_.done() || !follower_.has_value()) break;
      // CloudWatch can deliver lines after the container has ended. Reading goes on while lines
      // come, and stops at a round without any once log_settle has passed since the stop was first
      // seen.
      if (!got_output && Clock::now() - *stopped_at >= env_.settings->log_settle) break;
    }
    // Follow gives up here with the job possibly still alive; Settle then waits for the stop once
    // more before anything is deleted.
    if (terminate_sent_ && !stopped_ && Clock::now() >= stop_deadline_) {
      if (failure_.ok()) {
        failure_ = absl::UnavailableError(absl::StrCat(
            "Batch has not stopped job ", batch_job_id_, " within ",
            absl::FormatDuration(absl::FromChrono(env_.settings->stop_timeout)),
            " of TerminateJob"));
      }
      break;
    }
  }
}

// Turns what was seen into the job's status; the order of the tests matters. A failure that Follow
// found, or a cancel, comes before Batch's own reasons, because the job was then stopped from here
// and Batch would only report that. The script's exit code is looked at after every cause that
// could have cut it short.
absl::Status BatchRun::Outcome() {
  if (!failure_.ok()) return failure_;
  if (absl::Status reason = CancelReason(); !reason.ok()) {
    // The code stays the cancel's own. The phase is still the one that was cut off, since
    // FollowToTheEnd ends it only after this call.
    return absl::Status(reason.code(),
                        absl::StrCat(reason.message(), " (while ", core::PhaseName(phase_), ")"));
  }
  if (!stopped_ || !last_.has_value()) {
    return absl::UnavailableError(absl::StrCat("lost track of Batch job ", batch_job_id_));
  }
  const aws::JobDetail& job = *last_;
  // -1: Batch gives no exit code (the container never ran).
  const int code =
      job.container.has_value() && job.container->exit_code.has_value()
          ? *job.container->exit_code
          : -1;
  if (CapacityTakenBack(job.status_reason)) {
    // A job with --retries runs again, as a new Batch job, as after a spot
    // node's loss on EC2.
    result_.node_loss = absl::StartsWith(job.status_reason, "Your Spot Task")
                            ? core::NodeLoss::kSpotReclaim
                            : core::NodeLoss::kNodeLost;
    return absl::AbortedError(absl::StrCat(
        "Batch's spot capacity was taken back under the job (\"", ValidUTF8(job.status_reason),
        "\"); the script did not run to its end"));
  }
  if (job.status_reason == kTimeoutReason) {
    return absl::DeadlineExceededError(absl::StrCat(
        "Batch stopped the job at its time limit (", job.attempt_duration_seconds.value_or(0),
        "s of running)"));
  }
  // The container said which set-up step failed, which tells more than the bare exit code, so this
  // is tested first.
  if (const std::optional<SetupFailure>& failed = output_.setup_failure(); failed.has_value()) {
    return setup_watch_->Outcome(ExitStatus::Code(failed->status));
  }
  if (code >= 0) {
    // 125 from a container whose set-up began but whose script never
    // started is the set-up's failure, even when its own words were lost.
    if (code == 125 && !output_.script_started() && setup_watch_->current_step() > 0) {
      return setup_watch_->Outcome(ExitStatus::Code(code));
    }
    // A script that ran gives OK here even with a non-zero exit code; the code is reported in
    // result_.exit and not as an error.
    result_.script_ran = true;
    const std::optional<ExitStatus>& said = output_.script_exit();
    // The container's own account of the exit is used only if it matches the code Batch saw. If
    // they differ, Batch's code wins.
    result_.exit =
        said.has_value() && said->ShellCode() == code ? *said : ExitStatus::Code(code);
    return absl::OkStatus();
  }
  const std::string reason = ValidUTF8(ContainerReason(job));
  return absl::FailedPreconditionError(absl::StrCat(
      "the job never ran: Batch says \"", ValidUTF8(job.status_reason), "\"",
      reason.empty() ? "" : absl::StrCat(": ", reason), NeverRanHint(reason)));
}

// Reads the list that the container wrote, then lets FetchDownloads call back for each requested
// path. It must run before Settle, which deletes these objects.
absl::Status BatchRun::FetchResults() {
  aws::S3Client& s3 = *env_.clients->s3;
  absl::StatusOr<std::string> listed = s3.GetObject(env_.bucket, prefix_ + kResultsKey);
  if (!listed.ok()) {
    if (listed.status().code() == absl::StatusCode::kNotFound) {
      return absl::NotFoundError(
          "the container did not put the results back (it was stopped before it could)");
    }
    return listed.status();
  }
  absl::StatusOr<std::vector<ResultPath>> paths = ParseResults(*listed);
  if (!paths.ok()) return paths.status();
  std::string summary;
  return core::FetchDownloads(
      job_,
      [&](const std::string& path, const std::string& landing, const core::TreeSize& room,
          std::chrono::seconds) -> absl::StatusOr<core::DownloadOutcome> {
        const ResultPath* entry = nullptr;
        for (const ResultPath& p : *paths) {
          // The loop runs on after a match, so if a path is listed twice the later entry counts.
          if (p.path == path) entry = &p;
        }
        // A path that the list does not mention is treated like one the container reported as
        // missing.
        if (entry == nullptr || entry->state == "missing") return core::DownloadOutcome::kMissing;
        if (entry->state == "outside") return core::DownloadOutcome::kOutside;
        // The error text comes from inside the container, so its control characters are escaped
        // before it can reach a terminal.
        if (entry->state != "ok" || entry->key.empty()) {
          return absl::InternalError(absl::StrCat(
              "the container could not put it back: ", EscapeControls(entry->error)));
        }
        const std::string local = absl::StrCat(scratch_, "/result.tar");
        FILE* out = std::fopen(local.c_str(), "wbe");
        if (out == nullptr) return absl::InternalError(absl::StrCat("cannot write ", local));
        absl::Status got = s3.GetObjectStreamed(
            env_.bucket, prefix_ + entry->key, [out](absl::string_view chunk) {
              return std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size()
                         ? absl::OkStatus()
                         : absl::InternalError("cannot write a downloaded result");
            });
        std::fclose(out);
        // Only a fully received object is unpacked; after a failed transfer the error is passed on
        // and `landing` gets nothing from this tar.
        absl::StatusOr<core::DownloadOutcome> where =
            got.ok() ? ExtractResult(local, path, landing, room)
                     : absl::StatusOr<core::DownloadOutcome>(got);
        ::unlink(local.c_str());
        return where;
      },
      env_.settings->download_timeout, events_, result_, summary);
}

// Stops the Batch job if it may still run, waits until Batch confirms it, and only then deletes
// the job's objects. An error means that something is left over. It may be called again: a job
// already stopped goes straight to the deletion.
absl::Status BatchRun::Settle() {
  if (!batch_job_id_.empty() && !stopped_) {
    Terminate(CancelReason().ok() ? "the daemon ended the job"
                                  : std::string(CancelReason().message()));
    int64_t round = 0;
    // A deadline of its own, so Settle waits up to stop_timeout even if Follow has used up its own
    // wait.
    const Clock::time_point deadline = Clock::now() + env_.settings->stop_timeout;
    while (!stopped_ && Clock::now() < deadline) {
      // Terminate clears its flag when the call fails, so the request is repeated each turn until
      // Batch accepts it.
      if (!terminate_sent_) Terminate("the daemon ended the job");
      absl::StatusOr<JobWatcher::Sighting> seen =
          env_.watcher->Next(batch_job_id_, round, nullptr, env_.settings->log_poll_interval);
      if (seen.ok() && seen->round > round) {
        round = seen->round;
        if (seen->job.has_value()) {
          last_ = seen->job;
          stopped_ = Stopped(*seen->job);
        }
      }
    }
  }
  if (!batch_job_id_.empty()) env_.watcher->Forget(batch_job_id_);
  // The objects stay while the job may be running, since the container fetches its files from
  // there and puts its results there. They go in a later call, once the stop is confirmed.
  if (!batch_job_id_.empty() && !stopped_) {
    return absl::UnavailableError(absl::StrCat(
        "Batch job ", batch_job_id_, " has not stopped yet; the daemon terminates it again "
        "later (by hand: aws batch terminate-job --job-id ", batch_job_id_,
        " --reason tavrin --region ", env_.clients->region, ")"));
  }
  absl::Status deleted = DeletePrefix(*env_.clients->s3, env_.bucket, prefix_);
  if (!deleted.ok()) {
    return absl::Status(deleted.code(),
                        absl::StrCat("deleting the job's objects under s3://", env_.bucket, "/",
                                     prefix_, ": ", deleted.message(),
                                     " (the bucket's lifecycle rule expires them in 7 days)"));
  }
  return absl::OkStatus();
}

// Shared by new and resumed jobs. The order is fixed: the outcome is settled first, the results
// are fetched while they still exist, and Settle deletes them at the end.
absl::Status BatchRun::FollowToTheEnd() {
  Follow();
  // Nothing is terminated or deleted on this path, because the next daemon needs both the job and
  // its objects. left_running makes Finish leave out the "done" phase.
  if (released_) {
    End(absl::OkStatus());
    result_.left_running = true;
    env_.watcher->Forget(batch_job_id_);
    return absl::UnavailableError(absl::StrCat(
        "the daemon stopped; Batch job ", batch_job_id_,
        " runs on, and the next daemon start follows it again"));
  }
  absl::Status failure = Outcome();
  // Results are fetched after a failure or a cancel too, provided the script had started, so
  // partial results are not lost.
  const bool fetch = (output_.script_started() || result_.script_ran) && !job_.downloads.empty();
  // The downloading phase may have begun already, as the container put
  // the results back; the script's phase ends with the job's outcome.
  if (!(fetch && in_phase_ && phase_ == Phase::kDownloading)) End(failure);
  if (fetch) {
    if (!in_phase_) Start(Phase::kDownloading);
    absl::Status fetched = FetchResults();
    result_.download_dir = job_.download_to;
    // Gives every requested path an entry even if fetching broke off: with three paths asked for
    // and one reported, entries for the second and third are added.
    for (size_t i = result_.downloads.size(); i < job_.downloads.size(); ++i) {
      result_.downloads.push_back(core::DownloadedPath{job_.downloads[i]});
    }
    End(fetched);
    // A download error becomes the job's status only if the job was fine and not cancelled. In
    // other cases it is a warning, and the earlier status stands.
    if (!fetched.ok() && failure.ok() && CancelReason().ok()) {
      failure = absl::Status(fetched.code(),
                             absl::StrCat("downloading results: ", fetched.message()));
    } else if (!fetched.ok()) {
      events_.Warning(absl::StrCat("downloading results: ", fetched.message()));
    }
  }
  End(failure);
  Start(Phase::kTerminating);
  absl::Status settled = Settle();
  // Up to three tries in all, with pauses of 1 and 2 seconds. Each try can itself wait up to
  // stop_timeout for a job that has not stopped.
  for (int attempt = 1; !settled.ok() && attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(attempt));
    settled = Settle();
  }
  // Never another attempt while this one's Batch job may run.
  result_.node_left = !batch_job_id_.empty() && !stopped_;
  End(settled);
  if (!settled.ok()) {
    events_.Warning(std::string(settled.message()));
    // A script that succeeded still ends with an error status when settling failed; an earlier
    // failure keeps its code and gains the settling's message.
    failure = failure.ok() ? settled
                           : absl::Status(failure.code(), absl::StrCat(failure.message(), "; ",
                                                                       settled.message()));
  }
  return failure;
}

// Takes up a job that an earlier daemon recorded. Nothing is uploaded or submitted again; queue,
// name and mark come from the record, and the output read again from the log is trimmed by skip_.
core::JobResult BatchRun::Resume(const JobPlaceDetails& details) {
  queue_ = details.queue;
  job_name_ = details.job_name;
  MakeSetupSteps();
  batch_job_id_ = resume_->record.instance_id;
  // The id is missing if the daemon stopped after recording the launch but before the id was
  // recorded. The name, which was recorded first, then has to find the job.
  if (batch_job_id_.empty()) {
    absl::StatusOr<std::string> found = FindSubmitted();
    if (!found.ok()) {
      // Never submitted (or not to be found): nothing runs; its files go.
      Start(Phase::kTerminating);
      absl::Status settled = Settle();
      End(settled);
      return Finish(absl::AbortedError(absl::StrCat(
          "the daemon stopped before the job was submitted", settled.ok() ? "" : "; ",
          settled.ok() ? "" : settled.message())));
    }
    batch_job_id_ = *found;
    events_.NodeLaunched(batch_job_id_);
  }
  result_.instance_id = batch_job_id_;
  events_.Progress(absl::StrCat("following Batch job ", batch_job_id_, " again\n"));
  return Finish(FollowToTheEnd());
}

// A new job from start to end. Until RecordLaunch has succeeded, errors return at once; from then
// on every path goes through Settle, except when a detached job is let go.
core::JobResult BatchRun::Run() {
  if (absl::Status s = Prepare(); !s.ok()) {
    ::unlink(bundle_path_.c_str());
    return Finish(s);
  }
  if (absl::Status s = RecordLaunch(); !s.ok()) {
    ::unlink(bundle_path_.c_str());
    return Finish(s);
  }
  // From here the launch is recorded, so failures are gathered in this variable and carried down
  // to the settling instead of being returned.
  absl::Status failure;
  if (!CancelReason().ok()) {
    failure = absl::Status(CancelReason().code(),
                           absl::StrCat(CancelReason().message(), " (before uploading)"));
    ::unlink(bundle_path_.c_str());
  } else {
    Start(Phase::kUploading);
    failure = Upload();
    End(failure);
    if (!failure.ok()) failure = absl::Status(failure.code(), absl::StrCat(
        "uploading the job's files: ", failure.message()));
  }
  // The last look at the cancel before a Batch job exists. A cancel that comes later is seen by
  // Follow, which terminates the job.
  if (failure.ok() && !CancelReason().ok()) {
    failure = absl::Status(CancelReason().code(),
                           absl::StrCat(CancelReason().message(), " (before submitting)"));
  }
  if (failure.ok()) {
    Start(Phase::kLaunching);
    failure = Submit();
    End(failure);
    if (!failure.ok()) {
      failure = absl::Status(failure.code(),
                             absl::StrCat("submitting the Batch job: ", failure.message()));
    }
  }
  if (failure.ok()) return Finish(FollowToTheEnd());
  End(failure);
  // Reached when uploading or submitting failed or a cancel came first. Upload may have put some
  // of the objects already, so the prefix is cleared here as well.
  Start(Phase::kTerminating);
  absl::Status settled = Settle();
  result_.node_left = !batch_job_id_.empty() && !stopped_;
  End(settled);
  if (!settled.ok()) {
    events_.Warning(std::string(settled.message()));
    failure = absl::Status(failure.code(), absl::StrCat(failure.message(), "; ", settled.message()));
  }
  return Finish(failure);
}

}  // namespace

// With workstation "ws1" and token "tavrin-abc-1" this gives "tavrin-ws1-abc-1"; the token's own
// prefix is dropped so that it does not appear twice. JobIdFromBatchName reads this form back, so
// the two must change together.
std::string BatchJobName(const std::string& workstation_id, const std::string& client_token) {
  absl::string_view token = client_token;
  absl::ConsumePrefix(&token, "tavrin-");
  return absl::StrCat("tavrin-", workstation_id, "-", token);
}

// For workstation "ws1", "tavrin-ws1-abc-1" gives "abc", and a name of another workstation gives
// "". The job id ends at the first dash, so an id must not contain one.
std::string JobIdFromBatchName(const std::string& workstation_id, const std::string& name) {
  absl::string_view rest = name;
  if (!absl::ConsumePrefix(&rest, absl::StrCat("tavrin-", workstation_id, "-"))) return "";
  const size_t dash = rest.find('-');
  // Without a further dash find returns npos, and substr then takes the whole rest.
  return std::string(rest.substr(0, dash));
}

// Writes the record's details as compact JSON for DecodeDetails. The download fields are there
// only for detached jobs.
std::string EncodeDetails(const JobPlaceDetails& details) {
  nlohmann::json doc = {{"queue", details.queue},
                        {"bucket", details.bucket},
                        {"s3_endpoint", details.s3_endpoint},
                        {"job_name", details.job_name},
                        {"mark", details.mark}};
  if (details.detached) {
    doc["detached"] = true;
    doc["downloads"] = details.downloads;
    doc["download_to"] = details.download_to;
    doc["max_download_bytes"] = details.max_download_bytes;
    doc["max_download_files"] = details.max_download_files;
  }
  // Paths may hold bytes that are not UTF-8. By default dump throws on them; this handler puts the
  // replacement character in their place.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads what EncodeDetails wrote. Fields that are absent or of the wrong type in the string and
// number tables keep their defaults, so a record without download fields still decodes.
absl::StatusOr<JobPlaceDetails> DecodeDetails(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // here too.
  if (!doc.is_object()) return absl::InvalidArgumentError("not a Batch job's place");
  JobPlaceDetails d;
  for (auto [key, into] :
       {std::pair{"queue", &d.queue}, std::pair{"bucket", &d.bucket},
        std::pair{"s3_endpoint", &d.s3_endpoint}, std::pair{"job_name", &d.job_name},
        std::pair{"mark", &d.mark}, std::pair{"download_to", &d.download_to}}) {
    if (doc.contains(key) && doc[key].is_string()) *into = doc[key].get<std::string>();
  }
  d.detached = doc.value("detached", false) == true;
  if (doc.contains("downloads") && doc["downloads"].is_array()) {
    for (const nlohmann::json& p : doc["downloads"]) {
      if (p.is_string()) d.downloads.push_back(p.get<std::string>());
    }
  }
  for (auto [key, into] : {std::pair{"max_download_bytes", &d.max_download_bytes},
                           std::pair{"max_download_files", &d.max_download_files}}) {
    if (doc.contains(key) && doc[key].is_number_integer()) *into = doc[key].get<int64_t>();
  }
  // Without these three the job could be neither found nor cleaned up. The mark and the endpoint
  // may be empty.
  if (d.queue.empty() || d.bucket.empty() || d.job_name.empty()) {
    return absl::InvalidArgumentError("a Batch job's place without queue, bucket or name");
  }
  return d;
}

core::JobResult RunBatchJob(const BatchRunEnv& env, const core::JobContext& context,
                            CancelToken* cancel) {
  BatchRun run(env, context, cancel);
  return run.Run();
}

// Rebuilds the job from the record and follows it. The caller's context and environment are copied
// and changed, and the copies are declared before `run`, which keeps references to them.
core::JobResult ResumeBatchJob(const BatchRunEnv& env, const core::ResumePoint& from,
                               const core::JobContext& context, CancelToken* cancel) {
  absl::StatusOr<JobPlaceDetails> details = DecodeDetails(from.record.place.details);
  // No BatchRun can be made without the details, so the Finished event is sent from here; a
  // listener gets it on this path too.
  if (!details.ok()) {
    core::JobResult result;
    result.status = absl::FailedPreconditionError(absl::StrCat(
        "cannot follow job ", from.record.id, " again: ", details.status().message()));
    context.events->Finished(result);
    return result;
  }
  core::JobContext resumed = context;
  resumed.detached = true;
  resumed.job.downloads = details->downloads;
  resumed.job.download_to = details->download_to;
  // 0 means that the record holds no limit, and the limit already in the job stays.
  if (details->max_download_bytes > 0) resumed.job.max_download_bytes = details->max_download_bytes;
  if (details->max_download_files > 0) resumed.job.max_download_files = details->max_download_files;
  resumed.job.python_version = from.record.python_version;
  resumed.job.python_dependencies = from.record.packages;
  BatchRunEnv at = env;
  // The bucket recorded at launch holds this job's objects, even if the back end would now use
  // another one.
  at.bucket = details->bucket;
  BatchRun run(at, resumed, cancel, &from, &*details);
  return run.Resume(*details);
}

}  // namespace tavrin::batch
