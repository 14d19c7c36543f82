// Fault injection: which call fails, with what, and that it does nothing else.
#include <functional>
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Valid handles for one injected call; the table holds two rows, the second is current.
struct Scene {
  // Members are initialized in this order, and the later ones need the earlier: both functions
  // need the connection, rows needs echo, and the row handles and the type need rows.
  Connection connection;
  Function echo{connection.get(), "ECHO_IMPORTS"};
  RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
  RFC_STRUCTURE_HANDLE row = append_row(rows, {{"CARRID", "LH"}});
  // Appending moves the current row to UA. The RfcMoveTo case reads CARRID through the table
  // handle, so a move to index 0 that did take place would show LH.
  RFC_STRUCTURE_HANDLE last = append_row(rows, {{"CARRID", "UA"}});
  RFC_TYPE_DESC_HANDLE type = RfcGetRowType(rows, nullptr);
  Function stfc{connection.get(), "STFC_STRUCTURE"};
};

struct FaultCase {
  const char* function;
  RFC_RC rc;
  // Not part of the injection, which is given only the code: the group in the record has to follow
  // from it, for example COMMUNICATION_FAILURE from RFC_TIMEOUT.
  RFC_ERROR_GROUP group;
  // Makes the call; returns its code (handle-returning calls: RFC_OK when not null).
  std::function<RFC_RC(Scene&, RFC_ERROR_INFO*)> call;
  // Something the call would change if it did its work.
  std::function<std::string(Scene&)> observe;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
  return out << c.function;
}

// A null handle needs a record, because the code is read from it.
RFC_RC code_of(const void* handle, RFC_ERROR_INFO* info) {
  return handle != nullptr ? RFC_OK : info->code;
}

// Suits calls that create or release handles: a Scene keeps one connection and two functions
// alive, and one more or less of either changes the text.
std::string live_counts(Scene&) {
  return std::to_string(rfcsim_live("connection")) + "/" + std::to_string(rfcsim_live("function"));
}

// The values that the string and byte setters write.
std::string string_and_bytes(Scene& s) {
  return get_string(s.echo.get(), "P_STRING") + "/" + get_xstring(s.echo.get(), "P_BYTE") + "/" +
         get_xstring(s.echo.get(), "P_XSTRING");
}

// Covers the table and the scalar at once: an append that took place would raise the row count
// from 2 to 3, and RfcSetChars would change the last part.
std::string rows_and_value(Scene& s) {
  return std::to_string(row_count(s.rows)) + "/" + get_chars(s.row, "CARRID", 6) + "/" +
         get_chars(s.echo.get(), "P_CHAR", 10);
}

