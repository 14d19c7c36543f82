// The built-in function modules of the default system, and the JSON behaviours.
#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Runs the built-in function modules end to end: a test fills import parameters and tables,
// invokes the function and reads results from the same container. BuiltinTest supplies the
// connection, and the parameterised fixtures add case tables for the system info, dictionary and
// table reading functions. Most tests use the system that is there by default; those that need
// special field widths, logon data or fixed results load a small JSON system first. Expected
// failures are ABAP exceptions, recognised by return code and by the key in the error info.
class BuiltinTest : public SimulatorTest {
 protected:
  // Returns the code without checking it, so that a test can also expect an exception. Tests that
  // open a Connection of their own call RfcInvoke directly.
  RFC_RC invoke(const Function& function, RFC_ERROR_INFO* info = nullptr) {
    return RfcInvoke(connection.get(), function.get(), info);
  }
  Connection connection;
};

TEST_F(BuiltinTest, StfcConnectionEchoesRequtext) {
  Function stfc(connection.get(), "STFC_CONNECTION");
  // Mixes Latin, CJK and a surrogate pair, so an echo that loses or splits UTF-16 units is
  // noticed.
  ASSERT_EQ(set_chars(stfc.get(), "REQUTEXT", "Grüße 東京 😀"), RFC_OK);
  ASSERT_EQ(invoke(stfc), RFC_OK);
  // ECHOTEXT comes back blank-padded to the length asked for, so it is trimmed before the
  // comparison.
  EXPECT_EQ(rtrim(get_chars(stfc.get(), "ECHOTEXT", 255)), "Grüße 東京 😀");
  const std::string response = get_chars(stfc.get(), "RESPTEXT", 255);
  // Only the two parts that depend on system and logon are looked for; the rest of the text is
  // left open.
  EXPECT_NE(response.find("Sysid: SIM"), std::string::npos) << response;
  EXPECT_NE(response.find("User: DEVELOPER"), std::string::npos) << response;
}

TEST_F(BuiltinTest, RfcPingDoesNothing) {
  Function ping(connection.get(), "RFC_PING");
  EXPECT_EQ(invoke(ping), RFC_OK);
}

TEST_F(BuiltinTest, StfcStructureAppendsOneRow) {
  for (unsigned sent : {0u, 2u}) {
    // A new container for each pass, so rows of the pass before do not count towards the total.
    Function stfc(connection.get(), "STFC_STRUCTURE");
    // The handle is taken before the call and read after it, so the function has to change this
    // table and not put another in its place.
    RFC_TABLE_HANDLE table = table_of(stfc.get(), "RFCTABLE");
    // The 7 differs from any number the function gives its own row here, so sent rows and the
    // added one cannot be confused.
    for (unsigned i = 0; i < sent; ++i) append_row(table, {{"RFCICHAR4", "x"}, {"RFCINT4", "7"}});
    ASSERT_EQ(invoke(stfc), RFC_OK);
    const std::vector<Row> rows = read_rows(table);
    ASSERT_EQ(rows.size(), sent + 1);
    // The added row carries its own one-based number: 1 when nothing was sent, 3 after two rows.
    EXPECT_EQ(rows.back().at("RFCINT4"), std::to_string(sent + 1));
    EXPECT_EQ(rows.back().at("RFCHEX3"), "0A0B0C");
    EXPECT_EQ(rows.back().at("RFCFLOAT"), "1.5000000000000000E+00");
    // With nothing sent, the first row is the added one and holds 1, so this check needs a
    // caller's row.
    if (sent > 0) {
      EXPECT_EQ(rows.front().at("RFCINT4"), "7") << "the caller's rows stay";
    }
  }
}

