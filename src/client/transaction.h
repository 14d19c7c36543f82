#pragma once

// Transactional RFC from the client: a LUW (tRFC, qRFC, or a bgRFC unit)
// sent into the SAP system under an ID that the caller keeps, so that a
// resend with the same ID is a duplicate that the system does not run again.
// These are the protocol's single steps; keeping the LUW until it is
// confirmed, and the order of a queue's LUWs, are the caller's.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/quillfen.h"
#include "sdk/values.h"

namespace sap_rfc {

// One call of a LUW: a function module and its parameters, as invoke takes them.
struct LuwCall {
  std::string function;
  Input::Fields parameters;
};

// A LUW as the sender keeps it. unit_type is 0 for a tRFC/qRFC transaction
// (at most one queue: qRFC), else the bgRFC unit's type: 'T' without queues,
// 'Q' with them.
struct Luw {
  std::string id;  // 24 characters for a TID, 32 for a unit ID
  char unit_type = 0;
  std::vector<std::string> queues;
  std::vector<LuwCall> calls;
};

// Writes a call's parameters into its function handle, with invoke's
// conversions and refusals.
using WriteParameters = std::function<void(const FunctionCall& function, const LuwCall& call)>;

// A new TID (RfcGetTransactionID) or unit ID (RfcGetUnitID) from the system.
std::string new_luw_id(Quillfen::Session& session, bool unit);

// Creates the LUW's container, invokes every call into it and submits it;
// the container and the calls' handles are destroyed on every way out. An
// SDK failure throws its RfcError: an ABAP error inside the LUW, or a
// failure after which the LUW must be sent again with the same ID.
void submit_luw(Quillfen::Session& session, const Luw& luw, const WriteParameters& write);

// The sender's confirm, by ID: the system forgets the ID (RfcConfirmTransactionID, RfcConfirmUnit).
void confirm_luw(Quillfen::Session& session, const Luw& luw);

// RfcGetUnitState of a unit: "not_found", "in_process", "committed", "rolled_back" or "confirmed".
std::string unit_state(Quillfen::Session& session, const std::string& unit_id, char unit_type);

// The type a unit gets from the system: 'T' without queues, 'Q' with them.
inline char unit_type_for(const std::vector<std::string>& queues) {
  return queues.empty() ? 'T' : 'Q';
}

}  // namespace sap_rfc
