// RFC_READ_TABLE and the wide reader on the default system's tables: field
// lists planned with NO_DATA, the DATA line's limit, wide rows read in groups
// and joined on the key, and the large generated table.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

// Reads the default system's tables through RFC_READ_TABLE and its variants and compares layouts,
// refusals and values with known rows. The fixture's read() sends a ReadRequest over the test's
// own connection and returns columns and work areas, which the helpers cut by offset, trim and
// key. Rows can come back in a different order from call to call, so the tests sort them or
// collect them in maps before comparing. Field lists and types come from DDIF_FIELDINFO_GET, and a
// running count of rows read shows how much of the large table a condition touches.
class DefaultTablesTest : public SimulatorTest {
 protected:
  ReadResult read(const ReadRequest& request) { return read_table(connection.get(), request); }
  Connection connection;
};

// Takes blanks off both ends, since numbers are right-aligned in the work area and texts
// left-aligned. A value of blanks only becomes empty.
std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : rtrim(text.substr(first));
}

// The fields of ZQF_WIDE that the work area can hold: all but the strings.
std::vector<std::string> readable_wide_fields(RFC_CONNECTION_HANDLE connection) {
  // Only TABNAME is set, so the call describes the whole table. The names keep the order of
  // DFIES_TAB, which becomes the column order of the reads that use them.
  Function ddif(connection, "DDIF_FIELDINFO_GET");
  set_chars(ddif.get(), "TABNAME", "ZQF_WIDE");
  EXPECT_EQ(RfcInvoke(connection, ddif.get(), nullptr), RFC_OK);
  std::vector<std::string> names;
  for (const Row& row : read_rows(table_of(ddif.get(), "DFIES_TAB"))) {
    const std::string& type = row.at("DATATYPE");
    if (type != "STRG" && type != "RSTR" && type != "SSTR") names.push_back(row.at("FIELDNAME"));
  }
  return names;
}

TEST_F(DefaultTablesTest, NoDataGivesTheLayoutOfFieldsTooWideForData) {
  // The option line is no valid condition. With NO_DATA set the call must succeed all the same,
  // which shows that OPTIONS is not parsed when only the layout is wanted.
  ReadRequest request{"ZQF_WIDE", readable_wide_fields(connection.get()), {"THIS IS NOT CHECKED"}, "|", 0, 0, true};
  const ReadResult plan = read(request);
  ASSERT_EQ(plan.rc, RFC_OK) << plan.message;
  EXPECT_TRUE(plan.data.empty());
  ASSERT_EQ(plan.columns.size(), 59u) << "every field but the STRG, RSTR and SSTR ones";
  const Column& last = plan.columns.back();
  // More than twice the 512 characters of a DATA line, so this field list can be planned but not
  // read at once.
  EXPECT_GE(last.offset + last.length, 1100u);

  request.no_data = false;
  // The invalid condition has to go, or the refusal below could come from it and not from the
  // width.
  request.options.clear();
  const ReadResult refused = read(request);
  EXPECT_EQ(refused.rc, RFC_ABAP_EXCEPTION);
  EXPECT_EQ(refused.key, "DATA_BUFFER_EXCEEDED");
  // The width in the message must equal the end of the last planned column, delimiters included,
  // so the plan and the refusal have to compute it alike.
  EXPECT_NE(refused.message.find("need " + std::to_string(last.offset + last.length) + " characters"),
            std::string::npos)
      << refused.message;
}

