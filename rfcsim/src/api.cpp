// The SDK functions: argument checks, fault injection, error records; the
// work itself is in store, values, builtins and state.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "builtins.h"
#include "call.h"
#include "errors.h"
#include "gateway.h"
#include "logon.h"
#include "sapnwrfc.h"
#include "server.h"
#include "state.h"
#include "text.h"

using namespace rfcsim;

namespace {

// The open connection of handle, not in another thread's RfcInvoke or
// RfcListenAndDispatch. A call on it ends the moment in which a cancel for its
// last RfcInvoke may still come. A cancel that waits for the next RfcInvoke,
// when another call comes first, was made outside a call: misuse, and it is
// dropped.
RFC_RC use_connection(Call& call, RFC_CONNECTION_HANDLE handle, Connection*& out, Api api) {
  // `out` is null after this failure, so a caller must test the return code before it touches the
  // connection.
  out = call.state().connection(handle);
  if (out == nullptr) return call.invalid_handle(kConnectionHandle);
  // begin_invoke sets `busy` before it gives up the lock and end_invoke clears it. Refusing other
  // calls in between is what lets end_invoke dereference the handle without looking for null.
  if (out->busy) return call.in_use(kConnectionInUse);
  // A registration gets no `busy` flag from begin_invoke, which branches off to complete_callback
  // first, so the gateway is asked instead.
  if (out->registration && Gateway::instance().busy_elsewhere(*out->registration)) return call.in_use(kConnectionInUse);
  // Cleared after the refusals above: a call that was turned away leaves the moment for a late
  // cancel open.
  out->just_ended = false;
  // RfcInvoke is left out because begin_invoke spends the waiting cancel itself. With RfcCancel on
  // an idle connection and then RfcPing, the flag is dropped here, one misuse is counted, the ping
  // still goes on with RFC_OK, and the next RfcInvoke runs normally.
  if (out->cancel_pending && api != Api::RfcInvoke) {
    out->cancel_pending = false;
    call.state().count_misuse();
  }
  return RFC_OK;
}

// The same for RfcPing and RfcResetServerContext, which only a client's connection has.
RFC_RC use_client_connection(Call& call, RFC_CONNECTION_HANDLE handle, Connection*& out, Api api) {
  // The shared checks come first, since `out` may be null until they have passed.
  if (const RFC_RC rc = use_connection(call, handle, out, api); rc != RFC_OK) return rc;
  if (out->registration) {
    return call.fail(RFC_NOT_SUPPORTED, "The connection is a registered server (program ID " +
                                            out->registration->program_id +
                                            "): it has no session of its own to ping or reset");
  }
  return RFC_OK;
}

// The connection a call goes out on: a client's, or a registration inside its
// server function, which calls back into the calling ABAP session
// (DESTINATION 'BACK'). Outside its server function a registration has no
// partner to call.
RFC_RC use_calling_connection(Call& call, RFC_CONNECTION_HANDLE handle, Connection*& out, Api api) {
  if (const RFC_RC rc = use_connection(call, handle, out, api); rc != RFC_OK) return rc;
  // A client's connection skips this test; it may call out whenever use_connection accepts it.
  if (out->registration && !Gateway::instance().dispatching_here(*out->registration)) {
    call.state().count_misuse();
    return call.fail(RFC_ILLEGAL_STATE,
                     "A registered server calls back into the calling ABAP session only inside its "
                     "server function, while the call is served");
  }
  return RFC_OK;
}

// The id of the function handle that a container belongs to.
std::uint64_t owner_of(const Container& container) {
  // A container without a function must have a table. RfcGetTable hands this id on to the nested
  // table it opens, so a table inside a row of another table still leads back to the function
  // handle at the top.
  return container.function != nullptr ? container.function->id : container.table->owner;
}

// Whether another thread's RfcInvoke holds the container's function handle.
bool in_invoke(Call& call, const Container& container) {
  // The mark is kept by id for the function handle as a whole. While it is set, nested tables and
  // their rows are refused along with the parameters, because the behaviour works on them when the
  // server time is over.
  return call.state().invoking(owner_of(container));
}

// A named field of a data container: a parameter of a function handle, or a
// field of a row or structure.
struct Field {
  // Borrowed from the type description, as `store` is from the container: a Field owns nothing and
  // is meant to last for one API call.
  const FieldDef* def = nullptr;
  LineStore* store = nullptr;
  std::size_t row = 0;
  unsigned offset = 0;               // where the structure that holds the field starts in the line
  FunctionData* function = nullptr;  // a parameter of this function handle
  // Has a meaning only when `function` is set; it then indexes raw_texts and was_set.
  std::size_t param = 0;
  // First word of the error texts; resolve_field changes it to "Parameter" for a function handle.
  const char* noun = "Field";

