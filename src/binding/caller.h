// The Python side of the function caller: the class SapFunctionCaller.
#pragma once

#include <pybind11/pybind11.h>

#include "client/sap_function_caller.h"

namespace py_caller {

// SapFunctionCaller's methods: call, invoke, the descriptions of function
// modules and tables, and read_table.
void define_caller(pybind11::class_<sap_rfc::SapFunctionCaller>& cls);

}  // namespace py_caller
