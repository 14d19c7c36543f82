// Text forms of the character-like and numeric types: RfcSetChars text ->
// RfcGetChars buffer, padding, sizes, failures. (BYTE and XSTRING, which
// RfcGetChars does not read, are in accessor_test.cpp.)
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Writes a text into a field with RfcSetChars, reads it back with RfcGetChars and compares the
// whole buffer, blanks included. The parameters of CONVERT cover the types, and each row of kCases
// becomes one run of ConversionTest. A run first stores a known good value, so that a refused text
// can be shown to leave it untouched. Two further tests check that the given length limits what is
// read and that table rows convert like parameters.
constexpr const char* kConversionSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {"CONVERT": {"parameters": [
    {"name": "C10", "type": "CHAR", "length": 10},
    {"name": "N6", "type": "NUM", "length": 6},
    {"name": "D", "type": "DATE"},
    {"name": "T", "type": "TIME"},
    {"name": "P72", "type": "BCD", "length": 4, "decimals": 2},
    {"name": "P50", "type": "BCD", "length": 3},
    {"name": "F", "type": "FLOAT"},
    {"name": "I", "type": "INT"},
    {"name": "I2", "type": "INT2"},
    {"name": "I1", "type": "INT1"},
    {"name": "I8", "type": "INT8"},
    {"name": "S", "type": "STRING"},
    {"name": "ROWS", "type": "TABLE", "fields": [{"name": "C", "type": "CHAR", "length": 4}, {"name": "I", "type": "INT"}]}
  ]}}
})";

// One round trip. With a failing set_rc, get_rc concerns the good value still in the field and
// expected is not looked at.
struct ConversionCase {
  const char* param;
  std::string text;  // sent with RfcSetChars
  // Counted in UTF-16 units, not characters: "𠮷😀" is two characters but needs 4 units.
  unsigned buffer;   // length given to RfcGetChars
  RFC_RC set_rc;
  RFC_RC get_rc;
  // Used only when both calls succeed; the test adds the blanks up to the buffer length.
  std::string expected;  // buffer content without the blank padding
};

// Shortens long texts in test output. The STRING case of 300 x and "é" prints as 20 x followed by
// "...(302)", as size() counts UTF-8 bytes.
std::ostream& operator<<(std::ostream& out, const ConversionCase& c) {
  const std::string text =
      c.text.size() > 24 ? c.text.substr(0, 20) + "...(" + std::to_string(c.text.size()) + ")" : c.text;
  return out << c.param << " <- '" << text << "' into " << c.buffer;
}

// A value every parameter accepts, to see that a refused value leaves it alone.
std::string good_value(const std::string& param) {
  // Each value has to fit the buffer of the refused cases for its parameter, since it is read back
  // with that length.
  static const std::map<std::string, std::string> kGood = {
      {"C10", "kept"}, {"N6", "7"}, {"D", "19991231"}, {"T", "010203"}, {"P72", "1.5"}, {"P50", "3"},
      {"F", "2"},      {"I", "9"},  {"I2", "9"},       {"I1", "9"},     {"I8", "9"},    {"S", "kept"}};
  // at() throws for a name without an entry, so a parameter newly used in kCases needs a value
  // here too.
  return kGood.at(param);
}

