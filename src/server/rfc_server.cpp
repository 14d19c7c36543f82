/*
 * Serves ABAP calls with two threads. One sits in RfcListenAndDispatch, where the SDK's callbacks
 * turn a function call, an authorization check or a LUW step into a PendingCall; the other takes
 * it with next_call() and answers it. Both meet in a Handoff, whose mutex and condition variable
 * guard the call, its answer and a possible callback into ABAP, which runs on the listening thread
 * while the handler waits. The reply is then written into the function handle or the SDK's error
 * record, and listen() reports the outcome. Functions must be installed and open() must succeed
 * before listen() can serve them.
 */
#include "server/rfc_server.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"

namespace sap_rfc {

// Where the thread that listens leaves a call for the thread that runs
// handlers, and waits for its answer.
struct PendingCall::Handoff {
  // A call back into the calling ABAP session, asked by the handlers' thread
  // and run by the listening one.
  struct Callback {
    // The parameters are borrowed from the caller of call_back(), which stays blocked until the
    // callback is done or withdrawn. The listening thread fills outputs or error without the
    // mutex, then sets done under it, which makes them visible to the waiting thread.
    std::string function;
    const Input::Fields& parameters;
    Outputs outputs;
    std::exception_ptr error;
    bool done = false;
  };
  using RunCallback = std::function<void(Callback&)>;

  // The listening thread: the answer, or a failure once abandoned; meanwhile
  // it runs the callbacks the handler asks for.
  Reply hand_over(const std::shared_ptr<PendingCall>& call, const RunCallback& run_callback = {});
  // The handlers' thread: the next call; null once retired.
  std::shared_ptr<PendingCall> next();
  // A call still waiting at this moment is handed out by next() all the same; null comes only
  // after that.
  void retire();
  void abandon(const std::string& text);

  // Guards the fields below and also the answered, abandoned and reply members of each PendingCall
  // that shares this handoff.
  std::mutex mutex;
  // One condition variable serves several different waits (a new call, an answer, a callback, its
  // end), so a change is signalled with notify_all: waking one thread could wake the wrong one.
  std::condition_variable changed;
  std::shared_ptr<PendingCall> waiting;  // handed over, not yet taken
  Callback* callback = nullptr;          // asked, not yet taken
  // Neither this flag nor abandoned is set back, so both last for the rest of the registration,
  // across close() and open().
  bool retired = false;
  bool abandoned = false;
  std::string abandon_text;
};

// Blocks the listening thread until the handler has answered or abandon() is called. In between it
// wakes for each callback, runs it and waits again.
Reply PendingCall::Handoff::hand_over(const std::shared_ptr<PendingCall>& call, const RunCallback& run_callback) {
  std::unique_lock<std::mutex> lock(mutex);
  // Once abandoned, a later call is not offered to the handlers at all: it goes straight to the
  // failure below.
  if (!abandoned) {
    waiting = call;
    changed.notify_all();
    for (;;) {
      // The lock is free while waiting, so next(), answer() and call_back() can get in from the
      // other thread.
      changed.wait(lock, [&] { return call->answered || abandoned || callback != nullptr; });
      if (call->answered || abandoned) break;
      // Emptying the slot marks the callback as taken. From here call_back() waits for done even
      // if the registration is abandoned, which keeps `asked` on its stack alive while this thread
      // uses it.
      Callback& asked = *std::exchange(callback, nullptr);
      // The callback is an RFC of unknown length: held through it, the mutex would block abandon()
      // and the other users of the handoff until it returned.
      lock.unlock();
      try {
        if (!run_callback) throw std::logic_error("this call cannot call back into ABAP");
        run_callback(asked);
      } catch (...) {
        // An exception must not end the listening thread's wait for the answer. It is carried over
        // and thrown again in call_back(), where the handler can catch it.
        asked.error = std::current_exception();
      }
      lock.lock();
      asked.done = true;
      changed.notify_all();
    }
  }
  // Tested before abandonment, so an answer that arrived first still reaches ABAP. Moving it out
  // is possible because answer() refuses to write the reply a second time.
  if (call->answered) return std::move(call->reply);
  // Makes a later answer() return false.
  call->abandoned = true;
  // No handler has taken the call yet: it is withdrawn, or next() would hand out a call that ABAP
  // already has an answer to.
  if (waiting == call) waiting = nullptr;
  return Reply::failure(abandon_text);
}

// Takes the call out of the slot, so that one call goes to one caller. With a call waiting and
// retired set, the call is returned; with retired alone, the exchange yields null.
std::shared_ptr<PendingCall> PendingCall::Handoff::next() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return waiting != nullptr || retired; });
  return std::exchange(waiting, nullptr);
}

void PendingCall::Handoff::retire() {
  const std::lock_guard<std::mutex> lock(mutex);
  retired = true;
  changed.notify_all();
}

void PendingCall::Handoff::abandon(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex);
  abandoned = true;
  abandon_text = text;
  changed.notify_all();
}

Reply Reply::failure(std::string text) {
  Reply reply;
  reply.kind = Kind::Failure;
  reply.message = std::move(text);
  return reply;
}

