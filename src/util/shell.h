// Quoting text for a POSIX shell, used wherever a value has to travel inside
// a command line that a remote (or local) shell will parse, and the two ways
// tavrin splits a command line into words without running a shell.
#ifndef TAVRIN_UTIL_SHELL_H_
#define TAVRIN_UTIL_SHELL_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin {

// Returns `text` unchanged when it holds only characters no shell treats
// specially (letters, digits and _ - . / @ % + = : ,), otherwise wrapped in
// single quotes with embedded single quotes escaped. The empty string is ''.
std::string ShellQuote(absl::string_view text);

// Quotes each word and joins them with single spaces.
std::string ShellJoin(const std::vector<std::string>& words);

// Splits a command line that tavrin built with ShellJoin back into its words,
// strictly: blanks separate words, single quotes keep everything literally,
// backslash escapes one character. Anything a shell would expand or
// interpret (unquoted $ ` | & ; < > ( ) * ? [ ] { } ~ #, double quotes, a
// line break) is refused with INVALID_ARGUMENT, so the words can be run
// without a shell and mean the same thing.
absl::StatusOr<std::vector<std::string>> SplitQuotedWords(absl::string_view line);

// Splits a command line a user wrote (an AWS profile's credential_process)
// the way Python's shlex.split does, as the AWS CLI runs it: blanks separate
// words, single quotes keep text literally, inside double quotes only \" and
// \\ are escapes, a backslash outside quotes escapes the next character. Shell
// syntax such as $ or | is kept as plain text; nothing is expanded.
// INVALID_ARGUMENT for an unterminated quote or a trailing backslash.
absl::StatusOr<std::vector<std::string>> SplitLikeShlex(absl::string_view line);

}  // namespace tavrin

#endif  // TAVRIN_UTIL_SHELL_H_