  // The pointer is moved by the enclosing structure's offset alone. The field's own ucOffset is
  // not added, so the value routines get `def` along with the line. For a structure that starts at
  // 40 and a field with ucOffset 12, this returns data + 40, not data + 52.
  ConstLine read() const {
    const ConstLine line = store->read(row);
    return {line.data + offset, line.pool};
  }
  // Taken by the setters and by RfcGetTable, which may change the line; calls that just look at a
  // value use read().
  LineRef write() const {
    const LineRef line = store->write(row);
    return {line.data + offset, line.pool};
  }
};

// The common way from a handle and a name to a value. `out` is filled on success alone, and
// `where`, if given, receives the container too, which RfcGetTable and RfcGetStructure need to
// make a handle that belongs to the same owner.
RFC_RC resolve_field(Call& call, DATA_CONTAINER_HANDLE handle, const SAP_UC* name, Field& out,
                     Container* where = nullptr) {
  Container container;
  if (!call.state().container(handle, container)) return call.invalid_handle(kDataContainer);
  // Tested before the name, so a container held by an RfcInvoke answers "in use" even when the
  // name is null.
  if (in_invoke(call, container)) return call.in_use(kContainerInUse);
  if (name == nullptr) return call.null_argument("name");
  if (container.kind == Kind::Table) {
    // A table handle names the fields of its current row.
    container.row = container.table->current;
    // An empty table ends here with RFC_ILLEGAL_STATE, whereas RfcGetCurrentRow answers
    // RFC_TABLE_MOVE_EOF for the same table.
    if (container.row == kNoRow) return call.fail(RFC_ILLEGAL_STATE, "The table has no current row");
  }
  const char16_t* wanted = u16(name);
  // Readers name the fields of a row one after the other: the next one is tried first.
  std::size_t* next = container.table != nullptr ? &container.table->next_field : nullptr;
  // The hint is where the search starts, not a limit on it. After field 0 was found the hint is 1,
  // so a reader that goes on to field 1 hits at the first try. A function's parameters have no
  // table and start from 0.
  const int index = container.type->find(wanted, next != nullptr ? *next : 0);
  if (index < 0) return call.field_not_found(u16view(wanted, length16(wanted)));
  // After the last field this equals the number of fields, so find() has to accept a hint one past
  // the end. A name that was not found leaves the hint as it was.
  if (next != nullptr) *next = static_cast<std::size_t>(index) + 1;
  out.def = &container.type->fields[static_cast<std::size_t>(index)];
  out.store = container.store;
  out.row = container.row;
  out.offset = container.offset;
  // Rows and structures leave `function` null, which tells the setters that there is no raw text
  // to keep in step.
  if (container.kind == Kind::Function) {
    out.function = container.function;
    out.param = static_cast<std::size_t>(index);
    out.noun = "Parameter";
  }
  // Copied last, so that for a table handle it carries the current row chosen above.
  if (where != nullptr) *where = container;
  return RFC_OK;
}

// Splits the scalar types between the two families of accessors: these two go with the byte calls,
// the rest with the text calls.
bool is_binary(RFCTYPE type) {
  return type == RFCTYPE_BYTE || type == RFCTYPE_XSTRING;
}

// RFC_CONVERSION_FAILURE for an accessor that does not suit the field's type,
// naming the calls that do.
RFC_RC wrong_accessor(Call& call, const Field& field, Api api, bool setter) {
  const RFCTYPE type = field.def->type;
  // Table and structure come first because their answer is the same for reading and writing:
  // RfcSetChars on a table parameter is pointed to RfcGetTable. A BYTE field read with RfcGetChars
  // gets "RfcGetBytes or RfcGetXString".
  const char* instead = type == RFCTYPE_TABLE       ? "RfcGetTable"
                        : type == RFCTYPE_STRUCTURE ? "RfcGetStructure"
                        : is_binary(type) ? (setter ? "RfcSetBytes or RfcSetXString" : "RfcGetBytes or RfcGetXString")
                                          : (setter ? "RfcSetChars or RfcSetString" : "RfcGetChars or RfcGetString");
  return call.fail(RFC_CONVERSION_FAILURE, std::string(field.noun) + " '" + utf8(field.def->name) + "' of type " +
                                               rfc_type_name(type) + " cannot be used with " + api_name(api) +
                                               "; use " + instead);
}

// `needed` and `given` must be in the same unit, the one named by `unit`. A text of 12 characters
// read by RfcGetChars into 5 might say "12 characters needed, 5 given".
RFC_RC buffer_too_small(Call& call, const Field& field, std::size_t needed, unsigned given, const char* unit) {
  return call.fail(RFC_BUFFER_TOO_SMALL, "Buffer for field '" + utf8(field.def->name) +
                                             "' too small: " + std::to_string(needed) + " " + unit + " needed, " +
                                             std::to_string(given) + " given");
}

// RfcSetChars and RfcSetString: text converted to the field's type.
RFC_RC set_text(Call& call, Api api, DATA_CONTAINER_HANDLE handle, const SAP_UC* name, const SAP_UC* text,
                unsigned length, const char* argument) {
  Field field;
  if (const RFC_RC rc = resolve_field(call, handle, name, field); rc != RFC_OK) return rc;
  // A null text with length 0 is accepted and sets an empty value; null with a length is an error,
  // reported under the name the API function gives its argument.
  if (text == nullptr && length > 0) return call.null_argument(argument);
  if (!is_scalar(field.def->type)) return wrong_accessor(call, field, api, true);
  // Stands in for a null text, so that write_text and the assign below both get a real pointer.
  static const char16_t kEmpty[] = u"";
  const char16_t* value = text != nullptr ? u16(text) : kEmpty;
  // On failure the function returns before raw_texts and was_set are touched, so they still
  // describe the last text that was accepted.
  if (write_text(*field.def, field.write(), value, length) != RFC_OK) {
    return call.fail(RFC_CONVERSION_FAILURE, "Cannot convert the value of field '" + utf8(field.def->name) +
                                                 "' to type " + rfc_type_name(field.def->type));
  }
  // A parameter also keeps the text exactly as the program passed it. For "007" the raw text stays
  // "007", whatever the conversion to the field's type made of it. Fields of rows and structures
  // have no such record.
  if (field.function != nullptr) {
    field.function->raw_texts[field.param].assign(value, length);
    field.function->was_set[field.param] = 1;
  }
  return call.ok();
}

// RfcSetBytes and RfcSetXString.
RFC_RC set_bytes(Call& call, Api api, DATA_CONTAINER_HANDLE handle, const SAP_UC* name, const SAP_RAW* bytes,
                 unsigned length) {
  Field field;
  if (const RFC_RC rc = resolve_field(call, handle, name, field); rc != RFC_OK) return rc;
  // As in set_text, null is allowed with length 0.
  if (bytes == nullptr && length > 0) return call.null_argument("byteValue");
  // Stricter than set_text, which accepts what is_scalar accepts: here the type must be BYTE or
  // XSTRING.
  if (!is_binary(field.def->type)) return wrong_accessor(call, field, api, true);
  if (write_bytes(*field.def, field.write(), bytes, length) != RFC_OK) {
    return call.fail(RFC_CONVERSION_FAILURE, "A value of " + std::to_string(length) + " bytes does not fit field '" +
                                                 utf8(field.def->name) + "' of type BYTE " +
                                                 std::to_string(field.def->length));
  }
  // ECHO_IMPORTS shows the value's text form, not an older text.
  if (field.function != nullptr) field.function->was_set[field.param] = 0;
  return call.ok();
}

// The handle must be a table handle itself, not a row or function handle.
RFC_RC table_of(Call& call, RFC_TABLE_HANDLE handle, TableData*& out) {
  Container container;
  // The kind is read only after the lookup succeeded. A valid row or function handle gets the same
  // answer as an unknown one.
  if (!call.state().container(handle, container) || container.kind != Kind::Table) {
    return call.invalid_handle(kDataContainer);
  }
  if (in_invoke(call, container)) return call.in_use(kContainerInUse);
  out = container.table;
  return RFC_OK;
}

// Leads from the parameter list through the logon to a stored connection. `handle` is written only
// after the logon succeeded, so on failure it keeps the caller's null.
RFC_RC open_connection(Call& call, const RFC_CONNECTION_PARAMETER* params, unsigned count, void*& handle) {
  LogonParameters given;
  if (const RFC_RC rc = collect_parameters(call, params, count, given); rc != RFC_OK) return rc;
  // `given` is moved away and must not be read afterwards; the ini settings come from the shared
  // state, where RfcSetIniPath and RfcReloadIniFile change them.
  LogonOutcome outcome = log_on(call.state().system().logon, call.state().ini, std::move(given));
  // The logon supplies its own error group, so that group goes into the record instead of one
  // derived from the code, as report_outcome does it.
  if (outcome.rc != RFC_OK) return call.fail(outcome.rc, outcome.group, outcome.key, outcome.message);
  handle = call.state().open_connection(std::move(outcome.session));
  return call.ok();
}

std::string own_host_name() {
  // All 256 bytes start as zero and gethostname is offered 255, so the last byte stays zero and
  // even a cut-off name is terminated.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

// A registration shows its gateway, and the calling user while its server function runs.
void rfcsim::fill_attributes(const Connection& connection, RFC_ATTRIBUTES& out) {
  // Clears the record first, so a field not set below is zero and does not show what the caller's
  // memory held before.
  out = RFC_ATTRIBUTES{};
  // A copy in both cases: a registration has no logon of its own, so its session is put together
  // on request by registration_session.
  const Session session = connection.registration ? registration_session(*connection.registration) : connection.session;
  // `auto&` keeps the array type of the target, so one lambda can hand fields of different lengths
  // to copy_fixed.
  const auto put = [](auto& field, const std::string& text) { copy_fixed(field, widen_ascii(text)); };
  put(out.dest, session.dest);
  put(out.host, own_host_name());
  put(out.partnerHost, session.host);
  put(out.sysNumber, session.sysnr);
  put(out.sysId, session.sysid);
  put(out.client, session.client);
  put(out.user, session.user);
  put(out.language, session.language);
  put(out.trace, session.trace);
  put(out.isoLanguage, session.iso_language);
  put(out.codepage, "4103");
  put(out.partnerCodepage, "4103");
  put(out.rfcRole, connection.registration ? "S" : "C");
  put(out.type, "E");
  put(out.partnerType, "3");
  put(out.rel, "750");
  put(out.partnerRel, "750");
  put(out.kernelRel, "753");
  // Gives a number of exactly eight digits, from 10000000 to 99999999. Connection 7 gets 10000007,
  // and so does connection 90000007, so this identifies a conversation for display and is no key
  // to look one up.
  const std::string conversation = std::to_string(10000000 + connection.id % 90000000);
  put(out.cpicConvId, conversation);
  put(out.progName, "SAPMSSY1");
  put(out.partnerBytesPerChar, "2");
  put(out.partnerSystemCodepage, "4103");
  put(out.partnerIP, "127.0.0.1");
}

namespace {

// Shared by the lookups by index and by name, so both describe a parameter alike. The record is
// not cleared first: a member added to RFC_PARAMETER_DESC would have to be set here as well.
void fill_parameter_desc(const ParamDef& param, RFC_PARAMETER_DESC& out) {
  copy_fixed(out.name, param.field.name);
  out.type = param.field.type;
  out.direction = param.direction;
  out.nucLength = param.field.nucLength;
  out.ucLength = param.field.ucLength;
  out.decimals = param.field.decimals;
  out.typeDescHandle = type_handle(param.field.typeDesc);
  copy_fixed(out.defaultValue, param.default_value);
  copy_fixed(out.parameterText, param.text);
  out.optional = param.optional ? 1 : 0;
  out.extendedDescription = nullptr;
}

// Unlike a parameter, a field has a place in a line, given once for the non-Unicode and once for
// the Unicode layout. RfcGetStructure computes with the Unicode one.
void fill_field_desc(const FieldDef& field, RFC_FIELD_DESC& out) {
  copy_fixed(out.name, field.name);
  out.type = field.type;
  out.nucLength = field.nucLength;
  out.nucOffset = field.nucOffset;
  out.ucLength = field.ucLength;
  out.ucOffset = field.ucOffset;
  out.decimals = field.decimals;
  out.typeDescHandle = type_handle(field.typeDesc);
  out.extendedDescription = nullptr;
}

// The failures of RfcInvoke after which the library closes the connection.
bool closes_connection(RFC_RC rc) {
  // RFC_ABAP_EXCEPTION is not in the list: a function module that raises an exception leaves the
  // session alive, and the program can go on with the same handle. Injected failures are judged by
  // the same list.
  switch (rc) {
    case RFC_ABAP_MESSAGE:
    case RFC_ABAP_RUNTIME_FAILURE:
    case RFC_COMMUNICATION_FAILURE:
    case RFC_CLOSED:
    case RFC_CANCELED:
    case RFC_TIMEOUT: return true;
    default: return false;
  }
}

// An RfcInvoke has returned: until the next call on the connection, a cancel
// sent for it may still arrive.
void invoke_returned(Connection& connection) {
  // use_connection clears the flag again. It has to be set before close_connection, because
  // begin_cancel also reads it on a connection that is already closed.
  connection.just_ended = true;
}

// An injected failure does nothing else, but one that ends the session closes
// the connection, as the real failure would.
RFC_RC injected_invoke(Call& call, RFC_CONNECTION_HANDLE handle) {
  // Looked up directly and not through use_connection, whose own errors and misuse count would get
  // in the way of the injected failure.
  Connection* connection = call.state().connection(handle);
  // With an unknown handle there is nothing to update, and a busy connection belongs to another
  // thread's RfcInvoke, whose counters must stay as they are.
  if (connection == nullptr || connection->busy) return call.injected_rc();
  // The failed call counts as an invoke, so that a late RfcCancel is matched to it and not to the
  // one before.
  ++connection->invokes;
  // A cancel that waited for the next RfcInvoke has met it now; left set, it would hit the call
  // after this one.
  connection->cancel_pending = false;
  invoke_returned(*connection);
  if (closes_connection(call.injected_rc())) call.state().close_connection(connection);
  return call.injected_rc();
}

// Reached from begin_invoke for a cancel that was waiting and from end_invoke for one that came
// during the server time. The behaviour does not run in either case, so the parameters keep what
// the program put in.
RFC_RC cancelled_invoke(Call& call, Connection& connection) {
  invoke_returned(connection);
  // The connection must not be used after this; what a late cancel needs was marked in the line
  // before.
  call.state().close_connection(&connection);
  return call.fail(RFC_CANCELED, "The call was canceled by RfcCancel; the connection is closed");
}

// The error record of a behaviour's outcome.
RFC_RC report_outcome(Call& call, const Outcome& outcome) {
  if (outcome.rc == RFC_OK) return call.ok();
  // A behaviour names a code, a key and a message; the error group follows from the code.
  const RFC_RC rc = call.fail(outcome.rc, group_for(outcome.rc), outcome.key, outcome.message);
  // `info` is null when there is no error record to fill. The message's details are added just for
  // RFC_ABAP_MESSAGE; other failures make do with key and message.
  if (RFC_ERROR_INFO* info = call.info(); info != nullptr && outcome.rc == RFC_ABAP_MESSAGE)
    set_abap_message(*info, outcome.abap);
  return rc;
}

// Runs the function's behaviour once its server time is over.
RFC_RC complete_invoke(Call& call, Connection& connection, FunctionData& function) {
  // Counted before the behaviour runs, so the behaviour sees a count that includes the current
  // call.
  ++connection.memory.calls;
  // The context points at the session and memory stored in the connection, so what the behaviour
  // remembers is there for the next RfcInvoke. `desc->system` may be dereferenced because
  // begin_invoke refuses a description without one.
  InvokeContext context{function, *function.desc->system, connection.session.user, &connection.session,
                        &connection.memory};
  const Outcome outcome = run_behaviour(context);
  invoke_returned(connection);
  // The error record is written before the connection is closed, and the code is kept to be
  // returned afterwards.
  const RFC_RC rc = report_outcome(call, outcome);
  if (closes_connection(outcome.rc)) call.state().close_connection(&connection);
  return rc;
}

// A callback into the calling ABAP session: it runs there at once, as the
// calling user, with what that session keeps; its failure ends the callback,
// not the registration.
RFC_RC complete_callback(Call& call, Connection& connection, FunctionData& function) {
  // Holding the shared pointer keeps the server call, and the memory inside it, alive while the
  // behaviour runs.
  const std::shared_ptr<ServerCall> served = Gateway::instance().current_call(*connection.registration);
  const Session session = registration_session(*connection.registration);
  // Used when the server call offers no memory: the behaviour then starts from an empty one, and
  // what it stores is gone when the callback returns.
  SessionMemory scratch;
  SessionMemory& memory = served != nullptr && served->memory != nullptr ? *served->memory : scratch;
  ++memory.calls;
  // `session` and `scratch` are locals that the context points to, so both have to be declared
  // before it and outlive the run.
  InvokeContext context{function, *function.desc->system, session.user, &session, &memory};
  // There is neither invoke_returned nor close_connection here, in contrast to complete_invoke:
  // even RFC_COMMUNICATION_FAILURE is just reported, and the registration goes on serving.
  return report_outcome(call, run_behaviour(context));
}

// An RfcInvoke whose server time runs without the state lock.
struct ServerWait {
  // Null means that the call was finished under the lock. Otherwise it is shared with the
  // connection, so RfcCancel in another thread reaches the same object this thread waits on.
  std::shared_ptr<ServerTime> time;
  std::chrono::milliseconds length{0};
};

// Under the lock: the checks, a pending cancel, and either the whole call or
// the start of its server time (wait.time set).
RFC_RC begin_invoke(Call& call, RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, ServerWait& wait) {
  Connection* connection = nullptr;
  // Passing Api::RfcInvoke keeps a waiting cancel from being dropped as misuse; it is handled
  // further down.
  if (const RFC_RC rc = use_calling_connection(call, rfcHandle, connection, Api::RfcInvoke); rc != RFC_OK) return rc;
  FunctionData* function = call.state().function(funcHandle);
  if (function == nullptr) return call.invalid_handle(kDataContainer);
  // Stops one function handle from running on two connections at once: the connections differ, so
  // their `busy` flags would not notice.
  if (call.state().invoking(function->id)) return call.in_use(kContainerInUse);
  // Has to come before both ways of running a behaviour, since each of them dereferences
  // `desc->system`.
  if (function->desc->system == nullptr) {
    return call.fail(RFC_NOT_SUPPORTED, "rfcsim does not simulate RfcInvoke with a description built by the program (" +
                                            utf8(function->desc->name) + ")");
  }
  // A callback leaves here before the counting and the latency, so it takes no server time, and
  // `invokes` does not change.
  if (connection->registration) return complete_callback(call, *connection, *function);
  // Raised before the test for a cancel, to match the target begin_cancel worked out. With 4
  // invokes so far, a cancel on the idle connection is booked for number 5, and this line makes
  // the current call number 5.
  ++connection->invokes;
  if (connection->cancel_pending) {
    connection->cancel_pending = false;
    return cancelled_invoke(call, *connection);
  }
  // Without latency the whole call runs under the one lock, so no other thread can see the
  // connection as busy.
  if (function->desc->latency_ms == 0) return complete_invoke(call, *connection, *function);
  auto time = std::make_shared<ServerTime>();
  // Stored in the connection while the lock is still held. With `busy` and the invoking mark, it
  // must be in place before the lock goes, as a cancel may come right after.
  connection->server_time = time;
  connection->busy = true;
  call.state().set_invoking(function->id, true);
  wait.length = std::chrono::milliseconds(function->desc->latency_ms);
  // This is the signal to RfcInvoke that the call is unfinished; RFC_OK alone does not tell the
  // two cases apart.
  wait.time = std::move(time);
  return RFC_OK;
}

// Under the lock again, after the server time. Neither handle can have gone:
// other threads' calls on them were refused meanwhile.
RFC_RC end_invoke(Call& call, RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, bool cancelled) {
  Connection& connection = *call.state().connection(rfcHandle);
  FunctionData& function = *call.state().function(funcHandle);
  // Both marks are removed first, whichever way the call ends, so a function handle can be used
  // again even if its connection is closed below.
  connection.busy = false;
  call.state().set_invoking(function.id, false);
  // A cancel that came after the wait but before the call returned still counts.
  if (cancelled || connection.server_time->cancelled()) return cancelled_invoke(call, connection);
  return complete_invoke(call, connection, function);
}

// Given to call.fail directly for a handle the library itself closed, where invalid_handle would
// treat the program as having misused it.
constexpr const char* kInvalidConnection = "An invalid handle 'RFC_CONNECTION_HANDLE' was passed to the API call";

// Under the lock: the call a cancel belongs to — the RfcInvoke running, one
// that has just returned (its caller cannot know yet), or the next one, when
// no other call on the connection comes first — and the cancel itself. A
// second cancel of one call, or one of a connection freed or never opened,
// is misuse. `id` is set when the cancel then spends its time.
RFC_RC begin_cancel(Call& call, RFC_CONNECTION_HANDLE handle, std::uint64_t& id) {
  Connection* connection = call.state().connection(handle);
  if (connection == nullptr) {
    // The call it was meant for may just have ended with a failure that closed the connection.
    Connection* closed = call.state().closed_connection(handle);
    // One late cancel is forgiven. If invoke 3 failed and closed the connection, the first cancel
    // finds cancelled_invoke different from 3 and passes; the assignment below makes it 3, so a
    // second one goes to invalid_handle. Both fail, so RfcCancel returns without spending time and
    // `id` is not needed.
    if (closed == nullptr || !closed->just_ended || closed->cancelled_invoke == closed->invokes) {
      return call.invalid_handle(kConnectionHandle);
    }
    closed->cancelled_invoke = closed->invokes;
    return call.fail(RFC_INVALID_HANDLE, kInvalidConnection);
  }
  if (connection->registration) {
    call.state().count_misuse();
    return call.fail(RFC_NOT_SUPPORTED, "RfcCancel cancels a client's RfcInvoke, not a registered server");
  }
  // With 4 invokes counted, a cancel during or just after the fourth is aimed at 4; once another
  // call has cleared just_ended, it is aimed at 5, the RfcInvoke still to come.
  const bool current = connection->busy || connection->just_ended;
  const std::uint64_t target = current ? connection->invokes : connection->invokes + 1;
  // Comparing numbers catches the repeated cancel in all three situations: while the call runs,
  // after it returned, and while the cancel waits for the next one.
  if (connection->cancelled_invoke == target) {
    call.state().count_misuse();
    return call.fail(RFC_ILLEGAL_STATE, "The call was canceled already");
  }
  connection->cancelled_invoke = target;
  // RfcCancel takes this back after its waiting time; until then RfcCloseConnection counts a
  // misuse when it frees the handle.
  ++connection->cancels_running;
  // RfcCancel finds the connection again by id, because the pointer may no longer be good once the
  // lock was released.
  id = connection->id;
  if (connection->busy) {
    // Tells the thread waiting in RfcInvoke, which then closes the connection itself in
    // end_invoke. Closing it here would take away the connection that end_invoke relies on.
    connection->server_time->cancel();
  } else if (connection->just_ended) {
    // It reached the server as the call ended: the session is over all the same.
    call.state().close_connection(connection);
  } else {
    // Waits until begin_invoke turns it into a canceled call or use_connection drops it for a call
    // of another kind.
    connection->cancel_pending = true;
  }
  return call.ok();
}

// Indexes count from 0, so with three parameters the first bad one gives "Index 3 out of range: 3
// parameters".
std::string index_error(unsigned index, std::size_t count, const char* what) {
  return "Index " + std::to_string(index) + " out of range: " + std::to_string(count) + " " + what;
}

}  // namespace

extern "C" {

RFC_CONNECTION_HANDLE RfcOpenConnection(const RFC_CONNECTION_PARAMETER* connectionParams, unsigned paramCount,
                                        RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_CONNECTION_HANDLE>(
      Api::RfcOpenConnection, errorInfo, [&](Call& call, RFC_CONNECTION_HANDLE& out) {
        void* handle = nullptr;
        const RFC_RC rc = open_connection(call, connectionParams, paramCount, handle);
        // The handle is still null when open_connection failed, so the program gets null together
        // with the error.
        out = as_handle<RFC_CONNECTION_HANDLE>(handle);
        return rc;
      });
}

// Frees the handle, also one the library closed after a failure (which
// answers RFC_INVALID_HANDLE, but is no misuse: its memory is given back).
// Ends a registration too, but not from inside its own RfcListenAndDispatch.
RFC_RC RfcCloseConnection(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcCloseConnection, errorInfo, [&](Call& call) {
    // Asked first, since use_connection knows open connections only and would refuse a handle the
    // library closed after a failure.
    Connection* closed = call.state().closed_connection(rfcHandle);
    Connection* connection = closed;
    if (closed == nullptr) {
      if (const RFC_RC rc = use_connection(call, rfcHandle, connection, Api::RfcCloseConnection); rc != RFC_OK) {
        return rc;
      }
    }
    if (connection->registration) {
      // The thread that serves a call passes use_connection, because for it the registration is
      // not busy elsewhere. This second test is what refuses to end a registration from inside its
      // own server function.
      if (closed == nullptr && !Gateway::instance().idle(*connection->registration)) {
        return call.in_use(kConnectionInUse);
      }
      return end_registration(call, *connection, closed != nullptr);
    }
    // An RfcCancel still in its time uses the handle: freeing it now would pull it from under the cancel.
    if (connection->cancels_running > 0) call.state().count_misuse();
    call.state().free_connection(connection);
    // The connection has been given back by now; `closed` is just compared with null and must not
    // be dereferenced.
    return closed != nullptr ? call.fail(RFC_INVALID_HANDLE, kInvalidConnection) : call.ok();
  });
}

RFC_RC RfcPing(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcPing, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    // The ping has no work beyond these checks, but they have effects: a cancel sent after it no
    // longer counts for the last RfcInvoke, and one that was waiting is dropped.
    if (const RFC_RC rc = use_client_connection(call, rfcHandle, connection, Api::RfcPing); rc != RFC_OK) return rc;
    return call.ok();
  });
}

