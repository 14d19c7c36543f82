/*
 * Tests how values get into and out of the containers of a function call, on a simulated system
 * described by the JSON below. The ReadBack cases set one field through the SDK and read it with
 * ValueReader, to fix how blanks, zeros, surrogates and bytes become text. The nested test writes
 * a whole structure with InputWriter, invokes the module and reads it back with OutputReader. The
 * Refusals cases hand the writer values that do not fit and check which path, field and operation
 * the error names.
 */
#include "sdk/values.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <string>
#include <utility>
#include <vector>

#include "client/quillfen.h"
#include "client/sap_function_caller.h"
#include "support/simulated_system.h"

namespace {

using quillfen_test::structure;
using quillfen_test::table;
using quillfen_test::text;
using quillfen_test::text_of;
using sap_rfc::Ending;
using sap_rfc::FieldInfo;
using sap_rfc::Input;
using sap_rfc::Output;
using sap_rfc::RawValue;
using sap_rfc::ValueReader;

// Z_VALUES holds one parameter of each kind a reader meets. Z_ROUND has no
// behaviour: its CHANGING structure DEEP, with a structure, a table and, in
// the table's rows, a table and a structure, comes back as it was set.
const char* const kSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "types": {
    "DEEP": [
      {"name": "C", "type": "CHAR", "length": 5},
      {"name": "N", "type": "INT"},
      {"name": "D", "type": "DATE"},
      {"name": "P", "type": "BCD", "length": 8, "decimals": 2},
      {"name": "S", "type": "STRING"},
      {"name": "X", "type": "XSTRING"},
      {"name": "B", "type": "BYTE", "length": 2},
      {"name": "INNER", "type": "STRUCTURE", "fields": [{"name": "T", "type": "TIME"}, {"name": "L", "type": "CHAR", "length": 3}]},
      {"name": "ROWS", "type": "TABLE", "fields": [
        {"name": "K", "type": "CHAR", "length": 3},
        {"name": "SUB", "type": "TABLE", "fields": [{"name": "V", "type": "INT"}]},
        {"name": "Z", "type": "STRUCTURE", "fields": [{"name": "Q", "type": "NUM", "length": 4}]}
      ]}
    ]
  },
  "functions": {
    "Z_VALUES": {"parameters": [
      {"name": "C10", "type": "CHAR", "length": 10, "optional": true},
      {"name": "C3", "type": "CHAR", "length": 3, "optional": true},
      {"name": "N6", "type": "NUM", "length": 6, "optional": true},
      {"name": "S", "type": "STRING", "optional": true},
      {"name": "B4", "type": "BYTE", "length": 4, "optional": true},
      {"name": "X", "type": "XSTRING", "optional": true}
    ]},
    "Z_ROUND": {"parameters": [
      {"name": "COUNT", "direction": "IMPORT", "type": "INT", "optional": true},
      {"name": "DEEP", "direction": "CHANGING", "type": "STRUCTURE", "fields": "DEEP"}
    ]}
  }
})";

// A function module created for one test, with the connection's lock held.
class OpenFunction {
 public:
  OpenFunction(Quillfen& connection, const std::u16string& name) : session(connection.session()), call(session, name) {}

  DATA_CONTAINER_HANDLE handle() const { return call.handle(); }
  // Builds the field from the function's own description, so type and length are those the system
  // declares. The lookup is checked with EXPECT because ASSERT returns without a value and cannot
  // stand in a method that has to return one; after a failed lookup the zeroed description is
  // used.
  FieldInfo field(const std::u16string& name) const {
    RFC_PARAMETER_DESC desc{};
    RFC_ERROR_INFO error{};
    EXPECT_EQ(RfcGetParameterDescByName(call.description(), utils::sapuc(name), &desc, &error), RFC_OK);
    return FieldInfo::from(desc);
  }
  void invoke() { call.invoke(); }

