// The keywords of read_table and plan_read, checked: each becomes its native
// option, or a TypeError or ValueError that names the keyword.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "table/table_plan.h"

namespace py_read_arguments {

// Names go to the SDK as zero-terminated text: U+0000 would cut them short.
std::string name_text(const char* what, pybind11::handle name);
// fields: None (every field) or a list of names.
std::vector<std::string> field_names(const pybind11::object& fields);
// where: None, one string, or strings joined with a blank.
std::string condition_text(const pybind11::object& where);
// An int option from low to high: TypeError for another type (a bool
// included), ValueError outside the range.
std::int64_t whole_number(const char* option, pybind11::handle value, std::int64_t low, std::int64_t high);
// max_rows: None is no limit (-1).
std::int64_t row_limit(const pybind11::object& max_rows);
// batch_rows: rows per call.
std::int64_t page_size(const pybind11::object& batch_rows);
bool flag(const char* option, const pybind11::object& value);
std::string reader_name(const pybind11::object& reader);
// parallel, max_parallel: connections of a read.
unsigned connection_count(const char* option, const pybind11::object& value);
// plan_read's n.
std::size_t part_count(const pybind11::object& parts);
// part: a TablePart from plan_read(), or None.
void set_part(sap_rfc::ReadOptions& options, const pybind11::object& part);
sap_rfc::ReadOptions::Lossy lossy_choice(const pybind11::object& lossy);
sap_rfc::ReadOptions::Invalid invalid_choice(const pybind11::object& invalid);
sap_rfc::ReadOptions::Currency currency_choice(const pybind11::object& currency);

}  // namespace py_read_arguments
