#pragma once

#include <string_view>

#include <sapnwrfc.h>

// Turns an SDK error record into an exception: the one place where SDK
// errors are formatted.
class SapErrorHandler {
 public:
  // Throws std::runtime_error with the five-line text of the record unless its
  // code is RFC_OK. Line 1 begins with the failed operation's name.
  void collect_error(const RFC_ERROR_INFO& error, std::string_view operation = "RfcOpenConnection") const;
};
