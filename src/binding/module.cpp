// The native core of the Python package quillfen, its private module
// quillfen._native: what it offers, which the package offers under the same
// names. Each binding file defines one part; the binding files convert
// arguments and results between Python and the native classes, and
// everything that talks to SAP is in the native units.
#include <pybind11/pybind11.h>

#include "binding/arrow_table.h"
#include "binding/caller.h"
#include "binding/connection.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/idoc.h"
#include "binding/luw.h"
#include "binding/part.h"
#include "binding/server.h"
#include "binding/stream.h"
#include "binding/waiting.h"
#include "client/quillfen.h"
#include "client/sap_function_caller.h"
#include "server/rfc_server.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m, py::mod_gil_used()) {
  // The classes, in the module's order, before any method, so that every
  // signature names them. Dropping a connection closes it, dropping a stream
  // stops its reads: both may wait for the server, without the lock.
  py::class_<Quillfen> connection(m, "Quillfen", py::release_gil_before_calling_cpp_dtor());
  py::class_<sap_rfc::SapFunctionCaller> caller(m, "SapFunctionCaller");
  py::class_<py_stream::TableStream> stream(m, "TableStream", py::release_gil_before_calling_cpp_dtor());
  py::class_<py_stream::TableBatch> batch(m, "TableBatch");
  py::class_<py_stream::BatchIterator> batches(m, "TableBatchIterator");
  py::class_<sap_rfc::TablePart> part(m, "TablePart");
  py::class_<py_arrow_table::ArrowTable> arrow_table(m, "ArrowTable");
  // A registration is closed when dropped, which may wait for the gateway.
  py::class_<sap_rfc::ServerRegistration> registration(m, "ServerRegistration",
                                                       py::release_gil_before_calling_cpp_dtor());
  py_server::CallClass server_call(m, "ServerCall");
  py::class_<sap_rfc::ListenResult> listen_result(m, "ListenResult");
  py_errors::define_errors(m);
  py_convert::define_conversions(m);

  py_connection::define_connection(connection);
  py_connection::define_ini(m);
  py_caller::define_caller(caller);
  py_luw::define_luw_methods(caller);
  py_idoc::define_idoc_methods(caller);
  py_stream::define_stream(stream, batch, batches);
  py_part::define_part(part);
  py_arrow_table::define_arrow_table(arrow_table);
  py_server::define_registration(registration);
  py_server::define_call(server_call);
  py_server::define_listen_result(listen_result);
  py_server::define_installation(m);
  py_waiting::note_main_thread();
  py_waiting::watch_call_timeouts();
}
