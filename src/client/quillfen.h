#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sapnwrfc.h>

#include "sdk/sap_error_handler.h"

// "majorVersion", "minorVersion", "patchLevel" of the SDK library.
using LibraryInfo = std::map<std::string, std::uint32_t>;

// Connection parameters as RfcOpenConnection takes them: upper-case name and
// value, in the order given.
using LogonParameters = std::vector<std::pair<std::string, std::string>>;

// Connection parameters in the SDK's form, for RfcOpenConnection and
// RfcRegisterServer. The SDK reads them only during that call: the copies of
// the values are wiped after it (wipe()), and at the latest when this goes.
// U+0000 is checked by the caller, which names the parameter in its terms.
class SdkParameters {
 public:
  explicit SdkParameters(const LogonParameters& parameters);
  SdkParameters(const SdkParameters&) = delete;
  SdkParameters& operator=(const SdkParameters&) = delete;
  ~SdkParameters() { wipe(); }

  RFC_CONNECTION_PARAMETER* data() { return entries.data(); }
  unsigned size() const { return static_cast<unsigned>(entries.size()); }
  void wipe();

 private:
  std::vector<std::u16string> names;
  std::vector<std::u16string> values;
  std::vector<RFC_CONNECTION_PARAMETER> entries;
};

// The connection parameters the SDK documents, upper case.
const std::vector<std::string_view>& known_logon_parameters();
// Whether name, in any case, is one of them.
bool is_logon_parameter(std::string_view name);
// The known parameter closest in spelling to name (any case), or "" when none is close.
std::string closest_logon_parameter(std::string_view name);
// Whether a logon with the given parameters can do without one of the four
// logon values (name: "user", "passwd", "ashost" or "sysnr"): a load-balanced
// logon names a message server and a group instead of ashost and sysnr; a
// destination of sapnwrfc.ini holds everything; a ticket, certificate or SNC
// logs on without a password.
bool optional_logon_value(std::string_view name, const LogonParameters& given);

class Quillfen;

// Limits each RfcInvoke to its connection's timeout. The program sets one
// (the binding: its thread that watches deadlines), which cancels a call that
// outlasts the limit, with the reason "timed out after N s"; without one,
// the timeout limits nothing. Each call gets the whole timeout, so a piece of
// work of several calls (a table read) may take longer than one timeout.
class CallTimer {
 public:
  virtual ~CallTimer() = default;
  // A call on `connection` begins; returns a token for ended().
  virtual std::uint64_t started(Quillfen& connection, double seconds) = 0;
  // Once this returns, the call is cancelled no more.
  virtual void ended(std::uint64_t token) = 0;
};
void set_call_timer(CallTimer* timer);

// Stops the calls of one piece of work from another thread: a timeout, or
// Ctrl-C. The threads doing the work hold a Scope; an RfcInvoke that such a
// thread has in flight through a Session is cancelled (once), and one that it
// would start afterwards is not sent but fails at once. Calls of other
// threads, on the same connection too, are not touched.
class CallStop {
 public:
  CallStop() = default;
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  // The calls of this thread belong to `stop` while the scope lives.
  class Scope {
   public:
    explicit Scope(CallStop& stop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallStop* previous;
  };

  // From any thread; `reason` becomes the stopped calls' error text. Later
  // stops change nothing. Never waits for the network.
  void stop(const std::string& reason);

 private:
  friend class Quillfen;
  static CallStop* current();
  // A call begins on `connection` (Quillfen::begin_invoke); false, with the
  // reason, when the work was stopped already.
  bool enter(Quillfen* connection, std::string& reason);
  void leave(Quillfen* connection);

  std::mutex mutex;
  bool stopped = false;
  std::string why;
  std::vector<Quillfen*> in_flight;
};

// One RFC client connection, owned: only this object closes it, at the
// latest when it is destroyed. The SDK lets one thread at a time use a
// connection handle, so every operation on the handle holds this object's
// lock, the function caller's through a Session.
class Quillfen {
 public:
  Quillfen() = default;
  ~Quillfen();
  Quillfen(const Quillfen&) = delete;
  Quillfen& operator=(const Quillfen&) = delete;

  // Opens a connection with the four logon values, or with any connection
  // parameters. On an object that is already connected the new connection
  // replaces the old one only once it has opened; a failed open throws its
  // RfcError and leaves the old one in place. False, with a line on standard
  // error, when a value is empty.
  bool connect(const std::string& user, const std::string& passwd, const std::string& ashost, const std::string& sysnr);
  bool connect(const LogonParameters& parameters);
  bool check_connection();
  // RfcResetServerContext: ends the user's session context on the server (the
  // global data of its function groups), as a new logon would, and keeps the
  // connection; for pools, between users. Nothing on an object that is not
  // connected.
  void reset_server_context();
  void close_connection();
  RFC_CONNECTION_HANDLE con() const;
  LibraryInfo get_library_info() const;

  // Open and usable, without asking the server.
  bool connected() const;
  // The SAP system closed the connection after an operation failed.
  bool closed_by_system() const;
  // RfcGetConnectionAttributes: (name, value) in the SDK's order.
  std::vector<std::pair<std::string, std::string>> attributes();
  // The logon values that identify the connection, lower-case names, never
  // the password or another secret: user, ashost or mshost, sysnr, client, ...
  std::vector<std::pair<std::string, std::string>> summary() const;
  // Another connection with the same logon values, for parallel work.
  std::unique_ptr<Quillfen> open_sibling() const;

