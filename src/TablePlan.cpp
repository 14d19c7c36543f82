/*
 * Works out how a table is read through a reader function whose output line has a limited width.
 * plan_table gathers the dictionary, the line and the field placements in one session, and
 * make_plan turns them into a TablePlan without using the connection. Fields that do not fit one
 * line together are split into groups that repeat the key, so that the parts of a row can be
 * joined. Indices come in two kinds that must not be mixed: positions in the dictionary, and
 * positions in plan.fields, which hold only the fields read.
 */
#include "TablePlan.h"

#include <algorithm>
#include <stdexcept>

#include "OptionLines.h"
#include "ReaderFunction.h"
#include "utils.h"

namespace sap_rfc {

using arrow_export::ColumnType;

namespace {

// Decimal128 holds at most this many digits.
constexpr unsigned kMaxPrecision = 38;

bool is_packed(const std::string& t) {
  return t == "DEC" || t == "CURR" || t == "QUAN";
}

// The first match wins, so the order of the packed tests matters. A DEC of leng 15 becomes
// Decimal128, while one of leng 40 (or 0) fails the range check and falls through to the later
// is_packed test, which keeps it as Utf8 but still parses it as a number.
Typing typing_of(const DictionaryField& field, bool typed) {
  const std::string& t = field.datatype;
  if (!typed) return {Parse::Text, ColumnType::Utf8};
  if (t == "INT1") return {Parse::UInt8, ColumnType::UInt8};
  if (t == "INT2") return {Parse::Int16, ColumnType::Int16};
  if (t == "INT4") return {Parse::Int32, ColumnType::Int32};
  if (t == "INT8") return {Parse::Int64, ColumnType::Int64};
  if (is_packed(t) && field.leng >= 1 && field.leng <= kMaxPrecision) return {Parse::Decimal, ColumnType::Decimal128};
  if (t == "FLTP") return {Parse::Float, ColumnType::Float64};
  if (t == "DATS") return {Parse::Date, ColumnType::Date32};
  if (t == "TIMS") return {Parse::Time, ColumnType::Time32Seconds};
  if (t == "RAW") return {Parse::Raw, ColumnType::Binary};
  // Decimal floats, and packed numbers too long for decimal128, stay text.
  if (t == "D16D" || t == "D34D" || is_packed(t)) return {Parse::Number, ColumnType::Utf8};
  return {Parse::Text, ColumnType::Utf8};
}

// Returns dictionary.size() when no field has the name, so a caller must compare before indexing.
std::size_t index_of(const std::vector<DictionaryField>& dictionary, const std::string& name) {
  const auto found = std::find_if(dictionary.begin(), dictionary.end(),
                                  [&](const DictionaryField& field) { return field.name == name; });
  return static_cast<std::size_t>(found - dictionary.begin());
}

bool contains(const std::vector<std::size_t>& indices, std::size_t index) {
  return std::find(indices.begin(), indices.end(), index) != indices.end();
}

// The fields asked for: by name, or all but the strings.
std::vector<std::size_t> wanted_fields(const std::vector<DictionaryField>& dictionary, const ReadOptions& options) {
  std::vector<std::size_t> wanted;
  // Without names, string fields are skipped silently and the dictionary's order is used. Named
  // fields keep the caller's order, which make_plan carries through to the output columns.
  if (options.fields.empty()) {
    for (std::size_t i = 0; i < dictionary.size(); ++i) {
      if (!dictionary[i].is_string()) wanted.push_back(i);
    }
    return wanted;
  }
  for (const std::string& name : options.fields) {
    const std::size_t index = index_of(dictionary, name);
    if (index == dictionary.size()) throw std::invalid_argument("table " + options.table + " has no field " + name);
    const DictionaryField& field = dictionary[index];
    // A string field asked for by name is an error, since dropping it would return fewer columns
    // than requested.
    if (field.is_string()) {
      throw std::invalid_argument("field " + name + " of " + options.table + " is of type " + field.datatype + ": " +
                                  options.reader + " cannot read string fields");
    }
    if (contains(wanted, index)) throw std::invalid_argument("field " + name + " is named twice");
    wanted.push_back(index);
  }
  return wanted;
}

// The indices are positions in plan.fields, not in the dictionary.
unsigned width_of(const std::vector<PlannedField>& fields, const std::vector<std::size_t>& indices) {
  unsigned width = 0;
  for (std::size_t i : indices) width += fields[i].length;
  return width;
}

std::string names_of(const std::vector<PlannedField>& fields, const std::vector<std::size_t>& indices) {
  std::string names;
  for (std::size_t i : indices) names += (names.empty() ? "" : ", ") + fields[i].dict.name;
  return names;
}

// One group when everything fits the line; else groups of the key and as
// many other fields as fit beside it.
std::vector<FieldGroup> group_fields(const TablePlan& plan, const std::vector<std::size_t>& selected) {
  // The selection is returned as it is: key fields that were not asked for are in plan.fields but
  // in no group, as nothing has to be joined.
  if (width_of(plan.fields, selected) <= plan.line_width) return {FieldGroup{selected}};
  const unsigned key_width = width_of(plan.fields, plan.keys);
  const std::string line = std::to_string(plan.line_width) + " characters of " + plan.reader + "'s line";
  if (plan.keys.empty()) {
    throw std::invalid_argument("the fields of " + plan.table + " do not fit the " + line +
                                ", and the table has no key to join parts of them on");
  }
  if (key_width > plan.line_width) {
    throw std::invalid_argument("the key of " + plan.table + " (" + names_of(plan.fields, plan.keys) + ": " +
                                std::to_string(key_width) + " characters) does not fit the " + line);
  }
  std::vector<FieldGroup> groups;
  // Each group starts with the whole key and is filled greedily in the selected order. With a line
  // of 512, a key of 20 and fields of 300, 150 and 100, the first group reaches 470; the third
  // field would make 570, so it opens a second group of 120.
  FieldGroup group{plan.keys};
  unsigned width = key_width;
  for (std::size_t field : selected) {
    if (contains(plan.keys, field)) continue;
    const unsigned length = plan.fields[field].length;
    // Passing this check means the field fits a newly opened group, so the split below needs no
    // second test.
    if (key_width + length > plan.line_width) {
      throw std::invalid_argument("field " + plan.fields[field].dict.name + " (" + std::to_string(length) +
                                  " characters) does not fit the " + line + " beside the key (" +
                                  std::to_string(key_width) + " characters)");
    }
    if (width + length > plan.line_width) {
      groups.push_back(std::move(group));
      // The group was moved from, so it is rebuilt from the key, and the width restarts with it.
      group = FieldGroup{plan.keys};
      width = key_width;
    }
    group.fields.push_back(field);
    width += length;
  }
  // The last group is still open when the loop ends and has to be stored here.
  if (group.fields.size() > plan.keys.size() || groups.empty()) groups.push_back(std::move(group));
  return groups;
}

// The first group holding the field wins, so a key field, repeated in each group of a split read,
// is taken from group 0.
GroupPosition position_of(const TablePlan& plan, std::size_t field) {
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const std::vector<std::size_t>& fields = plan.groups[g].fields;
    const auto at = std::find(fields.begin(), fields.end(), field);
    if (at != fields.end()) return {g, static_cast<std::size_t>(at - fields.begin())};
  }
  throw std::logic_error("read_table: field " + plan.fields[field].dict.name + " is in no group");
}

}  // namespace