PendingCall::PendingCall(std::shared_ptr<Handoff> handoff, Kind kind, CallContext context, Outputs imports)
    : handoff(std::move(handoff)),
      call_kind(kind),
      call_context(std::move(context)),
      import_values(std::move(imports)) {}

bool PendingCall::answer(Reply given) {
  const std::lock_guard<std::mutex> lock(handoff->mutex);
  // The first answer wins: a second one is dropped, as is one that comes after hand_over() gave
  // up.
  if (abandoned || answered) return false;
  reply = std::move(given);
  answered = true;
  handoff->changed.notify_all();
  return true;
}

// Runs on the handler's thread: it puts a request in the handoff's slot, sleeps while the
// listening thread invokes the function, and returns the outputs or throws what the invocation
// threw.
Outputs PendingCall::call_back(const std::string& function, const Input::Fields& parameters) {
  // This stops the LUW steps too: hand_over() is given something to run callbacks with only for
  // calls of kind Call.
  if (call_kind != Kind::Call) throw std::logic_error("an authorization check cannot call back into ABAP");
  // Lives on this stack while the handoff holds a pointer to it, so this function must not return
  // before the callback is done or taken back out of the slot.
  Handoff::Callback asked{function, parameters, {}, nullptr, false};
  std::unique_lock<std::mutex> lock(handoff->mutex);
  // The call's own flag is set once hand_over() gives up, the handoff's as soon as abandon() runs.
  // Testing both covers the moment between them, when the listening thread has not woken yet.
  if (answered || abandoned || handoff->abandoned) {
    throw std::logic_error("the call of " + call_context.function +
                           " has been answered: a callback into ABAP is made while the handler runs");
  }
  // There is one slot: overwriting it would leave the other waiting thread without an answer.
  if (handoff->callback != nullptr) throw std::logic_error("another callback of this call is waiting");
  handoff->callback = &asked;
  handoff->changed.notify_all();
  // Once the listening thread has taken the callback it uses `asked`: wait for it to finish.
  handoff->changed.wait(lock, [&] { return asked.done || (handoff->abandoned && handoff->callback == &asked); });
  if (!asked.done) {
    // The listening thread has not taken it. The slot must be emptied before the throw, or it
    // would keep a pointer to a stack frame that is gone.
    handoff->callback = nullptr;
    throw std::logic_error("the call of " + call_context.function + " was abandoned before its callback ran");
  }
  if (asked.error) std::rethrow_exception(asked.error);
  return std::move(asked.outputs);
}

