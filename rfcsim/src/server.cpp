// Registered servers: RfcRegisterServer, RfcListenAndDispatch and what a
// program installs to serve calls, and the control calls that play an ABAP
// program calling them through the gateway.
#include "server.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "call.h"
#include "json_values.h"
#include "rfcsim.h"
#include "state.h"

namespace rfcsim {
namespace {

using json = nlohmann::json;

// Compared with std::string::size(), so it counts bytes: an ID of 64 passes, one of 65 is refused.
// The refusal text in register_server spells the number out and has to change with it.
constexpr std::size_t kMaxProgramId = 64;
// Bounds the system ID both where handlers and functions are installed and where a caller's
// "sysid" is read. The refusal texts of the install functions repeat the number in words.
constexpr std::size_t kMaxSysId = 8;

// sapgwNN and 33NN name the same gateway service.
std::string service_key(const std::string& service) {
  // Upper-cases first, so that "sapgw00" and "SAPGW00" both become "3300": the five letters of the
  // prefix go and "33" takes their place. Any other service is returned in upper case, so "3300"
  // stays as it is and compares equal.
  const std::string upper = upper_ascii(service);
  return upper.rfind("SAPGW", 0) == 0 ? "33" + upper.substr(5) : upper;
}

// Works on the normalised service: "sapgw05" becomes "3305" and yields "05". A key that is not
// four characters starting with "33" yields an empty string, so a service with another port has no
// instance number.
std::string instance_number(const std::string& service) {
  const std::string key = service_key(service);
  return key.size() == 4 && key.rfind("33", 0) == 0 ? key.substr(2) : std::string();
}

std::string gateway_name(const Registration& registration) {
  return registration.gwhost + ":" + registration.gwserv;
}

}  // namespace

// An entry for the exact system ID wins over one installed under the empty ID, which serves as the
// fallback for every system. The pointer reaches into the map, so callers copy what they need from
// it before they let go of the state's lock.
const InstalledFunction* Programs::installed(const std::string& sysid, std::u16string_view name) const {
  const std::u16string key(name);
  auto it = functions.find({sysid, key});
  if (it == functions.end()) it = functions.find({std::string(), key});
  return it == functions.end() ? nullptr : &it->second;
}

// Compares addresses, not names: another description of the same function name does not count as
// installed.
bool Programs::is_installed(const FunctionDesc& desc) const {
  return std::any_of(functions.begin(), functions.end(),
                     [&desc](const auto& entry) { return entry.second.desc.get() == &desc; });
}

// Drops the installed functions with their share in the descriptions, and the callbacks.
// built_functions is left alone, since it holds descriptions and not installations.
void Programs::forget_installations() {
  functions.clear();
  generic = nullptr;
  generic_description = nullptr;
  authorization = nullptr;
  transaction_handlers.clear();
  bgrfc_handlers.clear();
}

// Ends a registration from the library's side, as when a listen ends with a closing code. The
// shared pointer is copied first because the registration is still needed after close_connection
// has dealt with the connection.
void close_registration(State& state, Connection& connection) {
  const std::shared_ptr<Registration> registration = connection.registration;
  state.close_connection(&connection);
  Gateway::instance().remove(*registration, true);
}

// The program's own close of a registered connection. If the library closed it before, the record
// is still freed and the lingering entry of the program ID forgotten, but the program is told
// RFC_INVALID_HANDLE; otherwise the registration is taken off the gateway and the close succeeds.
RFC_RC end_registration(Call& call, Connection& connection, bool closed_by_library) {
  // Keeps the registration alive past free_connection, after which the connection must not be
  // touched.
  const std::shared_ptr<Registration> registration = connection.registration;
  call.state().free_connection(&connection);
  if (closed_by_library) {
    Gateway::instance().forget_lingering(registration->program_id);
    return call.fail(RFC_INVALID_HANDLE, "An invalid handle 'RFC_CONNECTION_HANDLE' was passed to the API call");
  }
  Gateway::instance().remove(*registration);
  return call.ok();
}

// Host, instance number and destination come from the registration itself: a gwserv of "sapgw01"
// gives sysnr "01". User, client, system ID and language belong to the caller, so they are filled
// only while this thread is serving a call of the registration, and otherwise stay as Session
// starts them.
Session registration_session(const Registration& registration) {
  Session session;
  session.dest = registration.dest;
  session.host = registration.gwhost;
  session.sysnr = instance_number(registration.gwserv);
  // An unset TRACE reads as level "0".
  session.trace = registration.trace.empty() ? "0" : registration.trace;
  const Gateway& gateway = Gateway::instance();
  if (gateway.dispatching_here(registration)) {
    if (const std::shared_ptr<ServerCall> call = gateway.current_call(registration)) {
      session.user = call->caller.user;
      session.client = call->caller.client;
      session.sysid = call->caller.sysid;
      // One lookup fills both forms of the language, so the two cannot disagree.
      find_language(call->caller.language, session.language, session.iso_language);
    }
  }
  return session;
}

namespace {

// The description as an installation keeps it: a built one shared, one of a
// system as it is (systems are never destroyed).
std::shared_ptr<const FunctionDesc> shared_desc(const FunctionDesc& desc) {
  // The lookup is by address. A built description found here is shared, so an installation keeps
  // it alive even when the program gives up its own hold on it.
  const auto& built = Programs::instance().built_functions;
  const auto it = built.find(&desc);
  if (it != built.end()) return it->second;
  // The empty deleter makes a pointer that owns nothing: when its last copy goes, the description
  // stays with its system.
  return std::shared_ptr<const FunctionDesc>(&desc, [](const FunctionDesc*) {});
}

// The names under which the gateway sees this machine, the registering program's host.
std::vector<std::string> local_host_names() {
  // Zero-filled and passed with one byte less than its size, so the text ends in a zero even if
  // gethostname cuts a long name without terminating it.
  char host[256] = {};
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != 0) names.emplace_back(host);
  return names;
}

// Shell-style patterns without regard to case: "TEST*" matches "test_1". fnmatch returns 0 for a
// match, and FNM_CASEFOLD is a GNU extension.
bool matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
}

// One hit of any pattern on any local name is enough. An empty list matches nothing, so a caller
// for whom an empty list means "no restriction" has to test for that itself, as reginfo_refusal
// does.
bool local_host_matches(const std::vector<std::string>& patterns) {
  const std::vector<std::string> names = local_host_names();
  return std::any_of(patterns.begin(), patterns.end(), [&names](const std::string& pattern) {
    return std::any_of(names.begin(), names.end(),
                       [&pattern](const std::string& name) { return matches(pattern, name); });
  });
}

// Why the gateway's reginfo (or gw/acl_mode without it) refuses the
// registration; empty when it may register.
std::string reginfo_refusal(const GatewayConfig& gateway, const Registration& registration) {
  const std::string& program = registration.program_id;
  // The common start of the refusals below; each appends its reason in brackets.
  const std::string refused = "Registration of TP " + program + " from host " + local_host_names().back() +
                              " not allowed by the gateway " + gateway_name(registration);
  // Without a reginfo only acl_mode 1 restricts anything: the gateway's host must then match one
  // of this machine's names. With another mode the registration passes.
  if (!gateway.has_reginfo) {
    if (gateway.acl_mode == 1 && !local_host_matches({gateway.gwhost})) {
      return refused + " (gw/acl_mode = 1 and no reginfo: only the gateway's own host may register)";
    }
    return {};
  }
  // The first entry whose pattern fits decides, and later ones are not consulted. With "TEST*"
  // listed before "TEST1", the program TEST1 is judged by the hosts and the limit of "TEST*", so
  // the order of the list matters.
  const auto entry = std::find_if(gateway.reginfo.begin(), gateway.reginfo.end(),
                                  [&program](const auto& listed) { return matches(listed.first, program); });
  if (entry == gateway.reginfo.end()) return refused + " (reginfo has no entry for TP=" + program + ")";
  // An entry without hosts lets any host register.
  if (!entry->second.hosts.empty() && !local_host_matches(entry->second.hosts)) {
    return refused + " (reginfo: not a HOST= of TP=" + entry->first + ")";
  }
  // The new registration is not counted yet, hence >=: with a limit of 2, the second finds a count
  // of 1 and passes, the third finds 2 and is refused. A limit of 0 means none. The count is of
  // this program ID, even where the entry's pattern covers several.
  if (entry->second.max > 0 && Gateway::instance().count(program) >= entry->second.max) {
    return refused + " (reginfo: NO=" + std::to_string(entry->second.max) + " registrations of TP=" + entry->first +
           " reached)";
  }
  return {};
}

