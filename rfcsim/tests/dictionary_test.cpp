// Rows of dictionary tables in key order: stored rows sorted when loaded,
// generated rows with unique increasing keys, both merged; and the tables
// that do not load.
#include <string>
#include <vector>

#include "read_table_support.h"

namespace rfcsim_test {
namespace {

// The text is trimmed at its end only. Expected rows therefore drop the blanks after the last
// field, as in "0003|B3", but keep the padding of the fields before it.
std::vector<std::string> work_areas(const ReadResult& result) {
  std::vector<std::string> rows;
  for (const std::u16string& area : result.data) rows.push_back(rtrim(utf8(area.data(), area.size())));
  return rows;
}

class KeyOrderTest : public SimulatorTest {
 protected:
  void load(const std::string& tables) {
    // The system is loaded before the connection is opened, so that the connection works on these
    // tables.
    ASSERT_EQ(rfcsim_load_system(system_with_tables(tables).c_str()), 0) << rfcsim_last_error();
    connection = std::make_unique<Connection>();
  }
  // A count of 0 sets no limit, as the paging test relies on, so a call with only a table name
  // reads the whole table.
  ReadResult read(const std::string& table, int skips = 0, int count = 0) {
    return read_table(connection->get(), {table, {}, {}, "|", skips, count, false});
  }
  std::unique_ptr<Connection> connection;
};

TEST_F(KeyOrderTest, StoredRowsComeSortedByTheKeyFieldsInFieldOrder) {
  // TEXT is no key field and only labels the rows, so its letters come out as g, a, d, b, c, e, f.
  // K2 decides between a and b: "2" is stored as 02 and sorts before 10, while the raw texts would
  // compare the other way. K3 decides between b and c, which are equal in K1 and K2: -3 comes
  // before 2.
  load(R"({"ZKEY": {"fields": [
    {"name": "TEXT", "datatype": "CHAR", "length": 4},
    {"name": "K1", "datatype": "CHAR", "length": 3, "key": true},
    {"name": "K2", "datatype": "NUMC", "length": 2, "key": true},
    {"name": "K3", "datatype": "INT4", "key": true}],
  "rows": [["e", "b", "1", "5"], ["a", "B", "2", "0"], ["f", "Ä", "1", "0"], ["b", "B", "10", "-3"],
           ["c", "B", "10", "2"], ["d", "B ", "3", "0"], ["g", "A", "99", "7"]]}})");
  const ReadResult result = read("ZKEY");
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  // Upper case before lower case before Ä, as UTF-16 units compare; "B " is "B";
  // NUMC by its digits, INT4 by value.
  EXPECT_EQ(work_areas(result),
            (std::vector<std::string>{"g   |A  |99|        7", "a   |B  |02|        0", "d   |B  |03|        0",
                                      "b   |B  |10|        3-", "c   |B  |10|        2", "e   |b  |01|        5",
                                      "f   |Ä  |01|        0"}));
}

TEST_F(KeyOrderTest, GeneratedKeysAreUniqueAndIncreaseWithTheRowNumber) {
  // CONNID has two digits and so offers 100 values; CARRID moves on by one after 100 rows. Row
  // 2499 is 24 * 100 + 99, which gives B24 and 99.
  load(R"({"ZGENKEY": {"generate": 2500, "fields": [
    {"name": "MANDT", "datatype": "CLNT", "key": true},
    {"name": "CARRID", "datatype": "CHAR", "length": 3, "key": true},
    {"name": "CONNID", "datatype": "NUMC", "length": 2, "key": true},
    {"name": "NAME", "datatype": "CHAR", "length": 3},
    {"name": "PRICE", "datatype": "CURR", "length": 9, "decimals": 2}]}})");
  const ReadResult result = read("ZGENKEY");
  ASSERT_EQ(result.rc, RFC_OK) << result.message;
  const std::vector<std::string> rows = work_areas(result);
  ASSERT_EQ(rows.size(), 2500u);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    // The first 10 characters are the whole key: 3 for MANDT, 3 for CARRID, 2 for CONNID and two
    // separators. The parts have fixed widths, so comparing the strings compares the fields in
    // order, and strictly less rules out duplicates too.
    ASSERT_LT(rows[r - 1].substr(0, 10), rows[r].substr(0, 10)) << "row " << r;
  }
  // The last key field counts fastest; other fields keep the rules of generated values.
  EXPECT_EQ(rows[0], "001|B00|00|D0 |    0.00");
  EXPECT_EQ(rows[99], "001|B00|99|D99|    0.99");
  // NAME has room for two digits after its letter, so row 100 keeps the last two, D00, where row 0
  // shows D0. PRICE is the row number with two decimals: 100 becomes 1.00.
  EXPECT_EQ(rows[100], "001|B01|00|D00|    1.00");
  EXPECT_EQ(rows[2499], "001|B24|99|D99|   24.99");
}