// IMPORTSTRUCT comes back in ECHOSTRUCT, field for field.
TEST_F(BuiltinTest, StfcStructureEchoesImportstruct) {
  // Eleven fields go in as text, and RFCHEX3 follows as bytes. Negative numbers, trailing blanks
  // and characters outside ASCII are included because a conversion on the way would change them.
  const std::pair<const char*, const char*> sent[] = {
      {"RFCFLOAT", "-2.5E-3"}, {"RFCCHAR1", "Z"},        {"RFCINT2", "-300"},    {"RFCINT1", "254"},
      {"RFCICHAR4", "é😀"},    {"RFCINT4", "123456789"}, {"RFCCHAR2", "ok"},     {"RFCTIME", "235900"},
      {"RFCDATE", "20241231"}, {"RFCDATA1", "東京"},     {"RFCDATA2", "last  "},
  };
  Function stfc(connection.get(), "STFC_STRUCTURE");
  RFC_STRUCTURE_HANDLE imported = nullptr;
  ASSERT_EQ(RfcGetStructure(stfc.get(), sap_text(u"IMPORTSTRUCT"), &imported, nullptr), RFC_OK);
  for (const auto& field : sent) ASSERT_EQ(set_chars(imported, field.first, field.second), RFC_OK) << field.first;
  const SAP_RAW hex3[] = {0xCA, 0xFE, 0x01};
  ASSERT_EQ(RfcSetBytes(imported, sap_text(u"RFCHEX3"), hex3, 3, nullptr), RFC_OK);
  ASSERT_EQ(invoke(stfc), RFC_OK);

  RFC_STRUCTURE_HANDLE echoed = nullptr;
  ASSERT_EQ(RfcGetStructure(stfc.get(), sap_text(u"ECHOSTRUCT"), &echoed, nullptr), RFC_OK);
  RFC_TYPE_DESC_HANDLE type = RfcDescribeType(echoed, nullptr);
  unsigned count = 0;
  ASSERT_EQ(RfcGetFieldCount(type, &count, nullptr), RFC_OK);
  // Eleven text fields and RFCHEX3 make twelve. A field added to the type fails here until it is
  // given a value above.
  ASSERT_EQ(count, 12u);
  for (unsigned i = 0; i < count; ++i) {
    RFC_FIELD_DESC desc{};
    ASSERT_EQ(RfcGetFieldDescByIndex(type, i, &desc, nullptr), RFC_OK);
    // Both structures are read through the descriptor of the echoed one, so they must have the
    // same layout.
    EXPECT_EQ(read_value(echoed, desc), read_value(imported, desc)) << utf8(desc.name);
  }
  // The loop only shows that both sides agree. These literals also show that the values are the
  // ones sent.
  EXPECT_EQ(get_bytes(echoed, "RFCHEX3", 3), "CAFE01");
  // "é😀" is three UTF-16 units, one and a surrogate pair, so reading four leaves one blank to
  // trim.
  EXPECT_EQ(rtrim(get_chars(echoed, "RFCICHAR4", 4)), "é😀");
  // The function adds its row here as well, though no rows were sent.
  EXPECT_EQ(row_count(table_of(stfc.get(), "RFCTABLE")), 1u);
  EXPECT_NE(get_chars(stfc.get(), "RESPTEXT", 255).find("Sysid: SIM"), std::string::npos);
}

// The logon section is JSON text that is pasted into a whole system, and expected names only the
// fields worth checking.
struct SystemInfoCase {
  const char* logon;  // the system's logon section
  Row expected;
};

class SystemInfoTest : public BuiltinTest, public ::testing::WithParamInterface<SystemInfoCase> {};

// Puts a system together around the logon section: one function whose export structure refers to
// the type RFCSI, and that type with its fields. The widths are given here because several
// expected values depend on where they are cut.
TEST_P(SystemInfoTest, DescribesTheSystemFromItsLogonData) {
  const std::string system = std::string(R"({"logon": )") + GetParam().logon + R"(, "functions": {
    "RFC_SYSTEM_INFO": {"builtin": "RFC_SYSTEM_INFO", "parameters": [
      {"name": "RFCSI_EXPORT", "direction": "EXPORT", "type": "STRUCTURE", "fields": "RFCSI"}]}},
    "types": {"RFCSI": [)" + [] {
    std::string fields;
    // RFCHOST has 8 characters and RFCHOST2 has 32, so the same host appears as "localhos" in one
    // and "localhost" in the other.
    const std::pair<const char*, int> lengths[] = {
        {"RFCPROTO", 3},   {"RFCCHARTYP", 4}, {"RFCINTTYP", 3}, {"RFCFLOTYP", 3},   {"RFCDEST", 32},
        {"RFCHOST", 8},    {"RFCSYSID", 8},   {"RFCDATABS", 8}, {"RFCDBHOST", 32},  {"RFCDBSYS", 10},
        {"RFCSAPRL", 4},   {"RFCMACH", 5},    {"RFCOPSYS", 10}, {"RFCTZONE", 6},    {"RFCDAYST", 1},
        {"RFCIPADDR", 15}, {"RFCKERNRL", 4},  {"RFCHOST2", 32}, {"RFCSI_RESV", 12}, {"RFCIPV6ADDR", 45}};
    for (const auto& field : lengths) {
      // The comma goes in front of each entry but the first, as JSON allows none after the last.
      fields += std::string(fields.empty() ? "" : ", ") + R"({"name": ")" + field.first +
                R"(", "type": "CHAR", "length": )" + std::to_string(field.second) + "}";
    }
    return fields;
  }() + "]}}";
  // Must come before connection.get() below, so that the function is looked up in this system.
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  Function info(connection.get(), "RFC_SYSTEM_INFO");
  ASSERT_EQ(invoke(info), RFC_OK);
  RFC_STRUCTURE_HANDLE rfcsi = nullptr;
  ASSERT_EQ(RfcGetStructure(info.get(), sap_text(u"RFCSI_EXPORT"), &rfcsi, nullptr), RFC_OK);
  for (const auto& field : GetParam().expected) {
    // 45 is the length of the longest field, RFCIPV6ADDR. Shorter fields come back padded with
    // blanks, which the trim removes.
    EXPECT_EQ(rtrim(get_chars(rfcsi, field.first, 45)), field.second) << field.first;
  }
}

