// Logging on to the simulated system: connection parameters (given, or from a
// sapnwrfc.ini destination), their checks, and what an open connection knows.
#ifndef RFCSIM_LOGON_H
#define RFCSIM_LOGON_H

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sapnwrfc.h"
#include "system.h"

namespace rfcsim {

// What an open connection remembers of its logon.
struct Session {
  std::string client;
  std::string user;          // upper case
  std::string language;      // the SAP one-letter key, E
  std::string iso_language;  // the two-letter ISO code, EN
  std::string sysid;
  std::string host;  // the application server, or the message server of a load-balanced logon
  std::string sysnr;
  std::string dest;
  std::string trace;
};

// What a user's session on the server keeps between calls, like the global
// data of a function group: it lives until the connection closes or
// RfcResetServerContext ends the session.
struct SessionMemory {
  std::u16string value;     // stored by the builtin SESSION_SET
  unsigned long calls = 0;  // RfcInvoke calls in this session
};

// Connection parameters by upper-case name; values as UTF-8.
using LogonParameters = std::map<std::string, std::string>;

struct LogonOutcome {
  RFC_RC rc = RFC_OK;
  RFC_ERROR_GROUP group = OK;
  std::string key;
  std::string message;  // never contains a password
  Session session;      // when rc is RFC_OK
};

// sapnwrfc.ini as the library keeps it: read when a DEST logon first needs
// it, then kept, changes to the file unseen, until RfcReloadIniFile reads it
// again or RfcSetIniPath names another folder.
class IniFile {
 public:
  // The file's lines as NAME=value pairs (names upper case, both trimmed); an
  // unreadable file has none. Read now if it is not kept.
  struct Contents {
    std::string path;
    bool readable = false;
    bool folder_in_rfc_ini = false;  // $RFC_INI names a folder, not the file
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Contents& contents();
  // RfcSetIniPath: sapnwrfc.ini of this folder from now on; the kept file is dropped.
  void set_folder(std::string folder);
  // RfcReloadIniFile: reads the file again now.
  void reload();

 private:
  std::string path() const;

  std::string folder_;  // set by RfcSetIniPath; empty: $RFC_INI, else the working folder
  bool kept_ = false;
  Contents contents_;
};

// Applies DEST (from the ini file), checks the parameters in a fixed order
// and logs on to the system described by logon.
LogonOutcome log_on(const Logon& logon, IniFile& ini, LogonParameters parameters);

// Adds the keys of the sapnwrfc.ini block that DEST names to parameters;
// parameters given already win. Empty when done (or without DEST), else the
// message of RFC_INVALID_PARAMETER.
std::string apply_destination(IniFile& ini, LogonParameters& parameters);

// The error text of a partner that cannot be reached, as the CPIC layer reports it.
std::string partner_not_reached(const std::string& partner);

// Empty when route is a valid SAProuter string, else what is wrong (without
// the route itself, which may hold passwords).
std::string check_router_string(std::string_view route);

// The SAP key and ISO code of a language given either way; false if unknown.
bool find_language(std::string_view given, std::string& key, std::string& iso);

}  // namespace rfcsim

#endif
