// POSIX shell quoting and splitting.
#include "src/util/shell.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace tavrin {

std::string ShellQuote(absl::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) &&
        absl::string_view("_-./@%+=:,").find(c) == absl::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(w);
  }
  return out;
}

absl::StatusOr<std::vector<std::string>> SplitQuotedWords(absl::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == absl::string_view::npos) {
        return absl::InvalidArgumentError(
            absl::StrCat("unterminated quote in command: ", line));
      }
      word.append(line.data() + i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '\\') {
      if (i + 1 >= line.size() || line[i + 1] == '\n') {
        return absl::InvalidArgumentError(
            absl::StrCat("dangling backslash in command: ", line));
      }
      word += line[++i];
      in_word = true;
    } else if (absl::string_view("$`|&;<>()*?[]{}~#\"\n").find(c) !=
               absl::string_view::npos) {
      return absl::InvalidArgumentError(absl::StrCat(
          "command uses shell syntax (", std::string(1, c),
          ") that is not supported here: ", line));
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

absl::StatusOr<std::vector<std::string>> SplitLikeShlex(
    absl::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= line.size()) {
        return absl::InvalidArgumentError("command line ends with a backslash");
      }
      word.push_back(line[++i]);
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == absl::string_view::npos) {
        return absl::InvalidArgumentError("unterminated ' in command line");
      }
      word.append(line.data() + i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            (line[j + 1] == '"' || line[j + 1] == '\\')) {
          ++j;
        }
        word.push_back(line[j]);
      }
      if (j >= line.size()) {
        return absl::InvalidArgumentError("unterminated \" in command line");
      }
      i = j;
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tavrin
