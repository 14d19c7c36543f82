#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <sapnwrfc.h>

#include "SapErrorHandler.h"

// "majorVersion", "minorVersion", "patchLevel" of the SDK library.
using LibraryInfo = std::map<std::string, std::uint32_t>;

// One RFC client connection, owned: only this object closes it, at the
// latest when it is destroyed.
class Quillfen {
 public:
  Quillfen() = default;
  ~Quillfen();
  Quillfen(const Quillfen&) = delete;
  Quillfen& operator=(const Quillfen&) = delete;

  // Opens a connection with the four logon values. On an object that is
  // already connected the new connection replaces the old one only once it
  // has opened; a failed open leaves the old one in place.
  bool connect(const std::string& user, const std::string& passwd, const std::string& ashost, const std::string& sysnr);
  bool check_connection();
  void close_connection();
  RFC_CONNECTION_HANDLE con() const;
  LibraryInfo get_library_info() const;

 private:
  bool connected = false;
  RFC_CONNECTION_HANDLE connection = nullptr;
  SapErrorHandler error_handler;
};