// Ends the user's session on the server, as a new logon would: what the
// session stored is gone, the connection stays.
RFC_RC RfcResetServerContext(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcResetServerContext, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = use_client_connection(call, rfcHandle, connection, Api::RfcResetServerContext);
        rc != RFC_OK) {
      return rc;
    }
    // The count of calls goes with the rest of the memory. The logon data in `session` and the
    // numbers that match cancels to invokes are not touched.
    connection->memory = SessionMemory{};
    return call.ok();
  });
}

const SAP_UC* RfcGetVersion(unsigned* majorVersion, unsigned* minorVersion, unsigned* patchLevel) {
  // Static, because the pointer is returned and the program may read the text long after the call.
  static const char16_t kVersion[] =
      u"rfcsim 1.0: stand-in for the SAP NetWeaver RFC library 7.50, serving a simulated system";
  const SAP_UC* text = nullptr;
  // This function has no error record to pass on. The result is assigned inside the lambda, so
  // `text` stays null if the lambda is not run.
  run(Api::RfcGetVersion, nullptr, [&](Call&) {
    if (majorVersion != nullptr) *majorVersion = 7500;
    if (minorVersion != nullptr) *minorVersion = 0;
    if (patchLevel != nullptr) *patchLevel = 44;
    text = sap_text(kVersion);
    return RFC_OK;
  });
  return text;
}

