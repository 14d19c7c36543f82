// One selection of a table read on one connection: a call of the reader per
// group of fields, the rows typed into a batch of columns. A range of the key
// is typed as its rows come out of DATA and put in key order afterwards;
// pages by position, rows that share a RAW prefix and amounts whose currency
// lies in another group keep the calls' lines until the batch is built.
#include "table/page_fetcher.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "sdk/utils.h"
#include "sdk/values.h"
#include "table/cut_values.h"
#include "table/option_error.h"
#include "table/reader_dumps.h"
#include "table/reader_function.h"
#include "table/work_area_values.h"

namespace sap_rfc {

using arrow_export::Batch;
using arrow_export::Column;
using arrow_export::ColumnBuilder;
using arrow_export::ColumnType;
using KeyedRows = PageFetcher::KeyedRows;

namespace {

// ---- reading a group ----

// The OPTIONS lines of a call: the read's condition, narrowed by the selection's.
std::vector<std::u16string> options_of(const TablePlan& plan, const Selection& selection) {
  if (selection.conditions.empty()) return plan.where;
  if (plan.where.empty()) return selection.conditions;
  std::vector<std::u16string> lines{u"("};
  lines.insert(lines.end(), plan.where.begin(), plan.where.end());
  lines.insert(lines.end(), {u")", u"AND", u"("});
  lines.insert(lines.end(), selection.conditions.begin(), selection.conditions.end());
  lines.push_back(u")");
  return lines;
}

void call_for_group(FunctionCall& call, const TablePlan& plan, const FieldGroup& group, const Selection& selection) {
  Request request{&plan.table16, {}, options_of(plan, selection), selection.skip, selection.count};
  for (std::size_t field : group.fields) request.fields.push_back(plan.fields[field].dict.name16);
  invoke_reader(call, request);
}

// Where the reader put the group's fields, in the group's order.
std::vector<Placement> group_placements(RFC_FUNCTION_HANDLE function, const TablePlan& plan, const FieldGroup& group) {
  const std::vector<Placement> returned = returned_placements(function);
  std::vector<Placement> out;
  for (std::size_t field : group.fields) {
    const std::string& name = plan.fields[field].dict.name;
    const auto found =
        std::find_if(returned.begin(), returned.end(), [&](const Placement& p) { return p.name == name; });
    if (found == returned.end()) throw std::runtime_error(plan.reader + " did not return field " + name);
    if (found->offset + found->length > plan.line_width) {
      throw std::runtime_error(plan.reader + " placed field " + name + " beyond its line");
    }
    out.push_back(*found);
  }
  return out;
}

// The units of a line that the fields use.
std::size_t stride_of(const std::vector<Placement>& placements) {
  std::size_t stride = 1;
  for (const Placement& p : placements) stride = std::max<std::size_t>(stride, p.offset + p.length);
  return stride;
}

// A value's units in a line, without the blanks that pad it on the right.
std::u16string_view value_in(const SAP_UC* line, std::size_t width, const Placement& placement) {
  const std::size_t begin = std::min<std::size_t>(placement.offset, width);
  std::size_t end = std::min<std::size_t>(begin + placement.length, width);
  while (end > begin && line[end - 1] == SAP_UC(' ')) --end;
  return {reinterpret_cast<const char16_t*>(line) + begin, end - begin};
}

// The values of the key fields (a group's first fields), each ended by U+0001.
std::u16string key_of(const SAP_UC* line, std::size_t width, const std::vector<Placement>& placements,
                      std::size_t key_count) {
  std::u16string key;
  for (std::size_t k = 0; k < key_count; ++k) {
    key.append(value_in(line, width, placements[k]));
    key.push_back(u'\x01');
  }
  return key;
}

// The key's values as the error shows them: "0001 / LH".
std::string shown_key(const std::u16string& key) {
  std::string shown = utils::fromSAPUC(utils::sapuc(key.substr(0, key.size() - 1)));
  std::string out;
  for (char c : shown) out += c == '\x01' ? std::string(" / ") : std::string(1, c);
  return out;
}

// Rows of one page that do not pair up across the groups of fields.
std::runtime_error table_changed(const std::string& what) {
  return std::runtime_error("read_table: " + what + "; the table changed while it was read");
}

std::string utf8_of(std::u16string_view text) {
  RawValue raw;
  raw.units = reinterpret_cast<const SAP_UC*>(text.data());
  raw.length = text.size();
  return to_utf8(raw);
}

// ---- the values of a row ----

void append_text(ColumnBuilder& builder, std::u16string_view text) {
  const auto* units = reinterpret_cast<const SAP_UC*>(text.data());
  std::size_t written = 0;
  if (!utils::writeUtf8(builder.bytes_room(3 * text.size()), units, text.size(), written)) {
    written = utils::writeUtf8Escaping(builder.bytes_room(6 * text.size()), units, text.size());
  }
  builder.commit_bytes(written);
}

Parsed append_integer(ColumnBuilder& builder, std::u16string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const Parsed parsed = parse_integer(text, low, high, value);
  if (parsed == Parsed::Value) builder.append_int(value);
  return parsed;
}

// A value that is a value, or a null (a blank date, time or NUMC).
Parsed append_or_null(ColumnBuilder& builder, Parsed parsed, std::int64_t value) {
  if (parsed == Parsed::Value) builder.append_int(value);
  if (parsed == Parsed::Null) builder.append_null();
  return parsed;
}

// Appends one value by the field's type; NotAValue, appending nothing, when
// its text is no value of that type.
Parsed append_value(ColumnBuilder& builder, const PlannedField& field, std::u16string_view text) {
  std::int64_t number = 0;
  switch (field.typing.parse) {
    case Parse::Text: append_text(builder, text); return Parsed::Value;
    case Parse::Number:
      if (is_overflow(text)) return Parsed::NotAValue;
      append_text(builder, without_leading_blanks(text));
      return Parsed::Value;
    case Parse::Numc: {
      const Parsed parsed = parse_numc(text);
      if (parsed == Parsed::Value) append_text(builder, text);
      if (parsed == Parsed::Null) builder.append_null();
      return parsed;
    }
    case Parse::UInt8: return append_integer(builder, text, 0, UINT8_MAX);
    case Parse::Int16: return append_integer(builder, text, INT16_MIN, INT16_MAX);
    case Parse::Int32: return append_integer(builder, text, INT32_MIN, INT32_MAX);
    case Parse::Int64: return append_integer(builder, text, INT64_MIN, INT64_MAX);
    case Parse::Decimal: {
      Int128 value = 0;
      const Parsed parsed = parse_decimal(text, field.dict.leng, field.dict.decimals, value);
      if (parsed == Parsed::Value) builder.append_decimal(value);
      return parsed;
    }
    case Parse::Float: {
      double value = 0;
      const Parsed parsed = parse_float(text, value);
      if (parsed == Parsed::Value) builder.append_double(value);
      return parsed;
    }
    case Parse::Date: {
      const Parsed parsed = parse_date(text, number);
      return append_or_null(builder, parsed, number);
    }
    case Parse::Time: {
      const Parsed parsed = parse_time(text, number);
      return append_or_null(builder, parsed, number);
    }
    case Parse::Raw: {
      char* out = builder.bytes_room(text.size() / 2);
      const Parsed parsed = parse_hex(text, out);
      if (parsed == Parsed::Value) builder.commit_bytes(text.size() / 2);
      return parsed;
    }
  }
  return Parsed::NotAValue;
}

Int128 power_of_ten(unsigned exponent) {
  Int128 value = 1;
  for (unsigned i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// The stored digits with `decimals` decimals, the sign last as ABAP writes it: 123.456-.
std::string amount_text(Int128 unscaled, unsigned decimals) {
  const std::string digits = decimal_text(unscaled, decimals);
  return unscaled < 0 ? digits + "-" : digits;
}

// ---- the batch of a page ----

// Each column's value: the line of its group, and its place there; for an
// amount in its currency, the place of the currency.
struct Source {
  std::size_t group;
  // The group's placements, filled in once its first call is made.
  const std::vector<Placement>* placements;
  std::size_t position;
  const PlannedField* field;
  std::size_t field_index;  // into the plan's fields
  const std::vector<Placement>* currency = nullptr;
  std::size_t currency_position = 0;
  std::size_t currency_group = 0;
  unsigned scale = 0;  // of the column

  const Placement& placement() const { return (*placements)[position]; }
  const Placement& currency_placement() const { return (*currency)[currency_position]; }
};

// The lines of the rows whose values could not all be typed as they came
// (a value that arrived cut, or no value of its type), kept until the batch
// is in order: they are typed again there, with what the search of cut
// values found and with their row numbers in the batch.
struct HeldLines {
  std::size_t stride = 0;
  std::vector<std::size_t> rows;  // as they came, ascending
  std::vector<SAP_UC> units;

  void add(std::size_t row, const SAP_UC* line) {
    rows.push_back(row);
    units.insert(units.end(), line, line + stride);
  }
  const SAP_UC* find(std::size_t row) const {
    const auto at = std::lower_bound(rows.begin(), rows.end(), row);
    if (at == rows.end() || *at != row) return nullptr;
    return units.data() + static_cast<std::size_t>(at - rows.begin()) * stride;
  }
};

// The held rows by their places in the batch, each with its line.
struct HeldInOrder {
  struct Place {
    std::size_t place;
    const SAP_UC* line;
  };
  std::size_t stride = 0;
  std::vector<Place> places;  // ascending
};

// The held rows by their places in the batch, where row i of the batch is
// row came[i] as it came: found once for all the columns, by marking the held
// rows, rather than by a search for every row of every column (rows that came
// in no order make each such search miss the cache).
HeldInOrder held_in_order(const HeldLines& held, const std::vector<std::size_t>& came, std::size_t rows) {
  HeldInOrder in_order{held.stride, {}};
  if (held.rows.empty()) return in_order;
  std::vector<bool> is_held(held.rows.back() + 1, false);
  for (std::size_t row : held.rows) is_held[row] = true;
  in_order.places.reserve(held.rows.size());
  for (std::size_t i = 0; i < rows; ++i) {
    if (came[i] < is_held.size() && is_held[came[i]]) in_order.places.push_back({i, held.find(came[i])});
  }
  return in_order;
}

// Where a row's key lies in the first group, to look up its cut values.
struct CutLookup {
  const CutSearch* search = nullptr;  // null: nothing was searched
  std::vector<const Placement*> key;  // the range's key fields
  std::string why_not;                // why nothing could be searched
};

class BatchBuilder {
 public:
  BatchBuilder(const TablePlan& plan, const std::vector<const std::vector<Placement>*>& placements,
               const std::unordered_map<std::u16string, unsigned>& currencies, std::size_t rows, CutLookup cuts);

  // One row: the line of each group, `widths` units each.
  void append_row(const std::vector<const SAP_UC*>& lines, const std::vector<std::size_t>& widths,
                  std::int64_t row_number);
  // The values of some columns only: the lines of the groups they use.
  void append_columns(const std::vector<std::size_t>& columns, const std::vector<const SAP_UC*>& lines,
                      const std::vector<std::size_t>& widths, std::int64_t row_number);
  // The values of some columns of a row as it came, before the batch's
  // order is known: false, with a null in place of each value that is
  // none of its type, when the row must be typed again in put_in_order.
  bool append_as_came(const std::vector<std::size_t>& columns, const std::vector<const SAP_UC*>& lines,
                      const std::vector<std::size_t>& widths);
  // Column c put in batch order: its row i is row came[i] as it came, or,
  // for a row held, typed again from its line.
  void put_in_order(std::size_t c, const std::vector<std::size_t>& came, std::size_t rows, const HeldInOrder& held,
                    std::int64_t skip);
  void set_cuts(CutLookup lookup) { cuts = std::move(lookup); }
  std::unique_ptr<Page> finish(std::size_t rows);

 private:
  void append_column(std::size_t c, const std::vector<const SAP_UC*>& lines, const std::vector<std::size_t>& widths,
                     std::int64_t row_number);
  Parsed append_amount(std::size_t c, std::u16string_view text, std::u16string_view currency);
  Parsed append_text_of(std::size_t c, std::u16string_view text, const std::vector<const SAP_UC*>& lines,
                        const std::vector<std::size_t>& widths);
  std::string recover(std::size_t c, const std::vector<const SAP_UC*>& lines, const std::vector<std::size_t>& widths);
  void not_a_value(std::size_t c, std::u16string_view text, std::int64_t row_number, const std::string& why);

  const TablePlan& plan;
  const std::unordered_map<std::u16string, unsigned>& currencies;
  std::vector<Source> sources;
  std::vector<ColumnBuilder> builders;
  InvalidCounts invalid;
  InvalidCounts recovered;
  CutLookup cuts;
  std::vector<std::uint8_t> scratch;  // put_in_order's, from column to column
};

BatchBuilder::BatchBuilder(const TablePlan& plan, const std::vector<const std::vector<Placement>*>& placements,
                           const std::unordered_map<std::u16string, unsigned>& currencies, std::size_t rows,
                           CutLookup cuts)
    : plan(plan), currencies(currencies), cuts(std::move(cuts)) {
  for (std::size_t c = 0; c < plan.output.size(); ++c) {
    const OutputColumn& column = plan.output[c];
    const PlannedField& field = plan.fields[column.field];
    Source source{column.source.group, placements[column.source.group], column.source.position, &field, column.field};
    if (column.in_currency) {
      source.currency = placements[column.currency.group];
      source.currency_position = column.currency.position;
      source.currency_group = column.currency.group;
      source.scale = static_cast<unsigned>(plan.schema[c].scale);
    }
    sources.push_back(source);
    builders.emplace_back(plan.schema[c]);
    const bool bytes = field.typing.column == ColumnType::Utf8 || field.typing.column == ColumnType::Binary;
    builders.back().reserve(rows, bytes ? rows * field.length : 0);
  }
}

void BatchBuilder::append_row(const std::vector<const SAP_UC*>& lines, const std::vector<std::size_t>& widths,
                              std::int64_t row_number) {
  for (std::size_t c = 0; c < sources.size(); ++c) append_column(c, lines, widths, row_number);
}

void BatchBuilder::append_columns(const std::vector<std::size_t>& columns, const std::vector<const SAP_UC*>& lines,
                                  const std::vector<std::size_t>& widths, std::int64_t row_number) {
  for (std::size_t c : columns) append_column(c, lines, widths, row_number);
}

bool BatchBuilder::append_as_came(const std::vector<std::size_t>& columns, const std::vector<const SAP_UC*>& lines,
                                  const std::vector<std::size_t>& widths) {
  bool whole = true;
  for (std::size_t c : columns) {
    const Source& source = sources[c];
    const std::u16string_view text = value_in(lines[source.group], widths[source.group], source.placement());
    if (append_text_of(c, text, lines, widths) != Parsed::NotAValue) continue;
    builders[c].append_null();
    whole = false;
  }
  return whole;
}

void BatchBuilder::put_in_order(std::size_t c, const std::vector<std::size_t>& came, std::size_t rows,
                                const HeldInOrder& held, std::int64_t skip) {
  if (held.places.empty()) {
    builders[c].keep_rows(came.data(), rows, scratch);
    return;
  }
  const Column as_came = builders[c].finish();
  const PlannedField& field = *sources[c].field;
  const bool bytes = field.typing.column == ColumnType::Utf8 || field.typing.column == ColumnType::Binary;
  builders[c].reserve(rows, bytes ? rows * field.length : 0);
  std::vector<const SAP_UC*> lines(plan.groups.size(), nullptr);
  const std::vector<std::size_t> widths(plan.groups.size(), held.stride);
  // The rows between two held ones are copied in one go.
  std::size_t from = 0;
  for (const HeldInOrder::Place& at : held.places) {
    builders[c].append_from(as_came, came.data() + from, at.place - from);
    from = at.place + 1;
    std::fill(lines.begin(), lines.end(), at.line);
    append_column(c, lines, widths, skip + static_cast<std::int64_t>(at.place));
  }
  builders[c].append_from(as_came, came.data() + from, rows - from);
}

void BatchBuilder::append_column(std::size_t c, const std::vector<const SAP_UC*>& lines,
                                 const std::vector<std::size_t>& widths, std::int64_t row_number) {
  const Source& source = sources[c];
  const std::u16string_view text = value_in(lines[source.group], widths[source.group], source.placement());
  if (append_text_of(c, text, lines, widths) != Parsed::NotAValue) return;
  const std::string why = is_overflow(text) ? recover(c, lines, widths) : std::string();
  if (why != "recovered") not_a_value(c, text, row_number, why);
}

Parsed BatchBuilder::append_text_of(std::size_t c, std::u16string_view text, const std::vector<const SAP_UC*>& lines,
                                    const std::vector<std::size_t>& widths) {
  const Source& source = sources[c];
  if (source.currency == nullptr) return append_value(builders[c], *source.field, text);
  return append_amount(
      c, text, value_in(lines[source.currency_group], widths[source.currency_group], source.currency_placement()));
}

// A cut value, as the search found it: "recovered", or why it was not.
std::string BatchBuilder::recover(std::size_t c, const std::vector<const SAP_UC*>& lines,
                                  const std::vector<std::size_t>& widths) {
  const Source& source = sources[c];
  if (!may_arrive_cut(source.field->dict)) return {};
  if (cuts.search == nullptr) return cuts.why_not;
  std::vector<std::u16string_view> key;
  for (const Placement* placement : cuts.key) key.push_back(value_in(lines[0], widths[0], *placement));
  const CutSearch::Result* found = cuts.search->result(CutSearch::key_text(key), source.field_index);
  if (found == nullptr) return "it was not searched for";
  if (!found->found) return found->why;
  const std::string digits = decimal_text(found->value, source.field->dict.decimals);
  const std::u16string whole = utils::to_u16string(found->value < 0 ? digits + "-" : digits);
  if (append_text_of(c, whole, lines, widths) != Parsed::Value) {
    return "the value found, " + utf8_of(whole) + ", is no value of its column";
  }
  ++recovered[source.field->dict.name];
  return "recovered";
}

// An amount in its currency: the stored digits with the currency's decimals.
Parsed BatchBuilder::append_amount(std::size_t c, std::u16string_view text, std::u16string_view currency) {
  const Source& source = sources[c];
  Int128 stored = 0;
  const Parsed parsed = parse_decimal(text, source.field->dict.leng, source.field->dict.decimals, stored);
  if (parsed != Parsed::Value) return parsed;
  const auto found = currencies.find(std::u16string(currency));
  const unsigned decimals = found == currencies.end() ? 2 : found->second;
  if (source.field->typing.column == ColumnType::Decimal128) {
    builders[c].append_decimal(stored * power_of_ten(source.scale - decimals));
  } else {
    const std::string shown = amount_text(stored, decimals);
    builders[c].append_bytes(shown);
  }
  return Parsed::Value;
}

void BatchBuilder::not_a_value(std::size_t c, std::u16string_view text, std::int64_t row_number,
                               const std::string& why) {
  const PlannedField& field = *sources[c].field;
  if (plan.null_invalid) {
    builders[c].append_null();
    ++invalid[field.dict.name];
    return;
  }
  std::string message = plan.table + "." + field.dict.name + ", row " + std::to_string(row_number) + ": '" +
                        utf8_of(text) + "' is not " + utils::with_article(field.dict.type_text()) + " value";
  if (is_overflow(text)) {
    message += ": the value did not fit the " + std::to_string(sources[c].placement().length) + " characters that " +
               plan.reader + " gives the field, so ABAP cut it and marked it with *";
    if (!why.empty()) message += ", and it could not be recovered: " + why;
  }
  const NamedOption null{"invalid", "null"};
  throw OptionError(message + "; " + option_text(null) + " reads such values as nulls", {null});
}

// The cut values of a page's rows, searched for on the server before the
// batch is built: a look at every value of the fields that may arrive cut,
// and calls only for a page that holds some.
// Where the range's key fields lie in a group's lines.
std::vector<const Placement*> range_key_placements(const TablePlan& plan, std::size_t group,
                                                   const std::vector<Placement>& placements) {
  const std::vector<std::size_t>& fields = plan.groups[group].fields;
  std::vector<const Placement*> key;
  for (std::size_t k : plan.range_keys) {
    key.push_back(&placements[static_cast<std::size_t>(std::find(fields.begin(), fields.end(), k) - fields.begin())]);
  }
  return key;
}

// Why no value that arrived cut can be searched for, when none can.
CutLookup no_search(const TablePlan& plan) {
  CutLookup lookup;
  lookup.why_not = plan.key_order != nullptr
                       ? "its key arrives as the first bytes of " + plan.key_order->fields().back().name +
                             " only, which do not name one row"
                       : "the table is read by position, not by ranges of its key, because " + plan.paging_reason;
  return lookup;
}

// Finds the values of a group's lines that arrived cut, line by line.
class CutScan {
 public:
  CutScan(const TablePlan& plan, std::size_t g, const std::vector<Placement>& placements)
      : plan(plan),
        fields(plan.groups[g].fields),
        placements(placements),
        key(range_key_placements(plan, g, placements)) {
    for (std::size_t p = 0; p < fields.size(); ++p) {
      const DictionaryField& field = plan.fields[fields[p]].dict;
      if (may_arrive_cut(field) && !field.key) may_be_cut.push_back(p);
    }
    key_values.resize(key.size());
  }

  // Adds the line's values that arrived cut to the search; true when it had some.
  bool line(const SAP_UC* units, std::size_t width, CutSearch& search) {
    bool found = false;
    for (std::size_t p : may_be_cut) {
      const std::u16string_view text = value_in(units, width, placements[p]);
      if (!is_overflow(text)) continue;
      for (std::size_t k = 0; k < key.size(); ++k) key_values[k] = value_in(units, width, *key[k]);
      search.add(key_values, plan.fields[fields[p]].dict, fields[p], text);
      found = true;
    }
    return found;
  }

 private:
  const TablePlan& plan;
  const std::vector<std::size_t>& fields;
  const std::vector<Placement>& placements;
  std::vector<const Placement*> key;
  std::vector<std::size_t> may_be_cut;
  std::vector<std::u16string_view> key_values;
};

// Adds the values of a group's lines that arrived cut to the search; true
// when there were some.
bool scan_for_cuts(const TablePlan& plan, std::size_t g, const std::vector<Placement>& placements, std::size_t width,
                   const SAP_UC* units, std::size_t count, CutSearch& search) {
  CutScan scan(plan, g, placements);
  bool found = false;
  for (std::size_t r = 0; r < count; ++r) found = scan.line(units + r * width, width, search) || found;
  return found;
}

CutLookup search_cuts(Quillfen::Session& session, const TablePlan& plan,
                      const std::vector<const std::vector<Placement>*>& placements,
                      const std::vector<std::size_t>& widths, const std::vector<const SAP_UC*>& units,
                      const std::vector<std::size_t>& counts, CutSearch* search) {
  if (search == nullptr) return no_search(plan);
  CutLookup lookup;
  lookup.key = range_key_placements(plan, 0, *placements[0]);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    scan_for_cuts(plan, g, *placements[g], widths[g], units[g], counts[g], *search);
  }
  if (!search->empty()) recover_cut_values(session, plan, *search);
  lookup.search = search;
  return lookup;
}

std::unique_ptr<Page> BatchBuilder::finish(std::size_t rows) {
  auto out = std::make_unique<Page>();
  out->rows = static_cast<std::int64_t>(rows);
  out->batch.length = out->rows;
  for (ColumnBuilder& builder : builders) out->batch.columns.push_back(builder.finish());
  out->invalid = std::move(invalid);
  out->recovered = std::move(recovered);
  return out;
}

}  // namespace

Parsed append_field_value(ColumnBuilder& builder, const PlannedField& field, std::u16string_view text) {
  return append_value(builder, field, text);
}

PageFetcher::PageFetcher(Quillfen& connection, std::shared_ptr<const TablePlan> plan)
    : connection(connection), plan(std::move(plan)) {
  for (const auto& entry : this->plan->currencies) currencies.emplace(utils::to_u16string(entry.first), entry.second);
  const std::vector<std::size_t>& first = this->plan->groups[0].fields;
  for (std::size_t key : this->plan->range_keys) {
    range_positions.push_back(static_cast<std::size_t>(std::find(first.begin(), first.end(), key) - first.begin()));
  }
  for (std::size_t key : this->plan->keys) {
    const auto at = std::find(first.begin(), first.end(), key);
    if (at != first.end()) key_positions.push_back(static_cast<std::size_t>(at - first.begin()));
  }
}

PageFetcher::~PageFetcher() = default;

// A group after the first: its rows are read and kept, by key.
void PageFetcher::read_group(Quillfen::Session& session, std::size_t group, const Selection& selection,
                             KeyedRows& out) {
  FunctionCall call(session, plan->reader16);
  call_for_group(call, *plan, plan->groups[group], selection);
  out.placements = group_placements(call.handle(), *plan, plan->groups[group]);
  out.stride = stride_of(out.placements);
  DataRows data(call.handle(), plan->data_field, out.stride, plan->line_width);
  out.rows = data.size();
  out.units.resize(out.rows * out.stride);
  out.by_key.clear();
  out.by_key.reserve(out.rows);
  out.taken.assign(out.rows, false);
  for (std::size_t r = 0; r < out.rows; ++r) {
    SAP_UC* units = out.units.data() + r * out.stride;
    data.read(r, units);
    // Two rows with one key would pair up wrongly without a word.
    const std::u16string key = key_of(units, out.stride, out.placements, plan->keys.size());
    if (!out.by_key.emplace(key, r).second) {
      throw table_changed(selection.name + " of " + plan->table + " has two rows with key " + shown_key(key) +
                          " in group " + std::to_string(group + 1) + " of its fields");
    }
  }
}

namespace {

// Finds the partners of the first group's row in the other groups, by its key.
void join_row(const SAP_UC* line, std::size_t stride, const std::vector<Placement>& first, std::size_t key_count,
              std::vector<KeyedRows>& kept, std::vector<const SAP_UC*>& lines, const std::string& where) {
  const std::u16string key = key_of(line, stride, first, key_count);
  for (std::size_t g = 1; g < lines.size(); ++g) {
    KeyedRows& other = kept[g - 1];
    const auto found = other.by_key.find(key);
    if (found == other.by_key.end()) {
      throw table_changed("the row with key " + shown_key(key) + " of " + where + " has no partner in group " +
                          std::to_string(g + 1) + " of its fields");
    }
    if (other.taken[found->second]) {
      throw table_changed(where + " has two rows with key " + shown_key(key) + " in the first group of its fields");
    }
    other.taken[found->second] = true;
    lines[g] = other.units.data() + found->second * other.stride;
  }
}

}  // namespace

namespace {

std::string shown(const Key& key) {
  std::string out;
  for (const std::u16string& value : key.values) out += (out.empty() ? "" : " / ") + utf8_of(value);
  return out;
}

std::uint64_t fingerprint(const SAP_UC* units, std::size_t count) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::size_t i = 0; i < count; ++i) {
    hash = (hash ^ static_cast<std::uint64_t>(units[i])) * 1099511628211ULL;
  }
  return hash;
}

// The values of the range's key fields, row after row.
std::vector<std::u16string_view> range_key_values(const std::vector<SAP_UC>& units, std::size_t stride,
                                                  std::size_t count, const std::vector<Placement>& first,
                                                  const std::vector<std::size_t>& positions) {
  std::vector<std::u16string_view> values(count * positions.size());
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      values[r * positions.size() + k] = value_in(&units[r * stride], stride, first[positions[k]]);
    }
  }
  return values;
}

