#include "read_table.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "builtin_params.h"
#include "line_cast.h"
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
  if (Outcome cast = line_cast(*request.table, *context.function.desc); cast.rc != RFC_OK) return cast;
  request.layout = context.function.desc->work_area;
  const std::u16string delimiter(rtrim_blanks(scalar_text(context, u"DELIMITER")));
  request.delimiter = delimiter.empty() ? 0 : delimiter[0];
  request.no_data = !rtrim_blanks(scalar_text(context, u"NO_DATA")).empty();
  request.skips = static_cast<std::size_t>(std::max(0L, scalar_number(context, u"ROWSKIPS")));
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

std::atomic<unsigned long> rows_fetched{0};
std::atomic<std::uint64_t> data_calls{0};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A permutation of [0, size), a new one for every seed, computed per index
// rather than stored: a Feistel network over the next even power of two,
// walking the cycle until the index falls inside.
class Shuffle {
 public:
  Shuffle(std::size_t size, std::uint64_t seed) : size_(size) {
    while ((std::size_t{1} << (2 * half_)) < size) ++half_;
    for (std::uint64_t& key : keys_) key = seed = mix(seed);
  }

  std::size_t operator()(std::size_t index) const {
    if (size_ < 2) return index;
    do {
      index = round_trip(index);
    } while (index >= size_);
    return index;
  }

 private:
  std::size_t round_trip(std::size_t index) const {
    const std::uint64_t mask = (std::uint64_t{1} << half_) - 1;
    std::uint64_t left = index >> half_;
    std::uint64_t right = index & mask;
    for (std::uint64_t key : keys_) {
      const std::uint64_t next = left ^ (mix(right ^ key) & mask);
      left = right;
      right = next;
    }
    return static_cast<std::size_t>((left << half_) | right);
  }

  std::size_t size_;
  unsigned half_ = 1;
  std::uint64_t keys_[4] = {};
};

// The rows that the selection goes through, as ranges of positions in key
// order: the range of the index that the condition allows, or the table.
struct Access {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end)
  std::vector<std::size_t> starts;                          // of each range, counted through all of them
  std::size_t size = 0;
  bool exact = true;  // every row of the ranges matches the condition

  void add(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    ranges.emplace_back(begin, end);
    starts.push_back(size);
    size += end - begin;
  }
  // The position of the index-th row of the ranges.
  std::size_t position(std::size_t index) const {
    const auto at = std::upper_bound(starts.begin(), starts.end(), index) - starts.begin() - 1;
    return ranges[static_cast<std::size_t>(at)].first + (index - starts[static_cast<std::size_t>(at)]);
  }
};

// The first position in [begin, end) at which `after` holds, for a test that
// is false and then true along the key order.
template <class Test>
std::size_t first_where(std::size_t begin, std::size_t end, Test after) {
  while (begin < end) {
    const std::size_t middle = begin + (end - begin) / 2;
    if (after(middle)) {
      end = middle;
    } else {
      begin = middle + 1;
    }
  }
  return begin;
}

// The same, for a place that is likely close to `begin`: the steps double
// from there, and a binary search finishes within the last step. The end of
// an interval lies close to its start, and in an OR of keys in key order the
// next key close to the last, as a database reads on along its index.
template <class Test>
std::size_t first_after(std::size_t begin, std::size_t end, Test after) {
  std::size_t step = 1;
  while (begin < end) {
    const std::size_t probe = begin + std::min(step, end - begin) - 1;
    if (after(probe)) return first_where(begin, probe, after);
    begin = probe + 1;
    step *= 2;
  }
  return begin;
}

