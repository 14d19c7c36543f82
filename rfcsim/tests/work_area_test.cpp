// Values in RFC_READ_TABLE's work area: each dictionary type as ABAP moves it
// into a character field of its dictionary length (RFC_READ_TABLE), or of the
// length of its whole text (ZQF_READ_TABLE_WHOLE); its LENGTH and TYPE in FIELDS.
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

// Row 01: ordinary values, 02: negative and extreme ones, 03: initial values.
const std::string kFormatSystem = system_with_tables(R"({"ZFMT": {"fields": [
    {"name": "ID", "datatype": "NUMC", "length": 2, "key": true},
    {"name": "C5", "datatype": "CHAR", "length": 5},
    {"name": "N4", "datatype": "NUMC", "length": 4},
    {"name": "DAY", "datatype": "DATS"},
    {"name": "TIME", "datatype": "TIMS"},
    {"name": "PERIOD", "datatype": "ACCP"},
    {"name": "CUR", "datatype": "CURR", "length": 15, "decimals": 2},
    {"name": "DEC0", "datatype": "DEC", "length": 5},
    {"name": "QUA", "datatype": "QUAN", "length": 13, "decimals": 3},
    {"name": "I1", "datatype": "INT1"},
    {"name": "I2", "datatype": "INT2"},
    {"name": "I4", "datatype": "INT4"},
    {"name": "I8", "datatype": "INT8"},
    {"name": "F", "datatype": "FLTP"},
    {"name": "X", "datatype": "RAW", "length": 4},
    {"name": "DF16", "datatype": "D16D"},
    {"name": "DF34", "datatype": "D34D"},
    {"name": "LANG", "datatype": "LANG"},
    {"name": "CUKY", "datatype": "CUKY"}],
  "rows": [
    ["03", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""],
    ["01", "a😀b", "42", "20240229", "235959", "202412", "1234.56", "7", "0.5", "255", "7", "42", "1", "100",
     "0a0B", "1E+30", "12345678901234567890.123456789", "D", "EUR"],
    ["02", "   x", "9999", "99991231", "120000", "200001", "-1234.56", "-99999", "-1000000000.125", "0", "-32768",
     "-2147483648", "-9223372036854775808", "-2.5", "FFFFFFFF", "-1234.5", "-0.000001", "E", ""]
  ]}})");

constexpr bool kDictionary = true;
constexpr bool kWhole = false;

struct LayoutCase {
  const char* field;
  std::size_t dictionary;  // LENGTH in RFC_READ_TABLE: the dictionary's LENG
  std::size_t whole;       // LENGTH with room for the whole text
  const char* type;
};

const LayoutCase kLayoutCases[] = {
    {"C5", 5, 5, "C"},     {"N4", 4, 4, "N"},   {"DAY", 8, 8, "D"},   {"TIME", 6, 6, "T"}, {"PERIOD", 6, 6, "N"},
    {"CUR", 15, 17, "P"},  {"DEC0", 5, 6, "P"}, {"QUA", 13, 15, "P"}, {"I1", 3, 3, "b"},   {"I2", 5, 6, "s"},
    {"I4", 10, 11, "I"},   {"I8", 19, 20, "8"}, {"F", 16, 24, "F"},   {"X", 4, 8, "X"},    {"DF16", 16, 24, "a"},
    {"DF34", 34, 46, "e"}, {"LANG", 1, 1, "C"}, {"CUKY", 5, 5, "C"},
};

struct FormatCase {
  const char* field;
  const char* id;
  bool dictionary;   // the layout
  std::string text;  // the value without its alignment blanks
  bool right;        // right-aligned in the LENGTH
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) {
  return out << c.field << " of row " << c.id << (c.dictionary ? " in LENG" : " whole");
}

