// The control interface for tests (rfcsim.h).
#include "rfcsim.h"

#include <new>

#include "idoc.h"
#include "loader.h"
#include "read_table.h"
#include "server.h"
#include "state.h"

using namespace rfcsim;

extern "C" {

int rfcsim_load_system(const char* json) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  if (json == nullptr) {
    state.last_error = "rfcsim_load_system: no JSON text given";
    return 1;
  }
  try {
    std::string error;
    std::unique_ptr<System> system = parse_system(json, error);
    if (system == nullptr) {
      state.last_error = error;
      return 1;
    }
    state.install(std::shared_ptr<const System>(std::move(system)));
    clear_idocs();
    state.last_error.clear();
    return 0;
  } catch (const std::bad_alloc&) {
    state.last_error = "rfcsim_load_system: out of memory";
    return 1;
  }
}

// The pointer refers to the state's own string and is used after the lock is released. A later
// control function that sets or clears the message can invalidate it, so copy the text to keep it.
const char* rfcsim_last_error(void) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  return state.last_error.c_str();
}

void rfcsim_reset(void) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  state.restore_startup_system();
  clear_idocs();
  Programs::instance().forget_installations();
  Gateway::instance().reset();
  state.last_error.clear();
}

// Returns 1 for an unknown function, 2 for a code outside the failures of RFC_RC and 3 for an nth
// that add_fault refuses. The fault itself is applied later, by the constructor of Call.
int rfcsim_fail(const char* function, unsigned nth, int rc) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  Api api;
  if (function == nullptr || !find_api(function, api)) {
    state.last_error = std::string("rfcsim_fail: unknown SDK function '") + (function ? function : "(null)") + "'";
    return 1;
  }
  if (rc <= RFC_OK || rc > RFC_AUTHORIZATION_FAILURE) {
    state.last_error = "rfcsim_fail: return code " + std::to_string(rc) + " is not a failure code of RFC_RC";
    return 2;
  }
  if (!state.add_fault(api, nth, static_cast<RFC_RC>(rc))) {
    state.last_error = "rfcsim_fail: nth counts from 1 (the next call)";
    return 3;
  }
  return 0;
}

int rfcsim_fail_after(const char* function, unsigned nth, int rc) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  Api api;
  const bool known = function != nullptr && find_api(function, api);
  if (!known || (api != Api::RfcSubmitTransaction && api != Api::RfcSubmitUnit && api != Api::RfcConfirmTransaction &&
                 api != Api::RfcConfirmTransactionID && api != Api::RfcConfirmUnit)) {
    state.last_error = std::string("rfcsim_fail_after: '") + (function ? function : "(null)") +
                       "' is not a submit or confirm of a LUW";
    return 1;
  }
  if (rc <= RFC_OK || rc > RFC_AUTHORIZATION_FAILURE) {
    state.last_error = "rfcsim_fail_after: return code " + std::to_string(rc) + " is not a failure code of RFC_RC";
    return 2;
  }
  if (!state.add_fault(api, nth, static_cast<RFC_RC>(rc), true)) {
    state.last_error = "rfcsim_fail_after: nth counts from 1 (the next call)";
    return 3;
  }
  return 0;
}

const char* rfcsim_luws(void) {
  thread_local std::string text;
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  try {
    text = state.luw_table.json();
  } catch (const std::exception& error) {
    text = std::string("{\"error\": \"") + error.what() + "\"}";
  }
  return text.c_str();
}

int rfcsim_keep_luws(const char* path) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  std::string error;
  if (!state.luw_table.keep_in(path != nullptr ? path : "", error)) {
    state.last_error = error;
    return 1;
  }
  return 0;
}

// An unknown or null name gives 0, the same as a function that was not called.
unsigned long rfcsim_calls(const char* function) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  Api api;
  return function != nullptr && find_api(function, api) ? state.calls(api) : 0;
}

long rfcsim_live(const char* kind) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  return kind != nullptr ? state.live(kind) : -1;
}

unsigned long rfcsim_rows_read(void) {
  return rows_read();
}

unsigned long rfcsim_misuse(void) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  return state.misuse();
}

int rfcsim_keep_idocs(const char* path) {
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  std::string error;
  if (!keep_idocs(path != nullptr ? path : "", error)) {
    state.last_error = error;
    return 1;
  }
  return 0;
}

const char* rfcsim_idocs(void) {
  thread_local std::string answer;
  State& state = State::instance();
  std::lock_guard<StateLock> lock(state.mutex);
  try {
    answer = idocs_json();
  } catch (const std::exception& error) {
    state.last_error = error.what();
    answer = "[]";
  }
  return answer.c_str();
}

}  // extern "C"
