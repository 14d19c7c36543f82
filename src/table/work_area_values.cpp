/*
 * Turns the UTF-16 text of single fields into typed values: integers, scaled decimals, doubles,
 * days since 1970, seconds of a day and bytes. The parsers answer through Parsed, and an output
 * counts only when the answer is Value, since some are written before the last check. Numeric
 * texts lose their outer blanks first; dates, times, digit strings and hex are matched as they
 * stand, so a blank in them is refused. No state is kept between calls.
 */
#include "table/work_area_values.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace sap_rfc {

namespace {

// The longest numeric text that is read: 38 digits, point, sign, and an exponent.
constexpr std::size_t kMaxNumberLength = 64;

// The ASCII of a numeric text without blanks at either end; false for any
// other character, or a text too long to be a number.
bool ascii_of(std::u16string_view text, std::string& out) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  if (end - begin > kMaxNumberLength) return false;
  out.clear();
  for (std::size_t i = begin; i < end; ++i) {
    // Checked before the cast: narrowing a wider unit to char could turn it into some unrelated
    // ASCII character.
    if (text[i] >= 0x80) return false;
    out.push_back(static_cast<char>(text[i]));
  }
  return true;
}

// A numeric text without blanks at either end; false for a text too long to
// be a number.
bool trimmed_number(std::u16string_view& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  // The caller's view is narrowed even when the answer is false.
  text = text.substr(begin, end - begin);
  return text.size() <= kMaxNumberLength;
}

// A sign after the digits, as ABAP writes negative numbers into characters,
// or before them; never both.
bool take_sign(std::u16string_view& text) {
  if (text.empty()) return false;
  // Only one sign is removed: "-5-" becomes "-5", whose remaining '-' the callers' digit checks
  // then refuse. A lone "-" leaves an empty text, which the callers must refuse themselves.
  if (text.back() == u'-') {
    text.remove_suffix(1);
    return true;
  }
  if (text.front() == u'-' || text.front() == u'+') {
    const bool negative = text.front() == u'-';
    text.remove_prefix(1);
    return negative;
  }
  return false;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True for an empty text, so callers test the length or emptiness first.
bool only_digits(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Checks nothing: the caller must have made sure that the range lies inside the text and holds
// digits only.
unsigned digits_at(std::u16string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - u'0');
  return value;
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. 1970-01-01 thus
  // falls in year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero; the shift by 399 makes it round down for negative years, so
  // yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The end of a run of digits from `at`.
std::size_t digits_end(const std::string& text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// -?digits(.digits)?(E[+-]?digits)?
bool is_float_form(const std::string& text) {
  // The form is checked ahead of std::from_chars, which would also accept "inf" and "nan".
  std::size_t at = text.empty() || text[0] != '-' ? 0 : 1;
  std::size_t end = digits_end(text, at);
  if (end == at) return false;
  if (end < text.size() && text[end] == '.') {
    at = end + 1;
    end = digits_end(text, at);
    if (end == at) return false;
  }
  if (end < text.size() && text[end] == 'E') {
    at = end + 1;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    end = digits_end(text, at);
    if (end == at) return false;
  }
  return end == text.size();
}

}  // namespace

// Integers and decimals are read where they lie, in one pass and without a
// copy: they run for every number of every row.
Parsed parse_integer(std::u16string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  // The range is expected to reach at most one further below zero than above it, as in two's
  // complement: a negative magnitude may be high + 1 and no more.
  if (!trimmed_number(text)) return Parsed::NotAValue;
  const bool negative = take_sign(text);
  if (text.empty()) return Parsed::NotAValue;
  std::uint64_t magnitude = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return Parsed::NotAValue;
    const auto digit = static_cast<std::uint64_t>(c - u'0');
    // Tested before multiplying, because unsigned overflow would wrap silently and a long text
    // could pass as a small number.
    if (magnitude > (UINT64_MAX - digit) / 10) return Parsed::NotAValue;
    magnitude = magnitude * 10 + digit;
  }
  if (magnitude > static_cast<std::uint64_t>(high) + (negative ? 1 : 0)) return Parsed::NotAValue;
  // Negated while unsigned: a magnitude of 2^63 has no positive std::int64_t, but 0 - 2^63 wraps
  // to the bits of the lowest one.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return value >= low && value <= high ? Parsed::Value : Parsed::NotAValue;
}

// One pass over digits and at most one point: digits past the scale must be
// zeros, leading zeros do not count toward the precision.
Parsed parse_decimal(std::u16string_view text, unsigned precision, unsigned scale, Int128& value) {
  // The result is the number times 10^scale: with precision 5 and scale 2, "1.5-" gives -150. A
  // precision of at most 38 keeps the digits within Int128.
  if (!trimmed_number(text)) return Parsed::NotAValue;
  const bool negative = take_sign(text);
  Int128 digits = 0;
  std::size_t counted = 0;
  const auto add = [&](char16_t c) {
    // Zeros before the first other digit are skipped on both sides of the point, so "0.05" uses
    // one digit of the precision.
    if (counted == 0 && c == u'0') return true;
    if (++counted > precision) return false;
    digits = digits * 10 + (c - u'0');
    return true;
  };
  bool point = false;
  std::size_t whole = 0;
  std::size_t fraction = 0;
  for (char16_t c : text) {
    if (c == u'.') {
      if (point) return Parsed::NotAValue;
      point = true;
      continue;
    }
    if (c < u'0' || c > u'9') return Parsed::NotAValue;
    if (!point) {
      ++whole;
    } else if (fraction++ >= scale) {
      if (c != u'0') return Parsed::NotAValue;
      continue;
    }
    if (!add(c)) return Parsed::NotAValue;
  }
  // Refuses texts without a digit, such as "", "-" and ".".
  if (whole == 0 && fraction == 0) return Parsed::NotAValue;
  // Pads up to the scale, and these zeros count too: with precision 5 and scale 2, "1000" would
  // need six digits and is refused.
  for (std::size_t i = std::min<std::size_t>(fraction, scale); i < scale; ++i) {
    if (!add(u'0')) return Parsed::NotAValue;
  }
  value = negative ? -digits : digits;
  return Parsed::Value;
}

Parsed parse_float(std::u16string_view text, double& value) {
  std::string ascii;
  if (!ascii_of(text, ascii) || !is_float_form(ascii)) return Parsed::NotAValue;
  const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // A magnitude beyond a double's is no value of FLTP either.
  if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) return Parsed::NotAValue;
  return Parsed::Value;
}

