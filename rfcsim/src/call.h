// One SDK call as every function of the library makes it: the state's lock,
// the call counted, a pending fault applied, and the error record filled.
#ifndef RFCSIM_CALL_H
#define RFCSIM_CALL_H

#include <mutex>
#include <new>
#include <string>

#include "errors.h"
#include "logon.h"
#include "sapnwrfc.h"
#include "state.h"
#include "text.h"

namespace rfcsim {

constexpr const char* kDataContainer = "DATA_CONTAINER_HANDLE";
constexpr const char* kConnectionHandle = "RFC_CONNECTION_HANDLE";
constexpr const char* kFunctionDescHandle = "RFC_FUNCTION_DESC_HANDLE";
constexpr const char* kTypeDescHandle = "RFC_TYPE_DESC_HANDLE";
constexpr const char* kConnectionInUse = "The connection";
constexpr const char* kContainerInUse = "The function handle (or a table or row of it)";

inline std::string utf8(u16view text) {
  return utf16_to_utf8(text);
}

// A zero-terminated text from the caller.
inline u16view sdk_text(const SAP_UC* text) {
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
inline RFC_RC guarded(Call& call, Body body) {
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
inline Handle as_handle(void* value) {
  return static_cast<Handle>(value);
}

inline RFC_TYPE_DESC_HANDLE type_handle(const TypeDesc* type) {
  return type != nullptr ? reinterpret_cast<RFC_TYPE_DESC_HANDLE>(static_cast<std::uintptr_t>(type->handle)) : nullptr;
}

inline RFC_FUNCTION_DESC_HANDLE desc_handle(const FunctionDesc& desc) {
  return reinterpret_cast<RFC_FUNCTION_DESC_HANDLE>(static_cast<std::uintptr_t>(desc.handle));
}

// Connection parameters by upper-case name; of a name given twice the last counts.
inline RFC_RC collect_parameters(Call& call, const RFC_CONNECTION_PARAMETER* params, unsigned count,
                                 LogonParameters& out) {
  if (params == nullptr && count > 0) return call.null_argument("connectionParams");
  for (unsigned i = 0; i < count; ++i) {
    if (params[i].name == nullptr || params[i].value == nullptr) return call.null_argument("connectionParams");
    out[upper_ascii(utf8(sdk_text(params[i].name)))] = utf8(sdk_text(params[i].value));
  }
  return RFC_OK;
}

// RfcGetConnectionAttributes of a client connection or a registration (api.cpp).
void fill_attributes(const Connection& connection, RFC_ATTRIBUTES& out);

}  // namespace rfcsim

#endif
