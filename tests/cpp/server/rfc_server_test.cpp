/*
 * Tests the RFC server end to end against a simulated SAP system: ABAP calls a registered program,
 * a handler answers, and both sides are compared. A call made through the rfcsim functions is
 * taken by ServerRegistration::listen on one thread and handed out by next_call on another, whose
 * answer lets the listen return a ListenResult. Worker runs that pair of threads for tests about
 * values and replies; tests about the registration's own life drive ServerRegistration by hand. A
 * function has to be installed before ABAP can call it, and results are read once the threads that
 * write them are joined.
 */
#include "server/rfc_server.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/description_builder.h"
#include "support/simulated_system.h"

namespace {

using Json = nlohmann::json;
using quillfen_test::structure;
using quillfen_test::table;
using quillfen_test::text;
using quillfen_test::text_of;
using sap_rfc::CallContext;
using sap_rfc::FieldSpec;
using sap_rfc::FunctionSpec;
using sap_rfc::Input;
using sap_rfc::ListenResult;
using sap_rfc::ParameterSpec;
using sap_rfc::PendingCall;
using sap_rfc::Reply;
using sap_rfc::ServerRegistration;
using Outcome = ListenResult::Outcome;

// Registrations and calls share this one program ID, which is how a call finds its server. Worker
// also counts registrations under it and expects exactly one, so two servers must not be
// registered at the same time within a test.
constexpr const char* kProgram = "QUILLFEN_TEST";

// What ABAP gets from CALL FUNCTION ... DESTINATION, as the stand-in answers it.
Json call_server(const std::string& function, const Json& imports = Json::object(), const Json& caller = nullptr) {
  // The texts are kept in named strings because the C interface takes bare pointers, which have to
  // stay valid until the call returns. A null caller is passed on as a null pointer rather than as
  // the JSON text "null".
  const std::string imports_text = imports.dump();
  const std::string caller_text = caller.is_null() ? std::string() : caller.dump();
  const char* answer = rfcsim_call_server_as(kProgram, function.c_str(), imports_text.c_str(),
                                             caller.is_null() ? nullptr : caller_text.c_str(), 10000);
  // The answer is an object whose key tells the outcome: "exports", "exception", "message" or
  // "system_failure". Text that is not JSON makes parse throw, which fails the test.
  return Json::parse(answer);
}

// Leaves the kind of the reply at its default, which sends parameters back. With an empty list it
// is also what an authorization check returns to let a call through.
Reply exports(Input::Fields values) {
  Reply reply;
  reply.exports = std::move(values);
  return reply;
}

// The text of each import, as invoke would return it.
std::map<std::string, std::string> imports_of(const PendingCall& call) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : call.imports()) out[name] = text_of(value);
  return out;
}

// One registration of kProgram: a thread listens, another answers its calls
// with the test's handler; every listen's result is kept. A registration
// that was given up registers again.
class Worker {
 public:
  using Handler = std::function<Reply(const PendingCall&)>;

  // The registration is the first member, so whether it asks for authorization is settled from
  // authorize before that function is moved into check. Without an authorize function check stays
  // empty, and calling it would throw.
  explicit Worker(Handler handler, Handler authorize = nullptr)
      : registration({{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}}, authorize != nullptr),
        handle(std::move(handler)),
        check(std::move(authorize)) {
    // Registers on the constructing thread, before either thread starts, so a refusal is thrown to
    // the test and ABAP can call as soon as the constructor returns.
    registration.open();
    handlers = std::thread([this] {
      // Runs until next_call returns null, which it does once the registration is retired. An
      // exception leaving this function would end the whole process, so a handler reports its
      // errors as a Reply.
      while (const std::shared_ptr<PendingCall> call = registration.next_call()) {
        contexts.push_back(call->context());
        // Authorization checks and real calls come through the same queue, so a permitted call
        // passes here twice: first for check, then for handle.
        call->answer(call->kind() == PendingCall::Kind::Call ? handle(*call) : check(*call));
      }
    });
    listener = std::thread([this] {
      while (!stopping) {
        // Blocks until something happens or the short wait runs out. The wait is finite so that
        // the loop looks at stopping again even if no ping arrives.
        const ListenResult result = registration.listen(1);
        {
          const std::lock_guard<std::mutex> lock(mutex);
          results.push_back(result);
          // The gateway is asked before the registration is reopened below; afterwards the count
          // would be 1 again whatever the call had done. Both vectors grow under the same lock, so
          // entry i of one belongs to entry i of the other.
          gateway_kept.push_back(rfcsim_registrations(kProgram) == 1);
        }
        // A failed or refused call, or the end of an ABAP session, can close the registration. It
        // is not opened again while stopping, since nobody would listen on it.
        if (!result.open && !stopping) registration.open();
      }
      // Closed by the thread that listened, after its last listen has returned, because close
      // throws while a listen is in progress.
      registration.close();
    });
  }
  // Joins the threads even when a failed ASSERT leaves the test early; destroying a std::thread
  // that is still joinable would end the process.
  ~Worker() { stop(); }
  // Both threads hold a pointer to this object, so it can be neither copied nor assigned.
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void stop() {
    // A second call finds the listener already joined and returns, so a test may stop the worker
    // itself and leave the destructor nothing to do.
    if (!listener.joinable()) return;
    // Set before the ping: a listener woken while the flag was still false would go round the loop
    // and wait again.
    stopping = true;
    // A ping ends the wait in RfcListenAndDispatch at once.
    rfcsim_call_server(kProgram, "RFC_PING", nullptr, 100);
    // The listener goes first because its last listen may still need an answer from the handlers'
    // thread, for example to an authorization check of the ping. Only then does retire make
    // next_call return null, which lets the second join finish.
    listener.join();
    registration.retire();
    handlers.join();
  }