// Setters, appends and moves are checked through observe. A getter changes nothing there, so its
// action presets the output with a marker and returns RFC_OK when the marker is gone: an injected
// failure that still wrote output then misses the expected code. When the call really succeeds,
// RFC_OK comes back either way, which the repeated call in the test relies on.
const FaultCase kCases[] = {
    {"RfcOpenConnection", RFC_COMMUNICATION_FAILURE, COMMUNICATION_FAILURE,
     [](Scene&, RFC_ERROR_INFO* e) {
       RFC_CONNECTION_HANDLE handle = open_connection("DEVELOPER", "developer", "localhost", "00", e);
       // The repeated call succeeds and opens a real connection, which is closed at once so that
       // it does not outlive the case. Closing without a record leaves e alone, and code_of only
       // compares the handle with null.
       if (handle != nullptr) RfcCloseConnection(handle, nullptr);
       return code_of(handle, e);
     },
     live_counts},
    {"RfcCloseConnection", RFC_TIMEOUT, COMMUNICATION_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcCloseConnection(s.connection.get(), e); }, live_counts},
    {"RfcPing", RFC_CLOSED, COMMUNICATION_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcPing(s.connection.get(), e); }, live_counts},
    {"RfcGetFunctionDesc", RFC_ABAP_RUNTIME_FAILURE, ABAP_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       return code_of(RfcGetFunctionDesc(s.connection.get(), sap_text(u"RFC_PING"), e), e);
     },
     live_counts},
    {"RfcGetParameterCount", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The start value 77 tells an untouched count from one written by the call.
       unsigned count = 77;
       const RFC_RC rc = RfcGetParameterCount(s.echo.desc(), &count, e);
       return count == 77 ? rc : RFC_OK;
     },
     live_counts},
    {"RfcGetParameterDescByIndex", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The zeroed description has an empty name, so any name in it means that the call filled it
       // in.
       RFC_PARAMETER_DESC desc{};
       const RFC_RC rc = RfcGetParameterDescByIndex(s.echo.desc(), 0, &desc, e);
       return desc.name[0] == 0 ? rc : RFC_OK;
     },
     live_counts},
    {"RfcGetParameterDescByName", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_PARAMETER_DESC desc{};
       const RFC_RC rc = RfcGetParameterDescByName(s.echo.desc(), sap_text(u"P_CHAR"), &desc, e);
       return desc.name[0] == 0 ? rc : RFC_OK;
     },
     live_counts},
    {"RfcCreateFunction", RFC_MEMORY_INSUFFICIENT, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_FUNCTION_HANDLE handle = RfcCreateFunction(s.echo.desc(), e);
       // Needed for the repeated call, which creates a function that no Function object owns.
       if (handle != nullptr) RfcDestroyFunction(handle, nullptr);
       return code_of(handle, e);
     },
     live_counts},
    {"RfcDestroyFunction", RFC_ILLEGAL_STATE, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcDestroyFunction(s.echo.get(), e); }, live_counts},
    // Only a failure that keeps the connection open: the others close it (connection_test.cpp).
    {"RfcInvoke", RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcInvoke(s.connection.get(), s.echo.get(), e); },
     [](Scene& s) { return std::to_string(row_count(table_of(s.echo.get(), "RESULT"))); }},
    {"RfcSetChars", RFC_CONVERSION_FAILURE, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return set_chars(s.echo.get(), "P_CHAR", "changed", e); }, rows_and_value},
    {"RfcGetChars", RFC_BUFFER_TOO_SMALL, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       char16_t buffer[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
       const RFC_RC rc = RfcGetChars(s.row, sap_text(u"CARRID"), sap_text(buffer), 6, e);
       return buffer[0] == u'#' ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcGetStringLength", RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       unsigned length = 0;
       return RfcGetStringLength(s.echo.get(), sap_text(u"P_STRING"), &length, e);
     },
     rows_and_value},
    {"RfcGetString", RFC_BUFFER_TOO_SMALL, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
       // Both outputs have a marker, since writing the length alone would already be part of the
       // work of the call.
       unsigned length = 77;
       const RFC_RC rc = RfcGetString(s.row, sap_text(u"CARRID"), sap_text(buffer), 4, &length, e);
       return buffer[0] == u'#' && length == 77 ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcSetString", RFC_CONVERSION_FAILURE, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       return RfcSetString(s.echo.get(), sap_text(u"P_STRING"), sap_text(u"changed"), 7, e);
     },
     string_and_bytes},
    {"RfcGetBytes", RFC_BUFFER_TOO_SMALL, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       SAP_RAW buffer[4] = {0x23, 0x23, 0x23, 0x23};
       const RFC_RC rc = RfcGetBytes(s.echo.get(), sap_text(u"P_BYTE"), buffer, 4, e);
       return buffer[0] == 0x23 ? rc : RFC_OK;
     },
     string_and_bytes},
    {"RfcSetBytes", RFC_CONVERSION_FAILURE, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       const SAP_RAW value[] = {1, 2};
       return RfcSetBytes(s.echo.get(), sap_text(u"P_BYTE"), value, 2, e);
     },
     string_and_bytes},
    {"RfcGetXString", RFC_BUFFER_TOO_SMALL, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The Scene stores nothing in P_XSTRING, so a working call could leave the buffer as it is;
       // the length is the output that shows whether it ran.
       SAP_RAW buffer[4] = {};
       unsigned length = 77;
       const RFC_RC rc = RfcGetXString(s.echo.get(), sap_text(u"P_XSTRING"), buffer, 4, &length, e);
       return length == 77 ? rc : RFC_OK;
     },
     string_and_bytes},
    {"RfcSetXString", RFC_CONVERSION_FAILURE, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       const SAP_RAW value[] = {1, 2};
       return RfcSetXString(s.echo.get(), sap_text(u"P_XSTRING"), value, 2, e);
     },
     string_and_bytes},
    {"RfcGetStructure", RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // IMPORTSTRUCT belongs to STFC_STRUCTURE, the reason why the Scene holds that second
       // function. A handle that is still null proves that none was given out.
       RFC_STRUCTURE_HANDLE structure = nullptr;
       const RFC_RC rc = RfcGetStructure(s.stfc.get(), sap_text(u"IMPORTSTRUCT"), &structure, e);
       return structure == nullptr ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcGetTable", RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_TABLE_HANDLE table = nullptr;
       const RFC_RC rc = RfcGetTable(s.echo.get(), sap_text(u"RESULT"), &table, e);
       return table == nullptr ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcAppendNewRow", RFC_MEMORY_INSUFFICIENT, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return code_of(RfcAppendNewRow(s.rows, e), e); }, rows_and_value},
    {"RfcGetCurrentRow", RFC_TABLE_MOVE_EOF, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return code_of(RfcGetCurrentRow(s.rows, e), e); }, rows_and_value},
    {"RfcMoveTo", RFC_TABLE_MOVE_BOF, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return RfcMoveTo(s.rows, 0, e); },
     [](Scene& s) { return get_chars(s.rows, "CARRID", 6); }},
    {"RfcGetRowCount", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       unsigned count = 77;
       const RFC_RC rc = RfcGetRowCount(s.rows, &count, e);
       return count == 77 ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcGetRowType", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return code_of(RfcGetRowType(s.rows, e), e); }, rows_and_value},
    {"RfcGetFieldCount", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       unsigned count = 77;
       const RFC_RC rc = RfcGetFieldCount(s.type, &count, e);
       return count == 77 ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcGetFieldDescByName", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_FIELD_DESC desc{};
       const RFC_RC rc = RfcGetFieldDescByName(s.type, sap_text(u"PRICE"), &desc, e);
       return desc.name[0] == 0 ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcDescribeType", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) { return code_of(RfcDescribeType(s.row, e), e); }, rows_and_value},
    {"RfcGetTypeName", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       // Room for a name of 30 characters and the terminator; zeroed, so that a first character
       // other than 0 means the call wrote the name.
       SAP_UC name[31] = {};
       const RFC_RC rc = RfcGetTypeName(s.type, name, e);
       return name[0] == 0 ? rc : RFC_OK;
     },
     rows_and_value},
    {"RfcSetIniPath", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene&, RFC_ERROR_INFO* e) { return RfcSetIniPath(sap_text(u"."), e); }, live_counts},
    {"RfcReloadIniFile", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene&, RFC_ERROR_INFO* e) { return RfcReloadIniFile(e); }, live_counts},
    {"RfcGetFieldDescByIndex", RFC_UNKNOWN_ERROR, EXTERNAL_RUNTIME_FAILURE,
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_FIELD_DESC desc{};
       const RFC_RC rc = RfcGetFieldDescByIndex(s.type, 0, &desc, e);
       return desc.name[0] == 0 ? rc : RFC_OK;
     },
     rows_and_value},
};

