#include "SapErrorHandler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

void put(SAP_UC* target, const char16_t* text) {
  std::size_t i = 0;
  for (; text[i] != 0; ++i) target[i] = static_cast<SAP_UC>(text[i]);
  target[i] = 0;
}

std::string error_text(const RFC_ERROR_INFO& record, const char* operation = nullptr) {
  const SapErrorHandler handler;
  try {
    if (operation == nullptr) {
      handler.collect_error(record);
    } else {
      handler.collect_error(record, operation);
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(SapErrorHandler, OkRecordThrowsNothing) {
  RFC_ERROR_INFO record{};
  put(record.message, u"left over");
  put(record.key, u"KEY");
  EXPECT_EQ(error_text(record), "<no exception>");
}

TEST(SapErrorHandler, FiveLinesWithTheMessageTwice) {
  RFC_ERROR_INFO record{};
  record.code = RFC_LOGON_FAILURE;
  record.group = LOGON_FAILURE;
  put(record.key, u"RFC_LOGON_FAILURE");
  put(record.message, u"Name or password is incorrect (repeat logon)");
  EXPECT_EQ(error_text(record),
            "RfcOpenConnection failed: Name or password is incorrect (repeat logon)\n"
            "Error code: 2\n"
            "SAP error group: 3\n"
            "SAP error key: RFC_LOGON_FAILURE\n"
            "SAP error message: Name or password is incorrect (repeat logon)\n");
}

TEST(SapErrorHandler, NamesTheOperationAndEscapesBadText) {
  RFC_ERROR_INFO record{};
  record.code = RFC_ABAP_EXCEPTION;
  record.group = ABAP_APPLICATION_FAILURE;
  put(record.key, u"NOT_FOUND ");
  const char16_t message[] = {u'x', 0xDC00, 0};
  put(record.message, message);
  EXPECT_EQ(error_text(record, "RfcInvoke"),
            "RfcInvoke failed: \\u0078\\udc00\n"
            "Error code: 5\n"
            "SAP error group: 1\n"
            "SAP error key: NOT_FOUND \n"
            "SAP error message: \\u0078\\udc00\n");
}

}  // namespace
