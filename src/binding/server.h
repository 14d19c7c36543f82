// The Python side of a registered server: a registration at the SAP gateway,
// the calls it hands to the thread that runs handlers, and the installation
// of server functions. quillfen's Server composes them.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "server/rfc_server.h"

namespace py_server {

using CallClass = pybind11::class_<sap_rfc::PendingCall, std::shared_ptr<sap_rfc::PendingCall>>;

void define_server(pybind11::module_& m, pybind11::class_<sap_rfc::ServerRegistration>& registration, CallClass& call,
                   pybind11::class_<sap_rfc::ListenResult>& result);

}  // namespace py_server
