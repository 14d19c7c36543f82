#include "table/cut_values.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/utils.h"

namespace {

using sap_rfc::CutNumber;
using sap_rfc::CutSearch;
using sap_rfc::DictionaryField;
using sap_rfc::Int128;

DictionaryField field(const std::string& datatype, unsigned leng = 0, unsigned decimals = 0) {
  DictionaryField out;
  out.name = "V";
  out.datatype = datatype;
  out.leng = leng;
  out.decimals = decimals;
  return out;
}

struct CutCase {
  DictionaryField field;
  std::u16string text;
  std::optional<CutNumber> expected;
};

// What the work area kept of a cut number: its sign, the places that
// arrived, and how large the lost part can be within the type's range.
TEST(CutNumber, KeepsSignTailAndTheRoomLeft) {
  const DictionaryField quan = field("QUAN", 9, 4);
  const DictionaryField int4 = field("INT4", 10);
  const std::vector<CutCase> cases = {
      {quan, u"*000.0000", CutNumber{false, 0, 10000000, 99}},
      {quan, u"*99.9999-", CutNumber{true, 999999, 1000000, 999}},
      {field("DEC", 9, 5), u"*6.38600-", CutNumber{true, 638600, 1000000, 999}},
      {int4, u"*47483648-", CutNumber{true, 47483648, 100000000, 21}},
      {field("INT8", 19), u"*23372036854775808-",
       CutNumber{true, 23372036854775808LL, Int128{100000000000000000LL}, 92}},
      {field("INT2", 5), u"*9999", CutNumber{false, 9999, 10000, 2}},
      // INT1 has no negative values: no room for the lost part.
      {field("INT1", 3), u"*99-", CutNumber{true, 99, 100, 0}},
      {field("INT2", 5), u"*999-", CutNumber{true, 999, 1000, 31}},
      // No cut number: no star, another type, a point in the wrong place, letters.
      {quan, u"1234.5678", std::nullopt},
      {field("CHAR", 9), u"*000.0000", std::nullopt},
      {quan, u"*00.00000", std::nullopt},
      {quan, u"*0A0.0000", std::nullopt},
  };
  for (const CutCase& c : cases) {
    const std::optional<CutNumber> got = sap_rfc::cut_number(c.text, c.field);
    const std::string label = c.field.datatype + " " + utils::fromSAPUC(utils::sapuc(c.text));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << label;
    if (!got) continue;
    EXPECT_EQ(got->negative, c.expected->negative) << label;
    EXPECT_TRUE(got->tail == c.expected->tail) << label;
    EXPECT_TRUE(got->weight == c.expected->weight) << label;
    EXPECT_TRUE(got->most == c.expected->most) << label;
  }
}

// A table on the "server": key → field → value. It answers a call's
// conditions as the database would: a row comes back when it meets one.
class Table {
 public:
  std::map<std::string, std::map<std::string, Int128>> rows;

  std::vector<std::u16string> answer(const std::vector<CutSearch::Term>& terms) const {
    std::vector<std::u16string> out;
    for (const CutSearch::Term& term : terms) {
      // K = 'key', and FIELD op 'number'
      const std::string key = literal_of(term.key->at(0));
      const std::string& comparison = term.comparison;
      const std::string name = comparison.substr(0, comparison.find(' '));
      const std::string op =
          comparison.substr(name.size() + 1, comparison.find(' ', name.size() + 1) - name.size() - 1);
      const Int128 threshold = number_of(literal_of(comparison));
      const auto row = rows.find(key);
      if (row == rows.end()) continue;
      const Int128 value = row->second.at(name);
      const bool met = op == ">=" ? value >= threshold : op == "<=" ? value <= threshold : value == threshold;
      if (met) out.push_back(utils::to_u16string(key) + u"\x01");
    }
    return out;
  }

 private:
  // The text of the literal in a piece, its doubled quotes single again.
  static std::string literal_of(const std::string& piece) {
    const std::size_t open = piece.find('\'');
    const std::string quoted = piece.substr(open + 1, piece.rfind('\'') - open - 1);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      out += quoted[i];
      if (quoted[i] == '\'') ++i;
    }
    return out;
  }
  // Units of the last decimal place: the test's fields have two decimals.
  static Int128 number_of(const std::string& text) {
    Int128 value = 0;
    for (char c : text) {
      if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
    }
    return text[0] == '-' ? -value : value;
  }
};

