// Access to a function's parameters, for the builtins (defined in builtins.cpp).
#ifndef RFCSIM_BUILTIN_PARAMS_H
#define RFCSIM_BUILTIN_PARAMS_H

#include <cstddef>
#include <initializer_list>
#include <string>

#include "builtins.h"
#include "text.h"

namespace rfcsim {

struct TableData;

Outcome raise(std::string key, std::string message);

std::u16string scalar_text(InvokeContext& context, u16view name);
long scalar_number(InvokeContext& context, u16view name);
void set_scalar(InvokeContext& context, u16view name, u16view text);
// The table parameter's data, or null if the function has no such table.
TableData* table(InvokeContext& context, u16view name);
// Fields a builtin writes but the JSON did not declare are skipped.
void set_field(const TypeDesc& type, LineRef line, u16view name, u16view text);
std::u16string field_text(TableData& data, std::size_t row, u16view name);
std::u16string number_text(std::size_t value);

// Interface checks at load time: empty, or what the function lacks.
std::string need_scalar(const FunctionDesc& desc, u16view name);
std::string need_table(const FunctionDesc& desc, u16view name, std::initializer_list<u16view> fields);
std::string first_problem(std::initializer_list<std::string> problems);

}  // namespace rfcsim

#endif
