/*
 * Decides a logon by comparing text with the system description; no network connection is made.
 * log_on hands the parameters to an Attempt, which merges in the keys of the ini destination and
 * runs its checks in order until one fails, the later ones filling the session as they pass.
 * IniFile holds the parsed entries between logons, so once a file is kept, a change to it shows
 * only after reload or set_folder. apply_destination, check_router_string and find_language also
 * work without an Attempt.
 */
#include "logon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "errors.h"
#include "text.h"

namespace rfcsim {
namespace {

struct Language {
  const char* key;
  const char* iso;
};

// The SAP one-letter keys of the usual languages and their ISO codes.
constexpr Language kLanguages[] = {
    {"E", "EN"}, {"D", "DE"}, {"F", "FR"}, {"S", "ES"}, {"I", "IT"}, {"J", "JA"}, {"1", "ZH"},
    {"3", "KO"}, {"P", "PT"}, {"R", "RU"}, {"N", "NL"}, {"L", "PL"}, {"V", "SV"}, {"K", "DA"},
    {"O", "NO"}, {"U", "FI"}, {"T", "TR"}, {"C", "CS"}, {"H", "HU"},
};

enum class Route { ApplicationServer, MessageServer, WebSocket };

std::string trimmed(std::string_view text) {
  // The carriage return counts as blank because getline leaves it at the end of a CRLF line.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// R3NAME is the older name of SYSID.
std::string canonical_name(const std::string& upper_name) {
  return upper_name == "R3NAME" ? "SYSID" : upper_name;
}

// The text of a CPIC error as the library reports it: the error, then its details line by line.
std::string cpic_error(const std::string& error, const char* component, const char* rc, const std::string& detail,
                       const char* system_call) {
  // system_call is either empty or whole lines ending in a newline, since COUNTER follows it
  // directly.
  return error + "\nLOCATION    CPIC (TCP/IP) on local host with Unicode\nERROR       " + error +
         "\nRELEASE     750\nCOMPONENT   " + component + "\nVERSION     40\nRC          " + rc +
         "\nMODULE      rfcsim\nDETAIL      " + detail + "\n" + system_call + "COUNTER     1";
}

}  // namespace

std::string partner_not_reached(const std::string& partner) {
  return cpic_error("partner '" + partner + "' not reached", "NI (network interface)", "-10", "NiPConnect2: " + partner,
                    "SYSTEM CALL connect\nERRNO       111\nERRNO TEXT  Connection refused\n");
}

namespace {

std::string unknown_service(const std::string& service) {
  return cpic_error("service '" + service + "' unknown", "NI (network interface)", "-3",
                    "NiPServToNo: service '" + service + "' not in the services file", "");
}

std::string group_not_found(const std::string& group, const std::string& message_server) {
  return cpic_error("Group " + group + " not found", "LG", "-6",
                    "LgIGroup: no logon group " + group + " at message server " + message_server, "");
}

bool contains_without_case(const std::vector<std::string>& list, const std::string& wanted) {
  for (const std::string& entry : list) {
    if (iequals_ascii(entry, wanted)) return true;
  }
  return false;
}

// The entry of list that equals wanted without case, as the system spells it.
std::string spelled(const std::vector<std::string>& list, const std::string& wanted) {
  for (const std::string& entry : list) {
    if (iequals_ascii(entry, wanted)) return entry;
  }
  return wanted;
}

// Reads "/<letter>/value" at pos: Missing (pos unchanged), Empty (no value), or Found (pos after it).
enum class Part { Missing, Empty, Found };
// With "/H/gw/S/3300" and pos 0, 'H' gives Found and moves pos to 5, the next slash; 'S' then
// moves it to 12, the end. The letter must be passed in upper case, as only the route's character
// is converted.
Part take_part(std::string_view route, std::size_t& pos, char letter) {
  // The size test comes first so that the three characters at pos can be read.
  if (route.size() < pos + 3 || route[pos] != '/' ||
      std::toupper(static_cast<unsigned char>(route[pos + 1])) != letter || route[pos + 2] != '/') {
    return Part::Missing;
  }
  const std::size_t end = std::min(route.find('/', pos + 3), route.size());
  // pos stays at the start of the empty part, which is the position the error message then names.
  if (end == pos + 3) return Part::Empty;
  pos = end;
  return Part::Found;
}

// One logon from start to finish. It refers to the caller's logon and ini, which must outlive it,
// and run moves the outcome away, so an Attempt serves for one run.
class Attempt {
 public:
  Attempt(const Logon& logon, IniFile& ini, LogonParameters parameters) : logon_(logon), ini_(ini) {
    for (auto& entry : parameters) {
      // Dropping empty values lets has() mean "given and not empty", and lets the destination fill
      // them in. The map is walked in name order, so if both R3NAME and SYSID have values, SYSID
      // comes later and wins.
      if (!entry.second.empty()) given_[canonical_name(entry.first)] = std::move(entry.second);
    }
  }

