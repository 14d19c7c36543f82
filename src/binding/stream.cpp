#include "binding/stream.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <datetime.h>
#include <pybind11/stl.h>

#include "binding/errors.h"
#include "binding/waiting.h"

namespace py_stream {

using arrow_export::Batch;
using arrow_export::Column;
using arrow_export::ColumnType;
using arrow_export::Schema;

namespace {

// Python objects that native code may drop on any thread: the interpreter
// lock is taken to let go of them.
template <class T>
std::shared_ptr<T> held_with_gil(T* object) {
  return std::shared_ptr<T>(object, [](T* held) {
    if (!Py_IsInitialized()) return;  // the interpreter is gone: nothing to give back
    py_waiting::with_gil([held] { delete held; });
  });
}

// A thread that the threading module did not start: a consumer's own.
bool on_foreign_thread() {
  const py::module_ threading = py::module_::import("threading");
  return py::isinstance(threading.attr("current_thread")(), threading.attr("_DummyThread"));
}

void import_datetime() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

// ---- capsules ----

void release_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void release_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array == nullptr) return;
  if (array->release != nullptr) array->release(array);
  delete array;
}

void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

py::capsule schema_capsule(const Schema& schema) {
  auto out = std::make_unique<ArrowSchema>();
  arrow_export::export_schema(schema, out.get());
  return py::capsule(out.release(), "arrow_schema", &release_schema_capsule);
}

// ---- Python values of a column ----

py::object decimal_class() {
  static py::object* cls = new py::object(py::module_::import("decimal").attr("Decimal"));
  return *cls;
}

std::string decimal_text(arrow_export::Int128 value, int scale) {
  __extension__ using Unsigned = unsigned __int128;
  const bool negative = value < 0;
  Unsigned magnitude = negative ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    if (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.end() - scale, '.');
  }
  return (negative ? "-" : "") + digits;
}

// Civil date of a day count since 1970-01-01.
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

py::object value_of(const Column& column, std::size_t row) {
  if (!column.is_valid(row)) return py::none();
  switch (column.field().type) {
    case ColumnType::Utf8: {
      const std::string_view text = column.bytes_at(row);
      return py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case ColumnType::Binary: {
      const std::string_view bytes = column.bytes_at(row);
      return py::bytes(bytes.data(), bytes.size());
    }
    case ColumnType::Float64: return py::float_(column.double_at(row));
    case ColumnType::Decimal128: return decimal_class()(decimal_text(column.decimal_at(row), column.field().scale));
    case ColumnType::Date32: {
      int year = 0;
      int month = 0;
      int day = 0;
      civil_from_days(column.int_at(row), year, month, day);
      return py::reinterpret_steal<py::object>(PyDate_FromDate(year, month, day));
    }
    case ColumnType::Time32Seconds: {
      const auto seconds = static_cast<int>(column.int_at(row));
      return py::reinterpret_steal<py::object>(PyTime_FromTime(seconds / 3600, seconds / 60 % 60, seconds % 60, 0));
    }
    default: return py::int_(column.int_at(row));
  }
}

}  // namespace

py::module_ require(const char* module) {
  try {
    return py::module_::import(module);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    throw py::import_error(std::string("this needs ") + module +
                           ", which is not installed; pip install quillfen[arrow] installs it");
  }
}

// ---- batches ----

py::list TableBatch::to_pylist() const {
  import_datetime();
  std::vector<py::str> names;
  for (const arrow_export::Field& field : *schema) names.emplace_back(field.name);
  const auto rows = static_cast<std::size_t>(batch.length);
  py::list out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    py::dict row;
    for (std::size_t c = 0; c < batch.columns.size(); ++c) row[names[c]] = value_of(batch.columns[c], r);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), row.release().ptr());
  }
  return out;
}

py::capsule TableBatch::arrow_c_schema() const {
  return schema_capsule(*schema);
}

py::tuple TableBatch::arrow_c_array(const py::object&) const {
  auto array = std::make_unique<ArrowArray>();
  arrow_export::export_batch(batch, array.get());
  py::capsule array_capsule(array.release(), "arrow_array", &release_array_capsule);
  return py::make_tuple(schema_capsule(*schema), array_capsule);
}

// ---- progress ----

