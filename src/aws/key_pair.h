// The EC2 key pair every node is launched with, and its private key file on
// this workstation (~/.ssh/NAME.pem). Key pairs live per region: the first
// region gets one that EC2 creates (EC2 hands its private key out only
// then, so making one is serialised per daemon and the key is saved before
// anything else happens); every other region gets the public half of that
// same file, imported. A region whose key pair of that name holds another
// key is refused before anything is launched, since no node there could be
// logged in to.
#ifndef TAVRIN_AWS_KEY_PAIR_H_
#define TAVRIN_AWS_KEY_PAIR_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "src/aws/ec2_client.h"
#include "src/aws/key_fingerprint.h"
#include "src/core/events.h"

namespace tavrin::aws {

// What is wrong with a key pair and what to do about it, as a job's error
// and `tavrin check` both say it.
struct KeyPairProblem {
  std::string detail;
  std::string fix;

  // "DETAIL; FIX".
  std::string Sentence() const;
};

// The region's key pair `key_name` (fingerprint `ec2_fingerprint`) is not
// the key in `shown_path` (whose fingerprints are `mine`).
KeyPairProblem MismatchedKeyPair(const std::string& key_name, const std::string& region,
                                 const std::string& shown_path,
                                 const std::string& ec2_fingerprint,
                                 const KeyFingerprints& mine);

class WorkstationKeyPair {
 public:
  WorkstationKeyPair() = default;
  WorkstationKeyPair(const WorkstationKeyPair&) = delete;
  WorkstationKeyPair& operator=(const WorkstationKeyPair&) = delete;

  // Makes sure the key pair `key_name` can be used in ec2's region with the
  // private key file `key_path`:
  // - the file is missing: creates the key pair and writes the file
  //   (owner-only, atomically);
  // - the region lacks the key pair: imports the file's public half;
  // - the region has it: its fingerprint must be the file's key's.
  // What was done is told to `events`. Concurrent calls on one object never
  // create or import a key pair twice. A key pair found good is remembered
  // (per endpoint, region and name, with the file's key) so that later
  // calls make no EC2 call until the file changes or Forget is called.
  // Errors: FAILED_PRECONDITION when the file exists but cannot be read or
  // holds no key EC2 takes, when the region's key pair holds another key
  // (saying which and what to do), when the key pair exists in the region
  // without its file, or when a new key cannot be saved (the key pair is
  // then deleted again); EC2's own error, with the key pair's name, when a
  // call fails.
  absl::Status Ensure(const std::string& key_name, const std::string& key_path,
                      EC2Client& ec2, core::JobEvents& events)
      ABSL_LOCKS_EXCLUDED(change_mu_, mu_);

  // Forgets that the key pair was found good in ec2's region (EC2 has said
  // since that it does not exist), so the next Ensure looks again.
  void Forget(const std::string& key_name, const EC2Client& ec2) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // endpoint, region, name and the file's first fingerprint, joined.
  static std::string Remembered(const std::string& key_name, const EC2Client& ec2,
                                const KeyFingerprints& mine);
  bool Known(const std::string& entry) const ABSL_LOCKS_EXCLUDED(mu_);
  // Checks the region's key pair against the file's key, importing the
  // file's public half when the region lacks it. Returns what was imported
  // ("" when nothing was), or why the key pair cannot be used.
  absl::StatusOr<std::string> MatchRegion(const std::string& key_name,
                                          const std::string& key_path,
                                          const std::string& key_text,
                                          const KeyFingerprints& mine, EC2Client& ec2)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(change_mu_);

  // Held across the EC2 calls that look for, create or import the key pair,
  // on purpose: that is what makes concurrent jobs do each once. Nothing
  // else is called under it.
  absl::Mutex change_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable absl::Mutex mu_;
  std::set<std::string> verified_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_KEY_PAIR_H_