namespace {

// Asks for the count first, then fetches the descriptions by index from 0 to count - 1. A function
// without parameters gives an empty vector.
std::vector<RFC_PARAMETER_DESC> parameters_of(RFC_FUNCTION_DESC_HANDLE description) {
  unsigned count = 0;
  SDK_CHECK(RfcGetParameterCount, description, &count);
  std::vector<RFC_PARAMETER_DESC> parameters(count);
  for (unsigned i = 0; i < count; ++i) SDK_CHECK(RfcGetParameterDescByIndex, description, i, &parameters[i]);
  return parameters;
}

std::string call_type_name(RFC_CALL_TYPE type) {
  // Switching on the number lets a value outside the listed four end as "unknown".
  switch (static_cast<unsigned>(type)) {
    case 0: return "synchronous";
    case 1: return "transactional";
    case 2: return "queued";
    case 3: return "background_unit";
    default: return "unknown";
  }
}

// One line for ABAP's SYSTEM_FAILURE and the log: an SDK error's operation
// and message, a refused value's text and the SDK's reason.
std::string one_line(const std::exception& error) {
  if (const auto* refused = dynamic_cast<const ParameterError*>(&error)) {
    // The text may hold the reason already (a value refused here, or one whose SDK reason it gives).
    const std::string& reason = refused->info().message;
    const std::string text = refused->what();
    // Tests whether the text ends with the reason, so that it is not said twice. With the reason
    // "too long", the text "NAME: too long" stays as it is, while "NAME" becomes "NAME: too long".
    // An empty reason counts as told, which avoids a trailing colon.
    const bool told =
        text.size() >= reason.size() && text.compare(text.size() - reason.size(), reason.size(), reason) == 0;
    return told ? text : text + ": " + reason;
  }
  if (const auto* failed = dynamic_cast<const RfcError*>(&error)) {
    return failed->info().operation + " failed: " + failed->info().message;
  }
  return error.what();
}

// A call back into the calling ABAP session on the server connection, as
// invoke makes one on a client's.
Outputs invoke_back(RFC_CONNECTION_HANDLE connection, const std::string& name, const Input::Fields& parameters) {
  // The SDK reads names up to the first zero character: "ABC\0DEF" would silently look up ABC.
  if (name.find('\0') != std::string::npos) throw std::invalid_argument("function name contains U+0000");
  const std::u16string name_16 = utils::to_u16string(name);
  const RFC_FUNCTION_DESC_HANDLE description = SDK_CHECK(RfcGetFunctionDesc, connection, utils::sapuc(name_16));
  // Destroys the function handle on every way out, including the exceptions thrown while
  // parameters are written or the call is invoked.
  struct Created {
    RFC_FUNCTION_HANDLE handle;
    ~Created() { RfcDestroyFunction(handle, nullptr); }
  } function{SDK_CHECK(RfcCreateFunction, description)};
  InputWriter writer;
  for (const auto& [parameter, value] : parameters) {
    // A value of kind Default is not sent: the parameter is left untouched in the function handle,
    // and its name is not checked either.
    if (value.kind == Input::Kind::Default) continue;
    if (parameter.find('\0') != std::string::npos) throw std::invalid_argument("parameter name contains U+0000");
    const std::u16string parameter_16 = utils::to_u16string(parameter);
    RFC_PARAMETER_DESC described{};
    // Uses SDK_CALL and not SDK_CHECK, so that an unknown name becomes a ParameterError that says
    // which function and which parameter.
    const SdkCall<RFC_RC> found =
        SDK_CALL(RfcGetParameterDescByName, description, utils::sapuc(parameter_16), &described);
    if (!found.ok()) {
      throw ParameterError("Function module " + name + " has no parameter " + parameter, found.reason(), parameter);
    }
    writer.write(function.handle, FieldInfo::from(described), value, parameter);
  }
  // A failed invocation leaves here as an exception, which hand_over() catches and passes to the
  // handler's thread.
  SDK_CALL(RfcInvoke, connection, function.handle).checked();
  OutputReader reader;
  Outputs result;
  for (const RFC_PARAMETER_DESC& parameter : parameters_of(description)) {
    // Directions are bits, seen from the function module: IMPORT is 1, EXPORT 2, CHANGING 3 and
    // TABLES 7. The equality drops pure IMPORT parameters and keeps the other three, which can
    // carry values back.
    if (parameter.direction == RFC_IMPORT) continue;
    FieldInfo field = FieldInfo::from(parameter);
    result.emplace_back(field.utf8_name(), reader.read(function.handle, field));
  }
  return result;
}

// What ABAP gets instead of the exports: the SDK sends the record's code,
// group, key (when there is one) and text on to the caller.
RFC_RC fill_record(RFC_ERROR_INFO& record, RFC_RC code, RFC_ERROR_GROUP group, std::u16string_view key,
                   const std::string& text) {
  // An empty key leaves the record's key field as the SDK passed it.
  if (!key.empty()) utils::putText(record.key, key);
  utils::putText(record.message, utils::to_u16string(text));
  record.code = code;
  record.group = group;
  // Returned so that a callback can fill the record and return the matching code in one statement.
  // The two must agree on what ABAP is told.
  return code;
}

// What the thread that listens knows of the call it serves.
struct Served {
  std::string function;
  // Tells an outcome this program chose from one the SDK reached by itself, such as a ping it
  // answered or a broken connection. result_of() uses outcome and detail only when this is set.
  bool decided = false;
  ListenResult::Outcome outcome = ListenResult::Outcome::Served;
  std::string detail;
};

// A registration's state and the SDK's callbacks into it. The SDK calls the
// server function and the authorization check on the thread that listens, so
// the registration behind a call is the one that thread listens on.
class Listener {
 public:
  Listener(LogonParameters parameters, bool authorizes, bool stateful)
      : parameters(std::move(parameters)), authorizes(authorizes), stateful(stateful) {}

  // The SDK takes plain function pointers without a user argument, so the callbacks are static and
  // find their Listener through the thread-local `current`.
  static RFC_RC SAP_API serve(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* error);
  static RFC_RC SAP_API check_authorization(RFC_CONNECTION_HANDLE connection, RFC_SECURITY_ATTRIBUTES* attributes,
                                            RFC_ERROR_INFO* error);
  // The SDK's transaction and bgRFC handlers: each step of a LUW goes to the handlers' thread.
  template <PendingCall::Kind Step>
  static RFC_RC SAP_API on_transaction(RFC_CONNECTION_HANDLE connection, const SAP_UC* tid);
  template <PendingCall::Kind Step>
  static RFC_RC SAP_API on_unit(RFC_CONNECTION_HANDLE connection, const RFC_UNIT_IDENTIFIER* identifier);
  static RFC_RC SAP_API on_unit_state(RFC_CONNECTION_HANDLE connection, const RFC_UNIT_IDENTIFIER* identifier,
                                      RFC_UNIT_STATE* state);

  void open();
  ListenResult listen(int seconds);
  void close();

  const LogonParameters parameters;
  const bool authorizes;
  const bool stateful;
  // Atomic because is_open() reads it from other threads without taking `use`.
  std::atomic<RFC_CONNECTION_HANDLE> handle{nullptr};
  // Shared with every PendingCall made here, so a handler that still holds one can call answer()
  // after the registration is destroyed.
  const std::shared_ptr<PendingCall::Handoff> handoff = std::make_shared<PendingCall::Handoff>();

