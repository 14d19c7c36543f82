// The Python module: converts arguments and results between Python and the
// native classes, and native exceptions into the module's exception classes.
// Everything that talks to SAP is in the native units.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <datetime.h>

#include "Quillfen.h"
#include "SapErrorHandler.h"
#include "SapFunctionCaller.h"
#include "TableReader.h"
#include "py_tables.h"
#include "py_waiting.h"
#include "utils.h"

namespace py = pybind11;
using sap_rfc::CallResult;
using sap_rfc::Input;
using sap_rfc::Output;
using sap_rfc::Row;
using sap_rfc::RowList;
using sap_rfc::SapFunctionCaller;
using sap_rfc::ScalarParams;
using sap_rfc::TableParams;
using sap_rfc::TableRows;

// ---- Native objects of Python instances ----

// The native object of a Python instance, for the methods' self and the
// caller's connection. An instance made by __new__ without __init__ has none,
// and pybind11's own conversion would hand over uninitialised memory in its
// place; here it raises TypeError. With NoneAllowed, None gives a null object.
template <class T, bool NoneAllowed = false>
struct Native {
  // Null means that None was passed where NoneAllowed permits it. With the default template
  // argument a loaded value has an object, so the bound methods dereference it without a check.
  T* object = nullptr;
  T* operator->() const { return object; }
};

namespace pybind11::detail {
template <class T, bool NoneAllowed>
struct type_caster<Native<T, NoneAllowed>> {
  using Value = Native<T, NoneAllowed>;
  // Declares the member value that load() fills, and shows T's own name in signatures, so Python
  // users never see the wrapper type.
  PYBIND11_TYPE_CASTER(Value, make_caster<T>::name);

  // The second argument, pybind11's permission to convert implicitly, is ignored: an instance of T
  // or of a subclass is needed. Returning false makes pybind11 try the next overload or report a
  // mismatch, while the throw below ends the call with its own message.
  bool load(handle src, bool) {
    // Has to come before the type check, which None would fail. value.object keeps its null.
    if (NoneAllowed && src.is_none()) return true;
    const type_info* info = get_type_info(typeid(T));
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    // Looks up the part of the instance that belongs to T, since the type check above also lets
    // instances of Python subclasses through.
    const value_and_holder held = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
    // pybind11 constructs the holder as the last step of __init__, so a constructed holder proves
    // that value_ptr() points to a finished object.
    if (!held.holder_constructed()) {
      throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) + ".__init__() was not called");
    }
    value.object = static_cast<T*>(held.value_ptr());
    return true;
  }
  // Native borrows a pointer and owns nothing, so returning one to Python is ruled out at compile
  // time.
  static handle cast(const Value&, return_value_policy, handle) = delete;
};
}  // namespace pybind11::detail

