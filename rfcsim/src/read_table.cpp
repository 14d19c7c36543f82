/*
 * Turns a table selection into fixed-width text lines, one character field per row. The imports
 * first become one request whose column offsets serve both the FIELDS answer and the row
 * formatter, so the two agree. Width and condition are checked next, and only when data is wanted;
 * FIELDS and DATA are changed after all checks have passed. DATA then receives a row source
 * instead of finished rows: the call settles which table positions belong to the answer, and a
 * line is formatted when it is asked for.
 */
#include "read_table.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "builtin_params.h"
#include "state.h"
#include "where.h"
#include "work_area.h"

namespace rfcsim {
namespace {

// The field pointer leads into the dictionary table, not into the FIELDS lines, so it survives the
// clearing of FIELDS.
struct Column {
  const DictField* field;
  std::size_t offset;  // in the work area, counting the delimiters before it
};

// Filled by read_request, except for gone, which rfc_read_table sets once all checks have passed.
struct Request {
  const DictTable* table = nullptr;
  WorkAreaLayout layout = WorkAreaLayout::Dictionary;
  char16_t delimiter = 0;  // 0: none
  bool no_data = false;
  std::size_t skips = 0;
  std::size_t limit = 0;  // 0: all rows
  std::size_t gone = 0;   // rows deleted at the front before this read
  std::vector<Column> columns;
  // Sum of the column widths plus one delimiter between neighbours; no delimiter follows the last
  // column.
  std::size_t width = 0;
};

// DATA rows, made from the table's rows when read.
class WorkAreas : public RowSource {
 public:
  // Copies what it needs from the request, which ends with the call, but refers to the table,
  // which must therefore outlive the DATA rows. An empty picked stands for the unbroken range that
  // starts at first; otherwise first is not used.
  WorkAreas(const Request& request, std::size_t wa, bool only_field, std::size_t first, std::size_t count,
            std::vector<std::size_t> picked)
      : table_(*request.table),
        layout_(request.layout),
        columns_(request.columns),
        delimiter_(request.delimiter),
        wa_(wa),
        only_field_(only_field),
        first_(first),
        count_(count),
        picked_(std::move(picked)) {}

  std::size_t rows() const override { return count_; }
  // The whole WA is written, blanks after the selected fields included.
  bool writes_every_field() const override { return only_field_; }

  // Reuses scratch_ and area_ from call to call although it is const, so two threads must not fill
  // from the same object at once.
  void fill(std::size_t row, const TypeDesc& type, LineRef line) const override {
    const FieldDef& wa = type.fields[wa_];
    // The blanks after the selected fields stay from row to row: the whole
    // WA goes into the line in one copy.
    if (area_.size() != wa.length) area_.assign(wa.length, u' ');
    // With first_ 20 and nothing picked, row 3 is table position 23; with positions 4, 9 and 15
    // picked, row 1 is position 9.
    const ConstLine source = table_.row(picked_.empty() ? first_ + row : picked_[row], scratch_);
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const Column& column = columns_[k];
      if (k > 0 && delimiter_ != 0) area_[column.offset - 1] = delimiter_;
      // No bounds are checked here: rfc_read_table has refused a request wider than WA before this
      // source is created.
      format_work_area_value(*column.field, layout_, source, &area_[column.offset]);
    }
    write_text(wa, line, area_);
  }

