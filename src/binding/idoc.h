// SapFunctionCaller.send_idocs: IDocs sent as one LUW, written in Python (quillfen.idoc).
#pragma once

#include <pybind11/pybind11.h>

#include "client/sap_function_caller.h"

namespace py_idoc {

void define_idoc_methods(pybind11::class_<sap_rfc::SapFunctionCaller>& cls);

}  // namespace py_idoc
