/*
 * Binds function calls, metadata lookups and table reads to Python. Each function turns its Python
 * arguments into C++ values, does the remote work in a lambda given to py_waiting::run together
 * with the caller's connection, and builds Python objects from the result only after run returns.
 * The lambdas themselves handle C++ values alone, and new ones should keep to that. read_table
 * differs: it only gathers options and leaves the reading to the stream it opens.
 */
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
#include "binding/read_arguments.h"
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
using py_read_arguments::condition_text;
using py_read_arguments::connection_count;
using py_read_arguments::currency_choice;
using py_read_arguments::field_names;
using py_read_arguments::flag;
using py_read_arguments::invalid_choice;
using py_read_arguments::lossy_choice;
using py_read_arguments::page_size;
using py_read_arguments::part_count;
using py_read_arguments::reader_name;
using py_read_arguments::row_limit;
using py_read_arguments::set_part;
using sap_rfc::SapFunctionCaller;

std::unique_ptr<SapFunctionCaller> make_caller(Native<Quillfen, true> connection) {
  return std::make_unique<SapFunctionCaller>(connection.object);
}

// The rows are declared outside the lambda so that they outlive the run; the Python list is made
// from them afterwards.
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

py::list describe_function(Caller self, const std::string& function_name, bool must_exist) {
  using IfMissing = SapFunctionCaller::IfMissing;
  // By default an unknown function module gives an empty list; only must_exist asks for an error.
  const IfMissing if_missing = must_exist ? IfMissing::Raise : IfMissing::Empty;
  std::vector<sap_rfc::ParameterDescription> parameters;
  py_waiting::run(self->connection(), [&] { parameters = self->describe_function(function_name, if_missing); });
  return py_convert::description_to_list(parameters);
}

// A list element that is no row raises TypeError, after the error of a
// keyword that names no table parameter, as call() reports it for rows.
py::dict call(Caller self, const std::string& func, const py::args&, const py::kwargs& kwargs) {
  sap_rfc::ScalarParams scalars;
  sap_rfc::TableParams tables;
  try {
    // A bad row is found while the arguments are still being converted, so the function module has
    // not been called when the handler runs.
    std::tie(scalars, tables) = py_convert::parse_kwargs(kwargs);
  } catch (const py_convert::NotARow& bad) {
    // If this check throws, its error is the one Python sees; the TypeError below follows only
    // when the check returns normally.
    py_waiting::run(self->connection(), [&] { self->require_table(func, bad.table); });
    throw py::type_error(bad.message);
  }
  sap_rfc::CallResult result;
  py_waiting::run(self->connection(), [&] { result = self->call(func, scalars, tables); });
  return py_convert::result_to_dict(std::move(result));
}

// tables="arrow": table parameters as ArrowTables; "dicts": lists of dicts.
bool tables_as_arrow(const py::object& tables) {
  // The type is tested before the cast so that None, True or a number ends in the same ValueError,
  // shown by its repr, as an unknown string does.
  if (PyUnicode_Check(tables.ptr())) {
    const auto name = tables.cast<std::string>();
    if (name == "arrow" || name == "dicts") return name == "arrow";
  }
  throw py::value_error("tables must be \"dicts\" or \"arrow\", not " + std::string(py::repr(tables)));
}

// The binding makes func positional-only, so a function module parameter that is itself named func
// can still be passed as a keyword. The keyword tables is taken by the option and never reaches
// kwargs.
py::dict invoke(Caller self, const std::string& func, const py::object& tables_option, const py::kwargs& kwargs) {
  // Checked first, so a wrong option fails before any parameter is converted or any call is made.
  const bool arrow = tables_as_arrow(tables_option);
  const sap_rfc::Input::Fields parameters = py_convert::kwargs_to_inputs(kwargs);
  sap_rfc::Outputs outputs;
  sap_rfc::ArrowTables tables;
  try {
    // The pointer selects the form of the tables: null asks for dicts inside outputs and leaves
    // the local tables empty, so the loop below has nothing to replace.
    py_waiting::run(self->connection(), [&] { outputs = self->invoke(func, parameters, arrow ? &tables : nullptr); });
  } catch (const sap_rfc::NotARow& bad) {
    // Unlike in call(), this error comes out of the run itself, not out of the conversion of the
    // keywords, and is turned into Python's TypeError here.
    throw py::type_error(bad.what());
  }
  py::dict out = py_convert::outputs_to_dict(outputs);
  // In the place of each table's placeholder, which keeps the function module's order.
  for (sap_rfc::ArrowTable& table : tables.tables()) {
    // The warning and the copy of the name both need the table intact, so they come before the
    // move into the ArrowTable. Assigning to a key that a Python dict already has keeps its
    // position.
    py_arrow_table::warn_invalid(func, table);
    const py::str name(table.name);
    out[name] = py::cast(py_arrow_table::ArrowTable(std::move(table)));
  }
  return out;
}