// RFCDEST joins the first host, the system ID and the system number with underscores, as in
// "localhost_SIM_00". RFCIPADDR is taken from the second entry of hosts, and RFCIPV6ADDR is the
// same address in its IPv4-mapped form. RFCSAPRL appears nowhere in the logon data, yet it is
// filled. An empty RFCDAYST means the field is blank.
INSTANTIATE_TEST_SUITE_P(
    Logon, SystemInfoTest,
    ::testing::Values(SystemInfoCase{R"({"hosts": ["localhost", "127.0.0.1"], "sysnr": "00", "sysid": "SIM"})",
                                     {{"RFCSYSID", "SIM"},
                                      {"RFCDATABS", "SIM"},
                                      {"RFCSAPRL", "750"},
                                      {"RFCHOST", "localhos"},
                                      {"RFCHOST2", "localhost"},
                                      {"RFCDEST", "localhost_SIM_00"},
                                      {"RFCIPADDR", "127.0.0.1"},
                                      {"RFCIPV6ADDR", "::ffff:127.0.0.1"},
                                      {"RFCPROTO", "011"},
                                      {"RFCCHARTYP", "4103"},
                                      {"RFCDAYST", ""}}},
                      SystemInfoCase{
                          R"({"hosts": ["sap-qas.example.com", "10.20.30.40"], "sysnr": "01", "sysid": "QAS"})",
                          {{"RFCSYSID", "QAS"},
                           {"RFCHOST", "sap-qas."},
                           {"RFCDBHOST", "sap-qas.example.com"},
                           {"RFCDEST", "sap-qas.example.com_QAS_01"},
                           {"RFCIPADDR", "10.20.30.40"}}}),
    [](const auto& info) { return "system" + std::to_string(info.index); });

// Loads nothing, so the result describes the default system; the destination follows the same
// pattern as in the cases above.
TEST_F(BuiltinTest, DefaultSystemInfoHasTheDefaultLogon) {
  Function info(connection.get(), "RFC_SYSTEM_INFO");
  ASSERT_EQ(invoke(info), RFC_OK);
  RFC_STRUCTURE_HANDLE rfcsi = nullptr;
  ASSERT_EQ(RfcGetStructure(info.get(), sap_text(u"RFCSI_EXPORT"), &rfcsi, nullptr), RFC_OK);
  EXPECT_EQ(rtrim(get_chars(rfcsi, "RFCDEST", 32)), "localhost_SIM_00");
}

// One dictionary lookup. An empty field asks for all fields, and check then picks the row to
// compare. ddobjtype comes last with a default, so cases for transparent tables can omit it, while
// those for structures give "INTTAB".
struct FieldInfoCase {
  const char* table;
  const char* field;  // FIELDNAME import, may be empty
  std::size_t rows;
  std::size_t check;  // index of the row checked
  Row expected;
  const char* ddobjtype = "TRANSP";
};

class FieldInfoTest : public BuiltinTest, public ::testing::WithParamInterface<FieldInfoCase> {};

TEST_P(FieldInfoTest, DescribesDictionaryFields) {
  const FieldInfoCase& c = GetParam();
  Function ddif(connection.get(), "DDIF_FIELDINFO_GET");
  set_chars(ddif.get(), "TABNAME", c.table);
  set_chars(ddif.get(), "FIELDNAME", c.field);
  ASSERT_EQ(invoke(ddif), RFC_OK);
  const std::vector<Row> rows = read_rows(table_of(ddif.get(), "DFIES_TAB"));
  // Has to be fatal, since the next line indexes rows with c.check.
  ASSERT_EQ(rows.size(), c.rows);
  for (const auto& value : c.expected) EXPECT_EQ(rows[c.check].at(value.first), value.second) << value.first;
  EXPECT_EQ(rtrim(get_chars(ddif.get(), "DDOBJTYPE", 8)), c.ddobjtype);
}

