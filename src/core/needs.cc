/*
 * Decides which instance types can carry a job and in what order to try them. ParseGPUs turns the
 * option's text into the GPU fields of a MachineNeeds, and ValidateNeeds checks the finished
 * struct, sending its GPU fields through ParseGPUs again so both paths obey one set of rules.
 * CheapestFitting then drops each offer that TypeOffer::Fits refuses and sorts the rest by price.
 * The functions share no state beyond the limits below.
 */
#include "src/core/needs.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace tavrin::core {
namespace {

// The largest EC2 types have 448 vCPUs and 24 TiB of memory; more is a
// typo that no type could fit.
constexpr int kMostCPUs = 448;
constexpr double kMostMemoryGiB = 24576;
constexpr int kMostGPUs = 16;

}  // namespace

std::string MachineNeeds::Describe() const {
  std::vector<std::string> parts;
  if (cpus > 0) parts.push_back(absl::StrCat(cpus, " vCPU", cpus == 1 ? "" : "s"));
  if (memory_gib > 0) parts.push_back(absl::StrCat(memory_gib, " GiB"));
  if (!gpu_model.empty()) parts.push_back(absl::StrCat(gpu_count, " x ", gpu_model));
  return parts.empty() ? "anything" : absl::StrJoin(parts, ", ");
}

bool TypeOffer::Fits(const MachineNeeds& needs) const {
  // A need of 0 vCPUs or 0 GiB passes here without a special case, since no offer of 0 or more is
  // below it.
  if (vcpus < needs.cpus) return false;
  // Memory is compared to a MiB, as EC2 lists it.
  if (std::round(memory_gib * 1024) < std::round(needs.memory_gib * 1024)) return false;
  // Without a model, gpu_count is ignored, and a type that has GPUs still fits a job that asked
  // for none.
  if (needs.gpu_model.empty()) return true;
  return absl::EqualsIgnoreCase(gpu_model, needs.gpu_model) && gpu_count >= needs.gpu_count;
}

std::vector<TypeOffer> CheapestFitting(std::vector<TypeOffer> offers,
                                       const MachineNeeds& needs) {
  std::erase_if(offers, [&needs](const TypeOffer& o) { return !o.Fits(needs); });
  std::sort(offers.begin(), offers.end(), [](const TypeOffer& a, const TypeOffer& b) {
    // Whether a price exists is compared first, so the prices below are read only when both offers
    // have one. Equal prices, or two missing ones, fall through to the name, which keeps the order
    // the same from run to run.
    if (a.hourly_usd.has_value() != b.hourly_usd.has_value()) return a.hourly_usd.has_value();
    if (a.hourly_usd.has_value() && *a.hourly_usd != *b.hourly_usd) {
      return *a.hourly_usd < *b.hourly_usd;
    }
    return a.instance_type < b.instance_type;
  });
  return offers;
}

absl::Status ParseGPUs(absl::string_view text, MachineNeeds& needs) {
  const auto bad = [text] {
    return absl::InvalidArgumentError(absl::StrCat(
        "--gpus \"", text, "\": give a GPU model and optionally a count, e.g. T4, A10G:1 or L4:4"));
  };
  absl::string_view model = text;
  int count = 1;
  // The split is at the first colon, so "T4:1:2" leaves "1:2" as the count, which SimpleAtoi
  // refuses. "T4:" fails too, as an empty count is no number.
  if (size_t colon = text.find(':'); colon != absl::string_view::npos) {
    model = text.substr(0, colon);
    if (!absl::SimpleAtoi(text.substr(colon + 1), &count) || count < 1 || count > kMostGPUs) {
      return bad();
    }
  }
  if (model.empty() || model.size() > 32) return bad();
  for (char c : model) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') return bad();
  }
  // Written only after every check has passed, so a refused text leaves `needs` as it was.
  needs.gpu_model = std::string(model);
  needs.gpu_count = count;
  return absl::OkStatus();
}

absl::Status ValidateNeeds(const MachineNeeds& needs) {
  if (needs.cpus < 0 || needs.cpus > kMostCPUs) {
    return absl::InvalidArgumentError(
        absl::StrCat("--cpus ", needs.cpus, ": give a number of vCPUs from 1 to ", kMostCPUs));
  }
  // Negated so that NaN, for which every comparison is false, is refused as well.
  if (!(needs.memory_gib >= 0) || needs.memory_gib > kMostMemoryGiB) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--memory ", needs.memory_gib, ": give GiB of memory above 0, at most ", kMostMemoryGiB));
  }
  if (!needs.gpu_model.empty()) {
    // Only the status matters; the parsed copy is dropped. A model with a count of 0 fails here,
    // because "T4:0" is out of range.
    MachineNeeds parsed;
    if (absl::Status s = ParseGPUs(absl::StrCat(needs.gpu_model, ":", needs.gpu_count), parsed);
        !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace tavrin::core
