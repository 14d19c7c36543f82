/*
 * Binds the native RFC server to Python: registrations, the calls they receive, listen results and
 * the installation of server functions. One thread sits in listen() while another takes calls from
 * next_call(), reads their kind, context and imports, and replies with one of the answer methods.
 * Arguments become native values before a wait begins, the interpreter lock is dropped for the
 * wait, and results become Python objects once it is held again. That order matters because the
 * listening thread and the handler's thread both need the interpreter while a single call is being
 * served.
 */
#include "binding/server.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "binding/convert.h"
#include "binding/waiting.h"
#include "client/quillfen.h"
#include "sdk/utils.h"
#include "server/description_builder.h"

namespace py_server {

namespace py = pybind11;

namespace {

using sap_rfc::ListenResult;
using sap_rfc::PendingCall;
using sap_rfc::Reply;
using sap_rfc::ServerRegistration;
using Registration = Native<ServerRegistration>;

// Factory behind the Python constructor. It copies the dict into native name and value pairs while
// the interpreter lock is held, so the registration keeps no reference to the dict. Connecting to
// the gateway is a separate step, open().
std::unique_ptr<ServerRegistration> make_registration(const py::dict& parameters, bool authorizes, bool stateful) {
  LogonParameters given;
  py_convert::for_each_entry(parameters, [&](const py::object& name, const py::object& value) {
    // Keys must be text: an int key fails the cast instead of being turned into a string.
    const auto key = name.cast<std::string>();
    given.emplace_back(key, py_convert::text_argument("Server", key, value));
  });
  return std::make_unique<ServerRegistration>(std::move(given), authorizes, stateful);
}

// Only a native pointer is assigned while the lock is released; pybind11 wraps it after the
// return, with the lock held again. A null pointer reaches Python as None, which is how a handler
// loop learns that it should end.
std::shared_ptr<PendingCall> next_call(Registration self) {
  std::shared_ptr<PendingCall> call;
  py_waiting::without_gil([&] { call = self->next_call(); });
  return call;
}

// Must run without the interpreter lock: the thread that answers the call needs the lock to run
// its handler, so holding it here would leave both threads waiting for each other.
ListenResult listen(Registration self, int seconds) {
  // Checked before the lock is dropped and before any native call; 0 passes and goes on unchanged.
  if (seconds < 0) throw py::value_error("seconds must not be negative");
  ListenResult result;
  py_waiting::without_gil([&] { result = self->listen(seconds); });
  return result;
}

// The strings are what Python code sees as ListenResult.outcome, so changing one changes the
// interface. The switch has no default label, which lets a compiler warn when a new enumerator has
// no case.
const char* outcome_name(ListenResult::Outcome outcome) {
  switch (outcome) {
    case ListenResult::Outcome::Idle: return "idle";
    case ListenResult::Outcome::Served: return "served";
    case ListenResult::Outcome::Failed: return "failed";
    case ListenResult::Outcome::Refused: return "refused";
    case ListenResult::Outcome::Lost: return "lost";
    case ListenResult::Outcome::Ended: return "ended";
  }
  return "unknown";
}

// Builds a new dict each time the property is read, so a handler that changes its copy changes
// neither the call nor what a later read returns.
py::dict context_of(const PendingCall& call) {
  const sap_rfc::CallContext& context = call.context();
  py::dict out;
  out["function"] = py_convert::decode(context.function);
  out["user"] = py_convert::decode(context.user);
  out["client"] = py_convert::decode(context.client);
  out["sysid"] = py_convert::decode(context.sysid);
  out["language"] = py_convert::decode(context.language);
  out["call_type"] = py_convert::decode(context.call_type);
  out["stateful"] = py::bool_(context.stateful);
  // A LUW's: its ID (None for a synchronous call) and a unit's type.
  out["tid"] = context.luw_id.empty() ? py::object(py::none()) : py::object(py::str(context.luw_id));
  // Unlike tid, an empty unit type stays an empty string and does not become None.
  out["unit_type"] = py::str(context.unit_type);
  // The calling ABAP session's.
  out["session_id"] = py_convert::decode(context.session_id);
  return out;
}

// The name tells the Python side which kind of answer is expected: for an authorization check
// answer_exports allows and answer_failure refuses, while LUW steps go on through answer_luw. A
// new kind needs a case here, or Python sees "unknown".
const char* kind_name(PendingCall::Kind kind) {
  using Kind = PendingCall::Kind;
  switch (kind) {
    case Kind::Call: return "call";
    case Kind::Authorization: return "authorization";
    case Kind::LuwCheck: return "luw_check";
    case Kind::LuwCommit: return "luw_commit";
    case Kind::LuwRollback: return "luw_rollback";
    case Kind::LuwConfirm: return "luw_confirm";
    case Kind::LuwState: return "luw_state";
  }
  return "unknown";
}

// A LUW step goes on; key "executed" for a check that found the LUW run before, the state for a state query.
bool answer_luw(PendingCall& call, std::string key) {
  // The reply's kind keeps its default, as in answer_exports; the key alone carries the outcome.
  // From Python the key defaults to an empty string, which suits a step that has nothing to
  // report.
  Reply reply;
  reply.key = std::move(key);
  return call.answer(std::move(reply));
}

// The handler's thread waits without the interpreter lock while the listening thread makes the call.
py::dict call_back(PendingCall& call, const std::string& function, const py::dict& parameters) {
  // Converted before the lock is released, because this reads Python objects. The borrow only
  // views the same dict as kwargs, so that invoke's conversion can be reused; nothing is copied by
  // it.
  const sap_rfc::Input::Fields inputs = py_convert::kwargs_to_inputs(py::reinterpret_borrow<py::kwargs>(parameters));
  sap_rfc::Outputs outputs;
  py_waiting::without_gil([&] { outputs = call.call_back(function, inputs); });
  // Building the dict creates Python objects, so it has to come after the wait, with the lock held
  // again.
  return py_convert::outputs_to_dict(outputs);
}

// The conversion comes before answer(), so a value that cannot be converted raises while the call
// is still unanswered, and the handler's thread can still reply with answer_failure.
bool answer_exports(PendingCall& call, const py::dict& exports) {
  Reply reply;
  reply.exports = py_convert::kwargs_to_inputs(py::reinterpret_borrow<py::kwargs>(exports));
  return call.answer(std::move(reply));
}

// Answers with an ABAP exception: the key names it and the message is its text. The returned bool
// is that of answer(), as for the other answers.
bool answer_exception(PendingCall& call, std::string key, std::string message) {
  Reply reply;
  reply.kind = Reply::Kind::AbapException;
  reply.key = std::move(key);
  reply.message = std::move(message);
  return call.answer(std::move(reply));
}

// All parts are strings, the number included: "007" keeps its zeros, and an int from Python is
// rejected.
bool answer_message(PendingCall& call, std::string message_class, std::string message_type, std::string number,
                    std::string v1, std::string v2, std::string v3, std::string v4, std::string text) {
  Reply reply;
  reply.kind = Reply::Kind::AbapMessage;
  // Filled by position, so the order must match the members of the reply's abap part. As all seven
  // are strings, two swapped entries would still compile and send the wrong message.
  reply.abap = {std::move(message_class),
                std::move(message_type),
                std::move(number),
                std::move(v1),
                std::move(v2),
                std::move(v3),
                std::move(v4)};
  // The full text travels beside the message parts, in the field that also carries an exception's
  // message.
  reply.message = std::move(text);
  return call.answer(std::move(reply));
}

// Shared by both ways of installing, so they return the same shape: a list of (name, direction)
// tuples in the order of the native list.
py::list directions_to_list(const sap_rfc::ParameterDirections& directions) {
  py::list out;
  for (const auto& [name, direction] : directions) out.append(py::make_tuple(py_convert::decode(name), direction));
  return out;
}

// Reads the interface over the repository's connection, so the wait goes through run() with that
// connection; install_declared has no connection and just drops the lock.
py::list install_from_repository(Native<Quillfen> repository, const std::string& name) {
  sap_rfc::ParameterDirections directions;
  py_waiting::run(repository.object, [&] { directions = sap_rfc::install_function(*repository.object, name); });
  return directions_to_list(directions);
}

// A field or parameter of a declared interface: name, type, length, decimals
// and fields; a parameter also direction, optional, default and text.
sap_rfc::FieldSpec field_spec(const py::handle& entry) {
  const py::dict given = py::reinterpret_borrow<py::dict>(entry);
  sap_rfc::FieldSpec spec;
  // Name and type are required: a missing key raises KeyError. The other keys are optional.
  spec.name = given["name"].cast<std::string>();
  spec.type = given["type"].cast<std::string>();
  // An absent length becomes 0. A key that is present is always cast, so None or a negative number
  // fails instead of counting as absent.
  spec.length = given.contains("length") ? given["length"].cast<unsigned>() : 0;
  spec.decimals = given.contains("decimals") ? given["decimals"].cast<unsigned>() : 0;
  if (given.contains("fields")) {
    // Recurses for structured fields and keeps their order. An entry with fields A and B, each of
    // length 4 and without decimals, gives a spec with two children of length 4 and decimals 0.
    for (const py::handle field : given["fields"]) spec.fields.push_back(field_spec(field));
  }
  return spec;
}

// Turns the whole declaration into a native FunctionSpec first; only then can the lock be dropped,
// since the installation touches no Python object. An entry that fails to convert raises before
// anything is installed.
py::list install_declared(const std::string& name, const py::list& parameters,
                          const std::vector<std::pair<std::string, std::string>>& exceptions) {
  sap_rfc::FunctionSpec spec;
  spec.name = name;
  for (const py::handle entry : parameters) {
    const py::dict given = py::reinterpret_borrow<py::dict>(entry);
    sap_rfc::ParameterSpec parameter;
    // Reads the keys a parameter shares with a field from the same dict; the lines below add those
    // that only a parameter has.
    parameter.field = field_spec(entry);
    // An absent direction goes on as an empty string; no direction is filled in here.
    parameter.direction = given.contains("direction") ? given["direction"].cast<std::string>() : std::string();
    parameter.optional = given.contains("optional") && given["optional"].cast<bool>();
    // The default is text even for a numeric parameter: "5" is taken, the int 5 fails the cast.
    parameter.default_value = given.contains("default") ? given["default"].cast<std::string>() : std::string();
    parameter.text = given.contains("text") ? given["text"].cast<std::string>() : std::string();
    spec.parameters.push_back(std::move(parameter));
  }
  spec.exceptions = exceptions;
  sap_rfc::ParameterDirections directions;
  py_waiting::without_gil([&] { directions = sap_rfc::install_function(spec); });
  return directions_to_list(directions);
}

}  // namespace

// Calls that may wait (open, listen, next_call, close) release the interpreter lock; is_open,
// retire and abandon keep it. The usual course is open(), then listen() again and again on one
// thread while another loops over next_call() until retire() makes it return None.
void define_registration(py::class_<ServerRegistration>& registration) {
  registration
      .def(py::init(&make_registration), py::arg("parameters"), py::arg("authorizes") = false,
           py::arg("stateful") = false,
           "A registration at the SAP gateway: parameters as RfcRegisterServer takes them (PROGRAM_ID, GWHOST, "
           "GWSERV or DEST, ...); authorizes: every call is first handed over as an authorization check; stateful: "
           "each call makes the connection stateful for its ABAP session")
      .def(
          "open", [](Registration self) { py_waiting::without_gil([&] { self->open(); }); },
          "RfcRegisterServer; raises the RfcError of a gateway that cannot be reached or refuses")
      .def_property_readonly("is_open", [](Registration self) { return self->is_open(); })
      .def("listen", &listen, py::arg("seconds"),
           "RfcListenAndDispatch once, without the interpreter lock; the call is answered through next_call() on "
           "another thread")
      .def(
          "close", [](Registration self) { py_waiting::without_gil([&] { self->close(); }); },
          "RfcCloseConnection; only by the listening thread, or while none listens")
      .def("next_call", &next_call, "The next call to answer, waiting without the interpreter lock; None once retired")
      .def(
          "retire", [](Registration self) { self->retire(); }, "next_call() returns None from now on")
      .def(
          "abandon", [](Registration self, const std::string& text) { self->abandon(text); }, py::arg("text"),
          "The call waiting for an answer, and every later one, get SYSTEM_FAILURE text at once");
}

// Binds no constructor, as Python receives its calls from next_call(). The class is held by
// shared_ptr, so a call stays alive while either Python or native code still refers to it.
void define_call(CallClass& call) {
  call.def_property_readonly("kind", [](const PendingCall& self) { return kind_name(self.kind()); })
      .def_property_readonly("function",
                             [](const PendingCall& self) { return py_convert::decode(self.context().function); })
      .def_property_readonly("context", &context_of)
      .def(
          "imports", [](const PendingCall& self) { return py_convert::outputs_to_dict(self.imports()); },
          "IMPORT, CHANGING and TABLES values, as invoke returns values")
      .def("answer_exports", &answer_exports, py::arg("exports"),
           "EXPORT, CHANGING and TABLES values, as invoke takes arguments (an authorization check: allowed); False "
           "when too late")
      .def("answer_exception", &answer_exception, py::arg("key"), py::arg("message"))
      .def("answer_luw", &answer_luw, py::arg("key") = std::string(),
           "A LUW step goes on: key 'executed' for a check of a LUW run before, the state for a state query; "
           "answer_failure refuses the step")
      .def("answer_message", &answer_message, py::arg("message_class"), py::arg("message_type"), py::arg("number"),
           py::arg("v1"), py::arg("v2"), py::arg("v3"), py::arg("v4"), py::arg("text"))
      .def("call_back", &call_back, py::arg("function"), py::arg("parameters"),
           "Calls a function module back in the calling ABAP session while the call waits for its answer, with "
           "invoke's conversions; RuntimeError once it is answered")
      .def(
          "answer_failure",
          [](PendingCall& self, std::string text) { return self.answer(Reply::failure(std::move(text))); },
          py::arg("text"), "SYSTEM_FAILURE with the text (an authorization check: refused)");
}

// Read-only views of a result that Python holds as a value of its own. The code is given twice, as
// it is and as its name, both from the same field.
void define_listen_result(py::class_<ListenResult>& result) {
  result.def_property_readonly("outcome", [](const ListenResult& self) { return outcome_name(self.outcome); })
      .def_property_readonly("function", [](const ListenResult& self) { return py_convert::decode(self.function); })
      .def_property_readonly("detail", [](const ListenResult& self) { return py_convert::decode(self.detail); })
      .def_property_readonly("code", [](const ListenResult& self) { return self.code; })
      .def_property_readonly("code_name", [](const ListenResult& self) { return utils::rfcRcToString(self.code); })
      .def_property_readonly("open", [](const ListenResult& self) { return self.open; });
}

// Module functions, since neither takes a registration. In install_declared exceptions has no
// default: a function without any needs an empty list, otherwise pairs of strings.
void define_installation(py::module_& m) {
  m.def("install_function", &install_from_repository, py::arg("repository"), py::arg("name"),
        "Installs a server function with the interface of the repository's function module; returns its "
        "parameters as (name, direction)");
  m.def("install_declared", &install_declared, py::arg("name"), py::arg("parameters"), py::arg("exceptions"),
        "Installs a server function with a declared interface: parameters as dicts of name, type, direction, "
        "length, decimals, optional, default, text and fields; returns its parameters as (name, direction)");
}

}  // namespace py_server
