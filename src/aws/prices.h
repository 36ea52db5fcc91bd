// Prices of EC2 nodes, kept on the workstation so that a job never waits
// on AWS's price services: each region's on-demand Linux prices and EBS
// volume prices (from the Price List query API, all of a region at once,
// refreshed daily) and spot prices per zone and type (DescribeSpotPriceHistory,
// refreshed hourly). A lookup that finds nothing fresh waits a moment for
// the fetch; past that the price is unknown for this lookup, the fetch
// goes on, and a later lookup finds it. A stale price is answered at once
// while it is refreshed.
#ifndef TAVRIN_AWS_PRICES_H_
#define TAVRIN_AWS_PRICES_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "nlohmann/json.hpp"

namespace tavrin::aws {

// What one region's price list says.
struct RegionPrices {
  // On-demand Linux (shared tenancy, no licensed software) in USD per hour,
  // by instance type.
  std::map<std::string, double> on_demand;
  // EBS volumes in USD per GB-month, by volume type ("gp3", "gp2", ...).
  std::map<std::string, double> volumes;
};

class PriceBook {
 public:
  // Where prices come from; each may fail (AWS out of reach, no
  // permission), which leaves the price unknown.
  struct Sources {
    std::function<absl::StatusOr<RegionPrices>(const std::string& region)> region;
    // The current spot price (USD per hour) of `type` in `zone`.
    std::function<absl::StatusOr<double>(const std::string& region, const std::string& zone,
                                         const std::string& type)>
        spot;
  };
  struct Options {
    // The cache file (JSON, owner-only, replaced whole); empty: kept in
    // memory only.
    std::string cache_path;
    // How long a lookup waits for a fetch it started or joined.
    std::chrono::milliseconds wait{3000};
    std::chrono::seconds region_fresh{24 * 3600};
    std::chrono::seconds spot_fresh{3600};
    // The clock (tests move it).
    std::function<int64_t()> now_unix_seconds;
  };

  // Reads the cache file when there is one (a file that cannot be read or
  // parsed is ignored and replaced later).
  PriceBook(Sources sources, Options options);
  // Waits for fetches in flight.
  ~PriceBook();
  PriceBook(const PriceBook&) = delete;
  PriceBook& operator=(const PriceBook&) = delete;

  // Prices as known now or within the wait; nullopt when unknown. `why`,
  // when given, is set to the reason it is unknown.
  std::optional<double> OnDemand(const std::string& region, const std::string& type,
                                 std::string* why = nullptr) ABSL_LOCKS_EXCLUDED(mu_);
  std::optional<double> Volume(const std::string& region, const std::string& volume_type,
                               std::string* why = nullptr) ABSL_LOCKS_EXCLUDED(mu_);
  std::optional<double> Spot(const std::string& region, const std::string& zone,
                             const std::string& type, std::string* why = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Every on-demand price of the region (for choosing types by price);
  // empty when the region's prices are unknown.
  std::map<std::string, double> AllOnDemand(const std::string& region, std::string* why = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    int64_t fetched = 0;  // unix seconds; 0: never
    nlohmann::json value;
    std::string problem;  // the last fetch's error
    int64_t failed = 0;   // when the last fetch failed; 0: it did not
  };
  // A fetch's thread, and whether it has ended (so it can be joined).
  struct Fetch {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The entry `key`, fetched by `fetch` when missing or older than `fresh`;
  // waits up to options_.wait for a fetch that is needed.
  Entry Lookup(const std::string& key, std::chrono::seconds fresh,
               std::function<absl::StatusOr<nlohmann::json>()> fetch) ABSL_LOCKS_EXCLUDED(mu_);
  // RegionPrices of `region` as a cache entry.
  Entry RegionEntry(const std::string& region) ABSL_LOCKS_EXCLUDED(mu_);
  void Save() ABSL_LOCKS_EXCLUDED(mu_);
  int64_t Now() const;

  const Sources sources_;
  const Options options_;
  absl::Mutex mu_;
  std::map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> fetching_ ABSL_GUARDED_BY(mu_);
  std::vector<Fetch> threads_ ABSL_GUARDED_BY(mu_);
  absl::Mutex save_mu_;  // one writer of the cache file at a time
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_PRICES_H_
