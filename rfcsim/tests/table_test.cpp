// Tables: cursor, initial values, line-type and parameter descriptions.
#include <string>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Drives the simulator's RFC calls against one function, ECHO_IMPORTS, and compares what comes
// back with tables of expected values written out in the tests. The data tests take the ROWS table
// from a function handle, append to it and read fields back through row or table handles. The
// description tests walk field and parameter descriptions by index, so the order of their expected
// entries is part of what is checked. The layouts are linked: the row length given for ROWS as a
// parameter is where the last field of its row type ends.
class TableTest : public SimulatorTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's connection. As
  // a member it is constructed before SetUp runs, so a SetUp override here would come too late for
  // anything the connection depends on.
  Connection connection;
};

TEST_F(TableTest, EmptyTableHasNoCurrentRow) {
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
  // Fatal, because the calls below would otherwise work on a null table.
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(row_count(rows), 0u);
  EXPECT_EQ(RfcGetCurrentRow(rows, nullptr), nullptr);
  // Index 0 is already past the end when there are no rows, so the move reports end of table
  // instead of success.
  EXPECT_EQ(RfcMoveTo(rows, 0, nullptr), RFC_TABLE_MOVE_EOF);
  RFC_TABLE_HANDLE again = nullptr;
  ASSERT_EQ(RfcGetTable(echo.get(), sap_text(u"ROWS"), &again, nullptr), RFC_OK);
  EXPECT_EQ(again, rows) << "the table is made on first access and kept";
}

// One step of a scripted cursor test. The fields a step does not use are filled with 0, RFC_OK or
// an empty string.
struct CursorStep {
  enum Op { Append, Move, Check } op;
  unsigned index;      // Move: target
  RFC_RC rc;           // Move: expected code
  std::string carrid;  // Append: value set; Check: value of the current row
};

// Append makes the new row current, and a refused move leaves the cursor where it was. With AA, LH
// and UA in the table, moving to 2 gives UA, moving to 3 fails and UA stays current. Appending SQ
// while LH is current makes SQ current, and with four rows index 4 is then the first one out of
// range.
TEST_F(TableTest, CursorFollowsAppendAndMove) {
  const CursorStep steps[] = {
      {CursorStep::Append, 0, RFC_OK, "AA"}, {CursorStep::Check, 0, RFC_OK, "AA"},
      {CursorStep::Append, 0, RFC_OK, "LH"}, {CursorStep::Check, 0, RFC_OK, "LH"},
      {CursorStep::Append, 0, RFC_OK, "UA"}, {CursorStep::Move, 0, RFC_OK, ""},
      {CursorStep::Check, 0, RFC_OK, "AA"},  {CursorStep::Move, 2, RFC_OK, ""},
      {CursorStep::Check, 0, RFC_OK, "UA"},  {CursorStep::Move, 3, RFC_TABLE_MOVE_EOF, ""},
      {CursorStep::Check, 0, RFC_OK, "UA"},  {CursorStep::Move, 1, RFC_OK, ""},
      {CursorStep::Check, 0, RFC_OK, "LH"},  {CursorStep::Append, 0, RFC_OK, "SQ"},
      {CursorStep::Check, 0, RFC_OK, "SQ"},  {CursorStep::Move, 4, RFC_TABLE_MOVE_EOF, ""},
  };
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_TABLE_HANDLE rows = table_of(echo.get(), "ROWS");
  unsigned appended = 0;
  for (const CursorStep& step : steps) {
    switch (step.op) {
      case CursorStep::Append:
        append_row(rows, {{"CARRID", step.carrid}});
        ++appended;
        break;
      case CursorStep::Move:
        EXPECT_EQ(RfcMoveTo(rows, step.index, nullptr), step.rc) << "move to " << step.index;
        break;
      case CursorStep::Check:
        // Six characters are read from a field of three, so the value comes back blank-padded and
        // is trimmed before comparing.
        EXPECT_EQ(rtrim(get_chars(RfcGetCurrentRow(rows, nullptr), "CARRID", 6)), step.carrid);
        // Reading through the table handle must give the same value as reading through the current
        // row's handle.
        EXPECT_EQ(rtrim(get_chars(rows, "CARRID", 6)), step.carrid);
        break;
    }
    // Checked after moves and reads too, so a step that changes the row count by accident shows up
    // at once.
    EXPECT_EQ(row_count(rows), appended);
  }
}

