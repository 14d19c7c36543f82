#include "py_waiting.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "Quillfen.h"

namespace py = pybind11;

namespace py_waiting {

namespace {

using Clock = std::chrono::steady_clock;
// A cancel that did not reach a call (it was not yet, or no longer, waiting
// for the server) is repeated this often while the call runs.
constexpr auto kRepeat = std::chrono::milliseconds(50);

// One call being watched: cancelled when its deadline passes, and on Ctrl-C
// when it runs on the main thread.
struct Watch {
  std::function<void(const std::string&)> cancel;
  Clock::time_point deadline = Clock::time_point::max();
  std::string timeout_reason;
  bool on_interrupt = false;
};

// Set by the SIGINT handler, which may do nothing else that is not
// async-signal-safe: the watcher thread does the cancelling.
std::atomic<bool> interrupted{false};
sem_t wake;
struct sigaction previous_sigint;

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

  // Once this returns, the watch is cancelled no more.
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
    for (const Watch* watch : watches) next = std::min(next, watch->deadline);
    return next;
  }

  void cancel_due() {
    const std::lock_guard<std::mutex> lock(mutex);
    const bool interrupt = interrupted.exchange(false);
    const Clock::time_point now = Clock::now();
    for (Watch* watch : watches) {
      if (interrupt && watch->on_interrupt) watch->cancel("interrupted");
      if (now >= watch->deadline) {
        watch->cancel(watch->timeout_reason);
        watch->deadline = now + kRepeat;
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
  if (_PyOS_IsMainThread() == 0) return false;
  // Kept for the life of the process: the interpreter may be finalizing when the last call runs.
  static py::module_* signal_module = new py::module_(py::module_::import("signal"));
  static py::object* default_handler = new py::object(signal_module->attr("default_int_handler"));
  static py::object* getsignal = new py::object(signal_module->attr("getsignal"));
  return (*getsignal)(SIGINT).is(*default_handler);
}

// SIGINT goes to on_sigint for as long as this lives, and then on to
// Python's handler.
class SigintForwarding {
 public:
  explicit SigintForwarding(bool active) : active(active) {
    if (!active) return;
    interrupted = false;
    struct sigaction forwarding{};
    forwarding.sa_sigaction = &on_sigint;
    forwarding.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&forwarding.sa_mask);
    sigaction(SIGINT, &forwarding, &previous_sigint);
  }
  ~SigintForwarding() {
    if (active) sigaction(SIGINT, &previous_sigint, nullptr);
  }
  SigintForwarding(const SigintForwarding&) = delete;
  SigintForwarding& operator=(const SigintForwarding&) = delete;

 private:
  bool active;
};

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

void run(Quillfen* connection, const std::function<void()>& work,
         const std::function<void(const std::string&)>& cancel) {
  const double timeout = connection != nullptr ? connection->timeout() : -1.0;
  const bool on_interrupt = ctrl_c_raises();
  if (timeout < 0 && !on_interrupt) {
    without_gil(work);
    return;
  }
  Watch watch;
  watch.cancel = cancel ? cancel : [connection](const std::string& reason) {
    if (connection != nullptr) connection->cancel(reason);
  };
  watch.on_interrupt = on_interrupt;
  if (timeout >= 0) {
    watch.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    watch.timeout_reason = "timed out after " + seconds_text(timeout) + " s";
  }
  std::exception_ptr failed;
  without_gil([&] {
    const SigintForwarding forwarding(on_interrupt);
    Watcher& watcher = Watcher::instance();
    const auto watched = watcher.add(&watch);
    try {
      work();
    } catch (...) {
      failed = std::current_exception();
    }
    watcher.remove(watched);
  });
  // Ctrl-C during the call: its KeyboardInterrupt, not what the cancelled call ended with.
  if (on_interrupt && PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (failed) std::rethrow_exception(failed);
}

void without_gil(const std::function<void()>& work) {
  const bool main_thread = _PyOS_IsMainThread() != 0;
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failed;
  try {
    work();
  } catch (...) {
    failed = std::current_exception();
  }
  // At interpreter exit a thread other than the main one that takes the lock
  // back is ended with pthread_exit, and its unwinding would drop Python
  // objects without the lock. Such a thread waits here for the process to end.
  if (_Py_IsFinalizing() != 0 && !main_thread) {
    for (;;) pause();
  }
  PyEval_RestoreThread(state);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace py_waiting
