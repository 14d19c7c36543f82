#include "binding/waiting.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/quillfen.h"

namespace py = pybind11;

namespace py_waiting {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kInterrupted = "interrupted by Ctrl-C";

// One piece of work being watched: stopped, once, when its deadline passes or
// on Ctrl-C. `stop` never waits for the network: it may run under the
// watcher's lock.
struct Watch {
  std::function<void(const std::string&)> stop;
  Clock::time_point deadline = Clock::time_point::max();
  std::string timeout_reason;
  bool on_interrupt = false;
  bool fired = false;
  bool interrupted = false;
};

// Set by the SIGINT handler, which may do nothing else that is not
// async-signal-safe: the watcher thread does the stopping.
std::atomic<bool> interrupted{false};
sem_t wake;
// The handler that was set before ours, while ours is; ours is set while any
// work that Ctrl-C stops runs, on whatever thread.
struct sigaction previous_sigint;
std::mutex sigint_mutex;
int sigint_users = 0;
// Watched work whose SIGINT goes on to that handler: read in the handler.
std::atomic<int> sigint_passers{0};

// The thread that cancels watched calls. It sleeps until the next deadline,
// or until the SIGINT handler or a new watch wakes it.
class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* watcher = [] {
      sem_init(&wake, 0, 0);
      auto* made = new Watcher();
      pthread_atfork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                     [] { instance().forget_after_fork(); });
      return made;
    }();
    return *watcher;
  }

  std::list<Watch*>::iterator add(Watch* watch) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
      std::thread([this] { serve(); }).detach();
      running = true;
    }
    const auto at = watches.insert(watches.end(), watch);
    // A deadline may come before the one the watcher sleeps until.
    if (watch->deadline != Clock::time_point::max()) sem_post(&wake);
    return at;
  }

  // Once this returns, the watch is stopped no more.
  void remove(std::list<Watch*>::iterator at) {
    const std::lock_guard<std::mutex> lock(mutex);
    watches.erase(at);
  }

 private:
  void serve() {
    for (;;) {
      const Clock::time_point until = next_deadline();
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::min(until - Clock::now(), std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1))));
      timespec at{};
      clock_gettime(CLOCK_MONOTONIC, &at);
      const long long nanoseconds = at.tv_nsec + std::max<long long>(0, wait.count());
      at.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
      at.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
      while (sem_clockwait(&wake, CLOCK_MONOTONIC, &at) != 0 && errno == EINTR) {
      }
      cancel_due();
    }
  }

  Clock::time_point next_deadline() {
    const std::lock_guard<std::mutex> lock(mutex);
    Clock::time_point next = Clock::time_point::max();
    for (const Watch* watch : watches) {
      if (!watch->fired) next = std::min(next, watch->deadline);
    }
    return next;
  }

  void cancel_due() {
    const std::lock_guard<std::mutex> lock(mutex);
    const bool interrupt = interrupted.exchange(false);
    const Clock::time_point now = Clock::now();
    for (Watch* watch : watches) {
      if (watch->fired) continue;
      if (interrupt && watch->on_interrupt) {
        watch->fired = true;
        watch->interrupted = true;
        watch->stop(kInterrupted);
      } else if (now >= watch->deadline) {
        watch->fired = true;
        watch->stop(watch->timeout_reason);
      }
    }
  }

  void forget_after_fork() {
    // Only the forking thread lives on in the child: the watcher is gone.
    new (&mutex) std::mutex();
    watches.clear();
    running = false;
    sem_destroy(&wake);
    sem_init(&wake, 0, 0);
  }

  std::mutex mutex;
  std::list<Watch*> watches;
  bool running = false;
};

