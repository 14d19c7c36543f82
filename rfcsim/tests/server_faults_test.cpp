// Fault injection into the calls of servers and built descriptions: the call
// fails as injected and does nothing else; a dropped connection closes the
// registration. And RfcResetServerContext: one user's session does not reach the next.
#include <functional>
#include <string>

#include "server_test_support.h"

namespace rfcsim_test {
namespace {

// Valid handles for one injected call.
struct Scene {
  // Members are initialized in declaration order and destroyed in reverse, so client must stay
  // above add, whose initializer already uses the open connection.
  Registered server;
  Connection client;
  RFC_FUNCTION_DESC_HANDLE add = describe(client.get(), "Z_PY_ADD");
  // Built by hand and still empty, like type below. shape therefore reads "0/0" in a fresh Scene,
  // and a single added parameter would turn it into "1/0".
  RFC_FUNCTION_DESC_HANDLE built = RfcCreateFunctionDesc(sap_text(u"Z_FAULTS"), nullptr);
  RFC_TYPE_DESC_HANDLE type = RfcCreateTypeDesc(sap_text(u"ZFAULTS"), nullptr);
};

// One row of the table. The test makes the call twice on the same Scene, first with the fault and
// then without it, so call must be repeatable, and observe must not itself disturb what it reads.
struct FaultCase {
  const char* function;
  RFC_RC rc;
  // Makes the call; returns its code (handle-returning calls: RFC_OK when not null).
  std::function<RFC_RC(Scene&, RFC_ERROR_INFO*)> call;
  // Something the call would change if it did its work.
  std::function<std::string(Scene&)> observe;
  // RFC_OK except for RfcListenAndDispatch: with a timeout of 0 and no call waiting, a working
  // listen answers RFC_RETRY. For the two destroying calls, RFC_OK here also shows that the failed
  // call left the handle alive.
  RFC_RC again;  // the same call without a fault
};

// GoogleTest prints a parameter through this operator; without it a failing case would show up as
// raw bytes instead of a function name.
std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
  return out << c.function;
}

// Brings calls that return a handle to the same form as calls that return a code. The code is read
// from info when the handle is null, so info must not be null then.
RFC_RC code_of(const void* handle, RFC_ERROR_INFO* info) {
  return handle != nullptr ? RFC_OK : info->code;
}

// Two counters in one text: registrations known at the gateway and registration handles still held
// by the library. With the one server of a Scene this reads "1/1"; a dropped registration would
// change the first number and a released handle the second.
std::string registrations(Scene&) {
  return std::to_string(rfcsim_registrations(kProgram)) + "/" + std::to_string(rfcsim_live("registration"));
}

// What ABAP gets for Z_PY_TYPES and Z_PY_ADD, each from a registration of its own:
// a function not found closes the registration.
std::string answers(Scene&) {
  std::string seen;
  for (const char* function : {"Z_PY_TYPES", "Z_PY_ADD"}) {
    // The program ID differs from the one Scene registers, so the calls below cannot land on the
    // Scene's own registration. Listen is declared after the registration and so ends before it in
    // each pass of the loop.
    const Registered server("RFCSIM_FAULTS");
    Listen listen(server.get());
    EXPECT_TRUE(wait_listening(1, "RFCSIM_FAULTS"));
    seen += call_server(function, Json::object(), 10000, "RFCSIM_FAULTS").dump();
  }
  return seen;
}

// Both counts start at 0 and keep that value if a getter fails, so the text is defined even for a
// handle that no longer works.
std::string shape(Scene& s) {
  unsigned params = 0;
  unsigned fields = 0;
  RfcGetParameterCount(s.built, &params, nullptr);
  RfcGetFieldCount(s.type, &fields, nullptr);
  return std::to_string(params) + "/" + std::to_string(fields);
}

// A constant observation, for cases where the return codes alone decide.
std::string nothing(Scene&) {
  return {};
}

// Stands in as the description callback that the generic installation takes; it finds no
// description for whatever name it is asked about.
RFC_RC SAP_API describe_nothing(const SAP_UC*, RFC_ATTRIBUTES, RFC_FUNCTION_DESC_HANDLE*) {
  return RFC_NOT_FOUND;
}

// If this handler were installed in spite of the fault, it would refuse the calls that answers
// makes afterwards.
RFC_RC SAP_API refuse_all(RFC_CONNECTION_HANDLE, RFC_SECURITY_ATTRIBUTES*, RFC_ERROR_INFO*) {
  return RFC_AUTHORIZATION_FAILURE;
}

// The lambda runs at once, so the description can be filled step by step and still be const. The
// remaining fields stay zero from the braces.
const RFC_PARAMETER_DESC kParameter = [] {
  RFC_PARAMETER_DESC desc{};
  put(desc.name, "P");
  desc.type = RFCTYPE_INT;
  desc.direction = RFC_IMPORT;
  desc.nucLength = 4;
  desc.ucLength = 4;
  return desc;
}();

// Both offsets stay 0 and the field is 4 bytes long in either form, which is why the
// RfcSetTypeLength case can set the lengths 4 and 4.
const RFC_FIELD_DESC kField = [] {
  RFC_FIELD_DESC desc{};
  put(desc.name, "F");
  desc.type = RFCTYPE_INT;
  desc.nucLength = 4;
  desc.ucLength = 4;
  return desc;
}();

const FaultCase kCases[] = {
    {"RfcRegisterServer", RFC_COMMUNICATION_FAILURE,
     [](Scene&, RFC_ERROR_INFO* e) {
       // A registration that succeeds is closed at once, so the repeated call leaves nothing
       // behind. code_of then just compares the old handle with null and does not use it.
       const RFC_CONNECTION_HANDLE handle = register_with(gateway_params(), e);
       if (handle != nullptr) RfcCloseConnection(handle, nullptr);
       return code_of(handle, e);
     },
     registrations, RFC_OK},
    {"RfcListenAndDispatch", RFC_ILLEGAL_STATE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcListenAndDispatch(s.server.get(), 0, e); }, registrations, RFC_RETRY},
    {"RfcInstallServerFunction", RFC_MEMORY_INSUFFICIENT,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcInstallServerFunction(nullptr, s.add, serve_with_behaviour, e); },
     answers, RFC_OK},
    {"RfcInstallGenericServerFunction", RFC_MEMORY_INSUFFICIENT,
     [](Scene&, RFC_ERROR_INFO* e) {
       return RfcInstallGenericServerFunction(serve_with_behaviour, describe_nothing, e);
     },
     answers, RFC_OK},
    {"RfcInstallAuthorizationCheckHandler", RFC_MEMORY_INSUFFICIENT,
     [](Scene&, RFC_ERROR_INFO* e) { return RfcInstallAuthorizationCheckHandler(refuse_all, e); }, answers, RFC_OK},
    {"RfcCreateFunctionDesc", RFC_MEMORY_INSUFFICIENT,
     [](Scene&, RFC_ERROR_INFO* e) { return code_of(RfcCreateFunctionDesc(sap_text(u"Z_MORE"), e), e); }, nothing,
     RFC_OK},
    {"RfcAddParameter", RFC_MEMORY_INSUFFICIENT,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcAddParameter(s.built, &kParameter, e); }, shape, RFC_OK},
    {"RfcAddException", RFC_MEMORY_INSUFFICIENT,
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_EXCEPTION_DESC exception{};
       put(exception.key, "ONCE");
       return RfcAddException(s.built, &exception, e);
     },
     nothing, RFC_OK},
    {"RfcDestroyFunctionDesc", RFC_ILLEGAL_STATE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcDestroyFunctionDesc(s.built, e); }, shape, RFC_OK},
    {"RfcCreateTypeDesc", RFC_MEMORY_INSUFFICIENT,
     [](Scene&, RFC_ERROR_INFO* e) { return code_of(RfcCreateTypeDesc(sap_text(u"ZMORE"), e), e); }, nothing, RFC_OK},
    {"RfcAddTypeField", RFC_MEMORY_INSUFFICIENT,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcAddTypeField(s.type, &kField, e); }, shape, RFC_OK},
    {"RfcSetTypeLength", RFC_MEMORY_INSUFFICIENT,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The type needs a field for the lengths to cover. The result is ignored and no error
       // record is passed, so a refusal of F when the case runs a second time on the same type
       // cannot hide the code of RfcSetTypeLength.
       RfcAddTypeField(s.type, &kField, nullptr);
       return RfcSetTypeLength(s.type, 4, 4, e);
     },
     nothing, RFC_OK},
    {"RfcDestroyTypeDesc", RFC_ILLEGAL_STATE, [](Scene& s, RFC_ERROR_INFO* e) { return RfcDestroyTypeDesc(s.type, e); },
     shape, RFC_OK},
    {"RfcDescribeFunction", RFC_UNKNOWN_ERROR,
     [](Scene& s, RFC_ERROR_INFO* e) {
       Function function(s.client.get(), "Z_PY_ADD");
       return code_of(RfcDescribeFunction(function.get(), e), e);
     },
     nothing, RFC_OK},
    {"RfcGetFunctionName", RFC_UNKNOWN_ERROR,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The name starts out zeroed. If the call fills it, RFC_OK is returned whatever rc says, so
       // a call that reports the injected error and yet writes its output does not pass as failed.
       RFC_ABAP_NAME name{};
       const RFC_RC rc = RfcGetFunctionName(s.add, name, e);
       return name[0] == 0 ? rc : RFC_OK;
     },
     nothing, RFC_OK},
    {"RfcResetServerContext", RFC_COMMUNICATION_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcResetServerContext(s.client.get(), e); },
     [](Scene& s) {
       // Reads back the value that the test stored before the fault. An injected reset must leave
       // "kept" in place; a reset that did its work would empty it.
       Function get(s.client.get(), "RFCSIM_SESSION_GET");
       RfcInvoke(s.client.get(), get.get(), nullptr);
       return get_string(get.get(), "VALUE");
     },
     RFC_OK},
};

