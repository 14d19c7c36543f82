/*
 * Keeps one RFC connection to an SAP system: opens and closes it, runs calls on it, cancels a
 * running call and remembers why a connection was lost. Work on the connection goes through a
 * Session, which holds `mutex` while it lives, so calls queue up behind each other. The flags of
 * the call in flight and the logon values sit under `state_mutex`, which is held briefly, so that
 * cancel() and summary() need not wait for a running call. Where both locks are needed, `mutex` is
 * taken first. CallStop ties the calls of one piece of work together, across connections, and
 * FunctionCall pairs a function handle with a Session.
 */
#include "client/quillfen.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "sdk/utils.h"

namespace {

constexpr const char* kEmptyValueLine = "Error: All connection parameters must be non-empty\n";

// Connection parameters of the SDK, in the order its documentation lists them.
// Never destroyed, like every constant that a call may read: at process exit
// a daemon thread may still be in one.
const std::vector<std::string_view>& kLogonParameters = *new std::vector<std::string_view>{"ASHOST",
                                                                                           "SYSNR",
                                                                                           "CLIENT",
                                                                                           "USER",
                                                                                           "PASSWD",
                                                                                           "LANG",
                                                                                           "DEST",
                                                                                           "GWHOST",
                                                                                           "GWSERV",
                                                                                           "MSHOST",
                                                                                           "MSSERV",
                                                                                           "SYSID",
                                                                                           "R3NAME",
                                                                                           "GROUP",
                                                                                           "SAPROUTER",
                                                                                           "SNC_MODE",
                                                                                           "SNC_PARTNERNAME",
                                                                                           "SNC_QOP",
                                                                                           "SNC_MYNAME",
                                                                                           "SNC_LIB",
                                                                                           "MYSAPSSO2",
                                                                                           "X509CERT",
                                                                                           "EXTIDDATA",
                                                                                           "EXTIDTYPE",
                                                                                           "ALIAS_USER",
                                                                                           "TRACE",
                                                                                           "CODEPAGE",
                                                                                           "PCS",
                                                                                           "USE_SAPGUI",
                                                                                           "ABAP_DEBUG",
                                                                                           "LCHECK",
                                                                                           "DELTA",
                                                                                           "NO_COMPRESSION",
                                                                                           "USE_SYMBOLIC_NAMES",
                                                                                           "ON_CCE",
                                                                                           "CFIT",
                                                                                           "WSHOST",
                                                                                           "WSPORT",
                                                                                           "TLS_CLIENT_PSE",
                                                                                           "TLS_TRUST_ALL"};

// Values that identify a connection in summary(); every other value (passwords,
// tickets, certificates) stays out.
constexpr std::string_view kShownParameters[] = {"USER",  "ASHOST", "MSHOST", "SYSID", "R3NAME",
                                                 "GROUP", "SYSNR",  "CLIENT", "DEST"};

// The codes after which the SDK may have closed the connection.
bool may_close(RFC_RC rc) {
  // RFC_INVALID_HANDLE is not listed here because note_failure() treats it as closed on its own,
  // without asking the SDK.
  switch (rc) {
    case RFC_ABAP_MESSAGE:
    case RFC_ABAP_RUNTIME_FAILURE:
    case RFC_COMMUNICATION_FAILURE:
    case RFC_CLOSED:
    case RFC_CANCELED:
    case RFC_TIMEOUT: return true;
    default: return false;
  }
}

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The table of known parameters is in upper case; names are brought to that form before they are
// compared with it.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// Counts the inserted, dropped or replaced letters between two texts, keeping a single row of the
// usual table. For "USR" and "USER" the row starts as 0 1 2 3 4 and its last cell ends as 1: one
// letter is missing.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The cell up and to the left is overwritten before it is needed, so its old value is carried
    // along in `diagonal`.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of three ways: drop a letter of `a`, insert one of `b`, or match the two,
      // which costs 1 when they differ.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Overwrites a secret before its memory is given back.
void wipe(std::string& text) {
  // Volatile writes may not be optimized away, as plain ones to memory that is about to be given
  // up could be.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

void wipe(LogonParameters& parameters) {
  for (auto& [name, value] : parameters) wipe(value);
  parameters.clear();
}

// An empty set of parameters has no empty value, so connect() passes it on to the SDK.
bool has_empty_value(const LogonParameters& parameters) {
  return std::any_of(parameters.begin(), parameters.end(), [](const auto& entry) { return entry.second.empty(); });
}

// Text with U+0000 would reach the SDK cut short.
void check_no_nul(const LogonParameters& parameters) {
  // The message names the parameter but leaves out its value, which may be a password.
  for (const auto& [name, value] : parameters) {
    if (value.find('\0') != std::string::npos) {
      throw std::invalid_argument("logon parameter '" + lower(name) + "' contains U+0000");
    }
  }
}

// The values that identify the connection: those given, and the client and
// system the SDK chose when they were not given.
std::vector<std::pair<std::string, std::string>> identity_of(const LogonParameters& parameters,
                                                             RFC_CONNECTION_HANDLE connection) {
  // The result follows the order of kShownParameters. Names are compared exactly, so a parameter
  // must be given in upper case to show up here.
  std::vector<std::pair<std::string, std::string>> identity;
  for (std::string_view name : kShownParameters) {
    for (const auto& [given, value] : parameters) {
      if (given == name) identity.emplace_back(lower(name), value);
    }
  }
  RFC_ATTRIBUTES attributes{};
  // Without them the summary shows what was given.
  if (SDK_CALL(RfcGetConnectionAttributes, connection, &attributes).ok()) {
    // A value that was given wins over the SDK's: with CLIENT given, "client" is in the list
    // already and the attribute is skipped. An attribute the SDK left blank is skipped too.
    const auto add = [&](const char* name, const SAP_UC* value) {
      const bool given = std::any_of(identity.begin(), identity.end(), [&](const auto& e) { return e.first == name; });
      if (!given && value[0] != 0) identity.emplace_back(name, utils::fromSAPUC(value));
    };
    add("client", attributes.client);
    add("sysid", attributes.sysId);
  }
  return identity;
}

}  // namespace

SdkParameters::SdkParameters(const LogonParameters& parameters) {
  for (const auto& [name, value] : parameters) {
    names.push_back(utils::to_u16string(name));
    values.push_back(utils::to_u16string(value));
  }
  // The entries point into the strings of `names` and `values`, so they are built once both
  // vectors have stopped growing: a reallocation would move short strings and leave the pointers
  // dangling.
  for (std::size_t i = 0; i < names.size(); ++i) entries.push_back({utils::sapuc(names[i]), utils::sapuc(values[i])});
}

// Overwrites the characters in place and keeps the lengths, so the pointers in `entries` stay
// valid.
void SdkParameters::wipe() {
  for (std::u16string& value : values) std::fill(value.begin(), value.end(), u'\0');
}

const std::vector<std::string_view>& known_logon_parameters() {
  return kLogonParameters;
}

bool is_logon_parameter(std::string_view name) {
  const std::string wanted = upper(name);
  return std::find(kLogonParameters.begin(), kLogonParameters.end(), wanted) != kLogonParameters.end();
}

// Says whether a logon value may be left out given the others. `name` is expected in lower case
// and the keys of `given` in upper case. A destination makes every value optional, since it can
// supply them itself.
bool optional_logon_value(std::string_view name, const LogonParameters& given) {
  const auto has = [&](const char* key) {
    return std::any_of(given.begin(), given.end(), [&](const auto& entry) { return entry.first == key; });
  };
  if (has("DEST")) return true;
  // Logon through a message server: MSHOST and GROUP, with MSSERV, SYSID or R3NAME, replace the
  // application server. With MSHOST, GROUP and SYSID given, "sysnr" is optional; without GROUP it
  // is not.
  if ((name == "ashost" || name == "sysnr") && has("MSHOST") && has("GROUP") &&
      (has("MSSERV") || has("SYSID") || has("R3NAME"))) {
    return true;
  }
  // A logon ticket, a certificate or SNC can identify the user in place of a name and password.
  return (name == "user" || name == "passwd") && (has("MYSAPSSO2") || has("X509CERT") || has("SNC_MODE"));
}

// Finds the known name for a likely typing error, or gives an empty string when none is near
// enough. "passwrd" has 7 letters, so up to 7 / 3 + 1 = 3 changes are allowed; PASSWD is 1 away
// and "passwd" is returned.
std::string closest_logon_parameter(std::string_view name) {
  const std::string wanted = upper(name);
  std::string_view best;
  // Close: at most a third of the letters, and at least two, wrong.
  std::size_t best_distance = std::max<std::size_t>(2, wanted.size() / 3 + 1) + 1;
  // The strict comparison lets the earlier name in the table win a tie.
  for (std::string_view known : kLogonParameters) {
    const std::size_t distance = edit_distance(wanted, known);
    if (distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  return lower(best);
}

// close_connection() waits for `mutex`, so a Session on another thread finishes first. It has
// released that lock when `state_mutex` is taken for the logon values.
Quillfen::~Quillfen() {
  close_connection();
  const std::lock_guard<std::mutex> state(state_mutex);
  wipe(logon);
}

bool Quillfen::connect(const std::string& user, const std::string& passwd, const std::string& ashost,
                       const std::string& sysnr) {
  return connect({{"USER", user}, {"PASSWD", passwd}, {"ASHOST", ashost}, {"SYSNR", sysnr}});
}

// Returns false, with a line on standard error, when a value is empty; other failures throw. An
// open that fails leaves an earlier connection as it was, because the old handle is released only
// in take_handle(), after checked() has passed.
bool Quillfen::connect(const LogonParameters& parameters) {
  if (has_empty_value(parameters)) {
    std::fputs(kEmptyValueLine, stderr);
    std::fflush(stderr);
    return false;
  }
  check_no_nul(parameters);
  SdkParameters given(parameters);
  const std::lock_guard<std::mutex> lock(mutex);
  const SdkCall<RFC_CONNECTION_HANDLE> opened = SDK_CALL(RfcOpenConnection, given.data(), given.size());
  // Comes before checked(), which may throw, so that the UTF-16 copy of the password is
  // overwritten after a failed logon as well.
  given.wipe();
  take_handle(opened.checked());
  // Asks the SDK through the handle that take_handle() has just stored, and does so before
  // `state_mutex` is taken, so that summary() does not wait for the answer.
  std::vector<std::pair<std::string, std::string>> identity = identity_of(parameters, connection);
  const std::lock_guard<std::mutex> state(state_mutex);
  // Assigning over the old values could leave parts of them in memory, so they are overwritten
  // first. The new ones are kept for open_sibling().
  wipe(logon);
  logon = parameters;
  identity_values = std::move(identity);
  return true;
}

// Needs `mutex`. Clearing `lost` and its reasons makes session() usable again after a connection
// that had been lost.
void Quillfen::take_handle(RFC_CONNECTION_HANDLE handle) {
  release_handle();
  connection = handle;
  is_connected = true;
  lost = false;
  closed_after.clear();
  closed_reason.clear();
}

// Answers false instead of throwing for a lost connection, which is why it does not go through
// session(). The first test avoids waiting behind a running call when there is nothing to ping;
// the second repeats it under the lock, as another thread may have closed the connection
// meanwhile.
bool Quillfen::check_connection() {
  if (!is_connected) return false;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!is_connected || connection == nullptr) return false;
  const SdkCall<RFC_RC> ping = SDK_CALL(RfcPing, connection);
  if (!ping.ok()) note_failure(ping.function, ping.result, true);
  return ping.ok();
}

// Does nothing on a connection without a handle, but throws from session() on a lost one.
void Quillfen::reset_server_context() {
  const Session held = session();
  if (connection == nullptr) return;
  const SdkCall<RFC_RC> reset = SDK_CALL(RfcResetServerContext, connection);
  if (reset.ok()) return;
  // The state is brought up to date before raise() throws, so that whoever catches the error
  // already sees whether the connection is lost.
  note_failure(reset.function, reset.result, true);
  reset.raise();
}

// Also forgets that the connection was lost: afterwards session() no longer throws, and its users
// find a null handle instead.
void Quillfen::close_connection() {
  const std::lock_guard<std::mutex> lock(mutex);
  release_handle();
  lost = false;
  closed_after.clear();
  closed_reason.clear();
}

RFC_CONNECTION_HANDLE Quillfen::con() const {
  return connection;
}

LibraryInfo Quillfen::get_library_info() const {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  RfcGetVersion(&major, &minor, &patch);
  return {{"majorVersion", major}, {"minorVersion", minor}, {"patchLevel", patch}};
}

bool Quillfen::connected() const {
  return is_connected;
}

// Stays true until connect() succeeds or close_connection() is called.
bool Quillfen::closed_by_system() const {
  return lost;
}

// Gives an empty list when no connection is open; throws when it was lost or when the SDK cannot
// tell.
std::vector<std::pair<std::string, std::string>> Quillfen::attributes() {
  Session held = session();
  std::vector<std::pair<std::string, std::string>> out;
  if (connection == nullptr) return out;
  RFC_ATTRIBUTES values{};
  // Asked through the Session rather than the SDK directly, so that a failure that closed the
  // connection is noted.
  held.attributes(values).checked();
  const std::pair<const char*, const SAP_UC*> fields[] = {
      {"dest", values.dest},
      {"host", values.host},
      {"partner_host", values.partnerHost},
      {"sysnr", values.sysNumber},
      {"sysid", values.sysId},
      {"client", values.client},
      {"user", values.user},
      {"language", values.language},
      {"trace", values.trace},
      {"iso_language", values.isoLanguage},
      {"codepage", values.codepage},
      {"partner_codepage", values.partnerCodepage},
      {"rfc_role", values.rfcRole},
      {"type", values.type},
      {"partner_type", values.partnerType},
      {"rel", values.rel},
      {"partner_rel", values.partnerRel},
      {"kernel_rel", values.kernelRel},
      {"cpic_conv_id", values.cpicConvId},
      {"prog_name", values.progName},
      {"partner_bytes_per_char", values.partnerBytesPerChar},
      {"partner_system_codepage", values.partnerSystemCodepage},
      {"partner_ip", values.partnerIP},
      {"partner_ipv6", values.partnerIPv6},
  };
  for (const auto& [name, value] : fields) out.emplace_back(name, utils::fromSAPUC(value));
  return out;
}

// Takes `state_mutex` alone and so answers while a call is running. Closing the connection does
// not clear these values.
std::vector<std::pair<std::string, std::string>> Quillfen::summary() const {
  const std::lock_guard<std::mutex> state(state_mutex);
  return identity_values;
}

// Opens a second connection with the logon values of the last successful connect(), which outlive
// close_connection(). They are copied under the lock and the logon runs outside it, since it may
// wait for the network.
std::unique_ptr<Quillfen> Quillfen::open_sibling() const {
  LogonParameters parameters;
  {
    const std::lock_guard<std::mutex> state(state_mutex);
    parameters = logon;
  }
  if (parameters.empty()) throw std::logic_error("the connection was never opened: nothing to open another one with");
  auto sibling = std::make_unique<Quillfen>();
  const bool opened = sibling->connect(parameters);
  wipe(parameters);
  if (!opened) throw std::runtime_error("Unable to connect to SAP");
  return sibling;
}

// Sends at most one cancel for each call, and none when no call is in flight: the first reason
// counts. Setting `sending` under the lock makes end_invoke() wait, which keeps both the handle
// and this object in place until the cancel is done.
void Quillfen::cancel(const std::string& reason) {
  RFC_CONNECTION_HANDLE handle = nullptr;
  {
    const std::lock_guard<std::mutex> state(state_mutex);
    if (!invoking || cancel_sent) return;
    cancel_sent = true;
    sending = true;
    cancel_reason = reason;
    handle = connection;
  }
  // RfcCancel may wait for the network: it runs on a thread of its own, so
  // that no lock of its caller's is held across it. The call in flight waits
  // for it (end_invoke) before the handle is used or closed again.
  const auto send = [this, handle] {
    // A cancel that fails leaves the call to end on its own.
    const SdkCall<RFC_RC> cancelled = SDK_CALL(RfcCancel, handle);
    // The answer is stored before `sending` is cleared, under one lock, so end_invoke() wakes to a
    // complete result.
    const std::lock_guard<std::mutex> state(state_mutex);
    cancel_answer = cancelled.result;
    sending = false;
    // Notified under the lock: once it is released, this object may be gone.
    cancel_done.notify_all();
  };
  try {
    // Detached because nobody joins it: `sending` and `cancel_done` tell when it has finished.
    std::thread(send).detach();
  } catch (const std::system_error&) {
    // No thread could be started, so the cancel goes out on the caller's thread. `state_mutex` was
    // released above; send() takes it again.
    send();
  }
}

void Quillfen::set_ini_path(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) throw std::invalid_argument("ini folder contains U+0000");
  const std::u16string path = utils::to_u16string(folder);
  SDK_CHECK(RfcSetIniPath, utils::sapuc(path));
}

void Quillfen::reload_ini() {
  // SDK_CHECK as for every call; the macro needs an argument before the record, and this call has none.
  sdk_call_detail::call("RfcReloadIniFile", [](RFC_ERROR_INFO* record) { return RfcReloadIniFile(record); }).checked();
}

// The lock moves into the Session and is held until that is destroyed, so a thread that has one
// must not ask for another: it would wait for itself. A connection that was never opened passes,
// and callers check for a null handle where it matters.
Quillfen::Session Quillfen::session() {
  std::unique_lock<std::mutex> held(mutex);
  if (lost) {
    RfcErrorInfo info;
    info.operation = closed_after;
    info.code = RFC_CLOSED;
    info.group = COMMUNICATION_FAILURE;
    info.key = "RFC_CLOSED";
    info.message = closed_reason + "; call connect() to open a new one";
    // Copied beforehand because `info` is moved from in the same call that passes the text.
    const std::string text = info.message;
    throw RfcError(text, std::move(info));
  }
  return Session(*this, std::move(held));
}

// A failure is returned, not thrown, so that FunctionCall can tell a missing function module from
// other errors. The code comes from the error record, as the result here is a handle.
SdkCall<RFC_FUNCTION_DESC_HANDLE> Quillfen::Session::function_desc(const SAP_UC* name) {
  SdkCall<RFC_FUNCTION_DESC_HANDLE> described = SDK_CALL(RfcGetFunctionDesc, owner->connection, name);
  if (!described.ok()) owner->note_failure(described.function, described.error.code, true);
  return described;
}

SdkCall<RFC_RC> Quillfen::Session::attributes(RFC_ATTRIBUTES& out) {
  SdkCall<RFC_RC> got = SDK_CALL(RfcGetConnectionAttributes, owner->connection, &out);
  if (!got.ok()) owner->note_failure(got.function, got.result, true);
  return got;
}

namespace {

// Null until set_call_timer() is called; until then calls run without a timeout.
std::atomic<CallTimer*> call_timer{nullptr};

// Watches one RfcInvoke for its connection's timeout, from its start to its end.
class TimedCall {
 public:
  // A negative number of seconds means no limit. The timer is loaded once and kept, so that
  // started() and ended() go to the same one even if it is replaced during the call.
  TimedCall(Quillfen& connection, double seconds) : timer(seconds >= 0 ? call_timer.load() : nullptr) {
    if (timer != nullptr) token = timer->started(connection, seconds);
  }
  ~TimedCall() {
    if (timer != nullptr) timer->ended(token);
  }
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;

