// LUWs that ABAP sends to a registered server: the check, the functions in
// order, commit or rollback, and the confirm, through the installed handlers;
// the server context of each function tells the LUW's kind and ID.
#include <string>
#include <vector>

#include "server_test_support.h"

namespace rfcsim_test {
namespace {

// What the handlers and the server function saw, in order; and what the check answers.
std::vector<std::string>& events() {
  // The handlers are plain function pointers without an argument for the test's own data, so the
  // log they share must be reachable from everywhere. It outlives each test, and SetUp empties it.
  static std::vector<std::string> seen;
  return seen;
}
RFC_RC& check_answer() {
  // Both check handlers return this value, so a test steers the whole LUW by setting it before
  // delivery: RFC_OK lets the functions run, RFC_EXECUTED skips them, and another code fails the
  // LUW.
  static RFC_RC answer = RFC_OK;
  return answer;
}

// Puts the unit type in front of the ID, for example "T:0011..." for a unit without queues and
// "Q:0011..." for one with a queue.
std::string unit_text(const RFC_UNIT_IDENTIFIER* identifier) {
  return std::string(1, static_cast<char>(identifier->unitType)) + ":" + utf8(identifier->unitID);
}

// Logs before it answers, so the check appears in the log even when the LUW is then skipped or
// refused.
RFC_RC SAP_API on_check(RFC_CONNECTION_HANDLE, const SAP_UC* tid) {
  events().push_back("check " + utf8(tid));
  return check_answer();
}
RFC_RC SAP_API on_commit(RFC_CONNECTION_HANDLE, const SAP_UC* tid) {
  events().push_back("commit " + utf8(tid));
  return RFC_OK;
}
RFC_RC SAP_API on_rollback(RFC_CONNECTION_HANDLE, const SAP_UC* tid) {
  events().push_back("rollback " + utf8(tid));
  return RFC_OK;
}
RFC_RC SAP_API on_confirm(RFC_CONNECTION_HANDLE, const SAP_UC* tid) {
  events().push_back("confirm " + utf8(tid));
  return RFC_OK;
}
// The handlers for background units use the same words as the ones for transaction IDs. That lets
// a single test compare the event lists of both families, with the ID text as the difference.
RFC_RC SAP_API on_check_unit(RFC_CONNECTION_HANDLE, const RFC_UNIT_IDENTIFIER* identifier) {
  events().push_back("check " + unit_text(identifier));
  return check_answer();
}
RFC_RC SAP_API on_commit_unit(RFC_CONNECTION_HANDLE, const RFC_UNIT_IDENTIFIER* identifier) {
  events().push_back("commit " + unit_text(identifier));
  return RFC_OK;
}
RFC_RC SAP_API on_rollback_unit(RFC_CONNECTION_HANDLE, const RFC_UNIT_IDENTIFIER* identifier) {
  events().push_back("rollback " + unit_text(identifier));
  return RFC_OK;
}
RFC_RC SAP_API on_confirm_unit(RFC_CONNECTION_HANDLE, const RFC_UNIT_IDENTIFIER* identifier) {
  events().push_back("confirm " + unit_text(identifier));
  return RFC_OK;
}
// Writes no event, so a state query would not show in the lists that the tests compare.
RFC_RC SAP_API on_get_state(RFC_CONNECTION_HANDLE, const RFC_UNIT_IDENTIFIER*, RFC_UNIT_STATE* state) {
  *state = RFC_UNIT_COMMITTED;
  return RFC_OK;
}

// The two IDs differ in length, 24 characters here and 32 for the unit. The test of malformed LUWs
// uses this difference by giving a background unit the shorter one.
const char* kTid = "0A0B0C0D0E0F101112131415";
const char* kUnit = "00112233445566778899AABBCCDDEEFF";

// Z_PY_ADD records the context it runs in; A = 0 raises an exception.
RFC_RC add(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  // The context belongs to the running call and has to be fetched here, inside the function. Its
  // type decides which of the other fields are read below: tid for transactional and queued calls,
  // the unit pointers for a background unit.
  RFC_SERVER_CONTEXT context{};
  EXPECT_EQ(RfcGetServerContext(connection, &context, nullptr), RFC_OK);
  std::string seen = "Z_PY_ADD A=" + rtrim(get_chars(function, "A", 11)) + " type " + std::to_string(context.type);
  if (context.type == RFC_TRANSACTIONAL || context.type == RFC_QUEUED) seen += " tid " + utf8(context.tid);
  if (context.type == RFC_BACKGROUND_UNIT) {
    seen += " unit " + unit_text(context.unitIdentifier) + " by " + utf8(context.unitAttributes->user);
  }
  events().push_back(seen);
  // Comes after the event is written, so a call that fails is still in the log.
  // FailingCallRollsBack counts on seeing "A=0" just before the rollback.
  if (rtrim(get_chars(function, "A", 11)) == "0") return raise_exception(info, "ZERO", "A is zero");
  return RFC_OK;
}

class ServerLuwTest : public SimulatorTest {
 protected:
  void SetUp() override {
    // The log and the check's answer are static and would otherwise carry over from the test
    // before. The LUW handlers are left out here on purpose, because one test needs the functions
    // to run without them.
    SimulatorTest::SetUp();
    events().clear();
    check_answer() = RFC_OK;
    ASSERT_EQ(install("Z_PY_ADD", add), RFC_OK);
  }
  // The null system ID installs the handlers for calls from every system.
  void install_handlers() {
    ASSERT_EQ(RfcInstallTransactionHandlers(nullptr, on_check, on_commit, on_rollback, on_confirm, nullptr), RFC_OK);
    ASSERT_EQ(RfcInstallBgRfcHandlers(nullptr, on_check_unit, on_commit_unit, on_rollback_unit, on_confirm_unit,
                                      on_get_state, nullptr),
              RFC_OK);
  }
  // One LUW (or confirm) served by one RfcListenAndDispatch.
  Json deliver(const Json& luw, RFC_RC* listened = nullptr) {
    // Each delivery gets a registration of its own and waits until it is listening before the LUW
    // is sent. The code of the listen is fetched after the answer has come, and just for callers
    // that ask for it.
    Registered server;
    Listen listen(server.get());
    EXPECT_TRUE(wait_listening(1));
    Json answer = parsed(rfcsim_send_luw(kProgram, luw.dump().c_str(), 10000));
    if (listened != nullptr) *listened = listen.rc();
    return answer;
  }
  // Passes the ID and no kind. The test of all kinds still expects the confirm at the handler that
  // fits the LUW, so the ID must be the one delivered before.
  Json confirm(const std::string& id) {
    Registered server;
    Listen listen(server.get());
    EXPECT_TRUE(wait_listening(1));
    return parsed(rfcsim_confirm_luw(kProgram, id.c_str(), 10000));
  }
};

// Builds one call of Z_PY_ADD per value, in the given order: {1, 2} gives two calls with A "1" and
// "2". B is fixed, so A tells the calls apart in the log. Numbers are sent as text.
Json luw(const std::string& kind, const std::string& id, const Json& queues, const std::vector<int>& a_values) {
  Json calls = Json::array();
  for (int a : a_values)
    calls.push_back({{"function", "Z_PY_ADD"}, {"imports", {{"A", std::to_string(a)}, {"B", "1"}}}});
  return {{"id", id}, {"kind", kind}, {"queues", queues}, {"calls", calls}};
}

struct KindCase {
  const char* kind;
  std::string id;
  Json queues;
  std::string type;  // RFC_CALL_TYPE as seen in the context
  // The ID as the handlers log it: the bare ID for a TID, or the ID with "T:" or "Q:" in front for
  // a unit.
  std::string seen_id;
};

class LuwKinds : public ServerLuwTest, public ::testing::WithParamInterface<KindCase> {};

// Delivery and confirm are two separate requests on two registrations, and both write to the same
// log. The single comparison at the end therefore checks the order across both.
TEST_P(LuwKinds, CheckCallsInOrderCommitThenConfirm) {
  install_handlers();
  const KindCase& c = GetParam();
  EXPECT_EQ(deliver(luw(c.kind, c.id, c.queues, {1, 2})), Json({{"ok", true}}));
  EXPECT_EQ(confirm(c.id), Json({{"ok", true}}));
  // The tail that add appends to its event, built the same way: " type 1 tid 0A0B..." for a
  // transactional LUW, " type 3 unit T:0011... by DEVELOPER" for a background unit.
  std::string context =
      " type " + c.type + (c.type == "3" ? " unit " + c.seen_id + " by DEVELOPER" : " tid " + c.seen_id);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"check " + c.seen_id, "Z_PY_ADD A=1" + context, "Z_PY_ADD A=2" + context,
                                      "commit " + c.seen_id, "confirm " + c.seen_id}));
}