namespace {

using Connection = Native<Quillfen>;
using Caller = Native<const SapFunctionCaller>;

// ---- Errors ----

// The exception classes, made once when the module is executed.
struct ErrorClasses {
  // These handles carry references that are never given back, so the classes outlive even the
  // deletion of their names from the module.
  py::handle base;         // RfcError, a RuntimeError
  // define_error_classes() writes here by group number without a bounds check, so a class for a
  // group of 8 or more needs a larger array first.
  py::handle by_group[8];  // index: the SDK's error group; 0 and unknown groups: base
  py::handle parameter;    // ParameterError
};
// Filled while the module is initialised, before translate_errors() is registered, and only read
// after that.
ErrorClasses error_classes;

// One row per error group that has a class of its own. The name serves both as the module
// attribute and as the last part of the qualified class name, and doc becomes the class's
// docstring.
struct ErrorClassInfo {
  const char* name;
  int group;
  const char* doc;
};

// A new row is enough to create, export and raise a class, because define_error_classes() walks
// this table and translate_errors() looks the result up by group.
constexpr ErrorClassInfo kGroupClasses[] = {
    {"AbapApplicationError", ABAP_APPLICATION_FAILURE, "The function module raised an ABAP exception."},
    {"AbapRuntimeError", ABAP_RUNTIME_FAILURE,
     "The ABAP program ended with a runtime error or an error message; the SAP system closed the connection."},
    {"LogonError", LOGON_FAILURE, "The SAP system refused the logon."},
    {"CommunicationError", COMMUNICATION_FAILURE,
     "The connection to the SAP system failed, was closed, cancelled or timed out."},
    {"ExternalRuntimeError", EXTERNAL_RUNTIME_FAILURE, "The RFC library refused a call or a value."},
    {"ExternalApplicationError", EXTERNAL_APPLICATION_FAILURE, "A server function of this program failed."},
    {"ExternalAuthorizationError", EXTERNAL_AUTHORIZATION_FAILURE, "The SAP system refused an authorization."},
};

// Creates an exception class below base and publishes it in the module. A failure of the Python
// API is passed on as the Python error already set.
py::handle new_error_class(py::module_& m, const char* name, py::handle base, const char* doc) {
  const std::string qualified = std::string("quillfen.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (cls == nullptr) throw py::error_already_set();
  // The module gets a reference of its own. The one that PyErr_NewExceptionWithDoc returned stays
  // with the handle returned below, which is what keeps error_classes valid.
  m.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

// The order matters: the base class has to exist before the group classes and ParameterError can
// derive from it, and the array is filled with the base before single groups are overwritten.
void define_error_classes(py::module_& m) {
  error_classes.base = new_error_class(
      m, "RfcError", PyExc_RuntimeError,
      "A failure that the SAP system or the RFC library reported. Attributes: operation, code, code_name, group, "
      "group_name, key, message, abap_msg_class, abap_msg_type, abap_msg_number, abap_msg_v1 ... abap_msg_v4.");
  // Gives each slot a usable class, so a group without a row in kGroupClasses is raised as
  // RfcError and not through a null handle.
  for (py::handle& cls : error_classes.by_group) cls = error_classes.base;
  for (const ErrorClassInfo& info : kGroupClasses) {
    error_classes.by_group[info.group] = new_error_class(m, info.name, error_classes.base, info.doc);
  }
  error_classes.parameter = new_error_class(
      m, "ParameterError", error_classes.base,
      "A parameter, field or value that the function module refused; parameter, table and field name it, the "
      "other attributes give the RFC library's reason.");
}

// Sets a text attribute on an exception. Bytes that are not UTF-8 are kept as escapes, for example
// 0xFF as the four characters \xff, because a decoding error here would hide the failure being
// reported.
void set_attribute(py::handle object, const char* name, const std::string& value) {
  py::setattr(object, name,
              py::reinterpret_steal<py::str>(
                  PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "backslashreplace")));
}

// Builds the exception object by hand, since the attributes have to be on the instance before it
// is raised. refused is null for errors that are no parameter refusal; those get no parameter,
// table or field attribute, so Python code must catch ParameterError before it reads them.
void raise_rfc_error(py::handle cls, const char* text, const RfcErrorInfo& info, const sap_rfc::RfcException* refused) {
  py::object error = cls(py::str(text));
  set_attribute(error, "operation", info.operation);
  py::setattr(error, "code", py::int_(info.code));
  set_attribute(error, "code_name", utils::rfcRcToString(info.code));
  py::setattr(error, "group", py::int_(info.group));
  set_attribute(error, "group_name", utils::rfcErrorGroupToString(info.group));
  set_attribute(error, "key", info.key);
  set_attribute(error, "message", info.message);
  set_attribute(error, "abap_msg_class", info.abap_msg_class);
  set_attribute(error, "abap_msg_type", info.abap_msg_type);
  set_attribute(error, "abap_msg_number", info.abap_msg_number);
  set_attribute(error, "abap_msg_v1", info.abap_msg_v1);
  set_attribute(error, "abap_msg_v2", info.abap_msg_v2);
  set_attribute(error, "abap_msg_v3", info.abap_msg_v3);
  set_attribute(error, "abap_msg_v4", info.abap_msg_v4);
  if (refused != nullptr) {
    set_attribute(error, "parameter", refused->parameter());
    set_attribute(error, "table", refused->table());
    set_attribute(error, "field", refused->field());
  }
  // Raises this very instance, with the attributes set above, and takes its own reference to it.
  PyErr_SetObject(cls.ptr(), error.ptr());
}

// pybind11 calls this with an exception that left a bound function. Rethrowing is the way to find
// its type; one that matches neither handler leaves this function again, and pybind11 offers it to
// the next translator.
void translate_errors(std::exception_ptr raised) {
  try {
    if (raised) std::rethrow_exception(raised);
  } catch (const sap_rfc::RfcException& e) {
    raise_rfc_error(error_classes.parameter, e.what(), e.info(), &e);
  } catch (const RfcError& e) {
    const int group = e.info().group;
    // Guards the array access against groups outside the table: with 8 slots, group 4 picks
    // by_group[4], while 0, a negative number or 9 falls back to the base class.
    const bool known = group > 0 && group < static_cast<int>(std::size(error_classes.by_group));
    raise_rfc_error(known ? error_classes.by_group[group] : error_classes.base, e.what(), e.info(), nullptr);
  }
}

// ---- Inputs ----

// None is the empty text, bytes pass raw, everything else is its str().
std::string py_value_to_string(py::handle value) {
  if (value.is_none()) return {};
  if (PyBytes_Check(value.ptr())) {
    // The size is passed along so that zero bytes inside the value survive; a plain char pointer
    // would end at the first one.
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  // The number 5 becomes "5" and True becomes "True". An exception from the value's own __str__
  // reaches the Python caller.
  return py::str(value).cast<std::string>();
}

// The types that count as one piece of text. list_to_rows() uses it to accept bare field names,
// and field_names() to refuse a single name given in place of a list.
bool is_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// Each element is owned while it is used: str() of a value runs user code,
// which may change the list or dict being walked.
template <class Visit>
void for_each_item(py::handle list, Visit&& visit) {
  // The size is read again on each pass because visit may shrink the list, and a stored size would
  // then lead past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    visit(i, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
  }
}

template <class Visit>
void for_each_entry(py::handle dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed references, so both are turned into owned ones before visit
  // runs. pos is the dict's own cursor and not a count of entries.
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    visit(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
  }
}

// Keys are converted with str() as well, so the keys 1 and "1" fall on the same field and the
// later entry wins. A None value becomes an empty text.
Row dict_to_row(py::handle dict) {
  Row row;
  for_each_entry(dict, [&](const py::object& key, const py::object& value) {
    std::string text = py_value_to_string(value);
    row.insert_or_assign(py::str(key).cast<std::string>(), std::move(text));
  });
  return row;
}

// A list element that is no row: a TypeError, unless the keyword names no
// table parameter at all, which call() reports first as it does for rows.
struct NotARow {
  // The keyword the list was given for; call() passes it to require_table() before it raises the
  // message.
  std::string table;
  std::string message;
};

// A list is a table: dict elements are rows; for FIELDS, a text element is
// one field name, the row {"FIELDNAME": name}.
RowList list_to_rows(const std::string& name, py::handle list) {
  RowList rows;
  // The comparison is exact, so a keyword "fields" gets no special treatment and its elements must
  // be dicts.
  const bool field_names = name == "FIELDS";
  for_each_item(list, [&](Py_ssize_t index, const py::object& element) {
    if (PyDict_Check(element.ptr())) {
      rows.push_back(dict_to_row(element));
    } else if (field_names && is_text(element)) {
      // With FIELDS=["MATNR", {"FIELDNAME": "WERKS"}] both elements end up as rows of the same
      // form, so the two styles can be mixed in one list.
      rows.push_back(Row{{"FIELDNAME", element.cast<std::string>()}});
    } else {
      // The index counts from 0: DATA=[{}, 7] gives "table parameter DATA: element 1 is a int, not
      // a dict (a row)".
      throw NotARow{name, "table parameter " + name + ": element " + std::to_string(index) + " is a " +
                              type_name(element) + ", not a dict (a row)" +
                              (field_names ? " or a field name (str)" : "")};
    }
  });
  return rows;
}

}  // namespace

// Sorts keyword arguments into scalar and table parameters: a list is a table
// (its dict elements are rows; for FIELDS, a text element is one field name),
// anything else a scalar sent as its text.
std::pair<ScalarParams, TableParams> parse_kwargs(py::kwargs kwargs) {
  ScalarParams scalars;
  TableParams tables;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    auto name = key.cast<std::string>();
    // Only a list makes a table. An empty list is still one, with no rows, while a tuple or a dict
    // falls into the scalar branch and is sent as its str().
    if (PyList_Check(value.ptr())) {
      RowList rows = list_to_rows(name, value);
      tables.insert_or_assign(std::move(name), std::move(rows));
    } else {
      // The value is converted before name is moved from, and a failing str() leaves scalars
      // without a half-made entry.
      std::string text = py_value_to_string(value);
      scalars.insert_or_assign(std::move(name), std::move(text));
    }
  });
  return {std::move(scalars), std::move(tables)};
}

