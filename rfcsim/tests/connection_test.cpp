// Connections the library closes after a failed RfcInvoke, and RfcIsConnectionHandleValid.
#include <functional>
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Makes RfcInvoke fail in two ways, by the behaviour this JSON gives a function or by an error
// injected with rfcsim_fail, and checks what is left of the connection. kFailures feeds
// InvokeFailureTest, which compares the error details first and then asks whether the handle is
// valid, because a later RfcPing on a closed handle raises the misuse counter. The remaining tests
// follow one closed handle until its memory is released, ask for the validity of unusual handles,
// and try the functions present without a loaded system. The live and misuse counters are shared
// simulator state, so the order of calls within a test matters.
constexpr const char* kSystem = R"json({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {
    "FINE": {"parameters": [{"name": "T", "type": "TABLE", "fields": [{"name": "N", "type": "INT"}]}],
             "returns": {"T": [{"N": "1"}]}},
    "EXCEPTION": {"raises": {"key": "NOT_FOUND", "message": "Nothing found"}},
    "MESSAGE": {"raises": {"message": {"class": "BC", "type": "E", "number": "1", "v1": "first",
                                       "v3": "Grüße"}}},
    "MESSAGE_WITH_TEXT": {"raises": {"message": {"class": "ZSIM", "type": "A", "number": "042",
                                                 "text": "Plane is full"}}},
    "DUMP": {"raises": {"runtime_error": "COMPUTE_INT_ZERODIVIDE", "message": "Division by 0 (type I)"}},
    "DUMP_NO_TEXT": {"raises": {"runtime_error": "TIME_OUT"}}
  }
})json";

class ConnectionTest : public SimulatorTest {
 protected:
  // The base class sets up first, then this system is loaded, before a test body opens its
  // connections. A fatal failure here makes googletest skip the test body.
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_EQ(rfcsim_load_system(kSystem), 0) << rfcsim_last_error();
  }

  // RfcIsConnectionHandleValid must return RFC_OK even for a dead handle, since the answer is in
  // the out parameter. Starting from -1 exposes a call that reports success without writing it: -1
  // matches neither 0 nor 1 in the callers.
  static int validity(RFC_CONNECTION_HANDLE handle) {
    int valid = -1;
    EXPECT_EQ(RfcIsConnectionHandleValid(handle, &valid, nullptr), RFC_OK);
    return valid;
  }
};

// One way for RfcInvoke to fail, with the error record and connection state expected afterwards.
// The key is compared in each case, while an empty message or abap skips that comparison.
struct FailureCase {
  const char* name;
  const char* function;  // fails by its JSON behaviour; FINE with an injected failure
  RFC_RC rc;             // with FINE: the injected code
  bool closes;
  std::string key;
  std::string message;
  // Joined with six slashes, so "//////" demands seven empty fields, whereas "" checks nothing.
  std::string abap;  // class/type/number/v1/v2/v3/v4 of the record
};

// googletest prints the parameter with this operator; without it a failing case would show up as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
  return out << c.name;
}

// MESSAGE shows how a text is composed when none is given: number "1" becomes "001", and the
// missing v2 leaves no gap in "first Grüße" but an empty slot in "BC/E/001/first//Grüße/". A
// runtime error without text repeats its key as the message. Of the codes listed, ABAP exception,
// memory shortage and serialization failure keep the connection open.
const FailureCase kFailures[] = {
    {"ABAP exception", "EXCEPTION", RFC_ABAP_EXCEPTION, false, "NOT_FOUND", "Nothing found", "//////"},
    {"ABAP message", "MESSAGE", RFC_ABAP_MESSAGE, true, "RFC_ABAP_MESSAGE", "ID:BC Type:E Number:001 first Grüße",
     "BC/E/001/first//Grüße/"},
    {"ABAP message with its text", "MESSAGE_WITH_TEXT", RFC_ABAP_MESSAGE, true, "RFC_ABAP_MESSAGE", "Plane is full",
     "ZSIM/A/042////"},
    {"runtime failure", "DUMP", RFC_ABAP_RUNTIME_FAILURE, true, "COMPUTE_INT_ZERODIVIDE", "Division by 0 (type I)",
     "//////"},
    {"runtime failure without text", "DUMP_NO_TEXT", RFC_ABAP_RUNTIME_FAILURE, true, "TIME_OUT", "TIME_OUT", "//////"},
    {"injected ABAP exception", "FINE", RFC_ABAP_EXCEPTION, false, "RFCSIM_INJECTED", "", ""},
    {"injected ABAP message", "FINE", RFC_ABAP_MESSAGE, true, "RFCSIM_INJECTED", "", ""},
    {"injected runtime failure", "FINE", RFC_ABAP_RUNTIME_FAILURE, true, "RFCSIM_INJECTED", "", ""},
    {"injected communication failure", "FINE", RFC_COMMUNICATION_FAILURE, true, "RFCSIM_INJECTED", "", ""},
    {"injected closed", "FINE", RFC_CLOSED, true, "RFCSIM_INJECTED", "", ""},
    {"injected canceled", "FINE", RFC_CANCELED, true, "RFCSIM_INJECTED", "", ""},
    {"injected timeout", "FINE", RFC_TIMEOUT, true, "RFCSIM_INJECTED", "", ""},
    {"injected memory shortage", "FINE", RFC_MEMORY_INSUFFICIENT, false, "RFCSIM_INJECTED", "", ""},
    {"injected serialization failure", "FINE", RFC_SERIALIZATION_FAILURE, false, "RFCSIM_INJECTED", "", ""},
};

