// The SDK functions: argument checks, fault injection, error records; the
// work itself is in store, values, builtins and state.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "builtins.h"
#include "errors.h"
#include "logon.h"
#include "sapnwrfc.h"
#include "state.h"
#include "text.h"

using namespace rfcsim;

namespace {

constexpr const char* kDataContainer = "DATA_CONTAINER_HANDLE";
constexpr const char* kConnectionHandle = "RFC_CONNECTION_HANDLE";
constexpr const char* kFunctionDescHandle = "RFC_FUNCTION_DESC_HANDLE";
constexpr const char* kTypeDescHandle = "RFC_TYPE_DESC_HANDLE";
constexpr const char* kConnectionInUse = "The connection";
constexpr const char* kContainerInUse = "The function handle (or a table or row of it)";

std::string utf8(u16view text) {
  return utf16_to_utf8(text);
}

// A zero-terminated text from the caller.
u16view sdk_text(const SAP_UC* text) {
  const char16_t* units = u16(text);
  return u16view(units, length16(units));
}

// One SDK call: holds the state's lock, counts the call and applies a pending fault.
class Call {
 public:
  struct Resumed {};

  Call(Api api, RFC_ERROR_INFO* info) : state_(State::instance()), lock_(state_.mutex), info_(info) {
    state_.count_call(api);
    injected_ = state_.take_fault(api, injected_rc_);
    if (injected_) {
      set_error(info, injected_rc_, group_for(injected_rc_), "RFCSIM_INJECTED",
                std::string("rfcsim: injected failure of ") + api_name(api));
    }
  }

  // Takes the lock again for the rest of a call that waited without it; counts nothing.
  Call(Resumed, RFC_ERROR_INFO* info) : state_(State::instance()), lock_(state_.mutex), info_(info) {}

  bool injected() const { return injected_; }
  RFC_RC injected_rc() const { return injected_rc_; }
  State& state() { return state_; }

  RFC_RC ok() {
    clear_error(info_);
    return RFC_OK;
  }
  RFC_RC fail(RFC_RC rc, const std::string& message) {
    return set_error(info_, rc, group_for(rc), rc_name(rc), message);
  }
  RFC_RC fail(RFC_RC rc, RFC_ERROR_GROUP group, const std::string& key, const std::string& message) {
    return set_error(info_, rc, group, key, message);
  }
  RFC_RC invalid_handle(const char* type) {
    state_.count_misuse();
    return fail(RFC_INVALID_HANDLE, std::string("An invalid handle '") + type + "' was passed to the API call");
  }
  // The SDK allows one thread at a time on a connection and its function handles.
  RFC_RC in_use(const char* what) {
    state_.count_misuse();
    return fail(RFC_ILLEGAL_STATE, std::string(what) + " is in use by another thread");
  }
  RFC_RC null_argument(const char* name) {
    state_.count_misuse();
    return fail(RFC_INVALID_PARAMETER, std::string("Argument '") + name + "' must not be NULL");
  }
  RFC_RC field_not_found(u16view name) { return fail(RFC_INVALID_PARAMETER, "field '" + utf8(name) + "' not found"); }
  RFC_ERROR_INFO* info() { return info_; }

