// The Python side of a part of a table read: the class TablePart.
#pragma once

#include <pybind11/pybind11.h>

#include "table/table_plan.h"

namespace py_part {

// TablePart's attributes, its text and its pickled form: a plain tuple, so
// that a part travels to other processes and machines.
void define_part(pybind11::class_<sap_rfc::TablePart>& cls);

}  // namespace py_part