  // After a call that the SDK ends the registration with (a SYSTEM_FAILURE, a refusal), the
  // worker registers again; until it listens, ABAP gets "not registered", as from SAP's
  // gateway. Waits until the listener has noted `calls` calls and listens again.
  void await_listening(std::size_t calls_noted) {
    // A steady clock keeps the ten seconds right even if the system time is changed during the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The count shows that the listen which took the call has returned and been noted; the
      // second condition shows that a listen is running now. Either alone could hold too early.
      if (this->calls().size() >= calls_noted && rfcsim_listening(kProgram) >= 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // FAIL leaves only this function. The test that called it goes on and will most likely report
    // the missed call as well.
    FAIL() << "the worker did not listen again after " << calls_noted << " calls";
  }

  // The results of the listens that were not idle nor a ping nor the end of an
  // ABAP session, each with whether the gateway still had the registration right after it.
  std::vector<ListenResult> calls(std::vector<bool>* kept = nullptr) {
    // The lock is not recursive, so this must not be called by code that already holds the mutex.
    // Callers get a copy and may read it while the listener keeps adding results.
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<ListenResult> out;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The ping that stop() sends is served without a server function: named only by an authorization check.
      const bool ping =
          results[i].outcome == Outcome::Served && (results[i].function.empty() || results[i].function == "RFC_PING");
      // A failed call of an unknown function is kept, as only a Served result can count as a ping.
      if (results[i].outcome == Outcome::Idle || results[i].outcome == Outcome::Ended || ping) continue;
      out.push_back(results[i]);
      // Appended only for the results that are returned, so kept[i] belongs to the i-th returned
      // call. The vector is not cleared first and should be empty when passed in.
      if (kept != nullptr) kept->push_back(gateway_kept[i]);
    }
    return out;
  }

  ServerRegistration registration;
  // Filled without a lock, so a test reads it only after stop() has joined the handlers' thread.
  // Authorization checks add an entry too: one permitted call gives two.
  std::vector<CallContext> contexts;  // the handlers' thread's

 private:
  Handler handle;
  Handler check;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<ListenResult> results;
  std::vector<bool> gateway_kept;
  std::thread handlers;
  std::thread listener;
};

// TearDown runs after the test body has destroyed its locals, so the count of live registrations
// also covers what their destructors should have closed. It is an EXPECT, so the base class still
// tidies up when it fails.
class ServerTest : public quillfen_test::SimulatedSystem {
 protected:
  void TearDown() override {
    EXPECT_EQ(rfcsim_live("registration"), 0);
    SimulatedSystem::TearDown();
  }
};

// ---- values both ways ----

TEST_F(ServerTest, EveryScalarTypeReachesTheHandlerAsInvokeReadsItAndGoesBackAsInvokeWritesIt) {
  struct Case {
    const char* type;
    const char* sent;
    const char* seen;  // by the handler, as invoke returns it
    const char* back;  // what ABAP gets
  };
  // Values are chosen at the limits of their types or so that conversion shows: "42" is padded to
  // the eight digits of NUM, "-12.5" gains the second decimal, and "00FF10" is filled up to four
  // bytes. STRING keeps its leading and trailing blanks.
  const std::vector<Case> cases = {
      {"CHAR", "abc", "'abc'", "abc"},
      {"NUM", "42", "'00000042'", "00000042"},
      {"DATE", "20240229", "'20240229'", "20240229"},
      {"TIME", "235959", "'235959'", "235959"},
      {"BCD", "-12.5", "'-12.50'", "-12.50"},
      {"FLOAT", "1.5", "'1.5000000000000000E+00'", "1.5000000000000000E+00"},
      {"INT", "-2147483648", "'-2147483648'", "-2147483648"},
      {"INT2", "-32768", "'-32768'", "-32768"},
      {"INT1", "255", "'255'", "255"},
      {"INT8", "-9223372036854775808", "'-9223372036854775808'", "-9223372036854775808"},
      {"BYTE", "00FF10", "'00FF1000'", "00FF1000"},
      {"STRING", " tab\tand blank ", "' tab\tand blank '", " tab\tand blank "},
      {"XSTRING", "00FF", "'00FF'", "00FF"},
  };
  sap_rfc::install_function(connection, "Z_PY_TYPES");
  // Declared before the worker, so it outlives the thread whose handler writes to it by reference.
  // Reading it after call_server is sound because the handler fills it before it answers.
  std::map<std::string, std::string> seen;
  Worker worker([&](const PendingCall& call) {
    seen = imports_of(call);
    Input::Fields back;
    // Sends each import back under its export's name: dropping the first two characters turns
    // I_CHAR into CHAR, and then E_CHAR. The text returned is the converted one, so NUM goes back
    // as 00000042 and not as 42.
    for (const auto& [name, value] : call.imports()) back.emplace_back("E_" + name.substr(2), text(value.text));
    return exports(std::move(back));
  });
  Json imports = Json::object();
  for (const Case& c : cases) imports[std::string("I_") + c.type] = c.sent;
  const Json answer = call_server("Z_PY_TYPES", imports);
  // Checked first because reading a missing key of a const Json is undefined in nlohmann::json,
  // and because the whole answer then appears in the failure text.
  ASSERT_TRUE(answer.contains("exports")) << answer.dump();
  for (const Case& c : cases) {
    EXPECT_EQ(seen[std::string("I_") + c.type], c.seen) << c.type;
    EXPECT_EQ(answer["exports"][std::string("E_") + c.type], c.back) << c.type;
  }
  // ABAP can have its answer before the listener has noted the result. Stopping joins the
  // listener, so the results are complete when they are counted.
  worker.stop();
  ASSERT_EQ(worker.calls().size(), 1u);
  EXPECT_EQ(worker.calls()[0].outcome, Outcome::Served);
  EXPECT_EQ(worker.calls()[0].function, "Z_PY_TYPES");
}

