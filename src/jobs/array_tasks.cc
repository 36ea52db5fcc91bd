// What an array's tasks are made of: validation, each task's job, the
// array's end state and the copy of its inputs.
#include <filesystem>
#include <optional>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "src/core/upload_plan.h"
#include "src/core/validate.h"
#include "src/jobs/arrays.h"
#include "src/util/random.h"

namespace tavrin::jobs {
namespace {

namespace fs = std::filesystem;

// Copies the planned work directory below `to`; false with `error` set on
// failure.
bool CopyPlan(const core::UploadPlan& plan, const fs::path& to, std::error_code& error) {
  // Only the last level is made, so the parent of `to` must exist already. Making it first gives a
  // plan with no files an empty directory.
  fs::create_directory(to, error);
  for (const std::string& dir : plan.directories) {
    // A successful filesystem call clears `error`, so a failure has to be caught before the next
    // call can wipe it.
    if (error) return false;
    fs::create_directories(to / dir, error);
  }
  for (const std::string& file : plan.files) {
    if (error) return false;
    // A link the plan followed arrives as what it names, as on the node.
    fs::create_directories((to / file).parent_path(), error);
    if (!error) fs::copy_file(fs::path(plan.root) / file, to / file, error);
  }
  return !error;
}

}  // namespace

// Checks stop at the first problem, so the message names one thing to change. The job's own
// arguments are not looked at here, only the words each task adds.
absl::Status ValidateArraySpec(const ArraySpec& spec) {
  const size_t count = spec.task_arguments.size();
  if (count < 1 || count > static_cast<size_t>(kMaxArrayTasks)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "an array has 1 to ", kMaxArrayTasks, " tasks, not ", count));
  }
  if (spec.max_parallel < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid --max-parallel ", spec.max_parallel,
        ": give how many tasks may run at once, or 0 for as many as the daemon runs"));
  }
  // TaskJob assigns these three names outright, so a value the user gave would be silently
  // replaced.
  for (const char* name : {kTaskIndexVariable, kTaskCountVariable, kArrayIdVariable}) {
    if (spec.job.environment.count(name) > 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "environment variable ", name, " is set by tavrin for each task of an array; "
          "use another name"));
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (absl::Status s = core::ValidateArguments(spec.task_arguments[i]); !s.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("task ", i, ": ", s.message()));
    }
  }
  return absl::OkStatus();
}

core::Job TaskJob(const core::Job& job, const std::vector<std::string>& task_arguments,
                  const std::string& array_id, int index, int count) {
  core::Job task = job;
  // Order matters to the script: job arguments {"--lr"} with task arguments {"0.1"} give `--lr
  // 0.1`.
  task.arguments.insert(task.arguments.end(), task_arguments.begin(), task_arguments.end());
  task.environment[kTaskIndexVariable] = absl::StrCat(index);
  task.environment[kTaskCountVariable] = absl::StrCat(count);
  task.environment[kArrayIdVariable] = array_id;
  task.array_task = core::ArrayTask{array_id, index, count};
  // A directory per task keeps tasks from overwriting each other's results: "out" for index 3 of
  // array "a1" becomes out/a1/3. An empty download_to stays empty.
  if (!task.download_to.empty()) {
    task.download_to = (fs::path(task.download_to) / array_id / absl::StrCat(index)).string();
  }
  task.download_into_job_dir = false;
  return task;
}

core::JobState ArrayEndState(const std::map<core::JobState, int>& ended, int task_count) {
  // A state absent from the map counts as 0; `ended` is const, so operator[] is not available.
  auto count = [&ended](core::JobState state) {
    auto it = ended.find(state);
    return it == ended.end() ? 0 : it->second;
  };
  // The order of the tests decides mixed results. Of 3 tasks, 2 succeeded and 1 cancelled is
  // cancelled; 2 in error and 1 failed is failed; 2 succeeded and 1 in error is also failed. A
  // task_count of 0 would count as succeeded, but ValidateArraySpec refuses empty arrays.
  if (count(core::JobState::kSucceeded) == task_count) return core::JobState::kSucceeded;
  if (count(core::JobState::kCancelled) > 0) return core::JobState::kCancelled;
  if (count(core::JobState::kError) == task_count) return core::JobState::kError;
  return core::JobState::kFailed;
}

absl::StatusOr<core::Job> SnapshotInputs(const core::Job& job, const std::string& dir,
                                         std::vector<std::string>* warnings) {
  core::Job copy = job;
  std::optional<core::UploadPlan> plan;
  // Planning comes before anything is created, so a refused plan leaves nothing on disk.
  if (!job.workdir.empty()) {
    absl::StatusOr<core::UploadPlan> planned = core::PlanUpload(job);
    if (!planned.ok()) return planned.status();
    plan = *std::move(planned);
  }
  std::error_code error;
  // create_directory returns false without an error when the directory is already there. Turning
  // that into file_exists means the remove_all below only ever runs on a directory made by this
  // call.
  if (!fs::create_directory(dir, error) && !error) {
    error = std::make_error_code(std::errc::file_exists);
  }
  if (error) {
    // Nothing of it is ours to remove.
    return absl::InternalError(absl::StrCat("copying the array's inputs into ", dir, ": ",
                                            error.message()));
  }
  if (!plan.has_value()) {
    const fs::path script = fs::path(dir) / fs::path(job.script).filename();
    fs::copy_file(job.script, script, error);
    copy.script = script.string();
  } else {
    // Warnings are added before the copy starts, so the caller's list may hold them even when this
    // call then fails.
    for (const std::string& path : plan->skipped) {
      warnings->push_back(absl::StrCat("not uploading ", job.workdir, "/", path,
                                       ": a symbolic link that leads nowhere or back up"));
    }
    for (const core::OutsideLink& link : plan->outside_links) {
      warnings->push_back(absl::StrCat("uploading ", job.workdir, "/", link.path,
                                       ", a symbolic link to ", link.target,
                                       " outside the work directory: what it names goes to "
                                       "every task's node"));
    }
    for (const core::CredentialFile& file : plan->credentials) {
      warnings->push_back(absl::StrCat("uploading credentials, as --upload-credentials asks: ",
                                       job.workdir, "/", file.path, " (", file.why, ")"));
    }
    const fs::path to = fs::path(dir) / "work";
    if (CopyPlan(*plan, to, error)) {
      copy.workdir = to.string();
      // Moves the script's path into the copy by text alone, without resolving links: workdir
      // "proj" and script "proj/src/train.py" give work/src/train.py below `dir`. Both paths must
      // be absolute or both relative, or lexically_relative yields an empty path.
      copy.script = (to / fs::path(job.script).lexically_normal().lexically_relative(
                              fs::path(job.workdir).lexically_normal()))
                        .string();
    }
  }
  if (error) {
    // A separate code for the clean-up keeps `error` holding the reason the copy failed, which the
    // message reports.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return absl::InternalError(absl::StrCat("copying the array's inputs into ", dir, ": ",
                                            error.message()));
  }
  return copy;
}

std::string NewArrayId() {
  // 36 characters in 10 places give about 3.7e15 ids; nothing here checks that an id is unused.
  return absl::StrCat("a", RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
}

}  // namespace tavrin::jobs
