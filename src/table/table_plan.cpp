/*
 * Turns the read options, the table's dictionary and what the reader reported of its line and
 * fields into a TablePlan: which fields to read, in which groups, how to parse their text and
 * which Arrow columns come out. fields_to_place() and needs_currencies() answer beforehand what
 * has to be asked of the server, and make_plan() then fills the plan in steps that build on each
 * other. Two numberings run side by side: positions in the dictionary, and positions in
 * plan.fields, which the groups, keys and output use. FieldsRead::planned() leads from the first
 * to the second.
 */
#include "table/table_plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sdk/utils.h"
#include "table/option_error.h"
#include "table/option_lines.h"

namespace sap_rfc {

using arrow_export::ColumnType;

namespace {

// The digits of a double in scientific notation, with sign, point and a
// three-digit exponent: -1.2345678901234567E-308.
constexpr unsigned kFloatWidth = 24;
// Decimal128 holds at most this many digits.
constexpr unsigned kMaxPrecision = 38;

bool is_packed(const std::string& t) {
  return t == "DEC" || t == "CURR" || t == "QUAN";
}

bool is_integer(const std::string& t) {
  return t == "INT1" || t == "INT2" || t == "INT4" || t == "INT8";
}

// Types whose text is a number: a value too long for its place arrives as `*`.
bool is_number(const std::string& t) {
  return is_packed(t) || is_integer(t) || t == "FLTP" || t == "D16D" || t == "D34D";
}

// A CURR field without a reference field has no currency to look up, so it is treated as a plain
// packed number and read as stored.
bool is_amount(const DictionaryField& field) {
  return field.datatype == "CURR" && !field.reffield.empty();
}

// "RAW 16", "CHAR 40", "CURR 15,2", "DATS".
std::string sized_type(const DictionaryField& field) {
  // Only these four types are written with their length here; the others use the dictionary's own
  // type text.
  const std::string& t = field.datatype;
  const bool sized = t == "RAW" || t == "CHAR" || t == "NUMC" || t == "SSTR";
  return sized ? t + " " + std::to_string(field.leng) : field.type_text();
}

std::string described(const std::string& table, const DictionaryField& field) {
  return table + "." + field.name + " (" + sized_type(field) + ")";
}

// Why the reader cannot deliver the field's values whole, with `given`
// characters for it; empty when it can. Packed numbers and integers are never
// lossy as a whole: only values at the edge of their range do not fit, and
// those arrive as `*`.
std::string loss_of(const DictionaryField& field, unsigned given, const std::string& reader) {
  const std::string& t = field.datatype;
  if (is_packed(t) || is_integer(t) || t == "D16D" || t == "D34D") return {};
  if (t == "RAW") {
    // A byte arrives as two hex characters, so RAW 16 needs 32; with 20 given, the last 6 bytes
    // are lost.
    if (given >= 2 * field.leng) return {};
    return reader + " gives " + std::to_string(given) + " of its " + std::to_string(2 * field.leng) + " hex characters";
  }
  if (t == "FLTP") {
    if (given >= kFloatWidth) return {};
    return reader + " gives " + std::to_string(given) + " characters, too few for the 17 significant digits of a " +
           "double (" + std::to_string(kFloatWidth) + " characters)";
  }
  // The remaining types count one character for each unit of their dictionary length. DATS, for
  // example, needs its full length to arrive.
  if (given >= field.leng) return {};
  return reader + " gives " + std::to_string(given) + " of its " + std::to_string(field.leng) + " characters";
}

// The order of the tests matters. A field read as cut text must stay text whatever its type, since
// its parser would refuse or misread what is left. Without typing the columns are all text, but
// numbers still go through the number parser.
Typing typing_of(const DictionaryField& field, bool typed, bool as_text) {
  const std::string& t = field.datatype;
  if (as_text) return {Parse::Text, ColumnType::Utf8};
  if (!typed) return {is_number(t) ? Parse::Number : Parse::Text, ColumnType::Utf8};
  if (t == "INT1") return {Parse::UInt8, ColumnType::UInt8};
  if (t == "INT2") return {Parse::Int16, ColumnType::Int16};
  if (t == "INT4") return {Parse::Int32, ColumnType::Int32};
  if (t == "INT8") return {Parse::Int64, ColumnType::Int64};
  // A packed field of length 0 or of more than 38 digits fails this test and falls through to the
  // number-as-text case below.
  if (is_packed(t) && field.leng >= 1 && field.leng <= kMaxPrecision) return {Parse::Decimal, ColumnType::Decimal128};
  if (t == "FLTP") return {Parse::Float, ColumnType::Float64};
  if (t == "DATS") return {Parse::Date, ColumnType::Date32};
  if (t == "TIMS") return {Parse::Time, ColumnType::Time32Seconds};
  if (t == "RAW") return {Parse::Raw, ColumnType::Binary};
  if (t == "NUMC" || t == "ACCP") return {Parse::Numc, ColumnType::Utf8};
  // Decimal floats, and packed numbers too long for decimal128, stay text.
  if (is_number(t)) return {Parse::Number, ColumnType::Utf8};
  return {Parse::Text, ColumnType::Utf8};
}

// Gives the dictionary's size when there is no such field; callers must test for that before they
// use the index.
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
  // Without a list the fields come in dictionary order and strings are passed over silently. With
  // a list the caller's order is kept, and an unknown, string or repeated field is refused.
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
    if (field.is_string()) {
      throw std::invalid_argument("field " + name + " of " + options.table + " is of type " + field.datatype + ": " +
                                  options.reader + " cannot read string fields");
    }
    if (contains(wanted, index)) throw std::invalid_argument("field " + name + " is named twice");
    wanted.push_back(index);
  }
  return wanted;
}

