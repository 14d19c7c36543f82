#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sap_rfc {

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

struct KeyField {
  std::string name;
  KeyKind kind = KeyKind::Text;
  unsigned decimals = 0;  // of a number
  // A text of digits (NUMC, DATS, TIMS, ACCP): its length. The system
  // converts a literal for it to that many digits, so a blank, short or
  // lettered value, which tables hold, has no literal that means it.
  std::size_t digits = 0;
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
  // The keys from `index` on.
  KeySample from(std::size_t index) const;

 private:
  std::size_t width = 0;  // values a key
  std::u16string units;
  std::vector<std::size_t> ends;  // of each value in `units`, key after key
};

// Cuts a range at keys of a sample of its rows into `parts` ranges that follow
// each other, each with about as many of the sample's keys; the first starts
// where the range does, the last ends where it does. Fewer distinct keys than
// parts leave some parts empty. Keys that cannot bound a range are passed over.
std::vector<KeyRange> cut_by_sample(const KeyOrder& order, const KeyRange& range, const KeySample& sample,
                                    std::size_t parts);

// The ranges of a read, in key order. A range is read with ROWCOUNT
// batch_rows + 1: at most batch_rows rows are the whole range, whatever the
// order the database chose. More rows are a sample of a range too big; it is
// cut at the sample's keys:
//   - first a small piece, 1/32 of the sample, read before the rest: its row
//     count measures how many rows the range holds per key of the sample;
//   - then the rest, once that piece is read, in pieces expected to hold 80 %
//     of batch_rows each, so that nearly all of them are read whole at once.
// A range too big costs one call and batch_rows + 1 rows fetched in vain; on
// a million shuffled rows in batches of 50,000 the server fetches about 1.1
// rows per row delivered, in about 1.1 calls per batch.
//
// Ranges are given out in key order to one or several readers, and handed
// back in key order: a range is given out only when fewer than `window`
// ranges before it are being read or wait to be handed back.
class RangeQueue {
 public:
  RangeQueue(const KeyOrder& order, KeyRange whole, std::int64_t batch_rows, std::size_t window);
  ~RangeQueue();
  RangeQueue(const RangeQueue&) = delete;
  RangeQueue& operator=(const RangeQueue&) = delete;

  struct Task {
    std::uint64_t id = 0;
    KeyRange range;
  };
  // The next range to read; none when every range left is being read, waits
  // for the piece that measures it, or the window is full.
  std::optional<Task> take();
  // The range was read whole.
  void read_whole(std::uint64_t id, std::int64_t rows);
  // The range had more than batch_rows rows, these keys among them (each
  // within the range).
  void too_big(std::uint64_t id, KeySample sample);
  // The first range in key order once it has been read whole; it leaves the queue.
  std::optional<std::uint64_t> pop_read();
  bool finished() const { return entries.empty(); }

 private:
  struct Tally;
  struct Entry;
  std::list<Entry>::iterator resolve(std::list<Entry>::iterator rest);
  std::list<Entry>::iterator find(std::uint64_t id);
  std::list<Entry>::iterator replace(std::list<Entry>::iterator at, std::vector<Entry> pieces);

  const KeyOrder& order;
  std::int64_t batch_rows;
  std::size_t window;
  std::uint64_t next_id = 1;
  std::list<Entry> entries;
};

}  // namespace sap_rfc