namespace {

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Progress::Progress(const py::object& setting, const std::string& table_name, std::int64_t total)
    : table(table_name), start(seconds_now()) {
  if (setting.is_none() || (PyBool_Check(setting.ptr()) && !setting.cast<bool>())) return;
  if (PyBool_Check(setting.ptr())) {
    try {
      const py::module_ tqdm = py::module_::import("tqdm");
      bar = tqdm.attr("tqdm")(py::arg("total") = total > 0 ? py::object(py::int_(total)) : py::object(py::none()),
                              py::arg("unit") = " rows", py::arg("unit_scale") = true, py::arg("desc") = table);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      print_line = true;
    }
    return;
  }
  if (!PyCallable_Check(setting.ptr())) {
    throw py::type_error("progress must be True, False, or a callable that takes the rows read so far");
  }
  callback = setting;
}

Progress::~Progress() = default;

void Progress::report(std::int64_t rows) {
  if (callback) {
    callback(rows);
  } else if (bar) {
    bar.attr("update")(rows - shown);
  } else if (print_line) {
    const double elapsed = seconds_now() - start;
    const double rate = elapsed > 0 ? static_cast<double>(rows) / elapsed : 0.0;
    py::module_::import("sys").attr("stderr").attr("write")(
        py::str("\r{}: {:,} rows, {:,.0f} rows/s").format(table, rows, rate));
  }
  shown = rows;
}

bool Progress::finish(std::int64_t rows) {
  if (finished) return false;
  finished = true;
  if (bar) {
    bar.attr("close")();
  } else if (print_line) {
    report(rows);
    py::module_::import("sys").attr("stderr").attr("write")("\n");
  }
  return true;
}

namespace {

// The fields a read leaves out, one warning naming each with its reason.
void warn_left_out(const sap_rfc::TableReader& reader) {
  const std::vector<sap_rfc::LeftOut>& left_out = reader.left_out();
  if (left_out.empty()) return;
  std::string text = "read_table left out " + std::to_string(left_out.size()) + " field" +
                     (left_out.size() == 1 ? "" : "s") + " of " + reader.table() + " (TableStream.left_out):";
  py::list fields;
  for (const sap_rfc::LeftOut& field : left_out) {
    text += "\n  " + reader.table() + "." + field.field + " (" + field.type + "): " + field.reason;
    fields.append(py::make_tuple(field.field, field.type, field.reason));
  }
  py::dict details;
  details["table"] = reader.table();
  details["left_out"] = fields;
  py_errors::warn_data(text, details);
}

// At the end of a read, the values that became nulls, summed up in one warning.
void warn_invalid(const sap_rfc::TableReader& reader) {
  const sap_rfc::InvalidCounts counts = reader.invalid();
  if (counts.empty()) return;
  std::int64_t total = 0;
  std::string fields;
  for (const auto& [field, count] : counts) {
    total += count;
    fields += (fields.empty() ? "" : ", ") + field + " " + std::to_string(count);
  }
  py::dict details;
  details["table"] = reader.table();
  details["invalid"] = py::cast(counts);
  py_errors::warn_data("read_table: " + std::to_string(total) + (total == 1 ? " value of " : " values of ") +
                           reader.table() +
                           (total == 1 ? " was no value of its type and became a null ("
                                       : " were no value of their type and became nulls (") +
                           fields + "; TableStream.invalid has the counts)",
                       details);
}

// After each batch: what the read warns of, and the rows read; after the
// last, the end of the read and the values that became nulls.
void report_progress(Progress& progress, sap_rfc::TableReader& reader, bool got) {
  for (const std::string& warning : reader.take_warnings()) py_errors::warn_data(warning);
  if (got) {
    progress.report(reader.rows_read());
  } else if (progress.finish(reader.rows_read())) {
    warn_invalid(reader);
  }
}

}  // namespace

// ---- the read ----

Source::Source(const py::object& owner, Quillfen* connection, std::shared_ptr<sap_rfc::TableReader> table_reader,
               std::unique_ptr<Progress> progress_report)
    : caller(held_with_gil(new py::object(owner))),
      owner(connection),
      reader(std::move(table_reader)),
      columns(std::make_shared<const Schema>(reader->schema())),
      progress(held_with_gil(progress_report.release())) {}

void Source::throw_failed() const {
  throw std::runtime_error("this TableStream stopped with an error earlier (" + failure +
                           "); call read_table again to read the table");
}

void Source::check_not_failed() {
  const std::lock_guard<std::mutex> lock(failure_mutex);
  if (!failure.empty()) throw_failed();
}

bool Source::next(Batch& batch, const py_waiting::Watching& watching) {
  const std::lock_guard<std::mutex> lock(mutex);
  check_not_failed();
  if (ended) return false;
  try {
    const bool got = read(batch, watching);
    ended = !got;
    return got;
  } catch (const std::exception& e) {
    // Nothing of the read is handed out after a failure: no batch is lost in silence.
    const std::string text = e.what();
    const std::lock_guard<std::mutex> failed(failure_mutex);
    failure = text.substr(0, text.find('\n'));
    if (failure.empty()) failure = "an error without a text";
    throw;
  }
}

bool Source::read(Batch& batch, const py_waiting::Watching& watching) {
  bool got = false;
  sap_rfc::TableReader& table_reader = *reader;
  if (watching.timeout < 0 && !watching.on_interrupt) {
    got = table_reader.next(batch);
  } else {
    py_waiting::watched(
        watching, [&] { got = table_reader.next(batch); },
        [&](const std::string& reason) { table_reader.cancel(reason); });
  }
  py_waiting::with_gil([&] { report_progress(*progress, table_reader, got); });
  return got;
}

// ---- the Arrow C stream ----

namespace {

// What consumers get: the exported stream behind a lock, taken without the
// interpreter lock. Consumers may call it from any thread, several threads at
// once, holding the interpreter lock or not; one call at a time reaches the
// exported stream.
class GuardedStream {
 public:
  // Moves `exported` into a new stream `out`.
  static void wrap(ArrowArrayStream& exported, ArrowArrayStream* out) {
    auto guarded = std::make_unique<GuardedStream>();
    guarded->inner = exported;
    exported.release = nullptr;
    out->get_schema = &get_schema;
    out->get_next = &get_next;
    out->get_last_error = &get_last_error;
    out->release = &release;
    out->private_data = guarded.release();
  }