const NamedOption kExternal{"currency", "external"};
const NamedOption kInternal{"currency", "internal"};

bool external(const ReadOptions& options) {
  return options.currency == ReadOptions::Currency::External;
}

// The currency field of an amount read in its currency, which must be a field of the same table.
std::size_t currency_field(const std::vector<DictionaryField>& dictionary, const DictionaryField& amount,
                           const std::string& table) {
  const std::string currency = amount.reftable + "-" + amount.reffield;
  // An empty reference table is taken to mean this table; the field's presence is then tested
  // below.
  if (!amount.reftable.empty() && amount.reftable != table) {
    throw OptionError(option_text(kExternal) + ": " + table + "-" + amount.name + " takes its currency from " +
                          currency + ", a field of another table; read the amount as stored (" +
                          option_text(kInternal) + ") and convert it with that currency",
                      {kExternal, kInternal});
  }
  const std::size_t index = index_of(dictionary, amount.reffield);
  if (index == dictionary.size()) {
    throw OptionError(option_text(kExternal) + ": the currency field " + currency + " of " + table + "-" + amount.name +
                          " is not a field of " + table,
                      {kExternal});
  }
  return index;
}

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

// One group when everything fits the line, the key included, which orders
// the rows; else groups of the key and as many other fields as fit beside it.
std::vector<FieldGroup> group_fields(const TablePlan& plan, const std::vector<std::size_t>& selected) {
  // The first attempt puts the selected fields and any missing key fields into one group. The key
  // is included even when nobody asked for it, because the rows are ordered by it.
  std::vector<std::size_t> with_key = selected;
  for (std::size_t key : plan.keys) {
    if (!contains(with_key, key)) with_key.push_back(key);
  }
  // Otherwise the fields are packed in order. With a line of 100, a key of 20 and fields of 50, 40
  // and 30, the total of 140 is too wide: the first group takes 20 + 50, since 40 more would make
  // 110, and the second takes 20 + 40 + 30 = 90.
  if (width_of(plan.fields, with_key) <= plan.line_width) return {FieldGroup{with_key}};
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
  FieldGroup group{plan.keys};
  unsigned width = key_width;
  for (std::size_t field : selected) {
    // Each group starts with the key, so a selected key field is already in it and must not be
    // added again.
    if (contains(plan.keys, field)) continue;
    const unsigned length = plan.fields[field].length;
    // Such a field would overflow even a fresh group. Testing this first also means that a group
    // is not closed below while it holds nothing but the key.
    if (key_width + length > plan.line_width) {
      throw std::invalid_argument("field " + plan.fields[field].dict.name + " (" + std::to_string(length) +
                                  " characters) does not fit the " + line + " beside the key (" +
                                  std::to_string(key_width) + " characters)");
    }
    if (width + length > plan.line_width) {
      groups.push_back(std::move(group));
      // The new group starts again with the whole key, and its width with the key's, so that its
      // rows can be matched to those of the other groups.
      group = FieldGroup{plan.keys};
      width = key_width;
    }
    group.fields.push_back(field);
    width += length;
  }
  if (group.fields.size() > plan.keys.size() || groups.empty()) groups.push_back(std::move(group));
  return groups;
}