TEST_F(DefaultTablesTest, FieldsThatCannotBeReadAreRefused) {
  // The second name exists in upper case as DOCNR: field names are matched with their case.
  for (const char* field : {"NO_SUCH_FIELD", "docnr"}) {
    for (const char* reader : {"RFC_READ_TABLE", "ZQF_READ_TABLE_WHOLE"}) {
      const ReadResult result = read({"ZQF_WIDE", {"DOCNR", field}, {}, "", 0, 0, true, reader});
      EXPECT_EQ(result.key, "FIELD_NOT_VALID") << field << " through " << reader;
    }
  }
  // A copy that reads tables with strings refuses the string fields, named or
  // not (no field list means every field of the table).
  for (const char* field : {"NOTE", "BLOB", "SHORTTEXT"}) {
    const ReadResult result = read({"ZQF_NOTES", {"DOCNR", field}, {}, "", 0, 0, true, "ZQF_READ_TABLE_WHOLE"});
    EXPECT_EQ(result.key, "FIELD_NOT_VALID") << field;
  }
  // With no field list the refusal names SHORTTEXT, although NOTE and BLOB are strings as well.
  const ReadResult all = read({"ZQF_NOTES", {}, {}, "", 0, 0, true, "ZQF_READ_TABLE_WHOLE"});
  EXPECT_EQ(all.key, "FIELD_NOT_VALID");
  EXPECT_EQ(all.message, "Field SHORTTEXT of table ZQF_NOTES is a string (SSTR): it cannot be read into the work area");
  // Reading a field that is not a string from the same table works, so it is the selected fields
  // that this reader refuses, not the table.
  EXPECT_EQ(read({"ZQF_NOTES", {"DOCNR"}, {}, "", 0, 0, false, "ZQF_READ_TABLE_WHOLE"}).rc, RFC_OK);
}

// RFC_READ_TABLE casts the whole line of a table with strings, whatever
// FIELDS names: a runtime error, with or without data.
TEST_F(DefaultTablesTest, ATableWithStringsEndsTheStandardReaderInARuntimeError) {
  for (const bool no_data : {true, false}) {
    Connection fresh;  // the runtime error closes the connection
    const ReadResult result = read_table(fresh.get(), {"ZQF_NOTES", {"DOCNR"}, {}, "", 0, 0, no_data});
    EXPECT_EQ(result.rc, RFC_ABAP_RUNTIME_FAILURE);
    EXPECT_EQ(result.key, "ASSIGN_CASTING_ILLEGAL_CAST");
    // Names all three string fields although the request asks for DOCNR alone.
    EXPECT_EQ(result.message,
              "Runtime error ASSIGN_CASTING_ILLEGAL_CAST in SAPLSDTX: the line of table ZQF_NOTES cannot be cast to "
              "the work area; it has the string fields SHORTTEXT (SSTR), NOTE (STRG), BLOB (RSTR)");
  }
}

// Rows by key, each value cut by OFFSET and LENGTH and trimmed.
using Table = std::map<std::string, std::map<std::string, std::string>>;

// Adds the rows to `out` under an id made of the key values, so calls with different columns of
// the same row fill one entry. Every name in `key` must be among the result's columns, otherwise
// at() throws.
void collect(const ReadResult& result, const std::vector<std::string>& key, Table& out) {
  for (std::size_t r = 0; r < result.data.size(); ++r) {
    std::map<std::string, std::string> values;
    for (std::size_t k = 0; k < result.columns.size(); ++k) values[result.columns[k].name] = result.cut(r, k);
    std::string id;
    // The id uses the untrimmed values, so its parts have fixed widths: client 001, document 4711
    // and item 000010 give `001/4711      /000010/`.
    for (const std::string& name : key) id += values.at(name) + "/";
    for (const auto& value : values) out[id][value.first] = trim(value.second);
  }
}

