// The simulated gateway: registrations, the ABAP sessions that hold them,
// and calls handed from a session to the registration it holds.
#include "gateway.h"

#include <algorithm>
#include <cstdio>

#include "json_values.h"

namespace rfcsim {
namespace {

std::string communication_failure(const std::string& text) {
  // Sent back as an ordinary answer text; the member's name is what tells a failure from a result.
  return json_text({{"communication_failure", text}});
}

}  // namespace

void Gateway::add(std::shared_ptr<Registration> registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.push_back(std::move(registration));
  changed_.notify_all();
}

void Gateway::remove(Registration& registration, bool by_library) {
  std::lock_guard<std::mutex> lock(mutex_);
  registration.known = false;
  // Until forget_lingering takes this off again, call() waits for the program instead of reporting
  // it as not registered.
  if (by_library) ++lingering_[registration.program_id];
  if (registration.session != nullptr) {
    // The session's connection broke: its next call opens a new one.
    if (registration.session->registration.get() == &registration) registration.session->registration = nullptr;
    registration.session = nullptr;
  }
  // Comes after the last use of the registration, because the list may hold one of the last
  // references to it.
  registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                      [&registration](const auto& entry) { return entry.get() == &registration; }),
                       registrations_.end());
  changed_.notify_all();
}

void Gateway::forget_lingering(const std::string& program_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lingering_.find(program_id);
  if (it == lingering_.end()) return;
  // Two closed registrations count 2, and one forgotten leaves 1. The entry must go at zero,
  // because call() tests only whether it exists. The wake-up then lets a waiting call fail at once
  // instead of at its deadline.
  if (--it->second == 0) lingering_.erase(it);
  changed_.notify_all();
}

unsigned Gateway::count(const std::string& program_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& entry) {
    // Dropped registrations stay in the list until remove(), so they have to be left out here.
    return entry->program_id == program_id && !entry->dropped;
  }));
}

unsigned Gateway::listening(const std::string& program_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The phase alone is not enough: call() stores a call while the phase is still Listening, and it
  // changes only when the listening thread wakes. The test matches free_listener's.
  return static_cast<unsigned>(std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& entry) {
    return entry->program_id == program_id && !entry->dropped && entry->phase == Registration::Phase::Listening &&
           entry->call == nullptr && entry->session == nullptr && !entry->session_ended;
  }));
}

bool Gateway::begin_listen(Registration& registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only one thread can listen on a registration at a time; a second one gets false and leaves the
  // recorded thread alone.
  if (registration.phase != Registration::Phase::Idle) return false;
  registration.phase = Registration::Phase::Listening;
  registration.thread = std::this_thread::get_id();
  changed_.notify_all();
  return true;
}

Gateway::Heard Gateway::listen(Registration& registration, std::chrono::milliseconds timeout,
                               std::shared_ptr<ServerCall>& call) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a call or session end that came before this wait
  // is not missed.
  registration.wake.wait_for(lock, timeout, [&] {
    return registration.dropped || registration.call != nullptr || registration.session_ended;
  });
  // Decided under the lock: no caller hands this registration a call after it stopped listening.
  if (registration.dropped || registration.call == nullptr) {
    // A call that arrives just as the time runs out is still delivered, since the fields are
    // tested and not the wait's result. On the other ways out the registration is Idle again, and
    // begin_listen must run before it can take a call.
    registration.phase = Registration::Phase::Idle;
    if (registration.dropped) return Heard::Dropped;
    return registration.session_ended ? Heard::SessionEnded : Heard::Timeout;
  }
  // The call stays in the registration while it is dispatched, so current_call can find it until
  // finish() removes it.
  registration.phase = Registration::Phase::Dispatching;
  call = registration.call;
  return Heard::Call;
}

bool Gateway::finish(Registration& registration, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  registration.phase = Registration::Phase::Idle;
  const std::shared_ptr<ServerCall> call = std::move(registration.call);
  registration.call = nullptr;
  // The first answer wins: if restart() has already answered the call with a failure, this text is
  // discarded. Waiting sessions need no wake-up here, as an Idle registration becomes available
  // only through begin_listen, which wakes them.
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
  // The thread stays recorded after the work ends, so it means something only while the phase is
  // not Idle.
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

bool Gateway::stateful(const Registration& registration) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registration.stateful;
}

void Gateway::set_stateful(Registration& registration, bool stateful) {
  std::lock_guard<std::mutex> lock(mutex_);
  registration.stateful = stateful;
}

void Gateway::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // end_session leaves sessions_ itself alone, so the loop stays valid. Registrations survive, and
  // session numbers go on counting, so an old id does not find a new session.
  for (auto& entry : sessions_) end_session(*entry.second);
  sessions_.clear();
  lingering_.clear();
}

void Gateway::answer(ServerCall& call, std::string text) {
  // Runs with mutex_ held, the same lock under which call() waits and reads the answer.
  call.answer = std::move(text);
  call.answered = true;
  call.done.notify_all();
}