 private:
  const DictTable& table_;
  WorkAreaLayout layout_;
  std::vector<Column> columns_;
  char16_t delimiter_;
  std::size_t wa_;
  bool only_field_;
  std::size_t first_;
  std::size_t count_;
  std::vector<std::size_t> picked_;
  mutable RowScratch scratch_;
  mutable std::u16string area_;
};

// Compares exactly, case included. The result points into the table's own field list; null means
// there is no such field.
const DictField* find_field(const DictTable& table, u16view name) {
  const auto hit = std::find_if(table.fields.begin(), table.fields.end(),
                                [name](const DictField& field) { return field.name16 == name; });
  return hit == table.fields.end() ? nullptr : &*hit;
}

// A string makes the work area deep: the function module cannot move it.
Outcome string_refused(const DictField& field, const DictTable& dict) {
  return raise("FIELD_NOT_VALID", "Field " + field.name + " of table " + dict.name + " is a string (" + field.datatype +
                                      "): it cannot be read into the work area");
}

// The fields named in FIELDS, or all of the table; their offsets and the work area's width.
Outcome select_columns(InvokeContext& context, Request& request) {
  const DictTable& dict = *request.table;
  // Used without a null test because check_rfc_read_table demands this table of the function's
  // description.
  TableData& fields = *table(context, u"FIELDS");
  for (std::size_t r = 0; r < fields.store.rows(); ++r) {
    const std::u16string wanted(trim_blanks(field_text(fields, r, u"FIELDNAME")));
    const DictField* field = find_field(dict, wanted);
    if (field == nullptr) {
      return raise("FIELD_NOT_VALID", "Field " + utf16_to_utf8(wanted) + " is not valid for table " + dict.name);
    }
    // The offset is a placeholder until the loop below has the whole selection. A field named
    // twice gets two columns.
    request.columns.push_back({field, 0});
  }
  if (request.columns.empty()) {
    for (const DictField& field : dict.fields) request.columns.push_back({&field, 0});
  }
  // Widths 3, 10 and 2 give offsets 0, 4 and 15 and a total of 17 with a delimiter, or 0, 3 and 13
  // and a total of 15 without.
  for (std::size_t k = 0; k < request.columns.size(); ++k) {
    const DictField& field = *request.columns[k].field;
    // This also applies when FIELDS was empty, so a table with a string field can be read only by
    // naming its other fields.
    if (field.is_string()) return string_refused(field, dict);
    if (k > 0 && request.delimiter != 0) ++request.width;
    request.columns[k].offset = request.width;
    request.width += work_area_width(field, request.layout);
  }
  return {};
}

Outcome read_request(InvokeContext& context, Request& request) {
  const std::u16string name(rtrim_blanks(scalar_text(context, u"QUERY_TABLE")));
  request.table = context.system.table(name);
  if (request.table == nullptr) {
    return raise("TABLE_NOT_AVAILABLE", "Table " + utf16_to_utf8(name) + " is not available");
  }
  if (!request.table->authorizes(context.user)) {
    return raise("NOT_AUTHORIZED", "No authorization to display table " + request.table->name);
  }
  request.layout = context.function.desc->work_area;
  const std::u16string delimiter(rtrim_blanks(scalar_text(context, u"DELIMITER")));
  // Only the first character counts, and a blank delimiter is the same as none because trailing
  // blanks are cut first.
  request.delimiter = delimiter.empty() ? 0 : delimiter[0];
  request.no_data = !rtrim_blanks(scalar_text(context, u"NO_DATA")).empty();
  request.skips = static_cast<std::size_t>(std::max(0L, scalar_number(context, u"ROWSKIPS")));
  // A negative number becomes 0, so a negative ROWCOUNT asks for all rows.
  request.limit = static_cast<std::size_t>(std::max(0L, scalar_number(context, u"ROWCOUNT")));
  return select_columns(context, request);
}

std::vector<std::u16string> option_lines(InvokeContext& context) {
  std::vector<std::u16string> lines;
  if (TableData* options = table(context, u"OPTIONS")) {
    for (std::size_t r = 0; r < options->store.rows(); ++r) lines.push_back(field_text(*options, r, u"TEXT"));
  }
  return lines;
}

// Must run after select_columns, because it clears the lines the wanted names were read from.
void write_fields(TableData& fields, const Request& request) {
  fields.store.clear();
  const TypeDesc& type = fields.store.type();
  for (const Column& column : request.columns) {
    const DictField& field = *column.field;
    LineRef line = fields.store.append();
    set_field(type, line, u"FIELDNAME", field.name16);
    set_field(type, line, u"OFFSET", number_text(column.offset));
    set_field(type, line, u"LENGTH", number_text(work_area_width(field, request.layout)));
    set_field(type, line, u"TYPE", std::u16string(1, static_cast<char16_t>(field.inttype)));
    set_field(type, line, u"FIELDTEXT", field.text);
  }
  fields.reset_cursor();
}

// Positions (in key order) of the rows that match, after ROWSKIPS, at most ROWCOUNT.
std::vector<std::size_t> matching_rows(const Request& request, const Where& where) {
  std::vector<std::size_t> picked;
  RowScratch scratch;
  std::size_t skipped = 0;
  const std::size_t total = request.table->row_count();
  for (std::size_t position = request.gone; position < total && (request.limit == 0 || picked.size() < request.limit);
       ++position) {
    if (!where.matches(request.table->row(position, scratch))) continue;
    // ROWSKIPS counts matching rows, not table rows: with matches at 2, 5, 7 and 9, one skip and a
    // limit of 2 pick 5 and 7, and position 9 is not tested.
    if (skipped < request.skips) {
      ++skipped;
      continue;
    }
    picked.push_back(position);
  }
  return picked;
}

void write_data(TableData& data, const Request& request, const Where& where) {
  data.store.clear();
  const TypeDesc& type = data.store.type();
  const auto wa = static_cast<std::size_t>(type.find(u"WA"));
  std::size_t first = 0;
  std::size_t count = 0;
  std::vector<std::size_t> picked;
  if (where.empty()) {
    // Without a condition a position is enough: nothing is listed.
    const std::size_t total = request.table->row_count();
    // With 10 rows, 2 gone, 3 skips and a limit of 20, first is 5 and count is 5. With 50 skips
    // first stops at 10, which keeps total - first from wrapping below zero.
    first = std::min(request.gone + request.skips, total);
    count = request.limit > 0 ? std::min(total - first, request.limit) : total - first;
  } else {
    picked = matching_rows(request, where);
    count = picked.size();
  }
  // Without this test a condition that matches nothing would hand over an empty picked, which
  // WorkAreas takes for a range.
  if (count > 0) {
    data.store.set_source(
        std::make_shared<WorkAreas>(request, wa, type.fields.size() == 1, first, count, std::move(picked)));
  }
  data.reset_cursor();
}

}  // namespace

