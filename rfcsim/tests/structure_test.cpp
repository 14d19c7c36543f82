// Structures and nested tables: storage at any depth, handles, returns, descriptions.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Types refer to each other in any order (BOX, loaded first, uses the two
// after it); BOX holds structures and a table whose rows hold a table and a
// structure in turn.
constexpr const char* kNestSystem = R"({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "types": {
    "BOX": [
      {"name": "ID", "type": "INT"},
      {"name": "INNER", "type": "STRUCTURE", "fields": "INNER"},
      {"name": "ITEMS", "type": "TABLE", "fields": "ITEM"}
    ],
    "ITEM": [
      {"name": "NO", "type": "NUM", "length": 3},
      {"name": "TAGS", "type": "TABLE", "fields": [{"name": "TAG", "type": "STRING"}]},
      {"name": "DETAIL", "type": "STRUCTURE", "fields": "INNER"}
    ],
    "INNER": [
      {"name": "C", "type": "CHAR", "length": 5},
      {"name": "X", "type": "XSTRING"},
      {"name": "DEEP", "type": "STRUCTURE", "fields": [{"name": "D", "type": "DATE"}, {"name": "S", "type": "STRING"}]}
    ]
  },
  "functions": {
    "Z_NEST": {"parameters": [
      {"name": "IN", "type": "STRUCTURE", "fields": "BOX"},
      {"name": "OUT", "direction": "EXPORT", "type": "STRUCTURE", "fields": "BOX"},
      {"name": "ROWS", "type": "TABLE", "fields": "BOX"},
      {"name": "LIST", "type": "TABLE", "fields": [{"name": "N", "type": "INT"}]}
    ]},
    "Z_NEST_RETURNS": {"parameters": [
      {"name": "IN", "type": "CHAR", "length": 4},
      {"name": "OUT", "direction": "EXPORT", "type": "STRUCTURE", "fields": "BOX"},
      {"name": "CH", "direction": "CHANGING", "type": "STRING"},
      {"name": "ROWS", "type": "TABLE", "fields": "BOX"}
    ], "returns": {
      "OUT": {"ID": "7", "INNER": {"C": "out", "DEEP": {"S": "deep "}},
              "ITEMS": [{"NO": "1", "TAGS": [{"TAG": "a"}, {"TAG": "b\t"}]}, {"NO": "2", "DETAIL": {"X": "00FF"}}]},
      "CH": "changed\n",
      "ROWS": [{"ID": "1"}, {"ID": "2", "ITEMS": [{"NO": "3", "TAGS": [{"TAG": "c"}]}]}]
    }},
    "Z_A_FUNCTION_WITH_A_LONG_NAME": {"parameters": [
      {"name": "A_TABLE_PARAMETER", "type": "TABLE", "fields": [{"name": "N", "type": "INT"}]}
    ]}
  }
})";

// A path names a field through structures and table rows: "IN/ITEMS[1]/TAGS[0]/TAG".
struct Located {
  // The structure, table row or function reached so far; it holds the field named below.
  DATA_CONTAINER_HANDLE container = nullptr;
  // The last part of the path, not opened. For "IN/ITEMS[1]" it would be the text "ITEMS[1]", so a
  // path that is to name a table ends without an index.
  std::string field;
};

// Walks the path; rows missing on the way are appended when grow is set.
Located locate(DATA_CONTAINER_HANDLE root, const std::string& path, bool grow) {
  // The walk starts at the root, so a path without a slash, such as "CH", returns the root itself
  // with that name.
  Located at{root, ""};
  std::size_t start = 0;
  while (true) {
    // A part with a slash behind it is opened here, while the part without one is returned by
    // name. "IN/ITEMS[1]/TAGS[0]/TAG" opens IN, goes to row 1 of ITEMS and to row 0 of TAGS, and
    // returns "TAG".
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      at.field = part;
      return at;
    }
    const std::size_t bracket = part.find('[');
    if (bracket == std::string::npos) {
      RFC_STRUCTURE_HANDLE structure = nullptr;
      // EXPECT records a failure but does not stop the walk, and ASSERT could not be used in a
      // function that returns a value. The path in the message tells which step to look for when
      // later calls fail as well.
      EXPECT_EQ(RfcGetStructure(at.container, sap_text(u16(part).c_str()), &structure, nullptr), RFC_OK) << path;
      at.container = structure;
    } else {
      RFC_TABLE_HANDLE table = table_of(at.container, part.substr(0, bracket));
      // std::stoul stops at the first character that is no digit, so the closing bracket can stay:
      // "1]" gives 1. Growing up to this index appends the rows in between too: "ITEMS[4]" on an
      // empty table makes five rows, 0 to 4.
      const unsigned row = static_cast<unsigned>(std::stoul(part.substr(bracket + 1)));
      while (grow && row_count(table) <= row) RfcAppendNewRow(table, nullptr);
      // The row is reached through the table's cursor, which stays there afterwards. Reading a
      // path therefore changes the current row of each table it passes, even though it adds no
      // rows.
      EXPECT_EQ(RfcMoveTo(table, row, nullptr), RFC_OK) << path;
      at.container = RfcGetCurrentRow(table, nullptr);
    }
    start = slash + 1;
  }
}

