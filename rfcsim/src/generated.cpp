// Generated rows: the deterministic values of synthetic rows, written straight
// into the caller's text.
#include "generated.h"

#include <algorithm>

#include "values.h"

namespace rfcsim {
namespace {

// Generated values are made once per row read, so they are written straight
// into the caller's text: no temporary strings, no printf.
using Digits = DecimalDigits;

// A value with more digits than width is appended whole, not cut, so a caller that needs a fixed
// width reduces it first. Value 7 with width 3 gives 007.
void append_padded(std::u16string& out, std::uint64_t value, std::size_t width) {
  const Digits digits(value);
  const std::u16string_view text = digits.view();
  if (text.size() < width) out.append(width - text.size(), u'0');
  out.append(text);
}

// The lowest byte of value lands in the last two digits, so 0x1A2 in 4 bytes gives 000001A2. Bytes
// past the eighth keep their zeros, since a shift by 64 or more bits is undefined; a field of
// fewer than 8 bytes loses the high ones.
void append_hex(std::u16string& out, std::uint64_t value, std::size_t bytes) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const std::size_t start = out.size();
  out.append(2 * bytes, u'0');
  for (std::size_t i = 0; i < bytes && i < 8; ++i) {
    const unsigned byte = static_cast<unsigned>((value >> (8 * i)) & 0xFF);
    out[start + 2 * (bytes - 1 - i)] = kDigits[byte >> 4];
    out[start + 2 * (bytes - 1 - i) + 1] = kDigits[byte & 0x0F];
  }
}

// Text of at most kShortTextUnits characters, built in place.
class ShortText {
 public:
  explicit ShortText(char16_t* units) : units_(units) {}
  // No bound is checked here: callers must put no more than the array behind units holds.
  void put(char16_t unit) { units_[size_++] = unit; }
  void put(std::u16string_view text) {
    for (char16_t unit : text) units_[size_++] = unit;
  }
  // value below 100, as two digits.
  void put_two(unsigned value) {
    units_[size_++] = static_cast<char16_t>(u'0' + value / 10);
    units_[size_++] = static_cast<char16_t>(u'0' + value % 10);
  }
  std::size_t size() const { return size_; }

 private:
  char16_t* units_;
  std::size_t size_ = 0;
};

// The day count is moved to one from 0000-03-01. With years starting in March the leap day comes
// last, and month lengths follow one formula. Day 0 gives z 730425, era 4, yoe 399, doy 306 and mp
// 10, which is 2000-01-01.
void put_date_of_day(ShortText& out, std::size_t day) {
  // Days from 2000-01-01, civil calendar.
  long z = static_cast<long>(day) + 10957 + 719468;
  const long era = z / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.put_two(static_cast<unsigned>(y / 100));  // years 2000 to 2099
  out.put_two(static_cast<unsigned>(y % 100));
  out.put_two(static_cast<unsigned>(m));
  out.put_two(static_cast<unsigned>(d));
}

// Nothing guards against overflow, which starts at exponent 20; the calls here pass at most 18.
std::uint64_t power_of_ten(std::size_t exponent) {
  std::uint64_t value = 1;
  for (std::size_t i = 0; i < exponent; ++i) value *= 10;
  return value;
}

}  // namespace

// For BCD, length counts bytes and 2 * length - 1 is the number of digits: with length 2, row 1234
// gives 234. On false, value is left untouched.
bool generated_unsigned(const FieldDef& field, std::size_t row, std::uint64_t& value) {
  switch (field.type) {
    case RFCTYPE_BCD:
      // Five digits but in the smallest fields; a constant divisor is a multiplication.
      value = 2 * field.length - 1 >= 5 ? row % 100000 : row % power_of_ten(2 * field.length - 1);
      return true;
    case RFCTYPE_INT: value = row % 10000; return true;
    case RFCTYPE_INT2: value = row % 100; return true;
    case RFCTYPE_INT1: value = row % 10; return true;
    case RFCTYPE_INT8: value = row % 100000000; return true;
    default: return false;
  }
}

