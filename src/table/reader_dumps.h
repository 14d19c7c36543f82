#pragma once

#include <string>
#include <vector>

#include "client/table_dictionary.h"
#include "sdk/sap_error_handler.h"

namespace sap_rfc {

// Tables that make RFC_READ_TABLE end in a runtime error rather than
// answer: it casts the whole table line to its character work area, which a
// line with a string field refuses (ASSIGN_CASTING_ILLEGAL_CAST), and some
// releases one with a float (ASSIGN_BASE_WRONG_ALIGNMENT), whatever FIELDS
// names. A runtime error closes the connection and leaves a short dump on
// the SAP system, so the reader refuses a table it knows will dump, and
// explains one that did.

// What a read needs to know of a table's fields for that.
struct DumpFields {
  std::string table;
  std::string reader;
  std::vector<std::string> strings;  // "NOTE (STRG)"
  std::vector<std::string> floats;   // "RATIO"
};

DumpFields dump_fields(const std::string& table, const std::string& reader,
                       const std::vector<DictionaryField>& dictionary);

// The standard function module, by name: the one known to dump.
bool is_standard_reader(const std::string& reader);

// Throws OptionError (a std::invalid_argument that names the reader option),
// before any call of the reader, for a table with string fields read
// through the standard function module.
void refuse_dumping_table(const DumpFields& fields);

// In a handler of `error`: a runtime error of the reader
// (RFC_ABAP_RUNTIME_FAILURE) as the same error, its text saying what caused
// it and what to do; any other error rethrown as it is.
[[noreturn]] void rethrow_explained(const RfcError& error, const DumpFields& fields);

}  // namespace sap_rfc
