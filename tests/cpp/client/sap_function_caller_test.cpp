#include "client/sap_function_caller.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/quillfen.h"
#include "support/simulated_system.h"

namespace {

using quillfen_test::text_of;
using sap_rfc::CallResult;
using sap_rfc::Input;
using sap_rfc::Output;
using sap_rfc::Row;
using sap_rfc::RowList;
using sap_rfc::SapFunctionCaller;

// TEXT is a scalar, IN a table the caller fills, OUT a table the function
// module fills with three rows of every kind of value: text, a number, a
// STRING, an XSTRING and a BYTE. DDIF_FIELDINFO_GET knows the dictionary
// table ZT and the line type ZROW, whose fields have texts.
const char* const kSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "types": {
    "ZROW": [{"name": "F1", "type": "CHAR", "length": 5, "text": "First"}, {"name": "F2", "type": "INT", "text": "Second"}],
    "DFIES": [{"name": "TABNAME", "type": "CHAR", "length": 30}, {"name": "FIELDNAME", "type": "CHAR", "length": 30},
              {"name": "LENG", "type": "NUM", "length": 6}, {"name": "DATATYPE", "type": "CHAR", "length": 4},
              {"name": "FIELDTEXT", "type": "CHAR", "length": 60}]
  },
  "tables": {
    "ZT": {"fields": [{"name": "K", "datatype": "CHAR", "length": 3, "key": true, "text": "Key"},
                      {"name": "V", "datatype": "INT4", "text": "Value"}],
           "rows": [["A", "1"]]}
  },
  "functions": {
    "Z_FAULTS": {
      "parameters": [
        {"name": "TEXT", "direction": "IMPORT", "type": "CHAR", "length": 10, "optional": true},
        {"name": "IN", "direction": "TABLES", "type": "TABLE", "fields": "ZROW"},
        {"name": "OUT", "direction": "TABLES", "type": "TABLE",
         "fields": [{"name": "F1", "type": "CHAR", "length": 5}, {"name": "F2", "type": "INT"},
                    {"name": "F3", "type": "STRING"}, {"name": "F4", "type": "XSTRING"},
                    {"name": "F5", "type": "BYTE", "length": 2}]}
      ],
      "returns": {"OUT": [{"F1": "x", "F2": "1", "F3": "s1", "F4": "0A", "F5": "0102"},
                          {"F1": "y", "F2": "-2", "F3": "s2", "F4": "0B", "F5": "0304"},
                          {"F1": "z", "F2": "3", "F3": "s3", "F4": "0C", "F5": "0506"}]}
    },
    "DDIF_FIELDINFO_GET": {"builtin": "DDIF_FIELDINFO_GET", "parameters": [
      {"name": "TABNAME", "direction": "IMPORT", "type": "CHAR", "length": 30},
      {"name": "FIELDNAME", "direction": "IMPORT", "type": "CHAR", "length": 30, "optional": true},
      {"name": "DDOBJTYPE", "direction": "EXPORT", "type": "CHAR", "length": 8},
      {"name": "DFIES_TAB", "direction": "TABLES", "type": "TABLE", "fields": "DFIES"}
    ]},
    "z_lower": {"parameters": [
      {"name": "T", "direction": "TABLES", "type": "TABLE", "fields": [{"name": "F", "type": "CHAR", "length": 1}]}
    ], "returns": {"T": [{"F": "l"}]}},
    "Z_ALL_TYPES": {
      "parameters": [
        {"name": "T", "direction": "TABLES", "type": "TABLE", "fields": [
          {"name": "CHAR", "type": "CHAR", "length": 4},
          {"name": "NUM", "type": "NUM", "length": 6},
          {"name": "DATE", "type": "DATE"},
          {"name": "TIME", "type": "TIME"},
          {"name": "BCD", "type": "BCD", "length": 8, "decimals": 2},
          {"name": "FLOAT", "type": "FLOAT"},
          {"name": "INT", "type": "INT"},
          {"name": "INT2", "type": "INT2"},
          {"name": "INT1", "type": "INT1"},
          {"name": "INT8", "type": "INT8"},
          {"name": "BYTE", "type": "BYTE", "length": 4},
          {"name": "STRING", "type": "STRING"},
          {"name": "XSTRING", "type": "XSTRING"}
        ]}
      ],
      "returns": {"T": [
        {"CHAR": "AbC", "NUM": "4711", "DATE": "20261216", "TIME": "235959", "BCD": "-1234567890123.45",
         "FLOAT": "-1.5E+300", "INT": "-2147483648", "INT2": "-32768", "INT1": "255",
         "INT8": "-9223372036854775808", "BYTE": "DEADBEEF", "STRING": "STRING_VALUE", "XSTRING": "XSTRING_VALUE"}
      ]}
    }
  }
})";