// The pair of calls that moves a value in and out. Chars goes through character fields and pads,
// the other two carry an explicit length and so keep trailing blanks and zero bytes.
enum class Via { Chars, String, XString };

// One field and its content, used both as input for write() and as the expectation that callers
// compare with the result of read().
struct Value {
  std::string path;
  Via via;
  std::string text;  // XString: hex
};

// Stores the value at its path and creates the table rows it needs. The order of writes matters
// for the row counts that tests check, since a high index fills in the rows below it.
void write(DATA_CONTAINER_HANDLE root, const Value& value) {
  const Located at = locate(root, value.path, true);
  const std::u16string name = u16(at.field);
  switch (value.via) {
    case Via::Chars: EXPECT_EQ(set_chars(at.container, at.field, value.text), RFC_OK) << value.path; return;
    case Via::String: {
      // The converted text needs a name of its own, because the call below takes a pointer into it
      // together with its length in UTF-16 units. With the length given, the blank and tab at the
      // end of "deep \t" are part of the value.
      const std::u16string text = u16(value.text);
      EXPECT_EQ(RfcSetString(at.container, sap_text(name.c_str()), sap_text(text.data()),
                             static_cast<unsigned>(text.size()), nullptr),
                RFC_OK)
          << value.path;
      return;
    }
    case Via::XString: {
      std::vector<SAP_RAW> bytes;
      // Two hex digits make one byte: "00FF10" becomes the three bytes 00, FF and 10. The digits
      // must come in pairs, as a single one at the end would be taken as a byte of its own.
      for (std::size_t i = 0; i < value.text.size(); i += 2) {
        bytes.push_back(static_cast<SAP_RAW>(std::stoul(value.text.substr(i, 2), nullptr, 16)));
      }
      EXPECT_EQ(RfcSetXString(at.container, sap_text(name.c_str()), bytes.data(), static_cast<unsigned>(bytes.size()),
                              nullptr),
                RFC_OK)
          << value.path;
      return;
    }
  }
}

// Fetches the value at the path without adding rows, so a missing row is reported as a failed
// move. The text of the given value is not used here; callers compare it themselves, and some pass
// "" and state the expectation elsewhere.
std::string read(DATA_CONTAINER_HANDLE root, const Value& value) {
  const Located at = locate(root, value.path, false);
  switch (value.via) {
    // The buffer is wider than the fields read this way, so the padding is cut off. An initial
    // CHAR field hence reads as "", and blanks at the end of such a field cannot be checked with
    // Via::Chars.
    case Via::Chars: return rtrim(get_chars(at.container, at.field, 64));
    case Via::String: return get_string(at.container, at.field);
    case Via::XString: return get_xstring(at.container, at.field);
  }
  // Reached just for a value outside the enumerators, as each case above returns.
  return {};
}

// Rows of the table at the path (its last part names the table).
std::string rows_at(DATA_CONTAINER_HANDLE root, const std::string& path) {
  // The walk leaves the last part unopened: for "IN/ITEMS" the container is IN and the field is
  // ITEMS, which table_of() then opens. The count is returned as text so that it compares with the
  // string tables of the tests.
  const Located at = locate(root, path, false);
  return std::to_string(row_count(table_of(at.container, at.field)));
}

// Fixture for the tests that need nested types: each test starts with kNestSystem loaded.
class StructureTest : public SimulatorTest {
 protected:
  // The base set-up comes first, so nothing it does can undo the load. A failed ASSERT in SetUp
  // keeps the test body from running, which would otherwise fail on missing functions.
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_EQ(rfcsim_load_system(kNestSystem), 0) << rfcsim_last_error();
  }
  // Members are constructed before SetUp() runs, so this object is older than the loaded system,
  // and the tests rely on a connection that goes on working across a load.
  Connection connection;
};

