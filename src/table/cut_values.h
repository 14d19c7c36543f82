#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/quillfen.h"
#include "client/table_dictionary.h"
#include "table/key_ranges.h"
#include "table/table_plan.h"
#include "table/work_area_values.h"

namespace sap_rfc {

// Numbers that did not fit their place in RFC_READ_TABLE's work area, found
// again on the server. ABAP cut such a number on the left and wrote `*` in
// its first place, but its sign and its last places arrived, and the
// database still holds the whole value and can compare it: conditions that
// select the row by its key and compare the field against a threshold find
// the lost leading digits, a binary search for every cut value of a batch at
// once, one round of calls per step. The values that a call asks the same
// threshold share it: the comparison is written once, ANDed with the OR of
// their rows' keys.

// What arrived of a cut number, in units of its last decimal place.
struct CutNumber {
  bool negative = false;
  Int128 tail = 0;    // the places that arrived
  Int128 weight = 1;  // 10^(digits that arrived): the value of the last place lost
  Int128 most = 0;    // the largest the lost part can be within the type's range
};

// Packed numbers (CURR, QUAN, DEC) and integers: the types that arrive cut.
bool may_arrive_cut(const DictionaryField& field);

// What a text marked with `*` kept of a value of the field; none for a text
// that is no cut number of the field's type.
std::optional<CutNumber> cut_number(std::u16string_view text, const DictionaryField& field);

// The lost parts last recovered in a read, by field, sign and the places
// that arrived. The cut numbers of a table tend to lie close together (a few
// amounts over the limit, rates of one size, an integer at its negative
// limit): the first question about a new one is whether it is the one found
// last, an equality that settles it at once when it is. A wrong guess costs
// one condition and a right one saves a search of several, so guesses are
// made only while at least one found value in eight has been its
// predecessor's. Kept from batch to batch by the read.
class CutGuesses {
 public:
  std::optional<Int128> guess(std::size_t index, const CutNumber& cut) const;
  void found(std::size_t index, const CutNumber& cut, Int128 part);

 private:
  struct Kind {
    std::size_t index;
    bool negative;
    Int128 weight;
    bool operator==(const Kind& other) const {
      return index == other.index && negative == other.negative && weight == other.weight;
    }
  };
  struct Known {
    Kind kind;
    Int128 part;        // the last found
    std::size_t tries;  // values found after another of their kind
    std::size_t hits;   // of them, those equal to the one before
  };
  std::vector<Known> parts;  // few: one per field, sign and weight
};

// The search for the exact values of one batch's cut numbers. Pure: the
// calls are made by recover_cut_values.
class CutSearch {
 public:
  // Searches by the rows' keys, in the order of `key` (the key fields after
  // the client); asks first for the parts in `guesses`, and records there
  // the ones it finds (none: a plain search).
  explicit CutSearch(const KeyOrder& key, CutGuesses* guesses = nullptr);

  // The values of the key fields of a row, joined, as results are looked up.
  static std::u16string key_text(const std::vector<std::u16string_view>& values);

  // A cut value of `field` (`index` identifies it among the fields) in the row with the key's values.
  void add(const std::vector<std::u16string_view>& key, const DictionaryField& field, std::size_t index,
           std::u16string_view text);
  bool empty() const { return values.empty(); }
  // Whether a round is still needed.
  bool searching() const;

  // One condition of a call: the row by its key, in pieces that no OPTIONS
  // line may cut ("CARRID = 'LH'", "AND", "CONNID = '0400'"), and the field
  // against a threshold ("PRICE >= '15000.00'"). The key's pieces are the
  // search's own, valid while it lives and no value is added.
  struct Term {
    const std::vector<std::string>* key = nullptr;
    std::string comparison;
  };
  // The next round: the conditions of each of its calls, to be ORed, at
  // most `max_terms` a call and never two of one row in a call (the row
  // that comes back must say which condition it met).
  std::vector<std::vector<Term>> round(std::size_t max_terms);
  // The keys (key_text) of the rows that each of the round's calls returned.
  void answer(const std::vector<std::vector<std::u16string>>& matched);
  std::size_t rounds() const { return rounds_done; }

  struct Result {
    bool found = false;
    Int128 value = 0;  // unscaled, signed
    std::string why;   // when not found
  };
  // The outcome of a value added; null for one never added.
  const Result* result(const std::u16string& key_text, std::size_t index) const;

 private:
  enum class Step { Guessing, Searching, Checking, Done };
  struct Value {
    std::vector<std::u16string> key;
    std::u16string key_text;
    std::vector<std::string> key_condition;  // its pieces
    std::string field;
    unsigned decimals = 0;
    std::size_t index = 0;
    CutNumber cut;
    Int128 low = 1;  // the lost part lies in [low, high]
    Int128 high = 0;
    Int128 guess = 0;  // the part asked for first
    Step step = Step::Searching;
    Result result;
  };

  Term term(const Value& value) const;
  std::vector<std::string> key_condition(const std::vector<std::u16string>& values) const;
  static void settle(Value& value);
  static bool last_two(const Value& value);

  void found(Value& value, Int128 part, bool yes);

  const KeyOrder& key;
  CutGuesses* guesses;
  std::vector<Value> values;
  std::unordered_map<std::u16string, std::size_t> by_value;  // key_text + index → into values
  std::vector<std::size_t> by_key;                           // the values in the order of their keys
  std::vector<std::vector<std::size_t>> asked;               // the values of each call of the round given out
  std::size_t rounds_done = 0;
};

// At most this many conditions in one call, and at most this many OPTIONS
// lines: about what 200 conditions took when each wrote its own threshold.
// Values that share a threshold take a line each, so that more of them fit.
constexpr std::size_t kCutTermsPerCall = 300;
constexpr std::size_t kCutLinesPerCall = 320;

// Runs the search on the session: calls of the plan's reader that select the
// key fields of the rows, their conditions ORed and ANDed with the read's
// condition (the rows' whole keys lie in their batch's range already).
void recover_cut_values(Quillfen::Session& session, const TablePlan& plan, CutSearch& search);

}  // namespace sap_rfc
