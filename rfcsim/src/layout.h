// Field and line-type descriptions with the SDK's length and offset rules.
#ifndef RFCSIM_LAYOUT_H
#define RFCSIM_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sapnwrfc.h"

namespace rfcsim {

struct TypeDesc;

struct FieldDef {
  std::u16string name;
  RFCTYPE type = RFCTYPE_CHAR;
  unsigned length = 0;  // as declared: characters for CHAR/NUM, bytes for BYTE/BCD
  unsigned decimals = 0;
  unsigned nucLength = 0;
  unsigned ucLength = 0;
  unsigned nucOffset = 0;
  unsigned ucOffset = 0;               // the stand-in stores every line in the Unicode layout
  const TypeDesc* typeDesc = nullptr;  // STRUCTURE, TABLE: the line type
  std::u16string text;
};

struct TypeDesc {
  std::uint64_t handle = 0;
  std::u16string name;
  std::vector<FieldDef> fields;
  unsigned nucLength = 0;
  unsigned ucLength = 0;  // size of one stored line
  // The strictest alignment of a field, which a structure of this type keeps inside another line.
  unsigned nucAlignment = 1;
  unsigned ucAlignment = 1;

  // Index of the field, or -1. Names compare exactly, lengths first.
  int find(std::u16string_view name) const;
  // The same for a zero-terminated name, trying the field at index `likely`
  // first: readers name the fields of a row one after the other.
  int find(const char16_t* name, std::size_t likely) const;
};

// Fills nucLength/ucLength from type, length and decimals. A STRUCTURE field
// holds its line inline; a TABLE field holds a reference of 8 bytes, like a STRING.
void compute_lengths(FieldDef& field);
// Assigns offsets with natural alignment and the line sizes.
void lay_out(TypeDesc& type);

bool parse_rfc_type(std::string_view name, RFCTYPE& type);
const char* rfc_type_name(RFCTYPE type);
inline bool is_scalar(RFCTYPE type) {
  return type != RFCTYPE_TABLE && type != RFCTYPE_STRUCTURE;
}

}  // namespace rfcsim

#endif
