/*
 * Checks how a table's dictionary fields, the places a reader gives them and the read options
 * become a `TablePlan`. `field` builds the dictionary, `at_leng` and `whole` stand for a reader
 * that cuts long values and one that does not, and `make_plan` combines them with the 512
 * characters of `kLine`. The plan's groups, key ranges and output columns refer to its fields by
 * index, which `groups_of` and `columns_of` turn back into names. The tests go from grouping and
 * keys through refusals and types to values that are cut and amounts in their currency. Nothing
 * here calls a system: placements are made by hand.
 */
#include "table/table_plan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using arrow_export::ColumnType;
using sap_rfc::DictionaryField;
using sap_rfc::Placement;
using sap_rfc::ReadOptions;
using sap_rfc::TablePlan;

DictionaryField field(const std::string& name, const std::string& datatype, unsigned leng, unsigned decimals = 0,
                      bool key = false) {
  DictionaryField out;
  out.name = name;
  // Widening character by character is enough because the names used here are plain ASCII.
  out.name16 = std::u16string(name.begin(), name.end());
  out.datatype = datatype;
  out.leng = leng;
  out.decimals = decimals;
  out.key = key;
  return out;
}

// The placements a reader gives: each field `width(field)` characters, one after the other.
template <class Width>
std::vector<Placement> placed(const std::vector<DictionaryField>& dictionary, Width width) {
  std::vector<Placement> placements;
  unsigned offset = 0;
  for (const DictionaryField& f : dictionary) {
    placements.push_back({f.name, offset, width(f)});
    offset += width(f);
  }
  return placements;
}

// As RFC_READ_TABLE places fields: in their dictionary length.
std::vector<Placement> at_leng(const std::vector<DictionaryField>& dictionary) {
  // A RAW 16 gets 16 characters this way, though its hex text needs 32, and an FLTP 16 gets 16
  // where a double may need 24. These are the cuts that the tests on lossy fields rely on.
  return placed(dictionary, [](const DictionaryField& f) { return f.leng; });
}

// As a reader that gives each field room for its whole text.
std::vector<Placement> whole(const std::vector<DictionaryField>& dictionary) {
  // A byte takes two hex characters, so RAW doubles its length. The 2 extra characters leave room
  // for a sign and a decimal point: a DEC 9,2 gets 11.
  return placed(dictionary, [](const DictionaryField& f) -> unsigned {
    if (f.datatype == "RAW") return 2 * f.leng;
    if (f.datatype == "FLTP") return 24;
    return f.leng + 2;
  });
}

ReadOptions options_for(const std::string& table, std::vector<std::string> fields = {}) {
  ReadOptions options;
  options.table = table;
  options.fields = std::move(fields);
  return options;
}

const sap_rfc::ReaderLine kLine{u"WA", 512};

// The field names of each group.
std::vector<std::vector<std::string>> groups_of(const TablePlan& plan) {
  // A group holds indexes into `plan.fields`, in the order in which its fields are asked for, so
  // the names show the layout of the line as well as its content.
  std::vector<std::vector<std::string>> groups;
  for (const sap_rfc::FieldGroup& group : plan.groups) {
    groups.emplace_back();
    for (std::size_t f : group.fields) groups.back().push_back(plan.fields[f].dict.name);
  }
  return groups;
}

std::vector<std::string> columns_of(const TablePlan& plan) {
  // The schema lists what the caller receives. A field read along for the key or a currency shows
  // up in `groups_of` but not here.
  std::vector<std::string> names;
  for (const arrow_export::Field& column : plan.schema) names.push_back(column.name);
  return names;
}

// The key takes 3 + 10 = 13 characters. With A that makes 313, and B on top would make 613, past
// the 512 of the line, while B and C beside the key take 413.
const std::vector<DictionaryField> kWide = {
    field("MANDT", "CLNT", 3, 0, true),
    field("DOCNR", "CHAR", 10, 0, true),
    field("A", "CHAR", 300),
    field("B", "CHAR", 300),
    field("C", "CHAR", 100),
};

