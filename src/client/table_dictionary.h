#pragma once

#include <string>
#include <vector>

#include "client/quillfen.h"

namespace sap_rfc {

// A column of DDIF_FIELDINFO_GET's DFIES_TAB, read as text of at most
// `characters`. An optional column that the function module's DFIES_TAB does
// not have reads as "".
struct DfiesColumn {
  const char16_t* name;
  unsigned characters;
  bool optional = false;
};

// The DFIES rows of a table or structure: per field, the texts of `columns`
// in their order, trailing blanks removed. No rows when the system has no
// DDIF_FIELDINFO_GET and if_missing allows that. A table the dictionary does
// not know raises the function module's NOT_FOUND.
using DfiesRows = std::vector<std::vector<std::string>>;
DfiesRows read_dfies(Quillfen::Session& session, const std::u16string& table, const std::vector<DfiesColumn>& columns,
                     FunctionCall::IfMissing if_missing = FunctionCall::IfMissing::Raise);

// A field of a dictionary table, as a table reader needs to know it.
struct DictionaryField {
  std::string name;
  std::u16string name16;
  std::string datatype;
  unsigned leng = 0;  // characters, or digits of a packed number
  unsigned decimals = 0;
  bool key = false;
  // The currency (or unit) field of a CURR (or QUAN) field; empty when none.
  std::string reftable;
  std::string reffield;

  // STRG, RSTR, SSTR: a work area of characters cannot hold them.
  bool is_string() const;
  // "CURR 15,2" for the packed types, the datatype otherwise.
  std::string type_text() const;
};

// The fields of a dictionary table, in the dictionary's order, read with one
// call of DDIF_FIELDINFO_GET.
std::vector<DictionaryField> read_dictionary(Quillfen::Session& session, const std::string& table);

}  // namespace sap_rfc
