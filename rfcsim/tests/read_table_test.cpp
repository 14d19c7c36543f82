// RFC_READ_TABLE and the wide reader on the default system's tables: field
// lists planned with NO_DATA, the DATA line's limit, wide rows read in groups
// and joined on the key, and the large generated table.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

class DefaultTablesTest : public SimulatorTest {
 protected:
  ReadResult read(const ReadRequest& request) { return read_table(connection.get(), request); }
  Connection connection;
};

// Text of blanks alone gives an empty string. At the front just blanks are dropped, so a leading
// tab stays.
std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : rtrim(text.substr(first));
}

// The fields of ZQF_WIDE that the work area can hold: all but the strings.
std::vector<std::string> readable_wide_fields(RFC_CONNECTION_HANDLE connection) {
  Function ddif(connection, "DDIF_FIELDINFO_GET");
  set_chars(ddif.get(), "TABNAME", "ZQF_WIDE");
  EXPECT_EQ(RfcInvoke(connection, ddif.get(), nullptr), RFC_OK);
  std::vector<std::string> names;
  for (const Row& row : read_rows(table_of(ddif.get(), "DFIES_TAB"))) {
    const std::string& type = row.at("DATATYPE");
    // The names keep the order in which DFIES_TAB lists them, and the layouts planned from them
    // follow it.
    if (type != "STRG" && type != "RSTR" && type != "SSTR") names.push_back(row.at("FIELDNAME"));
  }
  return names;
}

TEST_F(DefaultTablesTest, NoDataGivesTheLayoutOfFieldsTooWideForData) {
  // The condition is not valid, yet the call has to succeed: with NO_DATA set, the last value
  // here, the options are not looked at.
  ReadRequest request{"ZQF_WIDE", readable_wide_fields(connection.get()), {"THIS IS NOT CHECKED"}, "|", 0, 0, true};
  const ReadResult plan = read(request);
  ASSERT_EQ(plan.rc, RFC_OK) << plan.message;
  EXPECT_TRUE(plan.data.empty());
  ASSERT_EQ(plan.columns.size(), 59u) << "every field but the STRG, RSTR and SSTR ones";
  const Column& last = plan.columns.back();
  // A layout of 1,100 characters or more cannot fit the DATA line of 512, so the same field list
  // must fail once data is asked for.
  EXPECT_GE(last.offset + last.length, 1100u);

  request.no_data = false;
  // With data wanted the invalid condition would count, so it goes, which leaves the width as the
  // reason for the refusal.
  request.options.clear();
  const ReadResult refused = read(request);
  EXPECT_EQ(refused.rc, RFC_ABAP_EXCEPTION);
  EXPECT_EQ(refused.key, "DATA_BUFFER_EXCEEDED");
  // The length the message must name is the end of the last planned column; no delimiter is
  // counted after it.
  EXPECT_NE(refused.message.find("need " + std::to_string(last.offset + last.length) + " characters"),
            std::string::npos)
      << refused.message;
}

TEST_F(DefaultTablesTest, FieldsThatCannotBeReadAreRefused) {
  // "docnr" is in the list because field names are matched by case: DOCNR is accepted, its
  // lower-case form is not. The string fields are refused by the reader with the long line as
  // well, so the refusal does not depend on the room in DATA.
  for (const char* field : {"NOTE", "BLOB", "SHORTTEXT", "NO_SUCH_FIELD", "docnr"}) {
    for (const char* reader : {"RFC_READ_TABLE", "ZQF_READ_TABLE_WHOLE"}) {
      // DOCNR comes first and is valid, so the error belongs to the second field. NO_DATA keeps
      // the width of the line out of the result.
      const ReadResult result = read({"ZQF_WIDE", {"DOCNR", field}, {}, "", 0, 0, true, reader});
      EXPECT_EQ(result.key, "FIELD_NOT_VALID") << field << " through " << reader;
    }
  }
  // No field list means every field of the table, its strings too.
  const ReadResult all = read({"ZQF_WIDE", {}, {}, "", 0, 0, true});
  EXPECT_EQ(all.key, "FIELD_NOT_VALID");
  EXPECT_EQ(all.message, "Field SHORTTEXT of table ZQF_WIDE is a string (SSTR): it cannot be read into the work area");
}

