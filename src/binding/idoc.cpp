// The caller's method for IDocs: the work is quillfen.idoc.send_idocs, which numbers the
// records and sends them through the caller's transaction(); the method is the caller's
// so that IDocs go where the rest of its calls go.
#include "binding/idoc.h"

namespace py = pybind11;

namespace py_idoc {

void define_idoc_methods(py::class_<sap_rfc::SapFunctionCaller>& cls) {
  cls.def(
      "send_idocs",
      [](py::object self, py::object docs, py::object store) {
        return py::module_::import("quillfen.idoc").attr("send_idocs")(self, docs, py::arg("store") = store);
      },
      "Sends IDocs into SAP exactly once, as one tRFC LUW (IDOC_INBOUND_ASYNCHRONOUS) through the store (None: "
      "in memory only): validates them, numbers their records and fills their control records; returns the TID",
      py::arg("docs"), py::kw_only(), py::arg("store") = py::none());
}

}  // namespace py_idoc