void on_sigint(int signal_number, siginfo_t* info, void* context) {
  interrupted.store(true);
  sem_post(&wake);
  // Python's own handler notes the signal; KeyboardInterrupt is raised once
  // the call has returned to the interpreter.
  if (sigint_passers.load() == 0) return;
  if ((previous_sigint.sa_flags & SA_SIGINFO) != 0) {
    previous_sigint.sa_sigaction(signal_number, info, context);
  } else if (previous_sigint.sa_handler != SIG_DFL && previous_sigint.sa_handler != SIG_IGN) {
    previous_sigint.sa_handler(signal_number);
  }
}

// Whether Ctrl-C raises KeyboardInterrupt here: on the main thread, with
// Python's default handler. A handler of the program's own may not mean to
// end the call.
bool ctrl_c_raises() {
  return _PyOS_IsMainThread() != 0 && default_sigint_handler();
}

// SIGINT goes to on_sigint for as long as any of these lives, and then on to
// the handler that was set before, Python's, when one of them passes it on.
// Work on several threads may be watched at once: the first sets the
// handler, the last puts the old one back.
class SigintForwarding {
 public:
  SigintForwarding(bool active, bool pass_on) : active(active), pass_on(active && pass_on) {
    if (!active) return;
    const std::lock_guard<std::mutex> lock(sigint_mutex);
    if (this->pass_on) ++sigint_passers;
    if (sigint_users++ > 0) return;
    interrupted = false;
    struct sigaction forwarding{};
    forwarding.sa_sigaction = &on_sigint;
    forwarding.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&forwarding.sa_mask);
    sigaction(SIGINT, &forwarding, &previous_sigint);
  }
  ~SigintForwarding() {
    if (!active) return;
    const std::lock_guard<std::mutex> lock(sigint_mutex);
    if (pass_on) --sigint_passers;
    if (--sigint_users == 0) sigaction(SIGINT, &previous_sigint, nullptr);
  }
  SigintForwarding(const SigintForwarding&) = delete;
  SigintForwarding& operator=(const SigintForwarding&) = delete;

 private:
  bool active;
  bool pass_on;
};

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

bool default_sigint_handler() {
  // Kept for the life of the process: the interpreter may be finalizing when the last call runs.
  static py::module_* signal_module = new py::module_(py::module_::import("signal"));
  static py::object* default_handler = new py::object(signal_module->attr("default_int_handler"));
  static py::object* getsignal = new py::object(signal_module->attr("getsignal"));
  return (*getsignal)(SIGINT).is(*default_handler);
}

namespace {

// A limit beyond the clock's reach (float('inf'), 1e10 s) is none.
void set_deadline(Watch& watch, double seconds) {
  const Clock::time_point now = Clock::now();
  if (seconds >= 0 && seconds < std::chrono::duration<double>(Clock::time_point::max() - now).count() / 2) {
    watch.deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    watch.timeout_reason = "timed out after " + seconds_text(seconds) + " s";
  }
}

// Each RfcInvoke of a connection with a timeout, watched from its start to
// its end, whichever thread makes it (the threads of a parallel read too).
class CallTimeouts : public CallTimer {
 public:
  std::uint64_t started(Quillfen& connection, double seconds) override {
    auto timed = std::make_unique<Timed>();
    set_deadline(timed->watch, seconds);
    if (timed->watch.deadline == Clock::time_point::max()) return 0;
    // Quillfen::cancel sends nothing on the watcher's thread.
    timed->watch.stop = [&connection](const std::string& reason) { connection.cancel(reason); };
    timed->at = Watcher::instance().add(&timed->watch);
    return reinterpret_cast<std::uint64_t>(timed.release());
  }
  void ended(std::uint64_t token) override {
    if (token == 0) return;
    std::unique_ptr<Timed> timed(reinterpret_cast<Timed*>(token));
    Watcher::instance().remove(timed->at);
  }

 private:
  struct Timed {
    Watch watch;
    std::list<Watch*>::iterator at;
  };
};

}  // namespace

void watch_call_timeouts() {
  static CallTimeouts* timeouts = new CallTimeouts();  // calls may end at process exit
  set_call_timer(timeouts);
}

