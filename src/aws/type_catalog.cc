/*
 * Turns EC2's two listings, the types a region offers and the description of each type, into
 * offers that a job's needs can be matched against, then prices, picks and words them. The only
 * state is TypeCatalog's cache, one entry per region behind a mutex; the free functions keep none.
 * Offers leave the catalog without prices, so AddPrices has to run on them before ChooseTypes,
 * which refuses when the first fitting offer has no price.
 */
#include "src/aws/type_catalog.h"

#include <set>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/aws/images.h"
#include "src/core/cost.h"

namespace tavrin::aws {
namespace {

// An entry is reused while its age is below this; at exactly 86400 seconds the region is asked
// again.
constexpr int64_t kFreshSeconds = 24 * 3600;

}  // namespace

TypeCatalog::TypeCatalog(std::function<int64_t()> now_unix_seconds)
    : now_(std::move(now_unix_seconds)) {
  // Calling an empty std::function throws, so the default argument is replaced by the wall clock.
  if (!now_) now_ = [] { return absl::ToUnixSeconds(absl::Now()); };
}

core::TypeOffer OfferOf(const InstanceTypeInfo& info) {
  core::TypeOffer offer;
  offer.instance_type = info.instance_type;
  offer.vcpus = info.default_vcpus;
  // Divided as a double, so that 512 MiB becomes 0.5 and not 0.
  offer.memory_gib = static_cast<double>(info.memory_mib) / 1024.0;
  offer.gpu_model = info.gpu_model;
  offer.gpu_count = info.gpu_count;
  absl::StatusOr<std::string> architecture = UbuntuArchitecture(info);
  // A failure is not reported: the architecture stays empty, and Offers drops the type on that
  // mark.
  if (architecture.ok()) offer.architecture = *architecture;
  return offer;
}

absl::StatusOr<std::vector<core::TypeOffer>> TypeCatalog::Offers(EC2Client& ec2) {
  const std::string region = ec2.region();
  // Read before the requests, so an entry's age also counts the time they took.
  const int64_t now = now_();
  {
    absl::MutexLock lock(&mu_);
    auto it = regions_.find(region);
    if (it != regions_.end() && now - it->second.fetched < kFreshSeconds) {
      return it->second.offers;
    }
  }
  // Asked outside the lock: two jobs that miss at once both ask (read-only).
  absl::StatusOr<std::vector<InstanceTypeOffering>> offered =
      ec2.DescribeInstanceTypeOfferings("region", {});
  if (!offered.ok()) return offered.status();
  std::set<std::string> names;
  for (const InstanceTypeOffering& o : *offered) names.insert(o.instance_type);
  absl::StatusOr<std::vector<InstanceTypeInfo>> described = ec2.DescribeInstanceTypes({});
  // Both error returns come before the cache is written, so a failure is not remembered and the
  // next call asks again.
  if (!described.ok()) return described.status();
  std::vector<core::TypeOffer> offers;
  for (const InstanceTypeInfo& info : *described) {
    if (!names.contains(info.instance_type)) continue;
    core::TypeOffer offer = OfferOf(info);
    if (offer.architecture.empty()) continue;  // no Ubuntu image boots it
    offers.push_back(std::move(offer));
  }
  absl::MutexLock lock(&mu_);
  // Stores a copy, so callers can price and reorder their own vector without changing the cached
  // one.
  regions_[region] = Entry{now, offers};
  return offers;
}

void AddPrices(std::vector<core::TypeOffer>& offers, PriceBook& prices,
               const std::string& region, std::string* note) {
  std::string why;
  const std::map<std::string, double> all = prices.AllOnDemand(region, &why);
  // Set only when the region has no prices at all; a single type missing from the list just keeps
  // hourly_usd unset.
  if (all.empty() && note != nullptr) *note = why;
  for (core::TypeOffer& offer : offers) {
    auto it = all.find(offer.instance_type);
    if (it != all.end()) offer.hourly_usd = it->second;
  }
}

absl::StatusOr<std::vector<core::TypeOffer>> ChooseTypes(std::vector<core::TypeOffer> offers,
                                                         const core::MachineNeeds& needs,
                                                         int most,
                                                         const std::string& price_note) {
  std::vector<core::TypeOffer> fitting = core::CheapestFitting(std::move(offers), needs);
  if (fitting.empty()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "no instance type offered in the region has ", needs.Describe(),
        "; ask for less, or see what there is with `tavrin types`"));
  }
  // Testing only the front, like the break at the first unpriced offer below, relies on
  // CheapestFitting putting priced offers first.
  if (!fitting.front().hourly_usd.has_value()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the cheapest type with ", needs.Describe(), " cannot be told: prices are unknown (",
        price_note.empty() ? "the price list has none of the types that fit" : price_note,
        "); name one with --instance-type (`tavrin types` lists those that fit)"));
  }
  std::vector<core::TypeOffer> chosen;
  for (core::TypeOffer& offer : fitting) {
    if (static_cast<int>(chosen.size()) >= most) break;
    if (!offer.hourly_usd.has_value()) break;
    // Skips rather than stops: with `most` 3 and fitting offers x86_64, arm64, x86_64, x86_64, the
    // first, third and fourth are chosen.
    if (!chosen.empty() && offer.architecture != chosen.front().architecture) continue;
    chosen.push_back(std::move(offer));
  }
  return chosen;
}

std::string DescribeOffer(const core::TypeOffer& offer) {
  // Borrows MachineNeeds so that an offer is worded the same way as the needs in ChooseTypes'
  // errors.
  core::MachineNeeds has;
  has.cpus = offer.vcpus;
  has.memory_gib = offer.memory_gib;
  has.gpu_model = offer.gpu_model;
  has.gpu_count = offer.gpu_count;
  return absl::StrCat(offer.instance_type, " (", has.Describe(), ", ", offer.architecture, ")",
                      offer.hourly_usd.has_value()
                          ? absl::StrCat(" at ", core::FormatUSD(*offer.hourly_usd), "/hour")
                          : ", price unknown");
}

}  // namespace tavrin::aws