// The order is part of the data: a row's index is at most one past the rows already there, so
// growing never adds a row that no value names. The values also go back and forth, with the tag of
// ROWS[1] before that of ROWS[0], so that a row is found by its index and not by being the latest
// one. "inner" fills its five characters completely.
const Value kNestedValues[] = {
    {"IN/ID", Via::Chars, "42"},
    {"IN/INNER/C", Via::Chars, "inner"},
    {"IN/INNER/X", Via::XString, "00FF10"},
    {"IN/INNER/DEEP/D", Via::Chars, "20240229"},
    {"IN/INNER/DEEP/S", Via::String, "deep \t"},
    {"IN/ITEMS[0]/NO", Via::Chars, "001"},
    {"IN/ITEMS[0]/TAGS[0]/TAG", Via::String, "first "},
    {"IN/ITEMS[0]/TAGS[1]/TAG", Via::String, "second"},
    {"IN/ITEMS[1]/NO", Via::Chars, "002"},
    {"IN/ITEMS[1]/TAGS[0]/TAG", Via::String, "other row"},
    {"IN/ITEMS[1]/DETAIL/DEEP/S", Via::String, "in a row"},
    {"IN/ITEMS[1]/DETAIL/X", Via::XString, "AB"},
    {"ROWS[0]/INNER/C", Via::Chars, "row0"},
    {"ROWS[1]/INNER/C", Via::Chars, "row1"},
    {"ROWS[1]/ITEMS[0]/TAGS[0]/TAG", Via::String, "row1 tag"},
    {"ROWS[0]/ITEMS[0]/TAGS[0]/TAG", Via::String, "row0 tag"},
    {"ROWS[0]/ITEMS[0]/DETAIL/DEEP/D", Via::Chars, "19991231"},
};

