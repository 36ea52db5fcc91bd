// An AWS Price List query API client (JSON 1.1: POST / with X-Amz-Target:
// AWSPriceListService.<Action>) on the shared AWS request layer: the
// products of a service that match term filters, each a price list item
// (format aws_v1: product attributes and terms).
#ifndef TAVRIN_AWS_API_PRICING_CLIENT_H_
#define TAVRIN_AWS_API_PRICING_CLIENT_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "nlohmann/json.hpp"
#include "src/aws/api/caller.h"

namespace tavrin::aws {

// A TERM_MATCH filter: the product attribute `field` equals `value`.
struct PriceFilter {
  std::string field;
  std::string value;
};

struct ProductsPage {
  std::vector<nlohmann::json> products;  // price list items
  std::string next_token;                // empty on the last page
};

class PricingClient {
 public:
  // Fails as AWSCaller::Create does.
  static absl::StatusOr<std::unique_ptr<PricingClient>> Create(AWSClientOptions options);

  // One page (at most 100 items) of `service_code`'s products that match
  // every filter. Errors: AWS's, named "Price List GetProducts: CODE: ...";
  // INTERNAL when an item is not JSON.
  absl::StatusOr<ProductsPage> GetProducts(const std::string& service_code,
                                           const std::vector<PriceFilter>& filters,
                                           const std::string& next_token = "");

  // Every matching product, page after page; FAILED_PRECONDITION when more
  // than `max_pages` pages come (a filter that matches far too much).
  absl::StatusOr<std::vector<nlohmann::json>> AllProducts(
      const std::string& service_code, const std::vector<PriceFilter>& filters, int max_pages);

 private:
  explicit PricingClient(std::unique_ptr<AWSCaller> caller);
  std::unique_ptr<AWSCaller> caller_;
};

// The on-demand price in USD of a price list item, per `unit` ("Hrs",
// "GB-Mo"): the price dimension of its OnDemand terms in that unit. Nullopt
// when it has none, or more than one price for that unit.
std::optional<double> OnDemandUSD(const nlohmann::json& item, absl::string_view unit);

// The item's product attribute `name`; "" when it has none.
std::string ProductAttribute(const nlohmann::json& item, const char* name);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_PRICING_CLIENT_H_
