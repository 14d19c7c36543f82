/*
 * Sends LUWs of two function calls through SapFunctionCaller, as tRFC transactions or as units,
 * and checks what the simulated system then holds. The path is the same each time: new_luw_id
 * gives an id, submit_luw sends the calls under it, and confirm_luw ends the protection against
 * duplicates. The fixture counts the live handles after each test, so a handle that is not freed
 * fails the test even where the submit itself was meant to throw.
 */
#include "client/transaction.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "client/sap_function_caller.h"
#include "support/simulated_system.h"

namespace {

using sap_rfc::Input;
using sap_rfc::Luw;
using sap_rfc::SapFunctionCaller;

Input text(const std::string& value) {
  Input input;
  input.kind = Input::Kind::Text;
  input.text = value;
  return input;
}

// Z_BOOK and Z_NOTIFY of the default system, as a tRFC LUW (unit_type 0) or a unit.
Luw booking(const std::string& id, char unit_type = 0) {
  Input booking;
  booking.kind = Input::Kind::Structure;
  booking.fields = {{"BOOKID", text("4711")}, {"CUSTOMER", text("ACME")}};
  return Luw{id, unit_type, {}, {{"Z_BOOK", {{"BOOKING", booking}}}, {"Z_NOTIFY", {{"TEXT", text("booked")}}}}};
}

// Gives the execution count as JSON text, such as 1, or a fixed text if the system holds no LUW
// with this id, so that a LUW that never arrived can be told from one that did.
std::string executions_of(const std::string& id) {
  for (const nlohmann::json& luw : nlohmann::json::parse(rfcsim_luws())) {
    if (luw["id"] == id) return luw["executions"].dump();
  }
  return "not received";
}

class TransactionTest : public quillfen_test::SimulatedSystem {
 protected:
  // The handles are counted before the base fixture is torn down, and for the derived FailingStep
  // tests as well.
  void TearDown() override {
    EXPECT_EQ(rfcsim_live("transaction"), 0);
    EXPECT_EQ(rfcsim_live("unit"), 0);
    SimulatedSystem::TearDown();
  }
  // The connection belongs to the base fixture, so it is built before the caller that points to it
  // and destroyed after it.
  SapFunctionCaller caller{&connection};
};

TEST_F(TransactionTest, LuwOfTwoCallsRunsOnceAndEveryHandleIsFreed) {
  const Luw luw = booking(caller.new_luw_id(false));
  caller.submit_luw(luw);
  caller.submit_luw(luw);  // with the same TID: a duplicate
  EXPECT_EQ(executions_of(luw.id), "1");
  // Two submits of two calls each make 4 invokes, although the system ran the LUW once. Each
  // submit makes and destroys a transaction of its own, hence 2 destroys. The third submit comes
  // after these counts.
  EXPECT_EQ(rfcsim_calls("RfcInvokeInTransaction"), 4u);
  EXPECT_EQ(rfcsim_calls("RfcDestroyTransaction"), 2u);
  caller.confirm_luw(luw);
  caller.submit_luw(luw);  // confirmed: the system runs it again
  EXPECT_EQ(executions_of(luw.id), "2");
}

TEST_F(TransactionTest, UnitsGetTheirTypeAndState) {
  Luw unit = booking(caller.new_luw_id(true), 'Q');
  unit.queues = {"ZQ_A"};
  caller.submit_luw(unit);
  EXPECT_EQ(caller.unit_state(unit.id, 'Q'), "committed");
  // A unit is looked up by id and type together, so the same id asked for as type T is not found.
  EXPECT_EQ(caller.unit_state(unit.id, 'T'), "not_found");
  caller.confirm_luw(unit);
  EXPECT_EQ(caller.unit_state(unit.id, 'Q'), "confirmed");
}

TEST_F(TransactionTest, RefusedParameterSendsNothing) {
  Luw luw = booking(caller.new_luw_id(false));
  luw.calls[0].parameters.emplace_back("BOOKING_NO", text("B1"));  // EXPORT
  EXPECT_THROW(caller.submit_luw(luw), sap_rfc::ParameterError);
  // The check of a single call refuses the same parameter without a submit.
  EXPECT_THROW(caller.check_luw_call(luw.calls[0]), sap_rfc::ParameterError);
  EXPECT_EQ(rfcsim_calls("RfcSubmitTransaction"), 0u);
  EXPECT_EQ(executions_of(luw.id), "not received");
}

TEST_F(TransactionTest, IdOfAnotherLengthIsRefusedBeforeTheSdk) {
  EXPECT_THROW(caller.submit_luw(booking("TOO_SHORT")), std::invalid_argument);
  // 24 characters are the length of a TID, so this id would suit a tRFC LUW but not a unit of type
  // T.
  EXPECT_THROW(caller.submit_luw(booking(std::string(24, 'A'), 'T')), std::invalid_argument);
  // One id was meant for a transaction and the other for a unit; the sum is 0 only if neither
  // handle was created.
  EXPECT_EQ(rfcsim_calls("RfcCreateTransaction") + rfcsim_calls("RfcCreateUnit"), 0u);
}

// The function must lie on the path that unit_type chooses, 0 for a transaction and 'T' for a
// unit; otherwise the planned failure is never met.
struct Step {
  const char* function;
  char unit_type;
};

class FailingStep : public TransactionTest, public ::testing::WithParamInterface<Step> {};

// Each SDK step of a send that fails raises its error, named after the step, and frees what was made.
TEST_P(FailingStep, RaisesItsErrorAndFreesTheHandles) {
  // Asks for a unit id whenever the type is not 0, so that the length check passes and the submit
  // gets as far as the step under test.
  const Luw luw = booking(caller.new_luw_id(GetParam().unit_type != 0), GetParam().unit_type);
  ASSERT_EQ(rfcsim_fail(GetParam().function, 1, RFC_COMMUNICATION_FAILURE), 0);
  try {
    caller.submit_luw(luw);
    FAIL() << "no error";
  } catch (const RfcError& error) {
    EXPECT_EQ(error.info().operation, GetParam().function);
    EXPECT_EQ(error.info().code, RFC_COMMUNICATION_FAILURE);
  }
  EXPECT_EQ(executions_of(luw.id), "not received");
}

// The function name becomes the end of the test's name, which works because it holds letters only.
INSTANTIATE_TEST_SUITE_P(Steps, FailingStep,
                         ::testing::Values(Step{"RfcCreateTransaction", 0}, Step{"RfcInvokeInTransaction", 0},
                                           Step{"RfcSubmitTransaction", 0}, Step{"RfcCreateUnit", 'T'},
                                           Step{"RfcInvokeInUnit", 'T'}, Step{"RfcSubmitUnit", 'T'}),
                         [](const auto& info) { return std::string(info.param.function); });

}  // namespace
