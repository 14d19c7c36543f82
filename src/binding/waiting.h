// Runs native work without the interpreter lock, so that other Python threads
// run while a call waits for the SAP system, and so that Ctrl-C and timeouts
// reach a call that waits.
#pragma once

#include <functional>
#include <string>

#include <pybind11/pybind11.h>

class Quillfen;

namespace py_waiting {

// How a piece of work is watched.
struct Watching {
  double timeout = -1;        // seconds; negative: no limit
  bool on_interrupt = false;  // Ctrl-C (SIGINT) stops it
  // SIGINT also goes on to Python's handler, which raises KeyboardInterrupt
  // in the main thread. Work whose failure the main thread raises in its
  // place (a consumer's read of a stream) keeps it.
  bool pass_on_interrupt = true;
};

// Runs work on this thread, which does not hold the interpreter lock, under a
// CallStop: when the timeout passes ("timed out after N s") or, with
// on_interrupt, SIGINT arrives ("interrupted by Ctrl-C"), the calls of the
// work are stopped and `cancel` (when given) is called, once. SIGINT goes
// through a handler of ours on to the one that was set, Python's, as
// pass_on_interrupt says. Rethrows what work throws; returns whether SIGINT
// stopped it.
bool watched(const Watching& watching, const std::function<void()>& work,
             const std::function<void(const std::string&)>& cancel = nullptr);

// Makes the connections' timeouts limit each RfcInvoke, on any thread: a
// call that outlasts its connection's timeout is cancelled, "timed out after
// N s". Called once, while the module is imported.
void watch_call_timeouts();

// Whether Python's default SIGINT handler is set, so that Ctrl-C raises
// KeyboardInterrupt in the main thread. Needs the interpreter lock.
bool default_sigint_handler();

// How run() watches work for Python code on this thread: Ctrl-C when it
// raises KeyboardInterrupt here (on the main thread, with Python's default
// handler). The connection's timeout limits each of its calls instead
// (watch_call_timeouts). Needs the interpreter lock.
Watching watching_here(const Quillfen* connection);

// Runs inner with the interpreter lock released. Then, when `watching` says
// that Ctrl-C stops the work and it came meanwhile, raises
// KeyboardInterrupt; else rethrows what inner threw.
void interruptible(const Watching& watching, const std::function<void()>& inner);

// Runs work, which touches no Python object, on this thread with the
// interpreter lock released, and rethrows what it throws. It is watched
// (above), for a call on the main thread while Ctrl-C raises
// KeyboardInterrupt, with Ctrl-C: once the work has
// returned, KeyboardInterrupt is raised here instead of whatever the stopped
// call ended with. `cancel` stops work that runs on other threads too.
void run(Quillfen* connection, const std::function<void()>& work,
         const std::function<void(const std::string&)>& cancel = nullptr);

// Runs work with the interpreter lock released and rethrows what it throws.
// At interpreter exit a daemon thread does not take the lock back (which
// would end it with pthread_exit, unwinding through Python objects): it
// waits for the process to end.
void without_gil(const std::function<void()>& work);

// Runs work with the interpreter lock, taken for it when this thread does
// not hold it; at interpreter exit a thread other than the main one waits
// for the process to end instead, as in without_gil.
void with_gil(const std::function<void()>& work);

// Notes which thread is the main one; called once, while the module is imported.
void note_main_thread();

}  // namespace py_waiting
