/*
 * Turns the table parameters of a function module's call into batches of Arrow columns. prepare()
 * works out a parameter's layout from its line type and stores it by name; take() then looks the
 * layout up and reads the rows through it, so prepare() must come first for each parameter. An RFC
 * type is first mapped to the dictionary type it stands for, which lets these columns share the
 * typing and the text parsing of read_table.
 */
#include "table/table_parameters.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "table/work_area_values.h"

namespace sap_rfc {

using arrow_export::ColumnBuilder;
using arrow_export::ColumnType;

namespace {

const char* dictionary_type(RFCTYPE type) {
  switch (type) {
    case RFCTYPE_NUM: return "NUMC";
    case RFCTYPE_DATE: return "DATS";
    case RFCTYPE_TIME: return "TIMS";
    case RFCTYPE_BCD: return "DEC";
    case RFCTYPE_FLOAT: return "FLTP";
    case RFCTYPE_INT: return "INT4";
    case RFCTYPE_INT2: return "INT2";
    case RFCTYPE_INT1: return "INT1";
    case RFCTYPE_INT8: return "INT8";
    case RFCTYPE_BYTE: return "RAW";
    case RFCTYPE_STRING: return "STRG";
    case RFCTYPE_XSTRING: return "RSTR";
    case RFCTYPE_DECF16: return "D16D";
    case RFCTYPE_DECF34: return "D34D";
    default: return "CHAR";
  }
}

bool is_binary(RFCTYPE type) {
  return type == RFCTYPE_BYTE || type == RFCTYPE_XSTRING;
}

arrow_export::Field arrow_field(const PlannedField& column) {
  arrow_export::Field field{column.dict.name, column.typing.column};
  if (field.type == ColumnType::Decimal128) {
    field.precision = static_cast<int>(column.dict.leng);
    field.scale = static_cast<int>(column.dict.decimals);
  }
  return field;
}

// The view copies nothing: it must be used before the buffer behind the value is written again.
std::u16string_view units_of(const RawValue& value) {
  return {reinterpret_cast<const char16_t*>(value.units), value.length};
}

}  // namespace

DictionaryField dictionary_field(const FieldInfo& field) {
  DictionaryField out;
  out.name = field.utf8_name();
  out.name16 = field.name;
  out.datatype = dictionary_type(field.type);
  // A packed number holds two digits a byte, less one half byte for the sign: 8 bytes give 2 * 8 -
  // 1 = 15 digits.
  out.leng = field.type == RFCTYPE_BCD ? 2 * field.nuc_length - 1 : field.nuc_length;
  out.decimals = field.decimals;
  return out;
}

PlannedField parameter_column(const FieldInfo& field, const std::string& parameter) {
  if (!field.is_scalar()) {
    throw std::invalid_argument("tables=\"arrow\": field " + field.utf8_name() + " of table parameter " + parameter +
                                " is a " + (field.type == RFCTYPE_TABLE ? "table" : "structure") +
                                ", and Arrow tables here hold flat rows; call with tables=\"dicts\"");
  }
  PlannedField column;
  column.dict = dictionary_field(field);
  // Binary types are typed here, because dictionary_typing() would make a text column of the RSTR
  // that stands for an XSTRING.
  column.typing = is_binary(field.type) ? Typing{Parse::Raw, ColumnType::Binary} : dictionary_typing(column.dict);
  return column;
}

void ArrowTables::prepare(const FieldInfo& parameter) {
  const std::string name = parameter.utf8_name();
  Layout layout;
  auto schema = std::make_shared<arrow_export::Schema>();
  std::vector<std::string> names;
  for (const FieldInfo& field : types.fields(parameter.type_desc)) {
    PlannedField column = parameter_column(field, name);
    // The first field of a name wins. Fields, columns and schema are extended together below, so
    // that one index means the same field in all three.
    if (std::find(names.begin(), names.end(), column.dict.name) != names.end()) continue;
    names.push_back(column.dict.name);
    schema->push_back(arrow_field(column));
    layout.fields.push_back(field);
    layout.columns.push_back(std::move(column));
  }
  layout.schema = std::move(schema);
  layouts[name] = std::move(layout);
}

void ArrowTables::take(const FieldInfo& parameter, RFC_TABLE_HANDLE table) {
  // at() throws std::out_of_range for a parameter that was not prepared.
  Layout& layout = layouts.at(parameter.utf8_name());
  ArrowTable out;
  out.name = parameter.utf8_name();
  out.schema = layout.schema;
  const unsigned rows = row_count(table);
  std::vector<ColumnBuilder> builders;
  for (const arrow_export::Field& field : *layout.schema) builders.emplace_back(field);
  for (unsigned r = 0; r < rows; ++r) {
    append_row(row_at(table, r), layout, builders, out.invalid);
    // A batch ends after kRowsPerBatch rows or at the last row: 70000 rows make batches of 65536
    // and 4464. A table without rows makes no batch, but its schema is still handed on.
    const bool full = (r + 1) % kRowsPerBatch == 0 || r + 1 == rows;
    if (!full) continue;
    arrow_export::Batch batch;
    for (ColumnBuilder& builder : builders) batch.columns.push_back(builder.finish());
    // append_row() gives every builder one value a row, so the first column's length is that of
    // the batch.
    batch.length = batch.columns.empty() ? 0 : batch.columns.front().length();
    out.batches.push_back(std::move(batch));
  }
  out.rows = rows;
  taken.push_back(std::move(out));
}

void ArrowTables::append_row(RFC_STRUCTURE_HANDLE row, Layout& layout, std::vector<ColumnBuilder>& builders,
                             InvalidCounts& invalid) {
  for (std::size_t c = 0; c < layout.fields.size(); ++c) {
    RawValue value;
    if (!values.read(row, layout.fields[c], Ending::Whole, value)) values.failure().raise();
    ColumnBuilder& builder = builders[c];
    if (value.binary) {
      builder.append_bytes({reinterpret_cast<const char*>(value.bytes), value.byte_count});
      continue;
    }
    // NotAValue means that nothing was appended, so a null must follow or this column would fall a
    // row behind the others. For Parsed::Null the null is already there and is not counted as
    // invalid.
    if (append_field_value(builder, layout.columns[c], units_of(value)) == Parsed::NotAValue) {
      builder.append_null();
      ++invalid[layout.columns[c].dict.name];
    }
  }
}

}  // namespace sap_rfc