  LogonOutcome run() {
    // The order decides which error is reported: with a wrong host and a wrong password,
    // reach_server fails first and the password is never looked at. Later steps rely on earlier
    // ones, as reach_server does on the route chosen before it.
    if (apply_destination() && check_syntax() && choose_route() && check_credentials_given() && reach_server() &&
        check_client() && check_user() && check_language()) {
      out_.session.sysid = logon_.sysid;
      out_.session.dest = get("DEST");
      out_.session.trace = get("TRACE").empty() ? "0" : get("TRACE");
    }
    return std::move(out_);
  }

 private:
  std::string get(const char* name) const {
    const auto it = given_.find(name);
    return it == given_.end() ? std::string() : it->second;
  }
  bool has(const char* name) const { return given_.count(name) != 0; }

  // The result is always false, so a check can record its error and stop the chain in one return
  // statement.
  bool fail(RFC_RC rc, std::string message) {
    out_.rc = rc;
    out_.group = group_for(rc);
    out_.key = rc_name(rc);
    out_.message = std::move(message);
    return false;
  }

  // The destination's keys count as if given; explicitly given parameters win.
  bool apply_destination() {
    // The qualification is needed because the member of the same name hides the free function.
    std::string problem = rfcsim::apply_destination(ini_, given_);
    return problem.empty() || fail(RFC_INVALID_PARAMETER, std::move(problem));
  }

  bool check_syntax() {
    if (has("SAPROUTER")) {
      const std::string problem = check_router_string(get("SAPROUTER"));
      if (!problem.empty()) return fail(RFC_INVALID_PARAMETER, "Parameter SAPROUTER is malformed: " + problem);
    }
    const std::string snc_mode = get("SNC_MODE");
    if (!snc_mode.empty() && snc_mode != "0" && snc_mode != "1") {
      return fail(RFC_INVALID_PARAMETER, "Parameter SNC_MODE must be 0 or 1.");
    }
    if (snc_mode == "1" && !has("SNC_PARTNERNAME")) {
      return fail(RFC_INVALID_PARAMETER, "Parameter SNC_PARTNERNAME is missing.");
    }
    return true;
  }

  // ASHOST, else MSHOST, else WSHOST decides how the server is found.
  bool choose_route() {
    // The destination is already merged here, so an ASHOST from the ini file takes precedence even
    // over an MSHOST given by the caller.
    if (has("ASHOST")) {
      route_ = Route::ApplicationServer;
      if (!has("SYSNR")) return fail(RFC_INVALID_PARAMETER, "Parameter SYSNR is missing.");
    } else if (has("MSHOST")) {
      route_ = Route::MessageServer;
      if (!has("MSSERV") && !has("SYSID")) return fail(RFC_INVALID_PARAMETER, "Parameter MSSERV or SYSID is missing.");
      if (!has("GROUP")) return fail(RFC_INVALID_PARAMETER, "Parameter GROUP is missing.");
    } else if (has("WSHOST")) {
      route_ = Route::WebSocket;
      if (!has("WSPORT")) return fail(RFC_INVALID_PARAMETER, "Parameter WSPORT is missing.");
    } else {
      return fail(RFC_INVALID_PARAMETER, "Parameter ASHOST, GWHOST, MSHOST or PORT is missing.");
    }
    return true;
  }

  bool check_credentials_given() {
    if (!has("USER")) return fail(RFC_INVALID_PARAMETER, "Parameter USER is missing.");
    if (!has("PASSWD")) return fail(RFC_INVALID_PARAMETER, "Parameter PASSWD is missing.");
    return true;
  }

  bool reach_server() {
    switch (route_) {
      case Route::ApplicationServer: return reach_application_server();
      case Route::MessageServer: return reach_message_server();
      case Route::WebSocket: return reach_websocket_port();
    }
    return false;
  }

