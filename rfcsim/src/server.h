// The server side of the library: what a program installs to serve ABAP
// calls (server functions, a generic function, an authorization handler),
// the descriptions it builds, and registered server connections.
#ifndef RFCSIM_SERVER_H
#define RFCSIM_SERVER_H

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gateway.h"
#include "logon.h"
#include "sapnwrfc.h"
#include "system.h"

namespace rfcsim {

struct Connection;

struct InstalledFunction {
  std::shared_ptr<const FunctionDesc> desc;
  RFC_SERVER_FUNCTION function = nullptr;
};

// A type description built with RfcCreateTypeDesc.
struct BuiltType {
  std::unique_ptr<TypeDesc> type;
  unsigned users = 0;       // parameters and fields of built descriptions that have it as their type
  bool length_set = false;  // RfcSetTypeLength after the last field added
};

// The handlers of RfcInstallTransactionHandlers and RfcInstallBgRfcHandlers.
struct TransactionHandlers {
  RFC_ON_CHECK_TRANSACTION check = nullptr;
  RFC_ON_COMMIT_TRANSACTION commit = nullptr;
  RFC_ON_ROLLBACK_TRANSACTION rollback = nullptr;
  RFC_ON_CONFIRM_TRANSACTION confirm = nullptr;
};
struct BgRfcHandlers {
  RFC_ON_CHECK_UNIT check = nullptr;
  RFC_ON_COMMIT_UNIT commit = nullptr;
  RFC_ON_ROLLBACK_UNIT rollback = nullptr;
  RFC_ON_CONFIRM_UNIT confirm = nullptr;
  RFC_ON_GET_UNIT_STATE get_state = nullptr;
};

// What the program installed and built, process-wide. Guarded by the state's lock.
class Programs {
 public:
  // Never destroyed, like the state.
  static Programs& instance() {
    static Programs* const programs = new Programs;
    return *programs;
  }

  // The installation that serves name for a call from system sysid: one for
  // that system, else one for every system; null if none.
  const InstalledFunction* installed(const std::string& sysid, std::u16string_view name) const;
  bool is_installed(const FunctionDesc& desc) const;
  // rfcsim_reset: installations end; built descriptions stay, their handles are the program's.
  void forget_installations();

  std::map<std::pair<std::string, std::u16string>, InstalledFunction> functions;  // by (sysId or "", name)
  RFC_SERVER_FUNCTION generic = nullptr;
  RFC_FUNC_DESC_CALLBACK generic_description = nullptr;
  RFC_ON_AUTHORIZATION_CHECK authorization = nullptr;
  // By sysId, or "" for every system; the ones for the caller's system win.
  std::map<std::string, TransactionHandlers> transaction_handlers;
  std::map<std::string, BgRfcHandlers> bgrfc_handlers;
  std::map<const FunctionDesc*, std::shared_ptr<FunctionDesc>> built_functions;
  std::map<const TypeDesc*, BuiltType> built_types;

 private:
  Programs() = default;
};

class State;

class Call;

// The library closes the registration: it is off the gateway, and its
// handle, no longer valid, stays live until the program closes it.
void close_registration(State& state, Connection& connection);
// RfcCloseConnection of a registration: frees its handle, which the library
// may have closed already (then RFC_INVALID_HANDLE, as for clients).
RFC_RC end_registration(Call& call, Connection& connection, bool closed_by_library);

// The logon a registration shows in RFC_ATTRIBUTES: its gateway, and while
// the calling thread serves a call on it, the calling ABAP user.
Session registration_session(const Registration& registration);

}  // namespace rfcsim

#endif