// LENG counts characters or digits, INTLEN and OFFSET count bytes, with two bytes to a character.
// CARRID in SCARR has LENG 3 and INTLEN 6, and starts at 6 behind the three characters of MANDT.
// Packed numbers put two digits in a byte and keep half a byte for the sign: 15 digits take 8
// bytes, 19 take 10. POSITION is one-based and stays that of the whole table when one field is
// asked for, as with FLTIME at 0010. The index in the test name keeps the two FLIGHTDETAIL cases
// apart.
INSTANTIATE_TEST_SUITE_P(
    Dictionary, FieldInfoTest,
    ::testing::Values(
        FieldInfoCase{"SFLIGHT",
                      "",
                      14,
                      4,
                      {{"TABNAME", "SFLIGHT"},
                       {"FIELDNAME", "PRICE"},
                       {"DATATYPE", "CURR"},
                       {"INTTYPE", "P"},
                       {"LENG", "000015"},
                       {"INTLEN", "000008"},
                       {"DECIMALS", "000002"},
                       {"POSITION", "0005"},
                       {"OFFSET", "000036"},
                       {"KEYFLAG", ""},
                       {"FIELDTEXT", "Airfare"},
                       {"REFTABLE", "SFLIGHT"},
                       {"REFFIELD", "CURRENCY"}}},
        // An amount whose currency is in another table, its document's header.
        FieldInfoCase{"ZQF_DOC_ITEM",
                      "AMOUNT",
                      1,
                      0,
                      {{"DATATYPE", "CURR"}, {"REFTABLE", "ZQF_DOC_HEAD"}, {"REFFIELD", "WAERS"}}},
        FieldInfoCase{
            "TCURX", "CURRDEC", 1, 0, {{"DATATYPE", "INT1"}, {"LENG", "000003"}, {"REFTABLE", ""}, {"REFFIELD", ""}}},
        FieldInfoCase{"SCARR",
                      "",
                      5,
                      1,
                      {{"FIELDNAME", "CARRID"},
                       {"DATATYPE", "CHAR"},
                       {"INTTYPE", "C"},
                       {"LENG", "000003"},
                       {"INTLEN", "000006"},
                       {"POSITION", "0002"},
                       {"OFFSET", "000006"},
                       {"KEYFLAG", "X"}}},
        FieldInfoCase{"SPFLI",
                      "FLTIME",
                      1,
                      0,
                      {{"FIELDNAME", "FLTIME"},
                       {"DATATYPE", "INT4"},
                       {"INTTYPE", "I"},
                       {"LENG", "000010"},
                       {"INTLEN", "000004"},
                       {"POSITION", "0010"}}},
        FieldInfoCase{"T000", "", 4, 0, {{"FIELDNAME", "MANDT"}, {"DATATYPE", "CLNT"}, {"LENG", "000003"}}},
        // Entries of `types` are dictionary structures.
        FieldInfoCase{"BAPIRET2",
                      "",
                      14,
                      2,
                      {{"TABNAME", "BAPIRET2"},
                       {"FIELDNAME", "NUMBER"},
                       {"DATATYPE", "NUMC"},
                       {"INTTYPE", "N"},
                       {"LENG", "000003"},
                       {"INTLEN", "000006"},
                       {"POSITION", "0003"},
                       {"OFFSET", "000042"},
                       {"KEYFLAG", ""},
                       {"FIELDTEXT", "Message number"},
                       {"SCRTEXT_S", "Message nu"}},
                      "INTTAB"},
        FieldInfoCase{"FLIGHTDETAIL",
                      "PRICE",
                      1,
                      0,
                      {{"DATATYPE", "DEC"},
                       {"INTTYPE", "P"},
                       {"LENG", "000019"},
                       {"INTLEN", "000010"},
                       {"DECIMALS", "000004"},
                       {"OFFSET", "000202"}},
                      "INTTAB"},
        FieldInfoCase{"FLIGHTDETAIL",
                      "SEATS",
                      1,
                      0,
                      {{"DATATYPE", "STRU"},
                       {"INTTYPE", "u"},
                       {"ROLLNAME", "SEATAVAIL"},
                       {"LENG", "000000"},
                       {"INTLEN", "000024"},
                       {"POSITION", "0018"},
                       {"OFFSET", "000260"}},
                      "INTTAB"},
        FieldInfoCase{"BOOKING",
                      "PASSENGERS",
                      1,
                      0,
                      {{"DATATYPE", "TTYP"},
                       {"INTTYPE", "h"},
                       {"ROLLNAME", "BOOKING-PASSENGERS"},
                       {"INTLEN", "000008"},
                       {"FIELDTEXT", "Passengers"}},
                      "INTTAB"},
        FieldInfoCase{"RFCTEST",
                      "",
                      12,
                      0,
                      {{"FIELDNAME", "RFCFLOAT"},
                       {"DATATYPE", "FLTP"},
                       {"INTTYPE", "F"},
                       {"LENG", "000016"},
                       {"INTLEN", "000008"}},
                      "INTTAB"}),
    [](const auto& info) { return std::string(info.param.table) + std::to_string(info.index); });

TEST_F(BuiltinTest, FieldInfoRaisesNotFound) {
  // SCARR exists, so the second name shows that the lookup is case-sensitive.
  for (const char* name : {"NO_SUCH_TABLE", "scarr"}) {
    Function ddif(connection.get(), "DDIF_FIELDINFO_GET");
    set_chars(ddif.get(), "TABNAME", name);
    // Zeroed for each name, so the key checked below comes from this call.
    RFC_ERROR_INFO info{};
    EXPECT_EQ(invoke(ddif, &info), RFC_ABAP_EXCEPTION) << name;
    EXPECT_EQ(key_of(info), "NOT_FOUND") << name;
  }
}

// One call of RFC_READ_TABLE with its imports and results. When exception is set, the test does
// not look at data and layout.
struct ReadTableCase {
  const char* name;
  const char* table;
  std::vector<std::string> fields;
  std::string delimiter;
  std::vector<std::string> options;
  int skips;
  // 0 sets no limit: the cases with 0 expect all the rows selected.
  int count;
  bool no_data;
  std::string exception;            // expected ABAP exception, or empty
  std::vector<std::string> data;    // WA of each row, right-trimmed
  std::vector<std::string> layout;  // FIELDS rows as "NAME OFFSET LENGTH TYPE"
};