  // Cancels the call that is waiting for the server on this connection, if
  // any, from any thread; the SDK then closes the connection. `reason`
  // becomes part of that call's error text. RfcCancel is sent at most once
  // per call and only while the call is in flight, from a thread of its own
  // that holds no lock: this returns at once, whatever locks its caller holds,
  // and the call being cancelled returns only once RfcCancel has.
  void cancel(const std::string& reason = {});

  // Seconds a call may wait for the server before it is cancelled; negative:
  // no limit. Kept here for whoever runs the calls: the connection itself
  // does not watch the time.
  double timeout() const { return timeout_seconds; }
  void set_timeout(double seconds) { timeout_seconds = seconds; }

  // Where the SDK finds sapnwrfc.ini from now on (RfcSetIniPath), and
  // reading it again (RfcReloadIniFile); a failure throws its RfcError.
  static void set_ini_path(const std::string& folder);
  static void reload_ini();

  // One operation on the handle: holds the connection's lock for as long as
  // it lives. Its SDK calls that wait for the server go through it, so that
  // cancel() reaches them and a connection that the SAP system closed is
  // noticed.
  class Session {
   public:
    Session(Session&&) = default;
    RFC_CONNECTION_HANDLE handle() const { return owner->connection; }
    SdkCall<RFC_FUNCTION_DESC_HANDLE> function_desc(const SAP_UC* name);
    // RfcInvoke; a call that a cancel with a reason ended throws its RfcError
    // here, and so does a call of stopped work (CallStop), without being sent.
    SdkCall<RFC_RC> invoke(RFC_FUNCTION_HANDLE function);
    // Another call that waits for the server (a LUW's submit), named
    // `operation`, made by `call`: cancel() and stopped work reach it as they
    // reach RfcInvoke.
    SdkCall<RFC_RC> wait_for_server(const char* operation, const std::function<SdkCall<RFC_RC>()>& call);
    // A call that asks the server something; a connection found closed is noted.
    template <class Made>
    Made talk(Made made) {
      if (!made.ok()) owner->note_failure(made.function, made.error.code, true);
      return made;
    }
    // RfcGetConnectionAttributes; a connection found closed is noted.
    SdkCall<RFC_RC> attributes(RFC_ATTRIBUTES& out);

   private:
    friend class Quillfen;
    Session(Quillfen& connection, std::unique_lock<std::mutex> held) : owner(&connection), lock(std::move(held)) {}
    Quillfen* owner;
    std::unique_lock<std::mutex> lock;
  };
  friend class CallStop;
  // Throws the closed-connection error when the SAP system closed it.
  Session session();

 private:
  // A handle just opened replaces the one held, if any (closed first).
  void take_handle(RFC_CONNECTION_HANDLE handle);
  void release_handle();
  // After a connection call failed: the SAP system closed the connection
  // when the code says so (RFC_INVALID_HANDLE always; the other closing
  // codes when `ask` and the SDK says the handle is no longer valid).
  void note_failure(const char* operation, RFC_RC code, bool ask);
  void closed_by_system_after(std::string_view operation);
  void end_after_late_cancel(const std::string& reason);
  bool still_valid();
  // The RfcInvoke in flight, for cancel(): begun, and ended (waiting for a
  // cancel being sent). The reason of a cancel that was sent, and what
  // RfcCancel answered.
  struct Cancelled {
    std::string reason;
    RFC_RC answer = RFC_OK;
  };
  void begin_invoke();
  Cancelled end_invoke();

  mutable std::mutex mutex;  // the handle's: one operation at a time
  std::atomic<bool> is_connected{false};
  RFC_CONNECTION_HANDLE connection = nullptr;
  std::atomic<bool> lost{false};  // the handle is gone: operations raise the closed error
  std::atomic<double> timeout_seconds{-1.0};
  std::string closed_after;   // the operation after which the connection was closed
  std::string closed_reason;  // the start of the error that later calls raise

  // Guards what follows; held briefly, never across a wait for the server, so
  // that summary() and cancel() answer while a call runs.
  mutable std::mutex state_mutex;
  LogonParameters logon;  // as given, for siblings; wiped when replaced or destroyed
  std::vector<std::pair<std::string, std::string>> identity_values;  // for summary()
  bool invoking = false;
  bool cancel_sent = false;  // RfcCancel was sent for the call in flight
  bool sending = false;      // RfcCancel is running: the handle stays as it is until it returns
  RFC_RC cancel_answer = RFC_OK;
  std::condition_variable cancel_done;
  std::string cancel_reason;
};

namespace sap_rfc {

// One function module for one operation of a session: described, created,
// invoked, and destroyed on every way out. The SDK owns the description.
// The caller and the table reader both call through it.
class FunctionCall {
 public:
  enum class IfMissing { Raise, Empty };

  // Empty, instead of raising, when the function module does not exist and
  // that is allowed.
  FunctionCall(Quillfen::Session& session, const std::u16string& name, IfMissing if_missing = IfMissing::Raise);
  ~FunctionCall();
  FunctionCall(const FunctionCall&) = delete;
  FunctionCall& operator=(const FunctionCall&) = delete;

  explicit operator bool() const { return function != nullptr; }
  RFC_FUNCTION_DESC_HANDLE description() const { return desc; }
  RFC_FUNCTION_HANDLE handle() const { return function; }
  void invoke();

  // The error of RfcGetFunctionDesc for a function module the system does not have.
  static bool not_found(const RFC_ERROR_INFO& error);

 private:
  Quillfen::Session& session;
  RFC_FUNCTION_DESC_HANDLE desc = nullptr;
  RFC_FUNCTION_HANDLE function = nullptr;
};

}  // namespace sap_rfc
