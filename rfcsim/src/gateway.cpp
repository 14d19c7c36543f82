/*
 * Carries a call from an ABAP-side thread to a thread serving a registration, and the answer back.
 * call() puts the ServerCall into the slot of a listening registration and sleeps on the call's
 * own condition; the serving thread goes through begin_listen, listen and finish in that order,
 * and finish or restart wakes the caller with a text. One mutex guards the list, the phases, the
 * slots and the answers. changed_ wakes callers looking for a listener, while a registration's
 * wake rouses its own thread.
 */
#include "gateway.h"

#include <algorithm>

#include "json_values.h"

namespace rfcsim {
namespace {

// A failure travels as an ordinary answer, so the caller receives it the same way as a result.
std::string communication_failure(const std::string& text) {
  return json_text({{"communication_failure", text}});
}

}  // namespace

void Gateway::add(std::shared_ptr<Registration> registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.push_back(std::move(registration));
  changed_.notify_all();
}

void Gateway::remove(Registration& registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the erase, which may release the last owner and leave the reference dangling.
  registration.known = false;
  registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                      [&registration](const auto& entry) { return entry.get() == &registration; }),
                       registrations_.end());
  changed_.notify_all();
}

unsigned Gateway::count(const std::string& program_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& entry) {
    return entry->program_id == program_id && !entry->dropped;
  }));
}

unsigned Gateway::listening(const std::string& program_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& entry) {
    return entry->program_id == program_id && !entry->dropped && entry->phase == Registration::Phase::Listening &&
           entry->call == nullptr;
  }));
}

bool Gateway::begin_listen(Registration& registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Check and change happen under one lock, so two threads cannot both start listening on a
  // registration.
  if (registration.phase != Registration::Phase::Idle) return false;
  registration.phase = Registration::Phase::Listening;
  registration.thread = std::this_thread::get_id();
  changed_.notify_all();
  return true;
}

Gateway::Heard Gateway::listen(Registration& registration, std::chrono::milliseconds timeout,
                               std::shared_ptr<ServerCall>& call) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a call handed over between begin_listen and here
  // is not missed.
  registration.wake.wait_for(lock, timeout, [&] { return registration.dropped || registration.call != nullptr; });
  // Decided under the lock: no caller hands this registration a call after it stopped listening.
  if (registration.dropped) {
    registration.phase = Registration::Phase::Idle;
    return Heard::Dropped;
  }
  if (registration.call == nullptr) {
    registration.phase = Registration::Phase::Idle;
    return Heard::Timeout;
  }
  registration.phase = Registration::Phase::Dispatching;
  // The slot keeps the call during the dispatch: current_call reads it, and restart finds there
  // the caller it must answer.
  call = registration.call;
  return Heard::Call;
}

bool Gateway::finish(Registration& registration, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  registration.phase = Registration::Phase::Idle;
  const std::shared_ptr<ServerCall> call = std::move(registration.call);
  registration.call = nullptr;
  if (call == nullptr || call->answered) return false;
  answer(*call, text);
  return true;
}

bool Gateway::idle(const Registration& registration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registration.phase == Registration::Phase::Idle;
}

bool Gateway::busy_elsewhere(const Registration& registration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The phase has to be tested too: thread keeps the id of the last listener after the
  // registration is Idle again.
  return registration.phase != Registration::Phase::Idle && registration.thread != std::this_thread::get_id();
}

bool Gateway::dispatching_here(const Registration& registration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registration.phase == Registration::Phase::Dispatching && registration.thread == std::this_thread::get_id();
}

std::shared_ptr<ServerCall> Gateway::current_call(const Registration& registration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registration.call;
}

// Needs mutex_ held by the calling method, since the waiting caller tests answered under that
// lock.
void Gateway::answer(ServerCall& call, std::string text) {
  call.answer = std::move(text);
  call.answered = true;
  call.done.notify_all();
}

// Needs mutex_ held. The first free entry in order of registration wins; registered tells a null
// result for busy connections from one for an unknown program ID.
std::shared_ptr<Registration> Gateway::free_listener(const std::string& program_id, bool& registered) const {
  registered = false;
  for (const auto& entry : registrations_) {
    if (entry->program_id != program_id || entry->dropped) continue;
    registered = true;
    if (entry->phase == Registration::Phase::Listening && entry->call == nullptr) return entry;
  }
  return nullptr;
}

std::string Gateway::call(const std::string& program_id, const std::shared_ptr<ServerCall>& call,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    bool registered = false;
    const std::shared_ptr<Registration> listener = free_listener(program_id, registered);
    // With none registered the gateway answers at once, as SAP's does.
    if (!registered) return communication_failure("Program " + program_id + " is not registered at the gateway");
    if (listener != nullptr) {
      // The lock has been held since free_listener, so no second caller can fill the same slot.
      listener->call = call;
      listener->wake.notify_all();
      break;
    }
    // The deadline is fixed, so wake-ups meant for other programs do not prolong the wait: with
    // 500 ms, a wake-up after 200 leaves 300. A listener found at the very end is still used, by
    // going round the loop once more.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        free_listener(program_id, registered) == nullptr) {
      if (!registered) return communication_failure("Program " + program_id + " is not registered at the gateway");
      return communication_failure("No registration of program " + program_id + " was listening within " +
                                   std::to_string(timeout.count()) + " ms");
    }
  }
  // The timeout covers finding a listener, not the work: this wait lasts until finish or restart
  // answers.
  call->done.wait(lock, [&call] { return call->answered; });
  return call->answer;
}

unsigned Gateway::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned dropped = 0;
  for (const auto& entry : registrations_) {
    // Dropped entries stay in the list until remove, so a second restart must not count them
    // again.
    if (entry->dropped) continue;
    entry->dropped = true;
    ++dropped;
    if (entry->call != nullptr && !entry->call->answered) {
      answer(*entry->call,
             communication_failure("Connection to program " + entry->program_id + " broken: the gateway " +
                                   entry->gwhost + ":" + entry->gwserv + " was restarted"));
    }
    entry->wake.notify_all();
  }
  changed_.notify_all();
  return dropped;
}

}  // namespace rfcsim
