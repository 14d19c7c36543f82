/*
 * Exercises logon, failed calls, cancelling and locking of a connection against the simulated SAP
 * system that kSystem describes. The fixture starts with one open connection, which `caller`
 * borrows for its calls, so a test that opens another expects two live handles. Results are
 * checked from two sides: what the classes return or throw, and the simulator's counts of SDK
 * calls and live handles, which show whether an operation reached the SDK or left a handle open.
 * Two parameterized suites run one body over a table of logons and a table of failures. Where a
 * test needs a call under way in another thread, it first waits until the simulator has counted
 * the RfcInvoke.
 */
#include "client/quillfen.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/sap_function_caller.h"
#include "support/simulated_system.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using sap_rfc::SapFunctionCaller;

// Has to stand before kSystem, which is built from it: objects of one source file are initialized
// in the order of their definitions.
const std::string kSecret = "Qf-Secret-7e1d0c";

// SECRETIVE's password is the one text that no output may contain. Z_SLOW
// takes its server time and ends; Z_ENDLESS ends only when cancelled.
const std::string kSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "clients": ["001", "800"],
            "users": {"DEVELOPER": "developer", "SECRETIVE": ")" +
                            kSecret + R"("},
            "message_server": {"mshost": "localhost", "msserv": "3600", "groups": ["PUBLIC"]}},
  "functions": {
    "Z_NOTHING": {"parameters": []},
    "Z_SLOW": {"parameters": [], "latency_ms": 300},
    "Z_ENDLESS": {"parameters": [], "latency_ms": 3600000},
    "Z_EXCEPTION": {"parameters": [], "raises": {"key": "NOT_FOUND"}},
    "Z_MESSAGE": {"parameters": [], "raises": {"message": {"class": "BC", "type": "E", "number": "1"}}},
    "Z_DUMP": {"parameters": [], "raises": {"runtime_error": "COMPUTE_INT_ZERODIVIDE"}}
  }
})";

// The order matters: one test overwrites the password by its index 1, and the expected summaries
// list user, ashost and sysnr in this order.
const LogonParameters kLogon = {
    {"USER", "DEVELOPER"}, {"PASSWD", "developer"}, {"ASHOST", "localhost"}, {"SYSNR", "00"}};

// Appends without looking for names already present, so it adds parameters and does not replace
// any. The first argument is taken by value, which leaves kLogon as it is for the next test.
LogonParameters with(LogonParameters parameters, const LogonParameters& more) {
  parameters.insert(parameters.end(), more.begin(), more.end());
  return parameters;
}

std::string attribute(Quillfen& connection, const std::string& name) {
  for (const auto& [key, value] : connection.attributes()) {
    if (key == name) return value;
  }
  // A text instead of an empty string, so that a failed comparison shows which attribute was
  // missing.
  return "<no attribute " + name + ">";
}

class QuillfenTest : public quillfen_test::SimulatedSystem {
 protected:
  QuillfenTest() : SimulatedSystem(kSystem) {}

  // For calls whose outcome is success or an exception; the result is dropped.
  void call(const char* function) const { caller.call(function, {}, {}); }

  // Keeps a pointer to the base class's connection. Base members are constructed before this one
  // and destroyed after it, so the pointer stays valid for the caller's whole life.
  SapFunctionCaller caller{&connection};
};

// One way to log on, with what the open connection must then report. `language` is the one-letter
// code the attributes carry: LANG "DE" comes back as "D".
struct Logon {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string label;
  LogonParameters parameters;
  std::string client;
  std::string language;
  std::string partner_host;
  Pairs summary;
};

class Logons : public QuillfenTest, public ::testing::WithParamInterface<Logon> {};

TEST_P(Logons, ReachTheSdkAndShowInTheSummary) {
  const Logon& logon = GetParam();
  Quillfen opened;
  ASSERT_TRUE(opened.connect(logon.parameters));
  EXPECT_TRUE(opened.connected());
  EXPECT_EQ(attribute(opened, "client"), logon.client);
  EXPECT_EQ(attribute(opened, "language"), logon.language);
  EXPECT_EQ(attribute(opened, "partner_host"), logon.partner_host);
  EXPECT_EQ(attribute(opened, "sysid"), "SIM");
  EXPECT_EQ(opened.summary(), logon.summary);
  // The fixture's own connection and `opened`.
  EXPECT_EQ(rfcsim_live("connection"), 2);
}