// Reads ZQF_WIDE once through the wide reader and once in column groups that fit a DATA line, and
// expects the same table from both. Each group carries the key, so that collect() can put the
// pieces of a row together again whatever order they arrive in.
TEST_F(DefaultTablesTest, GroupsThatFitDataJoinOnTheKeyToTheWideRead) {
  const std::vector<std::string> key = {"MANDT", "DOCNR", "ITEMNR"};
  const std::vector<std::string> fields = readable_wide_fields(connection.get());
  const ReadResult wide = read({"ZQF_WIDE", fields, {}, "|", 0, 0, false, "ZRFC_READ_TABLE_WIDE"});
  ASSERT_EQ(wide.rc, RFC_OK) << wide.message;
  ASSERT_EQ(wide.data.size(), 307u) << "7 stored rows and 300 generated ones";
  Table expected;
  collect(wide, key, expected);
  ASSERT_EQ(expected.size(), 307u) << "the keys are unique";

  // Plan groups of at most 512 characters with the key in each, as a reader does.
  const ReadResult plan = read({"ZQF_WIDE", fields, {}, "|", 0, 0, true});
  std::vector<std::vector<std::string>> groups;
  std::size_t width = 0;
  for (const Column& column : plan.columns) {
    // The key columns already open each group, so taking them from the plan as well would select
    // them twice.
    if (column.name == "MANDT" || column.name == "DOCNR" || column.name == "ITEMNR") continue;
    // The 1 is the delimiter in front of the column. A group may reach 512 exactly; the column
    // that would go past it starts the next group. The first column always starts one.
    if (groups.empty() || width + 1 + column.length > 512) {
      groups.push_back(key);
      // MANDT, DOCNR and ITEMNR with the two delimiters between them: 21 characters. A column of
      // 40 would then bring the width to 62.
      width = 3 + 1 + 10 + 1 + 6;
    }
    groups.back().push_back(column.name);
    width += 1 + column.length;
  }
  // The layout spans at least 1,100 characters, and two lines of 512 hold only 1,024.
  ASSERT_GE(groups.size(), 3u);
  Table joined;
  for (const std::vector<std::string>& group : groups) {
    // Ranges of the key, as a reader that cannot hold the whole table reads:
    // the table's order changes from call to call, a range's rows do not.
    for (const char* range :
         {"DOCNR < 'B000000001'", "DOCNR >= 'B000000001' AND DOCNR < 'B000000200'", "DOCNR >= 'B000000200'"}) {
      // The three ranges meet without gap or overlap: the first ends just below the value at which
      // the second begins, and so does the second before the third. Each row is therefore returned
      // once per group.
      const ReadResult page = read({"ZQF_WIDE", group, {range}, "|", 0, 0, false});
      ASSERT_EQ(page.rc, RFC_OK) << page.message;
      collect(page, key, joined);
    }
  }
  // Compares keys, column names and values together, so a lost row, a column missing from the
  // groups or a value cut at the wrong place fails here.
  EXPECT_EQ(joined, expected);

  const auto& first = expected.at("001/4711      /000010/");
  EXPECT_EQ(first.at("AMOUNT"), "1234.56-");
  // The text contains the delimiter itself. Splitting the work area at `|` would break it; cutting
  // by offset and length does not.
  EXPECT_EQ(first.at("TEXT01"), "a|b;c,d\te");
  // Two of these characters take two UTF-16 units each, so the columns behind them come out right
  // only if offsets count units and not characters.
  EXPECT_EQ(first.at("TEXT04"), "𠮷野家 😀");
  EXPECT_EQ(first.at("BUDAT"), "00000000");
  // Sign, leading digit, point, nine decimals and the four characters of the exponent make 16; a
  // tenth decimal would not fit.
  EXPECT_EQ(first.at("RATIO"), "-2.500000000E-03") << "rounded to the 16 characters of FLTP's LENG";
  EXPECT_EQ(first.at("GUID").size(), 16u) << "the first 8 of its 16 bytes";
  // All 34 digits fill the field's LENG, as this type has no place set aside for a sign.
  EXPECT_EQ(expected.at("001/Ärger     /000001/").at("DF34"), "1234567890123456789012345678901234");
}

// The table's rows in key order, which a shuffled table does not return them in.
std::vector<std::pair<std::string, std::string>> in_key_order(const ReadResult& result) {
  // Expects DOCNR, ITEMNR and TEXT01 as the first three columns, in this order. The first two are
  // joined with their blanks, so that the combined text sorts as the key does.
  std::vector<std::pair<std::string, std::string>> rows;  // key, TEXT01
  for (std::size_t r = 0; r < result.data.size(); ++r)
    rows.emplace_back(result.cut(r, 0) + result.cut(r, 1), result.cut(r, 2));
  // Compares UTF-16 units and not UTF-8 bytes, because the two orders differ for characters
  // outside the BMP.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return u16(a.first) < u16(b.first); });
  return rows;
}

