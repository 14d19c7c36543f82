// OPTIONS of RFC_READ_TABLE: the conditions accepted, with the rows they
// select, and the ones refused with OPTION_NOT_VALID and a reason.
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

// The cases below name these rows by ID, so a changed value here shifts their expected lists. Some
// values sit on an edge: row 04 has an empty DAY that equals '00000000' and trailing blanks in
// NAME that = ignores, row 06 has the price 0.00, which '-0.00' equals, and row 03 needs a doubled
// quote in its literal.
const std::string kOptionsSystem = system_with_tables(R"({"ZOPT": {"fields": [
    {"name": "ID", "datatype": "NUMC", "length": 2, "key": true},
    {"name": "NAME", "datatype": "CHAR", "length": 12},
    {"name": "CITY", "datatype": "CHAR", "length": 10},
    {"name": "PRICE", "datatype": "CURR", "length": 9, "decimals": 2},
    {"name": "SEATS", "datatype": "INT4"},
    {"name": "DAY", "datatype": "DATS"},
    {"name": "RATIO", "datatype": "FLTP"},
    {"name": "DF", "datatype": "D16D"},
    {"name": "SS", "datatype": "SSTR", "length": 8},
    {"name": "NOTE", "datatype": "STRG"},
    {"name": "FLAG", "datatype": "CHAR", "length": 1}],
  "row_order": "key",
  "rows": [
    ["01", "Lufthansa", "Frankfurt", "666.00", "220", "20250103", "0.5", "1.5", "abc", "n", "X"],
    ["02", "Air France", "Paris", "-12.50", "0", "20250110", "-1.5", "-2", "a%b", "", ""],
    ["03", "O'Hare Air", "Chicago", "1030.00", "260", "20241231", "100", "1E+3", "", "", "X"],
    ["04", "Lauda Air   ", "Wien", "89.90", "120", "", "2.5", "0.001", "x_y", "", ""],
    ["05", "東京航空", "東京", "185.00", "140", "20250112", "0", "0", "東京", "", "X"],
    ["06", "Air Berlin", "Berlin", "0.00", "-5", "20250117", "1E-3", "100", "AB", "", ""]
  ]}})");

// ZOPT has string fields, which RFC_READ_TABLE ends in a runtime error for:
// its conditions are read through a copy that reads such tables.
const char* const kReader = "ZQF_READ_TABLE_WHOLE";

// A condition that must be accepted. The lines go into OPTIONS in this order, and ids lists the
// rows in the order they come back, so both orders matter.
struct AcceptedCase {
  std::vector<std::string> lines;
  std::vector<std::string> ids;
};

// GoogleTest finds this operator through the argument's namespace when it prints a parameter. The
// brackets make empty and blank lines visible: {"", "   "} prints as [][   ].
std::ostream& operator<<(std::ostream& out, const AcceptedCase& c) {
  for (const std::string& line : c.lines) out << "[" << line << "]";
  return out;
}