TEST_F(ServerTest, StructuresTablesAndChangingGoBothWaysAndReturnedRowsReplaceTheRowsSent) {
  sap_rfc::install_function(connection, "Z_PY_ORDER");
  std::map<std::string, std::string> seen;
  Worker worker([&](const PendingCall& call) {
    seen = imports_of(call);
    // Returns less than it could on purpose: RETURN is missing, and the first item holds only a
    // price. STATUS and ITEMS were also sent by ABAP, so they show what happens to a parameter
    // that travels both ways.
    return exports({
        {"STATUS", text("DONE")},
        {"TOTAL", text("30.00")},
        {"CONFIRMATION", structure({{"ORDERID", text("4711")},
                                    {"LINES", text("3")},
                                    {"TAGS", table({{{"TAG", text("RUSH")}}, {{"TAG", text("GIFT")}}})}})},
        {"ITEMS", table({{{"PRICE", text("10.00")}},
                         {{"PRICE", text("20.00")}, {"NOTE", text("second")}},
                         {{
                              "ITEMNO",
                              text("3"),
                          },
                          {"MATERIAL", text("M-03")}}})},
    });
  });
  const Json answer = call_server(
      "Z_PY_ORDER", {{"HEADER", {{"ORDERID", "4711"}, {"CUSTOMER", "ACME"}, {"ORDERDATE", "20250110"}}},
                     {"STATUS", "NEW"},
                     {"ITEMS", Json::array({{{"ITEMNO", "1"}, {"MATERIAL", "M-01"}, {"QUANTITY", "1.5"}},
                                            {{"ITEMNO", "2"}, {"MATERIAL", "M-02"}, {"NOTE", "first note"}}})}});
  // Fields that ABAP did not send reach the handler with initial values, such as the empty
  // CURRENCY or a PRICE of 0.00. Those sent are already converted: order 4711 is padded to ten
  // digits.
  EXPECT_EQ(seen["HEADER"], "{ORDERID='0000004711';CUSTOMER='ACME';ORDERDATE='20250110';CURRENCY='';}");
  EXPECT_EQ(seen["STATUS"], "'NEW'");
  EXPECT_EQ(seen["ITEMS"],
            "[{ITEMNO='000001';MATERIAL='M-01';QUANTITY='1.500';PRICE='0.00';NOTE='';}"
            "{ITEMNO='000002';MATERIAL='M-02';QUANTITY='0.000';PRICE='0.00';NOTE='first note';}]");
  ASSERT_TRUE(answer.contains("exports")) << answer.dump();
  const Json& back = answer["exports"];
  EXPECT_EQ(back["STATUS"], "DONE");
  EXPECT_EQ(back["TOTAL"], "30.00");
  EXPECT_EQ(back["CONFIRMATION"]["TAGS"], Json::parse(R"([{"TAG": "RUSH"}, {"TAG": "GIFT"}])"));
  // The rows sent keep what the handler left out; the third is new.
  ASSERT_EQ(back["ITEMS"].size(), 3u);
  EXPECT_EQ(back["ITEMS"][0]["MATERIAL"], "M-01");
  EXPECT_EQ(back["ITEMS"][0]["QUANTITY"], "1.500");
  EXPECT_EQ(back["ITEMS"][0]["PRICE"], "10.00");
  EXPECT_EQ(back["ITEMS"][1]["NOTE"], "second");
  EXPECT_EQ(back["ITEMS"][2]["MATERIAL"], "M-03");
  EXPECT_EQ(back["ITEMS"][2]["PRICE"], "0.00");
  // Left out: initial.
  EXPECT_EQ(back["RETURN"]["TYPE"], "");
}

// ---- what ABAP gets ----