 private:
  State& state_;
  std::lock_guard<StateLock> lock_;
  RFC_ERROR_INFO* info_;
  bool injected_ = false;
  RFC_RC injected_rc_ = RFC_OK;
};

template <typename Body>
RFC_RC guarded(Call& call, Body body) {
  try {
    return body(call);
  } catch (const std::bad_alloc&) {
    return call.fail(RFC_MEMORY_INSUFFICIENT, "rfcsim: out of memory");
  } catch (...) {
    return call.fail(RFC_UNKNOWN_ERROR, "rfcsim: internal error");
  }
}

template <typename Body>
RFC_RC run(Api api, RFC_ERROR_INFO* info, Body body) {
  Call call(api, info);
  if (call.injected()) return call.injected_rc();
  return guarded(call, body);
}

template <typename Handle, typename Body>
Handle run_handle(Api api, RFC_ERROR_INFO* info, Body body) {
  Handle result = nullptr;
  run(api, info, [&](Call& call) {
    Handle handle = nullptr;
    const RFC_RC rc = body(call, handle);
    if (rc == RFC_OK) result = handle;
    return rc;
  });
  return result;
}

template <typename Handle>
Handle as_handle(void* value) {
  return static_cast<Handle>(value);
}

// The open connection of handle, not in another thread's RfcInvoke.
RFC_RC use_connection(Call& call, RFC_CONNECTION_HANDLE handle, Connection*& out) {
  out = call.state().connection(handle);
  if (out == nullptr) return call.invalid_handle(kConnectionHandle);
  if (out->busy) return call.in_use(kConnectionInUse);
  return RFC_OK;
}

// Whether another thread's RfcInvoke holds the container's function handle.
bool in_invoke(Call& call, const Container& container) {
  const FunctionData* owner = container.function != nullptr ? container.function : container.table->owner;
  return call.state().invoking(owner->id);
}

// A named field of a data container: a scalar parameter, or a field of a row.
struct Field {
  const FieldDef* def = nullptr;
  LineStore* store = nullptr;
  std::size_t row = 0;
  FunctionData* function = nullptr;
  int scalar = -1;
};

// A field of a row: of the row handle's row, or of the table's current row.
RFC_RC resolve_row_field(Call& call, TableData& table, std::size_t row, const SAP_UC* name, Field& out) {
  out.row = row != kNoRow ? row : table.current;
  if (out.row == kNoRow) return call.fail(RFC_ILLEGAL_STATE, "The table has no current row");
  const int index = table.store.type().find(u16(name), table.next_field);
  if (index < 0) return call.field_not_found(sdk_text(name));
  table.next_field = static_cast<std::size_t>(index) + 1;
  out.def = &table.store.type().fields[static_cast<std::size_t>(index)];
  out.store = &table.store;
  return RFC_OK;
}

RFC_RC resolve_field(Call& call, DATA_CONTAINER_HANDLE handle, const SAP_UC* name, Field& out) {
  Container container;
  if (!call.state().container(handle, container)) return call.invalid_handle(kDataContainer);
  if (in_invoke(call, container)) return call.in_use(kContainerInUse);
  if (name == nullptr) return call.null_argument("name");
  if (container.function == nullptr) return resolve_row_field(call, *container.table, container.row, name, out);
  const u16view wanted = sdk_text(name);
  const FunctionDesc& desc = *container.function->desc;
  const int index = desc.find(wanted);
  if (index < 0) return call.field_not_found(wanted);
  const ParamDef& param = desc.params[static_cast<std::size_t>(index)];
  if (param.scalar < 0) {
    return call.fail(RFC_CONVERSION_FAILURE, "Parameter '" + utf8(wanted) + "' of type " +
                                                 rfc_type_name(param.field.type) + " has no character value");
  }
  out.def = &desc.scalar_line.fields[static_cast<std::size_t>(param.scalar)];
  out.store = &container.function->scalars;
  out.function = container.function;
  out.scalar = param.scalar;
  return RFC_OK;
}

// The handle must be a table handle itself, not a row or function handle.
RFC_RC table_of(Call& call, RFC_TABLE_HANDLE handle, TableData*& out) {
  Container container;
  if (!call.state().container(handle, container) || container.table == nullptr || container.row != kNoRow) {
    return call.invalid_handle(kDataContainer);
  }
  if (in_invoke(call, container)) return call.in_use(kContainerInUse);
  out = container.table;
  return RFC_OK;
}

RFC_RC open_connection(Call& call, const RFC_CONNECTION_PARAMETER* params, unsigned count, void*& handle) {
  if (params == nullptr && count > 0) return call.null_argument("connectionParams");
  LogonParameters given;
  for (unsigned i = 0; i < count; ++i) {
    if (params[i].name == nullptr || params[i].value == nullptr) return call.null_argument("connectionParams");
    given[upper_ascii(utf8(sdk_text(params[i].name)))] = utf8(sdk_text(params[i].value));
  }
  LogonOutcome outcome = log_on(call.state().system().logon, std::move(given));
  if (outcome.rc != RFC_OK) return call.fail(outcome.rc, outcome.group, outcome.key, outcome.message);
  handle = call.state().open_connection(std::move(outcome.session));
  return call.ok();
}

std::string own_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

void fill_attributes(const Connection& connection, RFC_ATTRIBUTES& out) {
  out = RFC_ATTRIBUTES{};
  const Session& session = connection.session;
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
  put(out.rfcRole, "C");
  put(out.type, "E");
  put(out.partnerType, "3");
  put(out.rel, "750");
  put(out.partnerRel, "750");
  put(out.kernelRel, "753");
  const std::string conversation = std::to_string(10000000 + connection.id % 90000000);
  put(out.cpicConvId, conversation);
  put(out.progName, "SAPMSSY1");
  put(out.partnerBytesPerChar, "2");
  put(out.partnerSystemCodepage, "4103");
  put(out.partnerIP, "127.0.0.1");
}

void fill_parameter_desc(const ParamDef& param, RFC_PARAMETER_DESC& out) {
  copy_fixed(out.name, param.field.name);
  out.type = param.field.type;
  out.direction = param.direction;
  out.nucLength = param.field.nucLength;
  out.ucLength = param.field.ucLength;
  out.decimals = param.field.decimals;
  out.typeDescHandle =
      param.field.typeDesc != nullptr
          ? reinterpret_cast<RFC_TYPE_DESC_HANDLE>(static_cast<std::uintptr_t>(param.field.typeDesc->handle))
          : nullptr;
  copy_fixed(out.defaultValue, param.default_value);
  copy_fixed(out.parameterText, param.text);
  out.optional = param.optional ? 1 : 0;
  out.extendedDescription = nullptr;
}

void fill_field_desc(const FieldDef& field, RFC_FIELD_DESC& out) {
  copy_fixed(out.name, field.name);
  out.type = field.type;
  out.nucLength = field.nucLength;
  out.nucOffset = field.nucOffset;
  out.ucLength = field.ucLength;
  out.ucOffset = field.ucOffset;
  out.decimals = field.decimals;
  out.typeDescHandle = nullptr;
  out.extendedDescription = nullptr;
}

// The failures of RfcInvoke after which the library closes the connection.
bool closes_connection(RFC_RC rc) {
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

// An injected failure does nothing else, but one that ends the session closes
// the connection, as the real failure would.
RFC_RC injected_invoke(Call& call, RFC_CONNECTION_HANDLE handle) {
  Connection* connection = call.state().connection(handle);
  if (connection != nullptr && !connection->busy && closes_connection(call.injected_rc())) {
    call.state().close_connection(connection);
  }
  return call.injected_rc();
}

RFC_RC cancelled_invoke(Call& call, Connection& connection) {
  call.state().close_connection(&connection);
  return call.fail(RFC_CANCELED, "The call was canceled by RfcCancel; the connection is closed");
}

// Runs the function's behaviour once its server time is over.
RFC_RC complete_invoke(Call& call, Connection& connection, FunctionData& function) {
  InvokeContext context{function, *function.desc->system, connection.session.user, &connection.session};
  const Outcome outcome = run_behaviour(context);
  if (outcome.rc == RFC_OK) return call.ok();
  const RFC_RC rc = call.fail(outcome.rc, group_for(outcome.rc), outcome.key, outcome.message);
  if (RFC_ERROR_INFO* info = call.info(); info != nullptr && outcome.rc == RFC_ABAP_MESSAGE) {
    const auto put = [](auto& field, const std::string& text) {
      std::u16string wide;
      utf8_to_utf16(text, wide);
      copy_fixed(field, wide);
    };
    put(info->abapMsgClass, outcome.abap.message_class);
    put(info->abapMsgType, outcome.abap.type);
    put(info->abapMsgNumber, outcome.abap.number);
    put(info->abapMsgV1, outcome.abap.v1);
    put(info->abapMsgV2, outcome.abap.v2);
    put(info->abapMsgV3, outcome.abap.v3);
    put(info->abapMsgV4, outcome.abap.v4);
  }
  if (closes_connection(outcome.rc)) call.state().close_connection(&connection);
  return rc;
}

// An RfcInvoke whose server time runs without the state lock.
struct ServerWait {
  std::shared_ptr<ServerTime> time;
  std::chrono::milliseconds length{0};
};

// Under the lock: the checks, a pending cancel, and either the whole call or
// the start of its server time (wait.time set).
RFC_RC begin_invoke(Call& call, RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, ServerWait& wait) {
  Connection* connection = nullptr;
  if (const RFC_RC rc = use_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
  FunctionData* function = call.state().function(funcHandle);
  if (function == nullptr) return call.invalid_handle(kDataContainer);
  if (call.state().invoking(function->id)) return call.in_use(kContainerInUse);
  if (connection->cancel_pending) return cancelled_invoke(call, *connection);
  if (function->desc->latency_ms == 0) return complete_invoke(call, *connection, *function);
  auto time = std::make_shared<ServerTime>();
  connection->server_time = time;
  connection->busy = true;
  call.state().set_invoking(function->id, true);
  wait.length = std::chrono::milliseconds(function->desc->latency_ms);
  wait.time = std::move(time);
  return RFC_OK;
}

// Under the lock again, after the server time. Neither handle can have gone:
// other threads' calls on them were refused meanwhile.
RFC_RC end_invoke(Call& call, RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, bool cancelled) {
  Connection& connection = *call.state().connection(rfcHandle);
  FunctionData& function = *call.state().function(funcHandle);
  connection.busy = false;
  call.state().set_invoking(function.id, false);
  // A cancel that came after the wait but before the call returned still counts.
  if (cancelled || connection.server_time->cancelled()) return cancelled_invoke(call, connection);
  return complete_invoke(call, connection, function);
}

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
        out = as_handle<RFC_CONNECTION_HANDLE>(handle);
        return rc;
      });
}