std::ostream& operator<<(std::ostream& out, const ReadTableCase& c) {
  return out << c.name;
}

// Offsets add up the field lengths plus one for a delimiter: with "|" CARRNAME starts at 3 + 1 =
// 4, without one the second field starts at 3. T000 gives 0, 4, 30 and 56. PRICE is 15 wide, and
// 666.00 ends at the 14th position; the blank behind it is trimmed. Condition lines are joined
// before they are read, EQ works like =, and field names may be in lower case. Skips and count
// apply to the rows that match, not to the whole table.
const ReadTableCase kReadTableCases[] = {
    {"one carrier",
     "SCARR",
     {"CARRID", "CARRNAME"},
     "|",
     {"CARRID = 'LH'"},
     0,
     0,
     false,
     "",
     {"LH |Lufthansa"},
     {"CARRID 000000 000003 C", "CARRNAME 000004 000020 C"}},
    {"conditions over two lines, numbers right-aligned",
     "SFLIGHT",
     {"CARRID", "CONNID", "PRICE"},
     ";",
     {"CARRID = 'LH' AND", "CONNID EQ '0400'"},
     0,
     0,
     false,
     "",
     {"LH ;0400;        666.00", "LH ;0400;        666.00", "LH ;0400;        666.00"},
     {"CARRID 000000 000003 C", "CONNID 000004 000004 N", "PRICE 000009 000015 P"}},
    {"unquoted number literal",
     "SFLIGHT",
     {"CARRID", "FLDATE", "SEATSOCC"},
     "",
     {"seatsocc = 0"},
     0,
     0,
     false,
     "",
     {"LH 20250112        0"},
     {"CARRID 000000 000003 C", "FLDATE 000003 000008 D", "SEATSOCC 000011 000010 I"}},
    {"rows skipped and counted",
     "SCARR",
     {"CARRID"},
     "",
     {},
     1,
     2,
     false,
     "",
     {"AB", "AC"},
     {"CARRID 000000 000003 C"}},
    {"skips and count after the selection",
     "SFLIGHT",
     {"FLDATE"},
     "",
     {"CARRID = 'LH'"},
     2,
     3,
     false,
     "",
     {"20250117", "20250104", "20250111"},
     {"FLDATE 000000 000008 D"}},
    {"no data", "SCARR", {"CARRID"}, "", {}, 0, 0, true, "", {}, {"CARRID 000000 000003 C"}},
    {"all fields when none asked",
     "T000",
     {},
     "/",
     {"MANDT = '100'"},
     0,
     0,
     false,
     "",
     {"100/Démo Zürich 😀           /Zürich                   /CHF"},
     {"MANDT 000000 000003 C", "MTEXT 000004 000025 C", "ORT01 000030 000025 C", "MWAER 000056 000005 C"}},
    {"text outside the BMP",
     "SPFLI",
     {"CARRID", "CITYTO"},
     "",
     {"CARRID = 'OS'"},
     0,
     0,
     false,
     "",
     {"OS 𠮷祥"},
     {"CARRID 000000 000003 C", "CITYTO 000003 000020 C"}},
    {"no row matches", "SCARR", {"CARRID"}, "", {"CARRID = 'XX'"}, 0, 0, false, "", {}, {"CARRID 000000 000003 C"}},
    {"unknown table", "NO_SUCH_TABLE", {}, "", {}, 0, 0, false, "TABLE_NOT_AVAILABLE", {}, {}},
    {"unknown field", "SCARR", {"CARRID", "NOPE"}, "", {}, 0, 0, false, "FIELD_NOT_VALID", {}, {}},
    {"field compared with a field", "SCARR", {}, "", {"CARRID = CURRCODE"}, 0, 0, false, "OPTION_NOT_VALID", {}, {}},
    {"unknown field in options", "SCARR", {}, "", {"NOPE = 'X'"}, 0, 0, false, "OPTION_NOT_VALID", {}, {}},
    {"unterminated literal", "SCARR", {}, "", {"CARRID = 'LH"}, 0, 0, false, "OPTION_NOT_VALID", {}, {}},
    {"missing AND", "SCARR", {}, "", {"CARRID = 'LH' MANDT = '001'"}, 0, 0, false, "OPTION_NOT_VALID", {}, {}},
};

class ReadTableTest : public BuiltinTest, public ::testing::WithParamInterface<ReadTableCase> {};

