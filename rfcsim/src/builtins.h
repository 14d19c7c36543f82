// Function-module behaviours written in C++, chosen by name from the system's JSON.
#ifndef RFCSIM_BUILTINS_H
#define RFCSIM_BUILTINS_H

#include <string>
#include <string_view>
#include <utility>

#include "logon.h"
#include "store.h"
#include "system.h"

namespace rfcsim {

// RFC_OK, or RFC_ABAP_EXCEPTION with the exception's key and message (also
// RFC_ABAP_MESSAGE and RFC_ABAP_RUNTIME_FAILURE from a JSON "raises").
struct Outcome {
  Outcome() = default;
  Outcome(RFC_RC code, std::string exception_key, std::string text, AbapMessage abap_message = {})
      : rc(code), key(std::move(exception_key)), message(std::move(text)), abap(std::move(abap_message)) {}

  RFC_RC rc = RFC_OK;
  std::string key;
  std::string message;
  AbapMessage abap;  // RFC_ABAP_MESSAGE: class, type, number and variables
};

struct InvokeContext {
  FunctionData& function;
  const System& system;
  const std::string& user;
  const Session* session = nullptr;  // the connection's logon
  SessionMemory* memory = nullptr;   // what the user's session on the server keeps
};

struct BuiltinInfo {
  const char* name;
  Outcome (*run)(InvokeContext& context);
  // Empty when the function's parameters suit the builtin, else why not.
  std::string (*check)(const FunctionDesc& desc);
};

const BuiltinInfo* find_builtin(std::string_view name);
std::string builtin_names();

// Runs the function's behaviour (returns, raises or builtin) after a successful call.
Outcome run_behaviour(InvokeContext& context);

}  // namespace rfcsim

#endif
