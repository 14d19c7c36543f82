/*
 * Decides from a table's field types and two switches of the function whether reading the table
 * ends in a runtime error. The string check runs before the FLTP check, so a table that fails both
 * reports ASSIGN_CASTING_ILLEGAL_CAST. One offending field is enough, and the message lists each
 * field of that kind.
 */
#include "line_cast.h"

#include <string>

namespace rfcsim {
namespace {

// The table's fields of a kind, "NOTE (STRG), BLOB (RSTR)".
template <class Test>
std::string fields_where(const DictTable& table, Test test) {
  std::string out;
  for (const DictField& field : table.fields) {
    // The separator goes before a field once out has text, so no trailing comma has to be cut and
    // an empty result means that no field matched.
    if (test(field)) out += (out.empty() ? "" : ", ") + field.name + " (" + field.datatype + ")";
  }
  return out;
}

// A runtime error ends the call and closes the connection, as SAP's does.
Outcome runtime_error(const char* key, const std::string& text) {
  return Outcome(RFC_ABAP_RUNTIME_FAILURE, key, text);
}

}  // namespace

Outcome line_cast(const DictTable& table, const FunctionDesc& function) {
  if (!function.string_tables_read) {
    const std::string strings = fields_where(table, [](const DictField& field) { return field.is_string(); });
    if (!strings.empty()) {
      return runtime_error("ASSIGN_CASTING_ILLEGAL_CAST",
                           "Runtime error ASSIGN_CASTING_ILLEGAL_CAST in SAPLSDTX: the line of table " + table.name +
                               " cannot be cast to the work area; it has the string fields " + strings);
    }
  }
  if (function.fltp_tables_dump) {
    const std::string floats = fields_where(table, [](const DictField& field) { return field.datatype == "FLTP"; });
    if (!floats.empty()) {
      return runtime_error("ASSIGN_BASE_WRONG_ALIGNMENT",
                           "Runtime error ASSIGN_BASE_WRONG_ALIGNMENT in SAPLSDTX: the line of table " + table.name +
                               " is not aligned for the work area; it has the FLTP fields " + floats);
    }
  }
  return {};
}

}  // namespace rfcsim
