// Typed field values inside a fixed-width line, and their text forms.
#ifndef RFCSIM_VALUES_H
#define RFCSIM_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "layout.h"

namespace rfcsim {

// Side storage of one line store: a STRING/XSTRING field holds slot + 1 (0 = empty).
struct Pool {
  std::vector<std::u16string> strings;
  std::vector<std::string> bytes;
  void clear() {
    strings.clear();
    bytes.clear();
  }
};

struct LineRef {
  unsigned char* data;
  Pool* pool;
};

struct ConstLine {
  const unsigned char* data;
  const Pool* pool;
};

void init_line(const TypeDesc& type, unsigned char* line);

// RFC_OK, or RFC_CONVERSION_FAILURE with the line untouched.
RFC_RC write_text(const FieldDef& field, LineRef line, const char16_t* text, std::size_t length);
// RFC_OK, or RFC_BUFFER_TOO_SMALL (the buffer then holds nothing useful).
RFC_RC read_text(const FieldDef& field, ConstLine line, char16_t* buffer, std::size_t length,
                 std::size_t* needed = nullptr);
std::u16string text_of(const FieldDef& field, ConstLine line);

// Stores a non-negative integer in an INT, INT1, INT2, INT8 or BCD field without
// a detour through text; a BCD value counts its smallest unit (12345 in BCD 8,2
// is 123.45). False, with the line untouched, for other types and for values
// that do not fit.
bool write_unsigned(const FieldDef& field, LineRef line, std::uint64_t value);

// Stores text that is known to be valid for a CHAR (left-aligned, padded with
// blanks) or NUM, DATE, TIME field (right-aligned, padded with zeros) without
// the checks of write_text; text longer than the field is cut.
void write_digits_or_letters(const FieldDef& field, LineRef line, const char16_t* text, std::size_t length);

inline RFC_RC write_text(const FieldDef& field, LineRef line, std::u16string_view text) {
  return write_text(field, line, text.data(), text.size());
}

// The text form that text takes once stored in the field; false if it does not convert.
bool canonical_text(const FieldDef& field, std::u16string_view text, std::u16string& out);

// Length that RfcGetStringLength reports: characters of STRING, bytes of XSTRING,
// the text form's length for the other types.
std::size_t value_length(const FieldDef& field, ConstLine line);

}  // namespace rfcsim

#endif
