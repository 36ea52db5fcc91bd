// The instance types of a region as a job's needs see them (vCPUs, memory,
// GPUs, architecture) with their on-demand prices, and the choice of the
// cheapest ones that fit.
#ifndef TAVRIN_AWS_TYPE_CATALOG_H_
#define TAVRIN_AWS_TYPE_CATALOG_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/ec2_client.h"
#include "src/aws/prices.h"
#include "src/core/needs.h"

namespace tavrin::aws {

// The types EC2 offers in a region, remembered for a day per region (they
// change a few times a year). Safe to share between jobs.
class TypeCatalog {
 public:
  explicit TypeCatalog(std::function<int64_t()> now_unix_seconds = {});

  // The types offered in ec2's region (DescribeInstanceTypeOfferings) that
  // boot an x86_64 or arm64 Ubuntu image, as DescribeInstanceTypes
  // describes them, without prices. EC2's errors as they come.
  absl::StatusOr<std::vector<core::TypeOffer>> Offers(EC2Client& ec2) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    int64_t fetched = 0;
    std::vector<core::TypeOffer> offers;
  };
  std::function<int64_t()> now_;
  absl::Mutex mu_;
  std::map<std::string, Entry> regions_ ABSL_GUARDED_BY(mu_);
};

// The offer EC2's description of a type makes (no price).
core::TypeOffer OfferOf(const InstanceTypeInfo& info);

// Fills each offer's on-demand price in `region` from `prices`; `note`
// gets why prices are missing, when the region's are unknown.
void AddPrices(std::vector<core::TypeOffer>& offers, PriceBook& prices,
               const std::string& region, std::string* note);

// The types for a job that needs `needs`: the cheapest that fits and up to
// `most` - 1 next cheapest as its fallbacks, of one architecture (the
// first's: an image boots one). FAILED_PRECONDITION when none fits (naming
// the needs), or when none that fits has a price (`price_note` says why).
absl::StatusOr<std::vector<core::TypeOffer>> ChooseTypes(std::vector<core::TypeOffer> offers,
                                                         const core::MachineNeeds& needs,
                                                         int most,
                                                         const std::string& price_note);

// "g4dn.xlarge (4 vCPUs, 16 GiB, 1 x T4, x86_64) at $0.5260/hour".
std::string DescribeOffer(const core::TypeOffer& offer);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_TYPE_CATALOG_H_
