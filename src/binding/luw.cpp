/*
 * Gives Python the single steps of transactional RFC: a new ID, a checked call, submission,
 * confirmation and a unit's state. _check_luw_call turns keyword arguments into native Inputs, has
 * the caller check them and returns them as plain lists and text; _submit_luw takes that form back
 * and rebuilds the Inputs. Each step hands its native call to py_waiting::run with the caller's
 * connection, and Python values are converted before or after that, never inside it.
 * transaction(), unit() and unit_state() pass on to quillfen.luws.
 */
#include "binding/luw.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "binding/convert.h"
#include "binding/waiting.h"
#include "client/transaction.h"

namespace py_luw {

namespace py = pybind11;

namespace {

using Caller = Native<const sap_rfc::SapFunctionCaller>;

using sap_rfc::Input;

// A call's parameters after invoke's conversions, as plain Python values
// (lists and text) that a store can keep as JSON: [kind, value] per value,
// where a structure's value is [[name, value], ...] and a table's a list of
// such rows. What a resend sends is what was converted when the call was
// made, whatever Python type it came from.
constexpr const char* kKindNames[] = {"text",      "number", "flag",    "missing", "bytes",
                                      "structure", "table",  "default", "refused"};

// Declared ahead because structures and tables nest: input_to_py() and fields_to_py() call each
// other.
py::list fields_to_py(const Input::Fields& fields);

// Two uppercase digits per byte: 0x4F becomes "4F". The loop variable is unsigned so that a byte
// from 0x80 up shifts to an index of 8 to 15, not to a negative one.
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// The inverse of hex_of(): "4F" gives 4 * 16 + 15 = 79, the byte 0x4F. Lowercase digits are
// refused, as hex_of() writes none.
std::string bytes_of(const std::string& hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw py::value_error("a stored LUW holds bytes that are not hex digits");
  };
  // Checked before the loop, which reads two characters at a time and would step past the end of
  // an odd text.
  if (hex.size() % 2 != 0) throw py::value_error("a stored LUW holds bytes of an odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

// Writes one value as a list that starts with the name of its kind, so a text abc becomes ["text",
// "abc"]. The form is what input_from_py() reads; change both together, and mind that stored LUWs
// may hold the old form.
py::list input_to_py(const Input& input) {
  py::list out;
  // The enumerator's number is the index, so kKindNames must list the names in the order of
  // Input::Kind.
  out.append(kKindNames[static_cast<int>(input.kind)]);
  switch (input.kind) {
    case Input::Kind::Structure: out.append(fields_to_py(input.fields)); break;
    case Input::Kind::Table: {
      py::list rows;
      for (const Input::Fields& row : input.rows) rows.append(fields_to_py(row));
      out.append(rows);
      // A table has a third element besides its rows, and input_from_py() expects it there.
      out.append(input.not_a_row);
      break;
    }
    // JSON has no bytes type, and the bytes need not be valid UTF-8, so they travel as hex digits.
    case Input::Kind::Bytes: out.append(hex_of(input.text)); break;
    default: out.append(py::str(input.text)); break;
  }
  return out;
}

// The pairs keep the order of the fields. They are tuples here and come back from JSON as lists;
// fields_from_py() accepts either, as it reads them as sequences.
py::list fields_to_py(const Input::Fields& fields) {
  py::list out;
  for (const auto& [name, value] : fields) out.append(py::make_tuple(name, input_to_py(value)));
  return out;
}

Input::Fields fields_from_py(const py::handle fields);

// Rebuilds what input_to_py() wrote. Members that the kind does not use keep their defaults, and
// an element that is absent or of another type raises.
Input input_from_py(const py::handle value) {
  const auto parts = value.cast<py::sequence>();
  const auto kind_name = parts[0].cast<std::string>();
  Input input;
  // Searches the names for the stored one; the 9 is the number of entries in kKindNames and must
  // grow with it. "bytes" stops at 4, an unknown name runs on to 9 and is refused before the cast
  // to the enumeration.
  int kind = 0;
  while (kind < 9 && kind_name != kKindNames[kind]) ++kind;
  if (kind == 9) throw py::value_error("a stored LUW holds a value of unknown kind '" + kind_name + "'");
  input.kind = static_cast<Input::Kind>(kind);
  if (input.kind == Input::Kind::Structure) {
    input.fields = fields_from_py(parts[1]);
  } else if (input.kind == Input::Kind::Table) {
    for (const py::handle row : parts[1]) input.rows.push_back(fields_from_py(row));
    input.not_a_row = parts[2].cast<std::string>();
  } else if (input.kind == Input::Kind::Bytes) {
    input.text = bytes_of(parts[1].cast<std::string>());
  } else {
    input.text = parts[1].cast<std::string>();
  }
  return input;
}

// Appends in the order given and does not look for repeated names.
Input::Fields fields_from_py(const py::handle fields) {
  Input::Fields out;
  for (const py::handle field : fields) {
    const auto pair = field.cast<py::sequence>();
    out.emplace_back(pair[0].cast<std::string>(), input_from_py(pair[1]));
  }
  return out;
}

// Empty text, meaning tRFC or qRFC, becomes the character 0; "T" and "Q" become that letter, and
// anything else raises ValueError.
char unit_type_of(const std::string& text) {
  if (text.empty()) return 0;
  if (text != "T" && text != "Q") throw py::value_error("unit_type is '', 'T' or 'Q', not '" + text + "'");
  return text[0];
}

// Calls as (function name, converted parameters), as _check_luw_call gave them.
sap_rfc::Luw luw_of(const std::string& id, const std::string& unit_type, std::vector<std::string> queues,
                    const py::list& calls) {
  sap_rfc::Luw luw{id, unit_type_of(unit_type), std::move(queues), {}};
  for (const py::handle call : calls) {
    const auto pair = call.cast<py::sequence>();
    // Without this check a third element would be dropped silently.
    if (pair.size() != 2) throw py::value_error("a LUW's call is (function name, parameters)");
    luw.calls.push_back({pair[0].cast<std::string>(), fields_from_py(pair[1])});
  }
  return luw;
}

// The function given to run() writes into the local id, which is read once run() has returned.
std::string new_luw_id(Caller self, bool unit) {
  std::string id;
  py_waiting::run(self->connection(), [&] { id = self->new_luw_id(unit); });
  return id;
}

// The keywords are converted once, and the very values that passed the check are returned, so what
// is stored cannot differ from what was checked. A table element that is no row surfaces as
// TypeError.
py::list check_luw_call(Caller self, const std::string& function, const py::kwargs& parameters) {
  const sap_rfc::LuwCall call{function, py_convert::kwargs_to_inputs(parameters)};
  try {
    py_waiting::run(self->connection(), [&] { self->check_luw_call(call); });
  } catch (const sap_rfc::NotARow& bad) {
    throw py::type_error(bad.what());
  }
  return fields_to_py(call.parameters);
}

void submit_luw(Caller self, const std::string& id, const std::string& unit_type, std::vector<std::string> queues,
                const py::list& calls) {
  // The whole LUW is rebuilt before anything goes out, so a damaged stored call raises ValueError
  // and no part of the LUW is submitted.
  const sap_rfc::Luw luw = luw_of(id, unit_type, std::move(queues), calls);
  py_waiting::run(self->connection(), [&] { self->submit_luw(luw); });
}

void confirm_luw(Caller self, const std::string& id, const std::string& unit_type) {
  // The ID and the unit type identify the LUW; queues and calls stay empty.
  const sap_rfc::Luw luw{id, unit_type_of(unit_type), {}, {}};
  py_waiting::run(self->connection(), [&] { self->confirm_luw(luw); });
}

std::string unit_state(Caller self, const std::string& id, const std::string& unit_type) {
  const char type = unit_type_of(unit_type);
  // Stricter than submitting and confirming: '' is valid there for tRFC, but a state is asked of a
  // bgRFC unit alone.
  if (type == 0) throw py::value_error("unit_type is 'T' or 'Q'");
  std::string state;
  py_waiting::run(self->connection(), [&] { state = self->unit_state(id, type); });
  return state;
}

// Imported when a method is called, so that initialising the native module does not depend on
// quillfen.luws; repeated imports are served from Python's module cache.
py::object luws_module() {
  return py::module_::import("quillfen.luws");
}

}  // namespace

void define_luw_methods(py::class_<sap_rfc::SapFunctionCaller>& cls) {
  // Names with an underscore are the protocol steps. In _check_luw_call, function is positional
  // only, so a function module's parameter that is itself called function still arrives among the
  // keywords.
  cls.def("_new_luw_id", &new_luw_id, "A new TID (unit=False) or bgRFC unit ID from the system", py::arg("unit"))
      .def("_check_luw_call", &check_luw_call,
           "Writes a LUW's call's parameters into a function handle, with invoke's conversions and refusals, "
           "and sends nothing; returns them converted, as _submit_luw takes them",
           py::arg("function"), py::pos_only())
      .def("_submit_luw", &submit_luw,
           "Submits a LUW with its ID: unit_type '' for tRFC (one queue: qRFC), 'T' or 'Q' for a bgRFC unit; "
           "calls are (function name, parameters)",
           py::arg("id"), py::arg("unit_type"), py::arg("queues"), py::arg("calls"))
      .def("_confirm_luw", &confirm_luw, "Confirms a LUW by its ID: the system forgets the ID", py::arg("id"),
           py::arg("unit_type"))
      .def("_unit_state", &unit_state, "RfcGetUnitState of a unit", py::arg("id"), py::arg("unit_type"))
      .def(
          "transaction",
          [](py::object self, py::object store, py::object queue) {
            // self is taken as a Python object, not as the native caller, so the Transaction holds
            // the caller's own instance and keeps it alive.
            return luws_module().attr("Transaction")(self, store, queue);
          },
          "A tRFC LUW (qRFC with a queue) as a context manager: luw.call(...) adds calls; leaving the block "
          "without an exception persists the LUW in the store (None: in memory only), submits and confirms it",
          py::kw_only(), py::arg("store") = py::none(), py::arg("queue") = py::none())
      .def(
          "unit",
          [](py::object self, py::object store, py::object queues) {
            return luws_module().attr("Unit")(self, store, queues);
          },
          "A bgRFC unit as a context manager, as transaction(): without queues a type 'T' unit, with queues a "
          "type 'Q' unit",
          py::kw_only(), py::arg("store") = py::none(), py::arg("queues") = py::none())
      .def(
          "unit_state", [](py::object self, py::object unit) { return luws_module().attr("unit_state")(self, unit); },
          "The system's state of a unit: 'committed', 'in_process', 'rolled_back', 'confirmed' or 'not_found'",
          py::arg("unit"));
}

}  // namespace py_luw