// The index fields: the key's after the client field, which the logon fixes.
// Rows are not filtered by client, so the index is searched once per client.
Access access_of(const DictTable& table, const Where& where, std::size_t gone) {
  std::vector<std::size_t> key = table.key_fields();
  const DictField* client = nullptr;
  if (!key.empty() && table.fields[key.front()].datatype == "CLNT") {
    client = &table.fields[key.front()];
    key.erase(key.begin());
  }
  std::vector<const DictField*> index;
  for (std::size_t field : key) index.push_back(&table.fields[field]);
  const std::vector<Where::KeyInterval> intervals = where.key_intervals(index);
  Access access;
  access.exact = std::all_of(intervals.begin(), intervals.end(), [](const Where::KeyInterval& i) { return i.exact; });
  const std::size_t total = table.row_count();
  if (intervals.size() == 1 && !intervals[0].bounded()) {
    access.add(gone, total);
    return access;
  }
  RowScratch scratch;
  RowScratch other;
  for (std::size_t begin = 0; begin < total;) {
    std::size_t end = total;
    if (client != nullptr) {
      const ConstLine first = table.key_row(begin, other);
      end = first_where(begin, total, [&](std::size_t p) {
        return compare_dict_values(*client, table.key_row(p, scratch), first) > 0;
      });
    }
    std::size_t from = begin;
    for (const Where::KeyInterval& interval : intervals) {
      const std::size_t low = first_after(from, end, [&](std::size_t p) {
        return where.compare_row(index, table.key_row(p, scratch), interval.lower) > 0;
      });
      const std::size_t high = first_after(low, end, [&](std::size_t p) {
        return where.compare_row(index, table.key_row(p, scratch), interval.upper) > 0;
      });
      access.add(std::max(low, gone), high);
      from = high;
    }
    begin = end;
  }
  return access;
}

// The rows of the access in the order of this call: the position of the
// i-th row the selection meets. `wanted` is how many of them the call can
// use at most (0: all); only a fixed order needs to know it, to rank no more
// rows than it returns.
class CallOrder {
 public:
  CallOrder(const DictTable& table, const Access& access, std::uint64_t seed, std::size_t wanted)
      : order_(table.row_order), access_(access), shuffle_(access.size, seed) {
    if (order_ == RowOrder::Stored) rank_stored(table, wanted);
    if (order_ == RowOrder::Partitioned) cut_partitions(table, seed);
  }

  std::size_t operator()(std::size_t i) const {
    switch (order_) {
      case RowOrder::Key: return access_.position(i);
      case RowOrder::Shuffled: return access_.position(shuffle_(i));
      case RowOrder::Stored: return ranked_[i];
      case RowOrder::Partitioned: {
        const auto at =
            static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin() - 1);
        return runs_[at].first + (i - starts_[at]);
      }
    }
    return i;
  }

 private:
  // The order the rows were stored in: a rank per row from its position and
  // the table's name, the same on every call; the access's rows by rank.
  // Only the `wanted` first are kept while the rows go by, as a database
  // that stops at ROWCOUNT would: a call of 11 rows holds 11 here.
  void rank_stored(const DictTable& table, std::size_t wanted) {
    const std::uint64_t salt = mix(std::hash<std::string>{}(table.name));
    const std::size_t used = wanted == 0 ? access_.size : std::min(wanted, access_.size);
    std::vector<std::pair<std::uint64_t, std::size_t>> rows;  // a heap of the first by rank
    rows.reserve(used);
    for (std::size_t i = 0; i < access_.size; ++i) {
      const std::size_t at = access_.position(i);
      const std::pair<std::uint64_t, std::size_t> row{mix(at ^ salt), at};
      if (rows.size() < used) {
        rows.push_back(row);
        std::push_heap(rows.begin(), rows.end());
      } else if (used > 0 && row < rows.front()) {
        std::pop_heap(rows.begin(), rows.end());
        rows.back() = row;
        std::push_heap(rows.begin(), rows.end());
      }
    }
    std::sort_heap(rows.begin(), rows.end());
    ranked_.reserve(rows.size());
    for (const auto& row : rows) ranked_.push_back(row.second);
  }

  // The table's positions in `partitions` runs of the key; the call meets
  // the partitions in a new order, each one's rows of the access in key order.
  void cut_partitions(const DictTable& table, std::uint64_t seed) {
    const std::size_t count = std::max<std::size_t>(table.partitions, 1);
    const std::size_t total = table.row_count();
    const Shuffle partition_order(count, mix(seed));
    std::size_t size = 0;
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t p = partition_order(n);
      const std::size_t begin = total * p / count;
      const std::size_t end = total * (p + 1) / count;
      for (const auto& range : access_.ranges) {
        const std::size_t from = std::max(begin, range.first);
        const std::size_t to = std::min(end, range.second);
        if (from >= to) continue;
        runs_.emplace_back(from, to);
        starts_.push_back(size);
        size += to - from;
      }
    }
  }

  RowOrder order_;
  const Access& access_;
  Shuffle shuffle_;
  std::vector<std::size_t> ranked_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  std::vector<std::size_t> starts_;
};