const std::string kLongString = std::string(300, 'x') + " \xC3\xA9nd";
const std::string kLongHex = [] {
  std::string hex;
  for (int i = 0; i < 200; ++i) hex += "0A1B";
  return hex;
}();

std::string all_types_system() {
  std::string system = kSystem;
  system.replace(system.find("STRING_VALUE"), 12, kLongString);
  system.replace(system.find("XSTRING_VALUE"), 13, kLongHex);
  return system;
}

std::map<std::string, RowList> rows_of(const CallResult& result) {
  std::map<std::string, RowList> out;
  for (const auto& [name, table] : result) {
    RowList& rows = out[name];
    for (std::size_t i = 0; i < table.size(); ++i) rows.push_back(table.row(i));
  }
  return out;
}

CallResult call_z_faults(const SapFunctionCaller& caller) {
  return caller.call("Z_FAULTS", {{"TEXT", "x"}}, {{"IN", {{{"F1", "a"}}, {{"F1", "b"}}}}});
}

class SapFunctionCallerTest : public quillfen_test::SimulatedSystem {
 protected:
  SapFunctionCallerTest() : SimulatedSystem(all_types_system()) {}

  CallResult call_faults() const { return call_z_faults(caller); }

  SapFunctionCaller caller{&connection};
};

const RowList kIn = {{{"F1", "a"}, {"F2", "0"}}, {{"F1", "b"}, {"F2", "0"}}};
const RowList kOut = {{{"F1", "x"}, {"F2", "1"}, {"F3", "s1"}, {"F4", "0A"}, {"F5", "0102"}},
                      {{"F1", "y"}, {"F2", "-2"}, {"F3", "s2"}, {"F4", "0B"}, {"F5", "0304"}},
                      {{"F1", "z"}, {"F2", "3"}, {"F3", "s3"}, {"F4", "0C"}, {"F5", "0506"}}};
const std::map<std::string, RowList> kComplete = {{"IN", kIn}, {"OUT", kOut}};

// One text for the result of any operation, so that a run with a fault can be
// compared with one without.
std::string text_of(const Row& row) {
  std::string text = "{";
  for (const auto& [name, value] : std::map<std::string, std::string>(row.begin(), row.end())) {
    text += name + "=" + value + ";";
  }
  return text + "}";
}

std::string text_of(const RowList& rows) {
  std::string text = "[";
  for (const Row& row : rows) text += text_of(row);
  return text + "]";
}

std::string text_of(const std::vector<sap_rfc::FieldDescription>& fields) {
  std::string text;
  for (const auto& field : fields) {
    text += field.name + " " + field.type + " " + field.length + " " + field.decimals + " '" + field.text + "' (" +
            text_of(field.fields) + ") ";
  }
  return text;
}

