#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sap_rfc {

class KeyDomain;

// Reading a table by ranges of its key. Without an ORDER BY the database may
// return a table's rows in a different order on every call, so pages cut by
// position (ROWSKIPS) overlap and miss rows. A condition on the key selects a
// complete set whatever the order, and lets the database go to the range
// through the primary index instead of reading and skipping the rows before it.
//
// The key fields here are those after the client field, which the logon
// fixes. Nothing in this unit knows the SDK.

// How a key field compares, in OPTIONS and here: as characters (UTF-16 units,
// trailing blanks not counting) or as a number by its value.
enum class KeyKind { Text, Number };

// What a field of digits counts: a calendar day (DATS, YYYYMMDD) or a time
// of day (TIMS, HHMMSS), so that the gaps between months and hours do not
// count as values; or plain digits (NUMC, ACCP).
enum class KeyCalendar { None, Date, Time };

struct KeyField {
  std::string name;
  KeyKind kind = KeyKind::Text;
  unsigned decimals = 0;  // of a number
  // A text of digits (NUMC, DATS, TIMS, ACCP): its length. The system
  // converts a literal for it to that many digits, so a blank, short or
  // lettered value, which tables hold, has no literal that means it.
  std::size_t digits = 0;
  // A RAW field that arrives cut to its first bytes (a RAW16 GUID as 8 of
  // its 16): the hex characters of the whole field. The prefix bounds a
  // range as the prefix followed by zeros, so a range holds every row of the
  // prefixes in it, and rows sharing one prefix share one key here.
  std::size_t hex_width = 0;
  KeyCalendar calendar = KeyCalendar::None;  // of a text of digits
  // A number field's smallest and largest value, scaled by its decimals
  // (INT4: -2^31 and 2^31 - 1); both 0: not known.
  long double lowest = 0;
  long double highest = 0;
};

// A key's values as the reader gave them, trailing blanks removed, and a form
// of them that sorts as the database sorts the key, byte by byte (memcmp).
struct Key {
  std::vector<std::u16string> values;
  std::string order;
};

// The keys from `low` (included) to `high` (excluded); no low: from the
// first key, no high: to the last.
struct KeyRange {
  std::optional<Key> low;
  std::optional<Key> high;
  bool empty = false;  // selects nothing
};

class KeyOrder {
 public:
  explicit KeyOrder(std::vector<KeyField> fields);

  const std::vector<KeyField>& fields() const { return key_fields; }
  // Throws std::invalid_argument for a number that is none (a value that
  // did not fit its place and arrived cut, marked with *).
  Key key(std::vector<std::u16string> values) const;
  bool contains(const KeyRange& range, const Key& key) const { return contains(range, key.order); }
  bool contains(const KeyRange& range, std::string_view order) const;
  // Empty also for low == high.
  bool is_empty(const KeyRange& range) const;
  bool before(const Key& a, const Key& b) const { return a.order < b.order; }
  // The Open SQL condition that selects the range, its literals quoted; empty
  // for the whole table. Tuples compare field by field:
  // K1 > 'a' OR ( K1 = 'a' AND K2 >= 'b' ).
  std::string condition(const KeyRange& range) const;
  // Whether the key can bound a range: each of its literals fits an OPTIONS
  // line, which a token cannot leave, and means the key's value (a field of
  // digits holds that many digits).
  bool can_bound(const Key& key) const;
  // Whether rows may share a key: a field that arrives as a prefix.
  bool partial() const;
  // The first key after every row that shares this key's prefix (the prefix
  // plus one, its bytes as a number); none after the last prefix.
  std::optional<Key> after_prefix(const Key& key) const;

 private:
  std::string literal(std::size_t field, const std::u16string& value) const;
  std::string bound(const Key& key, std::size_t field, bool lower) const;

  std::vector<KeyField> key_fields;
};

// Many rows in the order of their keys: the rows' positions from 0 to
// count - 1, sorted. `values` holds row after row the values of the key
// fields, trailing blanks removed. A range's rows are sorted here rather than
// by their Keys: each row's key is packed into bytes chosen for these rows,
// and most comparisons are of two integers. Throws as KeyOrder::key does.
struct SortedRows {
  std::vector<std::size_t> rows;
  // The places in `rows` whose row has the key of the row before it.
  std::vector<std::size_t> repeated;
};
SortedRows sort_by_key(const KeyOrder& order, const std::vector<std::u16string_view>& values);
// The same for `count` rows whose values `value(row, field)` gives, each
// valid during the call: for rows whose keys lie elsewhere, without a
// vector of views (16 bytes a value) beside them.
using ValueOf = std::function<std::u16string_view(std::size_t row, std::size_t field)>;
SortedRows sort_by_key(const KeyOrder& order, std::size_t count, const ValueOf& value);

