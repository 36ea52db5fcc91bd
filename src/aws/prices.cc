// The price cache. Entries are keyed "region/R" and "spot/R/ZONE/TYPE";
// each fetch runs on a thread of its own so that a slow price service only
// ever costs a lookup its short wait.
#include "src/aws/prices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/util/log.h"

namespace tavrin::aws {
namespace {

// After a failed fetch, the next try waits this long (the lookup answers
// "unknown" at once meanwhile).
constexpr int64_t kRetryAfterFailureSeconds = 300;

// Gives {"on_demand": {"t3.micro": 0.0104}, "volumes": {"gp3": 0.08}}. Find and AllOnDemand look
// sections up by these two names, and Save writes them to the cache file, so renaming one hides
// the prices in existing files until they are fetched again.
nlohmann::json ToJSON(const RegionPrices& prices) {
  return {{"on_demand", prices.on_demand}, {"volumes", prices.volumes}};
}

// Checks each step instead of letting the JSON library throw, because the value may be null
// (nothing fetched yet) or come from a cache file of another shape.
std::optional<double> Number(const nlohmann::json& object, const std::string& name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

PriceBook::PriceBook(Sources sources, Options options)
    : sources_(std::move(sources)), options_(std::move(options)) {
  if (options_.cache_path.empty()) return;
  std::ifstream in(options_.cache_path);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, text that does not parse gives a discarded value. That is not an object,
  // so the next check drops it and the book starts empty.
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  absl::MutexLock lock(&mu_);
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object() || !entry.contains("value") || !entry["fetched"].is_number_integer()) {
      continue;
    }
    // The saved fetch time is kept, so a restart does not make an old price fresh. `failed` starts
    // at 0: the pause after a failure does not outlive the process.
    entries_[key] = Entry{entry["fetched"].get<int64_t>(), entry["value"], ""};
  }
}

PriceBook::~PriceBook() {
  // The threads are moved out under the lock but joined without it, since a running fetch needs
  // mu_ to store its result and would otherwise never end.
  std::vector<Fetch> threads;
  {
    absl::MutexLock lock(&mu_);
    threads.swap(threads_);
  }
  for (Fetch& f : threads) f.thread.join();
}

int64_t PriceBook::Now() const {
  return options_.now_unix_seconds ? options_.now_unix_seconds() : absl::ToUnixSeconds(absl::Now());
}

void PriceBook::Save() {
  if (options_.cache_path.empty()) return;
  // The document is built under mu_ and written after mu_ is released, so lookups are not held up
  // by the disk.
  nlohmann::json doc = nlohmann::json::object();
  {
    absl::MutexLock lock(&mu_);
    for (const auto& [key, entry] : entries_) {
      // Lookup creates an entry before its first fetch succeeds; such placeholders hold no price
      // and are left out. An entry whose renewal failed keeps its earlier time and value, and is
      // still written.
      if (entry.fetched == 0) continue;
      doc[key] = {{"fetched", entry.fetched}, {"value", entry.value}};
    }
  }
  absl::MutexLock lock(&save_mu_);
  // The temporary file sits beside the cache file, so the rename stays within one file system and
  // readers see either the old file or the new one.
  const std::string tmp = options_.cache_path + ".tmp";
  const std::string text = doc.dump();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // Only a whole file replaces the old one.
  if (!written || std::rename(tmp.c_str(), options_.cache_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
  }
}

PriceBook::Entry PriceBook::Lookup(const std::string& key, std::chrono::seconds fresh,
                                   std::function<absl::StatusOr<nlohmann::json>()> fetch) {
  const int64_t now = Now();
  absl::MutexLock lock(&mu_);
  // References into a std::map survive other insertions, so `entry` stays valid while the wait
  // below gives up mu_ and other lookups add keys.
  Entry& entry = entries_[key];
  // The limit itself counts as stale: with 86400 seconds, an entry fetched at 1700000000 is
  // renewed from 1700086400 on.
  const bool stale = entry.fetched == 0 || now - entry.fetched >= fresh.count();
  const bool resting = entry.failed != 0 && now - entry.failed < kRetryAfterFailureSeconds;
  // One fetch per key at a time. A second lookup of the same key starts nothing and, if there is
  // no price yet, joins the wait below.
  if (stale && !resting && !fetching_.contains(key)) {
    fetching_.insert(key);
    // Fetches that ended are joined here, so that threads do not pile up.
    std::erase_if(threads_, [](Fetch& f) {
      if (!f.done->load()) return false;
      f.thread.join();
      return true;
    });
    // The flag is shared between the thread and its Fetch record, so it keeps one address when the
    // vector moves its records.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Fetch{std::thread([this, key, fetch = std::move(fetch), done] {
                               // Runs without mu_, so a slow source does not block lookups of
                               // other keys.
                               absl::StatusOr<nlohmann::json> got = fetch();
                               {
                                 absl::MutexLock lock(&mu_);
                                 Entry& e = entries_[key];
                                 if (got.ok()) {
                                   // Replaces the whole entry, which also clears the problem and
                                   // failure time of an earlier try.
                                   e = Entry{Now(), *std::move(got), "", 0};
                                 } else {
                                   // Only the problem and failure time change here. A value
                                   // fetched earlier stays and goes on being answered.
                                   e.problem = std::string(got.status().message());
                                   e.failed = Now();
                                 }
                                 // Erased under the same lock that stored the result, and after
                                 // failures too, so a woken waiter finds either the price or the
                                 // problem.
                                 fetching_.erase(key);
                               }
                               if (got.ok()) {
                                 Save();
                               } else {
                                 LogLine(absl::StrCat("prices: ", got.status().message()));
                               }
                               // Must stay the last step. Lookup joins finished threads while
                               // holding mu_, and Save takes mu_, so setting the flag before Save
                               // could deadlock.
                               done->store(true);
                             }),
                             done});
  }
  // A stale price is better than none: it is answered while it is renewed.
  if (entry.fetched == 0 && fetching_.contains(key)) {
    auto fetched = [this, &key] {
      mu_.AssertReaderHeld();
      return !fetching_.contains(key);
    };
    // Gives up mu_ while waiting, which lets the fetch store its result. It returns early once the
    // key leaves fetching_, else after options_.wait.
    mu_.AwaitWithTimeout(absl::Condition(&fetched), absl::FromChrono(options_.wait));
  }
  return entries_[key];
}