// The operations of the caller, each on Z_FAULTS or on the table ZT.
const std::map<std::string, std::function<std::string(const SapFunctionCaller&)>> kOperations = {
    {"call",
     [](const SapFunctionCaller& caller) {
       std::string text;
       for (const auto& [name, rows] : rows_of(call_z_faults(caller))) text += name + ":" + text_of(rows);
       return text;
     }},
    {"invoke",
     [](const SapFunctionCaller& caller) {
       Input text{Input::Kind::Text, "x", {}, {}};
       Input in{Input::Kind::Table, {}, {}, {{{"F1", Input{Input::Kind::Text, "a", {}, {}}}}}};
       std::string result;
       for (const auto& [name, value] : caller.invoke("Z_FAULTS", {{"TEXT", text}, {"IN", in}})) {
         result += name + "=" + text_of(value) + ";";
       }
       return result;
     }},
    {"get_function_description",
     [](const SapFunctionCaller& caller) { return text_of(caller.get_function_description("Z_FAULTS")); }},
    {"describe_function",
     [](const SapFunctionCaller& caller) {
       std::string text;
       for (const auto& parameter : caller.describe_function("Z_FAULTS")) {
         text += text_of(parameter.basics) + text_of(parameter.fields);
       }
       return text;
     }},
    {"get_table_metadata", [](const SapFunctionCaller& caller) { return text_of(caller.get_table_metadata("ZT")); }},
};

// What an operation does when one SDK call fails: it raises the SDK's error
// naming that call, or refuses a parameter, or (a single value of call that
// cannot be read) marks that value, or gives its whole result all the same.
enum class Outcome { Raises, Refuses, Marks, Same };

struct Fault {
  std::string operation;
  const char* function;
  unsigned nth;
  RFC_RC rc;
  Outcome outcome;
  std::string text;       // Refuses: the exception's text
  std::string parameter;  // Refuses: the names it gives
  std::string table;      // Refuses; Marks: the table parameter holding the marker
  std::string field;      // Refuses and Marks
  std::size_t row = 0;    // Marks
  std::string marker;     // Marks
};

Fault raises(const char* operation, const char* function, unsigned nth, RFC_RC rc) {
  return Fault{operation, function, nth, rc, Outcome::Raises, {}, {}, {}, {}, 0, {}};
}
Fault refuses(const char* operation, const char* function, unsigned nth, RFC_RC rc, const char* text,
              const char* parameter, const char* table, const char* field) {
  return Fault{operation, function, nth, rc, Outcome::Refuses, text, parameter, table, field, 0, {}};
}
Fault marks(const char* function, unsigned nth, RFC_RC rc, const char* table, std::size_t row, const char* field,
            const char* type) {
  return Fault{
      "call", function, nth, rc, Outcome::Marks, {}, {}, table, field, row, std::string("<unreadable:") + type + ">"};
}
Fault same(const char* operation, const char* function, unsigned nth, RFC_RC rc) {
  return Fault{operation, function, nth, rc, Outcome::Same, {}, {}, {}, {}, 0, {}};
}

void expect_raised(const RfcError& error, const Fault& fault) {
  const RfcErrorInfo& info = error.info();
  EXPECT_EQ(info.operation, fault.function);
  EXPECT_EQ(info.code, fault.rc);
  EXPECT_EQ(info.key, "RFCSIM_INJECTED");
  EXPECT_EQ(info.message, std::string("rfcsim: injected failure of ") + fault.function);
  EXPECT_EQ(error.what(), std::string(fault.function) + " failed: " + info.message + "\nError code: " +
                              std::to_string(fault.rc) + "\nSAP error group: " + std::to_string(info.group) +
                              "\nSAP error key: RFCSIM_INJECTED\nSAP error message: " + info.message + "\n");
}

void expect_refused(const sap_rfc::ParameterError& error, const Fault& fault) {
  EXPECT_EQ(error.what(), fault.text);
  EXPECT_EQ(error.parameter(), fault.parameter);
  EXPECT_EQ(error.table(), fault.table);
  EXPECT_EQ(error.field(), fault.field);
  EXPECT_EQ(error.info().operation, fault.function);
  EXPECT_EQ(error.info().code, fault.rc);
}