// How the rows of SortedRows came: as at most `most` runs in key order, each
// a stretch of the key of its own (a row store's first rows of a range, the
// partitions of a partitioned table one after another), given as the places
// in the sorted keys, repeats left out, where each run begins; empty when
// they came otherwise (a sample).
std::vector<std::size_t> key_runs(const SortedRows& sorted, std::size_t most);

// Keys in key order, each once, their values in one buffer: a range too big
// hands over tens of thousands of them, and the queue makes Keys of a few.
class KeySample {
 public:
  KeySample() = default;
  // The keys sorted, each once.
  KeySample(const KeyOrder& order, std::vector<Key> keys);
  // Room for `keys` keys of `per_key` values with `total_units` units in all.
  void reserve(std::size_t keys, std::size_t per_key, std::size_t total_units);
  // A key after the last one: its values, one per key field.
  void append(const std::u16string_view* values, std::size_t count);
  std::size_t size() const { return width == 0 ? 0 : ends.size() / width; }
  Key key(const KeyOrder& order, std::size_t index) const;
  // Value `field` of key `index`, valid while the sample is.
  std::u16string_view value(std::size_t index, std::size_t field) const {
    const std::size_t k = index * width + field;
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    return std::u16string_view(units).substr(begin, ends[k] - begin);
  }
  // The keys from `index` on.
  KeySample from(std::size_t index) const { return slice(index, size()); }
  // The keys from `begin` to before `end`.
  KeySample slice(std::size_t begin, std::size_t end) const;
  // The keys of another sample of as many values a key, all after these.
  void append(const KeySample& after);

 private:
  std::size_t width = 0;  // values a key
  std::u16string units;
  std::vector<std::uint32_t> ends;  // of each value in `units`, key after key: 4 bytes, a sample is never that long
};

// Cuts a range at keys of a sample of its rows into `parts` ranges that follow
// each other, each with about as many of the sample's keys; the first starts
// where the range does, the last ends where it does. Fewer distinct keys than
// parts leave some parts empty. Keys that cannot bound a range are passed over.
std::vector<KeyRange> cut_by_sample(const KeyOrder& order, const KeyRange& range, const KeySample& sample,
                                    std::size_t parts);

// The ranges of a read, in key order. A range is read with ROWCOUNT
// batch_rows + 1: at most batch_rows rows are the whole range, whatever the
// order the database chose. More rows mean a range too big, and what they
// say about it depends on the order they came in, which no database
// promises:
//   - a sample (rows in no key order: a column store's arbitrary or stored
//     order): the range is cut at the sample's keys, first a small piece,
//     1/32 of the sample, read before the rest: its row count measures how
//     many rows the range holds per key of the sample; then the rest, once
//     that piece is read, in pieces expected to hold 80 % of batch_rows each;
//   - runs of the key (rows in key order: a row store's index scan gives the
//     range's first rows, a partitioned table its partitions one after
//     another): the keys from the first to the last of a run are all the
//     rows between them, so the stretch between them is cut into pieces of
//     at most batch_rows keys, each read whole at once. The rest of the
//     range after a run is cut at guesses (KeyDomain: a model of the key's
//     domain and the density of the ranges read nearest), a piece at a time
//     as the window lets one be read, each expected to hold 80 % of
//     batch_rows (95 % after a guess that came within 2 % of its rows):
//     the read checks the guess, a piece too big is cut as any
//     range too big, and one that comes back with under half of its guess
//     (the table's end, a gap) has the rest read as it is; where a run
//     showed one value of the key's first fields (the leading field of the
//     domain is a later one), the guess goes on from the next value of the
//     field before the leading one instead; where a text with fields
//     after it leads the key (carriers: few values, scattered over their
//     units), a guess that would end in the text's next value ends where
//     its value does, and a call of one key finds the next value to guess
//     from. Below the
//     first run, where the range has no low end (partitions), the rest is
//     read as it is, which shows a partition further down; with no high end
//     and several readers (window > 2), it is explored by keys: guesses
//     would run ahead past the table's end on every reader. Where the model
//     cannot guess (nothing measured, no key at the place) the stretch is
//     explored with calls that read only the key fields, up to `explore`
//     batches' worth of keys a call.
// A sample too coarse to cut into pieces of batch_rows (fewer than 512
// keys: small batches) is replaced by a larger one: a call of key fields
// only, up to most_keys of them, which for a range of fewer rows brings all
// its keys and cuts it exactly.
// A key that ends in a RAW field's prefix (KeyField::hex_width) lets rows
// share a key. A range too big whose rows all share one is cut around that
// prefix, and the prefix's rows are read by position (Task::skip), the one
// case no condition on the key can cut; calls that bring all of a range's
// keys then give each as often as rows have it, so that pieces count rows.
// The cost per order, for N rows in batches of B: shuffled or stored, about
// 1.25 N/B calls (pieces hold 80 % of B) and 1.05 N rows fetched (one call
// of B + 1 rows in vain, a few pieces too big), and with a coarse sample N/B
// + 2 calls and 2 N rows fetched (all keys once); key order on a key the
// model fits (digits, days, numbers spread evenly) and one reader, about
// 1.1 N/B + 3 calls and N + B rows fetched (the whole range's call in vain,
// and a guess past the table's end that fetches nothing), with several
// readers as without a model: N/B calls that read whole, N/((window) B)
// calls of key fields and 2 N rows fetched; partitioned, a call of B + 1 in
// vain more for each partition below the first one shown. A key whose
// density changes costs a call of B + 1 in vain where it falls and up to
// two where it rises; a key the model cannot follow costs what exploring
// does: each row's key once more.
//
// Ranges are given out in key order to one or several readers, and handed
// back in key order: a range is given out only when fewer than `window`
// ranges before it are being read or wait to be handed back. Ranges to
// explore go first when at most window + explore ranges lie before them:
// the pieces they find keep the readers busy, and the keys read ahead of
// the rows stay bounded.
class RangeQueue {
 public:
  // explore: batches' worth of keys a call of key fields reads after a run;
  // most_keys: the most keys such a call may bring, to sample a range whose
  // sample of batch_rows + 1 is too coarse to cut (0: no such calls).
  RangeQueue(const KeyOrder& order, KeyRange whole, std::int64_t batch_rows, std::size_t window,
             std::size_t explore = 4, std::int64_t most_keys = 0);
  ~RangeQueue();
  RangeQueue(const RangeQueue&) = delete;
  RangeQueue& operator=(const RangeQueue&) = delete;

