/*
 * Turns an RFC error record into a std::runtime_error whose text gives the operation, code, group,
 * key and message. RFC_OK returns quietly and every other code throws, so statements after a call
 * run only for RFC_OK.
 */
#include "SapErrorHandler.h"

#include <stdexcept>
#include <string>

#include "utils.h"

void SapErrorHandler::collect_error(const RFC_ERROR_INFO& error, std::string_view operation) const {
  if (error.code == RFC_OK) return;
  const std::string message = utils::fromSAPUC(error.message);
  std::string text;
  text.append(operation).append(" failed: ").append(message).append("\n");
  text.append("Error code: ").append(std::to_string(static_cast<int>(error.code))).append("\n");
  text.append("SAP error group: ").append(std::to_string(static_cast<int>(error.group))).append("\n");
  text.append("SAP error key: ").append(utils::fromSAPUC(error.key)).append("\n");
  text.append("SAP error message: ").append(message).append("\n");
  throw std::runtime_error(text);
}