 private:
  static Listener* listening_here(RFC_CONNECTION_HANDLE connection);
  RFC_RC serve_call(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO& record);
  RFC_RC authorize(const RFC_SECURITY_ATTRIBUTES& attributes, RFC_ERROR_INFO& record);
  static void install_luw_handlers();
  Reply luw_step(PendingCall::Kind step, CallContext context);
  RFC_RC answer(RFC_FUNCTION_HANDLE function, RFC_FUNCTION_DESC_HANDLE description, const Reply& reply,
                RFC_ERROR_INFO& record);
  RFC_RC answer_exports(RFC_FUNCTION_HANDLE function, RFC_FUNCTION_DESC_HANDLE description,
                        const Input::Fields& exports);
  FieldInfo exported(RFC_FUNCTION_DESC_HANDLE description, const std::string& name) const;
  RFC_RC answer_exception(RFC_ERROR_INFO& record, const std::string& key, const std::string& text);
  RFC_RC answer_message(RFC_ERROR_INFO& record, const AbapMessage& message, const std::string& text);
  RFC_RC fail(RFC_ERROR_INFO& record, const std::string& text);
  RFC_RC refuse(RFC_ERROR_INFO& record, const std::string& text);
  void decide(ListenResult::Outcome outcome, std::string detail);
  ListenResult result_of(const SdkCall<RFC_RC>& listened);
  bool still_valid();

  // Set only while this thread is inside RfcListenAndDispatch, and null otherwise.
  static thread_local Listener* current;

  void close_closed();

  // Not held while RfcListenAndDispatch runs; `listening` stands in for it then. close() can thus
  // fail at once instead of blocking until the listen ends.
  std::mutex use;          // open, close and the start of a listen
  bool listening = false;  // guarded by use
  // A handle the SDK closed, which is still to be closed so that the SDK frees it. Guarded by use.
  RFC_CONNECTION_HANDLE closed_by_sdk = nullptr;
  Served served;  // the listening thread's own
};

thread_local Listener* Listener::current = nullptr;

Listener* Listener::listening_here(RFC_CONNECTION_HANDLE connection) {
  // The connection is compared as well as the thread: a callback for a different handle gets null,
  // and its caller decides what that means.
  return current != nullptr && current->handle.load() == connection ? current : nullptr;
}

void Listener::open() {
  const std::lock_guard<std::mutex> lock(use);
  // Opening an open registration does nothing.
  if (handle.load() != nullptr) return;
  // Installed again at every registration: the handler serves the whole process, and installing it twice is harmless.
  if (authorizes) SDK_CHECK(RfcInstallAuthorizationCheckHandler, &Listener::check_authorization);
  install_luw_handlers();
  for (const auto& [name, value] : parameters) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      throw std::invalid_argument("server parameter '" + name + "' contains U+0000");
    }
  }
  SdkParameters given(parameters);
  const SdkCall<RFC_CONNECTION_HANDLE> registered = SDK_CALL(RfcRegisterServer, given.data(), given.size());
  // Stored before the check: a failed registration gives null, so the Listener stays closed.
  // checked() then throws, and the handle the SDK closed earlier is kept for the next attempt to
  // release.
  handle = registered.result;
  registered.checked();
  close_closed();
}

// Unchecked: the SDK may answer RFC_INVALID_HANDLE for a handle it closed, and frees it either way.
void Listener::close_closed() {
  // The slot is emptied as the handle is passed on, so that it cannot be closed twice.
  if (closed_by_sdk != nullptr) RfcCloseConnection(std::exchange(closed_by_sdk, nullptr), nullptr);
}

void Listener::close() {
  const std::lock_guard<std::mutex> lock(use);
  if (listening) throw std::logic_error("a registration cannot be closed while a thread listens on it");
  // Runs even without an open handle, since a listen that lost its connection leaves one to
  // release.
  close_closed();
  const RFC_CONNECTION_HANDLE open_handle = handle.exchange(nullptr);
  // Unchecked: the handle is given up whatever the SDK answers.
  if (open_handle != nullptr) RfcCloseConnection(open_handle, nullptr);
}

ListenResult Listener::listen(int seconds) {
  {
    const std::lock_guard<std::mutex> lock(use);
    if (handle.load() == nullptr) {
      ListenResult closed;
      // Listening while closed is reported as a result, not an exception: open is false, which
      // tells the caller to call open() as after a lost connection.
      closed.outcome = ListenResult::Outcome::Lost;
      closed.detail = "not registered";
      closed.code = RFC_INVALID_HANDLE;
      closed.open = false;
      return closed;
    }
    // From here until it is reset, close() throws, so the handle stays valid for the whole
    // dispatch.
    listening = true;
  }
  // Cleared first, or a listen that receives no call would report the function and outcome of the
  // previous one.
  served = Served{};
  current = this;
  // The callbacks below run inside this call, on this thread, and leave what they decided in
  // `served`.
  const SdkCall<RFC_RC> listened = SDK_CALL(RfcListenAndDispatch, handle.load(), seconds);
  current = nullptr;
  // Done before `listening` is reset: it may ask the SDK about the handle, which close() could
  // otherwise release meanwhile.
  ListenResult result = result_of(listened);
  const std::lock_guard<std::mutex> lock(use);
  listening = false;
  // The SDK's no more, but it holds the handle's memory until it is closed: after the next registration.
  if (!result.open) {
    // The slot holds one handle, so an older one still in it is closed before the new one takes
    // its place.
    close_closed();
    closed_by_sdk = handle.exchange(nullptr);
  }
  return result;
}

