// The simulated system's IDocs: the type described by IDOCTYPE_READ_COMPLETE, inbound
// processing's checks and numbers, and the list rfcsim_idocs gives.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

using json = nlohmann::json;

// Sends IDocs built from rows through IDOC_INBOUND_ASYNCHRONOUS and compares the JSON list from
// rfcsim_idocs with what inbound processing should have stored. The shared control row and
// record() both give document number 1, and the fixture's send() joins them into one call and
// returns the parsed list. The parameterised cases feed send() different data records and expect a
// status with part of its message. The remaining tests read the type's description, reset the
// simulator, or load a system whose IDoc type lists a child before its parent.
const Row kControl = {
    {"TABNAME", "EDI_DC40"},  {"DOCNUM", "1"},        {"DIRECT", "2"},         {"IDOCTYP", "ZQF_ORDERS01"},
    {"MESTYP", "ZQF_ORDERS"}, {"SNDPOR", "QUILLFEN"}, {"SNDPRT", "LS"},        {"SNDPRN", "PYCLIENT"},
    {"RCVPOR", "SAPSIM"},     {"RCVPRT", "LS"},       {"RCVPRN", "SIMCLNT001"}};

// A data record of IDoc 1: segment, SEGNUM, PSGNUM, HLEVEL, SDATA.
Row record(const char* segment, const char* segnum, const char* psgnum, const char* hlevel, const std::string& sdata) {
  return {{"SEGNAM", segment}, {"DOCNUM", "1"},    {"SEGNUM", segnum},
          {"PSGNUM", psgnum},  {"HLEVEL", hlevel}, {"SDATA", sdata}};
}

class IDocTest : public SimulatorTest {
 protected:
  // Fills both tables of one inbound call and returns the whole list held afterwards, not just the
  // new entry. The invoke is checked with EXPECT because ASSERT may only be used in a function
  // returning void; a rejected IDoc still expects RFC_OK here, since its failure shows in the
  // status.
  json send(const std::vector<Row>& data) {
    Function inbound(connection.get(), "IDOC_INBOUND_ASYNCHRONOUS");
    append_row(table_of(inbound.get(), "IDOC_CONTROL_REC_40"), kControl);
    RFC_TABLE_HANDLE records = table_of(inbound.get(), "IDOC_DATA_REC_40");
    for (const Row& row : data) append_row(records, row);
    EXPECT_EQ(RfcInvoke(connection.get(), inbound.get(), nullptr), RFC_OK);
    return json::parse(rfcsim_idocs());
  }
  Connection connection;
};

TEST_F(IDocTest, TheTypeIsDescribedSegmentBySegmentWithTheFieldsPositions) {
  Function read(connection.get(), "IDOCTYPE_READ_COMPLETE");
  ASSERT_EQ(set_chars(read.get(), "PI_IDOCTYP", "ZQF_ORDERS01"), RFC_OK);
  ASSERT_EQ(RfcInvoke(connection.get(), read.get(), nullptr), RFC_OK);
  const std::vector<Row> segments = read_rows(table_of(read.get(), "PT_SEGMENTS"));
  // Stops here on a wrong count, because segments[2] is read without a bounds check.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[2].at("SEGMENTTYP"), "Z1ITEM_TEXT");
  EXPECT_EQ(segments[2].at("PARSEG"), "Z1ITEM");
  EXPECT_EQ(segments[2].at("PARPNO"), "0002");
  EXPECT_EQ(segments[2].at("HLEVEL"), "03");
  EXPECT_EQ(segments[2].at("OCCMAX"), "0000000009");
  const std::vector<Row> fields = read_rows(table_of(read.get(), "PT_FIELDS"));
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[5].at("FIELDNAME"), "QUANTITY");
  // Both positions are inclusive and come as padded text: 25 to 39 makes QUANTITY 15 characters
  // wide.
  EXPECT_EQ(fields[5].at("BYTE_FIRST"), "000025");
  EXPECT_EQ(fields[5].at("BYTE_LAST"), "000039");
}

// The name becomes the suffix of the gtest name, so it must be unique and hold only letters,
// digits and underscores. The message is a fragment that the stored message has to contain.
struct InboundCase {
  const char* name;
  std::vector<Row> data;
  const char* status;
  const char* message;
};