TEST_F(ServerTest, EachKindOfAnswerReachesAbapAndTheListenSaysWhatHappened) {
  struct Case {
    const char* name;
    Reply reply;
    Json abap;  // the outcome ABAP gets, with the text it starts with
    Outcome outcome;
  };
  Reply exception;
  exception.kind = Reply::Kind::AbapException;
  exception.key = "NEGATIVE";
  exception.message = "B is negative";
  // A copy of the finished exception without its key. It has to become a system failure, as ABAP
  // would have no exception name to raise.
  Reply keyless = exception;
  keyless.key.clear();
  Reply message;
  message.kind = Reply::Kind::AbapMessage;
  message.abap.message_class = "ZPY";
  message.abap.type = "E";
  message.abap.number = "042";
  message.abap.v1 = "7";
  message.message = "Limit exceeded";
  std::vector<Case> cases = {
      {"exports", exports({{"RESULT", text("3")}}), {{"exports", {{"RESULT", "3"}}}}, Outcome::Served},
      {"exception", exception, {{"exception", {{"key", "NEGATIVE"}, {"message", "B is negative"}}}}, Outcome::Failed},
      {"message",
       message,
       {{"message",
         {{"class", "ZPY"},
          {"type", "E"},
          {"number", "042"},
          {"v1", "7"},
          {"v2", ""},
          {"v3", ""},
          {"v4", ""},
          {"text", "Limit exceeded"}}}},
       Outcome::Failed},
      {"failure",
       Reply::failure("ZeroDivisionError: division by zero"),
       {{"system_failure", "ZeroDivisionError: division by zero"}},
       Outcome::Failed},
      {"exception without a key", keyless, {{"system_failure", "an ABAP exception needs a key"}}, Outcome::Failed},
      {"unknown parameter",
       exports({{"NOPE", text("1")}}),
       {{"system_failure", "Function module Z_PY_ADD has no parameter NOPE"}},
       Outcome::Failed},
      {"wrong type",
       exports({{"RESULT", text("three")}}),
       {{"system_failure", "Failed to set parameter: RESULT"}},
       Outcome::Failed},
      {"an import",
       exports({{"A", text("1")}}),
       {{"system_failure",
         "A is an IMPORT parameter of Z_PY_ADD: a handler returns EXPORT, CHANGING and TABLES "
         "parameters"}},
       Outcome::Failed},
      {"a table for a scalar",
       exports({{"RESULT", table({})}}),
       {{"system_failure", "RESULT is a single value"}},
       Outcome::Failed},
  };
  sap_rfc::install_function(connection, "Z_PY_ADD");
  // Each case gets its own worker, which is destroyed at the end of the round, so a registration
  // closed by one kind of reply cannot affect the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker([&](const PendingCall&) { return c.reply; });
    const Json answer = call_server("Z_PY_ADD", {{"A", "1"}, {"B", "2"}});
    // The expected outcome is an object with one key, and that key names the outcome ABAP should
    // get.
    const std::string kind = c.abap.begin().key();
    ASSERT_TRUE(answer.contains(kind)) << answer.dump();
    if (answer[kind].is_string()) {
      // Calling rfind with position 0 returns 0 only if the answer starts with the expected text.
      // The rest of a system failure's text is left open, while exports, exceptions and messages
      // are compared whole below.
      EXPECT_EQ(answer[kind].get<std::string>().rfind(c.abap[kind].get<std::string>(), 0), 0u) << answer.dump();
    } else {
      EXPECT_EQ(answer[kind], c.abap[kind]);
    }
    worker.stop();
    std::vector<bool> kept;
    const std::vector<ListenResult> calls = worker.calls(&kept);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].outcome, c.outcome);
    EXPECT_EQ(calls[0].function, "Z_PY_ADD");
    // Known open exactly while the gateway still has it, whichever outcome closes it.
    EXPECT_EQ(calls[0].open, kept[0]);
    if (c.outcome == Outcome::Failed) {
      EXPECT_FALSE(calls[0].detail.empty());
    }
  }
}

TEST_F(ServerTest, FewerRowsThanAbapSentAreRefusedRatherThanSilentlyKept) {
  sap_rfc::install_function(connection, "Z_PY_ORDER");
  // ABAP sends two rows and the handler returns one. Returned rows are written over those sent, so
  // the second would stay in the table unnoticed; the call has to fail instead.
  Worker worker([](const PendingCall&) { return exports({{"ITEMS", table({{{"ITEMNO", text("9")}}})}}); });
  const Json answer = call_server(
      "Z_PY_ORDER", {{"HEADER", Json::object()}, {"ITEMS", Json::array({{{"ITEMNO", "1"}}, {{"ITEMNO", "2"}}})}});
  ASSERT_TRUE(answer.contains("system_failure")) << answer.dump();
  EXPECT_NE(answer["system_failure"].get<std::string>().find("ITEMS holds 2 rows"), std::string::npos);
}

TEST_F(ServerTest, AFunctionWithoutAServerFunctionIsSystemFailureAndTheWorkerGoesOn) {
  sap_rfc::install_function(connection, "Z_PY_ADD");
  Worker worker([](const PendingCall&) { return exports({{"RESULT", text("3")}}); });
  // STFC_CONNECTION is not installed here, so the call fails with a text that names it, and the
  // handler written for Z_PY_ADD gives no answer to it.
  const Json missing = call_server("STFC_CONNECTION", {{"REQUTEXT", "hello"}});
  ASSERT_TRUE(missing.contains("system_failure")) << missing.dump();
  EXPECT_NE(missing["system_failure"].get<std::string>().find("STFC_CONNECTION"), std::string::npos);
  // The failure closes the registration, and without this wait the next call could arrive before
  // the worker has registered again.
  worker.await_listening(1);
  EXPECT_EQ(call_server("Z_PY_ADD", {{"A", "1"}, {"B", "2"}}), Json::parse(R"({"exports": {"RESULT": "3"}})"));
  worker.stop();
  ASSERT_EQ(worker.calls().size(), 2u);
  EXPECT_EQ(worker.calls()[0].outcome, Outcome::Failed);
  EXPECT_EQ(worker.calls()[1].outcome, Outcome::Served);
}

TEST_F(ServerTest, TheHandlerSeesTheCaller) {
  sap_rfc::install_function(connection, "Z_PY_ADD");
  Worker worker([](const PendingCall&) { return exports({}); });
  call_server("Z_PY_ADD", Json::object(), {{"user", "alice"}, {"client", "800"}, {"language", "D"}});
  worker.stop();
  ASSERT_EQ(worker.contexts.size(), 1u);
  const CallContext& context = worker.contexts[0];
  EXPECT_EQ(context.function, "Z_PY_ADD");
  // The user arrives in upper case although the caller was given as "alice". The system ID comes
  // from the simulator, as the caller did not name one.
  EXPECT_EQ(context.user, "ALICE");
  EXPECT_EQ(context.client, "800");
  EXPECT_EQ(context.sysid, "SIM");
  EXPECT_EQ(context.language, "D");
  EXPECT_EQ(context.call_type, "synchronous");
  EXPECT_FALSE(context.stateful);
}