// The cases that return early keep open at its default, true. Those that break leave it to
// still_valid().
ListenResult Listener::result_of(const SdkCall<RFC_RC>& listened) {
  using Outcome = ListenResult::Outcome;
  ListenResult result;
  result.code = listened.result;
  result.function = served.function;
  const std::string message = utils::fromSAPUC(listened.error.message);
  switch (listened.result) {
    case RFC_RETRY: result.outcome = Outcome::Idle; return result;
    case RFC_OK:
    case RFC_ABAP_EXCEPTION:
      // RFC_OK alone does not say what happened: a handler's ABAP exception was recorded as Failed
      // by decide(), while a request the SDK answered itself decided nothing and counts as Served.
      result.outcome = served.decided ? served.outcome : Outcome::Served;
      result.detail = served.detail;
      return result;
    case RFC_CLOSED:
      result.outcome = Outcome::Ended;
      result.detail = message;
      break;
    case RFC_COMMUNICATION_FAILURE:
      result.outcome = Outcome::Lost;
      result.detail = message;
      break;
    default:
      // The code can stem from this program's own answer, as with fail() or refuse(), or from the
      // SDK. A recorded decision takes precedence because its text is the one ABAP was given.
      result.outcome = served.decided ? served.outcome : Outcome::Failed;
      result.detail = served.decided ? served.detail : message;
      break;
  }
  // Where the SDK leaves the connection open after such a code is not
  // documented throughout: it is asked.
  result.open = still_valid();
  return result;
}

bool Listener::still_valid() {
  int valid = 0;
  // If the question itself fails, the connection counts as closed.
  return SDK_CALL(RfcIsConnectionHandleValid, handle.load(), &valid).ok() && valid != 0;
}

RFC_RC SAP_API Listener::serve(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* error) {
  RFC_ERROR_INFO unused{};
  // The rest of the code can fill a record without testing for null; without one from the SDK the
  // text goes into a local that is dropped.
  RFC_ERROR_INFO& record = error != nullptr ? *error : unused;
  Listener* self = listening_here(connection);
  if (self == nullptr) {
    return fill_record(record, RFC_EXTERNAL_FAILURE, EXTERNAL_APPLICATION_FAILURE, {},
                       "No registration of this program listens for the call on this thread");
  }
  // An exception must not travel through the SDK's C frames. It ends here as a SYSTEM_FAILURE with
  // its text.
  try {
    return self->serve_call(connection, function, record);
  } catch (const std::exception& failure) {
    return self->fail(record, one_line(failure));
  }
}

// Collects who calls and the values passed in, blocks in hand_over() until there is a reply, then
// writes that reply into the function handle or the error record. Nothing is sent from here: the
// SDK does that when the callback returns.
RFC_RC Listener::serve_call(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO& record) {
  const RFC_FUNCTION_DESC_HANDLE description = SDK_CHECK(RfcDescribeFunction, function);
  RFC_ABAP_NAME name{};
  SDK_CHECK(RfcGetFunctionName, description, name);
  CallContext context;
  context.function = utils::rtrim_sapstring(name);
  // Recorded early, so that a failure in the steps below is still reported with the function's
  // name.
  served.function = context.function;

  RFC_ATTRIBUTES attributes{};
  SDK_CHECK(RfcGetConnectionAttributes, connection, &attributes);
  context.user = utils::rtrim_sapstring(attributes.user);
  context.client = utils::rtrim_sapstring(attributes.client);
  context.sysid = utils::rtrim_sapstring(attributes.sysId);
  context.language = utils::rtrim_sapstring(attributes.language);
  // Requested before the server context is read, so that context.stateful can show its effect.
  if (stateful) SDK_CHECK(RfcSetServerStateful, connection, 1U);
  RFC_SERVER_CONTEXT server_context{};
  SDK_CHECK(RfcGetServerContext, connection, &server_context);
  context.call_type = call_type_name(server_context.type);
  context.stateful = server_context.isStateful != 0;
  context.session_id = utils::rtrim_sapstring(server_context.sessionID);
  // A TID identifies transactional and queued calls, a unit ID a background unit. For a
  // synchronous call both luw_id and unit_type stay empty.
  if (server_context.type == RFC_TRANSACTIONAL || server_context.type == RFC_QUEUED) {
    context.luw_id = utils::fromSAPUC(server_context.tid);
  } else if (server_context.type == RFC_BACKGROUND_UNIT && server_context.unitIdentifier != nullptr) {
    context.luw_id = utils::fromSAPUC(server_context.unitIdentifier->unitID);
    context.unit_type = std::string(1, static_cast<char>(server_context.unitIdentifier->unitType));
  }

  Outputs imports;
  OutputReader reader;
  for (const RFC_PARAMETER_DESC& parameter : parameters_of(description)) {
    // A bit test, unlike the equality used for values going back: CHANGING (3) and TABLES (7)
    // contain the IMPORT bit (1) and are read, while EXPORT (2) is skipped.
    if ((parameter.direction & RFC_IMPORT) == 0) continue;
    FieldInfo field = FieldInfo::from(parameter);
    imports.emplace_back(field.utf8_name(), reader.read(function, field));
  }
  const auto call =
      std::make_shared<PendingCall>(handoff, PendingCall::Kind::Call, std::move(context), std::move(imports));
  // hand_over() runs this on the present thread, the one that may use the connection, not on the
  // handler's.
  const auto call_back = [connection](PendingCall::Handoff::Callback& asked) {
    asked.outputs = invoke_back(connection, asked.function, asked.parameters);
  };
  // hand_over() finishes before answer() starts, so the function handle is written only by this
  // thread and after the handler is through.
  return answer(function, description, handoff->hand_over(call, call_back), record);
}

