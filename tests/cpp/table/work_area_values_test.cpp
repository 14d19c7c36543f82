/*
 * Checks the parsers that turn the text of one work area field into a value. A table of cases
 * gives a kind, a text and the expected answer; parsed() picks the parser for the kind and turns
 * its verdict and output into one string, so that a single parameterized test compares them all.
 * Two plain tests cover the helpers that spot an overflow star and strip leading blanks.
 */
#include "table/work_area_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

using sap_rfc::Int128;
using sap_rfc::Parsed;

// Selects the parser and its limits in parsed(). A new kind needs a case there and, if its result
// is not left in number, an entry in the integral test at the end.
enum class Kind { Int1, Int2, Int4, Int8, Dec15_2, Fltp, Dats, Tims, Numc, Raw };

// Takes the digits from the last to the first. The remainder of a negative number is negative in
// C++, so the sign is dropped digit by digit: -123456 gives -6, then -5, and so on. Negating the
// whole value first would overflow for the lowest Int128.
std::string decimal_text(Int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  for (; value != 0; value /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + std::abs(static_cast<int>(value % 10))));
  }
  return negative ? "-" + digits : digits;
}

// The parser's answer as one text: the value, "null" or "not a value".
std::string parsed(Kind kind, const std::u16string& text) {
  std::int64_t number = 0;
  Parsed result = Parsed::NotAValue;
  std::string value;
  switch (kind) {
    // The integer kinds share one parser and differ only in the range passed: "256" fails here on
    // the upper bound and "1-" on the lower, though both fit the 64-bit result.
    case Kind::Int1: result = sap_rfc::parse_integer(text, 0, UINT8_MAX, number); break;
    case Kind::Int2: result = sap_rfc::parse_integer(text, INT16_MIN, INT16_MAX, number); break;
    case Kind::Int4: result = sap_rfc::parse_integer(text, INT32_MIN, INT32_MAX, number); break;
    case Kind::Int8: result = sap_rfc::parse_integer(text, INT64_MIN, INT64_MAX, number); break;
    case Kind::Dats: result = sap_rfc::parse_date(text, number); break;
    case Kind::Tims: result = sap_rfc::parse_time(text, number); break;
    case Kind::Numc:
      result = sap_rfc::parse_numc(text);
      // parse_numc gives only a verdict, so the text itself is the value and keeps its leading
      // zeros. Narrowing each unit to a char loses nothing in an accepted text, which holds digits
      // only.
      value = std::string(text.begin(), text.end());
      break;
    case Kind::Dec15_2: {
      Int128 unscaled = 0;
      // 15 digits in all, 2 of them decimals, and the result is unscaled: "7" becomes 700 and
      // "1.230" becomes 123.
      result = sap_rfc::parse_decimal(text, 15, 2, unscaled);
      value = decimal_text(unscaled);
      break;
    }
    case Kind::Fltp: {
      double real = 0;
      result = sap_rfc::parse_float(text, real);
      char shown[32];
      // 17 significant digits tell any two doubles apart, so a parse that is off by the last bit
      // fails. That is why -2.5E-03 is expected as -0.0025000000000000001.
      std::snprintf(shown, sizeof shown, "%.17g", real);
      value = shown;
      break;
    }
    case Kind::Raw: {
      // parse_hex gets a bare pointer, so the buffer must have its full size beforehand. An odd
      // length rounds down: "ABC" leaves room for one byte and is expected to be refused.
      std::string bytes(text.size() / 2, '\0');
      result = sap_rfc::parse_hex(text, bytes.data());
      // Read as unsigned char so that FF shows as 255 and not as a negative number.
      for (unsigned char c : bytes) value += std::to_string(c) + " ";
      break;
    }
  }
  // The verdict comes before the output, so whatever a parser left behind on a refused or null
  // text is ignored.
  if (result == Parsed::Null) return "null";
  if (result == Parsed::NotAValue) return "not a value";
  // Integers, dates and times leave their result in number; the other kinds have already put
  // theirs in value. An accepted empty RAW therefore gives an empty string, distinct from "null".
  const bool integral = kind != Kind::Dec15_2 && kind != Kind::Fltp && kind != Kind::Raw && kind != Kind::Numc;
  return integral ? std::to_string(number) : value;
}

