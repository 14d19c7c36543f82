#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Quillfen.h"
#include "SapFunctionCaller.h"

namespace py = pybind11;
using sap_rfc::CallResult;
using sap_rfc::Row;
using sap_rfc::RowList;
using sap_rfc::SapFunctionCaller;
using sap_rfc::ScalarParams;
using sap_rfc::TableParams;
using sap_rfc::TableRows;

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

namespace {

// None is the empty text, bytes pass raw, everything else is its str().
std::string py_value_to_string(py::handle value) {
  if (value.is_none()) return {};
  if (PyBytes_Check(value.ptr())) {
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  return py::str(value).cast<std::string>();
}

// Each element is owned while it is used: str() of a value runs user code,
// which may change the list or dict being walked.
template <class Visit>
void for_each_item(py::handle list, Visit&& visit) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    visit(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
  }
}

template <class Visit>
void for_each_entry(py::handle dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    visit(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
  }
}

RowList list_to_rows(const std::string& name, py::handle list) {
  RowList rows;
  if (name == "FIELDS") {
    for_each_item(list, [&](const py::object& element) {
      Row row;
      row.emplace("FIELDNAME", element.cast<std::string>());
      rows.push_back(std::move(row));
    });
    return rows;
  }
  for_each_item(list, [&](const py::object& element) {
    if (!PyDict_Check(element.ptr())) return;
    Row row;
    for_each_entry(element, [&](const py::object& key, const py::object& value) {
      std::string text = py_value_to_string(value);
      row.insert_or_assign(py::str(key).cast<std::string>(), std::move(text));
    });
    rows.push_back(std::move(row));
  });
  return rows;
}

py::str decode(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::list rows_to_list(const RowList& rows) {
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    py::dict row;
    for (const auto& [field, value] : rows[i]) row[decode(field)] = decode(value);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return out;
}

// Field names are decoded once per table and shared by all of its rows; each
// block of native rows is released as soon as it has been converted.
py::list rows_to_list(TableRows& rows) {
  std::vector<py::str> names;
  names.reserve(rows.fields().size());
  for (const std::string& field : rows.fields()) names.push_back(decode(field));
  const Py_ssize_t width = static_cast<Py_ssize_t>(names.size());
  py::list out(rows.size());
  Py_ssize_t index = 0;
  rows.drain([&](const std::string_view* values) {
    py::object row = py::reinterpret_steal<py::object>(_PyDict_NewPresized(width));
    if (!row) throw py::error_already_set();
    for (Py_ssize_t f = 0; f < width; ++f) {
      PyObject* value = PyUnicode_DecodeUTF8(values[f].data(), static_cast<Py_ssize_t>(values[f].size()), nullptr);
      if (value == nullptr) throw py::error_already_set();
      const int failed = PyDict_SetItem(row.ptr(), names[static_cast<std::size_t>(f)].ptr(), value);
      Py_DECREF(value);
      if (failed != 0) throw py::error_already_set();
    }
    PyList_SET_ITEM(out.ptr(), index++, row.release().ptr());
  });
  return out;
}

py::dict result_to_dict(CallResult result) {
  py::dict out;
  for (auto& [name, rows] : result) out[decode(name)] = rows_to_list(rows);
  return out;
}

constexpr const char* kLogonNames[] = {"user", "passwd", "ashost", "sysnr"};

std::unique_ptr<Quillfen> connect_with_kwargs(const py::args& args, const py::kwargs& kwargs) {
  if (!args.empty()) throw py::type_error("Quillfen() takes keyword arguments only: user, passwd, ashost, sysnr");
  for (const char* key : kLogonNames) {
    if (!kwargs.contains(key)) throw py::value_error("Quillfen requires kwargs: user, passwd, ashost, sysnr");
  }
  auto connection = std::make_unique<Quillfen>();
  const auto user = kwargs["user"].cast<std::string>();
  const auto passwd = kwargs["passwd"].cast<std::string>();
  const auto ashost = kwargs["ashost"].cast<std::string>();
  const auto sysnr = kwargs["sysnr"].cast<std::string>();
  if (!connection->connect(user, passwd, ashost, sysnr)) throw std::runtime_error("Unable to connect to SAP");
  return connection;
}

// connect(user, passwd, ashost, sysnr), each by position or keyword. The
// arguments are matched here rather than by pybind11, whose report of a
// failed match repeats every argument given, the password among them.
bool connect_with_args(Quillfen& self, const py::args& args, const py::kwargs& kwargs) {
  constexpr std::size_t count = std::size(kLogonNames);
  if (args.size() > count) {
    throw py::type_error("connect() takes 4 arguments (" + std::to_string(args.size()) + " given)");
  }
  py::object given[count];
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (const auto& [key, value] : kwargs) {
    const auto name = key.cast<std::string>();
    const auto* found = std::find(std::begin(kLogonNames), std::end(kLogonNames), name);
    if (found == std::end(kLogonNames))
      throw py::type_error("connect() got an unexpected keyword argument '" + name + "'");
    py::object& slot = given[static_cast<std::size_t>(found - std::begin(kLogonNames))];
    if (slot) throw py::type_error("connect() got multiple values for argument '" + name + "'");
    slot = py::reinterpret_borrow<py::object>(value);
  }
  std::string values[count];
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = kLogonNames[i];
    if (!given[i]) throw py::type_error("connect() missing required argument '" + name + "'");
    py::detail::make_caster<std::string> text;
    if (!text.load(given[i], false)) {
      throw py::type_error("connect(): argument '" + name +
                           "' must be str, bytes or bytearray (UTF-8 encodable), not " +
                           std::string(Py_TYPE(given[i].ptr())->tp_name));
    }
    values[i] = py::detail::cast_op<std::string&&>(std::move(text));
  }
  return self.connect(values[0], values[1], values[2], values[3]);
}

}  // namespace