class Faults : public SapFunctionCallerTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, GiveTheOutcomeOfTheTable) {
  const Fault& fault = GetParam();
  const auto& operation = kOperations.at(fault.operation);
  const std::string complete = operation(caller);
  ASSERT_EQ(rfcsim_fail(fault.function, fault.nth, fault.rc), 0);
  const unsigned long before = rfcsim_calls(fault.function);
  const unsigned long invokes = rfcsim_calls("RfcInvoke");
  switch (fault.outcome) {
    case Outcome::Raises:
      try {
        operation(caller);
        ADD_FAILURE() << "no exception";
      } catch (const sap_rfc::ParameterError& e) {
        ADD_FAILURE() << "refused a parameter instead: " << e.what();
      } catch (const RfcError& e) {
        expect_raised(e, fault);
      }
      break;
    case Outcome::Refuses:
      try {
        operation(caller);
        ADD_FAILURE() << "no exception";
      } catch (const sap_rfc::ParameterError& e) {
        expect_refused(e, fault);
      }
      EXPECT_EQ(rfcsim_calls("RfcInvoke"), invokes) << "invoked with inputs that were not all written";
      break;
    case Outcome::Marks: {
      std::map<std::string, RowList> expected = kComplete;
      expected.at(fault.table).at(fault.row).at(fault.field) = fault.marker;
      EXPECT_EQ(rows_of(call_faults()), expected);
      break;
    }
    case Outcome::Same: EXPECT_EQ(operation(caller), complete); break;
  }
  EXPECT_GE(rfcsim_calls(fault.function) - before, fault.nth) << "the fault was not reached";
  EXPECT_EQ(operation(caller), complete) << "the connection does not work as before";
}

