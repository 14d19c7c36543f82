// Loading systems: clear errors for bad input, the old system stays; reset and reload.
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// A system that can be told from the built-in one by two lookups: it has KEEP, which the built-in
// one lacks, and it lacks STFC_CONNECTION, which the built-in one has. The tests below use this
// pair to find out which system is in force.
constexpr const char* kKeepSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {"KEEP": {"parameters": [{"name": "X", "type": "CHAR", "length": 3}]}}
})";

// A system text that must be refused, with the part of the error message that shows it was refused
// for the intended reason and at the intended place.
struct LoadErrorCase {
  const char* name;
  // Owns its text, because most cases put it together with the helpers below and no literal would
  // outlive that.
  std::string json;
  std::string reason;  // part of rfcsim_last_error()
};

// GoogleTest prints this name with a failing case, which matters because the tests themselves are
// just numbered.
std::ostream& operator<<(std::ostream& out, const LoadErrorCase& c) {
  return out << c.name;
}

// Wraps a definition as the function F of an otherwise empty system, so the paths in the expected
// messages begin with "functions.F".
std::string function_with(const std::string& definition) {
  return R"({"functions": {"F": )" + definition + "}}";
}

// The same for a dictionary table T, whose messages begin with "tables.T".
std::string table_with(const std::string& definition) {
  return R"({"tables": {"T": )" + definition + "}}";
}