// Rows of FIELDS go in with just a name and come back with offset, length and type, so the same
// table serves as request and answer.
TEST_P(ReadTableTest, SelectsRowsAndDescribesFields) {
  const ReadTableCase& c = GetParam();
  Function read(connection.get(), "RFC_READ_TABLE");
  set_chars(read.get(), "QUERY_TABLE", c.table);
  // An empty delimiter means the columns follow each other directly and the offsets contain no
  // gap.
  set_chars(read.get(), "DELIMITER", c.delimiter);
  set_chars(read.get(), "ROWSKIPS", std::to_string(c.skips));
  set_chars(read.get(), "ROWCOUNT", std::to_string(c.count));
  // Set only when wanted. In that case DATA stays empty, while FIELDS is still described.
  if (c.no_data) set_chars(read.get(), "NO_DATA", "X");
  for (const std::string& field : c.fields) append_row(table_of(read.get(), "FIELDS"), {{"FIELDNAME", field}});
  // Each line becomes a row of its own, which lets a case split a condition over several rows.
  for (const std::string& line : c.options) append_row(table_of(read.get(), "OPTIONS"), {{"TEXT", line}});

  RFC_ERROR_INFO info{};
  const RFC_RC rc = invoke(read, &info);
  if (!c.exception.empty()) {
    EXPECT_EQ(rc, RFC_ABAP_EXCEPTION);
    EXPECT_EQ(key_of(info), c.exception);
    // After an exception there is no result to compare, so the checks below are left out.
    return;
  }
  ASSERT_EQ(rc, RFC_OK) << message_of(info);
  std::vector<std::string> data;
  for (const Row& row : read_rows(table_of(read.get(), "DATA"))) data.push_back(row.at("WA"));
  // The whole list is compared, so the order of the rows and their number count as well.
  EXPECT_EQ(data, c.data);
  std::vector<std::string> layout;
  for (const Row& row : read_rows(table_of(read.get(), "FIELDS"))) {
    // The four columns are joined into one string, so a mismatch shows the complete row.
    layout.push_back(row.at("FIELDNAME") + " " + row.at("OFFSET") + " " + row.at("LENGTH") + " " + row.at("TYPE"));
  }
  EXPECT_EQ(layout, c.layout);
}

INSTANTIATE_TEST_SUITE_P(Selections, ReadTableTest, ::testing::ValuesIn(kReadTableCases));

TEST_F(BuiltinTest, ReadTableRefusesWorkAreasWiderThanData) {
  // A system made for its widths: two fields of 256 characters fill the 512 of WA exactly.
  // ROWSKIPS, ROWCOUNT, OPTIONS and NO_DATA are not declared, so the function also has to work
  // without them.
  ASSERT_EQ(rfcsim_load_system(R"({
    "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
    "functions": {"RFC_READ_TABLE": {"builtin": "RFC_READ_TABLE", "parameters": [
      {"name": "QUERY_TABLE", "type": "CHAR", "length": 30},
      {"name": "DELIMITER", "type": "CHAR", "length": 1},
      {"name": "FIELDS", "type": "TABLE", "fields": [{"name": "FIELDNAME", "type": "CHAR", "length": 30}]},
      {"name": "DATA", "type": "TABLE", "fields": [{"name": "WA", "type": "CHAR", "length": 512}]}]}},
    "tables": {"WIDE": {"fields": [{"name": "A", "datatype": "CHAR", "length": 256},
                                   {"name": "B", "datatype": "CHAR", "length": 256}], "rows": [["a", "b"]]}}
  })"),
            0)
      << rfcsim_last_error();
  // Without a delimiter the row needs 256 + 256 = 512 characters and fits. With "|" it needs 513,
  // one too many.
  const std::pair<std::string, RFC_RC> cases[] = {{"", RFC_OK}, {"|", RFC_ABAP_EXCEPTION}};
  for (const auto& c : cases) {
    // Opened after the load, so it belongs to the new system; the fixture's own connection was
    // constructed before it.
    Connection fresh;
    Function read(fresh.get(), "RFC_READ_TABLE");
    set_chars(read.get(), "QUERY_TABLE", "WIDE");
    set_chars(read.get(), "DELIMITER", c.first);
    RFC_ERROR_INFO info{};
    EXPECT_EQ(RfcInvoke(fresh.get(), read.get(), &info), c.second) << "delimiter '" << c.first << "'";
    if (c.second != RFC_OK) {
      EXPECT_EQ(key_of(info), "DATA_BUFFER_EXCEEDED");
    }
  }
}