 private:
  // Must stay declared before call, which is built from it. Members are destroyed in reverse
  // order, so the call is gone before the session gives up the connection.
  Quillfen::Session session;
  sap_rfc::FunctionCall call;
};

class ValuesTest : public quillfen_test::SimulatedSystem {
 protected:
  ValuesTest() : SimulatedSystem(kSystem) {}
};

// How a value is put into the field before it is read.
enum class Put { Chars, String, Bytes, Nothing };

// One value on its way through a field. put chooses the setter and with it whether units or bytes
// is used; the other stays empty. The label becomes part of the test's name, so it is made of
// letters, digits and underscores only.
struct ReadCase {
  std::string label;
  std::u16string field;
  Put put;
  std::u16string units;  // Chars and String
  std::string bytes;     // Bytes
  Ending ending;
  std::string text;  // what the reader gives, in UTF-8
};

// Returns void because ASSERT needs that; a failed assertion leaves this function and not the test
// that called it.
void put(DATA_CONTAINER_HANDLE function, const ReadCase& c) {
  RFC_ERROR_INFO error{};
  const SAP_UC* name = utils::sapuc(c.field);
  // The size goes to the SDK as a number of units, so a zero inside the value does not end it.
  const auto size = static_cast<unsigned>(c.units.size());
  switch (c.put) {
    case Put::Chars: ASSERT_EQ(RfcSetChars(function, name, utils::sapuc(c.units), size, &error), RFC_OK); break;
    case Put::String: ASSERT_EQ(RfcSetString(function, name, utils::sapuc(c.units), size, &error), RFC_OK); break;
    case Put::Bytes: {
      // Z_VALUES has two byte parameters, the XSTRING X and B4 of fixed length, and write_bytes
      // has to be told which type it fills.
      const RFCTYPE type = c.field == u"X" ? RFCTYPE_XSTRING : RFCTYPE_BYTE;
      ASSERT_TRUE(sap_rfc::write_bytes(function, name, type, c.bytes).ok());
      break;
    }
    case Put::Nothing: break;
  }
}

class ReadBack : public ValuesTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBack, FollowsTheTextRules) {
  const ReadCase& c = GetParam();
  OpenFunction function(connection, u"Z_VALUES");
  put(function.handle(), c);
  // Not const, since a read may store a bigger buffer size in the field.
  FieldInfo field = function.field(c.field);
  ValueReader reader;
  RawValue value;
  // The reader reports a failed read through its return value; failure() then names the SDK
  // function, which is printed with the assertion.
  ASSERT_TRUE(reader.read(function.handle(), field, c.ending, value)) << reader.failure().function;
  EXPECT_EQ(sap_rfc::to_utf8(value), c.text);
}

constexpr char16_t kHigh = 0xD83D;  // U+1F600 is kHigh, kLow
constexpr char16_t kLow = 0xDE00;

// For a field of fixed length, Whole keeps the zeros inside the value but not the blanks at its
// end, since these cannot be told from the field's padding.
ReadCase in_chars(const char* label, const char16_t* field, std::u16string units, std::string text) {
  return ReadCase{label, field, Put::Chars, std::move(units), {}, Ending::Whole, std::move(text)};
}

// call()'s text: a fixed-length value ends at its first zero unit.
ReadCase in_chars_for_call(const char* label, const char16_t* field, std::u16string units, std::string text) {
  return ReadCase{label, field, Put::Chars, std::move(units), {}, Ending::Trimmed, std::move(text)};
}

// A STRING has no padding, so Whole keeps its blanks at the end and Trimmed drops them. In
// contrast to a field of fixed length, a zero does not end the trimmed text.
ReadCase in_string(const char* label, std::u16string units, Ending ending, std::string text) {
  return ReadCase{label, u"S", Put::String, std::move(units), {}, ending, std::move(text)};
}

