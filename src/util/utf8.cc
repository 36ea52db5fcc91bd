// UTF-8 checks and repair, by the well-formed byte sequences of the
// Unicode standard (Table 3-7): the second byte's range depends on the
// first, which rules out overlong forms, surrogates and code points above
// U+10FFFF.
#include "src/util/utf8.h"

#include "absl/strings/str_cat.h"

namespace tavrin {
namespace {

constexpr absl::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed character at text[at], or 0 when there is
// none; then `*bad` is the length of the maximal ill-formed subpart there
// (at least 1), which one U+FFFD replaces.
size_t CharLength(absl::string_view text, size_t at, size_t* bad) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  *bad = 1;
  if (length == 0) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const unsigned char c = byte(i);
    const bool fits = i == 1 ? (c >= low && c <= high) : Continuation(c);
    if (!fits) return 0;
    *bad = i + 1;
  }
  return length;
}

}  // namespace

bool IsValidUTF8(absl::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t bad = 0;
    const size_t length = CharLength(text, at, &bad);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string ValidUTF8(absl::string_view text) {
  if (IsValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t at = 0; at < text.size();) {
    size_t bad = 0;
    const size_t length = CharLength(text, at, &bad);
    if (length == 0) {
      out.append(kReplacement.data(), kReplacement.size());
      at += bad;
    } else {
      out.append(text.data() + at, length);
      at += length;
    }
  }
  return out;
}

absl::string_view CutUTF8(absl::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Back over the continuation bytes of a character the cut would split
  // (at most three; beyond that the bytes were no character anyway).
  for (int i = 0; i < 3 && end > 0 && Continuation(static_cast<unsigned char>(text[end])); ++i) {
    --end;
  }
  if (end < max_bytes && Continuation(static_cast<unsigned char>(text[end]))) end = max_bytes;
  return text.substr(0, end);
}

absl::string_view TailUTF8(absl::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t start = text.size() - max_bytes;
  for (int i = 0; i < 3 && start < text.size() &&
                  Continuation(static_cast<unsigned char>(text[start]));
       ++i) {
    ++start;
  }
  return text.substr(start);
}

std::string EscapeControls(absl::string_view text) {
  const std::string valid = ValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t at = 0; at < valid.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(valid[at]);
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      absl::StrAppend(&out, "\\x", absl::Hex(c, absl::kZeroPad2));
    } else if (c == 0xC2 && at + 1 < valid.size() &&
               static_cast<unsigned char>(valid[at + 1]) <= 0x9F) {
      // U+0080..U+009F, encoded as C2 80..C2 9F.
      absl::StrAppend(&out, "\\u00",
                      absl::Hex(static_cast<unsigned char>(valid[at + 1]), absl::kZeroPad2));
      ++at;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace tavrin
