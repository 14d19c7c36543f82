#include "table/key_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sap_rfc {
namespace {

std::u16string u16(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

// A composite key: CARRID (text), CONNID (NUMC, text), PRICE (number, 2 decimals).
KeyOrder flight_order() {
  return KeyOrder({{"CARRID", KeyKind::Text, 0}, {"CONNID", KeyKind::Text, 0}, {"PRICE", KeyKind::Number, 2}});
}

Key flight(const KeyOrder& order, const std::string& carrid, const std::string& connid, const std::string& price) {
  return order.key({u16(carrid), u16(connid), u16(price)});
}

TEST(KeyOrder, ComparesTextsByUnitsAndNumbersByValue) {
  const KeyOrder order = flight_order();
  // Each pair in key order: shorter text first, numbers by value with the sign last.
  const std::vector<std::pair<Key, Key>> ascending = {
      {flight(order, "AA", "0017", "5.00"), flight(order, "AB", "0001", "1.00")},
      {flight(order, "A", "9999", "9.00"), flight(order, "AA", "0000", "0.00")},
      {flight(order, "LH", "0400", "   12.50-"), flight(order, "LH", "0400", "    3.00-")},
      {flight(order, "LH", "0400", "    3.00-"), flight(order, "LH", "0400", "     .5")},
      {flight(order, "LH", "0400", "    9.99"), flight(order, "LH", "0400", "   10.00")},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(order.before(low, high));
    EXPECT_FALSE(order.before(high, low));
  }
  EXPECT_FALSE(order.before(flight(order, "LH", "1", "1.5"), flight(order, "LH", "1", "1.50")));
  EXPECT_THROW(flight(order, "LH", "1", "*47483648-"), std::invalid_argument);
}

TEST(KeyOrder, ConditionsCompareTuplesWithQuotedLiterals) {
  const KeyOrder order = flight_order();
  const Key low = flight(order, "O'B", "0017", "12.50-");
  const Key high = flight(order, "", "0001", "3");
  EXPECT_EQ(order.condition({low, std::nullopt}),
            "( CARRID > 'O''B' OR ( CARRID = 'O''B' AND ( CONNID > '0017' OR ( CONNID = '0017' AND "
            "PRICE >= '-12.50' ) ) ) )");
  EXPECT_EQ(order.condition({std::nullopt, high}),
            "( CARRID < ' ' OR ( CARRID = ' ' AND ( CONNID < '0001' OR ( CONNID = '0001' AND PRICE < '3.00' ) ) ) )");
  EXPECT_EQ(order.condition({}), "");
  const KeyOrder single({{"MATNR", KeyKind::Text, 0}});
  EXPECT_EQ(single.condition({single.key({u"A"}), single.key({u"B"})}), "MATNR >= 'A' AND MATNR < 'B'");
}

// A key bounds a range only with literals that fit a line and mean its
// values: a field of digits converts its literal to digits, so a blank, short
// or lettered value would select other rows.
// A RAW16 GUID that arrives as its first 8 bytes: 16 of its 32 hex characters.
KeyOrder guid_order() {
  return KeyOrder({{"GUID", KeyKind::Text, 0, 0, 32}});
}

Key guid(const KeyOrder& order, const std::string& prefix) {
  return order.key({u16(prefix)});
}

TEST(KeyOrder, APrefixOfARawFieldBoundsAsThePrefixAndZeros) {
  const KeyOrder order = guid_order();
  EXPECT_TRUE(order.partial());
  EXPECT_FALSE(flight_order().partial());
  EXPECT_EQ(order.condition({guid(order, "00112233445566FF"), guid(order, "0011223344556700")}),
            "GUID >= '00112233445566FF0000000000000000' AND GUID < '00112233445567000000000000000000'");
  // The next prefix: the bytes plus one, carried; none after the last.
  const std::vector<std::pair<std::string, std::string>> next = {
      {"0000000000000000", "0000000000000001"},
      {"00000000000000FF", "0000000000000100"},
      {"0000000000000009", "000000000000000A"},
      {"7FFFFFFFFFFFFFFF", "8000000000000000"},
  };
  for (const auto& [prefix, after] : next) {
    const std::optional<Key> end = order.after_prefix(guid(order, prefix));
    ASSERT_TRUE(end.has_value()) << prefix;
    EXPECT_EQ(end->values[0], u16(after)) << prefix;
    EXPECT_TRUE(order.before(guid(order, prefix), *end));
  }
  EXPECT_FALSE(order.after_prefix(guid(order, "FFFFFFFFFFFFFFFF")).has_value());
  // Only upper-case hexadecimal of whole bytes means a prefix of the field.
  for (const std::string bad : {"00112233445566f0", "0011223", "", "00112233445566G0"}) {
    EXPECT_FALSE(order.can_bound(guid(order, bad))) << bad;
  }
  EXPECT_TRUE(order.can_bound(guid(order, "00112233445566F0")));
}

// More than a batch of rows share one prefix: the range is cut around it and
// the prefix's rows are read by position, page after page, handed back in key order.
TEST(RangeQueue, RowsSharingAPrefixArePagedBetweenTheRangesAroundThem) {
  const KeyOrder order = guid_order();
  RangeQueue queue(order, {}, 10, 4);
  std::optional<RangeQueue::Task> whole = queue.take();
  ASSERT_TRUE(whole.has_value());
  queue.too_big(whole->id, KeySample(order, {guid(order, "00000000000000A0")}));
  std::vector<RangeQueue::Task> tasks;
  while (std::optional<RangeQueue::Task> task = queue.take()) tasks.push_back(*task);
  ASSERT_EQ(tasks.size(), 3U);
  EXPECT_EQ(order.condition(tasks[0].range), "GUID < '00000000000000A00000000000000000'");
  EXPECT_EQ(tasks[0].skip, -1);
  EXPECT_EQ(order.condition(tasks[1].range),
            "GUID >= '00000000000000A00000000000000000' AND GUID < '00000000000000A10000000000000000'");
  EXPECT_EQ(tasks[1].skip, 0);
  EXPECT_EQ(tasks[1].count, 11);
  EXPECT_EQ(order.condition(tasks[2].range), "GUID >= '00000000000000A10000000000000000'");
  queue.read_whole(tasks[2].id, 3);
  queue.page_read(tasks[1].id, 10, true);
  queue.read_whole(tasks[0].id, 5);
  std::optional<RangeQueue::Task> second = queue.take();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->skip, 10);
  EXPECT_EQ(order.condition(second->range), order.condition(tasks[1].range));
  std::vector<std::uint64_t> handed;
  while (std::optional<std::uint64_t> id = queue.pop_read()) handed.push_back(*id);
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{tasks[0].id, tasks[1].id}));
  queue.page_read(second->id, 4, false);
  while (std::optional<std::uint64_t> id = queue.pop_read()) handed.push_back(*id);
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{tasks[0].id, tasks[1].id, second->id, tasks[2].id}));
  EXPECT_TRUE(queue.finished());
}