namespace {

// Expects a str. The buffer belongs to the Python object, hence the copy; a str with a lone
// surrogate has no UTF-8 form and raises UnicodeEncodeError.
std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// Pads with zeros on the left: digits(7, 2) is "07". A text that already has the width is returned
// unchanged; the comparison comes first because width minus a larger size would wrap around.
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

// Declared ahead because to_fields() and to_input() call each other for nested structures and
// tables.
Input to_input(py::handle value, const std::string& path);

// Converts one dict, a structure or a table row, and keeps the dict's order. path names the place
// for error messages and grows with each level: HEADER={"ITEM": {1: "x"}} is reported as
// "HEADER.ITEM: field names are str, not int".
Input::Fields to_fields(py::handle dict, const std::string& path) {
  Input::Fields fields;
  for_each_entry(dict, [&](const py::object& key, const py::object& value) {
    // Unlike dict_to_row(), which applies str() to keys, this refuses a key of another type.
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
  // Tested first, since the fallback at the end would turn None into the text "None". The default
  // Input stands for a parameter that was not given a value.
  if (value.is_none()) return Input{};
  if (PyDict_Check(value.ptr())) {
    Input input;
    input.kind = Input::Kind::Structure;
    input.fields = to_fields(value, path);
    return input;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    Input input;
    input.kind = Input::Kind::Table;
    const py::sequence rows = py::reinterpret_borrow<py::sequence>(value);
    // The size is read anew and each row is owned while it is converted, because str() of a cell
    // can run code that changes the list.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const py::object row = rows[i];
      if (!PyDict_Check(row.ptr())) {
        throw py::type_error(path + ": row " + std::to_string(i) + " is a " + type_name(row) + ", not a dict");
      }
      // Rows share the table's path without their index, so an error inside a nested field names
      // the field but not the row.
      input.rows.push_back(to_fields(row, path));
    }
    return input;
  }
  // Has to precede the fallback, where bytes would be sent as their Python notation, such as
  // b'ab'.
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
    // Gives one contiguous byte string for all three types. The result is a new reference, hence
    // the steal, and null means that a Python error is set.
    const py::bytes bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(value.ptr()));
    if (!bytes) throw py::error_already_set();
    return text_input(std::string(bytes), Input::Kind::Bytes);
  }
  // A datetime is also a date to Python, so it takes this branch and its time of day is dropped. 7
  // March 2024 becomes "20240307".
  if (PyDate_Check(value.ptr())) {
    return text_input(digits(PyDateTime_GET_YEAR(value.ptr()), 4) + digits(PyDateTime_GET_MONTH(value.ptr()), 2) +
                      digits(PyDateTime_GET_DAY(value.ptr()), 2));
  }
  // 09:05:30 becomes "090530". Microseconds and a time zone are not sent.
  if (PyTime_Check(value.ptr())) {
    return text_input(digits(PyDateTime_TIME_GET_HOUR(value.ptr()), 2) +
                      digits(PyDateTime_TIME_GET_MINUTE(value.ptr()), 2) +
                      digits(PyDateTime_TIME_GET_SECOND(value.ptr()), 2));
  }
  // A str, or an instance of a str subclass, is taken by its own characters without calling its
  // __str__; other types go through str() first.
  return text_input(utf8_of(PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value)));
}

// The top level of invoke()'s conversion: the keyword itself starts the path used in error
// messages. The pairs keep the order in which the keywords were written.
Input::Fields kwargs_to_inputs(const py::kwargs& kwargs) {
  Input::Fields parameters;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    const std::string name = utf8_of(key);
    parameters.emplace_back(name, to_input(value, name));
  });
  return parameters;
}

// ---- Outputs ----