std::size_t search(CutSearch& search, const Table& table) {
  std::size_t calls = 0;
  while (search.searching()) {
    std::vector<std::vector<std::u16string>> matched;
    for (const std::vector<CutSearch::Term>& terms : search.round(3)) {
      matched.push_back(table.answer(terms));
      ++calls;
    }
    search.answer(matched);
  }
  return calls;
}

// Every cut value of a batch at once: two fields cut in one row, rows in
// calls of at most three conditions, a row gone before the search.
TEST(CutSearch, FindsEveryCutValueOfABatchAtOnce) {
  const sap_rfc::KeyOrder key({{"K", sap_rfc::KeyKind::Text, 0, 0}});
  const DictionaryField amount = field("CURR", 7, 2);  // place of 7: positive up to 9999.99, negative 999.99
  DictionaryField other = amount;
  other.name = "W";
  Table table;
  table.rows = {{"A", {{"V", 1234567}, {"W", -9999999}}},
                {"B", {{"V", 1000000}, {"W", 0}}},
                {"C", {{"V", -100000}, {"W", 0}}},
                {"D", {{"V", 9999999}, {"W", 0}}},
                {"E'", {{"V", -5000001}, {"W", 0}}}};
  CutSearch cuts(key);
  const auto add = [&](const char16_t* k, const DictionaryField& f, std::size_t index, const char16_t* text) {
    cuts.add({k}, f, index, text);
  };
  add(u"A", amount, 0, u"*345.67");  // 12345.67
  add(u"A", other, 1, u"*99.99-");
  add(u"B", amount, 0, u"*000.00");
  add(u"C", amount, 0, u"*00.00-");
  add(u"D", amount, 0, u"*999.99");
  add(u"E'", amount, 0, u"*00.01-");
  add(u"F", amount, 0, u"*000.00");  // no such row on the server
  const std::size_t calls = search(cuts, table);
  const auto found = [&](const char16_t* k, std::size_t index) {
    const CutSearch::Result* result = cuts.result(CutSearch::key_text({k}), index);
    return result == nullptr ? std::string("not searched") : result->found ? std::string("found") : result->why;
  };
  const auto value = [&](const char16_t* k, std::size_t index) {
    return cuts.result(CutSearch::key_text({k}), index)->value;
  };
  EXPECT_EQ(found(u"A", 0), "found");
  EXPECT_TRUE(value(u"A", 0) == 1234567);
  EXPECT_TRUE(value(u"A", 1) == -9999999);
  EXPECT_TRUE(value(u"B", 0) == 1000000);
  EXPECT_TRUE(value(u"C", 0) == -100000);
  EXPECT_TRUE(value(u"D", 0) == 9999999);
  EXPECT_TRUE(value(u"E'", 0) == -5000001);
  EXPECT_EQ(found(u"F", 0), "its row no longer holds it: the table changed while it was read");
  EXPECT_EQ(found(u"G", 0), "not searched");
  // The lost part has up to 99 values (two digits) for a positive one, 999
  // for a negative one: at most 10 steps and the check, 11 rounds.
  EXPECT_LE(cuts.rounds(), 11u);
  // Seven values, at most three a call, A's two in calls of their own.
  EXPECT_LE(calls, 3 * cuts.rounds());
}

// The conditions select the row by its key, its literals quoted, and
// compare the field against the threshold of the value's sign.
TEST(CutSearch, ConditionsQuoteTheKeyAndCompareBySign) {
  const sap_rfc::KeyOrder key({{"K", sap_rfc::KeyKind::Text, 0, 0}, {"N", sap_rfc::KeyKind::Number, 1, 0}});
  CutSearch cuts(key);
  cuts.add({u"it's", u"  12.5-"}, field("QUAN", 9, 4), 0, u"*00.0000-");
  cuts.add({u"", u"3.0"}, field("INT4", 10), 1, u"*47483648-");
  const std::vector<std::vector<CutSearch::Term>> calls = cuts.round(10);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  const auto joined = [](const CutSearch::Term& term) {
    std::string out;
    for (const std::string& piece : *term.key) out += piece + " ";
    return out + "| " + term.comparison;
  };
  // Sorted by key: the blank one first. INT4's leading digits: 1 to 21, QUAN's 1 to 999.
  EXPECT_EQ(joined(calls[0][0]), "K = ' ' AND N = '3.0' | V <= '-1147483648'");
  EXPECT_EQ(joined(calls[0][1]), "K = 'it''s' AND N = '-12.5' | V <= '-50000.0000'");
}

