/*
 * Reads ZQF_WIDE in batches through a TableReader and checks both the rows and the simulator's
 * call counters. A reader is built on the fixture's connection, then next() is called until it
 * returns false; the tests step in between those calls to reconnect, cancel, close the connection
 * or make a call fail. The reader works through the same connection object as the test, so what
 * happens to that object between two batches reaches the read.
 */
#include "table/table_reader.h"

#include <gtest/gtest.h>

#include <rfcsim.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/sap_function_caller.h"
#include "support/simulated_system.h"

// The reader against the simulated system: the calls a read makes, and
// connections that change under it.
namespace {

using sap_rfc::ReadOptions;
using sap_rfc::TableReader;

// ZQF_WIDE of the default system has 307 rows; DOCNR and ITEMNR are part of its key.
ReadOptions wide_keys(std::int64_t batch_rows, std::int64_t max_rows = -1) {
  // The key test takes DOCNR from column 0 and ITEMNR from column 1, so the order of the fields
  // matters. A max_rows of -1 sets no limit, while 0 is a real limit that yields no rows.
  ReadOptions options;
  options.table = "ZQF_WIDE";
  options.fields = {"DOCNR", "ITEMNR"};
  options.typed = false;
  options.batch_rows = batch_rows;
  options.max_rows = max_rows;
  return options;
}

// Drains the reader, so on one already in use it returns only the batches still to come.
std::vector<std::int64_t> batch_lengths(TableReader& reader) {
  std::vector<std::int64_t> lengths;
  arrow_export::Batch batch;
  while (reader.next(batch)) lengths.push_back(batch.length);
  return lengths;
}

class TableReaderTest : public quillfen_test::SimulatedSystem {};

// One read and what it must give. With rows at 0, a calls value of 0 is exact: no call may be
// made.
struct Ranging {
  std::int64_t batch_rows;
  std::int64_t max_rows;
  std::int64_t rows;
  // Calls of the reader once the plan is made; 0: at most two per batch.
  unsigned long calls;
};

class Ranges : public TableReaderTest, public ::testing::WithParamInterface<Ranging> {};

// ZQF_WIDE returns its rows in a new order on every call. Each batch is one
// key range read whole, in key order: every key once, whatever the order; a
// range that fits batch_rows takes one call, a limit is never read past.
TEST_P(Ranges, GiveEveryKeyOnceInKeyOrder) {
  const Ranging& ranging = GetParam();
  TableReader reader(&connection, wide_keys(ranging.batch_rows, ranging.max_rows));
  // Taken after the constructor, so that calls made while planning are not counted.
  const unsigned long invokes = rfcsim_calls("RfcInvoke");
  std::vector<std::string> keys;
  arrow_export::Batch batch;
  std::size_t batches = 0;
  while (reader.next(batch)) {
    ++batches;
    EXPECT_LE(batch.length, ranging.batch_rows);
    for (std::size_t r = 0; r < static_cast<std::size_t>(batch.length); ++r) {
      // Copied out because the next call fills the same batch again. The bar keeps the two parts
      // apart: without it "1" with "23" and "12" with "3" would be the same key.
      keys.push_back(std::string(batch.columns[0].bytes_at(r)) + "|" + std::string(batch.columns[1].bytes_at(r)));
    }
  }
  EXPECT_EQ(reader.rows_read(), ranging.rows);
  EXPECT_EQ(static_cast<std::int64_t>(keys.size()), ranging.rows);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Sorting alone lets equal neighbours pass, so a row returned by two ranges shows up only as a
  // smaller set.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "ranges overlap";
  const unsigned long calls = rfcsim_calls("RfcInvoke") - invokes;
  if (ranging.calls > 0 || ranging.rows == 0) {
    EXPECT_EQ(calls, ranging.calls);
  } else {
    // The bound follows the batches really delivered: 307 rows in batches of at most 100 need four
    // or more, and four allow eight calls.
    EXPECT_LE(calls, 2 * batches);
  }
  // The reader is still in scope here, so its function handles must be released when the read
  // ends, not just by its destructor.
  EXPECT_EQ(rfcsim_calls("RfcCreateFunction"), rfcsim_calls("RfcDestroyFunction"));
}

// A batch of 307 is the exact edge for a single call, with and without a limit of the same size. A
// limit of 150 over batches of 100 ends inside the second batch.
INSTANTIATE_TEST_SUITE_P(Reads, Ranges,
                         ::testing::Values(Ranging{100, -1, 307, 0}, Ranging{7, -1, 307, 0}, Ranging{307, -1, 307, 1},
                                           Ranging{500, -1, 307, 1}, Ranging{307, 307, 307, 1},
                                           Ranging{100, 150, 150, 0}, Ranging{100, 0, 0, 0}));

// Two batches of at most 100 rows leave at least 107 for the new connection, so the read must go
// on there without losing or repeating rows. One live connection at the end shows that the old one
// was closed.
TEST_F(TableReaderTest, OtherCallsAndANewConnectionMayComeBetweenBatches) {
  TableReader reader(&connection, wide_keys(100));
  const sap_rfc::SapFunctionCaller caller(&connection);
  arrow_export::Batch batch;
  ASSERT_TRUE(reader.next(batch));
  std::int64_t rows = batch.length;
  EXPECT_EQ(caller.get_table_metadata("SCARR").size(), 5u);
  ASSERT_TRUE(reader.next(batch));
  rows += batch.length;
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  for (std::int64_t length : batch_lengths(reader)) rows += length;
  EXPECT_EQ(rows, 307);
  EXPECT_EQ(reader.rows_read(), 307);
  EXPECT_EQ(rfcsim_live("connection"), 1);
}

// The cancel takes effect at the following next(), which throws a fixed message without the text
// given to cancel(). No RfcCancel is sent as no call is running, and a second reader then proves
// the connection usable.
TEST_F(TableReaderTest, ACancelBetweenBatchesEndsTheReadAndLeavesTheConnectionOpen) {
  TableReader reader(&connection, wide_keys(100));
  arrow_export::Batch batch;
  ASSERT_TRUE(reader.next(batch));
  reader.cancel("stopped by the test");
  try {
    reader.next(batch);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read_table: the read was cancelled");
  }
  EXPECT_EQ(rfcsim_calls("RfcCancel"), 0u);
  EXPECT_FALSE(connection.closed_by_system());
  TableReader again(&connection, wide_keys(500));
  EXPECT_EQ(batch_lengths(again), (std::vector<std::int64_t>{307}));
}

// The first next() after the close throws, and the one after that returns false: the error is
// reported once and then the read counts as finished. A new reader fails in its constructor,
// before it looks up any function.
TEST_F(TableReaderTest, AReaderOverAConnectionClosedByTheCaller) {
  TableReader reader(&connection, wide_keys(100));
  connection.close_connection();
  arrow_export::Batch batch;
  try {
    reader.next(batch);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read_table: the connection was closed");
  }
  EXPECT_FALSE(reader.next(batch)) << "the read is over";
  try {
    TableReader again(&connection, wide_keys(100));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read_table: the connection is not open");
  }
  EXPECT_EQ(rfcsim_calls("RfcGetFunctionDesc"), 3u) << "only the plan of the first reader asked for functions";
}

TEST_F(TableReaderTest, AReaderOverAConnectionClosedByTheSystem) {
  TableReader reader(&connection, wide_keys(100));
  arrow_export::Batch batch;
  // Set after the reader is built, so the failure meets the call made by next() and not the
  // constructor.
  ASSERT_EQ(rfcsim_fail("RfcInvoke", 1, RFC_COMMUNICATION_FAILURE), 0);
  try {
    reader.next(batch);
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().operation, "RfcInvoke");
    EXPECT_EQ(e.info().code, RFC_COMMUNICATION_FAILURE);
  }
  EXPECT_TRUE(connection.closed_by_system());
  try {
    TableReader again(&connection, wide_keys(100));
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().code, RFC_CLOSED);
  }
  // Reconnecting the same object is enough for a new reader to work; before that, the constructor
  // fails with RFC_CLOSED.
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  TableReader after(&connection, wide_keys(500));
  EXPECT_EQ(batch_lengths(after), (std::vector<std::int64_t>{307}));
}

}  // namespace