TEST_F(DefaultTablesTest, WideTableMergesStoredAndGeneratedRowsInKeyOrder) {
  const ReadResult result = read({"ZQF_WIDE", {"DOCNR", "ITEMNR", "TEXT01"}, {}, "|", 0, 0, false});
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  ASSERT_EQ(result.data.size(), 307u);
  const std::vector<std::pair<std::string, std::string>> rows = in_key_order(result);
  // Four stored rows sort before the generated ones and three after them. Items 000007 to 000306
  // are the 300 generated rows, at positions 4 to 303.
  EXPECT_EQ(rows[0].first, "4711      000010");
  EXPECT_EQ(rows[3].first, "B000000000000003");
  EXPECT_EQ(rows[4].first, "B000000000000007") << "generated rows take the row numbers after the 7 stored ones";
  EXPECT_EQ(rows[303].first, "B000000000000306");
  EXPECT_EQ(trim(rows[304].second), "after the generated rows");
  EXPECT_EQ(rows[306].first, "Ärger     000001");
}

TEST_F(DefaultTablesTest, LargeTableReadsItsLastRowsAndSelects) {
  // The limit of 10 is above the three rows that match, so the condition alone decides the result.
  const ReadResult tail = read({"ZQF_LARGE", {}, {"CONNID = '0027' AND FLDATE >= '20390910'"}, "|", 0, 10, false});
  ASSERT_EQ(tail.rc, RFC_OK) << tail.message;
  std::vector<std::string> rows;
  for (const std::u16string& area : tail.data) rows.push_back(utf8(area.data(), area.size()));
  std::sort(rows.begin(), rows.end());
  // The amounts and numbers end in a blank before the delimiter: the place of the sign, empty for
  // positive values.
  EXPECT_EQ(rows, (std::vector<std::string>{"001|B00|0027|20390910|        999.97 |JPY  |     9997 |     9997 ",
                                            "001|B00|0027|20390911|        999.98 |GBP  |     9998 |     9998 ",
                                            "001|B00|0027|20390912|        999.99 |CHF  |     9999 |     9999 "}));

  const ReadResult first_days = read({"ZQF_LARGE", {"CONNID"}, {"FLDATE = '20000101'"}, "", 0, 0, false});
  ASSERT_EQ(first_days.rc, RFC_OK) << first_days.message;
  // A million rows at 36,500 days per connection fill 27 connections and leave 14,500 rows for the
  // last one, whose final day is therefore 20390912.
  ASSERT_EQ(first_days.data.size(), 28u) << "one per 36,500 days";
  std::set<std::string> connections;
  for (std::size_t r = 0; r < first_days.data.size(); ++r) connections.insert(first_days.cut(r, 0));
  EXPECT_EQ(*connections.rbegin(), "0027");
  // The set drops duplicates, so 28 entries show that each row has a connection of its own.
  EXPECT_EQ(connections.size(), 28u);
}

