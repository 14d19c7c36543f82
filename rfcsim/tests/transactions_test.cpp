// LUWs sent into the simulated system: tRFC, qRFC and bgRFC units run once
// per ID until confirmed, as one unit, and every failure point leaves the
// record that a resend needs.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

using Json = nlohmann::json;

Json luws() {
  return Json::parse(rfcsim_luws());
}

Json luw(const std::string& id) {
  for (const Json& entry : luws()) {
    if (entry["id"] == id) return entry;
  }
  return Json();
}

std::string new_tid(RFC_CONNECTION_HANDLE connection) {
  RFC_TID tid{};
  EXPECT_EQ(RfcGetTransactionID(connection, tid, nullptr), RFC_OK);
  return utf8(tid);
}

std::string new_uid(RFC_CONNECTION_HANDLE connection) {
  RFC_UNITID uid{};
  EXPECT_EQ(RfcGetUnitID(connection, uid, nullptr), RFC_OK);
  return utf8(uid);
}

// One tRFC or qRFC LUW of the named functions, created, filled and submitted;
// the handle is destroyed. Returns the submit's code.
RFC_RC send_transaction(RFC_CONNECTION_HANDLE connection, const std::string& tid,
                        const std::vector<std::string>& functions, const std::string& queue = "",
                        RFC_ERROR_INFO* info = nullptr) {
  std::u16string tid16 = u16(tid);
  const std::u16string queue16 = u16(queue);
  RFC_TRANSACTION_HANDLE luw = RfcCreateTransaction(connection, sap_text(tid16.data()),
                                                    queue.empty() ? nullptr : sap_text(queue16.c_str()), nullptr);
  EXPECT_NE(luw, nullptr);
  for (const std::string& name : functions) {
    Function function(connection, name);
    EXPECT_EQ(RfcInvokeInTransaction(luw, function.get(), nullptr), RFC_OK);
  }
  const RFC_RC rc = RfcSubmitTransaction(luw, info);
  EXPECT_EQ(RfcDestroyTransaction(luw, nullptr), RFC_OK);
  return rc;
}

bool valid(RFC_CONNECTION_HANDLE connection) {
  int is_valid = 0;
  RfcIsConnectionHandleValid(connection, &is_valid, nullptr);
  return is_valid != 0;
}

class TransactionTest : public SimulatorTest {};

TEST_F(TransactionTest, IdsAreNewAndOfTheirLength) {
  Connection connection;
  const std::string tid = new_tid(connection.get());
  const std::string uid = new_uid(connection.get());
  EXPECT_EQ(tid.size(), 24u);
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_NE(new_tid(connection.get()), tid);
  EXPECT_NE(new_uid(connection.get()), uid);
}

// The sender's protocol: a submit again with the same TID is a duplicate
// until the confirm, and after it the TID runs again.
TEST_F(TransactionTest, TidRunsOnceUntilConfirmed) {
  Connection connection;
  const std::string tid = new_tid(connection.get());
  ASSERT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK", "Z_NOTIFY"}), RFC_OK);
  ASSERT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK", "Z_NOTIFY"}), RFC_OK);
  Json record = luw(tid);
  EXPECT_EQ(record["kind"], "transactional");
  EXPECT_EQ(record["functions"], Json::array({"Z_BOOK", "Z_NOTIFY"}));
  EXPECT_EQ(record["executions"], 1);
  EXPECT_EQ(record["submits"], 2);
  EXPECT_EQ(record["confirmed"], false);

  std::u16string tid16 = u16(tid);
  ASSERT_EQ(RfcConfirmTransactionID(connection.get(), sap_text(tid16.data()), nullptr), RFC_OK);
  EXPECT_EQ(luw(tid)["confirmed"], true);
  ASSERT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK"}), RFC_OK);
  EXPECT_EQ(luw(tid)["executions"], 2);
  EXPECT_EQ(rfcsim_live("transaction"), 0);
}