// Bytes are read as hex digits in upper case. A BYTE field is filled up with zero bytes, so 00 FF
// in B4 gives 00FF0000, while an XSTRING gives just the bytes that were set.
ReadCase in_bytes(const char* label, const char16_t* field, std::string bytes, std::string text) {
  return ReadCase{label, field, Put::Bytes, {}, std::move(bytes), Ending::Whole, std::move(text)};
}

// Put together from parts because a single literal would end at its zero. It has 10 units, and
// trimming takes the last three blanks and leaves 7, with the zero and the blanks before it in
// place.
const std::u16string kBlanksAndAZero = std::u16string(u" a\tb\n") + u'\0' + u"c \t\n";

// What happens to a high surrogate depends on where it stands. In C3 the four units a, b, kHigh,
// kLow do not fit, so the pair is cut and its half in the last place is dropped: "ab". In C10
// there is room after kHigh, so it is a stray unit and is escaped; the same holds at the end of a
// STRING, which has no fixed length to cut it. If call()'s text ends at a zero right after kHigh,
// the half pair is dropped again.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBack,
    ::testing::Values(
        in_chars("padding_and_trailing_blanks_go", u"C10", u"ab \t\r\n", "ab"),
        in_chars("leading_blanks_stay", u"C10", u"  ab", "  ab"), in_chars("a_full_field", u"C3", u"abc", "abc"),
        in_chars("a_zero_stays_in_the_value", u"C10", {u'a', u'b', u'\0', u'c', u'd'}, std::string("ab\0cd", 5)),
        in_chars("blanks_before_a_zero_stay", u"C10", {u'a', u' ', u'\0', u'c'}, std::string("a \0c", 4)),
        in_chars("trailing_zeros_stay", u"C10", {u'a', u'\0', u'\0'}, std::string("a\0\0", 3)),
        in_chars_for_call("a_zero_ends_the_text_of_call", u"C10", {u'a', u'b', u'\0', u'c', u'd'}, "ab"),
        in_chars_for_call("blanks_before_a_zero_go_in_call", u"C10", {u'a', u' ', u'\0', u'c'}, "a"),
        in_chars_for_call("a_pair_cut_by_a_zero_in_call", u"C10", {u'a', kHigh, u'\0', u'x'}, "a"),
        in_chars("a_pair_cut_by_the_field_end", u"C3", {u'a', u'b', kHigh, kLow}, "ab"),
        in_chars("a_pair_cut_by_a_zero", u"C10", {u'a', kHigh, u'\0', u'x'}, std::string("a\\ud83d\0x", 9)),
        in_chars("a_whole_pair_at_the_field_end", u"C3", {u'a', kHigh, kLow}, "a\xF0\x9F\x98\x80"),
        in_chars("an_unpaired_high_surrogate_inside", u"C10", {u'a', kHigh, u'b', u'\u00E9'}, "a\\ud83db\xC3\xA9"),
        in_chars("an_unpaired_high_surrogate_before_the_padding", u"C10", {u'a', kHigh}, "a\\ud83d"),
        in_chars("an_unpaired_low_surrogate", u"C10", {kLow, u'\u00E9'}, "\\ude00\xC3\xA9"),
        in_chars("numc_with_its_zeros", u"N6", u"42", "000042"), in_chars("never_set", u"C10", u"", ""),
        in_string("a_string_whole", kBlanksAndAZero, Ending::Whole, std::string(" a\tb\n\0c \t\n", 10)),
        in_string("a_string_trimmed", kBlanksAndAZero, Ending::Trimmed, std::string(" a\tb\n\0c", 7)),
        in_string("a_string_keeps_a_high_surrogate_at_its_end", {u'a', kHigh}, Ending::Whole, "a\\ud83d"),
        in_string("a_long_string", std::u16string(5000, u'\u00E9'), Ending::Whole,
                  [] {
                    std::string text;
                    // U+00E9 is one unit but two bytes in UTF-8, so the 5000 units must come back
                    // as 10000 bytes.
                    for (int i = 0; i < 5000; ++i) text += "\xC3\xA9";
                    return text;
                  }()),
        ReadCase{"a_string_never_set", u"S", Put::Nothing, {}, {}, Ending::Whole, ""},
        in_bytes("every_byte_of_a_byte_field", u"B4", std::string("\x00\xFF", 2), "00FF0000"),
        in_bytes("an_xstring", u"X", std::string("\x00\x0A\xFF", 3), "000AFF"),
        in_bytes("an_empty_xstring", u"X", "", "")),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

