// Parameter values as JSON, in the form of a system's `returns`: text for a
// scalar, an object of field values for a structure, a list of such objects
// for a table, at any depth.
#ifndef RFCSIM_JSON_VALUES_H
#define RFCSIM_JSON_VALUES_H

#include <string>

#include <nlohmann/json.hpp>

#include "store.h"

namespace rfcsim {

// Writes value into the field of line: fields of a structure that it does
// not name keep their values, rows are appended to a table (its cursor then
// on the first row). Empty when done, else what is wrong, starting with path;
// a value refused part-way may be written in part.
std::string write_json(const FieldDef& field, const nlohmann::json& value, LineRef line, const std::string& path);

// The field's value: a STRING whole, CHAR without trailing blanks, BYTE and
// XSTRING as upper-case hex, the other scalars in their text form.
nlohmann::json read_json(const FieldDef& field, ConstLine line);

// UTF-8 JSON text; text that is not valid UTF-8 shows U+FFFD.
std::string json_text(const nlohmann::json& value);

}  // namespace rfcsim

#endif