INSTANTIATE_TEST_SUITE_P(
    EverySdkCall, Faults,
    ::testing::Values(
        // call: set-up and inputs; nothing is invoked with inputs that were not all written
        raises("call", "RfcGetFunctionDesc", 1, RFC_NOT_FOUND),
        raises("call", "RfcCreateFunction", 1, RFC_MEMORY_INSUFFICIENT),
        refuses("call", "RfcSetChars", 1, RFC_CONVERSION_FAILURE, "Failed to set scalar parameter: TEXT", "TEXT", "",
                ""),
        refuses("call", "RfcSetChars", 3, RFC_CONVERSION_FAILURE, "Failed to set table field 'F1' in table 'IN'", "IN",
                "IN", "F1"),
        refuses("call", "RfcGetTable", 1, RFC_INVALID_PARAMETER, "Failed to set table parameter: IN", "IN", "IN", ""),
        refuses("call", "RfcAppendNewRow", 2, RFC_MEMORY_INSUFFICIENT, "Failed to set table parameter: IN", "IN", "IN",
                ""),
        raises("call", "RfcInvoke", 1, RFC_ABAP_EXCEPTION),
        // call: reading back; every failure raises but that of a single value
        raises("call", "RfcGetParameterCount", 1, RFC_INVALID_HANDLE),
        raises("call", "RfcGetParameterDescByIndex", 3, RFC_INVALID_PARAMETER),
        raises("call", "RfcGetTable", 3, RFC_INVALID_PARAMETER), raises("call", "RfcGetRowType", 2, RFC_INVALID_HANDLE),
        raises("call", "RfcGetRowCount", 1, RFC_INVALID_HANDLE),
        raises("call", "RfcGetFieldCount", 2, RFC_INVALID_HANDLE),
        raises("call", "RfcGetFieldDescByIndex", 1, RFC_INVALID_PARAMETER),
        raises("call", "RfcMoveTo", 4, RFC_TABLE_MOVE_EOF), raises("call", "RfcGetCurrentRow", 1, RFC_TABLE_MOVE_EOF),
        marks("RfcGetChars", 1, RFC_CONVERSION_FAILURE, "IN", 0, "F1", "RFCTYPE_CHAR"),
        marks("RfcGetChars", 6, RFC_CONVERSION_FAILURE, "OUT", 0, "F2", "RFCTYPE_INT"),
        marks("RfcGetStringLength", 1, RFC_INVALID_HANDLE, "OUT", 0, "F3", "RFCTYPE_STRING"),
        marks("RfcGetStringLength", 4, RFC_INVALID_HANDLE, "OUT", 1, "F4", "RFCTYPE_XSTRING"),
        marks("RfcGetString", 3, RFC_CONVERSION_FAILURE, "OUT", 2, "F3", "RFCTYPE_STRING"),
        marks("RfcGetXString", 2, RFC_CONVERSION_FAILURE, "OUT", 1, "F4", "RFCTYPE_XSTRING"),
        marks("RfcGetBytes", 1, RFC_CONVERSION_FAILURE, "OUT", 0, "F5", "RFCTYPE_BYTE"),
        same("call", "RfcGetChars", 1, RFC_BUFFER_TOO_SMALL), same("call", "RfcGetString", 1, RFC_BUFFER_TOO_SMALL),
        same("call", "RfcGetXString", 1, RFC_BUFFER_TOO_SMALL),
        // invoke: every value is read whole, so every failure raises
        refuses("invoke", "RfcGetParameterDescByName", 1, RFC_INVALID_PARAMETER,
                "Function module Z_FAULTS has no parameter TEXT", "TEXT", "", ""),
        refuses("invoke", "RfcSetChars", 2, RFC_CONVERSION_FAILURE,
                "Failed to set field 'F1' in 'IN': rfcsim: injected failure of RfcSetChars", "IN", "IN", "F1"),
        raises("invoke", "RfcGetChars", 1, RFC_CONVERSION_FAILURE),
        raises("invoke", "RfcGetString", 2, RFC_CONVERSION_FAILURE),
        raises("invoke", "RfcGetStringLength", 2, RFC_INVALID_HANDLE),
        raises("invoke", "RfcGetXString", 1, RFC_CONVERSION_FAILURE),
        raises("invoke", "RfcGetBytes", 3, RFC_CONVERSION_FAILURE),
        // the metadata operations: a shorter list is never an answer
        raises("get_function_description", "RfcGetFunctionDesc", 1, RFC_NOT_FOUND),
        raises("get_function_description", "RfcGetParameterCount", 1, RFC_INVALID_HANDLE),
        raises("get_function_description", "RfcGetParameterDescByIndex", 2, RFC_INVALID_PARAMETER),
        raises("describe_function", "RfcGetTypeName", 2, RFC_INVALID_HANDLE),
        raises("describe_function", "RfcGetFieldCount", 1, RFC_INVALID_HANDLE),
        raises("describe_function", "RfcGetFieldDescByIndex", 3, RFC_INVALID_PARAMETER),
        raises("describe_function", "RfcInvoke", 1, RFC_ABAP_EXCEPTION),
        raises("describe_function", "RfcGetChars", 2, RFC_CONVERSION_FAILURE),
        raises("get_table_metadata", "RfcGetFunctionDesc", 1, RFC_NOT_FOUND),
        raises("get_table_metadata", "RfcSetChars", 1, RFC_CONVERSION_FAILURE),
        raises("get_table_metadata", "RfcGetRowCount", 1, RFC_INVALID_HANDLE),
        raises("get_table_metadata", "RfcGetChars", 3, RFC_CONVERSION_FAILURE),
        same("get_table_metadata", "RfcGetChars", 5, RFC_BUFFER_TOO_SMALL)),
    [](const ::testing::TestParamInfo<Fault>& info) {
      return info.param.operation + "_" + info.param.function + "_" + std::to_string(info.param.nth) + "_rc" +
             std::to_string(static_cast<int>(info.param.rc));
    });

TEST_F(SapFunctionCallerTest, SdkCallsOfOneCall) {
  call_faults();
  // Each value costs one accessor call (two for STRING and XSTRING: length, then value).
  const std::vector<std::pair<const char*, unsigned long>> expected = {{"RfcGetFunctionDesc", 1},
                                                                       {"RfcCreateFunction", 1},
                                                                       {"RfcSetChars", 3},
                                                                       {"RfcGetTable", 3},
                                                                       {"RfcAppendNewRow", 2},
                                                                       {"RfcInvoke", 1},
                                                                       {"RfcGetParameterCount", 1},
                                                                       {"RfcGetParameterDescByIndex", 3},
                                                                       {"RfcGetRowType", 2},
                                                                       {"RfcGetRowCount", 2},
                                                                       {"RfcGetFieldCount", 2},
                                                                       {"RfcGetFieldDescByIndex", 7},
                                                                       {"RfcMoveTo", 5},
                                                                       {"RfcGetCurrentRow", 5},
                                                                       {"RfcGetChars", 10},
                                                                       {"RfcGetStringLength", 6},
                                                                       {"RfcGetString", 3},
                                                                       {"RfcGetXString", 3},
                                                                       {"RfcGetBytes", 3},
                                                                       {"RfcDestroyFunction", 1}};
  for (const auto& [function, calls] : expected) EXPECT_EQ(rfcsim_calls(function), calls) << function;
}

