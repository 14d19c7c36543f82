// The simulated SAP gateway: the server connections registered under each
// program ID, and the calls of ABAP programs it hands to them. It has a lock
// of its own, which is taken after the state's lock, never before it.
#ifndef RFCSIM_GATEWAY_H
#define RFCSIM_GATEWAY_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::shared_ptr<LuwDelivery> luw;  // a LUW, or its confirm, instead of one call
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
  std::thread::id thread;            // the thread in RfcListenAndDispatch
  std::shared_ptr<ServerCall> call;  // handed to it; being served while Dispatching
  bool dropped = false;              // the gateway broke the connection
  bool known = true;                 // still registered (not closed)
  std::condition_variable wake;
};

class Gateway {
 public:
  enum class Heard { Call, Timeout, Dropped };

  // Never destroyed, like the state: threads may still wait in it at exit.
  static Gateway& instance() {
    static Gateway* const gateway = new Gateway;
    return *gateway;
  }

  void add(std::shared_ptr<Registration> registration);
  void remove(Registration& registration);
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

  // The ABAP side: hands the call to a listening registration of the program
  // ID, waiting up to timeout for one, then waits for the answer (JSON text).
  std::string call(const std::string& program_id, const std::shared_ptr<ServerCall>& call,
                   std::chrono::milliseconds timeout);
  // Every registration loses its connection; calls in progress end. Returns how many.
  unsigned restart();

 private:
  Gateway() = default;
  static void answer(ServerCall& call, std::string text);
  std::shared_ptr<Registration> free_listener(const std::string& program_id, bool& registered) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a registration started listening, or went away
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace rfcsim

#endif