  bool reach_application_server() {
    const std::string host = get("ASHOST");
    const std::string sysnr = get("SYSNR");
    // The host is compared without case but the number as exact text: "0" does not match "00". A
    // failed try for host app1 with 00 names the partner app1:3300.
    if (!contains_without_case(logon_.hosts, host) || sysnr != logon_.sysnr) {
      return fail(RFC_COMMUNICATION_FAILURE, partner_not_reached(host + ":33" + sysnr));
    }
    out_.session.host = spelled(logon_.hosts, host);
    out_.session.sysnr = logon_.sysnr;
    return true;
  }

  // MSSERV names the message server's port or service; without it, SYSID names
  // the service sapms<SYSID>.
  bool reach_message_server() {
    const MessageServer& server = logon_.message_server;
    const std::string host = get("MSHOST");
    std::string service = get("MSSERV");
    // choose_route has made sure that SYSID is there when MSSERV is not.
    if (service.empty()) {
      service = "sapms" + get("SYSID");
      if (!server.present || !iequals_ascii(get("SYSID"), server.sysid)) {
        return fail(RFC_COMMUNICATION_FAILURE, unknown_service(service));
      }
    }
    // For a server with sysid ABC, both its msserv value and sapmsABC are accepted, in either
    // case.
    const bool service_known = iequals_ascii(service, server.msserv) || iequals_ascii(service, "sapms" + server.sysid);
    if (!server.present || !iequals_ascii(host, server.mshost) || !service_known) {
      return fail(RFC_COMMUNICATION_FAILURE, partner_not_reached(host + ":" + service));
    }
    // The group is looked up only once host and service match, so this error implies that the
    // message server was found.
    if (!contains_without_case(server.groups, get("GROUP"))) {
      return fail(RFC_COMMUNICATION_FAILURE, group_not_found(get("GROUP"), server.mshost + ":" + server.msserv));
    }
    out_.session.host = server.mshost;
    out_.session.sysnr = logon_.sysnr;
    return true;
  }

  // The ICM serves WebSocket RFC on the HTTPS port 443<sysnr>.
  bool reach_websocket_port() {
    const std::string host = get("WSHOST");
    const std::string port = get("WSPORT");
    // The port is compared as text; sysnr 00 requires exactly 44300.
    if (!contains_without_case(logon_.hosts, host) || port != "443" + logon_.sysnr) {
      return fail(RFC_COMMUNICATION_FAILURE, partner_not_reached(host + ":" + port));
    }
    out_.session.host = spelled(logon_.hosts, host);
    out_.session.sysnr = logon_.sysnr;
    return true;
  }

  bool check_client() {
    // Without CLIENT the first listed client is the default, so the list must not be empty in that
    // case.
    const std::string client = has("CLIENT") ? get("CLIENT") : logon_.clients.front();
    bool known = false;
    // Clients match as exact text, so "1" does not find "001".
    for (const std::string& entry : logon_.clients) known = known || entry == client;
    if (!known) return fail(RFC_LOGON_FAILURE, "Client " + client + " is not available in this system");
    out_.session.client = client;
    return true;
  }

  bool check_user() {
    const std::string user = get("USER");
    for (const auto& entry : logon_.users) {
      // The user name ignores case, the password does not. An unknown user and a wrong password
      // end in the same message.
      if (iequals_ascii(entry.first, user) && entry.second == get("PASSWD")) {
        out_.session.user = upper_ascii(entry.first);
        return true;
      }
    }
    return fail(RFC_LOGON_FAILURE, "Name or password is incorrect (repeat logon)");
  }

  bool check_language() {
    const std::string language = has("LANG") ? get("LANG") : "E";
    // On success this writes both language fields straight into the session.
    if (!find_language(language, out_.session.language, out_.session.iso_language)) {
      return fail(RFC_LOGON_FAILURE, "Language " + language + " is not available in this system");
    }
    return true;
  }

