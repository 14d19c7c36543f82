// Which calls read and write which types, binary values, and strings that come back whole.
#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Checks the simulator's typed data access through the RFC SDK calls: which getter and setter
// accepts which ABAP type, how binary values are padded or refused, and whether text survives a
// round trip. AccessorTest loads a one-function system whose ACCESS parameters cover the types
// under test, and the derived fixtures add a table of cases each. A test writes a parameter
// through one call and reads it back through others. No function is invoked, so what is read comes
// from the container itself.
constexpr const char* kAccessSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "functions": {"ACCESS": {"parameters": [
    {"name": "C", "type": "CHAR", "length": 5},
    {"name": "N", "type": "NUM", "length": 4},
    {"name": "D", "type": "DATE"},
    {"name": "T", "type": "TIME"},
    {"name": "P", "type": "BCD", "length": 4, "decimals": 2},
    {"name": "F", "type": "FLOAT"},
    {"name": "I", "type": "INT"},
    {"name": "I2", "type": "INT2"},
    {"name": "I1", "type": "INT1"},
    {"name": "I8", "type": "INT8"},
    {"name": "X", "type": "BYTE", "length": 3},
    {"name": "S", "type": "STRING"},
    {"name": "XS", "type": "XSTRING"},
    {"name": "ST", "type": "STRUCTURE", "fields": [{"name": "A", "type": "CHAR", "length": 1}]},
    {"name": "TB", "type": "TABLE", "fields": [{"name": "A", "type": "CHAR", "length": 1}]}
  ]}}
})";

class AccessorTest : public SimulatorTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so nothing it prepares can replace the ACCESS system loaded
    // next.
    SimulatorTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs against a system
    // without ACCESS.
    ASSERT_EQ(rfcsim_load_system(kAccessSystem), 0) << rfcsim_last_error();
  }
  // Constructed together with the fixture, so before SetUp loads the system; the tests call get()
  // on it afterwards.
  Connection connection;
};

constexpr const char* kRefused = "<rc 22>";  // RFC_CONVERSION_FAILURE, as get_chars and the other readers show it

// One ABAP type per row, filled by position. The four reader columns hold either the expected
// content or kRefused. The characters of setters and handles stand in the order in which the test
// makes the calls.
struct AccessCase {
  const char* param;
  const char* value;    // set with RfcSetChars first (none for STRUCTURE and TABLE)
  const char* chars;    // RfcGetChars, right-trimmed
  const char* string;   // RfcGetStringLength + RfcGetString
  const char* bytes;    // RfcGetBytes into 4 bytes, as hex
  const char* xstring;  // RfcGetXString, as hex
  const char* setters;  // RfcSetChars, RfcSetString, RfcSetBytes, RfcSetXString: + accepted, - refused
  const char* handles;  // RfcGetTable, RfcGetStructure
};

// gtest prints the parameter of a failing case with this. The name alone identifies the row, and
// value may be null, which must not be streamed.
std::ostream& operator<<(std::ostream& out, const AccessCase& c) {
  return out << c.param;
}