TEST_F(BuiltinTest, EchoImportsListsWhatWasSent) {
  // These are expected back exactly as sent, not in the type's normal form: " 42" keeps its blank,
  // "-1.5" gets no second decimal and "0a" is neither padded nor put in upper case.
  const std::pair<const char*, const char*> sent[] = {
      {"P_CHAR", "abc"}, {"P_STRING", "  Grüße 😀  "}, {"P_INT", " 42"}, {"P_BCD", "-1.5"},
      {"P_BYTE", "0a"},  {"P_CHANGING", "changed"},
  };
  // Parameters left alone are listed too, with their default, as P_DEFAULT shows, or with the
  // initial value of their type: zeros for a date, nothing for a character field.
  const std::pair<const char*, const char*> unset[] = {
      {"P_NUM", "00000000"}, {"P_DATE", "00000000"}, {"P_DEFAULT", "PRESET"}, {"P_INT8", "0"}, {"P_LONGCHAR", ""},
  };
  Function echo(connection.get(), "ECHO_IMPORTS");
  for (const auto& param : sent) ASSERT_EQ(set_chars(echo.get(), param.first, param.second), RFC_OK) << param.first;
  // Setting an export parameter is allowed, but the list must leave it out.
  ASSERT_EQ(set_chars(echo.get(), "P_EXPORT", "not listed"), RFC_OK);
  ASSERT_EQ(invoke(echo), RFC_OK);

  RFC_TABLE_HANDLE result = table_of(echo.get(), "RESULT");
  std::map<std::string, std::string> listed;
  std::vector<std::string> order;
  // Walks the table by hand because read_rows trims on the right, which would hide the trailing
  // blanks of P_STRING.
  for (unsigned r = 0; r < row_count(result); ++r) {
    RfcMoveTo(result, r, nullptr);
    RFC_STRUCTURE_HANDLE row = RfcGetCurrentRow(result, nullptr);
    unsigned length = 0;
    // VALUE has no fixed length, so its length is asked for first; reading just that many
    // characters adds no padding.
    ASSERT_EQ(RfcGetStringLength(row, sap_text(u"VALUE"), &length, nullptr), RFC_OK);
    const std::string name = rtrim(get_chars(row, "NAME", 30));
    listed[name] = get_chars(row, "VALUE", length);
    order.push_back(name);
  }
  // Eleven of the sixteen are compared by value below, six sent and five left unset; the others
  // are covered by this count.
  EXPECT_EQ(order.size(), 16u) << "every IMPORT and CHANGING scalar, nothing else";
  EXPECT_EQ(order.front(), "P_CHAR");
  EXPECT_EQ(order.back(), "P_CHANGING");
  // count() looks the name up without adding it, which listed[...] would do.
  EXPECT_EQ(listed.count("P_EXPORT"), 0u);
  for (const auto& param : sent) EXPECT_EQ(listed[param.first], param.second) << param.first;
  for (const auto& param : unset) EXPECT_EQ(listed[param.first], param.second) << param.first;
}

// A value set with bytes is listed in its text form, not as an older text.
TEST_F(BuiltinTest, EchoImportsListsBytesInTheirTextForm) {
  Function echo(connection.get(), "ECHO_IMPORTS");
  // This older text must be gone from the list once the bytes are set, or P_BYTE would still show
  // as "ff".
  ASSERT_EQ(set_chars(echo.get(), "P_BYTE", "ff"), RFC_OK);
  const SAP_RAW bytes[] = {0x01, 0x02};
  ASSERT_EQ(RfcSetBytes(echo.get(), sap_text(u"P_BYTE"), bytes, 2, nullptr), RFC_OK);
  ASSERT_EQ(RfcSetXString(echo.get(), sap_text(u"P_XSTRING"), bytes, 2, nullptr), RFC_OK);
  // Length 8 includes the blank at the end.
  ASSERT_EQ(RfcSetString(echo.get(), sap_text(u"P_STRING"), sap_text(u"as sent "), 8, nullptr), RFC_OK);
  ASSERT_EQ(invoke(echo), RFC_OK);
  std::map<std::string, std::string> listed;
  for (const Row& row : read_rows(table_of(echo.get(), "RESULT"))) listed[row.at("NAME")] = row.at("VALUE");
  // P_BYTE has a fixed length, so two bytes are listed with two zero bytes after them; P_XSTRING
  // is listed with the two it was given.
  EXPECT_EQ(listed["P_BYTE"], "01020000");
  EXPECT_EQ(listed["P_XSTRING"], "0102");
  EXPECT_EQ(listed["P_STRING"], "as sent") << "right-trimmed by read_rows";
}