// Rows by key, each value cut by OFFSET and LENGTH and trimmed.
using Table = std::map<std::string, std::map<std::string, std::string>>;

// Adds the rows of one result to "out", which may already hold other columns of the same rows:
// this is how the groups of a wide table are joined. The result must contain every key field, or
// values.at throws. Collecting the same row and column again overwrites the value.
void collect(const ReadResult& result, const std::vector<std::string>& key, Table& out) {
  for (std::size_t r = 0; r < result.data.size(); ++r) {
    std::map<std::string, std::string> values;
    // The values are kept with their blanks at first, because the id is built from key values at
    // full width. They are trimmed when they go into "out".
    for (std::size_t k = 0; k < result.columns.size(); ++k) values[result.columns[k].name] = result.cut(r, k);
    std::string id;
    for (const std::string& name : key) id += values.at(name) + "/";
    for (const auto& value : values) out[id][value.first] = trim(value.second);
  }
}

TEST_F(DefaultTablesTest, GroupsThatFitDataJoinOnTheKeyToTheWideRead) {
  const std::vector<std::string> key = {"MANDT", "DOCNR", "ITEMNR"};
  const std::vector<std::string> fields = readable_wide_fields(connection.get());
  const ReadResult wide = read({"ZQF_WIDE", fields, {}, "|", 0, 0, false, "ZRFC_READ_TABLE_WIDE"});
  ASSERT_EQ(wide.rc, RFC_OK) << wide.message;
  ASSERT_EQ(wide.data.size(), 307u) << "7 stored rows and 300 generated ones";
  Table expected;
  collect(wide, key, expected);
  // Two rows with the same key would share one entry of the map, so a count below the 307 rows
  // read would reveal a duplicate.
  ASSERT_EQ(expected.size(), 307u) << "the keys are unique";

  // Plan groups of at most 512 characters with the key in each, as a reader does.
  const ReadResult plan = read({"ZQF_WIDE", fields, {}, "|", 0, 0, true});
  std::vector<std::vector<std::string>> groups;
  std::size_t width = 0;
  for (const Column& column : plan.columns) {
    // The key fields are skipped because every group already starts with them.
    if (column.name == "MANDT" || column.name == "DOCNR" || column.name == "ITEMNR") continue;
    // The 1 is the delimiter before the column, and a line of exactly 512 still fits. Beside the
    // key, which takes 21, a group has room for one column of up to 490 characters: 21 + 1 + 490 =
    // 512.
    if (groups.empty() || width + 1 + column.length > 512) {
      groups.push_back(key);
      // The width of the key with its delimiters: MANDT 3, DOCNR 10 and ITEMNR 6 with two
      // delimiters between them make 21.
      width = 3 + 1 + 10 + 1 + 6;
    }
    groups.back().push_back(column.name);
    width += 1 + column.length;
  }
  // The plan is at least 1,100 wide, as the NO_DATA test checks. Without the 21 of the key that
  // leaves 1,079, and a group takes at most 491 of it, so two groups cannot be enough.
  ASSERT_GE(groups.size(), 3u);
  Table joined;
  for (const std::vector<std::string>& group : groups) {
    // Pages of 100 rows, as a reader that cannot hold the whole table would read.
    for (int skips = 0; skips < 307; skips += 100) {
      // The pages start at 0, 100, 200 and 300, and the last one has 7 rows. Paging by position
      // needs the same row order on every call within a group; between groups the order does not
      // matter, as rows are joined by key.
      const ReadResult page = read({"ZQF_WIDE", group, {}, "|", skips, 100, false});
      ASSERT_EQ(page.rc, RFC_OK) << page.message;
      collect(page, key, joined);
    }
  }
  // Comparing the whole maps catches a missing row, a missing column and a differing value alike.
  EXPECT_EQ(joined, expected);

  // The id holds DOCNR padded to its 10 characters: "4711" and six blanks.
  const auto& first = expected.at("001/4711      /000010/");
  EXPECT_EQ(first.at("AMOUNT"), "1234.56-");
  // The value contains the delimiter itself, so splitting the line at "|" would tear it apart.
  // Cutting by OFFSET and LENGTH does not.
  EXPECT_EQ(first.at("TEXT01"), "a|b;c,d\te");
  // The first and the last character take two UTF-16 units each, so these five characters and the
  // blank fill 8 units less one for each single-unit count: 2 + 1 + 1 + 1 + 2 = 7.
  EXPECT_EQ(first.at("TEXT04"), "𠮷野家 😀");
  EXPECT_EQ(first.at("BUDAT"), "00000000");
  EXPECT_EQ(first.at("RATIO"), "-2.500000000E-03") << "rounded to the 16 characters of FLTP's LENG";
  EXPECT_EQ(first.at("GUID").size(), 16u) << "the first 8 of its 16 bytes";
  EXPECT_EQ(expected.at("001/Ärger     /000001/").at("DF34"), "1234567890123456789012345678901234");
}

