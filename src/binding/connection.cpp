/*
 * Gives Python the connection class and the two functions for sapnwrfc.ini. A logon comes in
 * either through the keyword constructor or through connect(); both turn the Python arguments into
 * upper-case names with text values and hand these to the native connect. Most methods that may
 * wait run their native call in a lambda given to py_waiting, with the connection's pointer beside
 * it. These lambdas touch native values alone: arguments are converted before them and results
 * after them, an order that new methods must keep. State lives in the native object; nothing is
 * cached here.
 */
#include "binding/connection.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "binding/convert.h"
#include "binding/waiting.h"
#include "client/quillfen.h"

namespace py_connection {

namespace py = pybind11;

namespace {

using Connection = Native<Quillfen>;
using py_convert::decode;
using py_convert::for_each_entry;
using py_convert::text_argument;
using py_convert::type_name;

// ---- logon ----

constexpr const char* kLogonNames[] = {"user", "passwd", "ashost", "sysnr"};

// ASCII letters alone change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through untouched. "ashost" becomes "ASHOST", the form in which LogonParameters holds its
// names here.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Builds the text and leaves the throwing to the caller. An empty suggestion from
// closest_logon_parameter means that the hint is left out.
std::string unexpected_keyword(const char* function, const std::string& name) {
  std::string text = std::string(function) + " got an unexpected keyword argument '" + name + "'";
  const std::string closest = closest_logon_parameter(name);
  if (!closest.empty()) text += "; did you mean '" + closest + "'?";
  return text;
}

// Compares exactly, so the name must already have gone through upper(); "user" would not be found
// where "USER" is stored.
bool has_parameter(const LogonParameters& parameters, const std::string& upper_name) {
  return std::any_of(parameters.begin(), parameters.end(), [&](const auto& p) { return p.first == upper_name; });
}

// The logon values of the keyword constructor: every connection parameter,
// names without case, each once. A value that is no text raises
// RuntimeError, as the constructor's failures do, naming the parameter and
// the type given. No text of an error holds a value.
std::unique_ptr<Quillfen> connect_with_kwargs(const py::args& args, const py::kwargs& kwargs) {
  if (!args.empty()) throw py::type_error("Quillfen() takes keyword arguments only: user, passwd, ashost, sysnr, ...");
  LogonParameters names;
  // The first of two passes looks at names alone: unknown, repeated and missing parameters are
  // reported before any value is converted.
  for_each_entry(kwargs, [&](const py::object& key, const py::object&) {
    const auto name = key.cast<std::string>();
    if (!is_logon_parameter(name)) throw py::type_error(unexpected_keyword("Quillfen()", name));
    // Python itself refuses user= given twice, but user= and USER= reach this point as two
    // keywords. Both become "USER", so the second is caught here.
    if (has_parameter(names, upper(name))) {
      throw py::type_error("Quillfen() got multiple values for argument '" + lower(name) + "'");
    }
    names.emplace_back(upper(name), "");
  });
  for (const char* key : kLogonNames) {
    // One of the four may be absent if optional_logon_value allows it in view of the names given.
    // The values in names are still empty at this point.
    if (!has_parameter(names, upper(key)) && !optional_logon_value(key, names)) {
      throw py::value_error("Quillfen requires kwargs: user, passwd, ashost, sysnr");
    }
  }
  LogonParameters parameters;
  // The second pass can append without further checks, as the first has already refused unknown
  // and repeated names.
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    const auto name = key.cast<std::string>();
    try {
      parameters.emplace_back(upper(name), text_argument("Quillfen()", lower(name), value));
    } catch (const py::type_error& e) {
      throw std::runtime_error(e.what());
    }
  });
  // The unique_ptr owns the connection until pybind11 takes it over. If the logon throws or fails,
  // it is destroyed here and Python gets no half-made object.
  auto connection = std::make_unique<Quillfen>();
  bool opened = false;
  py_waiting::run(connection.get(), [&] { opened = connection->connect(parameters); });
  // A logon that returns false becomes an exception here, since a constructor has no result to
  // report it with; connect() returns the bool instead.
  if (!opened) throw std::runtime_error("Unable to connect to SAP");
  return connection;
}