  const Logon& logon_;
  IniFile& ini_;
  LogonParameters given_;
  Route route_ = Route::ApplicationServer;
  LogonOutcome out_;
};

}  // namespace

// The folder set by RfcSetIniPath, else the file that $RFC_INI names, else
// sapnwrfc.ini of the working folder.
std::string IniFile::path() const {
  // A folder that was set hides RFC_INI completely; an RFC_INI that is set but empty counts as
  // unset.
  if (!folder_.empty()) return folder_ + "/sapnwrfc.ini";
  const char* file = std::getenv("RFC_INI");
  if (file != nullptr && *file != '\0') return file;
  char buffer[4096];
  return (getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".")) + "/sapnwrfc.ini";
}

// The reference is to the member itself, so a later reload changes what the caller sees through
// it.
const IniFile::Contents& IniFile::contents() {
  if (!kept_) reload();
  return contents_;
}

void IniFile::set_folder(std::string folder) {
  folder_ = std::move(folder);
  // Nothing is read here; the next contents() call reads from the new folder.
  kept_ = false;
}

// Lines NAME=value, blanks around both ignored; blank lines, comments (#) and
// lines without '=' are skipped.
void IniFile::reload() {
  // Starting from an empty value keeps entries and flags of the previous read from surviving.
  contents_ = Contents{};
  contents_.path = path();
  // RFC_INI names the file itself; a folder there is a mistake to name, not a file without destinations.
  struct stat status{};
  // Only with folder_ empty can the path come from RFC_INI, so the folder test is limited to that
  // case.
  if (folder_.empty() && stat(contents_.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    contents_.folder_in_rfc_ini = true;
    return;
  }
  std::ifstream file(contents_.path);
  contents_.readable = static_cast<bool>(file);
  std::string line;
  while (std::getline(file, line)) {
    const std::string text = trimmed(line);
    // The split is at the first '=', so A=b=c gives the name A and the value b=c.
    const std::size_t equals = text.find('=');
    if (text.empty() || text[0] == '#' || equals == std::string::npos) continue;
    // Entries keep the file's order and its duplicates, because apply_destination tells the blocks
    // apart by position.
    contents_.entries.emplace_back(upper_ascii(trimmed(std::string_view(text).substr(0, equals))),
                                   trimmed(std::string_view(text).substr(equals + 1)));
  }
  // An unreadable file is kept as well: one created afterwards is not noticed until reload or
  // set_folder.
  kept_ = true;
}

LogonOutcome log_on(const Logon& logon, IniFile& ini, LogonParameters parameters) {
  return Attempt(logon, ini, std::move(parameters)).run();
}

std::string apply_destination(IniFile& ini, LogonParameters& parameters) {
  const auto given = parameters.find("DEST");
  if (given == parameters.end() || given->second.empty()) return {};
  const std::string dest = given->second;
  const IniFile::Contents& file = ini.contents();
  if (file.folder_in_rfc_ini) {
    return "Destination " + dest + " not found: RFC_INI names the folder " + file.path +
           "; it names the file itself, with its path (" + file.path + "/sapnwrfc.ini)";
  }
  if (!file.readable) return "Destination " + dest + " not found: cannot read " + file.path;
  bool in_block = false;
  bool found = false;
  for (const auto& [name, value] : file.entries) {
    if (name == "DEST") {
      // Every DEST line starts a new block, so this also closes the one before. If the same name
      // heads two blocks, both are used.
      in_block = iequals_ascii(value, dest);
      // found stays true after later blocks, and a matching DEST line with no keys below it is
      // enough.
      found = found || in_block;
    } else if (in_block && !value.empty()) {
      // emplace leaves an existing key alone, which is how given parameters win; among repeated
      // keys in the file the first wins. The canonical name makes an R3NAME here yield to a given
      // SYSID.
      parameters.emplace(canonical_name(name), value);
    }
  }
  if (!found) return "Destination " + dest + " not found in " + file.path;
  return {};
}

// Hops of /H/host, each with an optional /S/port and an optional /W/password
// (/P/ is accepted for /W/).
std::string check_router_string(std::string_view route) {
  std::size_t pos = 0;
  // pos is captured by reference, so the message shows where parsing stands when it is called,
  // counted from 1.
  const auto at = [&pos] { return " at character " + std::to_string(pos + 1); };
  // An empty route passes with no hops. Each round must consume an /H/ part, so pos grows and the
  // loop ends.
  while (pos < route.size()) {
    if (take_part(route, pos, 'H') != Part::Found) return "expected /H/ and a host name" + at();
    // Missing is fine here because the port is optional; just a marker without a value is an
    // error.
    if (take_part(route, pos, 'S') == Part::Empty) return "expected a port or service after /S/" + at();
    Part password = take_part(route, pos, 'W');
    // P is tried only if there was no W at all, so an empty /W/ stays an error.
    if (password == Part::Missing) password = take_part(route, pos, 'P');
    if (password == Part::Empty) return "expected a password after /W/" + at();
  }
  return {};
}

bool find_language(std::string_view given, std::string& key, std::string& iso) {
  for (const Language& language : kLanguages) {
    // Both "d" and "DE" give key D and iso DE. When nothing matches, key and iso are left
    // untouched.
    if (iequals_ascii(given, language.key) || iequals_ascii(given, language.iso)) {
      key = language.key;
      iso = language.iso;
      return true;
    }
  }
  return false;
}

}  // namespace rfcsim
