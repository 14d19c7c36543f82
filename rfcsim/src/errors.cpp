/*
 * Turns RFC return codes into names and error groups, and writes codes and texts into the caller's
 * error record. set_error empties the record through clear_error before filling it, so
 * set_abap_message has to come after set_error, or its fields are wiped again. Texts arrive as
 * UTF-8 and are widened to UTF-16 before copy_fixed puts them in the record's fields.
 */
#include "errors.h"

#include <iterator>

#include "system.h"
#include "text.h"

namespace rfcsim {
namespace {

// The module keeps these names too, for the code_name of its errors. Each
// keeps its own: the module is also built against the real SDK, which does
// not have this table, and this library takes nothing from the module that it
// stands in for.
constexpr const char* kRcNames[] = {
    "RFC_OK",
    "RFC_COMMUNICATION_FAILURE",
    "RFC_LOGON_FAILURE",
    "RFC_ABAP_RUNTIME_FAILURE",
    "RFC_ABAP_MESSAGE",
    "RFC_ABAP_EXCEPTION",
    "RFC_CLOSED",
    "RFC_CANCELED",
    "RFC_TIMEOUT",
    "RFC_MEMORY_INSUFFICIENT",
    "RFC_VERSION_MISMATCH",
    "RFC_INVALID_PROTOCOL",
    "RFC_SERIALIZATION_FAILURE",
    "RFC_INVALID_HANDLE",
    "RFC_RETRY",
    "RFC_EXTERNAL_FAILURE",
    "RFC_EXECUTED",
    "RFC_NOT_FOUND",
    "RFC_NOT_SUPPORTED",
    "RFC_ILLEGAL_STATE",
    "RFC_INVALID_PARAMETER",
    "RFC_CODEPAGE_CONVERSION_FAILURE",
    "RFC_CONVERSION_FAILURE",
    "RFC_BUFFER_TOO_SMALL",
    "RFC_TABLE_MOVE_BOF",
    "RFC_TABLE_MOVE_EOF",
    "RFC_START_SAPGUI_FAILURE",
    "RFC_ABAP_CLASS_EXCEPTION",
    "RFC_UNKNOWN_ERROR",
    "RFC_AUTHORIZATION_FAILURE",
};

}  // namespace

const char* rc_name(RFC_RC rc) {
  // The code's number is the index, so the table must stay in the enum's order: 8 gives
  // RFC_TIMEOUT. A negative code turns into a huge index and falls back to the unknown name too.
  const auto index = static_cast<std::size_t>(rc);
  return index < std::size(kRcNames) ? kRcNames[index] : "RFC_UNKNOWN_ERROR";
}

RFC_ERROR_GROUP group_for(RFC_RC rc) {
  switch (rc) {
    case RFC_OK: return OK;
    case RFC_ABAP_EXCEPTION:
    case RFC_ABAP_CLASS_EXCEPTION: return ABAP_APPLICATION_FAILURE;
    case RFC_ABAP_RUNTIME_FAILURE:
    case RFC_ABAP_MESSAGE: return ABAP_RUNTIME_FAILURE;
    case RFC_LOGON_FAILURE: return LOGON_FAILURE;
    case RFC_COMMUNICATION_FAILURE:
    case RFC_CLOSED:
    case RFC_CANCELED:
    case RFC_TIMEOUT:
    case RFC_INVALID_PROTOCOL: return COMMUNICATION_FAILURE;
    case RFC_EXTERNAL_FAILURE: return EXTERNAL_APPLICATION_FAILURE;
    case RFC_AUTHORIZATION_FAILURE: return EXTERNAL_AUTHORIZATION_FAILURE;
    // Codes without a case, such as RFC_INVALID_PARAMETER, land here.
    default: return EXTERNAL_RUNTIME_FAILURE;
  }
}

void clear_error(RFC_ERROR_INFO* info) {
  if (info == nullptr) return;
  info->code = RFC_OK;
  info->group = OK;
  // Only the first unit of each text is zeroed; older characters stay behind it, so readers must
  // stop at the terminator.
  info->key[0] = 0;
  info->message[0] = 0;
  info->abapMsgClass[0] = 0;
  info->abapMsgType[0] = 0;
  info->abapMsgNumber[0] = 0;
  info->abapMsgV1[0] = 0;
  info->abapMsgV2[0] = 0;
  info->abapMsgV3[0] = 0;
  info->abapMsgV4[0] = 0;
}

RFC_RC set_error(RFC_ERROR_INFO* info, RFC_RC rc, RFC_ERROR_GROUP group, std::string_view key,
                 std::string_view message) {
  // The code is returned even without a record, so a caller can return this call's result
  // directly.
  if (info == nullptr) return rc;
  clear_error(info);
  info->code = rc;
  info->group = group;
  std::u16string text;
  utf8_to_utf16(key, text);
  copy_fixed(info->key, text);
  utf8_to_utf16(message, text);
  copy_fixed(info->message, text);
  return rc;
}

void set_abap_message(RFC_ERROR_INFO& info, const AbapMessage& abap) {
  // The field is taken by reference to keep its array type, since a decayed pointer would lose the
  // length. Code, group, key and message are left as they were.
  const auto put = [](auto& field, const std::string& text) {
    std::u16string wide;
    utf8_to_utf16(text, wide);
    copy_fixed(field, wide);
  };
  put(info.abapMsgClass, abap.message_class);
  put(info.abapMsgType, abap.type);
  put(info.abapMsgNumber, abap.number);
  put(info.abapMsgV1, abap.v1);
  put(info.abapMsgV2, abap.v2);
  put(info.abapMsgV3, abap.v3);
  put(info.abapMsgV4, abap.v4);
}

}  // namespace rfcsim
