// Error records: code, group, key and message of each failure; a null record is accepted.
#include <functional>
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Handles that a case may use; each case gets fresh ones.
struct Scene {
  // The members depend on each other in this order: the function needs the connection, and rows
  // belongs to the function. Destruction runs the other way round. The ROWS table starts empty,
  // which the move and current-row cases rely on.
  Connection connection;
  Function echo{connection.get(), "ECHO_IMPORTS"};
  RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
};

struct ErrorCase {
  const char* name;
  // Must hand the record on without reading it unchecked, since it may be null:
  // NullRecordIsAccepted runs the same actions without one.
  std::function<RFC_RC(Scene&, RFC_ERROR_INFO*)> action;
  RFC_RC code;
  RFC_ERROR_GROUP group;
  // The name of the return code for failures of the library itself, but the name of the ABAP
  // exception, such as FU_NOT_FOUND, when the code is RFC_ABAP_EXCEPTION.
  std::string key;
  std::string message;  // the whole message, or its start when it ends with "..."
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
  return out << c.name;
}

// Calls that return a handle give their code only through the record. Without a record a null
// handle becomes RFC_UNKNOWN_ERROR, which is enough for the null-record test, as it only asks for
// something other than RFC_OK.
RFC_RC rc_of_handle(const void* handle, RFC_ERROR_INFO* info) {
  return handle != nullptr ? RFC_OK : (info != nullptr ? info->code : RFC_UNKNOWN_ERROR);
}