// The key is read along, not as a column: it orders the rows and bounds the ranges of the read.
TEST(TablePlan, FieldsThatFitOneLineAreOneGroupWithTheKey) {
  // The fields asked for keep their order and the key is appended: 100 + 300 + 13 = 413
  // characters, so one group is enough.
  const TablePlan plan = sap_rfc::make_plan(options_for("ZT", {"C", "A"}), kWide, at_leng(kWide), kLine);
  EXPECT_EQ(groups_of(plan), (std::vector<std::vector<std::string>>{{"C", "A", "MANDT", "DOCNR"}}));
  EXPECT_EQ(columns_of(plan), (std::vector<std::string>{"C", "A"}));
}

struct KeyCase {
  std::vector<DictionaryField> dictionary;
  // Chooses between `whole` and `at_leng` for the placements, which decides whether a RAW key
  // arrives complete or cut.
  bool whole_reader;
  std::vector<std::string> range_keys;  // empty: read by position, for `reason`
  std::string reason;
};

// A table is read by ranges of the key fields after the client when each can
// be compared in OPTIONS as it arrives; else by position, saying why.
TEST(TablePlan, KeysThatCanBeComparedBoundRangesOfTheRead) {
  const DictionaryField text = field("TEXT", "CHAR", 10);
  const std::vector<KeyCase> cases = {
      {{field("MANDT", "CLNT", 3, 0, true), field("DOCNR", "CHAR", 10, 0, true), field("POS", "INT4", 10, 0, true),
        field("AMT", "DEC", 9, 2, true), text},
       false,
       {"DOCNR", "POS", "AMT"},
       ""},
      {{field("DOCNR", "NUMC", 10, 0, true), field("DAY", "DATS", 8, 0, true), text}, false, {"DOCNR", "DAY"}, ""},
      {{field("GUID", "RAW", 16, 0, true), text}, true, {"GUID"}, ""},
      // Cut to its first bytes, a GUID bounds ranges by them, and the fields after it cannot.
      {{field("GUID", "RAW", 16, 0, true), field("POS", "NUMC", 3, 0, true), text}, false, {"GUID"}, ""},
      {{field("GUID", "RAW", 7, 0, true), text},
       false,
       {},
       "its key field ZT.GUID (RAW 7) cannot be compared: RFC_READ_TABLE gives 7 of its 14 hex characters"},
      {{field("MANDT", "CLNT", 3, 0, true), field("X", "FLTP", 16, 0, true), text},
       true,
       {},
       "its key field ZT.X (FLTP) is a floating-point number"},
      {{field("MANDT", "CLNT", 3, 0, true), text}, false, {}, "the key of ZT is only its client"},
      {{text}, false, {}, "ZT has no key"},
  };
  // The two cut GUIDs differ in where the cut falls: 16 hex characters are 8 whole bytes and can
  // bound a range, while 7 characters end in the middle of the fourth byte. The client is absent
  // from the expected keys, and a table with no other key field is read by position.
  for (const KeyCase& c : cases) {
    ReadOptions options = options_for("ZT", {"TEXT"});
    options.lossy = ReadOptions::Lossy::Text;
    const TablePlan plan =
        sap_rfc::make_plan(options, c.dictionary, c.whole_reader ? whole(c.dictionary) : at_leng(c.dictionary), kLine);
    std::vector<std::string> keys;
    for (std::size_t k : plan.range_keys) keys.push_back(plan.fields[k].dict.name);
    EXPECT_EQ(keys, c.range_keys) << c.reason;
    // An order of the keys exists exactly when there are range keys. Code that reads by position
    // has to expect a null pointer here.
    EXPECT_EQ(plan.key_order != nullptr, !c.range_keys.empty());
    EXPECT_EQ(plan.paging_reason, c.reason);
    if (plan.key_order != nullptr) {
      for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(plan.key_order->fields()[k].name, keys[k]);
      // Among the cases that get an order, only the RAW 16 key placed at its dictionary length is
      // partial: different rows may then share the same key text.
      EXPECT_EQ(plan.key_order->partial(), !c.whole_reader && c.dictionary[0].datatype == "RAW");
    }
  }
}