RFC_FUNCTION_DESC_HANDLE RfcGetFunctionDesc(RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* funcName,
                                            RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_FUNCTION_DESC_HANDLE>(
      Api::RfcGetFunctionDesc, errorInfo, [&](Call& call, RFC_FUNCTION_DESC_HANDLE& out) {
        Connection* connection = nullptr;
        // For a registration this works only inside its server function, like RfcInvoke: the
        // description is asked from the calling system.
        if (const RFC_RC rc = use_calling_connection(call, rfcHandle, connection, Api::RfcGetFunctionDesc);
            rc != RFC_OK) {
          return rc;
        }
        if (funcName == nullptr) return call.null_argument("funcName");
        const u16view name = sdk_text(funcName);
        const FunctionDesc* desc = call.state().system().function(name);
        if (desc == nullptr) {
          const std::string name8 = utf8(name);
          // Answered as the exception FU_NOT_FOUND, a failure that leaves the connection open, so
          // the program may go on and ask for another name.
          const RFC_RC rc = call.fail(RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, "FU_NOT_FOUND",
                                      "ID:FL Type:E Number:046 " + name8);
          // The same facts as in the message text, put into their separate fields for programs
          // that read those; the unknown name becomes the first message variable.
          if (RFC_ERROR_INFO* info = call.info()) {
            copy_fixed(info->abapMsgClass, u"FL");
            copy_fixed(info->abapMsgType, u"E");
            copy_fixed(info->abapMsgNumber, u"046");
            copy_fixed(info->abapMsgV1, name);
          }
          return rc;
        }
        out = desc_handle(*desc);
        return call.ok();
      });
}