TEST_F(SapFunctionCallerTest, NothingIsReadAfterAFailedInvoke) {
  rfcsim_fail("RfcInvoke", 1, RFC_ABAP_EXCEPTION);
  EXPECT_THROW(call_faults(), RfcError);
  EXPECT_EQ(rfcsim_calls("RfcGetParameterCount"), 0u);
  EXPECT_EQ(rfcsim_calls("RfcDestroyFunction"), 1u);
}

TEST_F(SapFunctionCallerTest, EveryTypeComesBackAsText) {
  const auto rows = rows_of(caller.call("Z_ALL_TYPES", {}, {}));
  ASSERT_EQ(rows.at("T").size(), 1u);
  const Row& row = rows.at("T")[0];
  const std::map<std::string, std::string> exact = {{"CHAR", "AbC"},
                                                    {"NUM", "004711"},
                                                    {"DATE", "20261216"},
                                                    {"TIME", "235959"},
                                                    {"BCD", "-1234567890123.45"},
                                                    {"INT", "-2147483648"},
                                                    {"INT2", "-32768"},
                                                    {"INT1", "255"},
                                                    {"INT8", "-9223372036854775808"},
                                                    {"BYTE", "DEADBEEF"},
                                                    {"STRING", kLongString},
                                                    {"XSTRING", kLongHex}};
  for (const auto& [field, text] : exact) EXPECT_EQ(row.at(field), text) << field;
  EXPECT_DOUBLE_EQ(std::stod(row.at("FLOAT")), -1.5e300);
}

TEST_F(SapFunctionCallerTest, StructureTableOfTheStandardFunction) {
  connection.close_connection();
  rfcsim_reset();
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  const auto rows = rows_of(caller.call("STFC_STRUCTURE", {}, {}));
  ASSERT_EQ(rows.at("RFCTABLE").size(), 1u);
  for (const auto& [field, value] : rows.at("RFCTABLE")[0]) {
    EXPECT_EQ(value.rfind("<unreadable:", 0), std::string::npos) << field << " = " << value;
  }
  EXPECT_EQ(rows.at("RFCTABLE")[0].size(), 12u);
}

TEST_F(SapFunctionCallerTest, NamesReachTheSdkUnchanged) {
  EXPECT_EQ(rows_of(caller.call("z_lower", {}, {})).at("T"), (RowList{{{"F", "l"}}}));
  EXPECT_THROW(caller.call("Z_LOWER", {}, {}), RfcError);
  EXPECT_THROW(caller.call("Z_FAULTS ", {}, {}), RfcError);
  EXPECT_THROW(caller.call("Z_FAULTS", {{"text", "x"}}, {}), sap_rfc::ParameterError);
}

TEST_F(SapFunctionCallerTest, DescriptionOfEveryParameter) {
  const RowList rows = caller.get_function_description("Z_FAULTS");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Row{{"name", "TEXT"},
                          {"parameter_type", "RFCTYPE_CHAR"},
                          {"direction", "IMPORT"},
                          {"nucLength", "10"},
                          {"ucLength", "20"},
                          {"optional", "True"},
                          {"parameter_text", ""},
                          {"default_value", ""}}));
  EXPECT_EQ(rows[1].at("name"), "IN");
  EXPECT_EQ(rows[1].at("parameter_type"), "RFCTYPE_TABLE");
  EXPECT_EQ(rows[1].at("direction"), "TABLES");
  EXPECT_EQ(rows[2].at("name"), "OUT");
  EXPECT_EQ(rfcsim_calls("RfcCreateFunction"), 0u);
}

