#include "binding/caller.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "binding/arrow_table.h"
#include "binding/convert.h"
#include "binding/stream.h"
#include "binding/waiting.h"
#include "client/quillfen.h"
#include "client/sap_function_caller.h"
#include "table/table_parameters.h"
#include "table/table_reader.h"

namespace py_caller {

namespace py = pybind11;

namespace {

using Caller = Native<const sap_rfc::SapFunctionCaller>;
using py_convert::is_text;
using py_convert::type_name;
using sap_rfc::SapFunctionCaller;

std::unique_ptr<SapFunctionCaller> make_caller(Native<Quillfen, true> connection) {
  return std::make_unique<SapFunctionCaller>(connection.object);
}

py::list get_function_description(Caller self, const std::string& function_name) {
  sap_rfc::RowList rows;
  py_waiting::run(self->connection(), [&] { rows = self->get_function_description(function_name); });
  return py_convert::description_rows(rows);
}

py::list get_table_metadata(Caller self, const std::string& table_name) {
  sap_rfc::RowList rows;
  py_waiting::run(self->connection(), [&] { rows = self->get_table_metadata(table_name); });
  return py_convert::metadata_rows(rows);
}

py::list describe_function(Caller self, const std::string& function_name) {
  std::vector<sap_rfc::ParameterDescription> parameters;
  py_waiting::run(self->connection(), [&] { parameters = self->describe_function(function_name); });
  return py_convert::description_to_list(parameters);
}

// A list element that is no row raises TypeError, after the error of a
// keyword that names no table parameter, as call() reports it for rows.
py::dict call(Caller self, const std::string& func, const py::args&, const py::kwargs& kwargs) {
  sap_rfc::ScalarParams scalars;
  sap_rfc::TableParams tables;
  try {
    std::tie(scalars, tables) = py_convert::parse_kwargs(kwargs);
  } catch (const py_convert::NotARow& bad) {
    py_waiting::run(self->connection(), [&] { self->require_table(func, bad.table); });
    throw py::type_error(bad.message);
  }
  sap_rfc::CallResult result;
  py_waiting::run(self->connection(), [&] { result = self->call(func, scalars, tables); });
  return py_convert::result_to_dict(std::move(result));
}

// tables="arrow": table parameters as ArrowTables; "dicts": lists of dicts.
bool tables_as_arrow(const py::object& tables) {
  if (PyUnicode_Check(tables.ptr())) {
    const auto name = tables.cast<std::string>();
    if (name == "arrow" || name == "dicts") return name == "arrow";
  }
  throw py::value_error("tables must be \"dicts\" or \"arrow\", not " + std::string(py::repr(tables)));
}

py::dict invoke(Caller self, const std::string& func, const py::object& tables_option, const py::kwargs& kwargs) {
  const bool arrow = tables_as_arrow(tables_option);
  const sap_rfc::Input::Fields parameters = py_convert::kwargs_to_inputs(kwargs);
  sap_rfc::Outputs outputs;
  sap_rfc::ArrowTables tables;
  try {
    py_waiting::run(self->connection(), [&] { outputs = self->invoke(func, parameters, arrow ? &tables : nullptr); });
  } catch (const sap_rfc::NotARow& bad) {
    throw py::type_error(bad.what());
  }
  py::dict out = py_convert::outputs_to_dict(outputs);
  // In the place of each table's placeholder, which keeps the function module's order.
  for (sap_rfc::ArrowTable& table : tables.tables()) {
    py_arrow_table::warn_invalid(func, table);
    const py::str name(table.name);
    out[name] = py::cast(py_arrow_table::ArrowTable(std::move(table)));
  }
  return out;
}

// ---- read_table's arguments ----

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

py::list plan_read(const py::object& self, std::string table, const py::object& parts, const py::object& fields,
                   const py::object& where, const py::object& reader, const py::object& batch_rows) {
  const SapFunctionCaller& caller = *py::cast<Caller>(self).object;
  sap_rfc::ReadOptions options;
  options.table = std::move(table);
  const auto count = static_cast<std::size_t>(whole_number("n", parts, 1, std::numeric_limits<std::int32_t>::max()));
  options.fields = field_names(fields);
  options.where = condition_text(where);
  options.reader = reader_name(reader);
  options.batch_rows = page_size(batch_rows);
  std::vector<sap_rfc::TablePart> planned;
  py_waiting::run(caller.connection(), [&] { planned = sap_rfc::plan_read(*caller.connection(), options, count); });
  py::list out;
  for (sap_rfc::TablePart& part : planned) out.append(py::cast(std::move(part)));
  return out;
}

std::unique_ptr<py_stream::TableStream> read_table(const py::object& self, std::string table, const py::object& fields,
                                                   const py::object& where, const py::object& max_rows,
                                                   const py::object& batch_rows, const py::object& typed,
                                                   const py::object& reader, const py::object& progress,
                                                   const py::object& parallel, const py::object& part,
                                                   const py::object& max_parallel, const py::object& lossy,
                                                   const py::object& invalid, const py::object& currency) {
  using Options = sap_rfc::ReadOptions;
  const SapFunctionCaller& caller = *py::cast<Caller>(self).object;
  sap_rfc::ReadOptions options;
  options.table = std::move(table);
  options.fields = field_names(fields);
  options.where = condition_text(where);
  options.max_rows = row_limit(max_rows);
  options.batch_rows = page_size(batch_rows);
  options.typed = flag("typed", typed);
  options.reader = reader_name(reader);
  options.parallel = std::min(connection_count("parallel", parallel), connection_count("max_parallel", max_parallel));
  set_part(options, part);
  options.lossy =
      choice_of<Options::Lossy>("lossy", lossy, {{"refuse", Options::Lossy::Refuse}, {"text", Options::Lossy::Text}});
  options.invalid = choice_of<Options::Invalid>("invalid", invalid,
                                                {{"raise", Options::Invalid::Raise}, {"null", Options::Invalid::Null}});
  options.currency = choice_of<Options::Currency>(
      "currency", currency, {{"internal", Options::Currency::Internal}, {"external", Options::Currency::External}});
  return py_stream::open_stream(self, caller, options, progress);
}

}  // namespace

void define_caller(py::class_<SapFunctionCaller>& cls) {
  cls.def(py::init(&make_caller), py::keep_alive<1, 2>())
      .def("get_function_description", &get_function_description, "Get function metadata from SAP",
           py::arg("function_name"))
      .def("call", &call, "Call a function with parameters and return results as a map", py::arg("func"))
      .def("get_table_metadata", &get_table_metadata, "Get table metadata from SAP", py::arg("table_name"))
      .def("invoke", &invoke,
           "Call a function module with its whole interface: keywords are parameters by the function module's "
           "names; a dict is a structure, a list of dicts a table, bytes are binary for BYTE and XSTRING, dates and "
           "times take SAP's forms, None keeps the default, anything else is its str(). Returns every EXPORT, "
           "CHANGING and TABLES parameter: text, dicts and lists of dicts, nested as the function module's types. "
           "tables=\"arrow\": each table parameter as an ArrowTable (Arrow PyCapsule stream, to_arrow()), its "
           "columns typed as read_table types dictionary fields.",
           py::arg("func"), py::pos_only(), py::kw_only(), py::arg("tables") = "dicts")
      .def("describe_function", &describe_function,
           "Describe a function module's parameters as get_function_description does, with the fields of "
           "structures and tables (name, type, length, decimals, text, fields)",
           py::arg("function_name"))
      .def("read_table", &read_table,
           "Read a dictionary table into typed columns, a page of batch_rows rows per RFC call; returns a "
           "TableStream (Arrow PyCapsule interface, to_arrow(), to_pandas(), to_pylist(), iter_batches()). "
           "lossy: \"refuse\" (fields whose values the reader cannot give whole are left out, or an error when "
           "named) or \"text\" (as the text that arrives); invalid: \"raise\" or \"null\" (a stored value "
           "that is no value of its type becomes a null, counted in TableStream.invalid); currency: \"internal\" "
           "(amounts as stored) or \"external\" (in their currency's decimals, from TCURX)",
           py::arg("table"), py::arg("fields") = py::none(), py::arg("where") = py::none(), py::kw_only(),
           py::arg("max_rows") = py::none(), py::arg("batch_rows") = 50000, py::arg("typed") = true,
           py::arg("reader") = "RFC_READ_TABLE", py::arg("progress") = false, py::arg("parallel") = 1,
           py::arg("part") = py::none(), py::arg("max_parallel") = 16, py::arg("lossy") = "refuse",
           py::arg("invalid") = "raise", py::arg("currency") = "internal")
      .def("plan_read", &plan_read,
           "Plan n parts of a read of the table from a sample of its keys: disjoint ranges of the key that "
           "together cover the selection, as picklable TableParts; read each with read_table(..., part=part)",
           py::arg("table"), py::arg("n"), py::arg("fields") = py::none(), py::arg("where") = py::none(), py::kw_only(),
           py::arg("reader") = "RFC_READ_TABLE", py::arg("batch_rows") = 50000);
}

}  // namespace py_caller