// The buffer must hold the text form, not the field: C10 with "hello" fails for 4 units, while an
// empty C10 fits 3. N6 is zero-filled and needs 6 even for "42". P72 has 4 bytes, so 7 digits, 2
// of them decimals: "99999.995" rounds to 100000.00 and no longer fits, and "-0.001" rounds to
// 0.00 without a sign. FLOAT prints 16 decimals, so "-1.5000000000000000E-100" fills its 24 units
// exactly. CHAR cuts what is too long, but NUM refuses it unless the surplus is leading zeros, as
// in "0001234".
const ConversionCase kCases[] = {
    {"C10", "hello", 10, RFC_OK, RFC_OK, "hello"},
    {"C10", "hello", 20, RFC_OK, RFC_OK, "hello"},
    {"C10", "  lead", 10, RFC_OK, RFC_OK, "  lead"},
    {"C10", "hello world!", 12, RFC_OK, RFC_OK, "hello worl"},  // too long: cut to the field
    {"C10", "Zürich😀", 10, RFC_OK, RFC_OK, "Zürich😀"},
    {"C10", "東京", 2, RFC_OK, RFC_OK, "東京"},
    {"C10", "hello", 4, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
    {"C10", "", 3, RFC_OK, RFC_OK, ""},
    {"N6", "42", 6, RFC_OK, RFC_OK, "000042"},
    {"N6", " 42 ", 8, RFC_OK, RFC_OK, "000042"},
    {"N6", "", 6, RFC_OK, RFC_OK, "000000"},
    {"N6", "0001234", 6, RFC_OK, RFC_OK, "001234"},
    {"N6", "42", 5, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
    {"N6", "1234567", 6, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"N6", "12a", 6, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"N6", "-1", 6, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"D", "20240229", 8, RFC_OK, RFC_OK, "20240229"},
    {"D", "20240229", 16, RFC_OK, RFC_OK, "20240229"},
    {"D", "", 8, RFC_OK, RFC_OK, "00000000"},
    {"D", "20240229", 7, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
    {"D", "2024-02-29", 16, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"D", "202402", 16, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"T", "235959", 6, RFC_OK, RFC_OK, "235959"},
    {"T", "", 12, RFC_OK, RFC_OK, "000000"},
    {"T", "2359", 12, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"T", "23:59", 12, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"P72", "123.45", 20, RFC_OK, RFC_OK, "123.45"},
    {"P72", "-0.5", 20, RFC_OK, RFC_OK, "-0.50"},
    {"P72", "+7", 20, RFC_OK, RFC_OK, "7.00"},
    {"P72", "", 20, RFC_OK, RFC_OK, "0.00"},
    {"P72", ".25", 20, RFC_OK, RFC_OK, "0.25"},
    {"P72", "00012.3", 20, RFC_OK, RFC_OK, "12.30"},
    {"P72", "12345.678", 20, RFC_OK, RFC_OK, "12345.68"},  // rounded half away from zero
    {"P72", "-0.005", 20, RFC_OK, RFC_OK, "-0.01"},
    {"P72", "-0.001", 20, RFC_OK, RFC_OK, "0.00"},
    {"P72", "99999.995", 20, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"P72", "123456", 20, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"P72", "1.2.3", 20, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"P72", "-", 20, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"P72", "1e3", 20, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"P72", "-123.45", 6, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
    {"P50", "-12345", 6, RFC_OK, RFC_OK, "-12345"},
    {"P50", "00042", 6, RFC_OK, RFC_OK, "42"},
    {"P50", "0", 1, RFC_OK, RFC_OK, "0"},
    {"P50", "4.6", 6, RFC_OK, RFC_OK, "5"},
    {"F", "1234.5", 24, RFC_OK, RFC_OK, "1.2345000000000000E+03"},
    {"F", "-0.25", 24, RFC_OK, RFC_OK, "-2.5000000000000000E-01"},
    {"F", "", 24, RFC_OK, RFC_OK, "0.0000000000000000E+00"},
    {"F", "-1.5e-100", 24, RFC_OK, RFC_OK, "-1.5000000000000000E-100"},
    {"F", "1234.5", 8, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
    {"F", "1e400", 24, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"F", "nan", 24, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"F", "1,5", 24, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I", "4711", 10, RFC_OK, RFC_OK, "4711"},
    {"I", "-2147483648", 11, RFC_OK, RFC_OK, "-2147483648"},
    {"I", "+5", 4, RFC_OK, RFC_OK, "5"},
    {"I", " 42 ", 4, RFC_OK, RFC_OK, "42"},
    {"I", "", 4, RFC_OK, RFC_OK, "0"},
    {"I", "12345", 4, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
    {"I", "2147483648", 11, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I", "12x", 11, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I", "1.5", 11, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I2", "-32768", 6, RFC_OK, RFC_OK, "-32768"},
    {"I2", "32768", 6, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I1", "255", 3, RFC_OK, RFC_OK, "255"},
    {"I1", "256", 3, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I1", "-1", 3, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"I8", "-9223372036854775808", 20, RFC_OK, RFC_OK, "-9223372036854775808"},
    {"I8", "9223372036854775808", 20, RFC_CONVERSION_FAILURE, RFC_OK, ""},
    {"S", std::string(300, 'x') + "é", 301, RFC_OK, RFC_OK, std::string(300, 'x') + "é"},
    {"S", "  both  ", 10, RFC_OK, RFC_OK, "  both"},
    {"S", "𠮷😀", 4, RFC_OK, RFC_OK, "𠮷😀"},
    {"S", "abcdefghi", 8, RFC_OK, RFC_BUFFER_TOO_SMALL, ""},
};

class ConversionTest : public SimulatorTest, public ::testing::WithParamInterface<ConversionCase> {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    // Must succeed before the test body asks for CONVERT; otherwise googletest skips the body and
    // shows the loader's error.
    ASSERT_EQ(rfcsim_load_system(kConversionSystem), 0) << rfcsim_last_error();
  }
};

// Sets the good value, then the case's text, and reads once. Depending on the codes it ends after
// a short buffer, compares with a fresh read of the good value, or compares with the expected
// text.
TEST_P(ConversionTest, SetThenGetGivesTheTextFormPaddedWithBlanks) {
  const ConversionCase& c = GetParam();
  Connection connection;
  Function function(connection.get(), "CONVERT");
  // Gives the field content that differs from its initial value, so a refused text that cleared
  // the field would be noticed.
  ASSERT_EQ(set_chars(function.get(), c.param, good_value(c.param)), RFC_OK);

  RFC_ERROR_INFO info{};
  ASSERT_EQ(set_chars(function.get(), c.param, c.text, &info), c.set_rc) << message_of(info);
  // One unit longer than RfcGetChars is told and filled with '#', which no case contains. The last
  // unit is thus a guard against writing too far, and an unpadded tail would show as '#'.
  std::vector<char16_t> buffer(c.buffer + 1, u'#');
  // The temporary string from u16() lives until the end of the full expression, so its c_str()
  // stays valid during the call.
  const RFC_RC rc =
      RfcGetChars(function.get(), sap_text(u16(c.param).c_str()), sap_text(buffer.data()), c.buffer, &info);
  ASSERT_EQ(rc, c.get_rc) << message_of(info);
  // Checked before the early return, so the guard also covers RFC_BUFFER_TOO_SMALL.
  EXPECT_EQ(buffer[c.buffer], u'#') << "no terminating zero or other unit past the buffer";
  if (rc != RFC_OK) return;

  if (c.set_rc != RFC_OK) {
    // A refused value leaves the field as it was.
    std::vector<char16_t> before(64, u' ');
    // A named variable, because both its data and its size are passed below.
    const std::u16string good = u16(good_value(c.param));
    EXPECT_EQ(RfcSetChars(function.get(), sap_text(u16(c.param).c_str()), sap_text(good.data()),
                          static_cast<unsigned>(good.size()), nullptr),
              RFC_OK);
    // The good value is set again and read with the same length, so padding is compared as well.
    // For I1 with "256" both buffers hold "9" and two blanks. The length must not exceed the 64
    // units of before.
    RfcGetChars(function.get(), sap_text(u16(c.param).c_str()), sap_text(before.data()), c.buffer, nullptr);
    EXPECT_EQ(std::u16string(buffer.data(), c.buffer), std::u16string(before.data(), c.buffer));
    return;
  }
  const std::u16string expected = u16(c.expected);
  // Guards the subtraction below: it is unsigned, and a text longer than the buffer would wrap to
  // a huge blank count.
  ASSERT_LE(expected.size(), c.buffer);
  EXPECT_EQ(std::u16string(buffer.data(), c.buffer), expected + std::u16string(c.buffer - expected.size(), u' '));
}

// No name generator is given, so the cases are numbered by position and inserting a row renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Types, ConversionTest, ::testing::ValuesIn(kCases));

// Values need no terminating zero: only valueLength units are read.
TEST_F(ConversionTest, SetCharsReadsOnlyValueLengthUnits) {
  Connection connection;
  Function function(connection.get(), "CONVERT");
  // The two 9s make reading too far visible: 2 units must give 42 and 3 units 429, whereas the
  // whole array would give 4299. There is no zero at the end to stop at.
  const char16_t text[] = {u'4', u'2', u'9', u'9'};
  ASSERT_EQ(RfcSetChars(function.get(), sap_text(u"I"), sap_text(text), 2, nullptr), RFC_OK);
  ASSERT_EQ(RfcSetChars(function.get(), sap_text(u"C10"), sap_text(text), 3, nullptr), RFC_OK);
  EXPECT_EQ(rtrim(get_chars(function.get(), "I", 4)), "42");
  EXPECT_EQ(rtrim(get_chars(function.get(), "C10", 10)), "429");
}

// The same conversions apply to the fields of table rows.
TEST_F(ConversionTest, RowFieldsConvertLikeParameters) {
  Connection connection;
  Function function(connection.get(), "CONVERT");
  RFC_TABLE_HANDLE rows = table_of(function.get(), "ROWS");
  // The new row also becomes the table's current row, which the last check depends on.
  RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(rows, nullptr);
  // Cut to the 4 units of field C, as for a CHAR parameter; reading it with 8 units then gives
  // "abcd" and four blanks.
  EXPECT_EQ(set_chars(row, "C", "abcdef"), RFC_OK);
  EXPECT_EQ(set_chars(row, "I", "-17"), RFC_OK);
  // Refused after -17 was stored, so the reads below also show that the row kept its value.
  EXPECT_EQ(set_chars(row, "I", "x"), RFC_CONVERSION_FAILURE);
  EXPECT_EQ(get_chars(row, "C", 8), "abcd    ");
  EXPECT_EQ(get_chars(row, "I", 4), "-17 ");
  EXPECT_EQ(get_chars(rows, "I", 4), "-17 ") << "a table handle reads its current row";
}

}  // namespace
}  // namespace rfcsim_test