RFC_RC RfcCloseConnection(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcCloseConnection, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = use_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
    call.state().close_connection(connection);
    return call.ok();
  });
}

RFC_RC RfcPing(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcPing, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = use_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
    return call.ok();
  });
}

const SAP_UC* RfcGetVersion(unsigned* majorVersion, unsigned* minorVersion, unsigned* patchLevel) {
  static const char16_t kVersion[] =
      u"rfcsim 1.0: stand-in for the SAP NetWeaver RFC library 7.50, serving a simulated system";
  const SAP_UC* text = nullptr;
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
        if (const RFC_RC rc = use_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
        if (funcName == nullptr) return call.null_argument("funcName");
        const u16view name = sdk_text(funcName);
        const FunctionDesc* desc = call.state().system().function(name);
        if (desc == nullptr) {
          const std::string name8 = utf8(name);
          const RFC_RC rc = call.fail(RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, "FU_NOT_FOUND",
                                      "ID:FL Type:E Number:046 " + name8);
          if (RFC_ERROR_INFO* info = call.info()) {
            copy_fixed(info->abapMsgClass, u"FL");
            copy_fixed(info->abapMsgType, u"E");
            copy_fixed(info->abapMsgNumber, u"046");
            copy_fixed(info->abapMsgV1, name);
          }
          return rc;
        }
        out = reinterpret_cast<RFC_FUNCTION_DESC_HANDLE>(static_cast<std::uintptr_t>(desc->handle));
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
    out = as_handle<RFC_FUNCTION_HANDLE>(call.state().create_function(*desc));
    return call.ok();
  });
}