// Only the options that shape the plan are taken; the others, such as max_rows and typed, keep the
// defaults of ReadOptions and are chosen when each part is read.
py::list plan_read(const py::object& self, std::string table, const py::object& parts, const py::object& fields,
                   const py::object& where, const py::object& reader, const py::object& batch_rows) {
  const SapFunctionCaller& caller = *py::cast<Caller>(self).object;
  sap_rfc::ReadOptions options;
  options.table = std::move(table);
  const std::size_t count = part_count(parts);
  options.fields = field_names(fields);
  options.where = condition_text(where);
  options.reader = reader_name(reader);
  options.batch_rows = page_size(batch_rows);
  std::vector<sap_rfc::TablePart> planned;
  // This is the planner in sap_rfc, not the binding of the same name; it works on the connection
  // directly instead of through a method of the caller.
  py_waiting::run(caller.connection(), [&] { planned = sap_rfc::plan_read(*caller.connection(), options, count); });
  py::list out;
  for (sap_rfc::TablePart& part : planned) out.append(py::cast(std::move(part)));
  return out;
}

// The options arrive as plain Python objects, so the helpers below, not pybind11's signature
// matching, decide which values are accepted and what error a wrong one gives. All of them run
// before the stream is opened.
std::unique_ptr<py_stream::TableStream> read_table(const py::object& self, std::string table, const py::object& fields,
                                                   const py::object& where, const py::object& max_rows,
                                                   const py::object& batch_rows, const py::object& typed,
                                                   const py::object& reader, const py::object& progress,
                                                   const py::object& parallel, const py::object& part,
                                                   const py::object& max_parallel, const py::object& lossy,
                                                   const py::object& invalid, const py::object& currency) {
  // A reference into the object that self holds, valid while self is alive. open_stream is given
  // both, the Python object and the native caller.
  const SapFunctionCaller& caller = *py::cast<Caller>(self).object;
  sap_rfc::ReadOptions options;
  options.table = std::move(table);
  options.fields = field_names(fields);
  options.where = condition_text(where);
  options.max_rows = row_limit(max_rows);
  options.batch_rows = page_size(batch_rows);
  options.typed = flag("typed", typed);
  options.reader = reader_name(reader);
  // The smaller count wins: 32 with a maximum of 16 gives 16, while 4 with the same maximum stays
  // 4. Raising parallel beyond 16 therefore has an effect only if max_parallel is raised too.
  options.parallel = std::min(connection_count("parallel", parallel), connection_count("max_parallel", max_parallel));
  // Unlike its neighbours this helper is handed the whole options object, with the table, fields,
  // condition and reader already filled in. Moving it above them would show it a half-filled
  // object.
  set_part(options, part);
  options.lossy = lossy_choice(lossy);
  options.invalid = invalid_choice(invalid);
  options.currency = currency_choice(currency);
  return py_stream::open_stream(self, caller, options, progress);
}

}  // namespace

// The defaults given here pass through the same helpers as values from Python, so a changed
// default must be one that its helper accepts.
void define_caller(py::class_<SapFunctionCaller>& cls) {
  // keep_alive ties argument 2, the connection, to argument 1, the new caller: Python cannot
  // collect the connection object while a caller built on it still exists.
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
           "structures and tables (name, type, length, decimals, text, fields). must_exist: a function module that "
           "does not exist raises (AbapApplicationError FU_NOT_FOUND) instead of giving []",
           py::arg("function_name"), py::kw_only(), py::arg("must_exist") = false)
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
