// Tests of node prices: the price book's cache (daily, on disk, unknown
// when the source fails), the prices read from the EC2 stand-in's price
// list and spot history, and the choice of instance types by need.
#include "src/aws/prices.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/aws/aws_provider.h"
#include "src/aws/price_sources.h"
#include "src/aws/type_catalog.h"
#include "src/testing/harness.h"

namespace tavrin::aws {
namespace {

namespace tt = ::tavrin::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ------------------------------------------------------- the price book

// Sources that count their calls and answer what the test set.
struct CountedSources {
  std::atomic<int> region_calls{0};
  std::atomic<int> spot_calls{0};
  absl::StatusOr<RegionPrices> region = RegionPrices{{{"t3.micro", 0.0104}}, {{"gp3", 0.08}}};

  PriceBook::Sources Make() {
    PriceBook::Sources sources;
    sources.region = [this](const std::string&) -> absl::StatusOr<RegionPrices> {
      ++region_calls;
      return region;
    };
    sources.spot = [this](const std::string&, const std::string&,
                          const std::string&) -> absl::StatusOr<double> {
      ++spot_calls;
      return 0.0035;
    };
    return sources;
  }
};

TEST(PriceBookTest, PricesAreKeptOnDiskAndRefreshedDaily) {
  absl::StatusOr<tt::ScopedTempDir> dir = tt::ScopedTempDir::Create("tavrin-prices-");
  ASSERT_TRUE(dir.ok());
  std::atomic<int64_t> now{1'700'000'000};
  PriceBook::Options options;
  options.cache_path = dir->File("prices.json");
  options.now_unix_seconds = [&now] { return now.load(); };
  CountedSources sources;
  {
    PriceBook book(sources.Make(), options);
    EXPECT_EQ(book.OnDemand("us-west-2", "t3.micro"), 0.0104);
    EXPECT_EQ(book.Volume("us-west-2", "gp3"), 0.08);
    EXPECT_EQ(book.Spot("us-west-2", "us-west-2a", "t3.micro"), 0.0035);
    std::string why;
    EXPECT_EQ(book.OnDemand("us-west-2", "m5.large", &why), std::nullopt);
    EXPECT_THAT(why, HasSubstr("no price for m5.large in us-west-2"));
    EXPECT_EQ(sources.region_calls, 1);  // a region is asked for once
  }
  struct stat st{};
  ASSERT_EQ(::stat(options.cache_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A restarted daemon answers from the file without asking, until a day
  // has passed; then the stale price is answered while it is renewed.
  sources.region = RegionPrices{{{"t3.micro", 0.0110}}, {}};
  {
    PriceBook book(sources.Make(), options);
    EXPECT_EQ(book.OnDemand("us-west-2", "t3.micro"), 0.0104);
    EXPECT_EQ(sources.region_calls, 1);
    now += 24 * 3600;
    EXPECT_EQ(book.OnDemand("us-west-2", "t3.micro"), 0.0104);
  }  // waits for the renewal
  EXPECT_EQ(sources.region_calls, 2);
  PriceBook renewed(sources.Make(), options);
  EXPECT_EQ(renewed.OnDemand("us-west-2", "t3.micro"), 0.0110);
}

TEST(PriceBookTest, AFailedSourceLeavesThePriceUnknownAndIsNotAskedAgainAtOnce) {
  CountedSources sources;
  sources.region = absl::UnavailableError("the price list cannot be reached");
  PriceBook book(sources.Make(), {});
  std::string why;
  EXPECT_EQ(book.OnDemand("us-west-2", "t3.micro", &why), std::nullopt);
  EXPECT_THAT(why, HasSubstr("cannot be reached"));
  EXPECT_EQ(book.AllOnDemand("us-west-2").size(), 0u);
  EXPECT_EQ(sources.region_calls, 1);

  // A slow source costs a lookup its wait, no more; the answer comes later.
  CountedSources slow;
  PriceBook::Sources slow_sources = slow.Make();
  slow_sources.region = [](const std::string&) -> absl::StatusOr<RegionPrices> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return RegionPrices{{{"t3.micro", 0.0104}}, {}};
  };
  PriceBook::Options quick;
  quick.wait = std::chrono::milliseconds(10);
  PriceBook later(std::move(slow_sources), quick);
  EXPECT_EQ(later.OnDemand("us-west-2", "t3.micro", &why), std::nullopt);
  EXPECT_THAT(why, HasSubstr("has not come yet"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(later.OnDemand("us-west-2", "t3.micro"), 0.0104);
}

// -------------------------------------------------- types chosen by need

core::TypeOffer Offer(const std::string& type, int vcpus, double gib, std::optional<double> usd,
                      const std::string& arch = "x86_64", const std::string& gpu = "",
                      int gpus = 0) {
  core::TypeOffer offer;
  offer.instance_type = type;
  offer.vcpus = vcpus;
  offer.memory_gib = gib;
  offer.hourly_usd = usd;
  offer.architecture = arch;
  offer.gpu_model = gpu;
  offer.gpu_count = gpus;
  return offer;
}

std::vector<std::string> Names(const std::vector<core::TypeOffer>& offers) {
  std::vector<std::string> names;
  for (const core::TypeOffer& o : offers) names.push_back(o.instance_type);
  return names;
}

TEST(ChooseTypesTest, TheCheapestThatFitsComesFirstThenTheNextOfItsArchitecture) {
  const std::vector<core::TypeOffer> offers = {
      Offer("t3.large", 2, 8, 0.0832),
      Offer("c5.large", 2, 4, 0.085),
      Offer("c7g.large", 2, 4, 0.0725, "arm64"),
      Offer("m7g.large", 2, 8, 0.0816, "arm64"),
      Offer("m5.xlarge", 4, 16, 0.192),
      Offer("g4dn.xlarge", 4, 16, 0.526, "x86_64", "T4", 1),
      Offer("g6.xlarge", 4, 16, 0.8048, "x86_64", "L4", 1),
      Offer("x9.huge", 4, 16, std::nullopt),
  };
  struct Case {
    core::MachineNeeds needs;
    std::vector<std::string> chosen;
  };
  for (const Case& c : std::vector<Case>{
           {{2, 4}, {"c7g.large", "m7g.large"}},         // arm64 first, then arm64 only
           {{2, 8}, {"m7g.large"}},
           {{4, 16}, {"m5.xlarge", "g4dn.xlarge", "g6.xlarge"}},
           {{0, 0, "t4", 1}, {"g4dn.xlarge"}},            // models match without case
           {{4, 15.5, "L4", 1}, {"g6.xlarge"}},
       }) {
    absl::StatusOr<std::vector<core::TypeOffer>> chosen = ChooseTypes(offers, c.needs, 3, "");
    ASSERT_TRUE(chosen.ok()) << c.needs.Describe() << ": " << chosen.status();
    EXPECT_EQ(Names(*chosen), c.chosen) << c.needs.Describe();
  }
  absl::StatusOr<std::vector<core::TypeOffer>> none =
      ChooseTypes(offers, {8, 32}, 3, "");
  EXPECT_EQ(none.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(none.status().message(), HasSubstr("no instance type offered in the region has "
                                                 "8 vCPUs, 32 GiB"));
  absl::StatusOr<std::vector<core::TypeOffer>> unpriced =
      ChooseTypes({Offer("x9.huge", 4, 16, std::nullopt)}, {4, 16}, 3, "price list down");
  EXPECT_EQ(unpriced.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(unpriced.status().message(), HasSubstr("prices are unknown (price list down)"));
}

// ------------------------------------------------- against the stand-in

class StandInPricesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<tt::EC2Endpoint>> ec2 = tt::EC2Endpoint::Start();
    ASSERT_TRUE(ec2.ok()) << ec2.status();
    ec2_ = std::move(*ec2);
  }
  static void TearDownTestSuite() { ec2_.reset(); }
  void SetUp() override {
    ASSERT_NE(ec2_, nullptr);
    ASSERT_TRUE(ec2_->Reset().ok());
  }

  // Settings whose Price List is the stand-in's (it answers on the EC2
  // port), unless `with_price_list` is false.
  AWSNodeSettings PricedSettings(bool with_price_list = true) {
    AWSNodeSettings s;
    s.region = ec2_->region();
    std::map<std::string, std::string> env = ec2_->ClientEnv();
    if (with_price_list) env["AWS_ENDPOINT_URL_PRICING"] = ec2_->url();
    s.resolve.env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.retry.max_attempts = 2;
    s.retry.base_delay = std::chrono::milliseconds(1);
    s.retry.max_delay = std::chrono::milliseconds(5);
    return s;
  }

  static inline std::unique_ptr<tt::EC2Endpoint> ec2_;
};

TEST_F(StandInPricesTest, PricesAreThoseOfThePriceListAndTheSpotHistory) {
  ASSERT_TRUE(ec2_->Config({{"spot_price", "0.0041"}}).ok());
  PriceBook book(AWSPriceSources(PricedSettings()), {});
  // As testing/pricing_service.py lists them for us-west-2.
  for (const auto& [type, usd] : std::map<std::string, double>{
           {"t3.micro", 0.0104}, {"m5.large", 0.096}, {"g4dn.xlarge", 0.526},
           {"c7g.large", 0.0725}}) {
    std::string why;
    EXPECT_EQ(book.OnDemand("us-west-2", type, &why), usd) << type << ": " << why;
  }
  // The SQL Server product of the same type is left out by the filters.
  EXPECT_EQ(book.OnDemand("us-west-2", "t2.micro"), 0.0116);
  EXPECT_EQ(book.Volume("us-west-2", "gp3"), 0.08);
  EXPECT_EQ(book.Volume("us-west-2", "gp2"), 0.10);
  EXPECT_EQ(book.Spot("us-west-2", "us-west-2b", "t3.micro"), 0.0041);
  // The whole region in one go: a few pages of GetProducts, once.
  absl::StatusOr<int> asked = ec2_->CountRequests("GetProducts");
  ASSERT_TRUE(asked.ok()) << asked.status();
  EXPECT_GE(*asked, 2);
  EXPECT_EQ(book.AllOnDemand("us-west-2").size(), 16u);
  EXPECT_EQ(*ec2_->CountRequests("GetProducts"), *asked);
}

TEST_F(StandInPricesTest, PricesAreUnknownWithoutAPriceListBesideAConfiguredEC2) {
  // EC2 is the stand-in: AWS's own price list would be asked about
  // instances that are not AWS's, so it is not asked at all.
  PriceBook book(AWSPriceSources(PricedSettings(/*with_price_list=*/false)), {});
  std::string why;
  EXPECT_EQ(book.OnDemand("us-west-2", "t3.micro", &why), std::nullopt);
  EXPECT_THAT(why, HasSubstr("AWS_ENDPOINT_URL_PRICING"));

  // A price list that fails leaves prices unknown too.
  ASSERT_TRUE(ec2_->Fault({{"kind", "server_error"}, {"count", 10}, {"action", "GetProducts"}})
                  .ok());
  PriceBook failing(AWSPriceSources(PricedSettings()), {});
  EXPECT_EQ(failing.OnDemand("us-west-2", "t3.micro", &why), std::nullopt);
  EXPECT_THAT(why, HasSubstr("InternalErrorException"));
}

TEST_F(StandInPricesTest, TypesByNeedComeFromDescribeInstanceTypesAndThePriceList) {
  AWSNodeSettings settings = PricedSettings();
  absl::StatusOr<std::unique_ptr<EC2Client>> ec2 = NewEC2Client(settings);
  ASSERT_TRUE(ec2.ok()) << ec2.status();
  TypeCatalog catalog;
  absl::StatusOr<std::vector<core::TypeOffer>> offers = catalog.Offers(**ec2);
  ASSERT_TRUE(offers.ok()) << offers.status();
  std::map<std::string, core::TypeOffer> by_name;
  for (const core::TypeOffer& o : *offers) by_name[o.instance_type] = o;
  ASSERT_TRUE(by_name.contains("g5.xlarge"));
  EXPECT_EQ(by_name["g5.xlarge"].gpu_model, "A10G");
  EXPECT_EQ(by_name["g5.xlarge"].gpu_count, 1);
  EXPECT_EQ(by_name["m7g.large"].architecture, "arm64");
  EXPECT_EQ(by_name["c5.xlarge"].vcpus, 4);
  EXPECT_EQ(by_name["c5.xlarge"].memory_gib, 8);

  PriceBook book(AWSPriceSources(settings), {});
  std::string note;
  AddPrices(*offers, book, "us-west-2", &note);
  EXPECT_EQ(note, "");
  absl::StatusOr<std::vector<core::TypeOffer>> chosen =
      ChooseTypes(*offers, {4, 16}, 3, note);
  ASSERT_TRUE(chosen.ok()) << chosen.status();
  EXPECT_THAT(Names(*chosen), ElementsAre("m5.xlarge", "g4dn.xlarge", "g6.xlarge"));
  chosen = ChooseTypes(*offers, {0, 0, "A10G", 1}, 3, note);
  ASSERT_TRUE(chosen.ok()) << chosen.status();
  EXPECT_THAT(Names(*chosen), ElementsAre("g5.xlarge"));

  // The catalog is asked once a day, not per job.
  const int described = *ec2_->CountRequests("DescribeInstanceTypes");
  ASSERT_TRUE(catalog.Offers(**ec2).ok());
  EXPECT_EQ(*ec2_->CountRequests("DescribeInstanceTypes"), described);
}

}  // namespace
}  // namespace tavrin::aws
