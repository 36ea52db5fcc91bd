// Where the daemon's PriceBook gets EC2 prices: a region's on-demand Linux
// and EBS prices from the Price List query API, spot prices from
// DescribeSpotPriceHistory, both with the daemon's credentials.
#ifndef TAVRIN_AWS_PRICE_SOURCES_H_
#define TAVRIN_AWS_PRICE_SOURCES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "src/aws/aws_provider.h"
#include "src/aws/prices.h"

namespace tavrin::aws {

// A node's root volume: its size and EBS type.
struct RootVolume {
  int64_t gib = 0;
  std::string type;
};

// The root volume a node of `image` gets: `disk_size_gib` when above 0,
// else the size of the image's root device mapping; its type is the
// mapping's, else gp2 (what EC2 gives a mapping that names none). gib is 0
// when neither says a size.
RootVolume RootVolumeOf(const Image& image, int disk_size_gib);

// The sources for `settings`' account and endpoints. When EC2's endpoint is
// a configured one (a stand-in, say) and the Price List's is not, region
// prices are not asked for: AWS's own price service would be asked about
// instances that are not AWS's (FAILED_PRECONDITION, saying to set
// AWS_ENDPOINT_URL_PRICING).
PriceBook::Sources AWSPriceSources(const AWSNodeSettings& settings);

// A region's prices from its price list items (as GetProducts gives them):
// compute instances' hourly prices by instance type (of the RunInstances
// operation; the highest when several match) and storage's GB-month prices
// by volume API name.
RegionPrices RegionPricesFromProducts(const std::vector<nlohmann::json>& compute,
                                      const std::vector<nlohmann::json>& storage);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_PRICE_SOURCES_H_