Parsed parse_date(std::u16string_view text, std::int64_t& days) {
  // The all-zero date is a null, whereas parse_time reads "000000" as midnight.
  if (text.empty() || text == u"00000000") return Parsed::Null;
  if (text.size() != 8 || !only_digits(text)) return Parsed::NotAValue;
  const unsigned y = digits_at(text, 0, 4);
  const unsigned m = digits_at(text, 4, 2);
  const unsigned d = digits_at(text, 6, 2);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays.
  if (y == 0 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0)) {
    return Parsed::NotAValue;
  }
  days = days_from_civil(y, m, d);
  return Parsed::Value;
}

Parsed parse_time(std::u16string_view text, std::int64_t& seconds) {
  if (text.empty()) return Parsed::Null;
  if (text.size() != 6 || !only_digits(text)) return Parsed::NotAValue;
  const unsigned h = digits_at(text, 0, 2);
  const unsigned m = digits_at(text, 2, 2);
  const unsigned s = digits_at(text, 4, 2);
  if (h > 23 || m > 59 || s > 59) return Parsed::NotAValue;
  seconds = h * 3600 + m * 60 + s;
  return Parsed::Value;
}

// Only judges the text; the digits themselves, leading zeros included, stay with the caller.
Parsed parse_numc(std::u16string_view text) {
  if (text.empty()) return Parsed::Null;
  return only_digits(text) ? Parsed::Value : Parsed::NotAValue;
}

// Needs room for text.size() / 2 bytes in out; "1aF0" writes 0x1A and 0xF0. Pairs ahead of a bad
// one are already written when the text is refused.
Parsed parse_hex(std::u16string_view text, char* out) {
  if (text.size() % 2 != 0) return Parsed::NotAValue;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return Parsed::NotAValue;
    out[i / 2] = static_cast<char>(high * 16 + low);
  }
  return Parsed::Value;
}

// Only the first character after the blanks decides: "  *12" is an overflow, "1*" is not.
bool is_overflow(std::u16string_view text) {
  const std::u16string_view rest = without_leading_blanks(text);
  return !rest.empty() && rest.front() == u'*';
}

// Returns a view into the same characters, so it lives no longer than they do; a blank text gives
// an empty view.
std::u16string_view without_leading_blanks(std::u16string_view text) {
  std::size_t blanks = 0;
  while (blanks < text.size() && text[blanks] == u' ') ++blanks;
  return text.substr(blanks);
}

// The sign is dropped, so a caller that needs it must add it.
std::string decimal_text(Int128 magnitude, unsigned decimals) {
  std::string digits;
  for (Int128 rest = magnitude < 0 ? -magnitude : magnitude; rest > 0; rest /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  }
  // Leaves at least one digit before the point: 5 with 2 decimals becomes "005", then "0.05".
  // Zero, for which the loop yields no digits, becomes "0" without decimals.
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  if (decimals > 0) digits.insert(digits.size() - decimals, 1, '.');
  return digits;
}

}  // namespace sap_rfc
