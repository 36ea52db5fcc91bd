// What a node costs: its prices, and what a job's node came to under EC2's
// billing rules. Linux instances are billed per second with a minimum of 60
// seconds; an EBS volume per second of the month it exists in, at a price
// per GB-month. Data transfer, snapshots, other services and taxes are not
// counted.
#ifndef TAVRIN_CORE_COST_H_
#define TAVRIN_CORE_COST_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace tavrin::core {

// The price of one node while it exists.
struct NodePrice {
  std::string instance_type;
  // The instance, in USD per hour.
  double instance_per_hour = 0;
  // What `instance_per_hour` is: "on demand in us-west-2" or "spot in
  // us-west-2a".
  std::string market;
  // The root volume: its size and its price in USD per GB-month (0 when the
  // volume is not counted).
  int64_t volume_gib = 0;
  double volume_per_gb_month = 0;
};

// The seconds EC2 bills for an instance that ran `ran`: whole seconds,
// rounded up, at least 60.
int64_t BilledSeconds(std::chrono::milliseconds ran);

// Seconds in the calendar month (UTC) that holds `when`.
int64_t SecondsInMonth(absl::Time when);

// What a node that existed from `start` for `ran` costs in USD: the
// instance's billed seconds at its hourly price, and the volume's share of
// its GB-month price for those seconds (of the month the node started in).
double NodeCost(const NodePrice& price, absl::Time start, std::chrono::milliseconds ran);

// The node's price per hour, instance and volume together (the volume at a
// 30-day month's share).
double HourlyTotal(const NodePrice& price);

// How long a node at `price` may exist before it costs more than `max_usd`,
// in whole seconds (rounded down; the volume at a 28-day month's share, the
// most per second, so that no month overspends). Below 60 seconds the
// budget does not cover EC2's minimum charge. Nullopt when the price is
// zero.
std::optional<std::chrono::seconds> TimeForBudget(double max_usd, const NodePrice& price);

// "t3.micro on demand in us-west-2: $0.0104/hour; $0.0113/hour with its
// 8 GiB root volume".
std::string DescribePrice(const NodePrice& price);

// "$0.0104" style: four decimals below a dollar, two from a dollar up.
std::string FormatUSD(double usd);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_COST_H_