 private:
  static GuardedStream& of(ArrowArrayStream* stream) { return *static_cast<GuardedStream*>(stream->private_data); }

  template <class Call>
  static auto locked(ArrowArrayStream* stream, Call call) {
    GuardedStream& guarded = of(stream);
    const auto run = [&] {
      const std::lock_guard<std::mutex> lock(guarded.mutex);
      return call(guarded.inner);
    };
    if (PyGILState_Check() == 0) return run();
    decltype(run()) result{};
    py_waiting::without_gil([&] { result = run(); });
    return result;
  }

  static int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    return locked(stream, [&](ArrowArrayStream& inner) { return inner.get_schema(&inner, out); });
  }
  static int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    return locked(stream, [&](ArrowArrayStream& inner) { return inner.get_next(&inner, out); });
  }
  // The exported stream repeats a failure with the same text: the pointer stays good.
  static const char* get_last_error(ArrowArrayStream* stream) {
    return locked(stream, [&](ArrowArrayStream& inner) { return inner.get_last_error(&inner); });
  }
  static void release(ArrowArrayStream* stream) {
    auto* guarded = &of(stream);
    // Dropping the read may wait for pages being read.
    const auto drop = [&] {
      guarded->inner.release(&guarded->inner);
      delete guarded;
    };
    if (PyGILState_Check() == 0) {
      drop();
    } else {
      py_waiting::without_gil(drop);
    }
    stream->release = nullptr;
  }

  ArrowArrayStream inner{};
  std::mutex mutex;
};

}  // namespace

// ---- streams ----

py::list TableStream::schema_list() const {
  py::list out;
  for (const arrow_export::Field& field : *source->schema()) {
    out.append(py::make_tuple(field.name, field.type_text()));
  }
  return out;
}

py::list TableStream::left_out_list() const {
  py::list out;
  for (const sap_rfc::LeftOut& field : source->table_reader().left_out())
    out.append(py::make_tuple(field.field, field.reason));
  return out;
}

py::dict TableStream::invalid_dict() const {
  py::dict out;
  for (const auto& [field, count] : source->table_reader().invalid()) out[py::str(field)] = count;
  return out;
}

py::dict TableStream::recovered_dict() const {
  py::dict out;
  for (const auto& [field, count] : source->table_reader().recovered()) out[py::str(field)] = count;
  return out;
}

py::capsule TableStream::arrow_c_schema() const {
  return schema_capsule(*source->schema());
}

void TableStream::start_reading() {
  // A stream that failed says so, however it is read again.
  if (taken) source->check_not_failed();
  if (taken)
    throw std::runtime_error("this TableStream was read already; call read_table again to read the table again");
  taken = true;
}

bool TableStream::read(Batch& batch) {
  const py_waiting::Watching watching = py_waiting::watching_here(source->connection());
  bool got = false;
  py_waiting::interruptible(watching, [&] { got = source->next(batch, watching); });
  return got;
}

