#include "TableReader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "SapErrorHandler.h"
#include "SapFunctionCaller.h"
#include "Values.h"
#include "utils.h"

namespace sap_rfc {

using arrow_export::Batch;
using arrow_export::ColumnBuilder;
using arrow_export::ColumnType;

namespace {

// ---- OPTIONS lines ----

struct Token {
  std::string text;
  bool after_blank = false;
};

// Characters in the SDK's units: a character outside the BMP takes two.
std::size_t units_of(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_single(char c) {
  return c == '(' || c == ')' || c == ',';
}

// Quoted literals (a quote inside one doubled), parentheses and commas, and
// runs of anything else between blanks.
std::vector<Token> tokens_of(const std::string& condition) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < condition.size()) {
    const bool blank = is_blank_char(condition[i]);
    while (i < condition.size() && is_blank_char(condition[i])) ++i;
    if (i == condition.size()) break;
    Token token{{}, blank};
    const std::size_t start = i;
    if (condition[i] == '\'') {
      for (++i;; ++i) {
        if (i == condition.size()) throw std::invalid_argument("where: a quoted literal is not closed");
        if (condition[i] != '\'') continue;
        if (i + 1 < condition.size() && condition[i + 1] == '\'') {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    } else if (is_single(condition[i])) {
      ++i;
    } else {
      while (i < condition.size() && !is_blank_char(condition[i]) && condition[i] != '\'' && !is_single(condition[i])) {
        ++i;
      }
    }
    token.text = condition.substr(start, i - start);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// ---- the dictionary's view of the table ----

struct DictField {
  std::string name;
  std::u16string name16;
  std::string datatype;
  unsigned leng = 0;
  unsigned decimals = 0;
  unsigned outputlen = 0;
  bool key = false;
  bool is_string = false;  // STRG, RSTR: the reader cannot deliver them
};

unsigned number(const std::string& text) {
  unsigned value = 0;
  const char* begin = text.data();
  while (begin < text.data() + text.size() && *begin == ' ') ++begin;
  std::from_chars(begin, text.data() + text.size(), value);
  return value;
}

const Output& output_field(const Output& row, const char* name) {
  const auto& names = *row.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return row.fields[i];
  }
  throw std::runtime_error(std::string("DDIF_FIELDINFO_GET returned no ") + name);
}

std::vector<DictField> dictionary_fields(Quillfen::Session& session, const std::string& table) {
  FunctionCall function(session, utils::to_u16string("DDIF_FIELDINFO_GET"));
  RFC_ERROR_INFO error{};
  const SapErrorHandler errors;
  errors.check(write_text(function.handle(), utils::sapuc(u"TABNAME"), utils::to_u16string(table), error), error,
               "RfcSetChars");
  function.invoke();
  RFC_PARAMETER_DESC param{};
  errors.check(RfcGetParameterDescByName(function.description(), utils::sapuc(u"DFIES_TAB"), &param, &error), error,
               "RfcGetParameterDescByName");
  FieldInfo dfies = FieldInfo::from(param);
  OutputReader reader;
  const Output rows = reader.read(function.handle(), dfies);
  std::vector<DictField> fields;
  for (const auto& values : rows.rows) {
    const Output row{Output::Kind::Structure, {}, rows.names, values, {}};
    DictField field;
    field.name = output_field(row, "FIELDNAME").text;
    field.name16 = utils::to_u16string(field.name);
    field.datatype = output_field(row, "DATATYPE").text;
    field.leng = number(output_field(row, "LENG").text);
    field.decimals = number(output_field(row, "DECIMALS").text);
    field.outputlen = number(output_field(row, "OUTPUTLEN").text);
    field.key = output_field(row, "KEYFLAG").text == "X";
    field.is_string = field.datatype == "STRG" || field.datatype == "RSTR";
    fields.push_back(std::move(field));
  }
  return fields;
}

// ---- how a value of the work area becomes a column value ----

// Text keeps its leading blanks; Number is text of a number, right-aligned:
// its leading blanks go too.
enum class Parse { Text, Number, UInt8, Int16, Int32, Int64, Decimal, Float, Date, Time, Raw };

struct Typing {
  Parse parse;
  ColumnType column;
};

Typing typing_of(const DictField& field, bool typed) {
  if (!typed) return {Parse::Text, ColumnType::Utf8};
  const std::string& t = field.datatype;
  if (t == "INT1") return {Parse::UInt8, ColumnType::UInt8};
  if (t == "INT2") return {Parse::Int16, ColumnType::Int16};
  if (t == "INT4") return {Parse::Int32, ColumnType::Int32};
  if (t == "INT8") return {Parse::Int64, ColumnType::Int64};
  if ((t == "DEC" || t == "CURR" || t == "QUAN") && field.leng >= 1 && field.leng <= 38) {
    return {Parse::Decimal, ColumnType::Decimal128};
  }
  if (t == "FLTP") return {Parse::Float, ColumnType::Float64};
  if (t == "DATS") return {Parse::Date, ColumnType::Date32};
  if (t == "TIMS") return {Parse::Time, ColumnType::Time32Seconds};
  if (t == "RAW") return {Parse::Raw, ColumnType::Binary};
  // Decimal floats, and decimal types too long for decimal128, stay text.
  if (t == "D16D" || t == "D34D" || t == "DEC" || t == "CURR" || t == "QUAN") return {Parse::Number, ColumnType::Utf8};
  return {Parse::Text, ColumnType::Utf8};
}

}  // namespace

// ---- the plan ----

struct PlannedField {
  DictField dict;
  Typing typing;
  unsigned length = 0;  // characters in the work area, as the reader reports them
};

struct Group {
  std::vector<std::size_t> fields;  // into TablePlan::fields; the key first when there are several groups
};

struct OutputColumn {
  std::size_t field;  // into TablePlan::fields
  std::size_t group;
  std::size_t position;  // among the group's fields
};

struct TablePlan {
  std::string table;
  std::u16string table16;
  std::u16string reader16;
  std::vector<std::u16string> where;  // OPTIONS lines
  unsigned line_width = 0;
  std::u16string data_field;  // the one field of DATA's line: WA
  std::vector<PlannedField> fields;
  std::vector<std::size_t> keys;
  std::vector<Group> groups;
  std::vector<OutputColumn> output;
  arrow_export::Schema schema;
};

namespace {

constexpr const char16_t kQueryTable[] = u"QUERY_TABLE";
constexpr const char16_t kNoData[] = u"NO_DATA";
constexpr const char16_t kRowSkips[] = u"ROWSKIPS";
constexpr const char16_t kRowCount[] = u"ROWCOUNT";
constexpr const char16_t kFieldsTable[] = u"FIELDS";
constexpr const char16_t kOptionsTable[] = u"OPTIONS";
constexpr const char16_t kDataTable[] = u"DATA";
constexpr const char16_t kFieldName[] = u"FIELDNAME";
constexpr const char16_t kText[] = u"TEXT";

void set_text(DATA_CONTAINER_HANDLE container, const char16_t* name, std::u16string_view value) {
  RFC_ERROR_INFO error{};
  if (write_text(container, utils::sapuc(name), value, error) != RFC_OK) {
    const std::string parameter = utils::fromSAPUC(utils::sapuc(name));
    throw ParameterError("Failed to set scalar parameter: " + parameter, RfcErrorInfo::from(error, "RfcSetChars"),
                         parameter);
  }
}

void set_rows(DATA_CONTAINER_HANDLE container, const char16_t* table_name, const char16_t* field,
              const std::vector<std::u16string>& values) {
  const SapErrorHandler errors;
  RFC_ERROR_INFO error{};
  RFC_TABLE_HANDLE table = nullptr;
  errors.check(RfcGetTable(container, utils::sapuc(table_name), &table, &error), error, "RfcGetTable");
  for (const std::u16string& value : values) {
    RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table, &error);
    errors.check(row, error, "RfcAppendNewRow");
    errors.check(write_text(row, utils::sapuc(field), value, error), error, "RfcSetChars");
  }
}

// FIELDNAME, OFFSET and LENGTH of the reader's FIELDS table after a call.
struct Placement {
  std::string name;
  unsigned offset = 0;
  unsigned length = 0;
};

std::vector<Placement> returned_placements(RFC_FUNCTION_HANDLE function) {
  const SapErrorHandler errors;
  RFC_ERROR_INFO error{};
  RFC_TABLE_HANDLE table = nullptr;
  errors.check(RfcGetTable(function, utils::sapuc(kFieldsTable), &table, &error), error, "RfcGetTable");
  const unsigned rows = row_count(table);
  FieldInfo name = FieldInfo::character(u"FIELDNAME", 30);
  FieldInfo offset = FieldInfo::character(u"OFFSET", 6);
  FieldInfo length = FieldInfo::character(u"LENGTH", 6);
  offset.type = length.type = RFCTYPE_NUM;
  ValueReader reader;
  std::vector<Placement> placements;
  for (unsigned r = 0; r < rows; ++r) {
    RFC_STRUCTURE_HANDLE row = row_at(table, r);
    const auto text = [&](FieldInfo& field) {
      RawValue value;
      if (!reader.read(row, field, Ending::Trimmed, value, error)) errors.fail(error, reader.failed_operation());
      return to_utf8(value);
    };
    Placement placement;
    placement.name = text(name);
    placement.offset = number(text(offset));
    placement.length = number(text(length));
    placements.push_back(std::move(placement));
  }
  return placements;
}

bool buffer_exceeded(const RfcError& error) {
  return error.info().key == "DATA_BUFFER_EXCEEDED";
}

// The width of the reader's DATA line, and the name of its field.
unsigned line_width(Quillfen::Session& session, TablePlan& plan) {
  const SapErrorHandler errors;
  RFC_ERROR_INFO error{};
  RFC_FUNCTION_DESC_HANDLE description = session.function_desc(utils::sapuc(plan.reader16), error);
  errors.check(description, error, "RfcGetFunctionDesc");
  RFC_PARAMETER_DESC data{};
  errors.check(RfcGetParameterDescByName(description, utils::sapuc(kDataTable), &data, &error), error,
               "RfcGetParameterDescByName");
  RFC_FIELD_DESC line{};
  errors.check(RfcGetFieldDescByIndex(data.typeDescHandle, 0, &line, &error), error, "RfcGetFieldDescByIndex");
  plan.data_field = FieldInfo::from(line).name;
  return line.nucLength;
}

std::u16string u16(const std::string& text) {
  return utils::to_u16string(text);
}

std::vector<std::size_t> selected_fields(const std::vector<DictField>& dict, const ReadOptions& options) {
  std::vector<std::size_t> selected;
  if (options.fields.empty()) {
    for (std::size_t i = 0; i < dict.size(); ++i) {
      if (!dict[i].is_string) selected.push_back(i);
    }
    return selected;
  }
  for (const std::string& wanted : options.fields) {
    const auto found = std::find_if(dict.begin(), dict.end(), [&](const DictField& f) { return f.name == wanted; });
    if (found == dict.end()) throw std::invalid_argument("table " + options.table + " has no field " + wanted);
    if (found->is_string) {
      throw std::invalid_argument("field " + wanted + " of " + options.table + " is of type " + found->datatype +
                                  ": RFC_READ_TABLE cannot read string fields");
    }
    const auto index = static_cast<std::size_t>(found - dict.begin());
    if (std::find(selected.begin(), selected.end(), index) != selected.end()) {
      throw std::invalid_argument("field " + wanted + " is named twice");
    }
    selected.push_back(index);
  }
  return selected;
}

}  // namespace

// ---- one connection's reads ----

struct TableReader::Page {
  Batch batch;
  std::int64_t rows = 0;
};

class TableReader::Fetcher {
 public:
  Fetcher(Quillfen& connection, std::shared_ptr<const TablePlan> plan)
      : connection(connection), plan(std::move(plan)) {}

