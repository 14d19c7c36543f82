#include "SapErrorHandler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Copies up to and including the closing zero without knowing the target's size, so the text and
// its zero must fit the record field.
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
  // 0xDC00 is the second half of a surrogate pair with no first half before it, so it has no UTF-8
  // form; the expected text spells it out as a backslash and udc00.
  const char16_t message[] = {u'x', 0xDC00, 0};
  put(record.message, message);
  EXPECT_EQ(error_text(record, "RfcInvoke"),
            "RfcInvoke failed: x\\udc00\n"
            "Error code: 5\n"
            "SAP error group: 1\n"
            "SAP error key: NOT_FOUND \n"
            "SAP error message: x\\udc00\n");
}

TEST(SapErrorHandler, TheErrorCarriesTheWholeRecord) {
  RFC_ERROR_INFO record{};
  record.code = RFC_ABAP_MESSAGE;
  record.group = ABAP_RUNTIME_FAILURE;
  put(record.key, u"BC_001");
  put(record.message, u"Flight LH 0400 is full");
  put(record.abapMsgClass, u"BC");
  put(record.abapMsgType, u"E");
  put(record.abapMsgNumber, u"001");
  put(record.abapMsgV1, u"LH");
  put(record.abapMsgV4, u"0400");
  try {
    SapErrorHandler().collect_error(record, "RfcInvoke");
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    const RfcErrorInfo& info = e.info();
    EXPECT_EQ(info.operation, "RfcInvoke");
    EXPECT_EQ(info.code, RFC_ABAP_MESSAGE);
    EXPECT_EQ(info.group, ABAP_RUNTIME_FAILURE);
    EXPECT_EQ(info.key, "BC_001");
    EXPECT_EQ(info.message, "Flight LH 0400 is full");
    EXPECT_EQ(info.abap_msg_class + info.abap_msg_type + info.abap_msg_number, "BCE001");
    EXPECT_EQ(info.abap_msg_v1 + "|" + info.abap_msg_v2 + "|" + info.abap_msg_v3 + "|" + info.abap_msg_v4, "LH|||0400");
  }
}

TEST(SapErrorHandler, AFailedCallWithACleanRecordStillRaises) {
  const RFC_ERROR_INFO record{};
  try {
    SapErrorHandler().fail(record, "RfcGetTable");
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().code, RFC_UNKNOWN_ERROR);
    EXPECT_EQ(std::string(e.what()).rfind("RfcGetTable failed: \nError code: 28\n", 0), 0u) << e.what();
  }
}

}  // namespace