py::capsule TableStream::arrow_c_stream(const py::object&) {
  start_reading();
  // Consumers read on threads of their own too (pyarrow, DuckDB). Ctrl-C
  // stops the read when the stream was handed out on the main thread, where
  // KeyboardInterrupt is raised, or on a consumer's own thread (DuckDB's):
  // not on another thread of the program's, whose calls Ctrl-C leaves alone.
  const bool for_interrupts = _PyOS_IsMainThread() != 0 || on_foreign_thread();
  std::shared_ptr<Source> read = source;
  auto next = [read, for_interrupts](Batch& batch) {
    py_waiting::Watching watching;  // the connection's timeout limits each call of the read
    // Read on the main thread, the consumer's error is what the main thread
    // gets: a KeyboardInterrupt left pending behind it would be raised at
    // the next line of Python, whatever it is, or break the printing of the
    // error at the end of a script. Read elsewhere, the main thread gets it.
    // (Which thread this is, Python tells only to a holder of its lock.)
    if (for_interrupts) {
      py_waiting::with_gil([&] {
        watching.on_interrupt = py_waiting::default_sigint_handler();
        watching.pass_on_interrupt = _PyOS_IsMainThread() == 0;
      });
    }
    return read->next(batch, watching);
  };
  ArrowArrayStream exported{};
  arrow_export::export_stream(*source->schema(), std::move(next), &exported);
  auto out = std::make_unique<ArrowArrayStream>();
  GuardedStream::wrap(exported, out.get());
  return py::capsule(out.release(), "arrow_array_stream", &release_stream_capsule);
}

BatchIterator TableStream::iter_batches() {
  start_reading();
  return BatchIterator(*this);
}

py::object TableStream::next_batch() {
  Batch batch;
  if (!read(batch)) return py::none();
  return py::cast(TableBatch(source->schema(), std::move(batch)));
}

py::object BatchIterator::next() {
  py::object batch = stream.next_batch();
  if (batch.is_none()) throw py::stop_iteration();
  return batch;
}

py::object TableStream::to_arrow() {
  const py::module_ pyarrow = require("pyarrow");
  start_reading();
  py::list batches;
  Batch batch;
  while (read(batch)) {
    batches.append(pyarrow.attr("record_batch")(py::cast(TableBatch(source->schema(), std::move(batch)))));
    batch = Batch{};
  }
  // The schema from the empty batch's capsule: a table of no batches keeps it.
  const py::object arrow_schema = pyarrow.attr("schema")(py::cast(TableBatch(source->schema(), Batch{})));
  return pyarrow.attr("Table").attr("from_batches")(batches, py::arg("schema") = arrow_schema);
}

py::object TableStream::to_pandas() {
  require("pandas");
  return to_arrow().attr("to_pandas")();
}

py::list TableStream::to_pylist() {
  start_reading();
  py::list rows;
  Batch batch;
  while (read(batch)) {
    const py::list part = TableBatch(source->schema(), std::move(batch)).to_pylist();
    for (const py::handle row : part) rows.append(row);
    batch = Batch{};
  }
  return rows;
}

std::unique_ptr<TableStream> open_stream(const py::object& caller, const sap_rfc::SapFunctionCaller& native,
                                         const sap_rfc::ReadOptions& options, const py::object& progress) {
  auto report = std::make_unique<Progress>(progress, options.table, options.max_rows);
  std::shared_ptr<sap_rfc::TableReader> reader;
  py_waiting::run(native.connection(),
                  [&] { reader = std::make_shared<sap_rfc::TableReader>(native.connection(), options); });
  warn_left_out(*reader);
  return std::make_unique<TableStream>(
      std::make_shared<Source>(caller, native.connection(), std::move(reader), std::move(report)));
}

void define_stream(py::class_<TableStream>& stream, py::class_<TableBatch>& batch, py::class_<BatchIterator>& batches) {
  // The modules that building values needs are imported now, on the importing
  // thread: imported later, in the middle of a batch, their Python code could
  // give the interpreter lock away, and at interpreter exit a daemon thread
  // that takes it back is ended there, its frames' Python objects dropped
  // without the lock.
  import_datetime();
  decimal_class();
  stream.def_property_readonly("schema", &TableStream::schema_list, "The columns: (name, Arrow type) pairs")
      .def_property_readonly("left_out", &TableStream::left_out_list,
                             "The fields the read leaves out: (field, reason) pairs; strings, and fields whose values "
                             "the reader cannot give whole")
      .def_property_readonly("invalid", &TableStream::invalid_dict,
                             "Field: the number of its values that were no value of their type and became nulls "
                             "(invalid=\"null\"), in the batches read so far")
      .def_property_readonly("recovered", &TableStream::recovered_dict,
                             "Field: the number of its values that arrived cut (marked with *) and were found whole "
                             "on the SAP system, in the batches read so far")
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
  batches.def("__iter__", [](py::object self) { return self; }).def("__next__", &BatchIterator::next);
}

}  // namespace py_stream