// An OR of conditions that pick rows by their keys goes through the index
// once per key: the selection visits those rows only, however far apart,
// and a row meets only the part of its own key.
TEST_F(DefaultTablesTest, AnOrOfKeysVisitsOnlyTheirRows) {
  // Ten parts with nine different keys, as 0000/20000103 occurs twice: once with a comparison that
  // fails and once alone, so that its row must still be found. The key with ZZZ is not in the
  // table, which leaves eight rows to visit, and three of them fail the rest of their part. The
  // lines break between tokens only, because each option line is parsed on its own.
  const std::vector<std::string> picked = {"( CARRID = 'B00' AND CONNID = '0027' AND FLDATE = '20390912'",
                                           "AND PRICE >= '999.99' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0000' AND FLDATE = '20000101'",
                                           "AND PRICE >= '999999' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0001' AND FLDATE = '20000102' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0000' AND FLDATE = '20000103'",
                                           "AND SEATSMAX < '0' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0000' AND FLDATE = '20000103' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0027' AND FLDATE = '20390911'",
                                           "AND PRICE < '0' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0009' AND FLDATE = '20000104' ) OR",
                                           "( CARRID = 'ZZZ' AND CONNID = '0000' AND FLDATE = '20000101' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0001' AND FLDATE = '20000101' ) OR",
                                           "( CARRID = 'B00' AND CONNID = '0000' AND FLDATE = '20000105'",
                                           "AND SEATSMAX < '0' )"};
  // The count runs on across calls, so only the difference around a read says what that read
  // visited.
  const unsigned long before = rfcsim_rows_read();
  const ReadResult result = read({"ZQF_LARGE", {"CARRID", "CONNID", "FLDATE"}, picked, "|", 0, 0, false});
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  std::vector<std::string> rows;
  for (const std::u16string& area : result.data) rows.push_back(utf8(area.data(), area.size()));
  std::sort(rows.begin(), rows.end());
  // The keys that exist, each once, and met by the rest of its part.
  const unsigned long visited = rfcsim_rows_read() - before;
  EXPECT_EQ(rows, (std::vector<std::string>{"B00|0000|20000103", "B00|0001|20000101", "B00|0001|20000102",
                                            "B00|0009|20000104", "B00|0027|20390912"}));
  EXPECT_EQ(visited, 8u) << "one row per key that the table holds, not the million between them";

  // Comparisons each ANDed with the OR of the keys they are asked for, a key
  // in several parts: the same, a row met by the parts of its key only.
  const auto key = [](const char* connid, const char* fldate) {
    // A whole key takes 58 characters, 63 with ` ) OR` behind it, which stays within the 72 of an
    // option line.
    return std::string("CARRID = 'B00' AND CONNID = '") + connid + "' AND FLDATE = '" + fldate + "'";
  };
  // The same nine keys, now spread over ORs inside ANDs. AND binds more tightly than OR, so a key
  // needs no parentheses of its own. Key 0027/20390912 is in the first part, which holds, and in
  // the last, which does not; 0001/20000101 fails with its comparison but matches where it stands
  // alone. Both rows must come back once.
  const std::vector<std::string> shared = {"SEATSMAX >= '0' AND (",
                                           key("0027", "20390912") + " OR",
                                           key("0000", "20000101") + " ) OR",
                                           "SEATSMAX < '0' AND (",
                                           key("0001", "20000102") + " OR",
                                           key("0000", "20000103") + " ) OR",
                                           "SEATSMAX >= '0' AND",
                                           key("0000", "20000103") + " OR",
                                           "SEATSMAX < '0' AND",
                                           key("0027", "20390911") + " OR",
                                           "SEATSMAX >= '0' AND (",
                                           key("0009", "20000104") + " OR",
                                           "CARRID = 'ZZZ' AND CONNID = '0000' AND FLDATE = '20000101' ) OR",
                                           "SEATSMAX < '0' AND (",
                                           key("0001", "20000101") + " OR",
                                           key("0000", "20000105") + " ) OR",
                                           key("0001", "20000101") + " OR",
                                           "SEATSMAX < '0' AND",
                                           key("0027", "20390912")};
  const unsigned long again = rfcsim_rows_read();
  const ReadResult met = read({"ZQF_LARGE", {"CARRID", "CONNID", "FLDATE"}, shared, "|", 0, 0, false});
  ASSERT_EQ(met.rc, RFC_OK) << met.message;
  std::vector<std::string> met_rows;
  for (const std::u16string& area : met.data) met_rows.push_back(utf8(area.data(), area.size()));
  std::sort(met_rows.begin(), met_rows.end());
  EXPECT_EQ(met_rows, (std::vector<std::string>{"B00|0000|20000101", "B00|0000|20000103", "B00|0001|20000101",
                                                "B00|0009|20000104", "B00|0027|20390912"}));
  // A key listed in two parts still costs one visit: the parts name more keys than the eight rows
  // counted here.
  EXPECT_EQ(rfcsim_rows_read() - again, 8u) << "one row per key that the table holds";
}

// The lengths are the digit texts that DFIES_TAB returns, leading zeros included, as they are
// compared as strings. The table comes last so that entries for ZQF_WIDE can leave it out.
struct FieldInfoCase {
  const char* field;
  const char* datatype;
  const char* inttype;
  const char* leng;
  const char* decimals;
  const char* outputlen;
  const char* intlen;
  const char* table = "ZQF_WIDE";
};