RFC_RC RfcGetParameterCount(RFC_FUNCTION_DESC_HANDLE funcDesc, unsigned* count, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetParameterCount, errorInfo, [&](Call& call) {
    const FunctionDesc* desc = call.state().function_desc(funcDesc);
    if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
    if (count == nullptr) return call.null_argument("count");
    *count = static_cast<unsigned>(desc->params.size());
    return call.ok();
  });
}

RFC_RC RfcGetParameterDescByIndex(RFC_FUNCTION_DESC_HANDLE funcDesc, unsigned index, RFC_PARAMETER_DESC* paramDesc,
                                  RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetParameterDescByIndex, errorInfo, [&](Call& call) {
    const FunctionDesc* desc = call.state().function_desc(funcDesc);
    if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
    if (paramDesc == nullptr) return call.null_argument("paramDesc");
    // The index is unsigned, so one comparison covers the range; a function without parameters
    // refuses index 0 already.
    if (index >= desc->params.size()) {
      return call.fail(RFC_INVALID_PARAMETER, index_error(index, desc->params.size(), "parameters"));
    }
    fill_parameter_desc(desc->params[index], *paramDesc);
    return call.ok();
  });
}

RFC_FUNCTION_HANDLE RfcCreateFunction(RFC_FUNCTION_DESC_HANDLE funcDescHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_FUNCTION_HANDLE>(Api::RfcCreateFunction, errorInfo, [&](Call& call, RFC_FUNCTION_HANDLE& out) {
    const FunctionDesc* desc = call.state().function_desc(funcDescHandle);
    if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
    // The handle belongs to the program, which gives it back with RfcDestroyFunction.
    out = as_handle<RFC_FUNCTION_HANDLE>(call.state().create_function(*desc));
    return call.ok();
  });
}

