// Cost arithmetic. Prices are doubles of USD: EC2 quotes them to a few
// decimals and jobs cost cents, far inside a double's precision.
#include "src/core/cost.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tavrin::core {
namespace {

constexpr int64_t kMinimumBilledSeconds = 60;
constexpr double kSecondsPerHour = 3600;

// The volume's price per second in a month of `month_seconds`.
double VolumePerSecond(const NodePrice& price, int64_t month_seconds) {
  return static_cast<double>(price.volume_gib) * price.volume_per_gb_month /
         static_cast<double>(month_seconds);
}

}  // namespace

int64_t BilledSeconds(std::chrono::milliseconds ran) {
  // A negative time counts as 0. Adding 999 before the integer division rounds up: 60,001 ms
  // becomes 61,000 / 1000 = 61 seconds.
  const int64_t seconds = (std::max<int64_t>(ran.count(), 0) + 999) / 1000;
  return std::max(seconds, kMinimumBilledSeconds);
}

int64_t SecondsInMonth(absl::Time when) {
  const absl::CivilSecond at = absl::ToCivilSecond(when, absl::UTCTimeZone());
  const absl::CivilMonth month(at);
  const absl::Time first = absl::FromCivil(month, absl::UTCTimeZone());
  // Civil-month arithmetic carries into the next year, so December + 1 is January. In UTC no
  // daylight-saving shift changes the difference.
  const absl::Time next = absl::FromCivil(month + 1, absl::UTCTimeZone());
  return absl::ToInt64Seconds(next - first);
}

double NodeCost(const NodePrice& price, absl::Time start, std::chrono::milliseconds ran) {
  // The volume is charged for the same billed seconds as the instance, so a 5-second run pays 60
  // seconds of both.
  const double billed = static_cast<double>(BilledSeconds(ran));
  return price.instance_per_hour * billed / kSecondsPerHour +
         VolumePerSecond(price, SecondsInMonth(start)) * billed;
}

double HourlyTotal(const NodePrice& price) {
  // For 8 GiB at 0.08, 0.64 / 2,592,000 * 3600 adds about 0.0009 an hour, turning 0.0104 into
  // 0.0113.
  return price.instance_per_hour + VolumePerSecond(price, 30 * 86400) * kSecondsPerHour;
}

std::optional<std::chrono::seconds> TimeForBudget(double max_usd, const NodePrice& price) {
  const double per_second =
      price.instance_per_hour / kSecondsPerHour + VolumePerSecond(price, 28 * 86400);
  // Written as a negation so that NaN is turned away too, along with zero and negative prices,
  // before the division.
  if (!(per_second > 0)) return std::nullopt;
  // A negative budget counts as 0. At 0.36 an hour, which is 0.0001 a second, 1 USD lasts 10,000
  // seconds.
  const double seconds = std::floor(std::max(max_usd, 0.0) / per_second);
  // Far beyond any time limit: capped so the count cannot overflow.
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, 1e12)));
}

std::string DescribePrice(const NodePrice& price) {
  std::string text = absl::StrCat(price.instance_type, " ", price.market, ": ",
                                  FormatUSD(price.instance_per_hour), "/hour");
  // Without a size or a volume price the total would only repeat the instance price.
  if (price.volume_gib > 0 && price.volume_per_gb_month > 0) {
    absl::StrAppend(&text, "; ", FormatUSD(HourlyTotal(price)), "/hour with its ",
                    price.volume_gib, " GiB root volume");
  }
  return text;
}

std::string FormatUSD(double usd) {
  // The size of the amount picks the format, so -2 gets two decimals just as 2 does.
  return std::fabs(usd) >= 1 ? absl::StrFormat("$%.2f", usd) : absl::StrFormat("$%.4f", usd);
}

}  // namespace tavrin::core
