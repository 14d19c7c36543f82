/*
 * Fixes the rules of the text helpers through tables of cases: UTF-16 to UTF-8 with and without
 * trimming, UTF-8 to UTF-16, the trimming of plain strings, and the names of RFC types and
 * directions. The two directions treat bad input differently, as an unpaired surrogate is escaped
 * or dropped on the way to UTF-8, while malformed UTF-8 throws on the way back. Small helpers
 * close a list of units with a zero before it is converted, because the conversion takes a pointer
 * without a length.
 */
#include "sdk/utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes a copy so that it can add the zero that ends the text; an empty case becomes the zero
// alone.
std::string from_units(std::vector<char16_t> units) {
  units.push_back(0);
  return utils::fromSAPUC(utils::sapuc(units.data()));
}

std::string trimmed_from_units(std::vector<char16_t> units) {
  units.push_back(0);
  return utils::rtrim_sapstring(utils::sapuc(units.data()));
}

// Holds one input with both results: utf8 for the plain conversion, trimmed for the one that drops
// blanks at the end.
struct Utf16Case {
  std::vector<char16_t> units;
  std::string utf8;
  std::string trimmed;
};

class FromSapUc : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(FromSapUc, ConvertsAndTrims) {
  EXPECT_EQ(from_units(GetParam().units), GetParam().utf8);
  EXPECT_EQ(trimmed_from_units(GetParam().units), GetParam().trimmed);
}

