// The Python side of a table read: a stream of batches that Arrow consumers
// take through the PyCapsule interface, or that becomes Python objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "arrow/arrow_export.h"
#include "binding/waiting.h"
#include "client/sap_function_caller.h"
#include "table/table_reader.h"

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
  bool print_line = false;  // no tqdm: a line on standard error
  std::string table;
  double start = 0;
  std::int64_t shown = 0;
  bool finished = false;
};

// One read of a table, shared by its TableStream and the Arrow C stream that
// it may hand out: the reader, its progress, and a lock, so that one thread
// at a time takes the next batch, whichever thread and way of reading it is.
// Each batch is handed out once. The Python objects it holds may be dropped
// on any thread: the interpreter lock is taken to let go of them.
class Source {
 public:
  Source(const py::object& caller, Quillfen* connection, std::shared_ptr<sap_rfc::TableReader> reader,
         std::unique_ptr<Progress> progress);

  const std::shared_ptr<const arrow_export::Schema>& schema() const { return columns; }
  const Quillfen* connection() const { return owner; }
  // The reader's plan and counts (left out, invalid), which any thread may ask for.
  const sap_rfc::TableReader& table_reader() const { return *reader; }
  // The next batch, or false at the end, read as `watching` says (timeout,
  // Ctrl-C). Called without the interpreter lock, from any thread; waits
  // for a batch that another thread is reading. Once a read has failed,
  // every later call throws std::runtime_error saying so.
  bool next(arrow_export::Batch& batch, const py_waiting::Watching& watching);
  // Throws std::runtime_error saying so when a read has failed.
  void check_not_failed();

 private:
  // With failure_mutex held.
  [[noreturn]] void throw_failed() const;
  bool read(arrow_export::Batch& batch, const py_waiting::Watching& watching);

  std::shared_ptr<py::object> caller;  // keeps the connection alive
  Quillfen* owner;
  std::shared_ptr<sap_rfc::TableReader> reader;
  std::shared_ptr<const arrow_export::Schema> columns;
  std::shared_ptr<Progress> progress;
  std::mutex mutex;
  bool ended = false;
  // The first line of the error that ended the read; empty while it goes on.
  // Its own lock: a holder of the interpreter lock asks for it while another
  // thread, holding `mutex`, may wait for the interpreter lock.
  mutable std::mutex failure_mutex;
  std::string failure;
};

// A read that has been planned: its schema is known, its pages are read as
// they are asked for. A stream is read once, by one way of reading; that one
// may be used by several threads at once.
class BatchIterator;

class TableStream {
 public:
  explicit TableStream(std::shared_ptr<Source> source) : source(std::move(source)) {}

  py::list schema_list() const;
  py::list left_out_list() const;   // (field, reason) pairs
  py::dict invalid_dict() const;    // field: values that became nulls
  py::dict recovered_dict() const;  // field: cut values found on the server
  py::capsule arrow_c_schema() const;
  py::capsule arrow_c_stream(const py::object& requested_schema);
  BatchIterator iter_batches();
  py::object next_batch();  // the next TableBatch, or None at the end
  py::object to_arrow();
  py::object to_pandas();
  py::list to_pylist();

 private:
  void start_reading();  // marks the stream as read; raises if it was
  // The next batch for Python code on this thread: timeout, cancel() and Ctrl-C as for a call.
  bool read(arrow_export::Batch& batch);

  std::shared_ptr<Source> source;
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
