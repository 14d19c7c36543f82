// GENERATE_ROWS for every field type it fills: the values of the README's rules,
// whichever way the library makes them (numbers and short texts are written
// straight into the row, the rest through their text form).
#include <string>
#include <utility>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Checks the values that generated rows hold: each test loads a small JSON system into the
// simulator, calls one of its functions and compares the fields it reads with fixed texts. The
// first half fills a table of many field types through GENERATE_ROWS and looks at one field of one
// row per case. The second half reads a generated dictionary table through RFC_READ_TABLE and
// splits the returned line into its values. Both load the system before they open a connection.
// Both use rows 0, 7 and 1234567, the last one large enough to show where a value is cut or wraps.
constexpr const char* kSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {"Z_GENERATE": {"builtin": "GENERATE_ROWS", "parameters": [
    {"name": "ROWCOUNT", "type": "INT"},
    {"name": "ALL", "type": "TABLE", "fields": [
      {"name": "C1", "type": "CHAR", "length": 1},
      {"name": "C4", "type": "CHAR", "length": 4},
      {"name": "C30", "type": "CHAR", "length": 30},
      {"name": "N6", "type": "NUM", "length": 6},
      {"name": "N40", "type": "NUM", "length": 40},
      {"name": "D", "type": "DATE"},
      {"name": "T", "type": "TIME"},
      {"name": "P0", "type": "BCD", "length": 3},
      {"name": "P2", "type": "BCD", "length": 8, "decimals": 2},
      {"name": "P3", "type": "BCD", "length": 2, "decimals": 3},
      {"name": "I", "type": "INT"},
      {"name": "I2", "type": "INT2"},
      {"name": "I1", "type": "INT1"},
      {"name": "I8", "type": "INT8"},
      {"name": "F", "type": "FLOAT"},
      {"name": "B", "type": "BYTE", "length": 3},
      {"name": "S", "type": "STRING"},
      {"name": "X", "type": "XSTRING"}
    ]}
  ]}}
})";

// One field of one generated row. Rows count from 0; text is the value without trailing blanks, or
// the hex digits of a byte field.
struct Case {
  unsigned row;
  const char* field;
  const char* text;
};

// The letter of C4 and C30 follows the field's place in the row (second is B, third is C), with as
// many last digits of the row number as fit. D moves one day per row and wraps: 1234567 = 33 *
// 36500 + 30067, and 30067 days after 2000-01-01 is 2082-04-27. T moves 37 seconds per row: 7 * 37
// = 259 is 00:04:19, and 1234567 * 37 modulo 86400 = 59779 is 16:36:19. P0 has 3 packed bytes, so
// 5 digits: 34567.
const Case kCases[] = {
    {0, "C1", "A"},
    {7, "C1", "H"},
    {1234567, "C1", "J"},
    {7, "C4", "B7"},
    {1234567, "C4", "B567"},
    {1234567, "C30", "C1234567"},
    {7, "N6", "000007"},
    {1234567, "N6", "234567"},
    {7, "N40", "0000000000000000000000000000000000000007"},
    {1234567, "N40", "0000000000000000000000000000000001234567"},
    {0, "D", "20000101"},
    {7, "D", "20000108"},
    {1234567, "D", "20820427"},
    {0, "T", "000000"},
    {7, "T", "000419"},
    {1234567, "T", "163619"},
    {7, "P0", "7"},
    {1234567, "P0", "34567"},
    {0, "P2", "0.00"},
    {7, "P2", "0.07"},
    {1234567, "P2", "345.67"},
    {7, "P3", "0.007"},
    {1234567, "P3", "0.567"},
    {1234567, "I", "4567"},
    {1234567, "I2", "67"},
    {1234567, "I1", "7"},
    {1234567, "I8", "1234567"},
    {0, "F", "5.0000000000000000E-01"},
    {1234567, "F", "1.2345675000000000E+06"},
    {7, "B", "000007"},
    {1234567, "B", "12D687"},
    {1234567, "S", "S1234567"},
    {1234567, "X", "0012D687"},
};

class GenerateRowsTest : public SimulatorTest, public ::testing::WithParamInterface<Case> {};

TEST_P(GenerateRowsTest, ValueFollowsTheRuleOfItsType) {
  ASSERT_EQ(rfcsim_load_system(kSystem), 0) << rfcsim_last_error();
  Connection connection;
  Function generate(connection.get(), "Z_GENERATE");
  // The count must stay above the largest row in kCases, or the move to row 1234567 has no row to
  // reach.
  ASSERT_EQ(set_chars(generate.get(), "ROWCOUNT", "2000000"), RFC_OK);
  ASSERT_EQ(RfcInvoke(connection.get(), generate.get(), nullptr), RFC_OK);
  RFC_TABLE_HANDLE rows = table_of(generate.get(), "ALL");
  ASSERT_EQ(RfcMoveTo(rows, GetParam().row, nullptr), RFC_OK);
  RFC_STRUCTURE_HANDLE row = RfcGetCurrentRow(rows, nullptr);
  const std::string field = GetParam().field;
  // Binary values are read as bytes, the rest as text.
  if (field == "B" || field == "X") {
    EXPECT_EQ(get_xstring(row, field), GetParam().text);
    return;
  }
  // The code is checked apart from the text, so a read that reports an error can't pass on its
  // text alone. 64 characters leave room for the 40 digits of N40.
  RFC_RC rc = RFC_OK;
  EXPECT_EQ(rtrim(get_chars(row, field, 64, &rc)), GetParam().text);
  EXPECT_EQ(rc, RFC_OK);
}