RFC_RC RfcDestroyFunction(RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcDestroyFunction, errorInfo, [&](Call& call) {
    FunctionData* function = call.state().function(funcHandle);
    if (function == nullptr) return call.invalid_handle(kDataContainer);
    if (call.state().invoking(function->id)) return call.in_use(kContainerInUse);
    call.state().destroy_function(function);
    return call.ok();
  });
}

RFC_RC RfcInvoke(RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo) {
  ServerWait wait;
  {
    Call call(Api::RfcInvoke, errorInfo);
    if (call.injected()) return injected_invoke(call, rfcHandle);
    const RFC_RC rc = guarded(call, [&](Call& call) { return begin_invoke(call, rfcHandle, funcHandle, wait); });
    if (wait.time == nullptr) return rc;
  }
  // The server's time passes without the state lock: other connections go on.
  const bool cancelled = wait.time->wait(wait.length);
  Call call(Call::Resumed{}, errorInfo);
  return guarded(call, [&](Call& call) { return end_invoke(call, rfcHandle, funcHandle, cancelled); });
}

RFC_RC RfcSetChars(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const RFC_CHAR* charValue,
                   unsigned valueLength, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetChars, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    if (charValue == nullptr && valueLength > 0) return call.null_argument("charValue");
    static const char16_t kEmpty[] = u"";
    const char16_t* value = charValue != nullptr ? u16(charValue) : kEmpty;
    if (write_text(*field.def, field.store->write(field.row), value, valueLength) != RFC_OK) {
      return call.fail(RFC_CONVERSION_FAILURE, "Cannot convert the value of field '" + utf8(field.def->name) +
                                                   "' to type " + rfc_type_name(field.def->type));
    }
    if (field.function != nullptr) {
      const auto scalar = static_cast<std::size_t>(field.scalar);
      field.function->raw_texts[scalar].assign(value, valueLength);
      field.function->was_set[scalar] = 1;
    }
    return call.ok();
  });
}

