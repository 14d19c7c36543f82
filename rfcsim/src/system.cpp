/*
 * Looks up a system's function modules, tables and structures, and a function's parameters, by
 * exact name; a miss gives null, or -1 for a parameter. The pointers lead into the System's own
 * maps and live no longer than it does.
 */
#include "system.h"

namespace rfcsim {

int FunctionDesc::find(std::u16string_view wanted) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].field.name == wanted) return static_cast<int>(i);
  }
  return -1;
}

const FunctionDesc* System::function(std::u16string_view name) const {
  const auto it = functions.find(std::u16string(name));
  return it == functions.end() ? nullptr : it->second.get();
}

const DictTable* System::table(std::u16string_view name) const {
  const auto it = tables.find(std::u16string(name));
  return it == tables.end() ? nullptr : &it->second;
}

const DictTable* System::structure(std::u16string_view name) const {
  const auto it = structures.find(std::u16string(name));
  return it == structures.end() ? nullptr : &it->second;
}

}  // namespace rfcsim