// Why the gateway does not take the registration: not reached, or its list
// of programs, its reginfo or its acl_mode refuse it; empty when it takes it.
std::string gateway_refusal(const GatewayConfig& gateway, const Registration& registration) {
  // The host is compared as text, ignoring case, with no name lookup: "localhost" does not reach a
  // gateway configured under another name. Services go through service_key, so "sapgw00" finds a
  // gateway on "3300".
  if (!gateway.present || !iequals_ascii(registration.gwhost, gateway.gwhost) ||
      service_key(registration.gwserv) != service_key(gateway.gwserv)) {
    return partner_not_reached(gateway_name(registration));
  }
  // This list holds plain IDs compared exactly, with case, unlike the patterns of the reginfo. An
  // empty list allows every program, and the reginfo still has its say afterwards.
  const auto& allowed = gateway.programs;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), registration.program_id) == allowed.end()) {
    return "Registration of program " + registration.program_id + " at gateway " + gateway_name(registration) +
           " is not allowed by the gateway's list of programs";
  }
  return reginfo_refusal(gateway, registration);
}

// The registered server's checks, in order: DEST, SAPROUTER, SNC_MODE, the
// parameters needed, reaching the gateway, the gateway's list of program IDs,
// its reginfo.
RFC_RC register_server(Call& call, const RFC_CONNECTION_PARAMETER* params, unsigned count, void*& handle) {
  // The handle is written only at the very end, after the last check, so a refused registration
  // leaves the caller's null handle as it was. Malformed parameters give RFC_INVALID_PARAMETER, a
  // refusal by the gateway RFC_COMMUNICATION_FAILURE.
  LogonParameters given;
  if (const RFC_RC rc = collect_parameters(call, params, count, given); rc != RFC_OK) return rc;
  // Has to run before the lookups below: they read the same map, so values taken from the
  // destination's entry in the ini are checked like those passed directly.
  std::string problem = apply_destination(call.state().ini, given);
  if (!problem.empty()) return call.fail(RFC_INVALID_PARAMETER, problem);
  // A parameter that is absent and one that is empty look the same from here on.
  const auto get = [&given](const char* name) {
    const auto it = given.find(name);
    return it == given.end() ? std::string() : it->second;
  };
  // The router string is checked for its form only; the registration does not keep it.
  if (!get("SAPROUTER").empty()) {
    problem = check_router_string(get("SAPROUTER"));
    if (!problem.empty()) return call.fail(RFC_INVALID_PARAMETER, "Parameter SAPROUTER is malformed: " + problem);
  }
  // Checked in the same way and not kept either. Leaving it out is as good as "0" here.
  const std::string snc_mode = get("SNC_MODE");
  if (!snc_mode.empty() && snc_mode != "0" && snc_mode != "1") {
    return call.fail(RFC_INVALID_PARAMETER, "Parameter SNC_MODE must be 0 or 1.");
  }
  // The order of the names decides which one is reported when several are missing: with none of
  // them given, the message names PROGRAM_ID.
  for (const char* name : {"PROGRAM_ID", "GWHOST", "GWSERV"}) {
    if (get(name).empty()) return call.fail(RFC_INVALID_PARAMETER, std::string("Parameter ") + name + " is missing.");
  }
  auto registration = std::make_shared<Registration>();
  registration->program_id = get("PROGRAM_ID");
  registration->gwhost = get("GWHOST");
  registration->gwserv = get("GWSERV");
  registration->dest = get("DEST");
  registration->trace = get("TRACE");
  if (registration->program_id.size() > kMaxProgramId || registration->program_id.find(' ') != std::string::npos) {
    return call.fail(RFC_INVALID_PARAMETER, "Parameter PROGRAM_ID must have at most 64 characters and no blanks.");
  }
  // Asked before anything is opened, so a refusal leaves neither a connection nor an entry at the
  // gateway to undo.
  problem = gateway_refusal(call.state().system().gateway, *registration);
  if (!problem.empty()) return call.fail(RFC_COMMUNICATION_FAILURE, problem);
  // The connection and the gateway share one Registration object. The connection is opened first
  // because the move in the next statement empties the local pointer.
  handle = call.state().open_registration(registration);
  Gateway::instance().add(std::move(registration));
  return call.ok();
}

// The codes of RfcListenAndDispatch after which the connection is closed: all
// but the three after which the SDK documents it open, and the refusals of a
// call that never reached the connection.
bool listen_closes(RFC_RC rc) {
  // Also used by Dispatch::decide for the outcome of a served call. The default closes, so a code
  // added later ends the connection unless it is listed here: RFC_CLOSED and RFC_EXTERNAL_FAILURE
  // close, RFC_ABAP_EXCEPTION does not.
  switch (rc) {
    case RFC_OK:
    case RFC_RETRY:
    case RFC_ABAP_EXCEPTION:
    case RFC_INVALID_HANDLE:
    case RFC_ILLEGAL_STATE:
    case RFC_INVALID_PARAMETER: return false;
    default: return true;
  }
}

// An injected failure does nothing else, but one that ends the connection closes it.
RFC_RC injected_listen(Call& call, RFC_CONNECTION_HANDLE handle) {
  // An unknown handle, a connection that is no registration, or one that is not idle is left
  // untouched, because closing it would disturb whoever is using it. The injected code is returned
  // in each of these cases.
  Connection* connection = call.state().connection(handle);
  if (connection != nullptr && connection->registration && Gateway::instance().idle(*connection->registration) &&
      listen_closes(call.injected_rc())) {
    close_registration(call.state(), *connection);
  }
  return call.injected_rc();
}

// Under the lock: the checks, and the registration listening on this thread.
RFC_RC begin_listen(Call& call, RFC_CONNECTION_HANDLE handle, int timeout, std::shared_ptr<Registration>& out) {
  // Fills `out` only when listening has begun. RfcListenAndDispatch goes by that pointer and not
  // by the return code, so no failing path may set it.
  Connection* connection = call.state().connection(handle);
  if (connection == nullptr) return call.invalid_handle(kConnectionHandle);
  if (!connection->registration) {
    call.state().count_misuse();
    return call.fail(RFC_ILLEGAL_STATE, "RfcListenAndDispatch needs a connection of RfcRegisterServer");
  }
  // Zero is a valid timeout; only negative values are refused.
  if (timeout < 0) {
    call.state().count_misuse();
    return call.fail(RFC_INVALID_PARAMETER, "Argument 'timeout' must not be negative");
  }
  // Comes last because it changes the gateway's state: a check that failed after it would leave
  // the registration marked as listening with nobody there. A registration already in use is
  // reported as such.
  if (!Gateway::instance().begin_listen(*connection->registration)) return call.in_use(kConnectionInUse);
  out = connection->registration;
  return RFC_OK;
}

RFC_RC broken_connection(Call& call, RFC_CONNECTION_HANDLE handle, const std::string& message) {
  // The handle is looked up afresh, since the lock was free while the thread waited or served and
  // the connection may be gone by now. The failure is reported either way.
  if (Connection* connection = call.state().connection(handle)) close_registration(call.state(), *connection);
  return call.fail(RFC_COMMUNICATION_FAILURE, message);
}

std::u16string wide(const std::string& text) {
  std::u16string out;
  utf8_to_utf16(text, out);
  return out;
}

// The answer for a call that failed on the server's side. Calls turned away before they are sent
// carry "error" instead, see refused.
std::string answer_system_failure(const std::string& text) {
  return json_text({{"system_failure", text}});
}

// One call handed to a registration, served on the listening thread. Each
// stage returns false once the call's outcome is decided; the state's lock
// is held only between the program's callbacks.
class Dispatch {
 public:
  // `info` may be null; conclude tests it before writing. The shared pointers keep the
  // registration and the call alive while the program's callbacks run without the lock.
  Dispatch(RFC_CONNECTION_HANDLE handle, std::shared_ptr<Registration> registration,
           std::shared_ptr<ServerCall> incoming, RFC_ERROR_INFO* info)
      : handle_(handle), registration_(std::move(registration)), call_(std::move(incoming)), info_(info) {}

  RFC_RC run() {
    if (call_->luw) return run_luw();
    // The chain stops at the first stage that returns false, and that stage has called decide by
    // then. serve ends the chain in any case, so the combined result says nothing and is dropped;
    // conclude runs whatever happened.
    static_cast<void>(authorize() && answer_builtin() && resolve() && prepare() && serve());
    return conclude();
  }

  // ---- a LUW: the check, its calls, then commit or rollback; or its confirm ----

