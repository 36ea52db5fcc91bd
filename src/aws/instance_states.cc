// A round is asked about by instance-id filter rather than by id: a call
// naming ids fails as a whole when EC2 does not know one of them yet (right
// after its launch), which would hold up every other job of the round.
#include "src/aws/instance_states.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"

namespace tavrin::aws {
namespace {

// Instances asked about in one call at most; larger rounds take several.
constexpr size_t kIdsPerCall = 200;

}  // namespace

absl::StatusOr<Instance> InstanceStates::Describe(EC2Client& ec2, const std::string& id,
                                                  CancelToken* cancel) {
  std::shared_ptr<Round> round;
  bool lead = false;
  {
    absl::MutexLock lock(&mu_);
    if (next_ == nullptr) next_ = std::make_shared<Round>();
    round = next_;
    round->ids.insert(id);
    lead = !round->led;
    round->led = true;
  }
  if (lead) Lead(ec2, round);
  absl::MutexLock lock(&mu_);
  // The leader ends the round within one call; a cancelled job need not
  // wait for it.
  while (!round->done) {
    mu_.AwaitWithTimeout(absl::Condition(&round->done), absl::Milliseconds(50));
    if (!round->done && cancel != nullptr && cancel->IsCancelled()) {
      return cancel->Reason();
    }
  }
  if (!round->error.ok()) return round->error;
  auto it = round->found.find(id);
  if (it == round->found.end()) {
    return absl::NotFoundError(absl::StrCat("EC2 does not list instance ", id, " (yet)"));
  }
  return it->second;
}

void InstanceStates::Lead(EC2Client& ec2, const std::shared_ptr<Round>& round) {
  std::chrono::steady_clock::time_point start;
  {
    absl::MutexLock lock(&mu_);
    start = std::max(std::chrono::steady_clock::now(), last_round_ + gap_);
    last_round_ = start;
  }
  std::this_thread::sleep_until(start);
  std::vector<std::string> ids;
  {
    absl::MutexLock lock(&mu_);
    // Polls from now on join the next round.
    if (next_ == round) next_ = nullptr;
    ids.assign(round->ids.begin(), round->ids.end());
  }
  absl::Status error;
  std::map<std::string, Instance> found;
  for (size_t i = 0; i < ids.size() && error.ok(); i += kIdsPerCall) {
    Filter filter{"instance-id", {}};
    filter.values.assign(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kIdsPerCall));
    absl::StatusOr<std::vector<Instance>> described =
        ec2.DescribeInstancesByFilters({filter});
    if (!described.ok()) {
      error = described.status();
      break;
    }
    for (Instance& instance : *described) {
      std::string instance_id = instance.instance_id;
      found.emplace(std::move(instance_id), std::move(instance));
    }
  }
  absl::MutexLock lock(&mu_);
  round->error = error;
  round->found = std::move(found);
  round->done = true;
}

}  // namespace tavrin::aws