// Every value lands in its own place: written in one order, read back in another.
TEST_F(StructureTest, ValuesAtAnyDepthAreKeptApart) {
  Function nest(connection.get(), "Z_NEST");
  for (const Value& value : kNestedValues) write(nest.get(), value);
  // Reading in reverse makes each lookup move the cursors away from where the writes left them. A
  // value that was found just because its row was still current would fail here.
  for (auto it = std::rbegin(kNestedValues); it != std::rend(kNestedValues); ++it) {
    EXPECT_EQ(read(nest.get(), *it), it->text) << it->path;
  }
  // Neither the reads above nor rows_at() add rows, so these are the counts the writes produced.
  // OUT has the same type as IN, and its ITEMS must still be empty.
  const std::pair<const char*, const char*> counts[] = {
      {"IN/ITEMS", "2"}, {"IN/ITEMS[0]/TAGS", "2"},      {"IN/ITEMS[1]/TAGS", "1"},
      {"ROWS", "2"},     {"ROWS[0]/ITEMS[0]/TAGS", "1"}, {"OUT/ITEMS", "0"},
      {"LIST", "0"},
  };
  for (const auto& count : counts) EXPECT_EQ(rows_at(nest.get(), count.first), count.second) << count.first;
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// A structure of the same type elsewhere, and the same structure of another function, start initial.
TEST_F(StructureTest, StructuresStartInitialAndBelongToTheirFunction) {
  Function nest(connection.get(), "Z_NEST");
  // A second function object from the same description; nothing is written to it, so whatever
  // shows up in it must have leaked from the first one.
  Function other(connection.get(), "Z_NEST");
  for (const Value& value : kNestedValues) write(nest.get(), value);
  // The initial value depends on the type: an INT reads as "0", a DATE as eight zeros, and CHAR,
  // STRING and XSTRING as empty text.
  const Value initial[] = {
      {"OUT/ID", Via::Chars, "0"},           {"OUT/INNER/C", Via::Chars, ""},
      {"OUT/INNER/X", Via::XString, ""},     {"OUT/INNER/DEEP/D", Via::Chars, "00000000"},
      {"OUT/INNER/DEEP/S", Via::String, ""},
  };
  for (const Value& value : initial) {
    EXPECT_EQ(read(nest.get(), value), value.text) << value.path;
    EXPECT_EQ(read(other.get(), value), value.text) << value.path << " of the other function";
  }
  // The first function holds 20240229 in this very field. The empty text in the braces is ignored
  // by read(); the expectation is the argument on the right.
  EXPECT_EQ(read(other.get(), {"IN/INNER/DEEP/D", Via::Chars, ""}), "00000000");
  EXPECT_EQ(rows_at(other.get(), "IN/ITEMS"), "0");
}

// Repeated lookups of a structure must give the same handle, so that a caller can keep one for as
// long as the function lives. Different structures, and the same parameter of another function,
// must have different ones.
TEST_F(StructureTest, HandlesOfParameterStructuresAreKept) {
  Function nest(connection.get(), "Z_NEST");
  Function other(connection.get(), "Z_NEST");
  // EXPECT is used because ASSERT returns without a value and does not compile in a lambda that
  // returns a handle.
  const auto structure = [](DATA_CONTAINER_HANDLE container, const char16_t* name) {
    RFC_STRUCTURE_HANDLE handle = nullptr;
    EXPECT_EQ(RfcGetStructure(container, sap_text(name), &handle, nullptr), RFC_OK);
    return handle;
  };
  RFC_STRUCTURE_HANDLE in = structure(nest.get(), u"IN");
  RFC_STRUCTURE_HANDLE inner = structure(in, u"INNER");
  // Many lookups of another structure come between the first and the second one of IN, so the
  // equalities below do not hold merely because nothing was requested in between.
  for (int i = 0; i < 100; ++i) structure(structure(nest.get(), u"OUT"), u"INNER");
  EXPECT_EQ(structure(nest.get(), u"IN"), in);
  EXPECT_EQ(structure(in, u"INNER"), inner);
  EXPECT_NE(structure(nest.get(), u"OUT"), in);
  EXPECT_NE(structure(other.get(), u"IN"), in);
  // Equal pointers alone do not show that the early handle still refers to live storage, so it is
  // also written and read.
  ASSERT_EQ(set_chars(inner, "C", "kept"), RFC_OK);
  EXPECT_EQ(rtrim(get_chars(inner, "C", 5)), "kept");
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// The values of `returns`, nested, in the default system's BAPI-like function.
const Value kFlightDetail[] = {
    {"FLIGHT_DATA/AIRLINE", Via::Chars, "Lufthansa"},
    {"FLIGHT_DATA/FLIGHTDATE", Via::Chars, "20250110"},
    {"FLIGHT_DATA/PRICE", Via::Chars, "666.0000"},
    {"FLIGHT_DATA/SEATS/ECONOFREE", Via::Chars, "2"},
    {"FLIGHT_DATA/SEATS/FIRSTFREE", Via::Chars, "1"},
    {"RETURN/TYPE", Via::Chars, "S"},
    {"RETURN/NUMBER", Via::Chars, "000"},
    {"RETURN/LOG_NO", Via::Chars, ""},
    {"BOOKINGS[0]/CUSTOMER/NAME", Via::Chars, "Müller, Jürgen"},
    {"BOOKINGS[0]/CUSTOMER/EMAIL", Via::String, "j.mueller@example.com"},
    {"BOOKINGS[0]/PASSENGERS[1]/SEAT", Via::Chars, "17B"},
    {"BOOKINGS[0]/PASSENGERS[0]/BOARDING_PASS", Via::XString, "4D31373A4C483034303000FF"},
    {"BOOKINGS[0]/NOTE", Via::String, "window and aisle\tvegetarian meals \n"},
    {"BOOKINGS[1]/CUSTOMER/CITY", Via::Chars, "東京"},
    {"BOOKINGS[1]/PASSENGERS[0]/BOARDING_PASS", Via::XString, ""},
    {"BOOKINGS[2]/CUSTOMER/NAME", Via::Chars, "Travel agency 😀"},
    {"BOOKINGS[2]/AMOUNT", Via::Chars, "0.00"},
};

// Uses the base fixture, because StructureTest would replace the default system that has this
// function. That is also why the test makes its own connection.
TEST_F(SimulatorTest, ReturnsFillStructuresAndNestedTables) {
  Connection connection;
  Function detail(connection.get(), "Z_FLIGHT_GETDETAIL");
  ASSERT_EQ(RfcInvoke(connection.get(), detail.get(), nullptr), RFC_OK);
  for (const Value& value : kFlightDetail) EXPECT_EQ(read(detail.get(), value), value.text) << value.path;
  EXPECT_EQ(rows_at(detail.get(), "BOOKINGS"), "3");
  EXPECT_EQ(rows_at(detail.get(), "BOOKINGS[0]/PASSENGERS"), "2");
  // An empty nested table has to stay empty although the first row of the same outer table has two
  // passengers.
  EXPECT_EQ(rows_at(detail.get(), "BOOKINGS[2]/PASSENGERS"), "0");
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// After an invoke, the returned parameters hold exactly the returned values
// (fields not named are initial); the others keep what the caller set.
TEST_F(StructureTest, ReturnsReplaceReturnedParametersOnly) {
  Function function(connection.get(), "Z_NEST_RETURNS");
  // What is sent is chosen to be visible if it survives: X is a field that the returned OUT does
  // not name, ITEMS[4] makes five rows where two are returned, and ROWS[3] makes four where two
  // are returned. IN is the one parameter here that `returns` does not mention.
  const Value sent[] = {
      {"IN", Via::Chars, "kept"},           {"OUT/INNER/X", Via::XString, "0102"}, {"OUT/INNER/C", Via::Chars, "gone"},
      {"OUT/ITEMS[4]/NO", Via::Chars, "9"}, {"CH", Via::String, "sent"},           {"ROWS[3]/ID", Via::Chars, "3"},
  };
  for (const Value& value : sent) write(function.get(), value);
  ASSERT_EQ(RfcInvoke(connection.get(), function.get(), nullptr), RFC_OK);
  const Value after[] = {
      {"IN", Via::Chars, "kept"},
      {"OUT/ID", Via::Chars, "7"},
      {"OUT/INNER/C", Via::Chars, "out"},
      {"OUT/INNER/X", Via::XString, ""},
      {"OUT/INNER/DEEP/S", Via::String, "deep "},
      {"OUT/ITEMS[0]/TAGS[1]/TAG", Via::String, "b\t"},
      {"OUT/ITEMS[1]/DETAIL/X", Via::XString, "00FF"},
      {"CH", Via::String, "changed\n"},
      {"ROWS[1]/ITEMS[0]/TAGS[0]/TAG", Via::String, "c"},
  };
  for (const Value& value : after) EXPECT_EQ(read(function.get(), value), value.text) << value.path;
  // Down from five rows to two: returned rows replace the sent ones and are not merged with them
  // or appended.
  EXPECT_EQ(rows_at(function.get(), "OUT/ITEMS"), "2");
  EXPECT_EQ(rows_at(function.get(), "ROWS"), "2");
  EXPECT_EQ(rows_at(function.get(), "ROWS[0]/ITEMS"), "0");
}

// Invokes share the prepared rows; a write, at any depth, changes only the
// function that makes it, and the next invoke brings the returned values back.
TEST_F(StructureTest, ReturnedRowsAreCopiedOnWrite) {
  Function first(connection.get(), "Z_NEST_RETURNS");
  Function second(connection.get(), "Z_NEST_RETURNS");
  ASSERT_EQ(RfcInvoke(connection.get(), first.get(), nullptr), RFC_OK);
  ASSERT_EQ(RfcInvoke(connection.get(), second.get(), nullptr), RFC_OK);
  // The writes cover the ways to change a returned row: a field of a table two levels down, a
  // structure within a row, a row appended to a nested table, and a plain field of an outer row.
  // TAGS[1] does not exist yet, as one tag is returned there.
  const Value changes[] = {
      {"OUT/ITEMS[0]/TAGS[0]/TAG", Via::String, "changed"},
      {"OUT/ITEMS[1]/DETAIL/X", Via::XString, "EE"},
      {"ROWS[1]/ITEMS[0]/TAGS[1]/TAG", Via::String, "appended"},
      {"ROWS[0]/ID", Via::Chars, "100"},
  };
  // The same places as returned. The third entry names TAGS[0], since the row at TAGS[1] exists
  // just where it was appended.
  const Value originals[] = {
      {"OUT/ITEMS[0]/TAGS[0]/TAG", Via::String, "a"},
      {"OUT/ITEMS[1]/DETAIL/X", Via::XString, "00FF"},
      {"ROWS[1]/ITEMS[0]/TAGS[0]/TAG", Via::String, "c"},
      {"ROWS[0]/ID", Via::Chars, "1"},
  };
  for (const Value& value : changes) write(first.get(), value);
  for (const Value& value : changes) EXPECT_EQ(read(first.get(), value), value.text) << value.path;
  EXPECT_EQ(rows_at(first.get(), "ROWS[1]/ITEMS[0]/TAGS"), "2");
  // The second function was invoked before the writes, so it would show them if both still used
  // the same rows.
  for (const Value& value : originals) EXPECT_EQ(read(second.get(), value), value.text) << value.path;
  EXPECT_EQ(rows_at(second.get(), "ROWS[1]/ITEMS[0]/TAGS"), "1");

  ASSERT_EQ(RfcInvoke(connection.get(), first.get(), nullptr), RFC_OK);
  for (const Value& value : originals) EXPECT_EQ(read(first.get(), value), value.text) << value.path;
  // A function made after the writes gets its rows from the prepared values, which shows that the
  // writes did not reach those either.
  Function third(connection.get(), "Z_NEST_RETURNS");
  ASSERT_EQ(RfcInvoke(connection.get(), third.get(), nullptr), RFC_OK);
  for (const Value& value : originals) EXPECT_EQ(read(third.get(), value), value.text) << value.path;
}

// A table handle survives an invoke that replaces its rows; a nested table's
// handle goes with the row that held it.
TEST_F(StructureTest, InvokeKeepsParameterTablesAndDropsNestedOnes) {
  Function function(connection.get(), "Z_NEST_RETURNS");
  RFC_TABLE_HANDLE rows = table_of(function.get(), "ROWS");
  RFC_STRUCTURE_HANDLE out = nullptr;
  ASSERT_EQ(RfcGetStructure(function.get(), sap_text(u"OUT"), &out, nullptr), RFC_OK);
  RFC_TABLE_HANDLE items = table_of(out, "ITEMS");
  // The new row belongs to ITEMS, whose rows the invoke replaces. The handle of the table inside
  // it is kept to see what becomes of it.
  RFC_TABLE_HANDLE tags = table_of(RfcAppendNewRow(items, nullptr), "TAGS");
  ASSERT_NE(tags, nullptr);
  ASSERT_EQ(RfcInvoke(connection.get(), function.get(), nullptr), RFC_OK);
  EXPECT_EQ(table_of(function.get(), "ROWS"), rows);
  EXPECT_EQ(row_count(rows), 2u);
  // There is no move before this read, so it depends on the invoke having put the cursor on row 0,
  // whose ID is 1. The old handle is used on purpose.
  EXPECT_EQ(get_chars(rows, "ID", 1), "1") << "the cursor is on the first row";
  EXPECT_EQ(table_of(out, "ITEMS"), items) << "a table of a parameter's structure keeps its handle";
  EXPECT_EQ(row_count(items), 2u);
  // The returned "1" reads as "001" because NUM of length 3 is filled with leading zeros. This
  // read relies on the cursor as well.
  EXPECT_EQ(get_chars(items, "NO", 3), "001");
  unsigned count = 0;
  // The row that held this table is gone, so the handle must be refused rather than read. The
  // check below expects exactly this one call to be counted as misuse.
  EXPECT_EQ(RfcGetRowCount(tags, &count, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), 1u);
}

struct FieldLayout {
  const char* type;
  const char* field;
  RFCTYPE rfc;
  // The nuc values count one byte per character and the uc values two: CHAR 5 takes 5 and 10
  // bytes. Offsets are relative to the structure that holds the field.
  unsigned nucLength, nucOffset, ucLength, ucOffset;
  const char* line_type;  // name of the field's own line type, or ""
};

// Lets GoogleTest print a failing case as "BOX-INNER" instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FieldLayout& c) {
  return out << c.type << "-" << c.field;
}

// A structure sits inline with the alignment of its strictest field; a table
// is a reference of 8 bytes, like a string. Inline field lists are named
// after their owner.
const FieldLayout kLayouts[] = {
    {"BOX", "ID", RFCTYPE_INT, 4, 0, 4, 0, ""},
    {"BOX", "INNER", RFCTYPE_STRUCTURE, 32, 8, 48, 8, "INNER"},
    {"BOX", "ITEMS", RFCTYPE_TABLE, 8, 40, 8, 56, "ITEM"},
    {"INNER", "C", RFCTYPE_CHAR, 5, 0, 10, 0, ""},
    {"INNER", "X", RFCTYPE_XSTRING, 8, 8, 8, 16, ""},
    {"INNER", "DEEP", RFCTYPE_STRUCTURE, 16, 16, 24, 24, "INNER-DEEP"},
    {"ITEM", "NO", RFCTYPE_NUM, 3, 0, 6, 0, ""},
    {"ITEM", "TAGS", RFCTYPE_TABLE, 8, 8, 8, 8, "ITEM-TAGS"},
    {"ITEM", "DETAIL", RFCTYPE_STRUCTURE, 32, 16, 48, 16, "INNER"},
};

// Each layout case is a test of its own, with kNestSystem loaded anew by the inherited SetUp().
class LayoutTest : public StructureTest, public ::testing::WithParamInterface<FieldLayout> {};

std::string type_name(RFC_TYPE_DESC_HANDLE type) {
  // Room for 30 characters and the terminating zero.
  SAP_UC name[31];
  // The filler makes units that the call left unwritten show up in the result, where zeros would
  // pass for an empty name.
  std::fill(std::begin(name), std::end(name), u'#');
  if (RfcGetTypeName(type, name, nullptr) != RFC_OK) return "<failed>";
  return utf8(name);
}

// The line types of BOX, ITEM and INNER, reached through descriptions only.
RFC_TYPE_DESC_HANDLE line_type(RFC_CONNECTION_HANDLE connection, const std::string& name) {
  RFC_PARAMETER_DESC in{};
  EXPECT_EQ(RfcGetParameterDescByName(describe(connection, "Z_NEST"), sap_text(u"IN"), &in, nullptr), RFC_OK);
  // BOX is the type of the parameter IN itself. The other two are one field further: ITEMS leads
  // to ITEM, and INNER is taken for any other name, so a caller should check the name of what it
  // gets.
  if (name == "BOX") return in.typeDescHandle;
  RFC_FIELD_DESC field{};
  EXPECT_EQ(RfcGetFieldDescByName(in.typeDescHandle, sap_text(name == "ITEM" ? u"ITEMS" : u"INNER"), &field, nullptr),
            RFC_OK);
  return field.typeDescHandle;
}

TEST_P(LayoutTest, FieldsDescribeTheirLineTypes) {
  const FieldLayout& c = GetParam();
  RFC_TYPE_DESC_HANDLE type = line_type(connection.get(), c.type);
  // Stops at once if line_type() reached another type, since the lengths and offsets below would
  // then be compared with the wrong structure.
  ASSERT_EQ(type_name(type), c.type);
  RFC_FIELD_DESC by_name{};
  ASSERT_EQ(RfcGetFieldDescByName(type, sap_text(u16(c.field).c_str()), &by_name, nullptr), RFC_OK);
  EXPECT_EQ(by_name.type, c.rfc);
  EXPECT_EQ(by_name.nucLength, c.nucLength);
  EXPECT_EQ(by_name.nucOffset, c.nucOffset);
  EXPECT_EQ(by_name.ucLength, c.ucLength);
  EXPECT_EQ(by_name.ucOffset, c.ucOffset);
  // A handle must be there exactly when the case names a line type; scalar fields have none.
  EXPECT_EQ(by_name.typeDescHandle == nullptr, std::string(c.line_type).empty());
  if (by_name.typeDescHandle != nullptr) {
    EXPECT_EQ(type_name(by_name.typeDescHandle), c.line_type);
  }

  unsigned count = 0;
  ASSERT_EQ(RfcGetFieldCount(type, &count, nullptr), RFC_OK);
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    RFC_FIELD_DESC by_index{};
    ASSERT_EQ(RfcGetFieldDescByIndex(type, i, &by_index, nullptr), RFC_OK);
    // The position of the field is not part of the case, so it is searched by name and its
    // description compared with the one found above.
    if (utf8(by_index.name) != c.field) continue;
    found = true;
    EXPECT_EQ(by_index.ucOffset, by_name.ucOffset);
    // Both ways must lead to the very same type handle, not to two descriptions of equal content.
    EXPECT_EQ(by_index.typeDescHandle, by_name.typeDescHandle);
  }
  // Without this, a field missing from the indexed list would leave the loop with nothing compared
  // and the test would pass.
  EXPECT_TRUE(found);
}

// Test names may hold letters, digits and underscores, so the parts are joined by "_" here, giving
// "BOX_INNER", and not by the "-" of the printed form.
INSTANTIATE_TEST_SUITE_P(Nested, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.type) + "_" + info.param.field; });

