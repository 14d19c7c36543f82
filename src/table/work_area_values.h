#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sap_rfc {

// The values of RFC_READ_TABLE's work area: each field's text as ABAP moved
// it into characters (numbers right-aligned with the sign last, `1234.56-`),
// cut out of the line by its OFFSET and LENGTH, trailing blanks removed. One
// parser per type: text in, the value or "not a value" out. They know nothing
// of the SDK.

__extension__ using Int128 = __int128;

enum class Parsed {
  Value,
  Null,       // a text that stands for no value: a blank or 00000000 date, a blank time or NUMC
  NotAValue,  // neither a value of the type nor its absence
};

// INT1, INT2, INT4, INT8: digits with the sign last (`42-`) or first (`-42`),
// within [low, high].
Parsed parse_integer(std::u16string_view text, std::int64_t low, std::int64_t high, std::int64_t& value);

// DEC, CURR, QUAN: `1234.56-`, `-1234.56`, `.5`; value x 10^scale with at most
// `precision` digits. Digits past the scale must be zeros: nothing is rounded.
Parsed parse_decimal(std::u16string_view text, unsigned precision, unsigned scale, Int128& value);

// FLTP: what ABAP writes for a float, `-1.2345678901234567E+03`, `1.5`: an
// optional minus, digits, optional decimals, an optional exponent.
Parsed parse_float(std::u16string_view text, double& value);

// DATS: YYYYMMDD of a date of the calendar, as days since 1970-01-01; blank
// and 00000000 are null.
Parsed parse_date(std::u16string_view text, std::int64_t& days);

// TIMS: HHMMSS of a time of day (up to 235959), as seconds since midnight;
// blank is null.
Parsed parse_time(std::u16string_view text, std::int64_t& seconds);

// NUMC: digits only; blank is null.
Parsed parse_numc(std::u16string_view text);

// RAW: hexadecimal, two digits a byte, into text.size() / 2 bytes at out.
Parsed parse_hex(std::u16string_view text, char* out);

// The digits of a value with `decimals` of them after a point, without a
// sign: 12345 with 2 decimals is "123.45", 5 is "0.05".
std::string decimal_text(Int128 magnitude, unsigned decimals);

// A number that did not fit its place in the work area: ABAP cut it on the
// left and wrote `*` first. It is no number at all.
bool is_overflow(std::u16string_view text);

// A number's text without the blanks that aligned it on the right.
std::u16string_view without_leading_blanks(std::u16string_view text);

}  // namespace sap_rfc
