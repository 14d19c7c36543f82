// Runs native work without the interpreter lock, so that other Python threads
// run while a call waits for the SAP system, and so that Ctrl-C and timeouts
// reach a call that waits.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

class Quillfen;

namespace py_waiting {

// Runs work, which touches no Python object, with the interpreter lock
// released, and rethrows what it throws. On the main thread, and whenever
// the connection has a timeout, the work runs on a worker thread while this
// one waits: every 50 ms the main thread runs Python's signal handlers, and a
// handler that raises (KeyboardInterrupt for Ctrl-C) cancels the call on the
// connection and is raised here once the work has ended; past the timeout
// the call is cancelled with the reason "timed out after N s".
// `cancel` stops the work early; by default the connection's cancel().
void run(Quillfen* connection, const std::function<void()>& work,
         const std::function<void(const std::string&)>& cancel = nullptr);

}  // namespace py_waiting
