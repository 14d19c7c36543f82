// RFC_READ_TABLE: rows of a dictionary table as fixed-width work areas.
#ifndef RFCSIM_READ_TABLE_H
#define RFCSIM_READ_TABLE_H

#include <string>

#include "builtins.h"

namespace rfcsim {

Outcome rfc_read_table(InvokeContext& context);
std::string check_rfc_read_table(const FunctionDesc& desc);

// The rows RFC_READ_TABLE's selections went through since the last reset:
// every row of the index range, or of the table, that a call looked at until
// it had ROWSKIPS + ROWCOUNT matching rows, skipped ones included.
unsigned long rows_read();
void reset_read_table_counters();

}  // namespace rfcsim

#endif
