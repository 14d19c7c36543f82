// RFC_READ_TABLE's cast of a whole table line to its character work area,
// which ends in a runtime error for some tables whatever FIELDS names.
#ifndef RFCSIM_LINE_CAST_H
#define RFCSIM_LINE_CAST_H

#include "builtins.h"
#include "dictionary.h"
#include "system.h"

namespace rfcsim {

// RFC_OK, or the runtime error that the function module ends in for the
// table: ASSIGN_CASTING_ILLEGAL_CAST for a table with a string field (deep
// lines cannot be cast), unless the function reads such tables
// ("string_tables": "read"); ASSIGN_BASE_WRONG_ALIGNMENT for a table with an
// FLTP field when the function's release has that fault ("fltp_tables": "dump").
Outcome line_cast(const DictTable& table, const FunctionDesc& function);

}  // namespace rfcsim

#endif
