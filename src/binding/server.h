// The Python side of a registered server: a registration at the SAP gateway,
// the calls it hands to the thread that runs handlers, and the installation
// of server functions. quillfen's Server composes them.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "server/rfc_server.h"

namespace py_server {

using CallClass = pybind11::class_<sap_rfc::PendingCall, std::shared_ptr<sap_rfc::PendingCall>>;

void define_registration(pybind11::class_<sap_rfc::ServerRegistration>& registration);
void define_call(CallClass& call);
void define_listen_result(pybind11::class_<sap_rfc::ListenResult>& result);
// install_function and install_declared.
void define_installation(pybind11::module_& m);

}  // namespace py_server