TEST(KeyOrder, OnlyKeysWithLiteralsThatMeanThemCanBound) {
  const KeyOrder name({{"NAME", KeyKind::Text, 0}});
  const KeyOrder numc({{"KIND", KeyKind::Text, 0}, {"NR", KeyKind::Text, 0, 4}});
  const KeyOrder date({{"DAY", KeyKind::Text, 0, 8}});
  const struct {
    const KeyOrder* order;
    std::vector<std::u16string> values;
    bool can_bound;
  } cases[] = {
      {&name, {std::u16string(70, u'x')}, true},
      {&name, {std::u16string(71, u'x')}, false},
      {&name, {std::u16string(36, u'\'')}, false},
      {&name, {u""}, true},
      {&numc, {u"", u"0017"}, true},
      {&numc, {u"A", u"0000"}, true},
      {&numc, {u"A", u""}, false},
      {&numc, {u"A", u"17"}, false},
      {&numc, {u"A", u"00A7"}, false},
      {&numc, {u"A", u"00017"}, false},
      {&date, {u"20230231"}, true},
      {&date, {u"00000000"}, true},
      {&date, {u""}, false},
      {&date, {u"2023"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.order->can_bound(c.order->key(c.values)), c.can_bound)
        << c.order->fields().back().name << " '" << std::string(c.values.back().begin(), c.values.back().end()) << "'";
  }
}

// Rows for sort_by_key: one key field's value after the other, row by row.
struct SortCase {
  const char* name;
  std::vector<KeyField> fields;
  std::vector<std::vector<std::u16string>> rows;
};

// Random texts of 0 to `longest` units, from units that pack in one, two and
// three bytes (0 and U+FFFF together need three), with a shared start.
std::vector<std::vector<std::u16string>> random_rows(std::size_t count, std::u16string start, std::size_t longest,
                                                     std::u16string alphabet, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<std::u16string>> rows;
  for (std::size_t r = 0; r < count; ++r) {
    std::u16string text = start;
    const std::size_t length = random() % (longest + 1);
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    rows.push_back({text, std::u16string(1, alphabet[random() % alphabet.size()])});
  }
  return rows;
}

std::vector<SortCase> sort_cases() {
  const std::vector<KeyField> two_texts{{"A", KeyKind::Text, 0}, {"B", KeyKind::Text, 0}};
  const std::vector<KeyField> flight{
      {"CARRID", KeyKind::Text, 0}, {"CONNID", KeyKind::Text, 0}, {"PRICE", KeyKind::Number, 2}};
  return {
      {"no rows", two_texts, {}},
      {"one row", two_texts, {{u"LH", u"1"}}},
      {"shorter first, units 0 and 1 below every other",
       two_texts,
       {{u"A", u"x"},
        {u"AA", u"x"},
        {std::u16string(u"A\x01", 2), u"x"},
        {std::u16string(u"A\0", 2), u"x"},
        {u"", u"x"},
        {u"A", u""},
        {u"B", u"a"},
        {u"A ", u"x"}}},
      {"units in two bytes",
       two_texts,
       {{u"\u00e9", u"a"}, {u"e", u"a"}, {u"\uffff", u"a"}, {u"\u0100", u"a"}, {u"z", u"a"}}},
      {"numbers by value, text before them",
       flight,
       {{u"LH", u"0400", u"   12.50-"},
        {u"LH", u"0400", u"    3.00-"},
        {u"LH", u"0400", u"     .5"},
        {u"LH", u"0400", u"    9.99"},
        {u"LH", u"0400", u"   10.00"},
        {u"AA", u"9999", u"99999999.99"},
        {u"LH", u"0017", u"0"},
        {u"LH", u"0400", u"99999999999999999999999999999999999.99-"}}},
      {"the same key twice", flight, {{u"LH", u"0400", u"1.50"}, {u"AA", u"0017", u"2"}, {u"LH", u"0400", u"1.5"}}},
      {"one-byte units, keys past 16 bytes after a shared start", two_texts,
       random_rows(3000, u"MATERIAL-0000000", 24, u"0123456789", 3)},
      {"units from 0 to U+FFFF", two_texts,
       random_rows(3000, u"", 6, std::u16string(u"\0\x01 a\u00e9\u4e2d\U0001F600\uffff", 9), 4)},
      {"many rows alike", two_texts, random_rows(3000, u"LH", 2, u"ab", 5)},
  };
}

void PrintTo(const SortCase& c, std::ostream* out) {
  *out << c.name;
}

class SortByKey : public ::testing::TestWithParam<SortCase> {};

// The Keys themselves, sorted with KeyOrder::before, are the oracle.
TEST_P(SortByKey, SortsAsTheKeysDoAndFindsARepeatedKey) {
  const SortCase& c = GetParam();
  const KeyOrder order(c.fields);
  std::vector<std::u16string_view> values;
  std::vector<Key> keys;
  for (const auto& row : c.rows) {
    values.insert(values.end(), row.begin(), row.end());
    keys.push_back(order.key(row));
  }
  const SortedRows sorted = sort_by_key(order, values);
  ASSERT_EQ(sorted.rows.size(), c.rows.size());
  std::vector<Key> expected = keys;
  std::stable_sort(expected.begin(), expected.end(), [&](const Key& a, const Key& b) { return order.before(a, b); });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(keys.at(sorted.rows[i]).order, expected[i].order) << "place " << i;
  }
  std::vector<std::size_t> repeated;
  for (std::size_t i = 1; i < expected.size(); ++i) {
    if (expected[i].order == expected[i - 1].order) repeated.push_back(i);
  }
  EXPECT_EQ(sorted.repeated, repeated);
}