// The values of a range's key fields by row and field, from a vector of them row after row.
ValueOf views_of(const std::vector<std::u16string_view>& values, std::size_t width) {
  return [&values, width](std::size_t row, std::size_t field) { return values[row * width + field]; };
}

Key key_of_row(const KeyOrder& order, const ValueOf& value, std::size_t width, std::size_t row) {
  std::vector<std::u16string> texts;
  texts.reserve(width);
  for (std::size_t k = 0; k < width; ++k) texts.emplace_back(value(row, k));
  return order.key(std::move(texts));
}

// The rows lie between the first and the last in key order: the range holds
// them all when it holds those two. Otherwise the first row outside it as it
// came is named: the system compares the key differently, and ranges cut by
// quillfen's order could overlap there.
void check_in_range(const KeyOrder& order, const KeyRange& range, const ValueOf& value, std::size_t width,
                    const SortedRows& sorted, const std::string& where) {
  const std::size_t count = sorted.rows.size();
  if (count == 0 || (order.contains(range, key_of_row(order, value, width, sorted.rows.front())) &&
                     order.contains(range, key_of_row(order, value, width, sorted.rows.back())))) {
    return;
  }
  for (std::size_t r = 0; r < count; ++r) {
    const Key key = key_of_row(order, value, width, r);
    if (order.contains(range, key)) continue;
    throw std::runtime_error("read_table: " + where + " returned the row with key " + shown(key) +
                             ", outside the range of the key that it selected: the SAP system compares the key " +
                             "differently from quillfen, and ranges of it could overlap");
  }
}