// Sorts keyword arguments into scalar and table parameters: a list is a table
// (its dict elements are rows; for FIELDS, each element is one field name),
// anything else a scalar sent as its text.
std::pair<ScalarParams, TableParams> parse_kwargs(py::kwargs kwargs) {
  ScalarParams scalars;
  TableParams tables;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    auto name = key.cast<std::string>();
    if (PyList_Check(value.ptr())) {
      RowList rows = list_to_rows(name, value);
      tables.insert_or_assign(std::move(name), std::move(rows));
    } else {
      std::string text = py_value_to_string(value);
      scalars.insert_or_assign(std::move(name), std::move(text));
    }
  });
  return {std::move(scalars), std::move(tables)};
}

PYBIND11_MODULE(quillfen, m, py::mod_gil_used()) {
  using Connection = Native<Quillfen>;
  using Caller = Native<const SapFunctionCaller>;
  py::class_<Quillfen>(m, "Quillfen")
      .def(py::init<>())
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
          "check_connection", [](Connection self) { return self->check_connection(); },
          "Ping the SAP system to check connection")
      .def(
          "close_connection", [](Connection self) { self->close_connection(); }, "Close the SAP connection")
      .def(
          "get_library_info", [](Connection self) { return self->get_library_info(); },
          "Get library information from SAP");

  py::class_<SapFunctionCaller>(m, "SapFunctionCaller")
      .def(py::init([](Native<Quillfen, true> connection) {
             return std::make_unique<SapFunctionCaller>(connection.object);
           }),
           py::keep_alive<1, 2>())
      .def(
          "get_function_description",
          [](Caller self, const std::string& function_name) {
            return rows_to_list(self->get_function_description(function_name));
          },
          "Get function metadata from SAP", py::arg("function_name"))
      .def(
          "call",
          [](Caller self, const std::string& func, const py::args&, py::kwargs kwargs) {
            auto [scalars, tables] = parse_kwargs(std::move(kwargs));
            return result_to_dict(self->call(func, scalars, tables));
          },
          "Call a function with parameters and return results as a map", py::arg("func"))
      .def(
          "get_table_metadata",
          [](Caller self, const std::string& table_name) { return rows_to_list(self->get_table_metadata(table_name)); },
          "Get table metadata from SAP", py::arg("table_name"));
}