class FaultTest : public SimulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, InjectedCallFailsAndDoesNothingElse) {
  const FaultCase& c = GetParam();
  Scene scene;
  RFC_ERROR_INFO info{};
  // The lambdas bind call and observe to the same scene, so what is observed belongs to the
  // handles that the call uses.
  expect_injected(
      c.function, c.rc, [&](RFC_ERROR_INFO* e) { return c.call(scene, e); }, [&] { return c.observe(scene); }, info);
  EXPECT_EQ(info.group, c.group);

  // Repeating the call without a new injection must succeed. This shows that the fault was used up
  // by one call, and that the handles and arguments of the case are valid, so the first failure
  // had no other cause.
  EXPECT_EQ(c.call(scene, &info), RFC_OK) << "only one call fails";
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EverySdkFunction, FaultTest, ::testing::ValuesIn(kCases));

struct Pending {
  // Counted from the moment of injection: 1 is the next call. 0 is refused, as
  // UnknownFunctionOrCodeIsRefused checks.
  unsigned nth;
  RFC_RC rc;
};

struct ScheduleCase {
  std::vector<Pending> faults;
  std::vector<RFC_RC> pings;  // results of consecutive RfcPing calls
};

class FaultScheduleTest : public SimulatorTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(FaultScheduleTest, NthCallFromNowFails) {
  Connection connection;
  RfcPing(connection.get(), nullptr);  // earlier calls do not count towards nth
  for (const Pending& fault : GetParam().faults) ASSERT_EQ(rfcsim_fail("RfcPing", fault.nth, fault.rc), 0);
  std::vector<RFC_RC> seen;
  for (std::size_t i = 0; i < GetParam().pings.size(); ++i) seen.push_back(RfcPing(connection.get(), nullptr));
  EXPECT_EQ(seen, GetParam().pings);
}

