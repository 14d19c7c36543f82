/*
 * Converts Python values to the native inputs of a function call and native results back to
 * Python. Arguments have two routes: parse_kwargs flattens them to plain texts and tables of text
 * rows, while kwargs_to_inputs builds a tree of Input nodes that keep the kind of each value. On
 * the way back all text goes through strict UTF-8 decoding into dicts and lists.
 * define_conversions has to run before the rest, since the date and time checks use a pointer it
 * sets. The code creates and reads Python objects throughout, so its callers must hold the GIL.
 */
#include "binding/convert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <datetime.h>

namespace py_convert {

using sap_rfc::CallResult;
using sap_rfc::Input;
using sap_rfc::Output;
using sap_rfc::Row;
using sap_rfc::RowList;
using sap_rfc::ScalarParams;
using sap_rfc::TableParams;
using sap_rfc::TableRows;

namespace {
// Declared ahead because define_conversions calls it before its definition further down.
py::object decimal_class();
}  // namespace

// PyDateTime_IMPORT fills a pointer that belongs to this source file, and PyDate_Check and
// PyTime_Check read through it. If the import fails, the pointer stays null and the Python error
// is passed on.
void define_conversions(py::module_&) {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  decimal_class();  // imported now, not in the middle of a call (see define_stream)
}

// Subclasses count as well. memoryview is not among these types, although to_input takes it as
// binary data.
bool is_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

// The name as the C type holds it: "int" for an int, but with its module for some types written in
// C, such as "datetime.date".
std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// Loads without implicit conversion, so an int or None is refused and not turned into text. The
// messages give the argument's name and type but never its value, which may be a password.
std::string text_argument(const char* function, const std::string& name, py::handle value) {
  py::detail::make_caster<std::string> text;
  if (text.load(value, false)) return py::detail::cast_op<std::string&&>(std::move(text));
  // A str can fail to load only because it has no UTF-8 form, so it gets its own message. An error
  // left pending by the attempt is cleared before the new one is thrown.
  if (PyUnicode_Check(value.ptr())) {
    PyErr_Clear();
    throw py::type_error(std::string(function) + ": argument '" + name +
                         "' is a str that cannot be encoded as UTF-8 (it holds a lone surrogate)");
  }
  throw py::type_error(std::string(function) + ": argument '" + name + "' must be str, bytes or bytearray, not " +
                       type_name(value));
}

// ---- call()'s keywords ----

namespace {

// None is the empty text, bytes pass raw, everything else is its str().
std::string py_value_to_string(py::handle value) {
  if (value.is_none()) return {};
  if (PyBytes_Check(value.ptr())) {
    // Copied by size and not up to a terminator, so zero bytes inside the value survive.
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  // Python's own spelling is used as it stands: 7 gives "7" and True gives "True", where to_input
  // would make a flag of the latter.
  return py::str(value).cast<std::string>();
}

// Each element is owned while it is used, as for_each_entry's.
template <class Visit>
void for_each_item(py::handle list, Visit&& visit) {
  // The size is read again on each round, because visit may run Python code, such as a __str__,
  // that shortens the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    visit(i, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
  }
}

// Keys go through str(), so 1 and "1" name the same field and the one visited later wins.
Row dict_to_row(py::handle dict) {
  Row row;
  for_each_entry(dict, [&](const py::object& key, const py::object& value) {
    std::string text = py_value_to_string(value);
    row.insert_or_assign(py::str(key).cast<std::string>(), std::move(text));
  });
  return row;
}

// A list is a table: dict elements are rows; for FIELDS, a text element is
// one field name, the row {"FIELDNAME": name}.
RowList list_to_rows(const std::string& name, py::handle list) {
  // FIELDS=["A", "B"] gives two rows, {"FIELDNAME": "A"} and {"FIELDNAME": "B"}; for another table
  // the same list throws NotARow at element 0. The first unfit element ends the conversion, and
  // the exception carries the table's name beside the message.
  RowList rows;
  const bool field_names = name == "FIELDS";
  for_each_item(list, [&](Py_ssize_t index, const py::object& element) {
    if (PyDict_Check(element.ptr())) {
      rows.push_back(dict_to_row(element));
    } else if (field_names && is_text(element)) {
      rows.push_back(Row{{"FIELDNAME", element.cast<std::string>()}});
    } else {
      throw NotARow{name, "table parameter " + name + ": element " + std::to_string(index) + " is a " +
                              type_name(element) + ", not a dict (a row)" +
                              (field_names ? " or a field name (str)" : "")};
    }
  });
  return rows;
}

}  // namespace

// The Python type alone decides: a list is a table, even an empty one, and anything else is a
// scalar. A tuple or dict therefore becomes its str() here, unlike in kwargs_to_inputs.
std::pair<ScalarParams, TableParams> parse_kwargs(const py::kwargs& kwargs) {
  ScalarParams scalars;
  TableParams tables;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    auto name = key.cast<std::string>();
    if (PyList_Check(value.ptr())) {
      // Built before the name is moved into the map, since list_to_rows still reads it.
      RowList rows = list_to_rows(name, value);
      tables.insert_or_assign(std::move(name), std::move(rows));
    } else {
      std::string text = py_value_to_string(value);
      scalars.insert_or_assign(std::move(name), std::move(text));
    }
  });
  return {std::move(scalars), std::move(tables)};
}