// AND binds tighter than OR: FLAG = 'X' AND SEATS > 200 picks 01 and 03, and OR CITY = 'Berlin'
// adds 06. With the OR in parentheses 06 drops out, as its FLAG is empty. Field names and
// operators may be in lower case, but LIKE minds the case of its text: NOT LIKE '%a%' keeps Air
// Berlin, whose one A is a capital.
const AcceptedCase kAccepted[] = {
    {{"NAME = 'Lufthansa'"}, {"01"}},
    {{"name eq 'Lufthansa'"}, {"01"}},
    {{"NAME = 'Lauda Air'"}, {"04"}},
    {{"NAME = 'Lauda Air   '"}, {"04"}},
    {{"NAME = 'O''Hare Air'"}, {"03"}},
    {{"CITY='Paris'"}, {"02"}},
    {{"CITY =\t'Paris'"}, {"02"}},
    {{"CITY = '東京'"}, {"05"}},
    {{"ID = 3"}, {"03"}},
    {{"PRICE > 100"}, {"01", "03", "05"}},
    {{"PRICE < 0"}, {"02"}},
    {{"PRICE <= '89.90'"}, {"02", "04", "06"}},
    {{"PRICE >= 185 AND PRICE <> 666"}, {"03", "05"}},
    {{"PRICE > '-12.51' AND PRICE < '-12.49'"}, {"02"}},
    {{"PRICE = '-0.00'"}, {"06"}},
    {{"PRICE > '1029.99' OR PRICE BETWEEN '-12.50' AND '-0.01'"}, {"02", "03"}},
    {{"SEATS NE 0", "AND SEATS GT -1"}, {"01", "03", "04", "05"}},
    {{"SEATS LT 0"}, {"06"}},
    {{"SEATS LE 120", "OR", "CITY = 'Paris'"}, {"02", "04", "06"}},
    {{"SEATS GE 260"}, {"03"}},
    {{"PRICE BETWEEN 89.90 AND 666"}, {"01", "04", "05"}},
    {{"PRICE NOT BETWEEN 0 AND 1000"}, {"02", "03"}},
    {{"CITY IN ('Paris', 'Wien')"}, {"02", "04"}},
    {{"CITY NOT IN ( 'Paris' , 'Wien' )"}, {"01", "03", "05", "06"}},
    {{"NAME LIKE 'Air%'"}, {"02", "06"}},
    {{"NAME LIKE '%Air'"}, {"03", "04"}},
    {{"NAME LIKE '_ufthansa'"}, {"01"}},
    {{"NAME NOT LIKE '%a%'"}, {"05", "06"}},
    {{"SS LIKE 'a%'"}, {"01", "02"}},
    {{"SS = 'x_y'"}, {"04"}},
    {{"DAY = '00000000'"}, {"04"}},
    {{"DAY > '20250110'"}, {"05", "06"}},
    {{"DAY BETWEEN '20250101' AND '20250112'"}, {"01", "02", "05"}},
    {{"RATIO < 0"}, {"02"}},
    {{"RATIO = 1E-3"}, {"06"}},
    {{"RATIO >= '2.5'"}, {"03", "04"}},
    {{"DF > 1"}, {"01", "03", "06"}},
    {{"DF = '1000'"}, {"03"}},
    {{"NOT FLAG = 'X'"}, {"02", "04", "06"}},
    {{"FLAG = ''"}, {"02", "04", "06"}},
    {{"FLAG = 'X' AND SEATS > 200 OR CITY = 'Berlin'"}, {"01", "03", "06"}},
    {{"FLAG = 'X' AND ( SEATS > 200 OR CITY = 'Berlin' )"}, {"01", "03"}},
    {{"(CITY = 'Paris' OR CITY = 'Wien') AND NOT (PRICE < 0)"}, {"04"}},
    // Eight parts that pick rows by their keys, some a comparison for several keys.
    {{"PRICE > 100 AND ( ID = '01' OR ID = '04' OR ID = '05' ) OR",
      "PRICE < 0 AND ( ID = '02' OR ID = '03' ) OR SEATS = 260 AND ID = '03' OR", "SEATS = 0 AND ID = '06' OR",
      "CITY = 'Wien' AND ( ID = '04' OR ID = '06' ) OR", "PRICE = 0 AND ( ID = '01' OR ID = '05' ) OR ID = '99' OR",
      "SEATS > 1000 AND ID = '02'"},
     {"01", "02", "03", "04", "05"}},
    {{"NOT NOT CITY = 'Wien'"}, {"04"}},
    {{"NAME IS NULL"}, {}},
    {{"NAME IS NOT NULL"}, {"01", "02", "03", "04", "05", "06"}},
    {{"", "   "}, {"01", "02", "03", "04", "05", "06"}},
};

// A condition that must be turned down. The reason is looked for inside the message, so a case may
// leave out the position or the ending that another case checks.
struct RefusedCase {
  std::vector<std::string> lines;
  std::string reason;  // part of the message
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) {
  for (const std::string& line : c.lines) out << "[" << line << "]";
  return out;
}

// Positions count from 1: in CITY == 'Paris' the second = stands in column 7. A line end also ends
// a word or literal, which is why CI and TY do not join to CITY. Limits follow the field: PRICE
// has nine digits, two of them decimals, so 12345678 has one digit too many before the point.
const RefusedCase kRefused[] = {
    {{"CITY = 'Par", "is'"}, "literal that starts at line 1, column 8 is not closed on its line"},
    {{"CI", "TY = 'Paris'"}, "unknown field CI of table ZOPT"},
    {{"NOPE = 'X'"}, "unknown field NOPE"},
    {{"CITY == 'Paris'"}, "expected a literal, found '=' at line 1, column 7"},
    {{"CITY = Paris"}, "expected a literal, found 'PARIS'"},
    {{"CITY = 'Paris' AND"}, "expected a field name, found the end of the condition"},
    {{"CITY = 'Paris' CITY = 'Wien'"}, "expected AND, OR or the end, found 'CITY' at line 1, column 16"},
    {{"( CITY = 'Paris'"}, "expected ')'"},
    {{"CITY"}, "expected a comparison after CITY, found the end"},
    {{"CITY = 'Paris' ;"}, "unexpected character ';' at line 1, column 16"},
    {{"SEATS = 'many'"}, "literal 'many' does not convert to field SEATS (INT4)"},
    {{"SEATS = 1.5"}, "literal '1.5' does not convert to field SEATS"},
    {{"DAY = '2025-01-01'"}, "does not convert to field DAY (DATS)"},
    {{"PRICE > 12345678"}, "does not convert to field PRICE (CURR)"},
    {{"DF = '12345678901234567'"}, "does not convert to field DF (D16D)"},
    {{"FLAG = 'XY'"}, "literal 'XY' is longer than the 1 characters of field FLAG"},
    {{"SEATS LIKE '1%'"}, "LIKE needs a character-like field; SEATS has type INT4"},
    {{"NOTE = 'n'"}, "field NOTE of type STRG cannot be compared"},
    {{"CITY BETWEEN 'A'"}, "expected AND in BETWEEN"},
    {{"CITY IN 'Paris'"}, "expected '('"},
    {{"CITY IN ('Paris' 'Wien')"}, "expected ')'"},
    {{"CITY IS EMPTY"}, "expected NULL or NOT NULL after IS"},
    {{"AND CITY = 'Paris'"}, "expected a field name, found 'AND'"},
};