// The third schedule shows that the order of injection does not matter when the positions differ.
// In the fourth, two faults are due at the same call: the first one injected wins and the other is
// dropped, since the second ping succeeds. In the fifth, the ping that fails as number 2 counts as
// a call too, so RFC_CANCELED comes at ping 4. The last argument gives names such as schedule0,
// which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Pending, FaultScheduleTest,
                         ::testing::Values(ScheduleCase{{{1, RFC_CLOSED}}, {RFC_CLOSED, RFC_OK}},
                                           ScheduleCase{{{3, RFC_TIMEOUT}}, {RFC_OK, RFC_OK, RFC_TIMEOUT, RFC_OK}},
                                           ScheduleCase{{{2, RFC_TIMEOUT}, {1, RFC_CLOSED}},
                                                        {RFC_CLOSED, RFC_TIMEOUT, RFC_OK}},
                                           ScheduleCase{{{1, RFC_CLOSED}, {1, RFC_TIMEOUT}}, {RFC_CLOSED, RFC_OK}},
                                           ScheduleCase{{{2, RFC_CLOSED}, {4, RFC_CANCELED}},
                                                        {RFC_OK, RFC_CLOSED, RFC_OK, RFC_CANCELED, RFC_OK}}),
                         [](const auto& info) { return "schedule" + std::to_string(info.index); });

TEST_F(FaultTest, FaultsOnOtherFunctionsDoNotInterfere) {
  Connection connection;
  // The fault stays pending through the ping and the creation of the function, and strikes at the
  // first RfcInvoke.
  ASSERT_EQ(rfcsim_fail("RfcInvoke", 1, RFC_TIMEOUT), 0);
  EXPECT_EQ(RfcPing(connection.get(), nullptr), RFC_OK);
  Function ping(connection.get(), "RFC_PING");
  EXPECT_EQ(RfcInvoke(connection.get(), ping.get(), nullptr), RFC_TIMEOUT);
}

TEST_F(FaultTest, UnknownFunctionOrCodeIsRefused) {
  // One argument is wrong at a time: an unknown name, a null name, a position of 0, RFC_OK as a
  // failure and a code that is not known.
  EXPECT_NE(rfcsim_fail("RfcNoSuchCall", 1, RFC_TIMEOUT), 0);
  EXPECT_NE(rfcsim_fail(nullptr, 1, RFC_TIMEOUT), 0);
  EXPECT_NE(rfcsim_fail("RfcPing", 0, RFC_TIMEOUT), 0);
  EXPECT_NE(rfcsim_fail("RfcPing", 1, RFC_OK), 0);
  EXPECT_NE(rfcsim_fail("RfcPing", 1, 99), 0);
  EXPECT_EQ(rfcsim_calls("RfcNoSuchCall"), 0u);
}

TEST_F(FaultTest, CallsCountEveryCallUntilReset) {
  Connection connection;
  RfcPing(connection.get(), nullptr);
  // A null connection still counts as a call and is the one misuse expected below; the injected
  // failure after it is no misuse.
  RfcPing(nullptr, nullptr);
  rfcsim_fail("RfcPing", 1, RFC_TIMEOUT);
  RfcPing(connection.get(), nullptr);
  EXPECT_EQ(rfcsim_calls("RfcPing"), 3u) << "successful, failed and injected calls";
  EXPECT_EQ(rfcsim_calls("RfcOpenConnection"), 1u);
  EXPECT_EQ(rfcsim_misuse(), 1u);
  // Left pending on purpose: if rfcsim_reset kept it, the last ping would return RFC_TIMEOUT.
  rfcsim_fail("RfcPing", 1, RFC_TIMEOUT);
  rfcsim_reset();
  EXPECT_EQ(rfcsim_calls("RfcPing"), 0u);
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(RfcPing(connection.get(), nullptr), RFC_OK) << "reset clears pending faults, keeps connections";
}

}  // namespace
}  // namespace rfcsim_test