// GoogleTest needs unique names, and background_unit occurs twice; the suffix for rows with queues
// tells the two apart.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LuwKinds,
    ::testing::Values(KindCase{"transactional", kTid, Json::array(), "1", kTid},
                      KindCase{"queued", kTid, Json::array({"ZQ_IN"}), "2", kTid},
                      KindCase{"background_unit", kUnit, Json::array(), "3", std::string("T:") + kUnit},
                      KindCase{"background_unit", kUnit, Json::array({"ZQ_A"}), "3", std::string("Q:") + kUnit}),
    [](const auto& info) { return std::string(info.param.kind) + (info.param.queues.empty() ? "" : "_queues"); });

// The sender learns that the work was done before, and the listen still counts as a success. With
// neither the function nor a commit in the log, the check is the sole event. listened starts as an
// error so that an unset code is noticed.
TEST_F(ServerLuwTest, ExecutedBeforeSkipsTheFunctions) {
  install_handlers();
  check_answer() = RFC_EXECUTED;
  RFC_RC listened = RFC_UNKNOWN_ERROR;
  EXPECT_EQ(deliver(luw("transactional", kTid, Json::array(), {1}), &listened), Json({{"executed_before", true}}));
  EXPECT_EQ(listened, RFC_OK);
  EXPECT_EQ(events(), std::vector<std::string>{std::string("check ") + kTid});
}

