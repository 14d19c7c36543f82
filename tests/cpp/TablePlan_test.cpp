/*
 * Checks how make_plan spreads a table's fields over groups that each fit one reader line, repeats
 * the key in the groups when there is more than one, and gives the output columns their Arrow
 * types. The helpers build dictionary fields, options and placements by hand, so a plan is made
 * from plain values. A test hands these to make_plan and compares the names in the groups, the
 * schema or the exception text with literals. Two parameterized suites cover the inputs that are
 * refused and the mapping from dictionary datatypes to column types.
 */
#include "TablePlan.h"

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
  // Widens each char to one char16_t, which gives the same text for ASCII names only.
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
  // The offset is the running sum of the widths before a field. With the lengths of kWide the
  // offsets are 0, 3, 13, 313 and 613.
  std::vector<Placement> placements;
  unsigned offset = 0;
  for (const DictionaryField& f : dictionary) {
    placements.push_back({f.name, offset, width(f)});
    offset += width(f);
  }
  return placements;
}

// Places each field as wide as its dictionary length, so the widths that make_plan sees agree with
// the dictionary.
std::vector<Placement> at_leng(const std::vector<DictionaryField>& dictionary) {
  return placed(dictionary, [](const DictionaryField& f) { return f.leng; });
}

ReadOptions options_for(const std::string& table, std::vector<std::string> fields = {}) {
  ReadOptions options;
  options.table = table;
  options.fields = std::move(fields);
  return options;
}

// The expected error texts quote this 512, and the field lengths in the tests are picked around
// it; changing it means changing both.
const sap_rfc::ReaderLine kLine{u"WA", 512};

// The field names of each group.
std::vector<std::vector<std::string>> groups_of(const TablePlan& plan) {
  // A group holds indexes into plan.fields, not names, so each index is looked up there. The order
  // inside a group is kept because the tests compare it.
  std::vector<std::vector<std::string>> groups;
  for (const sap_rfc::FieldGroup& group : plan.groups) {
    groups.emplace_back();
    for (std::size_t f : group.fields) groups.back().push_back(plan.fields[f].dict.name);
  }
  return groups;
}

std::vector<std::string> columns_of(const TablePlan& plan) {
  std::vector<std::string> names;
  for (const arrow_export::Field& column : plan.schema) names.push_back(column.name);
  return names;
}

// The lengths add up to 713 characters, more than the 512 of kLine, while the key MANDT and DOCNR
// takes 13. Reading all fields therefore needs a split, and either A or B fits beside the key.
const std::vector<DictionaryField> kWide = {
    field("MANDT", "CLNT", 3, 0, true),
    field("DOCNR", "CHAR", 10, 0, true),
    field("A", "CHAR", 300),
    field("B", "CHAR", 300),
    field("C", "CHAR", 100),
};

// C and A take 400 characters together, so one read is enough and no key is needed to join parts.
// The columns follow the order of the request, not that of the dictionary.
TEST(TablePlan, FieldsThatFitOneLineAreOneGroupWithoutTheKey) {
  const TablePlan plan = sap_rfc::make_plan(options_for("ZT", {"C", "A"}), kWide, at_leng(kWide), kLine);
  EXPECT_EQ(groups_of(plan), (std::vector<std::vector<std::string>>{{"C", "A"}}));
  EXPECT_EQ(columns_of(plan), (std::vector<std::string>{"C", "A"}));
}

// Key and A make 313 characters, and B would bring that to 613, past 512. B opens a second group,
// where the key, B and C make 413.
TEST(TablePlan, WideFieldsGoInGroupsThatEachCarryTheKey) {
  const TablePlan plan = sap_rfc::make_plan(options_for("ZT"), kWide, at_leng(kWide), kLine);
  EXPECT_EQ(groups_of(plan),
            (std::vector<std::vector<std::string>>{{"MANDT", "DOCNR", "A"}, {"MANDT", "DOCNR", "B", "C"}}));
  EXPECT_EQ(columns_of(plan), (std::vector<std::string>{"MANDT", "DOCNR", "A", "B", "C"}));
  // Each column comes from the first group that has it.
  EXPECT_EQ(plan.output[2].source.group, 0u);
  // Output column 3 is B. In group 1 it stands behind MANDT and DOCNR, hence position 2.
  EXPECT_EQ(plan.output[3].source.group, 1u);
  EXPECT_EQ(plan.output[3].source.position, 2u);
}

struct RefusedCase {
  std::string label;
  std::vector<DictionaryField> dictionary;
  std::vector<std::string> fields;
  std::string error;
};

class RefusedPlans : public ::testing::TestWithParam<RefusedCase> {};

// Either fields_to_place or make_plan may be the one that throws, as both run inside the try. The
// whole text is compared, so a change in wording fails here, and an exception of another type is
// not caught and fails the test too.
TEST_P(RefusedPlans, SayWhy) {
  const RefusedCase& c = GetParam();
  try {
    const ReadOptions options = options_for("ZT", c.fields);
    sap_rfc::fields_to_place(c.dictionary, options);
    sap_rfc::make_plan(options, c.dictionary, at_leng(c.dictionary), kLine);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), c.error);
  }
}

// The sizes decide which refusal is met: 300 + 300 passes 512 with no key to join on, a key of 600
// passes it alone, and 100 + 500 passes it only when key and field share a line.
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
      // GoogleTest accepts letters, digits and underscores in the name of a parameterized test, so
      // the spaces in the labels are replaced. The cast is needed because isalnum is undefined for
      // negative char values.
      std::string name = info.param.label;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(TablePlan, AFieldTheReaderDoesNotPlaceIsAnError) {
  std::vector<Placement> placements = at_leng(kWide);
  // Removes the place of C, which the plan still asks for since the options name no fields. The
  // error is a runtime_error here, unlike the invalid_argument for refused options.
  placements.pop_back();
  EXPECT_THROW(sap_rfc::make_plan(options_for("ZT"), kWide, placements, kLine), std::runtime_error);
}

struct TypingCase {
  DictionaryField field;
  std::string arrow;  // as pyarrow prints the column's type
};

class Typing : public ::testing::TestWithParam<TypingCase> {};

TEST_P(Typing, ColumnsTakeTheirTypeFromTheDatatype) {
  // K only gives the table a key. The request names just the field under test, so it is column 0
  // of the schema.
  const std::vector<DictionaryField> dictionary = {field("K", "CHAR", 3, 0, true), GetParam().field};
  const TablePlan plan =
      sap_rfc::make_plan(options_for("ZT", {GetParam().field.name}), dictionary, at_leng(dictionary), kLine);
  EXPECT_EQ(plan.schema.at(0).type_text(), GetParam().arrow);
  ReadOptions untyped = options_for("ZT", {GetParam().field.name});
  // The same field read untyped must come out as string, whatever its datatype is.
  untyped.typed = false;
  EXPECT_EQ(sap_rfc::make_plan(untyped, dictionary, at_leng(dictionary), kLine).schema.at(0).type_text(), "string");
}

// For CURR, QUAN and DEC the length becomes the precision and the decimals the scale: CURR 15 with
// 2 decimals is decimal128(15, 2), and DEC 31 with the default of 0 is decimal128(31, 0). The
// field names also serve as test names, so they must stay unique.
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

}  // namespace