// The rows' keys in key order, each once, or each as often as rows have it.
KeySample sorted_keys(const ValueOf& value, std::size_t width, const SortedRows& sorted, bool each_once = true) {
  KeySample keys;
  std::size_t units = 0;
  for (std::size_t row : sorted.rows) {
    for (std::size_t k = 0; k < width; ++k) units += value(row, k).size();
  }
  keys.reserve(sorted.rows.size(), width, units);
  std::vector<std::u16string_view> key(width);
  std::size_t next_repeated = 0;
  for (std::size_t i = 0; i < sorted.rows.size(); ++i) {
    if (next_repeated < sorted.repeated.size() && sorted.repeated[next_repeated] == i) {
      ++next_repeated;
      if (each_once) continue;
    }
    for (std::size_t k = 0; k < width; ++k) key[k] = value(sorted.rows[i], k);
    keys.append(key.data(), width);
  }
  return keys;
}

// The most runs of the key in which rows may come and still tell where
// they lie: a partitioned table's partitions within a range.
constexpr std::size_t kMostRuns = 16;

}  // namespace

// Read by position the rows go into the batch as they came; a table with a
// key gets a fingerprint of each row, to find a row read twice. When one
// call read the whole selection of such a table its rows are sorted, so that every read of
// it gives the same order whatever the database's: by the key fields' texts,
// then by all the fields of the first group (a key of only the client, as
// T000's, leaves every row with one key in the logon client).
std::vector<std::size_t> PageFetcher::position_order(const Selection& selection, const std::vector<Placement>& first,
                                                     std::size_t stride, std::size_t count, Page& page) const {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (plan->keys.empty()) return order;
  const bool whole =
      selection.skip == 0 && (selection.count == 0 || static_cast<std::int64_t>(count) < selection.count);
  if (whole) {
    const auto line = [&](std::size_t r) { return &first_units[r * stride]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      for (const std::size_t k : key_positions) {
        const std::u16string_view x = value_in(line(a), stride, first[k]);
        const std::u16string_view y = value_in(line(b), stride, first[k]);
        if (x != y) return x < y;
      }
      return std::lexicographical_compare(line(a), line(a) + stride, line(b), line(b) + stride);
    });
  }
  for (std::size_t r = 0; r < count; ++r) page.fingerprints.push_back(fingerprint(&first_units[r * stride], stride));
  return order;
}