// INTLEN counts bytes: PERIOD's six characters take 12 in UTF-16, and the packed RATE takes 5, for
// nine digits and a sign at two to a byte. PIECES, with eleven digits and a sign, takes 6.
const FieldInfoCase kFieldInfo[] = {
    {"PERIOD", "ACCP", "N", "000006", "000000", "000007", "000012"},
    {"SHORTTEXT", "SSTR", "g", "000040", "000000", "000040", "000008", "ZQF_NOTES"},
    {"DF16", "D16D", "a", "000016", "000000", "000024", "000008"},
    {"DF34", "D34D", "e", "000034", "000000", "000046", "000016"},
    {"RATE", "DEC", "P", "000009", "000004", "000012", "000005"},
    {"PIECES", "DEC", "P", "000011", "000000", "000015", "000006"},
    {"NOTE", "STRG", "g", "000000", "000000", "000000", "000008", "ZQF_NOTES"},
};

TEST_F(DefaultTablesTest, FieldInfoDescribesTheNewDictionaryTypes) {
  for (const FieldInfoCase& c : kFieldInfo) {
    // A new function object per case, so that no rows of the previous description are left in
    // DFIES_TAB.
    Function ddif(connection.get(), "DDIF_FIELDINFO_GET");
    set_chars(ddif.get(), "TABNAME", c.table);
    set_chars(ddif.get(), "FIELDNAME", c.field);
    ASSERT_EQ(RfcInvoke(connection.get(), ddif.get(), nullptr), RFC_OK) << c.field;
    const std::vector<Row> rows = read_rows(table_of(ddif.get(), "DFIES_TAB"));
    // Setting FIELDNAME narrows the description to one field, and rows[0] is read below only if
    // that row is there.
    ASSERT_EQ(rows.size(), 1u) << c.field;
    const Row expected = {{"DATATYPE", c.datatype}, {"INTTYPE", c.inttype},     {"LENG", c.leng},
                          {"DECIMALS", c.decimals}, {"OUTPUTLEN", c.outputlen}, {"INTLEN", c.intlen}};
    for (const auto& value : expected)
      EXPECT_EQ(rows[0].at(value.first), value.second) << c.field << " " << value.first;
  }
}

// ZQF_WIDE has every dictionary type but the strings, which ZQF_NOTES has.
TEST_F(DefaultTablesTest, WideTableHasEveryDictionaryType) {
  std::map<std::string, std::set<std::string>> types;
  std::map<std::string, std::vector<std::string>> keys;
  std::size_t wide_fields = 0;
  for (const char* table : {"ZQF_WIDE", "ZQF_NOTES"}) {
    Function ddif(connection.get(), "DDIF_FIELDINFO_GET");
    set_chars(ddif.get(), "TABNAME", table);
    ASSERT_EQ(RfcInvoke(connection.get(), ddif.get(), nullptr), RFC_OK);
    const std::vector<Row> rows = read_rows(table_of(ddif.get(), "DFIES_TAB"));
    for (const Row& row : rows) {
      types[table].insert(row.at("DATATYPE"));
      // Collected in the order of the rows, so the comparison below checks the order of the key
      // fields as well as their names.
      if (row.at("KEYFLAG") == "X") keys[table].push_back(row.at("FIELDNAME"));
    }
    if (std::string(table) == "ZQF_WIDE") wide_fields = rows.size();
  }
  EXPECT_GE(wide_fields, 59u);
  for (const char* table : {"ZQF_WIDE", "ZQF_NOTES"}) {
    EXPECT_EQ(keys[table], (std::vector<std::string>{"MANDT", "DOCNR", "ITEMNR"})) << table;
  }
  // The sets must be equal, so a type added to the table fails here just as a missing one does.
  EXPECT_EQ(types["ZQF_WIDE"],
            (std::set<std::string>{"CHAR", "CLNT", "LANG", "CUKY", "UNIT", "NUMC", "ACCP", "DATS", "TIMS", "CURR",
                                   "QUAN", "DEC",  "INT1", "INT2", "INT4", "INT8", "FLTP", "RAW",  "D16D", "D34D"}));
  EXPECT_EQ(types["ZQF_NOTES"], (std::set<std::string>{"CLNT", "CHAR", "NUMC", "SSTR", "STRG", "RSTR"}));
}

}  // namespace
}  // namespace rfcsim_test