RFC_RC RfcDestroyFunction(RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcDestroyFunction, errorInfo, [&](Call& call) {
    FunctionData* function = call.state().function(funcHandle);
    if (function == nullptr) return call.invalid_handle(kDataContainer);
    // end_invoke dereferences the function handle without a test, so it must not disappear while
    // the server time runs.
    if (call.state().invoking(function->id)) return call.in_use(kContainerInUse);
    if (function->dispatched) {
      call.state().count_misuse();
      return call.fail(RFC_ILLEGAL_STATE,
                       "The function handle of a server call belongs to the library, which destroys it when the "
                       "server function returns");
    }
    call.state().destroy_function(function);
    return call.ok();
  });
}

RFC_RC RfcInvoke(RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo) {
  // Declared outside the block because it carries the length and the shared ServerTime from the
  // locked first part to the wait.
  ServerWait wait;
  {
    // The block limits how long this Call lives, and with it the lock: it has to end before the
    // wait starts.
    Call call(Api::RfcInvoke, errorInfo);
    // Decided before the handles are checked, so an injected failure also comes back for a handle
    // that is not valid.
    if (call.injected()) return injected_invoke(call, rfcHandle);
    const RFC_RC rc = guarded(call, [&](Call& call) { return begin_invoke(call, rfcHandle, funcHandle, wait); });
    // Covers refused calls, canceled ones, callbacks and functions without latency: the result is
    // final and end_invoke must not run.
    if (wait.time == nullptr) return rc;
  }
  // The server's time passes without the state lock: other connections go on.
  const bool cancelled = wait.time->wait(wait.length);
  // Takes the lock again for the same API call. There is no second look at fault injection, which
  // was settled in the first part.
  Call call(Call::Resumed{}, errorInfo);
  return guarded(call, [&](Call& call) { return end_invoke(call, rfcHandle, funcHandle, cancelled); });
}

RFC_RC RfcSetChars(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const RFC_CHAR* charValue,
                   unsigned valueLength, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetChars, errorInfo, [&](Call& call) {
    return set_text(call, Api::RfcSetChars, dataHandle, name, charValue, valueLength, "charValue");
  });
}

RFC_RC RfcGetChars(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_CHAR* charBuffer, unsigned bufferLength,
                   RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetChars, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    // A null buffer of length 0 is let through: a program can use it to learn from the error text
    // how much room the value needs.
    if (charBuffer == nullptr && bufferLength > 0) return call.null_argument("charBuffer");
    // Documented for character-like and numeric types only.
    if (!is_scalar(field.def->type) || is_binary(field.def->type)) {
      return wrong_accessor(call, field, Api::RfcGetChars, false);
    }
    std::size_t needed = 0;
    // read_text reports the required length through `needed`, which serves the error text; this
    // function has no output argument for it.
    if (read_text(*field.def, field.read(), u16(charBuffer), bufferLength, &needed) != RFC_OK) {
      return buffer_too_small(call, field, needed, bufferLength, "characters");
    }
    return call.ok();
  });
}

RFC_RC RfcGetStringLength(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, unsigned* stringLength,
                          RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetStringLength, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    if (stringLength == nullptr) return call.null_argument("stringLength");
    // Binary fields are accepted here, though RfcGetChars refuses them: a length makes sense for
    // both.
    if (!is_scalar(field.def->type)) return wrong_accessor(call, field, Api::RfcGetStringLength, false);
    *stringLength = static_cast<unsigned>(value_length(*field.def, field.read()));
    return call.ok();
  });
}

RFC_RC RfcGetTable(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_TABLE_HANDLE* tableHandle,
                   RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetTable, errorInfo, [&](Call& call) {
    // Cleared before the checks, so after a failure the program holds null and not the handle of
    // an earlier call.
    if (tableHandle != nullptr) *tableHandle = nullptr;
    Field field;
    Container container;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field, &container); rc != RFC_OK) return rc;
    if (tableHandle == nullptr) return call.null_argument("tableHandle");
    if (field.def->type != RFCTYPE_TABLE) {
      return call.fail(RFC_CONVERSION_FAILURE, std::string(field.noun) + " '" + utf8(field.def->name) + "' of type " +
                                                   rfc_type_name(field.def->type) + " is not a table");
    }
    // Opened for writing although this is a getter, because the handle lets the program append
    // rows and change them. On a table handle, the nested table is the one in the current row.
    TableData& table = nested_table(field.write(), *field.def);
    *tableHandle = as_handle<RFC_TABLE_HANDLE>(call.state().table_handle(table, owner_of(container)));
    return call.ok();
  });
}

RFC_STRUCTURE_HANDLE RfcAppendNewRow(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_STRUCTURE_HANDLE>(Api::RfcAppendNewRow, errorInfo, [&](Call& call, RFC_STRUCTURE_HANDLE& out) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    table->store.append();
    // The new row becomes the current one: after an append to a table of 2 rows there are 3, and
    // `current` is 2. Setters called with the table handle itself then fill this row.
    table->current = table->store.rows() - 1;
    out = as_handle<RFC_STRUCTURE_HANDLE>(call.state().row_handle(*table, table->current));
    return call.ok();
  });
}

RFC_STRUCTURE_HANDLE RfcGetCurrentRow(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_STRUCTURE_HANDLE>(Api::RfcGetCurrentRow, errorInfo, [&](Call& call, RFC_STRUCTURE_HANDLE& out) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    // Tested before row_handle, which would otherwise be given kNoRow as a row number.
    if (table->current == kNoRow) return call.fail(RFC_TABLE_MOVE_EOF, "The table is empty: there is no current row");
    out = as_handle<RFC_STRUCTURE_HANDLE>(call.state().row_handle(*table, table->current));
    return call.ok();
  });
}

RFC_RC RfcMoveTo(RFC_TABLE_HANDLE tableHandle, unsigned index, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcMoveTo, errorInfo, [&](Call& call) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    // A refused move keeps the current row. A loop over 3 rows that moves to 0, 1, 2 and then 3
    // ends here with RFC_TABLE_MOVE_EOF and still stands on row 2.
    if (index >= table->store.rows()) {
      return call.fail(RFC_TABLE_MOVE_EOF, index_error(index, table->store.rows(), "rows in the table"));
    }
    table->current = index;
    return call.ok();
  });
}

RFC_RC RfcGetRowCount(RFC_TABLE_HANDLE tableHandle, unsigned* rowCount, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetRowCount, errorInfo, [&](Call& call) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    if (rowCount == nullptr) return call.null_argument("rowCount");
    *rowCount = static_cast<unsigned>(table->store.rows());
    return call.ok();
  });
}