// ---- authorization ----

TEST_F(ServerTest, TheAuthorizationCheckSeesTheCallerAndItsRefusalIsWhatAbapGets) {
  sap_rfc::install_function(connection, "Z_PY_ADD");
  // Atomic because the handlers' thread counts while the test thread reads.
  std::atomic<int> handled{0};
  Worker worker(
      [&](const PendingCall&) {
        ++handled;
        return exports({{"RESULT", text("3")}});
      },
      [](const PendingCall& check) {
        // The reply of the check decides: a failure is passed to ABAP as its system failure, and
        // an empty set of exports lets the call go on to the handler.
        if (check.context().user == "MALLORY")
          return Reply::failure("MALLORY may not call " + check.context().function);
        return exports({});
      });
  const Json refused = call_server("Z_PY_ADD", {{"A", "1"}, {"B", "2"}}, {{"user", "mallory"}});
  EXPECT_EQ(refused, Json::parse(R"({"system_failure": "MALLORY may not call Z_PY_ADD"})"));
  // Still zero after the refusal, so the handler was not asked at all.
  EXPECT_EQ(handled, 0);
  worker.await_listening(1);
  const Json allowed = call_server("Z_PY_ADD", {{"A", "1"}, {"B", "2"}}, {{"user", "alice"}, {"client", "800"}});
  EXPECT_EQ(allowed, Json::parse(R"({"exports": {"RESULT": "3"}})"));
  EXPECT_EQ(handled, 1);
  worker.stop();
  ASSERT_EQ(worker.calls().size(), 2u);
  EXPECT_EQ(worker.calls()[0].outcome, Outcome::Refused);
  EXPECT_EQ(worker.calls()[0].detail, "MALLORY may not call Z_PY_ADD");
  EXPECT_EQ(worker.calls()[1].outcome, Outcome::Served);
  // More entries than calls are expected: one for the refused check, two for the permitted call,
  // and possibly one for the ping that stops the worker. Entry 1 is therefore the check of the
  // second call, not its handler.
  ASSERT_GE(worker.contexts.size(), 2u);
  EXPECT_EQ(worker.contexts[0].user, "MALLORY");
  EXPECT_EQ(worker.contexts[0].sysid, "SIM");
  EXPECT_EQ(worker.contexts[1].client, "800");
}

// ---- the connection ----

TEST_F(ServerTest, ABrokenConnectionIsLostAndGivenUpAndTheRegistrationOpensAgain) {
  // The connection breaks in two ways, by a restart of the gateway and by an error injected into
  // the listen, and both must end in the same state. No worker is used, because it would reopen
  // the registration before it could be examined.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "gateway restarted" : "dropped while listening");
    ServerRegistration registration({{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}}, false);
    registration.open();
    if (restart) {
      EXPECT_EQ(rfcsim_restart_gateway(), 1u);
    } else {
      ASSERT_EQ(rfcsim_fail("RfcListenAndDispatch", 1, RFC_COMMUNICATION_FAILURE), 0);
    }
    const ListenResult lost = registration.listen(0);
    EXPECT_EQ(lost.outcome, Outcome::Lost);
    EXPECT_EQ(lost.code, RFC_COMMUNICATION_FAILURE);
    EXPECT_FALSE(lost.open);
    EXPECT_FALSE(registration.is_open());
    // The SDK holds the dead handle until it is closed: once the new registration is made.
    EXPECT_EQ(rfcsim_live("registration"), 1);
    // Opening again registers anew and then closes the dead handle, so one live handle remains. A
    // count of two would mean that the old one was leaked.
    registration.open();
    EXPECT_EQ(rfcsim_registrations(kProgram), 1u);
    EXPECT_EQ(rfcsim_live("registration"), 1);
    EXPECT_EQ(registration.listen(0).outcome, Outcome::Idle);
    registration.close();
  }
}