// The summaries follow the order of the parameters given and leave out PASSWD, LANG, MSSERV and
// TRACE. The client and system ID are added at the end when the logon did not name them: the first
// case gives neither and gets client 001 and sysid SIM. In the last case both were given, so each
// keeps its place and appears once.
INSTANTIATE_TEST_SUITE_P(
    Parameters, Logons,
    ::testing::Values(
        Logon{"four_values",
              kLogon,
              "001",
              "E",
              "localhost",
              {{"user", "DEVELOPER"}, {"ashost", "localhost"}, {"sysnr", "00"}, {"client", "001"}, {"sysid", "SIM"}}},
        Logon{"client_and_language",
              with(kLogon, {{"CLIENT", "800"}, {"LANG", "DE"}}),
              "800",
              "D",
              "localhost",
              {{"user", "DEVELOPER"}, {"ashost", "localhost"}, {"sysnr", "00"}, {"client", "800"}, {"sysid", "SIM"}}},
        Logon{
            "load_balanced_by_service",
            {{"USER", "DEVELOPER"},
             {"PASSWD", "developer"},
             {"MSHOST", "localhost"},
             {"MSSERV", "3600"},
             {"GROUP", "PUBLIC"}},
            "001",
            "E",
            "localhost",
            {{"user", "DEVELOPER"}, {"mshost", "localhost"}, {"group", "PUBLIC"}, {"client", "001"}, {"sysid", "SIM"}}},
        Logon{"load_balanced_by_system",
              {{"USER", "DEVELOPER"},
               {"PASSWD", "developer"},
               {"MSHOST", "localhost"},
               {"SYSID", "SIM"},
               {"GROUP", "PUBLIC"},
               {"CLIENT", "800"},
               {"TRACE", "0"}},
              "800",
              "E",
              "localhost",
              {{"user", "DEVELOPER"},
               {"mshost", "localhost"},
               {"sysid", "SIM"},
               {"group", "PUBLIC"},
               {"client", "800"}}}),
    [](const ::testing::TestParamInfo<Logon>& info) { return info.param.label; });

TEST_F(QuillfenTest, TheFourValuesAreTheFourParameters) {
  Quillfen four;
  ASSERT_TRUE(four.connect("DEVELOPER", "developer", "localhost", "00"));
  Quillfen named;
  ASSERT_TRUE(named.connect(kLogon));
  EXPECT_EQ(four.summary(), named.summary());
  EXPECT_EQ(four.attributes().size(), 24u);
}

TEST_F(QuillfenTest, AnEmptyValueIsRefusedWithALineAndKeepsTheConnection) {
  // The fixture has already opened a connection, so the count is compared with this starting
  // value, not with zero. An unchanged count shows that the values were refused before the SDK was
  // asked to open anything.
  const unsigned long opens = rfcsim_calls("RfcOpenConnection");
  for (const LogonParameters& parameters : {with(kLogon, {{"CLIENT", ""}}), LogonParameters{{"USER", ""}}}) {
    ::testing::internal::CaptureStderr();
    // An empty value is reported by the return value and a line on stderr, unlike U+0000 or a
    // failed logon, which throw.
    EXPECT_FALSE(connection.connect(parameters));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: All connection parameters must be non-empty\n");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(connection.connect("DEVELOPER", "", "localhost", "00"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: All connection parameters must be non-empty\n");
  EXPECT_EQ(rfcsim_calls("RfcOpenConnection"), opens);
  EXPECT_TRUE(connection.check_connection());
}

TEST_F(QuillfenTest, U0000InAValueIsRefusedNamingTheParameterNeverTheValue) {
  const unsigned long opens = rfcsim_calls("RfcOpenConnection");
  LogonParameters parameters = kLogon;
  // Index 1 is PASSWD. The zero character comes from the (count, character) constructor because a
  // literal with "\0" in it would be cut off there when converted to a string.
  parameters[1].second = kSecret + std::string(1, '\0') + "tail";
  try {
    connection.connect(parameters);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // Comparing the whole text also shows that no part of the value, before or after the zero, got
    // into the message.
    EXPECT_STREQ(e.what(), "logon parameter 'passwd' contains U+0000");
  }
  EXPECT_EQ(rfcsim_calls("RfcOpenConnection"), opens);
  EXPECT_TRUE(connection.check_connection());
}