TEST_F(StructureTest, OuterTypeLengths) {
  RFC_TYPE_DESC_HANDLE outer = line_type(connection.get(), "BOX");
  RFC_PARAMETER_DESC rows{};
  ASSERT_EQ(RfcGetParameterDescByName(describe(connection.get(), "Z_NEST"), sap_text(u"ROWS"), &rows, nullptr), RFC_OK);
  // IN and ROWS both name BOX, and a named type has one handle however many parameters use it.
  EXPECT_EQ(rows.typeDescHandle, outer);
  // ID takes 4 bytes and is padded to 8, INNER takes 32 and the reference for ITEMS 8, which makes
  // 48. With two bytes per character INNER takes 48, which makes the 64 below.
  EXPECT_EQ(rows.nucLength, 48u) << "a TABLE parameter has the lengths of its line type";
  EXPECT_EQ(rows.ucLength, 64u);
}

// RfcDescribeType gives the line type of any structure, row or table handle.
TEST_F(StructureTest, DescribeTypeOfEveryContainer) {
  Function nest(connection.get(), "Z_NEST");
  RFC_STRUCTURE_HANDLE in = nullptr;
  RFC_STRUCTURE_HANDLE inner = nullptr;
  ASSERT_EQ(RfcGetStructure(nest.get(), sap_text(u"IN"), &in, nullptr), RFC_OK);
  ASSERT_EQ(RfcGetStructure(in, sap_text(u"INNER"), &inner, nullptr), RFC_OK);
  RFC_TABLE_HANDLE items = table_of(in, "ITEMS");
  // Appending also makes the new row the current one, which the lookup through the table handle
  // further down depends on.
  RFC_STRUCTURE_HANDLE item = RfcAppendNewRow(items, nullptr);
  RFC_STRUCTURE_HANDLE detail = nullptr;
  ASSERT_EQ(RfcGetStructure(item, sap_text(u"DETAIL"), &detail, nullptr), RFC_OK);
  RFC_STRUCTURE_HANDLE deep = nullptr;
  // Overwrites the handle just fetched through the row; DEEP is then reached from the one that
  // came through the table.
  ASSERT_EQ(RfcGetStructure(items, sap_text(u"DETAIL"), &detail, nullptr), RFC_OK) << "a table handle: its current row";
  ASSERT_EQ(RfcGetStructure(detail, sap_text(u"DEEP"), &deep, nullptr), RFC_OK);
  RFC_TABLE_HANDLE list = table_of(nest.get(), "LIST");
  // A named type keeps its own name wherever it is used, while an inline list is called after its
  // owner and field, such as "Z_NEST-LIST". LIST and TAGS have no rows here, so the type must come
  // from the table and not from a row.
  const std::pair<DATA_CONTAINER_HANDLE, const char*> expected[] = {
      {in, "BOX"},       {inner, "INNER"},     {items, "ITEM"},       {item, "ITEM"},
      {detail, "INNER"}, {deep, "INNER-DEEP"}, {list, "Z_NEST-LIST"}, {table_of(item, "TAGS"), "ITEM-TAGS"},
  };
  for (const auto& container : expected) {
    EXPECT_EQ(type_name(RfcDescribeType(container.first, nullptr)), container.second);
  }
  // The function name has 29 characters, so the joining "-" is the thirtieth and nothing of the
  // parameter name is left.
  Function long_name(connection.get(), "Z_A_FUNCTION_WITH_A_LONG_NAME");
  EXPECT_EQ(type_name(RfcGetRowType(table_of(long_name.get(), "A_TABLE_PARAMETER"), nullptr)),
            "Z_A_FUNCTION_WITH_A_LONG_NAME-")
      << "cut to 30 characters";
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(StructureTest, ParameterDescriptionByNameMatchesByIndex) {
  RFC_FUNCTION_DESC_HANDLE desc = describe(connection.get(), "Z_NEST_RETURNS");
  unsigned count = 0;
  ASSERT_EQ(RfcGetParameterCount(desc, &count, nullptr), RFC_OK);
  for (unsigned i = 0; i < count; ++i) {
    RFC_PARAMETER_DESC by_index{};
    RFC_PARAMETER_DESC by_name{};
    ASSERT_EQ(RfcGetParameterDescByIndex(desc, i, &by_index, nullptr), RFC_OK);
    ASSERT_EQ(RfcGetParameterDescByName(desc, by_index.name, &by_name, nullptr), RFC_OK);
    // Compares the whole description at once, including the name buffer behind its terminating
    // zero. Both start out as {}, so members that a lookup does not set agree.
    EXPECT_EQ(std::memcmp(&by_index, &by_name, sizeof by_name), 0) << utf8(by_index.name);
  }
  RFC_PARAMETER_DESC none{};
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcGetParameterDescByName(desc, sap_text(u"NOPE"), &none, &info), RFC_INVALID_PARAMETER);
  // The message speaks of a field although a parameter was asked for.
  EXPECT_EQ(message_of(info), "field 'NOPE' not found");
  RFC_FIELD_DESC field{};
  EXPECT_EQ(RfcGetFieldDescByName(line_type(connection.get(), "INNER"), sap_text(u"NOPE"), &field, &info),
            RFC_INVALID_PARAMETER);
}

