// RFC_READ_TABLE: rows of a dictionary table as fixed-width work areas.
#ifndef RFCSIM_READ_TABLE_H
#define RFCSIM_READ_TABLE_H

#include <string>

#include "builtins.h"

namespace rfcsim {

Outcome rfc_read_table(InvokeContext& context);
std::string check_rfc_read_table(const FunctionDesc& desc);

}  // namespace rfcsim

#endif