INSTANTIATE_TEST_SUITE_P(Types, GenerateRowsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // gtest wants unique names of letters, digits and underscores, so a
                           // field and row pair may appear only once in kCases.
                           return std::string(info.param.field) + "_row" + std::to_string(info.param.row);
                         });

// Generated rows of a dictionary table, read through RFC_READ_TABLE: the
// cycling texts of CLNT, LANG, CUKY and UNIT, and the rules above otherwise.
constexpr const char* kDictionarySystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {"RFC_READ_TABLE": {"builtin": "RFC_READ_TABLE", "parameters": [
    {"name": "QUERY_TABLE", "type": "CHAR", "length": 30},
    {"name": "DELIMITER", "type": "CHAR", "length": 1},
    {"name": "ROWSKIPS", "type": "INT"},
    {"name": "ROWCOUNT", "type": "INT"},
    {"name": "FIELDS", "type": "TABLE", "fields": [{"name": "FIELDNAME", "type": "CHAR", "length": 30}]},
    {"name": "DATA", "type": "TABLE", "fields": [{"name": "WA", "type": "CHAR", "length": 512}]}
  ]}},
  "tables": {"ZGEN": {"generate": 2000000, "fields": [
    {"name": "MANDT", "datatype": "CLNT"},
    {"name": "SPRAS", "datatype": "LANG"},
    {"name": "WAERS", "datatype": "CUKY"},
    {"name": "MEINS", "datatype": "UNIT"},
    {"name": "TEXT", "datatype": "CHAR", "length": 4},
    {"name": "COUNT", "datatype": "NUMC", "length": 6},
    {"name": "DAY", "datatype": "DATS"},
    {"name": "PRICE", "datatype": "CURR", "length": 9, "decimals": 2},
    {"name": "SEATS", "datatype": "INT4"},
    {"name": "RATIO", "datatype": "FLTP"}
  ]}}
})";

// One generated row with its values in the order of the ZGEN fields.
struct DictionaryCase {
  unsigned row;
  std::vector<std::string> values;
};

// TEXT is the fifth field, so its letter is E, and length 4 leaves three digits: E567. PRICE
// counts in hundredths and keeps five digits, so row 1234567 gives 345.67 although the field could
// hold more.
const DictionaryCase kDictionaryCases[] = {
    // FLTP as RFC_READ_TABLE gives it: rounded to its 16 characters.
    {0, {"001", "E", "EUR", "KM", "E0", "000000", "20000101", "0.00", "0", "5.0000000000E-01"}},
    {7, {"001", "D", "JPY", "MI", "E7", "000007", "20000108", "0.07", "7", "7.5000000000E+00"}},
    {1234567, {"001", "D", "JPY", "MI", "E567", "234567", "20820427", "345.67", "4567", "1.2345675000E+06"}},
};

class DictionaryRowsTest : public SimulatorTest, public ::testing::WithParamInterface<DictionaryCase> {};

// Cuts blanks on both sides, since a value may be padded left or right in its column; an empty or
// all-blank text gives an empty string.
std::string trim_both(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : rtrim(text.substr(first));
}

TEST_P(DictionaryRowsTest, CyclesAndRulesPerDatatype) {
  ASSERT_EQ(rfcsim_load_system(kDictionarySystem), 0) << rfcsim_last_error();
  Connection connection;
  Function read(connection.get(), "RFC_READ_TABLE");
  ASSERT_EQ(set_chars(read.get(), "QUERY_TABLE", "ZGEN"), RFC_OK);
  ASSERT_EQ(set_chars(read.get(), "DELIMITER", "|"), RFC_OK);
  // Skipping as many rows as the wanted row's number makes that row the first one returned, and
  // ROWCOUNT 1 makes it the only one. FIELDS stays empty, and all ten fields are expected back.
  ASSERT_EQ(set_chars(read.get(), "ROWSKIPS", std::to_string(GetParam().row)), RFC_OK);
  ASSERT_EQ(set_chars(read.get(), "ROWCOUNT", "1"), RFC_OK);
  ASSERT_EQ(RfcInvoke(connection.get(), read.get(), nullptr), RFC_OK);
  const std::vector<Row> rows = read_rows(table_of(read.get(), "DATA"));
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> values;
  // The added bar closes the last field; without it the loop would end before RATIO is stored.
  std::string rest = rows[0].at("WA") + "|";
  for (std::size_t bar = rest.find('|'); bar != std::string::npos; bar = rest.find('|')) {
    values.push_back(trim_both(rest.substr(0, bar)));
    rest.erase(0, bar + 1);
  }
  EXPECT_EQ(values, GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(Rows, DictionaryRowsTest, ::testing::ValuesIn(kDictionaryCases),
                         [](const ::testing::TestParamInfo<DictionaryCase>& info) {
                           return "row" + std::to_string(info.param.row);
                         });

}  // namespace
}  // namespace rfcsim_test
