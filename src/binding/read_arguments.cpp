// The checks of read_table's and plan_read's keywords: each value becomes its
// native option, or a TypeError or ValueError that names the keyword.
#include "binding/read_arguments.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "binding/convert.h"

namespace py_read_arguments {

namespace py = pybind11;

using py_convert::is_text;
using py_convert::type_name;
using Options = sap_rfc::ReadOptions;

namespace {

bool is_int(const py::handle value) {
  return !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr());
}

// An int's value; false when it does not fit a long long.
bool int_value(const py::handle value, long long& out) {
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  return overflow == 0;
}

// One of an option's names, as the native enumeration.
template <class Choice>
Choice choice_of(const char* option, const py::object& value,
                 std::initializer_list<std::pair<const char*, Choice>> choices) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(option) + " takes a name (a str), not " + type_name(value));
  }
  const auto given = value.cast<std::string>();
  std::string names;
  for (const auto& [name, choice] : choices) {
    if (given == name) return choice;
    names += (names.empty() ? "\"" : " or \"") + std::string(name) + "\"";
  }
  throw py::value_error(std::string(option) + " must be " + names + ", not \"" + given + "\"");
}

}  // namespace

// Names go to the SDK as zero-terminated text: U+0000 would cut them short.
std::string name_text(const char* what, const py::handle name) {
  auto text = name.cast<std::string>();
  if (text.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " contains U+0000");
  return text;
}

std::vector<std::string> field_names(const py::object& fields) {
  std::vector<std::string> names;
  if (fields.is_none()) return names;
  if (is_text(fields)) throw py::type_error("fields takes a list of field names, not a single name");
  for (const py::handle name : fields) {
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("fields: a field name is a str, not " + type_name(name));
    names.push_back(name_text("a field name", name));
  }
  return names;
}

// One string, or strings joined with a blank.
std::string condition_text(const py::object& where) {
  if (where.is_none()) return {};
  if (PyUnicode_Check(where.ptr())) return where.cast<std::string>();
  std::string text;
  for (const py::handle part : where) {
    if (!PyUnicode_Check(part.ptr())) throw py::type_error("where: a condition is a str, not " + type_name(part));
    text += (text.empty() ? "" : " ") + part.cast<std::string>();
  }
  return text;
}

// An int option from low to high: TypeError for another type (a bool
// included), ValueError outside the range; both name the option.
std::int64_t whole_number(const char* option, const py::handle value, std::int64_t low, std::int64_t high) {
  const std::string takes =
      std::string(option) + " takes an int from " + std::to_string(low) + " to " + std::to_string(high);
  if (!is_int(value)) throw py::type_error(takes + ", not " + type_name(value));
  long long number = 0;
  if (!int_value(value, number) || number < low || number > high) {
    throw py::value_error(takes + ", not " + std::string(py::str(value)));
  }
  return number;
}

// None: no limit.
std::int64_t row_limit(const py::object& max_rows) {
  if (max_rows.is_none()) return -1;
  return whole_number("max_rows", max_rows, 0, std::numeric_limits<std::int64_t>::max());
}

// Rows per call: ROWCOUNT is an INT.
std::int64_t page_size(const py::object& batch_rows) {
  return whole_number("batch_rows", batch_rows, 1, std::numeric_limits<std::int32_t>::max());
}

bool flag(const char* option, const py::object& value) {
  if (!PyBool_Check(value.ptr()))
    throw py::type_error(std::string(option) + " takes True or False, not " + type_name(value));
  return value.ptr() == Py_True;
}

std::string reader_name(const py::object& reader) {
  if (!PyUnicode_Check(reader.ptr()))
    throw py::type_error("reader takes a function module's name (a str), not " + type_name(reader));
  return name_text("reader", reader);
}

// Connections of a read: the SAP system and the RFC library limit those of a process and of a user.
unsigned connection_count(const char* option, const py::object& value) {
  return static_cast<unsigned>(whole_number(option, value, 1, std::numeric_limits<std::int32_t>::max()));
}

// A part that plan_read() planned; none: the whole selection. Parts cut by
// position, (k, n), would overlap and miss rows when the system returns
// rows in a different order on each call: they are refused.
void set_part(sap_rfc::ReadOptions& options, const py::object& part) {
  if (part.is_none()) return;
  if (PyTuple_Check(part.ptr()) || PyList_Check(part.ptr())) {
    throw py::value_error(
        "part=(k, n) is not supported: parts cut by position overlap and miss rows when the SAP system returns "
        "rows in a different order on each call. Plan the parts with caller.plan_read(table, n) and read "
        "part=parts[k]");
  }
  if (!py::isinstance<sap_rfc::TablePart>(part)) {
    throw py::type_error("part takes a TablePart from plan_read(), not " + type_name(part));
  }
  options.part = std::make_shared<const sap_rfc::TablePart>(part.cast<sap_rfc::TablePart>());
}

std::size_t part_count(const py::object& parts) {
  return static_cast<std::size_t>(whole_number("n", parts, 1, std::numeric_limits<std::int32_t>::max()));
}

Options::Lossy lossy_choice(const py::object& lossy) {
  return choice_of<Options::Lossy>("lossy", lossy,
                                   {{"refuse", Options::Lossy::Refuse}, {"text", Options::Lossy::Text}});
}

Options::Invalid invalid_choice(const py::object& invalid) {
  return choice_of<Options::Invalid>("invalid", invalid,
                                     {{"raise", Options::Invalid::Raise}, {"null", Options::Invalid::Null}});
}

Options::Currency currency_choice(const py::object& currency) {
  return choice_of<Options::Currency>(
      "currency", currency, {{"internal", Options::Currency::Internal}, {"external", Options::Currency::External}});
}

}  // namespace py_read_arguments