TEST_F(BuiltinTest, GenerateRowsIsDeterministicAndFitsTheFieldLengths) {
  // First and last row of a million. Text is a letter, which follows the column's position, and
  // the row number, cut to the field: 999999 gives A99 in three characters, E9999 in five and
  // F999999 uncut. Numbers keep what fits, as in CONNID 9999 and PRICE 999.99. The date wraps as
  // well: 20390912 lies 14499 days after the first row's, not 999999.
  const std::pair<unsigned, Row> expected[] = {
      {0,
       {{"CARRID", "A0"},
        {"CONNID", "0000"},
        {"FLDATE", "20000101"},
        {"PRICE", "0.00"},
        {"CURRENCY", "E0"},
        {"PLANETYPE", "F0"},
        {"SEATSMAX", "0"},
        {"SEATSOCC", "0"}}},
      {999999,
       {{"CARRID", "A99"},
        {"CONNID", "9999"},
        {"FLDATE", "20390912"},
        {"PRICE", "999.99"},
        {"CURRENCY", "E9999"},
        {"PLANETYPE", "F999999"},
        {"SEATSMAX", "9999"},
        {"SEATSOCC", "9999"}}},
  };
  Function generate(connection.get(), "GENERATE_ROWS");
  ASSERT_EQ(set_chars(generate.get(), "ROWCOUNT", "1000000"), RFC_OK);
  ASSERT_EQ(invoke(generate), RFC_OK);
  RFC_TABLE_HANDLE rows = table_of(generate.get(), "ROWS");
  // Fatal, because row 999999 is moved to below.
  ASSERT_EQ(row_count(rows), 1000000u);
  RFC_TYPE_DESC_HANDLE type = RfcGetRowType(rows, nullptr);
  for (const auto& row : expected) {
    ASSERT_EQ(RfcMoveTo(rows, row.first, nullptr), RFC_OK);
    RFC_STRUCTURE_HANDLE handle = RfcGetCurrentRow(rows, nullptr);
    // Goes through the fields by their index in the row type but looks up the expected value by
    // name, so the order in which expected lists them does not matter. The names it lists must be
    // the leading fields of the type.
    for (unsigned j = 0; j < row.second.size(); ++j) {
      RFC_FIELD_DESC desc{};
      RfcGetFieldDescByIndex(type, j, &desc, nullptr);
      // Read as the module reads: ucLength characters.
      RFC_RC rc = RFC_OK;
      const std::string text = rtrim(get_chars(handle, utf8(desc.name), desc.ucLength, &rc));
      // Checked apart from the text, so a value that does not fit in ucLength characters is
      // reported with its return code.
      EXPECT_EQ(rc, RFC_OK) << utf8(desc.name);
      EXPECT_EQ(text, row.second.at(utf8(desc.name))) << "row " << row.first << " " << utf8(desc.name);
    }
  }
}

TEST_F(BuiltinTest, GenerateRowsReplacesRowsAndWritesAfterwards) {
  Function generate(connection.get(), "GENERATE_ROWS");
  RFC_TABLE_HANDLE rows = table_of(generate.get(), "ROWS");
  // A row from before the first call; it must not be added to the generated ones.
  append_row(rows, {{"CARRID", "OLD"}});
  // The order matters: -5 follows 3, so a negative count has to empty a filled table and not just
  // add nothing.
  for (const char* count : {"3", "-5", "0"}) {
    set_chars(generate.get(), "ROWCOUNT", count);
    ASSERT_EQ(invoke(generate), RFC_OK);
    EXPECT_EQ(row_count(rows), std::string(count) == "3" ? 3u : 0u) << count;
  }
  // Filling has to work again after the table was emptied, through the handle taken at the start.
  set_chars(generate.get(), "ROWCOUNT", "2");
  ASSERT_EQ(invoke(generate), RFC_OK);
  ASSERT_EQ(RfcMoveTo(rows, 1, nullptr), RFC_OK);
  // Generated rows must accept writes like ordinary ones, and a row can still be appended behind
  // them.
  EXPECT_EQ(set_chars(RfcGetCurrentRow(rows, nullptr), "CARRID", "NEW"), RFC_OK);
  append_row(rows, {{"CARRID", "ADD"}});
  std::vector<std::string> carriers;
  for (const Row& row : read_rows(rows)) carriers.push_back(row.at("CARRID"));
  // Row 0 keeps its generated value, so the write to row 1 touched that row alone.
  EXPECT_EQ(carriers, (std::vector<std::string>{"A0", "NEW", "ADD"}));
}

TEST_F(BuiltinTest, ReturnsReplaceNamedTablesOnly) {
  // Z_RETURNS has no built-in behind it: its results are the rows given under "returns", which
  // names OUT but not IN.
  ASSERT_EQ(rfcsim_load_system(R"({
    "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
    "functions": {"Z_RETURNS": {"parameters": [
      {"name": "IN", "type": "TABLE", "fields": [{"name": "V", "type": "CHAR", "length": 5}]},
      {"name": "OUT", "type": "TABLE", "fields": [{"name": "V", "type": "CHAR", "length": 5}, {"name": "N", "type": "NUM", "length": 3}]}],
      "returns": {"OUT": [{"V": "one", "N": "1"}, {"V": "two"}]}}}
  })"),
            0)
      << rfcsim_last_error();
  Connection fresh;
  Function returns(fresh.get(), "Z_RETURNS");
  // Both tables get a row before the call, so the difference between kept and replaced can be
  // seen.
  append_row(table_of(returns.get(), "IN"), {{"V", "kept"}});
  append_row(table_of(returns.get(), "OUT"), {{"V", "gone"}});
  ASSERT_EQ(RfcInvoke(fresh.get(), returns.get(), nullptr), RFC_OK);
  EXPECT_EQ(read_rows(table_of(returns.get(), "IN")), (std::vector<Row>{{{"V", "kept"}}}));
  // Returned values are converted to the field's type: "1" in a NUM of length 3 becomes "001". The
  // second row gives no N and gets the initial value "000".
  EXPECT_EQ(read_rows(table_of(returns.get(), "OUT")),
            (std::vector<Row>{{{"V", "one"}, {"N", "001"}}, {{"V", "two"}, {"N", "000"}}}));
}

}  // namespace
}  // namespace rfcsim_test
