// The EC2 key pair every node is launched with, and its private key file on
// this workstation (~/.ssh/NAME.pem). EC2 hands the private key out only
// once, when it creates the key pair, so making one is serialised per daemon
// and its key is saved before anything else happens.
#ifndef TAVRIN_AWS_KEY_PAIR_H_
#define TAVRIN_AWS_KEY_PAIR_H_

#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/ec2_client.h"
#include "src/core/events.h"

namespace tavrin::aws {

class WorkstationKeyPair {
 public:
  WorkstationKeyPair() = default;
  WorkstationKeyPair(const WorkstationKeyPair&) = delete;
  WorkstationKeyPair& operator=(const WorkstationKeyPair&) = delete;

  // Makes sure the key pair `key_name` can be used: when its private key
  // file `key_path` is missing, creates the key pair through `ec2` and
  // writes the file (owner-only, atomically), telling `events`. Concurrent
  // calls on one object never create the key pair twice. Errors:
  // FAILED_PRECONDITION when the file exists but cannot be read, when the
  // key pair exists in the account without its file, or when the new key
  // cannot be saved (the key pair is then deleted again); EC2's own error,
  // with the key pair's name, when creating it fails.
  absl::Status Ensure(const std::string& key_name, const std::string& key_path,
                      EC2Client& ec2, core::JobEvents& events)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  absl::Mutex mu_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_KEY_PAIR_H_
