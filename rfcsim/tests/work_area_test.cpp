// Values in RFC_READ_TABLE's work area: each dictionary type as ABAP moves it
// into a character field, its LENGTH and TYPE in FIELDS.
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
    {"name": "SS", "datatype": "SSTR", "length": 10},
    {"name": "LANG", "datatype": "LANG"},
    {"name": "CUKY", "datatype": "CUKY"}],
  "rows": [
    ["03", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""],
    ["01", "a😀b", "42", "20240229", "235959", "202412", "1234.56", "7", "0.5", "255", "7", "42", "1", "100",
     "0a0B", "1E+30", "12345678901234567890.123456789", "héllo", "D", "EUR"],
    ["02", "   x", "9999", "99991231", "120000", "200001", "-1234.56", "-99999", "-1000000000.125", "0", "-32768",
     "-2147483648", "-9223372036854775808", "-2.5", "FFFFFFFF", "-1234.5", "-0.000001", "a|b;c,d\te", "E", ""]
  ]}})");

struct LayoutCase {
  const char* field;
  std::size_t length;
  const char* type;
};

// LENGTH: characters of C/N, 8 for D, 6 for T, digits + sign (+ point) for P,
// 11/6/3/20 for INT4/INT2/INT1/INT8, 24 for FLTP and D16D, 46 for D34D, two per byte of RAW.
const LayoutCase kLayoutCases[] = {
    {"C5", 5, "C"},    {"N4", 4, "N"},   {"DAY", 8, "D"},  {"TIME", 6, "T"}, {"PERIOD", 6, "N"},
    {"CUR", 17, "P"},  {"DEC0", 6, "P"}, {"QUA", 15, "P"}, {"I1", 3, "b"},   {"I2", 6, "s"},
    {"I4", 11, "I"},   {"I8", 20, "8"},  {"F", 24, "F"},   {"X", 8, "X"},    {"DF16", 24, "a"},
    {"DF34", 46, "e"}, {"SS", 10, "g"},  {"LANG", 1, "C"}, {"CUKY", 5, "C"},
};

struct FormatCase {
  const char* field;
  const char* id;
  std::string text;  // the value without its alignment blanks
  bool right;        // right-aligned in the LENGTH
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) {
  return out << c.field << " of row " << c.id;
}

const FormatCase kFormatCases[] = {
    {"C5", "01", "a😀b", false},  // a surrogate pair takes two of the five units
    {"C5", "02", "   x", false},
    {"C5", "03", "", false},
    {"N4", "01", "0042", false},
    {"N4", "03", "0000", false},
    {"DAY", "01", "20240229", false},
    {"DAY", "03", "00000000", false},
    {"TIME", "01", "235959", false},
    {"TIME", "03", "000000", false},
    {"PERIOD", "01", "202412", false},
    {"PERIOD", "03", "000000", false},
    {"CUR", "01", "1234.56 ", true},
    {"CUR", "02", "1234.56-", true},
    {"CUR", "03", "0.00 ", true},
    {"DEC0", "01", "7 ", true},
    {"DEC0", "02", "99999-", true},
    {"QUA", "01", "0.500 ", true},
    {"QUA", "02", "1000000000.125-", true},
    {"I1", "01", "255", true},
    {"I1", "03", "0", true},
    {"I2", "01", "7 ", true},
    {"I2", "02", "32768-", true},
    {"I4", "01", "42 ", true},
    {"I4", "02", "2147483648-", true},
    {"I4", "03", "0 ", true},
    {"I8", "02", "9223372036854775808-", true},
    {"F", "01", "1.0000000000000000E+02", true},
    {"F", "02", "-2.5000000000000000E+00", true},
    {"F", "03", "0.0000000000000000E+00", true},
    {"X", "01", "0A0B0000", false},
    {"X", "02", "FFFFFFFF", false},
    {"X", "03", "00000000", false},
    {"DF16", "01", "1E+30", true},
    {"DF16", "02", "-1234.5", true},
    {"DF16", "03", "0", true},
    {"DF34", "01", "12345678901234567890.123456789", true},
    {"DF34", "02", "-0.000001", true},
    {"SS", "01", "héllo", false},
    {"SS", "02", "a|b;c,d\te", false},
    {"SS", "03", "", false},
    {"LANG", "01", "D", false},
    {"CUKY", "01", "EUR", false},
    {"CUKY", "03", "", false},
};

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
      read_table(connection->get(), {"ZFMT", {c.field}, {std::string("ID = '") + c.id + "'"}, "", 0, 0, false});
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
                           return std::string(info.param.field) + "_" + info.param.id;
                         });

TEST_F(WorkAreaTest, FieldsGiveLengthTypeAndOffsetsWithDelimiters) {
  std::vector<std::string> names;
  for (const LayoutCase& c : kLayoutCases) names.push_back(c.field);
  const ReadResult result = read_table(connection->get(), {"ZFMT", names, {}, "|", 0, 0, false});
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  ASSERT_EQ(result.columns.size(), std::size(kLayoutCases));
  std::size_t offset = 0;
  for (std::size_t k = 0; k < result.columns.size(); ++k) {
    const LayoutCase& c = kLayoutCases[k];
    EXPECT_EQ(result.columns[k].length, c.length) << c.field;
    EXPECT_EQ(result.columns[k].type, c.type) << c.field;
    EXPECT_EQ(result.columns[k].offset, offset) << c.field;
    offset += c.length + 1;
  }
  ASSERT_EQ(result.data.size(), 3u);
  for (const std::u16string& area : result.data) {
    for (std::size_t k = 1; k < result.columns.size(); ++k) {
      EXPECT_EQ(area[result.columns[k].offset - 1], u'|') << "before " << result.columns[k].name;
    }
  }
}

}  // namespace
}  // namespace rfcsim_test
