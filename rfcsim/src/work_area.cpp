#include "work_area.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace rfcsim {
namespace {

// Long enough for the text of any number: 31 digits, sign and point of a BCD.
constexpr std::size_t kNumberUnits = 40;

template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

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

void right_aligned(u16view text, std::size_t width, char16_t* out) {
  // Values are checked against their field's size when stored; a text that
  // still does not fit shows as stars, as ABAP marks an overflow.
  if (text.size() > width) {
    std::fill(out, out + width, u'*');
    return;
  }
  std::fill(out, out + width - text.size(), u' ');
  std::copy(text.begin(), text.end(), out + width - text.size());
}

// `-1234.56` becomes `1234.56-`, `42` becomes `42 `.
void sign_last(u16view text, std::size_t width, char16_t* out) {
  const bool negative = !text.empty() && text[0] == u'-';
  if (negative) text.remove_prefix(1);
  if (width == 0) return;
  right_aligned(text, width - 1, out);
  out[width - 1] = negative ? u'-' : u' ';
}

}  // namespace

void format_work_area_value(const DictField& field, ConstLine row, char16_t* out) {
  const FieldDef& def = *field.rfc;
  const std::size_t width = field.width;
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
    case '8': {
      char16_t text[kNumberUnits];
      sign_last(u16view(text, integer_text(def, row.data + def.ucOffset, text)), width, out);
      return;
    }
    case 'b': {  // INT1 has no sign
      char16_t text[kNumberUnits];
      right_aligned(u16view(text, integer_text(def, row.data + def.ucOffset, text)), width, out);
      return;
    }
    case 'P': {
      char16_t text[kNumberUnits];
      std::size_t length = 0;
      read_text(def, row, text, kNumberUnits, &length);
      sign_last(u16view(text, length), width, out);
      return;
    }
    case 'F': {
      char16_t text[kNumberUnits];
      std::size_t length = 0;
      read_text(def, row, text, kNumberUnits, &length);
      right_aligned(u16view(text, length), width, out);
      return;
    }
    case 'a':
    case 'e': right_aligned(dict_text(field, row), width, out); return;
    default: left_aligned(dict_text(field, row), width, out); return;
  }
}

}  // namespace rfcsim
