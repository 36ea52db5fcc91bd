// InstanceStates: the state of many jobs' instances from one
// DescribeInstances call instead of one call per job per poll.
//
// Each job polls its instance until it runs. Asked one by one, EC2 would
// see a describe per job per poll interval: 32 jobs starting together make
// 32 calls a second against the account's request limits. Here a poll joins
// the next round; the first poll of a round waits until `gap` has passed
// since the last round began (so that the others can join it), then asks
// EC2 about every instance of the round in one call, with its own client,
// and every poll of the round gets its answer. However many jobs poll, EC2
// sees at most one describe per gap.
#ifndef TAVRIN_AWS_INSTANCE_STATES_H_
#define TAVRIN_AWS_INSTANCE_STATES_H_

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/ec2_client.h"
#include "src/util/cancel.h"

namespace tavrin::aws {

class InstanceStates {
 public:
  explicit InstanceStates(std::chrono::milliseconds gap) : gap_(gap) {}

  // The instance as EC2 describes it in the next round. NOT_FOUND when EC2
  // does not list it (an instance EC2 does not show yet, right after its
  // launch); the round's error when the call failed; `cancel`'s reason (may
  // be null) when it is cancelled while the round is under way. `ec2` makes
  // the call when this poll leads the round; every client asked with must
  // be for the same account, region and endpoint.
  absl::StatusOr<Instance> Describe(EC2Client& ec2, const std::string& id,
                                    CancelToken* cancel) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Round {
    std::set<std::string> ids;
    bool led = false;
    bool done = false;
    absl::Status error;
    std::map<std::string, Instance> found;
  };

  // Makes the round's call once its time has come, and answers the round.
  void Lead(EC2Client& ec2, const std::shared_ptr<Round>& round)
      ABSL_LOCKS_EXCLUDED(mu_);

  const std::chrono::milliseconds gap_;
  absl::Mutex mu_;
  // The round that polls join; null until the next poll comes.
  std::shared_ptr<Round> next_ ABSL_GUARDED_BY(mu_);
  // When the last round's call began.
  std::chrono::steady_clock::time_point last_round_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_INSTANCE_STATES_H_
