// Text from outside tavrin (a node's output quoted in an error, a file name
// a node made, a program's message) made safe for where tavrin keeps and
// shows text: proto `string` fields, the job ledger, log lines and error
// messages all need valid UTF-8, and a terminal must not take an error's
// bytes for its own control sequences. Every such text passes through here
// on its way there; the script's own output never does (it is bytes end to
// end, and the user's).
#ifndef TAVRIN_UTIL_UTF8_H_
#define TAVRIN_UTIL_UTF8_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace tavrin {

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF), which is what protobuf demands of a `string` field.
bool IsValidUTF8(absl::string_view text);

// `text` with each invalid sequence (each maximal ill-formed subpart, as
// Unicode recommends) replaced by U+FFFD. Valid text comes back unchanged.
std::string ValidUTF8(absl::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a multi-byte character.
absl::string_view CutUTF8(absl::string_view text, size_t max_bytes);

// The longest suffix of `text` of at most `max_bytes` bytes that does not
// start inside a multi-byte character.
absl::string_view TailUTF8(absl::string_view text, size_t max_bytes);

// ValidUTF8(text) with control characters shown rather than obeyed: line
// breaks and tabs stay; every other C0 control, DEL and the C1 controls
// (U+0080 to U+009F, which some terminals read as escape sequences) become
// "\xNN" and "\u00NN". For printing untrusted text on a terminal.
std::string EscapeControls(absl::string_view text);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_UTF8_H_