TEST_F(QuillfenTest, AFailedOpenKeepsTheOldConnection) {
  // Client 800 is not the default 001, so the checks below can tell the kept logon from one that
  // fell back to defaults.
  ASSERT_TRUE(connection.connect(with(kLogon, {{"CLIENT", "800"}})));
  const Pairs summary = connection.summary();
  try {
    // The secret is SECRETIVE's password and wrong for DEVELOPER, so the logon itself fails, after
    // the parameters were accepted.
    connection.connect({{"USER", "DEVELOPER"}, {"PASSWD", kSecret}, {"ASHOST", "localhost"}, {"SYSNR", "00"}});
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().operation, "RfcOpenConnection");
    EXPECT_EQ(e.info().code, RFC_LOGON_FAILURE);
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
  }
  EXPECT_TRUE(connection.connected());
  EXPECT_TRUE(connection.check_connection());
  EXPECT_EQ(connection.summary(), summary);
  EXPECT_EQ(attribute(connection, "client"), "800");
  // The failed attempt left no handle behind, and the connection from before it is the one still
  // open.
  EXPECT_EQ(rfcsim_live("connection"), 1);
  // Siblings still open with the logon that worked.
  EXPECT_EQ(attribute(*connection.open_sibling(), "client"), "800");
}

TEST_F(QuillfenTest, TheSummaryHoldsNoSecret) {
  // Each of the three values contains kSecret, so a search for that one text finds a leak of any
  // of them.
  const std::vector<std::string> secrets = {kSecret, "ticket-" + kSecret, "/H/router/W/" + kSecret};
  ASSERT_TRUE(connection.connect({{"USER", "SECRETIVE"},
                                  {"PASSWD", secrets[0]},
                                  {"MYSAPSSO2", secrets[1]},
                                  {"SAPROUTER", secrets[2]},
                                  {"ASHOST", "localhost"},
                                  {"SYSNR", "00"}}));
  EXPECT_EQ(
      connection.summary(),
      (Pairs{{"user", "SECRETIVE"}, {"ashost", "localhost"}, {"sysnr", "00"}, {"client", "001"}, {"sysid", "SIM"}}));
  for (const auto& [name, value] : connection.summary()) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
}

TEST_F(QuillfenTest, ASiblingOpensWithTheSameLogon) {
  ASSERT_TRUE(connection.connect(with(kLogon, {{"CLIENT", "800"}, {"LANG", "DE"}})));
  {
    // The sibling is owned here and closes its connection when the block ends, which takes the
    // live count from 2 back to 1 without touching the connection it came from.
    const std::unique_ptr<Quillfen> sibling = connection.open_sibling();
    ASSERT_TRUE(sibling->connected());
    EXPECT_NE(sibling->con(), connection.con());
    EXPECT_EQ(attribute(*sibling, "client"), "800");
    EXPECT_EQ(attribute(*sibling, "language"), "D");
    EXPECT_EQ(sibling->summary(), connection.summary());
    EXPECT_EQ(rfcsim_live("connection"), 2);
  }
  EXPECT_EQ(rfcsim_live("connection"), 1);
  EXPECT_TRUE(connection.check_connection());
  // An object that was never connected has no logon to repeat.
  EXPECT_THROW(Quillfen().open_sibling(), std::logic_error);
}

// A call that fails in a way that may end the session: `closes` when the SAP
// system closes the connection after it.
struct Failure {
  std::string label;
  const char* function;
  RFC_RC injected;  // RFC_OK: the function's own behaviour
  // The code the caller must see. It equals `injected` when a failure is injected, and otherwise
  // is what the function itself produces.
  RFC_RC code;
  bool closes;
};

class FailedCalls : public QuillfenTest, public ::testing::WithParamInterface<Failure> {
 protected:
  // Makes one failing call and checks the state it leaves: closed_by_system() equals `closes`, and
  // connected() is its opposite. The connection must be open beforehand. The injection is set just
  // before the call, so that this call's RfcInvoke meets it.
  void fail_once() {
    const Failure& failure = GetParam();
    if (failure.injected != RFC_OK) {
      ASSERT_EQ(rfcsim_fail("RfcInvoke", 1, failure.injected), 0);
    }
    try {
      call(failure.function);
      FAIL() << "no exception";
    } catch (const RfcError& e) {
      EXPECT_EQ(e.info().operation, "RfcInvoke");
      EXPECT_EQ(e.info().code, failure.code);
    }
    EXPECT_EQ(connection.closed_by_system(), failure.closes);
    EXPECT_EQ(connection.connected(), !failure.closes);
  }
};

