// The Python side of transactional RFC on the function caller: the steps of
// the protocol (an ID, a call checked, a LUW submitted, confirmed, a unit's
// state), and transaction(), unit() and unit_state(), which are written in
// Python (quillfen.luws) around those steps and a store.
#pragma once

#include <pybind11/pybind11.h>

#include "client/sap_function_caller.h"

namespace py_luw {

void define_luw_methods(pybind11::class_<sap_rfc::SapFunctionCaller>& cls);

}  // namespace py_luw
