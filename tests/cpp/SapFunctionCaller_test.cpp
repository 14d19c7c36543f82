#include "SapFunctionCaller.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quillfen.h"

namespace {

using sap_rfc::CallResult;
using sap_rfc::Row;
using sap_rfc::RowList;
using sap_rfc::SapFunctionCaller;

// TEXT is a scalar, IN a table the caller fills, OUT a table the function
// module fills with three rows.
const char* const kSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {
    "Z_FAULTS": {
      "parameters": [
        {"name": "TEXT", "direction": "IMPORT", "type": "CHAR", "length": 10, "optional": true},
        {"name": "IN", "direction": "TABLES", "type": "TABLE",
         "fields": [{"name": "F1", "type": "CHAR", "length": 5}, {"name": "F2", "type": "INT"}]},
        {"name": "OUT", "direction": "TABLES", "type": "TABLE",
         "fields": [{"name": "F1", "type": "CHAR", "length": 5}, {"name": "F2", "type": "INT"}]}
      ],
      "returns": {"OUT": [{"F1": "x", "F2": "1"}, {"F1": "y", "F2": "-2"}, {"F1": "z", "F2": "3"}]}
    },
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

// 304 characters in 305 bytes of UTF-8, since the two escaped bytes form one letter; a length
// counted in bytes and one counted in characters therefore differ.
const std::string kLongString = std::string(300, 'x') + " \xC3\xA9nd";
// 200 times four digits gives 800 hex digits, the text form of 400 bytes.
const std::string kLongHex = [] {
  std::string hex;
  for (int i = 0; i < 200; ++i) hex += "0A1B";
  return hex;
}();

// Puts the long values in place of the two markers in kSystem; 12 and 13 are the markers' lengths.
// STRING_VALUE is also the tail of XSTRING_VALUE, so the first search finds the right spot only
// because the STRING field's value stands earlier in the JSON. Keep that order when editing
// kSystem.
std::string all_types_system() {
  std::string system = kSystem;
  system.replace(system.find("STRING_VALUE"), 12, kLongString);
  system.replace(system.find("XSTRING_VALUE"), 13, kLongHex);
  return system;
}

class SapFunctionCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rfcsim_load_system(all_types_system().c_str()), 0) << rfcsim_last_error();
    ASSERT_TRUE(connection.connect("DEVELOPER", "developer", "localhost", "00"));
  }
  void TearDown() override {
    EXPECT_EQ(rfcsim_live("function"), 0);
    EXPECT_EQ(rfcsim_misuse(), 0u);
    connection.close_connection();
    rfcsim_reset();
  }

  static std::map<std::string, RowList> rows_of(const CallResult& result) {
    std::map<std::string, RowList> out;
    for (const auto& [name, table] : result) {
      RowList& rows = out[name];
      for (std::size_t i = 0; i < table.size(); ++i) rows.push_back(table.row(i));
    }
    return out;
  }

  CallResult call_faults() const {
    return caller.call("Z_FAULTS", {{"TEXT", "x"}}, {{"IN", {{{"F1", "a"}}, {{"F1", "b"}}}}});
  }

  Quillfen connection;
  // Holds the connection by address and does not own it; a caller that goes away leaves the
  // connection open, as the lifetime test below checks.
  SapFunctionCaller caller{&connection};
};

const RowList kIn = {{{"F1", "a"}, {"F2", "0"}}, {{"F1", "b"}, {"F2", "0"}}};
const RowList kOut = {{{"F1", "x"}, {"F2", "1"}}, {{"F1", "y"}, {"F2", "-2"}}, {{"F1", "z"}, {"F2", "3"}}};
const std::string kCharMarker = "<unreadable:RFCTYPE_CHAR>";

struct Fault {
  const char* function;
  unsigned nth;
  RFC_RC rc;
  std::string error;  // the start of the exception text, or empty for a result
  std::map<std::string, RowList> result;
};