// One failing call keeps none of the LUW: it is rolled back, ABAP's error
// closes the connection, and the TID is not held, so a resend runs it.
TEST_F(TransactionTest, FailingCallRollsTheWholeLuwBack) {
  const std::string tid = new_tid(Connection().get());
  {
    Connection connection;
    RFC_ERROR_INFO info{};
    EXPECT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK", "RFCSIM_RAISE"}, "", &info), RFC_ABAP_RUNTIME_FAILURE);
    EXPECT_EQ(key_of(info), "NOT_AUTHORIZED");
    EXPECT_FALSE(valid(connection.get()));
  }
  EXPECT_EQ(luw(tid)["executions"], 0);
  EXPECT_EQ(luw(tid)["state"], "rolled_back");
  {
    Connection connection;
    EXPECT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK", "Z_NOTIFY"}), RFC_OK);
  }
  EXPECT_EQ(luw(tid)["executions"], 1);
}

// The case exactly-once exists for: the system ran the LUW, the answer was
// lost. The resend on a new connection with the same TID runs nothing.
TEST_F(TransactionTest, AnswerLostAfterTheSystemRanTheLuw) {
  const std::string tid = new_tid(Connection().get());
  ASSERT_EQ(rfcsim_fail_after("RfcSubmitTransaction", 1, RFC_COMMUNICATION_FAILURE), 0);
  {
    Connection connection;
    EXPECT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK"}), RFC_COMMUNICATION_FAILURE);
    EXPECT_FALSE(valid(connection.get()));
  }
  {
    Connection connection;
    EXPECT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK"}), RFC_OK);
  }
  EXPECT_EQ(luw(tid)["executions"], 1);
  EXPECT_EQ(luw(tid)["submits"], 2);
}

// A failure injected before the work: nothing reaches the system.
TEST_F(TransactionTest, InjectedSubmitFailureSendsNothing) {
  Connection connection;
  const std::string tid = new_tid(connection.get());
  rfcsim_fail("RfcSubmitTransaction", 1, RFC_COMMUNICATION_FAILURE);
  EXPECT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK"}), RFC_COMMUNICATION_FAILURE);
  EXPECT_FALSE(valid(connection.get()));
  EXPECT_TRUE(luw(tid).is_null());
}

// qRFC LUWs are listed in the order the system received them, with their queue.
TEST_F(TransactionTest, QueuedLuwsKeepTheirQueueAndOrder) {
  Connection connection;
  std::vector<std::string> tids;
  for (int i = 0; i < 3; ++i) {
    tids.push_back(new_tid(connection.get()));
    ASSERT_EQ(send_transaction(connection.get(), tids.back(), {"Z_NOTIFY"}, "ZQ_ORDERS"), RFC_OK);
  }
  const Json all = luws();
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i]["id"], tids[i]);
    EXPECT_EQ(all[i]["kind"], "queued");
    EXPECT_EQ(all[i]["queues"], Json::array({"ZQ_ORDERS"}));
  }
}

struct BadArgument {
  const char* what;
  std::string tid;
  std::string queue;
};

class TransactionArgumentTest : public SimulatorTest, public ::testing::WithParamInterface<BadArgument> {};