// ---- invoke()'s keywords ----

namespace {

// Expects a str. The buffer belongs to that object, hence the copy; a lone surrogate raises
// Python's UnicodeEncodeError.
std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// Pads with zeros on the left: digits(7, 2) is "07". A text that is already wide enough stays
// whole, and the comparison comes first because the unsigned subtraction would wrap around.
std::string digits(long value, int width) {
  std::string text = std::to_string(value);
  return std::string(text.size() < static_cast<std::size_t>(width) ? width - text.size() : 0, '0') + text;
}

Input text_input(std::string text, Input::Kind kind = Input::Kind::Text) {
  Input input;
  input.kind = kind;
  input.text = std::move(text);
  return input;
}

// Declared ahead because to_input and to_fields call each other for nested values.
Input to_input(py::handle value, const std::string& path);

// The object is allocated and never deleted, so no destructor touches Python after the interpreter
// has shut down. The first call does the import.
py::object decimal_class() {
  // Kept for the life of the process, like every constant a call may read.
  static py::object* cls = new py::object(py::module_::import("decimal").attr("Decimal"));
  return *cls;
}

// Recognises a type by its module and name, so numpy need not be imported or even installed. The
// match is exact: a subclass defined elsewhere does not count. A __module__ that is absent or no
// str gives false.
bool is_type(py::handle value, const char* module, std::initializer_list<const char*> names) {
  const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  const py::object type_module = py::getattr(type, "__module__", py::none());
  if (!py::isinstance<py::str>(type_module) || type_module.cast<std::string>() != module) return false;
  const std::string name = py::str(type.attr("__name__"));
  return std::find(names.begin(), names.end(), name) != names.end();
}

// pandas' NaT (a datetime) and numpy's datetime64('NaT'): unequal to themselves.
bool is_missing_time(py::handle value) {
  // Lets only dates and datetime64 values reach the comparison, as != on other objects may run
  // arbitrary code or give an array.
  if (!PyDate_Check(value.ptr()) && !is_type(value, "numpy", {"datetime64"})) return false;
  const py::object unequal = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE));
  if (!unequal) throw py::error_already_set();
  return PyObject_IsTrue(unequal.ptr()) == 1;
}

// The reason is returned inside the Input and not thrown, so the conversion of the remaining
// values goes on.
Input refused(std::string why) {
  Input input;
  input.kind = Input::Kind::Refused;
  input.text = std::move(why);
  return input;
}

// A number as its plain decimal value: never in exponent form, which SAP's
// packed numbers do not take. A float is its shortest exact text (repr()).
Input number_input(py::handle value) {
  // Two steps for a float: 1e-07 has the repr "1e-07", which becomes Decimal("1E-7") and is then
  // formatted as "0.0000001". Going through repr() keeps 0.1 as "0.1"; building the Decimal from
  // the float itself would give its long binary expansion.
  py::object decimal = py::reinterpret_borrow<py::object>(value);
  if (PyFloat_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (!std::isfinite(number)) {
      return refused(std::string("the float ") +
                     (std::isnan(number) ? "nan"
                      : number > 0       ? "inf"
                                         : "-inf") +
                     " is no number SAP can hold");
    }
    decimal = decimal_class()(py::repr(value));
  }
  // Catches Decimal's own NaN and infinities; floats of that sort were turned away above.
  if (!decimal.attr("is_finite")().cast<bool>()) {
    return refused("Decimal('" + py::str(decimal).cast<std::string>() + "') is no number SAP can hold");
  }
  return text_input(utf8_of(py::module_::import("builtins").attr("format")(decimal, "f")), Input::Kind::Number);
}

// Keys must be str here, whereas dict_to_row converts them. The path grows with the nesting, so a
// bad key inside field B of parameter A is reported under "A.B".
Input::Fields to_fields(py::handle dict, const std::string& path) {
  Input::Fields fields;
  for_each_entry(dict, [&](const py::object& key, const py::object& value) {
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error(path + ": field names are str, not " + type_name(key));
    }
    const std::string name = utf8_of(key);
    fields.emplace_back(name, to_input(value, path + "." + name));
  });
  return fields;
}