  // Page `page` of the read: `rows` rows after the first `skip`.
  std::unique_ptr<Page> fetch(std::int64_t page, std::int64_t skip, std::int64_t rows);
  void cancel(const std::string& reason) { connection.cancel(reason); }
  // The placements of the fields, read without data (NO_DATA).
  std::vector<Placement> probe(const std::vector<std::u16string>& names);

 private:
  // A page of a group after the first, held for the join: `stride` units a
  // row, the units its fields use.
  struct HeldGroup {
    std::vector<SAP_UC> units;
    std::size_t stride = 0;
    std::size_t rows = 0;
    std::vector<Placement> placements;  // in the group's field order
    std::unordered_map<std::u16string, std::size_t> by_key;
    std::vector<bool> taken;
  };

  void request(FunctionCall& call, const Group& group, std::int64_t skip, std::int64_t count) const;
  std::vector<Placement> placements(RFC_FUNCTION_HANDLE function, const Group& group) const;
  void hold(RFC_FUNCTION_HANDLE function, const Group& group, const std::string& where, std::size_t g,
            HeldGroup& out) const;

  Quillfen& connection;
  std::shared_ptr<const TablePlan> plan;
  // Kept from page to page, so that their memory is reused.
  std::vector<HeldGroup> held;
  std::vector<SAP_UC> line;  // the first group's current row
};

std::vector<Placement> TableReader::Fetcher::probe(const std::vector<std::u16string>& names) {
  Quillfen::Session session = connection.session();
  FunctionCall function(session, plan->reader16);
  set_text(function.handle(), kQueryTable, plan->table16);
  set_text(function.handle(), kNoData, u"X");
  set_rows(function.handle(), kFieldsTable, kFieldName, names);
  function.invoke();
  return returned_placements(function.handle());
}

void TableReader::Fetcher::request(FunctionCall& call, const Group& group, std::int64_t skip,
                                   std::int64_t count) const {
  set_text(call.handle(), kQueryTable, plan->table16);
  set_text(call.handle(), kRowSkips, u16(std::to_string(skip)));
  set_text(call.handle(), kRowCount, u16(std::to_string(count)));
  std::vector<std::u16string> names;
  for (std::size_t field : group.fields) names.push_back(plan->fields[field].dict.name16);
  set_rows(call.handle(), kFieldsTable, kFieldName, names);
  set_rows(call.handle(), kOptionsTable, kText, plan->where);
  call.invoke();
}

// Where the reader put the group's fields, in the group's order.
std::vector<Placement> TableReader::Fetcher::placements(RFC_FUNCTION_HANDLE function, const Group& group) const {
  const std::vector<Placement> returned = returned_placements(function);
  std::vector<Placement> out;
  for (std::size_t field : group.fields) {
    const std::string& name = plan->fields[field].dict.name;
    const auto found =
        std::find_if(returned.begin(), returned.end(), [&](const Placement& p) { return p.name == name; });
    if (found == returned.end()) {
      throw std::runtime_error(utils::fromSAPUC(utils::sapuc(plan->reader16)) + " did not return field " + name);
    }
    if (found->offset + found->length > plan->line_width) {
      throw std::runtime_error(utils::fromSAPUC(utils::sapuc(plan->reader16)) + " placed field " + name +
                               " beyond its line");
    }
    out.push_back(*found);
  }
  return out;
}

namespace {

// The units of a line that the fields use.
std::size_t stride_of(const std::vector<Placement>& placements) {
  std::size_t stride = 1;
  for (const Placement& p : placements) stride = std::max<std::size_t>(stride, p.offset + p.length);
  return stride;
}

// The DATA rows of a reader call, each read into the units its fields use
// rather than the whole line: for a narrow field list a page then takes a
// fraction of the memory. Should the SDK want room for the blanks after the
// fields too (RFC_BUFFER_TOO_SMALL), the rows are read whole and cut.
class DataRows {
 public:
  DataRows(RFC_FUNCTION_HANDLE function, const std::u16string& field, std::size_t stride, std::size_t line_width)
      : field(utils::sapuc(field)), stride(stride), line_width(line_width) {
    RFC_ERROR_INFO error{};
    errors.check(RfcGetTable(function, utils::sapuc(kDataTable), &table, &error), error, "RfcGetTable");
    rows = row_count(table);
  }

