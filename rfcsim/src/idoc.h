// IDocs in the simulated system: the function modules that describe IDoc types
// (IDOCTYPE_READ_COMPLETE, SEGMENT_READ_COMPLETE), inbound processing
// (IDOC_INBOUND_ASYNCHRONOUS), and the IDocs it stored.
#ifndef RFCSIM_IDOC_H
#define RFCSIM_IDOC_H

#include <cstddef>
#include <string>

#include "builtins.h"

namespace rfcsim {

Outcome idoctype_read_complete(InvokeContext& context);
std::string check_idoctype_read_complete(const FunctionDesc& desc);
Outcome segment_read_complete(InvokeContext& context);
std::string check_segment_read_complete(const FunctionDesc& desc);
Outcome idoc_inbound_asynchronous(InvokeContext& context);
std::string check_idoc_inbound_asynchronous(const FunctionDesc& desc);

// The IDocs stored since the last load or reset; call with the state's lock held.
// A reset or load empties the list kept in memory and goes back to the file of
// RFCSIM_IDOC_FILE, if set; keep_idocs keeps them in a file ("" in memory again).
void clear_idocs();
bool keep_idocs(const std::string& path, std::string& error);
std::string idocs_json();
// How many are stored, and forgetting those after the first count: the effects of a
// unit of work that did not commit.
std::size_t idoc_count();
void forget_idocs_after(std::size_t count);

}  // namespace rfcsim

#endif
