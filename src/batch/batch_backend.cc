// Batch back end.
#include "src/batch/batch_backend.h"

#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/errors.h"
#include "src/aws/aws_provider.h"
#include "src/batch/batch_check.h"
#include "src/batch/job_files.h"

namespace tavrin::batch {
namespace {

using Clock = std::chrono::steady_clock;

// These two statuses are final; a job in any other one counts as still running, so StopJobs
// terminates it and waits.
bool Stopped(const aws::JobDetail& job) {
  return job.status == aws::kBatchSucceeded || job.status == aws::kBatchFailed;
}

// A job that ended before it got anywhere: a Finished event and the result.
core::JobResult EndedEarly(const core::JobContext& context, const absl::Status& status) {
  core::JobResult result;
  // Keeps the status code and only prefixes the message, so that callers can still tell the kinds
  // of failure apart.
  result.status = absl::Status(status.code(), absl::StrCat("preparing the workstation: ",
                                                           status.message()));
  context.events->Finished(result);
  return result;
}

// The queues this workstation's jobs may be in.
std::vector<std::string> Queues(const BatchSettings& settings) {
  return {settings.queue, QueueFor(settings.queue, core::SpotPolicy::kSpot),
          QueueFor(settings.queue, core::SpotPolicy::kSpotWithFallback)};
}

// The job's objects, as its container was told (TAVRIN_BUCKET, TAVRIN_PREFIX);
// nullopt for a job that is not tavrin's.
std::optional<std::pair<std::string, std::string>> JobObjects(const aws::JobDetail& job) {
  if (!job.container.has_value()) return std::nullopt;
  std::string bucket;
  std::string prefix;
  for (const aws::EnvironmentVariable& v : job.container->properties.environment) {
    if (v.name == "TAVRIN_BUCKET") bucket = v.value;
    if (v.name == "TAVRIN_PREFIX") prefix = v.value;
  }
  // The prefix ends up in DeletePrefix, so it must name one job's objects. "jobs/" is 5 characters
  // long: "jobs/" alone is refused, since deleting it would take every job's objects in the
  // bucket, while "jobs/a" passes.
  if (bucket.empty() || !absl::StartsWith(prefix, "jobs/") || prefix.size() <= 5) {
    return std::nullopt;
  }
  return std::make_pair(bucket, prefix);
}

}  // namespace

BatchBackend::BatchBackend(BatchSettings settings)
    : settings_(std::move(settings)), log_pacer_(20) {
  // The callback asks for the clients on each poll instead of holding them, so constructing the
  // back end needs no credentials, and a failure to make the clients comes out as the poll's
  // error.
  watcher_ = std::make_unique<JobWatcher>(
      [this](const std::vector<std::string>& ids)
          -> absl::StatusOr<std::vector<aws::JobDetail>> {
        absl::StatusOr<BatchClients*> clients = Clients();
        if (!clients.ok()) return clients.status();
        return (*clients)->batch->DescribeJobs(ids);
      },
      settings_.poll_interval);
}

BatchBackend::~BatchBackend() {
  // Goes first, because its callback reaches clients_ and mu_ through `this`.
  watcher_.reset();
  std::map<std::string, PlaceClients> places;
  {
    absl::MutexLock lock(&mu_);
    // Swapped into a local that outlives the lock's scope, so the watchers and clients are
    // destroyed without mu_ held.
    places.swap(places_);
  }
}

// Makes the clients on first use and then hands out the same pointer. They are made outside the
// lock, so two first callers may both build a set; the second check under the lock keeps the one
// stored first, which may already be in use, and drops the other. A failure is not stored, so the
// next call tries again.
absl::StatusOr<BatchClients*> BatchBackend::Clients() {
  {
    absl::MutexLock lock(&mu_);
    if (clients_ != nullptr) return clients_.get();
  }
  absl::StatusOr<std::unique_ptr<BatchClients>> made = MakeClients(settings_, settings_.region);
  if (!made.ok()) return made.status();
  absl::MutexLock lock(&mu_);
  if (clients_ == nullptr) clients_ = *std::move(made);
  return clients_.get();
}

// Asks STS who the caller is once and remembers the answer, in the same check, make, check again
// pattern as Clients. The account id has to come first, because the role ARNs and the default
// bucket name are built from it.
absl::StatusOr<BatchBackend::Account> BatchBackend::AccountInfo() {
  {
    absl::MutexLock lock(&mu_);
    if (account_.has_value()) return *account_;
  }
  absl::StatusOr<BatchClients*> clients = Clients();
  if (!clients.ok()) return clients.status();
  absl::StatusOr<aws::CallerIdentity> me = (*clients)->sts->GetCallerIdentity();
  if (!me.ok()) return me.status();
  Account account;
  account.id = me->account;
  account.bucket =
      settings_.bucket.empty() ? DefaultBucket(me->account, settings_.region) : settings_.bucket;
  account.definition.job_role_arn = RoleArn(settings_.region, me->account, kJobRoleName);
  account.definition.execution_role_arn =
      RoleArn(settings_.region, me->account, kExecutionRoleName);
  account.definition.size = settings_.default_size;
  absl::MutexLock lock(&mu_);
  if (!account_.has_value()) account_ = account;
  return *account_;
}

absl::StatusOr<core::NodeSet> BatchBackend::Prepare(const core::JobContext& context) {
  return absl::UnimplementedError("the batch back end runs whole jobs (RunWholeJob)");
}

core::JobResult BatchBackend::RunWholeJob(const core::JobContext& context, CancelToken* cancel) {
  absl::StatusOr<BatchClients*> clients = Clients();
  if (!clients.ok()) return EndedEarly(context, clients.status());
  // Fetched now, so that missing credentials fail the job before anything
  // is uploaded.
  if (absl::StatusOr<aws::Credentials> creds = settings_.credentials->Get(); !creds.ok()) {
    return EndedEarly(context, creds.status());
  }
  absl::StatusOr<Account> account = AccountInfo();
  if (!account.ok()) return EndedEarly(context, account.status());
  // The environment holds bare pointers into this object, so the back end must outlive the run.
  BatchRunEnv env;
  env.settings = &settings_;
  env.clients = *clients;
  env.watcher = watcher_.get();
  env.definitions = &definitions_;
  env.log_pacer = &log_pacer_;
  env.definition = account->definition;
  env.bucket = account->bucket;
  return RunBatchJob(env, context, cancel);
}

absl::StatusOr<std::unique_ptr<BatchClients>> BatchBackend::ClientsAt(
    const core::NodePlace& place, const std::string& s3_endpoint) {
  BatchSettings at = settings_;
  // With the same profile, the copied settings go on sharing the current credential source; only
  // another profile gets a source of its own.
  if (place.profile != aws::ProfileName(settings_.resolve)) {
    // Credentials of the profile the job was started with.
    aws::ResolveOptions resolve = settings_.resolve;
    aws::EnvLookup env = resolve.env;
    // Wraps the environment lookup so that the recorded profile wins: for "dev", AWS_PROFILE
    // answers "dev" and other names pass through. An empty profile reads as unset. The old lookup
    // is captured by value, because resolve.env itself is being replaced.
    resolve.env = [env, profile = place.profile](const std::string& name)
        -> std::optional<std::string> {
      if (name == "AWS_PROFILE") {
        if (profile.empty()) return std::nullopt;
        return profile;
      }
      // Hidden, so that the daemon's own environment cannot bring in a different profile.
      if (name == "AWS_DEFAULT_PROFILE") return std::nullopt;
      return env(name);
    };
    resolve.region = place.region;
    at.resolve = resolve;
    at.credentials = std::make_shared<aws::CredentialSource>(resolve);
  }
  return MakeClients(at, place.region.empty() ? settings_.region : place.region, place.endpoint,
                     s3_endpoint);
}

// Details that cannot be decoded give false rather than an error, the same answer as for a job
// that was not detached.
bool BatchBackend::CanResume(const core::JobRecord& record) const {
  if (record.backend != Name()) return false;
  absl::StatusOr<JobPlaceDetails> details = DecodeDetails(record.place.details);
  return details.ok() && details->detached;
}

absl::StatusOr<std::pair<BatchClients*, JobWatcher*>> BatchBackend::At(
    const core::NodePlace& place, const std::string& s3_endpoint) {
  absl::StatusOr<BatchClients*> own = Clients();
  if (!own.ok()) return own.status();
  // An empty recorded value matches whatever this back end uses, so a place without region or
  // endpoints gets its own clients and watcher.
  if ((place.region.empty() || place.region == (*own)->region) &&
      (place.endpoint.empty() || place.endpoint == (*own)->batch_endpoint) &&
      (s3_endpoint.empty() || s3_endpoint == (*own)->s3_endpoint)) {
    return std::make_pair(*own, watcher_.get());
  }
  const std::string key = absl::StrCat(place.region, " ", place.endpoint, " ", s3_endpoint);
  {
    absl::MutexLock lock(&mu_);
    auto it = places_.find(key);
    if (it != places_.end()) {
      return std::make_pair(it->second.clients.get(), it->second.watcher.get());
    }
  }
  absl::StatusOr<std::unique_ptr<BatchClients>> made = ClientsAt(place, s3_endpoint);
  if (!made.ok()) return made.status();
  PlaceClients at;
  at.clients = *std::move(made);
  // Taken before `at` is moved into the map. Moving a unique_ptr leaves the object where it is, so
  // the watcher's pointer stays valid.
  BatchClients* clients = at.clients.get();
  at.watcher = std::make_unique<JobWatcher>(
      [clients](const std::vector<std::string>& ids) { return clients->batch->DescribeJobs(ids); },
      settings_.poll_interval);
  absl::MutexLock lock(&mu_);
  // try_emplace keeps an entry that another caller added in the meantime, and both callers then
  // share it. The spare set is destroyed after the lock is released, since `at` was declared
  // before it.
  auto [it, added] = places_.try_emplace(key, std::move(at));
  return std::make_pair(it->second.clients.get(), it->second.watcher.get());
}

core::JobResult BatchBackend::ResumeWholeJob(const core::ResumePoint& from,
                                             const core::JobContext& context,
                                             CancelToken* cancel) {
  absl::StatusOr<JobPlaceDetails> details = DecodeDetails(from.record.place.details);
  // A decoding failure is folded into `at`, so the one check below covers both errors.
  absl::StatusOr<std::pair<BatchClients*, JobWatcher*>> at =
      details.ok() ? At(from.record.place, details->s3_endpoint)
                   : absl::StatusOr<std::pair<BatchClients*, JobWatcher*>>(details.status());
  if (!at.ok()) return EndedEarly(context, at.status());
  // AccountInfo is not called here, so the definition and bucket keep their defaults, unlike in
  // RunWholeJob.
  BatchRunEnv env;
  env.settings = &settings_;
  env.clients = at->first;
  env.watcher = at->second;
  env.definitions = &definitions_;
  env.log_pacer = &log_pacer_;
  return ResumeBatchJob(env, from, context, cancel);
}

// Polls until none of the jobs is running and returns the last descriptions, from which
// DestroyNodes reads where the objects are. An id that DescribeJobs does not return is not counted
// as running, so it does not hold up the wait.
absl::StatusOr<std::vector<aws::JobDetail>> BatchBackend::StopJobs(
    BatchClients& clients, const std::vector<std::string>& ids, const std::string& reason) {
  if (ids.empty()) return std::vector<aws::JobDetail>{};
  const Clock::time_point deadline = Clock::now() + settings_.stop_timeout;
  bool terminated = false;
  while (true) {
    absl::StatusOr<std::vector<aws::JobDetail>> jobs = clients.batch->DescribeJobs(ids);
    if (!jobs.ok()) return jobs.status();
    std::vector<std::string> running;
    for (const aws::JobDetail& job : *jobs) {
      if (!Stopped(job)) running.push_back(job.job_id);
    }
    if (running.empty()) return jobs;
    if (!terminated) {
      for (const std::string& id : running) {
        // An error leaves the ids after it unterminated. Calling again is fine: jobs that have
        // stopped by then are left out of `running`.
        if (absl::Status s = clients.batch->TerminateJob(id, reason); !s.ok()) return s;
      }
      terminated = true;
    }
    // Checked after describing and terminating, so even a zero timeout does both once. The wait
    // can overrun by about one interval: with a 12 second timeout and 5 second polls, it gives up
    // at about 15 seconds.
    if (Clock::now() >= deadline) {
      return absl::UnavailableError(absl::StrCat(
          "Batch job ", running.front(), " has not stopped within ",
          absl::FormatDuration(absl::FromChrono(settings_.stop_timeout)), " of TerminateJob"));
    }
    std::this_thread::sleep_for(settings_.poll_interval);
  }
}

absl::StatusOr<std::vector<std::string>> BatchBackend::DestroyLeftover(
    const core::LeftoverNode& node) {
  JobPlaceDetails details;
  if (absl::StatusOr<JobPlaceDetails> recorded = DecodeDetails(node.place.details);
      recorded.ok()) {
    details = *recorded;
  } else {
    // No launch was recorded with details: nothing was put anywhere.
    if (node.instance_id.empty()) return std::vector<std::string>{};
    details.queue = settings_.queue;
  }
  // Made for this call alone and released at its end, from the place the job was recorded at
  // rather than today's settings.
  absl::StatusOr<std::unique_ptr<BatchClients>> clients =
      ClientsAt(node.place, details.s3_endpoint);
  if (!clients.ok()) return clients.status();
  std::vector<std::string> ids;
  if (!node.instance_id.empty()) {
    // Without a recorded id, the job may still have been submitted, so it is looked up by its
    // name. With neither, ids stays empty, StopJobs returns at once, and only the objects are left
    // to delete.
    ids.push_back(node.instance_id);
  } else if (!details.job_name.empty()) {
    aws::ListJobsRequest list;
    list.job_queue = details.queue;
    list.filter_name = "JOB_NAME";
    list.filter_values = {details.job_name};
    absl::StatusOr<std::vector<aws::JobSummary>> found = (*clients)->batch->ListJobs(list);
    if (!found.ok()) return found.status();
    for (const aws::JobSummary& job : *found) ids.push_back(job.job_id);
  }
  absl::StatusOr<std::vector<aws::JobDetail>> stopped = StopJobs(
      **clients, ids, "tavrin: the daemon that ran this job stopped; settling it at restart");
  if (!stopped.ok()) return stopped.status();
  // Comes after StopJobs has succeeded, so that no container is still using the objects. Without a
  // job id there is no prefix to build.
  if (!details.bucket.empty() && !node.job_id.empty()) {
    if (absl::Status s = DeletePrefix(*(*clients)->s3, details.bucket, JobPrefix(node.job_id));
        !s.ok()) {
      return s;
    }
  }
  // Includes jobs that had already ended before this call.
  return ids;
}

absl::StatusOr<std::vector<core::LeftoverNode>> BatchBackend::ListOwnedNodes() {
  // Without an id the filter would be "tavrin--*", which names no workstation; with the id "ws1"
  // it is "tavrin-ws1-*".
  if (settings_.workstation_id.empty()) return std::vector<core::LeftoverNode>{};
  absl::StatusOr<BatchClients*> clients = Clients();
  if (!clients.ok()) return clients.status();
  std::vector<core::LeftoverNode> nodes;
  for (const std::string& queue : Queues(settings_)) {
    aws::ListJobsRequest list;
    list.job_queue = queue;
    list.filter_name = "JOB_NAME";
    list.filter_values = {absl::StrCat("tavrin-", settings_.workstation_id, "-*")};
    absl::StatusOr<std::vector<aws::JobSummary>> found = (*clients)->batch->ListJobs(list);
    if (!found.ok()) {
      // A queue set-up has not made (yet) holds no jobs.
      if (found.status().code() == absl::StatusCode::kFailedPrecondition) continue;
      return found.status();
    }
    for (const aws::JobSummary& job : *found) {
      if (job.status == aws::kBatchSucceeded || job.status == aws::kBatchFailed) continue;
      core::LeftoverNode node;
      node.instance_id = job.job_id;
      // Recovered from the Batch name, as a summary is all there is here. The place stays unset;
      // DestroyNodes needs only the instance ids.
      node.job_id = JobIdFromBatchName(settings_.workstation_id, job.job_name);
      nodes.push_back(std::move(node));
    }
  }
  return nodes;
}

// Stops the jobs first and deletes their objects afterwards. The first deletion that fails ends
// the call, and a repeat finds the jobs stopped and goes straight to the deletions.
absl::Status BatchBackend::DestroyNodes(const std::vector<std::string>& ids) {
  absl::StatusOr<BatchClients*> clients = Clients();
  if (!clients.ok()) return clients.status();
  absl::StatusOr<std::vector<aws::JobDetail>> stopped =
      StopJobs(**clients, ids, "tavrin: its job has ended");
  if (!stopped.ok()) return stopped.status();
  for (const aws::JobDetail& job : *stopped) {
    // The bucket and prefix come from the job's own environment, so they hold even if the settings
    // have changed since. A job without them is stopped, but nothing is deleted for it.
    if (std::optional<std::pair<std::string, std::string>> objects = JobObjects(job)) {
      if (absl::Status s = DeletePrefix(*(*clients)->s3, objects->first, objects->second);
          !s.ok()) {
        return s;
      }
    }
  }
  return absl::OkStatus();
}

core::CheckResults BatchBackend::Check(const core::Job& job) {
  absl::StatusOr<BatchClients*> clients = Clients();
  if (!clients.ok()) {
    // Reported as a failed check instead of an error, because CheckBatch cannot run without
    // clients.
    return {{"credentials", false, std::string(clients.status().message()), ""}};
  }
  return CheckBatch(settings_, **clients, job);
}

}  // namespace tavrin::batch