bool watched(const Watching& watching, const std::function<void()>& work,
             const std::function<void(const std::string&)>& cancel) {
  CallStop stop;
  Watch watch;
  watch.stop = [&](const std::string& reason) {
    stop.stop(reason);
    if (cancel) cancel(reason);
  };
  watch.on_interrupt = watching.on_interrupt;
  set_deadline(watch, watching.timeout);
  const SigintForwarding forwarding(watching.on_interrupt, watching.pass_on_interrupt);
  Watcher& watcher = Watcher::instance();
  const auto watched_at = watcher.add(&watch);
  std::exception_ptr failed;
  try {
    const CallStop::Scope scope(stop);
    work();
  } catch (...) {
    failed = std::current_exception();
  }
  watcher.remove(watched_at);
  if (failed) std::rethrow_exception(failed);
  return watch.interrupted;
}

Watching watching_here(const Quillfen*) {
  // The connection's timeout limits each of its calls (watch_call_timeouts), not the work.
  Watching watching;
  watching.on_interrupt = ctrl_c_raises();
  return watching;
}

void interruptible(const Watching& watching, const std::function<void()>& inner) {
  std::exception_ptr failed;
  without_gil([&] {
    try {
      inner();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  // Ctrl-C during the work: its KeyboardInterrupt, not what the stopped call ended with.
  if (watching.on_interrupt && PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (failed) std::rethrow_exception(failed);
}

void run(Quillfen* connection, const std::function<void()>& work,
         const std::function<void(const std::string&)>& cancel) {
  const Watching watching = watching_here(connection);
  if (watching.timeout < 0 && !watching.on_interrupt) {
    without_gil(work);
    return;
  }
  interruptible(watching, [&] { watched(watching, work, cancel); });
}

namespace {

// Python answers "is this the main thread?" only to a holder of its lock, so
// the main thread's identity is noted while the module is imported.
std::atomic<unsigned long> main_thread_ident{0};
std::atomic<bool> exiting{false};

bool ending_here() {
  return (exiting.load() || _Py_IsFinalizing() != 0) && PyThread_get_thread_ident() != main_thread_ident.load();
}

// At interpreter exit a thread other than the main one waits here for the
// process to end, holding nothing.
[[noreturn]] void wait_for_exit() {
  for (;;) pause();
}

// Takes the interpreter lock. A thread other than the main one that takes
// it once the interpreter is finalizing is ended with pthread_exit, whose
// unwinding would drop the Python objects of the frames above without the
// lock: that unwinding stops here, and the thread waits for the process to
// end. (The interpreter may start finalizing while the thread waits for the
// lock, so checking before is not enough.)
template <class Take>
void take_lock(Take take) {
  try {
    take();
  } catch (abi::__forced_unwind&) {
    wait_for_exit();
  }
}

}  // namespace

void without_gil(const std::function<void()>& work) {
  PyThreadState* state = PyEval_SaveThread();
  if (ending_here()) wait_for_exit();
  std::exception_ptr failed;
  try {
    work();
  } catch (...) {
    failed = std::current_exception();
  }
  if (ending_here()) wait_for_exit();
  take_lock([state] { PyEval_RestoreThread(state); });
  if (failed) std::rethrow_exception(failed);
}

void note_main_thread() {
  main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  default_sigint_handler();  // its modules imported now, not in the middle of a call
  // atexit's functions run while every thread still runs: from then on a
  // thread other than the main one that comes to wait for the server or for
  // the lock stays there, holding no lock, until the process ends.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { exiting = true; }));
}

void with_gil(const std::function<void()>& work) {
  if (PyGILState_Check() != 0) {
    work();
    return;
  }
  if (ending_here()) wait_for_exit();
  std::optional<py::gil_scoped_acquire> acquired;
  take_lock([&acquired] { acquired.emplace(); });
  work();
}

}  // namespace py_waiting
