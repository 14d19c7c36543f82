/*
 * Converts between JSON values and stored lines as the field descriptions lay them out. write_json
 * and read_json switch on the field type and go through write_fields and read_fields for
 * structures and table rows, which call back into them for each field. Problems come back as text,
 * and the first one ends the walk.
 */
#include "json_values.h"

#include "text.h"

namespace rfcsim {
namespace {

using json = nlohmann::json;

std::string write_fields(const TypeDesc& type, const json& object, LineRef line, const std::string& path) {
  if (!object.is_object()) return path + ": expected an object of field name to value";
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::u16string name;
    utf8_to_utf16(it.key(), name);
    const int index = type.find(name);
    if (index < 0) return path + ": no field '" + it.key() + "' in " + utf16_to_utf8(type.name);
    // The path grows on the way down, so a bad QTY in the third row of ITEMS is reported as
    // ITEMS[2].QTY.
    std::string problem =
        write_json(type.fields[static_cast<std::size_t>(index)], it.value(), line, path + "." + it.key());
    if (!problem.empty()) return problem;
  }
  return {};
}

json read_fields(const TypeDesc& type, ConstLine line) {
  json object = json::object();
  for (const FieldDef& field : type.fields) object[utf16_to_utf8(field.name)] = read_json(field, line);
  return object;
}

std::string write_scalar(const FieldDef& field, const json& value, LineRef line, const std::string& path) {
  if (!value.is_string()) return path + ": expected text (JSON numbers and true/false are not text)";
  const std::string& utf8 = value.get_ref<const std::string&>();
  std::u16string text;
  if (!utf8_to_utf16(utf8, text)) return path + ": not valid UTF-8";
  if (write_text(field, line, text) != RFC_OK) {
    return path + ": '" + utf8 + "' does not convert to " + rfc_type_name(field.type);
  }
  return {};
}

}  // namespace

std::string write_json(const FieldDef& field, const json& value, LineRef line, const std::string& path) {
  switch (field.type) {
    // Offsets inside a structure count from its own start, so the line is moved to the field's
    // ucOffset; the pool stays that of the outer line.
    case RFCTYPE_STRUCTURE: return write_fields(*field.typeDesc, value, {line.data + field.ucOffset, line.pool}, path);
    case RFCTYPE_TABLE: {
      if (!value.is_array()) return path + ": expected a list of rows";
      TableData& table = nested_table(line, field);
      for (std::size_t r = 0; r < value.size(); ++r) {
        // The row is appended before its fields are checked, so a refused row stays in the table.
        std::string problem =
            write_fields(*field.typeDesc, value[r], table.store.append(), path + "[" + std::to_string(r) + "]");
        if (!problem.empty()) return problem;
      }
      table.reset_cursor();
      return {};
    }
    default: return write_scalar(field, value, line, path);
  }
}

json read_json(const FieldDef& field, ConstLine line) {
  switch (field.type) {
    case RFCTYPE_STRUCTURE: return read_fields(*field.typeDesc, {line.data + field.ucOffset, line.pool});
    case RFCTYPE_TABLE: {
      json rows = json::array();
      const TableData* table = nested_table(line, field);
      // A table without data reads as an empty list, not as null.
      if (table == nullptr) return rows;
      // Reading a computed row fills the store's scratch line: not a change of its rows.
      LineStore& store = const_cast<TableData*>(table)->store;
      for (std::size_t r = 0; r < store.rows(); ++r) rows.push_back(read_fields(*field.typeDesc, store.read(r)));
      return rows;
    }
    default: return utf16_to_utf8(text_of(field, line));
  }
}

std::string json_text(const json& value) {
  // Indent -1 gives a single line. The replace handler matters because the default one throws on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace rfcsim
