#include "table/page_fetcher.h"
#include "table/table_reader.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/simulated_system.h"

namespace {

using sap_rfc::Page;
using sap_rfc::PageFetcher;
using sap_rfc::ReadOptions;
using sap_rfc::Selection;

class PageFetcherTest : public quillfen_test::SimulatedSystem {
 protected:
  std::unique_ptr<Page> fetch(const ReadOptions& options, const Selection& selection) {
    PageFetcher fetcher(connection, sap_rfc::plan_table(connection, options));
    return fetcher.fetch(selection);
  }
};

ReadOptions sflight(std::string where = {}) {
  ReadOptions options;
  options.table = "SFLIGHT";
  options.fields = {"CARRID", "CONNID", "FLDATE"};
  options.where = std::move(where);
  options.typed = false;
  return options;
}

// "CARRID CONNID FLDATE" of each row.
std::vector<std::string> rows_of(const Page& page) {
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < static_cast<std::size_t>(page.rows); ++r) {
    std::string row;
    for (const arrow_export::Column& column : page.batch.columns) row += std::string(column.bytes_at(r)) + " ";
    rows.push_back(row);
  }
  return rows;
}

// A range's rows come in key order, whatever order the system returned them in.
TEST_F(PageFetcherTest, ASelectionsConditionsNarrowTheReadsCondition) {
  const sap_rfc::KeyRange everything;
  Selection selection{{u"CONNID = '0400'", u"OR CONNID = '0017'"}, 0, 100, "the test's selection"};
  selection.range = &everything;
  EXPECT_EQ(rows_of(*fetch(sflight("CARRID = 'LH' OR CARRID = 'AA'"), selection)),
            (std::vector<std::string>{"AA 0017 20250108 ", "AA 0017 20250205 ", "LH 0400 20250103 ",
                                      "LH 0400 20250110 ", "LH 0400 20250117 "}));
  EXPECT_EQ(rows_of(*fetch(sflight(), selection)).size(), 5u);
  EXPECT_EQ(rows_of(*fetch(sflight("CARRID = 'AA'"), {{}, 1, 1, "one row"})).size(), 1u);
}

// A range with all `count` rows back may hold more: its keys are a sample,
// and no batch is made. Rows outside the range are refused.
TEST_F(PageFetcherTest, ARangeTooBigGivesItsKeysAndARowOutsideItStopsTheRead) {
  const sap_rfc::KeyRange everything;
  Selection selection{{}, 0, 4, "the first rows"};
  selection.range = &everything;
  const std::unique_ptr<Page> page = fetch(sflight("CARRID = 'LH'"), selection);
  EXPECT_TRUE(page->too_big);
  EXPECT_EQ(page->rows, 0);
  EXPECT_EQ(page->keys.size(), 4u);
  const sap_rfc::KeyOrder order({{"CARRID", sap_rfc::KeyKind::Text, 0},
                                 {"CONNID", sap_rfc::KeyKind::Text, 0},
                                 {"FLDATE", sap_rfc::KeyKind::Text, 0}});
  const sap_rfc::KeyRange above_lh{order.key({u"LX", u"0000", u"00000000"}), std::nullopt};
  selection.range = &above_lh;
  selection.count = 100;
  try {
    fetch(sflight("CARRID = 'LH'"), selection);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("returned the row with key LH / 0400 / "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("compares the key differently"), std::string::npos) << e.what();
  }
}

// ZQF_WIDE's fields need three calls of RFC_READ_TABLE, joined on the key,
// and one of the reader with the wide line: the same rows either way, and
// the same values that did not fit their place, found on the server.
TEST_F(PageFetcherTest, GroupsOfFieldsJoinOnTheKeyToTheRowsOfOneWideCall) {
  ReadOptions options;
  options.table = "ZQF_WIDE";
  options.typed = false;
  options.invalid = ReadOptions::Invalid::Null;
  const sap_rfc::KeyRange everything;
  Selection all{{}, 0, 1000, "all"};
  all.range = &everything;
  const std::unique_ptr<Page> grouped = fetch(options, all);
  const unsigned long grouped_calls = rfcsim_calls("RfcInvoke");
  options.reader = "ZRFC_READ_TABLE_WIDE";
  const std::unique_ptr<Page> whole = fetch(options, all);
  // Four values are cut: INT2, INT4 and INT8 at their minimum in one row,
  // and a DEC 9,4 of 99999.9999 in another. Each is the largest its type
  // leaves possible, so its search ends on the upper of the last two parts,
  // asked for by an equality that is its check: 5, 5, 7 and 7 rounds. A
  // row's values are asked for in calls of their own.
  EXPECT_EQ(rfcsim_calls("RfcInvoke") - grouped_calls, 3u + 5 * 3 + 2 * 1)
      << "dictionary, placements, one data call, and the rounds of the search";
  ASSERT_EQ(grouped->rows, 307);
  EXPECT_TRUE(grouped->invalid.empty());
  EXPECT_EQ(grouped->recovered, whole->recovered);
  EXPECT_EQ(grouped->recovered, (sap_rfc::InvalidCounts{{"BIGCOUNT", 1}, {"COUNTER", 1}, {"RATE", 1}, {"SMALL", 1}}));
  ASSERT_EQ(grouped->batch.columns.size(), whole->batch.columns.size());
  for (std::size_t c = 0; c < whole->batch.columns.size(); ++c) {
    for (std::size_t r = 0; r < 307; ++r) {
      ASSERT_EQ(grouped->batch.columns[c].is_valid(r), whole->batch.columns[c].is_valid(r));
      ASSERT_EQ(grouped->batch.columns[c].bytes_at(r), whole->batch.columns[c].bytes_at(r))
          << whole->batch.columns[c].field().name << ", row " << r;
    }
  }
}

TEST_F(PageFetcherTest, ATextThatIsNoValueNamesTableFieldRowAndText) {
  ReadOptions options = sflight("CARRID = 'LH'");
  options.fields = {"CARRID"};
  options.typed = true;
  // A plan that takes CARRID for a date: its letters are no date.
  auto plan = std::make_shared<sap_rfc::TablePlan>(*sap_rfc::plan_table(connection, options));
  plan->fields[plan->output[0].field].typing = {sap_rfc::Parse::Date, arrow_export::ColumnType::Date32};
  plan->schema[0].type = arrow_export::ColumnType::Date32;
  PageFetcher fetcher(connection, plan);
  try {
    fetcher.fetch({{}, 2, 5, "page 1"});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "SFLIGHT.CARRID, row 2: 'LH' is not a CHAR value; invalid=\"null\" reads such values as nulls");
  }
}

}  // namespace