 private:
  CallTimer* timer;
  std::uint64_t token = 0;
};

}  // namespace

// The timer is not owned here and has to outlive the calls that use it.
void set_call_timer(CallTimer* timer) {
  call_timer = timer;
}

SdkCall<RFC_RC> Quillfen::Session::invoke(RFC_FUNCTION_HANDLE function) {
  return wait_for_server("RfcInvoke", [&] { return SDK_CALL(RfcInvoke, owner->connection, function); });
}

// Runs one blocking SDK call so that it can be cancelled, then works out what a cancel did to it.
// The order is: mark the call as in flight, make it, take it off the CallStop, wait for a cancel
// under way, then update the connection's state. The Session's lock keeps the handle in place
// throughout.
SdkCall<RFC_RC> Quillfen::Session::wait_for_server(const char* operation,
                                                   const std::function<SdkCall<RFC_RC>()>& call) {
  // The stop that covers the work on this thread, or null when the work is not watched as a whole;
  // the connection's own timeout applies either way.
  CallStop* stop = CallStop::current();
  std::string stopped;
  if (stop == nullptr) {
    owner->begin_invoke();
  } else if (!stop->enter(owner, stopped)) {
    // The work was stopped before this call began. Nothing was sent, so the connection's state is
    // left alone.
    RfcErrorInfo info;
    info.operation = operation;
    info.code = RFC_CANCELED;
    info.group = COMMUNICATION_FAILURE;
    info.key = "RFC_CANCELED";
    info.message = stopped + " (the call was not sent; the connection stays open)";
    throw RfcError(std::move(info));
  }
  // The inner function limits the life of `timed`: its watch ends as soon as the call returns, or
  // throws, and before end_invoke().
  SdkCall<RFC_RC> invoked = [&] {
    // The call is in flight (begin_invoke): a timeout from now on cancels it.
    const TimedCall timed(*owner, owner->timeout());
    return call();
  }();
  // Waits for a stop() that is just going through its connections. After it no stop can reach this
  // one, and a cancel it started has set `sending`, so end_invoke() sees it.
  if (stop != nullptr) stop->leave(owner);
  const Cancelled cancelled = owner->end_invoke();
  // A cancel that the SDK refused did not reach the call; one that found the handle invalid tells of a lost connection.
  const std::string reason = cancelled.answer == RFC_OK ? cancelled.reason : std::string();
  const RFC_RC rc = invoked.result;
  // If the call returned RFC_OK while "timed out after 5 s" was on its way, the caller still gets
  // the result, but the next session() throws with that reason.
  if (!reason.empty() && rc != RFC_CANCELED && !may_close(rc)) {
    // The cancel came as the call ended. Sent to a connection with no call
    // running it may end the connection or the next call, whatever the SDK
    // does with it: the connection ends here, where the reason is known.
    owner->end_after_late_cancel(reason);
  }
  if (cancelled.answer == RFC_INVALID_HANDLE) owner->note_failure("RfcCancel", RFC_INVALID_HANDLE, false);
  // Any other code closes the connection or not as note_failure() decides, before the error goes
  // to the caller.
  if (rc == RFC_OK) return invoked;
  // After these the SDK has closed the connection; its handle is no longer valid.
  owner->note_failure(invoked.function, rc, false);
  // Puts the reason in front of the SDK's own text, as in "timed out after 5 s (...)". Failures
  // with another code are returned with the SDK's message unchanged.
  if (rc == RFC_CANCELED && !reason.empty()) {
    RfcErrorInfo info = invoked.reason();
    info.message = info.message.empty() ? reason : reason + " (" + info.message + ")";
    throw RfcError(std::move(info));
  }
  return invoked;
}

// Clears what a cancel of the previous call left behind. An empty reason with RFC_OK afterwards
// means that no cancel was sent.
void Quillfen::begin_invoke() {
  const std::lock_guard<std::mutex> state(state_mutex);
  invoking = true;
  cancel_sent = false;
  cancel_reason.clear();
  cancel_answer = RFC_OK;
}

// `invoking` is cleared first, so that no new cancel starts while this waits for one under way.
// The wait gives up `state_mutex`, which the cancelling thread needs to store its answer.
Quillfen::Cancelled Quillfen::end_invoke() {
  std::unique_lock<std::mutex> state(state_mutex);
  invoking = false;
  cancel_done.wait(state, [this] { return !sending; });
  return Cancelled{std::move(cancel_reason), cancel_answer};
}

// Needs `mutex`. May be called repeatedly: the first call clears the handle, and a lost connection
// was closed already.
void Quillfen::release_handle() {
  if (is_connected && connection != nullptr && !lost) {
    // Unchecked: the handle is given up whatever the SDK answers.
    RFC_ERROR_INFO error{};
    RfcCloseConnection(connection, &error);
  }
  is_connected = false;
  connection = nullptr;
}

// Decides whether a failed call cost the connection. RFC_INVALID_HANDLE settles it; the codes of
// may_close() do so at once when `ask` is false, otherwise the SDK is asked. A ping that ends with
// RFC_TIMEOUT while the handle is still valid keeps the connection. The first test keeps the first
// cause and prevents a second close.
void Quillfen::note_failure(const char* operation, RFC_RC code, bool ask) {
  if (lost || connection == nullptr) return;
  if (code == RFC_INVALID_HANDLE || (may_close(code) && (!ask || !still_valid()))) closed_by_system_after(operation);
}

void Quillfen::closed_by_system_after(std::string_view operation) {
  // The SDK holds the handle's memory until it is closed: it is closed once,
  // whatever it answers (RFC_INVALID_HANDLE, as a rule).
  RFC_ERROR_INFO error{};
  RfcCloseConnection(connection, &error);
  // session() builds its error from these, for example "connection closed by the SAP system after
  // RfcInvoke failed". The cleared handle leaves release_handle() nothing to close.
  lost = true;
  closed_after = operation;
  closed_reason = "connection closed by the SAP system after " + closed_after + " failed";
  is_connected = false;
  connection = nullptr;
}

void Quillfen::end_after_late_cancel(const std::string& reason) {
  // Must come before `lost` is set: release_handle() does not close a connection that is marked as
  // lost.
  release_handle();
  lost = true;
  closed_after = "RfcCancel";
  closed_reason = "connection closed: a cancel (" + reason + ") reached it as its call ended";
}

bool Quillfen::still_valid() {
  int valid = 0;
  // A validity that cannot be learnt keeps the handle: the next call tells.
  if (!SDK_CALL(RfcIsConnectionHandleValid, connection, &valid).ok()) return true;
  return valid != 0;
}

// ---- stopping the calls of a piece of work ----

namespace {
// One pointer per thread, so work on one thread does not stop calls that another makes under a
// different CallStop or none.
thread_local CallStop* current_stop = nullptr;
}  // namespace

// Remembers the stop that was current, so that scopes can be nested: the inner one applies until
// it ends, then the outer one returns.
CallStop::Scope::Scope(CallStop& stop) : previous(current_stop) {
  current_stop = &stop;
}

CallStop::Scope::~Scope() {
  current_stop = previous;
}

CallStop* CallStop::current() {
  return current_stop;
}

// The first reason is kept and later stops do nothing. Calls in flight are cancelled here; those
// that have not begun are refused by enter().
void CallStop::stop(const std::string& reason) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (stopped) return;
  stopped = true;
  why = reason;
  // Quillfen::cancel sends nothing on this thread: holding the lock is safe,
  // and keeps each connection here until it has been told.
  for (Quillfen* connection : in_flight) connection->cancel(reason);
}

