/*
 * Holds one RFC connection at a time and lends its handle to callers through con(). connect opens
 * it, check_connection tests it with a ping, and close_connection, which the destructor also runs,
 * gives it up. The flag and the handle are set and cleared together.
 */
#include "Quillfen.h"

#include <cstdio>
#include <string>

#include "utils.h"

Quillfen::~Quillfen() {
  close_connection();
}

bool Quillfen::connect(const std::string& user, const std::string& passwd, const std::string& ashost,
                       const std::string& sysnr) {
  if (user.empty() || passwd.empty() || ashost.empty() || sysnr.empty()) {
    std::fputs("Error: All connection parameters must be non-empty\n", stderr);
    std::fflush(stderr);
    return false;
  }
  // params holds bare pointers into these strings, so they must live until RfcOpenConnection has
  // returned.
  const std::u16string values[] = {utils::to_u16string(user), utils::to_u16string(passwd), utils::to_u16string(ashost),
                                   utils::to_u16string(sysnr)};
  const RFC_CONNECTION_PARAMETER params[] = {
      {utils::sapuc(u"user"), utils::sapuc(values[0])},
      {utils::sapuc(u"passwd"), utils::sapuc(values[1])},
      {utils::sapuc(u"ashost"), utils::sapuc(values[2])},
      {utils::sapuc(u"sysnr"), utils::sapuc(values[3])},
  };
  RFC_ERROR_INFO error{};
  RFC_CONNECTION_HANDLE opened = RfcOpenConnection(params, 4, &error);
  if (opened == nullptr) {
    error_handler.collect_error(error);
    return false;
  }
  // The old connection is closed once the new one is open, so a failed attempt leaves the old one
  // in place.
  close_connection();
  connection = opened;
  connected = true;
  return true;
}

bool Quillfen::check_connection() {
  if (!connected || connection == nullptr) return false;
  RFC_ERROR_INFO error{};
  return RfcPing(connection, &error) == RFC_OK;
}

void Quillfen::close_connection() {
  if (!connected || connection == nullptr) return;
  RFC_ERROR_INFO error{};
  RfcCloseConnection(connection, &error);
  connected = false;
  connection = nullptr;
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
