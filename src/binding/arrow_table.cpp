/*
 * Gives finished Arrow columns to Python, either as PyCapsules for Arrow consumers or as a
 * pyarrow.Table or plain Python rows. The methods read one shared, constant table, so no export
 * uses it up and each starts again from the first batch. A capsule owns a heap-allocated C struct;
 * its destructor runs the struct's release callback if no consumer took the contents, then frees
 * the struct.
 */
#include "binding/arrow_table.h"

#include <cstddef>
#include <string>
#include <utility>

#include "arrow/arrow_export.h"
#include "binding/errors.h"
#include "binding/stream.h"

namespace py_arrow_table {

namespace {

// A consumer that imports the schema moves its contents out and sets release to null, so the
// callback runs only for a capsule that was never consumed. The struct's own memory stays with the
// capsule and is deleted in both cases.
void release_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

// The name must match the one arrow_c_stream gave the capsule; for any other, PyCapsule_GetPointer
// returns null and nothing is freed.
void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// An index at or past the end gives a batch without columns or rows beside the real schema, which
// to_arrow relies on.
py_stream::TableBatch batch_object(const sap_rfc::ArrowTable& table, std::size_t index) {
  return {table.schema, index < table.batches.size() ? table.batches[index] : arrow_export::Batch{}};
}

}  // namespace

py::list ArrowTable::schema_list() const {
  py::list out;
  for (const arrow_export::Field& field : *table->schema) out.append(py::make_tuple(field.name, field.type_text()));
  return out;
}

py::dict ArrowTable::invalid_dict() const {
  py::dict out;
  for (const auto& [field, count] : table->invalid) out[py::str(field)] = count;
  return out;
}

py::capsule ArrowTable::arrow_c_schema() const {
  auto out = std::make_unique<ArrowSchema>();
  arrow_export::export_schema(*table->schema, out.get());
  return py::capsule(out.release(), "arrow_schema", &release_schema_capsule);
}

// The batches share their buffers with the stream's arrays: nothing is copied.
py::capsule ArrowTable::arrow_c_stream(const py::object&) const {
  // The lambda holds its own reference to the table, so a stream may outlive the Python object it
  // came from. The position is captured by value, which gives each stream its own. The requested
  // schema is not looked at: the columns go out in their own types.
  std::shared_ptr<const sap_rfc::ArrowTable> rows = table;
  std::size_t next_index = 0;
  auto next = [rows, next_index](arrow_export::Batch& batch) mutable {
    // With two batches the calls give batch 0, batch 1, then false; the index stays at 2, so a
    // further call gives false again.
    if (next_index == rows->batches.size()) return false;
    batch = rows->batches[next_index++];
    return true;
  };
  auto out = std::make_unique<ArrowArrayStream>();
  arrow_export::export_stream(*table->schema, std::move(next), out.get());
  return py::capsule(out.release(), "arrow_array_stream", &release_stream_capsule);
}

py::object ArrowTable::to_arrow() const {
  const py::module_ pyarrow = py_stream::require("pyarrow");
  py::list batches;
  for (std::size_t i = 0; i < table->batches.size(); ++i) {
    batches.append(pyarrow.attr("record_batch")(py::cast(batch_object(*table, i))));
  }
  // The schema from an empty batch's capsule: a table of no rows keeps it.
  const py::object arrow_schema = pyarrow.attr("schema")(py::cast(batch_object(*table, table->batches.size())));
  return pyarrow.attr("Table").attr("from_batches")(batches, py::arg("schema") = arrow_schema);
}

py::list ArrowTable::to_pylist() const {
  py::list rows;
  for (std::size_t i = 0; i < table->batches.size(); ++i) {
    for (const py::handle row : batch_object(*table, i).to_pylist()) rows.append(row);
  }
  return rows;
}

// Two rows of a string column A and an int64 column B in table T give "<ArrowTable T: 2 rows; A:
// string, B: int64>".
std::string ArrowTable::repr() const {
  std::string columns;
  for (const arrow_export::Field& field : *table->schema) {
    columns += (columns.empty() ? "" : ", ") + field.name + ": " + field.type_text();
  }
  return "<ArrowTable " + table->name + ": " + std::to_string(table->rows) + " rows; " + columns + ">";
}

// Counts of 2 for A and 1 for B make one warning of "3 values" that lists "A 2, B 1"; a total of 1
// drops the plural s.
void warn_invalid(const std::string& function, const sap_rfc::ArrowTable& table) {
  if (table.invalid.empty()) return;
  std::int64_t total = 0;
  std::string fields;
  for (const auto& [field, count] : table.invalid) {
    total += count;
    fields += (fields.empty() ? "" : ", ") + field + " " + std::to_string(count);
  }
  py_errors::warn_data(function + ": " + std::to_string(total) + " value" + (total == 1 ? "" : "s") +
                       " of table parameter " + table.name + " were no value of their type and became nulls (" +
                       fields + "; ArrowTable.invalid has the counts)");
}

void define_arrow_table(py::class_<ArrowTable>& cls) {
  cls.def("__len__", &ArrowTable::size)
      .def("__repr__", &ArrowTable::repr)
      .def_property_readonly("schema", &ArrowTable::schema_list, "The columns: (name, Arrow type) pairs")
      .def_property_readonly("invalid", &ArrowTable::invalid_dict,
                             "Field: the number of its values that were no value of their type and became nulls")
      .def("__arrow_c_schema__", &ArrowTable::arrow_c_schema)
      .def("__arrow_c_stream__", &ArrowTable::arrow_c_stream, py::arg("requested_schema") = py::none())
      .def("to_arrow", &ArrowTable::to_arrow, "A pyarrow.Table")
      .def("to_pylist", &ArrowTable::to_pylist, "A list of dicts of Python values; needs no pyarrow");
}

}  // namespace py_arrow_table