// invoke's values: a dict is a structure, a list or tuple a table of dict
// rows, bytes-like values are binary, dates and times take SAP's forms,
// None leaves the default, anything else is its str().
Input to_input(py::handle value, const std::string& path) {
  // The order of the tests below matters, because Python types overlap: bool is an int, datetime
  // is a date, and NaT passes as a datetime.
  if (value.is_none()) return Input{};
  if (PyDict_Check(value.ptr())) {
    Input input;
    input.kind = Input::Kind::Structure;
    input.fields = to_fields(value, path);
    return input;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    // Whether it goes to a table at all is known when it is written: a list
    // for a single value is refused there as such.
    Input input;
    input.kind = Input::Kind::Table;
    const py::sequence rows = py::reinterpret_borrow<py::sequence>(value);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const py::object row = rows[i];
      if (!PyDict_Check(row.ptr())) {
        // Reading stops at the first element that is no dict. The rows before it stay in the
        // input, and the message, which counts from 0, is stored and not thrown.
        input.not_a_row = "row " + std::to_string(i) + " is a " + type_name(row) + ", not a dict";
        break;
      }
      input.rows.push_back(to_fields(row, path));
    }
    return input;
  }
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
    // Makes a new bytes object from the buffer, or returns the value itself if it is exactly
    // bytes. Null means that Python has raised.
    const py::bytes bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(value.ptr()));
    if (!bytes) throw py::error_already_set();
    return text_input(std::string(bytes), Input::Kind::Bytes);
  }
  // Has to come before the integer test, which would write True as "1". False is an empty text
  // whose kind still marks it as a flag. Both names that numpy has used for its bool are listed.
  if (PyBool_Check(value.ptr()) || is_type(value, "numpy", {"bool_", "bool"})) {
    return text_input(PyObject_IsTrue(value.ptr()) == 1 ? "X" : "", Input::Kind::Flag);
  }
  // Must precede the date branch, where NaT would be read as if it held a year, month and day.
  if (is_missing_time(value)) return Input{Input::Kind::Missing, {}, {}, {}, {}};
  // A datetime passes this check too and gives its date alone: 7 March 2024, 15:30, becomes
  // "20240307".
  if (PyDate_Check(value.ptr())) {
    return text_input(digits(PyDateTime_GET_YEAR(value.ptr()), 4) + digits(PyDateTime_GET_MONTH(value.ptr()), 2) +
                      digits(PyDateTime_GET_DAY(value.ptr()), 2));
  }
  // 9:05 becomes "090500"; fractions of a second and the time zone are not carried over.
  if (PyTime_Check(value.ptr())) {
    return text_input(digits(PyDateTime_TIME_GET_HOUR(value.ptr()), 2) +
                      digits(PyDateTime_TIME_GET_MINUTE(value.ptr()), 2) +
                      digits(PyDateTime_TIME_GET_SECOND(value.ptr()), 2));
  }
  // PyIndex_Check admits integer types that are no int, such as numpy's, through their __index__.
  // A str subclass that defines __index__ is kept out and stays text.
  if (PyLong_Check(value.ptr()) || (PyIndex_Check(value.ptr()) && !PyUnicode_Check(value.ptr()))) {
    const py::object integer = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!integer) throw py::error_already_set();
    return text_input(utf8_of(py::str(integer)), Input::Kind::Number);
  }
  if (PyFloat_Check(value.ptr()) || py::isinstance(value, decimal_class())) return number_input(value);
  // A str is taken by its content without calling __str__, so a member of an enum derived from str
  // gives its value and not its member name.
  return text_input(utf8_of(PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value)));
}

}  // namespace

// The parameter's name starts the path that error texts show. A keyword given as None still gets
// its entry, holding a default Input.
Input::Fields kwargs_to_inputs(const py::kwargs& kwargs) {
  Input::Fields parameters;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    const std::string name = utf8_of(key);
    parameters.emplace_back(name, to_input(value, name));
  });
  return parameters;
}

// ---- results ----

