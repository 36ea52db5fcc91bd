// Random text for ids and tokens: job ids, EC2 client tokens, the
// workstation id, and the jitter of retry delays. Unpredictable enough to
// keep ids from colliding, but not meant for secrets.
#ifndef TAVRIN_UTIL_RANDOM_H_
#define TAVRIN_UTIL_RANDOM_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace tavrin {

// `length` characters, each drawn uniformly from `alphabet` (not empty).
std::string RandomString(size_t length, absl::string_view alphabet);

// `bytes` random bytes as 2 * `bytes` lower-case hex digits.
std::string RandomHex(size_t bytes);

// A number drawn uniformly from [0, 1).
double RandomUnit();

}  // namespace tavrin

#endif  // TAVRIN_UTIL_RANDOM_H_
