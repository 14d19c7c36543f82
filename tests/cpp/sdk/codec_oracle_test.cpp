// Compares the text conversions with Python's codecs over generated inputs;
// make_codec_vectors.py writes the cases and the results Python gives.
#include "sdk/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads two hex digits for each byte. A lone "-" stands for empty input, since the file is split
// at blanks and an empty field would vanish.
std::string bytes_from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads four hex digits for each UTF-16 unit, with the same "-" for empty input.
std::u16string units_from_hex(const std::string& hex) {
  std::u16string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 3 < hex.size(); i += 4) {
    out.push_back(static_cast<char16_t>(std::stoi(hex.substr(i, 4), nullptr, 16)));
  }
  return out;
}

// Runs one case and gives the result in the notation of the file. Kind u8 turns UTF-8 into units,
// with ERR for malformed input; u16 goes the other way, and any other kind also trims the end.
std::string actual_for(const std::string& kind, const std::string& input) {
  if (kind == "u8") {
    try {
      const std::u16string units = utils::to_u16string(bytes_from_hex(input));
      std::ostringstream hex;
      // The width holds for one output only, so it is set again for each unit: 0x41 gives 0041.
      for (char16_t u : units) hex << std::hex << std::setw(4) << std::setfill('0') << static_cast<unsigned>(u);
      return units.empty() ? "-" : hex.str();
    } catch (const std::range_error&) {
      return "ERR";
    }
  }
  const std::u16string units = units_from_hex(input);  // zero-terminated by the string
  const std::string out =
      kind == "u16" ? utils::fromSAPUC(utils::sapuc(units)) : utils::rtrim_sapstring(utils::sapuc(units));
  std::ostringstream hex;
  // With a signed char, the byte 0xC3 would widen to ffffffc3 instead of c3.
  for (unsigned char c : out) hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(c);
  return out.empty() ? "-" : hex.str();
}

TEST(CodecOracle, MatchesPythonCodecs) {
  const char* path = std::getenv("CODEC_VECTORS");
  ASSERT_NE(path, nullptr) << "CODEC_VECTORS names the file that make_codec_vectors.py writes";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string kind, input, expected;
  int cases = 0;
  int mismatches = 0;
  while (in >> kind >> input >> expected) {
    ++cases;
    const std::string actual = actual_for(kind, input);
    // The counter goes up for each case that differs, but only the first ten are printed.
    if (actual != expected && ++mismatches <= 10) {
      ADD_FAILURE() << kind << " " << input << ": expected " << expected << ", got " << actual;
    }
  }
  // An empty or cut file would show no mismatches either, so the number of cases is checked as
  // well.
  EXPECT_GT(cases, 10000);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