// Expected values show each type's normal form: "-1.5" with two decimals reads as "-1.50", and
// "42" in four digits as "0042". For X, "0A0B" fills two of three bytes, so the stored value is
// 0A0B00, and RfcGetBytes into four bytes adds one more zero byte. XS has no fixed length, so
// RfcGetXString returns just DEAD.
const AccessCase kAccessCases[] = {
    {"C", "ab", "ab", "ab", kRefused, kRefused, "++--", "--"},
    {"N", "42", "0042", "0042", kRefused, kRefused, "++--", "--"},
    {"D", "20240229", "20240229", "20240229", kRefused, kRefused, "++--", "--"},
    {"T", "235959", "235959", "235959", kRefused, kRefused, "++--", "--"},
    {"P", "-1.5", "-1.50", "-1.50", kRefused, kRefused, "++--", "--"},
    {"F", "1.5", "1.5000000000000000E+00", "1.5000000000000000E+00", kRefused, kRefused, "++--", "--"},
    {"I", "-7", "-7", "-7", kRefused, kRefused, "++--", "--"},
    {"I2", "300", "300", "300", kRefused, kRefused, "++--", "--"},
    {"I1", "200", "200", "200", kRefused, kRefused, "++--", "--"},
    {"I8", "-9000000000", "-9000000000", "-9000000000", kRefused, kRefused, "++--", "--"},
    {"X", "0A0B", kRefused, "0A0B00", "0A0B0000", "0A0B00", "++++", "--"},
    {"S", " a\tb  ", " a\tb", " a\tb  ", kRefused, kRefused, "++--", "--"},
    {"XS", "DEAD", kRefused, "DEAD", "DEAD0000", "DEAD", "++++", "--"},
    {"ST", nullptr, kRefused, kRefused, kRefused, kRefused, "----", "-+"},
    {"TB", nullptr, kRefused, kRefused, kRefused, kRefused, "----", "+-"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one AccessorTest already has.
class AccessTest : public AccessorTest, public ::testing::WithParamInterface<AccessCase> {};

// The four readers come before the setters, because the setters overwrite the value: after
// RfcSetXString, XS would read 0A0B and not DEAD.
TEST_P(AccessTest, EachCallSuitsItsTypes) {
  const AccessCase& c = GetParam();
  Function function(connection.get(), "ACCESS");
  DATA_CONTAINER_HANDLE handle = function.get();
  if (c.value != nullptr) {
    ASSERT_EQ(set_chars(handle, c.param, c.value), RFC_OK);
  }

  // Thirty characters hold the longest expected text, the 22 of the FLOAT. The result is
  // blank-padded, hence the trim below, which also takes the two blanks that end S; the get_string
  // check is the one that covers those.
  const std::string chars = get_chars(handle, c.param, 30);
  EXPECT_EQ(chars == kRefused ? chars : rtrim(chars), c.chars);
  EXPECT_EQ(get_string(handle, c.param), c.string);
  EXPECT_EQ(get_bytes(handle, c.param, 4), c.bytes);
  EXPECT_EQ(get_xstring(handle, c.param), c.xstring);

  // ST and TB are offered an empty text, so their refusal is due to the type and not to the
  // content.
  const std::u16string text = u16(c.value != nullptr ? c.value : "");
  // Two bytes fit both X and XS, so a refusal by another parameter cannot be about length.
  const SAP_RAW bytes[] = {0x0A, 0x0B};
  const std::u16string name = u16(c.param);
  // A braced list is evaluated from left to right, so the setters run in this order, the one the
  // setters column uses.
  const RFC_RC set[] = {
      RfcSetChars(handle, sap_text(name.c_str()), sap_text(text.data()), static_cast<unsigned>(text.size()), nullptr),
      RfcSetString(handle, sap_text(name.c_str()), sap_text(text.data()), static_cast<unsigned>(text.size()), nullptr),
      RfcSetBytes(handle, sap_text(name.c_str()), bytes, 2, nullptr),
      RfcSetXString(handle, sap_text(name.c_str()), bytes, 2, nullptr),
  };
  // Index i pairs a call with its character, so setters needs one character for each entry of set.
  for (std::size_t i = 0; i < std::size(set); ++i) {
    EXPECT_EQ(set[i], c.setters[i] == '+' ? RFC_OK : RFC_CONVERSION_FAILURE) << "setter " << i;
  }
  RFC_TABLE_HANDLE table = nullptr;
  RFC_STRUCTURE_HANDLE structure = nullptr;
  EXPECT_EQ(RfcGetTable(handle, sap_text(name.c_str()), &table, nullptr),
            c.handles[0] == '+' ? RFC_OK : RFC_CONVERSION_FAILURE);
  EXPECT_EQ(RfcGetStructure(handle, sap_text(name.c_str()), &structure, nullptr),
            c.handles[1] == '+' ? RFC_OK : RFC_CONVERSION_FAILURE);
  // Asking for a value of the wrong type is answered with a return code and must not be counted as
  // misuse.
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TypeByAccessor, AccessTest, ::testing::ValuesIn(kAccessCases));

// The same rules hold for the fields of rows and structures.
TEST_F(SimulatorTest, FieldsOfRowsAndStructuresFollowTheSameRules) {
  // This test builds on SimulatorTest directly, since ECHO_IMPORTS and STFC_STRUCTURE are not part
  // of the ACCESS system.
  Connection connection;
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table_of(echo.get(), "RESULT"), nullptr);
  ASSERT_EQ(set_chars(row, "VALUE", "text "), RFC_OK);
  EXPECT_EQ(get_string(row, "VALUE"), "text ");
  EXPECT_EQ(get_bytes(row, "VALUE", 4), kRefused);
  Function stfc(connection.get(), "STFC_STRUCTURE");
  RFC_STRUCTURE_HANDLE imported = nullptr;
  ASSERT_EQ(RfcGetStructure(stfc.get(), sap_text(u"IMPORTSTRUCT"), &imported, nullptr), RFC_OK);
  // A zero byte in the middle and one with the high bit set show that the value is copied by
  // length and not as text.
  const SAP_RAW bytes[] = {0xFF, 0x00, 0x7F};
  ASSERT_EQ(RfcSetBytes(imported, sap_text(u"RFCHEX3"), bytes, 3, nullptr), RFC_OK);
  // Six characters are just enough for the hex digits of three bytes, so only the type can cause
  // the refusal.
  EXPECT_EQ(get_chars(imported, "RFCHEX3", 6), kRefused);
  EXPECT_EQ(get_bytes(imported, "RFCHEX3", 3), "FF007F");
}

// One write to a binary parameter: the call used, the return code expected and what the parameter
// holds afterwards.
struct BinaryCase {
  const char* param;  // X: BYTE 3, XS: XSTRING
  enum Via { Chars, Bytes, XString } via;
  std::vector<unsigned char> value;  // Chars: the hex text's characters
  RFC_RC rc;
  std::string stored;  // hex read back with RfcGetXString; a refused value leaves "FFFF.."
};

// The enum is unscoped and prints as a number, so XString shows as 2. Only the size of the value
// is shown, as it can be 300 bytes long.
std::ostream& operator<<(std::ostream& out, const BinaryCase& c) {
  return out << c.param << " via " << c.via << " (" << c.value.size() << ")";
}

// Keeps the digits as characters and does not decode them: "0A" gives the two elements '0' and
// 'A'.
std::vector<unsigned char> text(const std::string& hex_text) {
  return {hex_text.begin(), hex_text.end()};
}

// Short input to X is filled with zero bytes, and blanks around hex text are ignored. Four bytes
// for X, an odd number of digits and a non-hex letter are refused. XS takes the length it is
// given, so an empty value stays empty and 300 bytes come back unpadded.
const BinaryCase kBinaryCases[] = {
    {"X", BinaryCase::Chars, text("0a0B0c"), RFC_OK, "0A0B0C"},
    {"X", BinaryCase::Chars, text("0A"), RFC_OK, "0A0000"},
    {"X", BinaryCase::Chars, text(""), RFC_OK, "000000"},
    {"X", BinaryCase::Chars, text(" 0A "), RFC_OK, "0A0000"},
    {"X", BinaryCase::Chars, text("0A0B0C0D"), RFC_CONVERSION_FAILURE, "FFFFFF"},
    {"X", BinaryCase::Chars, text("ABC"), RFC_CONVERSION_FAILURE, "FFFFFF"},
    {"X", BinaryCase::Chars, text("GG"), RFC_CONVERSION_FAILURE, "FFFFFF"},
    {"X", BinaryCase::Bytes, {0x00, 0x80}, RFC_OK, "008000"},
    {"X", BinaryCase::Bytes, {}, RFC_OK, "000000"},
    {"X", BinaryCase::Bytes, {1, 2, 3}, RFC_OK, "010203"},
    {"X", BinaryCase::Bytes, {1, 2, 3, 4}, RFC_CONVERSION_FAILURE, "FFFFFF"},
    {"X", BinaryCase::XString, {0x7F}, RFC_OK, "7F0000"},
    {"X", BinaryCase::XString, {1, 2, 3, 4}, RFC_CONVERSION_FAILURE, "FFFFFF"},
    {"XS", BinaryCase::Chars, text("deadBEEF"), RFC_OK, "DEADBEEF"},
    {"XS", BinaryCase::Chars, text(""), RFC_OK, ""},
    {"XS", BinaryCase::Chars, text("ABC"), RFC_CONVERSION_FAILURE, "FFFF"},
    {"XS", BinaryCase::XString, {0x00, 0x00, 0x01}, RFC_OK, "000001"},
    {"XS", BinaryCase::XString, {}, RFC_OK, ""},
    {"XS", BinaryCase::Bytes, std::vector<unsigned char>(300, 0xAB), RFC_OK,
     hex(std::vector<unsigned char>(300, 0xAB))},
};

class BinaryTest : public AccessorTest, public ::testing::WithParamInterface<BinaryCase> {};

// The parameter starts out full of FF. A refused write must leave that in place, and an accepted
// short one must clear the tail: 7F gives 7F0000, not 7FFFFF.
TEST_P(BinaryTest, StoredPaddedOrRefused) {
  const BinaryCase& c = GetParam();
  Function function(connection.get(), "ACCESS");
  const std::u16string name = u16(c.param);
  const SAP_RAW before[] = {0xFF, 0xFF, 0xFF};
  // X is filled to its three bytes and XS gets two, which is why a refusal reads FFFFFF for one
  // and FFFF for the other.
  ASSERT_EQ(RfcSetXString(function.get(), sap_text(name.c_str()), before, c.param == std::string("X") ? 3 : 2, nullptr),
            RFC_OK);

  RFC_RC rc = RFC_OK;
  // Counts characters for RfcSetChars and bytes for the other two: "0a0B0c" has length 6 but
  // stores three bytes.
  const unsigned length = static_cast<unsigned>(c.value.size());
  switch (c.via) {
    case BinaryCase::Chars: {
      const std::u16string hex_text(c.value.begin(), c.value.end());
      rc = RfcSetChars(function.get(), sap_text(name.c_str()), sap_text(hex_text.data()), length, nullptr);
      break;
    }
    case BinaryCase::Bytes:
      // For an empty vector data() may be null; with length 0 the call still has to succeed and
      // zero the field.
      rc = RfcSetBytes(function.get(), sap_text(name.c_str()), c.value.data(), length, nullptr);
      break;
    case BinaryCase::XString:
      rc = RfcSetXString(function.get(), sap_text(name.c_str()), c.value.data(), length, nullptr);
      break;
  }
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(get_xstring(function.get(), c.param), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Values, BinaryTest, ::testing::ValuesIn(kBinaryCases));

// Buffers: RfcGetBytes fills the value and zero bytes; too small a buffer is
// refused and left alone, and RfcGetXString says how many bytes it needs.
TEST_F(AccessorTest, ByteBuffersOfEverySize) {
  Function function(connection.get(), "ACCESS");
  const SAP_RAW value[] = {1, 2, 3, 4, 5};
  // XS takes all five bytes and X the first three, so the two parameters differ in length but
  // share a prefix.
  ASSERT_EQ(RfcSetXString(function.get(), sap_text(u"XS"), value, 5, nullptr), RFC_OK);
  ASSERT_EQ(RfcSetBytes(function.get(), sap_text(u"X"), value, 3, nullptr), RFC_OK);
  struct Read {
    const char16_t* param;
    unsigned buffer;
    RFC_RC bytes_rc;
    RFC_RC xstring_rc;
    std::string content;  // of the buffer after RfcGetBytes, '#' untouched
  };
  const Read reads[] = {
      {u"X", 2, RFC_BUFFER_TOO_SMALL, RFC_BUFFER_TOO_SMALL, "####"},
      {u"X", 3, RFC_OK, RFC_OK, "010203"},
      {u"X", 5, RFC_OK, RFC_OK, "0102030000"},
      {u"XS", 4, RFC_BUFFER_TOO_SMALL, RFC_BUFFER_TOO_SMALL, "########"},
      {u"XS", 5, RFC_OK, RFC_OK, "0102030405"},
      {u"XS", 6, RFC_OK, RFC_OK, "010203040500"},
  };
  for (const Read& read : reads) {
    // 0x23 is '#'. No byte of the value equals it, so a 23 in the hex dump below marks a byte the
    // call left alone.
    std::vector<SAP_RAW> buffer(read.buffer, 0x23);
    EXPECT_EQ(RfcGetBytes(function.get(), sap_text(read.param), buffer.data(), read.buffer, nullptr), read.bytes_rc);
    std::string content = hex(buffer);
    // Steps by two digits to stay on byte boundaries; a 23 formed by the halves of two neighbours
    // is no match.
    for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
      if (content.compare(i, 2, "23") == 0) content.replace(i, 2, "##");
    }
    EXPECT_EQ(content, read.content) << utf8(sap_text(read.param)) << " into " << read.buffer;
    // 99 is the length of neither value, so a call that leaves needed unset is noticed.
    unsigned needed = 99;
    std::vector<SAP_RAW> other(read.buffer);
    EXPECT_EQ(RfcGetXString(function.get(), sap_text(read.param), other.data(), read.buffer, &needed, nullptr),
              read.xstring_rc);
    EXPECT_EQ(needed, utf8(sap_text(read.param)) == "X" ? 3u : 5u) << "the value's length, also when too small";
  }
}

struct StringCase {
  const char* name;
  std::u16string value;
};

std::ostream& operator<<(std::ostream& out, const StringCase& c) {
  return out << c.name;
}

// The zero-unit value is built with an explicit length, since a plain literal would end at its
// first zero. Lengths are UTF-16 units: the surrogate pair text has 8, two for each character
// outside the BMP.
const StringCase kStringCases[] = {
    {"empty", u""},
    {"trailing blanks", u"abc   "},
    {"only blanks", u"   "},
    {"tab and line feeds", u"\tline one\nline two\r\n"},
    {"zero units", std::u16string(u"a\0b\0", 4)},
    {"surrogate pairs", u"𠮷野家 😀 "},
    {"long", std::u16string(100000, u'x') + u" "},
};

class StringTest : public AccessorTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringTest, ComesBackWhole) {
  const std::u16string& value = GetParam().value;
  Function function(connection.get(), "ACCESS");
  // The second setter writes to a parameter that already holds the value, so it must replace the
  // text and not append to it.
  for (auto set : {RfcSetString, RfcSetChars}) {
    ASSERT_EQ(set(function.get(), sap_text(u"S"), sap_text(value.data()), static_cast<unsigned>(value.size()), nullptr),
              RFC_OK);
    unsigned length = 0;
    ASSERT_EQ(RfcGetStringLength(function.get(), sap_text(u"S"), &length, nullptr), RFC_OK);
    EXPECT_EQ(length, value.size());

    // One unit more than the call is told about: the last '#' shows whether it writes past the
    // terminating zero.
    std::vector<char16_t> buffer(value.size() + 2, u'#');
    unsigned written = 99;
    ASSERT_EQ(RfcGetString(function.get(), sap_text(u"S"), sap_text(buffer.data()), length + 1, &written, nullptr),
              RFC_OK);
    EXPECT_EQ(written, value.size());
    // Built from pointer and count, so zero units inside the value are compared too.
    EXPECT_EQ(std::u16string(buffer.data(), written), value);
    EXPECT_EQ(buffer[written], u'\0') << "terminated";
    EXPECT_EQ(buffer[written + 1], u'#') << "no padding";

    // The call is told of one unit less than this buffer has, leaving no room for the terminating
    // zero. For the empty string that means length 0, and small[0] still exists for the check.
    std::vector<char16_t> small(value.size() + 1, u'#');
    unsigned needed = 0;
    RFC_ERROR_INFO info{};
    ASSERT_EQ(RfcGetString(function.get(), sap_text(u"S"), sap_text(small.data()), length, &needed, &info),
              RFC_BUFFER_TOO_SMALL);
    // On success the count leaves out the terminating zero, on failure it includes it: an empty
    // string gives 0 above and 1 here.
    EXPECT_EQ(needed, value.size() + 1) << "the buffer length needed, terminating zero included";
    EXPECT_EQ(small[0], u'#') << "nothing written";
  }
}

// gtest allows only letters, digits and underscores in test names, and the case names contain
// blanks, so the index is used.
INSTANTIATE_TEST_SUITE_P(Values, StringTest, ::testing::ValuesIn(kStringCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Other types come through RfcGetString in their text form, with a terminating zero.
TEST_F(AccessorTest, GetStringOfCharNeedsNoRoomForTrailingBlanks) {
  Function function(connection.get(), "ACCESS");
  ASSERT_EQ(set_chars(function.get(), "C", "ab   "), RFC_OK);
  // Room for two letters and the zero. Were the blanks of the five-character field counted, six
  // units would be needed.
  char16_t buffer[3] = {u'#', u'#', u'#'};
  unsigned length = 0;
  ASSERT_EQ(RfcGetString(function.get(), sap_text(u"C"), sap_text(buffer), 3, &length, nullptr), RFC_OK);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::u16string(buffer, 3), std::u16string(u"ab\0", 3));
}

}  // namespace
}  // namespace rfcsim_test
