// What a job's node needs when the job names no instance type: vCPUs,
// memory and GPUs. The back end picks the cheapest type that fits.
#ifndef TAVRIN_CORE_NEEDS_H_
#define TAVRIN_CORE_NEEDS_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin::core {

struct MachineNeeds {
  int cpus = 0;           // at least this many vCPUs; 0: any
  double memory_gib = 0;  // at least this much memory; 0: any
  // GPUs of this model ("T4", "A10G"; compared without case), at least
  // gpu_count of them; empty: none asked for.
  std::string gpu_model;
  int gpu_count = 0;

  // True when anything is asked for.
  bool any() const { return cpus > 0 || memory_gib > 0 || !gpu_model.empty(); }
  // "4 vCPUs, 16 GiB, 1 x T4" (the parts asked for).
  std::string Describe() const;
};

// What an instance type offers, and its price per hour when known.
struct TypeOffer {
  std::string instance_type;
  int vcpus = 0;
  double memory_gib = 0;
  std::string gpu_model;  // empty without GPUs
  int gpu_count = 0;
  std::string architecture;  // "x86_64", "arm64"
  std::optional<double> hourly_usd;

  // Whether it has at least what `needs` asks for.
  bool Fits(const MachineNeeds& needs) const;
};

// The types that fit `needs`, those with a price first, cheapest first
// (ties by name), then those without a price by name.
std::vector<TypeOffer> CheapestFitting(std::vector<TypeOffer> offers,
                                       const MachineNeeds& needs);

// Reads --gpus: "MODEL" (one GPU) or "MODEL:COUNT" with COUNT from 1 to 16;
// the model is letters, digits and "-". INVALID_ARGUMENT saying the form.
absl::Status ParseGPUs(absl::string_view text, MachineNeeds& needs);

// Checks the needs' numbers: cpus 0..448, memory 0..24576 GiB.
// INVALID_ARGUMENT naming the option.
absl::Status ValidateNeeds(const MachineNeeds& needs);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_NEEDS_H_