TEST_F(ValuesTest, AValueLongerThanTheBufferIsReadAgainIntoABiggerOne) {
  OpenFunction function(connection, u"Z_VALUES");
  RFC_ERROR_INFO error{};
  ASSERT_EQ(RfcSetChars(function.handle(), utils::sapuc(u"C10"), utils::sapuc(u"abcdefgh"), 8, &error), RFC_OK);
  // Claims 3 units for a field that holds 10, so the first buffer is too small for the 8 units set
  // above.
  FieldInfo narrow = FieldInfo::character(u"C10", 3);
  ValueReader reader;
  RawValue value;
  ASSERT_TRUE(reader.read(function.handle(), narrow, Ending::Trimmed, value));
  EXPECT_EQ(sap_rfc::to_utf8(value), "abcdefgh");
  // The first call finds the buffer too small and the second one gets the value.
  EXPECT_EQ(rfcsim_calls("RfcGetChars"), 2u);
  // The field remembers the size that worked.
  ASSERT_TRUE(reader.read(function.handle(), narrow, Ending::Trimmed, value));
  EXPECT_EQ(sap_rfc::to_utf8(value), "abcdefgh");
  // One call more than before: the second read starts with the bigger buffer and does not fail
  // first.
  EXPECT_EQ(rfcsim_calls("RfcGetChars"), 3u);
}

// Reads values of 300, 10, 1 and 2 units with the same reader and the same RawValue. Text left
// over from a longer value would show up behind a shorter one, and the last read goes back to the
// field that was long at first.
TEST_F(ValuesTest, OneReaderServesLongAndShortValuesInTurn) {
  OpenFunction function(connection, u"Z_VALUES");
  RFC_ERROR_INFO error{};
  const std::u16string long_text(300, u'x');
  ASSERT_EQ(RfcSetString(function.handle(), utils::sapuc(u"S"), utils::sapuc(long_text), 300, &error), RFC_OK);
  ASSERT_EQ(RfcSetChars(function.handle(), utils::sapuc(u"C10"), utils::sapuc(u"0123456789"), 10, &error), RFC_OK);
  ASSERT_EQ(RfcSetChars(function.handle(), utils::sapuc(u"C3"), utils::sapuc(u"a"), 1, &error), RFC_OK);
  FieldInfo s = function.field(u"S");
  FieldInfo c10 = function.field(u"C10");
  FieldInfo c3 = function.field(u"C3");
  ValueReader reader;
  RawValue value;
  ASSERT_TRUE(reader.read(function.handle(), s, Ending::Whole, value));
  EXPECT_EQ(sap_rfc::to_utf8(value), std::string(300, 'x'));
  ASSERT_TRUE(reader.read(function.handle(), c10, Ending::Whole, value));
  EXPECT_EQ(sap_rfc::to_utf8(value), "0123456789");
  ASSERT_TRUE(reader.read(function.handle(), c3, Ending::Whole, value));
  EXPECT_EQ(sap_rfc::to_utf8(value), "a");
  ASSERT_EQ(RfcSetString(function.handle(), utils::sapuc(u"S"), utils::sapuc(u"ab"), 2, &error), RFC_OK);
  ASSERT_TRUE(reader.read(function.handle(), s, Ending::Whole, value));
  EXPECT_EQ(sap_rfc::to_utf8(value), "ab");
}