RFC_RC RfcGetChars(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_CHAR* charBuffer, unsigned bufferLength,
                   RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetChars, errorInfo, [&](Call& call) {
    Field field;
    if (const RFC_RC rc = resolve_field(call, dataHandle, name, field); rc != RFC_OK) return rc;
    if (charBuffer == nullptr && bufferLength > 0) return call.null_argument("charBuffer");
    std::size_t needed = 0;
    if (read_text(*field.def, field.store->read(field.row), u16(charBuffer), bufferLength, &needed) != RFC_OK) {
      return call.fail(RFC_BUFFER_TOO_SMALL, "Buffer for field '" + utf8(field.def->name) +
                                                 "' too small: " + std::to_string(needed) + " characters needed, " +
                                                 std::to_string(bufferLength) + " given");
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
    *stringLength = static_cast<unsigned>(value_length(*field.def, field.store->read(field.row)));
    return call.ok();
  });
}

RFC_RC RfcGetTable(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_TABLE_HANDLE* tableHandle,
                   RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetTable, errorInfo, [&](Call& call) {
    if (tableHandle != nullptr) *tableHandle = nullptr;
    Container container;
    if (!call.state().container(dataHandle, container)) return call.invalid_handle(kDataContainer);
    if (in_invoke(call, container)) return call.in_use(kContainerInUse);
    if (name == nullptr) return call.null_argument("name");
    if (tableHandle == nullptr) return call.null_argument("tableHandle");
    const u16view wanted = sdk_text(name);
    if (container.function == nullptr) {
      if (container.table->store.type().find(wanted) < 0) return call.field_not_found(wanted);
      return call.fail(RFC_CONVERSION_FAILURE, "Field '" + utf8(wanted) + "' is not a table");
    }
    const FunctionDesc& desc = *container.function->desc;
    const int index = desc.find(wanted);
    if (index < 0) return call.field_not_found(wanted);
    const ParamDef& param = desc.params[static_cast<std::size_t>(index)];
    if (param.table < 0) {
      return call.fail(RFC_CONVERSION_FAILURE, "Parameter '" + utf8(wanted) + "' of type " +
                                                   rfc_type_name(param.field.type) + " is not a table");
    }
    TableData& table = call.state().table(*container.function, static_cast<std::size_t>(param.table));
    *tableHandle = as_handle<RFC_TABLE_HANDLE>(State::handle_of(Kind::Table, table.id));
    return call.ok();
  });
}

RFC_STRUCTURE_HANDLE RfcAppendNewRow(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_STRUCTURE_HANDLE>(Api::RfcAppendNewRow, errorInfo, [&](Call& call, RFC_STRUCTURE_HANDLE& out) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    table->store.append();
    table->current = table->store.rows() - 1;
    out = as_handle<RFC_STRUCTURE_HANDLE>(call.state().row_handle(*table, table->current));
    return call.ok();
  });
}

RFC_STRUCTURE_HANDLE RfcGetCurrentRow(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_STRUCTURE_HANDLE>(Api::RfcGetCurrentRow, errorInfo, [&](Call& call, RFC_STRUCTURE_HANDLE& out) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
    if (table->current == kNoRow) return call.fail(RFC_TABLE_MOVE_EOF, "The table is empty: there is no current row");
    out = as_handle<RFC_STRUCTURE_HANDLE>(call.state().row_handle(*table, table->current));
    return call.ok();
  });
}