// Checking, registering and begin_invoke() share one lock, so a stop comes either before, and the
// call is refused, or after, and the call is cancelled. It cannot fall between the two.
bool CallStop::enter(Quillfen* connection, std::string& reason) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (stopped) {
    reason = why;
    return false;
  }
  in_flight.push_back(connection);
  // Under the lock: a stop from now on finds the call in flight.
  connection->begin_invoke();
  return true;
}

// Only for a connection whose enter() returned true: erasing one that is not in the list would be
// undefined behaviour.
void CallStop::leave(Quillfen* connection) {
  const std::lock_guard<std::mutex> lock(mutex);
  in_flight.erase(std::find(in_flight.begin(), in_flight.end(), connection));
}

namespace sap_rfc {

bool FunctionCall::not_found(const RFC_ERROR_INFO& error) {
  return utils::fromSAPUC(error.key) == "FU_NOT_FOUND";
}

// With IfMissing::Empty a missing function module is no error: the constructor returns without
// creating a function, which the caller has to check before invoke(). Other failures throw.
FunctionCall::FunctionCall(Quillfen::Session& session, const std::u16string& name, IfMissing if_missing)
    : session(session) {
  const SdkCall<RFC_FUNCTION_DESC_HANDLE> described = session.function_desc(utils::sapuc(name));
  if (!described.ok()) {
    if (if_missing == IfMissing::Empty && not_found(described.error)) return;
    described.raise();
  }
  desc = described.result;
  function = SDK_CHECK(RfcCreateFunction, desc);
}

FunctionCall::~FunctionCall() {
  // The answer is ignored, as a destructor has nobody to report it to.
  if (function != nullptr) RfcDestroyFunction(function, nullptr);
}

// Throws for every failure, including the cancelled calls for which wait_for_server() throws by
// itself.
void FunctionCall::invoke() {
  session.invoke(function).checked();
}

}  // namespace sap_rfc
