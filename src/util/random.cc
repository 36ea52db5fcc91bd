// One generator per thread, seeded from the system's entropy source, so ids
// made at the same moment on different threads or by different daemons do
// not repeat.
#include "src/util/random.h"

#include <algorithm>
#include <array>
#include <random>

namespace tavrin {
namespace {

std::mt19937_64& Engine() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::array<std::random_device::result_type, 8> seed;
    std::generate(seed.begin(), seed.end(), std::ref(device));
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return engine;
}

}  // namespace

std::string RandomString(size_t length, absl::string_view alphabet) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out += alphabet[pick(Engine())];
  return out;
}

std::string RandomHex(size_t bytes) {
  return RandomString(2 * bytes, "0123456789abcdef");
}

double RandomUnit() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(Engine());
}

}  // namespace tavrin