// Groups are joined on the key: a key that arrives cut may pair rows wrongly.
void check_key_joins(const TablePlan& plan) {
  // A single group needs no join, so a cut key does no harm at this point; plan_key_ranges()
  // judges it separately.
  if (plan.groups.size() < 2) return;
  for (std::size_t key : plan.keys) {
    const PlannedField& field = plan.fields[key];
    const std::string loss = loss_of(field.dict, field.length, plan.reader);
    if (loss.empty()) continue;
    throw std::invalid_argument("the fields of " + plan.table + " need several calls of " + plan.reader +
                                ", joined on the key, but its key field " + described(plan.table, field.dict) +
                                " cannot be joined on: " + loss + "; read fewer fields, so that they fit one line of " +
                                std::to_string(plan.line_width) + " characters, or use a reader that gives the " +
                                "whole value");
  }
}

// What the model of the key's domain needs to know of a key field: a
// calendar's digits, a number's range.
void describe_domain(KeyField& key, const DictionaryField& dict) {
  const std::string& t = dict.datatype;
  if (t == "DATS") key.calendar = KeyCalendar::Date;
  if (t == "TIMS") key.calendar = KeyCalendar::Time;
  // INT1 has no sign, so it gets an upper bound alone and is kept apart from the signed types
  // below.
  if (t == "INT1") key.highest = 255;
  const long double largest = t == "INT2"   ? 32767.0L
                              : t == "INT4" ? 2147483647.0L
                              : t == "INT8" ? 9.223372036854775807e18L
                                            : 0;
  if (largest != 0) {
    key.highest = largest;
    // Signed integers reach one further down than up: INT2 goes from -32768 to 32767.
    key.lowest = -largest - 1;
  }
  if (is_packed(t)) {
    // The bound counts digits and ignores the decimal point: length 5 gives 99999, also when 2 of
    // the digits are decimals.
    key.highest = std::pow(10.0L, static_cast<long double>(dict.leng)) - 1;
    key.lowest = -key.highest;
  }
}

// The key fields after the client as ranges compare them; empty with the
// reason when one cannot be compared in OPTIONS as it arrives.
std::string plan_key_ranges(TablePlan& plan) {
  if (plan.keys.empty()) return plan.table + " has no key";
  std::vector<std::size_t> keys = plan.keys;
  // The client is dropped only as the first key field; a table whose key is nothing else has
  // nothing left to divide into ranges.
  if (plan.fields[keys.front()].dict.datatype == "CLNT") keys.erase(keys.begin());
  if (keys.empty()) return "the key of " + plan.table + " is only its client";
  std::vector<KeyField> fields;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PlannedField& field = plan.fields[keys[i]];
    const std::string& t = field.dict.datatype;
    const std::string loss = loss_of(field.dict, field.length, plan.reader);
    // A RAW field that arrives as its first bytes still bounds ranges by
    // them; the fields after it cannot, within one prefix.
    if (!loss.empty() && t == "RAW" && field.length >= 2 && field.length % 2 == 0) {
      fields.push_back({field.dict.name, KeyKind::Text, 0, 0, 2 * static_cast<std::size_t>(field.dict.leng)});
      keys.resize(i + 1);
      break;
    }
    // A cut field of another type rules out ranges for the whole key, even if the fields before it
    // arrive whole.
    if (!loss.empty()) return "its key field " + described(plan.table, field.dict) + " cannot be compared: " + loss;
    if (t == "FLTP" || t == "D16D" || t == "D34D") {
      return "its key field " + described(plan.table, field.dict) + " is a floating-point number";
    }
    const bool number = is_packed(t) || is_integer(t);
    const bool digits = t == "NUMC" || t == "DATS" || t == "TIMS" || t == "ACCP";
    // Decimals matter for numbers alone. A width is set for the text types made of digits, such as
    // 10 for NUMC 10, and stays 0 for other text such as CHAR.
    fields.push_back({field.dict.name, number ? KeyKind::Number : KeyKind::Text, number ? field.dict.decimals : 0,
                      digits ? static_cast<std::size_t>(field.dict.leng) : 0});
    describe_domain(fields.back(), field.dict);
  }
  plan.range_keys = std::move(keys);
  plan.key_order = std::make_shared<const KeyOrder>(std::move(fields));
  return {};
}