py::str decode(std::string_view text) {
  // Decodes strictly, so bytes that are not UTF-8 raise UnicodeDecodeError. This differs from
  // set_attribute(), where a readable error matters more than exact data. The view needs no
  // terminating zero because its size is passed.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// Rows with the given keys, in that order.
py::list rows_to_list(const RowList& rows, const std::vector<const char*>& keys) {
  // A py::list made with a size has empty slots. Each must be filled exactly once before the list
  // reaches Python, and PyList_SET_ITEM takes over the reference that release() gives up.
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    py::dict row;
    // A row that lacks one of the keys makes at() throw, so the key lists below must match what
    // the native unit puts into its rows.
    for (const char* key : keys) row[key] = decode(rows[i].at(key));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return out;
}

// Decides both which entries a description has and their order in the Python dict.
// get_function_description() and describe_function() share it.
const std::vector<const char*> kDescriptionKeys = {"name",     "parameter_type", "direction",      "nucLength",
                                                   "ucLength", "optional",       "parameter_text", "default_value"};
const std::vector<const char*> kMetadataKeys = {"FIELDNAME", "FIELDTEXT", "DATATYPE", "LENG"};

// Field names are decoded once per table and shared by all of its rows; each
// block of native rows is released as soon as it has been converted. Keys
// come in the order of the table's fields.
py::list rows_to_list(TableRows& rows) {
  // Decoded up front so that the rows refer to the same str objects as keys, which saves a
  // decoding and an allocation per cell.
  std::vector<py::str> names;
  names.reserve(rows.fields().size());
  for (const std::string& field : rows.fields()) names.push_back(decode(field));
  const Py_ssize_t width = static_cast<Py_ssize_t>(names.size());
  // Made from the row count before drain() starts consuming the rows. The callback has to run once
  // per counted row so that no slot stays empty.
  py::list out(rows.size());
  Py_ssize_t index = 0;
  rows.drain([&](const std::string_view* values) {
    // A CPython function with a leading underscore that reserves room for width entries, which
    // avoids growing the dict while it is filled.
    py::object row = py::reinterpret_steal<py::object>(_PyDict_NewPresized(width));
    if (!row) throw py::error_already_set();
    for (Py_ssize_t f = 0; f < width; ++f) {
      PyObject* value = PyUnicode_DecodeUTF8(values[f].data(), static_cast<Py_ssize_t>(values[f].size()), nullptr);
      if (value == nullptr) throw py::error_already_set();
      const int failed = PyDict_SetItem(row.ptr(), names[static_cast<std::size_t>(f)].ptr(), value);
      // PyDict_SetItem took its own reference, so this one is given back before failed is tested;
      // otherwise the value would leak when the error is thrown.
      Py_DECREF(value);
      if (failed != 0) throw py::error_already_set();
    }
    // Filled in the order drain() delivers; index moves on by one per row, and the list takes over
    // the reference to the dict.
    PyList_SET_ITEM(out.ptr(), index++, row.release().ptr());
  });
  return out;
}

// Takes the result by value because converting the rows empties them; call() moves its result in.
py::dict result_to_dict(CallResult result) {
  py::dict out;
  for (auto& [name, rows] : result) out[decode(name)] = rows_to_list(rows);
  return out;
}

// Follows the nesting of the value: structures become dicts, tables lists of dicts, and any other
// kind is returned as str.
py::object to_python(const Output& value) {
  switch (value.kind) {
    case Output::Kind::Structure: {
      py::dict out;
      // names and fields run in parallel: the name at position i belongs to the field at position
      // i.
      for (std::size_t i = 0; i < value.fields.size(); ++i) out[decode((*value.names)[i])] = to_python(value.fields[i]);
      return std::move(out);
    }
    case Output::Kind::Table: {
      std::vector<py::str> names;
      // The column names are held once for the whole table and decoded before the loop, so the
      // rows share their key objects.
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

py::dict outputs_to_dict(const sap_rfc::Outputs& outputs) {
  py::dict out;
  for (const auto& [name, value] : outputs) out[decode(name)] = to_python(value);
  return out;
}

// Calls itself for fields that are structures or tables. A plain field gets an empty list under
// "fields", so the key is there at each level and the recursion ends.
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

py::list description_to_list(const std::vector<sap_rfc::ParameterDescription>& parameters) {
  py::list out;
  for (const auto& parameter : parameters) {
    py::dict entry;
    // The same eight keys that get_function_description() returns; "fields" is added to them.
    for (const char* key : kDescriptionKeys) entry[key] = decode(parameter.basics.at(key));
    entry["fields"] = fields_to_list(parameter.fields);
    out.append(std::move(entry));
  }
  return out;
}

// The order of the pairs is kept; if a name occurs twice, the later value replaces the earlier
// one.
py::dict pairs_to_dict(const std::vector<std::pair<std::string, std::string>>& pairs) {
  py::dict out;
  for (const auto& [name, value] : pairs) out[decode(name)] = decode(value);
  return out;
}

// ---- Logon ----

constexpr const char* kLogonNames[] = {"user", "passwd", "ashost", "sysnr"};

std::string upper(std::string text) {
  // Changes the ASCII letters a to z and nothing else, whatever the locale. Bytes of multi-byte
  // UTF-8 characters pass unchanged.
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

bool is_logon_parameter(const std::string& name) {
  // The list is searched for the upper-case form, so "lang" and "LANG" are treated as the same
  // name.
  const std::string wanted = upper(name);
  const auto& known = known_logon_parameters();
  return std::find(known.begin(), known.end(), wanted) != known.end();
}

std::string unexpected_keyword(const char* function, const std::string& name) {
  std::string text = std::string(function) + " got an unexpected keyword argument '" + name + "'";
  // An empty answer means that no similar name was found, and the hint is then left out. The
  // message repeats the keyword and not its value, which might be a password.
  const std::string closest = closest_logon_parameter(name);
  if (!closest.empty()) text += "; did you mean '" + closest + "'?";
  return text;
}

// Which of the four logon values a logon can do without: a load-balanced
// logon names a message server and a group instead of ashost and sysnr; a
// destination of sapnwrfc.ini holds everything; a ticket, certificate or SNC
// logs on without a password.
bool optional_logon_value(const std::string& name, const LogonParameters& given) {
  // Looks at names and not at values, and compares exactly: the names in given must already be in
  // upper case, while name is one of the lower-case kLogonNames.
  const auto has = [&](const char* key) {
    return std::any_of(given.begin(), given.end(), [&](const auto& entry) { return entry.first == key; });
  };
  if (has("DEST")) return true;
  // MSHOST, GROUP and SYSID together make ashost and sysnr optional; user and passwd are still
  // required. MSHOST and GROUP without one of the last three are not enough.
  if ((name == "ashost" || name == "sysnr") && has("MSHOST") && has("GROUP") &&
      (has("MSSERV") || has("SYSID") || has("R3NAME"))) {
    return true;
  }
  return (name == "user" || name == "passwd") && (has("MYSAPSSO2") || has("X509CERT") || has("SNC_MODE"));
}

// The logon values of the keyword constructor: every connection parameter,
// names without case. No text of an error holds a value.
std::unique_ptr<Quillfen> connect_with_kwargs(const py::args& args, const py::kwargs& kwargs) {
  if (!args.empty()) throw py::type_error("Quillfen() takes keyword arguments only: user, passwd, ashost, sysnr, ...");
  LogonParameters parameters;
  // Names are checked before anything is reported as missing, so a misspelt passwd is answered
  // with its own name and possibly a suggestion.
  for_each_entry(kwargs, [&](const py::object& key, const py::object&) {
    const auto name = key.cast<std::string>();
    if (!is_logon_parameter(name)) throw py::type_error(unexpected_keyword("Quillfen()", name));
  });
  for (const char* key : kLogonNames) {
    if (!kwargs.contains(key)) {
      // Collects names with empty values, which is enough for optional_logon_value() and leaves
      // the conversion of the real values for later.
      LogonParameters names;
      for_each_entry(kwargs, [&](const py::object& k, const py::object&) {
        names.emplace_back(upper(k.cast<std::string>()), "");
      });
      if (!optional_logon_value(key, names)) {
        throw py::value_error("Quillfen requires kwargs: user, passwd, ashost, sysnr");
      }
    }
  }
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    parameters.emplace_back(upper(key.cast<std::string>()), value.cast<std::string>());
  });
  // Owned here until the connection is open, so an exception from connect() destroys the object
  // and Python never receives it.
  auto connection = std::make_unique<Quillfen>();
  bool opened = false;
  // The parameters are plain C++ strings by now, which lets connect() run without the interpreter
  // lock.
  py_waiting::run(connection.get(), [&] { opened = connection->connect(parameters); });
  // A constructor has no result to return, so a refusal reported as false becomes a RuntimeError
  // here; connect_with_args() returns the same flag to its caller.
  if (!opened) throw std::runtime_error("Unable to connect to SAP");
  return connection;
}

std::string text_argument(const char* function, const std::string& name, py::handle value) {
  py::detail::make_caster<std::string> text;
  // Loading without conversion accepts str, bytes and bytearray. Other types are not turned into
  // text, so a number given for sysnr is refused and not sent as its digits.
  if (text.load(value, false)) return py::detail::cast_op<std::string&&>(std::move(text));
  // A str reaches this point only if it could not be encoded. A Python error that may be pending
  // is cleared before the new one is raised.
  if (PyUnicode_Check(value.ptr())) {
    PyErr_Clear();
    throw py::type_error(std::string(function) + ": argument '" + name +
                         "' is a str that cannot be encoded as UTF-8 (it holds a lone surrogate)");
  }
  throw py::type_error(std::string(function) + ": argument '" + name + "' must be str, bytes or bytearray, not " +
                       type_name(value));
}

// connect(user, passwd, ashost, sysnr, **parameters), the four by position or
// keyword. The arguments are matched here rather than by pybind11, whose
// report of a failed match repeats every argument given, the password among
// them.
bool connect_with_args(Quillfen& self, const py::args& args, const py::kwargs& kwargs) {
  constexpr std::size_t count = std::size(kLogonNames);
  if (args.size() > count) {
    throw py::type_error("connect() takes 4 positional arguments (" + std::to_string(args.size()) + " given)");
  }
  // A null object marks a value that was not given. None is not null: connect(None, ...) goes on
  // to text_argument() and is refused by its type.
  py::object given[count];
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  LogonParameters others;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    const auto name = key.cast<std::string>();
    // The four main names are matched exactly in lower case; other spellings and parameters go to
    // others, with their names in upper case.
    const auto* found = std::find(std::begin(kLogonNames), std::end(kLogonNames), name);
    if (found == std::end(kLogonNames)) {
      if (!is_logon_parameter(name)) throw py::type_error(unexpected_keyword("connect()", name));
      others.emplace_back(upper(name), text_argument("connect()", name, value));
      return;
    }
    py::object& slot = given[static_cast<std::size_t>(found - std::begin(kLogonNames))];
    // Catches a value given both by position and by keyword, as in connect("a", user="b").
    if (slot) throw py::type_error("connect() got multiple values for argument '" + name + "'");
    slot = value;
  });
  LogonParameters parameters;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = kLogonNames[i];
    if (!given[i]) {
      // A value the logon can do without is left out of parameters altogether, not sent as an
      // empty text.
      if (optional_logon_value(name, others)) continue;
      throw py::type_error("connect() missing required argument '" + name + "'");
    }
    parameters.emplace_back(upper(name), text_argument("connect()", name, given[i]));
  }
  for (auto& parameter : others) {
    // others may repeat one of the four in another spelling: with user="a" and USER="b", USER is
    // already in parameters and the call is refused. Since parameters grows in this loop, two
    // spellings of the same further parameter are found too.
    if (std::any_of(parameters.begin(), parameters.end(), [&](const auto& p) { return p.first == parameter.first; })) {
      throw py::type_error("connect() got multiple values for argument '" + parameter.first + "'");
    }
    parameters.push_back(std::move(parameter));
  }
  bool opened = false;
  // From here on the lambda uses native data alone: parameters, the flag and the connection.
  py_waiting::run(&self, [&] { opened = self.connect(parameters); });
  return opened;
}

