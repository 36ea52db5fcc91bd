// The launch plan. Tries are laid out in full up front (a few types times a
// few zones) and skipped as refusals rule them out.
#include "src/aws/launch_plan.h"

#include "absl/strings/str_cat.h"

namespace tavrin::aws {

// Lays out a job's EC2 launch tries once and walks them with a cursor that only moves forward.
// ScopeOfRefusal turns an EC2 error code into a scope, with unlisted codes fatal. Next hands out a
// try and remembers it, and Refused applies the scope to that remembered try, so Refused has to
// follow the Next it concerns. Ruled-out tries stay in the list and are passed over by Skip.
RefusalScope ScopeOfRefusal(absl::string_view code) {
  if (code == "InsufficientInstanceCapacity" || code == "Unsupported" ||
      code == "InsufficientFreeAddressesInSubnet" || code == "SpotMaxPriceTooLow" ||
      code == "UnfulfillableCapacity") {
    return RefusalScope::kSubnet;
  }
  if (code == "InstanceLimitExceeded" || code == "VcpuLimitExceeded") {
    return RefusalScope::kType;
  }
  if (code == "MaxSpotInstanceCountExceeded") return RefusalScope::kMarket;
  return RefusalScope::kFatal;
}

std::string LaunchTry::Describe() const {
  std::string where;
  if (subnet.subnet_id.empty()) {
    where = "the zone EC2 chooses";
  } else if (subnet.availability_zone.empty()) {
    where = subnet.subnet_id;
  } else {
    where = absl::StrCat(subnet.availability_zone, " (", subnet.subnet_id, ")");
  }
  return absl::StrCat(instance_type, spot ? " (spot)" : "", " in ", where);
}

LaunchPlan::LaunchPlan(std::vector<std::string> types, std::vector<Subnet> subnets,
                       core::SpotPolicy policy) {
  // A default Subnet names no subnet, so the inner loop still makes one try per type; with no
  // entry the plan would be empty.
  if (subnets.empty()) subnets.push_back(Subnet{});
  std::vector<bool> markets;
  if (policy != core::SpotPolicy::kOnDemand) markets.push_back(true);
  if (policy != core::SpotPolicy::kSpot) markets.push_back(false);
  // The market varies slowest and the subnet fastest: two markets, two types and three subnets
  // give 12 tries, the first six on spot.
  for (bool spot : markets) {
    for (const std::string& type : types) {
      for (const Subnet& subnet : subnets) tries_.push_back({spot, type, subnet});
    }
  }
}

bool LaunchPlan::RuledOut(size_t index) const {
  const LaunchTry& t = tries_[index];
  // The market is part of the key, so a type refused on spot can still be tried on demand.
  return markets_out_.contains(t.spot) || types_out_.contains({t.spot, t.instance_type});
}

size_t LaunchPlan::Skip(size_t index) const {
  while (index < tries_.size() && RuledOut(index)) ++index;
  return index;
}

std::optional<LaunchTry> LaunchPlan::Peek() const {
  const size_t index = Skip(next_);
  if (index >= tries_.size()) return std::nullopt;
  return tries_[index];
}

std::optional<LaunchTry> LaunchPlan::Next() {
  next_ = Skip(next_);
  if (next_ >= tries_.size()) return std::nullopt;
  last_ = next_++;
  return tries_[*last_];
}

void LaunchPlan::Refused(RefusalScope scope) {
  if (!last_.has_value()) return;
  const LaunchTry& t = tries_[*last_];
  switch (scope) {
    case RefusalScope::kFatal:
      next_ = tries_.size();
      break;
    case RefusalScope::kSubnet:
      // Next has already moved past this try, so nothing needs recording.
      break;
    case RefusalScope::kType:
      types_out_.insert({t.spot, t.instance_type});
      break;
    case RefusalScope::kMarket:
      markets_out_.insert(t.spot);
      break;
  }
}

}  // namespace tavrin::aws
