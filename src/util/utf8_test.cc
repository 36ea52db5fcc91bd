/*
 * Checks UTF-8 repair, validation, cutting to a byte limit and escaping of control characters,
 * using literal byte sequences. Repair and validation run over one table and are checked against
 * each other, while the two cuts are tried at every limit around the length of a short text.
 */
#include "src/util/utf8.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin {
namespace {

constexpr char kFFFD[] = "\xEF\xBF\xBD";

TEST(UTF8Test, RepairReplacesEachIllFormedSubpartOnce) {
  const std::string r = kFFFD;
  // In "\xE2\x82x" the 82 is a fitting second byte, so both bytes become one U+FFFD and the x
  // survives. In "\xE0\x80\xAF" the 80 is below the A0 that E0 requires, so each byte is replaced
  // separately.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF\xFE", r + r},                         // bytes that start nothing
      {"latin-1 caf\xE9!", "latin-1 caf" + r + "!"},
      {"cut \xE2\x82", "cut " + r},                // a character cut by a cap
      {"\xE2\x82x", r + "x"},                      // one U+FFFD for the cut part
      {"\xC0\xAF", r + r},                         // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                 // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                 // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\x80 lone continuation", r + " lone continuation"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.out) << c.in;
    EXPECT_TRUE(IsValidUTF8(ValidUTF8(c.in))) << c.in;
    // Valid input is exactly the input that repair leaves unchanged.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.out) << c.in;
  }
}

TEST(UTF8Test, CapsCutOnCharacterBoundaries) {
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC";  // two 3-byte characters
  for (size_t cap = 0; cap <= euros.size() + 1; ++cap) {
    absl::string_view head = CutUTF8(euros, cap);
    absl::string_view tail = TailUTF8(euros, cap);
    EXPECT_LE(head.size(), cap);
    EXPECT_LE(tail.size(), cap);
    EXPECT_TRUE(IsValidUTF8(head)) << cap;
    EXPECT_TRUE(IsValidUTF8(tail)) << cap;
    // With a cap of 4, the head backs up from byte 4 to the lead byte at 3 and the tail moves
    // forward from 2 to 3, so both keep one whole character.
    EXPECT_EQ(head.size(), cap >= 6 ? 6u : cap >= 3 ? 3u : 0u) << cap;
    EXPECT_EQ(tail.size(), head.size()) << cap;
  }
  // Bytes that are no characters at all are cut where the cap says.
  EXPECT_EQ(CutUTF8("\x80\x80\x80\x80\x80", 4).size(), 4u);
  EXPECT_EQ(CutUTF8("abc", 10), "abc");
}

TEST(UTF8Test, EscapeShowsControlsAndKeepsLinesAndTabs) {
  EXPECT_EQ(EscapeControls("line one\n\tline two"), "line one\n\tline two");
  EXPECT_EQ(EscapeControls("red \x1B[31mtext\x1B[0m\r"), "red \\x1b[31mtext\\x1b[0m\\x0d");
  EXPECT_EQ(EscapeControls("bell\x07 del\x7F"), "bell\\x07 del\\x7f");
  // The literal is split because "\x9B2" would be read as one longer hex escape.
  EXPECT_EQ(EscapeControls("csi \xC2\x9B" "2J"), "csi \\u009b2J");  // C1 CSI
  // C2 A0 shares its lead byte with the C1 controls but lies just above their last second byte,
  // 9F, so it is kept.
  EXPECT_EQ(EscapeControls("caf\xC3\xA9 \xC2\xA0nbsp"), "caf\xC3\xA9 \xC2\xA0nbsp");
  EXPECT_EQ(EscapeControls("raw \xFF"), std::string("raw ") + kFFFD);
}

}  // namespace
}  // namespace tavrin
