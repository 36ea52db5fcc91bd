// Telling whether a private key file on this machine belongs to an EC2 key
// pair, by computing the fingerprints EC2 could show for it in
// DescribeKeyPairs: for RSA keys EC2 created, the SHA-1 of the private key's
// PKCS#8 DER form; for imported RSA keys, the MD5 of the public key's DER
// (SubjectPublicKeyInfo) form, which is what AWS's guide computes (its API
// reference names the MD5 of RFC 4716 instead, of the OpenSSH blob, so that
// one is accepted too); for ED25519 keys, the base64 SHA-256 of the OpenSSH
// public key blob. Hex fingerprints are colon-separated lower case. Also the
// key's public half, as ImportKeyPair takes it.
#ifndef TAVRIN_AWS_KEY_FINGERPRINT_H_
#define TAVRIN_AWS_KEY_FINGERPRINT_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin::aws {

struct KeyFingerprints {
  std::string key_type;  // "rsa" or "ed25519"
  // Every fingerprint EC2 could show for this key.
  std::vector<std::string> fingerprints;
};

// The fingerprints of the private key in `key_text`: a PEM key (PKCS#1
// "RSA PRIVATE KEY", PKCS#8 "PRIVATE KEY") or an OpenSSH one ("OPENSSH
// PRIVATE KEY", whose public half is read, so a passphrase does not
// matter). FAILED_PRECONDITION for a PEM key protected by a passphrase,
// INVALID_ARGUMENT for text that is no private key this understands, or
// another key type (EC2 key pairs are RSA or ED25519).
absl::StatusOr<KeyFingerprints> PrivateKeyFingerprints(absl::string_view key_text);

// The public half of the private key in `key_text` (read as
// PrivateKeyFingerprints reads it, with the same errors) as one OpenSSH
// public key line without a comment: "ssh-rsa AAAA..." or
// "ssh-ed25519 AAAA...".
absl::StatusOr<std::string> PublicKeyLine(absl::string_view key_text);

// True when `fingerprint`, as DescribeKeyPairs shows it, is one of
// `key`'s (hex compared without regard to case, base64 without regard to
// trailing "=" padding).
bool FingerprintMatches(const KeyFingerprints& key, absl::string_view fingerprint);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_KEY_FINGERPRINT_H_
