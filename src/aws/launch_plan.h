// Where a job's node may be launched, in what order, and what a refusal from
// EC2 rules out: every instance type of the job's list in turn, each in
// every subnet (one per zone) before the next type, spot first when the job
// asks for it (and, with spot-with-fallback, the whole list again on
// demand). A refusal for capacity in a zone moves on to the next subnet; a
// quota of the type's family to the next type; the account's spot limit to
// on demand; anything else is no question of capacity and ends the job.
#ifndef TAVRIN_AWS_LAUNCH_PLAN_H_
#define TAVRIN_AWS_LAUNCH_PLAN_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "src/aws/ec2_client.h"
#include "src/core/job.h"

namespace tavrin::aws {

// How much one refused launch rules out.
enum class RefusalScope {
  kFatal,   // not a question of capacity: nothing else is tried
  kSubnet,  // this subnet (its zone) for this type and market
  kType,    // this type in this market, anywhere (a quota of its family)
  kMarket,  // spot for every type (the account's spot limit)
};

// The scope of a RunInstances refusal with EC2 error `code`:
// InsufficientInstanceCapacity, Unsupported (the type is not offered in the
// zone), InsufficientFreeAddressesInSubnet, SpotMaxPriceTooLow and
// UnfulfillableCapacity are the subnet's; InstanceLimitExceeded and
// VcpuLimitExceeded the type's; MaxSpotInstanceCountExceeded spot's; any
// other code is fatal.
RefusalScope ScopeOfRefusal(absl::string_view code);

// One launch to try.
struct LaunchTry {
  bool spot = false;
  std::string instance_type;
  // Empty subnet_id: EC2's choice (no subnet named).
  Subnet subnet;

  // "c5.large in us-west-2a (subnet-…)", with " (spot)" after the type for a
  // spot try.
  std::string Describe() const;
};

// The tries of one job, handed out one at a time.
class LaunchPlan {
 public:
  // `types` in the order given (not empty), `subnets` in the order to try
  // (empty: one try per type where EC2 chooses), spot first when `policy`
  // asks for it.
  LaunchPlan(std::vector<std::string> types, std::vector<Subnet> subnets,
             core::SpotPolicy policy);

  // The next try, or nullopt once nothing is left.
  std::optional<LaunchTry> Next();
  // The try Next would give, without taking it.
  std::optional<LaunchTry> Peek() const;
  // The try Next last gave was refused with `scope`: skips the tries that
  // rules out (kFatal skips everything).
  void Refused(RefusalScope scope);

 private:
  // Whether the try at `index` has been ruled out.
  bool RuledOut(size_t index) const;
  // The first try at or after `index` that is not ruled out.
  size_t Skip(size_t index) const;

  std::vector<LaunchTry> tries_;
  size_t next_ = 0;
  std::optional<size_t> last_;
  // What refusals ruled out: types (with their market: spot or not) and
  // markets.
  std::set<std::pair<bool, std::string>> types_out_;
  std::set<bool> markets_out_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_LAUNCH_PLAN_H_
