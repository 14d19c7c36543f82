/*
 * Turns SDK error records into UTF-8 values and exceptions. throw_rfc_error copies a record with
 * RfcErrorInfo::from and throws it as RfcError, whose text comes from error_text.
 * invalid_parameter builds the same kind of value without a record.
 */
#include "sdk/sap_error_handler.h"

#include <string>

#include "sdk/utils.h"

// Copies every text, so the result outlives both the record and the operation's name.
RfcErrorInfo RfcErrorInfo::from(const RFC_ERROR_INFO& record, std::string_view operation) {
  RfcErrorInfo info;
  info.operation = operation;
  info.code = static_cast<int>(record.code);
  info.group = static_cast<int>(record.group);
  info.key = utils::fromSAPUC(record.key);
  info.message = utils::fromSAPUC(record.message);
  info.abap_msg_class = utils::fromSAPUC(record.abapMsgClass);
  info.abap_msg_type = utils::fromSAPUC(record.abapMsgType);
  info.abap_msg_number = utils::fromSAPUC(record.abapMsgNumber);
  info.abap_msg_v1 = utils::fromSAPUC(record.abapMsgV1);
  info.abap_msg_v2 = utils::fromSAPUC(record.abapMsgV2);
  info.abap_msg_v3 = utils::fromSAPUC(record.abapMsgV3);
  info.abap_msg_v4 = utils::fromSAPUC(record.abapMsgV4);
  return info;
}

// The ABAP message fields stay empty, as no ABAP message is involved.
RfcErrorInfo invalid_parameter(std::string operation, std::string message) {
  RfcErrorInfo info;
  info.operation = std::move(operation);
  info.code = RFC_INVALID_PARAMETER;
  info.group = EXTERNAL_RUNTIME_FAILURE;
  info.key = "RFC_INVALID_PARAMETER";
  info.message = std::move(message);
  return info;
}

std::string error_text(const RfcErrorInfo& info) {
  std::string text;
  text.append(info.operation).append(" failed: ").append(info.message).append("\n");
  text.append("Error code: ").append(std::to_string(info.code)).append("\n");
  text.append("SAP error group: ").append(std::to_string(info.group)).append("\n");
  text.append("SAP error key: ").append(info.key).append("\n");
  text.append("SAP error message: ").append(info.message).append("\n");
  return text;
}

void throw_rfc_error(const RFC_ERROR_INFO& record, std::string_view operation) {
  RfcErrorInfo info = RfcErrorInfo::from(record, operation);
  // Corrected before RfcError is built, because its constructor formats the text from info. Key
  // and message stay as the record had them, so they may be empty.
  if (info.code == RFC_OK) {
    info.code = RFC_UNKNOWN_ERROR;
    info.group = EXTERNAL_RUNTIME_FAILURE;
  }
  throw RfcError(std::move(info));
}