  std::size_t size() const { return rows; }

  // Row r into `stride` units at out.
  void read(std::size_t r, SAP_UC* out) {
    RFC_STRUCTURE_HANDLE row = row_at(table, static_cast<unsigned>(r));
    RFC_ERROR_INFO error{};
    if (!whole) {
      const RFC_RC rc = RfcGetChars(row, field, out, static_cast<unsigned>(stride), &error);
      if (rc != RFC_BUFFER_TOO_SMALL) {
        errors.check(rc, error, "RfcGetChars");
        return;
      }
      whole = true;
      scratch.resize(line_width);
    }
    errors.check(RfcGetChars(row, field, scratch.data(), static_cast<unsigned>(line_width), &error), error,
                 "RfcGetChars");
    std::copy_n(scratch.data(), stride, out);
  }

 private:
  SapErrorHandler errors;
  const SAP_UC* field;
  std::size_t stride;
  std::size_t line_width;
  RFC_TABLE_HANDLE table = nullptr;
  std::size_t rows = 0;
  bool whole = false;
  std::vector<SAP_UC> scratch;
};

// A value's units in a work area, without the blanks that pad it on the right.
std::u16string_view cut(const SAP_UC* line, std::size_t width, const Placement& placement) {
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
    key.append(cut(line, width, placements[k]));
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

}  // namespace

void TableReader::Fetcher::hold(RFC_FUNCTION_HANDLE function, const Group& group, const std::string& where,
                                std::size_t g, HeldGroup& out) const {
  out.placements = placements(function, group);
  out.stride = stride_of(out.placements);
  DataRows data(function, plan->data_field, out.stride, plan->line_width);
  out.rows = data.size();
  out.units.resize(out.rows * out.stride);
  out.by_key.clear();
  out.by_key.reserve(out.rows);
  out.taken.assign(out.rows, false);
  for (std::size_t r = 0; r < out.rows; ++r) {
    SAP_UC* units = out.units.data() + r * out.stride;
    data.read(r, units);
    // Two rows with one key would pair up wrongly without a word.
    if (!out.by_key.emplace(key_of(units, out.stride, out.placements, plan->keys.size()), r).second) {
      throw table_changed(where + " has two rows with key " +
                          shown_key(key_of(units, out.stride, out.placements, plan->keys.size())) + " in group " +
                          std::to_string(g + 1) + " of its fields");
    }
  }
}

// ---- values of the work area ----

namespace {

__extension__ using Int128 = __int128;

// The ASCII of a numeric text without blanks at either end; false for any
// other character, or a text too long to be a number.
bool ascii_of(std::u16string_view text, std::string& out) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  if (end - begin > 64) return false;
  out.clear();
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] >= 0x80) return false;
    out.push_back(static_cast<char>(text[i]));
  }
  return true;
}

