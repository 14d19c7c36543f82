// A cancel that reaches a connection just as its call ends: RfcInvoke is
// wrapped here (this binary only) so that the cancel lands in exactly that
// moment, after the server's answer and before the call counts as over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rfcsim.h>
#include <sapnwrfc.h>

#include <functional>
#include <thread>

#include "client/sap_function_caller.h"
#include "sdk/sap_error_handler.h"
#include "support/simulated_system.h"

namespace {

std::function<void()> after_invoke;

}  // namespace

extern "C" RFC_RC RfcInvoke(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* error) {
  using Invoke = RFC_RC (*)(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*);
  static const auto real = reinterpret_cast<Invoke>(dlsym(RTLD_NEXT, "RfcInvoke"));
  const RFC_RC rc = real(connection, function, error);
  if (after_invoke) {
    const std::function<void()> hook = std::move(after_invoke);
    after_invoke = nullptr;
    hook();
  }
  return rc;
}

namespace quillfen_test {
namespace {

using LateCancel = SimulatedSystem;

TEST_F(LateCancel, EndsTheConnectionNotTheNextCall) {
  sap_rfc::SapFunctionCaller caller(&connection);
  // A timeout watcher on another thread fires once the server has answered.
  after_invoke = [this] { std::thread([this] { connection.cancel("timed out after 1 s"); }).join(); };
  EXPECT_NO_THROW(caller.call("RFC_PING", {}, {})) << "the answer arrived: the call keeps it";
  EXPECT_EQ(rfcsim_calls("RfcCancel"), 1u);
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(rfcsim_live("connection"), 0) << "closed, not left with a cancel pending";
  try {
    caller.call("RFC_PING", {}, {});
    FAIL() << "the next call ran on an ended connection";
  } catch (const RfcError& error) {
    EXPECT_EQ(error.info().code, RFC_CLOSED);
    EXPECT_EQ(error.info().message,
              "connection closed: a cancel (timed out after 1 s) reached it as its call ended; call connect() to "
              "open a new one");
  }
  EXPECT_EQ(rfcsim_calls("RfcInvoke"), 1u);
  ASSERT_TRUE(connect_developer(connection));
  EXPECT_NO_THROW(caller.call("RFC_PING", {}, {}));
}

TEST_F(LateCancel, WithNoCallRunningDoesNothing) {
  sap_rfc::SapFunctionCaller caller(&connection);
  connection.cancel("too late");
  EXPECT_EQ(rfcsim_calls("RfcCancel"), 0u);
  EXPECT_NO_THROW(caller.call("RFC_PING", {}, {}));
  EXPECT_TRUE(connection.connected());
}

}  // namespace
}  // namespace quillfen_test