// 0xD83D and 0xDE00 are a pair and give U+1F600; in the reverse order the low one is escaped and
// the high one, now last, is dropped. The drop applies to the last place of the untrimmed text: in
// 0x41, 0xD800, 0x20 the surrogate ends the trimmed text but is still escaped. Form feed and the
// no-break space are not blanks, so they stay and also stop the trimming.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromSapUc,
    ::testing::Values(
        Utf16Case{{}, "", ""}, Utf16Case{{0x41, 0xE9, 0x20AC}, "A\xC3\xA9\xE2\x82\xAC", "A\xC3\xA9\xE2\x82\xAC"},
        Utf16Case{{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Utf16Case{{0xFEFF, 0x41},
                  "\xEF\xBB\xBF"
                  "A",
                  "\xEF\xBB\xBF"
                  "A"},
        // an unpaired surrogate is escaped, and nothing else
        Utf16Case{{0x41, 0xD800, 0x42}, "A\\ud800B", "A\\ud800B"}, Utf16Case{{0x41, 0xDC00}, "A\\udc00", "A\\udc00"},
        Utf16Case{{0xDE00, 0xD83D}, "\\ude00", "\\ude00"}, Utf16Case{{0x41, 0xD800, 0x20}, "A\\ud800 ", "A\\ud800"},
        Utf16Case{{0xD83D, 0xDE00, 0xDC00, 0xE9}, "\xF0\x9F\x98\x80\\udc00\xC3\xA9", "\xF0\x9F\x98\x80\\udc00\xC3\xA9"},
        // a high surrogate in the last place is dropped
        Utf16Case{{0x41, 0xD83D}, "A", "A"}, Utf16Case{{0x20, 0x41, 0x20, 0x09, 0x0D, 0x0A}, " A \t\r\n", " A"},
        Utf16Case{{0x41, 0x0C}, "A\x0C", "A\x0C"}, Utf16Case{{0x41, 0x00A0}, "A\xC2\xA0", "A\xC2\xA0"},
        Utf16Case{{0x20, 0x20}, "  ", ""},
        // long runs of padding, as read buffers come back
        Utf16Case{{0x41, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}, "A         ", "A"},
        Utf16Case{{0x41, 0x0C, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}, "A\x0C        ", "A\x0C"},
        Utf16Case{{0x20, 0x09, 0x20, 0x20, 0x20, 0x20, 0x0A, 0x20, 0x20, 0x20, 0x20}, " \t    \n    ", ""},
        // padding is trimmed first; the unpaired unit before it is escaped
        Utf16Case{{0x41, 0xD800, 0x20, 0x20, 0x20, 0x20, 0x20}, "A\\ud800     ", "A\\ud800"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(FromSapUc, NullAndStopsAtZero) {
  EXPECT_EQ(utils::fromSAPUC(nullptr), "");
  EXPECT_EQ(utils::rtrim_sapstring(nullptr), "");
  // The literal goes on with cd after its zero, but the pointer carries no length, so the text
  // must end at ab.
  EXPECT_EQ(utils::fromSAPUC(utils::sapuc(u"ab\0cd")), "ab");
}

struct Utf8Case {
  std::string utf8;
  std::u16string units;
};

class ToU16String : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ToU16String, Converts) {
  EXPECT_EQ(utils::to_u16string(GetParam().utf8), GetParam().units);
}

// The byte order mark is kept as the unit 0xFEFF. Its literal is split before the A, which would
// otherwise be read as one more digit of the hex escape. The last case gives its length of 3,
// because a string made from the bare literal would stop at the zero; this direction keeps a zero
// inside the text.
INSTANTIATE_TEST_SUITE_P(Cases, ToU16String,
                         ::testing::Values(Utf8Case{"", u""}, Utf8Case{"plain ascii", u"plain ascii"},
                                           Utf8Case{"\xE2\x82\xAC", u"\u20AC"},
                                           Utf8Case{"\xF0\x9F\x98\x80", u"\U0001F600"},
                                           Utf8Case{"\xEF\xBB\xBF"
                                                    "A",
                                                    u"\uFEFFA"},
                                           Utf8Case{std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

class ToU16StringMalformed : public ::testing::TestWithParam<std::string> {};

TEST_P(ToU16StringMalformed, ThrowsRangeError) {
  try {
    utils::to_u16string(GetParam());
    FAIL() << "no error";
  } catch (const std::range_error& e) {
    // The exact text is checked, and it is the one libstdc++ gives for std::wstring_convert, so a
    // conversion written in another way has to keep it.
    EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
  }
}

// The inputs cover a byte that UTF-8 never uses (FF), a stray continuation byte (80), a sequence
// broken by a letter (C3 41), overlong forms (C0 80), an encoded surrogate (ED A0 80), values past
// U+10FFFF (F4 90 80 80) and sequences cut off by the end of the text.
INSTANTIATE_TEST_SUITE_P(Cases, ToU16StringMalformed,
                         ::testing::Values("\xFF", "A\x80", "\xC3\x41", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                                           "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82\x41",
                                           "\xE0\x80", "A\xE2\x82", "A\xF0\x9F\x98", "developer\xC3"),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Rtrim, DropsOnlyTheFourBlanks) {
  EXPECT_EQ(utils::rtrim("  ab \t\r\n"), "  ab");
  EXPECT_EQ(utils::rtrim(" \t\r\n"), "");
  EXPECT_EQ(utils::rtrim(""), "");
  EXPECT_EQ(utils::rtrim("ab\x0C"), "ab\x0C");
  EXPECT_EQ(utils::rtrim("ab\x0B"), "ab\x0B");
  // With a length of 3 the string really ends in a zero, which is not one of the four blanks and
  // must stay.
  EXPECT_EQ(utils::rtrim(std::string("ab\0", 3)), std::string("ab\0", 3));
  EXPECT_EQ(utils::rtrim("ab\xC2\xA0"), "ab\xC2\xA0");
}

// Unknown values stay within the enumerations' ranges (a value past them is undefined behaviour, which
// UBSan reports): 0..63 for RFCTYPE, 0..7 for RFC_DIRECTION.
TEST(EnumNames, TypesAndDirections) {
  // The values are written as numbers, so a name tied to the wrong constant shows up here. Gaps in
  // the numbering, such as 11 and 43, must give UNKNOWN.
  const std::vector<std::pair<int, std::string>> types = {
      {0, "RFCTYPE_CHAR"},         {1, "RFCTYPE_DATE"},     {2, "RFCTYPE_BCD"},
      {3, "RFCTYPE_TIME"},         {4, "RFCTYPE_BYTE"},     {5, "RFCTYPE_TABLE"},
      {6, "RFCTYPE_NUM"},          {7, "RFCTYPE_FLOAT"},    {8, "RFCTYPE_INT"},
      {9, "RFCTYPE_INT2"},         {10, "RFCTYPE_INT1"},    {11, "UNKNOWN"},
      {14, "RFCTYPE_NULL"},        {15, "UNKNOWN"},         {16, "RFCTYPE_ABAPOBJECT"},
      {17, "RFCTYPE_STRUCTURE"},   {18, "UNKNOWN"},         {23, "RFCTYPE_DECF16"},
      {24, "RFCTYPE_DECF34"},      {28, "RFCTYPE_XMLDATA"}, {29, "RFCTYPE_STRING"},
      {30, "RFCTYPE_XSTRING"},     {31, "RFCTYPE_INT8"},    {32, "RFCTYPE_UTCLONG"},
      {42, "RFCTYPE_GENERIC_BOX"}, {43, "UNKNOWN"},         {63, "UNKNOWN"}};
  for (const auto& [value, name] : types) {
    EXPECT_EQ(utils::rfcTypeToString(static_cast<RFCTYPE>(value)), name) << value;
  }
  // The directions are made of bits: CHANGING, 3, is IMPORT and EXPORT together, and TABLES, 7,
  // adds the bit 4. That bit without both of the others, as in 4 and 5, has no name.
  const std::vector<std::pair<int, std::string>> directions = {
      {0, "UNKNOWN"}, {1, "IMPORT"}, {2, "EXPORT"}, {3, "CHANGING"}, {4, "UNKNOWN"}, {5, "UNKNOWN"}, {7, "TABLES"}};
  for (const auto& [value, name] : directions) {
    EXPECT_EQ(utils::rfcDirectionToString(static_cast<RFC_DIRECTION>(value)), name) << value;
  }
}

}  // namespace