// Row 01: ordinary values, 02: negative and extreme ones, 03: initial values.
const FormatCase kFormatCases[] = {
    // Characters as stored, in either layout.
    {"C5", "01", kDictionary, "a😀b", false},  // a surrogate pair takes two of the five units
    {"C5", "02", kDictionary, "   x", false},
    {"C5", "03", kWhole, "", false},
    {"N4", "01", kDictionary, "0042", false},
    {"N4", "03", kDictionary, "0000", false},
    {"DAY", "01", kDictionary, "20240229", false},
    {"DAY", "03", kDictionary, "00000000", false},
    {"TIME", "01", kDictionary, "235959", false},
    {"TIME", "03", kWhole, "000000", false},
    {"PERIOD", "01", kDictionary, "202412", false},
    {"LANG", "01", kDictionary, "D", false},
    {"CUKY", "01", kDictionary, "EUR", false},
    {"CUKY", "03", kDictionary, "", false},
    // Packed numbers: right-aligned, sign last. In LENG places a number that
    // needs more is cut on the left and marked with a star.
    {"CUR", "01", kDictionary, "1234.56 ", true},
    {"CUR", "02", kDictionary, "1234.56-", true},
    {"CUR", "03", kDictionary, "0.00 ", true},
    {"CUR", "02", kWhole, "1234.56-", true},
    {"DEC0", "01", kDictionary, "7 ", true},
    {"DEC0", "02", kDictionary, "*999-", true},
    {"DEC0", "02", kWhole, "99999-", true},
    {"QUA", "01", kDictionary, "0.500 ", true},
    {"QUA", "02", kDictionary, "*0000000.125-", true},
    {"QUA", "02", kWhole, "1000000000.125-", true},
    // Integers: a negative number with as many digits as LENG has no room for its minus.
    {"I1", "01", kDictionary, "255", true},
    {"I1", "03", kDictionary, "0", true},
    {"I2", "01", kDictionary, "7 ", true},
    {"I2", "02", kDictionary, "*768-", true},
    {"I2", "02", kWhole, "32768-", true},
    {"I4", "01", kDictionary, "42 ", true},
    {"I4", "02", kDictionary, "*47483648-", true},
    {"I4", "02", kWhole, "2147483648-", true},
    {"I4", "03", kDictionary, "0 ", true},
    {"I8", "02", kDictionary, "*23372036854775808-", true},
    {"I8", "02", kWhole, "9223372036854775808-", true},
    // FLTP: rounded to fit its 16 places, or the 17 significant digits of the double.
    {"F", "01", kDictionary, "1.0000000000E+02", true},
    {"F", "02", kDictionary, "-2.500000000E+00", true},
    {"F", "03", kDictionary, "0.0000000000E+00", true},
    {"F", "01", kWhole, "1.0000000000000000E+02", true},
    {"F", "02", kWhole, "-2.5000000000000000E+00", true},
    // RAW: the first LENG of its hex characters, or all of them.
    {"X", "01", kDictionary, "0A0B", false},
    {"X", "02", kDictionary, "FFFF", false},
    {"X", "01", kWhole, "0A0B0000", false},
    {"X", "03", kWhole, "00000000", false},
    // Decimal floats: their text form, right-aligned.
    {"DF16", "01", kDictionary, "1E+30", true},
    {"DF16", "02", kDictionary, "-1234.5", true},
    {"DF16", "03", kWhole, "0", true},
    {"DF34", "01", kDictionary, "12345678901234567890.123456789", true},
    {"DF34", "02", kWhole, "-0.000001", true},
};

const char* reader_of(bool dictionary) {
  return dictionary ? "RFC_READ_TABLE" : "ZQF_READ_TABLE_WHOLE";
}

class WorkAreaTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_EQ(rfcsim_load_system(kFormatSystem.c_str()), 0) << rfcsim_last_error();
    connection = std::make_unique<Connection>();
  }
  std::unique_ptr<Connection> connection;
};

class WorkAreaFormatTest : public WorkAreaTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(WorkAreaFormatTest, ValueAsAbapMovesItToCharacters) {
  const FormatCase& c = GetParam();
  const ReadResult result =
      read_table(connection->get(),
                 {"ZFMT", {c.field}, {std::string("ID = '") + c.id + "'"}, "", 0, 0, false, reader_of(c.dictionary)});
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  ASSERT_EQ(result.data.size(), 1u);
  const std::size_t length = result.columns[0].length;
  const std::size_t units = u16(c.text).size();
  ASSERT_LE(units, length);
  const std::string blanks(length - units, ' ');
  EXPECT_EQ(result.cut(0, 0), c.right ? blanks + c.text : c.text + blanks);
}

INSTANTIATE_TEST_SUITE_P(Types, WorkAreaFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return std::string(info.param.field) + "_" + info.param.id +
                                  (info.param.dictionary ? "_leng" : "_whole");
                         });