class CallFaults : public SapFunctionCallerTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(CallFaults, GivesTheDocumentedOutcome) {
  const Fault& fault = GetParam();
  ASSERT_EQ(rfcsim_fail(fault.function, fault.nth, fault.rc), 0);
  if (fault.error.empty()) {
    EXPECT_EQ(rows_of(call_faults()), fault.result);
  } else {
    try {
      call_faults();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, fault.error.size()), fault.error);
    }
  }
  EXPECT_EQ(rows_of(call_faults()), (std::map<std::string, RowList>{{"IN", kIn}, {"OUT", kOut}}));
}

INSTANTIATE_TEST_SUITE_P(
    EverySdkCall, CallFaults,
    ::testing::Values(
        Fault{"RfcGetFunctionDesc", 1, RFC_NOT_FOUND, "RfcGetFunctionDesc failed: ", {}},
        Fault{"RfcCreateFunction", 1, RFC_MEMORY_INSUFFICIENT, "RfcCreateFunction failed: ", {}},
        Fault{"RfcSetChars", 1, RFC_CONVERSION_FAILURE, "Failed to set scalar parameter: TEXT", {}},
        Fault{"RfcSetChars", 2, RFC_CONVERSION_FAILURE, "Failed to set table field 'F1' in table 'IN'", {}},
        Fault{"RfcGetTable", 1, RFC_INVALID_PARAMETER, "", {{"IN", {}}, {"OUT", kOut}}},
        Fault{"RfcAppendNewRow", 1, RFC_MEMORY_INSUFFICIENT, "", {{"IN", {kIn[1]}}, {"OUT", kOut}}},
        Fault{"RfcInvoke", 1, RFC_ABAP_EXCEPTION, "RfcInvoke failed: ", {}},
        Fault{"RfcGetParameterCount", 1, RFC_INVALID_HANDLE, "", {}},
        Fault{"RfcGetParameterDescByIndex", 2, RFC_INVALID_PARAMETER, "", {{"OUT", kOut}}},
        Fault{"RfcGetTable", 3, RFC_INVALID_PARAMETER, "", {{"IN", kIn}}},
        Fault{"RfcGetRowType", 1, RFC_INVALID_HANDLE, "", {{"OUT", kOut}}},
        Fault{"RfcGetRowCount", 2, RFC_INVALID_HANDLE, "", {{"IN", kIn}}},
        Fault{"RfcGetFieldCount", 1, RFC_INVALID_HANDLE, "", {{"OUT", kOut}}},
        Fault{"RfcGetFieldDescByIndex",
              1,
              RFC_INVALID_PARAMETER,
              "",
              {{"IN", {{{"", kCharMarker}, {"F2", "0"}}, {{"", kCharMarker}, {"F2", "0"}}}}, {"OUT", kOut}}},
        Fault{"RfcMoveTo", 4, RFC_TABLE_MOVE_EOF, "", {{"IN", kIn}, {"OUT", {kOut[0], kOut[2]}}}},
        Fault{"RfcGetCurrentRow", 1, RFC_TABLE_MOVE_EOF, "", {{"IN", {kIn[1]}}, {"OUT", kOut}}},
        Fault{"RfcGetChars",
              1,
              RFC_CONVERSION_FAILURE,
              "",
              {{"IN", {{{"F1", kCharMarker}, {"F2", "0"}}, kIn[1]}}, {"OUT", kOut}}},
        Fault{"RfcGetChars", 1, RFC_BUFFER_TOO_SMALL, "", {{"IN", kIn}, {"OUT", kOut}}}),
    [](const ::testing::TestParamInfo<Fault>& info) {
      return std::string(info.param.function) + "_" + std::to_string(info.param.nth) + "_rc" +
             std::to_string(static_cast<int>(info.param.rc));
    });

TEST_F(SapFunctionCallerTest, SdkCallsOfOneCall) {
  call_faults();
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
                                                                       {"RfcGetFieldDescByIndex", 4},
                                                                       {"RfcMoveTo", 5},
                                                                       {"RfcGetCurrentRow", 5},
                                                                       {"RfcGetChars", 10},
                                                                       {"RfcDestroyFunction", 1}};
  for (const auto& [function, calls] : expected) EXPECT_EQ(rfcsim_calls(function), calls) << function;
}