const ErrorCase kCases[] = {
    {"unknown parameter", [](Scene& s, RFC_ERROR_INFO* e) { return set_chars(s.echo.get(), "NOPE", "1", e); },
     RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_PARAMETER", "field 'NOPE' not found"},
    {"unknown field of a row",
     [](Scene& s, RFC_ERROR_INFO* e) {
       char16_t buffer[8];
       // The append gets no record, so whatever e holds afterwards comes from RfcGetChars.
       return RfcGetChars(RfcAppendNewRow(s.rows, nullptr), sap_text(u"CARRIDX"), sap_text(buffer), 8, e);
     },
     RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_PARAMETER", "field 'CARRIDX' not found"},
    {"null data container",
     [](Scene&, RFC_ERROR_INFO* e) {
       char16_t buffer[8];
       return RfcGetChars(nullptr, sap_text(u"X"), sap_text(buffer), 8, e);
     },
     RFC_INVALID_HANDLE, EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_HANDLE",
     "An invalid handle 'DATA_CONTAINER_HANDLE' was passed to the API call"},
    {"null connection", [](Scene&, RFC_ERROR_INFO* e) { return RfcPing(nullptr, e); }, RFC_INVALID_HANDLE,
     EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_HANDLE",
     "An invalid handle 'RFC_CONNECTION_HANDLE' was passed to the API call"},
    {"null type description",
     [](Scene&, RFC_ERROR_INFO* e) {
       unsigned count = 0;
       return RfcGetFieldCount(nullptr, &count, e);
     },
     RFC_INVALID_HANDLE, EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_HANDLE",
     "An invalid handle 'RFC_TYPE_DESC_HANDLE' was passed to the API call"},
    {"null function description",
     [](Scene&, RFC_ERROR_INFO* e) { return rc_of_handle(RfcCreateFunction(nullptr, e), e); }, RFC_INVALID_HANDLE,
     EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_HANDLE",
     "An invalid handle 'RFC_FUNCTION_DESC_HANDLE' was passed to the API call"},
    {"function module not found",
     [](Scene& s, RFC_ERROR_INFO* e) {
       return rc_of_handle(RfcGetFunctionDesc(s.connection.get(), sap_text(u"Z_NOPE"), e), e);
     },
     RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, "FU_NOT_FOUND", "ID:FL Type:E Number:046 Z_NOPE"},
    {"function names are case-sensitive",
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The function exists as RFC_PING, so only the case of the letters makes this lookup fail,
       // and the message returns the name as it was given.
       return rc_of_handle(RfcGetFunctionDesc(s.connection.get(), sap_text(u"rfc_ping"), e), e);
     },
     RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, "FU_NOT_FOUND", "ID:FL Type:E Number:046 rfc_ping"},
    {"table of a scalar parameter",
     [](Scene& s, RFC_ERROR_INFO* e) {
       RFC_TABLE_HANDLE table = nullptr;
       return RfcGetTable(s.echo.get(), sap_text(u"P_CHAR"), &table, e);
     },
     RFC_CONVERSION_FAILURE, EXTERNAL_RUNTIME_FAILURE, "RFC_CONVERSION_FAILURE",
     "Parameter 'P_CHAR' of type CHAR is not a table"},
    {"chars of a table parameter",
     [](Scene& s, RFC_ERROR_INFO* e) {
       char16_t buffer[8];
       return RfcGetChars(s.echo.get(), sap_text(u"ROWS"), sap_text(buffer), 8, e);
     },
     RFC_CONVERSION_FAILURE, EXTERNAL_RUNTIME_FAILURE, "RFC_CONVERSION_FAILURE", "Parameter 'ROWS' of type TABLE..."},
    {"value that does not convert",
     [](Scene& s, RFC_ERROR_INFO* e) { return set_chars(s.echo.get(), "P_INT", "x1", e); }, RFC_CONVERSION_FAILURE,
     EXTERNAL_RUNTIME_FAILURE, "RFC_CONVERSION_FAILURE", "Cannot convert the value of field 'P_INT' to type INT"},
    {"buffer too small",
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The value has six characters and the buffer room for four, the two numbers in the
       // expected message.
       set_chars(s.echo.get(), "P_CHAR", "abcdef");
       char16_t buffer[4];
       return RfcGetChars(s.echo.get(), sap_text(u"P_CHAR"), sap_text(buffer), 4, e);
     },
     RFC_BUFFER_TOO_SMALL, EXTERNAL_RUNTIME_FAILURE, "RFC_BUFFER_TOO_SMALL",
     "Buffer for field 'P_CHAR' too small: 6 characters needed, 4 given"},
    {"move past the end", [](Scene& s, RFC_ERROR_INFO* e) { return RfcMoveTo(s.rows, 0, e); }, RFC_TABLE_MOVE_EOF,
     EXTERNAL_RUNTIME_FAILURE, "RFC_TABLE_MOVE_EOF", "Index 0 out of range: 0 rows in the table"},
    {"current row of an empty table",
     [](Scene& s, RFC_ERROR_INFO* e) { return rc_of_handle(RfcGetCurrentRow(s.rows, e), e); }, RFC_TABLE_MOVE_EOF,
     EXTERNAL_RUNTIME_FAILURE, "RFC_TABLE_MOVE_EOF", "The table is empty: there is no current row"},
    {"parameter index out of range",
     [](Scene& s, RFC_ERROR_INFO* e) {
       // The expected message also states the number of parameters, so a parameter added to
       // ECHO_IMPORTS changes the text of this case.
       RFC_PARAMETER_DESC desc{};
       return RfcGetParameterDescByIndex(s.echo.desc(), 99, &desc, e);
     },
     RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE, "RFC_INVALID_PARAMETER", "Index 99 out of range: 19 parameters"},
    {"ABAP exception",
     [](Scene& s, RFC_ERROR_INFO* e) {
       Function raise(s.connection.get(), "RFCSIM_RAISE");
       return RfcInvoke(s.connection.get(), raise.get(), e);
     },
     RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, "NOT_AUTHORIZED", "No authorization for this simulated function"},
    {"exception of a builtin",
     [](Scene& s, RFC_ERROR_INFO* e) {
       Function ddif(s.connection.get(), "DDIF_FIELDINFO_GET");
       set_chars(ddif.get(), "TABNAME", "NO_SUCH_TABLE");
       return RfcInvoke(s.connection.get(), ddif.get(), e);
     },
     RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, "NOT_FOUND", "Table NO_SUCH_TABLE is not active in the dictionary"},
};

