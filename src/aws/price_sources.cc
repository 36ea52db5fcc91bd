// Price sources. The price list is asked for everything of a region at
// once (a few pages a day) rather than type by type, so that choosing the
// cheapest type that fits a job needs no further calls.
#include "src/aws/price_sources.h"

#include <algorithm>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/endpoints.h"
#include "src/aws/api/pricing_client.h"

namespace tavrin::aws {
namespace {

// Far more than a region's Linux products (about ten pages of 100).
constexpr int kMaxPriceListPages = 60;

// Makes a price list client from the node settings. Both endpoints are resolved and compared
// before credentials are fetched, so a mismatch is reported without needing any.
absl::StatusOr<std::unique_ptr<PricingClient>> NewPricingClient(const AWSNodeSettings& settings) {
  absl::StatusOr<ServiceEndpoint> ec2 =
      ResolveEndpoint(kEC2Endpoint, settings.region, settings.resolve);
  if (!ec2.ok()) return ec2.status();
  absl::StatusOr<ServiceEndpoint> pricing =
      ResolveEndpoint(kPricingEndpoint, settings.region, settings.resolve);
  if (!pricing.ok()) return pricing.status();
  // EC2 with an endpoint of its own and a price list without one would pair one service's machines
  // with another's prices, so this is refused. The opposite case, only the price list configured,
  // passes.
  if (ec2->configured && !pricing->configured) {
    return absl::FailedPreconditionError(absl::StrCat(
        "prices are not looked up: EC2 is reached at ", ec2->url,
        ", not AWS's own endpoint; set AWS_ENDPOINT_URL_PRICING to the price list "
        "that goes with it"));
  }
  std::shared_ptr<CredentialSource> source = CredentialSourceFor(settings);
  // Fetched once here so that missing credentials fail before a client exists; the source itself
  // goes to the client too.
  absl::StatusOr<Credentials> credentials = source->Get();
  if (!credentials.ok()) return credentials.status();
  AWSClientOptions options;
  // The price list API is served from a few regions only, so the signing region comes from its
  // endpoint and may differ from the region being priced.
  options.region = pricing->signing_region;
  options.endpoint = pricing->url;
  options.credentials = *std::move(credentials);
  options.credential_source = std::move(source);
  options.retry = settings.retry;
  return PricingClient::Create(std::move(options));
}

// Makes two queries, compute then storage, and fails if either does. The region priced is the
// `region` filter, while the client's endpoint follows settings.region.
absl::StatusOr<RegionPrices> FetchRegionPrices(const AWSNodeSettings& settings,
                                               const std::string& region) {
  absl::StatusOr<std::unique_ptr<PricingClient>> client = NewPricingClient(settings);
  if (!client.ok()) return client.status();
  // The filters narrow the list to shared-tenancy Linux without preinstalled software, at the rate
  // for running instances rather than for capacity reservations.
  absl::StatusOr<std::vector<nlohmann::json>> compute = (*client)->AllProducts(
      "AmazonEC2",
      {{"regionCode", region},
       {"productFamily", "Compute Instance"},
       {"operatingSystem", "Linux"},
       {"tenancy", "Shared"},
       {"preInstalledSw", "NA"},
       {"capacitystatus", "Used"}},
      kMaxPriceListPages);
  if (!compute.ok()) return compute.status();
  absl::StatusOr<std::vector<nlohmann::json>> storage = (*client)->AllProducts(
      "AmazonEC2", {{"regionCode", region}, {"productFamily", "Storage"}}, kMaxPriceListPages);
  if (!storage.ok()) return storage.status();
  RegionPrices prices = RegionPricesFromProducts(*compute, *storage);
  // Only missing instance prices are an error; an empty volume table is returned as it is.
  if (prices.on_demand.empty()) {
    return absl::NotFoundError(absl::StrCat("the price list has no EC2 prices for ", region));
  }
  return prices;
}

absl::StatusOr<double> FetchSpotPrice(const AWSNodeSettings& settings, const std::string& region,
                                      const std::string& zone, const std::string& type) {
  // Spot prices are asked of the region's own EC2 endpoint, so a copy of the settings is pointed
  // at `region`.
  AWSNodeSettings in_region = settings;
  in_region.region = region;
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(in_region);
  if (!ec2.ok()) return ec2.status();
  absl::StatusOr<std::vector<SpotPrice>> rows = (*ec2)->DescribeSpotPriceHistory({type}, zone);
  if (!rows.ok()) return rows.status();
  // The first row that matches both type and zone and has a readable number wins, so the order EC2
  // lists them in matters. A row whose price does not parse is passed over.
  for (const SpotPrice& row : *rows) {
    double usd = 0;
    if (row.instance_type == type && row.availability_zone == zone &&
        absl::SimpleAtod(row.spot_price, &usd)) {
      return usd;
    }
  }
  return absl::NotFoundError(
      absl::StrCat("EC2 lists no spot price of ", type, " in ", zone));
}

}  // namespace

// Reduces price list products to one hourly price per instance type and one monthly price per GB
// for each volume type. Where several products share a key the highest price is kept: 0.10 and
// 0.12 give 0.12, whatever their order.
RegionPrices RegionPricesFromProducts(const std::vector<nlohmann::json>& compute,
                                      const std::vector<nlohmann::json>& storage) {
  RegionPrices prices;
  for (const nlohmann::json& item : compute) {
    const std::string type = ProductAttribute(item, "instanceType");
    const std::string operation = ProductAttribute(item, "operation");
    std::optional<double> usd = OnDemandUSD(item, "Hrs");
    // A product that names no operation is accepted; one that names another than plain
    // RunInstances is not.
    if (type.empty() || !usd.has_value() || (!operation.empty() && operation != "RunInstances")) {
      continue;
    }
    // The lookup inserts a zero entry for a new type, so it must come after the checks above;
    // otherwise skipped products would appear as free and on_demand would not be empty when
    // nothing was priced.
    double& kept = prices.on_demand[type];
    kept = std::max(kept, *usd);
  }
  for (const nlohmann::json& item : storage) {
    const std::string volume = ProductAttribute(item, "volumeApiName");
    std::optional<double> usd = OnDemandUSD(item, "GB-Mo");
    if (volume.empty() || !usd.has_value()) continue;
    double& kept = prices.volumes[volume];
    kept = std::max(kept, *usd);
  }
  return prices;
}

// Works out the root disk a node will have, from the image's mapping for its root device and the
// size asked for. With an 8 GiB image, a request of 100 gives 100 and a request of 0 keeps 8; the
// volume type is the image's in both cases.
RootVolume RootVolumeOf(const Image& image, int disk_size_gib) {
  RootVolume root;
  for (const BlockDeviceMapping& mapping : image.block_device_mappings) {
    if (mapping.device_name != image.root_device_name || !mapping.ebs.has_value()) continue;
    root.gib = mapping.ebs->volume_size_gib.value_or(0);
    root.type = mapping.ebs->volume_type;
  }
  if (disk_size_gib > 0) root.gib = disk_size_gib;
  // Covers an image whose root mapping is absent or names no type, so that there is always a type
  // to look up a price by.
  if (root.type.empty()) root.type = "gp2";
  return root;
}

// Calls nothing itself. Each function holds its own copy of the settings, so it can outlive the
// caller's, and builds a new client, with credentials asked for again, on every call.
PriceBook::Sources AWSPriceSources(const AWSNodeSettings& settings) {
  PriceBook::Sources sources;
  sources.region = [settings](const std::string& region) {
    return FetchRegionPrices(settings, region);
  };
  sources.spot = [settings](const std::string& region, const std::string& zone,
                            const std::string& type) {
    return FetchSpotPrice(settings, region, zone, type);
  };
  return sources;
}

}  // namespace tavrin::aws
