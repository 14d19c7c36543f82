// The loader of the system document's "idoc" section.
#ifndef RFCSIM_IDOC_LOADER_H
#define RFCSIM_IDOC_LOADER_H

#include <string>

#include <nlohmann/json.hpp>

#include "idoc_types.h"

namespace rfcsim {

// Empty when the section loads into out, else what is wrong with the path of the entry
// ("idoc.types.T.segments[2].parent: ..."). sysid and client give the defaults of the
// system's own port (SAP<sysid>) and logical system (<sysid>CLNT<client>).
std::string load_idoc_section(const nlohmann::json& node, const std::string& sysid, const std::string& client,
                              IDocSystem& out);

}  // namespace rfcsim

#endif
