// The values of generated rows, from the row number and the field's type.
#ifndef RFCSIM_GENERATED_H
#define RFCSIM_GENERATED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "layout.h"

namespace rfcsim {

// Deterministic text of a synthetic value for row and column, in the type's canonical form.
std::u16string generated_text(const FieldDef& field, std::size_t row, std::size_t column);
// The same value appended to out; a FLOAT comes in a form that converts to it, not the canonical one.
void append_generated(std::u16string& out, const FieldDef& field, std::size_t row, std::size_t column);
// For INT types and BCD: the same value as a number (BCD: in units of its last decimal).
bool generated_unsigned(const FieldDef& field, std::size_t row, std::uint64_t& value);
// The decimal digits of a number, worked out once: a generated row uses the
// digits of its row number in several fields.
class DecimalDigits {
 public:
  explicit DecimalDigits(std::uint64_t value) : value_(value) {
    do {
      buffer_[--first_] = static_cast<char16_t>(u'0' + value % 10);
      value /= 10;
    } while (value != 0);
  }
  std::uint64_t value() const { return value_; }
  std::u16string_view view() const { return {buffer_ + first_, kCapacity - first_}; }
  // The last `count` digits, or all of them if there are fewer.
  std::u16string_view last(std::size_t count) const {
    const std::u16string_view all = view();
    return all.substr(all.size() - std::min(count, all.size()));
  }

 private:
  static constexpr std::size_t kCapacity = 20;
  std::uint64_t value_;
  char16_t buffer_[kCapacity];
  std::size_t first_ = kCapacity;
};

// For CHAR, DATE, TIME and NUM of up to 32 digits: the same text for the row
// whose digits are given, written to units.
constexpr std::size_t kShortTextUnits = 32;
bool generated_short_text(const FieldDef& field, const DecimalDigits& row, std::size_t column,
                          char16_t (&units)[kShortTextUnits], std::size_t& length);

}  // namespace rfcsim

#endif
