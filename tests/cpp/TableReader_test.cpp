/*
 * Drives paged table reads against a simulated SAP system and judges them by the batch lengths
 * returned and by the simulator's counters of SDK calls. A reader is built from the fixture's
 * connection and the options of wide_keys, then drained through next, either directly or by
 * batch_lengths. Reader and test share one connection object, so a test can use, close or reopen
 * it between two pages and see what the reader makes of it.
 */
#include "TableReader.h"

#include <gtest/gtest.h>

#include <rfcsim.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "SapFunctionCaller.h"
#include "simulated_system.h"

// The reader against the simulated system: the calls a read makes, and
// connections that change under it.
namespace {

using sap_rfc::ReadOptions;
using sap_rfc::TableReader;

// ZQF_WIDE of the default system has 307 rows; DOCNR and ITEMNR are part of its key.
ReadOptions wide_keys(std::int64_t batch_rows, std::int64_t max_rows = -1) {
  // A max_rows of -1 sets no limit, while 0 asks for no rows, so the two must not be confused.
  ReadOptions options;
  options.table = "ZQF_WIDE";
  options.fields = {"DOCNR", "ITEMNR"};
  options.typed = false;
  options.batch_rows = batch_rows;
  options.max_rows = max_rows;
  return options;
}

std::vector<std::int64_t> batch_lengths(TableReader& reader, std::set<std::string>* keys = nullptr) {
  std::vector<std::int64_t> lengths;
  arrow_export::Batch batch;
  // The call that returns false ends the loop and adds no length, so a read limited to 0 rows
  // gives an empty list.
  while (reader.next(batch)) {
    lengths.push_back(batch.length);
    for (std::size_t r = 0; keys != nullptr && r < static_cast<std::size_t>(batch.length); ++r) {
      // The two columns together identify a row. A row delivered twice collapses in the set, which
      // then holds fewer keys than rows were read.
      keys->insert(std::string(batch.columns[0].bytes_at(r)) + "|" + std::string(batch.columns[1].bytes_at(r)));
    }
  }
  return lengths;
}

class TableReaderTest : public quillfen_test::SimulatedSystem {};

struct Paging {
  std::int64_t batch_rows;
  std::int64_t max_rows;
  std::vector<std::int64_t> batches;
  unsigned long calls;  // of the reader, once the plan is made
};

class Pages : public TableReaderTest, public ::testing::WithParamInterface<Paging> {};

// A page is one call of the reader and one read per row of its DATA (and three
// per row of FIELDS); a short page is the last, and a limit is never read past.
TEST_P(Pages, AreOneCallEachAndNoneBeyondTheEnd) {
  const Paging& paging = GetParam();
  TableReader reader(&connection, wide_keys(paging.batch_rows, paging.max_rows));
  // The counters run from the start of the test, so they are noted after the reader is built;
  // otherwise the calls of its planning would be counted as pages.
  const unsigned long invokes = rfcsim_calls("RfcInvoke");
  const unsigned long reads = rfcsim_calls("RfcGetChars");
  std::set<std::string> keys;
  EXPECT_EQ(batch_lengths(reader, &keys), paging.batches);
  std::int64_t rows = 0;
  for (std::int64_t length : paging.batches) rows += length;
  EXPECT_EQ(reader.rows_read(), rows);
  EXPECT_EQ(static_cast<std::int64_t>(keys.size()), rows) << "pages overlap";
  EXPECT_EQ(rfcsim_calls("RfcInvoke") - invokes, paging.calls);
  // With 307 rows in 4 calls this is 307 + 4 * 2 * 3 = 331: two FIELDS rows of three reads come
  // back with every call.
  EXPECT_EQ(rfcsim_calls("RfcGetChars") - reads, static_cast<unsigned long>(rows) + paging.calls * 2 * 3);
  // These are totals, compared while the reader is still alive, so a function it kept open between
  // pages would show here.
  EXPECT_EQ(rfcsim_calls("RfcCreateFunction"), rfcsim_calls("RfcDestroyFunction"));
}

// A full page does not tell that the table is finished: 307 rows in pages of 307 take a second,
// empty call, while a page of 500 comes back short and ends the read at once. A limit of 307 saves
// that second call, and a limit of 150 cuts the second page to 50.
INSTANTIATE_TEST_SUITE_P(Reads, Pages,
                         ::testing::Values(Paging{100, -1, {100, 100, 100, 7}, 4}, Paging{307, -1, {307}, 2},
                                           Paging{500, -1, {307}, 1}, Paging{307, 307, {307}, 1},
                                           Paging{100, 150, {100, 50}, 2}, Paging{100, 0, {}, 0}));

TEST_F(TableReaderTest, OtherCallsAndANewConnectionMayComeBetweenPages) {
  TableReader reader(&connection, wide_keys(100));
  const sap_rfc::SapFunctionCaller caller(&connection);
  std::set<std::string> keys;
  arrow_export::Batch batch;
  ASSERT_TRUE(reader.next(batch));
  EXPECT_EQ(caller.get_table_metadata("SCARR").size(), 5u);
  ASSERT_TRUE(reader.next(batch));
  // This reconnects the same object the reader points to. After two pages of 100 the read goes on
  // at row 201, leaving 100 and 7.
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  EXPECT_EQ(batch_lengths(reader, &keys), (std::vector<std::int64_t>{100, 7}));
  EXPECT_EQ(reader.rows_read(), 307);
  // The connection that was replaced must have been closed, not left open beside the new one.
  EXPECT_EQ(rfcsim_live("connection"), 1);
}

TEST_F(TableReaderTest, ACancelBetweenPagesEndsTheReadAndLeavesTheConnectionOpen) {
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
  // No call was running when the cancel came, so the SDK is not involved and the connection stays
  // usable for the next reader.
  EXPECT_EQ(rfcsim_calls("RfcCancel"), 0u);
  EXPECT_FALSE(connection.closed_by_system());
  TableReader again(&connection, wide_keys(500));
  EXPECT_EQ(batch_lengths(again), (std::vector<std::int64_t>{307}));
}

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
  // The error is thrown once; after it the reader reports a plain end instead of throwing again.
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
  // Armed after the reader is built, so that the failure meets the read of a page and not the
  // planning.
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
    // A connection lost to the system gives an RfcError with a code, unlike one closed by the
    // caller, which gives a plain runtime_error.
    EXPECT_EQ(e.info().code, RFC_CLOSED);
  }
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  TableReader after(&connection, wide_keys(500));
  EXPECT_EQ(batch_lengths(after), (std::vector<std::int64_t>{307}));
}

}  // namespace
