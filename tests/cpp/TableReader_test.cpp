#include "TableReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef QUILLFEN_TESTS_ON_RFCSIM
#include <rfcsim.h>

#include "SapFunctionCaller.h"
#include "simulated_system.h"
#endif

namespace {

using sap_rfc::option_lines;

// Characters as the SDK counts them: UTF-16 units.
std::size_t units(const std::string& utf8) {
  std::size_t count = 0;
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
      std::string name = info.param.label;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(OptionLines, ATokenLongerThanALineIsRefused) {
  EXPECT_THROW(option_lines("NAME = '" + std::string(71, 'x') + "'", 72), std::invalid_argument);
  EXPECT_NO_THROW(option_lines("NAME = '" + std::string(70, 'x') + "'", 72));
  EXPECT_THROW(option_lines(std::string(73, 'A') + " = 1", 72), std::invalid_argument);
  EXPECT_NO_THROW(option_lines(std::string(72, 'A') + " = 1", 72));
}

TEST(OptionLines, AnUnclosedLiteralIsRefused) {
  EXPECT_THROW(option_lines("CARRID = 'LH", 72), std::invalid_argument);
}

}  // namespace

// The reader against the simulated system: the calls a read makes, and
// connections that change under it.
#ifdef QUILLFEN_TESTS_ON_RFCSIM

namespace {

using sap_rfc::ReadOptions;
using sap_rfc::TableReader;

// ZQF_WIDE of the default system has 307 rows; DOCNR and ITEMNR are part of its key.
ReadOptions wide_keys(std::int64_t batch_rows, std::int64_t max_rows = -1) {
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
  while (reader.next(batch)) {
    lengths.push_back(batch.length);
    for (std::size_t r = 0; keys != nullptr && r < static_cast<std::size_t>(batch.length); ++r) {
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
  const unsigned long invokes = rfcsim_calls("RfcInvoke");
  const unsigned long reads = rfcsim_calls("RfcGetChars");
  std::set<std::string> keys;
  EXPECT_EQ(batch_lengths(reader, &keys), paging.batches);
  std::int64_t rows = 0;
  for (std::int64_t length : paging.batches) rows += length;
  EXPECT_EQ(reader.rows_read(), rows);
  EXPECT_EQ(static_cast<std::int64_t>(keys.size()), rows) << "pages overlap";
  EXPECT_EQ(rfcsim_calls("RfcInvoke") - invokes, paging.calls);
  EXPECT_EQ(rfcsim_calls("RfcGetChars") - reads, static_cast<unsigned long>(rows) + paging.calls * 2 * 3);
  EXPECT_EQ(rfcsim_calls("RfcCreateFunction"), rfcsim_calls("RfcDestroyFunction"));
}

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
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  EXPECT_EQ(batch_lengths(reader, &keys), (std::vector<std::int64_t>{100, 7}));
  EXPECT_EQ(reader.rows_read(), 307);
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
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  TableReader after(&connection, wide_keys(500));
  EXPECT_EQ(batch_lengths(after), (std::vector<std::int64_t>{307}));
}

}  // namespace

#endif