bool generated_short_text(const FieldDef& field, const DecimalDigits& row_digits, std::size_t column,
                          char16_t (&units)[kShortTextUnits], std::size_t& length) {
  const std::size_t row = row_digits.value();
  ShortText out(units);
  switch (field.type) {
    // The letter comes from the column and the rest from the end of the row number: column 2, row
    // 345, length 3 gives C45. A field of one character has no room for digits, so there the row
    // shifts the letter: column 2, row 25 gives B.
    case RFCTYPE_CHAR:
      // A letter and at most the 20 digits of row.
      out.put(static_cast<char16_t>(u'A' + (column + (field.length == 1 ? row : 0)) % 26));
      if (field.length > 1) out.put(row_digits.last(field.length - 1));
      break;
    case RFCTYPE_NUM: {
      // row mod 10^n, zero-padded: the last n digits (at most 18).
      if (field.length > kShortTextUnits) return false;
      // Row 12345 gives 345 in a field of 3 and 00012345 in one of 8. The limit of 18 must match
      // the one in append_generated, or long NUM fields would follow another rule.
      const std::u16string_view digits = row_digits.last(std::min<std::size_t>(field.length, 18));
      for (std::size_t i = digits.size(); i < field.length; ++i) out.put(u'0');
      out.put(digits);
      break;
    }
    case RFCTYPE_DATE: put_date_of_day(out, row % 36500); break;
    case RFCTYPE_TIME: {
      // Each row moves on by 37 seconds and wraps after a day: row 100 is 3700 seconds, written
      // 010140.
      const auto seconds = static_cast<unsigned>((row * 37) % 86400);
      out.put_two(seconds / 3600);
      out.put_two(seconds / 60 % 60);
      out.put_two(seconds % 60);
      break;
    }
    default: return false;
  }
  length = out.size();
  return true;
}

void append_generated(std::u16string& out, const FieldDef& field, std::size_t row, std::size_t column) {
  char16_t units[kShortTextUnits];
  std::size_t length = 0;
  // What generated_short_text refuses goes on to the switch below, so its NUM case runs just for
  // fields of more than 32 digits.
  if (generated_short_text(field, DecimalDigits(row), column, units, length)) {
    out.append(units, length);
    return;
  }
  switch (field.type) {
    case RFCTYPE_NUM:
      append_padded(out, row % power_of_ten(std::min<std::size_t>(field.length, 18)), field.length);
      return;
    case RFCTYPE_BCD:
    case RFCTYPE_INT:
    case RFCTYPE_INT2:
    case RFCTYPE_INT1:
    case RFCTYPE_INT8: {
      std::uint64_t value = 0;
      generated_unsigned(field, row, value);
      if (field.type != RFCTYPE_BCD || field.decimals == 0) {
        out.append(Digits(value).view());
        return;
      }
      // Padding to one digit more than the decimals leaves a digit before the point: with 2
      // decimals, 7 becomes 007 and then 0.07.
      append_padded(out, value, field.decimals + 1);
      out.insert(out.end() - field.decimals, u'.');
      return;
    }
    case RFCTYPE_FLOAT:
      out.append(Digits(row).view());
      out.append(u".5");
      return;
    case RFCTYPE_BYTE: append_hex(out, row, field.length); return;
    case RFCTYPE_STRING:
      out.push_back(u'S');
      out.append(Digits(row).view());
      return;
    // Four bytes hold the row modulo 2^32, in eight hex digits.
    case RFCTYPE_XSTRING: append_hex(out, row, 4); return;
    default: return;
  }
}

std::u16string generated_text(const FieldDef& field, std::size_t row, std::size_t column) {
  std::u16string text;
  append_generated(text, field, row, column);
  if (field.type != RFCTYPE_FLOAT) return text;
  std::u16string canonical;
  canonical_text(field, text, canonical);
  return canonical;
}

}  // namespace rfcsim
