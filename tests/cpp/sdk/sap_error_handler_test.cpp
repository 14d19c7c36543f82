/*
 * Pins down how a failed SDK call becomes a C++ exception. throw_rfc_error turns an error record
 * and the name of an operation into an RfcError, whose what() has five lines and whose info()
 * holds the fields of the record. The SdkCall tests then run small functions that succeed, fail
 * with a filled record or fail with an empty one. SDK_CALL hands back the outcome to be looked at,
 * while SDK_CHECK gives the plain result or throws.
 */
#include "sdk/sap_error_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Copies unit by unit and adds the closing zero, so the target must have room for the text and one
// unit more.
void put(SAP_UC* target, const char16_t* text) {
  std::size_t i = 0;
  for (; text[i] != 0; ++i) target[i] = static_cast<SAP_UC>(text[i]);
  target[i] = 0;
}

// Gives back the text of the exception, or a marker if nothing was thrown, so that a missing
// exception shows up as a readable difference. RfcError has to be a std::runtime_error to be
// caught here.
std::string error_text(const RFC_ERROR_INFO& record, const char* operation = "RfcOpenConnection") {
  try {
    throw_rfc_error(record, operation);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(SapErrorHandler, FiveLinesWithTheMessageTwice) {
  // The braces set the whole record to zero, so text fields that a test does not fill read as
  // empty.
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
  // The blank at the end must survive: the key is shown as it stands in the record, not trimmed.
  put(record.key, u"NOT_FOUND ");
  // 0xDC00 is a low surrogate without a high one before it and has no UTF-8 form. It is written as
  // an escape, so that odd text in a record cannot hide the error itself.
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
    throw_rfc_error(record, "RfcInvoke");
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    const RfcErrorInfo& info = e.info();
    EXPECT_EQ(info.operation, "RfcInvoke");
    EXPECT_EQ(info.code, RFC_ABAP_MESSAGE);
    EXPECT_EQ(info.group, ABAP_RUNTIME_FAILURE);
    EXPECT_EQ(info.key, "BC_001");
    EXPECT_EQ(info.message, "Flight LH 0400 is full");
    EXPECT_EQ(info.abap_msg_class + info.abap_msg_type + info.abap_msg_number, "BCE001");
    // V2 and V3 were never filled and must stay empty in their own places; the three bars in a row
    // show that V4 did not move up.
    EXPECT_EQ(info.abap_msg_v1 + "|" + info.abap_msg_v2 + "|" + info.abap_msg_v3 + "|" + info.abap_msg_v4, "LH|||0400");
  }
}

TEST(SapErrorHandler, AFailedCallWithACleanRecordStillRaises) {
  // A zeroed record carries the code of success. The error must not repeat that, so it reports
  // RFC_UNKNOWN_ERROR, 28.
  const RFC_ERROR_INFO record{};
  try {
    throw_rfc_error(record, "RfcGetTable");
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().code, RFC_UNKNOWN_ERROR);
    // rfind from position 0 gives 0 only if the text starts with these two lines; the lines after
    // them are left open.
    EXPECT_EQ(std::string(e.what()).rfind("RfcGetTable failed: \nError code: 28\n", 0), 0u) << e.what();
  }
}

// Functions shaped as the SDK's: the error record is the last argument.
RFC_RC ReadsCount(unsigned* count, RFC_ERROR_INFO* error) {
  *count = 3;
  // Leaves a message behind and still succeeds, so that the tests can show that such text is
  // ignored and does not turn up in a later error.
  put(error->message, u"left from an earlier call");
  return RFC_OK;
}

// Fails in the full way: the code is in the record and is also the return value.
RFC_RC RefusesHandle(int, RFC_ERROR_INFO* error) {
  error->code = RFC_INVALID_HANDLE;
  error->group = EXTERNAL_RUNTIME_FAILURE;
  put(error->key, u"RFC_INVALID_HANDLE");
  put(error->message, u"An invalid handle was passed");
  return RFC_INVALID_HANDLE;
}

// Returns a failure code but leaves the record untouched.
RFC_RC FailsSilently(int, RFC_ERROR_INFO*) {
  return RFC_NOT_FOUND;
}

// A function that returns a handle has no return code, so null alone tells of the failure.
RFC_FUNCTION_DESC_HANDLE FindsNothing(const char*, RFC_ERROR_INFO*) {
  return nullptr;
}

// The address of a static serves as the handle: it is not null, it is the same on each call, and
// nothing here reads through it.
RFC_FUNCTION_DESC_HANDLE FindsDescription(const char*, RFC_ERROR_INFO*) {
  static int description;
  return reinterpret_cast<RFC_FUNCTION_DESC_HANDLE>(&description);
}

TEST(SdkCall, ASucceededCallGivesItsResultWhateverTheRecordHolds) {
  unsigned count = 0;
  // Success is judged by the return value, as ReadsCount leaves a message in the record.
  EXPECT_EQ(SDK_CHECK(ReadsCount, &count), RFC_OK);
  EXPECT_EQ(count, 3u);
  const SdkCall<RFC_FUNCTION_DESC_HANDLE> found = SDK_CALL(FindsDescription, "F");
  EXPECT_TRUE(found.ok());
  EXPECT_EQ(SDK_CHECK(FindsDescription, "F"), found.result);
}

TEST(SdkCall, AFailedCallIsNamedAfterTheFunctionCalled) {
  // The error record is not among the arguments; the macro adds it as the last one and takes the
  // operation's name from the function's own name.
  const SdkCall<RFC_RC> refused = SDK_CALL(RefusesHandle, 1);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.reason().operation, "RefusesHandle");
  EXPECT_EQ(refused.reason().key, "RFC_INVALID_HANDLE");
  try {
    SDK_CHECK(RefusesHandle, 1);
    FAIL() << "no exception";
  } catch (const RfcError& e) {
    EXPECT_EQ(e.info().operation, "RefusesHandle");
    EXPECT_EQ(e.info().code, RFC_INVALID_HANDLE);
    EXPECT_EQ(std::string(e.what()),
              "RefusesHandle failed: An invalid handle was passed\n"
              "Error code: 13\n"
              "SAP error group: 5\n"
              "SAP error key: RFC_INVALID_HANDLE\n"
              "SAP error message: An invalid handle was passed\n");
  }
}

// A call that fails without filling its record is a failure all the same,
// and shows nothing that an earlier call left in the memory of its record.
TEST(SdkCall, AFailureThatLeavesTheRecordCleanStillRaises) {
  // The macros need the function itself, so each case wraps its call in a lambda. Without
  // captures, a lambda converts to a plain function pointer.
  struct SilentFailure {
    const char* function;
    void (*call)();
  };
  const SilentFailure failures[] = {
      {"FailsSilently", [] { SDK_CHECK(FailsSilently, 1); }},
      {"FindsNothing", [] { SDK_CHECK(FindsNothing, "F"); }},
  };
  for (const SilentFailure& failure : failures) {
    unsigned count = 0;
    EXPECT_EQ(SDK_CHECK(ReadsCount, &count), RFC_OK);
    try {
      failure.call();
      ADD_FAILURE() << failure.function << ": no exception";
    } catch (const RfcError& e) {
      EXPECT_EQ(e.info().operation, failure.function);
      // FailsSilently returned RFC_NOT_FOUND, yet the error has the same general code as for a
      // null handle: with a clean record, the return code is not passed on.
      EXPECT_EQ(e.info().code, RFC_UNKNOWN_ERROR);
      EXPECT_EQ(e.info().group, EXTERNAL_RUNTIME_FAILURE);
      EXPECT_EQ(e.info().message, "");
    }
  }
}

}  // namespace
