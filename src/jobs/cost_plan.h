// What a job's price means for it before it starts: --max-cost turned into
// a time limit (the lower of it and the job's other limit applies), and the
// hourly price the daemon's --max-hourly-spend counts while its node runs.
#ifndef TAVRIN_JOBS_COST_PLAN_H_
#define TAVRIN_JOBS_COST_PLAN_H_

#include <chrono>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "src/core/backend.h"
#include "src/core/job.h"

namespace tavrin::jobs {

struct CostPlan {
  // The job's time limit when --max-cost makes it lower than `limit`.
  std::optional<std::chrono::seconds> limit;
  // The node's price per hour (the back end's quote); 0 when unknown or
  // not asked for.
  double hourly_usd = 0;
  // What the user is told (which limit applies, a price that is unknown);
  // empty when nothing.
  std::string notice;
};

// Asks the back end for the job's price when the job has a --max-cost or
// the daemon a --max-hourly-spend (`max_hourly_spend` > 0), and plans with
// it. `limit` is the job's time limit without its cost, `own_limit` whether
// the job gave it (else it is the daemon's default). Errors (the job is
// refused, nothing launched), FAILED_PRECONDITION: --max-cost with the
// price unknown, a budget under EC2's 60-second minimum charge, or a node
// that alone costs more than `max_hourly_spend`.
absl::StatusOr<CostPlan> PlanCost(core::Backend& backend, const core::Job& job,
                                  std::chrono::seconds limit, bool own_limit,
                                  double max_hourly_spend);

}  // namespace tavrin::jobs

#endif  // TAVRIN_JOBS_COST_PLAN_H_