// Reasons give the path to the offending entry, with indexes from 0: T[1].S.L[1].N is the second
// row of L within the second row of T. Some depend on a rule: BCD of 2 bytes holds 2 * 2 - 1 = 3
// digits, so 4 decimals are too many; the long name has 31 characters; a parameter without a
// direction counts as IMPORT, so it cannot be returned. A type may not contain itself through a
// table either, and the error stands where the circle closes, at B[1] for A -> B -> A.
const LoadErrorCase kCases[] = {
    {"broken JSON", "{\"functions\": {",
     "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 16"},
    {"not an object", "[]", "system: expected an object"},
    {"unknown top-level key", R"({"function": {}})", "system: unknown key 'function'"},
    {"unknown type", function_with(R"({"parameters": [{"name": "A", "type": "CHR", "length": 3}]})"),
     "functions.F.parameters[0].type: unknown type 'CHR'"},
    {"unknown direction", function_with(R"({"parameters": [{"name": "A", "type": "INT", "direction": "IN"}]})"),
     "functions.F.parameters[0].direction: unknown direction 'IN'"},
    {"CHAR without length", function_with(R"({"parameters": [{"name": "A", "type": "CHAR"}]})"),
     "functions.F.parameters[0]: type CHAR needs a 'length'"},
    {"BCD with too many decimals",
     function_with(R"({"parameters": [{"name": "A", "type": "BCD", "length": 2, "decimals": 4}]})"),
     "functions.F.parameters[0].decimals: more decimals than the 3 digits of BCD 2"},
    {"name too long", function_with(R"({"parameters": [{"name": "A234567890123456789012345678901", "type": "INT"}]})"),
     "must have 1 to 30 characters"},
    {"duplicate parameter",
     function_with(R"({"parameters": [{"name": "A", "type": "INT"}, {"name": "A", "type": "INT"}]})"),
     "functions.F.parameters[1]: duplicate parameter name"},
    {"TABLES parameter that is no table",
     function_with(R"({"parameters": [{"name": "A", "type": "INT", "direction": "TABLES"}]})"),
     "a TABLES parameter must have type TABLE"},
    {"table without fields", function_with(R"({"parameters": [{"name": "A", "type": "TABLE"}]})"),
     "type TABLE needs 'fields'"},
    {"unknown named type", function_with(R"({"parameters": [{"name": "A", "type": "TABLE", "fields": "NOPE"}]})"),
     "no entry 'NOPE' in 'types'"},
    {"default that does not convert",
     function_with(R"({"parameters": [{"name": "A", "type": "INT", "default": "ten"}]})"),
     "functions.F.parameters[0].default: 'ten' does not convert to INT"},
    {"two behaviours", function_with(R"({"builtin": "RFC_PING", "raises": {"key": "X"}})"),
     "at most one of 'returns', 'raises' and 'builtin'"},
    {"unknown builtin", function_with(R"({"builtin": "NOPE"})"), "unknown builtin 'NOPE' (known: STFC_CONNECTION"},
    {"builtin without its parameters", function_with(R"({"builtin": "GENERATE_ROWS"})"),
     "builtin GENERATE_ROWS: needs a scalar parameter ROWCOUNT"},
    {"returns into a scalar", function_with(R"({"parameters": [{"name": "A", "type": "INT"}], "returns": {"A": []}})"),
     "functions.F.returns.A: an IMPORT parameter is not returned"},
    {"returned value that does not convert",
     function_with(
         R"({"parameters": [{"name": "T", "type": "TABLE", "fields": [{"name": "N", "type": "NUM", "length": 2}]}],
                       "returns": {"T": [{"N": "123"}]}})"),
     "functions.F.returns.T[0].N: '123' does not convert to NUM"},
    {"raises without key", function_with(R"({"raises": {"message": "m"}})"), "missing key 'key'"},
    {"raises with key and runtime error", function_with(R"({"raises": {"key": "X", "runtime_error": "Y"}})"),
     "functions.F.raises: give 'key' or 'runtime_error', not both"},
    {"ABAP message with a key",
     function_with(R"({"raises": {"key": "X", "message": {"class": "BC", "type": "E", "number": "1"}}})"),
     "functions.F.raises: an ABAP message has no 'key' or 'runtime_error'"},
    {"ABAP message without number", function_with(R"({"raises": {"message": {"class": "BC", "type": "E"}}})"),
     "functions.F.raises.message: missing key 'number'"},
    {"ABAP message of a type that does not end the call",
     function_with(R"({"raises": {"message": {"class": "BC", "type": "W", "number": "1"}}})"),
     "functions.F.raises.message.type: must be E, A or X"},
    {"ABAP message number of four digits",
     function_with(R"({"raises": {"message": {"class": "BC", "type": "E", "number": "1234"}}})"),
     "functions.F.raises.message.number: must have 1 to 3 digits"},
    {"negative latency", function_with(R"({"latency_ms": -1})"),
     "functions.F.latency_ms: expected an integer from 0 to 3600000"},
    {"unknown work-area layout", function_with(R"({"work_area": "wide"})"),
     "functions.F.work_area: unknown layout 'wide' (known: dictionary, whole)"},
    {"type that contains itself", R"({"types": {"A": [{"name": "S", "type": "STRUCTURE", "fields": "A"}]}})",
     "types.A[0].fields: type 'A' contains itself (A -> A)"},
    {"types that contain each other through a table",
     R"({"types": {"A": [{"name": "T", "type": "TABLE", "fields": "B"}],
                   "B": [{"name": "I", "type": "INT"}, {"name": "S", "type": "STRUCTURE", "fields": "A"}]}})",
     "types.B[1].fields: type 'A' contains itself (A -> B -> A)"},
    {"unknown key in a nested field", function_with(R"({"parameters": [{"name": "S", "type": "STRUCTURE", "fields": [
        {"name": "X", "type": "TABLE", "fields": [{"name": "Y", "type": "INT", "size": 4}]}]}]})"),
     "functions.F.parameters[0].fields[0].fields[0]: unknown key 'size'"},
    {"nested structure without fields",
     function_with(
         R"({"parameters": [{"name": "S", "type": "STRUCTURE", "fields": [{"name": "X", "type": "STRUCTURE"}]}]})"),
     "functions.F.parameters[0].fields[0]: type STRUCTURE needs 'fields'"},
    {"scalar with fields",
     function_with(R"({"parameters": [{"name": "A", "type": "INT", "fields": [{"name": "X", "type": "INT"}]}]})"),
     "functions.F.parameters[0]: only TABLE and STRUCTURE parameters and fields have 'fields'"},
    {"returns of an unknown parameter",
     function_with(R"({"parameters": [{"name": "A", "type": "INT", "direction": "EXPORT"}], "returns": {"B": "1"}})"),
     "functions.F.returns.B: not a parameter of the function"},
    {"returned structure that is no object",
     function_with(R"({"parameters": [{"name": "S", "direction": "EXPORT", "type": "STRUCTURE",
                                        "fields": [{"name": "N", "type": "INT"}]}], "returns": {"S": "1"}})"),
     "functions.F.returns.S: expected an object of field name to value"},
    {"unknown field of a returned structure",
     function_with(R"({"parameters": [{"name": "S", "direction": "EXPORT", "type": "STRUCTURE",
                                        "fields": [{"name": "N", "type": "INT"}]}], "returns": {"S": {"M": "1"}}})"),
     "functions.F.returns.S: no field 'M'"},
    {"nested table of a returned row that is no list",
     function_with(R"({"parameters": [{"name": "T", "type": "TABLE", "fields": [
        {"name": "L", "type": "TABLE", "fields": [{"name": "N", "type": "INT"}]}]}], "returns": {"T": [{"L": {}}]}})"),
     "functions.F.returns.T[0].L: expected a list of rows"},
    {"nested returned value that does not convert",
     function_with(R"({"parameters": [{"name": "T", "type": "TABLE", "fields": [
        {"name": "S", "type": "STRUCTURE", "fields": [{"name": "L", "type": "TABLE", "fields": [
          {"name": "N", "type": "NUM", "length": 2}]}]}]}],
        "returns": {"T": [{}, {"S": {"L": [{"N": "1"}, {"N": "x"}]}}]}})"),
     "functions.F.returns.T[1].S.L[1].N: 'x' does not convert to NUM"},
    {"STFC_STRUCTURE with two line types", function_with(R"({"builtin": "STFC_STRUCTURE", "parameters": [
        {"name": "IMPORTSTRUCT", "type": "STRUCTURE", "fields": [{"name": "A", "type": "INT"}]},
        {"name": "ECHOSTRUCT", "type": "STRUCTURE", "fields": [{"name": "A", "type": "INT"}]},
        {"name": "RFCTABLE", "type": "TABLE", "fields": [{"name": "A", "type": "INT"}]}]})"),
     "builtin STFC_STRUCTURE: IMPORTSTRUCT and ECHOSTRUCT need the same line type"},
    {"unknown dictionary type", table_with(R"({"fields": [{"name": "A", "datatype": "VARCHAR"}]})"),
     "tables.T.fields[0].datatype: unknown dictionary type 'VARCHAR'"},
    {"dictionary row of the wrong width",
     table_with(R"({"fields": [{"name": "A", "datatype": "CLNT"}], "rows": [["001", "x"]]})"),
     "tables.T.rows[0]: expected a list of 1 texts, one per field"},
    {"dictionary value that does not convert",
     table_with(R"({"fields": [{"name": "A", "datatype": "DATS"}], "rows": [["2024-01-01"]]})"),
     "tables.T.rows[0][0]: '2024-01-01' does not convert to DATE"},
    {"invalid UTF-8", "{\"description\": 1, \"functions\": {\"F\": {\"text\": \"\xC3\x28\"}}}", "JSON"},
    {"client and clients", R"({"logon": {"client": "001", "clients": ["800"]}})",
     "logon: give 'clients' or 'client', not both"},
    {"no client", R"({"logon": {"clients": []}})", "logon.clients: expected at least one client"},
    {"client that is no text", R"({"logon": {"clients": ["001", 800]}})", "logon.clients[1]: expected a string"},
    {"message server without groups", R"({"logon": {"message_server": {"mshost": "h", "msserv": "3600"}}})",
     "logon.message_server: missing key 'groups'"},
    {"message server with no group", R"({"logon": {"message_server": {"mshost": "h", "msserv": "1", "groups": []}}})",
     "logon.message_server.groups: expected at least one logon group"},
};