TEST_F(SapFunctionCallerTest, NothingIsReadAfterAFailedInvoke) {
  rfcsim_fail("RfcInvoke", 1, RFC_ABAP_EXCEPTION);
  EXPECT_THROW(call_faults(), std::runtime_error);
  EXPECT_EQ(rfcsim_calls("RfcGetParameterCount"), 0u);
  EXPECT_EQ(rfcsim_calls("RfcDestroyFunction"), 1u);
}

// The integer fields carry the ends of their ranges: the lowest values of INT, INT2 and INT8 and
// the highest of the unsigned INT1. NUM is six digits wide, so 4711 comes back filled up as
// 004711. STRING and XSTRING carry the long values put in by all_types_system.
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
  // The text of a FLOAT may be written in more than one way, so the number is compared and not its
  // spelling.
  EXPECT_DOUBLE_EQ(std::stod(row.at("FLOAT")), -1.5e300);
}

TEST_F(SapFunctionCallerTest, StructureTableOfTheStandardFunction) {
  connection.close_connection();
  rfcsim_reset();
  ASSERT_TRUE(connection.connect("DEVELOPER", "developer", "localhost", "00"));
  const auto rows = rows_of(caller.call("STFC_STRUCTURE", {}, {}));
  ASSERT_EQ(rows.at("RFCTABLE").size(), 1u);
  for (const auto& [field, value] : rows.at("RFCTABLE")[0]) {
    EXPECT_EQ(value.rfind("<unreadable:", 0), std::string::npos) << field << " = " << value;
  }
  EXPECT_EQ(rows.at("RFCTABLE")[0].size(), 12u);
}

TEST_F(SapFunctionCallerTest, NamesReachTheSdkUnchanged) {
  EXPECT_EQ(rows_of(caller.call("z_lower", {}, {})).at("T"), (RowList{{{"F", "l"}}}));
  EXPECT_THROW(caller.call("Z_LOWER", {}, {}), std::runtime_error);
  EXPECT_THROW(caller.call("Z_FAULTS ", {}, {}), std::runtime_error);
  EXPECT_THROW(caller.call("Z_FAULTS", {{"text", "x"}}, {}), sap_rfc::RfcException);
}

// TEXT has ten characters: nucLength counts one byte for each, ucLength two, hence 10 and 20. The
// rows come in the order in which the parameters are defined.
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
  // The description is enough to answer; no function container is created and nothing is invoked.
  EXPECT_EQ(rfcsim_calls("RfcCreateFunction"), 0u);
}

struct DescriptionFault {
  const char* function;
  unsigned nth;
  std::vector<std::string> names;
};

class DescriptionFaults : public SapFunctionCallerTest, public ::testing::WithParamInterface<DescriptionFault> {};

