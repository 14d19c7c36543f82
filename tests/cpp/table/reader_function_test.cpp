/*
 * Drives a reader function against a simulated system, from finding its data line to taking rows
 * out of it. `describe_line` gives the line's field and width, `place_fields` asks where fields
 * sit in that line, and `invoke_reader` runs a call whose handle then yields both
 * `returned_placements` and `DataRows`. The stride that `DataRows` needs can be derived from those
 * placements, so the call is invoked before either is made. Counts of `RfcInvoke` pin how many
 * round trips the placing costs.
 */
#include "table/reader_function.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <string>
#include <vector>

#include "support/simulated_system.h"

namespace {

using sap_rfc::Placement;

class ReaderFunctionTest : public quillfen_test::SimulatedSystem {};

TEST_F(ReaderFunctionTest, TheLineIsTheReadersDataLine) {
  Quillfen::Session session = connection.session();
  const sap_rfc::ReaderLine standard = sap_rfc::describe_line(session, u"RFC_READ_TABLE");
  EXPECT_EQ(standard.field, u"WA");
  EXPECT_EQ(standard.width, 512u);
  EXPECT_EQ(sap_rfc::describe_line(session, u"ZRFC_READ_TABLE_WIDE").width, 8000u);
  EXPECT_THROW(sap_rfc::describe_line(session, u"Z_NO_SUCH_READER"), RfcError);
}

TEST_F(ReaderFunctionTest, FieldsArePlacedOneAfterAnotherInOneCallWithoutData) {
  Quillfen::Session session = connection.session();
  const std::vector<Placement> placed =
      sap_rfc::place_fields(session, u"RFC_READ_TABLE", u"SFLIGHT", {u"CARRID", u"CONNID", u"FLDATE"});
  EXPECT_EQ(rfcsim_calls("RfcInvoke"), 1u);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].name, "CARRID");
  EXPECT_EQ(placed[0].offset, 0u);
  EXPECT_EQ(placed[1].offset, placed[0].length);
  EXPECT_EQ(placed[2].offset, placed[1].offset + placed[1].length);
  EXPECT_EQ(placed[2].length, 8u);
}

// A reader that refuses every field list as too wide: the list is halved
// until single fields are refused, and that refusal is the error.
class RefusingReader : public quillfen_test::SimulatedSystem {
 protected:
  RefusingReader()
      : SimulatedSystem(R"({
      "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
      "functions": {"Z_NARROW": {"raises": {"key": "DATA_BUFFER_EXCEEDED"}, "parameters": [
        {"name": "QUERY_TABLE", "type": "CHAR", "length": 30},
        {"name": "NO_DATA", "type": "CHAR", "length": 1},
        {"name": "FIELDS", "type": "TABLE", "fields": [{"name": "FIELDNAME", "type": "CHAR", "length": 30}]},
        {"name": "DATA", "type": "TABLE", "fields": [{"name": "WA", "type": "CHAR", "length": 10}]}]}}})") {}
};

// The first refusal of a single field ends the search: lists of 4, 2 and 1 fields make three
// calls, and the half with C and D is not asked for.
TEST_F(RefusingReader, FieldsAreAskedForInHalvesUntilOneIsRefusedAlone) {
  Quillfen::Session session = connection.session();
  try {
    sap_rfc::place_fields(session, u"Z_NARROW", u"ZT", {u"A", u"B", u"C", u"D"});
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().key, "DATA_BUFFER_EXCEEDED");
  }
  // All four, then A and B, then A alone.
  EXPECT_EQ(rfcsim_calls("RfcInvoke"), 3u);
}

TEST_F(ReaderFunctionTest, DataRowsGiveEachRowInTheUnitsItsFieldsUse) {
  Quillfen::Session session = connection.session();
  sap_rfc::FunctionCall call(session, u"RFC_READ_TABLE");
  const std::u16string table = u"SCARR";
  // The skip and count of 0 set no limit here: both rows that match come back.
  sap_rfc::invoke_reader(call, {&table, {u"CARRID", u"CARRNAME"}, {u"CARRID = 'LH'", u"OR CARRID = 'AA'"}, 0, 0});
  const std::vector<Placement> placed = sap_rfc::returned_placements(call.handle());
  ASSERT_EQ(placed.size(), 2u);
  // The stride is the end of the last field, not the full line of 512 characters, so a row takes
  // just the units its fields use.
  const std::size_t stride = placed[1].offset + placed[1].length;
  sap_rfc::DataRows rows(call.handle(), u"WA", stride, 512);
  ASSERT_EQ(rows.size(), 2u);
  // One unit more than the stride, filled with a marker, shows whether a read runs over its end.
  std::vector<SAP_UC> line(stride + 1, SAP_UC('#'));
  std::vector<std::u16string> carriers;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows.read(r, line.data());
    EXPECT_EQ(line[stride], SAP_UC('#')) << "nothing is written past the stride";
    // Fields are padded with blanks, not ended by a zero, so the text is taken by its placed
    // length: "LH" arrives as "LH ".
    carriers.emplace_back(reinterpret_cast<const char16_t*>(line.data()), placed[0].length);
  }
  EXPECT_EQ(carriers, (std::vector<std::u16string>{u"AA ", u"LH "}));
}

TEST_F(ReaderFunctionTest, SkipAndCountSelectRowsOfTheSelection) {
  Quillfen::Session session = connection.session();
  sap_rfc::FunctionCall call(session, u"RFC_READ_TABLE");
  const std::u16string table = u"SCARR";
  // Skipping 2 rows and taking 3 needs a table of at least 5, or fewer than 3 would come back.
  sap_rfc::invoke_reader(call, {&table, {u"CARRID"}, {}, 2, 3});
  EXPECT_EQ(sap_rfc::DataRows(call.handle(), u"WA", 3, 512).size(), 3u);
}

}  // namespace