// The bytes travel in the same member as text; the kind alone tells the two apart.
Input binary(std::string value) {
  Input input = text(std::move(value));
  input.kind = Input::Kind::Bytes;
  return input;
}

TEST_F(ValuesTest, ANestedStructureComesBackAsItWasSet) {
  OpenFunction function(connection, u"Z_ROUND");
  FieldInfo deep = function.field(u"DEEP");
  // The fields are not in their declared order, and the rows and INNER leave some out, so the
  // writer has to match by name. SUB stands before K in the first row, which shows that filling a
  // nested table does not lose the row around it.
  const Input value = structure({
      {"ROWS", table({{{"SUB", table({{{"V", text("1")}}, {{"V", text("-2")}}})},
                       {"K", text("r1")},
                       {"Z", structure({{"Q", text("7")}})}},
                      {{"K", text("r2")}}})},
      {"INNER", structure({{"T", text("235959")}})},
      {"C", text("ab  ")},
      {"N", text("-5")},
      {"D", text("20240229")},
      {"P", text("-12.3")},
      {"S", text(std::string(" x\t\n\0y ", 7))},
      {"X", binary(std::string("\x00\xFF", 2))},
      {"B", binary("\x01")},
  });
  sap_rfc::InputWriter writer;
  // The last argument is the start of the path that an error would name.
  writer.write(function.handle(), deep, value, "DEEP");
  function.invoke();
  sap_rfc::OutputReader reader;
  // The result follows the declared order and has each field, set or not. C loses its blanks, P
  // gets its second decimal (-12.3 becomes -12.30), the single byte in B is filled up to 0100, and
  // 7 in Q becomes 0007. S is a STRING and keeps its zero and its last blank. In the second row
  // only K was set, so SUB is an empty table and Q reads 0000.
  EXPECT_EQ(text_of(reader.read(function.handle(), deep)),
            "{C='ab';N='-5';D='20240229';P='-12.30';S=' x\t\n" + std::string(1, '\0') +
                "y ';X='00FF';B='0100';INNER={T='235959';L='';};"
                "ROWS=[{K='r1';SUB=[{V='1';}{V='-2';}];Z={Q='0007';};}{K='r2';SUB=[];Z={Q='0000';};}];}");
}

// One input that must be refused, with all that the error has to say about it. The parameter is
// COUNT, a single INT, or the nested structure DEEP.
struct Refusal {
  std::string label;
  std::u16string parameter;
  Input value;
  std::string text;
  // The table stays empty unless the value lies in a table's row, and it names the innermost
  // table: for Q in DEEP.ROWS.Z it is DEEP.ROWS, since Z is only a structure within the row. INNER
  // lies in no row, so for its field T the table is empty.
  std::string names[3];   // parameter(), table(), field()
  std::string operation;  // of the SDK call that refused it; what was being done when the SDK was not asked
  RFC_RC code;
};

class Refusals : public ValuesTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, NameThePath) {
  const Refusal& refusal = GetParam();
  OpenFunction function(connection, u"Z_ROUND");
  // The writer adds to this path on its way down, from DEEP to DEEP.ROWS and then to
  // DEEP.ROWS.SUB.
  const std::string path = refusal.parameter == u"DEEP" ? "DEEP" : "COUNT";
  sap_rfc::InputWriter writer;
  try {
    writer.write(function.handle(), function.field(refusal.parameter), refusal.value, path);
    // Leaves the test if the write is accepted; the checks in the handler would otherwise be
    // skipped without a word.
    FAIL() << "no exception";
  } catch (const sap_rfc::ParameterError& e) {
    EXPECT_EQ(e.what(), refusal.text);
    EXPECT_EQ(e.parameter(), refusal.names[0]);
    EXPECT_EQ(e.table(), refusal.names[1]);
    EXPECT_EQ(e.field(), refusal.names[2]);
    EXPECT_EQ(e.info().operation, refusal.operation);
    EXPECT_EQ(e.info().code, refusal.code);
  }
}