class ServerFaults : public SimulatorTest {};

class ServerFaultTest : public SimulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServerFaultTest, InjectedCallFailsAndDoesNothingElse) {
  const FaultCase& c = GetParam();
  // serve_with_behaviour, which the installing cases pass to the library, runs whatever is set
  // here. It has to be set before a call can reach an installed function.
  behaviour() = [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_OK; };
  Scene scene;
  // Gives the session something to lose. Without a stored value, a reset that worked and a reset
  // that failed would look the same to observe.
  Function set(scene.client.get(), "RFCSIM_SESSION_SET");
  set_chars(set.get(), "VALUE", "kept");
  ASSERT_EQ(RfcInvoke(scene.client.get(), set.get(), nullptr), RFC_OK);
  RFC_ERROR_INFO info{};
  expect_injected(
      c.function, c.rc, [&](RFC_ERROR_INFO* e) { return c.call(scene, e); }, [&] { return c.observe(scene); }, info);

  EXPECT_EQ(c.call(scene, &info), c.again) << "only one call fails: " << message_of(info);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryServerFunction, ServerFaultTest, ::testing::ValuesIn(kCases));

// A connection dropped while listening: the registration is closed, and
// registering again serves the next call.
TEST_F(ServerFaults, DroppedListenClosesTheRegistration) {
  ASSERT_EQ(install("Z_PY_ADD", [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                                   RFC_ERROR_INFO*) { return set_chars(function, "RESULT", "42"); }),
            RFC_OK);
  // Both codes have to end the same way: the error group is COMMUNICATION_FAILURE and the
  // registration is closed.
  for (const RFC_RC rc : {RFC_COMMUNICATION_FAILURE, RFC_CLOSED}) {
    Registered server;
    // Armed anew in each pass, because the fault hits a single call. The listen then returns rc at
    // once instead of waiting out its 10 seconds.
    ASSERT_EQ(rfcsim_fail("RfcListenAndDispatch", 1, rc), 0);
    RFC_ERROR_INFO info{};
    EXPECT_EQ(RfcListenAndDispatch(server.get(), 10, &info), rc);
    EXPECT_EQ(info.group, COMMUNICATION_FAILURE);
    EXPECT_FALSE(is_open(server.get()));
    // The gateway has forgotten the registration although the library still holds the handle, so
    // the two counters differ here: 0 at the gateway, 1 live.
    EXPECT_EQ(rfcsim_registrations(kProgram), 0u);
    EXPECT_EQ(rfcsim_live("registration"), 1) << "held by the library until closed";
    // The close reports RFC_INVALID_HANDLE and still lets go of the handle: the live count falls
    // from 1 to 0. It does not count as misuse, which the check at the end of the test relies on.
    EXPECT_EQ(server.close(), RFC_INVALID_HANDLE);
    EXPECT_EQ(rfcsim_live("registration"), 0);
  }
  // Nothing is installed again: the function installed before the loop outlives the registrations
  // that were dropped.
  Registered again;
  EXPECT_EQ(serve_one(again.get(), "Z_PY_ADD").answer, Json({{"exports", {{"RESULT", "42"}}}}));
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(ServerFaults, ServerContextFailsInsideTheCall) {
  // Starts as RFC_OK, so the test fails if the server function never runs. The function stores the
  // injected code here and itself returns RFC_OK, which keeps the failure of the context call
  // apart from the outcome of the served call.
  RFC_RC seen = RFC_OK;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&seen](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) {
                      RFC_SERVER_CONTEXT context{};
                      seen = RfcGetServerContext(connection, &context, nullptr);
                      return RFC_OK;
                    }),
            RFC_OK);
  ASSERT_EQ(rfcsim_fail("RfcGetServerContext", 1, RFC_MEMORY_INSUFFICIENT), 0);
  Registered server;
  EXPECT_EQ(serve_one(server.get(), "Z_PY_ADD").rc, RFC_OK);
  EXPECT_EQ(seen, RFC_MEMORY_INSUFFICIENT);
}

