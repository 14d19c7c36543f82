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

// The record of a value refused here, before any SDK call: RFC_INVALID_PARAMETER,
// as the SDK says of a value it refuses, with what was being done and why.
RfcErrorInfo invalid_parameter(std::string operation, std::string message);

// The five lines of an SDK error: "<operation> failed: <message>", then code,
// group, key and message.
std::string error_text(const RfcErrorInfo& info);

// A failure that the SDK reported: the standard runtime error, with the record
// behind its text.
class RfcError : public std::runtime_error {
 public:
  // The five-line text of the record.
  explicit RfcError(RfcErrorInfo info) : std::runtime_error(error_text(info)), detail(std::move(info)) {}
  RfcError(const std::string& text, RfcErrorInfo info) : std::runtime_error(text), detail(std::move(info)) {}
  const RfcErrorInfo& info() const { return detail; }

 private:
  RfcErrorInfo detail;
};

// Throws RfcError for an SDK call that failed, named `operation`. A record
// that says RFC_OK, left so by a call that failed all the same, becomes
// RFC_UNKNOWN_ERROR: a failure is never taken for a success. This is the one
// place where SDK errors become exceptions.
[[noreturn]] void throw_rfc_error(const RFC_ERROR_INFO& record, std::string_view operation);

// What one SDK call gave back: the function's result (a return code or a
// handle), its error record, and the function's name as SDK_CALL took it from
// the call itself, so that no error names another operation than the one that
// failed.
template <class Result>
struct [[nodiscard]] SdkCall {
  const char* function;
  Result result;
  RFC_ERROR_INFO error;

  // RFC_OK, or a handle that is not null.
  bool ok() const { return succeeded(result); }
  // The record, named after the call: the reason behind an exception that
  // names what the SDK refused.
  RfcErrorInfo reason() const { return RfcErrorInfo::from(error, function); }
  [[noreturn]] void raise() const { throw_rfc_error(error, function); }
  // The result of a call that succeeded; RfcError otherwise.
  Result checked() const {
    if (!ok()) raise();
    return result;
  }

 private:
  static bool succeeded(RFC_RC rc) { return rc == RFC_OK; }
  static bool succeeded(const void* handle) { return handle != nullptr; }
};

namespace sdk_call_detail {

// What a reader of the record sees, set as for a success: the SDK fills the
// record when a call fails, and a call that fails without filling it reads as
// a failure with an empty text. Cheaper than clearing the whole record, which
// matters where a call reads one value.
inline void clear(RFC_ERROR_INFO& record) {
  record.code = RFC_OK;
  record.group = OK;
  record.key[0] = record.message[0] = 0;
  record.abapMsgClass[0] = record.abapMsgType[0] = record.abapMsgNumber[0] = 0;
  record.abapMsgV1[0] = record.abapMsgV2[0] = record.abapMsgV3[0] = record.abapMsgV4[0] = 0;
}

// Runs invoke(&record) with a record of its own; the result is named `function`.
template <class Invoke>
auto call(const char* function, Invoke&& invoke) {
  SdkCall<decltype(invoke(static_cast<RFC_ERROR_INFO*>(nullptr)))> made;
  made.function = function;
  clear(made.error);
  made.result = invoke(&made.error);
  return made;
}

}  // namespace sdk_call_detail

// SDK_CALL(RfcGetTable, container, name, &table) calls the SDK function with
// those arguments and an error record of its own, the last argument of every
// SDK function, and gives the SdkCall, named "RfcGetTable". For a call whose
// failure is an answer: the caller looks at ok() and the record.
#define SDK_CALL(function, ...) \
  ::sdk_call_detail::call(      \
      #function, [&](RFC_ERROR_INFO* sdk_call_error_record) { return function(__VA_ARGS__, sdk_call_error_record); })

// The same, for a call that must succeed: gives the function's result, or
// throws RfcError named after the function.
#define SDK_CHECK(function, ...) SDK_CALL(function, __VA_ARGS__).checked()

namespace sap_rfc {

// A value, parameter or row that the SDK refused while a call's inputs were
// written: quillfen.ParameterError in Python. The text names what was
// refused; the SDK's reason is kept beside it.
class ParameterError : public RfcError {
 public:
  ParameterError(const std::string& message, RfcErrorInfo reason, std::string parameter, std::string table = {},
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