class InboundTest : public IDocTest, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(InboundTest, EachIDocIsStoredWithANewNumberAndItsStatus) {
  const json stored = send(GetParam().data);
  ASSERT_EQ(stored.size(), 1u);
  // The sender's DOCNUM 1 has been replaced, in the entry and in its control record alike.
  EXPECT_EQ(stored[0]["docnum"], "0000000000100001");
  EXPECT_EQ(stored[0]["control"]["DOCNUM"], "0000000000100001");
  EXPECT_EQ(stored[0]["status"], GetParam().status);
  EXPECT_NE(stored[0]["message"].get<std::string>().find(GetParam().message), std::string::npos)
      << stored[0]["message"];
  // Holds for the cases with status 51 too: a rejected IDoc keeps its data records.
  EXPECT_EQ(stored[0]["segments"].size(), GetParam().data.size());
}

// A character outside the BMP is two of SDATA's units: 69 x and one is 71, past TEXT's 70.
const std::string kPastText = std::string(69, 'x') + "\xF0\x9F\x98\x80";
// Exactly at the limit: 68 units and a surrogate pair make 70, although the UTF-8 string has 72
// bytes. A check that counted bytes would refuse it, while one that counted code points would let
// kPastText through with 70.
const std::string kFullText = std::string(68, 'x') + "\xF0\x9F\x98\x80";

INSTANTIATE_TEST_SUITE_P(
    Records, InboundTest,
    ::testing::Values(
        InboundCase{"posted",
                    {record("Z1HEAD", "000001", "000000", "02", "4711"), record("Z1ITEM", "000002", "000000", "02", ""),
                     record("Z1ITEM_TEXT", "000003", "000002", "03", kFullText)},
                    "53",
                    "posted"},
        InboundCase{"surrogate_pair_past_the_field",
                    {record("Z1HEAD", "000001", "000000", "02", "4711"), record("Z1ITEM", "000002", "000000", "02", ""),
                     record("Z1ITEM_TEXT", "000003", "000002", "03", kPastText)},
                    "51",
                    "SDATA has 71 characters, past the segment's 70"},
        InboundCase{
            "text_under_the_header",
            {record("Z1HEAD", "000001", "000000", "02", "4711"), record("Z1ITEM_TEXT", "000002", "000001", "03", "x")},
            "51",
            "its parent segment Z1ITEM does not come before it"},
        InboundCase{"no_item",
                    {record("Z1HEAD", "000001", "000000", "02", "4711")},
                    "51",
                    "segment Z1ITEM is mandatory (at least 1) and missing at the top"}),
    [](const ::testing::TestParamInfo<InboundCase>& info) { return std::string(info.param.name); });

// The header alone lacks the mandatory Z1ITEM, yet it is stored, which is enough to have something
// to empty.
TEST_F(IDocTest, AResetEmptiesTheList) {
  ASSERT_EQ(send({record("Z1HEAD", "000001", "000000", "02", "4711")}).size(), 1u);
  rfcsim_reset();
  EXPECT_EQ(json::parse(rfcsim_idocs()), json::array());
}

// Both segments are defined, so only their order in the type is wrong: entry 0 names Z1A, which
// follows as entry 1. The error has to give the path of the child's parent entry.
TEST_F(IDocTest, AParentBeforeItsSegmentInTheTypeIsRequiredWhenTheSystemLoads) {
  std::string system = R"({"idoc": {"segments": {"Z1A": {"fields": [{"name": "F", "length": 1}]},
                                                 "Z1B": {"fields": [{"name": "F", "length": 1}]}},
                                    "types": {"T": {"segments": [{"segment": "Z1B", "parent": "Z1A"},
                                                                 {"segment": "Z1A"}]}}}})";
  ASSERT_NE(rfcsim_load_system(system.c_str()), 0);
  EXPECT_NE(std::string(rfcsim_last_error()).find("idoc.types.T.segments[0].parent: parent 'Z1A'"), std::string::npos)
      << rfcsim_last_error();
}

}  // namespace
}  // namespace rfcsim_test