TEST_P(DescriptionFaults, ShortenTheList) {
  ASSERT_EQ(rfcsim_fail(GetParam().function, GetParam().nth, RFC_INVALID_HANDLE), 0);
  std::vector<std::string> names;
  for (const Row& row : caller.get_function_description("Z_FAULTS")) names.push_back(row.at("name"));
  EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(EverySdkCall, DescriptionFaults,
                         ::testing::Values(DescriptionFault{"RfcGetFunctionDesc", 1, {}},
                                           DescriptionFault{"RfcGetParameterCount", 1, {}},
                                           DescriptionFault{"RfcGetParameterDescByIndex", 2, {"TEXT", "OUT"}}),
                         [](const ::testing::TestParamInfo<DescriptionFault>& info) {
                           return std::string(info.param.function) + "_" + std::to_string(info.param.nth);
                         });

TEST_F(SapFunctionCallerTest, UnknownFunctionDescribesNothing) {
  EXPECT_TRUE(caller.get_function_description("Z_NOPE").empty());
  EXPECT_TRUE(caller.get_function_description("").empty());
}

TEST(SapFunctionCallerWithoutConnection, ReturnsEmptyResults) {
  rfcsim_reset();
  Quillfen never_connected;
  // The cast gives both elements the type Quillfen*; with a bare nullptr the compiler could not
  // deduce one type for the list.
  for (Quillfen* connector : {static_cast<Quillfen*>(nullptr), &never_connected}) {
    const SapFunctionCaller caller(connector);
    EXPECT_TRUE(caller.call("STFC_CONNECTION", {{"REQUTEXT", "x"}}, {}).empty());
    EXPECT_TRUE(caller.get_function_description("STFC_CONNECTION").empty());
    EXPECT_TRUE(caller.get_table_metadata("SFLIGHT").empty());
  }
  // The empty results come from the caller alone, before any description is asked for; the reset
  // above put the counter at zero.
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
  // The second request for the same text found the first entry and added none.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get_u16string(""), u"");
  EXPECT_EQ(cache.get_u16string("name"), u"name");
  EXPECT_EQ(cache.get_u16string("NAME "), u"NAME ");
  // The empty text, the lower-case name and the name with a trailing blank are three keys of their
  // own: 1 + 3 = 4.
  EXPECT_EQ(cache.size(), 4u);
}

TEST(StringCache, MalformedTextAddsNothing) {
  const sap_rfc::StringCache cache;
  // The byte 0xFF cannot occur in UTF-8, so the conversion throws, and it must do so without
  // leaving an entry behind. The cache stays usable: the next text, two bytes long, becomes one
  // UTF-16 unit and the first entry.
  EXPECT_THROW(cache.get_u16string("\xFF"), std::range_error);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get_u16string("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(cache.size(), 1u);
}

// Both limits restrict only what is kept, never what is converted. A text one character over
// kMaxTextLength gets its right answer but no entry, and so does a new text once kMaxEntries are
// stored.
TEST(StringCache, IsBounded) {
  const sap_rfc::StringCache cache;
  const std::string longest(sap_rfc::StringCache::kMaxTextLength, 'A');
  const std::string too_long = longest + "A";
  EXPECT_EQ(cache.get_u16string(too_long), std::u16string(too_long.begin(), too_long.end()));
  EXPECT_EQ(cache.size(), 0u);
  cache.get_u16string(longest);
  EXPECT_EQ(cache.size(), 1u);
  // Each number is a new key and adds one entry, which brings the loop to its end. The longest
  // text already holds one place, so kMaxEntries - 1 numbers are enough.
  for (std::size_t i = 0; cache.size() < sap_rfc::StringCache::kMaxEntries; ++i) cache.get_u16string(std::to_string(i));
  EXPECT_EQ(cache.get_u16string("one more"), u"one more");
  EXPECT_EQ(cache.size(), sap_rfc::StringCache::kMaxEntries);
  // A text stored before the cache was full still gives the right answer.
  EXPECT_EQ(cache.get_u16string(longest), std::u16string(longest.begin(), longest.end()));
}

// What a character field reads back as: the text up to a zero unit, without
// trailing blanks, tabs, CRs and LFs.
std::string read_back(const std::string& sent) {
  // The cut comes before the trimming: for a, zero, b, three blanks and c, only a is left. Without
  // a zero, find gives npos and substr takes the whole text. Blanks at the front stay.
  std::string text = sent.substr(0, sent.find('\0'));
  while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos) text.pop_back();
  return text;
}

std::string json_text(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast. What reaches the else branch lies between 0 and 0x1F, so both indexes stay
    // within kHex.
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
  // Replaces the fixture's system while its connection stays open; the call below already uses the
  // new one.
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  const auto rows = rows_of(caller.call("Z_WIDE", {}, {}));
  EXPECT_EQ(rows.at("T"), (RowList{{{"WIDE", read_back(GetParam())}, {"SHORT", "abc"}}}));
  // One read for WIDE and one for SHORT. A first try with too small a buffer would show up here as
  // a third.
  EXPECT_EQ(rfcsim_calls("RfcGetChars"), 2u) << "a buffer too small for the field was retried";
}

// The values lie around the field's width of 512: two fill it completely, one ends in a tab at
// position 510. Texts with a zero inside are given with their length, as the constructor would
// otherwise stop at the zero; it stands once at an even and once at an odd offset. The last value
// is nothing but blanks and a tab and reads back empty.
INSTANTIATE_TEST_SUITE_P(Values, CharReadBack,
                         ::testing::Values("", "ab", "ab \t  \t    \r\n", "   lead", std::string(511, 'x') + "y",
                                           std::string(512, 'x'), std::string(509, 'x') + "\t",
                                           std::string("a\0b   c", 7), std::string(100, 'x') + std::string("\0yz", 3),
                                           std::string(101, 'x') + std::string("\0yz", 3),
                                           std::string(8, ' ') + "\t" + std::string(40, ' ')),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // The values hold characters that a test name may not contain, so the
                           // index serves as the name.
                           return "case" + std::to_string(info.index);
                         });