struct ValueCase {
  Kind kind;
  std::u16string text;  // as cut from the work area: trailing blanks removed
  std::string expected;
};

std::ostream& operator<<(std::ostream& out, const ValueCase& c) {
  std::string text;
  for (char16_t unit : c.text) text += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out << "kind " << static_cast<int>(c.kind) << ", '" << text << "'";
}

class WorkAreaValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(WorkAreaValues, ParseAsTheirType) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(parsed(c.kind, c.text), c.expected);
}

// Many cases sit in pairs around a limit. 9999999999999.99 has 15 digits and passes, one more 9
// makes 16 and fails. 18446744073709551617 is 2^64 + 1, which would wrap to 1 if the range were
// checked only after the sum. 20240229 is 19723 days up to the start of 2024 plus 59, so 19782;
// 2000 has a 29 February but 2100 has none.
const ValueCase kCases[] = {
    // Integers: right-aligned, sign last; a negative number as long as the
    // field's LENG arrives cut, with a star.
    {Kind::Int1, u"255", "255"},
    {Kind::Int1, u"  0", "0"},
    {Kind::Int1, u"256", "not a value"},
    {Kind::Int1, u"1-", "not a value"},
    {Kind::Int2, u"32767", "32767"},
    {Kind::Int2, u"32768-", "-32768"},
    {Kind::Int2, u"-32768", "-32768"},
    {Kind::Int2, u"32768", "not a value"},
    {Kind::Int2, u"*768-", "not a value"},
    {Kind::Int4, u"        42-", "-42"},
    {Kind::Int4, u"2147483648-", "-2147483648"},
    {Kind::Int4, u"*147483648-", "not a value"},
    {Kind::Int4, u"-42-", "not a value"},
    {Kind::Int4, u"4 2", "not a value"},
    {Kind::Int4, u"", "not a value"},
    {Kind::Int8, u"9223372036854775807", "9223372036854775807"},
    {Kind::Int8, u"9223372036854775808-", "-9223372036854775808"},
    {Kind::Int8, u"9223372036854775808", "not a value"},
    {Kind::Int8, u"9223372036854775809-", "not a value"},
    {Kind::Int8, u"*23372036854775808-", "not a value"},
    {Kind::Int8, u"18446744073709551617", "not a value"},
    {Kind::Int4, u"+42", "42"},
    {Kind::Int4, u"\uff14\uff12", "not a value"},
    // Packed numbers: the value times 10^decimals; nothing is rounded.
    {Kind::Dec15_2, u"1234.56-", "-123456"},
    {Kind::Dec15_2, u"   1234.56", "123456"},
    {Kind::Dec15_2, u"0.05", "5"},
    {Kind::Dec15_2, u".5", "50"},
    {Kind::Dec15_2, u"7", "700"},
    {Kind::Dec15_2, u"1.230", "123"},
    {Kind::Dec15_2, u"1.234", "not a value"},
    {Kind::Dec15_2, u"9999999999999.99-", "-999999999999999"},
    {Kind::Dec15_2, u"99999999999999.99", "not a value"},
    {Kind::Dec15_2, u"*4567890123.45", "not a value"},
    {Kind::Dec15_2, u"12x.50", "not a value"},
    {Kind::Dec15_2, u"-1234.56-", "not a value"},
    {Kind::Dec15_2, u".", "not a value"},
    {Kind::Dec15_2, u"000000000000000001.50", "150"},
    {Kind::Dec15_2, u"12.5000000-", "-1250"},
    {Kind::Dec15_2, u"1.2.3", "not a value"},
    {Kind::Dec15_2, u"", "not a value"},
    // Floats in ABAP's scientific form.
    {Kind::Fltp, u"1.0000000000000000E+02", "100"},
    {Kind::Fltp, u"-2.5000000000000000E-03", "-0.0025000000000000001"},
    {Kind::Fltp, u"  1.7976931348623157E+308", "1.7976931348623157e+308"},
    {Kind::Fltp, u"0.0000000000000000E+00", "0"},
    {Kind::Fltp, u"1.0000000000E+02", "100"},
    {Kind::Fltp, u"-2.500000000E+00", "-2.5"},
    {Kind::Fltp, u"1.5", "1.5"},
    {Kind::Fltp, u"7", "7"},
    {Kind::Fltp, u"1E-5", "1.0000000000000001e-05"},
    {Kind::Fltp, u"1E+400", "not a value"},
    {Kind::Fltp, u"", "not a value"},
    {Kind::Fltp, u"abc", "not a value"},
    // Nothing but ABAP's form: no second sign, no sign last, no words.
    {Kind::Fltp, u"-1.5-", "not a value"},
    {Kind::Fltp, u"1.5-", "not a value"},
    {Kind::Fltp, u"+-1", "not a value"},
    {Kind::Fltp, u"+1.5", "not a value"},
    {Kind::Fltp, u"nan", "not a value"},
    {Kind::Fltp, u"inf", "not a value"},
    {Kind::Fltp, u"1.", "not a value"},
    {Kind::Fltp, u".5", "not a value"},
    {Kind::Fltp, u"1e5", "not a value"},
    {Kind::Fltp, u"1E", "not a value"},
    {Kind::Fltp, u"0x1p3", "not a value"},
    {Kind::Fltp, u"*.500000000E+00", "not a value"},
    // Dates: days since 1970-01-01; blank and 00000000 are no date.
    {Kind::Dats, u"20240229", "19782"},
    {Kind::Dats, u"00010101", "-719162"},
    {Kind::Dats, u"99991231", "2932896"},
    {Kind::Dats, u"20230229", "not a value"},
    {Kind::Dats, u"20230231", "not a value"},
    {Kind::Dats, u"21000229", "not a value"},
    {Kind::Dats, u"20000229", "11016"},
    {Kind::Dats, u"20241301", "not a value"},
    {Kind::Dats, u"00000000", "null"},
    {Kind::Dats, u"", "null"},
    {Kind::Dats, u"2024022", "not a value"},
    {Kind::Dats, u"2024-2-9", "not a value"},
    // Times: seconds since midnight; 240000, the end of the day, is no time of day.
    {Kind::Tims, u"235959", "86399"},
    {Kind::Tims, u"000000", "0"},
    {Kind::Tims, u"240000", "not a value"},
    {Kind::Tims, u"126000", "not a value"},
    {Kind::Tims, u"", "null"},
    {Kind::Tims, u"12345", "not a value"},
    // NUMC: digits only; a blank one is no number.
    {Kind::Numc, u"0042", "0042"},
    {Kind::Numc, u"", "null"},
    {Kind::Numc, u"4x", "not a value"},
    {Kind::Numc, u"  42", "not a value"},
    {Kind::Numc, u"4 2", "not a value"},
    // RAW: two hex digits a byte, either case.
    {Kind::Raw, u"00FF10a0", "0 255 16 160 "},
    {Kind::Raw, u"", ""},
    {Kind::Raw, u"ABC", "not a value"},
    {Kind::Raw, u"0G", "not a value"},
};

// A case is named by its index in kCases, so inserting one in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaValues, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::to_string(info.index); });

// The star counts as first even behind aligning blanks; blanks alone before a number, or an empty
// text, are no overflow.
TEST(WorkAreaValues, ANumberCutByItsPlaceIsAStarFirst) {
  EXPECT_TRUE(sap_rfc::is_overflow(u"*768-"));
  EXPECT_TRUE(sap_rfc::is_overflow(u"  *5"));
  EXPECT_FALSE(sap_rfc::is_overflow(u"  768-"));
  EXPECT_FALSE(sap_rfc::is_overflow(u""));
}

// The sign at the end must survive the stripping, and a text of blanks only becomes empty.
TEST(WorkAreaValues, NumbersLoseOnlyTheirAligningBlanks) {
  EXPECT_EQ(sap_rfc::without_leading_blanks(u"     42-"), u"42-");
  EXPECT_EQ(sap_rfc::without_leading_blanks(u"1234.56"), u"1234.56");
  EXPECT_EQ(sap_rfc::without_leading_blanks(u"   "), u"");
}

}  // namespace