// connect(user, passwd, ashost, sysnr, **parameters), the four by position or
// keyword, as logon parameters. The arguments are matched here rather than
// by pybind11, whose report of a failed match repeats every argument given,
// the password among them.
LogonParameters connect_arguments(const py::args& args, const py::kwargs& kwargs) {
  constexpr std::size_t count = std::size(kLogonNames);
  if (args.size() > count) {
    throw py::type_error("connect() takes 4 positional arguments (" + std::to_string(args.size()) + " given)");
  }
  // A null object means "not given", which differs from None: a None passed by the caller fills
  // its slot and is later refused by text_argument as no text.
  py::object given[count];
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  LogonParameters others;
  for_each_entry(kwargs, [&](const py::object& key, const py::object& value) {
    // Names without case, as the constructor takes them: USER= is user=.
    const auto given_name = key.cast<std::string>();
    const std::string name = lower(given_name);
    // name is a std::string, so the search compares contents and not the addresses of the
    // literals.
    const auto* found = std::find(std::begin(kLogonNames), std::end(kLogonNames), name);
    if (found == std::end(kLogonNames)) {
      if (!is_logon_parameter(name)) throw py::type_error(unexpected_keyword("connect()", given_name));
      if (has_parameter(others, upper(name))) {
        throw py::type_error("connect() got multiple values for argument '" + name + "'");
      }
      others.emplace_back(upper(name), text_argument("connect()", name, value));
      return;
    }
    // The position in kLogonNames is the slot: "ashost" is slot 2. A slot may already be filled by
    // position or by another spelling, so connect("A", USER="B") finds slot 0 taken and raises.
    py::object& slot = given[static_cast<std::size_t>(found - std::begin(kLogonNames))];
    if (slot) throw py::type_error("connect() got multiple values for argument '" + name + "'");
    slot = value;
  });
  LogonParameters parameters;
  // Runs after all keywords are sorted, because whether one of the four may be missing depends on
  // the others given.
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = kLogonNames[i];
    if (!given[i]) {
      if (optional_logon_value(name, others)) continue;
      throw py::type_error("connect() missing required argument '" + name + "'");
    }
    parameters.emplace_back(upper(name), text_argument("connect()", name, given[i]));
  }
  for (auto& parameter : others) {
    if (std::any_of(parameters.begin(), parameters.end(), [&](const auto& p) { return p.first == parameter.first; })) {
      throw py::type_error("connect() got multiple values for argument '" + lower(parameter.first) + "'");
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

// Bad arguments raise before the native object is touched. A logon that fails without throwing
// gives False.
bool connect(Connection self, const py::args& args, const py::kwargs& kwargs) {
  const LogonParameters parameters = connect_arguments(args, kwargs);
  bool opened = false;
  py_waiting::run(self.object, [&] { opened = self->connect(parameters); });
  return opened;
}

// ---- the connection ----

bool check_connection(Connection self) {
  // The lambda writes to this local by reference, which relies on run() having finished the lambda
  // when it returns.
  bool alive = false;
  py_waiting::run(self.object, [&] { alive = self->check_connection(); });
  return alive;
}

void reset_server_context(Connection self) {
  py_waiting::run(self.object, [&] { self->reset_server_context(); });
}

void close_connection(Connection self) {
  py_waiting::run(self.object, [&] { self->close_connection(); });
}

// Returns None to Python, which is false, so an exception raised inside the with block carries on
// after the connection is closed.
void leave_with_block(Connection self, const py::object&, const py::object&, const py::object&) {
  close_connection(self);
}

py::dict attributes(Connection self) {
  std::vector<std::pair<std::string, std::string>> attributes;
  py_waiting::run(self.object, [&] { attributes = self->attributes(); });
  return py_convert::pairs_to_dict(attributes);
}

// Meant to be called while another thread waits in a call, so it goes through without_gil and not,
// as the calls above do, through run() with the connection.
void cancel(Connection self) {
  py_waiting::without_gil([&] { self->cancel("cancelled"); });
}

// The native side marks "no limit" with a negative number; Python sees None.
py::object timeout(Connection self) {
  const double seconds = self->timeout();
  return seconds < 0 ? py::object(py::none()) : py::object(py::float_(seconds));
}

// A positive number of seconds; None, and float('inf'), for no limit. A
// limit further away than the clock reaches is none either.
void set_timeout(Connection self, const py::object& seconds) {
  if (seconds.is_none()) {
    self->set_timeout(-1);
    return;
  }
  // bool is a subclass of int and must be refused first, or timeout = True would mean one second.
  if (PyBool_Check(seconds.ptr()) || (!PyFloat_Check(seconds.ptr()) && !PyLong_Check(seconds.ptr()))) {
    throw py::type_error("timeout must be a number of seconds or None, not " + type_name(seconds));
  }
  double value = PyFloat_AsDouble(seconds.ptr());
  // -1.0 is both the error mark and a possible value, so the pending exception decides. A real
  // -1.0 falls through to the range check and is refused.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    // An int too large for a float: no limit, as inf is.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    // The overflow is handled here, so its exception must not stay pending. For example, 10**400
    // becomes HUGE_VAL and passes the check below.
    PyErr_Clear();
    value = PyLong_Check(seconds.ptr()) && Py_SIZE(seconds.ptr()) < 0 ? -HUGE_VAL : HUGE_VAL;
  }
  // Written as a negation so that nan, for which each comparison is false, is refused along with
  // zero and negative numbers.
  if (!(value > 0)) throw py::value_error("timeout must be a positive number of seconds, or None");
  self->set_timeout(value);
}

// Takes the Python handle and not the native pointer, because the name shown is that of the
// object's own class: a subclass Sub prints as <quillfen.Sub ...>. Values go through Python's
// repr(), which quotes and escapes them.
std::string repr(py::handle self) {
  const Quillfen& connection = *py::cast<Connection>(self).object;
  std::string text = "<quillfen." + std::string(py::str(py::type::handle_of(self).attr("__qualname__")));
  for (const auto& [name, value] : connection.summary()) {
    text += " " + name + "=" + std::string(py::repr(decode(value)));
  }
  if (connection.connected()) {
    text += " connected>";
  } else if (connection.closed_by_system()) {
    text += " closed by the SAP system>";
  } else {
    text += " not connected>";
  }
  return text;
}

}  // namespace

