// RFC_READ_TABLE without an ORDER BY: shuffled tables return their rows in a
// new order on every call, repeatable through the system's seed; and the
// rows a selection goes through, by the primary index or through the table.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

// ZIDX: 1,000 generated rows, K1 = n div 100 (000..009), K2 = n mod 100; V a non-key field.
std::string index_system(const std::string& order, unsigned seed = 0) {
  // Row 342 gets K1 "003" and K2 "42", so each value of K1 has 100 rows and each value of K2 has
  // 10. "order" goes in unchecked, which lets a test pass a value that the loader must refuse.
  std::string system = system_with_tables(R"({"ZIDX": {"fields": [
      {"name": "MANDT", "datatype": "CLNT", "key": true},
      {"name": "K1", "datatype": "NUMC", "length": 3, "key": true},
      {"name": "K2", "datatype": "NUMC", "length": 2, "key": true},
      {"name": "V", "datatype": "CHAR", "length": 4}],
    "generate": 1000, "row_order": ")" + order +
                                          R"("}})");
  // The seed becomes the first member of the system object: the text after the first brace is put
  // behind a new brace and the seed.
  return R"({"seed": )" + std::to_string(seed) + ", " + system.substr(system.find('{') + 1);
}

class RowOrderTest : public SimulatorTest {
 protected:
  // Replaces the system and then connects to it. It must run before keys, since connection is null
  // until then.
  void load(const std::string& order, unsigned seed = 0) {
    ASSERT_EQ(rfcsim_load_system(index_system(order, seed).c_str()), 0) << rfcsim_last_error();
    connection = std::make_unique<Connection>();
  }
  // K1 and K2 of each row: "003/42".
  std::vector<std::string> keys(const std::vector<std::string>& options, int skips, int count) {
    // The members left out keep their defaults, so this reads data through RFC_READ_TABLE. With
    // "/" as the delimiter the whole work area already is the text "003/42".
    const ReadResult result = read_table(connection->get(), {"ZIDX", {"K1", "K2"}, options, "/", skips, count});
    EXPECT_EQ(result.rc, RFC_OK) << result.message;
    std::vector<std::string> out;
    for (const std::u16string& area : result.data) out.push_back(utf8(area.data(), area.size()));
    return out;
  }
  std::unique_ptr<Connection> connection;
};

TEST_F(RowOrderTest, ShuffledCallsReturnTheSameRowsInNewOrders) {
  load("shuffled");
  const std::vector<std::string> first = keys({"K1 = '003'"}, 0, 0);
  const std::vector<std::string> second = keys({"K1 = '003'"}, 0, 0);
  ASSERT_EQ(first.size(), 100u);
  // Two random orders of 100 rows are practically never equal, and with the seed fixed at 0 the
  // outcome does not change from run to run.
  EXPECT_NE(first, second);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), std::set<std::string>(second.begin(), second.end()));
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
}

TEST_F(RowOrderTest, TheSeedRepeatsTheOrders) {
  load("shuffled", 7);
  const std::vector<std::string> first = keys({}, 0, 20);
  const std::vector<std::string> second = keys({}, 0, 20);
  // Loading again starts the sequence of orders from the beginning, so the first and second calls
  // after it must match the first and second calls before it. An extra read in between would shift
  // the sequence.
  load("shuffled", 7);
  EXPECT_EQ(keys({}, 0, 20), first);
  EXPECT_EQ(keys({}, 0, 20), second);
  load("shuffled", 8);
  EXPECT_NE(keys({}, 0, 20), first);
}

// ROWSKIPS skips rows of each call's own order: pages overlap and miss rows.
TEST_F(RowOrderTest, PagesByPositionOverlapUnderShuffledOrder) {
  load("shuffled");
  std::vector<std::string> paged;
  for (int skips = 0; skips < 1000; skips += 100) {
    const std::vector<std::string> page = keys({}, skips, 100);
    paged.insert(paged.end(), page.begin(), page.end());
  }
  ASSERT_EQ(paged.size(), 1000u);
  // The ten pages hold 1,000 rows in total, so each repeated row means that another one was
  // missed. If the orders are independent and even, a row escapes all ten pages with a chance of
  // 0.9^10, about 0.35, which leaves some 650 different rows.
  EXPECT_LT(std::set<std::string>(paged.begin(), paged.end()).size(), 1000u);
  // The same paging in key order finds every row once, which shows that the loss comes from the
  // order and not from ROWSKIPS.
  load("key");
  paged.clear();
  for (int skips = 0; skips < 1000; skips += 100) {
    const std::vector<std::string> page = keys({}, skips, 100);
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_TRUE(std::is_sorted(paged.begin(), paged.end()));
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), 1000u);
}