TEST_F(KeyOrderTest, StoredAndGeneratedRowsMergeByKeyAndPageConsistently) {
  // Stored rows take the row numbers 0 to 2, generated ones 3 to 6: IDs 0003 to 0006.
  load(R"({"ZMIX": {"generate": 4, "fields": [
    {"name": "ID", "datatype": "NUMC", "length": 4, "key": true},
    {"name": "ORIGIN", "datatype": "CHAR", "length": 6}],
  "rows": [["9999", "stored"], ["1", "stored"], ["10", "stored"]]}})");
  const ReadResult all = read("ZMIX");
  ASSERT_EQ(all.rc, RFC_OK) << all.message;
  const std::vector<std::string> rows = work_areas(all);
  // The generated IDs fall between the stored 0001 and 0010, although the stored rows were given
  // in the order 9999, 1, 10.
  EXPECT_EQ(rows, (std::vector<std::string>{"0001|stored", "0003|B3", "0004|B4", "0005|B5", "0006|B6", "0010|stored",
                                            "9999|stored"}));
  for (int skips = 0; skips <= 8; ++skips) {
    for (int count = 0; count <= 3; ++count) {
      const std::vector<std::string> page = work_areas(read("ZMIX", skips, count));
      // Both iterators are clamped to the seven rows, since moving past end() is undefined. Skips
      // 6 with count 3 leaves one row, 9999; skips 8 is cut to 7 and expects an empty page; count
      // 0 expects everything from first on.
      const auto first = rows.begin() + std::min<std::ptrdiff_t>(skips, 7);
      const auto last = count == 0 ? rows.end() : first + std::min<std::ptrdiff_t>(count, rows.end() - first);
      EXPECT_EQ(page, std::vector<std::string>(first, last)) << "skips " << skips << ", count " << count;
    }
  }
}

struct LoadCase {
  const char* name;
  std::string tables;
  std::string reason;
};

std::ostream& operator<<(std::ostream& out, const LoadCase& c) {
  return out << c.name;
}

// The parameter more holds further members of the table object, such as "rows" or "generate". The
// comma goes in only when there are some, because JSON allows no trailing comma.
std::string one_table(const std::string& fields, const std::string& more) {
  return R"({"T": {"fields": )" + fields + (more.empty() ? "" : ", " + more) + "}}";
}

// Only K is a key field, N is not. K has room for a letter and one digit, hence 10 generated keys.
// The string must be defined before kLoadCases, which reads it during its own initialization.
const std::string kTwoKeys =
    R"([{"name": "K", "datatype": "CHAR", "length": 2, "key": true}, {"name": "N", "datatype": "NUMC", "length": 2}])";