// GENERATE_ROWS fills the fields of a structure in a row like a row of their own.
TEST_F(StructureTest, GeneratedRowsFillNestedStructures) {
  // Replaces the system that SetUp() loaded; the connection of the fixture goes on being used with
  // the new one.
  ASSERT_EQ(rfcsim_load_system(R"({
    "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
    "functions": {"Z_GENERATE": {"builtin": "GENERATE_ROWS", "parameters": [
      {"name": "ROWCOUNT", "type": "INT"},
      {"name": "ROWS", "type": "TABLE", "fields": [
        {"name": "C", "type": "CHAR", "length": 4},
        {"name": "SUB", "type": "STRUCTURE", "fields": [{"name": "N", "type": "NUM", "length": 3}, {"name": "S", "type": "STRING"}]},
        {"name": "LIST", "type": "TABLE", "fields": [{"name": "I", "type": "INT"}]}
      ]}
    ]}}
  })"),
            0)
      << rfcsim_last_error();
  Function generate(connection.get(), "Z_GENERATE");
  ASSERT_EQ(set_chars(generate.get(), "ROWCOUNT", "20"), RFC_OK);
  ASSERT_EQ(RfcInvoke(connection.get(), generate.get(), nullptr), RFC_OK);
  // Generated values follow the row index, counted from 0: row 7 gives "A7" for CHAR, "007" for
  // NUM of length 3 and "S7" for STRING. Row 19 is the last of the twenty.
  const Value expected[] = {
      {"ROWS[7]/C", Via::Chars, "A7"},
      {"ROWS[7]/SUB/N", Via::Chars, "007"},
      {"ROWS[7]/SUB/S", Via::String, "S7"},
      {"ROWS[19]/SUB/N", Via::Chars, "019"},
  };
  for (const Value& value : expected) EXPECT_EQ(read(generate.get(), value), value.text) << value.path;
  // Nested tables are not filled by the builtin, unlike the fields of a nested structure.
  EXPECT_EQ(rows_at(generate.get(), "ROWS[7]/LIST"), "0");
  // Changing a generated row at depth: the write appends the first row of LIST in row 7 and must
  // leave row 19 as generated.
  write(generate.get(), {"ROWS[7]/LIST[0]/I", Via::Chars, "5"});
  EXPECT_EQ(read(generate.get(), {"ROWS[7]/LIST[0]/I", Via::Chars, "5"}), "5");
  EXPECT_EQ(read(generate.get(), {"ROWS[19]/SUB/N", Via::Chars, ""}), "019") << "the other rows stay";
}

}  // namespace
}  // namespace rfcsim_test