void define_ini(py::module_& m) {
  m.def(
       "set_ini_path",
       [](const py::object& folder) {
         // os.fspath passes str and bytes through, asks a PathLike for its path and raises
         // TypeError for anything else. The path may still be bytes, hence the check that follows.
         const py::object path = py::module_::import("os").attr("fspath")(folder);
         if (!PyUnicode_Check(path.ptr())) throw py::type_error("set_ini_path takes a folder as str or os.PathLike");
         const auto text = path.cast<std::string>();
         py_waiting::without_gil([&] { Quillfen::set_ini_path(text); });
       },
       "Where the RFC library finds sapnwrfc.ini from now on: the folder given (RfcSetIniPath)", py::arg("folder"))
      .def(
          "reload_ini", [] { py_waiting::without_gil([] { Quillfen::reload_ini(); }); },
          "Read sapnwrfc.ini again (RfcReloadIniFile): the RFC library reads it once and keeps it");
}

// Signatures with py::args and py::kwargs accept whatever is given, which leaves the matching and
// its error texts to the functions above. __enter__ returns the very object it was called on, so
// "with ... as c" binds the same connection that __exit__ closes.
void define_connection(py::class_<Quillfen>& cls) {
  // pybind11 tries overloads in the order of their definition: Quillfen() without arguments
  // matches this one and gives an unconnected object, to be opened by connect(). Any argument
  // leads to the keyword constructor.
  cls.def(py::init<>())
      .def(py::init(&connect_with_kwargs), "Connect to SAP using SAP NetWeaver RFC SDK with connection parameters")
      .def("connect", &connect, "Connect to SAP using SAP NetWeaver RFC SDK")
      .def(
          "con", [](Connection self) { return self->con(); }, "Get the RFC connection handle (internal use)")
      .def("check_connection", &check_connection, "Ping the SAP system to check connection")
      .def("close_connection", &close_connection, "Close the SAP connection")
      .def("reset_server_context", &reset_server_context,
           "End the user's session context on the SAP system (RfcResetServerContext), as a new logon would, and "
           "keep the connection")
      .def(
          "get_library_info", [](Connection self) { return self->get_library_info(); },
          "Get library information from SAP")
      .def_property_readonly(
          "connected", [](Connection self) { return self->connected(); },
          "True while the connection is open, answered without asking the SAP system")
      .def_property("timeout", &timeout, &set_timeout,
                    "Seconds a call may wait for the SAP system before it is cancelled (CommunicationError, "
                    "RFC_CANCELED); None: no limit")
      .def("cancel", &cancel,
           "Cancel the call that is waiting for the SAP system on this connection, from another thread; the SAP "
           "system then closes the connection")
      .def("attributes", &attributes,
           "The connection's attributes (RfcGetConnectionAttributes): sysid, client, user, language, host, ...")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", &leave_with_block, "Close the connection on leaving the with block", py::arg("exc_type"),
           py::arg("exc"), py::arg("traceback"))
      .def("__repr__", &repr);
}

}  // namespace py_connection
