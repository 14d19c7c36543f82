// The Python side of a connection: the class Quillfen.
#pragma once

#include <pybind11/pybind11.h>

#include "client/quillfen.h"

namespace py_connection {

// Quillfen's methods: logon by keywords or connect(), the connection's state
// and attributes, its timeout, cancel and the with block.
void define_connection(pybind11::class_<Quillfen>& cls);

// The module's functions for sapnwrfc.ini: set_ini_path(folder) and reload_ini().
void define_ini(pybind11::module_& m);

}  // namespace py_connection