// The positions of the rows that the call returns: the matching rows of the
// access in the table's order for this call, after ROWSKIPS, at most
// ROWCOUNT. Counts the rows the selection went through.
std::vector<std::size_t> pick_rows(const Request& request, const Where& where, const Access& access,
                                   std::uint64_t seed) {
  const std::size_t wanted = access.exact && request.limit > 0 ? request.skips + request.limit : 0;
  const CallOrder position(*request.table, access, seed, wanted);
  std::vector<std::size_t> picked;
  std::size_t visited = 0;
  if (access.exact) {
    visited = request.limit == 0 ? access.size : std::min(access.size, request.skips + request.limit);
    for (std::size_t i = std::min(request.skips, visited); i < visited; ++i) picked.push_back(position(i));
  } else {
    RowScratch scratch;
    const bool key_only = where.key_fields_only();
    std::size_t skipped = 0;
    while (visited < access.size && (request.limit == 0 || picked.size() < request.limit)) {
      const std::size_t at = position(visited++);
      const ConstLine row = key_only ? request.table->key_row(at, scratch) : request.table->row(at, scratch);
      if (!where.matches(row)) continue;
      if (skipped < request.skips) {
        ++skipped;
        continue;
      }
      picked.push_back(at);
    }
  }
  rows_fetched += visited;
  return picked;
}

void write_data(TableData& data, const Request& request, const Where& where, std::uint64_t seed) {
  data.store.clear();
  const TypeDesc& type = data.store.type();
  const auto wa = static_cast<std::size_t>(type.find(u"WA"));
  const Access access = access_of(*request.table, where, request.gone);
  std::size_t first = 0;
  std::size_t count = 0;
  std::vector<std::size_t> picked;
  if (request.table->row_order == RowOrder::Key && access.exact && access.ranges.size() == 1) {
    // One run of positions: nothing is listed.
    first = std::min(access.ranges[0].first + request.skips, access.ranges[0].second);
    count = access.ranges[0].second - first;
    if (request.limit > 0) count = std::min(count, request.limit);
    rows_fetched += std::min(access.size, request.skips + count);
  } else {
    picked = pick_rows(request, where, access, seed);
    count = picked.size();
  }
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
    if (request.width > wa.length) {
      return raise("DATA_BUFFER_EXCEEDED", "The selected fields need " + std::to_string(request.width) +
                                               " characters, more than the " + std::to_string(wa.length) + " of DATA");
    }
    const std::string problem = where.parse(*request.table, option_lines(context));
    if (!problem.empty()) return raise("OPTION_NOT_VALID", "Invalid selection in OPTIONS: " + problem);
  }
  write_fields(*table(context, u"FIELDS"), request);
  if (request.no_data) {
    data.store.clear();
    data.reset_cursor();
    return {};
  }
  request.gone = request.table->rows_gone_before_read();
  write_data(data, request, where, mix(context.system.seed ^ mix(data_calls++)));
  return {};
}

unsigned long rows_read() {
  return rows_fetched.load();
}

void reset_read_table_counters() {
  rows_fetched = 0;
  data_calls = 0;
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