// A sign before the digits, or after them as ABAP writes negative numbers
// into a character field ("1234.56-", "42-").
bool take_sign(std::string& text) {
  if (text.empty()) return false;
  if (text.back() == '-') {
    text.pop_back();
    return true;
  }
  if (text.front() == '-' || text.front() == '+') {
    const bool negative = text.front() == '-';
    text.erase(0, 1);
    return negative;
  }
  return false;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_integer(std::u16string_view units, std::int64_t low, std::int64_t high, std::int64_t& value) {
  std::string text;
  if (!ascii_of(units, text)) return false;
  const bool negative = take_sign(text);
  if (!all_digits(text)) return false;
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (result.ec != std::errc() || magnitude > static_cast<std::uint64_t>(high) + (negative ? 1 : 0)) return false;
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return value >= low && value <= high;
}

// value x 10^scale, with at most `precision` digits.
bool parse_decimal(std::u16string_view units, unsigned precision, unsigned scale, Int128& value) {
  std::string text;
  if (!ascii_of(units, text)) return false;
  const bool negative = take_sign(text);
  const std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return false;
  if ((!whole.empty() && !all_digits(whole)) || (!fraction.empty() && !all_digits(fraction))) return false;
  // Digits past the scale must be zeros: anything else would be rounded away.
  while (fraction.size() > scale) {
    if (fraction.back() != '0') return false;
    fraction.pop_back();
  }
  fraction.append(scale - fraction.size(), '0');
  std::string digits = whole + fraction;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > precision) return false;
  value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (negative) value = -value;
  return true;
}

