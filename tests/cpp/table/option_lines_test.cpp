/*
 * Pins down how option_lines splits a condition into lines of bounded width: a table of inputs is
 * compared with exact expected lines, and separate tests cover input it must refuse with
 * std::invalid_argument. Width is measured by a local counter of UTF-16 units, not by bytes.
 */
#include "table/option_lines.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sap_rfc::option_lines;

// Characters as the SDK counts them: UTF-16 units.
std::size_t units(const std::string& utf8) {
  std::size_t count = 0;
  // A byte that is not a continuation byte starts a character and adds one; a lead byte from 0xF0
  // up adds a second for the surrogate pair. So C3 A4 counts 1 and F0 9F 98 80 counts 2. The input
  // must be valid UTF-8.
  for (unsigned char c : utf8) count += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return count;
}

struct LinesCase {
  std::string label;
  std::string condition;
  std::size_t width;
  std::vector<std::string> lines;
};

class OptionLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(OptionLines, CutAtTokensAndNeverInsideALiteral) {
  const LinesCase& c = GetParam();
  const std::vector<std::string> lines = option_lines(c.condition, c.width);
  EXPECT_EQ(lines, c.lines);
  // Checks the width independently, so an expected line typed too long in the table fails too.
  for (const std::string& line : lines) EXPECT_LE(units(line), c.width) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionLines,
    ::testing::Values(
        LinesCase{"empty", "", 72, {}}, LinesCase{"blanks only", "   \t ", 72, {}},
        LinesCase{"one line", "CARRID = 'LH'", 72, {"CARRID = 'LH'"}},
        LinesCase{"blanks between tokens become one", "CARRID  =\t'LH'", 72, {"CARRID = 'LH'"}},
        LinesCase{"blanks inside a literal stay", "CITYTO = 'NEW  YORK'", 72, {"CITYTO = 'NEW  YORK'"}},
        LinesCase{"a doubled quote stays inside its literal", "TEXT = 'it''s a b'", 12, {"TEXT =", "'it''s a b'"}},
        LinesCase{"at the last blank that fits", "A = '1' AND B = '2'", 10, {"A = '1'", "AND B =", "'2'"}},
        LinesCase{"between a literal and a comma", "A IN ('1','2')", 9, {"A IN ('1'", ",'2')"}},
        LinesCase{"parentheses and commas are tokens", "A IN ('11','22')", 8, {"A IN (", "'11',", "'22')"}},
        LinesCase{"a token as wide as the line", "ABCDE = 'x'", 5, {"ABCDE", "= 'x'"}},
        LinesCase{"characters, not bytes", "T = '\xC3\xA4\xC3\xB6'", 8, {"T = '\xC3\xA4\xC3\xB6'"}},
        LinesCase{"a pair of units outside the BMP",
                  "T = '\xF0\x9F\x98\x80\xF0\x9F\x98\x80'",
                  7,
                  {"T =", "'\xF0\x9F\x98\x80\xF0\x9F\x98\x80'"}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique, so
      // labels may not differ in punctuation alone.
      std::string name = info.param.label;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(OptionLines, ATokenLongerThanALineIsRefused) {
  // The quotes count: 71 characters plus 2 make 73, one too many, while 70 fill the 72 exactly.
  EXPECT_THROW(option_lines("NAME = '" + std::string(71, 'x') + "'", 72), std::invalid_argument);
  EXPECT_NO_THROW(option_lines("NAME = '" + std::string(70, 'x') + "'", 72));
  EXPECT_THROW(option_lines(std::string(73, 'A') + " = 1", 72), std::invalid_argument);
  EXPECT_NO_THROW(option_lines(std::string(72, 'A') + " = 1", 72));
}

TEST(OptionLines, AnUnclosedLiteralIsRefused) {
  // At 12 units the text fits easily, so only the missing quote can cause the throw.
  EXPECT_THROW(option_lines("CARRID = 'LH", 72), std::invalid_argument);
}

}  // namespace
