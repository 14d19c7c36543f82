// Decimal numbers given as text: the values of the decimal floating-point
// dictionary types (D16D, D34D), their text forms, and exact comparison.
#ifndef RFCSIM_DECIMAL_H
#define RFCSIM_DECIMAL_H

#include <string>

#include "text.h"

namespace rfcsim {

// digits × 10^exponent; digits has no leading or trailing zeros and is empty for zero.
struct Decimal {
  bool negative = false;
  std::string digits;
  long exponent = 0;
};

// `[+-]digits[.digits][E[+-]digits]`, blanks around ignored, empty = 0.
bool parse_decimal(u16view text, Decimal& out);
// <0, 0 or >0 as a is below, equal to or above b.
int compare_decimal(const Decimal& a, const Decimal& b);

// Whether the value is one of a decimal floating-point type with that many
// significant digits and that range of the exponent of its first digit.
bool fits_decfloat(const Decimal& value, std::size_t digits, long min_exponent, long max_exponent);
// Plain notation (`-1234.5`, `0.001`) when it has at most `width` characters,
// otherwise scientific (`1.2345E+30`, at least two exponent digits); zero is `0`.
std::u16string decfloat_text(const Decimal& value, std::size_t width);

}  // namespace rfcsim

#endif
