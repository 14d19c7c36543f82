#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sapnwrfc.h>

#include "client/quillfen.h"
#include "client/sap_function_caller.h"
#include "sdk/values.h"
#include "server/description_builder.h"

namespace sap_rfc {

// A parameter of an installed function module: its name and direction
// (IMPORT, EXPORT, CHANGING or TABLES).
using ParameterDirections = std::vector<std::pair<std::string, std::string>>;

// Server functions are installed for the whole process, for calls from every
// system, and serve every registration of the process (ServerRegistration):
// calls of the function go to the registration that listens.
// With the interface read from a repository connection (RfcGetFunctionDesc):
ParameterDirections install_function(Quillfen& repository, const std::string& name);
// With an interface declared by the program (the description lives as long as the process):
ParameterDirections install_function(const FunctionSpec& spec);

// Who calls, as the SDK tells a server.
struct CallContext {
  std::string function;
  std::string user;
  std::string client;
  std::string sysid;
  std::string language;   // empty in an authorization check
  std::string call_type;  // synchronous, transactional, queued or background_unit; empty in an authorization check
  bool stateful = false;
  // A LUW's: its TID or unit ID (empty for a synchronous call), and a unit's type ('T' or 'Q').
  std::string luw_id;
  std::string unit_type;

  // The calling ABAP session: a registration serves one at a time, for all its calls.
  std::string session_id;  // the SDK's sessionID (release 7.50 on; else empty); empty in an authorization check
};

// A handler's answer to a call: the EXPORT, CHANGING and TABLES values to send
// back, or what ABAP gets instead (an exception, a message, SYSTEM_FAILURE).
// In an authorization check, Exports allows the call and anything else refuses it.
// An ABAP message as a server sends it (MESSAGE ID ... TYPE ... NUMBER ...
// WITH v1 ... v4); its text travels beside it in the reply.
struct AbapMessage {
  std::string message_class;
  std::string type;
  std::string number;
  std::string v1;
  std::string v2;
  std::string v3;
  std::string v4;
};

struct Reply {
  enum class Kind { Exports, AbapException, AbapMessage, Failure };
  Kind kind = Kind::Exports;
  Input::Fields exports;
  std::string key;      // the exception's
  std::string message;  // the exception's or the message's text, the failure's
  AbapMessage abap;     // the message's

  static Reply failure(std::string text);
};

// A call (or the authorization check of one) that the thread listening for it
// hands to the thread that runs handlers, and waits for the answer.
class PendingCall {
 public:
  // Call: a function to serve (synchronous, or one of a LUW's). The Luw
  // kinds are the steps of a LUW that the SDK's transaction and bgRFC
  // handlers report: a Reply of kind Exports goes on (its key "executed" for
  // a check: ran before, skip it; for a state query the key is the state),
  // any other refuses the step.
  enum class Kind { Call, Authorization, LuwCheck, LuwCommit, LuwRollback, LuwConfirm, LuwState };
  struct Handoff;

  PendingCall(std::shared_ptr<Handoff> handoff, Kind kind, CallContext context, Outputs imports);
  Kind kind() const { return call_kind; }
  const CallContext& context() const { return call_context; }
  // IMPORT, CHANGING and TABLES values, as invoke returns values.
  const Outputs& imports() const { return import_values; }
  // False when the answer comes too late: the call was abandoned and ABAP has
  // had its answer (the reply is dropped).
  bool answer(Reply reply);
  // Calls a function module back in the calling ABAP session (DESTINATION
  // 'BACK'): the thread that listens, which the SDK's call waits on, invokes
  // it on the call's connection, with invoke's conversions. std::logic_error
  // once the call is answered or abandoned, and in an authorization check.
  Outputs call_back(const std::string& function, const Input::Fields& parameters);

 private:
  std::shared_ptr<Handoff> handoff;
  Kind call_kind;
  CallContext call_context;
  Outputs import_values;
  Reply reply;
  bool answered = false;
  bool abandoned = false;
};

// What one RfcListenAndDispatch gave.
struct ListenResult {
  enum class Outcome {
    Idle,     // no call within the time (RFC_RETRY)
    Served,   // a call answered with its exports; also RFC_PING and RFC_SYSTEM_INFO (no function named)
    Failed,   // a call ended with an ABAP exception, message or SYSTEM_FAILURE
    Refused,  // the authorization check refused a call
    Lost,     // the connection to the gateway broke
    Ended,    // the calling ABAP session ended (RFC_CLOSED): the normal end of a registration's session
  };
  Outcome outcome = Outcome::Idle;
  std::string function;  // the function called, when the server saw its name
  std::string detail;    // what ABAP got instead of the exports, or why the connection broke
  int code = RFC_OK;     // what RfcListenAndDispatch returned
  bool open = true;      // the registration can listen again; else register anew
};

// One registration of a server program at the SAP gateway (RfcRegisterServer
// with PROGRAM_ID, GWHOST, GWSERV or DEST, ...), which serves one call at a
// time. One thread listens (listen()); the calls it receives are answered by
// another thread, which takes them with next_call(): a call can then be
// answered at once by abandon() while its handler still runs. The handle is
// used only by the thread that listens, or while none does.
class ServerRegistration {
 public:
  // authorizes: each call is first handed over as an authorization check.
  // stateful: each call makes the connection stateful for its ABAP session.
  ServerRegistration(LogonParameters parameters, bool authorizes, bool stateful = false);
  ~ServerRegistration();
  ServerRegistration(const ServerRegistration&) = delete;
  ServerRegistration& operator=(const ServerRegistration&) = delete;

  // RfcRegisterServer; its RfcError when the gateway cannot be reached or refuses.
  // A handle the SDK closed is closed (RfcCloseConnection) once the new one is
  // registered, so that the program never seems unregistered in between.
  void open();
  bool is_open() const;
  // RfcListenAndDispatch once, waiting up to `seconds` for a call. A result
  // that is not open has given the handle up: open() again.
  ListenResult listen(int seconds);
  // RfcCloseConnection, also of a handle the SDK closed. std::logic_error while a thread listens.
  void close();

  // For the thread that runs handlers: the next call, waiting for one; null
  // once retire() was called and no call waits.
  std::shared_ptr<PendingCall> next_call();
  void retire();
  // The call waiting for an answer, and every later one, are answered at once
  // with SYSTEM_FAILURE `text`; a handler's answer after that is dropped.
  void abandon(const std::string& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace sap_rfc
