// The simulated SAP system: logon data, function modules, dictionary tables.
#ifndef RFCSIM_SYSTEM_H
#define RFCSIM_SYSTEM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary.h"
#include "idoc_types.h"
#include "layout.h"
#include "store.h"

namespace rfcsim {

struct System;
struct BuiltinInfo;

struct ParamDef {
  FieldDef field;  // TABLE/STRUCTURE: field.typeDesc is the line type
  RFC_DIRECTION direction = RFC_IMPORT;
  bool optional = false;
  std::u16string default_value;
  std::u16string text;
};

// An ABAP message (MESSAGE ... TYPE E, A or X) that ends a call.
struct AbapMessage {
  std::string message_class;
  std::string type;
  std::string number;
  std::string v1;
  std::string v2;
  std::string v3;
  std::string v4;
};

struct FunctionDesc {
  std::uint64_t handle = 0;
  std::u16string name;
  std::vector<ParamDef> params;
  // Storage layout of a function handle: one field per parameter, in the
  // same order (structures inline, tables as references).
  TypeDesc param_line;
  // `returns`: a line of param_line with the returned values, prepared at
  // load, and the parameters it sets.
  std::shared_ptr<const LineBlock> returned;
  std::vector<std::size_t> returned_params;
  bool raises = false;
  RFC_RC raise_rc = RFC_ABAP_EXCEPTION;  // or RFC_ABAP_MESSAGE, RFC_ABAP_RUNTIME_FAILURE
  std::string raise_key;
  std::string raise_message;
  AbapMessage raise_abap_message;                         // RFC_ABAP_MESSAGE
  unsigned latency_ms = 0;                                // simulated server time of each RfcInvoke
  WorkAreaLayout work_area = WorkAreaLayout::Dictionary;  // RFC_READ_TABLE's layout of DATA
  // RFC_READ_TABLE: reads tables with a string field (a copy), else ends in a
  // runtime error for them; ends in one for tables with an FLTP field (some releases).
  bool string_tables_read = false;
  bool fltp_tables_dump = false;
  const BuiltinInfo* builtin = nullptr;
  const System* system = nullptr;  // null for a description built by the program
  // Exceptions added by RfcAddException: key and message.
  std::vector<std::pair<std::u16string, std::u16string>> exceptions;

  int find(std::u16string_view name) const;
};

// The message server of load-balanced logons.
struct MessageServer {
  bool present = false;
  std::string mshost;
  std::string msserv;
  std::string sysid;
  std::vector<std::string> groups;
};

struct Logon {
  std::vector<std::string> hosts;
  std::string sysnr;
  std::vector<std::pair<std::string, std::string>> users;
  std::string sysid = "SIM";
  std::vector<std::string> clients{"001"};
  std::string client = "001";  // the first of clients: a logon without CLIENT gets it
  MessageServer message_server;
};

// The SAP gateway at which server programs register (RfcRegisterServer).
// An entry of the gateway's reginfo file: who may register a program ID, and how often.
struct RegInfoEntry {
  unsigned max = 0;                // NO=: registrations of the program ID at once; 0: no limit
  std::vector<std::string> hosts;  // HOST=: patterns (* and ?) of the hosts that may register it
};

struct GatewayConfig {
  bool present = false;
  std::string gwhost;
  std::string gwserv;                 // sapgwNN; 33NN names the same service
  std::vector<std::string> programs;  // program IDs allowed to register; empty: any
  // reginfo by TP= pattern (* and ?); a program ID it does not list may not register.
  bool has_reginfo = false;
  std::map<std::string, RegInfoEntry> reginfo;
  // gw/acl_mode: 1 and no reginfo: only the gateway's own host may register.
  unsigned acl_mode = 0;
};

struct System {
  Logon logon;
  // Makes the orders of shuffled tables the same from one run to the next.
  std::uint64_t seed = 0;
  unsigned cancel_ms = 0;  // time each RfcCancel takes, as the message to the server would
  GatewayConfig gateway;
  std::vector<std::unique_ptr<TypeDesc>> types;
  std::map<std::u16string, std::unique_ptr<FunctionDesc>> functions;
  std::map<std::u16string, DictTable> tables;
  // The entries of `types` as the dictionary describes structures (no rows).
  std::map<std::u16string, DictTable> structures;
  // Segment types, IDoc types, message types and partners of IDocs.
  IDocSystem idoc;

  const FunctionDesc* function(std::u16string_view name) const;
  const DictTable* table(std::u16string_view name) const;
  const DictTable* structure(std::u16string_view name) const;
};

}  // namespace rfcsim

#endif