RFC_TYPE_DESC_HANDLE RfcGetRowType(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_TYPE_DESC_HANDLE>(Api::RfcGetRowType, errorInfo, [&](Call& call, RFC_TYPE_DESC_HANDLE& out) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    // The type belongs to the table's store and not to a row, so an empty table can be asked as
    // well.
    out = type_handle(&table->store.type());
    return call.ok();
  });
}

RFC_RC RfcGetFieldCount(RFC_TYPE_DESC_HANDLE typeHandle, unsigned* count, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetFieldCount, errorInfo, [&](Call& call) {
    const TypeDesc* type = call.state().type_desc(typeHandle);
    if (type == nullptr) return call.invalid_handle(kTypeDescHandle);
    if (count == nullptr) return call.null_argument("count");
    *count = static_cast<unsigned>(type->fields.size());
    return call.ok();
  });
}

RFC_RC RfcGetFieldDescByIndex(RFC_TYPE_DESC_HANDLE typeHandle, unsigned index, RFC_FIELD_DESC* fieldDescr,
                              RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetFieldDescByIndex, errorInfo, [&](Call& call) {
    const TypeDesc* type = call.state().type_desc(typeHandle);
    if (type == nullptr) return call.invalid_handle(kTypeDescHandle);
    if (fieldDescr == nullptr) return call.null_argument("fieldDescr");
    // Valid indexes run from 0 to the number of fields minus one, as for
    // RfcGetParameterDescByIndex.
    if (index >= type->fields.size())
      return call.fail(RFC_INVALID_PARAMETER, index_error(index, type->fields.size(), "fields"));
    fill_field_desc(type->fields[index], *fieldDescr);
    return call.ok();
  });
}

}  // extern "C"

// ---- Connection-level calls: cancel, validity, attributes ----
extern "C" {

// Never misuse of a busy connection: cancelling from another thread is what it is for.
// The cancel takes effect at once; then RfcCancel spends the system's
// cancel_ms without the state lock, as the real one waits for the network.
RFC_RC RfcCancel(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  // Declared outside the block, together with the time, because both are needed after the first
  // Call has released the lock.
  std::uint64_t id = 0;
  std::chrono::milliseconds time{0};
  {
    Call call(Api::RfcCancel, errorInfo);
    // An injected failure leaves the connection as it is: nothing is canceled and no running
    // cancel is counted.
    if (call.injected()) return call.injected_rc();
    const RFC_RC rc = guarded(call, [&](Call& call) { return begin_cancel(call, rfcHandle, id); });
    // A cancel that was refused spends no time, and there is no count to take back.
    if (rc != RFC_OK) return rc;
    time = std::chrono::milliseconds(call.state().system().cancel_ms);
  }
  if (time.count() > 0) std::this_thread::sleep_for(time);
  Call call(Call::Resumed{}, errorInfo);
  // The program may have closed the connection during the sleep, so it is looked up again by id
  // and may be missing.
  if (Connection* connection = call.state().connection_by_id(id)) --connection->cancels_running;
  return RFC_OK;
}

RFC_RC RfcSetIniPath(const SAP_UC* pathName, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetIniPath, errorInfo, [&](Call& call) {
    if (pathName == nullptr) return call.null_argument("pathName");
    // Changes the folder in the shared state; open_connection passes these ini settings to the
    // logon, so connections already open are not affected by this line.
    call.state().ini.set_folder(utf8(sdk_text(pathName)));
    return call.ok();
  });
}

RFC_RC RfcReloadIniFile(RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcReloadIniFile, errorInfo, [&](Call& call) {
    call.state().ini.reload();
    return call.ok();
  });
}

// Asking is never misuse: any handle that is not an open connection answers 0.
RFC_RC RfcIsConnectionHandleValid(RFC_CONNECTION_HANDLE rfcHandle, int* isValid, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcIsConnectionHandleValid, errorInfo, [&](Call& call) {
    if (isValid == nullptr) return call.null_argument("isValid");
    // Looked up directly and not through use_connection, so that asking neither ends the moment
    // for a late cancel nor drops a waiting one.
    const Connection* connection = call.state().connection(rfcHandle);
    if (connection != nullptr && connection->busy) return call.in_use(kConnectionInUse);
    if (connection != nullptr && connection->registration &&
        Gateway::instance().busy_elsewhere(*connection->registration)) {
      return call.in_use(kConnectionInUse);
    }
    *isValid = connection != nullptr ? 1 : 0;
    return call.ok();
  });
}

RFC_RC RfcGetConnectionAttributes(RFC_CONNECTION_HANDLE rfcHandle, RFC_ATTRIBUTES* attr, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetConnectionAttributes, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    // Counts as a call on the connection, with the same effect on cancels as RfcPing, but it is
    // open to registrations too.
    if (const RFC_RC rc = use_connection(call, rfcHandle, connection, Api::RfcGetConnectionAttributes); rc != RFC_OK) {
      return rc;
    }
    if (attr == nullptr) return call.null_argument("attr");
    fill_attributes(*connection, *attr);
    return call.ok();
  });
}

}  // extern "C"

// ---- Data calls: structures, strings, bytes, descriptions by name ----
extern "C" {

RFC_RC RfcGetParameterDescByName(RFC_FUNCTION_DESC_HANDLE funcDesc, const SAP_UC* name, RFC_PARAMETER_DESC* paramDesc,
                                 RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetParameterDescByName, errorInfo, [&](Call& call) {
    const FunctionDesc* desc = call.state().function_desc(funcDesc);
    if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
    if (name == nullptr) return call.null_argument("name");
    if (paramDesc == nullptr) return call.null_argument("paramDesc");
    // The view takes the name up to its terminating zero; nothing is copied, and the program's
    // buffer is used just during the call.
    const u16view wanted(u16(name), length16(u16(name)));
    const int index = desc->find(wanted);
    if (index < 0) return call.field_not_found(wanted);
    fill_parameter_desc(desc->params[static_cast<std::size_t>(index)], *paramDesc);
    return call.ok();
  });
}

RFC_RC RfcGetString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, SAP_UC* stringBuffer, unsigned bufferLength,
                    unsigned* stringLength, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetString, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    // Null with length 0 is a way to ask for the size: the call then fails with
    // RFC_BUFFER_TOO_SMALL and leaves the needed length in stringLength.
    if (stringBuffer == nullptr && bufferLength > 0) return call.null_argument("stringBuffer");
    if (stringLength == nullptr) return call.null_argument("stringLength");
    if (!is_scalar(field.def->type)) return wrong_accessor(call, field, Api::RfcGetString, false);
    const ConstLine line = field.read();
    // A STRING comes back whole; other types in their text form (CHAR without trailing blanks).
    std::u16string text;
    // For types other than STRING this view points into `text`, which is therefore declared in the
    // outer scope and must outlive the copy below.
    u16view value;
    if (field.def->type == RFCTYPE_STRING) {
      value = string_value(*field.def, line);
    } else {
      text = text_of(*field.def, line);
      value = text;
    }
    // Too small: the length the buffer needs, with the terminating zero; else the length written without it.
    const std::size_t needed = value.size() + 1;
    // For "ABC" `needed` is 4. A buffer of 3 fails and reports 4; a buffer of 4 gets the text with
    // a zero at position 3, and the reported length is 3.
    if (bufferLength < needed) {
      *stringLength = static_cast<unsigned>(needed);
      return buffer_too_small(call, field, needed, bufferLength, "characters");
    }
    std::copy(value.begin(), value.end(), u16(stringBuffer));
    // There is room for the zero, and the buffer is not null, because a bufferLength of at least
    // one was required above.
    u16(stringBuffer)[value.size()] = 0;
    *stringLength = static_cast<unsigned>(value.size());
    return call.ok();
  });
}

