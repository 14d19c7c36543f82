/*
 * Creates the module's Python exception classes and turns native exceptions into instances of
 * them. define_errors() makes the classes, keeps handles to them in the shared error_classes, and
 * then registers translate_errors(), which picks a class by the C++ type and the SDK's error group
 * and hangs the record's fields on the instance as attributes. warn_data() takes the warning class
 * from the same handles, so define_errors() has to run before a warning or a translated exception.
 */
#include "binding/errors.h"

#include <iterator>
#include <string>

#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"
#include "table/option_error.h"

namespace py_errors {

namespace py = pybind11;

namespace {

// The exception classes, made once when the module is executed.
struct ErrorClasses {
  py::handle base;         // RfcError, a RuntimeError
  py::handle by_group[8];  // index: the SDK's error group; 0 and unknown groups: base
  py::handle parameter;    // ParameterError
  py::handle data;         // DataWarning
};
// Empty handles until define_error_classes() fills them; a py::handle owns no reference, so the
// classes must be kept alive elsewhere, see new_error_class().
ErrorClasses error_classes;

// One row per error group with a class of its own. The group is used unchecked as an index into
// by_group, so it must stay below that array's 8 slots; a row with a larger group needs a larger
// array.
struct ErrorClassInfo {
  const char* name;
  int group;
  const char* doc;
};

constexpr ErrorClassInfo kGroupClasses[] = {
    {"AbapApplicationError", ABAP_APPLICATION_FAILURE, "The function module raised an ABAP exception."},
    {"AbapRuntimeError", ABAP_RUNTIME_FAILURE,
     "The ABAP program ended with a runtime error or an error message; the SAP system closed the connection."},
    {"LogonError", LOGON_FAILURE, "The SAP system refused the logon."},
    {"CommunicationError", COMMUNICATION_FAILURE,
     "The connection to the SAP system failed, was closed, cancelled or timed out."},
    {"ExternalRuntimeError", EXTERNAL_RUNTIME_FAILURE, "The RFC library refused a call or a value."},
    {"ExternalApplicationError", EXTERNAL_APPLICATION_FAILURE, "A server function of this program failed."},
    {"ExternalAuthorizationError", EXTERNAL_AUTHORIZATION_FAILURE, "The SAP system refused an authorization."},
};

// PyErr_NewExceptionWithDoc() returns a new reference, and the module takes another one through
// the borrow. The first is never released, so the bare handle stays valid even if Python code
// deletes the name from the module.
py::handle new_error_class(py::module_& m, const char* name, py::handle base, const char* doc) {
  const std::string qualified = std::string("quillfen.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (cls == nullptr) throw py::error_already_set();
  m.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

void define_error_classes(py::module_& m) {
  error_classes.base = new_error_class(
      m, "RfcError", PyExc_RuntimeError,
      "A failure that the SAP system or the RFC library reported. Attributes: operation, code, code_name, group, "
      "group_name, key, message, abap_msg_class, abap_msg_type, abap_msg_number, abap_msg_v1 ... abap_msg_v4.");
  // Every slot starts as RfcError, so slot 0 and a group without a row in kGroupClasses still give
  // a usable class.
  for (py::handle& cls : error_classes.by_group) cls = error_classes.base;
  for (const ErrorClassInfo& info : kGroupClasses) {
    error_classes.by_group[info.group] = new_error_class(m, info.name, error_classes.base, info.doc);
  }
  // Not in kGroupClasses because the C++ type of the exception selects it, whatever group its
  // record carries.
  error_classes.parameter = new_error_class(
      m, "ParameterError", error_classes.base,
      "A parameter, field or value that the function module refused; parameter, table and field name it, the "
      "other attributes give the RFC library's reason.");
  error_classes.data = new_error_class(
      m, "DataWarning", PyExc_UserWarning,
      "Values that a read does not deliver as they are in the table: fields left out, values that became nulls.");
}

// Texts of an error record may hold bytes that are not UTF-8. With backslashreplace a stray byte
// 0xFF becomes the four characters \xff, where a strict decoding would raise UnicodeDecodeError in
// place of the error being reported.
void set_attribute(py::handle object, const char* name, const std::string& value) {
  py::setattr(object, name,
              py::reinterpret_steal<py::str>(
                  PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "backslashreplace")));
}

py::list named_options(const std::vector<sap_rfc::NamedOption>& options);

// `named`: the options that the text names, when it names some.
void raise_rfc_error(py::handle cls, const char* text, const RfcErrorInfo& info, const sap_rfc::ParameterError* refused,
                     const std::vector<sap_rfc::NamedOption>* named = nullptr) {
  // Calling the class with the text makes it the exception's str(); the attributes are then set on
  // this one instance, not on the class.
  py::object error = cls(py::str(text));
  set_attribute(error, "operation", info.operation);
  py::setattr(error, "code", py::int_(info.code));
  set_attribute(error, "code_name", utils::rfcRcToString(info.code));
  py::setattr(error, "group", py::int_(info.group));
  set_attribute(error, "group_name", utils::rfcErrorGroupToString(info.group));
  set_attribute(error, "key", info.key);
  set_attribute(error, "message", info.message);
  set_attribute(error, "abap_msg_class", info.abap_msg_class);
  set_attribute(error, "abap_msg_type", info.abap_msg_type);
  set_attribute(error, "abap_msg_number", info.abap_msg_number);
  set_attribute(error, "abap_msg_v1", info.abap_msg_v1);
  set_attribute(error, "abap_msg_v2", info.abap_msg_v2);
  set_attribute(error, "abap_msg_v3", info.abap_msg_v3);
  set_attribute(error, "abap_msg_v4", info.abap_msg_v4);
  // Set for a ParameterError alone: on other errors the attributes parameter, table and field do
  // not exist, and options is likewise absent unless the text names some.
  if (refused != nullptr) {
    set_attribute(error, "parameter", refused->parameter());
    set_attribute(error, "table", refused->table());
    set_attribute(error, "field", refused->field());
  }
  if (named != nullptr) py::setattr(error, "options", named_options(*named));
  // Sets Python's error indicator and returns; nothing is thrown, as pybind11 expects of a
  // translator.
  PyErr_SetObject(cls.ptr(), error.ptr());
}

// The options that a text names, as (keyword, value) pairs: the command line words them as its own options.
py::list named_options(const std::vector<sap_rfc::NamedOption>& options) {
  py::list out;
  for (const sap_rfc::NamedOption& option : options) out.append(py::make_tuple(option.keyword, option.value));
  return out;
}

// pybind11 calls this with the exception in flight. A type that no handler here names leaves
// through the rethrow, and pybind11 offers it to the next translator. The first matching handler
// wins, so the specific ParameterError stands before RfcError.
void translate_errors(std::exception_ptr raised) {
  try {
    if (raised) std::rethrow_exception(raised);
  } catch (const sap_rfc::OptionError& e) {
    // A wrong option is Python's own ValueError, not an RfcError; the instance is built by hand so
    // that it can carry options.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(py::str(e.what()));
    py::setattr(error, "options", named_options(e.options()));
    PyErr_SetObject(PyExc_ValueError, error.ptr());
  } catch (const sap_rfc::ParameterError& e) {
    raise_rfc_error(error_classes.parameter, e.what(), e.info(), &e);
  } catch (const RfcError& e) {
    const int group = e.info().group;
    // Guards the index into by_group: with 8 slots, groups 1 to 7 are looked up, while 0, a
    // negative group or 8 and above give RfcError.
    const bool known = group > 0 && group < static_cast<int>(std::size(error_classes.by_group));
    // Null for a plain RfcError, which then gets no options attribute.
    const auto* explained = dynamic_cast<const sap_rfc::ExplainedRfcError*>(&e);
    raise_rfc_error(known ? error_classes.by_group[group] : error_classes.base, e.what(), e.info(), nullptr,
                    explained != nullptr ? &explained->options() : nullptr);
  }
}

}  // namespace

// The classes come first, since the translator reads their handles.
void define_errors(py::module_& m) {
  define_error_classes(m);
  py::register_exception_translator(&translate_errors);
}

void warn_data(const std::string& text, const py::dict& details) {
  if (details.empty()) {
    // A nonzero result means that a filter turned the warning into an exception, which is already
    // set and has to be passed on.
    if (PyErr_WarnEx(error_classes.data.ptr(), text.c_str(), 1) != 0) throw py::error_already_set();
    return;
  }
  // An instance carries the details; warnings.warn() shows the caller's line, as PyErr_WarnEx does.
  py::object warning = error_classes.data(py::str(text));
  // Each key becomes an attribute name, so the keys of details must be str.
  for (const auto& [name, value] : details) py::setattr(warning, name, value);
  // Given an instance, warn() takes its class as the category, so filters for DataWarning apply
  // here too. An exception made by a filter leaves as error_already_set.
  py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
}

}  // namespace py_errors
