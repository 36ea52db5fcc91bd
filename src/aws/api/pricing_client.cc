/*
 * Looks up AWS prices: it asks the Price List service for products that match filters, turns each
 * answer page into parsed JSON items, and reads single facts out of such an item. Create has to
 * succeed first, because the constructor is private and takes over a working AWSCaller.
 * AllProducts drives GetProducts, handing the token of one page to the next request until a page
 * comes without one. The two free functions at the end need no client; they take one item and
 * report a missing or oddly shaped part as nullopt or an empty string instead of failing.
 */
#include "src/aws/api/pricing_client.h"

#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "src/aws/api/json_protocol.h"

namespace tavrin::aws {
namespace {

constexpr char kTargetPrefix[] = "AWSPriceListService.";
constexpr char kContentType[] = "application/x-amz-json-1.1";

}  // namespace

PricingClient::PricingClient(std::unique_ptr<AWSCaller> caller) : caller_(std::move(caller)) {}

absl::StatusOr<std::unique_ptr<PricingClient>> PricingClient::Create(AWSClientOptions options) {
  absl::StatusOr<std::unique_ptr<AWSCaller>> caller =
      AWSCaller::Create(std::move(options), AWSService{.signing_name = "pricing",
                                                       .display = "Price List",
                                                       .label_prefix = "Price List ",
                                                       .parse_error = ParseJSONError});
  if (!caller.ok()) return caller.status();
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<PricingClient>(new PricingClient(*std::move(caller)));
}

absl::StatusOr<ProductsPage> PricingClient::GetProducts(const std::string& service_code,
                                                        const std::vector<PriceFilter>& filters,
                                                        const std::string& next_token) {
  const std::string label = caller_->Label("GetProducts");
  nlohmann::json body = {{"ServiceCode", service_code},
                         {"FormatVersion", "aws_v1"},
                         {"MaxResults", 100}};
  nlohmann::json terms = nlohmann::json::array();
  for (const PriceFilter& f : filters) {
    terms.push_back({{"Type", "TERM_MATCH"}, {"Field", f.field}, {"Value", f.value}});
  }
  if (!terms.empty()) body["Filters"] = std::move(terms);
  if (!next_token.empty()) body["NextToken"] = next_token;

  AWSRequest call;
  call.action = "GetProducts";
  call.headers = {{"Content-Type", kContentType},
                  {"X-Amz-Target", absl::StrCat(kTargetPrefix, "GetProducts")}};
  call.body = body.dump();
  absl::StatusOr<HTTPResponse> answer = caller_->Call(call);
  if (!answer.ok()) return answer.status();
  absl::StatusOr<nlohmann::json> doc = ParseJSONBody(label, answer->body);
  if (!doc.ok()) return doc.status();
  ProductsPage page;
  page.next_token = JSONString(*doc, "NextToken");
  auto list = doc->find("PriceList");
  if (list != doc->end() && list->is_array()) {
    for (const nlohmann::json& entry : *list) {
      // Each item comes as a JSON document in a string.
      nlohmann::json item = entry.is_string()
                                ? nlohmann::json::parse(entry.get<std::string>(), nullptr,
                                                        /*allow_exceptions=*/false)
                                : entry;
      // With exceptions off, broken text parses to a discarded value, which is not an object
      // either. So this one check catches bad JSON as well as good JSON of the wrong kind, such as
      // a number. One bad item fails the whole page.
      if (!item.is_object()) {
        return absl::InternalError(absl::StrCat(label, ": a price list item is not JSON"));
      }
      page.products.push_back(std::move(item));
    }
  }
  return page;
}

absl::StatusOr<std::vector<nlohmann::json>> PricingClient::AllProducts(
    const std::string& service_code, const std::vector<PriceFilter>& filters, int max_pages) {
  std::vector<nlohmann::json> all;
  std::string token;
  // With max_pages 2, a second page that still carries a token ends the loop and gives the error
  // below. The items gathered so far are dropped, so a caller cannot take a cut-off list for a
  // full one.
  for (int page = 0; page < max_pages; ++page) {
    absl::StatusOr<ProductsPage> got = GetProducts(service_code, filters, token);
    if (!got.ok()) return got.status();
    for (nlohmann::json& item : got->products) all.push_back(std::move(item));
    if (got->next_token.empty()) return all;
    token = got->next_token;
  }
  return absl::FailedPreconditionError(
      absl::StrCat(caller_->Label("GetProducts"), ": more than ", max_pages,
                   " pages of products match"));
}

std::optional<double> OnDemandUSD(const nlohmann::json& item, absl::string_view unit) {
  std::optional<double> found;
  const nlohmann::json* terms = nullptr;
  if (auto t = item.find("terms"); t != item.end() && t->is_object()) {
    if (auto od = t->find("OnDemand"); od != t->end() && od->is_object()) terms = &*od;
  }
  if (terms == nullptr) return std::nullopt;
  // Offers and rates are keyed by codes that are not known beforehand, so both levels are walked
  // in full and pieces of the wrong shape are skipped.
  for (const auto& [offer, term] : terms->items()) {
    if (!term.is_object()) continue;
    auto dimensions = term.find("priceDimensions");
    if (dimensions == term.end() || !dimensions->is_object()) continue;
    for (const auto& [rate, dimension] : dimensions->items()) {
      if (JSONString(dimension, "unit") != unit) continue;
      double usd = 0;
      auto price = dimension.find("pricePerUnit");
      if (price == dimension.end() || !absl::SimpleAtod(JSONString(*price, "USD"), &usd)) {
        continue;
      }
      // The same price may appear twice: "0.10" and "0.10" give 0.1, while "0.10" and "0.20" give
      // nullopt, since nothing here says which one applies. Exact comparison works because equal
      // texts parse to equal doubles. A price of 0 counts as found.
      if (found.has_value() && *found != usd) return std::nullopt;
      found = usd;
    }
  }
  return found;
}

std::string ProductAttribute(const nlohmann::json& item, const char* name) {
  auto product = item.find("product");
  if (product == item.end() || !product->is_object()) return "";
  auto attributes = product->find("attributes");
  if (attributes == product->end()) return "";
  return JSONString(*attributes, name);
}

}  // namespace tavrin::aws