RFC_RC RfcSetString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const SAP_UC* value, unsigned valueLength,
                    RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetString, errorInfo, [&](Call& call) {
    return set_text(call, Api::RfcSetString, dataHandle, name, value, valueLength, "value");
  });
}

RFC_RC RfcGetBytes(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, SAP_RAW* byteBuffer, unsigned bufferLength,
                   RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetBytes, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    if (byteBuffer == nullptr && bufferLength > 0) return call.null_argument("byteBuffer");
    if (!is_binary(field.def->type)) return wrong_accessor(call, field, Api::RfcGetBytes, false);
    const ByteView value = byte_value(*field.def, field.read());
    // Nothing is copied on failure: the program gets the whole value or none of it.
    if (bufferLength < value.size) return buffer_too_small(call, field, value.size, bufferLength, "bytes");
    // Like the blanks after RfcGetChars' text: the rest of the buffer is zero bytes.
    if (value.size > 0) std::memcpy(byteBuffer, value.data, value.size);
    // For a value of 4 bytes and a buffer of 6, bytes 4 and 5 become zero. The caller cannot tell
    // them from data, since no length is returned; RfcGetXString does return one.
    if (bufferLength > value.size) std::memset(byteBuffer + value.size, 0, bufferLength - value.size);
    return call.ok();
  });
}

RFC_RC RfcSetBytes(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const SAP_RAW* byteValue, unsigned valueLength,
                   RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetBytes, errorInfo,
             [&](Call& call) { return set_bytes(call, Api::RfcSetBytes, dataHandle, name, byteValue, valueLength); });
}

RFC_RC RfcGetXString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, SAP_RAW* byteBuffer, unsigned bufferLength,
                     unsigned* xstringLength, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetXString, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    if (byteBuffer == nullptr && bufferLength > 0) return call.null_argument("byteBuffer");
    if (xstringLength == nullptr) return call.null_argument("xstringLength");
    if (!is_binary(field.def->type)) return wrong_accessor(call, field, Api::RfcGetXString, false);
    const ByteView value = byte_value(*field.def, field.read());
    *xstringLength = static_cast<unsigned>(value.size);
    // The length was stored just before, so a program can call with an empty buffer, read it and
    // come again with enough room. No extra place is needed here, unlike the terminating zero of
    // RfcGetString.
    if (bufferLength < value.size) return buffer_too_small(call, field, value.size, bufferLength, "bytes");
    // Skipped for an empty value, for which a null buffer is allowed: memcpy must not be given
    // null pointers, even with size 0.
    if (value.size > 0) std::memcpy(byteBuffer, value.data, value.size);
    return call.ok();
  });
}

RFC_RC RfcSetXString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const SAP_RAW* byteValue,
                     unsigned valueLength, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetXString, errorInfo,
             [&](Call& call) { return set_bytes(call, Api::RfcSetXString, dataHandle, name, byteValue, valueLength); });
}

RFC_RC RfcGetStructure(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_STRUCTURE_HANDLE* structHandle,
                       RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetStructure, errorInfo, [&](Call& call) {
    // As in RfcGetTable, a failed call leaves null and not an old handle.
    if (structHandle != nullptr) *structHandle = nullptr;
    Field field;
    Container container;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field, &container); rc != RFC_OK) return rc;
    if (structHandle == nullptr) return call.null_argument("structHandle");
    if (field.def->type != RFCTYPE_STRUCTURE) {
      return call.fail(RFC_CONVERSION_FAILURE, std::string(field.noun) + " '" + utf8(field.def->name) + "' of type " +
                                                   rfc_type_name(field.def->type) + " is not a structure");
    }
    // Offsets add up through nested structures: a structure that starts at 40 in the line, with an
    // inner one at ucOffset 12, gives 52. The new handle carries the sum, so reading through it
    // needs no way back to the outer structure.
    const unsigned offset = field.offset + field.def->ucOffset;
    // A structure of the parameters keeps one handle; one inside a row is a
    // row handle of its table, and goes stale as row handles do.
    void* handle = container.table == nullptr
                       ? call.state().structure_handle(*container.function, offset, *field.def->typeDesc)
                       : call.state().row_handle(*container.table, field.row, offset, field.def->typeDesc);
    *structHandle = as_handle<RFC_STRUCTURE_HANDLE>(handle);
    return call.ok();
  });
}

RFC_RC RfcGetFieldDescByName(RFC_TYPE_DESC_HANDLE typeHandle, const SAP_UC* name, RFC_FIELD_DESC* fieldDescr,
                             RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetFieldDescByName, errorInfo, [&](Call& call) {
    const TypeDesc* type = call.state().type_desc(typeHandle);
    if (type == nullptr) return call.invalid_handle(kTypeDescHandle);
    if (name == nullptr) return call.null_argument("name");
    if (fieldDescr == nullptr) return call.null_argument("fieldDescr");
    const u16view wanted(u16(name), length16(u16(name)));
    const int index = type->find(wanted);
    if (index < 0) return call.field_not_found(wanted);
    // The index is known not to be negative here, so the conversion to an unsigned type keeps its
    // value.
    fill_field_desc(type->fields[static_cast<std::size_t>(index)], *fieldDescr);
    return call.ok();
  });
}

RFC_TYPE_DESC_HANDLE RfcDescribeType(DATA_CONTAINER_HANDLE dataHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_TYPE_DESC_HANDLE>(Api::RfcDescribeType, errorInfo, [&](Call& call, RFC_TYPE_DESC_HANDLE& out) {
    Container container;
    // A function handle has parameters, not a line type.
    if (!call.state().container(dataHandle, container) || container.kind == Kind::Function) {
      return call.invalid_handle(kDataContainer);
    }
    // For a table handle this is the type of its rows, as from RfcGetRowType; for a row or
    // structure handle it is the type of that line. No current row is needed.
    out = type_handle(container.type);
    return call.ok();
  });
}

RFC_RC RfcGetTypeName(RFC_TYPE_DESC_HANDLE typeHandle, RFC_ABAP_NAME bufferForName, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetTypeName, errorInfo, [&](Call& call) {
    const TypeDesc* type = call.state().type_desc(typeHandle);
    if (type == nullptr) return call.invalid_handle(kTypeDescHandle);
    if (bufferForName == nullptr) return call.null_argument("bufferForName");
    // An array parameter arrives as a plain pointer, so the size of the buffer has to come from
    // the type RFC_ABAP_NAME and not from bufferForName.
    copy_fixed(u16(bufferForName), sizeof(RFC_ABAP_NAME) / sizeof(SAP_UC), type->name);
    return call.ok();
  });
}

}  // extern "C"