TEST_F(DefaultTablesTest, WideTableMergesStoredAndGeneratedRowsInKeyOrder) {
  const ReadResult result = read({"ZQF_WIDE", {"DOCNR", "ITEMNR", "TEXT01"}, {}, "|", 0, 0, false});
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  ASSERT_EQ(result.data.size(), 307u);
  std::vector<std::string> keys;
  // DOCNR (10) and ITEMNR (6) are joined with their blanks, so each key has 16 characters and
  // compares position by position.
  for (std::size_t r = 0; r < result.data.size(); ++r) keys.push_back(result.cut(r, 0) + result.cut(r, 1));
  EXPECT_EQ(keys[0], "4711      000010");
  EXPECT_EQ(keys[3], "B000000000000003");
  // Row numbers count from 0, so the stored rows take 0 to 6 and the generated ones 7 to 306. Four
  // stored rows sort before them, which puts number n at index n - 3: 7 at index 4 and 306 at
  // index 303. The other three stored rows follow at 304 to 306.
  EXPECT_EQ(keys[4], "B000000000000007") << "generated rows take the row numbers after the 7 stored ones";
  EXPECT_EQ(keys[303], "B000000000000306");
  EXPECT_EQ(trim(result.cut(304, 2)), "after the generated rows");
  EXPECT_EQ(keys[306], "Ärger     000001");
  // The keys are compared as UTF-16 units. Comparing the UTF-8 bytes can give another order once
  // surrogate pairs meet characters from U+E000 up.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                             [](const std::string& a, const std::string& b) { return u16(a) < u16(b); }));
}

TEST_F(DefaultTablesTest, LargeTableReadsItsLastRowsAndSelects) {
  // Ten rows are asked for and three come back, because the table ends after 1,000,000 rows.
  // Reading past the end is not an error.
  const ReadResult tail = read({"ZQF_LARGE", {}, {}, "|", 999997, 10, false});
  ASSERT_EQ(tail.rc, RFC_OK) << tail.message;
  std::vector<std::string> rows;
  for (const std::u16string& area : tail.data) rows.push_back(utf8(area.data(), area.size()));
  EXPECT_EQ(rows, (std::vector<std::string>{"001|B00|0027|20390910|        999.97 |JPY  |     9997 |     9997 ",
                                            "001|B00|0027|20390911|        999.98 |GBP  |     9998 |     9998 ",
                                            "001|B00|0027|20390912|        999.99 |CHF  |     9999 |     9999 "}));

  const ReadResult first_days = read({"ZQF_LARGE", {"CONNID"}, {"FLDATE = '20000101'"}, "", 0, 0, false});
  ASSERT_EQ(first_days.rc, RFC_OK) << first_days.message;
  // The dates start over every 36,500 rows, and 1,000,000 / 36,500 is 27.4, so the first day
  // occurs 28 times, with CONNID 0000 to 0027. The last row fits this: 999,999 - 27 * 36,500 =
  // 14,499 days after 2000-01-01 is 2039-09-12.
  ASSERT_EQ(first_days.data.size(), 28u) << "one per 36,500 days";
  EXPECT_EQ(first_days.cut(27, 0), "0027");
}