PriceBook::Entry PriceBook::RegionEntry(const std::string& region) {
  return Lookup(absl::StrCat("region/", region), options_.region_fresh,
                [this, region]() -> absl::StatusOr<nlohmann::json> {
                  absl::StatusOr<RegionPrices> prices = sources_.region(region);
                  if (!prices.ok()) return prices.status();
                  return ToJSON(*prices);
                });
}

namespace {

// The price `name` of `section` in the entry, or why it is unknown.
std::optional<double> Find(const nlohmann::json& value, const char* section,
                           const std::string& name, const std::string& problem,
                           std::string* why, absl::string_view what) {
  // An entry without the section is treated like one without the name.
  std::optional<double> found =
      value.is_object() && value.contains(section) ? Number(value[section], name) : std::nullopt;
  // The last fetch's error comes first, even when an older price list is held; then a null value,
  // meaning nothing was fetched; then a list that lacks the name.
  if (!found.has_value() && why != nullptr) {
    *why = !problem.empty() ? problem
           : value.is_null() ? "the price list has not come yet"
                             : absl::StrCat("the price list has no price for ", what);
  }
  return found;
}

}  // namespace

std::optional<double> PriceBook::OnDemand(const std::string& region, const std::string& type,
                                          std::string* why) {
  const Entry entry = RegionEntry(region);
  return Find(entry.value, "on_demand", type, entry.problem, why,
              absl::StrCat(type, " in ", region));
}

std::optional<double> PriceBook::Volume(const std::string& region,
                                        const std::string& volume_type, std::string* why) {
  const Entry entry = RegionEntry(region);
  return Find(entry.value, "volumes", volume_type, entry.problem, why,
              absl::StrCat(volume_type, " volumes in ", region));
}

std::map<std::string, double> PriceBook::AllOnDemand(const std::string& region,
                                                     std::string* why) {
  const Entry entry = RegionEntry(region);
  std::map<std::string, double> all;
  // Entries that are not numbers are skipped, so one odd value in the cache file does not cost the
  // rest of the region.
  if (entry.value.is_object() && entry.value.contains("on_demand")) {
    for (const auto& [type, price] : entry.value["on_demand"].items()) {
      if (price.is_number()) all[type] = price.get<double>();
    }
  }
  if (all.empty() && why != nullptr) {
    *why = entry.problem.empty() ? "the price list has not come yet" : entry.problem;
  }
  return all;
}

std::optional<double> PriceBook::Spot(const std::string& region, const std::string& zone,
                                      const std::string& type, std::string* why) {
  // A key looks like "spot/us-west-2/us-west-2a/t3.micro", so each zone and type ages and fails on
  // its own. The lambda copies its arguments because the fetch may outlive this call.
  const Entry entry = Lookup(absl::StrCat("spot/", region, "/", zone, "/", type),
                             options_.spot_fresh,
                             [this, region, zone, type]() -> absl::StatusOr<nlohmann::json> {
                               absl::StatusOr<double> price = sources_.spot(region, zone, type);
                               if (!price.ok()) return price.status();
                               return nlohmann::json{{"price", *price}};
                             });
  std::optional<double> price = Number(entry.value, "price");
  if (!price.has_value() && why != nullptr) {
    *why = entry.problem.empty() ? "the spot price has not come yet" : entry.problem;
  }
  return price;
}

}  // namespace tavrin::aws