RFC_RC Listener::answer(RFC_FUNCTION_HANDLE function, RFC_FUNCTION_DESC_HANDLE description, const Reply& reply,
                        RFC_ERROR_INFO& record) {
  switch (reply.kind) {
    case Reply::Kind::Exports: return answer_exports(function, description, reply.exports);
    case Reply::Kind::AbapException: return answer_exception(record, reply.key, reply.message);
    case Reply::Kind::AbapMessage: return answer_message(record, reply.abap, reply.message);
    case Reply::Kind::Failure: break;
  }
  return fail(record, reply.message);
}

RFC_RC Listener::answer_exports(RFC_FUNCTION_HANDLE function, RFC_FUNCTION_DESC_HANDLE description,
                                const Input::Fields& exports) {
  InputWriter writer(InputWriter::Tables::Overwrite, "reply");
  // A name or value that is refused throws out to serve(), which answers with a failure. Served is
  // therefore recorded only after the last value is written.
  for (const auto& [name, value] : exports) writer.write(function, exported(description, name), value, name);
  decide(ListenResult::Outcome::Served, {});
  return RFC_OK;
}

// A parameter that a handler may return: one of the function's, and not an IMPORT.
FieldInfo Listener::exported(RFC_FUNCTION_DESC_HANDLE description, const std::string& name) const {
  if (name.find('\0') != std::string::npos) throw std::invalid_argument("parameter name contains U+0000");
  const std::u16string name_16 = utils::to_u16string(name);
  RFC_PARAMETER_DESC parameter{};
  const SdkCall<RFC_RC> found = SDK_CALL(RfcGetParameterDescByName, description, utils::sapuc(name_16), &parameter);
  if (!found.ok()) {
    throw ParameterError("Function module " + served.function + " has no parameter " + name, found.reason(), name);
  }
  // Only pure IMPORT parameters are turned away. CHANGING has the IMPORT bit too but is not equal
  // to it, so it passes.
  if (parameter.direction == RFC_IMPORT) {
    const std::string text = name + " is an IMPORT parameter of " + served.function +
                             ": a handler returns EXPORT, CHANGING and TABLES parameters";
    throw ParameterError(text, invalid_parameter("reply", text), name);
  }
  return FieldInfo::from(parameter);
}

RFC_RC Listener::answer_exception(RFC_ERROR_INFO& record, const std::string& key, const std::string& text) {
  // ABAP catches an exception by its name: one without is a failure.
  if (key.empty()) return fail(record, "an ABAP exception needs a key");
  // The key NOT_FOUND with the text "no row" is reported as "NOT_FOUND: no row", and without a
  // text as "NOT_FOUND".
  decide(ListenResult::Outcome::Failed, key + (text.empty() ? "" : ": " + text));
  return fill_record(record, RFC_ABAP_EXCEPTION, ABAP_APPLICATION_FAILURE, utils::to_u16string(key), text);
}

RFC_RC Listener::answer_message(RFC_ERROR_INFO& record, const AbapMessage& message, const std::string& text) {
  // fill_record() does not touch the message fields, so they are set here before it adds the key,
  // the text and the codes.
  utils::putText(record.abapMsgClass, utils::to_u16string(message.message_class));
  utils::putText(record.abapMsgType, utils::to_u16string(message.type));
  utils::putText(record.abapMsgNumber, utils::to_u16string(message.number));
  utils::putText(record.abapMsgV1, utils::to_u16string(message.v1));
  utils::putText(record.abapMsgV2, utils::to_u16string(message.v2));
  utils::putText(record.abapMsgV3, utils::to_u16string(message.v3));
  utils::putText(record.abapMsgV4, utils::to_u16string(message.v4));
  // Class 00, type E and number 001 with the text "Hi" read "message 00 E 001: Hi".
  decide(ListenResult::Outcome::Failed, "message " + message.message_class + " " + message.type + " " + message.number +
                                            (text.empty() ? "" : ": " + text));
  return fill_record(record, RFC_ABAP_MESSAGE, ABAP_RUNTIME_FAILURE, u"RFC_ABAP_MESSAGE", text);
}

// ABAP gets SYSTEM_FAILURE with the text.
RFC_RC Listener::fail(RFC_ERROR_INFO& record, const std::string& text) {
  decide(ListenResult::Outcome::Failed, text);
  return fill_record(record, RFC_EXTERNAL_FAILURE, EXTERNAL_APPLICATION_FAILURE, {}, text);
}

// A later decision replaces an earlier one, so the last answer given during a listen is the one
// reported.
void Listener::decide(ListenResult::Outcome outcome, std::string detail) {
  served.decided = true;
  served.outcome = outcome;
  served.detail = std::move(detail);
}

