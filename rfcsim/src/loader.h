// Reads a system document (JSON) into a System.
#ifndef RFCSIM_LOADER_H
#define RFCSIM_LOADER_H

#include <memory>
#include <string>
#include <string_view>

#include "system.h"

namespace rfcsim {

// Null with a reason in error when the text is not a valid system.
std::unique_ptr<System> parse_system(std::string_view json, std::string& error);

}  // namespace rfcsim

#endif