Outcome rfc_read_table(InvokeContext& context) {
  Request request;
  if (Outcome outcome = read_request(context, request); outcome.rc != RFC_OK) return outcome;
  TableData& data = *table(context, u"DATA");
  Where where;
  if (!request.no_data) {
    // The width is checked only when rows are read: a reader plans its field
    // groups with NO_DATA calls.
    const FieldDef& wa = data.store.type().fields[static_cast<std::size_t>(data.store.type().find(u"WA"))];
    // A selection exactly as wide as WA still fits.
    if (request.width > wa.length) {
      return raise("DATA_BUFFER_EXCEEDED", "The selected fields need " + std::to_string(request.width) +
                                               " characters, more than the " + std::to_string(wa.length) + " of DATA");
    }
    // With NO_DATA the condition is not even parsed, so a wrong OPTIONS goes unreported there.
    const std::string problem = where.parse(*request.table, option_lines(context));
    if (!problem.empty()) return raise("OPTION_NOT_VALID", "Invalid selection in OPTIONS: " + problem);
  }
  write_fields(*table(context, u"FIELDS"), request);
  if (request.no_data) {
    data.store.clear();
    data.reset_cursor();
    return {};
  }
  // Asked after the checks, so a refused call does not get here, and before write_data, whose
  // positions start behind these rows.
  request.gone = request.table->rows_gone_before_read();
  write_data(data, request, where);
  return {};
}

// Empty when the description has what rfc_read_table uses untested. The first group of checks must
// pass before DATA and WA are looked up, because the results of find serve directly as indexes.
std::string check_rfc_read_table(const FunctionDesc& desc) {
  std::string problem = first_problem({need_scalar(desc, u"QUERY_TABLE"), need_table(desc, u"DATA", {u"WA"}),
                                       need_table(desc, u"FIELDS", {u"FIELDNAME"})});
  if (!problem.empty()) return problem;
  const TypeDesc& data = *desc.params[static_cast<std::size_t>(desc.find(u"DATA"))].field.typeDesc;
  if (data.fields[static_cast<std::size_t>(data.find(u"WA"))].type != RFCTYPE_CHAR) {
    return "table DATA needs WA to be a CHAR field";
  }
  return {};
}

}  // namespace rfcsim
