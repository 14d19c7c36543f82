// ABAP sessions at a registered server: a session keeps the registration its
// first call took until it ends with RFC_CLOSED, callers wait for a free
// registration, the gateway's reginfo limits who registers and how often,
// and a server function calls back into the calling session.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"

namespace rfcsim_test {
namespace {

class SessionTest : public SimulatorTest {};

const Json kAdd = {{"A", "1"}, {"B", "2"}};

// What a server function saw of each call: the connection and the server context.
struct SeenCall {
  RFC_CONNECTION_HANDLE connection;
  std::string session_id;
  int stateful;
};

class Seen {
 public:
  void note(RFC_CONNECTION_HANDLE connection) {
    RFC_SERVER_CONTEXT context{};
    EXPECT_EQ(RfcGetServerContext(connection, &context, nullptr), RFC_OK);
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({connection, utf8(context.sessionID), context.isStateful});
  }
  std::vector<SeenCall> calls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenCall> calls_;
};

RFC_RC add_and_note(Seen& seen, RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function) {
  seen.note(connection);
  const int sum = std::stoi(get_chars(function, "A", 11)) + std::stoi(get_chars(function, "B", 11));
  return set_chars(function, "RESULT", std::to_string(sum));
}

// Listens on one registration until a listen returns a code that ends it; keeps every code.
class Listening {
 public:
  explicit Listening(RFC_CONNECTION_HANDLE handle)
      : thread_([this, handle] {
          for (;;) {
            const RFC_RC rc = RfcListenAndDispatch(handle, 10, nullptr);
            codes_.push_back(rc);
            if (rc != RFC_OK && rc != RFC_RETRY && rc != RFC_ABAP_EXCEPTION) return;
          }
        }) {}
  ~Listening() { codes(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  const std::vector<RFC_RC>& codes() {
    if (thread_.joinable()) thread_.join();
    return codes_;
  }

 private:
  std::vector<RFC_RC> codes_;
  std::thread thread_;
};

TEST_F(SessionTest, ASessionKeepsItsRegistrationForAllItsCallsAndItsEndClosesIt) {
  Seen seen;
  ASSERT_EQ(install("Z_PY_ADD", [&seen](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function,
                                        RFC_ERROR_INFO*) { return add_and_note(seen, connection, function); }),
            RFC_OK);
  Registered first;
  Registered second;
  Listening on_first(first.get());
  Listening on_second(second.get());
  ASSERT_TRUE(wait_listening(2));
  const long session = rfcsim_open_abap_session(kProgram);
  ASSERT_GT(session, 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call_in_session(session, "Z_PY_ADD", kAdd), Json({{"exports", {{"RESULT", "3"}}}}));
  EXPECT_EQ(rfcsim_listening(kProgram), 1u) << "the held registration is no one else's";
  // A short report meanwhile: a session of one call, on the other registration.
  EXPECT_EQ(call_server("Z_PY_ADD", kAdd), Json({{"exports", {{"RESULT", "3"}}}}));
  const std::vector<SeenCall> calls = seen.calls();
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(calls[i].connection, calls[0].connection) << "call " << i;
    EXPECT_EQ(calls[i].session_id, calls[0].session_id) << "call " << i;
  }
  EXPECT_EQ(calls[0].session_id.size(), 32u);
  EXPECT_NE(calls[5].connection, calls[0].connection);
  EXPECT_NE(calls[5].session_id, calls[0].session_id);
  EXPECT_EQ(on_second.codes(), (std::vector<RFC_RC>{RFC_OK, RFC_CLOSED})) << "the report's end closes its registration";

  ASSERT_EQ(rfcsim_close_abap_session(session), 0);
  const RFC_CONNECTION_HANDLE held = calls[0].connection;
  Listening& ended = held == first.get() ? on_first : on_second;
  std::vector<RFC_RC> five_calls_then_closed(5, RFC_OK);
  five_calls_then_closed.push_back(RFC_CLOSED);
  EXPECT_EQ(ended.codes(), five_calls_then_closed);
  EXPECT_EQ(rfcsim_registrations(kProgram), 0u);
  EXPECT_EQ(rfcsim_live("registration"), 2) << "the library holds what it closed until the program closes it";
  EXPECT_EQ(first.close(), RFC_INVALID_HANDLE);
  EXPECT_EQ(second.close(), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_live("registration"), 0);
  EXPECT_EQ(rfcsim_close_abap_session(session), 1) << "a session ends once";
  EXPECT_EQ(call_in_session(session, "Z_PY_ADD", kAdd).count("error"), 1u);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(SessionTest, ACallerThatFindsEveryRegistrationHeldWaitsForOneThenTimesOutDuringAllocate) {
  ASSERT_EQ(install("Z_PY_ADD", [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                                   RFC_ERROR_INFO*) { return set_chars(function, "RESULT", "3"); }),
            RFC_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread server([&] { serve_until(stop, served); });
  ASSERT_TRUE(wait_listening(1));
  const long holder = rfcsim_open_abap_session(kProgram);
  ASSERT_EQ(call_in_session(holder, "Z_PY_ADD", kAdd), Json({{"exports", {{"RESULT", "3"}}}}));

  const Json late = call_server("Z_PY_ADD", kAdd, 50);
  const std::string failure = late.value("communication_failure", "");
  EXPECT_NE(failure.find("timeout during allocate"), std::string::npos) << late;
  EXPECT_NE(failure.find("1 held by ABAP sessions"), std::string::npos) << late;

  Json waited;
  std::thread waiting([&waited] { waited = call_server("Z_PY_ADD", kAdd, 10000); });
  // The holder's later calls still reach its registration while the other caller waits.
  EXPECT_EQ(call_in_session(holder, "Z_PY_ADD", kAdd), Json({{"exports", {{"RESULT", "3"}}}}));
  ASSERT_EQ(rfcsim_close_abap_session(holder), 0);
  waiting.join();
  EXPECT_EQ(waited, Json({{"exports", {{"RESULT", "3"}}}}))
      << "served once the holder ended and the server registered again";
  stop = true;
  server.join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(rfcsim_live("registration"), 0);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(SessionTest, AFailureThatClosesTheRegistrationGivesTheSessionANewOneForItsNextCall) {
  Seen seen;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&seen](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
                      if (std::stoi(get_chars(function, "B", 11)) == 0) {
                        put(info->message, "B is zero");
                        return RFC_EXTERNAL_FAILURE;
                      }
                      return add_and_note(seen, connection, function);
                    }),
            RFC_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread server([&] { serve_until(stop, served); });
  ASSERT_TRUE(wait_listening(1));
  const long session = rfcsim_open_abap_session(kProgram);
  EXPECT_EQ(call_in_session(session, "Z_PY_ADD", kAdd).count("exports"), 1u);
  EXPECT_EQ(call_in_session(session, "Z_PY_ADD", {{"A", "1"}, {"B", "0"}}), Json({{"system_failure", "B is zero"}}));
  EXPECT_EQ(call_in_session(session, "Z_PY_ADD", kAdd).count("exports"), 1u);
  rfcsim_close_abap_session(session);
  stop = true;
  server.join();
  const std::vector<SeenCall> calls = seen.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].session_id, calls[0].session_id) << "a new connection, a new RFC session";
  EXPECT_EQ(rfcsim_live("registration"), 0);
}

// ---- the gateway's reginfo ----

struct ReginfoCase {
  const char* name;
  const char* gateway;  // the system's "gateway" entry
  const char* program;
  unsigned registered;  // of three attempts
  const char* refusal;  // in the message of the first refused attempt
};

std::ostream& operator<<(std::ostream& out, const ReginfoCase& c) {
  return out << c.name;
}

const ReginfoCase kReginfo[] = {
    {"no_limit", R"({"gwhost": "localhost", "gwserv": "sapgw00"})", "ANY_ID", 3, ""},
    {"at_most_two", R"({"gwhost": "localhost", "gwserv": "sapgw00", "reginfo": {"QUILLFEN_PY": {"max": 2}}})",
     "QUILLFEN_PY", 2, "NO=2"},
    {"host_allowed",
     R"({"gwhost": "localhost", "gwserv": "sapgw00", "reginfo": {"QUILLFEN_*": {"hosts": ["local*"]}}})", "QUILLFEN_PY",
     3, ""},
    {"host_not_allowed",
     R"({"gwhost": "localhost", "gwserv": "sapgw00", "reginfo": {"QUILLFEN_PY": {"hosts": ["appserver1"]}}})",
     "QUILLFEN_PY", 0, "not a HOST= of TP=QUILLFEN_PY"},
    {"not_listed", R"({"gwhost": "localhost", "gwserv": "sapgw00", "reginfo": {"OTHER": {}}})", "QUILLFEN_PY", 0,
     "no entry for TP=QUILLFEN_PY"},
    {"acl_mode_on_the_gateway_host", R"({"gwhost": "localhost", "gwserv": "sapgw00", "acl_mode": 1})", "QUILLFEN_PY", 3,
     ""},
    {"acl_mode_elsewhere", R"({"gwhost": "sapgw.example", "gwserv": "sapgw00", "acl_mode": 1})", "QUILLFEN_PY", 0,
     "only the gateway's own host may register"},
};

class ReginfoTest : public SessionTest, public ::testing::WithParamInterface<ReginfoCase> {};

TEST_P(ReginfoTest, DecidesWhoRegistersAndHowOften) {
  const ReginfoCase& c = GetParam();
  const std::string system = std::string(R"({"gateway": )") + c.gateway + "}";
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  const Json gateway = Json::parse(c.gateway);
  const Params params{{"PROGRAM_ID", c.program}, {"GWHOST", gateway["gwhost"]}, {"GWSERV", "sapgw00"}};
  std::vector<RFC_CONNECTION_HANDLE> handles;
  std::string refusal;
  for (int i = 0; i < 3; ++i) {
    RFC_ERROR_INFO info{};
    const RFC_CONNECTION_HANDLE handle = register_with(params, &info);
    if (handle != nullptr) {
      handles.push_back(handle);
    } else if (refusal.empty()) {
      EXPECT_EQ(info.code, RFC_COMMUNICATION_FAILURE);
      refusal = message_of(info);
    }
  }
  EXPECT_EQ(handles.size(), c.registered);
  EXPECT_EQ(rfcsim_registrations(c.program), c.registered);
  if (c.registered < 3) {
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("not allowed by the gateway"), std::string::npos) << refusal;
  }
  if (!handles.empty() && c.registered < 3) {
    // NO= counts the registrations at once: closing one makes room.
    RfcCloseConnection(handles.back(), nullptr);
    handles.back() = register_with(params);
    EXPECT_NE(handles.back(), nullptr);
  }
  for (const RFC_CONNECTION_HANDLE handle : handles) RfcCloseConnection(handle, nullptr);
  EXPECT_EQ(rfcsim_live("registration"), 0);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Gateway, ReginfoTest, ::testing::ValuesIn(kReginfo),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AReginfoThatCannotBeReadIsRefused) {
  for (const char* gateway : {R"({"gwhost": "h", "gwserv": "s", "reginfo": []})",
                              R"({"gwhost": "h", "gwserv": "s", "reginfo": {"P": {"max": 0}}})",
                              R"({"gwhost": "h", "gwserv": "s", "reginfo": {"P": {"most": 2}}})",
                              R"({"gwhost": "h", "gwserv": "s", "acl_mode": 2})"}) {
    const std::string system = std::string(R"({"gateway": )") + gateway + "}";
    EXPECT_NE(rfcsim_load_system(system.c_str()), 0) << gateway;
    EXPECT_NE(std::string(rfcsim_last_error()).find("gateway."), std::string::npos) << rfcsim_last_error();
  }
}

// ---- callbacks into the calling session ----

// Stores VALUE in the calling session through a callback, or reads it back.
RFC_RC call_back(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  const std::string value = std::to_string(std::stoi(get_chars(function, "A", 11)));
  const char* name = value == "0" ? "RFCSIM_SESSION_GET" : "RFCSIM_SESSION_SET";
  const RFC_FUNCTION_DESC_HANDLE desc = RfcGetFunctionDesc(connection, sap_text(u16(name).c_str()), info);
  if (desc == nullptr) return info->code;
  const RFC_FUNCTION_HANDLE back = RfcCreateFunction(desc, nullptr);
  if (value != "0") set_chars(back, "VALUE", value);
  const RFC_RC rc = RfcInvoke(connection, back, info);
  const std::string got = rc == RFC_OK && value == "0" ? get_string(back, "VALUE") : value;
  RfcDestroyFunction(back, nullptr);
  if (rc != RFC_OK) return rc;
  return set_chars(function, "RESULT", got.empty() ? "-1" : got);
}

TEST_F(SessionTest, ACallbackRunsInTheCallingSessionWhileTheCallIsServed) {
  ASSERT_EQ(install("Z_PY_ADD", call_back), RFC_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread first([&] { serve_until(stop, served); });
  std::thread second([&] { serve_until(stop, served); });
  ASSERT_TRUE(wait_listening(2));
  const long alice = rfcsim_open_abap_session(kProgram);
  const long bob = rfcsim_open_abap_session(kProgram);
  EXPECT_EQ(call_in_session(alice, "Z_PY_ADD", {{"A", "7"}, {"B", "0"}}), Json({{"exports", {{"RESULT", "7"}}}}));
  EXPECT_EQ(call_in_session(bob, "Z_PY_ADD", {{"A", "0"}, {"B", "0"}}), Json({{"exports", {{"RESULT", "-1"}}}}))
      << "another session keeps nothing of alice's";
  EXPECT_EQ(call_in_session(alice, "Z_PY_ADD", {{"A", "0"}, {"B", "0"}}), Json({{"exports", {{"RESULT", "7"}}}}))
      << "what a callback stored stays in the calling session for its later callbacks";
  rfcsim_close_abap_session(alice);
  rfcsim_close_abap_session(bob);
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(rfcsim_live("function"), 0);
}

TEST_F(SessionTest, OutsideItsServerFunctionARegistrationHasNoOneToCallBack) {
  Registered server;
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcGetFunctionDesc(server.get(), sap_text(u"RFCSIM_SESSION_GET"), &info), nullptr);
  EXPECT_EQ(info.code, RFC_ILLEGAL_STATE);
  Connection repository;
  const RFC_FUNCTION_HANDLE function = RfcCreateFunction(describe(repository.get(), "RFCSIM_SESSION_GET"), nullptr);
  EXPECT_EQ(RfcInvoke(server.get(), function, &info), RFC_ILLEGAL_STATE);
  EXPECT_NE(message_of(info).find("only inside its server function"), std::string::npos) << message_of(info);
  RfcDestroyFunction(function, nullptr);
  EXPECT_EQ(rfcsim_misuse(), 2u);
}

// ---- stateful ----

TEST_F(SessionTest, AStatefulConnectionStaysStatefulForItsSessionOnly) {
  Seen seen;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&seen](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO*) {
                      const RFC_RC rc = add_and_note(seen, connection, function);
                      if (std::stoi(get_chars(function, "A", 11)) == 9) RfcSetServerStateful(connection, 1, nullptr);
                      return rc;
                    }),
            RFC_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread server([&] { serve_until(stop, served); });
  ASSERT_TRUE(wait_listening(1));
  const long session = rfcsim_open_abap_session(kProgram);
  call_in_session(session, "Z_PY_ADD", {{"A", "9"}, {"B", "1"}});
  call_in_session(session, "Z_PY_ADD", kAdd);
  rfcsim_close_abap_session(session);
  call_server("Z_PY_ADD", kAdd);
  stop = true;
  server.join();
  const std::vector<SeenCall> calls = seen.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].stateful, 0);
  EXPECT_EQ(calls[1].stateful, 1);
  EXPECT_EQ(calls[2].stateful, 0) << "the next session starts stateless";
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

}  // namespace
}  // namespace rfcsim_test
