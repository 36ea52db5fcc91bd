/*
 * Turns a node's quoted price into a decision taken before launch: refuse the job, shorten its
 * time limit, or only note the hourly price. The back end is asked for a quote only when the job
 * has a cost cap or the daemon an hourly one; otherwise an empty plan goes back. The hourly cap is
 * checked first, then the budget becomes seconds and is compared with the limit the job would have
 * had. The function keeps no state, so the caller must apply the returned limit and count the
 * price.
 */
#include "src/jobs/cost_plan.h"

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "src/core/cost.h"

namespace tavrin::jobs {
namespace {

// EC2 bills a Linux node for at least this long.
constexpr std::chrono::seconds kMinimumCharge{60};

std::string Duration(std::chrono::seconds s) {
  return absl::FormatDuration(absl::Seconds(s.count()));
}

}  // namespace

absl::StatusOr<CostPlan> PlanCost(core::Backend& backend, const core::Job& job,
                                  std::chrono::seconds limit, bool own_limit,
                                  double max_hourly_spend) {
  CostPlan plan;
  const bool capped = job.max_cost_usd > 0;
  if (!capped && max_hourly_spend <= 0) return plan;
  absl::StatusOr<core::NodePrice> quote = backend.Quote(job);
  if (!quote.ok()) {
    if (capped) {
      return absl::FailedPreconditionError(absl::StrCat(
          "--max-cost ", core::FormatUSD(job.max_cost_usd),
          " needs the node's price, which is unknown (", quote.status().message(),
          "); nothing was launched. Leave --max-cost out and use --max-duration"));
    }
    // A back end without prices stays silent; after any other failure the user learns that
    // hourly_usd stays 0, so the job adds nothing to the running sum.
    if (!absl::IsUnimplemented(quote.status())) {
      plan.notice = absl::StrCat("price unknown (", quote.status().message(),
                                 "): --max-hourly-spend cannot count this job's node");
    }
    return plan;
  }
  plan.hourly_usd = core::HourlyTotal(*quote);
  const std::string priced = absl::StrCat(core::FormatUSD(plan.hourly_usd), "/hour (",
                                          core::DescribePrice(*quote), ")");
  if (max_hourly_spend > 0 && plan.hourly_usd > max_hourly_spend) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the node costs ", priced, ", more than the daemon's --max-hourly-spend ",
        core::FormatUSD(max_hourly_spend), " lets run at once; nothing was launched"));
  }
  if (!capped) return plan;
  const std::optional<std::chrono::seconds> budget = core::TimeForBudget(job.max_cost_usd, *quote);
  if (!budget.has_value()) return plan;  // a node without a price costs nothing
  // A budget of 59 s is refused; one of exactly 60 s passes.
  if (*budget < kMinimumCharge) {
    return absl::FailedPreconditionError(absl::StrCat(
        "--max-cost ", core::FormatUSD(job.max_cost_usd), " buys ", budget->count(),
        " s of a node at ", priced, ", less than the 60 s EC2 bills at least; nothing "
        "was launched"));
  }
  const std::string other = own_limit ? "--max-duration" : "the daemon's default time limit";
  // With a limit of 3600 s, a budget of 1800 s sets plan.limit to 1800 s; a budget of 3600 s or
  // more leaves it unset and only fills the notice.
  if (*budget < limit) {
    plan.limit = *budget;
    plan.notice = absl::StrCat("time limit ", Duration(*budget), ", from --max-cost ",
                               core::FormatUSD(job.max_cost_usd), " at ", priced,
                               ": lower than ", other, " (", Duration(limit), ")");
  } else {
    plan.notice = absl::StrCat("time limit ", Duration(limit), ", from ", other,
                               ": lower than what --max-cost ",
                               core::FormatUSD(job.max_cost_usd), " buys at ", priced, " (",
                               Duration(*budget), ")");
  }
  return plan;
}

}  // namespace tavrin::jobs