// The same text for every refused operation, since it tells of the earlier failure that ended the
// session and not of the operation now attempted.
const char* const kClosedText =
    "connection closed by the SAP system after RfcInvoke failed; call connect() to open a new one";

// Checks that an operation is refused with the full RFC_CLOSED error. A missing exception is
// recorded without returning from the test, so the remaining operations are still tried.
void expect_closed(const std::function<void()>& operation) {
  try {
    operation();
    ADD_FAILURE() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_STREQ(e.what(), kClosedText);
    EXPECT_EQ(e.info().code, RFC_CLOSED);
    EXPECT_EQ(e.info().group, COMMUNICATION_FAILURE);
    EXPECT_EQ(e.info().key, "RFC_CLOSED");
  }
}

// Failures that leave the session alive must allow a ping and another call on the same connection.
// For the others the test walks through the states: closed by the system, no connection, open,
// closed by the system again and open once more.
TEST_P(FailedCalls, CloseTheConnectionOnlyWhenTheSessionEnds) {
  fail_once();
  if (!GetParam().closes) {
    EXPECT_TRUE(connection.check_connection());
    EXPECT_NO_THROW(call("Z_NOTHING"));
    return;
  }
  // The handle is already released by the failure, before close_connection() is called.
  EXPECT_EQ(rfcsim_live("connection"), 0);
  // A ping answers false here, while the four operations after it throw.
  EXPECT_FALSE(connection.check_connection());
  expect_closed([&] { connection.session(); });
  expect_closed([&] { call("Z_NOTHING"); });
  expect_closed([&] { connection.attributes(); });
  expect_closed([&] { caller.get_function_description("Z_NOTHING"); });

  // Closing it returns to the state of no connection, where operations give nothing.
  connection.close_connection();
  EXPECT_FALSE(connection.closed_by_system());
  EXPECT_FALSE(connection.connected());
  EXPECT_NO_THROW(connection.session());
  EXPECT_TRUE(caller.call("Z_NOTHING", {}, {}).empty());
  EXPECT_TRUE(connection.attributes().empty());

  // connect() opens a new one, from either state.
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  // Brings back the closed-by-system state, so that the next connect() starts from it with no
  // close_connection() in between. The connect() before this one started from no connection.
  fail_once();
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  EXPECT_FALSE(connection.closed_by_system());
  EXPECT_TRUE(connection.check_connection());
  EXPECT_NO_THROW(call("Z_NOTHING"));
  EXPECT_EQ(rfcsim_live("connection"), 1);
}

// The injected failures use Z_NOTHING, which succeeds when left alone, so the code seen can come
// only from the injection.
INSTANTIATE_TEST_SUITE_P(Ways, FailedCalls,
                         ::testing::Values(Failure{"abap_message", "Z_MESSAGE", RFC_OK, RFC_ABAP_MESSAGE, true},
                                           Failure{"runtime_error", "Z_DUMP", RFC_OK, RFC_ABAP_RUNTIME_FAILURE, true},
                                           Failure{"communication_failure", "Z_NOTHING", RFC_COMMUNICATION_FAILURE,
                                                   RFC_COMMUNICATION_FAILURE, true},
                                           Failure{"abap_exception", "Z_EXCEPTION", RFC_OK, RFC_ABAP_EXCEPTION, false},
                                           Failure{"other_failure", "Z_NOTHING", RFC_INVALID_PARAMETER,
                                                   RFC_INVALID_PARAMETER, false}),
                         [](const ::testing::TestParamInfo<Failure>& info) { return info.param.label; });

TEST_F(QuillfenTest, CancelEndsACallWaitingInAnotherThread) {
  std::exception_ptr outcome;
  std::thread waiting([&] {
    try {
      call("Z_ENDLESS");
    } catch (...) {
      // An exception that left the thread's function would end the program, so it is carried to
      // the test's thread. If the call returned normally, `outcome` stays null and the check after
      // the join fails.
      outcome = std::current_exception();
    }
  });
  // A cancel with no call running is dropped, so it must not be sent before the invoke has begun;
  // Z_ENDLESS would otherwise run for its full 3,600,000 ms, an hour.
  ASSERT_TRUE(quillfen_test::wait_for_calls("RfcInvoke", 1));
  connection.cancel("stopped by the test");
  // Besides ending the wait, the join makes it legal to read `outcome`, which the other thread
  // writes without a lock.
  waiting.join();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().code, RFC_CANCELED);
    EXPECT_EQ(e.info().operation, "RfcInvoke");
    // rfind(text, 0) looks at position 0 alone, so this tests for a prefix and allows the SDK's
    // own words after the reason.
    EXPECT_EQ(e.info().message.rfind("stopped by the test", 0), 0u) << e.info().message;
    EXPECT_EQ(std::string(e.what()).rfind("RfcInvoke failed: stopped by the test", 0), 0u) << e.what();
  }
  EXPECT_TRUE(connection.closed_by_system());
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  EXPECT_NO_THROW(call("Z_NOTHING"));
}