  RFC_RC run_luw() {
    const LuwDelivery& luw = *call_->luw;
    // Copied once for the whole LUW, so its check, commit and rollback come from the same set even
    // if the program installs other handlers meanwhile.
    Handlers handlers = handlers_for(call_->caller.sysid);
    // A confirm runs no function module, only the handler.
    if (luw.confirm) {
      const RFC_RC rc = handlers.confirm(handle_, luw);
      decide_luw(rc, "confirm", json_text({{"ok", true}}));
      return conclude();
    }
    // Three ways on: RFC_OK runs the calls, RFC_EXECUTED answers success without running them or
    // the commit handler, and any other code fails the LUW. No rollback handler is called on the
    // last two, since nothing has run.
    if (const RFC_RC checked = handlers.check(handle_, luw); checked != RFC_OK) {
      // The library skips the functions of a LUW that ran before.
      if (checked == RFC_EXECUTED) decide(RFC_OK, json_text({{"executed_before", true}}));
      if (checked != RFC_EXECUTED) decide_luw(checked, "check", {});
      return conclude();
    }
    // Each part is copied into the one ServerCall, so the stages see it as an ordinary call.
    // answer_builtin is left out: inside a LUW, RFC_PING is resolved like any other name. The raw
    // interface pointer is covered by the LUW, which stays with the call.
    for (const LuwDelivery::Part& part : luw.calls) {
      call_->function = part.function;
      call_->imports = part.imports;
      call_->interface = part.interface;
      rc_ = RFC_OK;
      static_cast<void>(authorize() && resolve() && prepare() && serve());
      // The first failing call ends the LUW; those after it are not started.
      if (rc_ != RFC_OK) break;
    }
    // The rollback handler's return code is not looked at: the caller gets the answer of the call
    // that failed, already recorded by its decide.
    if (rc_ != RFC_OK) {
      handlers.rollback(handle_, luw);
      return conclude();
    }
    // Replaces the last call's exports by a plain "ok", as a LUW returns no values. A failing
    // commit turns the whole LUW into a failure although its calls succeeded.
    decide_luw(handlers.commit(handle_, luw), "commit", json_text({{"ok", true}}));
    return conclude();
  }

  // A handler's answer: RFC_OK gives `answer`, anything else SYSTEM_FAILURE naming the handler.
  void decide_luw(RFC_RC rc, const char* handler, std::string answer) {
    // `answer` counts only on success. That is why run_luw can pass an empty one for a check known
    // to have failed.
    if (rc == RFC_OK) {
      decide(RFC_OK, std::move(answer));
      return;
    }
    // Names the handler, the LUW's ID and the code, and serves both as the caller's system failure
    // and as the message in the program's error record.
    const std::string text = std::string("The external program's ") + handler + " of LUW " + call_->luw->id +
                             " failed (" + rc_name(rc) + ")";
    decide(rc, answer_system_failure(text), {}, text);
  }

  // The installed handlers of either kind, behind one face; a handler not installed says RFC_OK.
  struct Handlers {
    // `either` recognises a missing handler by a null pointer, so the members of both structs must
    // start out null for the case that handlers_for finds no entry.
    TransactionHandlers transaction;
    BgRfcHandlers unit;

    template <class Transactional, class Unit>
    static RFC_RC either(RFC_CONNECTION_HANDLE handle, const LuwDelivery& luw, Transactional on_tid, Unit on_unit) {
      // Only background units go to the unit handlers; transactional and queued LUWs share the TID
      // handlers.
      if (luw.kind == LuwKind::BackgroundUnit) return on_unit != nullptr ? on_unit(handle, &luw.identifier) : RFC_OK;
      // Needs a variable of its own: the handler gets a pointer into this buffer, which has to
      // last until it returns.
      const std::u16string tid = wide(luw.id);
      return on_tid != nullptr ? on_tid(handle, sap_text(tid.c_str())) : RFC_OK;
    }
    RFC_RC check(RFC_CONNECTION_HANDLE h, const LuwDelivery& luw) const {
      return either(h, luw, transaction.check, unit.check);
    }
    RFC_RC commit(RFC_CONNECTION_HANDLE h, const LuwDelivery& luw) const {
      return either(h, luw, transaction.commit, unit.commit);
    }
    RFC_RC rollback(RFC_CONNECTION_HANDLE h, const LuwDelivery& luw) const {
      return either(h, luw, transaction.rollback, unit.rollback);
    }
    RFC_RC confirm(RFC_CONNECTION_HANDLE h, const LuwDelivery& luw) const {
      return either(h, luw, transaction.confirm, unit.confirm);
    }
  };

  // Holds the lock only while copying, through the Call object's lifetime, so the handlers can be
  // run later without it.
  static Handlers handlers_for(const std::string& sysid) {
    Call call(Call::Resumed{}, nullptr);
    const Programs& programs = Programs::instance();
    Handlers handlers;
    // The same fallback as Programs::installed: the caller's system first, then the entry without
    // a system ID. The two kinds are looked up separately, so one may come from the system's own
    // entry and the other from the general one.
    const auto pick = [&sysid](const auto& map, auto& out) {
      auto it = map.find(sysid);
      if (it == map.end()) it = map.find(std::string());
      if (it != map.end()) out = it->second;
    };
    pick(programs.transaction_handlers, handlers.transaction);
    pick(programs.bgrfc_handlers, handlers.unit);
    return handlers;
  }

 private:
  std::string function_name() const { return utf16_to_utf8(call_->function); }

  // The place where an outcome is fixed: code, whether the connection closes, answer and error
  // record are set together, and a later call replaces an earlier one. Nothing is sent yet;
  // conclude does that. An empty key is replaced by the name of the code.
  void decide(RFC_RC rc, std::string answer, const std::string& key = {}, const std::string& message = {}) {
    rc_ = rc;
    closes_ = listen_closes(rc);
    answer_ = std::move(answer);
    if (rc == RFC_OK) {
      clear_error(&record_);
    } else {
      set_error(&record_, rc, group_for(rc), key.empty() ? std::string(rc_name(rc)) : key, message);
    }
  }

  // Runs before the built-in functions, so even RFC_PING has to pass the program's check. With no
  // handler installed every caller passes.
  bool authorize() {
    RFC_ON_AUTHORIZATION_CHECK handler = nullptr;
    {
      // The inner block ends the lock before the handler is called, so that the handler can itself
      // use the library.
      Call call(Call::Resumed{}, nullptr);
      handler = Programs::instance().authorization;
    }
    if (handler == nullptr) return true;
    const Caller& caller = call_->caller;
    // These strings back the pointers in `attributes` and must outlive the handler's call.
    const std::u16string sysid = wide(caller.sysid);
    const std::u16string client = wide(caller.client);
    const std::u16string user = wide(caller.user);
    RFC_SECURITY_ATTRIBUTES attributes{};
    attributes.functionName = sap_text(call_->function.c_str());
    attributes.sysId = sap_text(sysid.c_str());
    attributes.client = sap_text(client.c_str());
    attributes.user = sap_text(user.c_str());
    RFC_ERROR_INFO refusal{};
    // Whatever code the handler returns instead of RFC_OK, the outcome is
    // RFC_AUTHORIZATION_FAILURE; only its message and key are taken over. That code closes the
    // connection.
    if (handler(handle_, &attributes, &refusal) == RFC_OK) return true;
    std::string message = utf8(sdk_text(refusal.message));
    if (message.empty()) message = "User " + caller.user + " is not authorized to call " + function_name();
    const std::string key = refusal.key[0] != 0 ? utf8(sdk_text(refusal.key)) : std::string();
    decide(RFC_AUTHORIZATION_FAILURE, answer_system_failure(message), key, message);
    return false;
  }

  // RFC_PING and RFC_SYSTEM_INFO are answered by the library itself.
  bool answer_builtin() {
    // Returning false means "answered", which ends the chain in run. As this comes before resolve,
    // a function the program installed under one of these two names is not reached by a plain
    // call.
    if (call_->function == u"RFC_PING") {
      decide(RFC_OK, json_text({{"exports", json::object()}}));
      return false;
    }
    if (call_->function != u"RFC_SYSTEM_INFO") return true;
    json exports = json::object();
    const FunctionDesc* desc = call_->interface;
    // The layout comes from the caller's view. If that view is missing or has no RFCSI_EXPORT
    // structure, the call still succeeds, with empty exports.
    const int index = desc != nullptr ? desc->find(u"RFCSI_EXPORT") : -1;
    if (index >= 0 && desc->param_line.fields[static_cast<std::size_t>(index)].type == RFCTYPE_STRUCTURE) {
      const FieldDef& field = desc->param_line.fields[static_cast<std::size_t>(index)];
      // A throwaway parameter line: the values are written into the structure at its offset and
      // read back as JSON, so the caller sees them in the form the field types give them.
      LineStore scratch(desc->param_line);
      const LineRef line = scratch.append();
      const LineRef structure{line.data + field.ucOffset, line.pool};
      for (const auto& value : system_info()) {
        // Fields the structure does not have are passed over.
        const int at = field.typeDesc->find(value.first);
        if (at >= 0) write_text(field.typeDesc->fields[static_cast<std::size_t>(at)], structure, value.second);
      }
      exports["RFCSI_EXPORT"] = read_json(field, {line.data, line.pool});
    }
    decide(RFC_OK, json_text({{"exports", exports}}));
    return false;
  }