bool parse_float(std::u16string_view units, double& value) {
  std::string text;
  if (!ascii_of(units, text) || text.empty()) return false;
  const bool trailing_minus = text.size() > 1 && text.back() == '-';
  if (trailing_minus) text.pop_back();
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto result = std::from_chars(begin, text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  if (trailing_minus) value = -value;
  return true;
}

unsigned digits_at(std::u16string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - u'0');
  return value;
}

bool only_digits(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

enum class Parsed { Value, Null, Invalid };

// YYYYMMDD; 00000000 and blanks are no date.
Parsed parse_date(std::u16string_view text, std::int64_t& days) {
  if (text.empty() || text == u"00000000") return Parsed::Null;
  if (text.size() != 8 || !only_digits(text)) return Parsed::Invalid;
  const unsigned y = digits_at(text, 0, 4);
  const unsigned m = digits_at(text, 4, 2);
  const unsigned d = digits_at(text, 6, 2);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y == 0 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0)) return Parsed::Invalid;
  days = days_from_civil(y, m, d);
  return Parsed::Value;
}

// HHMMSS; blanks are no time.
Parsed parse_time(std::u16string_view text, std::int64_t& seconds) {
  if (text.empty()) return Parsed::Null;
  if (text.size() != 6 || !only_digits(text)) return Parsed::Invalid;
  const unsigned h = digits_at(text, 0, 2);
  const unsigned m = digits_at(text, 2, 2);
  const unsigned s = digits_at(text, 4, 2);
  if (h > 23 || m > 59 || s > 59) return Parsed::Invalid;
  seconds = h * 3600 + m * 60 + s;
  return Parsed::Value;
}

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

bool append_hex(ColumnBuilder& builder, std::u16string_view text) {
  if (text.size() % 2 != 0) return false;
  char* out = builder.bytes_room(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<char>(high * 16 + low);
  }
  builder.commit_bytes(text.size() / 2);
  return true;
}

void append_text(ColumnBuilder& builder, std::u16string_view text) {
  const auto* units = reinterpret_cast<const SAP_UC*>(text.data());
  std::size_t written = 0;
  if (!utils::writeUtf8(builder.bytes_room(3 * text.size()), units, text.size(), written)) {
    written = utils::writeUtf8Escaping(builder.bytes_room(6 * text.size()), units, text.size());
  }
  builder.commit_bytes(written);
}

std::string type_text(const DictField& field) {
  if (field.datatype == "DEC" || field.datatype == "CURR" || field.datatype == "QUAN") {
    return field.datatype + " " + std::to_string(field.leng) + "," + std::to_string(field.decimals);
  }
  return field.datatype;
}

// Appends one value; false when its text is not a value of the field's type.
bool append_value(ColumnBuilder& builder, const PlannedField& field, std::u16string_view text) {
  std::int64_t number = 0;
  switch (field.typing.parse) {
    case Parse::Text: append_text(builder, text); return true;
    case Parse::Number: {
      std::size_t blanks = 0;
      while (blanks < text.size() && text[blanks] == u' ') ++blanks;
      append_text(builder, text.substr(blanks));
      return true;
    }
    case Parse::UInt8:
      if (!parse_integer(text, 0, 255, number)) return false;
      builder.append_int(number);
      return true;
    case Parse::Int16:
      if (!parse_integer(text, INT16_MIN, INT16_MAX, number)) return false;
      builder.append_int(number);
      return true;
    case Parse::Int32:
      if (!parse_integer(text, INT32_MIN, INT32_MAX, number)) return false;
      builder.append_int(number);
      return true;
    case Parse::Int64:
      if (!parse_integer(text, INT64_MIN, INT64_MAX, number)) return false;
      builder.append_int(number);
      return true;
    case Parse::Decimal: {
      Int128 value = 0;
      if (!parse_decimal(text, field.dict.leng, field.dict.decimals, value)) return false;
      builder.append_decimal(value);
      return true;
    }
    case Parse::Float: {
      double value = 0;
      if (!parse_float(text, value)) return false;
      builder.append_double(value);
      return true;
    }
    case Parse::Date:
    case Parse::Time: {
      const Parsed parsed = field.typing.parse == Parse::Date ? parse_date(text, number) : parse_time(text, number);
      if (parsed == Parsed::Invalid) return false;
      if (parsed == Parsed::Null) {
        builder.append_null();
      } else {
        builder.append_int(number);
      }
      return true;
    }
    case Parse::Raw: return append_hex(builder, text);
  }
  return false;
}

}  // namespace

