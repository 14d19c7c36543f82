#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/key_ranges.h"

namespace sap_rfc {

// A model of a key's domain, to guess where a range of about so many rows
// ends. A call in key order shows only a range's next rows, and
// RFC_READ_TABLE cannot count: finding a cut by reading the keys costs every
// row twice. A guessed cut costs nothing when it is right, and the read
// checks it: a range is complete only when a call returns at most
// batch_rows rows, so a wrong guess costs calls and rows fetched, never rows.
//
// Each key is a position on one line: each field's value as a number, the
// fields weighed like the digits of a mixed-radix number, each field's radix
// the span (smallest to largest) of its values seen so far. The first field
// whose values vary is the leading digit, and it alone goes beyond the values
// seen; the fields before it hold one value.
//   - a number: by its value, scaled by its decimals;
//   - NUMC, ACCP: the digits as a number;
//   - DATS: a day number, so that the gaps between months do not count (an
//     invalid date: its month and day taken into their ranges);
//   - TIMS: seconds since midnight;
//   - CHAR: its UTF-16 units after the prefix that every value seen shares,
//     as digits, as database tools that split text keys do; but in the base
//     of the units seen there (10 for digits, 26 for capitals), not 65,536,
//     so that a text of digits counts as the number it spells, and as many
//     units as 2^48 holds; a RAW prefix: its hex digits after the shared ones,
//     the same way.
// A density measured on ranges whose rows are known (read whole, or keys
// seen in a run) turns a number of rows into a distance on the line. Nothing
// here knows the SDK.
class KeyDomain {
 public:
  explicit KeyDomain(const KeyOrder& order);

  // Widens the values seen.
  void see(const Key& key);
  void see(const KeySample& keys);
  // The key's position, in units of the last field; none before anything was
  // seen, for a value that is no value of its field's kind (a blank NUMC),
  // or for a key outside the values that a field before the leading one holds.
  std::optional<long double> position(const Key& key) const;
  // The smallest key at a position: one that can bound a range. None where
  // no value of a field stands there (beyond the field, a unit that is no
  // character, a number's range unknown beyond the values seen).
  std::optional<Key> key_at(long double position) const;
  // `rows` rows lie from `low` to before `high`; the latest measures count.
  void measure(const Key& low, const Key& high, std::int64_t rows);
  // Where a range from `from` of about `rows` rows ends, by the density of
  // the measures nearest it: a key after `from`, or none when nothing is
  // measured there or no key stands at the place.
  std::optional<Key> cut_after(const Key& from, double rows) const;
  // A cut as cut_after guesses it, but where a text field with fields after
  // it that vary (the last such text at or before the leading field) leads
  // the key: texts seen need not lie next to each other (carriers AA, AZ,
  // DL), so a guess that would end in the next value of that text, or past
  // the values its fields after it hold, ends where from's value of it ends
  // instead (ends_value), the smallest key after it. A guess that crosses
  // more than one unit of that text (values of few rows each) stays as it is.
  struct Cut {
    Key key;
    bool ends_value = false;
  };
  std::optional<Cut> cut_in_value(const Key& from, double rows) const;
  // Whether a text field with fields after it that vary leads the key, as
  // cut_in_value finds it.
  bool led_by_text() const { return value_text().has_value(); }
  // Past the last value of the leading field for one value of the field
  // before it (a guess past them came back short): the next value of that
  // field, the fields from the leading one on at their smallest values seen.
  // None when the leading field is the first, or that field has no next value
  // (a text), or no key can bound a range there.
  std::optional<Key> carry(const Key& from) const;

 private:
  struct Field {
    bool seen = false;
    long double low = 0;  // the numbers of the smallest and the largest value seen
    long double high = 0;
    std::u16string low_text;  // the smallest value seen
    std::u16string high_text;
    std::size_t longest = 0;  // units of a text's longest value
    std::size_t shortest = 0;
    // A text's smallest and largest unit at each place (hex digits' values
    // for a RAW prefix).
    std::vector<unsigned> unit_low;
    std::vector<unsigned> unit_high;
    std::size_t prefix = 0;  // units that a text's values share
    std::size_t units = 0;   // units after the prefix that count
    // The digits the units after the prefix stand for: unit - first (+ 1
    // when values differ in length: 0 for a place past a shorter one's end).
    unsigned first = 0;
    unsigned base = 1;
    bool padded = false;
  };
  struct Measure {
    Key low;
    Key high;
    std::int64_t rows;
  };

  void see_value(std::size_t field, std::u16string_view value);
  void settle(std::size_t field);
  std::optional<long double> number(std::size_t field, std::u16string_view value) const;
  std::optional<std::u16string> value_at(std::size_t field, long double number) const;
  std::optional<long double> text_number(const Field& state, const KeyField& field, std::u16string_view value) const;
  std::optional<std::u16string> text_at(const Field& state, const KeyField& field, long double number) const;
  std::size_t leading() const;
  std::optional<std::size_t> value_text() const;
  std::optional<Key> value_end(const Key& from, std::size_t text) const;
  std::optional<Key> key_in_value(const Key& from, std::size_t text, long double step) const;
  std::optional<long double> density_near(long double position, double rows) const;

  const KeyOrder& order;
  std::vector<Field> fields;
  std::deque<Measure> measures;
};

}  // namespace sap_rfc