// Row r of the table below: A is the row number, B a value whose size grows
// now and then far beyond what the rows before it took.
std::string value_a(std::size_t r) {
  return std::to_string(r);
}
std::string value_b(std::size_t r) {
  // Most rows get zero to two letters, but row 999 gets 70999 and row 1999 gets 71999, so storage
  // sized by the rows before would be far too small.
  return r % 1000 == 999 ? std::string(70000 + r, 'b') : std::string(r % 3, 'b');
}

// Shows the order that TableRows needs: ask for room, write into it, then report the length really
// used. The room must be at least the size of the value, and values go in field by field until
// end_row closes the row.
void put(sap_rfc::TableRows& rows, const std::string& value, std::size_t room) {
  std::memcpy(rows.value_room(room), value.data(), value.size());
  rows.end_value(value.size());
}

TEST(TableRows, PacksRowsInBlocksAndDrainsThem) {
  sap_rfc::TableRows rows({"A", "B"});
  // Two full blocks and three rows more, so that the last block is only partly filled.
  const std::size_t count = 2 * sap_rfc::TableRows::kRowsPerBlock + 3;
  for (std::size_t r = 0; r < count; ++r) {
    // r % 7 asks for up to six bytes too many; the next value must still come out right.
    put(rows, value_a(r), value_a(r).size() + r % 7);  // room beyond the value stays unused
    put(rows, value_b(r), value_b(r).size());
    rows.end_row();
  }
  ASSERT_EQ(rows.size(), count);
  // The first row, the rows just before and at the first huge value, and the last row in the
  // partly filled block.
  for (std::size_t r : {std::size_t{0}, std::size_t{998}, std::size_t{999}, count - 1}) {
    EXPECT_EQ(rows.row(r), (Row{{"A", value_a(r)}, {"B", value_b(r)}})) << r;
  }
  std::size_t seen = 0;
  // drain hands over the rows in the order they were added, each as an array with one view per
  // field, in the order of the names given to the constructor. The views are compared inside the
  // callback and not kept.
  rows.drain([&](const std::string_view* values) {
    EXPECT_EQ(values[0], value_a(seen));
    EXPECT_EQ(values[1], value_b(seen));
    ++seen;
  });
  EXPECT_EQ(seen, count);
  // After draining, the rows are gone; a second pass would need them to be added again.
  EXPECT_TRUE(rows.empty());
}

// With no fields there are no values to count, so the number of rows has to come from end_row
// itself. The callback leaves its pointer alone, since there is no value it could point to.
TEST(TableRows, RowsWithoutFields) {
  sap_rfc::TableRows rows;
  for (int r = 0; r < 3; ++r) rows.end_row();
  EXPECT_EQ(rows.size(), 3u);
  std::size_t seen = 0;
  rows.drain([&](const std::string_view*) { ++seen; });
  EXPECT_EQ(seen, 3u);
}

}  // namespace