  // What RFC_SYSTEM_INFO tells of an external program.
  std::vector<std::pair<std::u16string, std::u16string>> system_info() const {
    char host[256] = {};
    // A name that cannot be read becomes empty text instead of failing the call.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    const std::u16string name = wide(host);
    // The short host field takes the first 8 characters, the long one the whole name:
    // "buildserver01" gives "buildser" and "buildserver01".
    return {{u"RFCPROTO", u"011"},
            {u"RFCCHARTYP", u"4103"},
            {u"RFCINTTYP", u"LIT"},
            {u"RFCFLOTYP", u"IE3"},
            {u"RFCDEST", wide(registration_->program_id)},
            {u"RFCHOST", name.substr(0, 8)},
            {u"RFCHOST2", name},
            {u"RFCSAPRL", u"750"},
            {u"RFCOPSYS", u"Linux"},
            {u"RFCKERNRL", u"753"},
            {u"RFCIPADDR", u"127.0.0.1"}};
  }

  // Returns false so that resolve can end the chain with `return not_found()`. The code is one
  // that closes the connection.
  bool not_found() {
    const std::string message = "Function module \"" + function_name() + "\" not found";
    decide(RFC_NOT_FOUND, answer_system_failure(message), {}, message);
    return false;
  }

  // The installation for the name, else the generic function with the description its callback gives.
  bool resolve() {
    // Leaves function_ and desc_ set when it returns true; prepare and serve depend on both.
    RFC_FUNC_DESC_CALLBACK provider = nullptr;
    RFC_ATTRIBUTES attributes{};
    {
      Call call(Call::Resumed{}, nullptr);
      const Programs& programs = Programs::instance();
      // Function and description are copied out while the lock is held, since the entry itself may
      // be replaced once it is released.
      if (const InstalledFunction* installed = programs.installed(call_->caller.sysid, call_->function)) {
        function_ = installed->function;
        desc_ = installed->desc;
        return true;
      }
      // RfcInstallGenericServerFunction sets the function and its description callback together
      // and accepts neither as null, so testing one covers both.
      if (programs.generic == nullptr) return not_found();
      function_ = programs.generic;
      provider = programs.generic_description;
      // Filled here because it needs the lock, which the callback below must not find held. If the
      // connection has been closed meanwhile, the attributes stay zero.
      if (Connection* connection = call.state().connection(handle_)) fill_attributes(*connection, attributes);
    }
    RFC_FUNCTION_DESC_HANDLE described = nullptr;
    const RFC_RC rc = provider(sap_text(call_->function.c_str()), attributes, &described);
    // The lock is taken again to check the handle the callback gave. Success with an invalid
    // handle counts as misuse, and like a failing callback it ends as "not found".
    Call call(Call::Resumed{}, nullptr);
    const FunctionDesc* desc = rc == RFC_OK ? call.state().function_desc(described) : nullptr;
    if (rc == RFC_OK && desc == nullptr) call.state().count_misuse();
    if (desc == nullptr) return not_found();
    // Shares a built description, so the program may give up its handle while the call is still
    // being served.
    desc_ = shared_desc(*desc);
    return true;
  }

  // A function handle of the server's description with the values sent:
  // parameters the server does not know, or does not import, are not sent.
  bool prepare() {
    Call call(Call::Resumed{}, nullptr);
    State& state = call.state();
    // Creates the container the server function will read and fill. From here on each way out must
    // destroy it: the conversion failure below does so itself, otherwise serve does.
    void* handle = state.create_function(*desc_);
    FunctionData& function = *state.function(handle);
    // Marked before the program ever sees the handle; serve counts on the container still being
    // there when the server function returns.
    function.dispatched = true;
    // All parameters are fields of one line, so a parameter's index in the description is also its
    // field's index in param_line.
    const LineRef line = function.params.write(0);
    for (auto it = call_->imports.begin(); it != call_->imports.end(); ++it) {
      const int index = desc_->find(wide(it.key()));
      // A bit test, not a comparison: RFC_CHANGING (3) and RFC_TABLES (7) contain the bit of
      // RFC_IMPORT (1) and so are written too, while RFC_EXPORT (2) is skipped.
      if (index < 0 || (desc_->params[static_cast<std::size_t>(index)].direction & RFC_IMPORT) == 0) continue;
      const std::string problem =
          write_json(desc_->param_line.fields[static_cast<std::size_t>(index)], it.value(), line, it.key());
      if (!problem.empty()) {
        // serve will not run after this, so the container has to go here.
        state.destroy_function(&function);
        const std::string message = "Conversion error in the external program: " + problem;
        decide(RFC_CONVERSION_FAILURE, answer_system_failure(message), {}, message);
        return false;
      }
    }
    function_handle_ = static_cast<RFC_FUNCTION_HANDLE>(handle);
    return true;
  }

  // The EXPORT, CHANGING and TABLES values that the caller's view of the function has.
  json exports(FunctionData& function) const {
    json out = json::object();
    const ConstLine line = function.params.read(0);
    for (std::size_t i = 0; i < desc_->params.size(); ++i) {
      const ParamDef& param = desc_->params[i];
      // The counterpart of the test in prepare: CHANGING and TABLES carry the bit of RFC_EXPORT
      // (2) as well and are returned.
      if ((param.direction & RFC_EXPORT) == 0) continue;
      // A caller without a known interface gets everything; otherwise a parameter that only the
      // server's description has is dropped.
      if (call_->interface != nullptr && call_->interface->find(param.field.name) < 0) continue;
      out[utf16_to_utf8(param.field.name)] = read_json(desc_->param_line.fields[i], line);
    }
    return out;
  }

  // The last stage. The server function runs without the lock, so it can call the library and
  // other threads can go on; the lock is taken again only to collect the results.
  bool serve() {
    RFC_ERROR_INFO reported{};
    const RFC_RC rc = function_(handle_, function_handle_, &reported);
    Call call(Call::Resumed{}, nullptr);
    // The server function cannot have destroyed its handle: RfcDestroyFunction refuses it.
    FunctionData& function = *call.state().function(function_handle_);
    // The exports have to be read before the container is destroyed in the next statement; after
    // that `function` must not be used.
    if (rc == RFC_OK) decide(RFC_OK, json_text({{"exports", exports(function)}}));
    call.state().destroy_function(&function);
    if (rc != RFC_OK) report(call, rc, reported);
    return false;
  }

  // What ABAP sees of a server function that did not return RFC_OK.
  void report(Call& call, RFC_RC rc, const RFC_ERROR_INFO& reported) {
    const std::string key = utf8(sdk_text(reported.key));
    const std::string message = utf8(sdk_text(reported.message));
    // With a key the caller gets a named exception. Without one it gets a system failure, but the
    // code stays RFC_ABAP_EXCEPTION, so the connection remains open in both cases.
    if (rc == RFC_ABAP_EXCEPTION) {
      if (!key.empty()) {
        decide(rc, json_text({{"exception", {{"key", key}, {"message", message}}}}), key, message);
        return;
      }
      // ABAP cannot catch an exception without a name.
      call.state().count_misuse();
      const std::string text = "The external program raised an exception without a key";
      decide(rc, answer_system_failure(text), {}, text);
      return;
    }
    if (rc == RFC_ABAP_MESSAGE) {
      report_message(reported, key, message);
      return;
    }
    // RFC_EXTERNAL_FAILURE, and any other code: SYSTEM_FAILURE with the function's message.
    const std::string text =
        message.empty() ? "The external program failed (" + std::string(rc_name(rc)) + ")" : message;
    // The function's own code is kept, and with it the rule of listen_closes: RFC_EXTERNAL_FAILURE
    // closes the connection, whereas a function returning RFC_INVALID_PARAMETER leaves it open.
    decide(rc, answer_system_failure(text), key, text);
  }