// Rows of one prefix read by position: as they came, the first page_rows of
// them, each with a fingerprint to find a row that a later page brings again.
std::vector<std::size_t> PageFetcher::page_of_shared(const Selection& selection, std::size_t stride, std::size_t count,
                                                     Page& page) const {
  const auto kept = std::min(count, static_cast<std::size_t>(selection.page_rows));
  page.more = count > kept;
  std::vector<std::size_t> order(kept);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t r = 0; r < kept; ++r) page.fingerprints.push_back(fingerprint(&first_units[r * stride], stride));
  return order;
}

// Rows that share a key (a prefix) follow each other by their whole first
// group of fields, so that every read of them gives one order.
void PageFetcher::order_shared(SortedRows& sorted, std::size_t stride) const {
  const auto line = [&](std::size_t r) { return &first_units[r * stride]; };
  const auto by_line = [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(line(a), line(a) + stride, line(b), line(b) + stride);
  };
  std::size_t r = 0;
  while (r < sorted.repeated.size()) {
    const std::size_t begin = sorted.repeated[r] - 1;
    std::size_t end = sorted.repeated[r] + 1;
    while (++r < sorted.repeated.size() && sorted.repeated[r] == end) ++end;
    std::sort(sorted.rows.begin() + static_cast<std::ptrdiff_t>(begin),
              sorted.rows.begin() + static_cast<std::ptrdiff_t>(end), by_line);
  }
}