// Character fields start as blanks, numeric text and dates as zeros, and PRICE shows its two
// decimals even when it is zero.
TEST_F(TableTest, AppendedRowHoldsInitialValues) {
  const std::pair<const char*, const char*> expected[] = {
      {"CARRID", "      "},  {"CONNID", "0000"}, {"FLDATE", "00000000"}, {"PRICE", "0.00"},
      {"CURRENCY", "     "}, {"SEATSMAX", "0"},  {"SEATSOCC", "0"},
  };
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table_of(echo.get(), "ROWS"), nullptr);
  for (const auto& field : expected) {
    const std::string text = field.second;
    // The expected text also sets the length to read. CARRID is three characters long but is read
    // as six, so its blank padding is tested as well.
    EXPECT_EQ(get_chars(row, field.first, static_cast<unsigned>(text.size())), text) << field.first;
  }
}

// Lengths and offsets are in bytes, once for one-byte characters (nuc) and once for two-byte
// characters (uc). The entries below are filled by position, so the order of these members
// matters.
struct FieldLayout {
  const char* name;
  RFCTYPE type;
  unsigned nucLength, nucOffset, ucLength, ucOffset, decimals;
};

// An offset is the end of the previous field, rounded up where alignment needs it. PLANETYPE ends
// at 28 + 10 = 38 in the nuc layout, so the four-byte SEATSMAX starts at 40; in the uc layout it
// ends at 48 + 20 = 68, which needs no gap.
TEST_F(TableTest, RowTypeDescribesTheLine) {
  const FieldLayout expected[] = {
      {"CARRID", RFCTYPE_CHAR, 3, 0, 6, 0, 0},      {"CONNID", RFCTYPE_NUM, 4, 3, 8, 6, 0},
      {"FLDATE", RFCTYPE_DATE, 8, 7, 16, 14, 0},    {"PRICE", RFCTYPE_BCD, 8, 15, 8, 30, 2},
      {"CURRENCY", RFCTYPE_CHAR, 5, 23, 10, 38, 0}, {"PLANETYPE", RFCTYPE_CHAR, 10, 28, 20, 48, 0},
      {"SEATSMAX", RFCTYPE_INT, 4, 40, 4, 68, 0},   {"SEATSOCC", RFCTYPE_INT, 4, 44, 4, 72, 0},
  };
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_TYPE_DESC_HANDLE type = RfcGetRowType(table_of(echo.get(), "ROWS"), nullptr);
  unsigned count = 0;
  ASSERT_EQ(RfcGetFieldCount(type, &count, nullptr), RFC_OK);
  // Fatal, since the loop uses count to index expected and a larger count would read past the
  // array.
  ASSERT_EQ(count, std::size(expected));
  for (unsigned i = 0; i < count; ++i) {
    RFC_FIELD_DESC desc{};
    ASSERT_EQ(RfcGetFieldDescByIndex(type, i, &desc, nullptr), RFC_OK);
    const FieldLayout& want = expected[i];
    EXPECT_EQ(utf8(desc.name), want.name);
    EXPECT_EQ(desc.type, want.type) << want.name;
    EXPECT_EQ(desc.nucLength, want.nucLength) << want.name;
    EXPECT_EQ(desc.nucOffset, want.nucOffset) << want.name;
    EXPECT_EQ(desc.ucLength, want.ucLength) << want.name;
    EXPECT_EQ(desc.ucOffset, want.ucOffset) << want.name;
    EXPECT_EQ(desc.decimals, want.decimals) << want.name;
  }
  RFC_FIELD_DESC beyond{};
  // Indexes start at zero, so count itself is the first invalid one.
  EXPECT_EQ(RfcGetFieldDescByIndex(type, count, &beyond, nullptr), RFC_INVALID_PARAMETER);
}

struct ParamLayout {
  const char* name;
  RFCTYPE type;
  RFC_DIRECTION direction;
  unsigned nucLength, ucLength, decimals;
  bool optional;
  const char* defaultValue;
  bool typed;  // typeDescHandle set
};