  void report_message(const RFC_ERROR_INFO& reported, const std::string& key, const std::string& message) {
    const json abap = {
        {"class", utf8(sdk_text(reported.abapMsgClass))},   {"type", utf8(sdk_text(reported.abapMsgType))},
        {"number", utf8(sdk_text(reported.abapMsgNumber))}, {"v1", utf8(sdk_text(reported.abapMsgV1))},
        {"v2", utf8(sdk_text(reported.abapMsgV2))},         {"v3", utf8(sdk_text(reported.abapMsgV3))},
        {"v4", utf8(sdk_text(reported.abapMsgV4))},         {"text", message}};
    // Must come before the copies below, because it fills record_ through set_error and would
    // otherwise be working over the message fields.
    decide(RFC_ABAP_MESSAGE, json_text({{"message", abap}}), key, message);
    // Copies whole arrays, which works because source and target are the same members of the same
    // struct type.
    const auto copy = [](const auto& from, auto& to) { std::copy(std::begin(from), std::end(from), std::begin(to)); };
    copy(reported.abapMsgClass, record_.abapMsgClass);
    copy(reported.abapMsgType, record_.abapMsgType);
    copy(reported.abapMsgNumber, record_.abapMsgNumber);
    copy(reported.abapMsgV1, record_.abapMsgV1);
    copy(reported.abapMsgV2, record_.abapMsgV2);
    copy(reported.abapMsgV3, record_.abapMsgV3);
    copy(reported.abapMsgV4, record_.abapMsgV4);
  }

  // Closes the connection first where the outcome ends it, so that a caller
  // who has the answer sees the registration gone.
  RFC_RC conclude() {
    Call call(Call::Resumed{}, info_);
    // Looked up again, since the program may have closed the connection in one of its callbacks.
    Connection* connection = call.state().connection(handle_);
    if (closes_ && connection != nullptr) close_registration(call.state(), *connection);
    // Hands the answer to the waiting caller. It fails if the connection to the gateway broke
    // while the call was served; the server function has run by then, but its result reaches
    // nobody.
    if (!Gateway::instance().finish(*registration_, answer_)) {
      const std::string message = "Connection to the gateway " + gateway_name(*registration_) +
                                  " broken while the call of " + function_name() + " was served; its answer is lost";
      // With closes_ set the connection was closed a few lines above, so only the failure is
      // reported; otherwise broken_connection closes it now.
      if (closes_) return call.fail(RFC_COMMUNICATION_FAILURE, message);
      return broken_connection(call, handle_, message);
    }
    // The program gets its error record only once the answer was delivered. After a lost answer,
    // the communication failure stands there instead.
    if (info_ != nullptr) *info_ = record_;
    return rc_;
  }

  RFC_CONNECTION_HANDLE handle_;
  std::shared_ptr<Registration> registration_;
  // In a LUW, its function, imports and interface are overwritten for each part.
  std::shared_ptr<ServerCall> call_;
  RFC_ERROR_INFO* info_;
  // Built up by decide and report_message, copied to info_ by conclude.
  RFC_ERROR_INFO record_{};
  RFC_RC rc_ = RFC_OK;
  // Follows rc_: decide sets both, using listen_closes.
  bool closes_ = false;
  std::string answer_;
  RFC_SERVER_FUNCTION function_ = nullptr;
  // Shared, so that the description outlasts a reinstallation during the call.
  std::shared_ptr<const FunctionDesc> desc_;
  // Valid from the end of prepare until serve destroys the container.
  RFC_FUNCTION_HANDLE function_handle_ = nullptr;
};

// ---- the control calls: an ABAP program calling a registered server ----

std::string refused(const std::string& text) {
  // The answer for a call that was turned away before it was sent, or that ended in an exception.
  // A failure of the server itself comes as "system_failure".
  return json_text({{"error", text}});
}

json parse_object(const char* text, const char* what, std::string& problem) {
  // Null and empty text both mean "nothing given" and yield an empty object without a problem.
  if (text == nullptr || *text == '\0') return json::object();
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. An array
  // such as [1] parses, but is refused like it. The returned object is then empty, so callers have
  // to look at `problem`.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    problem = std::string(what) + ": expected a JSON object";
    return json::object();
  }
  return value;
}

// The calling user: the system's first user and client, its sysid and E, unless given.
std::string read_caller(const System& system, const json& given, Caller& out) {
  // Defaults are filled in first and then overwritten by what is given. On an error `out` may be
  // half filled, and the callers drop it.
  const Logon& logon = system.logon;
  out.user = logon.users.empty() ? "RFCUSER" : upper_ascii(logon.users.front().first);
  out.client = logon.client;
  out.sysid = logon.sysid;
  out.language = "E";
  struct Key {
    const char* name;
    std::string* value;
    // The longest value allowed, in bytes.
    std::size_t most;
  };
  const Key keys[] = {{"user", &out.user, 12},
                      {"client", &out.client, 3},
                      {"sysid", &out.sysid, kMaxSysId},
                      {"language", &out.language, 2}};
  // Goes through the given keys and not the known ones, so that a misspelt key is reported instead
  // of silently ignored.
  for (auto it = given.begin(); it != given.end(); ++it) {
    const Key* key = std::find_if(std::begin(keys), std::end(keys), [&it](const Key& k) { return it.key() == k.name; });
    if (key == std::end(keys)) return "caller: unknown key '" + it.key() + "' (known: user, client, sysid, language)";
    // A client of "1000" is refused, as its 4 characters exceed 3; so are an empty text and a
    // number without quotes.
    if (!it.value().is_string() || it.value().get_ref<const std::string&>().empty() ||
        it.value().get_ref<const std::string&>().size() > key->most) {
      return "caller." + it.key() + ": expected text of 1 to " + std::to_string(key->most) + " characters";
    }
    *key->value = it.value().get<std::string>();
  }
  std::string iso;
  // The field is both input and output, so the language ends up in the form find_language gives
  // it.
  if (!find_language(out.language, out.language, iso)) return "caller.language: unknown language " + out.language;
  out.user = upper_ascii(out.user);
  return {};
}

// The values sent must be IMPORT, CHANGING or TABLES parameters of the
// caller's view of the function, and convert to their types: otherwise the
// ABAP program would not get as far as sending them.
std::string check_imports(const ServerCall& call, const json& imports) {
  const FunctionDesc* desc = call.interface;
  const std::string function = utf16_to_utf8(call.function);
  // With no description there is nothing to check values against. A call without imports still
  // goes out, because the server may have a generic function for the name; with imports it is
  // refused.
  if (desc == nullptr) {
    if (imports.empty()) return {};
    return function +
           " is neither a function of the simulated system nor installed by a server: its parameters are "
           "unknown";
  }
  // A scratch line: the values are converted into it just to see whether they convert, and the
  // result is thrown away. The server's side converts them again in prepare, by its own
  // description.
  LineStore scratch(desc->param_line);
  const LineRef line = scratch.append();
  for (auto it = imports.begin(); it != imports.end(); ++it) {
    const int index = desc->find(wide(it.key()));
    if (index < 0) return function + " has no parameter '" + it.key() + "'";
    // CHANGING and TABLES parameters contain the import bit and pass; only a pure EXPORT parameter
    // is refused.
    if ((desc->params[static_cast<std::size_t>(index)].direction & RFC_IMPORT) == 0) {
      return "'" + it.key() + "' is an EXPORT parameter of " + function + ": the caller receives it";
    }
    std::string problem =
        write_json(desc->param_line.fields[static_cast<std::size_t>(index)], it.value(), line, it.key());
    if (!problem.empty()) return problem;
  }
  return {};
}

// For open_abap_session, which returns a plain number and has no answer text to carry a reason.
void set_last_error(const std::string& text) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  state.last_error = text;
}

// The calling user of a session, as read_caller reads it; the text of what is wrong.
std::string session_caller(const char* program_id, const char* caller_json, Caller& out) {
  if (program_id == nullptr || *program_id == '\0') return "no program ID given";
  std::string problem;
  // Parsed before the lock is taken. A null text gives an empty object, and read_caller then
  // returns its defaults.
  const json caller = parse_object(caller_json, "caller", problem);
  if (!problem.empty()) return problem;
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  return read_caller(state.system(), caller, out);
}