  // Read the range with ROWCOUNT `count`; keys_only: only its key fields,
  // handed back with keys_read().
  struct Task {
    std::uint64_t id = 0;
    KeyRange range;
    bool keys_only = false;
    std::int64_t count = 0;
    // >= 0: rows sharing one prefix, more than batch_rows of them, read by
    // position: ROWSKIPS `skip`, ROWCOUNT `count` (batch_rows + 1), at most
    // batch_rows of them kept, in the order they came.
    std::int64_t skip = -1;
  };
  // The next range to read; none when every range left is being read, waits
  // for the piece that measures it, or the window is full.
  std::optional<Task> take();
  // The range was read whole.
  void read_whole(std::uint64_t id, std::int64_t rows);
  // The range had more than batch_rows rows, these keys among them (each
  // within the range); runs: as key_runs() found them (empty: a sample).
  void too_big(std::uint64_t id, KeySample sample, const std::vector<std::size_t>& runs = {});
  // A read of key fields only: the keys, all of the range's when `all` (the
  // call came back with fewer than its count; a key that rows share as often
  // as they have it), and their runs.
  void keys_read(std::uint64_t id, KeySample keys, bool all, const std::vector<std::size_t>& runs);
  // A page of a range read by position: `rows` kept; `more` when the call
  // brought more than batch_rows, so that a next page follows it.
  void page_read(std::uint64_t id, std::int64_t rows, bool more);
  // The first range in key order once it has been read whole; it leaves the queue.
  std::optional<std::uint64_t> pop_read();
  bool finished() const { return entries.empty(); }

 private:
  struct Tally;
  struct Guessed;
  struct Entry;
  std::list<Entry>::iterator resolve(std::list<Entry>::iterator rest);
  std::list<Entry>::iterator find(std::uint64_t id);
  std::list<Entry>::iterator replace(std::list<Entry>::iterator at, std::vector<Entry> pieces);
  void cut_sample(std::list<Entry>::iterator at, const KeySample& sample, bool of_keys);
  bool cut_all(std::list<Entry>::iterator at, const KeySample& keys);
  bool cut_runs(std::list<Entry>::iterator at, const KeySample& keys, const std::vector<std::size_t>& runs);
  Entry piece(const KeyRange& range, const std::list<Entry>::iterator& at, bool explore) const;
  bool split_shared(std::list<Entry>::iterator at, const KeySample& keys);
  Entry stretch(const KeyRange& range, const std::list<Entry>::iterator& at) const;
  std::list<Entry>::iterator guess_piece(std::list<Entry>::iterator at);
  void see_rows(const Entry& entry, std::int64_t rows);
  std::optional<Key> carry(std::list<Entry>::iterator at);
  void found_value(std::list<Entry>::iterator at, const KeySample& keys);

  const KeyOrder& order;
  std::int64_t batch_rows;
  std::size_t window;
  std::int64_t explore_count;  // ROWCOUNT of a call of key fields after a run
  std::size_t explore_ahead;   // ranges before one to explore, at most
  std::int64_t most_keys;
  std::uint64_t next_id = 1;
  std::list<Entry> entries;
  std::unique_ptr<KeyDomain> domain;
  double guess_fill;  // of batch_rows, what the next guessed piece is to hold
};

}  // namespace sap_rfc
