#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sapnwrfc.h>

#include "SapErrorHandler.h"

// "majorVersion", "minorVersion", "patchLevel" of the SDK library.
using LibraryInfo = std::map<std::string, std::uint32_t>;

// Connection parameters as RfcOpenConnection takes them: upper-case name and
// value, in the order given.
using LogonParameters = std::vector<std::pair<std::string, std::string>>;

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
  // becomes part of that call's error text.
  void cancel(const std::string& reason = {});

  // Seconds a call may wait for the server before it is cancelled; negative:
  // no limit. Kept here for whoever runs the calls: the connection itself
  // does not watch the time.
  double timeout() const { return timeout_seconds; }
  void set_timeout(double seconds) { timeout_seconds = seconds; }

  // One operation on the handle: holds the connection's lock for as long as
  // it lives. Its SDK calls that wait for the server go through it, so that
  // cancel() reaches them and a connection that the SAP system closed is
  // noticed.
  class Session {
   public:
    Session(Session&&) = default;
    RFC_CONNECTION_HANDLE handle() const { return owner->connection; }
    SdkCall<RFC_FUNCTION_DESC_HANDLE> function_desc(const SAP_UC* name);
    // The same, for code that keeps its own record: a failure's record is copied to `error`.
    RFC_FUNCTION_DESC_HANDLE function_desc(const SAP_UC* name, RFC_ERROR_INFO& error);
    // RfcInvoke; a call that a cancel with a reason ended throws its RfcError here.
    SdkCall<RFC_RC> invoke(RFC_FUNCTION_HANDLE function);

   private:
    friend class Quillfen;
    Session(Quillfen& connection, std::unique_lock<std::mutex> held) : owner(&connection), lock(std::move(held)) {}
    Quillfen* owner;
    std::unique_lock<std::mutex> lock;
  };
  // Throws the closed-connection error when the SAP system closed it.
  Session session();

 private:
  void release_handle();
  void closed_by_system_after(std::string_view operation);
  void end_after_late_cancel(const std::string& reason);
  bool still_valid();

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
  std::string cancel_reason;
};