RFC_RC SAP_API Listener::check_authorization(RFC_CONNECTION_HANDLE connection, RFC_SECURITY_ATTRIBUTES* attributes,
                                             RFC_ERROR_INFO* error) {
  Listener* self = listening_here(connection);
  // Another registration of the process: its own server decides.
  if (self == nullptr || !self->authorizes) return RFC_OK;
  RFC_ERROR_INFO unused{};
  RFC_ERROR_INFO& record = error != nullptr ? *error : unused;
  if (attributes == nullptr) {
    // No caller to check: a check that cannot be made must not let the call through.
    return self->refuse(record, "The caller of the function is not known");
  }
  return self->authorize(*attributes, record);
}

RFC_RC Listener::authorize(const RFC_SECURITY_ATTRIBUTES& attributes, RFC_ERROR_INFO& record) {
  CallContext context;
  context.function = utils::rtrim_sapstring(attributes.functionName);
  context.user = utils::rtrim_sapstring(attributes.user);
  context.client = utils::rtrim_sapstring(attributes.client);
  context.sysid = utils::rtrim_sapstring(attributes.sysId);
  // A refused call does not get as far as serve_call(), so the name for the listen's result has to
  // be recorded here.
  served.function = context.function;
  Reply reply;
  try {
    // No callback runner is passed: the check cannot call back into ABAP.
    reply = handoff->hand_over(
        std::make_shared<PendingCall>(handoff, PendingCall::Kind::Authorization, std::move(context), Outputs{}));
  } catch (const std::exception& error) {
    // An error during the check becomes a Failure, which refuses the call below.
    reply = Reply::failure(one_line(error));
  }
  // Nothing is decided when the call is allowed: its outcome is left to serve_call().
  if (reply.kind == Reply::Kind::Exports) return RFC_OK;
  // A refusal without a text gets one that names the user and the function.
  const std::string text = reply.message.empty() ? "User " + utils::rtrim_sapstring(attributes.user) +
                                                       " is not authorized to call " + served.function
                                                 : reply.message;
  return refuse(record, text);
}

// ---- LUWs ----

// Installed again at every registration, as the authorization handler is: process-wide, harmless twice.
void Listener::install_luw_handlers() {
  using Kind = PendingCall::Kind;
  // The null system ID installs the handlers for every system. The order is fixed by the SDK:
  // check, commit, rollback, confirm. Each template instance carries its step, since the
  // callback's arguments do not tell which one it is.
  SDK_CHECK(RfcInstallTransactionHandlers, nullptr, &Listener::on_transaction<Kind::LuwCheck>,
            &Listener::on_transaction<Kind::LuwCommit>, &Listener::on_transaction<Kind::LuwRollback>,
            &Listener::on_transaction<Kind::LuwConfirm>);
  SDK_CHECK(RfcInstallBgRfcHandlers, nullptr, &Listener::on_unit<Kind::LuwCheck>, &Listener::on_unit<Kind::LuwCommit>,
            &Listener::on_unit<Kind::LuwRollback>, &Listener::on_unit<Kind::LuwConfirm>, &Listener::on_unit_state);
}

// Hands the step to the handlers' thread and turns an exception into a failure, so that it does
// not reach the SDK through the callbacks.
Reply Listener::luw_step(PendingCall::Kind step, CallContext context) {
  try {
    return handoff->hand_over(std::make_shared<PendingCall>(handoff, step, std::move(context), Outputs{}));
  } catch (const std::exception& error) {
    return Reply::failure(one_line(error));
  }
}

// What the SDK learns of a step: go on, ran before (a check), or refused.
RFC_RC luw_code(PendingCall::Kind step, const Reply& reply) {
  // A failed or abandoned step must not look done: it is reported as an error, not as a LUW that
  // may go on.
  if (reply.kind != Reply::Kind::Exports) return RFC_EXTERNAL_FAILURE;
  // The key counts for a check alone: "executed" there gives RFC_EXECUTED, so the LUW is not run
  // again, while the same key on a commit gives RFC_OK.
  return step == PendingCall::Kind::LuwCheck && reply.key == "executed" ? RFC_EXECUTED : RFC_OK;
}

template <PendingCall::Kind Step>
RFC_RC SAP_API Listener::on_transaction(RFC_CONNECTION_HANDLE connection, const SAP_UC* tid) {
  Listener* self = listening_here(connection);
  // Not ours: no registration of this process listens on this thread.
  if (self == nullptr || tid == nullptr) return RFC_EXTERNAL_FAILURE;
  // The SDK passes a TID and nothing else, so function and user stay empty in the context.
  CallContext context;
  context.luw_id = utils::fromSAPUC(tid);
  context.call_type = "transactional";
  return luw_code(Step, self->luw_step(Step, std::move(context)));
}

template <PendingCall::Kind Step>
RFC_RC SAP_API Listener::on_unit(RFC_CONNECTION_HANDLE connection, const RFC_UNIT_IDENTIFIER* identifier) {
  Listener* self = listening_here(connection);
  if (self == nullptr || identifier == nullptr) return RFC_EXTERNAL_FAILURE;
  CallContext context;
  context.luw_id = utils::fromSAPUC(identifier->unitID);
  // The unit type is one character, T or Q, and so survives the narrowing from the SDK's wider
  // type.
  context.unit_type = std::string(1, static_cast<char>(identifier->unitType));
  context.call_type = "background_unit";
  return luw_code(Step, self->luw_step(Step, std::move(context)));
}

