// The module's exception classes, and the translation of native exceptions
// into them.
#pragma once

#include <pybind11/pybind11.h>

namespace py_errors {

// RfcError (a RuntimeError), a subclass per SDK error group and
// ParameterError; RfcError and its kinds raised natively become these, with
// the record's fields as attributes.
void define_errors(pybind11::module_& m);

}  // namespace py_errors
