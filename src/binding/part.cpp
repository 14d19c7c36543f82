/*
 * Gives TablePart its Python attributes, its repr and its pickled form. Pickling flattens the part
 * into a tuple of plain values; unpickling first restores the key fields and then rebuilds the
 * range's bounds through a KeyOrder made from them.
 */
#include "binding/part.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "table/key_ranges.h"

namespace py_part {

namespace py = pybind11;

namespace {

using sap_rfc::Key;
using sap_rfc::KeyField;
using sap_rfc::KeyKind;
using sap_rfc::KeyOrder;
using sap_rfc::TablePart;

// Stores just the values of a key; None stands for an open end of the range.
py::object bound_state(const std::optional<Key>& key) {
  if (!key) return py::none();
  return py::cast(key->values);
}

// The rest of the Key is computed again by the KeyOrder, so it is not part of the pickled form.
std::optional<Key> bound_of(const KeyOrder& order, const py::object& state) {
  if (state.is_none()) return std::nullopt;
  return order.key(state.cast<std::vector<std::u16string>>());
}

// (table, ((field, "text" | "number", decimals, digits), ...), index, count, low, high, empty)
py::tuple get_state(const TablePart& part) {
  py::list key;
  for (const KeyField& field : part.key) {
    key.append(
        py::make_tuple(field.name, field.kind == KeyKind::Number ? "number" : "text", field.decimals, field.digits));
  }
  // set_state() reads these seven elements by position: a change here needs the same change there,
  // and in its size check.
  return py::make_tuple(part.table, py::tuple(key), part.index, part.count, bound_state(part.range.low),
                        bound_state(part.range.high), part.range.empty);
}

TablePart set_state(const py::tuple& state) {
  if (state.size() != 7) throw std::runtime_error("TablePart: not the state of a TablePart");
  TablePart part;
  part.table = state[0].cast<std::string>();
  for (const py::handle field : state[1]) {
    const auto [name, kind, decimals, digits] =
        field.cast<std::tuple<std::string, std::string, unsigned, std::size_t>>();
    // Any kind other than "number" is read as Text.
    part.key.push_back({name, kind == "number" ? KeyKind::Number : KeyKind::Text, decimals, digits});
  }
  part.index = state[2].cast<std::size_t>();
  part.count = state[3].cast<std::size_t>();
  // Has to follow the loop that fills part.key and precede the bounds, which are built with this
  // order.
  const KeyOrder order(part.key);
  part.range.low = bound_of(order, state[4]);
  part.range.high = bound_of(order, state[5]);
  part.range.empty = state[6].cast<bool>();
  return part;
}

// Values 100 and 0001 give ('100', '0001'): the first adds an opening quote, each later one closes
// the previous quote and opens its own. Quotes inside a value are not escaped.
std::string shown(const std::optional<Key>& key, const char* none) {
  if (!key) return none;
  std::string out;
  for (const std::u16string& value : key->values) {
    out += (out.empty() ? "'" : "', '") + py::str(py::cast(value)).cast<std::string>();
  }
  return "(" + out + "')";
}

// The low bound belongs to the part and the high one does not, hence "to before"; an empty range
// is shown as "no keys" whatever its bounds.
std::string repr(const TablePart& part) {
  return "TablePart(" + part.table + ", " + std::to_string(part.index) + " of " + std::to_string(part.count) + ": " +
         (part.range.empty
              ? std::string("no keys")
              : "keys from " + shown(part.range.low, "the first") + " to before " + shown(part.range.high, "the end")) +
         ")";
}

}  // namespace

// The attributes are read-only, and the key range shows in the repr alone.
void define_part(py::class_<TablePart>& cls) {
  cls.def_readonly("table", &TablePart::table, "The table the part was planned for")
      .def_readonly("index", &TablePart::index, "Which part it is, from 0")
      .def_readonly("count", &TablePart::count, "How many parts were planned")
      .def("__repr__", &repr)
      .def(py::pickle(&get_state, &set_state));
}

}  // namespace py_part