TEST_F(SapFunctionCallerTest, FieldTextsComeFromTheDictionaryByTheLineTypesName) {
  const auto parameters = caller.describe_function("Z_FAULTS");
  ASSERT_EQ(parameters.size(), 3u);
  EXPECT_TRUE(parameters[0].fields.empty());
  EXPECT_EQ(text_of(parameters[1].fields), "F1 RFCTYPE_CHAR 5 0 'First' () F2 RFCTYPE_INT 4 0 'Second' () ");
  // OUT's line type is no dictionary structure: its fields have no texts.
  ASSERT_EQ(parameters[2].fields.size(), 5u);
  EXPECT_EQ(parameters[2].fields[4].type, "RFCTYPE_BYTE");
  for (const auto& field : parameters[2].fields) EXPECT_EQ(field.text, "") << field.name;
}

TEST_F(SapFunctionCallerTest, OnlyAMissingFunctionModuleDescribesNothing) {
  EXPECT_TRUE(caller.get_function_description("Z_NOPE").empty());
  EXPECT_TRUE(caller.get_function_description("").empty());
  EXPECT_TRUE(caller.describe_function("Z_NOPE").empty());
  // Any other failure of RfcGetFunctionDesc, also one keyed like an ABAP exception, raises.
  ASSERT_EQ(rfcsim_fail("RfcGetFunctionDesc", 1, RFC_ABAP_EXCEPTION), 0);
  EXPECT_THROW(caller.get_function_description("Z_FAULTS"), RfcError);
}

TEST(SapFunctionCallerWithoutConnection, ReturnsEmptyResults) {
  rfcsim_reset();
  Quillfen never_connected;
  for (Quillfen* connector : {static_cast<Quillfen*>(nullptr), &never_connected}) {
    const SapFunctionCaller caller(connector);
    EXPECT_TRUE(caller.call("STFC_CONNECTION", {{"REQUTEXT", "x"}}, {}).empty());
    EXPECT_TRUE(caller.get_function_description("STFC_CONNECTION").empty());
    EXPECT_TRUE(caller.get_table_metadata("SFLIGHT").empty());
  }
  EXPECT_EQ(rfcsim_calls("RfcGetFunctionDesc"), 0u);
}

TEST(SapFunctionCallerLifetime, DestroyingTheCallerLeavesTheConnectionOpen) {
  rfcsim_reset();
  Quillfen connection;
  ASSERT_TRUE(connection.connect("DEVELOPER", "developer", "localhost", "00"));
  {
    const SapFunctionCaller caller(&connection);
  }
  EXPECT_EQ(rfcsim_calls("RfcCloseConnection"), 0u);
  EXPECT_TRUE(connection.check_connection());
}

TEST(StringCache, ConvertsOnceAndKeepsEntries) {
  const sap_rfc::StringCache cache;
  EXPECT_EQ(cache.get_u16string("NAME"), u"NAME");
  EXPECT_EQ(cache.get_u16string("NAME"), u"NAME");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get_u16string(""), u"");
  EXPECT_EQ(cache.get_u16string("name"), u"name");
  EXPECT_EQ(cache.get_u16string("NAME "), u"NAME ");
  EXPECT_EQ(cache.size(), 4u);
}

TEST(StringCache, MalformedTextAddsNothing) {
  const sap_rfc::StringCache cache;
  EXPECT_THROW(cache.get_u16string("\xFF"), std::range_error);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get_u16string("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(StringCache, IsBounded) {
  const sap_rfc::StringCache cache;
  const std::string longest(sap_rfc::StringCache::kMaxTextLength, 'A');
  const std::string too_long = longest + "A";
  EXPECT_EQ(cache.get_u16string(too_long), std::u16string(too_long.begin(), too_long.end()));
  EXPECT_EQ(cache.size(), 0u);
  cache.get_u16string(longest);
  EXPECT_EQ(cache.size(), 1u);
  for (std::size_t i = 0; cache.size() < sap_rfc::StringCache::kMaxEntries; ++i) cache.get_u16string(std::to_string(i));
  EXPECT_EQ(cache.get_u16string("one more"), u"one more");
  EXPECT_EQ(cache.size(), sap_rfc::StringCache::kMaxEntries);
  EXPECT_EQ(cache.get_u16string(longest), std::u16string(longest.begin(), longest.end()));
}

// What a character field reads back as: the text up to a zero unit, without
// trailing blanks, tabs, CRs and LFs.
std::string read_back(const std::string& sent) {
  std::string text = sent.substr(0, sent.find('\0'));
  while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos) text.pop_back();
  return text;
}