std::string quillfen_repr(py::handle self, const Quillfen& connection) {
  // The name is taken from the instance's Python type, so a subclass shows its own name.
  std::string text = "<quillfen." + std::string(py::str(py::type::handle_of(self).attr("__qualname__")));
  for (const auto& [name, value] : connection.summary()) {
    // The values are passed through Python's repr(), which quotes them and escapes control
    // characters, so the text stays on one line.
    text += " " + name + "=" + std::string(py::repr(decode(value)));
  }
  if (connection.connected()) {
    text += " connected>";
  } else if (connection.closed_by_system()) {
    text += " closed by the SAP system>";
  } else {
    text += " not connected>";
  }
  return text;
}

// Runs a native operation of a connection, or of a caller over it, without
// the interpreter lock (see py_waiting).
template <class Work>
void waiting(Quillfen* connection, Work&& work) {
  // work must not touch Python objects, as the lock is not held while it runs. The callers
  // therefore convert arguments beforehand, let work write to native variables captured by
  // reference, and convert those after the return.
  py_waiting::run(connection, std::forward<Work>(work));
}

// The reverse of set_timeout(): the native side expresses "no limit" as a negative number, which
// Python sees as None.
py::object optional_seconds(double seconds) {
  return seconds < 0 ? py::object(py::none()) : py::object(py::float_(seconds));
}