// The defaults fit a refusal made before the SDK is asked. If a setter refuses the value, the case
// has to name that setter and give RFC_CONVERSION_FAILURE.
Refusal in_deep(const char* label, Input::Fields fields, const std::string& text, const char* table, const char* field,
                const char* operation = "invoke", RFC_RC code = RFC_INVALID_PARAMETER) {
  return Refusal{label, u"DEEP", structure(std::move(fields)), text, {"DEEP", table, field}, operation, code};
}

// The common end of the message when a single value is given a table or a structure; the case puts
// the path before it, COUNT or DEEP.C.
const std::string kSingleValue = "is a single value: give it text, a number, a date or bytes, not a dict or list";

// The cases differ in who refuses. Whether "many" is an INT or "2500" a TIME is left to the SDK,
// so its setter is named. An unknown field, the wrong kind of value and a letter in a NUM are
// stopped earlier and reported under "invoke". In the case of a table in a row the first row is
// good and the second holds the bad value, and the error names the table and the field but not the
// row.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"a_parameter",
                u"COUNT",
                text("many"),
                "Failed to set parameter: COUNT: Cannot convert the value of field 'COUNT' to type INT",
                {"COUNT", "", ""},
                "RfcSetChars",
                RFC_CONVERSION_FAILURE},
        Refusal{"a_parameter_given_a_table",
                u"COUNT",
                table({}),
                "COUNT " + kSingleValue,
                {"COUNT", "", ""},
                "invoke",
                RFC_INVALID_PARAMETER},
        in_deep("a_field", {{"N", text("x")}},
                "Failed to set field 'N' in 'DEEP': Cannot convert the value of field 'N' to type INT", "", "N",
                "RfcSetChars", RFC_CONVERSION_FAILURE),
        in_deep("a_field_of_a_structure_in_it", {{"INNER", structure({{"T", text("2500")}})}},
                "Failed to set field 'T' in 'DEEP.INNER': Cannot convert the value of field 'T' to type TIME", "", "T",
                "RfcSetChars", RFC_CONVERSION_FAILURE),
        in_deep("too_many_bytes", {{"B", binary("\x01\x02\x03")}},
                "Failed to set field 'B' in 'DEEP': A value of 3 bytes does not fit field 'B' of type BYTE 2", "", "B",
                "RfcSetBytes", RFC_CONVERSION_FAILURE),
        in_deep("a_field_of_a_table_in_a_row",
                {{"ROWS", table({{{"K", text("r1")}}, {{"SUB", table({{{"V", text("1.5")}}})}}})}},
                "Failed to set field 'V' in 'DEEP.ROWS.SUB': Cannot convert the value of field 'V' to type INT",
                "DEEP.ROWS.SUB", "V", "RfcSetChars", RFC_CONVERSION_FAILURE),
        // Refused before the SDK would see it: no SDK call, the code the SDK gives a value it refuses.
        in_deep("a_field_of_a_structure_in_a_row", {{"ROWS", table({{{"Z", structure({{"Q", text("x")}})}}})}},
                "Failed to set field 'Q' in 'DEEP.ROWS.Z': NUM 4 takes digits only", "DEEP.ROWS", "Q"),
        in_deep("a_field_the_row_does_not_have", {{"ROWS", table({{{"NOPE", text("x")}}})}},
                "DEEP.ROWS has no field NOPE", "DEEP.ROWS", "NOPE"),
        in_deep("a_structure_given_a_table", {{"INNER", table({})}}, "DEEP.INNER is a structure: give it a dict", "",
                "INNER"),
        in_deep("a_table_given_text", {{"ROWS", text("x")}}, "DEEP.ROWS is a table: give it a list of dicts", "",
                "ROWS"),
        in_deep("a_value_given_a_structure", {{"C", structure({})}}, "DEEP.C " + kSingleValue, "", "C")),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.label; });

}  // namespace
