#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <sapnwrfc.h>

// What an SDK error record says, in UTF-8, with the operation that failed.
struct RfcErrorInfo {
  std::string operation;
  int code = RFC_OK;
  int group = OK;
  std::string key;
  std::string message;
  std::string abap_msg_class;
  std::string abap_msg_type;
  std::string abap_msg_number;
  std::string abap_msg_v1;
  std::string abap_msg_v2;
  std::string abap_msg_v3;
  std::string abap_msg_v4;

  static RfcErrorInfo from(const RFC_ERROR_INFO& record, std::string_view operation);
};

// A failure that the SDK reported: the standard runtime error, with the record
// behind its text.
class RfcError : public std::runtime_error {
 public:
  RfcError(const std::string& text, RfcErrorInfo info) : std::runtime_error(text), detail(std::move(info)) {}
  const RfcErrorInfo& info() const { return detail; }

 private:
  RfcErrorInfo detail;
};

// Turns an SDK error record into an exception: the one place where SDK
// errors are formatted.
class SapErrorHandler {
 public:
  // Throws RfcError with the five-line text of the record unless its code is
  // RFC_OK. Line 1 begins with the failed operation's name.
  void collect_error(const RFC_ERROR_INFO& error, std::string_view operation = "RfcOpenConnection") const;

  // Throws as collect_error when an SDK call did not succeed, also should its
  // record say RFC_OK.
  void check(RFC_RC rc, const RFC_ERROR_INFO& error, std::string_view operation) const {
    if (rc != RFC_OK) fail(error, operation);
  }
  void check(const void* handle, const RFC_ERROR_INFO& error, std::string_view operation) const {
    if (handle == nullptr) fail(error, operation);
  }

  // Throws as collect_error for a call that did not succeed.
  [[noreturn]] void fail(const RFC_ERROR_INFO& error, std::string_view operation) const;

  // The five lines: "<operation> failed: <message>", then code, group, key and message.
  static std::string text(const RfcErrorInfo& info);
};

namespace sap_rfc {

// A value, parameter or row that the SDK refused while a call's inputs were
// written. The text names what was refused; the SDK's reason is kept beside it.
class RfcException : public RfcError {
 public:
  explicit RfcException(const std::string& message) : RfcError(message, RfcErrorInfo{}) {}
  RfcException(const std::string& message, RfcErrorInfo reason, std::string parameter, std::string table = {},
               std::string field = {})
      : RfcError(message, std::move(reason)),
        parameter_name(std::move(parameter)),
        table_name(std::move(table)),
        field_name(std::move(field)) {}

  const std::string& parameter() const { return parameter_name; }
  const std::string& table() const { return table_name; }
  const std::string& field() const { return field_name; }

 private:
  std::string parameter_name;
  std::string table_name;
  std::string field_name;
};

}  // namespace sap_rfc
