/*
 * Checks how a table's field list is read from the simulated system: as typed dictionary fields,
 * as raw rows of chosen columns, and as errors when the table or the function module does not
 * exist. Most tests run on the default system, NarrowDfies brings a system of its own, and the
 * last test swaps the system in the middle of its run. Each read goes through a session taken from
 * the fixture's connection.
 */
#include "client/table_dictionary.h"

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <string>
#include <vector>

#include "support/simulated_system.h"

namespace {

using sap_rfc::DfiesColumn;
using sap_rfc::DictionaryField;
using sap_rfc::FunctionCall;

class TableDictionaryTest : public quillfen_test::SimulatedSystem {};

TEST_F(TableDictionaryTest, FieldsOfATableInOneCall) {
  Quillfen::Session session = connection.session();
  const std::vector<DictionaryField> fields = sap_rfc::read_dictionary(session, "SFLIGHT");
  // All 14 fields must come from one remote call; a read that asked field by field would raise
  // this count.
  EXPECT_EQ(rfcsim_calls("RfcInvoke"), 1u);
  // An ASSERT, since fields[3] and fields[4] are read below and a shorter vector would be read
  // past its end.
  ASSERT_EQ(fields.size(), 14u);
  std::vector<std::string> keys;
  for (const DictionaryField& field : fields) {
    if (field.key) keys.push_back(field.name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"MANDT", "CARRID", "CONNID", "FLDATE"}));
  const DictionaryField& price = fields[4];
  EXPECT_EQ(price.name, "PRICE");
  EXPECT_EQ(price.name16, u"PRICE");
  EXPECT_EQ(price.datatype, "CURR");
  EXPECT_EQ(price.leng, 15u);
  EXPECT_EQ(price.decimals, 2u);
  // The type text adds length and decimals for CURR, here 15 and 2, but gives DATS on its own
  // without a length.
  EXPECT_EQ(price.type_text(), "CURR 15,2");
  EXPECT_EQ(fields[3].type_text(), "DATS");
}

TEST_F(TableDictionaryTest, AnUnknownTableIsTheFunctionModulesNotFound) {
  Quillfen::Session session = connection.session();
  try {
    sap_rfc::read_dictionary(session, "ZNO_SUCH_TABLE");
    // Reached only if the read returns; without it a missing exception would let the test pass.
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().key, "NOT_FOUND");
  }
}

// DDIF_FIELDINFO_GET with a DFIES_TAB of three columns.
class NarrowDfies : public quillfen_test::SimulatedSystem {
 protected:
  NarrowDfies()
      : SimulatedSystem(R"({
          "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
          "types": {"DFIES": [{"name": "FIELDNAME", "type": "CHAR", "length": 30},
                              {"name": "DATATYPE", "type": "CHAR", "length": 4},
                              {"name": "LENG", "type": "NUM", "length": 6}]},
          "tables": {"ZT": {"fields": [{"name": "K", "datatype": "CHAR", "length": 3, "key": true},
                                       {"name": "V", "datatype": "INT4"}]}},
          "functions": {"DDIF_FIELDINFO_GET": {"builtin": "DDIF_FIELDINFO_GET", "parameters": [
            {"name": "TABNAME", "type": "CHAR", "length": 30},
            {"name": "DFIES_TAB", "type": "TABLE", "fields": "DFIES"}]}}})") {}
};

TEST_F(NarrowDfies, AnOptionalColumnTheSystemDoesNotHaveReadsEmpty) {
  Quillfen::Session session = connection.session();
  // The third value marks a column as optional. NOPE then comes back as an empty string in each
  // row, so a row still has one cell for each column asked for, in the order asked.
  const sap_rfc::DfiesRows rows = sap_rfc::read_dfies(session, u"ZT", {{u"FIELDNAME", 30}, {u"NOPE", 30, true}});
  EXPECT_EQ(rows, (sap_rfc::DfiesRows{{"K", ""}, {"V", ""}}));
  // The same column without the mark is an error, so a misspelt name is not taken for an empty
  // value.
  EXPECT_THROW(sap_rfc::read_dfies(session, u"ZT", {{u"FIELDNAME", 30}, {u"NOPE", 30}}), RfcError);
}

TEST_F(TableDictionaryTest, WithoutDdifFieldinfoGetThereIsNothingOrAnError) {
  // Replaces the loaded system with one that describes no function modules and no tables; 0 means
  // the load worked. The test logs on again before it takes a session.
  ASSERT_EQ(rfcsim_load_system(R"({"logon": {"hosts": ["localhost"], "sysnr": "00",
                                            "users": {"DEVELOPER": "developer"}}})"),
            0)
      << rfcsim_last_error();
  ASSERT_TRUE(quillfen_test::connect_developer(connection));
  Quillfen::Session session = connection.session();
  EXPECT_TRUE(sap_rfc::read_dfies(session, u"ZT", {{u"FIELDNAME", 30}}, FunctionCall::IfMissing::Empty).empty());
  try {
    sap_rfc::read_dictionary(session, "ZT");
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().key, "FU_NOT_FOUND");
  }
}

}  // namespace
