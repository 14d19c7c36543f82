#include "work_area.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "unaligned.h"

namespace rfcsim {
namespace {

// Long enough for the text of any number: 31 digits, sign and point of a BCD.
constexpr std::size_t kNumberUnits = 40;

// The integer types, straight from their binary value.
std::size_t integer_text(const FieldDef& field, const unsigned char* at, char16_t* out) {
  std::int64_t value = 0;
  switch (field.type) {
    case RFCTYPE_INT: value = load<std::int32_t>(at); break;
    case RFCTYPE_INT2: value = load<std::int16_t>(at); break;
    case RFCTYPE_INT1: value = load<std::uint8_t>(at); break;
    default: value = load<std::int64_t>(at); break;
  }
  char ascii[24];
  const std::size_t length = static_cast<std::size_t>(std::to_chars(ascii, ascii + sizeof ascii, value).ptr - ascii);
  std::copy_n(ascii, length, out);
  return length;
}

void left_aligned(u16view text, std::size_t width, char16_t* out) {
  const std::size_t n = std::min(text.size(), width);
  std::copy_n(text.data(), n, out);
  std::fill(out + n, out + width, u' ');
}

// A text longer than its place is cut on the left, and its first character
// becomes `*`, as ABAP marks a number that does not fit.
void right_aligned(u16view text, std::size_t width, char16_t* out) {
  if (width == 0) return;
  if (text.size() > width) {
    std::copy(text.end() - static_cast<std::ptrdiff_t>(width), text.end(), out);
    out[0] = u'*';
    return;
  }
  std::fill(out, out + width - text.size(), u' ');
  std::copy(text.begin(), text.end(), out + width - text.size());
}

// `-1234.56` becomes `1234.56-`, `42` becomes `42 `; the blank goes when the
// number needs its place.
void sign_last(u16view text, std::size_t width, char16_t* out) {
  const bool negative = !text.empty() && text[0] == u'-';
  if (negative) text.remove_prefix(1);
  std::u16string signed_text(text);
  if (negative || text.size() < width) signed_text.push_back(negative ? u'-' : u' ');
  right_aligned(signed_text, width, out);
}

// FLTP in scientific notation with as many digits as fit: 1.5000000000E+00
// in 16 places, -1.500000000E+00, 1.500000000E+100.
void float_text(double value, std::size_t width, char16_t* out) {
  char ascii[64];
  int length = 0;
  for (int digits = 16; digits >= 0; --digits) {
    length = std::snprintf(ascii, sizeof ascii, "%.*E", digits, value);
    if (length > 0 && static_cast<std::size_t>(length) <= width) break;
  }
  const std::u16string text(ascii, ascii + std::max(length, 0));
  right_aligned(text, width, out);
}

void hex_text(const FieldDef& field, ConstLine row, std::size_t width, char16_t* out) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  const unsigned char* bytes = row.data + field.ucOffset;
  for (std::size_t i = 0; i < width; ++i) {
    const unsigned char byte = i / 2 < field.length ? bytes[i / 2] : 0;
    out[i] = kHex[i % 2 == 0 ? byte >> 4 : byte & 0x0F];
  }
}

}  // namespace

void format_work_area_value(const DictField& field, WorkAreaLayout layout, ConstLine row, char16_t* out) {
  const FieldDef& def = *field.rfc;
  const std::size_t width = work_area_width(field, layout);
  char16_t text[kNumberUnits];
  std::size_t length = 0;
  switch (field.inttype) {
    case 'C':
    case 'N':
    case 'D':
    case 'T':
      // Stored blank- or zero-filled to their length, which is the width.
      std::memcpy(out, row.data + def.ucOffset, 2 * width);
      return;
    case 'I':
    case 's':
    case '8': sign_last(u16view(text, integer_text(def, row.data + def.ucOffset, text)), width, out); return;
    case 'b':  // INT1 has no sign
      right_aligned(u16view(text, integer_text(def, row.data + def.ucOffset, text)), width, out);
      return;
    case 'P':
      read_text(def, row, text, kNumberUnits, &length);
      sign_last(u16view(text, length), width, out);
      return;
    case 'F':
      if (layout == WorkAreaLayout::Dictionary) {
        float_text(load<double>(row.data + def.ucOffset), width, out);
        return;
      }
      read_text(def, row, text, kNumberUnits, &length);
      right_aligned(u16view(text, length), width, out);
      return;
    case 'a':
    case 'e': right_aligned(dict_text(field, row), width, out); return;
    case 'X': hex_text(def, row, width, out); return;
    default: left_aligned(dict_text(field, row), width, out); return;
  }
}

}  // namespace rfcsim