// Character-like types double their length in the uc layout, as P_NUM does from 8 to 16, while
// integers, BCD, float and byte fields keep theirs. For ROWS the lengths 48 and 76 are the ends of
// SEATSOCC in the row layout above: 44 + 4 and 72 + 4.
TEST_F(TableTest, ParameterDescriptionsComeFromTheSystem) {
  const ParamLayout expected[] = {
      {"P_CHAR", RFCTYPE_CHAR, RFC_IMPORT, 10, 20, 0, true, "", false},
      {"P_LONGCHAR", RFCTYPE_CHAR, RFC_IMPORT, 255, 510, 0, true, "", false},
      {"P_STRING", RFCTYPE_STRING, RFC_IMPORT, 8, 8, 0, true, "", false},
      {"P_NUM", RFCTYPE_NUM, RFC_IMPORT, 8, 16, 0, true, "", false},
      {"P_DATE", RFCTYPE_DATE, RFC_IMPORT, 8, 16, 0, true, "", false},
      {"P_TIME", RFCTYPE_TIME, RFC_IMPORT, 6, 12, 0, true, "", false},
      {"P_BCD", RFCTYPE_BCD, RFC_IMPORT, 8, 8, 2, true, "", false},
      {"P_FLOAT", RFCTYPE_FLOAT, RFC_IMPORT, 8, 8, 0, true, "", false},
      {"P_INT", RFCTYPE_INT, RFC_IMPORT, 4, 4, 0, true, "", false},
      {"P_INT2", RFCTYPE_INT2, RFC_IMPORT, 2, 2, 0, true, "", false},
      {"P_INT1", RFCTYPE_INT1, RFC_IMPORT, 1, 1, 0, true, "", false},
      {"P_INT8", RFCTYPE_INT8, RFC_IMPORT, 8, 8, 0, true, "", false},
      {"P_BYTE", RFCTYPE_BYTE, RFC_IMPORT, 4, 4, 0, true, "", false},
      {"P_XSTRING", RFCTYPE_XSTRING, RFC_IMPORT, 8, 8, 0, true, "", false},
      {"P_DEFAULT", RFCTYPE_CHAR, RFC_IMPORT, 10, 20, 0, true, "PRESET", false},
      {"P_CHANGING", RFCTYPE_CHAR, RFC_CHANGING, 20, 40, 0, true, "", false},
      {"P_EXPORT", RFCTYPE_CHAR, RFC_EXPORT, 20, 40, 0, false, "", false},
      {"ROWS", RFCTYPE_TABLE, RFC_TABLES, 48, 76, 0, true, "", true},
      {"RESULT", RFCTYPE_TABLE, RFC_TABLES, 40, 72, 0, false, "", true},
  };
  RFC_FUNCTION_DESC_HANDLE desc = describe(connection.get(), "ECHO_IMPORTS");
  unsigned count = 0;
  ASSERT_EQ(RfcGetParameterCount(desc, &count, nullptr), RFC_OK);
  ASSERT_EQ(count, std::size(expected));
  for (unsigned i = 0; i < count; ++i) {
    RFC_PARAMETER_DESC param{};
    ASSERT_EQ(RfcGetParameterDescByIndex(desc, i, &param, nullptr), RFC_OK);
    const ParamLayout& want = expected[i];
    EXPECT_EQ(utf8(param.name), want.name);
    EXPECT_EQ(param.type, want.type) << want.name;
    EXPECT_EQ(param.direction, want.direction) << want.name;
    EXPECT_EQ(param.nucLength, want.nucLength) << want.name;
    EXPECT_EQ(param.ucLength, want.ucLength) << want.name;
    EXPECT_EQ(param.decimals, want.decimals) << want.name;
    // The description holds the flag as a number, so the expected bool is turned into 1 or 0
    // first.
    EXPECT_EQ(param.optional, want.optional ? 1 : 0) << want.name;
    EXPECT_EQ(utf8(param.defaultValue), want.defaultValue) << want.name;
    EXPECT_EQ(param.typeDescHandle != nullptr, want.typed) << want.name;
  }
}

TEST_F(TableTest, TableParameterTypeIsTheRowType) {
  Function echo(connection.get(), "ECHO_IMPORTS");
  RFC_PARAMETER_DESC param{};
  // 17 is the zero-based position of ROWS in the parameter list above; a parameter inserted before
  // it shifts this index.
  ASSERT_EQ(RfcGetParameterDescByIndex(echo.desc(), 17, &param, nullptr), RFC_OK);
  // Compares the handles themselves, so an equal but separate description would fail.
  EXPECT_EQ(param.typeDescHandle, RfcGetRowType(table_of(echo.get(), "ROWS"), nullptr));
}

// Both handles come from the same function on the same connection, so a table stored with the
// description or the connection would show the appended row in second too.
TEST_F(TableTest, TablesOfAFunctionAreItsOwn) {
  Function first(connection.get(), "ECHO_IMPORTS");
  Function second(connection.get(), "ECHO_IMPORTS");
  append_row(table_of(first.get(), "ROWS"), {{"CARRID", "LH"}});
  EXPECT_EQ(row_count(table_of(first.get(), "ROWS")), 1u);
  EXPECT_EQ(row_count(table_of(second.get(), "ROWS")), 0u);
}

}  // namespace
}  // namespace rfcsim_test