RFC_RC SAP_API Listener::on_unit_state(RFC_CONNECTION_HANDLE connection, const RFC_UNIT_IDENTIFIER* identifier,
                                       RFC_UNIT_STATE* state) {
  Listener* self = listening_here(connection);
  // Without a place to write the state there is nothing to answer, so the handler is not asked.
  if (self == nullptr || identifier == nullptr || state == nullptr) return RFC_EXTERNAL_FAILURE;
  CallContext context;
  context.luw_id = utils::fromSAPUC(identifier->unitID);
  context.unit_type = std::string(1, static_cast<char>(identifier->unitType));
  context.call_type = "background_unit";
  const Reply reply = self->luw_step(PendingCall::Kind::LuwState, std::move(context));
  if (reply.kind != Reply::Kind::Exports) return RFC_EXTERNAL_FAILURE;
  static const std::pair<const char*, RFC_UNIT_STATE> kStates[] = {{"in_process", RFC_UNIT_IN_PROCESS},
                                                                   {"committed", RFC_UNIT_COMMITTED},
                                                                   {"rolled_back", RFC_UNIT_ROLLED_BACK},
                                                                   {"confirmed", RFC_UNIT_CONFIRMED}};
  *state = RFC_UNIT_NOT_FOUND;
  // The reply's key is matched by its text: "committed" gives RFC_UNIT_COMMITTED, while an empty
  // or unknown key leaves the unit as not found.
  for (const auto& [name, value] : kStates) {
    if (reply.key == name) *state = value;
  }
  return RFC_OK;
}

RFC_RC Listener::refuse(RFC_ERROR_INFO& record, const std::string& text) {
  decide(ListenResult::Outcome::Refused, text);
  return fill_record(record, RFC_AUTHORIZATION_FAILURE, EXTERNAL_AUTHORIZATION_FAILURE, u"RFC_AUTHORIZATION_FAILURE",
                     text);
}

ParameterDirections install(RFC_FUNCTION_DESC_HANDLE description) {
  // The null system ID makes the function available to calls from every system. The callback is
  // the same for all functions; serve_call() asks the SDK which one was called.
  SDK_CHECK(RfcInstallServerFunction, nullptr, description, &Listener::serve);
  ParameterDirections directions;
  for (const RFC_PARAMETER_DESC& parameter : parameters_of(description)) {
    directions.emplace_back(utils::rtrim_sapstring(parameter.name), utils::rfcDirectionToString(parameter.direction));
  }
  return directions;
}

}  // namespace

ParameterDirections install_function(Quillfen& repository, const std::string& name) {
  if (name.find('\0') != std::string::npos) throw std::invalid_argument("function name contains U+0000");
  const std::u16string name_16 = utils::to_u16string(name);
  RFC_FUNCTION_DESC_HANDLE description = nullptr;
  {
    // The block ends the session before install(), which works on the description and does not
    // need the repository connection.
    Quillfen::Session session = repository.session();
    if (session.handle() == nullptr) throw std::runtime_error("the repository connection is closed");
    description = session.function_desc(utils::sapuc(name_16)).checked();
  }
  return install(description);
}

ParameterDirections install_function(const FunctionSpec& spec) {
  BuiltDescription built(spec);
  ParameterDirections directions = install(built.handle());
  // Comes after install(), so it is not reached when the installation throws. Once installed, the
  // SDK refers to this description for later calls.
  built.keep();
  return directions;
}

// Gives the Listener, which is local to this source, a name that the header can declare for its
// pointer.
class ServerRegistration::Impl : public Listener {
 public:
  using Listener::Listener;
};

ServerRegistration::ServerRegistration(LogonParameters parameters, bool authorizes, bool stateful)
    : impl(std::make_unique<Impl>(std::move(parameters), authorizes, stateful)) {}

ServerRegistration::~ServerRegistration() {
  // Wakes a handler thread blocked in next_call(), which then gets null once no call waits.
  retire();
  try {
    impl->close();
  } catch (const std::logic_error&) {
    // A thread still listens: the handle stays with the SDK rather than be closed under it.
  }
}

void ServerRegistration::open() {
  impl->open();
}

bool ServerRegistration::is_open() const {
  // Takes no lock, so it answers at once even while another thread listens; the state may change
  // right after.
  return impl->handle.load() != nullptr;
}

ListenResult ServerRegistration::listen(int seconds) {
  return impl->listen(seconds);
}

void ServerRegistration::close() {
  impl->close();
}

std::shared_ptr<PendingCall> ServerRegistration::next_call() {
  return impl->handoff->next();
}

void ServerRegistration::retire() {
  impl->handoff->retire();
}

void ServerRegistration::abandon(const std::string& text) {
  // Works through the handoff alone and leaves the connection untouched, so it can be called from
  // another thread while one listens.
  impl->handoff->abandon(text);
}

}  // namespace sap_rfc