void set_timeout(Quillfen& connection, const py::object& seconds) {
  if (seconds.is_none()) {
    connection.set_timeout(-1);
    return;
  }
  // Texts such as "30" are refused. A bool is an int to Python, so True passes and means one
  // second.
  if (!PyFloat_Check(seconds.ptr()) && !PyLong_Check(seconds.ptr())) {
    throw py::type_error("timeout must be a number of seconds or None, not " + type_name(seconds));
  }
  const double value = seconds.cast<double>();
  // Written as a negation so that NaN, for which each comparison is false, is refused together
  // with zero and negative numbers.
  if (!(value > 0)) throw py::value_error("timeout must be a positive number of seconds, or None");
  connection.set_timeout(value);
}

// ---- Table reads ----

std::vector<std::string> field_names(const py::object& fields) {
  std::vector<std::string> names;
  if (fields.is_none()) return names;
  // A str can be iterated too: without this check "MATNR" would be taken as the five fields M, A,
  // T, N and R.
  if (is_text(fields)) throw py::type_error("fields takes a list of field names, not a single name");
  for (const py::handle name : fields) {
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("fields: a field name is a str, not " + type_name(name));
    names.push_back(name.cast<std::string>());
  }
  return names;
}

// One string, or strings joined with a blank.
std::string condition_text(const py::object& where) {
  if (where.is_none()) return {};
  // A single string is used as it is; iterating over it would put blanks between its characters.
  if (PyUnicode_Check(where.ptr())) return where.cast<std::string>();
  std::string text;
  for (const py::handle part : where) {
    if (!PyUnicode_Check(part.ptr())) throw py::type_error("where: a condition is a str, not " + type_name(part));
    // ["A = 1", "AND B = 2"] gives "A = 1 AND B = 2". No AND is added, so the parts have to bring
    // their own operators. An empty sequence gives the same empty text as None.
    text += (text.empty() ? "" : " ") + part.cast<std::string>();
  }
  return text;
}

// The read_table binding fills this by position, so the order of the members must match its
// initialiser. The defaults repeat those of the Python signature, which has to be changed along
// with them.
struct TableArguments {
  std::string table;
  py::object fields = py::none();
  py::object where = py::none();
  py::object max_rows = py::none();
  std::int64_t batch_rows = 50000;
  bool typed = true;
  std::string reader = "RFC_READ_TABLE";
  py::object progress = py::bool_(false);
  unsigned parallel = 1;
  py::object part = py::none();
  unsigned max_parallel = 16;
};

// Turns the Python arguments into native options while the interpreter lock is held, and raises
// ValueError or TypeError for bad ones before the SAP system is asked anything.
sap_rfc::ReadOptions read_options(const TableArguments& arguments) {
  sap_rfc::ReadOptions options;
  options.table = arguments.table;
  options.fields = field_names(arguments.fields);
  options.where = condition_text(arguments.where);
  if (!arguments.max_rows.is_none()) {
    // 0 is a valid limit. With None the default of ReadOptions stays in place.
    options.max_rows = arguments.max_rows.cast<std::int64_t>();
    if (options.max_rows < 0) throw py::value_error("max_rows must be None or at least 0");
  }
  if (arguments.batch_rows <= 0) throw py::value_error("batch_rows must be at least 1");
  options.batch_rows = arguments.batch_rows;
  options.typed = arguments.typed;
  options.reader = arguments.reader;
  if (arguments.parallel == 0) throw py::value_error("parallel must be at least 1");
  // The SAP system and the RFC library limit the connections of a process and of a user.
  options.parallel = std::min(arguments.parallel, std::max(arguments.max_parallel, 1u));
  if (!arguments.part.is_none()) {
    // Read as signed numbers so that a negative k reaches the range check and its message. With n
    // = 4 the parts are (0, 4) to (3, 4); (4, 4) is refused.
    const auto part = arguments.part.cast<std::pair<std::int64_t, std::int64_t>>();
    if (part.second < 1 || part.first < 0 || part.first >= part.second) {
      throw py::value_error("part must be (k, n) with 0 <= k < n");
    }
    options.part_index = static_cast<unsigned>(part.first);
    options.part_count = static_cast<unsigned>(part.second);
  }
  return options;
}

