// RFC_READ_TABLE without an ORDER BY: shuffled tables return their rows in a
// new order on every call, repeatable through the system's seed; stored
// tables in one order unrelated to the key; partitioned tables one run of the
// key after another; and the rows a selection goes through, by the primary
// index or through the table, the same under every order.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

// ZIDX: 1,000 generated rows, K1 = n div 100 (000..009), K2 = n mod 100; V a non-key field.
std::string index_system(const std::string& order, unsigned seed = 0, const std::string& more = "") {
  std::string system = system_with_tables(R"({"ZIDX": {"fields": [
      {"name": "MANDT", "datatype": "CLNT", "key": true},
      {"name": "K1", "datatype": "NUMC", "length": 3, "key": true},
      {"name": "K2", "datatype": "NUMC", "length": 2, "key": true},
      {"name": "V", "datatype": "CHAR", "length": 4}],
    "generate": 1000, "row_order": ")" + order +
                                          R"(")" + more + "}}");
  return R"({"seed": )" + std::to_string(seed) + ", " + system.substr(system.find('{') + 1);
}

class RowOrderTest : public SimulatorTest {
 protected:
  void load(const std::string& order, unsigned seed = 0, const std::string& more = "") {
    ASSERT_EQ(rfcsim_load_system(index_system(order, seed, more).c_str()), 0) << rfcsim_last_error();
    connection = std::make_unique<Connection>();
  }
  // K1 and K2 of each row: "003/42".
  std::vector<std::string> keys(const std::vector<std::string>& options, int skips, int count) {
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

INSTANTIATE_TEST_SUITE_P(Orders, RowsReadTest, ::testing::Values("key", "shuffled", "stored", "partitioned"));

TEST_F(RowOrderTest, StoredCallsReturnOneOrderUnrelatedToTheKey) {
  load("stored");
  const std::vector<std::string> first = keys({"K1 = '003'"}, 0, 0);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(keys({"K1 = '003'"}, 0, 0), first);
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
  // The first rows of a call are the first of that one order, not a new sample.
  const std::vector<std::string> some = keys({"K1 = '003'"}, 0, 10);
  EXPECT_EQ(some, std::vector<std::string>(first.begin(), first.begin() + 10));
}

// Positions of each row's key in key order ("003/42" is 342), as the call returned them.
std::vector<int> positions(const std::vector<std::string>& rows) {
  std::vector<int> out;
  for (const std::string& row : rows) out.push_back(std::stoi(row.substr(0, 3)) * 100 + std::stoi(row.substr(4)));
  return out;
}

// Each partition is a run of the key, returned whole in key order before the next.
TEST_F(RowOrderTest, PartitionedCallsReturnOnePartitionAfterAnother) {
  load("partitioned", 0, R"(, "partitions": 5)");
  std::set<std::vector<int>> orders;
  for (int call = 0; call < 8; ++call) {
    const std::vector<int> rows = positions(keys({}, 0, 0));
    ASSERT_EQ(rows.size(), 1000u);
    std::vector<int> firsts;
    for (std::size_t i = 0; i < rows.size(); i += 200) {
      EXPECT_EQ(rows[i] % 200, 0) << "call " << call << ", row " << i;
      for (std::size_t j = i + 1; j < i + 200; ++j) ASSERT_EQ(rows[j], rows[j - 1] + 1) << "call " << call;
      firsts.push_back(rows[i]);
    }
    orders.insert(firsts);
  }
  EXPECT_GT(orders.size(), 1u);
  // A range within one partition comes back in key order; one across two, as two runs.
  const std::vector<int> inside = positions(keys({"K1 = '003'"}, 0, 0));
  EXPECT_TRUE(std::is_sorted(inside.begin(), inside.end()));
  const std::vector<int> across = positions(keys({"K1 BETWEEN '003' AND '004'"}, 0, 0));
  ASSERT_EQ(across.size(), 200u);
  EXPECT_TRUE(across.front() == 300 || across.front() == 400) << across.front();
}

TEST_F(RowOrderTest, ResetClearsTheRowsRead) {
  load("key");
  // The rows are dropped; the call is made to raise the counter.
  keys({}, 0, 0);
  EXPECT_EQ(rfcsim_rows_read(), 1000u);
  rfcsim_reset();
  EXPECT_EQ(rfcsim_rows_read(), 0u);
}

struct BadOrderCase {
  std::string order;
  std::string more;
  std::string error;
};

TEST(RowOrderSystem, RowOrderIsOneOfFourAndPartitionsNeedPartitioned) {
  const BadOrderCase cases[] = {
      {"sorted", "", "tables.ZIDX.row_order: expected \"key\", \"shuffled\", \"stored\" or \"partitioned\""},
      {"key", R"(, "partitions": 3)", "tables.ZIDX.partitions: needs \"row_order\": \"partitioned\""},
      {"partitioned", R"(, "partitions": 0)", "tables.ZIDX.partitions: expected at least 1 partition"},
  };
  for (const BadOrderCase& c : cases) {
    const std::string system = index_system(c.order, 0, c.more);
    EXPECT_NE(rfcsim_load_system(system.c_str()), 0) << c.order << c.more;
    EXPECT_NE(std::string(rfcsim_last_error()).find(c.error), std::string::npos) << rfcsim_last_error();
    rfcsim_reset();
  }
}

}  // namespace
}  // namespace rfcsim_test
