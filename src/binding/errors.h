// The module's exception classes, and the translation of native exceptions
// into them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py_errors {

// RfcError (a RuntimeError), a subclass per SDK error group and
// ParameterError; RfcError and its kinds raised natively become these, with
// the record's fields as attributes. And DataWarning, a UserWarning.
void define_errors(pybind11::module_& m);

// Warns with DataWarning through Python's warnings module, as if from the
// caller's line; a warning that the filters make an error raises it. The
// details become attributes of the warning, for front ends that word it
// their own way.
void warn_data(const std::string& text, const pybind11::dict& details = pybind11::dict());

}  // namespace py_errors
