/*
 * Packs a condition into lines greedily: tokens_of splits it and notes which tokens had a blank
 * before them, then option_lines adds each token to the current line or starts a new one. Lengths
 * are compared in units_of's count, not in UTF-8 bytes.
 */
#include "table/option_lines.h"

#include <stdexcept>
#include <string_view>

namespace sap_rfc {

namespace {

struct Token {
  std::string text;
  // Lets K1='a', which splits into K1= and 'a', be joined again without a blank.
  bool after_blank = false;
};

// Characters in the SDK's units: a character outside the BMP takes two.
std::size_t units_of(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes (10xxxxxx) add nothing, so the four bytes F0 9F 98 80 count 2: one here,
    // one below.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_single(char c) {
  return c == '(' || c == ')' || c == ',';
}

// The end of the quoted literal that starts at `i` (a quote inside one is doubled).
std::size_t literal_end(const std::string& condition, std::size_t i) {
  // Skips the opening quote first; in 'a''b' the inner pair is stepped over together, so only the
  // last quote ends the literal.
  for (++i;; ++i) {
    if (i == condition.size()) throw std::invalid_argument("where: a quoted literal is not closed");
    if (condition[i] != '\'') continue;
    if (i + 1 < condition.size() && condition[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
}

// Quoted literals, parentheses and commas, and runs of anything else between blanks.
std::vector<Token> tokens_of(const std::string& condition) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < condition.size()) {
    const bool blank = is_blank_char(condition[i]);
    while (i < condition.size() && is_blank_char(condition[i])) ++i;
    if (i == condition.size()) break;
    const std::size_t start = i;
    if (condition[i] == '\'') {
      i = literal_end(condition, i);
    } else if (is_single(condition[i])) {
      ++i;
    } else {
      while (i < condition.size() && !is_blank_char(condition[i]) && condition[i] != '\'' && !is_single(condition[i])) {
        ++i;
      }
    }
    tokens.push_back(Token{condition.substr(start, i - start), blank});
  }
  return tokens;
}

}  // namespace

std::vector<std::string> option_lines(const std::string& condition, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const Token& token : tokens_of(condition)) {
    const std::size_t size = units_of(token.text);
    if (size > width) {
      throw std::invalid_argument("where: the token " + token.text + " is longer than the " + std::to_string(width) +
                                  " characters of an OPTIONS line");
    }
    const bool blank = token.after_blank && !line.empty();
    // With width 72 and 70 units on the line, a token of 2 still fits, but with a blank before it
    // makes 73 and starts a new line, where the blank is dropped.
    if (!line.empty() && units_of(line) + (blank ? 1 : 0) + size > width) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      line.clear();
    } else if (blank) {
      line.push_back(' ');
    }
    line += token.text;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace sap_rfc