TEST(TablePlan, WideFieldsGoInGroupsThatEachCarryTheKey) {
  // Naming no fields reads the whole table. The key is repeated in both groups because the rows of
  // the two calls are matched on it.
  const TablePlan plan = sap_rfc::make_plan(options_for("ZT"), kWide, at_leng(kWide), kLine);
  EXPECT_EQ(groups_of(plan),
            (std::vector<std::vector<std::string>>{{"MANDT", "DOCNR", "A"}, {"MANDT", "DOCNR", "B", "C"}}));
  EXPECT_EQ(columns_of(plan), (std::vector<std::string>{"MANDT", "DOCNR", "A", "B", "C"}));
  // Each column comes from the first group that has it.
  EXPECT_EQ(plan.output[2].source.group, 0u);
  EXPECT_EQ(plan.output[3].source.group, 1u);
  // B stands at position 2 of its group, after MANDT and DOCNR. Positions count within a group,
  // not within the table.
  EXPECT_EQ(plan.output[3].source.position, 2u);
}

struct RefusedCase {
  std::string label;
  std::vector<DictionaryField> dictionary;
  // Empty asks for all fields of the table.
  std::vector<std::string> fields;
  std::string error;
};

class RefusedPlans : public ::testing::TestWithParam<RefusedCase> {};