// ---- the user's session on the server ----

struct Session {
  std::string value;
  // A counter in text form, which includes the call that reads it: one store followed by one read
  // gives "2".
  std::string calls;
};

Session session_of(RFC_CONNECTION_HANDLE connection) {
  Function get(connection, "RFCSIM_SESSION_GET");
  EXPECT_EQ(RfcInvoke(connection, get.get(), nullptr), RFC_OK);
  return {get_string(get.get(), "VALUE"), rtrim(get_chars(get.get(), "CALLS", 11))};
}

void store(RFC_CONNECTION_HANDLE connection, const std::string& value) {
  Function set(connection, "RFCSIM_SESSION_SET");
  set_chars(set.get(), "VALUE", value);
  EXPECT_EQ(RfcInvoke(connection, set.get(), nullptr), RFC_OK);
}

// Alice stores and reads, which makes 2 calls in her session; Bob's first read is call 1 of his
// own. After the reset Alice's read counts 1 again with an empty value, although her connection is
// the same one.
TEST_F(ServerFaults, ResetServerContextEndsTheSessionNotTheConnection) {
  Connection alice;
  Connection bob;
  store(alice.get(), "alice's cart");
  const Session kept = session_of(alice.get());
  EXPECT_EQ(kept.value, "alice's cart");
  EXPECT_EQ(kept.calls, "2");
  const Session other = session_of(bob.get());
  EXPECT_EQ(other.value, "") << "sessions are per connection";
  EXPECT_EQ(other.calls, "1");

  ASSERT_EQ(RfcResetServerContext(alice.get(), nullptr), RFC_OK);
  const Session after = session_of(alice.get());
  EXPECT_EQ(after.value, "") << "the next user of the connection sees nothing of the last";
  EXPECT_EQ(after.calls, "1");
  EXPECT_EQ(RfcPing(alice.get(), nullptr), RFC_OK) << "the connection stays";
  EXPECT_EQ(rfcsim_misuse(), 0u);

  // Kept for the end because a stale handle is counted as misuse; the check for 0 just above has
  // to come first.
  const RFC_CONNECTION_HANDLE closed = open_connection();
  RfcCloseConnection(closed, nullptr);
  EXPECT_EQ(RfcResetServerContext(closed, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), 1u);
}

}  // namespace
}  // namespace rfcsim_test