std::string json_text(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20) {
      out += c;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

class CharReadBack : public SapFunctionCallerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CharReadBack, CutsAtZeroAndTrimsInOneReadPerField) {
  const std::string system = R"({
    "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
    "functions": {"Z_WIDE": {"parameters": [
      {"name": "T", "type": "TABLE", "fields": [{"name": "WIDE", "type": "CHAR", "length": 512},
                                                {"name": "SHORT", "type": "CHAR", "length": 3}]}],
      "returns": {"T": [{"WIDE": ")" +
                             json_text(GetParam()) + R"(", "SHORT": "abc"}]}}}
  })";
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  const auto rows = rows_of(caller.call("Z_WIDE", {}, {}));
  EXPECT_EQ(rows.at("T"), (RowList{{{"WIDE", read_back(GetParam())}, {"SHORT", "abc"}}}));
  EXPECT_EQ(rfcsim_calls("RfcGetChars"), 2u) << "a buffer too small for the field was retried";
}

INSTANTIATE_TEST_SUITE_P(Values, CharReadBack,
                         ::testing::Values("", "ab", "ab \t  \t    \r\n", "   lead", std::string(511, 'x') + "y",
                                           std::string(512, 'x'), std::string(509, 'x') + "\t",
                                           std::string("a\0b   c", 7), std::string(100, 'x') + std::string("\0yz", 3),
                                           std::string(101, 'x') + std::string("\0yz", 3),
                                           std::string(8, ' ') + "\t" + std::string(40, ' ')),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return "case" + std::to_string(info.index);
                         });

// Row r of the table below: A is the row number, B a value whose size grows
// now and then far beyond what the rows before it took.
std::string value_a(std::size_t r) {
  return std::to_string(r);
}
std::string value_b(std::size_t r) {
  return r % 1000 == 999 ? std::string(70000 + r, 'b') : std::string(r % 3, 'b');
}

void put(sap_rfc::TableRows& rows, const std::string& value, std::size_t room) {
  std::memcpy(rows.value_room(room), value.data(), value.size());
  rows.end_value(value.size());
}

TEST(TableRows, PacksRowsInBlocksAndDrainsThem) {
  sap_rfc::TableRows rows({"A", "B"});
  const std::size_t count = 2 * sap_rfc::TableRows::kRowsPerBlock + 3;
  for (std::size_t r = 0; r < count; ++r) {
    put(rows, value_a(r), value_a(r).size() + r % 7);  // room beyond the value stays unused
    put(rows, value_b(r), value_b(r).size());
    rows.end_row();
  }
  ASSERT_EQ(rows.size(), count);
  for (std::size_t r : {std::size_t{0}, std::size_t{998}, std::size_t{999}, count - 1}) {
    EXPECT_EQ(rows.row(r), (Row{{"A", value_a(r)}, {"B", value_b(r)}})) << r;
  }
  std::size_t seen = 0;
  rows.drain([&](const std::string_view* values) {
    EXPECT_EQ(values[0], value_a(seen));
    EXPECT_EQ(values[1], value_b(seen));
    ++seen;
  });
  EXPECT_EQ(seen, count);
  EXPECT_TRUE(rows.empty());
}

TEST(TableRows, RowsWithoutFields) {
  sap_rfc::TableRows rows;
  for (int r = 0; r < 3; ++r) rows.end_row();
  EXPECT_EQ(rows.size(), 3u);
  std::size_t seen = 0;
  rows.drain([&](const std::string_view*) { ++seen; });
  EXPECT_EQ(seen, 3u);
}

}  // namespace