// Both steps run in the order of a real read, and the expected text must match whichever of them
// refuses. The widths are checked as sums: a field of 500 characters fits a line of 512 alone, but
// not beside a key of 100.
TEST_P(RefusedPlans, SayWhy) {
  const RefusedCase& c = GetParam();
  try {
    const ReadOptions options = options_for("ZT", c.fields);
    sap_rfc::fields_to_place(c.dictionary, options);
    sap_rfc::make_plan(options, c.dictionary, at_leng(c.dictionary), kLine);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // Comparing with a `std::string` compares the text; two plain character pointers would be
    // compared by address.
    EXPECT_EQ(e.what(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPlans,
    ::testing::Values(
        RefusedCase{"unknown field", kWide, {"NOPE"}, "table ZT has no field NOPE"},
        RefusedCase{"named twice", kWide, {"A", "C", "A"}, "field A is named twice"},
        RefusedCase{"string field",
                    {field("K", "CHAR", 3, 0, true), field("NOTE", "STRG", 0)},
                    {"NOTE"},
                    "field NOTE of ZT is of type STRG: RFC_READ_TABLE cannot read string fields"},
        RefusedCase{"no key to join on",
                    {field("A", "CHAR", 300), field("B", "CHAR", 300)},
                    {},
                    "the fields of ZT do not fit the 512 characters of RFC_READ_TABLE's line, and the table has no "
                    "key to join parts of them on"},
        RefusedCase{"key wider than the line",
                    {field("K", "CHAR", 600, 0, true), field("A", "CHAR", 1)},
                    {},
                    "the key of ZT (K: 600 characters) does not fit the 512 characters of RFC_READ_TABLE's line"},
        RefusedCase{"field too wide beside the key",
                    {field("K", "CHAR", 100, 0, true), field("A", "CHAR", 500)},
                    {},
                    "field A (500 characters) does not fit the 512 characters of RFC_READ_TABLE's line beside the "
                    "key (100 characters)"}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so the blanks of a
      // label become underscores. The cast is needed because `isalnum` is undefined for negative
      // values.
      std::string name = info.param.label;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(TablePlan, AFieldTheReaderDoesNotPlaceIsAnError) {
  std::vector<Placement> placements = at_leng(kWide);
  placements.pop_back();
  // The last field, C, has no place. The type matters: `std::invalid_argument` reports a wrong
  // request and is not a `std::runtime_error`, so it would fail this check.
  EXPECT_THROW(sap_rfc::make_plan(options_for("ZT"), kWide, placements, kLine), std::runtime_error);
}

struct TypingCase {
  DictionaryField field;
  std::string arrow;  // as pyarrow prints the column's type
};

class Typing : public ::testing::TestWithParam<TypingCase> {};

TEST_P(Typing, ColumnsTakeTheirTypeFromTheDatatype) {
  const std::vector<DictionaryField> dictionary = {field("K", "CHAR", 3, 0, true), GetParam().field};
  // The `whole` placements keep RAW and FLTP from counting as lossy, which would refuse them when
  // asked for by name. K is read along as the key, so the field under test is column 0.
  const TablePlan plan =
      sap_rfc::make_plan(options_for("ZT", {GetParam().field.name}), dictionary, whole(dictionary), kLine);
  EXPECT_EQ(plan.schema.at(0).type_text(), GetParam().arrow);
  ReadOptions untyped = options_for("ZT", {GetParam().field.name});
  // Without typing, even numbers, dates and bytes become strings.
  untyped.typed = false;
  EXPECT_EQ(sap_rfc::make_plan(untyped, dictionary, whole(dictionary), kLine).schema.at(0).type_text(), "string");
}

// The field name serves as the test name, so it has to be unique in this list and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, Typing,
    ::testing::Values(TypingCase{field("C", "CHAR", 10), "string"}, TypingCase{field("N", "NUMC", 4), "string"},
                      TypingCase{field("I1", "INT1", 3), "uint8"}, TypingCase{field("I2", "INT2", 5), "int16"},
                      TypingCase{field("I4", "INT4", 10), "int32"}, TypingCase{field("I8", "INT8", 19), "int64"},
                      TypingCase{field("P", "CURR", 15, 2), "decimal128(15, 2)"},
                      TypingCase{field("Q", "QUAN", 13, 3), "decimal128(13, 3)"},
                      TypingCase{field("D0", "DEC", 31), "decimal128(31, 0)"},
                      TypingCase{field("F", "FLTP", 16), "double"}, TypingCase{field("D", "DATS", 8), "date32[day]"},
                      TypingCase{field("T", "TIMS", 6), "time32[s]"}, TypingCase{field("X", "RAW", 4), "binary"},
                      TypingCase{field("DF", "D34D", 34), "string"}),
    [](const auto& info) { return info.param.field.name; });

// ---- what cannot arrive whole ----

const std::vector<DictionaryField> kLossy = {
    field("MANDT", "CLNT", 3, 0, true), field("DOCNR", "CHAR", 10, 0, true),
    field("GUID", "RAW", 16),           field("RATIO", "FLTP", 16),
    field("NOTE", "STRG", 0),           field("COUNTER", "INT4", 10),
};

std::vector<std::pair<std::string, std::string>> left_out_of(const TablePlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  // The type text carries a length where one applies, so GUID reads "GUID (RAW 16)" but NOTE reads
  // "NOTE (STRG)".
  for (const sap_rfc::LeftOut& left : plan.left_out) out.emplace_back(left.field + " (" + left.type + ")", left.reason);
  return out;
}

TEST(TablePlan, FieldsThatCannotArriveWholeAreLeftOutWithTheReason) {
  // No fields are named, so what cannot arrive whole is dropped and reported instead of stopping
  // the plan.
  const TablePlan plan = sap_rfc::make_plan(options_for("ZT"), kLossy, at_leng(kLossy), kLine);
  // COUNTER stays although its 10 characters cannot hold -2147483648, which needs 11: a number too
  // long for its place concerns single values, not the column.
  EXPECT_EQ(columns_of(plan), (std::vector<std::string>{"MANDT", "DOCNR", "COUNTER"}));
  // The order is part of the check: the string field comes before the others, although GUID and
  // RATIO precede it in the dictionary.
  EXPECT_EQ(left_out_of(plan),
            (std::vector<std::pair<std::string, std::string>>{
                {"NOTE (STRG)", "RFC_READ_TABLE cannot read string fields"},
                {"GUID (RAW 16)",
                 "RFC_READ_TABLE gives 16 of its 32 hex characters; read it with a reader that gives the "
                 "whole value"},
                {"RATIO (FLTP)",
                 "RFC_READ_TABLE gives 16 characters, too few for the 17 significant digits of a double "
                 "(24 characters); read it with a reader that gives the whole value"}}));
  // A reader with room for the whole values leaves out the strings only.
  const TablePlan whole_plan = sap_rfc::make_plan(options_for("ZT"), kLossy, whole(kLossy), kLine);
  EXPECT_EQ(columns_of(whole_plan), (std::vector<std::string>{"MANDT", "DOCNR", "GUID", "RATIO", "COUNTER"}));
  EXPECT_EQ(whole_plan.left_out.size(), 1u);
}

TEST(TablePlan, ALossyFieldAskedForIsRefusedOrTakenAsText) {
  try {
    // Naming GUID turns the loss that was reported above into an error, since the caller would
    // otherwise miss a column it asked for.
    sap_rfc::make_plan(options_for("ZT", {"DOCNR", "GUID"}), kLossy, at_leng(kLossy), kLine);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "ZT.GUID (RAW 16): RFC_READ_TABLE gives 16 of its 32 hex characters; read it with a reader that "
                 "gives the whole value, or with lossy=\"text\" as the text that arrives");
  }
  ReadOptions text = options_for("ZT", {"GUID", "RATIO"});
  text.lossy = ReadOptions::Lossy::Text;
  const TablePlan plan = sap_rfc::make_plan(text, kLossy, at_leng(kLossy), kLine);
  ASSERT_EQ(plan.schema.size(), 2u);
  EXPECT_EQ(plan.schema[0].type_text(), "string");
  EXPECT_EQ(plan.schema[1].type_text(), "string");
  // The parse is looked up through the output column's field index. RATIO must be taken as text
  // here, since digits that were cut off would give a different number.
  EXPECT_EQ(plan.fields[plan.output[1].field].typing.parse, sap_rfc::Parse::Text);
}

TEST(TablePlan, CharactersCutByTheReaderAreLossyToo) {
  const std::vector<DictionaryField> dictionary = {field("K", "CHAR", 3, 0, true), field("NAME", "CHAR", 40)};
  // Written by hand because `at_leng` would give NAME its full 40 characters; here it gets 20,
  // while K still arrives whole.
  const std::vector<Placement> short_name = {{"K", 0, 3}, {"NAME", 3, 20}};
  const TablePlan plan = sap_rfc::make_plan(options_for("ZT"), dictionary, short_name, kLine);
  EXPECT_EQ(left_out_of(plan), (std::vector<std::pair<std::string, std::string>>{
                                   {"NAME (CHAR 40)",
                                    "RFC_READ_TABLE gives 20 of its 40 characters; read it with a reader "
                                    "that gives the whole value"}}));
}

// The groups of a wide table are joined on the key, which must arrive whole.
TEST(TablePlan, ALossyKeyCannotJoinTheGroupsOfAWideTable) {
  // The key and both fields need 16 + 300 + 300 = 616 characters, so two calls are necessary. Two
  // rows whose keys differ after the 16th hex character would look alike and could be joined
  // wrongly.
  const std::vector<DictionaryField> dictionary = {field("ID", "RAW", 16, 0, true), field("A", "CHAR", 300),
                                                   field("B", "CHAR", 300)};
  try {
    sap_rfc::make_plan(options_for("ZT"), dictionary, at_leng(dictionary), kLine);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "the fields of ZT need several calls of RFC_READ_TABLE, joined on the key, but its key field ZT.ID "
                 "(RAW 16) cannot be joined on: RFC_READ_TABLE gives 16 of its 32 hex characters; read fewer "
                 "fields, so that they fit one line of 512 characters, or use a reader that gives the whole value");
  }
  // Fields that fit one line need no join.
  const TablePlan one_group = sap_rfc::make_plan(options_for("ZT", {"A"}), dictionary, at_leng(dictionary), kLine);
  EXPECT_EQ(one_group.groups.size(), 1u);
}

// ---- amounts in their currency ----

const std::vector<DictionaryField> kAmounts = [] {
  std::vector<DictionaryField> fields = {field("MANDT", "CLNT", 3, 0, true), field("ID", "NUMC", 4, 0, true),
                                         field("PRICE", "CURR", 15, 2), field("WAERS", "CUKY", 5),
                                         field("FOREIGN", "CURR", 13, 2)};
  // PRICE finds its currency in WAERS of the same table, so it can be read in the same row.
  // FOREIGN points to ZHEAD, whose rows this read does not have.
  fields[2].reftable = "ZT";
  fields[2].reffield = "WAERS";
  fields[4].reftable = "ZHEAD";
  fields[4].reffield = "WAERS";
  return fields;
}();

ReadOptions external(std::vector<std::string> fields) {
  ReadOptions options = options_for("ZT", std::move(fields));
  options.currency = ReadOptions::Currency::External;
  return options;
}

TEST(TablePlan, AmountsInTheirCurrencyReadTheCurrencyAlongInAColumnThatHoldsEveryAmount) {
  // Decimals by currency decide the width of the column: 15 digits before the point for JPY plus 3
  // after it for KWD make a precision of 18.
  const sap_rfc::CurrencyDecimals decimals = {{"JPY", 0}, {"KWD", 3}};
  EXPECT_TRUE(sap_rfc::needs_currencies(kAmounts, external({"PRICE"})));
  // The same amount read as stored needs no decimals of currencies, so the lookup depends on the
  // option and not just on the datatype.
  EXPECT_FALSE(sap_rfc::needs_currencies(kAmounts, options_for("ZT", {"PRICE"})));
  const TablePlan plan = sap_rfc::make_plan(external({"PRICE"}), kAmounts, at_leng(kAmounts), kLine, decimals);
  EXPECT_EQ(columns_of(plan), (std::vector<std::string>{"PRICE"}));
  EXPECT_EQ(groups_of(plan), (std::vector<std::vector<std::string>>{{"PRICE", "WAERS", "MANDT", "ID"}}));
  ASSERT_TRUE(plan.output[0].in_currency);
  // WAERS directly follows PRICE in the group, before the key, and the output column keeps its
  // position to find the currency of a row.
  EXPECT_EQ(plan.output[0].currency.position, 1u);
  // KWD's 3 decimals, and the 15 stored digits of a JPY amount all before the point.
  EXPECT_EQ(plan.schema[0].type_text(), "decimal128(18, 3)");
  // As stored, the amount is its own column.
  const TablePlan internal = sap_rfc::make_plan(options_for("ZT", {"PRICE"}), kAmounts, at_leng(kAmounts), kLine);
  EXPECT_EQ(groups_of(internal), (std::vector<std::vector<std::string>>{{"PRICE", "MANDT", "ID"}}));
  EXPECT_EQ(internal.schema[0].type_text(), "decimal128(15, 2)");
}

TEST(TablePlan, AnAmountWhoseCurrencyIsInAnotherTableIsRefusedInItsCurrency) {
  try {
    // The refusal comes before any placements exist, so a reader need not be called to find it.
    sap_rfc::fields_to_place(kAmounts, external({"FOREIGN"}));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "currency=\"external\": ZT-FOREIGN takes its currency from ZHEAD-WAERS, a field of another table; "
                 "read the amount as stored (currency=\"internal\") and convert it with that currency");
  }
  // As stored, the amount does not depend on the other table, and the same field is accepted.
  EXPECT_NO_THROW(sap_rfc::fields_to_place(kAmounts, options_for("ZT", {"FOREIGN"})));
}

}  // namespace