// A check that fails ends the LUW before it has begun, so there is no function to undo and no
// rollback event either.
TEST_F(ServerLuwTest, FailingCheckRunsNothingAndAbapSeesSystemFailure) {
  install_handlers();
  check_answer() = RFC_EXTERNAL_FAILURE;
  const Json answer = deliver(luw("transactional", kTid, Json::array(), {1}));
  ASSERT_TRUE(answer.contains("system_failure")) << answer;
  EXPECT_NE(answer["system_failure"].get<std::string>().find("check"), std::string::npos);
  EXPECT_EQ(events(), std::vector<std::string>{std::string("check ") + kTid});
}

// The second call fails: the LUW is rolled back, the third call never runs, and ABAP sees the exception.
TEST_F(ServerLuwTest, FailingCallRollsBack) {
  install_handlers();
  // The value 0 in the middle makes the second call raise ZERO. The first call has already run by
  // then, which is what the rollback is for, and A=3 must not appear in the log.
  const Json answer = deliver(luw("transactional", kTid, Json::array(), {1, 0, 3}));
  EXPECT_EQ(answer["exception"]["key"], "ZERO");
  const std::string context = std::string(" type 1 tid ") + kTid;
  EXPECT_EQ(events(), (std::vector<std::string>{std::string("check ") + kTid, "Z_PY_ADD A=1" + context,
                                                "Z_PY_ADD A=0" + context, std::string("rollback ") + kTid}));
}

// SetUp installs the function alone. The single event is the function's own, since nothing was
// there to log a check or a commit.
TEST_F(ServerLuwTest, WithoutHandlersTheFunctionsRunAllTheSame) {
  EXPECT_EQ(deliver(luw("transactional", kTid, Json::array(), {1})), Json({{"ok", true}}));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ServerLuwTest, MalformedLuwsAreRefusedUnsent) {
  // Each document breaks one rule: an ID that is too short, a unit with an ID of TID length, a
  // queued LUW without a queue, a LUW without calls, and an unknown kind.
  for (const Json& bad : {luw("transactional", "SHORT", Json::array(), {1}),
                          luw("background_unit", kTid, Json::array(), {1}), luw("queued", kTid, Json::array(), {1}),
                          luw("transactional", kTid, Json::array(), {}), luw("sideways", kTid, Json::array(), {1})}) {
    const Json answer = parsed(rfcsim_send_luw(kProgram, bad.dump().c_str(), 100));
    EXPECT_TRUE(answer.contains("error")) << bad;
  }
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace rfcsim_test