// A range's rows sorted by their key, which must lie in the range.
SortedRows PageFetcher::sort_range(const Selection& selection, std::size_t count, const ValueOf& value) const {
  const KeyOrder& key_order = *plan->key_order;
  SortedRows sorted = sort_by_key(key_order, count, value);
  check_in_range(key_order, *selection.range, value, range_positions.size(), sorted,
                 selection.name + " of " + plan->table);
  return sorted;
}

// What a range's sorted rows say: a key twice where none may be, the keys
// and runs of a range too big or wanted; false when the range is too big.
bool PageFetcher::settle_range(const Selection& selection, std::size_t count, const ValueOf& value,
                               const SortedRows& sorted, Page& page) const {
  const KeyOrder& key_order = *plan->key_order;
  const std::size_t width = range_positions.size();
  const bool too_big = selection.count > 0 && static_cast<std::int64_t>(count) >= selection.count;
  if (!too_big && !sorted.repeated.empty() && !key_order.partial()) {
    throw table_changed(selection.name + " of " + plan->table + " has two rows with key " +
                        shown(key_of_row(key_order, value, width, sorted.rows[sorted.repeated.front()])));
  }
  if (too_big || selection.keys_wanted) {
    page.runs = key_runs(sorted, kMostRuns);
    page.keys = sorted_keys(value, width, sorted);
  }
  page.too_big = too_big;
  return !too_big;
}

// The order in which the first group's rows go into the batch. A range's rows
// are sorted by their key, which must lie in the range.
std::vector<std::size_t> PageFetcher::row_order(const Selection& selection, const std::vector<Placement>& first,
                                                std::size_t stride, std::size_t count, Page& page) const {
  if (selection.range == nullptr) return position_order(selection, first, stride, count, page);
  const std::vector<std::u16string_view> values = range_key_values(first_units, stride, count, first, range_positions);
  const ValueOf value = views_of(values, range_positions.size());
  SortedRows sorted = sort_range(selection, count, value);
  if (selection.page_rows > 0) return page_of_shared(selection, stride, count, page);
  if (!settle_range(selection, count, value, sorted, page)) return {};
  if (plan->key_order->partial()) order_shared(sorted, stride);
  return std::move(sorted.rows);
}

// The first group, which holds the key: its lines into first_units.
PageFetcher::FirstGroup PageFetcher::read_first_group(Quillfen::Session& session, const Selection& selection) {
  FunctionCall call(session, plan->reader16);
  call_for_group(call, *plan, plan->groups[0], selection);
  FirstGroup first;
  first.placements = group_placements(call.handle(), *plan, plan->groups[0]);
  first.stride = stride_of(first.placements);
  DataRows data(call.handle(), plan->data_field, first.stride, plan->line_width);
  first.count = data.size();
  first_units.resize(first.count * first.stride);
  for (std::size_t r = 0; r < first.count; ++r) data.read(r, &first_units[r * first.stride]);
  return first;
}

// The groups after the first, kept by key; each must have the first's rows.
void PageFetcher::read_other_groups(Quillfen::Session& session, const Selection& selection, std::size_t count) {
  const std::size_t groups = plan->groups.size();
  kept.resize(groups - 1);
  for (std::size_t g = 1; g < groups; ++g) read_other_group(session, selection, g, count);
}

void PageFetcher::read_other_group(Quillfen::Session& session, const Selection& selection, std::size_t g,
                                   std::size_t count) {
  read_group(session, g, selection, kept[g - 1]);
  if (kept[g - 1].rows != count) {
    throw table_changed(selection.name + " of " + plan->table + " has " + std::to_string(count) +
                        " rows in the first group of fields and " + std::to_string(kept[g - 1].rows) + " in group " +
                        std::to_string(g + 1) + " of its fields");
  }
}

// The first group's rows go into the columns in their order, each row meeting
// its partners in the other groups on the key, never by position. Values
// that arrived cut are looked for first, so that the batch types them whole.
std::unique_ptr<Page> PageFetcher::build_batch(Quillfen::Session& session, const Selection& selection,
                                               const FirstGroup& first, const std::vector<std::size_t>& order) {
  const std::size_t groups = plan->groups.size();
  const std::string where = selection.name + " of " + plan->table;
  std::vector<const std::vector<Placement>*> placements{&first.placements};
  std::vector<std::size_t> widths{first.stride};
  std::vector<const SAP_UC*> units{first_units.data()};
  std::vector<std::size_t> counts{first.count};
  for (const KeyedRows& other : kept) {
    placements.push_back(&other.placements);
    widths.push_back(other.stride);
    units.push_back(other.units.data());
    counts.push_back(other.rows);
  }
  std::optional<CutSearch> search;
  // A key that rows may share (a prefix) cannot find one row's value.
  if (plan->key_order != nullptr && !plan->key_order->partial()) search.emplace(*plan->key_order, &cut_guesses);
  CutLookup cuts = search_cuts(session, *plan, placements, widths, units, counts, search ? &*search : nullptr);
  const std::size_t stride = first.stride;
  const std::size_t rows =
      selection.keep < 0 ? first.count : std::min(first.count, static_cast<std::size_t>(selection.keep));
  BatchBuilder batch(*plan, placements, currencies, rows, std::move(cuts));
  std::vector<const SAP_UC*> lines(groups);
  // In key order the lines are visited out of their order in memory: the
  // line a few rows ahead is asked for early, so that it is in the cache.
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kCacheLine = 64;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i + kAhead < rows) {
      const auto* ahead = reinterpret_cast<const char*>(&first_units[order[i + kAhead] * stride]);
      for (std::size_t byte = 0; byte < stride * sizeof(SAP_UC); byte += kCacheLine) __builtin_prefetch(ahead + byte);
    }
    const SAP_UC* line = &first_units[order[i] * stride];
    lines[0] = line;
    if (groups > 1) join_row(line, stride, first.placements, plan->keys.size(), kept, lines, where);
    batch.append_row(lines, widths, selection.skip + static_cast<std::int64_t>(i));
  }
  return batch.finish(rows);
}

