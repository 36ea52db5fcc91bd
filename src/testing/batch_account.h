// For tests of the Batch back end: settings that point it at the loopback
// stand-ins (testing/batch-endpoint) and an account there as `tavrin setup
// batch` leaves it.
#ifndef TAVRIN_TESTING_BATCH_ACCOUNT_H_
#define TAVRIN_TESTING_BATCH_ACCOUNT_H_

#include <string>

#include "absl/status/status.h"
#include "src/batch/batch_settings.h"
#include "src/testing/batch_endpoint.h"

namespace tavrin::testing {

// The back end's settings for `endpoint`: its client environment, the test
// workstation id, fast polls and short waits, packing under `scratch_dir`.
batch::BatchSettings BatchTestSettings(const BatchEndpoint& endpoint,
                                       const std::string& scratch_dir);

// Runs the set-up (bucket, roles, compute environments on a made-up subnet
// and security group, queues) with `settings`' clients.
absl::Status PrepareBatchAccount(const batch::BatchSettings& settings);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_BATCH_ACCOUNT_H_
