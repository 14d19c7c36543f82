/*
 * Reads, compares and prints decimal numbers as a sign, a digit string and a power of ten, so no
 * value passes through binary floating point. parse_decimal brings each value to one normal form
 * without outer zeros, and the comparison, the range check and the output all rely on it. Zero is
 * the empty digit string, which each public function handles before it looks at digits or
 * exponent.
 */
#include "decimal.h"

#include <algorithm>

namespace rfcsim {
namespace {

// Only ASCII digits count, which keeps the cast to char in read_digits lossless.
bool is_digit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Reads digits into out; false if there were none.
bool read_digits(u16view text, std::size_t& pos, std::string& out) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) out.push_back(static_cast<char>(text[pos++]));
  return pos > start;
}

// Must consume the rest of the text, so "12x" and "1E" both fail. Without an exponent part the
// caller's value stays as it is. At most nine exponent digits are taken, leading zeros included,
// so that std::stol cannot overflow a 32-bit long.
bool read_exponent(u16view text, std::size_t& pos, long& exponent) {
  if (pos == text.size()) return true;
  if (text[pos] != u'E' && text[pos] != u'e') return false;
  ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) negative = text[pos++] == u'-';
  std::string digits;
  if (!read_digits(text, pos, digits) || pos != text.size() || digits.size() > 9) return false;
  exponent = std::stol(digits) * (negative ? -1 : 1);
  return true;
}

// Exponent of the first digit: 1234 × 10^-2 (12.34) has 1.
long adjusted(const Decimal& value) {
  return value.exponent + static_cast<long>(value.digits.size()) - 1;
}

// Needs at least one digit. 1234 × 10^-2 has 4 - 2 = 2 integer digits and gives 12.34; 5 × 10^-3
// has 1 - 3 = -2, so two zeros follow the point: 0.005.
std::string plain(const Decimal& value) {
  const long size = static_cast<long>(value.digits.size());
  std::string out = value.negative ? "-" : "";
  if (value.exponent >= 0) return out + value.digits + std::string(static_cast<std::size_t>(value.exponent), '0');
  const long integer_digits = size + value.exponent;
  if (integer_digits > 0) {
    const auto split = static_cast<std::size_t>(integer_digits);
    return out + value.digits.substr(0, split) + "." + value.digits.substr(split);
  }
  return out + "0." + std::string(static_cast<std::size_t>(-integer_digits), '0') + value.digits;
}

// Also needs a digit: 5 × 10^-7 gives 5E-07.
std::string scientific(const Decimal& value) {
  std::string out = value.negative ? "-" : "";
  out += value.digits.substr(0, 1);
  if (value.digits.size() > 1) out += "." + value.digits.substr(1);
  const long exponent = adjusted(value);
  const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
  return out + (exponent < 0 ? "E-" : "E+") + (magnitude.size() < 2 ? "0" : "") + magnitude;
}

}  // namespace

bool parse_decimal(u16view text, Decimal& out) {
  text = trim_blanks(text);
  out = Decimal{};
  if (text.empty()) return true;
  std::size_t pos = 0;
  if (text[pos] == u'+' || text[pos] == u'-') out.negative = text[pos++] == u'-';
  std::string whole;
  std::string fraction;
  bool any = read_digits(text, pos, whole);
  if (pos < text.size() && text[pos] == u'.') {
    ++pos;
    any = read_digits(text, pos, fraction) || any;
  }
  if (!any || !read_exponent(text, pos, out.exponent)) return false;
  // "-0012.340E2" gives the digits 0012340 and the exponent 2 - 3 = -1. Dropping the leading zeros
  // leaves 12340, and moving the trailing zero into the exponent leaves 1234 × 10^0.
  out.digits = whole + fraction;
  out.exponent -= static_cast<long>(fraction.size());
  const std::size_t first = out.digits.find_first_not_of('0');
  out.digits.erase(0, first == std::string::npos ? out.digits.size() : first);
  const std::size_t last = out.digits.find_last_not_of('0');
  const std::size_t zeros = out.digits.size() - (last == std::string::npos ? 0 : last + 1);
  out.digits.resize(out.digits.size() - zeros);
  out.exponent += static_cast<long>(zeros);
  // Zero loses its sign and exponent here, so "-0.00" equals "0".
  if (out.digits.empty()) out = Decimal{};
  return true;
}

int compare_decimal(const Decimal& a, const Decimal& b) {
  const bool a_zero = a.digits.empty();
  const bool b_zero = b.digits.empty();
  if (a_zero || b_zero) {
    const int a_sign = a_zero ? 0 : (a.negative ? -1 : 1);
    const int b_sign = b_zero ? 0 : (b.negative ? -1 : 1);
    return a_sign - b_sign;
  }
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude = 0;
  if (adjusted(a) != adjusted(b)) {
    magnitude = adjusted(a) < adjusted(b) ? -1 : 1;
  } else {
    // With equal first-digit exponents, text order is numeric order because trailing zeros are
    // gone: 12 against 12.3 compares "12" with "123", and the prefix is the smaller.
    const int order = a.digits.compare(b.digits);
    magnitude = order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  return a.negative ? -magnitude : magnitude;
}

bool fits_decfloat(const Decimal& value, std::size_t digits, long min_exponent, long max_exponent) {
  if (value.digits.empty()) return true;
  return value.digits.size() <= digits && adjusted(value) >= min_exponent && adjusted(value) <= max_exponent;
}

std::u16string decfloat_text(const Decimal& value, std::size_t width) {
  if (value.digits.empty()) return u"0";
  // A plain form can run to thousands of zeros; it is built only when it may fit.
  const auto limit = static_cast<long>(width);
  if (adjusted(value) < limit && -value.exponent < limit) {
    const std::string text = plain(value);
    if (text.size() <= width) return widen_ascii(text);
  }
  return widen_ascii(scientific(value));
}

}  // namespace rfcsim
