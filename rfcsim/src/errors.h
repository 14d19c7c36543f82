// Filling the SDK's error record.
#ifndef RFCSIM_ERRORS_H
#define RFCSIM_ERRORS_H

#include <string_view>

#include "sapnwrfc.h"

namespace rfcsim {

const char* rc_name(RFC_RC rc);
RFC_ERROR_GROUP group_for(RFC_RC rc);

// Code RFC_OK, group OK, every text empty. Touches only what a reader can see,
// because it runs after every successful call.
void clear_error(RFC_ERROR_INFO* info);
RFC_RC set_error(RFC_ERROR_INFO* info, RFC_RC rc, RFC_ERROR_GROUP group, std::string_view key,
                 std::string_view message);

struct AbapMessage;
// The ABAP message's class, type, number and variables, for an RFC_ABAP_MESSAGE record.
void set_abap_message(RFC_ERROR_INFO& info, const AbapMessage& abap);

}  // namespace rfcsim

#endif