// A call of the session, checked as far as the ABAP program checks it before sending.
std::string call_in(const std::shared_ptr<AbapSession>& session, const char* function, const char* imports_json,
                    unsigned timeout_ms) {
  auto call = std::make_shared<ServerCall>();
  // The length is taken after conversion, so it counts UTF-16 units: 30 pass, 31 do not.
  if (function == nullptr || !utf8_to_utf16(function, call->function) || call->function.empty() ||
      call->function.size() > 30) {
    return refused("the function name must have 1 to 30 characters");
  }
  std::string problem;
  json imports = parse_object(imports_json, "imports", problem);
  if (!problem.empty()) return refused(problem);
  call->caller = session->caller;
  {
    State& state = State::instance();
    std::lock_guard<StateLock> lock(state.mutex);
    // The simulated system's own definition comes first, then what a server installed for the
    // caller's system ID. If neither exists, the interface stays null and check_imports decides.
    call->interface = state.system().function(call->function);
    if (call->interface == nullptr) {
      if (const InstalledFunction* installed = Programs::instance().installed(call->caller.sysid, call->function)) {
        // Shares the installed description for as long as the call exists; the raw pointer next to
        // it would dangle if the installation were forgotten meanwhile. Descriptions of the system
        // need no such hold.
        call->keep = installed->desc;
        call->interface = installed->desc.get();
      }
    }
  }
  problem = check_imports(*call, imports);
  if (!problem.empty()) return refused(problem);
  call->imports = std::move(imports);
  // Called with the state's lock released: the thread that serves the call needs that lock between
  // its callbacks, and this one waits for its answer.
  return Gateway::instance().call(session, call, std::chrono::milliseconds(timeout_ms));
}

// A short ABAP report: a session of one call, which ends after its answer.
std::string call_server(const char* program_id, const char* function, const char* imports_json, const char* caller_json,
                        unsigned timeout_ms) {
  Caller caller;
  const std::string problem = session_caller(program_id, caller_json, caller);
  if (!problem.empty()) return refused(problem);
  // Opened only after the caller has been read, so a wrong caller leaves no session behind.
  const std::shared_ptr<AbapSession> session = Gateway::instance().open_session(program_id, caller);
  std::string answer = call_in(session, function, imports_json, timeout_ms);
  // Closed whatever the answer was, a refusal included.
  Gateway::instance().close_session(session->id);
  return answer;
}

long open_abap_session(const char* program_id, const char* caller_json) {
  Caller caller;
  const std::string problem = session_caller(program_id, caller_json, caller);
  // Returns 0 for "no session"; the reason goes to last_error.
  if (!problem.empty()) {
    set_last_error("rfcsim_open_abap_session: " + problem);
    return 0;
  }
  return Gateway::instance().open_session(program_id, caller)->id;
}

std::string call_in_session(long id, const char* function, const char* imports_json, unsigned timeout_ms) {
  const std::shared_ptr<AbapSession> session = Gateway::instance().session(id);
  if (session == nullptr) return refused("no open ABAP session " + std::to_string(id));
  return call_in(session, function, imports_json, timeout_ms);
}

// RfcGetServerContext's members of the session: isStateful, sessionID.
void fill_session_context(const Registration& registration, RFC_SERVER_CONTEXT& context) {
  const std::shared_ptr<ServerCall> call = Gateway::instance().current_call(registration);
  // Set before the test for a call, since it depends on the registration alone; without a current
  // call the session ID stays blank.
  context.isStateful = Gateway::instance().stateful(registration) ? 1 : 0;
  if (call == nullptr) return;
  std::u16string id;
  utf8_to_utf16(call->session_id, id);
  copy_fixed(context.sessionID, id);
}

// ---- the control calls: an ABAP program sending a LUW to a registered server ----

// The unit type of each unit ID sent, for its confirm. Under the state's lock.
std::map<std::string, char>& unit_types_sent() {
  // Allocated once and deliberately never deleted, so no destructor runs at exit while another
  // thread may still be using the map.
  static auto* const types = new std::map<std::string, char>;
  return *types;
}

std::string read_luw_id(const json& given, LuwKind kind, std::string& out) {
  // A background unit has an ID of 32 characters, both other kinds a TID of 24. confirm_luw tells
  // the kinds apart by the same two lengths.
  const std::size_t length = kind == LuwKind::BackgroundUnit ? 32 : 24;
  if (!given.is_string() || given.get<std::string>().size() != length) {
    return std::string("id: a ") + (length == 32 ? "unit ID" : "TID") + " of " + std::to_string(length) +
           " characters is needed";
  }
  out = given.get<std::string>();
  return {};
}

std::string read_luw_kind(const json& luw, LuwDelivery& out) {
  // A missing kind means transactional and leaves out.kind at its initial value. A kind that is
  // not text makes value() throw, which rfcsim_send_luw turns into an error answer.
  const std::string kind = luw.value("kind", std::string("transactional"));
  if (kind == "queued") {
    out.kind = LuwKind::Queued;
  } else if (kind == "background_unit") {
    out.kind = LuwKind::BackgroundUnit;
  } else if (kind != "transactional") {
    return "kind: transactional, queued or background_unit, not " + kind;
  }
  const json queues = luw.value("queues", json::array());
  if (!queues.is_array()) return "queues: a list of queue names";
  // Queued needs exactly one queue and transactional allows none; a background unit may have any
  // number.
  if (out.kind == LuwKind::Queued && queues.size() != 1) return "queues: a queued LUW has one queue";
  if (out.kind == LuwKind::Transactional && !queues.empty()) return "queues: a transactional LUW has none";
  // Whether there are queues is what counts here: a unit with queues is of type Q, one without of
  // type T.
  out.identifier.unitType = queues.empty() ? u'T' : u'Q';
  // A missing ID arrives as JSON null, which read_luw_id reports like any other value that is not
  // text.
  return read_luw_id(luw.value("id", json()), out.kind, out.id);
}

// One call of the LUW, checked as rfcsim_call_server checks a call.
std::string read_luw_part(const json& given, const Caller& caller, LuwDelivery::Part& out) {
  // The order of the tests matters: operator[] on a const JSON object may be used only for a key
  // known to be there.
  if (!given.is_object() || !given.contains("function") || !given["function"].is_string()) {
    return "calls: each call is {\"function\": name, \"imports\": {...}}";
  }
  // Exists only to be handed to check_imports, which takes a ServerCall; what is kept goes into
  // the Part.
  ServerCall check;
  if (!utf8_to_utf16(given["function"].get<std::string>(), check.function) || check.function.empty() ||
      check.function.size() > 30) {
    return "calls: a function name has 1 to 30 characters";
  }
  const json imports = given.value("imports", json::object());
  if (!imports.is_object()) return "calls: imports must be a JSON object";
  {
    State& state = State::instance();
    std::lock_guard<StateLock> lock(state.mutex);
    check.interface = state.system().function(check.function);
    // The same search as in call_in: the system's definition, else the installed one, kept alive
    // by sharing it.
    if (check.interface == nullptr) {
      if (const InstalledFunction* installed = Programs::instance().installed(caller.sysid, check.function)) {
        check.keep = installed->desc;
        check.interface = installed->desc.get();
      }
    }
  }
  if (std::string problem = check_imports(check, imports); !problem.empty()) return problem;
  out = {check.function, imports, check.interface, check.keep};
  return {};
}

void fill_unit(LuwDelivery& luw, const Caller& caller);

std::string read_luw(const char* luw_json, ServerCall& call) {
  std::string problem;
  const json luw = parse_object(luw_json, "luw", problem);
  if (!problem.empty()) return problem;
  auto delivery = std::make_shared<LuwDelivery>();
  if (problem = read_luw_kind(luw, *delivery); !problem.empty()) return problem;
  {
    State& state = State::instance();
    std::lock_guard<StateLock> lock(state.mutex);
    // A LUW has no caller of its own to give, so the empty object yields the system's defaults.
    if (problem = read_caller(state.system(), json::object(), call.caller); !problem.empty()) return problem;
    if (delivery->kind == LuwKind::BackgroundUnit) {
      // Noted for confirm_luw, which is given nothing but the ID and still has to pass the unit's
      // type to the handler.
      unit_types_sent()[delivery->id] = static_cast<char>(delivery->identifier.unitType);
    }
  }
  const json calls = luw.value("calls", json::array());
  if (!calls.is_array() || calls.empty()) return "calls: a LUW has one call or more";
  for (const json& part : calls) {
    // The part is appended first and then filled in place. If it turns out wrong, the whole
    // delivery is dropped with it.
    delivery->calls.emplace_back();
    if (problem = read_luw_part(part, call.caller, delivery->calls.back()); !problem.empty()) return problem;
  }
  fill_unit(*delivery, call.caller);
  // A stand-alone name until the LUW is served; run_luw then sets the name of each call in turn.
  call.function = delivery->calls.front().function;
  // Last, because the move leaves `delivery` empty and the lines above still use it.
  call.luw = std::move(delivery);
  return {};
}