// The parts found in one batch are the first guess in the next: a batch of
// amounts of one size settles in one round of equalities, a wrong guess
// costs one round and the value is still exact, a row that changed is still
// caught, and guesses that keep missing are no longer made.
TEST(CutSearch, GuessesThePartFoundLastAndStopsWhenThatKeepsMissing) {
  const sap_rfc::KeyOrder key({{"K", sap_rfc::KeyKind::Text, 0, 0}});
  const DictionaryField amount = field("CURR", 7, 2);  // tail of five places: 12345.67 loses 12
  Table table;
  sap_rfc::CutGuesses guesses;
  struct Batch {
    std::vector<std::pair<std::string, Int128>> values;  // key → value on the server ("" : no such row)
    std::size_t most_rounds;
    std::string first_op;  // of the first round's first condition
  };
  const auto tail_text = [](Int128 value) {
    const Int128 magnitude = value < 0 ? -value : value;
    const std::string digits = std::to_string(static_cast<long long>(magnitude % 100000) + 100000).substr(1);
    return u"*" + utils::to_u16string(digits.substr(0, 3) + "." + digits.substr(3)) + (value < 0 ? u"-" : u"");
  };
  const std::vector<Batch> batches = {
      // No guess yet: a plain search, two digits, 7 steps and the check.
      {{{"A1", 1234567}, {"A2", 1299999}}, 8, ">="},
      // The lost 12 again: one round of equalities.
      {{{"B1", 1200001}, {"B2", 1212121}, {"B3", 1234567}}, 1, "="},
      // A wrong guess for one: that value costs its search and one round more.
      {{{"C1", 1200000}, {"C2", 9876543}}, 9, "="},
      // Guessed, but the row is gone: the search ends in the check, unfound.
      {{{"", 9800000}}, 9, "="},
  };
  std::size_t n = 0;
  for (const Batch& batch : batches) {
    CutSearch cuts(key, &guesses);
    for (const auto& [k, value] : batch.values) {
      const std::string name = k.empty() ? "GONE" + std::to_string(n) : k;
      if (!k.empty()) table.rows[name] = {{"V", value}};
      cuts.add({utils::to_u16string(name)}, amount, 0, tail_text(value));
    }
    const std::vector<std::vector<CutSearch::Term>> first = cuts.round(3);
    ASSERT_FALSE(first.empty());
    const std::string& comparison = first[0][0].comparison;
    EXPECT_EQ(comparison.substr(2, comparison.find(' ', 2) - 2), batch.first_op) << "batch " << n;
    std::vector<std::vector<std::u16string>> matched;
    for (const std::vector<CutSearch::Term>& terms : first) matched.push_back(table.answer(terms));
    cuts.answer(matched);
    search(cuts, table);
    EXPECT_LE(cuts.rounds(), batch.most_rounds) << "batch " << n;
    for (const auto& [k, value] : batch.values) {
      const std::string name = k.empty() ? "GONE" + std::to_string(n) : k;
      const CutSearch::Result* result = cuts.result(CutSearch::key_text({utils::to_u16string(name)}), 0);
      ASSERT_NE(result, nullptr) << name;
      EXPECT_EQ(result->found, !k.empty()) << name;
      if (!k.empty()) {
        EXPECT_TRUE(result->value == value) << name;
      }
    }
    ++n;
  }
  // Amounts of every size, none its predecessor's: once fewer than one in eight
  // found has been its predecessor's, the guesses stop.
  for (int round = 0; round < 2; ++round) {
    CutSearch cuts(key, &guesses);
    for (int i = 0; i < 60; ++i) {
      const std::string name = "D" + std::to_string(round) + "_" + std::to_string(i);
      const Int128 value = Int128{10 + (i * 7 + round) % 89} * 100000 + 4242;
      table.rows[name] = {{"V", value}};
      cuts.add({utils::to_u16string(name)}, amount, 0, tail_text(value));
    }
    if (round == 1) {
      for (const std::vector<CutSearch::Term>& terms : cuts.round(50)) {
        for (const CutSearch::Term& term : terms)
          EXPECT_NE(term.comparison.find(">="), std::string::npos) << term.comparison;
      }
      break;
    }
    search(cuts, table);
  }
}

}  // namespace
