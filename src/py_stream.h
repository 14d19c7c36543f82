// The Python side of a table read: a stream of batches that Arrow consumers
// take through the PyCapsule interface, or that becomes Python objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "ArrowExport.h"
#include "SapFunctionCaller.h"
#include "TableReader.h"

namespace py_stream {

namespace py = pybind11;

// One batch of rows: its columns and their schema.
class TableBatch {
 public:
  TableBatch(std::shared_ptr<const arrow_export::Schema> schema, arrow_export::Batch batch)
      : schema(std::move(schema)), batch(std::move(batch)) {}

  std::int64_t size() const { return batch.length; }
  py::list to_pylist() const;
  py::capsule arrow_c_schema() const;
  // (schema capsule, array capsule)
  py::tuple arrow_c_array(const py::object& requested_schema) const;
  const arrow_export::Batch& columns() const { return batch; }

 private:
  std::shared_ptr<const arrow_export::Schema> schema;
  arrow_export::Batch batch;
};

// Reports the rows read: to a callable, to tqdm when it is installed, or as
// a line on standard error.
class Progress {
 public:
  Progress(const py::object& setting, const std::string& table, std::int64_t total);
  ~Progress();
  void report(std::int64_t rows);
  // False when the end was reported already.
  bool finish(std::int64_t rows);

 private:
  py::object callback;
  py::object bar;
  bool line = false;
  std::string table;
  double start = 0;
  std::int64_t shown = 0;
  bool finished = false;
};

// A read that has been planned: its schema is known, its pages are read as
// they are asked for. A stream is read once.
class BatchIterator;

class TableStream {
 public:
  TableStream(const py::object& caller, Quillfen* connection, std::shared_ptr<sap_rfc::TableReader> reader,
              std::unique_ptr<Progress> progress);

  py::list schema_list() const;
  py::list left_out_list() const;  // (field, reason) pairs
  py::dict invalid_dict() const;   // field: values that became nulls
  py::capsule arrow_c_schema() const;
  py::capsule arrow_c_stream(const py::object& requested_schema);
  BatchIterator iter_batches();
  py::object next_batch();  // the next TableBatch, or None at the end
  py::object to_arrow();
  py::object to_pandas();
  py::list to_pylist();

 private:
  void take();  // marks the stream as read; raises if it was
  bool fetch(arrow_export::Batch& batch);

  // Keeps the connection alive for as long as the stream lives. The stream
  // holds its Python objects so that it may be dropped without the
  // interpreter lock, which it does not hold while its reader stops.
  std::shared_ptr<py::object> caller;
  Quillfen* connection;
  std::shared_ptr<sap_rfc::TableReader> reader;
  std::shared_ptr<const arrow_export::Schema> schema;
  std::shared_ptr<Progress> progress;
  bool taken = false;
};

// The iterator of iter_batches(); it keeps its stream alive.
class BatchIterator {
 public:
  explicit BatchIterator(TableStream& stream) : stream(stream) {}
  py::object next();

 private:
  TableStream& stream;
};

// A pyarrow module, or ImportError naming the extra that installs it.
py::module_ require(const char* module);

// Plans a read of the table over the caller's connection, without the
// interpreter lock, and gives its stream; `caller` is the Python object of
// `native`, which the stream keeps alive. progress: as read_table takes it.
std::unique_ptr<TableStream> open_stream(const py::object& caller, const sap_rfc::SapFunctionCaller& native,
                                         const sap_rfc::ReadOptions& options, const py::object& progress);

// The methods of TableStream, TableBatch and TableBatchIterator.
void define_stream(py::class_<TableStream>& stream, py::class_<TableBatch>& batch, py::class_<BatchIterator>& batches);

}  // namespace py_stream
