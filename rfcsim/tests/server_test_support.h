// Helpers for the tests of the server side: registrations, server functions
// chosen per test, listening threads, and calls of the simulated ABAP side.
#ifndef RFCSIM_SERVER_TEST_SUPPORT_H
#define RFCSIM_SERVER_TEST_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "sdk_test_support.h"

namespace rfcsim_test {

using Json = nlohmann::json;

constexpr const char* kProgram = "RFCSIM_TEST";

inline Params gateway_params(const std::string& program = kProgram) {
  return {{"PROGRAM_ID", program}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}};
}

inline RFC_CONNECTION_HANDLE register_with(const Params& given, RFC_ERROR_INFO* info = nullptr) {
  const ParamList params(given);
  return RfcRegisterServer(params.data(), params.size(), info);
}

inline bool is_open(RFC_CONNECTION_HANDLE handle) {
  int valid = 0;
  return RfcIsConnectionHandleValid(handle, &valid, nullptr) == RFC_OK && valid != 0;
}

// A registration under kProgram, closed at the end: also when the library
// closed it, since the library holds a closed registration until then.
class Registered {
 public:
  explicit Registered(const std::string& program = kProgram) : handle_(register_with(gateway_params(program))) {}
  ~Registered() { close(); }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  RFC_CONNECTION_HANDLE get() const { return handle_; }
  // RfcCloseConnection once; what it returned (RFC_OK when closed already).
  RFC_RC close() {
    if (handle_ == nullptr) return RFC_OK;
    return RfcCloseConnection(std::exchange(handle_, nullptr), nullptr);
  }

 private:
  RFC_CONNECTION_HANDLE handle_;
};

// The server function of a test. RFC_SERVER_FUNCTION has no user data, so
// every installation goes through one function that runs the test's behaviour.
using Behaviour = std::function<RFC_RC(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*)>;

inline Behaviour& behaviour() {
  static Behaviour current;
  return current;
}

inline RFC_RC SAP_API serve_with_behaviour(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function,
                                           RFC_ERROR_INFO* info) {
  return behaviour()(connection, function, info);
}

// Installs the test's behaviour for a function of the system, with its description from the repository.
inline RFC_RC install(const std::string& function, Behaviour serve) {
  behaviour() = std::move(serve);
  Connection repository;
  return RfcInstallServerFunction(nullptr, describe(repository.get(), function), serve_with_behaviour, nullptr);
}

// Text into a fixed SDK array, cut so that its terminating zero fits.
template <std::size_t N>
void put(SAP_UC (&field)[N], const std::string& text) {
  const std::u16string units = u16(text);
  const std::size_t length = std::min(units.size(), N - 1);
  std::copy(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(length), rfcsim::u16(field));
  rfcsim::u16(field)[length] = 0;
}

inline RFC_RC raise_exception(RFC_ERROR_INFO* info, const std::string& key, const std::string& message) {
  info->code = RFC_ABAP_EXCEPTION;
  put(info->key, key);
  put(info->message, message);
  return RFC_ABAP_EXCEPTION;
}

// Parses what a control call answered; a refused request shows as {"error": ...}.
inline Json parsed(const char* answer) {
  return Json::parse(answer);
}

inline Json call_server(const std::string& function, const Json& imports = Json::object(), unsigned timeout_ms = 10000,
                        const std::string& program = kProgram) {
  return parsed(rfcsim_call_server(program.c_str(), function.c_str(), imports.dump().c_str(), timeout_ms));
}

inline Json call_in_session(long session, const std::string& function, const Json& imports = Json::object(),
                            unsigned timeout_ms = 10000) {
  return parsed(rfcsim_call_in_session(session, function.c_str(), imports.dump().c_str(), timeout_ms));
}

// Serves calls until stop, as a program must: whenever the library closed the
// registration (at the end of each ABAP session, after a failure) it registers
// again, then closes the dead handle. Counts the calls served with RFC_OK.
inline void serve_until(const std::atomic<bool>& stop, std::atomic<int>& served,
                        const std::string& program = kProgram) {
  RFC_CONNECTION_HANDLE handle = register_with(gateway_params(program));
  while (!stop) {
    if (RfcListenAndDispatch(handle, 1, nullptr) == RFC_OK) ++served;
    if (!is_open(handle)) {
      RFC_CONNECTION_HANDLE fresh = register_with(gateway_params(program));
      RfcCloseConnection(handle, nullptr);
      handle = fresh;
    }
  }
  RfcCloseConnection(handle, nullptr);
}

// Waits until count registrations of the program listen (at most ten seconds).
inline bool wait_listening(unsigned count, const std::string& program = kProgram) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rfcsim_listening(program.c_str()) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// RfcListenAndDispatch once on a thread of its own.
class Listen {
 public:
  explicit Listen(RFC_CONNECTION_HANDLE handle, int timeout = 10)
      : thread_([this, handle, timeout] { rc_ = RfcListenAndDispatch(handle, timeout, &info_); }) {}
  ~Listen() {
    if (thread_.joinable()) thread_.join();
  }
  Listen(const Listen&) = delete;
  Listen& operator=(const Listen&) = delete;
  // The code RfcListenAndDispatch returned, once it has.
  RFC_RC rc() {
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  const RFC_ERROR_INFO& info() {
    rc();
    return info_;
  }

 private:
  RFC_RC rc_ = RFC_UNKNOWN_ERROR;
  RFC_ERROR_INFO info_{};
  std::thread thread_;
};

// A call served by one RfcListenAndDispatch on the registration: what ABAP
// got, what the listen returned, and the ABAP session it was made in.
struct Served {
  Json answer;
  RFC_RC rc;
  RFC_ERROR_INFO info;
  long session;
};

// In `session`, or in a new ABAP session that stays open (until rfcsim_reset),
// so that the registration stays the session's.
inline Served serve_one(RFC_CONNECTION_HANDLE handle, const std::string& function, const Json& imports = Json::object(),
                        long session = 0) {
  Listen listen(handle);
  if (session == 0) {
    session = rfcsim_open_abap_session(kProgram);
    EXPECT_TRUE(wait_listening(1));
  }
  Json answer = call_in_session(session, function, imports);
  const RFC_RC rc = listen.rc();
  return {std::move(answer), rc, listen.info(), session};
}

}  // namespace rfcsim_test

#endif
