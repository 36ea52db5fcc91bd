// Key fingerprints as EC2 computes them. PEM keys are read with OpenSSL;
// for OpenSSH-format keys only the public key blob at the head of the file
// is read (it is stored in the clear even when the key is encrypted), and
// the RSA public key's DER form is written here from it.
#include "src/aws/key_fingerprint.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::aws {
namespace {

constexpr absl::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr absl::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr absl::string_view kOpenSSHMagic = absl::string_view("openssh-key-v1\0", 15);
// AlgorithmIdentifier of rsaEncryption with NULL parameters.
constexpr unsigned char kRsaAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                           0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

std::string ColonHex(const unsigned char* data, unsigned int size) {
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    absl::StrAppend(&out, absl::Hex(data[i], absl::kZeroPad2));
  }
  return out;
}

// ColonHex of the digest `md` of `data`.
std::string Digest(const EVP_MD* md, absl::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return "";
  return ColonHex(out, size);
}

std::string SHA256Base64(absl::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return absl::Base64Escape(absl::string_view(reinterpret_cast<char*>(out), size));
}

// --- OpenSSH wire strings and DER -----------------------------------------------

void PutString(std::string& out, absl::string_view value) {
  const uint32_t size = static_cast<uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out.append(value.data(), value.size());
}

// Reads one length-prefixed string off the front of `data`.
bool TakeString(absl::string_view& data, absl::string_view& value) {
  if (data.size() < 4) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t size = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                        (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  if (data.size() - 4 < size) return false;
  value = data.substr(4, size);
  data.remove_prefix(4 + size);
  return true;
}

std::string Der(unsigned char tag, absl::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t size = content.size();
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else {
    std::string length;
    for (size_t rest = size; rest > 0; rest >>= 8) {
      length.insert(length.begin(), static_cast<char>(rest & 0xFF));
    }
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  out.append(content.data(), content.size());
  return out;
}

// An SSH mpint is already a DER INTEGER's content (two's complement, a
// leading zero byte when the top bit is set).
std::string RsaPublicKeyDer(absl::string_view e, absl::string_view n) {
  const std::string key = Der(0x30, Der(0x02, n) + Der(0x02, e));
  const std::string algorithm(reinterpret_cast<const char*>(kRsaAlgorithm),
                              sizeof kRsaAlgorithm);
  return Der(0x30, algorithm + Der(0x03, std::string(1, '\0') + key));
}

// Fingerprints of an OpenSSH public key blob.
absl::StatusOr<KeyFingerprints> BlobFingerprints(absl::string_view blob) {
  absl::string_view rest = blob;
  absl::string_view type;
  if (!TakeString(rest, type)) return absl::InvalidArgumentError("truncated public key");
  KeyFingerprints key;
  if (type == "ssh-ed25519") {
    key.key_type = "ed25519";
    key.fingerprints.push_back(SHA256Base64(blob));
    return key;
  }
  if (type == "ssh-rsa") {
    absl::string_view e, n;
    if (!TakeString(rest, e) || !TakeString(rest, n)) {
      return absl::InvalidArgumentError("truncated RSA public key");
    }
    key.key_type = "rsa";
    key.fingerprints.push_back(Digest(EVP_md5(), RsaPublicKeyDer(e, n)));
    key.fingerprints.push_back(Digest(EVP_md5(), blob));
    return key;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "a ", type, " key; EC2 key pairs are RSA or ED25519"));
}

// What is read of a private key: its public half as an OpenSSH blob and,
// for a PEM RSA key, the private key's PKCS#8 DER form.
struct ReadKey {
  std::string blob;
  std::string pkcs8_der;
};

absl::StatusOr<ReadKey> ReadOpenSSHKey(absl::string_view text) {
  size_t begin = text.find(kOpenSSHBegin);
  size_t end = text.find(kOpenSSHEnd);
  if (end == absl::string_view::npos || end < begin) {
    return absl::InvalidArgumentError("an OpenSSH key without its end line");
  }
  std::string body;
  for (absl::string_view line : absl::StrSplit(
           text.substr(begin + kOpenSSHBegin.size(), end - begin - kOpenSSHBegin.size()),
           '\n')) {
    absl::StrAppend(&body, absl::StripAsciiWhitespace(line));
  }
  std::string data;
  if (!absl::Base64Unescape(body, &data)) {
    return absl::InvalidArgumentError("an OpenSSH key that is not base64");
  }
  absl::string_view rest = data;
  absl::string_view cipher, kdf, kdf_options, public_blob;
  if (!absl::ConsumePrefix(&rest, kOpenSSHMagic) || !TakeString(rest, cipher) ||
      !TakeString(rest, kdf) || !TakeString(rest, kdf_options) || rest.size() < 4) {
    return absl::InvalidArgumentError("an OpenSSH key whose header cannot be read");
  }
  rest.remove_prefix(4);  // the number of keys; the first is the one used
  if (!TakeString(rest, public_blob)) {
    return absl::InvalidArgumentError("an OpenSSH key without its public half");
  }
  return ReadKey{std::string(public_blob), ""};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// A passphrase prompt that gives none: the daemon never asks.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

// An RSA key parameter ("n", "e") as an SSH mpint's content: big-endian,
// with a leading zero byte when the top bit is set.
std::string Mpint(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return "";
  std::unique_ptr<BIGNUM, BignumDeleter> bn(raw);
  std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  if (!out.empty() && (static_cast<unsigned char>(out[0]) & 0x80) != 0) {
    out.insert(out.begin(), '\0');
  }
  return out;
}

absl::StatusOr<ReadKey> ReadPEMKey(absl::string_view text) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return absl::InternalError("cannot read the key: out of memory");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
  if (pkey == nullptr) {
    if (absl::StrContains(text, "ENCRYPTED")) {
      return absl::FailedPreconditionError(
          "the key is protected by a passphrase, which ssh cannot be given "
          "here (it runs without prompting); keep an unprotected copy for tavrin");
    }
    return absl::InvalidArgumentError("not a private key OpenSSL can read");
  }
  ReadKey key;
  if (EVP_PKEY_base_id(pkey.get()) == EVP_PKEY_RSA) {
    const std::string e = Mpint(pkey.get(), "e");
    const std::string n = Mpint(pkey.get(), "n");
    if (e.empty() || n.empty()) {
      return absl::InvalidArgumentError("an RSA key whose public half cannot be read");
    }
    PutString(key.blob, "ssh-rsa");
    PutString(key.blob, e);
    PutString(key.blob, n);
    unsigned char* der = nullptr;
    PKCS8_PRIV_KEY_INFO* pkcs8 = EVP_PKEY2PKCS8(pkey.get());
    int size = pkcs8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8, &der) : -1;
    PKCS8_PRIV_KEY_INFO_free(pkcs8);
    if (size > 0) key.pkcs8_der.assign(reinterpret_cast<char*>(der), size);
    OPENSSL_free(der);
    return key;
  }
  if (EVP_PKEY_base_id(pkey.get()) == EVP_PKEY_ED25519) {
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &size) != 1) {
      return absl::InvalidArgumentError("an ED25519 key whose public half cannot be read");
    }
    PutString(key.blob, "ssh-ed25519");
    PutString(key.blob, absl::string_view(reinterpret_cast<char*>(raw), size));
    return key;
  }
  return absl::InvalidArgumentError("a key of a type EC2 key pairs do not have "
                                    "(they are RSA or ED25519)");
}