struct RowsReadCase {
  std::vector<std::string> options;
  int skips;
  // 0 sets no limit.
  int count;
  std::size_t returned;
  // The rows gone through, which can be more than those returned: skipped rows count, and so do
  // rows that the condition rejects.
  unsigned long read;
};

// Skipping 100 and returning 10 reads 110, as reading stops once the count is reached. For the
// longer conditions: 50 rows of 003 and 600 of 004 to 009 make 650; 50 of 003, 100 of 004 and 10
// of 005 make 160. K1 = '003' OR K2 = '05' returns 100 + 10 - 1 = 109, since 003/05 meets both.
// The IN case reads 001 to 005, so 500 for 200 returned. K1 = '999' is an empty range and reads
// nothing.
const RowsReadCase kRowsRead[] = {
    {{}, 0, 0, 1000, 1000},
    {{}, 0, 10, 10, 10},
    {{}, 100, 10, 10, 110},
    {{}, 995, 10, 5, 1000},
    // The index: ranges of the leading key fields after the client.
    {{"K1 = '003'"}, 0, 0, 100, 100},
    {{"K1 = '003'"}, 0, 10, 10, 10},
    {{"K1 = '003'"}, 50, 10, 10, 60},
    {{"K1 >= '008'"}, 0, 0, 200, 200},
    {{"K1 < '001'"}, 0, 0, 100, 100},
    {{"K1 BETWEEN '002' AND '003'"}, 0, 0, 200, 200},
    {{"K1 = '003' AND K2 >= '50'"}, 0, 0, 50, 50},
    {{"K1 > '003' OR ( K1 = '003' AND K2 >= '50' )"}, 0, 0, 650, 650},
    {{"( K1 > '003' OR ( K1 = '003' AND K2 >= '50' ) )", "AND ( K1 < '005' OR ( K1 = '005' AND K2 < '10' ) )"},
     0,
     0,
     160,
     160},
    {{"K1 = '003' AND V <> 'none'"}, 0, 0, 100, 100},
    // The range around both values: the rows between are gone through too.
    {{"K1 IN ('001', '005')"}, 0, 0, 200, 500},
    {{"K1 = '003' OR K1 = '004'"}, 0, 0, 200, 200},
    // No range of the index: through the table.
    {{"K2 = '05'"}, 0, 0, 10, 1000},
    {{"NOT K1 = '003'"}, 0, 0, 900, 1000},
    {{"K1 <> '003'"}, 0, 0, 900, 1000},
    {{"K1 = '003' OR K2 = '05'"}, 0, 0, 109, 1000},
    {{"K1 = '999'"}, 0, 0, 0, 0},
};

class RowsReadTest : public RowOrderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RowsReadTest, CountTheRowsOfTheIndexRangeOrOfTheTable) {
  // Both orders must give the same counts, so shuffling may change the order within the range gone
  // through but not its size.
  load(GetParam());
  for (const RowsReadCase& c : kRowsRead) {
    // The counter keeps running from case to case, so each case is measured as a difference.
    const unsigned long before = rfcsim_rows_read();
    const std::vector<std::string> rows = keys(c.options, c.skips, c.count);
    const std::string shown = (c.options.empty() ? "(none)" : c.options[0]) + ", skips " + std::to_string(c.skips) +
                              ", count " + std::to_string(c.count);
    EXPECT_EQ(rows.size(), c.returned) << shown;
    EXPECT_EQ(rfcsim_rows_read() - before, c.read) << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RowsReadTest, ::testing::Values("key", "shuffled"));

TEST_F(RowOrderTest, ResetClearsTheRowsRead) {
  load("key");
  // The rows are dropped; the call is made to raise the counter.
  keys({}, 0, 0);
  EXPECT_EQ(rfcsim_rows_read(), 1000u);
  rfcsim_reset();
  EXPECT_EQ(rfcsim_rows_read(), 0u);
}

// This test has no fixture, so it resets the simulator itself at the end. The message must give
// the path to the wrong value as well as the two accepted ones.
TEST(RowOrderSystem, RowOrderIsKeyOrShuffled) {
  std::string system = index_system("sorted");
  EXPECT_NE(rfcsim_load_system(system.c_str()), 0);
  EXPECT_NE(std::string(rfcsim_last_error()).find("tables.ZIDX.row_order: expected \"key\" or \"shuffled\""),
            std::string::npos)
      << rfcsim_last_error();
  rfcsim_reset();
}

}  // namespace
}  // namespace rfcsim_test