// Runs once for each entry of kCases, and also serves the plain tests further down.
class LoadErrorTest : public SimulatorTest, public ::testing::WithParamInterface<LoadErrorCase> {};

// A refused text must change nothing. The test therefore sets up a known system and a call count
// first, tries the bad text, and then looks for both again.
TEST_P(LoadErrorTest, RefusedWithAReasonAndTheOldSystemStays) {
  // Loading KEEP first makes "the old system stays" testable: if a refused load fell back to the
  // built-in system, the lookups at the end would tell.
  ASSERT_EQ(rfcsim_load_system(kKeepSystem), 0) << rfcsim_last_error();
  Connection connection;
  ASSERT_EQ(RfcPing(connection.get(), nullptr), RFC_OK);
  rfcsim_fail("RfcPing", 5, RFC_TIMEOUT);

  EXPECT_NE(rfcsim_load_system(GetParam().json.c_str()), 0);
  // Copied once, so that the search and the failure message show the same text.
  const std::string error = rfcsim_last_error();
  // A search for a part, not a comparison, since some reasons leave out the path or the library's
  // own wording; the invalid UTF-8 case asks for "JSON" alone.
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;

  EXPECT_NE(describe(connection.get(), "KEEP"), nullptr);
  // Finding KEEP shows that the old system is there, and this shows that the built-in one did not
  // come back alongside it.
  EXPECT_EQ(describe(connection.get(), "STFC_CONNECTION"), nullptr);
  // The one ping before the refused load. A load that succeeds sets the counter to 0, as a test
  // below checks.
  EXPECT_EQ(rfcsim_calls("RfcPing"), 1u) << "a refused load keeps the counters";
}