// WithParamInterface adds just the parameter, because ConnectionTest already derives from the
// googletest base class.
class InvokeFailureTest : public ConnectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InvokeFailureTest, ClosesTheConnectionOrKeepsIt) {
  const FailureCase& c = GetParam();
  // The control: it is open during the failure and must still answer a ping afterwards. It also
  // explains the live count of 2 below.
  Connection other;
  Connection connection;
  Function function(connection.get(), c.function);
  // Compared as std::string, since comparing two const char* would compare addresses. The
  // injection has to be in place before RfcInvoke.
  if (std::string(c.function) == "FINE") {
    ASSERT_EQ(rfcsim_fail("RfcInvoke", 1, c.rc), 0);
  }

  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcInvoke(connection.get(), function.get(), &info), c.rc);
  EXPECT_EQ(info.code, c.rc);
  EXPECT_EQ(key_of(info), c.key);
  if (!c.message.empty()) {
    EXPECT_EQ(message_of(info), c.message);
  }
  if (!c.abap.empty()) {
    EXPECT_EQ(utf8(info.abapMsgClass) + "/" + utf8(info.abapMsgType) + "/" + utf8(info.abapMsgNumber) + "/" +
                  utf8(info.abapMsgV1) + "/" + utf8(info.abapMsgV2) + "/" + utf8(info.abapMsgV3) + "/" +
                  utf8(info.abapMsgV4),
              c.abap);
  }
  // FINE normally returns one row in T, so zero rows show that the injected failure came before
  // any result was written.
  if (std::string(c.function) == "FINE") {
    EXPECT_EQ(row_count(table_of(function.get(), "T")), 0u) << "an injected failure does nothing else";
  }

  // Validity and the zero misuse count are checked before the ping, which itself counts as misuse
  // on a closed handle and would blur the result.
  EXPECT_EQ(validity(connection.get()), c.closes ? 0 : 1);
  EXPECT_EQ(rfcsim_live("connection"), 2) << "a closed handle holds its memory until RfcCloseConnection";
  EXPECT_EQ(rfcsim_misuse(), 0u) << "asking whether the handle is valid is no misuse";
  EXPECT_EQ(RfcPing(connection.get(), nullptr), c.closes ? RFC_INVALID_HANDLE : RFC_OK);
  EXPECT_EQ(rfcsim_misuse(), c.closes ? 1u : 0u) << "using the closed handle is";
  EXPECT_EQ(RfcPing(other.get(), nullptr), RFC_OK) << "other connections stay open";
  if (!c.closes) {
    // The injection was used up by the first call, so FINE now succeeds. EXCEPTION raises by its
    // JSON behaviour and fails the same way again.
    const RFC_RC again = std::string(c.function) == "FINE" ? RFC_OK : c.rc;
    EXPECT_EQ(RfcInvoke(connection.get(), function.get(), nullptr), again) << "the connection still works";
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, InvokeFailureTest, ::testing::ValuesIn(kFailures));