// The numbers are kept as text because DFIES_TAB returns them as six digits with leading zeros,
// and the test compares them as they come.
struct FieldInfoCase {
  const char* field;
  const char* datatype;
  const char* inttype;
  const char* leng;
  const char* decimals;
  const char* outputlen;
  // Counted in bytes: the 6 characters of PERIOD take 12 in UTF-16, and the 9 digits of RATE with
  // the sign take 10 half bytes, so 5.
  const char* intlen;
};

const FieldInfoCase kFieldInfo[] = {
    {"PERIOD", "ACCP", "N", "000006", "000000", "000007", "000012"},
    {"SHORTTEXT", "SSTR", "g", "000040", "000000", "000040", "000008"},
    {"DF16", "D16D", "a", "000016", "000000", "000024", "000008"},
    {"DF34", "D34D", "e", "000034", "000000", "000046", "000016"},
    {"RATE", "DEC", "P", "000009", "000004", "000012", "000005"},
    {"PIECES", "DEC", "P", "000011", "000000", "000015", "000006"},
    {"NOTE", "STRG", "g", "000000", "000000", "000000", "000008"},
};

TEST_F(DefaultTablesTest, FieldInfoDescribesTheNewDictionaryTypes) {
  for (const FieldInfoCase& c : kFieldInfo) {
    Function ddif(connection.get(), "DDIF_FIELDINFO_GET");
    set_chars(ddif.get(), "TABNAME", "ZQF_WIDE");
    // Naming a field cuts the answer down to its one row; the calls without FIELDNAME get the
    // whole table.
    set_chars(ddif.get(), "FIELDNAME", c.field);
    ASSERT_EQ(RfcInvoke(connection.get(), ddif.get(), nullptr), RFC_OK) << c.field;
    const std::vector<Row> rows = read_rows(table_of(ddif.get(), "DFIES_TAB"));
    ASSERT_EQ(rows.size(), 1u) << c.field;
    // The row may have more columns than these six; the others are not compared.
    const Row expected = {{"DATATYPE", c.datatype}, {"INTTYPE", c.inttype},     {"LENG", c.leng},
                          {"DECIMALS", c.decimals}, {"OUTPUTLEN", c.outputlen}, {"INTLEN", c.intlen}};
    for (const auto& value : expected)
      EXPECT_EQ(rows[0].at(value.first), value.second) << c.field << " " << value.first;
  }
}

TEST_F(DefaultTablesTest, WideTableHasEveryDictionaryType) {
  Function ddif(connection.get(), "DDIF_FIELDINFO_GET");
  set_chars(ddif.get(), "TABNAME", "ZQF_WIDE");
  ASSERT_EQ(RfcInvoke(connection.get(), ddif.get(), nullptr), RFC_OK);
  std::set<std::string> types;
  std::vector<std::string> key;
  const std::vector<Row> rows = read_rows(table_of(ddif.get(), "DFIES_TAB"));
  for (const Row& row : rows) {
    types.insert(row.at("DATATYPE"));
    if (row.at("KEYFLAG") == "X") key.push_back(row.at("FIELDNAME"));
  }
  EXPECT_GE(rows.size(), 60u);
  // The order counts here: it is the key order that the join of the groups writes out by hand.
  EXPECT_EQ(key, (std::vector<std::string>{"MANDT", "DOCNR", "ITEMNR"}));
  // The sets must be equal, so a type added to ZQF_WIDE fails the test just as a type lost from it
  // does.
  EXPECT_EQ(types, (std::set<std::string>{"CHAR", "CLNT", "LANG", "CUKY", "UNIT", "NUMC", "ACCP", "DATS",
                                          "TIMS", "CURR", "QUAN", "DEC",  "INT1", "INT2", "INT4", "INT8",
                                          "FLTP", "RAW",  "D16D", "D34D", "SSTR", "STRG", "RSTR"}));
}

}  // namespace
}  // namespace rfcsim_test
