// The Python side of a table parameter returned as Arrow: columns already
// read, handed to Arrow consumers through the PyCapsule interface.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "table/table_parameters.h"

namespace py_arrow_table {

namespace py = pybind11;

// A table parameter's rows after a call: immutable, so every stream it hands
// out reads all of them, and several may be read at once.
class ArrowTable {
 public:
  explicit ArrowTable(sap_rfc::ArrowTable table)
      : table(std::make_shared<const sap_rfc::ArrowTable>(std::move(table))) {}

  std::int64_t size() const { return table->rows; }
  py::list schema_list() const;
  py::dict invalid_dict() const;
  py::capsule arrow_c_schema() const;
  py::capsule arrow_c_stream(const py::object& requested_schema) const;
  py::object to_arrow() const;
  py::list to_pylist() const;
  std::string repr() const;

 private:
  std::shared_ptr<const sap_rfc::ArrowTable> table;
};

// One DataWarning per table whose values became nulls.
void warn_invalid(const std::string& function, const sap_rfc::ArrowTable& table);

void define_arrow_table(py::class_<ArrowTable>& cls);

}  // namespace py_arrow_table