py::str decode(std::string_view text) {
  // A null errors argument means strict decoding: bytes that are no valid UTF-8 raise
  // UnicodeDecodeError and are not replaced.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

namespace {

// Rows with the given keys, in that order.
py::list rows_to_list(const RowList& rows, const std::vector<const char*>& keys) {
  // The list starts with empty slots. PyList_SET_ITEM takes over the reference, hence release();
  // if a row throws, the list can still be freed with the remaining slots empty.
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    py::dict row;
    // Each row must hold all the keys, as at() throws for a missing one.
    for (const char* key : keys) row[key] = decode(rows[i].at(key));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return out;
}

// The order here is the order of keys in the Python dicts, for description_rows as well as
// description_to_list.
const std::vector<const char*> kDescriptionKeys = {"name",     "parameter_type", "direction",      "nucLength",
                                                   "ucLength", "optional",       "parameter_text", "default_value"};
const std::vector<const char*> kMetadataKeys = {"FIELDNAME", "FIELDTEXT", "DATATYPE", "LENG"};

// Field names are decoded once per table and shared by all of its rows; each
// block of native rows is released as soon as it has been converted. Keys
// come in the order of the table's fields.
py::list rows_to_list(TableRows& rows) {
  std::vector<py::str> names;
  names.reserve(rows.fields().size());
  for (const std::string& field : rows.fields()) names.push_back(decode(field));
  const Py_ssize_t width = static_cast<Py_ssize_t>(names.size());
  py::list out(rows.size());
  Py_ssize_t index = 0;
  // values holds one view per field, in the order of fields(). The views point into the native
  // block, so they must be decoded before the visit ends and the block is released.
  rows.drain([&](const std::string_view* values) {
    py::object row = py::reinterpret_steal<py::object>(_PyDict_NewPresized(width));
    if (!row) throw py::error_already_set();
    for (Py_ssize_t f = 0; f < width; ++f) {
      PyObject* value = PyUnicode_DecodeUTF8(values[f].data(), static_cast<Py_ssize_t>(values[f].size()), nullptr);
      if (value == nullptr) throw py::error_already_set();
      const int failed = PyDict_SetItem(row.ptr(), names[static_cast<std::size_t>(f)].ptr(), value);
      // PyDict_SetItem takes its own reference, so this one is dropped whether or not the
      // insertion worked, and before the failure is thrown.
      Py_DECREF(value);
      if (failed != 0) throw py::error_already_set();
    }
    // Nothing checks the index: drain must visit exactly as many rows as size() reported when the
    // list was made.
    PyList_SET_ITEM(out.ptr(), index++, row.release().ptr());
  });
  return out;
}

// Recurses through structures and tables, pairing names and values by position, so both must have
// the same length and order. Any other kind comes back as str, numbers included.
py::object to_python(const Output& value) {
  switch (value.kind) {
    case Output::Kind::Structure: {
      py::dict out;
      for (std::size_t i = 0; i < value.fields.size(); ++i) out[decode((*value.names)[i])] = to_python(value.fields[i]);
      return std::move(out);
    }
    case Output::Kind::Table: {
      // Decoded once and shared by all rows as keys, as in rows_to_list for TableRows.
      std::vector<py::str> names;
      for (const std::string& name : *value.names) names.push_back(decode(name));
      py::list out(value.rows.size());
      for (std::size_t r = 0; r < value.rows.size(); ++r) {
        py::dict row;
        for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = to_python(value.rows[r][i]);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), row.release().ptr());
      }
      return std::move(out);
    }
    default: return decode(value.text);
  }
}

// Recurses into nested fields; one without any gets an empty list under "fields", so the key is
// present at all levels.
py::list fields_to_list(const std::vector<sap_rfc::FieldDescription>& fields) {
  py::list out;
  for (const auto& field : fields) {
    py::dict entry;
    entry["name"] = decode(field.name);
    entry["type"] = decode(field.type);
    entry["length"] = decode(field.length);
    entry["decimals"] = decode(field.decimals);
    entry["text"] = decode(field.text);
    entry["fields"] = fields_to_list(field.fields);
    out.append(std::move(entry));
  }
  return out;
}

}  // namespace

py::list description_rows(const RowList& rows) {
  return rows_to_list(rows, kDescriptionKeys);
}

py::list metadata_rows(const RowList& rows) {
  return rows_to_list(rows, kMetadataKeys);
}

// Takes the result by value because converting a table drains it: the native rows are used up, and
// memory for both forms of a whole table is not held at once.
py::dict result_to_dict(CallResult result) {
  py::dict out;
  for (auto& [name, rows] : result) out[decode(name)] = rows_to_list(rows);
  return out;
}

py::dict outputs_to_dict(const sap_rfc::Outputs& outputs) {
  py::dict out;
  for (const auto& [name, value] : outputs) out[decode(name)] = to_python(value);
  return out;
}

// Has the same keys as description_rows, with the nested field descriptions added under "fields".
py::list description_to_list(const std::vector<sap_rfc::ParameterDescription>& parameters) {
  py::list out;
  for (const auto& parameter : parameters) {
    py::dict entry;
    for (const char* key : kDescriptionKeys) entry[key] = decode(parameter.basics.at(key));
    entry["fields"] = fields_to_list(parameter.fields);
    out.append(std::move(entry));
  }
  return out;
}

// If a name occurs twice, the later pair replaces the earlier one.
py::dict pairs_to_dict(const std::vector<std::pair<std::string, std::string>>& pairs) {
  py::dict out;
  for (const auto& [name, value] : pairs) out[decode(name)] = decode(value);
  return out;
}

}  // namespace py_convert