TEST_F(ServerTest, TheEndOfAnAbapSessionEndsTheRegistrationAndTheDeadHandleIsClosedOnceItRegistersAgain) {
  sap_rfc::install_function(connection, "Z_PY_ADD");
  ServerRegistration registration({{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}}, false);
  registration.open();
  std::thread handlers([&] {
    while (const std::shared_ptr<PendingCall> call = registration.next_call())
      call->answer(exports({{"RESULT", text("3")}}));
  });
  const long session = rfcsim_open_abap_session(kProgram);
  // The ABAP call blocks until it is answered, and the answer needs this thread to listen. It
  // therefore runs on a thread of its own, as does the handler.
  auto abap = std::async(std::launch::async, [session] {
    return Json::parse(rfcsim_call_in_session(session, "Z_PY_ADD", R"({"A": "1", "B": "2"})", 10000));
  });
  EXPECT_EQ(registration.listen(10).outcome, Outcome::Served);
  EXPECT_EQ(abap.get(), Json::parse(R"({"exports": {"RESULT": "3"}})"));
  ASSERT_EQ(rfcsim_close_abap_session(session), 0);
  // Closing the session is noticed only by the next listen, which reports Ended with RFC_CLOSED
  // instead of a lost connection.
  const ListenResult ended = registration.listen(10);
  EXPECT_EQ(ended.outcome, Outcome::Ended);
  EXPECT_EQ(ended.code, RFC_CLOSED);
  EXPECT_FALSE(ended.open);
  EXPECT_FALSE(registration.is_open());
  EXPECT_EQ(rfcsim_live("registration"), 1) << "the SDK holds the dead handle until it is closed";
  registration.open();
  EXPECT_EQ(rfcsim_registrations(kProgram), 1u);
  EXPECT_EQ(rfcsim_live("registration"), 1) << "the dead handle was closed once the new one was registered";
  // Without this the handler loop would keep waiting in next_call and the join would not return.
  registration.retire();
  handlers.join();
  registration.close();
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(ServerTest, AHandlerCallsBackIntoTheCallingSessionOnlyUntilItAnswers) {
  sap_rfc::install_function(connection, "Z_PY_ADD");
  ServerRegistration registration({{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}}, false);
  registration.open();
  std::string stored;
  std::string not_found;
  bool refused_after_the_answer = false;
  std::thread handlers([&] {
    // Takes a single call and does not loop, so the thread ends by itself and the test needs no
    // retire before the join.
    const std::shared_ptr<PendingCall> call = registration.next_call();
    // Stores a value in the calling session, and a separate callback reads it back. Getting 'kept'
    // shows that the two callbacks shared one session.
    call->call_back("RFCSIM_SESSION_SET", {{"VALUE", text("kept")}});
    for (const auto& [name, value] : call->call_back("RFCSIM_SESSION_GET", {})) {
      if (name == "VALUE") stored = text_of(value);
    }
    try {
      // A callback that fails raises an RfcError in the handler but does not end the call, which
      // is still answered normally below.
      call->call_back("Z_NOWHERE", {});
    } catch (const RfcError& failed) {
      not_found = failed.info().key;
    }
    call->answer(exports({{"RESULT", text("3")}}));
    try {
      // Once answered, the call no longer belongs to the handler, so a callback throws
      // std::logic_error instead of reaching the session.
      call->call_back("RFCSIM_SESSION_GET", {});
    } catch (const std::logic_error&) {
      refused_after_the_answer = true;
    }
  });
  auto abap = std::async(std::launch::async, [] { return call_server("Z_PY_ADD", {{"A", "1"}, {"B", "2"}}); });
  EXPECT_EQ(registration.listen(10).outcome, Outcome::Served);
  handlers.join();
  EXPECT_EQ(abap.get(), Json::parse(R"({"exports": {"RESULT": "3"}})"));
  EXPECT_EQ(stored, "'kept'") << "both callbacks ran in the one calling session";
  EXPECT_EQ(not_found, "FU_NOT_FOUND");
  EXPECT_TRUE(refused_after_the_answer);
  registration.listen(10);  // the report's session ended: RFC_CLOSED
  registration.close();
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(ServerTest, ARegistrationTheGatewayRefusesRaisesItsError) {
  ServerRegistration wrong_gateway({{"PROGRAM_ID", kProgram}, {"GWHOST", "elsewhere"}, {"GWSERV", "sapgw00"}}, false);
  EXPECT_THROW(wrong_gateway.open(), RfcError);
  EXPECT_FALSE(wrong_gateway.is_open());
  ServerRegistration injected({{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}}, false);
  ASSERT_EQ(rfcsim_fail("RfcRegisterServer", 1, RFC_COMMUNICATION_FAILURE), 0);
  EXPECT_THROW(injected.open(), RfcError);
  EXPECT_FALSE(injected.is_open());
  // The error was injected for one call, so the same object can register now: a failed open leaves
  // it reusable. It is not closed here, so TearDown also checks that its destructor does that.
  injected.open();
  EXPECT_TRUE(injected.is_open());
}

TEST_F(ServerTest, AbandonAnswersTheCallInProgressAtOnceAndDropsTheLateAnswer) {
  sap_rfc::install_function(connection, "Z_PY_ADD");
  // Three promises fix the order of events: taken tells that the handler holds the call, release
  // keeps it from answering until the call has been abandoned, and late carries what its answer
  // returned.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> late;
  std::promise<void> taken;
  ServerRegistration registration({{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}}, false);
  registration.open();
  std::thread handlers([&] {
    const std::shared_ptr<PendingCall> call = registration.next_call();
    taken.set_value();
    released.wait();
    late.set_value(call->answer(exports({{"RESULT", text("3")}})));
  });
  ListenResult result;
  std::thread listener([&] { result = registration.listen(10); });
  auto abap = std::async(std::launch::async, [] { return call_server("Z_PY_ADD", {{"A", "1"}, {"B", "2"}}); });
  // Without this wait abandon could run before the call had arrived, and there would be no call in
  // progress to answer.
  taken.get_future().wait();
  // The handler holds the call; closing the registration under the listening thread is refused.
  EXPECT_THROW(registration.close(), std::logic_error);
  registration.abandon("the server is stopping");
  EXPECT_EQ(abap.get(), Json::parse(R"({"system_failure": "the server is stopping"})"));
  listener.join();
  EXPECT_EQ(result.outcome, Outcome::Failed);
  release.set_value();
  // False means that the answer was dropped: ABAP already has the system failure, and a call is
  // answered only once.
  EXPECT_FALSE(late.get_future().get());
  handlers.join();
  // The failed call may already have closed the registration, so its state is checked first.
  if (registration.is_open()) registration.close();
  registration.retire();
  EXPECT_EQ(registration.next_call(), nullptr);
}

// ---- descriptions declared by the program ----

FieldSpec field(std::string name, std::string type, unsigned length = 0, unsigned decimals = 0,
                std::vector<FieldSpec> fields = {}) {
  // A length or decimals of 0 counts as not given, which suits types of fixed size; a CHAR without
  // a length is refused.
  return FieldSpec{std::move(name), std::move(type), length, decimals, std::move(fields)};
}

ParameterSpec parameter(FieldSpec spec, std::string direction) {
  ParameterSpec out;
  out.field = std::move(spec);
  out.direction = std::move(direction);
  return out;
}

// Every type, in an order whose offsets need padding, inside a structure
// inside a table, and as parameters.
std::vector<FieldSpec> every_type() {
  // At two bytes per character the CHAR of 3 ends at byte 6, so the INT after it has to move to
  // byte 8. RFCTYPE_INT8 and the lower-case xstring check that a type may be written with its
  // prefix and in either case.
  return {field("C", "CHAR", 3),   field("I", "INT"),           field("N", "NUM", 5),  field("F", "FLOAT"),
          field("D", "DATE"),      field("I2", "INT2"),         field("T", "TIME"),    field("I1", "INT1"),
          field("P", "BCD", 5, 2), field("I8", "RFCTYPE_INT8"), field("X", "BYTE", 3), field("S", "STRING"),
          field("XS", "xstring")};
}

TEST_F(ServerTest, ADeclaredInterfaceIsLaidOutAsTheSdkDocumentsAndServesEveryType) {
  FunctionSpec spec;
  spec.name = "Z_DECLARED";
  std::vector<FieldSpec> line = every_type();
  line.push_back(field("INNER", "STRUCTURE", 0, 0, {field("B", "INT1"), field("E", "INT8")}));
  line.push_back(field("SUB", "TABLE", 0, 0, {field("V", "CHAR", 1)}));
  spec.parameters.push_back(parameter(field("ROWS", "TABLE", 0, 0, line), "TABLES"));
  spec.parameters.push_back(parameter(field("HEAD", "STRUCTURE", 0, 0, every_type()), "CHANGING"));
  // Each element is copied because its name is changed: C becomes the import P_C. With ROWS, HEAD
  // and ECHO this makes 16 parameters.
  for (FieldSpec scalar : every_type()) {
    scalar.name = "P_" + scalar.name;
    spec.parameters.push_back(parameter(scalar, "IMPORT"));
  }
  spec.parameters.push_back(parameter(field("ECHO", "STRING"), "EXPORT"));
  spec.exceptions.emplace_back("FAILED", "It failed");
  const sap_rfc::ParameterDirections directions = sap_rfc::install_function(spec);
  // The directions come back in the order of the declaration, which the checks of the first and
  // the last entry rely on.
  ASSERT_EQ(directions.size(), spec.parameters.size());
  EXPECT_EQ(directions[0], std::make_pair(std::string("ROWS"), std::string("TABLES")));
  EXPECT_EQ(directions.back(), std::make_pair(std::string("ECHO"), std::string("EXPORT")));

  std::map<std::string, std::string> seen;
  Worker worker([&](const PendingCall& call) {
    seen = imports_of(call);
    // The echoed values include the quotes of text_of, hence '3.50'|'0102' in the answer; 3.5
    // gained its second decimal from the BCD's declaration.
    return exports({{"ECHO", text(seen["P_P"] + "|" + seen["P_XS"])}});
  });
  const Json row = {{"C", "abc"},
                    {"I", "7"},
                    {"N", "42"},
                    {"F", "0.5"},
                    {"D", "20240229"},
                    {"I2", "-3"},
                    {"T", "120000"},
                    {"I1", "9"},
                    {"P", "-1.25"},
                    {"I8", "-8"},
                    {"X", "0A0B0C"},
                    {"S", "text"},
                    {"XS", "FF"},
                    {"INNER", {{"B", "1"}, {"E", "2"}}},
                    {"SUB", Json::array({{{"V", "v"}}})}};
  const Json answer = call_server("Z_DECLARED", {{"ROWS", Json::array({row})}, {"P_P", "3.5"}, {"P_XS", "0102"}});
  ASSERT_TRUE(answer.contains("exports")) << answer.dump();
  EXPECT_EQ(answer["exports"]["ECHO"], "'3.50'|'0102'");
  // The handler returns only ECHO, so the row comes back as ABAP sent it, after conversion. Every
  // type sits side by side in it, and a wrong offset or length would show as a damaged neighbour.
  EXPECT_EQ(answer["exports"]["ROWS"][0], Json::parse(R"({"C": "abc", "I": "7", "N": "00042",
      "F": "5.0000000000000000E-01", "D": "20240229", "I2": "-3", "T": "120000", "I1": "9", "P": "-1.25",
      "I8": "-8", "X": "0A0B0C", "S": "text", "XS": "FF", "INNER": {"B": "1", "E": "2"}, "SUB": [{"V": "v"}]})"));
  EXPECT_EQ(seen["ROWS"],
            "[{C='abc';I='7';N='00042';F='5.0000000000000000E-01';D='20240229';I2='-3';T='120000';I1='9';P='-1.25';"
            "I8='-8';X='0A0B0C';S='text';XS='FF';INNER={B='1';E='2';};SUB=[{V='v';}];}]");
}

TEST_F(ServerTest, ADeclarationThatCannotBeBuiltNamesWhatIsWrongAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    FieldSpec bad;
    const char* direction;
    const char* says;
  };
  // The last column is a part of the message, not all of it. The limits are just exceeded: a BCD
  // of 2 bytes holds 2 x 2 - 1 = 3 decimals, and 4 are asked for. The nested case expects the path
  // to the bad field, with function, table and field name.
  const std::vector<Case> cases = {
      {"unknown type", field("P", "CHR", 3), "IMPORT", "Z_BAD parameter P: unknown type 'CHR'"},
      {"no length", field("P", "CHAR"), "IMPORT", "Z_BAD parameter P: a CHAR needs a length"},
      {"BCD too long", field("P", "BCD", 17), "IMPORT", "a BCD has 1 to 16 bytes"},
      {"too many decimals", field("P", "BCD", 2, 4), "IMPORT", "at most 2 x bytes - 1 decimals"},
      {"decimals elsewhere", field("P", "INT", 0, 1), "IMPORT", "only a BCD has decimals"},
      {"TABLES of a scalar", field("P", "INT"), "TABLES", "a TABLES parameter must have type TABLE"},
      {"unknown direction", field("P", "INT"), "INPUT", "unknown direction 'INPUT'"},
      {"structure without fields", field("P", "STRUCTURE"), "IMPORT", "a STRUCTURE needs fields"},
      {"fields of a scalar", field("P", "INT", 0, 0, {field("Q", "INT")}), "IMPORT",
       "only a STRUCTURE or TABLE has fields"},
      {"long name", field("A_NAME_OF_MORE_THAN_THIRTY_CHARS", "INT"), "IMPORT", "has more than 30 characters"},
      {"bad nested field",
       field("P", "TABLE", 0, 0, {field("Q", "INT"), field("R", "DATE", 0, 0, {field("Z", "INT")})}), "TABLES",
       "Z_BAD-P field R: only a STRUCTURE or TABLE has fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the simulator's call counters back, so that the counts below belong to this case alone.
    rfcsim_reset();
    FunctionSpec spec;
    spec.name = "Z_BAD";
    // A parameter that builds first, so that something must be cleaned up.
    spec.parameters.push_back(parameter(field("GOOD", "STRUCTURE", 0, 0, {field("A", "CHAR", 2)}), "IMPORT"));
    spec.parameters.push_back(parameter(c.bad, c.direction));
    // Only std::invalid_argument is caught, since a bad declaration is the caller's mistake; an
    // RfcError here would fail the test. ADD_FAILURE does not leave the test, so the cleanup
    // counts are checked in any case.
    try {
      sap_rfc::install_function(spec);
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& refused) {
      EXPECT_NE(std::string(refused.what()).find(c.says), std::string::npos) << refused.what();
    }
    // As many descriptions destroyed as created means that nothing is left of the half-built
    // function, including the GOOD structure. The install must not have been tried at all.
    EXPECT_EQ(rfcsim_calls("RfcDestroyFunctionDesc"), rfcsim_calls("RfcCreateFunctionDesc"));
    EXPECT_EQ(rfcsim_calls("RfcDestroyTypeDesc"), rfcsim_calls("RfcCreateTypeDesc"));
    EXPECT_EQ(rfcsim_calls("RfcInstallServerFunction"), 0u);
  }
}

TEST_F(ServerTest, AnSdkFailureWhileBuildingOrInstallingRaisesItAndLeavesNothingBehind) {
  for (const char* function : {"RfcCreateFunctionDesc", "RfcCreateTypeDesc", "RfcAddTypeField", "RfcSetTypeLength",
                               "RfcAddParameter", "RfcAddException", "RfcInstallServerFunction"}) {
    SCOPED_TRACE(function);
    rfcsim_reset();
    FunctionSpec spec;
    spec.name = "Z_FAILS";
    // The structure is there so that the type functions are called, and the exception so that
    // RfcAddException is. Without them some of the injected errors would never occur.
    spec.parameters.push_back(parameter(field("S", "STRUCTURE", 0, 0, {field("A", "CHAR", 2)}), "IMPORT"));
    spec.exceptions.emplace_back("FAILED", "");
    ASSERT_EQ(rfcsim_fail(function, 1, RFC_INVALID_PARAMETER), 0);
    try {
      sap_rfc::install_function(spec);
      ADD_FAILURE() << "installed";
    } catch (const RfcError& failed) {
      EXPECT_EQ(failed.info().operation, function);
    }
    // Every description made is destroyed; a creation that failed made none.
    const auto made = [function](const char* create) {
      // A call counter includes the call that failed, which created nothing to destroy. If
      // RfcCreateTypeDesc fails on its first call, the count is 1, and 1 - 1 = 0 destructions are
      // expected.
      return rfcsim_calls(create) - (std::string(function) == create ? 1 : 0);
    };
    EXPECT_EQ(rfcsim_calls("RfcDestroyFunctionDesc"), made("RfcCreateFunctionDesc"));
    EXPECT_EQ(rfcsim_calls("RfcDestroyTypeDesc"), made("RfcCreateTypeDesc"));
    EXPECT_EQ(rfcsim_misuse(), 0u);
  }
}

TEST_F(ServerTest, AFunctionTheRepositoryDoesNotKnowRaisesItsError) {
  try {
    // Here the interface is looked up through the connection instead of being declared, and the
    // system's own error key has to reach the caller in the RfcError.
    sap_rfc::install_function(connection, "Z_DOES_NOT_EXIST");
    ADD_FAILURE() << "installed";
  } catch (const RfcError& missing) {
    EXPECT_EQ(missing.info().key, "FU_NOT_FOUND");
  }
}

}  // namespace