RFC_RC RfcMoveTo(RFC_TABLE_HANDLE tableHandle, unsigned index, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcMoveTo, errorInfo, [&](Call& call) {
    TableData* table = nullptr;
    if (const RFC_RC rc = table_of(call, tableHandle, table); rc != RFC_OK) return rc;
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
    out = reinterpret_cast<RFC_TYPE_DESC_HANDLE>(static_cast<std::uintptr_t>(table->store.type().handle));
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
RFC_RC RfcCancel(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcCancel, errorInfo, [&](Call& call) {
    Connection* connection = call.state().connection(rfcHandle);
    if (connection == nullptr) {
      // The call to cancel may have closed the connection just before: a race, not misuse.
      if (call.state().was_connection(rfcHandle)) {
        return call.fail(RFC_INVALID_HANDLE,
                         std::string("An invalid handle '") + kConnectionHandle + "' was passed to the API call");
      }
      return call.invalid_handle(kConnectionHandle);
    }
    if (connection->busy) {
      connection->server_time->cancel();
    } else {
      connection->cancel_pending = true;
    }
    return call.ok();
  });
}

// Asking is never misuse: any handle that is not an open connection answers 0.
RFC_RC RfcIsConnectionHandleValid(RFC_CONNECTION_HANDLE rfcHandle, int* isValid, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcIsConnectionHandleValid, errorInfo, [&](Call& call) {
    if (isValid == nullptr) return call.null_argument("isValid");
    const Connection* connection = call.state().connection(rfcHandle);
    if (connection != nullptr && connection->busy) return call.in_use(kConnectionInUse);
    *isValid = connection != nullptr ? 1 : 0;
    return call.ok();
  });
}

RFC_RC RfcGetConnectionAttributes(RFC_CONNECTION_HANDLE rfcHandle, RFC_ATTRIBUTES* attr, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetConnectionAttributes, errorInfo, [&](Call& call) {
    Connection* connection = nullptr;
    if (const RFC_RC rc = use_connection(call, rfcHandle, connection); rc != RFC_OK) return rc;
    if (attr == nullptr) return call.null_argument("attr");
    fill_attributes(*connection, *attr);
    return call.ok();
  });
}

}  // extern "C"

// ---- Data calls: structures, strings, bytes, descriptions by name ----
extern "C" {

RFC_RC RfcGetParameterDescByName(RFC_FUNCTION_DESC_HANDLE, const SAP_UC*, RFC_PARAMETER_DESC*,
                                 RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetParameterDescByName, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcGetString(DATA_CONTAINER_HANDLE, const SAP_UC*, SAP_UC*, unsigned, unsigned*, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetString, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcSetString(DATA_CONTAINER_HANDLE, const SAP_UC*, const SAP_UC*, unsigned, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetString, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcGetBytes(DATA_CONTAINER_HANDLE, const SAP_UC*, SAP_RAW*, unsigned, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetBytes, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcSetBytes(DATA_CONTAINER_HANDLE, const SAP_UC*, const SAP_RAW*, unsigned, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetBytes, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcGetXString(DATA_CONTAINER_HANDLE, const SAP_UC*, SAP_RAW*, unsigned, unsigned*, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetXString, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcSetXString(DATA_CONTAINER_HANDLE, const SAP_UC*, const SAP_RAW*, unsigned, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetXString, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcGetStructure(DATA_CONTAINER_HANDLE, const SAP_UC*, RFC_STRUCTURE_HANDLE* structHandle,
                       RFC_ERROR_INFO* errorInfo) {
  if (structHandle != nullptr) *structHandle = nullptr;
  return run(Api::RfcGetStructure, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_RC RfcGetFieldDescByName(RFC_TYPE_DESC_HANDLE, const SAP_UC*, RFC_FIELD_DESC*, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetFieldDescByName, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

RFC_TYPE_DESC_HANDLE RfcDescribeType(DATA_CONTAINER_HANDLE, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_TYPE_DESC_HANDLE>(Api::RfcDescribeType, errorInfo, [&](Call& call, RFC_TYPE_DESC_HANDLE&) {
    return call.fail(RFC_NOT_SUPPORTED, "not yet simulated");
  });
}

RFC_RC RfcGetTypeName(RFC_TYPE_DESC_HANDLE, RFC_ABAP_NAME, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetTypeName, errorInfo,
             [&](Call& call) { return call.fail(RFC_NOT_SUPPORTED, "not yet simulated"); });
}

}  // extern "C"