TEST_P(TransactionArgumentTest, IsRefused) {
  Connection connection;
  std::u16string tid = u16(GetParam().tid);
  const std::u16string queue = u16(GetParam().queue);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcCreateTransaction(connection.get(), sap_text(tid.data()), sap_text(queue.c_str()), &info), nullptr);
  EXPECT_EQ(info.code, RFC_INVALID_PARAMETER);
  EXPECT_EQ(rfcsim_live("transaction"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransactionArgumentTest,
    ::testing::Values(BadArgument{"short TID", "0A1B2C3D", ""}, BadArgument{"long TID", std::string(25, 'A'), ""},
                      BadArgument{"TID with a blank", "0A1B2C3D0A1B2C3D0A1B2C3 ", ""},
                      BadArgument{"queue of 25 characters", std::string(24, 'A'), std::string(25, 'Q')}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct Unit {
  RFC_UNIT_IDENTIFIER identifier{};
  RFC_RC submitted = RFC_OK;
};

Unit send_unit(RFC_CONNECTION_HANDLE connection, const std::string& uid, const std::vector<std::string>& queues,
               const std::vector<std::string>& functions, bool lock = false) {
  std::u16string uid16 = u16(uid);
  std::vector<std::u16string> names;
  for (const std::string& queue : queues) names.push_back(u16(queue));
  std::vector<const SAP_UC*> pointers;
  for (const std::u16string& name : names) pointers.push_back(sap_text(name.c_str()));
  RFC_UNIT_ATTRIBUTES attributes{};
  attributes.lock = lock ? 1 : 0;
  Unit unit;
  RFC_UNIT_HANDLE handle =
      RfcCreateUnit(connection, sap_text(uid16.data()), pointers.data(), static_cast<unsigned>(pointers.size()),
                    &attributes, &unit.identifier, nullptr);
  EXPECT_NE(handle, nullptr);
  for (const std::string& name : functions) {
    Function function(connection, name);
    EXPECT_EQ(RfcInvokeInUnit(handle, function.get(), nullptr), RFC_OK);
  }
  unit.submitted = RfcSubmitUnit(handle, nullptr);
  EXPECT_EQ(RfcDestroyUnit(handle, nullptr), RFC_OK);
  return unit;
}

RFC_UNIT_STATE state_of(RFC_CONNECTION_HANDLE connection, RFC_UNIT_IDENTIFIER identifier) {
  RFC_UNIT_STATE state = RFC_UNIT_NOT_FOUND;
  EXPECT_EQ(RfcGetUnitState(connection, &identifier, &state, nullptr), RFC_OK);
  return state;
}

struct UnitCase {
  const char* name;
  std::vector<std::string> queues;
  char type;
};

class UnitTest : public SimulatorTest, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(UnitTest, RunsOnceUntilConfirmedWithItsType) {
  Connection connection;
  const std::string uid = new_uid(connection.get());
  Unit unit = send_unit(connection.get(), uid, GetParam().queues, {"Z_BOOK", "Z_NOTIFY"});
  ASSERT_EQ(unit.submitted, RFC_OK);
  EXPECT_EQ(unit.identifier.unitType, GetParam().type);
  EXPECT_EQ(utf8(unit.identifier.unitID), uid);
  EXPECT_EQ(state_of(connection.get(), unit.identifier), RFC_UNIT_COMMITTED);
  EXPECT_EQ(send_unit(connection.get(), uid, GetParam().queues, {"Z_BOOK", "Z_NOTIFY"}).submitted, RFC_OK);
  EXPECT_EQ(luw(uid)["executions"], 1);
  EXPECT_EQ(luw(uid)["queues"], Json(GetParam().queues));

  // Status is kept per type: the same ID with the other type is another unit.
  RFC_UNIT_IDENTIFIER other = unit.identifier;
  other.unitType = GetParam().type == 'T' ? 'Q' : 'T';
  EXPECT_EQ(state_of(connection.get(), other), RFC_UNIT_NOT_FOUND);
  ASSERT_EQ(RfcConfirmUnit(connection.get(), &other, nullptr), RFC_OK);
  EXPECT_EQ(state_of(connection.get(), unit.identifier), RFC_UNIT_COMMITTED);

  ASSERT_EQ(RfcConfirmUnit(connection.get(), &unit.identifier, nullptr), RFC_OK);
  EXPECT_EQ(state_of(connection.get(), unit.identifier), RFC_UNIT_CONFIRMED);
  EXPECT_EQ(rfcsim_live("unit"), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, UnitTest,
                         ::testing::Values(UnitCase{"T", {}, 'T'}, UnitCase{"Q", {"ZQ_A", "ZQ_B"}, 'Q'}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 'T' unit reports its failure at submit; a 'Q' unit is in its queues once
// submitted, and its run's failure shows in its state.
TEST_F(TransactionTest, FailingUnitsRollBack) {
  Connection connection;
  const std::string t_uid = new_uid(connection.get());
  const std::string q_uid = new_uid(connection.get());
  const Unit queued = send_unit(connection.get(), q_uid, {"ZQ_A"}, {"Z_BOOK", "RFCSIM_RAISE"});
  EXPECT_EQ(queued.submitted, RFC_OK);
  EXPECT_EQ(state_of(connection.get(), queued.identifier), RFC_UNIT_ROLLED_BACK);
  EXPECT_EQ(send_unit(connection.get(), t_uid, {}, {"Z_BOOK", "RFCSIM_RAISE"}).submitted, RFC_ABAP_RUNTIME_FAILURE);
  EXPECT_EQ(luw(t_uid)["executions"], 0);
  EXPECT_EQ(luw(q_uid)["executions"], 0);
}

TEST_F(TransactionTest, LockedQueuedUnitWaitsInItsQueue) {
  Connection connection;
  const std::string uid = new_uid(connection.get());
  const Unit unit = send_unit(connection.get(), uid, {"ZQ_A"}, {"Z_BOOK"}, true);
  EXPECT_EQ(state_of(connection.get(), unit.identifier), RFC_UNIT_IN_PROCESS);
  EXPECT_EQ(luw(uid)["executions"], 0);
}

TEST_F(TransactionTest, HandlesAreCheckedAndCounted) {
  Connection connection;
  std::u16string tid = u16(new_tid(connection.get()));
  RFC_TRANSACTION_HANDLE luw = RfcCreateTransaction(connection.get(), sap_text(tid.data()), nullptr, nullptr);
  ASSERT_NE(luw, nullptr);
  EXPECT_EQ(rfcsim_live("transaction"), 1);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcSubmitTransaction(luw, &info), RFC_ILLEGAL_STATE);  // no call in it
  EXPECT_EQ(RfcDestroyTransaction(luw, nullptr), RFC_OK);
  const unsigned long misuse = rfcsim_misuse();
  EXPECT_EQ(RfcDestroyTransaction(luw, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(RfcSubmitUnit(reinterpret_cast<RFC_UNIT_HANDLE>(luw), nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), misuse + 2);
  EXPECT_EQ(rfcsim_live("transaction"), 0);
}

TEST_F(TransactionTest, ResetForgetsEveryLuw) {
  Connection connection;
  ASSERT_EQ(send_transaction(connection.get(), new_tid(connection.get()), {"Z_BOOK"}), RFC_OK);
  ASSERT_EQ(luws().size(), 1u);
  rfcsim_reset();
  EXPECT_TRUE(luws().empty());
}

// With a file, the record outlives the process's memory: what another
// process sent into the same file is seen here.
TEST_F(TransactionTest, RecordKeptInAFileIsShared) {
  TempFolder folder;
  const std::string path = folder.path() + "/luws.json";
  ASSERT_EQ(rfcsim_keep_luws(path.c_str()), 0);
  Connection connection;
  const std::string tid = new_tid(connection.get());
  ASSERT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK"}), RFC_OK);
  ASSERT_EQ(rfcsim_keep_luws(nullptr), 0);
  EXPECT_TRUE(luws().empty());
  ASSERT_EQ(rfcsim_keep_luws(path.c_str()), 0);
  ASSERT_EQ(send_transaction(connection.get(), tid, {"Z_BOOK"}), RFC_OK);
  EXPECT_EQ(luw(tid)["executions"], 1);
  EXPECT_EQ(luw(tid)["submits"], 2);
}

}  // namespace
}  // namespace rfcsim_test