// The groups after the first are read and held, keyed; then the first group
// is read row by row straight into the columns, each row meeting its
// partners in the other groups on the key, never by position.
std::unique_ptr<TableReader::Page> TableReader::Fetcher::fetch(std::int64_t page, std::int64_t skip,
                                                               std::int64_t rows) {
  Quillfen::Session session = connection.session();
  if (session.handle() == nullptr) throw std::runtime_error("read_table: the connection was closed");
  const std::vector<Group>& groups = plan->groups;
  const std::string where = "page " + std::to_string(page + 1) + " of " + plan->table;
  held.resize(groups.size() - 1);
  for (std::size_t g = 1; g < groups.size(); ++g) {
    FunctionCall call(session, plan->reader16);
    request(call, groups[g], skip, rows);
    hold(call.handle(), groups[g], where, g, held[g - 1]);
  }
  FunctionCall call(session, plan->reader16);
  request(call, groups[0], skip, rows);
  const std::vector<Placement> first = placements(call.handle(), groups[0]);
  const std::size_t stride = stride_of(first);
  DataRows data(call.handle(), plan->data_field, stride, plan->line_width);
  const std::size_t count = data.size();
  for (std::size_t g = 1; g < groups.size(); ++g) {
    if (held[g - 1].rows != count) {
      throw table_changed(where + " has " + std::to_string(count) + " rows in the first group of fields and " +
                          std::to_string(held[g - 1].rows) + " in group " + std::to_string(g + 1) + " of its fields");
    }
  }

  // Each column's value: its group's line, and its place there.
  struct Source {
    std::size_t group;
    const Placement* placement;
    const PlannedField* field;
  };
  std::vector<Source> sources;
  std::vector<ColumnBuilder> builders;
  for (std::size_t c = 0; c < plan->output.size(); ++c) {
    const OutputColumn& column = plan->output[c];
    const Placement& placement =
        column.group == 0 ? first[column.position] : held[column.group - 1].placements[column.position];
    const PlannedField& field = plan->fields[column.field];
    sources.push_back({column.group, &placement, &field});
    builders.emplace_back(plan->schema[c]);
    const bool bytes = field.typing.column == ColumnType::Utf8 || field.typing.column == ColumnType::Binary;
    builders.back().reserve(count, bytes ? count * placement.length : 0);
  }
  std::vector<const SAP_UC*> lines(groups.size());
  std::vector<std::size_t> strides(groups.size(), stride);
  for (std::size_t g = 1; g < groups.size(); ++g) strides[g] = held[g - 1].stride;
  line.resize(stride);
  for (std::size_t r = 0; r < count; ++r) {
    data.read(r, line.data());
    lines[0] = line.data();
    if (groups.size() > 1) {
      const std::u16string key = key_of(line.data(), stride, first, plan->keys.size());
      for (std::size_t g = 1; g < groups.size(); ++g) {
        HeldGroup& other = held[g - 1];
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
    for (std::size_t c = 0; c < sources.size(); ++c) {
      const Source& source = sources[c];
      const std::u16string_view text = cut(lines[source.group], strides[source.group], *source.placement);
      if (!append_value(builders[c], *source.field, text)) {
        RawValue raw;
        raw.units = reinterpret_cast<const SAP_UC*>(text.data());
        raw.length = text.size();
        throw std::invalid_argument(plan->table + "." + source.field->dict.name + ", row " +
                                    std::to_string(skip + static_cast<std::int64_t>(r)) + ": '" + to_utf8(raw) +
                                    "' is not a " + type_text(source.field->dict) + " value");
      }
    }
  }
  auto out = std::make_unique<Page>();
  out->rows = static_cast<std::int64_t>(count);
  out->batch.length = out->rows;
  for (ColumnBuilder& builder : builders) out->batch.columns.push_back(builder.finish());
  return out;
}

// ---- OPTIONS lines ----

std::vector<std::string> option_lines(const std::string& condition, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const Token& token : tokens_of(condition)) {
    const std::size_t size = units_of(token.text);
    if (size > width) {
      throw std::invalid_argument("where: the token " + token.text + " is longer than the " + std::to_string(width) +
                                  " characters of an OPTIONS line");
    }
    const bool blank = token.after_blank && !line.empty();
    if (!line.empty() && units_of(line) + (blank ? 1 : 0) + size > width) {
      lines.push_back(std::move(line));
      line.clear();
    } else if (blank) {
      line.push_back(' ');
    }
    line += token.text;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// ---- planning ----

namespace {

// The placements the reader gives the fields: in one call without data if
// it allows that for all of them, else in parts that each fit its line.
std::vector<Placement> placements_of(
    const std::function<std::vector<Placement>(const std::vector<std::u16string>&)>& probe,
    const std::vector<std::u16string>& names) {
  try {
    return probe(names);
  } catch (const RfcError& e) {
    if (!buffer_exceeded(e) || names.size() == 1) throw;
  }
  const auto middle = names.begin() + static_cast<std::ptrdiff_t>(names.size() / 2);
  std::vector<Placement> first = placements_of(probe, {names.begin(), middle});
  const std::vector<Placement> second = placements_of(probe, {middle, names.end()});
  first.insert(first.end(), second.begin(), second.end());
  return first;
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

// One group when everything fits the line; else groups of the key and as
// many other fields as fit beside it.
std::vector<Group> group_fields(const TablePlan& plan, const std::vector<std::size_t>& selected,
                                const std::string& reader) {
  if (width_of(plan.fields, selected) <= plan.line_width) return {Group{selected}};
  const unsigned key_width = width_of(plan.fields, plan.keys);
  const std::string line = std::to_string(plan.line_width) + " characters of " + reader + "'s line";
  if (plan.keys.empty()) {
    throw std::invalid_argument("the fields of " + plan.table + " do not fit the " + line +
                                ", and the table has no key to join parts of them on");
  }
  if (key_width > plan.line_width) {
    throw std::invalid_argument("the key of " + plan.table + " (" + names_of(plan.fields, plan.keys) + ": " +
                                std::to_string(key_width) + " characters) does not fit the " + line);
  }
  std::vector<Group> groups;
  Group group{plan.keys};
  unsigned width = key_width;
  for (std::size_t field : selected) {
    if (std::find(plan.keys.begin(), plan.keys.end(), field) != plan.keys.end()) continue;
    const unsigned length = plan.fields[field].length;
    if (key_width + length > plan.line_width) {
      throw std::invalid_argument("field " + plan.fields[field].dict.name + " (" + std::to_string(length) +
                                  " characters) does not fit the " + line + " beside the key (" +
                                  std::to_string(key_width) + " characters)");
    }
    if (width + length > plan.line_width) {
      groups.push_back(std::move(group));
      group = Group{plan.keys};
      width = key_width;
    }
    group.fields.push_back(field);
    width += length;
  }
  if (group.fields.size() > plan.keys.size() || groups.empty()) groups.push_back(std::move(group));
  return groups;
}

}  // namespace

TableReader::TableReader(Quillfen* connection, ReadOptions read_options)
    : connection(connection), options(std::move(read_options)) {
  if (connection == nullptr) throw std::runtime_error("read_table: no connection");
  if (options.batch_rows <= 0) throw std::invalid_argument("batch_rows must be positive");
  if (options.part_count == 0 || options.part_index >= options.part_count) {
    throw std::invalid_argument("part must be (k, n) with 0 <= k < n");
  }
  if (options.parallel == 0) throw std::invalid_argument("parallel must be at least 1");
  if (options.table.find('\0') != std::string::npos) throw std::invalid_argument("table name contains U+0000");
  auto planned = std::make_shared<TablePlan>();
  planned->table = options.table;
  planned->table16 = u16(options.table);
  planned->reader16 = u16(options.reader);
  for (const std::string& line : option_lines(options.where)) planned->where.push_back(u16(line));

  std::vector<DictField> dict;
  {
    Quillfen::Session session = connection->session();
    if (session.handle() == nullptr) throw std::runtime_error("read_table: the connection is not open");
    dict = dictionary_fields(session, options.table);
    planned->line_width = line_width(session, *planned);
  }
  const std::vector<std::size_t> wanted = selected_fields(dict, options);
  // The fields read: the selected ones, and the key for joining groups.
  std::vector<std::size_t> read;
  for (std::size_t i = 0; i < dict.size(); ++i) {
    const bool selected = std::find(wanted.begin(), wanted.end(), i) != wanted.end();
    if (selected || dict[i].key) read.push_back(i);
  }
  std::vector<std::u16string> names;
  for (std::size_t i : read) names.push_back(dict[i].name16);
  own = std::make_unique<Fetcher>(*connection, planned);
  const std::vector<Placement> placements =
      placements_of([&](const std::vector<std::u16string>& part) { return own->probe(part); }, names);

  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const DictField& field = dict[read[i]];
    const auto placement =
        std::find_if(placements.begin(), placements.end(), [&](const Placement& p) { return p.name == field.name; });
    if (placement == placements.end()) {
      throw std::runtime_error(options.reader + " did not describe field " + field.name + " of " + options.table);
    }
    planned->fields.push_back(PlannedField{field, typing_of(field, options.typed), placement->length});
    if (field.key) planned->keys.push_back(i);
  }
  for (std::size_t index : wanted) {
    selected.push_back(static_cast<std::size_t>(std::find(read.begin(), read.end(), index) - read.begin()));
  }
  planned->groups = group_fields(*planned, selected, options.reader);
  for (std::size_t field : selected) {
    for (std::size_t g = 0; g < planned->groups.size(); ++g) {
      const auto& fields = planned->groups[g].fields;
      const auto at = std::find(fields.begin(), fields.end(), field);
      if (at == fields.end()) continue;
      planned->output.push_back(OutputColumn{field, g, static_cast<std::size_t>(at - fields.begin())});
      break;
    }
    const PlannedField& planned_field = planned->fields[field];
    arrow_export::Field column{planned_field.dict.name, planned_field.typing.column};
    if (column.type == ColumnType::Decimal128) {
      column.precision = static_cast<int>(planned_field.dict.leng);
      column.scale = static_cast<int>(planned_field.dict.decimals);
    }
    planned->schema.push_back(std::move(column));
  }
  plan = std::move(planned);
  own = std::make_unique<Fetcher>(*connection, plan);
}

TableReader::~TableReader() {
  stop_workers();
}

const arrow_export::Schema& TableReader::schema() const {
  return plan->schema;
}

// ---- pages ----

std::int64_t TableReader::page_number(std::int64_t sequence) const {
  return options.part_index + sequence * options.part_count;
}

// The rows asked for on a page: batch_rows, fewer on the last page of a
// read limited by max_rows, 0 past it.
std::int64_t TableReader::page_rows(std::int64_t page) const {
  if (options.max_rows < 0) return options.batch_rows;
  const std::int64_t left = options.max_rows - page * options.batch_rows;
  return std::max<std::int64_t>(0, std::min(left, options.batch_rows));
}

bool TableReader::next(Batch& batch) {
  if (finished) return false;
  if (cancelled) throw std::runtime_error("read_table: the read was cancelled");
  return options.parallel > 1 ? next_parallel(batch) : next_sequential(batch);
}

bool TableReader::next_sequential(Batch& batch) {
  const std::int64_t page = page_number(next_sequence);
  const std::int64_t rows = page_rows(page);
  if (rows == 0) {
    finished = true;
    return false;
  }
  std::unique_ptr<Page> fetched;
  try {
    fetched = own->fetch(page, page * options.batch_rows, rows);
  } catch (...) {
    finished = true;
    throw;
  }
  ++next_sequence;
  // A short page is the table's last.
  if (fetched->rows < rows) finished = true;
  if (fetched->rows == 0) return false;
  rows_done += fetched->rows;
  batch = std::move(fetched->batch);
  return true;
}

// ---- parallel reads ----

void TableReader::start_workers() {
  // The other connections open before any thread starts: a failed logon
  // ends the read here, with nothing left open.
  try {
    for (unsigned i = 1; i < options.parallel; ++i) {
      siblings.push_back(connection->open_sibling());
      siblings.back()->set_timeout(connection->timeout());
    }
  } catch (...) {
    siblings.clear();
    throw;
  }
  {
    // cancel() may look at them from another thread meanwhile.
    const std::lock_guard<std::mutex> lock(mutex);
    fetchers.push_back(std::move(own));
    for (const auto& sibling : siblings) fetchers.push_back(std::make_unique<Fetcher>(*sibling, plan));
  }
  for (unsigned i = 0; i < options.parallel; ++i) workers.emplace_back([this, i] { work(i); });
}

// Worker w reads the pages of sequence numbers w, w + parallel, ..., at most
// parallel + 1 pages ahead of the consumer.
void TableReader::work(unsigned worker) {
  Fetcher& fetcher = *fetchers[worker];
  const auto step = static_cast<std::int64_t>(options.parallel);
  for (std::int64_t sequence = worker;; sequence += step) {
    std::int64_t page = 0;
    std::int64_t rows = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return stopping || sequence <= next_sequence + step; });
      if (stopping || (end_sequence >= 0 && sequence >= end_sequence)) return;
      page = page_number(sequence);
      rows = page_rows(page);
      if (rows == 0) {
        end_sequence = end_sequence < 0 ? sequence : std::min(end_sequence, sequence);
        changed.notify_all();
        return;
      }
    }
    std::unique_ptr<Page> fetched;
    std::exception_ptr error;
    try {
      fetched = fetcher.fetch(page, page * options.batch_rows, rows);
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (error) {
      // The first failure stops the read; the calls on the other connections
      // of the read are cancelled. The caller's own connection (fetchers[0])
      // is waited for instead: a cancel would close it.
      if (!failure && !stopping) {
        failure = error;
        for (std::size_t i = 1; i < fetchers.size(); ++i) {
          if (fetchers[i].get() != &fetcher) fetchers[i]->cancel("another page of the read failed");
        }
      }
      stopping = true;
      changed.notify_all();
      return;
    }
    if (fetched->rows < rows) end_sequence = end_sequence < 0 ? sequence + 1 : std::min(end_sequence, sequence + 1);
    ready[sequence] = std::move(fetched);
    changed.notify_all();
  }
}

bool TableReader::next_parallel(Batch& batch) {
  if (workers.empty()) {
    try {
      start_workers();
    } catch (...) {
      finished = true;
      throw;
    }
  }
  std::unique_ptr<Page> page;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] {
      return failure || cancelled || ready.count(next_sequence) != 0 ||
             (end_sequence >= 0 && next_sequence >= end_sequence);
    });
    if (!failure && !cancelled && ready.count(next_sequence) != 0) {
      page = std::move(ready[next_sequence]);
      ready.erase(next_sequence);
      ++next_sequence;
      changed.notify_all();
    }
  }
  if (page == nullptr || page->rows == 0) {
    finished = true;
    const std::exception_ptr error = failure;
    stop_workers();
    if (error) std::rethrow_exception(error);
    if (cancelled) throw std::runtime_error("read_table: the read was cancelled");
    return false;
  }
  rows_done += page->rows;
  batch = std::move(page->batch);
  return true;
}

// Waits for the pages being read (one each at most) rather than cancelling
// them: a cancel would close the caller's connection. Then the other
// connections are closed.
void TableReader::stop_workers() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
  ready.clear();
  const std::lock_guard<std::mutex> lock(mutex);
  fetchers.clear();
  siblings.clear();
}

void TableReader::cancel(const std::string& reason) {
  cancelled = true;
  const std::lock_guard<std::mutex> lock(mutex);
  stopping = true;
  if (own) own->cancel(reason);
  for (const auto& fetcher : fetchers) fetcher->cancel(reason);
  changed.notify_all();
}

}  // namespace sap_rfc