TEST_F(WorkAreaTest, FieldsGiveLengthTypeAndOffsetsWithDelimiters) {
  std::vector<std::string> names;
  for (const LayoutCase& c : kLayoutCases) names.push_back(c.field);
  for (const bool dictionary : {kDictionary, kWhole}) {
    const ReadResult result =
        read_table(connection->get(), {"ZFMT", names, {}, "|", 0, 0, false, reader_of(dictionary)});
    ASSERT_EQ(result.rc, RFC_OK) << result.message;
    ASSERT_EQ(result.columns.size(), std::size(kLayoutCases));
    std::size_t offset = 0;
    for (std::size_t k = 0; k < result.columns.size(); ++k) {
      const LayoutCase& c = kLayoutCases[k];
      const std::size_t length = dictionary ? c.dictionary : c.whole;
      EXPECT_EQ(result.columns[k].length, length) << c.field;
      EXPECT_EQ(result.columns[k].type, c.type) << c.field;
      EXPECT_EQ(result.columns[k].offset, offset) << c.field;
      offset += length + 1;
    }
    ASSERT_EQ(result.data.size(), 3u);
    for (const std::u16string& area : result.data) {
      for (std::size_t k = 1; k < result.columns.size(); ++k) {
        EXPECT_EQ(area[result.columns[k].offset - 1], u'|') << "before " << result.columns[k].name;
      }
    }
  }
}

// Real tables hold what their type does not allow; raw rows store the
// characters of character-like fields as given, and the work area shows them.
class WorkAreaSystemTest : public SimulatorTest {};

TEST_F(WorkAreaSystemTest, RawRowsKeepWhatCharacterLikeFieldsHold) {
  const std::string system = system_with_tables(R"({"ZRAW": {"fields": [
      {"name": "ID", "datatype": "NUMC", "length": 2, "key": true},
      {"name": "DAY", "datatype": "DATS"},
      {"name": "TIME", "datatype": "TIMS"},
      {"name": "N4", "datatype": "NUMC", "length": 4},
      {"name": "I4", "datatype": "INT4"}],
    "rows": [["01", "20240229", "120000", "0042", "7"]],
    "raw_rows": [["02", "20230231", "240000", "    ", "-7"], ["03", "", "", "4x", "0"]]}})");
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  Connection connection;
  const ReadResult result = read_table(connection.get(), {"ZRAW", {}, {}, "|", 0, 0, false});
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  std::vector<std::string> rows;
  for (const std::u16string& area : result.data) rows.push_back(utf8(area.data(), area.size()));
  EXPECT_EQ(rows, (std::vector<std::string>{"01|20240229|120000|0042|        7 ", "02|20230231|240000|    |        7-",
                                            "03|        |      |4x  |        0 "}));
}

struct RawRowCase {
  std::string rows;
  std::string error;
};

class RawRowsRefused : public SimulatorTest, public ::testing::WithParamInterface<RawRowCase> {};

// Raw rows skip the type check of character-like fields only.
TEST_P(RawRowsRefused, WithTheReason) {
  const std::string system = system_with_tables(R"({"ZRAW": {"fields": [
      {"name": "DAY", "datatype": "DATS"}, {"name": "I4", "datatype": "INT4"}], "raw_rows": )" +
                                                GetParam().rows + "}}");
  EXPECT_NE(rfcsim_load_system(system.c_str()), 0);
  EXPECT_NE(std::string(rfcsim_last_error()).find(GetParam().error), std::string::npos) << rfcsim_last_error();
}

INSTANTIATE_TEST_SUITE_P(Cases, RawRowsRefused,
                         ::testing::Values(RawRowCase{R"([["202402290", "1"]])",
                                                      "tables.ZRAW.raw_rows[0][0]: '202402290' is longer than DAY"},
                                           RawRowCase{R"([["20240229", "x"]])",
                                                      "tables.ZRAW.raw_rows[0][1]: 'x' does not convert to INT"}));

// A table with authorized users answers the others NOT_AUTHORIZED, with or without data.
TEST_F(WorkAreaSystemTest, OnlyTheTablesAuthorizedUsersReadIt) {
  const std::string system = system_with_tables(R"({"ZSECRET": {"authorized_users": ["other"],
      "fields": [{"name": "K", "datatype": "CHAR", "length": 1, "key": true}], "rows": [["a"]]}})");
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  Connection developer;
  for (const bool no_data : {false, true}) {
    const ReadResult refused = read_table(developer.get(), {"ZSECRET", {"K"}, {}, "", 0, 0, no_data});
    EXPECT_EQ(refused.key, "NOT_AUTHORIZED");
    EXPECT_EQ(refused.message, "No authorization to display table ZSECRET");
  }
  Connection other("OTHER", "other");
  const ReadResult allowed = read_table(other.get(), {"ZSECRET", {"K"}, {}, "", 0, 0, false});
  ASSERT_EQ(allowed.rc, RFC_OK) << allowed.message;
  EXPECT_EQ(allowed.data.size(), 1u);
}

}  // namespace
}  // namespace rfcsim_test