namespace {

// The rows of a later group that partner the first group's rows in batch
// order, met on the key, never by position.
std::vector<std::size_t> partners(const std::vector<SAP_UC>& first_units, std::size_t stride,
                                  const std::vector<Placement>& first, const std::vector<std::size_t>& order,
                                  std::size_t rows, std::size_t key_count, KeyedRows& other, std::size_t group,
                                  const std::string& where) {
  std::vector<std::size_t> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::u16string key = key_of(&first_units[order[i] * stride], stride, first, key_count);
    const auto found = other.by_key.find(key);
    if (found == other.by_key.end()) {
      throw table_changed("the row with key " + shown_key(key) + " of " + where + " has no partner in group " +
                          std::to_string(group + 1) + " of its fields");
    }
    if (other.taken[found->second]) {
      throw table_changed(where + " has two rows with key " + shown_key(key) + " in the first group of its fields");
    }
    other.taken[found->second] = true;
    out[i] = found->second;
  }
  return out;
}

// The groups whose lines a column's value comes from: its own, and its currency's.
bool uses_group(const OutputColumn& column, std::size_t group) {
  return column.source.group == group || (column.in_currency && column.currency.group == group);
}

// A batch typed group by group: the first group's lines in batch order, the
// later groups' lines while some column needs them, which groups are read
// and which wait for the search of cut values, the columns typed.
struct GroupLines {
  const TablePlan& plan;
  const SAP_UC* first_units;
  std::size_t first_stride;
  const std::vector<std::size_t>& order;
  std::size_t rows;
  std::int64_t skip;
  std::vector<KeyedRows>& kept;
  std::vector<bool> read;
  std::vector<bool> waits;
  std::vector<bool> typed;
  std::vector<std::vector<std::size_t>> rows_of;  // each later group's rows in batch order
  std::vector<std::size_t> widths;
};

bool ready(const GroupLines& state, std::size_t c) {
  for (std::size_t g = 0; g < state.read.size(); ++g) {
    if (uses_group(state.plan.output[c], g) && (!state.read[g] || state.waits[g])) return false;
  }
  return !state.typed[c];
}

// The later groups' lines that no column left to type needs are freed.
void free_typed(GroupLines& state) {
  for (std::size_t g = 1; g < state.read.size(); ++g) {
    if (!state.read[g] || state.kept[g - 1].units.empty()) continue;
    bool needed = false;
    for (std::size_t c = 0; c < state.plan.output.size(); ++c) {
      needed = needed || (!state.typed[c] && uses_group(state.plan.output[c], g));
    }
    if (needed) continue;
    std::vector<SAP_UC>().swap(state.kept[g - 1].units);
    state.rows_of[g] = {};
  }
}

// Types the columns whose lines are all read and none wait for a search.
void type_ready(GroupLines& state, BatchBuilder& batch) {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < state.plan.output.size(); ++c) {
    if (ready(state, c)) columns.push_back(c);
  }
  if (!columns.empty()) {
    std::vector<const SAP_UC*> lines(state.read.size(), nullptr);
    for (std::size_t i = 0; i < state.rows; ++i) {
      lines[0] = state.first_units + state.order[i] * state.first_stride;
      for (std::size_t g = 1; g < lines.size(); ++g) {
        const KeyedRows& other = state.kept[g - 1];
        if (state.read[g] && !other.units.empty()) lines[g] = other.units.data() + state.rows_of[g][i] * other.stride;
      }
      batch.append_columns(columns, lines, state.widths, state.skip + static_cast<std::int64_t>(i));
    }
    for (std::size_t c : columns) state.typed[c] = true;
  }
  free_typed(state);
}

}  // namespace

// Several groups of fields: a column is typed as soon as the lines it needs
// are read, and a group's lines are freed once its columns are typed, so
// that a wide table holds about the first group's lines and one more beside
// its batch, not all of them. A group with values that arrived cut keeps its
// lines until they are searched for, once every group is read.
std::unique_ptr<Page> PageFetcher::build_by_groups(Quillfen::Session& session, const Selection& selection,
                                                   const FirstGroup& first, const std::vector<std::size_t>& order) {
  const std::size_t groups = plan->groups.size();
  const std::string where = selection.name + " of " + plan->table;
  const std::size_t rows =
      selection.keep < 0 ? first.count : std::min(first.count, static_cast<std::size_t>(selection.keep));
  kept.assign(groups - 1, KeyedRows{});
  std::vector<const std::vector<Placement>*> placements{&first.placements};
  for (const KeyedRows& other : kept) placements.push_back(&other.placements);
  std::optional<CutSearch> search;
  if (plan->key_order != nullptr && !plan->key_order->partial()) search.emplace(*plan->key_order, &cut_guesses);
  CutLookup cuts = no_search(*plan);
  if (search) cuts = CutLookup{&*search, range_key_placements(*plan, 0, first.placements), {}};
  BatchBuilder batch(*plan, placements, currencies, rows, std::move(cuts));
  GroupLines state{*plan,
                   first_units.data(),
                   first.stride,
                   order,
                   rows,
                   selection.skip,
                   kept,
                   std::vector<bool>(groups, false),
                   std::vector<bool>(groups, false),
                   std::vector<bool>(plan->output.size(), false),
                   std::vector<std::vector<std::size_t>>(groups),
                   std::vector<std::size_t>(groups, 0)};
  state.read[0] = true;
  state.widths[0] = first.stride;
  state.waits[0] =
      search && scan_for_cuts(*plan, 0, first.placements, first.stride, first_units.data(), first.count, *search);
  type_ready(state, batch);
  for (std::size_t g = 1; g < groups; ++g) {
    read_other_group(session, selection, g, first.count);
    KeyedRows& other = kept[g - 1];
    state.rows_of[g] =
        partners(first_units, first.stride, first.placements, order, rows, plan->keys.size(), other, g, where);
    other.by_key = {};
    state.read[g] = true;
    state.widths[g] = other.stride;
    state.waits[g] =
        search && scan_for_cuts(*plan, g, other.placements, other.stride, other.units.data(), other.rows, *search);
    type_ready(state, batch);
  }
  if (search && !search->empty()) recover_cut_values(session, *plan, *search);
  state.waits.assign(groups, false);
  type_ready(state, batch);
  return batch.finish(rows);
}

namespace {

// A group's call, held while its rows are read out of DATA one at a time,
// each typed as it came. No line is kept: the SDK holds DATA while the call
// lives in any case.
struct GroupCall {
  GroupCall(Quillfen::Session& session, const TablePlan& plan, std::size_t group, const Selection& selection)
      : call(session, plan.reader16) {
    call_for_group(call, plan, plan.groups[group], selection);
    placements = group_placements(call.handle(), plan, plan.groups[group]);
    stride = stride_of(placements);
    data.emplace(call.handle(), plan.data_field, stride, plan.line_width);
    lines.resize(kBlock * stride);
  }

  std::size_t size() const { return data->size(); }
  // Row r's line. Rows are read from DATA a block at a time: the SDK's
  // reads and the typing then take turns by the block, not by the row,
  // and each keeps its own code and data in the cache.
  const SAP_UC* read(std::size_t r) {
    if (r < first || r >= first + filled) {
      first = r;
      filled = std::min(kBlock, size() - r);
      for (std::size_t i = 0; i < filled; ++i) data->read(r + i, &lines[i * stride]);
    }
    return &lines[(r - first) * stride];
  }

  static constexpr std::size_t kBlock = 128;
  FunctionCall call;
  std::vector<Placement> placements;
  std::size_t stride = 0;
  std::optional<DataRows> data;
  std::vector<SAP_UC> lines;  // a block's
  std::size_t first = 0;
  std::size_t filled = 0;
};

}  // namespace

// The key of each row as it came: the key fields' units, each padded with
// blanks to the length of its place in the first group, row after row.
// Two rows have one key when their records are equal.
struct RowKeys {
  std::vector<std::size_t> lengths;  // of each key field's place
  std::vector<std::size_t> starts;   // of each key field in a row's units
  std::size_t width = 0;
  std::vector<SAP_UC> units;