GroupPosition position_of(const TablePlan& plan, std::size_t field) {
  // The first group that holds the field wins. Key fields stand in every group, so they are found
  // in the first one.
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const std::vector<std::size_t>& fields = plan.groups[g].fields;
    const auto at = std::find(fields.begin(), fields.end(), field);
    if (at != fields.end()) return {g, static_cast<std::size_t>(at - fields.begin())};
  }
  // A field reaches the output after it was grouped, so getting here means that the steps of the
  // plan disagree, not that the caller's input is wrong.
  throw std::logic_error("read_table: field " + plan.fields[field].dict.name + " is in no group");
}

// The column of amounts in their currency: stored x 10^(DECIMALS - CURRDEC),
// that is the stored digits with CURRDEC decimals, for every CURRDEC that a
// row's currency may have (2 for a currency TCURX does not list).
arrow_export::Field amount_column(const PlannedField& field, const CurrencyDecimals& currencies) {
  // Both bounds start at 2, the decimals of a currency that is not listed, so an empty list leaves
  // the amount's digits unchanged.
  unsigned fewest = 2;
  unsigned most = 2;
  for (const auto& entry : currencies) {
    fewest = std::min(fewest, entry.second);
    most = std::max(most, entry.second);
  }
  // The column needs room for the most digits before the point and the most after it. With length
  // 15 and currencies of 0 to 3 decimals that is 15 + 3 - 0 = 18 digits at scale 3. Adding before
  // subtracting keeps the unsigned sum from going below zero.
  const unsigned precision = field.dict.leng + most - fewest;
  if (precision > kMaxPrecision) {
    throw OptionError(option_text(kExternal) + ": the amounts of " + field.dict.name + " need " +
                          std::to_string(precision) + " digits in their currencies' decimals, more than the " +
                          std::to_string(kMaxPrecision) + " of a decimal column",
                      {kExternal});
  }
  arrow_export::Field column{field.dict.name, field.typing.column};
  if (column.type == ColumnType::Decimal128) {
    column.precision = static_cast<int>(precision);
    column.scale = static_cast<int>(most);
  }
  return column;
}

}  // namespace

Typing dictionary_typing(const DictionaryField& field) {
  // Types the field as a typed read would whose value arrives whole.
  return typing_of(field, true, false);
}

std::vector<std::size_t> fields_to_place(const std::vector<DictionaryField>& dictionary, const ReadOptions& options) {
  std::vector<std::size_t> place = wanted_fields(dictionary, options);
  // The result starts with the wanted fields in their order; key fields and currencies that are
  // missing follow. It covers whatever make_plan() may read, which matters because placed_length()
  // throws for a field that was not placed.
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    if (dictionary[i].key && !contains(place, i)) place.push_back(i);
  }
  if (external(options)) {
    // Runs over a copy, because push_back on `place` inside the loop may move its elements and
    // invalidate the iterators.
    for (std::size_t i : std::vector<std::size_t>(place)) {
      if (!is_amount(dictionary[i])) continue;
      const std::size_t currency = currency_field(dictionary, dictionary[i], options.table);
      if (!contains(place, currency)) place.push_back(currency);
    }
  }
  return place;
}

// True when at least one wanted field is an amount to be converted; otherwise the currencies'
// decimals have no use in the plan.
bool needs_currencies(const std::vector<DictionaryField>& dictionary, const ReadOptions& options) {
  if (!external(options)) return false;
  for (std::size_t i : wanted_fields(dictionary, options)) {
    if (is_amount(dictionary[i])) return true;
  }
  return false;
}