// The unit's identifier and the attributes the sender's library fills.
void fill_unit(LuwDelivery& luw, const Caller& caller) {
  std::u16string id;
  utf8_to_utf16(luw.id, id);
  copy_fixed(luw.identifier.unitID, id);
  copy_fixed(luw.attributes.user, wide(caller.user));
  copy_fixed(luw.attributes.client, wide(caller.client));
  copy_fixed(luw.attributes.program, u"RFCSIM_SEND_LUW");
  // Zero-filled and read with one byte less, so the text is terminated even when the name is cut.
  char host[64] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  copy_fixed(luw.attributes.hostname, wide(host));
  const std::time_t now = std::time(nullptr);
  // Date and time are in UTC, each in fixed width: half past seven in the morning gives "073000".
  // gmtime_r writes to the local struct and so is not disturbed by other threads.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[16];
  char time_of_day[16];
  std::strftime(date, sizeof date, "%Y%m%d", &utc);
  std::strftime(time_of_day, sizeof time_of_day, "%H%M%S", &utc);
  copy_fixed(luw.attributes.sendingDate, wide(date));
  copy_fixed(luw.attributes.sendingTime, wide(time_of_day));
}

// A LUW, or its confirm, travels as the tRFC scheduler sends it: in a
// connection of its own, an ABAP session that ends after the answer.
std::string call_alone(const char* program_id, const std::shared_ptr<ServerCall>& call, unsigned timeout_ms) {
  const std::shared_ptr<AbapSession> session = Gateway::instance().open_session(program_id, call->caller);
  std::string answer = Gateway::instance().call(session, call, std::chrono::milliseconds(timeout_ms));
  Gateway::instance().close_session(session->id);
  return answer;
}

// A LUW's server function sees its kind and ID; the pointers live as long as the dispatch.
void fill_luw_context(LuwDelivery& luw, RFC_SERVER_CONTEXT& context) {
  // Overrides the RFC_SYNCHRONOUS that RfcGetServerContext has set before.
  switch (luw.kind) {
    case LuwKind::Transactional: context.type = RFC_TRANSACTIONAL; break;
    case LuwKind::Queued: context.type = RFC_QUEUED; break;
    case LuwKind::BackgroundUnit: context.type = RFC_BACKGROUND_UNIT; break;
  }
  // A unit is described by pointers into the delivery and has no TID; the other kinds have their
  // ID copied into the context and need no such lifetime.
  if (luw.kind == LuwKind::BackgroundUnit) {
    context.unitIdentifier = &luw.identifier;
    context.unitAttributes = &luw.attributes;
    return;
  }
  std::u16string tid;
  utf8_to_utf16(luw.id, tid);
  copy_fixed(context.tid, tid);
}

std::string send_luw(const char* program_id, const char* luw_json, unsigned timeout_ms) {
  if (program_id == nullptr || *program_id == '\0') return refused("no program ID given");
  auto call = std::make_shared<ServerCall>();
  // Everything wrong with the LUW is found before a session is opened, so a refused one is never
  // sent in part.
  if (const std::string problem = read_luw(luw_json, *call); !problem.empty()) return refused(problem);
  return call_alone(program_id, call, timeout_ms);
}

std::string confirm_luw(const char* program_id, const char* id, unsigned timeout_ms) {
  if (program_id == nullptr || *program_id == '\0') return refused("no program ID given");
  const std::string text = id != nullptr ? id : "";
  // The ID is all there is to go by, so its length decides the kind. A queued LUW is confirmed as
  // transactional, which makes no difference: Handlers::either sends both to the TID handlers.
  if (text.size() != 24 && text.size() != 32) return refused("id: a TID (24 characters) or unit ID (32)");
  auto call = std::make_shared<ServerCall>();
  auto delivery = std::make_shared<LuwDelivery>();
  delivery->confirm = true;
  delivery->id = text;
  delivery->kind = text.size() == 32 ? LuwKind::BackgroundUnit : LuwKind::Transactional;
  {
    State& state = State::instance();
    std::lock_guard<StateLock> lock(state.mutex);
    if (const std::string problem = read_caller(state.system(), json::object(), call->caller); !problem.empty()) {
      return refused(problem);
    }
    const auto sent = unit_types_sent().find(text);
    // An ID that was not sent as a background unit by this process is taken as type T.
    delivery->identifier.unitType = sent != unit_types_sent().end() ? static_cast<SAP_UC>(sent->second) : u'T';
  }
  fill_unit(*delivery, call->caller);
  // Only a name, used for instance in the message about a broken connection: with the confirm flag
  // set, run_luw calls the handler and no function.
  call->function = u"ARFC_DEST_CONFIRM";
  call->luw = std::move(delivery);
  return call_alone(program_id, call, timeout_ms);
}

}  // namespace
}  // namespace rfcsim

using namespace rfcsim;

extern "C" {

RFC_CONNECTION_HANDLE RfcRegisterServer(const RFC_CONNECTION_PARAMETER* connectionParams, unsigned paramCount,
                                        RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_CONNECTION_HANDLE>(
      Api::RfcRegisterServer, errorInfo, [&](Call& call, RFC_CONNECTION_HANDLE& out) {
        // Stays null unless register_server succeeds, so a failed registration returns a null
        // handle.
        void* handle = nullptr;
        const RFC_RC rc = register_server(call, connectionParams, paramCount, handle);
        out = as_handle<RFC_CONNECTION_HANDLE>(handle);
        return rc;
      });
}

RFC_RC RfcListenAndDispatch(RFC_CONNECTION_HANDLE rfcHandle, int timeout, RFC_ERROR_INFO* errorInfo) {
  // Held here for the whole call, so the registration outlives a close of the connection by
  // another thread during the wait.
  std::shared_ptr<Registration> registration;
  {
    Call call(Api::RfcListenAndDispatch, errorInfo);
    // An injected failure is answered before the arguments are checked and without any waiting.
    if (call.injected()) return injected_listen(call, rfcHandle);
    const RFC_RC rc = guarded(call, [&](Call& call) { return begin_listen(call, rfcHandle, timeout, registration); });
    // A null pointer means begin_listen did not get through, and its code is the result. Otherwise
    // the registration is now marked as listening. The Call ends with this block, which frees the
    // lock for the wait.
    if (registration == nullptr) return rc;
  }
  // The wait, and the program's server function, run without the state's lock.
  std::shared_ptr<ServerCall> incoming;
  const Gateway::Heard heard = Gateway::instance().listen(*registration, std::chrono::seconds(timeout), incoming);
  // From here Dispatch fills errorInfo and decides about the connection.
  if (heard == Gateway::Heard::Call) return Dispatch(rfcHandle, registration, incoming, errorInfo).run();
  Call call(Call::Resumed{}, errorInfo);
  // The one outcome of the wait below that keeps the registration: the program simply listens
  // again.
  if (heard == Gateway::Heard::Timeout) {
    return call.fail(RFC_RETRY, "No call arrived within " + std::to_string(timeout) + " seconds");
  }
  // The registration belonged to that session and ends with it, so the handle is closed and the
  // program must register anew.
  if (heard == Gateway::Heard::SessionEnded) {
    if (Connection* connection = call.state().connection(rfcHandle)) close_registration(call.state(), *connection);
    return call.fail(RFC_CLOSED, "The ABAP session that held the connection to program " + registration->program_id +
                                     " has ended: register again");
  }
  return broken_connection(call, rfcHandle,
                           "Connection to the gateway " + gateway_name(*registration) + " broken: register again");
}

RFC_RC RfcInstallServerFunction(const SAP_UC* sysId, RFC_FUNCTION_DESC_HANDLE funcDescHandle,
                                RFC_SERVER_FUNCTION serverFunction, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInstallServerFunction, errorInfo, [&](Call& call) {
    // A null or unknown description handle is reported first, then a missing function.
    const FunctionDesc* desc = call.state().function_desc(funcDescHandle);
    if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
    if (serverFunction == nullptr) return call.null_argument("serverFunction");
    // A null system ID becomes the empty one, the entry Programs::installed falls back to for
    // systems without their own.
    const std::string system = sysId != nullptr ? utf8(sdk_text(sysId)) : std::string();
    if (system.size() > kMaxSysId) return call.fail(RFC_INVALID_PARAMETER, "A system ID has at most 8 characters");
    // The key is system ID and function name, so installing the same pair again replaces the
    // earlier function and description.
    Programs::instance().functions[{system, desc->name}] = {shared_desc(*desc), serverFunction};
    return call.ok();
  });
}

RFC_RC RfcInstallGenericServerFunction(RFC_SERVER_FUNCTION serverFunction, RFC_FUNC_DESC_CALLBACK funcDescProvider,
                                       RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInstallGenericServerFunction, errorInfo, [&](Call& call) {
    // Neither may be null: resolve tests only the function and then calls the description callback
    // without a further test.
    if (serverFunction == nullptr) return call.null_argument("serverFunction");
    if (funcDescProvider == nullptr) return call.null_argument("funcDescProvider");
    Programs::instance().generic = serverFunction;
    Programs::instance().generic_description = funcDescProvider;
    return call.ok();
  });
}

