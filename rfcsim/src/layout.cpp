/*
 * Computes where the fields of a line lie and how long it is, in a one-byte and a Unicode layout
 * side by side. lay_out walks the fields in declared order, taking sizes from compute_lengths and
 * padding from alignment_of. Nested types contribute their own finished sizes, so they must be
 * laid out before the types that contain them. Separate lookups find fields by name and translate
 * type names.
 */
#include "layout.h"

#include <algorithm>
#include <iterator>

namespace rfcsim {
namespace {

struct TypeName {
  const char* name;
  RFCTYPE type;
};

// Both lookups below read this table: a type without an entry is refused by parse_rfc_type and
// shown as UNKNOWN by rfc_type_name.
constexpr TypeName kTypeNames[] = {
    {"CHAR", RFCTYPE_CHAR},     {"DATE", RFCTYPE_DATE},       {"BCD", RFCTYPE_BCD},   {"TIME", RFCTYPE_TIME},
    {"BYTE", RFCTYPE_BYTE},     {"TABLE", RFCTYPE_TABLE},     {"NUM", RFCTYPE_NUM},   {"FLOAT", RFCTYPE_FLOAT},
    {"INT", RFCTYPE_INT},       {"INT2", RFCTYPE_INT2},       {"INT1", RFCTYPE_INT1}, {"STRUCTURE", RFCTYPE_STRUCTURE},
    {"STRING", RFCTYPE_STRING}, {"XSTRING", RFCTYPE_XSTRING}, {"INT8", RFCTYPE_INT8},
};

unsigned align_up(unsigned value, unsigned alignment) {
  // Integer division drops the remainder: 6 with alignment 4 gives 9 / 4 * 4 = 8, and 8 stays 8.
  // The alignment must not be 0.
  return (value + alignment - 1) / alignment * alignment;
}

unsigned alignment_of(const FieldDef& field, bool unicode) {
  switch (field.type) {
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME: return unicode ? 2 : 1;
    case RFCTYPE_INT: return 4;
    case RFCTYPE_INT2: return 2;
    case RFCTYPE_FLOAT:
    case RFCTYPE_INT8:
    case RFCTYPE_STRING:
    case RFCTYPE_XSTRING:
    case RFCTYPE_DECF16:
    case RFCTYPE_TABLE: return 8;
    case RFCTYPE_DECF34: return 16;
    case RFCTYPE_STRUCTURE:
      if (field.typeDesc == nullptr) return 8;
      return unicode ? field.typeDesc->ucAlignment : field.typeDesc->nucAlignment;
    // BCD, BYTE and INT1 end up here: plain bytes that may start anywhere.
    default: return 1;
  }
}

}  // namespace

int TypeDesc::find(const char16_t* wanted, std::size_t likely) const {
  if (likely < fields.size()) {
    const std::u16string& name = fields[likely].name;
    std::size_t i = 0;
    while (i < name.size() && name[i] == wanted[i]) ++i;
    // Both ends must be reached. Wanted "ID" against a field "IDX" stops with i = 2 of 3, and
    // wanted "IDX" against "ID" still has a character left; both go on to the full search.
    if (i == name.size() && wanted[i] == 0) return static_cast<int>(likely);
  }
  std::size_t length = 0;
  while (wanted[length] != 0) ++length;
  return find(std::u16string_view(wanted, length));
}

int TypeDesc::find(std::u16string_view wanted) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::u16string& name = fields[i].name;
    // Length and first character are compared first, so that most mismatches cost no full
    // comparison.
    if (name.size() == wanted.size() && name[0] == wanted[0] && name == wanted) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void compute_lengths(FieldDef& field) {
  switch (field.type) {
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM:
      field.nucLength = field.length;
      // Two bytes per character: a CHAR of 10 takes 10 bytes in one layout and 20 in the other.
      field.ucLength = 2 * field.length;
      break;
    case RFCTYPE_DATE:
      field.nucLength = 8;
      field.ucLength = 16;
      break;
    case RFCTYPE_TIME:
      field.nucLength = 6;
      field.ucLength = 12;
      break;
    case RFCTYPE_BCD:
    case RFCTYPE_BYTE: field.nucLength = field.ucLength = field.length; break;
    case RFCTYPE_INT: field.nucLength = field.ucLength = 4; break;
    case RFCTYPE_INT2: field.nucLength = field.ucLength = 2; break;
    case RFCTYPE_INT1: field.nucLength = field.ucLength = 1; break;
    case RFCTYPE_FLOAT:
    case RFCTYPE_INT8:
    case RFCTYPE_STRING:
    case RFCTYPE_XSTRING:
    case RFCTYPE_TABLE: field.nucLength = field.ucLength = 8; break;
    case RFCTYPE_DECF16: field.nucLength = field.ucLength = 8; break;
    case RFCTYPE_DECF34: field.nucLength = field.ucLength = 16; break;
    case RFCTYPE_STRUCTURE:
      field.nucLength = field.typeDesc != nullptr ? field.typeDesc->nucLength : 0;
      field.ucLength = field.typeDesc != nullptr ? field.typeDesc->ucLength : 0;
      break;
    default: break;
  }
}

// For CHAR 3, INT, INT1 the Unicode offsets are 0, 8 and 12: the text ends at 6 and INT needs a
// multiple of 4. The end at 13 is rounded up to 16, so that lines stored one after another stay
// aligned. The other layout gives 0, 4, 8 and a length of 12. A type without fields has length 0
// and alignment 1.
void lay_out(TypeDesc& type) {
  unsigned nuc = 0;
  unsigned uc = 0;
  unsigned nuc_widest = 1;
  unsigned uc_widest = 1;
  for (FieldDef& field : type.fields) {
    compute_lengths(field);
    field.nucOffset = align_up(nuc, alignment_of(field, false));
    field.ucOffset = align_up(uc, alignment_of(field, true));
    nuc = field.nucOffset + field.nucLength;
    uc = field.ucOffset + field.ucLength;
    nuc_widest = std::max(nuc_widest, alignment_of(field, false));
    uc_widest = std::max(uc_widest, alignment_of(field, true));
  }
  type.nucAlignment = nuc_widest;
  type.ucAlignment = uc_widest;
  type.nucLength = align_up(nuc, nuc_widest);
  type.ucLength = align_up(uc, uc_widest);
}

bool parse_rfc_type(std::string_view name, RFCTYPE& type) {
  const auto* hit = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                 [name](const TypeName& entry) { return name == entry.name; });
  if (hit == std::end(kTypeNames)) {
    return false;
  }
  type = hit->type;
  return true;
}

const char* rfc_type_name(RFCTYPE type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) {
      return entry.name;
    }
  }
  return "UNKNOWN";
}

}  // namespace rfcsim