namespace {

// What the plan takes from the options and the reader's line, before any field.
TablePlan plan_frame(const ReadOptions& options, const ReaderLine& line, const CurrencyDecimals& currencies) {
  TablePlan plan;
  plan.table = options.table;
  plan.table16 = utils::to_u16string(options.table);
  plan.reader = options.reader;
  plan.reader16 = utils::to_u16string(options.reader);
  // The condition is split into lines first and each line is then converted, so plan.where holds
  // finished OPTIONS rows.
  for (const std::string& text : option_lines(options.where)) plan.where.push_back(utils::to_u16string(text));
  plan.line_width = line.width;
  plan.data_field = line.field;
  plan.null_invalid = options.invalid == ReadOptions::Invalid::Null;
  plan.currencies = currencies;
  return plan;
}

// The width the reader gives a field.
unsigned placed_length(const std::vector<Placement>& placements, const DictionaryField& field,
                       const ReadOptions& options) {
  const auto placement =
      std::find_if(placements.begin(), placements.end(), [&](const Placement& p) { return p.name == field.name; });
  // A field missing from the reader's answer is an error of the read and not of the caller's
  // arguments, hence a runtime_error and not an invalid_argument.
  if (placement == placements.end()) {
    throw std::runtime_error(options.reader + " did not describe field " + field.name + " of " + options.table);
  }
  return placement->length;
}

// The columns: the fields asked for that can be delivered, by dictionary
// index; the others are refused or left out. as_text marks the lossy fields
// read as the text that arrives.
struct ChosenColumns {
  // These are dictionary positions in output order, whereas as_text has one flag for each
  // dictionary field, looked up by position.
  std::vector<std::size_t> columns;
  std::vector<bool> as_text;
};

ChosenColumns choose_columns(TablePlan& plan, const ReadOptions& options,
                             const std::vector<DictionaryField>& dictionary, const std::vector<Placement>& placements) {
  ChosenColumns chosen;
  chosen.as_text.assign(dictionary.size(), false);
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    // Strings are reported as left out when all fields are read; a string asked for by name is
    // refused by wanted_fields() instead.
    if (options.fields.empty() && dictionary[i].is_string()) {
      plan.left_out.push_back(
          {dictionary[i].name, sized_type(dictionary[i]), options.reader + " cannot read string fields"});
    }
  }
  for (std::size_t i : wanted_fields(dictionary, options)) {
    const DictionaryField& field = dictionary[i];
    const std::string loss = loss_of(field, placed_length(placements, field, options), options.reader);
    // Under Refuse, a field asked for by name stops the read with an error, since the caller
    // counts on it. In a read of all fields it is noted in left_out and the others go on.
    if (!loss.empty() && options.lossy == ReadOptions::Lossy::Refuse) {
      if (!options.fields.empty()) {
        const NamedOption text{"lossy", "text"};
        throw OptionError(described(options.table, field) + ": " + loss +
                              "; read it with a reader that gives the whole value, or with " + option_text(text) +
                              " as the text that arrives",
                          {text});
      }
      plan.left_out.push_back(
          {field.name, sized_type(field), loss + "; read it with a reader that gives the whole value"});
      continue;
    }
    // A loss gets this far only when the options accept cut values, so the field is read as plain
    // text and not parsed by its type.
    chosen.as_text[i] = !loss.empty();
    chosen.columns.push_back(i);
  }
  return chosen;
}

// The fields read, by dictionary index and in its order: the columns, the key
// for joining groups, the currencies of amounts. currency_of gives each
// column's currency field (dictionary.size() for none).
struct FieldsRead {
  std::vector<std::size_t> read;
  std::vector<std::size_t> currency_of;

  // Works because plan_fields() adds to plan.fields in the order of `read`: the position in one is
  // the position in the other. A field that is not read gives read.size().
  std::size_t planned(std::size_t dictionary_index) const {
    return static_cast<std::size_t>(std::find(read.begin(), read.end(), dictionary_index) - read.begin());
  }
};

FieldsRead fields_read(const ReadOptions& options, const std::vector<DictionaryField>& dictionary,
                       const ChosenColumns& chosen) {
  FieldsRead out;
  out.read = chosen.columns;
  // The dictionary's size marks "no currency", as no field can have that position. Later steps
  // receive the same value as `none`.
  out.currency_of.assign(dictionary.size(), dictionary.size());
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    // A key field is read even when it was left out as a column, since the groups are joined and
    // the rows ordered by it.
    if (dictionary[i].key && !contains(out.read, i)) out.read.push_back(i);
  }
  if (external(options)) {
    for (std::size_t i : chosen.columns) {
      // An amount that arrives as cut text is not converted, so its currency is not needed for it.
      if (!is_amount(dictionary[i]) || chosen.as_text[i]) continue;
      out.currency_of[i] = currency_field(dictionary, dictionary[i], options.table);
      if (!contains(out.read, out.currency_of[i])) out.read.push_back(out.currency_of[i]);
    }
  }
  // Dictionary order puts the key fields into plan.keys in the order of the table's key, which
  // ranges depend on. The output order is not lost: it stays in chosen.columns.
  std::sort(out.read.begin(), out.read.end());
  return out;
}