RFC_RC RfcInstallAuthorizationCheckHandler(RFC_ON_AUTHORIZATION_CHECK onAuthorizationCheck, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInstallAuthorizationCheckHandler, errorInfo, [&](Call& call) {
    // Null is not taken as "remove the handler". A new handler replaces the old one for all
    // systems, as there is no system ID here.
    if (onAuthorizationCheck == nullptr) return call.null_argument("onAuthorizationCheck");
    Programs::instance().authorization = onAuthorizationCheck;
    return call.ok();
  });
}

// Inside a server function only, for the connection of its call: every call
// is synchronous here; stateful once the program said so for the session.
RFC_RC RfcGetServerContext(RFC_CONNECTION_HANDLE rfcHandle, RFC_SERVER_CONTEXT* context, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetServerContext, errorInfo, [&](Call& call) {
    const Connection* connection = call.state().connection(rfcHandle);
    if (connection == nullptr) return call.invalid_handle(kConnectionHandle);
    // Requires that this very thread is serving a call of this connection; a valid handle alone is
    // not enough, and anything else counts as misuse.
    if (!connection->registration || !Gateway::instance().dispatching_here(*connection->registration)) {
      call.state().count_misuse();
      return call.fail(RFC_ILLEGAL_STATE,
                       "RfcGetServerContext answers inside a server function, for the connection of its call");
    }
    if (context == nullptr) return call.null_argument("context");
    *context = RFC_SERVER_CONTEXT{};
    // The type for an ordinary call; fill_luw_context replaces it when the call belongs to a LUW.
    context->type = RFC_SYNCHRONOUS;
    fill_session_context(*connection->registration, *context);
    if (const auto current = Gateway::instance().current_call(*connection->registration); current && current->luw) {
      fill_luw_context(*current->luw, *context);
    }
    return call.ok();
  });
}

RFC_RC RfcSetServerStateful(RFC_CONNECTION_HANDLE connectionHandle, unsigned isStateful, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetServerStateful, errorInfo, [&](Call& call) {
    const Connection* connection = call.state().connection(connectionHandle);
    if (connection == nullptr) return call.invalid_handle(kConnectionHandle);
    // The same condition as in RfcGetServerContext, because the flag concerns the session of the
    // call being served.
    if (!connection->registration || !Gateway::instance().dispatching_here(*connection->registration)) {
      call.state().count_misuse();
      return call.fail(RFC_ILLEGAL_STATE, "RfcSetServerStateful answers inside a server function, for its connection");
    }
    // Any value other than 0 means stateful.
    Gateway::instance().set_stateful(*connection->registration, isStateful != 0);
    return call.ok();
  });
}

RFC_RC RfcInstallTransactionHandlers(const SAP_UC* sysId, RFC_ON_CHECK_TRANSACTION onCheckFunction,
                                     RFC_ON_COMMIT_TRANSACTION onCommitFunction,
                                     RFC_ON_ROLLBACK_TRANSACTION onRollbackFunction,
                                     RFC_ON_CONFIRM_TRANSACTION onConfirmFunction, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInstallTransactionHandlers, errorInfo, [&](Call& call) {
    // All four are needed, so a set found by handlers_for is complete. An incomplete one leaves
    // the earlier installation in place.
    if (onCheckFunction == nullptr || onCommitFunction == nullptr || onRollbackFunction == nullptr ||
        onConfirmFunction == nullptr) {
      return call.null_argument("onCheckFunction, onCommitFunction, onRollbackFunction and onConfirmFunction");
    }
    const std::string system = sysId != nullptr ? utf8(sdk_text(sysId)) : std::string();
    if (system.size() > kMaxSysId) return call.fail(RFC_INVALID_PARAMETER, "A system ID has at most 8 characters");
    // One set per system ID; installing again replaces it as a whole.
    Programs::instance().transaction_handlers[system] = {onCheckFunction, onCommitFunction, onRollbackFunction,
                                                         onConfirmFunction};
    return call.ok();
  });
}

RFC_RC RfcInstallBgRfcHandlers(const SAP_UC* sysId, RFC_ON_CHECK_UNIT onCheckFunction,
                               RFC_ON_COMMIT_UNIT onCommitFunction, RFC_ON_ROLLBACK_UNIT onRollbackFunction,
                               RFC_ON_CONFIRM_UNIT onConfirmFunction, RFC_ON_GET_UNIT_STATE onGetStateFunction,
                               RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcInstallBgRfcHandlers, errorInfo, [&](Call& call) {
    // All five are required, with the same effect as for the transaction handlers.
    if (onCheckFunction == nullptr || onCommitFunction == nullptr || onRollbackFunction == nullptr ||
        onConfirmFunction == nullptr || onGetStateFunction == nullptr) {
      return call.null_argument(
          "onCheckFunction, onCommitFunction, onRollbackFunction, onConfirmFunction and "
          "onGetStateFunction");
    }
    const std::string system = sysId != nullptr ? utf8(sdk_text(sysId)) : std::string();
    if (system.size() > kMaxSysId) return call.fail(RFC_INVALID_PARAMETER, "A system ID has at most 8 characters");
    // Kept apart from the transaction handlers, so a program that serves both kinds of LUW
    // installs both sets.
    Programs::instance().bgrfc_handlers[system] = {onCheckFunction, onCommitFunction, onRollbackFunction,
                                                   onConfirmFunction, onGetStateFunction};
    return call.ok();
  });
}

const char* rfcsim_send_luw(const char* program_id, const char* luw_json, unsigned timeout_ms) {
  // One buffer per thread: the returned text is valid until the same thread calls this function
  // again, so callers who need it longer copy it.
  thread_local std::string answer;
  try {
    answer = send_luw(program_id, luw_json, timeout_ms);
  } catch (const std::exception& e) {
    answer = refused(std::string("rfcsim: ") + e.what());
  }
  return answer.c_str();
}

const char* rfcsim_confirm_luw(const char* program_id, const char* id, unsigned timeout_ms) {
  // A buffer of its own, so a confirm does not overwrite the text returned by rfcsim_send_luw.
  thread_local std::string answer;
  try {
    answer = confirm_luw(program_id, id, timeout_ms);
  } catch (const std::exception& e) {
    answer = refused(std::string("rfcsim: ") + e.what());
  }
  return answer.c_str();
}

const char* rfcsim_call_server_as(const char* program_id, const char* function, const char* imports_json,
                                  const char* caller_json, unsigned timeout_ms) {
  // Per thread, like the buffers above, so several threads can play ABAP callers at once.
  thread_local std::string answer;
  try {
    answer = call_server(program_id, function, imports_json, caller_json, timeout_ms);
  } catch (const std::exception& e) {
    answer = refused(std::string("rfcsim: ") + e.what());
  }
  return answer.c_str();
}

const char* rfcsim_call_server(const char* program_id, const char* function, const char* imports_json,
                               unsigned timeout_ms) {
  // A null caller means the defaults of read_caller. The text lies in the buffer of
  // rfcsim_call_server_as, so a call of either function on this thread overwrites it.
  return rfcsim_call_server_as(program_id, function, imports_json, nullptr, timeout_ms);
}

long rfcsim_open_abap_session(const char* program_id) {
  return rfcsim_open_abap_session_as(program_id, nullptr);
}

long rfcsim_open_abap_session_as(const char* program_id, const char* caller_json) {
  try {
    return open_abap_session(program_id, caller_json);
  } catch (const std::exception& e) {
    // The return value has no room for a reason, so it goes to last_error as for the failures
    // open_abap_session reports itself.
    set_last_error(std::string("rfcsim: ") + e.what());
    return 0;
  }
}

const char* rfcsim_call_in_session(long session, const char* function, const char* imports_json, unsigned timeout_ms) {
  // Valid until this thread's next call in any session, not just in the same one.
  thread_local std::string answer;
  try {
    answer = call_in_session(session, function, imports_json, timeout_ms);
  } catch (const std::exception& e) {
    answer = refused(std::string("rfcsim: ") + e.what());
  }
  return answer.c_str();
}

int rfcsim_close_abap_session(long session) {
  // Follows the C habit: 0 when the session was closed, 1 when it was not.
  return Gateway::instance().close_session(session) ? 0 : 1;
}

unsigned rfcsim_registrations(const char* program_id) {
  // A null program ID counts as one with no registrations.
  return program_id != nullptr ? Gateway::instance().count(program_id) : 0;
}

unsigned rfcsim_listening(const char* program_id) {
  return program_id != nullptr ? Gateway::instance().listening(program_id) : 0;
}

unsigned rfcsim_restart_gateway(void) {
  return Gateway::instance().restart();
}

}  // extern "C"