// No name generator is given: the case names contain blanks, which test names may not, so the
// tests are numbered and the printed name identifies the case.
INSTANTIATE_TEST_SUITE_P(BadSystems, LoadErrorTest, ::testing::ValuesIn(kCases));

// Written with TEST_F, so it runs once and has no parameter; GetParam() must not be called here or
// in the tests that follow.
TEST_F(LoadErrorTest, NullTextIsRefused) {
  EXPECT_NE(rfcsim_load_system(nullptr), 0);
  // Turned into a std::string to compare the content and not the pointer. The wording is left
  // open, but there must be some.
  EXPECT_NE(std::string(rfcsim_last_error()), "");
}

// Follows one connection from the built-in system through a load and a reset, checking that the
// counters and the pending fault go while the connection stays.
TEST_F(LoadErrorTest, LoadClearsCountersAndFaultsAndResetRestoresTheDefault) {
  Connection connection;
  // A ping without a connection gives the load something to clear, in addition to the fault set up
  // next.
  RfcPing(nullptr, nullptr);
  rfcsim_fail("RfcPing", 1, RFC_TIMEOUT);
  ASSERT_EQ(rfcsim_load_system(kKeepSystem), 0);
  // Has to come before the ping below, which would raise the counter again.
  EXPECT_EQ(rfcsim_calls("RfcPing"), 0u);
  EXPECT_EQ(rfcsim_misuse(), 0u);
  // One call checks two things: with the fault still pending, or with the connection closed by the
  // load, it would not return RFC_OK.
  EXPECT_EQ(RfcPing(connection.get(), nullptr), RFC_OK) << "no pending fault, connection still open";
  EXPECT_EQ(describe(connection.get(), "STFC_CONNECTION"), nullptr);
  rfcsim_reset();
  // The reverse of the lookups after the load: STFC_CONNECTION is back and KEEP is gone.
  EXPECT_NE(describe(connection.get(), "STFC_CONNECTION"), nullptr);
  EXPECT_EQ(describe(connection.get(), "KEEP"), nullptr);
}

// Descriptions, functions and tables obtained before a load must work after it, so a program that
// holds them is not broken by the change of system.
TEST_F(LoadErrorTest, HandlesOfAReplacedSystemStayUsable) {
  Connection connection;
  Function echo(connection.get(), "ECHO_IMPORTS");
  // Kept for two purposes: it is used after the load, and compared with a new lookup after the
  // reset.
  RFC_FUNCTION_DESC_HANDLE desc = echo.desc();
  RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
  ASSERT_EQ(rfcsim_load_system(kKeepSystem), 0);

  unsigned count = 0;
  // The count comes from the old description, as the system now loaded has just KEEP with its
  // single parameter.
  EXPECT_EQ(RfcGetParameterCount(desc, &count, nullptr), RFC_OK);
  EXPECT_EQ(count, 19u);
  // The table belongs to the function created before the load and must still accept rows.
  append_row(rows, {{"CARRID", "LH"}});
  // The invoke succeeds although the current system has no ECHO_IMPORTS, so it has to work from
  // what the function object refers to and not from a lookup by name.
  EXPECT_EQ(RfcInvoke(connection.get(), echo.get(), nullptr), RFC_OK);
  EXPECT_EQ(row_count(table_of(echo.get(), "RESULT")), 16u);
  rfcsim_reset();
  // Equal handles mean that the built-in system was put back as it was, not built again; cached
  // descriptions therefore stay valid across load and reset.
  EXPECT_EQ(describe(connection.get(), "ECHO_IMPORTS"), desc) << "the built-in system keeps its handles";
  // None of the uses of older handles above may count as misuse.
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

}  // namespace
}  // namespace rfcsim_test
