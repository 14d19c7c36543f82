// Typed field values inside a fixed-width line, and their text forms.
#ifndef RFCSIM_VALUES_H
#define RFCSIM_VALUES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layout.h"

namespace rfcsim {

struct TableData;

// Side storage of one line store: a STRING, XSTRING or TABLE field holds
// slot + 1 (0 = empty). A copy holds copies of the nested tables, which share
// their rows with the originals until one of them is written (store.cpp).
struct Pool {
  std::vector<std::u16string> strings;
  std::vector<std::string> bytes;
  std::vector<std::unique_ptr<TableData>> tables;

  Pool();
  Pool(const Pool& other);
  Pool(Pool&& other) noexcept;
  Pool& operator=(const Pool& other);
  Pool& operator=(Pool&& other) noexcept;
  ~Pool();
  void clear();
};

struct LineRef {
  unsigned char* data;
  Pool* pool;
};

struct ConstLine {
  const unsigned char* data;
  const Pool* pool;
};

// Initial values of every field, structures included; nested tables empty.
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

// The value of a STRING field, whole (it may hold U+0000 and trailing blanks).
std::u16string_view string_value(const FieldDef& field, ConstLine line);

struct ByteView {
  const unsigned char* data;
  std::size_t size;
};
// The bytes of a BYTE field (all of them) or of an XSTRING field.
ByteView byte_value(const FieldDef& field, ConstLine line);

// BYTE: a shorter value is padded with zero bytes, a longer one refused
// (RFC_CONVERSION_FAILURE, line untouched). XSTRING: any length.
RFC_RC write_bytes(const FieldDef& field, LineRef line, const unsigned char* bytes, std::size_t length);

// Slot of a STRING, XSTRING or TABLE field in the line's pool, plus one; 0: none yet.
std::size_t pool_slot(const FieldDef& field, const unsigned char* line);
void set_pool_slot(const FieldDef& field, unsigned char* line, std::size_t slot);

}  // namespace rfcsim

#endif