absl::StatusOr<ReadKey> ReadPrivateKey(absl::string_view key_text) {
  if (absl::StrContains(key_text, kOpenSSHBegin)) return ReadOpenSSHKey(key_text);
  return ReadPEMKey(key_text);
}

// Hex fingerprints compare without regard to case, base64 ones without
// their padding.
std::string Comparable(absl::string_view fingerprint) {
  fingerprint = absl::StripAsciiWhitespace(fingerprint);
  if (absl::StrContains(fingerprint, ':')) return absl::AsciiStrToLower(fingerprint);
  return std::string(absl::StripSuffix(absl::StripSuffix(fingerprint, "="), "="));
}

}  // namespace

absl::StatusOr<KeyFingerprints> PrivateKeyFingerprints(absl::string_view key_text) {
  absl::StatusOr<ReadKey> read = ReadPrivateKey(key_text);
  if (!read.ok()) return read.status();
  absl::StatusOr<KeyFingerprints> key = BlobFingerprints(read->blob);
  if (!key.ok()) return key.status();
  if (!read->pkcs8_der.empty()) {
    // What EC2 shows for an RSA key it made comes first.
    key->fingerprints.insert(key->fingerprints.begin(),
                             Digest(EVP_sha1(), read->pkcs8_der));
  }
  return key;
}

absl::StatusOr<std::string> PublicKeyLine(absl::string_view key_text) {
  absl::StatusOr<ReadKey> read = ReadPrivateKey(key_text);
  if (!read.ok()) return read.status();
  absl::string_view rest = read->blob;
  absl::string_view type;
  if (!TakeString(rest, type)) return absl::InvalidArgumentError("truncated public key");
  if (type != "ssh-rsa" && type != "ssh-ed25519") {
    return absl::InvalidArgumentError(absl::StrCat(
        "a ", type, " key; EC2 key pairs are RSA or ED25519"));
  }
  return absl::StrCat(type, " ", absl::Base64Escape(read->blob));
}

bool FingerprintMatches(const KeyFingerprints& key, absl::string_view fingerprint) {
  const std::string wanted = Comparable(fingerprint);
  if (wanted.empty()) return false;
  for (const std::string& mine : key.fingerprints) {
    if (Comparable(mine) == wanted) return true;
  }
  return false;
}

}  // namespace tavrin::aws
