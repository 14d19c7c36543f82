// Runs native work without the interpreter lock, so that other Python threads
// run while a call waits for the SAP system, and so that Ctrl-C and timeouts
// reach a call that waits.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

class Quillfen;

namespace py_waiting {

// Runs work, which touches no Python object, on this thread with the
// interpreter lock released, and rethrows what it throws. A watcher thread
// cancels the call that waits for the server when the connection's timeout
// passes ("timed out after N s"), and, for a call on the main thread while
// Ctrl-C raises KeyboardInterrupt, when SIGINT arrives: SIGINT then goes
// through a handler of ours on to Python's, and once the work has returned
// its KeyboardInterrupt is raised here instead of whatever the cancelled
// call ended with. `cancel` stops the work; by default the connection's
// cancel().
void run(Quillfen* connection, const std::function<void()>& work,
         const std::function<void(const std::string&)>& cancel = nullptr);

// Runs work with the interpreter lock released and rethrows what it throws.
// At interpreter exit a daemon thread does not take the lock back (which
// would end it with pthread_exit, unwinding through Python objects): it
// waits for the process to end.
void without_gil(const std::function<void()>& work);

}  // namespace py_waiting