// WithParamInterface adds the parameter to a fixture that already is a test class. The TEST_F
// tests below share the fixture but have no parameter, so they must not call GetParam.
class ErrorRecordTest : public SimulatorTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorRecordTest, FailureFillsTheRecord) {
  const ErrorCase& c = GetParam();
  Scene scene;
  RFC_ERROR_INFO info{};
  ASSERT_EQ(c.action(scene, &info), c.code);
  EXPECT_EQ(info.code, c.code);
  EXPECT_EQ(info.group, c.group);
  EXPECT_EQ(key_of(info), c.key);
  // The size check keeps size() - 3 from wrapping around for a short message. With "Parameter
  // 'ROWS' of type TABLE..." the last three characters are cut off and the rest must stand at the
  // start of the actual message: rfind with position 0 can only match there.
  if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
    EXPECT_EQ(message_of(info).rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << message_of(info);
  } else {
    EXPECT_EQ(message_of(info), c.message);
  }
}

TEST_P(ErrorRecordTest, NullRecordIsAccepted) {
  Scene scene;
  EXPECT_NE(GetParam().action(scene, nullptr), RFC_OK);
  // The failure before it must leave the connection open and usable, also when nothing could be
  // reported through a record.
  EXPECT_EQ(RfcPing(scene.connection.get(), nullptr), RFC_OK);
}

INSTANTIATE_TEST_SUITE_P(Failures, ErrorRecordTest, ::testing::ValuesIn(kCases));

TEST_F(ErrorRecordTest, ExceptionLeavesTheConnectionUsable) {
  Connection connection;
  Function raise(connection.get(), "RFCSIM_RAISE");
  RFC_ERROR_INFO info{};
  ASSERT_EQ(RfcInvoke(connection.get(), raise.get(), &info), RFC_ABAP_EXCEPTION);
  // A ping and then a whole function call must work on the same connection, because an ABAP
  // exception does not close it.
  EXPECT_EQ(RfcPing(connection.get(), &info), RFC_OK);
  Function ping(connection.get(), "RFC_PING");
  EXPECT_EQ(RfcInvoke(connection.get(), ping.get(), &info), RFC_OK);
}

TEST_F(ErrorRecordTest, FunctionNotFoundCarriesTheAbapMessage) {
  Connection connection;
  RFC_ERROR_INFO info{};
  ASSERT_EQ(RfcGetFunctionDesc(connection.get(), sap_text(u"Z_NOPE"), &info), nullptr);
  // These fields carry the parts that the message text joins as "ID:FL Type:E Number:046 Z_NOPE";
  // the name searched for is the first message variable.
  EXPECT_EQ(utf8(info.abapMsgClass), "FL");
  EXPECT_EQ(utf8(info.abapMsgType), "E");
  EXPECT_EQ(utf8(info.abapMsgNumber), "046");
  EXPECT_EQ(utf8(info.abapMsgV1), "Z_NOPE");
}

TEST_F(ErrorRecordTest, SuccessClearsAUsedRecord) {
  Connection connection;
  RFC_ERROR_INFO info{};
  ASSERT_EQ(RfcGetFunctionDesc(connection.get(), sap_text(u"Z_NOPE"), &info), nullptr);
  // Makes sure that the failed lookup has filled the record, as the checks after the ping would
  // otherwise pass on a record that was empty from the start.
  ASSERT_NE(info.key[0], 0);
  ASSERT_EQ(RfcPing(connection.get(), &info), RFC_OK);
  EXPECT_EQ(info.code, RFC_OK);
  EXPECT_EQ(info.group, OK);
  EXPECT_EQ(key_of(info), "");
  EXPECT_EQ(message_of(info), "");
  EXPECT_EQ(utf8(info.abapMsgClass), "");
  EXPECT_EQ(utf8(info.abapMsgV1), "");
}

TEST_F(ErrorRecordTest, VersionIsFixedAndNamesTheStandIn) {
  // Each start value differs from the expected one; minor begins at 1 so that the expected 0 must
  // have been written by the call.
  unsigned major = 0, minor = 1, patch = 0;
  const SAP_UC* text = RfcGetVersion(&major, &minor, &patch);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(major, 7500u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(patch, 44u);
  EXPECT_NE(utf8(text).find("rfcsim"), std::string::npos);
}

}  // namespace
}  // namespace rfcsim_test
