// The simulated SAP gateway: the server connections registered under each
// program ID, the ABAP sessions that hold them, and the calls of ABAP
// programs it hands to them. It has a lock of its own, which is taken after
// the state's lock, never before it.
#ifndef RFCSIM_GATEWAY_H
#define RFCSIM_GATEWAY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logon.h"
#include "luws.h"
#include "sapnwrfc.h"
#include "system.h"

namespace rfcsim {

// The ABAP user of a call.
struct Caller {
  std::string user;
  std::string client;
  std::string sysid;
  std::string language;  // the SAP one-letter key
};

struct Registration;

// An ABAP session that calls a registered program: it keeps the registration
// its first call took for all its later calls, until it ends.
struct AbapSession {
  long id = 0;
  std::string program_id;
  Caller caller;
  // Under the gateway's lock:
  bool ended = false;
  std::shared_ptr<Registration> registration;  // held since its first call; null: none yet, or its connection broke
  std::string session_id;                      // of the connection it holds: 32 hex digits, new per connection
  // What callbacks into the session keep (SESSION_SET); used under the state's lock.
  std::shared_ptr<SessionMemory> memory = std::make_shared<SessionMemory>();
};

// A LUW that an ABAP program sends to a registered server (rfcsim_send_luw),
// or the sender's confirm of one (rfcsim_confirm_luw): handed over as one
// call, and served on one connection.
struct LuwDelivery {
  struct Part {
    std::u16string function;
    nlohmann::json imports = nlohmann::json::object();
    const FunctionDesc* interface = nullptr;
    std::shared_ptr<const FunctionDesc> keep;
  };
  LuwKind kind = LuwKind::Transactional;
  std::string id;
  std::vector<Part> calls;
  bool confirm = false;
  // What the server's context points at while its functions run.
  RFC_UNIT_IDENTIFIER identifier{};
  RFC_UNIT_ATTRIBUTES attributes{};
};

// A call of an ABAP program, on its way to a registered server and back.
struct ServerCall {
  std::u16string function;
  nlohmann::json imports = nlohmann::json::object();  // checked against `interface`
  const FunctionDesc* interface = nullptr;            // the caller's view of the function; null: unknown
  std::shared_ptr<const FunctionDesc> keep;           // keeps a description the program built alive
  Caller caller;
  std::string session_id;                 // the calling session's connection (RFC_SERVER_CONTEXT.sessionID)
  std::shared_ptr<SessionMemory> memory;  // the calling session's, for callbacks
  std::shared_ptr<LuwDelivery> luw;       // a LUW, or its confirm, instead of one call
  // Under the gateway's lock:
  bool answered = false;
  std::string answer;  // JSON text
  std::condition_variable done;
};

// A server connection registered at the gateway (RfcRegisterServer).
struct Registration {
  enum class Phase { Idle, Listening, Dispatching };

  std::string program_id;
  std::string gwhost;
  std::string gwserv;
  std::string dest;
  std::string trace;
  // Under the gateway's lock:
  Phase phase = Phase::Idle;
  std::thread::id thread;                // the thread in RfcListenAndDispatch
  std::shared_ptr<ServerCall> call;      // handed to it; being served while Dispatching
  bool dropped = false;                  // the gateway broke the connection
  bool known = true;                     // still registered (not closed)
  std::shared_ptr<AbapSession> session;  // the ABAP session that holds it
  bool session_ended = false;            // that session ended: the next listen returns RFC_CLOSED
  bool stateful = false;                 // RfcSetServerStateful, for the session that holds it
  std::condition_variable wake;
};

class Gateway {
 public:
  enum class Heard { Call, Timeout, Dropped, SessionEnded };

  // Never destroyed, like the state: threads may still wait in it at exit.
  static Gateway& instance() {
    static Gateway* const gateway = new Gateway;
    return *gateway;
  }

  void add(std::shared_ptr<Registration> registration);
  // Takes the registration off the gateway. by_library: the library closed
  // it, and its handle lingers until the program closes it (forget_lingering).
  void remove(Registration& registration, bool by_library = false);
  void forget_lingering(const std::string& program_id);
  // Registrations under the program ID that have not been dropped.
  unsigned count(const std::string& program_id);
  // Of those, the ones waiting in RfcListenAndDispatch for a call.
  unsigned listening(const std::string& program_id);

  // The listening thread: Idle to Listening; false when another call is in it.
  bool begin_listen(Registration& registration);
  // Waits for a call. Call: Dispatching, with call set; otherwise Idle again.
  Heard listen(Registration& registration, std::chrono::milliseconds timeout, std::shared_ptr<ServerCall>& call);
  // The dispatch is over: Idle again. The answer goes to the caller; false
  // when the caller had its answer already because the connection broke.
  bool finish(Registration& registration, const std::string& answer);
  bool idle(const Registration& registration) const;
  // Listening or dispatching on a thread other than the calling one.
  bool busy_elsewhere(const Registration& registration) const;
  // Dispatching a call on the calling thread: the server function may use its connection.
  bool dispatching_here(const Registration& registration) const;
  std::shared_ptr<ServerCall> current_call(const Registration& registration) const;
  bool stateful(const Registration& registration) const;
  void set_stateful(Registration& registration, bool stateful);
  // rfcsim_reset: every ABAP session ends, and the registrations the library closed are forgotten.
  void reset();

  // The ABAP side. A session towards the program ID (no registration taken yet).
  std::shared_ptr<AbapSession> open_session(const std::string& program_id, const Caller& caller);
  std::shared_ptr<AbapSession> session(long id) const;
  // Ends the session; the registration it holds gets RFC_CLOSED. False: no such open session.
  bool close_session(long id);
  // Hands the call to the session's registration, or to a free one of the
  // program ID, which the session then holds, waiting up to timeout for it;
  // then waits for the answer (JSON text).
  std::string call(const std::shared_ptr<AbapSession>& session, const std::shared_ptr<ServerCall>& call,
                   std::chrono::milliseconds timeout);
  // Every registration loses its connection; calls in progress end. Returns how many.
  unsigned restart();

 private:
  Gateway() = default;
  static void answer(ServerCall& call, std::string text);
  std::shared_ptr<Registration> free_listener(const std::string& program_id, bool& registered) const;
  // The registration that takes the session's call now, binding a free one; null: none yet.
  std::shared_ptr<Registration> take(const std::shared_ptr<AbapSession>& session, bool& registered);
  std::string allocate_timeout(const AbapSession& session, std::chrono::milliseconds timeout) const;
  void end_session(AbapSession& session);

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a registration started listening, or went away
  std::vector<std::shared_ptr<Registration>> registrations_;
  std::map<std::string, unsigned> lingering_;  // by program ID: closed by the library, handle not yet closed
  std::map<long, std::shared_ptr<AbapSession>> sessions_;
  long next_session_ = 1;
  std::uint64_t session_counter_ = 0;
};

}  // namespace rfcsim

#endif