// The planned fields and their groups: the columns first, then the
// currencies they need; the key ranges or the reason to page.
void plan_fields(TablePlan& plan, const ReadOptions& options, const std::vector<DictionaryField>& dictionary,
                 const std::vector<Placement>& placements, const ChosenColumns& chosen, const FieldsRead& fields) {
  for (std::size_t i : fields.read) {
    const DictionaryField& field = dictionary[i];
    plan.fields.push_back(PlannedField{field, typing_of(field, options.typed, chosen.as_text[i]),
                                       placed_length(placements, field, options)});
    // Keys are noted as positions in plan.fields, not in the dictionary.
    if (field.key) plan.keys.push_back(plan.fields.size() - 1);
  }
  std::vector<std::size_t> grouped;
  for (std::size_t i : chosen.columns) grouped.push_back(fields.planned(i));
  for (std::size_t i : chosen.columns) {
    // Several amounts may share one currency, and it may be a column itself; it is grouped once in
    // either case. It may land in another group than its amount, as the two are brought together
    // through the key.
    if (fields.currency_of[i] != dictionary.size() && !contains(grouped, fields.planned(fields.currency_of[i]))) {
      grouped.push_back(fields.planned(fields.currency_of[i]));
    }
  }
  // The order is fixed: grouping needs plan.fields and plan.keys complete, and the check of the
  // joins needs to know whether there is more than one group.
  plan.groups = group_fields(plan, grouped);
  check_key_joins(plan);
  plan.paging_reason = plan_key_ranges(plan);
}

// An amount's currency must arrive whole: the amount's scale depends on it.
void check_currencies_whole(const TablePlan& plan, const ReadOptions& options, const FieldsRead& fields,
                            std::size_t none) {
  // This does not depend on the `lossy` option: a cut currency could name the wrong currency or
  // none, and the amount would then be scaled wrongly.
  for (const std::size_t& currency : fields.currency_of) {
    if (currency == none) continue;
    const PlannedField& field = plan.fields[fields.planned(currency)];
    const std::string loss = loss_of(field.dict, field.length, options.reader);
    if (!loss.empty()) {
      throw OptionError(option_text(kExternal) + ": the currency field " + described(options.table, field.dict) +
                            " cannot be read whole: " + loss,
                        {kExternal});
    }
  }
}

// The output columns and their Arrow fields, in the order asked for.
void plan_output(TablePlan& plan, const ChosenColumns& chosen, const FieldsRead& fields, std::size_t none,
                 const CurrencyDecimals& currencies) {
  // Each turn adds one entry to plan.output and one to plan.schema, so the same index means the
  // same column in both.
  for (std::size_t i : chosen.columns) {
    const std::size_t field = fields.planned(i);
    const PlannedField& planned_field = plan.fields[field];
    OutputColumn column;
    column.field = field;
    column.source = position_of(plan, field);
    arrow_export::Field arrow{planned_field.dict.name, planned_field.typing.column};
    // An amount in its currency also records where the currency's value lies, as it is needed row
    // by row, and takes its type from amount_column(). Other decimals keep the dictionary's size,
    // so DEC 15,2 becomes precision 15 and scale 2.
    if (fields.currency_of[i] != none) {
      column.in_currency = true;
      column.currency = position_of(plan, fields.planned(fields.currency_of[i]));
      arrow = amount_column(planned_field, currencies);
    } else if (arrow.type == ColumnType::Decimal128) {
      arrow.precision = static_cast<int>(planned_field.dict.leng);
      arrow.scale = static_cast<int>(planned_field.dict.decimals);
    }
    plan.output.push_back(column);
    plan.schema.push_back(std::move(arrow));
  }
}

}  // namespace

TablePlan make_plan(const ReadOptions& options, const std::vector<DictionaryField>& dictionary,
                    const std::vector<Placement>& placements, const ReaderLine& line,
                    const CurrencyDecimals& currencies) {
  // Any step may throw, and the caller then gets no plan at all. The currency check has to follow
  // plan_fields(), which fills in the lengths it tests.
  TablePlan plan = plan_frame(options, line, currencies);
  const ChosenColumns chosen = choose_columns(plan, options, dictionary, placements);
  const FieldsRead fields = fields_read(options, dictionary, chosen);
  plan_fields(plan, options, dictionary, placements, chosen, fields);
  check_currencies_whole(plan, options, fields, dictionary.size());
  plan_output(plan, chosen, fields, dictionary.size(), currencies);
  return plan;
}

}  // namespace sap_rfc