  explicit RowKeys(const std::vector<Placement>& first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      lengths.push_back(first[k].length);
      starts.push_back(width);
      width += first[k].length;
    }
  }
  std::size_t size() const { return width == 0 ? 0 : units.size() / width; }
  // The key of a line into `out` (width units); false when a value is longer
  // than its place in the first group, so that no row of it can have that key.
  bool record(const SAP_UC* line, std::size_t line_width, const std::vector<Placement>& placements, SAP_UC* out) const {
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      const std::u16string_view value = value_in(line, line_width, placements[k]);
      if (value.size() > lengths[k]) return false;
      out = std::copy(value.begin(), value.end(), out);
      out = std::fill_n(out, lengths[k] - value.size(), SAP_UC(' '));
    }
    return true;
  }
  // Room for `count` rows, whose keys are then put in by put().
  void resize(std::size_t count) { units.resize(count * width); }
  void put(std::size_t r, const SAP_UC* line, std::size_t line_width, const std::vector<Placement>& placements) {
    record(line, line_width, placements, units.data() + r * width);
  }
  std::u16string_view operator[](std::size_t r) const {
    return {reinterpret_cast<const char16_t*>(units.data()) + r * width, width};
  }
  // Field k's value in row r, without the blanks that pad it.
  std::u16string_view field(std::size_t r, std::size_t k) const {
    const std::size_t begin = r * width + starts[k];
    std::size_t end = begin + lengths[k];
    while (end > begin && units[end - 1] == SAP_UC(' ')) --end;
    return {reinterpret_cast<const char16_t*>(units.data()) + begin, end - begin};
  }
  // As key_of gives it: each value ended by U+0001.
  std::u16string joined(std::size_t r) const {
    std::u16string out;
    for (std::size_t k = 0; k < lengths.size(); ++k) out.append(field(r, k)).push_back(u'\x01');
    return out;
  }
};

namespace {

// The columns whose values come from one group.
std::vector<std::size_t> columns_of(const TablePlan& plan, std::size_t g) {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < plan.output.size(); ++c) {
    if (plan.output[c].source.group == g) columns.push_back(c);
  }
  return columns;
}

// A group's rows typed as they came into the batch's columns of the group,
// their values that arrived cut added to the search, the lines of rows to
// type again held.
class AsCame {
 public:
  AsCame(const TablePlan& plan, std::size_t g, const GroupCall& group, BatchBuilder& batch, CutSearch& search)
      : plan(plan),
        g(g),
        batch(batch),
        search(search),
        scan(plan, g, group.placements),
        columns(columns_of(plan, g)),
        lines(plan.groups.size(), nullptr),
        widths(plan.groups.size(), group.stride),
        key(range_key_placements(plan, g, group.placements)) {
    held.stride = group.stride;
  }

  // A value that arrived cut is no value of its type: only the rows held
  // are looked at for them.
  void row(std::size_t r, const SAP_UC* line) {
    std::fill(lines.begin(), lines.end(), line);
    if (batch.append_as_came(columns, lines, widths)) return;
    held.add(r, line);
    cut = scan.line(line, widths[0], search) || cut;
  }

  // Once every row came: the cut values searched for, then the columns put
  // in batch order, row i of the batch being row came[i] of the group.
  void put_in_order(Quillfen::Session& session, const Selection& selection, const std::vector<std::size_t>& came,
                    std::size_t rows) {
    if (cut) recover_cut_values(session, plan, search);
    // The group's own key finds its cut values: the held lines are its own.
    batch.set_cuts(CutLookup{&search, key, {}});
    const HeldInOrder in_order = held_in_order(held, came, rows);
    for (std::size_t c : columns) batch.put_in_order(c, came, rows, in_order, selection.skip);
  }

 private:
  const TablePlan& plan;
  std::size_t g;
  BatchBuilder& batch;
  CutSearch& search;
  CutScan scan;
  std::vector<std::size_t> columns;
  std::vector<const SAP_UC*> lines;
  std::vector<std::size_t> widths;
  std::vector<const Placement*> key;
  HeldLines held;
  bool cut = false;
};

constexpr std::size_t kNoRow = SIZE_MAX;

// Where each of the first group's rows goes in the batch, by its key.
using BatchPlaces = std::unordered_map<std::u16string_view, std::size_t>;

BatchPlaces batch_places(const RowKeys& keys, const std::vector<std::size_t>& order) {
  BatchPlaces places;
  places.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) places.emplace(keys[order[i]], i);
  return places;
}

// A later group's rows met with the first group's on the key, never by
// position: `came` gives for each row of the batch the group's row.
class Partners {
 public:
  Partners(const TablePlan& plan, std::size_t g, const RowKeys& keys, const BatchPlaces& places, std::size_t count)
      : plan(plan), g(g), keys(keys), places(places), came(count, kNoRow), key(keys.width) {}

  void row(std::size_t r, const SAP_UC* line, const GroupCall& group, const std::string& where) {
    // A key that no row of the first group has leaves one of them without partner: named in check().
    if (!keys.record(line, group.stride, group.placements, key.data())) return;
    const auto found = places.find({reinterpret_cast<const char16_t*>(key.data()), key.size()});
    if (found == places.end()) return;
    if (came[found->second] != kNoRow) {
      throw table_changed(where + " has two rows with key " +
                          shown_key(key_of(line, group.stride, group.placements, plan.keys.size())) + " in group " +
                          std::to_string(g + 1) + " of its fields");
    }
    came[found->second] = r;
  }

  // Every row of the batch has its partner.
  void check(const std::vector<std::size_t>& order, std::size_t rows, const std::string& where) const {
    for (std::size_t i = 0; i < rows; ++i) {
      if (came[i] != kNoRow) continue;
      throw table_changed("the row with key " + shown_key(keys.joined(order[i])) + " of " + where +
                          " has no partner in group " + std::to_string(g + 1) + " of its fields");
    }
  }

  const TablePlan& plan;
  std::size_t g;
  const RowKeys& keys;
  const BatchPlaces& places;
  std::vector<std::size_t> came;
  std::vector<SAP_UC> key;
};

// What a streamed read of a range needs beside the batch being built.
struct Stream {
  Quillfen::Session& session;
  const TablePlan& plan;
  const Selection& selection;
  CutGuesses& guesses;
  const RowKeys& keys;
  const std::vector<std::size_t>& order;
  std::size_t rows;
  std::string where;
};

// A group after the first: one call, its rows typed as they came and met
// with the first group's, then put in batch order; then the call ends.
void stream_group(const Stream& stream, std::size_t g, const BatchPlaces& places,
                  std::vector<std::vector<Placement>>& placements, BatchBuilder& batch) {
  GroupCall group(stream.session, stream.plan, g, stream.selection);
  placements[g] = group.placements;
  if (group.size() != stream.order.size()) {
    throw table_changed(stream.where + " has " + std::to_string(stream.order.size()) +
                        " rows in the first group of fields and " + std::to_string(group.size()) + " in group " +
                        std::to_string(g + 1) + " of its fields");
  }
  CutSearch search(*stream.plan.key_order, &stream.guesses);
  AsCame typing(stream.plan, g, group, batch, search);
  Partners partners(stream.plan, g, stream.keys, places, stream.order.size());
  for (std::size_t r = 0; r < group.size(); ++r) {
    const SAP_UC* line = group.read(r);
    typing.row(r, line);
    partners.row(r, line, group, stream.where);
  }
  partners.check(stream.order, stream.rows, stream.where);
  typing.put_in_order(stream.session, stream.selection, partners.came, stream.rows);
}

}  // namespace