// Key fields are included even if one group turns out to be enough: that depends on the lengths,
// which are known only once the placements are back.
std::vector<std::size_t> fields_to_place(const std::vector<DictionaryField>& dictionary, const ReadOptions& options) {
  std::vector<std::size_t> place = wanted_fields(dictionary, options);
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    if (dictionary[i].key && !contains(place, i)) place.push_back(i);
  }
  return place;
}

// The steps build on each other: group_fields needs the line width, fields and keys, and
// position_of needs the groups.
TablePlan make_plan(const ReadOptions& options, const std::vector<DictionaryField>& dictionary,
                    const std::vector<Placement>& placements, const ReaderLine& line) {
  TablePlan plan;
  plan.table = options.table;
  plan.table16 = utils::to_u16string(options.table);
  plan.reader = options.reader;
  plan.reader16 = utils::to_u16string(options.reader);
  for (const std::string& text : option_lines(options.where)) plan.where.push_back(utils::to_u16string(text));
  plan.line_width = line.width;
  plan.data_field = line.field;

  const auto length_of = [&](const DictionaryField& field) {
    const auto placement =
        std::find_if(placements.begin(), placements.end(), [&](const Placement& p) { return p.name == field.name; });
    // A missing placement must stop the plan, because the widths summed for grouping would
    // otherwise be wrong.
    if (placement == placements.end()) {
      throw std::runtime_error(options.reader + " did not describe field " + field.name + " of " + options.table);
    }
    return placement->length;
  };

  // The fields read: the columns, and the key for joining groups.
  const std::vector<std::size_t> columns = wanted_fields(dictionary, options);
  std::vector<std::size_t> read = columns;
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    if (dictionary[i].key && !contains(read, i)) read.push_back(i);
  }
  // Sorting puts plan.fields in dictionary order; the output order is unaffected because it
  // follows columns.
  std::sort(read.begin(), read.end());
  // Maps a dictionary index to its position in plan.fields, which is filled in the order of read.
  // If read is {0, 2}, dictionary index 2 maps to 1.
  const auto planned = [&](std::size_t dictionary_index) {
    return static_cast<std::size_t>(std::find(read.begin(), read.end(), dictionary_index) - read.begin());
  };
  for (std::size_t i : read) {
    const DictionaryField& field = dictionary[i];
    plan.fields.push_back(PlannedField{field, typing_of(field, options.typed), length_of(field)});
    if (field.key) plan.keys.push_back(plan.fields.size() - 1);
  }

  // Only the requested columns are passed on; group_fields adds the key itself when it has to
  // split.
  std::vector<std::size_t> grouped;
  for (std::size_t i : columns) grouped.push_back(planned(i));
  plan.groups = group_fields(plan, grouped);

  for (std::size_t i : columns) {
    const std::size_t field = planned(i);
    const PlannedField& planned_field = plan.fields[field];
    OutputColumn column;
    column.field = field;
    column.source = position_of(plan, field);
    arrow_export::Field arrow{planned_field.dict.name, planned_field.typing.column};
    // typing_of chooses Decimal128 only for a leng of 1 to 38, so the precision is within range
    // here.
    if (arrow.type == ColumnType::Decimal128) {
      arrow.precision = static_cast<int>(planned_field.dict.leng);
      arrow.scale = static_cast<int>(planned_field.dict.decimals);
    }
    // output and schema grow together, so the same index in both describes the same column.
    plan.output.push_back(column);
    plan.schema.push_back(std::move(arrow));
  }
  return plan;
}

std::shared_ptr<const TablePlan> plan_table(Quillfen& connection, const ReadOptions& options) {
  // The condition is checked before anything is asked of the system.
  option_lines(options.where);
  std::vector<DictionaryField> dictionary;
  ReaderLine line;
  std::vector<Placement> placements;
  {
    // The session lasts only for this block and has ended when make_plan runs. The dictionary is
    // read first because the names to place come from it.
    Quillfen::Session session = connection.session();
    if (session.handle() == nullptr) throw std::runtime_error("read_table: the connection is not open");
    dictionary = read_dictionary(session, options.table);
    line = describe_line(session, utils::to_u16string(options.reader));
    std::vector<std::u16string> names;
    for (std::size_t i : fields_to_place(dictionary, options)) names.push_back(dictionary[i].name16);
    placements = place_fields(session, utils::to_u16string(options.reader), utils::to_u16string(options.table), names);
  }
  return std::make_shared<const TablePlan>(make_plan(options, dictionary, placements, line));
}

}  // namespace sap_rfc
