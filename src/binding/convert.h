// Conversions between Python values and the native units' values: the
// keyword arguments of call() and invoke(), the results they return, texts,
// and the native object behind a Python instance.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "client/sap_function_caller.h"
#include "sdk/values.h"

// The native object of a Python instance, for the methods' self and the
// caller's connection. An instance made by __new__ without __init__ has none,
// and pybind11's own conversion would hand over uninitialised memory in its
// place; here it raises TypeError. With NoneAllowed, None gives a null object.
template <class T, bool NoneAllowed = false>
struct Native {
  T* object = nullptr;
  T* operator->() const { return object; }
};

namespace pybind11::detail {
template <class T, bool NoneAllowed>
struct type_caster<Native<T, NoneAllowed>> {
  using Value = Native<T, NoneAllowed>;
  PYBIND11_TYPE_CASTER(Value, make_caster<T>::name);

  bool load(handle src, bool) {
    if (NoneAllowed && src.is_none()) return true;
    const type_info* info = get_type_info(typeid(T));
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    const value_and_holder held = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
    if (!held.holder_constructed()) {
      throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) + ".__init__() was not called");
    }
    value.object = static_cast<T*>(held.value_ptr());
    return true;
  }
  static handle cast(const Value&, return_value_policy, handle) = delete;
};
}  // namespace pybind11::detail

namespace py_convert {

namespace py = pybind11;

// Imports the datetime C API that the conversions of dates and times use.
void define_conversions(py::module_& m);

// ---- from Python ----

std::string type_name(py::handle value);
// str, bytes or bytearray.
bool is_text(py::handle value);

// Calls visit(key, value) for each entry, each owned while it is used: str()
// of a value runs user code, which may change the dict being walked.
template <class Visit>
void for_each_entry(py::handle dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    visit(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
  }
}

// An argument of `function` that is text: str, bytes or bytearray, as UTF-8;
// TypeError naming the argument, never its value, otherwise.
std::string text_argument(const char* function, const std::string& name, py::handle value);

// A list element of call()'s keywords that is no row: a TypeError, unless the
// keyword names no table parameter at all, which call() reports first as it
// does for rows.
struct NotARow {
  std::string table;
  std::string message;
};

// Sorts call()'s keyword arguments into scalar and table parameters: a list
// is a table (its dict elements are rows; for FIELDS, a text element is one
// field name), anything else a scalar sent as its text. Throws NotARow.
std::pair<sap_rfc::ScalarParams, sap_rfc::TableParams> parse_kwargs(const py::kwargs& kwargs);

// invoke()'s keyword arguments: a dict is a structure, a list or tuple a
// table of dict rows, bytes-like values are binary, dates and times take
// SAP's forms, None leaves the default, anything else is its str().
sap_rfc::Input::Fields kwargs_to_inputs(const py::kwargs& kwargs);

// ---- to Python ----

// UTF-8 as str; a malformed text raises UnicodeDecodeError.
py::str decode(std::string_view text);

// The rows of get_function_description and get_table_metadata, with their keys.
py::list description_rows(const sap_rfc::RowList& rows);
py::list metadata_rows(const sap_rfc::RowList& rows);
// call()'s tables, each a list of dicts; the native rows are released as they go.
py::dict result_to_dict(sap_rfc::CallResult result);
// invoke()'s parameters: text, dicts and lists of dicts, nested as their types.
py::dict outputs_to_dict(const sap_rfc::Outputs& outputs);
py::list description_to_list(const std::vector<sap_rfc::ParameterDescription>& parameters);
py::dict pairs_to_dict(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace py_convert