// A range read with its columns typed straight from DATA as the rows come,
// and put in key order afterwards: what is kept of the rows is their keys,
// never their lines. With several groups of fields each group is one call,
// whose rows meet the first group's on the key.
bool PageFetcher::streams(const Selection& selection) const {
  if (selection.range == nullptr || selection.page_rows > 0 || plan->key_order->partial()) return false;
  // An amount whose currency is in another group needs the lines of both at once.
  for (const OutputColumn& column : plan->output) {
    if (column.in_currency && column.currency.group != column.source.group) return false;
  }
  for (std::size_t position : range_positions) {
    if (position >= plan->keys.size()) return false;
  }
  return true;
}

// The first group's rows in batch order: sorted by their keys and checked.
std::vector<std::size_t> PageFetcher::streamed_order(const Selection& selection, const RowKeys& keys,
                                                     Page& page) const {
  // Read where they lie, without a vector of views: the batch as the rows came is there beside them.
  const ValueOf value = [&](std::size_t row, std::size_t k) { return keys.field(row, range_positions[k]); };
  SortedRows sorted = sort_range(selection, keys.size(), value);
  if (!settle_range(selection, keys.size(), value, sorted, page)) return {};
  return std::move(sorted.rows);
}

// One pass over the first group's rows: their keys and, unless the range is
// too big (known from the row count alone), their columns as they came.
// Then the order, and each later group a call at a time.
std::unique_ptr<Page> PageFetcher::fetch_streamed(Quillfen::Session& session, const Selection& selection) {
  release_lines();
  auto page = std::make_unique<Page>();
  GroupCall first(session, *plan, 0, selection);
  const std::size_t count = first.size();
  const bool too_big = selection.count > 0 && static_cast<std::int64_t>(count) >= selection.count;
  std::vector<std::vector<Placement>> placements(plan->groups.size());
  placements[0] = first.placements;
  std::vector<const std::vector<Placement>*> pointers;
  for (const std::vector<Placement>& group : placements) pointers.push_back(&group);
  BatchBuilder batch(*plan, pointers, currencies, too_big ? 0 : count, CutLookup{});
  CutSearch search(*plan->key_order, &cut_guesses);
  AsCame typing(*plan, 0, first, batch, search);
  RowKeys keys(first.placements, plan->keys.size());
  keys.resize(count);
  for (std::size_t r = 0; r < count; ++r) {
    const SAP_UC* line = first.read(r);
    keys.put(r, line, first.stride, first.placements);
    if (!too_big) typing.row(r, line);
  }
  const std::vector<std::size_t> order = streamed_order(selection, keys, *page);
  if (page->too_big) return page;
  // One group: the keys were wanted for the order only.
  if (plan->groups.size() == 1) std::vector<SAP_UC>().swap(keys.units);
  const std::size_t rows = selection.keep < 0 ? count : std::min(count, static_cast<std::size_t>(selection.keep));
  typing.put_in_order(session, selection, order, rows);
  if (plan->groups.size() > 1) {
    const Stream stream{session, *plan, selection, cut_guesses,
                        keys,    order, rows,      selection.name + " of " + plan->table};
    const BatchPlaces places = batch_places(keys, order);
    for (std::size_t g = 1; g < plan->groups.size(); ++g) stream_group(stream, g, places, placements, batch);
  }
  std::unique_ptr<Page> built = batch.finish(rows);
  built->keys = std::move(page->keys);
  built->runs = std::move(page->runs);
  return built;
}

std::unique_ptr<Page> PageFetcher::fetch_keys(const Selection& selection) {
  try {
    return fetch_key_rows(selection);
  } catch (const RfcError& error) {
    rethrow_explained(error, plan->dumps);
  }
}

// The key fields of a range's rows, as they came: a sample of them in the
// order of the rows.
KeySample PageFetcher::keys_as_came(Quillfen::Session& session, const Selection& selection,
                                    std::vector<Placement>& placements) const {
  const FieldGroup keys{plan->range_keys};
  // The call, and with it the SDK's copy of DATA, ends before the keys are
  // sorted: the two together would double what the keys cost.
  FunctionCall call(session, plan->reader16);
  call_for_group(call, *plan, keys, selection);
  placements = group_placements(call.handle(), *plan, keys);
  const std::size_t stride = stride_of(placements);
  DataRows data(call.handle(), plan->data_field, stride, plan->line_width);
  KeySample arrived;
  arrived.reserve(data.size(), placements.size(), data.size() * stride);
  std::vector<SAP_UC> line(stride);
  std::vector<std::u16string_view> values(placements.size());
  for (std::size_t r = 0; r < data.size(); ++r) {
    data.read(r, line.data());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = value_in(line.data(), stride, placements[k]);
    arrived.append(values.data(), values.size());
  }
  return arrived;
}

std::unique_ptr<Page> PageFetcher::fetch_key_rows(const Selection& selection) {
  Quillfen::Session session = connection.session();
  if (session.handle() == nullptr) throw std::runtime_error("read_table: the connection was closed");
  release_lines();
  const std::string where = selection.name + " of " + plan->table;
  std::vector<Placement> placements;
  KeySample arrived = keys_as_came(session, selection, placements);
  const std::size_t count = arrived.size();
  const std::size_t width = placements.size();
  // The keys are sorted where they lie, in the sample of them as they came.
  const ValueOf value = [&](std::size_t row, std::size_t k) { return arrived.value(row, k); };
  const KeyOrder& key_order = *plan->key_order;
  SortedRows sorted = sort_by_key(key_order, count, value);
  check_in_range(key_order, *selection.range, value, width, sorted, where);
  auto page = std::make_unique<Page>();
  page->rows = static_cast<std::int64_t>(count);
  page->too_big = selection.count > 0 && page->rows >= selection.count;
  if (!page->too_big && !sorted.repeated.empty() && !key_order.partial()) {
    throw table_changed(where + " has two rows with key " +
                        shown(key_of_row(key_order, value, width, sorted.rows[sorted.repeated.front()])));
  }
  // All the keys of a range whose rows may share one (a prefix) come as
  // often as rows have them: the range is cut by its rows, not its keys.
  // The runs first: what they take for themselves is freed before the keys
  // are copied out. Keys that came in key order, as a row store gives
  // them, are the sample as they are.
  page->runs = key_runs(sorted, kMostRuns);
  const bool each_once = page->too_big || !key_order.partial();
  bool in_order = sorted.repeated.empty() || !each_once;
  for (std::size_t i = 0; i < count && in_order; ++i) in_order = sorted.rows[i] == i;
  page->keys = in_order ? std::move(arrived) : sorted_keys(value, width, sorted, each_once);
  return page;
}

std::unique_ptr<Page> PageFetcher::fetch(const Selection& selection) {
  try {
    return fetch_rows(selection);
  } catch (const RfcError& error) {
    rethrow_explained(error, plan->dumps);
  }
}

// A page's lines are as large as its batch, or larger. They are kept for the
// next page, which reuses their memory, but not while a range is explored:
// its keys cost about as much again.
void PageFetcher::release_lines() {
  std::vector<SAP_UC>().swap(first_units);
  kept.clear();
}

// The first group is read first: a range too big ends there. Then the groups
// after the first, then the batch.
std::unique_ptr<Page> PageFetcher::fetch_rows(const Selection& selection) {
  Quillfen::Session session = connection.session();
  if (session.handle() == nullptr) throw std::runtime_error("read_table: the connection was closed");
  if (streams(selection)) return fetch_streamed(session, selection);
  auto page = std::make_unique<Page>();
  const FirstGroup first = read_first_group(session, selection);
  const std::vector<std::size_t> order = row_order(selection, first.placements, first.stride, first.count, *page);
  if (page->too_big) return page;
  std::unique_ptr<Page> built;
  if (plan->groups.size() > 1) {
    built = build_by_groups(session, selection, first, order);
  } else {
    read_other_groups(session, selection, first.count);
    built = build_batch(session, selection, first, order);
  }
  built->keys = std::move(page->keys);
  built->runs = std::move(page->runs);
  built->fingerprints = std::move(page->fingerprints);
  built->more = page->more;
  return built;
}

}  // namespace sap_rfc
