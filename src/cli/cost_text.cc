/*
 * Words costs for single jobs, job lists and instance types, keeping apart a known cost, a cost
 * that could not be had and no cost to expect. CostCell and CostTotal share Ended and Priced, so a
 * job shown as "?" is also one the total counts as unknown. Amounts go through core::FormatUSD.
 */
#include "src/cli/cost_text.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/core/cost.h"

namespace tavrin::cli {
namespace {

// Any state other than these two counts as ended, including one this code does not know.
bool Ended(const service::JobInfo& job) {
  return job.state() != "queued" && job.state() != "running";
}

// A job whose node has a price to know: it launched one on a back end
// with prices (the local back end's "node" is this machine).
bool Priced(const service::JobInfo& job) {
  return !job.instanceid().empty() && job.backend() != "local";
}

}  // namespace

std::string CostCell(const service::JobInfo& job) {
  // A known cost is shown whatever the state; the tests below only choose between "-" and "?".
  if (job.costknown()) return core::FormatUSD(job.costusd());
  if (!Ended(job) || !Priced(job)) return "-";
  return "?";
}

std::string CostTotal(const google::protobuf::RepeatedPtrField<service::JobInfo>& jobs) {
  double total = 0;
  int known = 0;
  int unknown = 0;
  for (const service::JobInfo& job : jobs) {
    if (job.costknown()) {
      total += job.costusd();
      ++known;
    } else if (Ended(job) && Priced(job)) {
      ++unknown;
    }
  }
  // Jobs that are still running or had no priced node raise neither count, so a list of only those
  // gives no total line.
  if (known == 0 && unknown == 0) return "";
  if (known == 0) return absl::StrCat("total cost unknown: ", unknown, " job(s) of unknown price");
  std::string text = absl::StrCat("total cost ", core::FormatUSD(total));
  if (unknown > 0) absl::StrAppend(&text, ", and ", unknown, " job(s) of unknown price");
  return text;
}

std::string RunCostText(const service::JobFinished& finished) {
  if (finished.costknown()) return absl::StrCat(", cost ", core::FormatUSD(finished.costusd()));
  // The job has finished, so a node id alone decides whether a cost was to be expected.
  return finished.instanceid().empty() ? "" : ", cost unknown";
}

std::string TypesTable(const service::ListInstanceTypesReply& reply) {
  // The memory heading is 10 wide to match the rows, where a six-character number is followed by "
  // GiB".
  std::string text = absl::StrFormat("%-16s %5s %10s %-12s %-8s %s\n", "TYPE", "VCPUS",
                                     "MEMORY", "GPUS", "ARCH", "PRICE/HOUR");
  // Rows keep the reply's order; nothing is sorted here, so "cheapest first" below relies on the
  // reply.
  for (const service::InstanceTypeInfo& t : reply.types()) {
    const std::string gpus =
        t.gpucount() > 0 ? absl::StrCat(t.gpucount(), " x ", t.gpumodel()) : "-";
    absl::StrAppend(&text, absl::StrFormat("%-16s %5d %6g GiB %-12s %-8s %s\n",
                                           t.instancetype(), t.vcpus(), t.memorygib(), gpus,
                                           t.architecture(),
                                           t.priceknown() ? core::FormatUSD(t.hourlyusd())
                                                          : "unknown"));
  }
  if (reply.types().empty()) absl::StrAppend(&text, "no instance type fits\n");
  absl::StrAppend(&text, reply.types_size(), " type(s) in ", reply.region(),
                  ", on-demand Linux prices, cheapest first",
                  reply.pricenote().empty() ? "" : absl::StrCat("; prices unknown: ",
                                                                reply.pricenote()),
                  "\n");
  return text;
}

}  // namespace tavrin::cli