// Takes self as a Python object, not as a Caller, because the TableStream is handed that object
// next to the native connection.
std::unique_ptr<py_tables::TableStream> read_table(const py::object& self, const TableArguments& arguments) {
  // The cast goes through Native, so an instance whose __init__ never ran raises TypeError here as
  // well.
  const SapFunctionCaller& native = *py::cast<Caller>(self).object;
  const sap_rfc::ReadOptions options = read_options(arguments);
  // Built while the lock is still held, since it is given the Python object passed as progress.
  auto progress = std::make_unique<py_tables::Progress>(arguments.progress, options.table, options.max_rows);
  std::shared_ptr<sap_rfc::TableReader> reader;
  // The TableReader is constructed without the lock, so its work must stay with native data;
  // options was prepared for that.
  waiting(native.connection(), [&] { reader = std::make_shared<sap_rfc::TableReader>(native.connection(), options); });
  return std::make_unique<py_tables::TableStream>(self, native.connection(), std::move(reader), std::move(progress));
}

}  // namespace

// mod_gil_used() declares that the module depends on the interpreter lock; a free-threaded Python
// then turns the lock on when it imports the module. Shared state such as error_classes has no
// lock of its own.
PYBIND11_MODULE(quillfen, m, py::mod_gil_used()) {
  // The destructor closes the connection, which may wait for the server.
  py::class_<Quillfen> quillfen(m, "Quillfen", py::release_gil_before_calling_cpp_dtor());
  // The classes are registered before any method is defined, so that signatures in docstrings can
  // name them by their Python names.
  py::class_<SapFunctionCaller> caller(m, "SapFunctionCaller");
  // Dropping a stream may wait for the pages that its connections are reading.
  py::class_<py_tables::TableStream> stream(m, "TableStream", py::release_gil_before_calling_cpp_dtor());
  py::class_<py_tables::TableBatch> batch(m, "TableBatch");
  py::class_<py_tables::BatchIterator> batches(m, "TableBatchIterator");
  // Has to run before the translator is registered, because translate_errors() raises the classes
  // stored here.
  define_error_classes(m);
  py::register_exception_translator(&translate_errors);
  PyDateTime_IMPORT;
  // The import macro reports failure through a null pointer. The date and time checks in
  // to_input() read this table, so the module must not load without it.
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();

  // Overloads are tried in order: Quillfen() without arguments takes this one and makes an
  // unconnected object to be opened with connect(), while any keyword leads to
  // connect_with_kwargs().
  quillfen.def(py::init<>())
      .def(py::init(&connect_with_kwargs), "Connect to SAP using SAP NetWeaver RFC SDK with connection parameters")
      .def(
          "connect",
          [](Connection self, const py::args& args, const py::kwargs& kwargs) {
            return connect_with_args(*self.object, args, kwargs);
          },
          "Connect to SAP using SAP NetWeaver RFC SDK")
      .def(
          "con", [](Connection self) { return self->con(); }, "Get the RFC connection handle (internal use)")
      .def(
          "check_connection",
          [](Connection self) {
            bool alive = false;
            // The lambda writes into alive, and waiting() returns after it has finished, so the
            // value is converted with the lock held again.
            waiting(self.object, [&] { alive = self->check_connection(); });
            return alive;
          },
          "Ping the SAP system to check connection")
      .def(
          "close_connection", [](Connection self) { waiting(self.object, [&] { self->close_connection(); }); },
          "Close the SAP connection")
      .def(
          "get_library_info", [](Connection self) { return self->get_library_info(); },
          "Get library information from SAP")
      .def_property_readonly(
          "connected", [](Connection self) { return self->connected(); },
          "True while the connection is open, answered without asking the SAP system")
      .def_property(
          "timeout", [](Connection self) { return optional_seconds(self->timeout()); },
          [](Connection self, const py::object& seconds) { set_timeout(*self.object, seconds); },
          "Seconds a call may wait for the SAP system before it is cancelled (CommunicationError, RFC_CANCELED); "
          "None: no limit")
      .def(
          "cancel", [](Connection self) { py_waiting::without_gil([&] { self->cancel("cancelled"); }); },
          "Cancel the call that is waiting for the SAP system on this connection, from another thread; the SAP "
          "system then closes the connection")
      .def(
          "attributes",
          [](Connection self) {
            std::vector<std::pair<std::string, std::string>> attributes;
            // Fetched into native pairs first; the dict is built afterwards, when Python objects
            // may be created again.
            waiting(self.object, [&] { attributes = self->attributes(); });
            return pairs_to_dict(attributes);
          },
          "The connection's attributes (RfcGetConnectionAttributes): sysid, client, user, language, host, ...")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](Connection self, const py::object&, const py::object&, const py::object&) {
            // Returns None to Python, so an exception raised inside the with block is passed on
            // after the connection is closed.
            waiting(self.object, [&] { self->close_connection(); });
          },
          "Close the connection on leaving the with block", py::arg("exc_type"), py::arg("exc"), py::arg("traceback"))
      .def("__repr__", [](py::handle self) { return quillfen_repr(self, *py::cast<Connection>(self).object); });

  caller
      .def(py::init([](Native<Quillfen, true> connection) {
             // The native caller gets a bare pointer, null if None was given. keep_alive ties the
             // Python connection to the caller's lifetime, so the pointer does not outlive its
             // object.
             return std::make_unique<SapFunctionCaller>(connection.object);
           }),
           py::keep_alive<1, 2>())
      .def(
          "get_function_description",
          [](Caller self, const std::string& function_name) {
            RowList rows;
            waiting(self->connection(), [&] { rows = self->get_function_description(function_name); });
            return rows_to_list(rows, kDescriptionKeys);
          },
          "Get function metadata from SAP", py::arg("function_name"))
      .def(
          "call",
          [](Caller self, const std::string& func, const py::args&, py::kwargs kwargs) {
            ScalarParams scalars;
            TableParams tables;
            try {
              // Conversion may run user code through str(), so it takes place here with the lock
              // held, before the call to SAP.
              std::tie(scalars, tables) = parse_kwargs(std::move(kwargs));
            } catch (const NotARow& bad) {
              // If require_table() throws, its error is the one Python sees; otherwise the
              // TypeError about the element follows. It runs through waiting() like the other
              // native operations.
              waiting(self->connection(), [&] { self->require_table(func, bad.table); });
              throw py::type_error(bad.message);
            }
            CallResult result;
            waiting(self->connection(), [&] { result = self->call(func, scalars, tables); });
            // Moved because result_to_dict() consumes the rows while converting them, which keeps
            // native and Python copies of a large table from existing in full side by side.
            return result_to_dict(std::move(result));
          },
          "Call a function with parameters and return results as a map", py::arg("func"))
      .def(
          "get_table_metadata",
          [](Caller self, const std::string& table_name) {
            RowList rows;
            waiting(self->connection(), [&] { rows = self->get_table_metadata(table_name); });
            return rows_to_list(rows, kMetadataKeys);
          },
          "Get table metadata from SAP", py::arg("table_name"))
      .def(
          "invoke",
          [](Caller self, const std::string& func, const py::kwargs& kwargs) {
            // func is positional only in this method, so a function module's own parameter called
            // func can still be given as a keyword.
            const Input::Fields parameters = kwargs_to_inputs(kwargs);
            sap_rfc::Outputs outputs;
            waiting(self->connection(), [&] { outputs = self->invoke(func, parameters); });
            return outputs_to_dict(outputs);
          },
          "Call a function module with its whole interface: keywords are parameters by the function module's "
          "names; a dict is a structure, a list of dicts a table, bytes are binary for BYTE and XSTRING, dates and "
          "times take SAP's forms, None keeps the default, anything else is its str(). Returns every EXPORT, "
          "CHANGING and TABLES parameter: text, dicts and lists of dicts, nested as the function module's types.",
          py::arg("func"), py::pos_only())
      .def(
          "describe_function",
          [](Caller self, const std::string& function_name) {
            std::vector<sap_rfc::ParameterDescription> parameters;
            waiting(self->connection(), [&] { parameters = self->describe_function(function_name); });
            // Built from native descriptions after the lock is back, with nested fields expanded
            // by fields_to_list().
            return description_to_list(parameters);
          },
          "Describe a function module's parameters as get_function_description does, with the fields of "
          "structures and tables (name, type, length, decimals, text, fields)",
          py::arg("function_name"))
      .def(
          "read_table",
          [](const py::object& self, std::string table, py::object fields, py::object where, py::object max_rows,
             std::int64_t batch_rows, bool typed, std::string reader, py::object progress, unsigned parallel,
             py::object part, unsigned max_parallel) {
            // Aggregate initialisation by position: the order here has to follow the members of
            // TableArguments.
            return read_table(self, TableArguments{std::move(table), std::move(fields), std::move(where),
                                                   std::move(max_rows), batch_rows, typed, std::move(reader),
                                                   std::move(progress), parallel, std::move(part), max_parallel});
          },
          "Read a dictionary table into typed columns, a page of batch_rows rows per RFC call; returns a "
          "TableStream (Arrow PyCapsule interface, to_arrow(), to_pandas(), to_pylist(), iter_batches())",
          py::arg("table"), py::arg("fields") = py::none(), py::arg("where") = py::none(), py::kw_only(),
          py::arg("max_rows") = py::none(), py::arg("batch_rows") = 50000, py::arg("typed") = true,
          py::arg("reader") = "RFC_READ_TABLE", py::arg("progress") = false, py::arg("parallel") = 1,
          py::arg("part") = py::none(), py::arg("max_parallel") = 16);

  using py_tables::TableBatch;
  using py_tables::TableStream;
  // iter_batches() keeps the stream alive as long as the iterator exists, so a loop over the
  // batches of a temporary stream works.
  stream.def_property_readonly("schema", &TableStream::schema_list, "The columns: (name, Arrow type) pairs")
      .def("__arrow_c_schema__", &TableStream::arrow_c_schema)
      .def("__arrow_c_stream__", &TableStream::arrow_c_stream, py::arg("requested_schema") = py::none())
      .def("iter_batches", &TableStream::iter_batches, py::keep_alive<0, 1>(), "The batches, one per page")
      .def("to_arrow", &TableStream::to_arrow, "A pyarrow.Table")
      .def("to_pandas", &TableStream::to_pandas, "A pandas.DataFrame, through pyarrow")
      .def("to_pylist", &TableStream::to_pylist, "A list of dicts of Python values; needs no pyarrow");
  batch.def("__len__", &TableBatch::size)
      .def("to_pylist", &TableBatch::to_pylist, "A list of dicts of Python values")
      .def("__arrow_c_schema__", &TableBatch::arrow_c_schema)
      .def("__arrow_c_array__", &TableBatch::arrow_c_array, py::arg("requested_schema") = py::none());
  // An iterator returns itself from __iter__, which lets a half-used one be handed to another for
  // loop and continue where it stopped.
  batches.def("__iter__", [](py::object self) { return self; }).def("__next__", &py_tables::BatchIterator::next);
}
