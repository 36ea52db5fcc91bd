// AWS Signature Version 4 as pure functions: the canonical request, the string
// to sign, the signature and the Authorization header value for one request.
// Nothing here reads a clock or the environment, so the official test vectors
// can be checked byte for byte. SHA-256 and HMAC come from OpenSSL.
#ifndef TAVRIN_AWS_SIGV4_H_
#define TAVRIN_AWS_SIGV4_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace tavrin::aws {

struct SigV4Request {
  std::string method;  // e.g. "POST"
  // The path exactly as it appears in the request line. Dot segments and
  // repeated slashes are normalised, then every byte but the unreserved ones
  // and "/" is percent-encoded (so an already-encoded path is encoded again,
  // as every service but S3 expects).
  std::string path = "/";
  // The query string without "?", as sent; "%XX" escapes in it are decoded
  // and every name and value re-encoded before sorting.
  std::string query;
  // Every header to sign (Host and X-Amz-Date included; X-Amz-Security-Token
  // too when the credentials carry a session token). Names are matched
  // case-insensitively; repeated names are joined with "," in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;  // the exact body bytes
  // When not empty, stands for the payload's hash in the canonical request
  // (S3: the x-amz-content-sha256 value, computed once per request).
  std::string payload_hash;
  // S3's rule: `path` is taken as the canonical URI exactly as given
  // (already encoded once by the caller, never normalised).
  bool path_as_sent = false;
};

struct SigV4Scope {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;    // e.g. "us-west-2"
  std::string service;   // e.g. "ec2"
  std::string amz_date;  // request time as YYYYMMDDTHHMMSSZ (UTC)
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // value of the Authorization header
};

// Signs `request`. Returns INVALID_ARGUMENT when the date is not of the form
// YYYYMMDDTHHMMSSZ, when the key id, secret, region or service is empty or
// holds characters that cannot appear in a credential scope, or when there
// is no header to sign; INTERNAL if OpenSSL fails.
absl::StatusOr<SigV4Signature> SignV4(const SigV4Request& request,
                                      const SigV4Scope& scope);

// Formats `time` as an X-Amz-Date value (YYYYMMDDTHHMMSSZ, UTC).
std::string FormatAmzDate(absl::Time time);

// Lower-case hex SHA-256 of `data`.
std::string SHA256Hex(absl::string_view data);

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when
// `keep_slash`), with upper-case hex digits, as SigV4 and the EC2 Query
// protocol require.
std::string UriEncode(absl::string_view text, bool keep_slash = false);

// Decodes "%XX" escapes (not "+"); a "%" not followed by two hex digits
// stays as it is.
std::string UriDecode(absl::string_view text);

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_SIGV4_H_