// In the duplicate case "ab " equals "ab" because trailing blanks do not count in a CHAR key. A
// stored row takes number 0, so ten generated rows get 1 to 10, and 10 no longer fits the single
// digit. By the same count, five generated rows after one stored row have the keys A1 to A5, and
// the one at index 2 collides with the stored A3. 1234.5 has five digits for a length of 4.
const LoadCase kLoadCases[] = {
    {"duplicate stored key", one_table(kTwoKeys, R"("rows": [["ab", "1"], ["x", "2"], ["ab ", "3"]])"),
     "tables.T: rows[0] and rows[2] have the same key (K 'ab')"},
    {"key too narrow", one_table(kTwoKeys, R"("generate": 11)"),
     "tables.T: generate: the key fields have room for 10 generated keys"},
    {"stored rows count first", one_table(kTwoKeys, R"("rows": [["Z", "1"]], "generate": 10)"),
     "room for 10 generated keys, but generated rows take the row numbers up to 10"},
    {"stored key that a generated row has", one_table(kTwoKeys, R"("rows": [["A3", "1"]], "generate": 5)"),
     "tables.T: generate: generated row 2 has the key of a stored row (K 'A3')"},
    {"string key", one_table(R"([{"name": "S", "datatype": "STRG", "key": true}])", ""),
     "tables.T.fields[0]: a STRG field cannot be a key field"},
    {"fixed length given otherwise", one_table(R"([{"name": "C", "datatype": "CLNT", "length": 4}])", ""),
     "tables.T.fields[0].length: datatype CLNT has the length 3"},
    {"short string without length", one_table(R"([{"name": "S", "datatype": "SSTR"}])", ""),
     "tables.T.fields[0]: datatype SSTR needs a 'length'"},
    {"short string too long", one_table(R"([{"name": "S", "datatype": "SSTR", "length": 3}])", R"("rows": [["abcd"]])"),
     "tables.T.rows[0][0]: 'abcd' does not convert to SSTR"},
    {"packed number with more digits than its length",
     one_table(R"([{"name": "P", "datatype": "DEC", "length": 4, "decimals": 1}])", R"("rows": [["1234.5"]])"),
     "tables.T.rows[0][0]: '1234.5' does not convert to BCD"},
    {"decimal float with 17 digits",
     one_table(R"([{"name": "D", "datatype": "D16D"}])", R"("rows": [["12345678901234567"]])"),
     "tables.T.rows[0][0]: '12345678901234567' does not convert to D16D"},
    {"decimal float out of range", one_table(R"([{"name": "D", "datatype": "D16D"}])", R"("rows": [["1E+385"]])"),
     "does not convert to D16D"},
    {"row value that is no text", one_table(kTwoKeys, R"("rows": [["a", "1"], ["b", 2]])"),
     "tables.T.rows[1][1]: expected a string"},
    {"row that is no list", one_table(kTwoKeys, R"("rows": [["a", "1"], {"K": "b"}])"),
     "tables.T.rows[1]: expected a list of 2 texts, one per field"},
    {"rows that are no list", one_table(kTwoKeys, R"("rows": 5)"), "tables.T.rows: expected a list of rows"},
    {"reference of a field that is no amount",
     one_table(R"([{"name": "C", "datatype": "CUKY"}, {"name": "X", "datatype": "INT4", "reference": "C"}])", ""),
     "tables.T.fields[1].reference: only CURR and QUAN fields refer to a currency or unit field"},
    {"reference to a field the table does not have",
     one_table(R"([{"name": "A", "datatype": "CURR", "length": 9, "decimals": 2, "reference": "WAERS"}])", ""),
     "tables.T.fields[0].reference: table T has no field 'WAERS'"},
    {"reference to a table that does not exist",
     one_table(R"([{"name": "A", "datatype": "CURR", "length": 9, "decimals": 2, "reference": "NOPE-WAERS"}])", ""),
     "tables.T.fields[0].reference: no table 'NOPE'"},
    {"amount that refers to a unit",
     one_table(R"([{"name": "U", "datatype": "UNIT"},
                   {"name": "A", "datatype": "CURR", "length": 9, "decimals": 2, "reference": "U"}])",
               ""),
     "tables.T.fields[1].reference: a CURR field refers to a CUKY field, not to a UNIT field"},
    {"raw rows that are no list", one_table(kTwoKeys, R"("raw_rows": 5)"),
     "tables.T.raw_rows: expected a list of rows"},
    {"authorized users that are no list", one_table(kTwoKeys, R"("authorized_users": "DEVELOPER")"),
     "tables.T.authorized_users"},
};

class DictionaryLoadTest : public SimulatorTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DictionaryLoadTest, RefusedWithTheReason) {
  EXPECT_NE(rfcsim_load_system(system_with_tables(GetParam().tables).c_str()), 0);
  const std::string error = rfcsim_last_error();
  // The reason may be any part of the message, so a case can leave out the path, as the one for
  // the decimal float out of range does.
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(BadTables, DictionaryLoadTest, ::testing::ValuesIn(kLoadCases));

}  // namespace
}  // namespace rfcsim_test