INSTANTIATE_TEST_SUITE_P(Cases, SortByKey, ::testing::ValuesIn(sort_cases()),
                         [](const ::testing::TestParamInfo<SortCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

// The orders in which a database returns a range's rows without an ORDER BY.
enum class Order { Shuffled, Key, Stored, Partitioned };

// A table of keys "000000".."N-1" on a server that selects a range and
// returns its rows in the order's way, at most `count` of them, and counts
// what it fetched: a new order on every call, key order, one fixed order
// unrelated to the key, or 4 runs of the key in a new order on every call.
class Server {
 public:
  Server(std::size_t rows, Order row_order, unsigned seed) : rows(rows), row_order(row_order), random(seed) {}

  std::vector<Key> select(const KeyOrder& order, const KeyRange& range, std::size_t count) {
    ++calls;
    // The keys made once: a read makes dozens of calls.
    if (keys.size() != rows) {
      keys.clear();
      for (std::size_t r = 0; r < rows; ++r) keys.push_back(key_of(order, value_of(r)));
    }
    std::vector<std::size_t> selected;
    for (std::size_t r = 0; r < rows; ++r) {
      if (order.contains(range, keys[r])) selected.push_back(r);
    }
    arrange(selected);
    if (selected.size() > count) selected.resize(count);
    fetched += selected.size();
    std::vector<Key> out;
    for (std::size_t r : selected) out.push_back(keys[r]);
    return out;
  }

  // The rows' keys as given, in ascending order, instead of "000000".."N-1".
  void use_keys(std::vector<Key> given) {
    keys = std::move(given);
    rows = keys.size();
  }

  // Row r's key value: r, or as `values` give them, in ascending order.
  std::size_t value_of(std::size_t r) const { return values.empty() ? r : values[r]; }

  static Key key_of(const KeyOrder& order, std::size_t r) {
    std::string text = std::to_string(r);
    return order.key({u16(std::string(6 - text.size(), '0') + text)});
  }

  std::size_t rows;
  Order row_order;
  std::mt19937 random;
  std::size_t calls = 0;
  std::size_t fetched = 0;
  std::vector<std::size_t> values;

 private:
  std::vector<Key> keys;

  void arrange(std::vector<std::size_t>& selected) {
    switch (row_order) {
      case Order::Key: return;
      case Order::Shuffled: std::shuffle(selected.begin(), selected.end(), random); return;
      case Order::Stored: {
        const auto rank = [](std::size_t r) { return (r * 2654435761U) % 1000003; };
        std::sort(selected.begin(), selected.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
        return;
      }
      case Order::Partitioned: {
        std::array<std::size_t, 4> partitions{0, 1, 2, 3};
        std::shuffle(partitions.begin(), partitions.end(), random);
        std::array<std::size_t, 4> place{};
        for (std::size_t i = 0; i < 4; ++i) place[partitions[i]] = i;
        const auto partition = [&](std::size_t r) { return place[r * 4 / std::max<std::size_t>(rows, 1)]; };
        std::stable_sort(selected.begin(), selected.end(),
                         [&](std::size_t a, std::size_t b) { return partition(a) < partition(b); });
        return;
      }
    }
  }
};

// A key's values one after another, a space between them.
std::string joined(const Key& key) {
  std::string out;
  for (const std::u16string& value : key.values)
    out += (out.empty() ? "" : " ") + std::string(value.begin(), value.end());
  return out;
}

struct Outcome {
  std::vector<std::string> keys;  // in the order handed back
  std::size_t batches = 0;
  std::size_t largest = 0;
  std::size_t key_calls = 0;  // calls of key fields only
};

// Reads the whole table through the queue, `readers` ranges at a time, the
// readers finishing in an order of their own.
Outcome read_all(Server& server, std::int64_t batch_rows, std::size_t readers, std::size_t window,
                 const KeyOrder& order = KeyOrder({{"ID", KeyKind::Text, 0}})) {
  RangeQueue queue(order, {}, batch_rows, window, std::max<std::size_t>(4, window), 200000);
  std::map<std::uint64_t, std::vector<Key>> done;
  std::deque<RangeQueue::Task> reading;
  std::mt19937 finish_order(7);
  Outcome out;
  while (!queue.finished()) {
    while (reading.size() < readers) {
      std::optional<RangeQueue::Task> task = queue.take();
      if (!task) break;
      reading.push_back(std::move(*task));
    }
    if (reading.empty()) {
      ADD_FAILURE() << "the queue gave out no range and has none read";
      return out;
    }
    {
      const std::size_t pick = finish_order() % reading.size();
      const RangeQueue::Task task = reading[pick];
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(pick));
      std::vector<Key> rows = server.select(order, task.range, static_cast<std::size_t>(task.count));
      std::vector<std::u16string_view> values;
      for (const Key& key : rows) values.insert(values.end(), key.values.begin(), key.values.end());
      const std::vector<std::size_t> runs = key_runs(sort_by_key(order, values), 16);
      const bool all = rows.size() < static_cast<std::size_t>(task.count);
      if (task.keys_only) {
        ++out.key_calls;
        if (all && rows.empty()) done[task.id] = {};
        queue.keys_read(task.id, KeySample(order, std::move(rows)), all, runs);
      } else if (rows.size() > static_cast<std::size_t>(batch_rows)) {
        queue.too_big(task.id, KeySample(order, std::move(rows)), runs);
      } else {
        queue.read_whole(task.id, static_cast<std::int64_t>(rows.size()));
        done[task.id] = std::move(rows);
      }
    }
    while (std::optional<std::uint64_t> id = queue.pop_read()) {
      std::vector<Key>& rows = done.at(*id);
      if (rows.empty()) {
        done.erase(*id);
        continue;
      }
      std::sort(rows.begin(), rows.end(), [&](const Key& a, const Key& b) { return order.before(a, b); });
      for (const Key& key : rows) out.keys.push_back(joined(key));
      ++out.batches;
      out.largest = std::max(out.largest, rows.size());
      done.erase(*id);
    }
  }
  return out;
}

struct ReadCase {
  std::size_t rows;
  std::int64_t batch_rows;
  Order order;
  std::size_t readers;
  std::size_t window;
};

std::string order_name(Order order) {
  switch (order) {
    case Order::Shuffled: return "shuffled";
    case Order::Key: return "key";
    case Order::Stored: return "stored";
    case Order::Partitioned: return "partitioned";
  }
  return "?";
}

class EveryKeyOnce : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EveryKeyOnce, InKeyOrderWithinBatchRows) {
  const ReadCase c = GetParam();
  Server server(c.rows, c.order, 11);
  const Outcome out = read_all(server, c.batch_rows, c.readers, c.window);
  ASSERT_EQ(out.keys.size(), c.rows);
  for (std::size_t r = 0; r < c.rows; ++r) {
    const Key expected = Server::key_of(KeyOrder({{"ID", KeyKind::Text, 0}}), r);
    ASSERT_EQ(out.keys[r], std::string(expected.values[0].begin(), expected.values[0].end()));
  }
  EXPECT_LE(out.largest, static_cast<std::size_t>(c.batch_rows));
}

// Each size under every order: empty, one row, batches of one, odd batch
// sizes, several readers finishing out of order, a table of one batch and one more.
std::vector<ReadCase> read_cases() {
  const ReadCase shapes[] = {{0, 5, {}, 1, 4},     {1, 1, {}, 1, 4},      {200, 1, {}, 1, 4},    {500, 7, {}, 1, 4},
                             {500, 7, {}, 3, 2},   {2000, 50, {}, 4, 3},  {5000, 100, {}, 4, 5}, {100, 100, {}, 1, 4},
                             {101, 100, {}, 2, 1}, {3000, 5000, {}, 1, 2}};
  std::vector<ReadCase> out;
  for (Order order : {Order::Shuffled, Order::Key, Order::Stored, Order::Partitioned}) {
    for (ReadCase c : shapes) {
      c.order = order;
      out.push_back(c);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Reads, EveryKeyOnce, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           const ReadCase& c = info.param;
                           return order_name(c.order) + "_" + std::to_string(c.rows) + "_rows_by_" +
                                  std::to_string(c.batch_rows) + "_readers_" + std::to_string(c.readers) + "_window_" +
                                  std::to_string(c.window);
                         });

// Under shuffled order the sample of a range too big is a fair one: the
// server fetches little more than it delivers, in few more calls than batches.
TEST(RangeQueue, ShuffledReadsCostLittleMoreThanTheRows) {
  Server server(100000, Order::Shuffled, 5);
  const Outcome out = read_all(server, 5000, 1, 4);
  ASSERT_EQ(out.keys.size(), 100000u);
  EXPECT_LE(static_cast<double>(server.fetched), 2.0 * 100000);
  EXPECT_LE(static_cast<double>(server.calls), 2.5 * static_cast<double>(out.batches));
}

// What a read costs under each order: rows fetched per row delivered and
// calls per batch. A fine sample (shuffled, stored, batches large enough)
// cuts ranges nearly right at once; a coarse one (small batches) gives way
// to all the keys, read once; a run of the key (key order, partitions) is
// cut exactly, but each row's key is read once more to find where batches end.
struct CostCase {
  Order order;
  std::size_t rows;
  std::int64_t batch_rows;
  std::size_t readers;
  double fetched_per_row;
  double calls_per_batch;
};

class ReadCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(ReadCost, StaysWithinItsOrdersBound) {
  const CostCase c = GetParam();
  Server server(c.rows, c.order, 3);
  const Outcome out = read_all(server, c.batch_rows, c.readers, c.readers + 1);
  ASSERT_EQ(out.keys.size(), c.rows);
  const double batches = static_cast<double>(c.rows) / static_cast<double>(c.batch_rows);
  const auto rows = static_cast<double>(c.rows);
  EXPECT_LE(static_cast<double>(server.fetched), c.fetched_per_row * rows) << order_name(c.order);
  EXPECT_LE(static_cast<double>(server.calls), c.calls_per_batch * batches + 3) << order_name(c.order);
  // Batches come out nearly full: the plan does not fall into small pieces.
  EXPECT_LE(static_cast<double>(out.batches), 1.4 * batches) << order_name(c.order);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReadCost,
                         ::testing::Values(CostCase{Order::Shuffled, 40000, 2000, 1, 1.25, 1.5},
                                           CostCase{Order::Stored, 40000, 2000, 1, 1.25, 1.5},
                                           CostCase{Order::Shuffled, 10000, 250, 1, 2.1, 1.5},
                                           CostCase{Order::Shuffled, 10000, 250, 4, 2.1, 1.5},
                                           CostCase{Order::Stored, 10000, 250, 1, 2.1, 1.5},
                                           CostCase{Order::Key, 10000, 250, 1, 2.1, 1.5},
                                           CostCase{Order::Key, 10000, 250, 4, 2.1, 1.5},
                                           CostCase{Order::Partitioned, 10000, 250, 1, 2.1, 1.5},
                                           CostCase{Order::Partitioned, 10000, 250, 4, 2.1, 1.5}),
                         [](const ::testing::TestParamInfo<CostCase>& info) {
                           const CostCase& c = info.param;
                           return order_name(c.order) + "_" + std::to_string(c.rows) + "_rows_by_" +
                                  std::to_string(c.batch_rows) + "_" + std::to_string(c.readers) + "_readers";
                         });

// Under key and partitioned order the stretch after a run of the key is cut
// at guesses of the key's domain, which the reads check: with one reader a
// key of digits spread evenly costs little more than its rows (with several,
// the rest of the table after a run is explored by keys, as before). A skewed one (nine rows in
// ten packed, the rest 50 values apart) costs a call of batch_rows + 1 in
// vain where the density falls and up to two calls of batch_rows + 1 where
// it rises (a piece guessed by the sparse rows holds more than a batch, and
// the run it gives still mixes both), bounded here.
enum class Skew { None, Tail, Blocks };

struct GuessCase {
  Order order;
  Skew skew;
  std::size_t readers;
  double fetched_per_row;
  double calls_per_batch = 1.5;
};

// Nine rows in ten packed, the rest 50 values apart; or blocks of 5,000
// rows, packed and 20 apart in turn.
std::vector<std::size_t> skewed_values(Skew skew, std::size_t rows) {
  std::vector<std::size_t> out;
  std::size_t value = 0;
  for (std::size_t r = 0; r < rows && skew != Skew::None; ++r) {
    const bool sparse = skew == Skew::Tail ? r >= rows * 9 / 10 : (r / 5000) % 2 == 1;
    value += r == 0 ? 0 : (sparse ? (skew == Skew::Tail ? 50 : 20) : 1);
    out.push_back(value);
  }
  return out;
}

class GuessedCuts : public ::testing::TestWithParam<GuessCase> {};

TEST_P(GuessedCuts, FetchLittleMoreThanTheRows) {
  const GuessCase c = GetParam();
  constexpr std::size_t kRows = 40000;
  constexpr std::int64_t kBatch = 2000;
  Server server(kRows, c.order, 3);
  server.values = skewed_values(c.skew, kRows);
  KeyField numc{"ID", KeyKind::Text, 0, 6};
  const KeyOrder order({numc});
  const Outcome out = read_all(server, kBatch, c.readers, c.readers + 1, order);
  ASSERT_EQ(out.keys.size(), kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const Key key = Server::key_of(order, server.value_of(r));
    ASSERT_EQ(out.keys[r], std::string(key.values[0].begin(), key.values[0].end()));
  }
  EXPECT_LE(out.largest, static_cast<std::size_t>(kBatch));
  EXPECT_LE(static_cast<double>(server.fetched), c.fetched_per_row * kRows) << order_name(c.order);
  EXPECT_LE(static_cast<double>(server.calls), c.calls_per_batch * static_cast<double>(out.batches) + 3)
      << order_name(c.order);
  // Pieces are guessed at 80 % of batch_rows; a density that changes leaves
  // some smaller, twenty-fold changes many.
  const double most_batches = c.skew == Skew::None ? 1.4 : c.skew == Skew::Tail ? 1.7 : 2.25;
  EXPECT_LE(static_cast<double>(out.batches), most_batches * kRows / kBatch) << order_name(c.order);
  // With several readers the rest of the table after a run is explored by
  // keys (guesses would run past its end on every reader).
  if (c.readers == 1) EXPECT_EQ(out.key_calls, 0u) << "no key read twice to find the cuts";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GuessedCuts,
    ::testing::Values(GuessCase{Order::Key, Skew::None, 1, 1.1}, GuessCase{Order::Key, Skew::None, 4, 2.1},
                      GuessCase{Order::Partitioned, Skew::None, 1, 1.15},
                      GuessCase{Order::Partitioned, Skew::None, 4, 1.5}, GuessCase{Order::Key, Skew::Tail, 1, 1.25},
                      GuessCase{Order::Key, Skew::Tail, 4, 2.1}, GuessCase{Order::Partitioned, Skew::Tail, 1, 1.25},
                      GuessCase{Order::Key, Skew::Blocks, 1, 1.6, 2},
                      GuessCase{Order::Partitioned, Skew::Blocks, 4, 1.6, 2},
                      GuessCase{Order::Shuffled, Skew::None, 1, 1.25}, GuessCase{Order::Stored, Skew::Tail, 1, 1.25}),
    [](const ::testing::TestParamInfo<GuessCase>& info) {
      const GuessCase& c = info.param;
      const char* skew = c.skew == Skew::None ? "_even_" : c.skew == Skew::Tail ? "_tail_" : "_blocks_";
      return order_name(c.order) + skew + std::to_string(c.readers) + "_readers";
    });

// A key led by a text of few values scattered over its units (carriers),
// a dense NUMC after it and a sparse DATS last. A guess that would end in
// the next carrier ends where the carrier does, and a call of one key finds
// the next one: each change of carrier costs a short piece and that call,
// not a piece too big, its run and its rows read again. Partitions that
// split carriers add their own calls in vain: there only every key once,
// in order.
class ScatteredLeadingText : public ::testing::TestWithParam<Order> {};

TEST_P(ScatteredLeadingText, CostsAShortPieceAtEachChange) {
  const std::vector<std::string> carriers{"AA", "AZ", "DL", "JL", "LH", "QF"};
  const KeyOrder order({{"CARRID", KeyKind::Text, 0},
                        {"CONNID", KeyKind::Text, 0, 4},
                        {"FLDATE", KeyKind::Text, 0, 8, 0, KeyCalendar::Date}});
  const auto padded = [](int value, std::size_t width) {
    const std::string text = std::to_string(value);
    return std::string(width - text.size(), '0') + text;
  };
  std::vector<Key> keys;
  for (const std::string& carrier : carriers) {
    for (int connection = 0; connection < 1000; ++connection) {
      for (int month = 1; month <= 10; ++month) {
        keys.push_back(order.key({u16(carrier), u16(padded(connection, 4)), u16("2025" + padded(month, 2) + "15")}));
      }
    }
  }
  std::vector<std::string> expected;
  for (const Key& key : keys) expected.push_back(joined(key));
  constexpr std::int64_t kBatch = 2000;
  Server server(0, GetParam(), 3);
  server.use_keys(std::move(keys));
  const Outcome out = read_all(server, kBatch, 1, 2, order);
  ASSERT_EQ(out.keys, expected);
  EXPECT_LE(out.largest, static_cast<std::size_t>(kBatch));
  if (GetParam() != Order::Key) return;
  // The first call of batch_rows + 1 in vain, then the rows and a key at
  // each of the 5 changes (before: 80,007).
  EXPECT_LE(server.fetched, expected.size() + kBatch + 1 + 5 * 2);
  // 30 batches' worth of rows, a short piece and a call of one key at each
  // change, and the first call (before: 54).
  EXPECT_LE(server.calls, 46u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ScatteredLeadingText, ::testing::Values(Order::Key, Order::Partitioned),
                         [](const ::testing::TestParamInfo<Order>& info) { return order_name(info.param); });

// Rows that came as runs of the key tell where they lie; rows in no such
// order (a sample) do not.
struct RunsCase {
  const char* name;
  std::vector<const char*> arrived;
  std::vector<std::size_t> starts;
};

TEST(KeyRuns, FindStretchesOfTheKeyOrNone) {
  const KeyOrder order({{"ID", KeyKind::Text, 0}});
  const RunsCase cases[] = {
      {"in key order", {"a", "b", "c", "d"}, {0}},
      {"two partitions", {"c", "d", "a", "b"}, {0, 2}},
      {"three partitions, the last first", {"e", "f", "c", "d", "a"}, {0, 1, 3}},
      {"runs that interleave", {"a", "c", "b", "d"}, {}},
      {"a repeated key", {"a", "a", "b"}, {0}},
      {"more runs than allowed", {"e", "d", "c", "b", "a"}, {}},
      {"none", {}, {}},
  };
  for (const RunsCase& c : cases) {
    std::vector<std::u16string> texts;
    for (const char* text : c.arrived) texts.push_back(u16(text));
    const std::vector<std::u16string_view> values(texts.begin(), texts.end());
    EXPECT_EQ(key_runs(sort_by_key(order, values), 3), c.starts) << c.name;
  }
}

// A sample holds each key once, in key order, and gives back the Keys it was
// made of; its tail from any place on is the same keys from there.
TEST(KeySample, HoldsEachKeyOnceInKeyOrder) {
  const KeyOrder order = flight_order();
  std::vector<Key> keys;
  for (const char* carrid : {"LH", "AA", "", "O'B", "LH"}) {
    for (const char* price : {"1.50", "   12.50-", "1.5", "0"}) keys.push_back(flight(order, carrid, "0017", price));
  }
  std::vector<Key> expected = keys;
  std::sort(expected.begin(), expected.end(), [&](const Key& a, const Key& b) { return order.before(a, b); });
  expected.erase(
      std::unique(expected.begin(), expected.end(), [](const Key& a, const Key& b) { return a.order == b.order; }),
      expected.end());
  std::shuffle(keys.begin(), keys.end(), std::mt19937(2));
  const KeySample sample(order, keys);
  ASSERT_EQ(sample.size(), 12u) << "4 carriers, 3 prices";
  for (std::size_t from : {0u, 1u, 11u, 12u}) {
    const KeySample tail = sample.from(from);
    ASSERT_EQ(tail.size(), expected.size() - from);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      EXPECT_EQ(tail.key(order, i).order, expected[from + i].order) << "from " << from << ", key " << i;
    }
  }
  EXPECT_EQ(KeySample().size(), 0u);
}

TEST(CutBySample, PartsFollowEachOtherAndCoverTheRange) {
  const KeyOrder order({{"ID", KeyKind::Text, 0}});
  std::vector<Key> sample;
  for (std::size_t r = 0; r < 1000; r += 3) sample.push_back(Server::key_of(order, r));
  for (std::size_t parts : {1u, 2u, 5u, 400u}) {
    const std::vector<KeyRange> ranges = cut_by_sample(order, {}, KeySample(order, sample), parts);
    ASSERT_EQ(ranges.size(), parts);
    EXPECT_FALSE(ranges.front().low);
    EXPECT_FALSE(ranges.back().high);
    for (std::size_t r = 0; r < 1000; ++r) {
      const Key key = Server::key_of(order, r);
      const auto holding = std::count_if(ranges.begin(), ranges.end(),
                                         [&](const KeyRange& range) { return order.contains(range, key); });
      ASSERT_EQ(holding, 1) << "key " << r << " in " << parts << " parts";
    }
  }
  const std::vector<KeyRange> none = cut_by_sample(order, {}, {}, 3);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_FALSE(order.is_empty(none[0]));
  EXPECT_TRUE(order.is_empty(none[1]));
  EXPECT_TRUE(order.is_empty(none[2]));
}

}  // namespace
}  // namespace sap_rfc
