// The embedded local back end: runs a job on this machine in a fresh private
// temporary directory with its own virtual environment, made with
// python{V} -m venv and the job's pins installed by its pip. The directory
// is removed when the job ends, whatever happens. No shell is involved: each
// command is split into words and run directly.
#ifndef TAVRIN_LOCAL_LOCAL_BACKEND_H_
#define TAVRIN_LOCAL_LOCAL_BACKEND_H_

#include <string>
#include <vector>

#include "src/core/backend.h"

namespace tavrin::local {

struct LocalSettings {
  // Parent of the per-job directories; $TMPDIR or /tmp when empty.
  std::string root;
};

class LocalBackend : public core::Backend {
 public:
  explicit LocalBackend(LocalSettings settings);

  std::string Name() const override { return "local"; }
  absl::StatusOr<core::NodeSet> Prepare(
      const core::JobContext& context) override;
  // A local "instance id" is the job directory's path; destroying it removes
  // the directory.
  absl::StatusOr<std::vector<std::string>> DestroyLeftover(
      const core::LeftoverNode& node) override;
  absl::StatusOr<std::vector<core::LeftoverNode>> ListOwnedNodes() override;
  absl::Status DestroyNodes(const std::vector<std::string>& ids) override;
  // The interpreter (python{V} for a job that names its version, else
  // python3) is on PATH, and a virtual environment with pip can be made
  // in the job directory's parent (one is made there and removed).
  core::CheckResults Check(const core::Job& job) override;

 private:
  LocalSettings settings_;
};

// The local set-up: a virtual environment in the node's directory and one
// pip install per pin.
std::vector<core::SetupStep> LocalSetupSteps(const core::Job& job,
                                             const core::EC2Node& node);
// The local set-up with uv: a virtual environment made by uv for the job's
// Python, and one `uv pip install` of every pin.
std::vector<core::SetupStep> LocalUVSetupSteps(const core::Job& job,
                                               const core::EC2Node& node);
// LocalSetupSteps as the local runner takes them: a marker line and a command
// line per step.
std::string LocalSetupCommand(const core::Job& job, const core::EC2Node& node);

}  // namespace tavrin::local

#endif  // TAVRIN_LOCAL_LOCAL_BACKEND_H_
