#include "py_waiting.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Quillfen.h"

namespace py = pybind11;

namespace py_waiting {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// One piece of work handed to a worker, and its outcome.
struct Job {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;

  void run() {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  }
  bool wait_until(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex);
    return finished.wait_until(lock, until, [this] { return done; });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return done; });
  }
};

// Threads that run jobs, kept for the next job when idle: a call from the
// main thread costs a hand-over, not a new thread. They never end; a process
// that forks forgets them in the child, where they do not exist.
class Workers {
 public:
  static Workers& instance() {
    static Workers* workers = [] {
      auto* made = new Workers();
      pthread_atfork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                     [] { instance().forget_after_fork(); });
      return made;
    }();
    return *workers;
  }

  void start(std::shared_ptr<Job> job) {
    std::unique_lock<std::mutex> lock(mutex);
    queue.push_back(std::move(job));
    if (idle == 0) {
      std::thread([this] { serve(); }).detach();
    } else {
      wake.notify_one();
    }
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    const unsigned generation = forks;
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return !queue.empty(); });
      --idle;
      std::shared_ptr<Job> job = std::move(queue.front());
      queue.erase(queue.begin());
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      if (generation != forks) return;
    }
  }

  void forget_after_fork() {
    new (&mutex) std::mutex();
    new (&wake) std::condition_variable();
    idle = 0;
    ++forks;
    queue.clear();
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Job>> queue;
  unsigned idle = 0;
  unsigned forks = 0;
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
  const bool main_thread = _PyOS_IsMainThread() != 0;
  if (!main_thread && timeout < 0) {
    py::gil_scoped_release released;
    work();
    return;
  }
  const auto stop = [&](const std::string& reason) {
    if (cancel) {
      cancel(reason);
    } else if (connection != nullptr) {
      connection->cancel(reason);
    }
  };

  auto job = std::make_shared<Job>();
  job->work = work;
  Workers::instance().start(job);
  const auto deadline = timeout < 0 ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(timeout));
  for (;;) {
    bool done = false;
    {
      py::gil_scoped_release released;
      done = job->wait_until(std::min(Clock::now() + kPollInterval, deadline));
    }
    if (done) break;
    if (main_thread && PyErr_CheckSignals() != 0) {
      // A signal handler raised: the call is cancelled, and the handler's
      // exception replaces whatever the call ends with.
      py::error_already_set raised;
      {
        py::gil_scoped_release released;
        stop("interrupted");
        job->wait();
      }
      throw raised;
    }
    // Past the deadline the cancel is repeated: it only reaches a call that
    // is waiting for the server, which may begin later in the work.
    if (Clock::now() >= deadline) {
      py::gil_scoped_release released;
      stop("timed out after " + seconds_text(timeout) + " s");
    }
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace py_waiting