// Loads the ZOPT system anew for each test and offers read, so that the two parameterized suites
// and the plain test share one setup.
class OptionsTest : public SimulatorTest {
 protected:
  // The order matters: the base class prepares, the system is loaded, and then a connection is
  // opened to it. If the load fails, ASSERT_EQ leaves with connection still null, and GoogleTest
  // does not run the test body.
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_EQ(rfcsim_load_system(kOptionsSystem.c_str()), 0) << rfcsim_last_error();
    connection = std::make_unique<Connection>();
  }
  // Asks for ID alone, which is enough to tell the rows apart, with no rows skipped and a count of
  // 0, which sets no limit.
  ReadResult read(const std::vector<std::string>& lines) {
    return read_table(connection->get(), {"ZOPT", {"ID"}, lines, "", 0, 0, false, kReader});
  }
  // A pointer, because the connection is opened after SetUp has loaded the system and not when the
  // fixture is built.
  std::unique_ptr<Connection> connection;
};

class AcceptedOptionsTest : public OptionsTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedOptionsTest, SelectsTheMatchingRows) {
  const ReadResult result = read(GetParam().lines);
  // Checked before the rows, because NAME IS NULL expects none: a refused condition could
  // otherwise pass for an empty selection.
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  std::vector<std::string> ids;
  // ID fills its two characters, so the cut text needs no trimming before the comparison.
  for (std::size_t r = 0; r < result.data.size(); ++r) ids.push_back(result.cut(r, 0));
  EXPECT_EQ(ids, GetParam().ids);
}

INSTANTIATE_TEST_SUITE_P(Grammar, AcceptedOptionsTest, ::testing::ValuesIn(kAccepted));

class RefusedOptionsTest : public OptionsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOptionsTest, RaisesOptionNotValidSayingWhy) {
  const ReadResult result = read(GetParam().lines);
  // EXPECT instead of ASSERT, so that a wrong return code still lets the key and the message be
  // reported.
  EXPECT_EQ(result.rc, RFC_ABAP_EXCEPTION);
  EXPECT_EQ(result.key, "OPTION_NOT_VALID");
  EXPECT_NE(result.message.find(GetParam().reason), std::string::npos) << result.message;
}

INSTANTIATE_TEST_SUITE_P(Grammar, RefusedOptionsTest, ::testing::ValuesIn(kRefused));

// Skips count selected rows, not table rows: {4, 0} passes over 01, 03, 04 and 05 and leaves 06,
// while skipping four table rows would leave 05 as well. A count of 0 means no limit, and skipping
// all five selected rows gives an empty result, not an error.
TEST_F(OptionsTest, SkipsAndCountApplyToTheSelection) {
  const std::vector<std::string> condition = {"PRICE >= 0"};  // 01 03 04 05 06
  const std::pair<std::pair<int, int>, std::vector<std::string>> cases[] = {
      {{0, 0}, {"01", "03", "04", "05", "06"}},
      {{1, 2}, {"03", "04"}},
      {{4, 0}, {"06"}},
      {{5, 1}, {}},
  };
  for (const auto& c : cases) {
    const ReadResult result =
        read_table(connection->get(), {"ZOPT", {"ID"}, condition, "", c.first.first, c.first.second, false, kReader});
    ASSERT_EQ(result.rc, RFC_OK) << result.message;
    std::vector<std::string> ids;
    for (std::size_t r = 0; r < result.data.size(); ++r) ids.push_back(result.cut(r, 0));
    EXPECT_EQ(ids, c.second) << "skips " << c.first.first << ", count " << c.first.second;
  }
}

}  // namespace
}  // namespace rfcsim_test