TEST_F(ConnectionTest, ClosedHandleIsInvalidForEveryConnectionCall) {
  // A raw handle, because the test closes it itself and needs the return code of each close.
  RFC_CONNECTION_HANDLE connection = open_connection();
  Function fine(connection, "FINE");
  ASSERT_EQ(rfcsim_fail("RfcInvoke", 1, RFC_TIMEOUT), 0);
  ASSERT_EQ(RfcInvoke(connection, fine.get(), nullptr), RFC_TIMEOUT);
  // Wrapped in one signature so that the loop can treat the calls alike. The second lambda
  // captures the function handle by reference, so it must stay owned until the loop is done.
  const std::function<RFC_RC(RFC_CONNECTION_HANDLE)> calls[] = {
      [](RFC_CONNECTION_HANDLE h) { return RfcPing(h, nullptr); },
      [&](RFC_CONNECTION_HANDLE h) { return RfcInvoke(h, fine.get(), nullptr); },
      [](RFC_CONNECTION_HANDLE h) {
        // RfcGetFunctionDesc returns a handle instead of a code, so the code is taken from the
        // error record.
        RFC_ERROR_INFO info{};
        RfcGetFunctionDesc(h, sap_text(u"FINE"), &info);
        return info.code;
      },
      [](RFC_CONNECTION_HANDLE h) {
        RFC_ATTRIBUTES attributes;
        return RfcGetConnectionAttributes(h, &attributes, nullptr);
      },
  };
  // Counts the expected misuse: the timed-out RfcInvoke adds none, then each call below adds
  // exactly one, giving 1 to 4.
  unsigned long misuse = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call(connection), RFC_INVALID_HANDLE);
    EXPECT_EQ(rfcsim_misuse(), ++misuse);
  }
  // Closing it is what the caller must do, once: its memory is given back.
  EXPECT_EQ(rfcsim_live("connection"), 1);
  // The code is RFC_INVALID_HANDLE although this close does its work: the live count drops from 1
  // to 0 and misuse stays at 4. The second close returns the same code, so only the misuse
  // counter, now 5, tells them apart.
  EXPECT_EQ(RfcCloseConnection(connection, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), misuse);
  EXPECT_EQ(rfcsim_live("connection"), 0);
  EXPECT_EQ(RfcCloseConnection(connection, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), misuse + 1) << "closing it twice is misuse";
  // release() takes the handle out of its wrapper so that it is not destroyed a second time at the
  // end of the test.
  EXPECT_EQ(RfcDestroyFunction(fine.release(), nullptr), RFC_OK) << "function handles outlive their connection";
}

TEST_F(ConnectionTest, ValidityOfEveryKindOfHandle) {
  RFC_CONNECTION_HANDLE open = open_connection();
  RFC_CONNECTION_HANDLE closed = open_connection();
  RfcCloseConnection(closed, nullptr);
  Function fine(open, "FINE");
  // The last entry is a live handle of another kind, so a check that merely looks for a known
  // address would wrongly accept it.
  const std::pair<const char*, RFC_CONNECTION_HANDLE> handles[] = {
      {"closed by the caller", closed},
      {"null", nullptr},
      {"never issued", reinterpret_cast<RFC_CONNECTION_HANDLE>(static_cast<std::uintptr_t>(0x7fff0001))},
      {"a function handle", reinterpret_cast<RFC_CONNECTION_HANDLE>(fine.get())},
  };
  for (const auto& handle : handles) EXPECT_EQ(validity(handle.second), 0) << handle.first;
  EXPECT_EQ(validity(open), 1);
  EXPECT_EQ(rfcsim_misuse(), 0u);

  RFC_ERROR_INFO info{};
  // A null out parameter is misuse even with a valid connection, unlike the questions about bad
  // handles above, which left the counter at 0.
  EXPECT_EQ(RfcIsConnectionHandleValid(open, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(info), "Argument 'isValid' must not be NULL");
  EXPECT_EQ(rfcsim_misuse(), 1u);
  RfcCloseConnection(open, nullptr);
}

TEST(DefaultSystemTest, HasAFunctionForEachWayACallEnds) {
  // No fixture runs here, so the test resets the simulator itself and then uses the functions
  // available without loading a system.
  rfcsim_reset();
  const std::pair<const char*, RFC_RC> functions[] = {
      {"RFCSIM_RAISE", RFC_ABAP_EXCEPTION},
      {"RFCSIM_MESSAGE", RFC_ABAP_MESSAGE},
      {"RFCSIM_DUMP", RFC_ABAP_RUNTIME_FAILURE},
      {"RFCSIM_SLOW", RFC_CANCELED},  // cancelled before it starts
  };
  for (const auto& function : functions) {
    // A new connection per round, because messages, runtime failures and cancellation close it.
    // Leaving the scope gives it back, which the live count of 0 after the loop relies on.
    Connection connection;
    Function call(connection.get(), function.first);
    if (function.second == RFC_CANCELED) RfcCancel(connection.get(), nullptr);
    RFC_ERROR_INFO info{};
    EXPECT_EQ(RfcInvoke(connection.get(), call.get(), &info), function.second) << function.first;
  }
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(rfcsim_live("connection"), 0);
}

}  // namespace
}  // namespace rfcsim_test