// A call timer that notes each call it is told of and cancels it at once,
// as a timeout that has passed would.
class CancellingTimer : public CallTimer {
 public:
  // The cancel is sent from inside this function, so it works only if the call already counts as
  // running when the timer is told of it. The token is the number of calls so far: the first gets
  // 1.
  std::uint64_t started(Quillfen& connection, double seconds) override {
    limits.push_back(seconds);
    connection.cancel("timed out after " + std::to_string(seconds) + " s");
    return limits.size();
  }
  void ended(std::uint64_t token) override { ends.push_back(token); }

  std::vector<double> limits;
  std::vector<std::uint64_t> ends;
};

TEST_F(QuillfenTest, TheCallTimerWatchesEachInvokeOfAConnectionWithATimeout) {
  CancellingTimer timer;
  set_call_timer(&timer);
  EXPECT_NO_THROW(call("Z_NOTHING"));  // no timeout: not watched
  connection.set_timeout(0.25);
  try {
    call("Z_ENDLESS");
    // Records the failure without leaving the test, so the timer is still unset below.
    ADD_FAILURE() << "not cancelled";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().code, RFC_CANCELED);
    // std::to_string writes 0.25 as "0.250000", so the prefix checked stops before the padding
    // zeros.
    EXPECT_EQ(e.info().message.rfind("timed out after 0.25", 0), 0u) << e.info().message;
  }
  // The timer was set for the program, not for this connection, and the object is local: it must
  // be unset before it goes out of scope.
  set_call_timer(nullptr);
  // A single entry shows that the first call, made before set_timeout(), was not reported.
  EXPECT_EQ(timer.limits, std::vector<double>{0.25});
  // ended() came with the token that started() returned, although the call left by an exception.
  EXPECT_EQ(timer.ends, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(connection.closed_by_system());
}

// The cancel must be dropped, not kept: a stored one would end the call that follows.
TEST_F(QuillfenTest, CancelWithNothingRunningLeavesTheNextCallAlone) {
  connection.cancel("too early");
  EXPECT_EQ(rfcsim_calls("RfcCancel"), 0u);
  EXPECT_NO_THROW(call("Z_NOTHING"));
  EXPECT_TRUE(connection.connected());
}

TEST_F(QuillfenTest, ASessionHoldsTheConnectionForItsOperation) {
  // Atomic because it is read while the other thread may be running; `pinged` can be plain, as it
  // is read after the join.
  std::atomic<bool> done{false};
  bool pinged = false;
  // Declared outside the block because it can be joined only after the session has ended. A join
  // inside would wait for a thread that is itself waiting for the session.
  std::thread other;
  {
    Quillfen::Session session = connection.session();
    other = std::thread([&] {
      pinged = connection.check_connection();
      done = true;
    });
    // The other thread's ping would meet this call's server time, which the
    // stand-in refuses and counts as misuse, were it not made to wait.
    sap_rfc::FunctionCall slow(session, u"Z_SLOW");
    slow.invoke();
    // The invoke took its 300 ms, time enough for the ping to finish had the session not held it
    // back.
    EXPECT_FALSE(done);
  }
  other.join();
  EXPECT_TRUE(pinged);
  EXPECT_EQ(rfcsim_calls("RfcPing"), 1u);
}

TEST_F(QuillfenTest, AnotherThreadWaitsForTheCallersOperation) {
  std::thread calling([&] { call("Z_SLOW"); });
  // Once the invoke is counted, the calling thread holds the connection, so the ping is sure to
  // arrive in the middle of the operation.
  ASSERT_TRUE(quillfen_test::wait_for_calls("RfcInvoke", 1));
  EXPECT_TRUE(connection.check_connection());
  // The whole operation, its function handle destroyed, came before the ping.
  EXPECT_EQ(rfcsim_calls("RfcDestroyFunction"), 1u);
  calling.join();
}

}  // namespace
