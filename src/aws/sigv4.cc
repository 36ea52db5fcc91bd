// SigV4 signing. Follows the generic algorithm (path normalisation and double
// encoding included) rather than an EC2-only shortcut, so that the whole
// official vector suite can check it.
#include "src/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace tavrin::aws {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Lower-case digits, as SigV4 wants for hashes and signatures; UriEncode has its own upper-case
// table for percent escapes. The byte 0xAF gives "af".
std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// Returns the raw 32 bytes, not hex, because SignV4 feeds each result back in as the next key.
absl::StatusOr<std::string> HmacSha256(absl::string_view key,
                                       absl::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out, &out_size) == nullptr) {
    return absl::InternalError("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), out_size);
}

bool IsUnreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Malformed escapes are kept as they stand: "%zz" and a trailing "%4" pass through unchanged. "+"
// is not turned into a space.
std::string UriDecode(absl::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%41", i is 0 and 2 < 3 holds, giving "A"; for
    // "%4" it fails and the "%" is copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// Removes "." and ".." segments and empty segments ("//"), keeping a
// trailing slash.
std::string NormalizePath(absl::string_view path) {
  std::vector<absl::string_view> kept;
  for (absl::string_view segment : absl::StrSplit(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = absl::StrCat("/", absl::StrJoin(kept, "/"));
  // Without kept segments `out` is already "/", and adding another would give "//". For example,
  // "/a/./b//../c/" becomes "/a/c/", while "" and "//" both become "/".
  if (!kept.empty() && !path.empty() && path.back() == '/') out += "/";
  return out;
}

std::string CanonicalQuery(absl::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (absl::string_view item : absl::StrSplit(query, '&', absl::SkipEmpty())) {
    // Splits at the first "=" only, so "a=b=c" has the value "b=c". An item without "=" gets an
    // empty value and is later written as "a=".
    std::pair<absl::string_view, absl::string_view> kv =
        absl::StrSplit(item, absl::MaxSplits('=', 1));
    // Decoding first gives escaped and plain spellings one form and keeps existing escapes from
    // being encoded twice: "%7Ex" and "~x" both give "~x".
    pairs.emplace_back(UriEncode(UriDecode(kv.first)),
                       UriEncode(UriDecode(kv.second)));
  }
  // Sorted after encoding, by key and then by value, since SigV4 orders the encoded bytes.
  // "b=2&a=1&a" becomes "a=&a=1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> parts;
  parts.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    parts.push_back(absl::StrCat(key, "=", value));
  }
  return absl::StrJoin(parts, "&");
}

// Trims the value and folds each run of blanks and line breaks into one
// space (which also joins folded multi-line header values).
std::string CanonicalHeaderValue(absl::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : absl::StripAsciiWhitespace(value)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pending_space = true;
      continue;
    }
    // The space is written only when another character follows, so a run of any length gives one:
    // "a \t b" becomes "a b".
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Checks the shape only, such as 20240131T235959Z: digits everywhere but at the "T" and "Z".
// Month, day and time ranges are not checked. SignV4 relies on this when it takes the first eight
// characters as the date.
bool IsAmzDate(absl::string_view date) {
  if (date.size() != 16 || date[8] != 'T' || date[15] != 'Z') return false;
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return true;
}

// Scope parts end up between "/" in the Credential field, so they must not
// hold separators or blanks.
bool IsScopePart(absl::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UriEncode(absl::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that the shift gives an index from 0 to 15 for values above 0x7F
  // as well. A space becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

// Gives 64 hex characters, for empty data too, so a request without a body still has a payload
// hash.
std::string SHA256Hex(absl::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

std::string FormatAmzDate(absl::Time time) {
  return absl::FormatTime("%Y%m%dT%H%M%SZ", time, absl::UTCTimeZone());
}

absl::StatusOr<SigV4Signature> SignV4(const SigV4Request& request,
                                      const SigV4Scope& scope) {
  // The inputs are checked before anything is computed, so a caller gets either a complete
  // signature or an error naming the bad input.
  if (!IsAmzDate(scope.amz_date)) {
    return absl::InvalidArgumentError(
        "signing date must have the form YYYYMMDDTHHMMSSZ");
  }
  if (!IsScopePart(scope.access_key_id)) {
    return absl::InvalidArgumentError(
        "access key id is empty or holds characters other than letters, "
        "digits, '-', '_' and '.'");
  }
  if (scope.secret_access_key.empty()) {
    return absl::InvalidArgumentError("secret access key is empty");
  }
  if (!IsScopePart(scope.region) || !IsScopePart(scope.service)) {
    return absl::InvalidArgumentError(
        absl::StrCat("bad region \"", scope.region, "\" or service \"",
                     scope.service, "\""));
  }
  if (request.headers.empty()) {
    return absl::InvalidArgumentError("no header to sign");
  }

  // std::map sorts by lower-cased name; each name keeps its values in the
  // order they were given.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    // Names differing only in case or outer blanks merge: "X-Test: a" and "x-test: b" are signed
    // as "x-test:a,b".
    headers[absl::AsciiStrToLower(absl::StripAsciiWhitespace(name))].push_back(
        CanonicalHeaderValue(value));
  }
  std::string canonical_headers;
  std::vector<absl::string_view> names;
  for (const auto& [name, values] : headers) {
    absl::StrAppend(&canonical_headers, name, ":", absl::StrJoin(values, ","),
                    "\n");
    // The views point at the map's keys, so `headers` must stay unchanged until the names are
    // joined below.
    names.push_back(name);
  }

  SigV4Signature result;
  result.signed_headers = absl::StrJoin(names, ";");
  // The parts and their order are fixed by SigV4. Each canonical header already ends in a line
  // break, so the one added after them makes the required blank line. Unless path_as_sent is set,
  // the path is normalised and encoded again, so "%20" in it becomes "%2520". A given payload_hash
  // is used as it is, without comparing it to the payload.
  result.canonical_request = absl::StrCat(
      request.method, "\n",
      request.path_as_sent ? request.path
                           : UriEncode(NormalizePath(request.path), true),
      "\n", CanonicalQuery(request.query), "\n", canonical_headers, "\n",
      result.signed_headers, "\n",
      request.payload_hash.empty() ? SHA256Hex(request.payload)
                                   : request.payload_hash);

  // The scope takes only the day, 20240131 from 20240131T235959Z, while the string to sign carries
  // the full time. Both come from amz_date, so they cannot disagree.
  absl::string_view date_stamp = absl::string_view(scope.amz_date).substr(0, 8);
  std::string credential_scope = absl::StrCat(
      date_stamp, "/", scope.region, "/", scope.service, "/aws4_request");
  result.string_to_sign =
      absl::StrCat(kAlgorithm, "\n", scope.amz_date, "\n", credential_scope,
                   "\n", SHA256Hex(result.canonical_request));

  // Derives the signing key: each HMAC result keys the next, over day, region, service and
  // "aws4_request" in that order. These must be the same values as in credential_scope, or the
  // receiver derives another key and the signature does not match.
  std::string key = absl::StrCat("AWS4", scope.secret_access_key);
  for (absl::string_view part :
       {date_stamp, absl::string_view(scope.region),
        absl::string_view(scope.service), absl::string_view("aws4_request")}) {
    absl::StatusOr<std::string> next = HmacSha256(key, part);
    if (!next.ok()) return next.status();
    key = *std::move(next);
  }
  absl::StatusOr<std::string> signature =
      HmacSha256(key, result.string_to_sign);
  if (!signature.ok()) return signature.status();
  result.signature =
      Hex(reinterpret_cast<const unsigned char*>(signature->data()),
          signature->size());
  result.authorization =
      absl::StrCat(kAlgorithm, " Credential=", scope.access_key_id, "/",
                   credential_scope, ", SignedHeaders=", result.signed_headers,
                   ", Signature=", result.signature);
  return result;
}

}  // namespace tavrin::aws