std::shared_ptr<Registration> Gateway::free_listener(const std::string& program_id, bool& registered) const {
  // Separates two reasons for a null result: false means the program has no live registration,
  // true means all of them are taken and waiting may help.
  registered = false;
  for (const auto& entry : registrations_) {
    if (entry->program_id != program_id || entry->dropped) continue;
    registered = true;
    if (entry->phase == Registration::Phase::Listening && entry->call == nullptr && entry->session == nullptr &&
        !entry->session_ended) {
      return entry;
    }
  }
  return nullptr;
}

std::shared_ptr<AbapSession> Gateway::open_session(const std::string& program_id, const Caller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto session = std::make_shared<AbapSession>();
  session->id = next_session_++;
  session->program_id = program_id;
  session->caller = caller;
  sessions_[session->id] = session;
  return session;
}

std::shared_ptr<AbapSession> Gateway::session(long id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Gateway::close_session(long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // The session must still be in the map here, since end_session works on a reference to it and
  // may release the registration's own pointer.
  end_session(*it->second);
  sessions_.erase(it);
  return true;
}

void Gateway::end_session(AbapSession& session) {
  session.ended = true;
  // Both directions of the link are cut, and the local pointer keeps the registration alive
  // meanwhile. Its listener wakes with SessionEnded, and free_listener passes it over while
  // session_ended is set. A call already handed over is still waited for.
  if (const std::shared_ptr<Registration> held = std::exchange(session.registration, nullptr)) {
    held->session = nullptr;
    held->session_ended = true;
    held->wake.notify_all();
  }
  changed_.notify_all();
}

std::shared_ptr<Registration> Gateway::take(const std::shared_ptr<AbapSession>& session, bool& registered) {
  registered = false;
  if (session->registration != nullptr) {
    const std::shared_ptr<Registration>& held = session->registration;
    registered = true;
    // A session that holds a registration never moves to another one while it is busy; the caller
    // waits for this same one.
    return held->phase == Registration::Phase::Listening && held->call == nullptr ? held : nullptr;
  }
  std::shared_ptr<Registration> listener = free_listener(session->program_id, registered);
  if (listener == nullptr) return nullptr;
  // A new connection: the session holds the registration from now on, with a session ID of its own.
  char id[33];
  // Two 16-digit halves and the terminator fill the 33 characters. Session 1 with counter value 1
  // gives 0000000000000001 followed by 9E3779B97F4A7C15. The multiplier is odd, so different
  // 64-bit counter values give different second halves.
  std::snprintf(id, sizeof id, "%016lX%016llX", static_cast<unsigned long>(session->id),
                static_cast<unsigned long long>(++session_counter_ * 0x9E3779B97F4A7C15ULL));
  session->session_id = id;
  session->registration = listener;
  listener->session = session;
  // A setting left by an earlier session must not carry over to the new connection.
  listener->stateful = false;
  return listener;
}

std::string Gateway::allocate_timeout(const AbapSession& session, std::chrono::milliseconds timeout) const {
  const std::string& program = session.program_id;
  // Reads the list without locking, so mutex_ must already be held, as it is in call().
  const auto held = std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& entry) {
    return entry->program_id == program && !entry->dropped && entry->session != nullptr;
  });
  return communication_failure("timeout during allocate: no registration of program " + program + " was free within " +
                               std::to_string(timeout.count()) + " ms (" + std::to_string(held) +
                               " held by ABAP sessions)");
}

std::string Gateway::call(const std::shared_ptr<AbapSession>& session, const std::shared_ptr<ServerCall>& call,
                          std::chrono::milliseconds timeout) {
  // Fixed once, so repeated wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string& program_id = session->program_id;
  for (;;) {
    // Tested on every pass, because another thread can end the session while this one waits.
    if (session->ended) return communication_failure("The ABAP session has ended");
    bool registered = false;
    const std::shared_ptr<Registration> listener = take(session, registered);
    // With none registered the gateway answers at once, as SAP's does. A
    // registration the library closed counts until the program closes its
    // handle: the program is registering again.
    if (!registered && lingering_.count(program_id) == 0) {
      return communication_failure("Program " + program_id + " is not registered at the gateway");
    }
    if (listener != nullptr) {
      // Filled in before the listener is woken and under the lock, so it sees a complete call.
      call->session_id = session->session_id;
      call->memory = session->memory;
      listener->call = call;
      listener->wake.notify_all();
      break;
    }
    // Checked after take(), so even a timeout of 0 gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return allocate_timeout(*session, timeout);
    changed_.wait_until(lock, deadline);
  }
  // The timeout covers only getting a registration; this wait has no limit and ends when finish()
  // or restart() answers.
  call->done.wait(lock, [&call] { return call->answered; });
  return call->answer;
}

unsigned Gateway::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned dropped = 0;
  for (const auto& entry : registrations_) {
    // Dropped entries remain listed until removed, so a second restart must not count them again.
    if (entry->dropped) continue;
    entry->dropped = true;
    ++dropped;
    if (entry->session != nullptr) {
      // The session is not ended, only disconnected: its next call can take another registration.
      entry->session->registration = nullptr;
      entry->session = nullptr;
    }
    // Without this answer the caller would stay blocked, as its wait has no time limit.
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
