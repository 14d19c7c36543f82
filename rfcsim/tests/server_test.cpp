// Registered servers: registering at the gateway, what RfcListenAndDispatch
// returns and what the ABAP side sees for each outcome, values both ways,
// parallel calls, the gateway restarting, the caller's identity, and misuse.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"

namespace rfcsim_test {
namespace {

using Clock = std::chrono::steady_clock;

class ServerTest : public SimulatorTest {};

// ---- RfcRegisterServer ----

constexpr const char* kIni = R"(DEST=PYSERVER
PROGRAM_ID=RFCSIM_TEST
GWHOST=localhost
GWSERV=sapgw00
)";

// One set of parameters and what registering with it must give. For successful rows message is
// empty and not looked at.
struct RegisterCase {
  const char* name;
  Params params;
  RFC_RC rc;
  const char* message;  // a part of the error message
};

std::ostream& operator<<(std::ostream& out, const RegisterCase& c) {
  return out << c.name;
}

// The rows show the rules for parameters: a service may be given by name or as a port (sapgw00 and
// 3300 are the same), names and hosts ignore case, and a value passed directly beats the one from
// the destination. In given_parameters_win the file says sapgw00, the caller says sapgw01, and the
// error names sapgw01. The long program ID has 65 characters, one more than allowed.
const RegisterCase kRegisterCases[] = {
    {"direct", gateway_params(), RFC_OK, ""},
    {"service_as_port", {{"PROGRAM_ID", kProgram}, {"GWHOST", "LOCALHOST"}, {"GWSERV", "3300"}}, RFC_OK, ""},
    {"names_without_case", {{"program_id", kProgram}, {"gwhost", "localhost"}, {"gwserv", "SAPGW00"}}, RFC_OK, ""},
    {"destination", {{"DEST", "PYSERVER"}}, RFC_OK, ""},
    {"given_parameters_win",
     {{"DEST", "pyserver"}, {"GWSERV", "sapgw01"}},
     RFC_COMMUNICATION_FAILURE,
     "partner 'localhost:sapgw01' not reached"},
    {"unknown_destination", {{"DEST", "NOPE"}}, RFC_INVALID_PARAMETER, "Destination NOPE not found in"},
    {"no_program_id",
     {{"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}},
     RFC_INVALID_PARAMETER,
     "Parameter PROGRAM_ID is missing."},
    {"empty_program_id",
     {{"PROGRAM_ID", ""}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}},
     RFC_INVALID_PARAMETER,
     "Parameter PROGRAM_ID is missing."},
    {"no_gwhost",
     {{"PROGRAM_ID", kProgram}, {"GWSERV", "sapgw00"}},
     RFC_INVALID_PARAMETER,
     "Parameter GWHOST is missing."},
    {"no_gwserv",
     {{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}},
     RFC_INVALID_PARAMETER,
     "Parameter GWSERV is missing."},
    {"program_id_with_blank", gateway_params("QUILL FEN"), RFC_INVALID_PARAMETER, "no blanks"},
    {"program_id_too_long", gateway_params(std::string(65, 'P')), RFC_INVALID_PARAMETER, "at most 64 characters"},
    {"other_host",
     {{"PROGRAM_ID", kProgram}, {"GWHOST", "sapgw.example"}, {"GWSERV", "sapgw00"}},
     RFC_COMMUNICATION_FAILURE,
     "partner 'sapgw.example:sapgw00' not reached"},
    {"other_service",
     {{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "3301"}},
     RFC_COMMUNICATION_FAILURE,
     "partner 'localhost:3301' not reached"},
    {"malformed_router",
     {{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}, {"SAPROUTER", "/X/"}},
     RFC_INVALID_PARAMETER,
     "Parameter SAPROUTER is malformed"},
    {"snc_mode",
     {{"PROGRAM_ID", kProgram}, {"GWHOST", "localhost"}, {"GWSERV", "sapgw00"}, {"SNC_MODE", "2"}},
     RFC_INVALID_PARAMETER,
     "Parameter SNC_MODE must be 0 or 1."},
};

class RegisterTest : public ServerTest, public ::testing::WithParamInterface<RegisterCase> {
 protected:
  // The file has to exist before RFC_INI names it, since the destination rows read it through this
  // variable.
  void SetUp() override {
    ServerTest::SetUp();
    folder_.write_ini(kIni);
    setenv("RFC_INI", folder_.ini().c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed again; a later test would
  // otherwise look for destinations in a folder that is gone.
  void TearDown() override {
    unsetenv("RFC_INI");
    ServerTest::TearDown();
  }
  // As a member of the fixture it lives until after TearDown, so the file is there for the whole
  // test.
  TempFolder folder_;
};

// Follows a registration from opening to closing, or shows that a refused one leaves nothing
// behind. The counters are compared after either branch, so a failed attempt that kept a handle
// would be noticed.
TEST_P(RegisterTest, ChecksParametersAndGateway) {
  const RegisterCase& c = GetParam();
  RFC_ERROR_INFO info{};
  const RFC_CONNECTION_HANDLE handle = register_with(c.params, &info);
  EXPECT_EQ(info.code, c.rc) << message_of(info);
  if (c.rc == RFC_OK) {
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(rfcsim_live("registration"), 1);
    EXPECT_EQ(rfcsim_live("connection"), 0) << "a registration is no client connection";
    EXPECT_EQ(rfcsim_registrations(kProgram), 1u);
    EXPECT_EQ(RfcCloseConnection(handle, nullptr), RFC_OK);
    EXPECT_EQ(rfcsim_registrations(kProgram), 0u);
  } else {
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(message_of(info).find(c.message), std::string::npos) << message_of(info);
    // A gateway that cannot be reached is a communication failure, while bad parameters are found
    // by the library itself and belong to the external runtime group.
    EXPECT_EQ(info.group, c.rc == RFC_COMMUNICATION_FAILURE ? COMMUNICATION_FAILURE : EXTERNAL_RUNTIME_FAILURE);
  }
  EXPECT_EQ(rfcsim_live("registration"), 0);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Parameters, RegisterTest, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Loading a system document replaces the gateway that the other tests use. The parameters that
// normally succeed fail first, because this document describes a system without a gateway.
TEST_F(ServerTest, GatewayOfTheSystemDecides) {
  ASSERT_EQ(rfcsim_load_system(R"({"logon": {"hosts": ["localhost"], "sysnr": "00"}})"), 0) << rfcsim_last_error();
  RFC_ERROR_INFO info{};
  EXPECT_EQ(register_with(gateway_params(), &info), nullptr);
  EXPECT_EQ(info.code, RFC_COMMUNICATION_FAILURE) << "a system without a gateway";

  ASSERT_EQ(rfcsim_load_system(R"({"gateway": {"gwhost": "sapgw.example", "gwserv": "sapgw01",
                                               "programs": ["ALLOWED"]}})"),
            0)
      << rfcsim_last_error();
  // Host and service match although they are written differently: the host in another case, and
  // the port 3301 for sapgw01. The program ID is in the list of allowed programs exactly as
  // spelled.
  const Params allowed{{"PROGRAM_ID", "ALLOWED"}, {"GWHOST", "SAPGW.example"}, {"GWSERV", "3301"}};
  const RFC_CONNECTION_HANDLE handle = register_with(allowed, &info);
  EXPECT_NE(handle, nullptr) << message_of(info);
  RfcCloseConnection(handle, nullptr);
  // Differs from the allowed ID in case alone. The code is the same as for an unreachable gateway,
  // so the message has to tell the two apart.
  const Params other{{"PROGRAM_ID", "allowed"}, {"GWHOST", "sapgw.example"}, {"GWSERV", "sapgw01"}};
  EXPECT_EQ(register_with(other, &info), nullptr) << "program IDs are exact";
  EXPECT_EQ(info.code, RFC_COMMUNICATION_FAILURE);
  EXPECT_NE(message_of(info).find("not allowed"), std::string::npos) << message_of(info);
}

// The gateway section must have both of its keys and may have no unknown ones. A refused document
// gives a result other than 0, and the reason is read from rfcsim_last_error.
TEST_F(ServerTest, GatewayOfTheDocumentIsChecked) {
  EXPECT_NE(rfcsim_load_system(R"({"gateway": {"gwhost": "localhost"}})"), 0);
  EXPECT_NE(std::string(rfcsim_last_error()).find("gateway: missing key 'gwserv'"), std::string::npos)
      << rfcsim_last_error();
  EXPECT_NE(rfcsim_load_system(R"({"gateway": {"gwhost": "a", "gwserv": "b", "port": "c"}})"), 0);
  EXPECT_NE(std::string(rfcsim_last_error()).find("unknown key 'port'"), std::string::npos) << rfcsim_last_error();
}

// ---- what RfcListenAndDispatch returns, and what ABAP sees ----

RFC_RC add(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO*) {
  // INT values are read as text 11 characters wide, enough for a sign and ten digits. atoi stops
  // at the blanks that fill up the rest, so "1" and "2" give 3, which is written back as text.
  const int sum = std::atoi(get_chars(function, "A", 11).c_str()) + std::atoi(get_chars(function, "B", 11).c_str());
  return set_chars(function, "RESULT", std::to_string(sum));
}

// Fills the fields that describe an ABAP message. The text and the message's class, type, number
// and variables reach the ABAP side; the key does not appear in that answer but stays in the error
// record of the listen. V3 and V4 are left alone and arrive empty.
RFC_RC abap_message(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  put(info->key, "ZPY_LIMIT");
  put(info->message, "Limit of 10 exceeded");
  put(info->abapMsgClass, "ZPY");
  put(info->abapMsgType, "E");
  put(info->abapMsgNumber, "042");
  put(info->abapMsgV1, "10");
  put(info->abapMsgV2, "A");
  return RFC_ABAP_MESSAGE;
}

// Sets the message and nothing else in the error record; the code in the record of the listen
// comes from the return value, as OutcomeTest checks.
RFC_RC failure(RFC_RC rc, const std::string& message, RFC_ERROR_INFO* info) {
  put(info->message, message);
  return rc;
}

// One behaviour of a server function, seen from both sides: rc and stays_open describe the server,
// answer what the ABAP program receives.
struct OutcomeCase {
  const char* name;
  const char* function;  // that ABAP calls
  Json imports;
  Behaviour behaviour;  // installed for Z_PY_ADD; none: nothing installed
  RFC_RC rc;            // of RfcListenAndDispatch
  Json answer;
  bool stays_open;
  // The count after the call. It is 1 for an exception raised without a key, which the library
  // treats as a mistake of the server function.
  unsigned long misuse;
};

std::ostream& operator<<(std::ostream& out, const OutcomeCase& c) {
  return out << c.name;
}

// Values are text even for INT parameters, as JSON numbers are refused. It must stay above
// kOutcomes: objects of one file are initialized from top to bottom, and the table copies it.
const Json kAddImports = {{"A", "1"}, {"B", "2"}};

// The rows share one rule: RFC_OK and RFC_ABAP_EXCEPTION keep the registration open, while an ABAP
// message, a failure and a function not found close it. A failure code of the server function
// becomes the return code of the listen unchanged, and ABAP sees a system failure with the
// message, or with a standard text when there is none.
const OutcomeCase kOutcomes[] = {
    {"ok", "Z_PY_ADD", kAddImports, add, RFC_OK, {{"exports", {{"RESULT", "3"}}}}, true, 0},
    {"abap_exception",
     "Z_PY_ADD",
     kAddImports,
     [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
       return raise_exception(info, "OVERFLOW", "The sum is too large");
     },
     RFC_ABAP_EXCEPTION,
     {{"exception", {{"key", "OVERFLOW"}, {"message", "The sum is too large"}}}},
     true,
     0},
    {"abap_message",
     "Z_PY_ADD",
     kAddImports,
     abap_message,
     RFC_ABAP_MESSAGE,
     {{"message",
       {{"class", "ZPY"},
        {"type", "E"},
        {"number", "042"},
        {"v1", "10"},
        {"v2", "A"},
        {"v3", ""},
        {"v4", ""},
        {"text", "Limit of 10 exceeded"}}}},
     false,
     0},
    {"external_failure",
     "Z_PY_ADD",
     kAddImports,
     [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
       return failure(RFC_EXTERNAL_FAILURE, "ValueError: no sum today", info);
     },
     RFC_EXTERNAL_FAILURE,
     {{"system_failure", "ValueError: no sum today"}},
     false,
     0},
    {"other_code_is_a_failure",
     "Z_PY_ADD",
     kAddImports,
     [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
       // The code differs from RFC_EXTERNAL_FAILURE and is returned by the listen as it is, yet
       // ABAP sees the same kind of answer, a system failure with the text given here.
       return failure(RFC_CONVERSION_FAILURE, "cannot convert", info);
     },
     RFC_CONVERSION_FAILURE,
     {{"system_failure", "cannot convert"}},
     false,
     0},
    {"external_failure_without_text",
     "Z_PY_ADD",
     kAddImports,
     [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_EXTERNAL_FAILURE; },
     RFC_EXTERNAL_FAILURE,
     {{"system_failure", "The external program failed (RFC_EXTERNAL_FAILURE)"}},
     false,
     0},
    {"exception_without_key",
     "Z_PY_ADD",
     kAddImports,
     [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_ABAP_EXCEPTION; },
     RFC_ABAP_EXCEPTION,
     {{"system_failure", "The external program raised an exception without a key"}},
     true,
     1},
    {"not_installed",
     "Z_PY_ADD",
     kAddImports,
     nullptr,
     RFC_NOT_FOUND,
     {{"system_failure", "Function module \"Z_PY_ADD\" not found"}},
     false,
     0},
    {"other_function_not_installed",
     "Z_PY_TYPES",
     Json::object(),
     add,
     RFC_NOT_FOUND,
     {{"system_failure", "Function module \"Z_PY_TYPES\" not found"}},
     false,
     0},
    {"ping_needs_no_installation", "RFC_PING", Json::object(), nullptr, RFC_OK, {{"exports", Json::object()}}, true, 0},
};

class OutcomeTest : public ServerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, ListenReturnsAndAbapSees) {
  const OutcomeCase& c = GetParam();
  // A row with nullptr has an empty behaviour. Nothing is installed then, which is what the
  // not_installed and ping rows need.
  if (c.behaviour) {
    ASSERT_EQ(install("Z_PY_ADD", c.behaviour), RFC_OK);
  }
  Registered server;
  const Served served = serve_one(server.get(), c.function, c.imports);
  EXPECT_EQ(served.answer, c.answer);
  EXPECT_EQ(served.rc, c.rc) << message_of(served.info);
  EXPECT_EQ(served.info.code, c.rc);
  EXPECT_EQ(rfcsim_misuse(), c.misuse);
  // The server function received the handle but does not own it. After the call no function handle
  // may be left, whatever the outcome was.
  EXPECT_EQ(rfcsim_live("function"), 0) << "the library destroys the function handle of a call";
  EXPECT_EQ(is_open(server.get()), c.stays_open);
  // The gateway's count and the state of the handle have to agree: a closed registration
  // disappears from the gateway at once.
  EXPECT_EQ(rfcsim_registrations(kProgram), c.stays_open ? 1u : 0u);
  if (c.stays_open) {
    // With a timeout of 0 the listen does not wait. RFC_RETRY means that it worked and found no
    // call, where a closed handle would give an error.
    EXPECT_EQ(RfcListenAndDispatch(server.get(), 0, nullptr), RFC_RETRY) << "the registration listens again";
  } else {
    EXPECT_EQ(rfcsim_live("registration"), 1) << "the library holds a registration it closed until it is closed";
    EXPECT_EQ(server.close(), RFC_INVALID_HANDLE);
    EXPECT_EQ(rfcsim_live("registration"), 0);
    EXPECT_EQ(rfcsim_misuse(), c.misuse) << "closing what the library closed is no misuse";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, OutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// The JSON answer shows what ABAP gets; this test looks at the record on the server's side, which
// also carries the key that the answer leaves out.
TEST_F(ServerTest, AbapMessageFillsTheErrorRecord) {
  ASSERT_EQ(install("Z_PY_ADD", abap_message), RFC_OK);
  Registered server;
  const Served served = serve_one(server.get(), "Z_PY_ADD", kAddImports);
  EXPECT_EQ(served.info.group, ABAP_RUNTIME_FAILURE);
  EXPECT_EQ(key_of(served.info), "ZPY_LIMIT");
  EXPECT_EQ(utf8(served.info.abapMsgClass) + "/" + utf8(served.info.abapMsgType) + "/" +
                utf8(served.info.abapMsgNumber) + "/" + utf8(served.info.abapMsgV1),
            "ZPY/E/042/10");
}

// RFC_RETRY is returned and also written to the error record, though nothing is wrong. The
// registration stays open, but between two listens it does not count as listening.
TEST_F(ServerTest, RetryWhenNoCallCame) {
  Registered server;
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcListenAndDispatch(server.get(), 0, &info), RFC_RETRY);
  EXPECT_EQ(info.code, RFC_RETRY);
  EXPECT_TRUE(is_open(server.get()));
  EXPECT_EQ(rfcsim_listening(kProgram), 0u) << "it stopped listening";
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// The library answers this function itself, so the call succeeds with nothing installed. The
// destination it reports is the program ID of the registration.
TEST_F(ServerTest, SystemInfoIsAnsweredWithoutInstallation) {
  Registered server;
  const Served served = serve_one(server.get(), "RFC_SYSTEM_INFO");
  EXPECT_EQ(served.rc, RFC_OK);
  const Json& info = served.answer["exports"]["RFCSI_EXPORT"];
  EXPECT_EQ(info["RFCDEST"], kProgram);
  EXPECT_EQ(info["RFCPROTO"], "011");
  EXPECT_EQ(info["RFCCHARTYP"], "4103");
  EXPECT_EQ(info["RFCOPSYS"], "Linux");
}

// The call may take up to 60 seconds but must be answered in under 30. The wide margin keeps the
// test stable on a slow machine and still shows that the time was not waited out.
TEST_F(ServerTest, NoRegistrationAnswersAtOnce) {
  const Clock::time_point start = Clock::now();
  const Json answer = call_server("Z_PY_ADD", kAddImports, 60000);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "without waiting for the time given";
  EXPECT_NE(answer.value("communication_failure", "").find("Program RFCSIM_TEST is not registered"), std::string::npos)
      << answer;
}

// Here a registration exists but no thread listens on it, so the caller waits its 50 ms and gets
// another message than for a missing registration. The listen afterwards must find nothing: a call
// that timed out is not kept for later.
TEST_F(ServerTest, NoListenerWithinTheTime) {
  Registered server;
  const Json answer = call_server("Z_PY_ADD", kAddImports, 50);
  EXPECT_NE(answer.value("communication_failure", "").find("timeout during allocate"), std::string::npos) << answer;
  EXPECT_NE(answer.value("communication_failure", "").find("free within 50 ms"), std::string::npos) << answer;
  EXPECT_EQ(RfcListenAndDispatch(server.get(), 0, nullptr), RFC_RETRY) << "the call was not left behind";
}

// ---- values both ways ----

// Copies every I_ parameter of Z_PY_TYPES to its E_ parameter through the text form.
RFC_RC copy_types(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO*) {
  for (const char* suffix :
       {"CHAR", "NUM", "DATE", "TIME", "BCD", "FLOAT", "INT", "INT2", "INT1", "INT8", "BYTE", "STRING", "XSTRING"}) {
    // The converted strings are kept in variables because the library is given pointers into them,
    // which must stay valid during RfcSetChars.
    const std::u16string text = u16(get_string(function, std::string("I_") + suffix));
    const std::u16string name = u16(std::string("E_") + suffix);
    // The length is counted in UTF-16 units, not in bytes or characters: the text "Grüße 😀" has 8
    // units, since the emoji takes two.
    const RFC_RC rc = RfcSetChars(function, sap_text(name.c_str()), sap_text(text.c_str()),
                                  static_cast<unsigned>(text.size()), nullptr);
    // Stops at the first value that does not convert and hands its code to the listen. The caller
    // sets a single I_ parameter, so the initial values of the others have to pass through here as
    // well.
    if (rc != RFC_OK) return rc;
  }
  return RFC_OK;
}

// A value as ABAP passes it and as it comes back, after one conversion into the parameter's type
// and another one into text.
struct ValueCase {
  const char* type;
  const char* given;
  const char* returned;
};

// The quotes make leading and trailing blanks visible, and some rows differ in nothing else.
std::ostream& operator<<(std::ostream& out, const ValueCase& c) {
  return out << c.type << " '" << c.given << "'";
}

// The rows show what each type does to a text: CHAR is cut to 10 characters and loses trailing
// blanks but keeps leading ones, NUM is filled with zeros to 8 digits, BCD rounds -12.345 to
// -12.35, BYTE is filled up to 4 bytes, so "0A0b" becomes "0A0B0000". STRING keeps its trailing
// blank. The integer rows sit at the limits of their types.
const ValueCase kValues[] = {
    {"CHAR", "abc", "abc"},
    {"CHAR", "  led", "  led"},
    {"CHAR", "trailing  ", "trailing"},
    {"CHAR", "abcdefghijKL", "abcdefghij"},
    {"CHAR", "Grüße 😀", "Grüße 😀"},
    {"NUM", "42", "00000042"},
    {"DATE", "20240229", "20240229"},
    {"DATE", "", "00000000"},
    {"TIME", "235959", "235959"},
    {"BCD", "-12.345", "-12.35"},
    {"BCD", "999999999999.99", "999999999999.99"},
    {"FLOAT", "1.5", "1.5000000000000000E+00"},
    {"FLOAT", "-0.25E1", "-2.5000000000000000E+00"},
    {"INT", "-2147483648", "-2147483648"},
    {"INT2", "-32768", "-32768"},
    {"INT1", "255", "255"},
    {"INT8", "-9223372036854775808", "-9223372036854775808"},
    {"BYTE", "0A0b", "0A0B0000"},
    {"STRING", "tab\there, trailing blank ", "tab\there, trailing blank "},
    {"STRING", "line\nfeed 中文 𠮷", "line\nfeed 中文 𠮷"},
    {"XSTRING", "00FF10", "00FF10"},
    {"XSTRING", "", ""},
};

class ServerValueTest : public ServerTest, public ::testing::WithParamInterface<ValueCase> {};

// One value travels from JSON into the I_ parameter, through copy_types into the E_ parameter, and
// back into JSON. The code is checked first, because a failed conversion would give an answer
// without exports.
TEST_P(ServerValueTest, RoundTripThroughTheServer) {
  const ValueCase& c = GetParam();
  ASSERT_EQ(install("Z_PY_TYPES", copy_types), RFC_OK);
  Registered server;
  const Served served = serve_one(server.get(), "Z_PY_TYPES", {{std::string("I_") + c.type, c.given}});
  ASSERT_EQ(served.rc, RFC_OK) << served.answer;
  EXPECT_EQ(served.answer["exports"][std::string("E_") + c.type], c.returned);
}

INSTANTIATE_TEST_SUITE_P(EveryScalarType, ServerValueTest, ::testing::ValuesIn(kValues));

TEST_F(ServerTest, ExportsLeftAloneAreInitial) {
  ASSERT_EQ(install("Z_PY_TYPES", [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_OK; }),
            RFC_OK);
  Registered server;
  const Served served = serve_one(server.get(), "Z_PY_TYPES", {{"I_CHAR", "ignored"}});
  // What ABAP finds in parameters that the server function did not set: numbers are zero in the
  // format of their type, dates and times are all zeros, and strings are empty. The I_CHAR passed
  // in must not show up in E_CHAR.
  const Json expected = {{"E_CHAR", ""},       {"E_NUM", "00000000"},  {"E_DATE", "00000000"},
                         {"E_TIME", "000000"}, {"E_BCD", "0.00"},      {"E_FLOAT", "0.0000000000000000E+00"},
                         {"E_INT", "0"},       {"E_INT2", "0"},        {"E_INT1", "0"},
                         {"E_INT8", "0"},      {"E_BYTE", "00000000"}, {"E_STRING", ""},
                         {"E_XSTRING", ""}};
  EXPECT_EQ(served.answer, Json({{"exports", expected}}));
}

// Z_PY_ORDER: reads HEADER and ITEMS, confirms STATUS, appends a freight row,
// and fills TOTAL, CONFIRMATION (with a nested table) and RETURN.
RFC_RC confirm_order(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO*) {
  // The handles of structures and tables fetched here are parts of the function's data. They are
  // used during the call and not released by this function.
  RFC_STRUCTURE_HANDLE header = nullptr;
  RfcGetStructure(function, sap_text(u"HEADER"), &header, nullptr);
  // ORDERID has 10 digits, so "4711" is read as "0000004711", and this form goes into the
  // confirmation and the message.
  const std::string order = get_chars(header, "ORDERID", 10);
  // Changes the value for new orders; another status would go back to ABAP as it came.
  if (rtrim(get_chars(function, "STATUS", 10)) == "NEW") set_chars(function, "STATUS", "CONFIRMED");
  RFC_TABLE_HANDLE items = table_of(function, "ITEMS");
  double total = 0;
  // Runs before the freight row is appended, so freight is not part of this sum. With the test's
  // data it is 2.5 * 10.00 + 1 * 0.50 = 25.5.
  for (const Row& item : read_rows(items))
    total += std::atof(item.at("QUANTITY").c_str()) * std::atof(item.at("PRICE").c_str());
  append_row(items, {{"ITEMNO", "999"}, {"MATERIAL", "FREIGHT"}, {"QUANTITY", "1"}, {"PRICE", "5"}});
  // Adds the 5 for freight by hand: 25.5 + 5 becomes the text "30.500000", which TOTAL stores with
  // two decimals as "30.50".
  set_chars(function, "TOTAL", std::to_string(total + 5));
  RFC_STRUCTURE_HANDLE confirmation = nullptr;
  RfcGetStructure(function, sap_text(u"CONFIRMATION"), &confirmation, nullptr);
  set_chars(confirmation, "ORDERID", order);
  // Counted after the freight row was appended, so two items give 3 lines.
  set_chars(confirmation, "LINES", std::to_string(row_count(items)));
  // A table inside a structure is reached through the handle of the structure and is then filled
  // like a table of the function.
  RFC_TABLE_HANDLE tags = table_of(confirmation, "TAGS");
  append_row(tags, {{"TAG", "EXPRESS"}});
  append_row(tags, {{"TAG", "GIFT"}});
  RFC_STRUCTURE_HANDLE result = nullptr;
  RfcGetStructure(function, sap_text(u"RETURN"), &result, nullptr);
  set_chars(result, "TYPE", "S");
  // The result of this last step is the return code of the server function; the codes of the steps
  // before it are not looked at.
  return set_chars(result, "MESSAGE", "Order " + order + " of " + rtrim(get_chars(header, "CUSTOMER", 20)));
}

TEST_F(ServerTest, StructuresTablesAndChangingBothWays) {
  ASSERT_EQ(install("Z_PY_ORDER", confirm_order), RFC_OK);
  Registered server;
  // The values are shorter than the fields and one row has no NOTE. The comparisons below expect
  // the stored forms, such as "000001" for the item number "1" and "2.500" for the quantity "2.5".
  const Json imports = {
      {"HEADER", {{"ORDERID", "4711"}, {"CUSTOMER", "Müller"}, {"ORDERDATE", "20250110"}}},
      {"STATUS", "NEW"},
      {"ITEMS",
       {{{"ITEMNO", "1"}, {"MATERIAL", "M-01"}, {"QUANTITY", "2.5"}, {"PRICE", "10.00"}, {"NOTE", "fragile\t!"}},
        {{"ITEMNO", "2"}, {"MATERIAL", "M-02"}, {"QUANTITY", "1"}, {"PRICE", "0.50"}}}}};
  const Served served = serve_one(server.get(), "Z_PY_ORDER", imports);
  ASSERT_EQ(served.rc, RFC_OK) << served.answer;
  const Json& exports = served.answer["exports"];
  EXPECT_EQ(exports["STATUS"], "CONFIRMED") << "a CHANGING value comes back";
  EXPECT_EQ(exports["TOTAL"], "30.50");
  const Json items = {
      {{"ITEMNO", "000001"}, {"MATERIAL", "M-01"}, {"QUANTITY", "2.500"}, {"PRICE", "10.00"}, {"NOTE", "fragile\t!"}},
      {{"ITEMNO", "000002"}, {"MATERIAL", "M-02"}, {"QUANTITY", "1.000"}, {"PRICE", "0.50"}, {"NOTE", ""}},
      {{"ITEMNO", "000999"}, {"MATERIAL", "FREIGHT"}, {"QUANTITY", "1.000"}, {"PRICE", "5.00"}, {"NOTE", ""}}};
  EXPECT_EQ(exports["ITEMS"], items) << "TABLES come back with the rows the server appended";
  EXPECT_EQ(exports["CONFIRMATION"],
            Json({{"ORDERID", "0000004711"}, {"LINES", "3"}, {"TAGS", {{{"TAG", "EXPRESS"}}, {{"TAG", "GIFT"}}}}}));
  EXPECT_EQ(exports["RETURN"]["TYPE"], "S");
  EXPECT_EQ(exports["RETURN"]["MESSAGE"], "Order 0000004711 of Müller");
  EXPECT_EQ(exports["RETURN"]["NUMBER"], "000") << "fields not set are initial";
  EXPECT_FALSE(exports.contains("HEADER")) << "IMPORT parameters do not come back";
}

// The server function does nothing, so what comes back is what the library stored on the way in:
// the values are converted, "7" to "000007", but otherwise unchanged. TOTAL was not set and has
// its initial value.
TEST_F(ServerTest, ChangingAndTablesNotTouchedComeBackAsGiven) {
  ASSERT_EQ(install("Z_PY_ORDER", [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_OK; }),
            RFC_OK);
  Registered server;
  const Served served =
      serve_one(server.get(), "Z_PY_ORDER", {{"STATUS", "HELD"}, {"ITEMS", {{{"ITEMNO", "7"}, {"NOTE", "x"}}}}});
  EXPECT_EQ(served.answer["exports"]["STATUS"], "HELD");
  EXPECT_EQ(served.answer["exports"]["ITEMS"][0]["ITEMNO"], "000007");
  EXPECT_EQ(served.answer["exports"]["ITEMS"].size(), 1u);
  EXPECT_EQ(served.answer["exports"]["TOTAL"], "0.00");
}

// ---- requests that an ABAP program could not make: refused, nothing sent ----

struct RefusedCase {
  // The first field names the test; the next four are passed to rfcsim_call_server_as as they
  // stand.
  const char* name;
  const char* program;
  const char* function;
  // Raw text instead of a Json value, so that a row can also hold something that is not JSON. Null
  // means that no imports are given, and the same goes for caller.
  const char* imports;
  const char* caller;
  const char* error;  // a part of the reason
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) {
  return out << c.name;
}

// The error names the place of the problem inside the value, as in "ITEMS[0]" for the first row or
// "HEADER.ORDERDATE" for a field. The long user has 13 characters, one above the limit of 12.
const RefusedCase kRefused[] = {
    {"unknown_parameter", kProgram, "Z_PY_ADD", R"({"C": "1"})", nullptr, "Z_PY_ADD has no parameter 'C'"},
    {"export_parameter", kProgram, "Z_PY_ADD", R"({"RESULT": "1"})", nullptr, "'RESULT' is an EXPORT parameter"},
    {"value_does_not_convert", kProgram, "Z_PY_ADD", R"({"A": "one"})", nullptr, "A: 'one' does not convert to INT"},
    {"number_is_no_text", kProgram, "Z_PY_ADD", R"({"A": 1})", nullptr, "A: expected text"},
    {"structure_as_text", kProgram, "Z_PY_ORDER", R"({"HEADER": "4711"})", nullptr, "HEADER: expected an object"},
    {"table_as_object", kProgram, "Z_PY_ORDER", R"({"ITEMS": {}})", nullptr, "ITEMS: expected a list of rows"},
    {"unknown_field", kProgram, "Z_PY_ORDER", R"({"ITEMS": [{"NOPE": "1"}]})", nullptr, "ITEMS[0]: no field 'NOPE'"},
    {"nested_value", kProgram, "Z_PY_ORDER", R"({"HEADER": {"ORDERDATE": "2025"}})", nullptr,
     "HEADER.ORDERDATE: '2025' does not convert to DATE"},
    {"unknown_function_with_values", kProgram, "Z_NOWHERE", R"({"X": "1"})", nullptr, "its parameters are unknown"},
    {"imports_not_json", kProgram, "Z_PY_ADD", "{", nullptr, "imports: expected a JSON object"},
    {"imports_not_an_object", kProgram, "Z_PY_ADD", "[]", nullptr, "imports: expected a JSON object"},
    {"no_program", "", "Z_PY_ADD", nullptr, nullptr, "no program ID given"},
    {"no_function", kProgram, "", nullptr, nullptr, "the function name must have 1 to 30 characters"},
    {"caller_unknown_key", kProgram, "Z_PY_ADD", nullptr, R"({"password": "x"})", "caller: unknown key 'password'"},
    {"caller_long_user", kProgram, "Z_PY_ADD", nullptr, R"({"user": "ABCDEFGHIJKLM"})",
     "caller.user: expected text of 1 to 12 characters"},
    {"caller_language", kProgram, "Z_PY_ADD", nullptr, R"({"language": "XX"})", "unknown language XX"},
};

class RefusedTest : public ServerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, NothingIsSent) {
  const RefusedCase& c = GetParam();
  Registered server;
  // The server listens before the bad request is made. If the request were sent after all, this
  // listener would take it and the check of the listening count below would fail.
  Listen listen(server.get());
  ASSERT_TRUE(wait_listening(1));
  const Json answer = parsed(rfcsim_call_server_as(c.program, c.function, c.imports, c.caller, 10000));
  EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer;
  EXPECT_EQ(rfcsim_listening(kProgram), 1u) << "the registration got no call";
  // A valid call after the refused one. It shows that the registration still works, and it lets
  // the listen end with RFC_OK instead of waiting for its timeout.
  EXPECT_EQ(call_server("RFC_PING"), Json({{"exports", Json::object()}}));
  EXPECT_EQ(listen.rc(), RFC_OK);
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- threads ----

// Each call waits until all of them run at once: served one after the other,
// the first would wait in vain and fail.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // Counts the caller, wakes the ones that wait already, and then waits for the rest. Returns
  // false if they are not all there after 20 seconds. The count does not go down again, so an
  // object serves for one meeting; later callers pass straight through.
  bool arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    all_.notify_all();
    // The condition is tested again at each wakeup, because a thread may wake up without a reason
    // or before the last one has arrived. The lock is given up while waiting, so that the others
    // can get in.
    return all_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int count_;
  // Changed and read with mutex_ held.
  int arrived_ = 0;
};

TEST_F(ServerTest, ParallelCallsReachParallelRegistrations) {
  constexpr int kWorkers = 4;
  // The installed function refers to this object, so it is declared above the registrations and
  // listeners and outlives them.
  Rendezvous rendezvous(kWorkers);
  ASSERT_EQ(
      install("Z_PY_ADD",
              [&rendezvous](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
                if (!rendezvous.arrive()) return failure(RFC_EXTERNAL_FAILURE, "calls were not parallel", info);
                return add(connection, function, info);
              }),
      RFC_OK);
  // The listeners are declared after the registrations and are destroyed before them, since each
  // of them works with the handle of its registration.
  std::vector<std::unique_ptr<Registered>> servers;
  std::vector<std::unique_ptr<Listen>> listens;
  for (int i = 0; i < kWorkers; ++i) {
    servers.push_back(std::make_unique<Registered>());
    listens.push_back(std::make_unique<Listen>(servers.back()->get(), 30));
  }
  // All four must be listening before the first call is made. Otherwise a slow start could look
  // like calls that are not served in parallel.
  ASSERT_TRUE(wait_listening(kWorkers));
  // Sized before the threads start. Each thread writes to its own element and the vector does not
  // grow, so no lock is needed; the elements are read after the join.
  std::vector<Json> answers(kWorkers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kWorkers; ++i) {
    callers.emplace_back(
        [i, &answers] { answers[i] = call_server("Z_PY_ADD", {{"A", std::to_string(i)}, {"B", "100"}}); });
  }
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < kWorkers; ++i) {
    // The sums run from 100 to 103, one per caller, so an answer that went to the wrong caller
    // would be noticed.
    EXPECT_EQ(answers[i], Json({{"exports", {{"RESULT", std::to_string(100 + i)}}}}));
    EXPECT_EQ(listens[i]->rc(), RFC_OK);
  }
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(rfcsim_live("function"), 0);
}

// Eight calls share two workers, so most of them find no free registration at first and have to
// wait. Each must still get its own sum, and the workers must count eight calls together.
TEST_F(ServerTest, MoreCallsThanRegistrationsWaitTheirTurn) {
  ASSERT_EQ(install("Z_PY_ADD", add), RFC_OK);
  constexpr int kCalls = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&stop, &served] { serve_until(stop, served); });
  ASSERT_TRUE(wait_listening(2));
  std::vector<Json> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back(
        [i, &answers] { answers[i] = call_server("Z_PY_ADD", {{"A", std::to_string(i)}, {"B", "1"}}); });
  }
  for (std::thread& caller : callers) caller.join();
  // Set after the callers are done; a worker that stopped earlier could leave a waiting call
  // without a listener. The workers are then joined before stop and served go out of scope.
  stop = true;
  for (std::thread& worker : workers) worker.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i]["exports"]["RESULT"], std::to_string(i + 1)) << answers[i];
  EXPECT_EQ(served.load(), kCalls);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// ---- the gateway restarts ----

TEST_F(ServerTest, RestartDropsEveryRegistration) {
  // These four variables steer the installed function from the test: serving tells that it has
  // started, release lets it go on. Both flags are changed under the mutex. They are declared
  // before the registrations, so the function can use them as long as it runs.
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool release = false;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
                      std::unique_lock<std::mutex> lock(mutex);
                      serving = true;
                      changed.notify_all();
                      // Holds the call in the middle of its work, so that the restart can hit a
                      // function that is still running.
                      changed.wait(lock, [&] { return release; });
                      return add(connection, function, info);
                    }),
            RFC_OK);
  // Three registrations in three states when the gateway restarts: one serves a call, one listens,
  // and one does neither.
  Registered busy;
  Registered listening;
  Registered idle;
  // Only busy listens at this point, so the call below can go nowhere else. The second listener
  // starts after the call has arrived.
  Listen busy_listen(busy.get());
  ASSERT_TRUE(wait_listening(1));
  Json busy_answer;
  std::thread caller([&busy_answer] { busy_answer = call_server("Z_PY_ADD", kAddImports); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the function really runs. A restart before that would hit a call that is still
    // on its way, which is another case.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return serving; }));
  }
  Listen listening_listen(listening.get());
  // Expects one listener, not two: a registration that serves a call does not count as listening.
  ASSERT_TRUE(wait_listening(1));

  EXPECT_EQ(rfcsim_restart_gateway(), 3u);
  // The function is still held when the caller is joined. If the caller's answer had to wait for
  // the function, the test would hang here.
  caller.join();
  EXPECT_NE(busy_answer.value("communication_failure", "").find("gateway localhost:sapgw00 was restarted"),
            std::string::npos)
      << "the caller of a call in progress gets its answer at once: " << busy_answer;
  EXPECT_EQ(rfcsim_registrations(kProgram), 0u);
  EXPECT_EQ(listening_listen.rc(), RFC_COMMUNICATION_FAILURE);
  EXPECT_FALSE(is_open(listening.get()));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the function cannot miss the change between testing the flag and
    // going to sleep.
    release = true;
  }
  changed.notify_all();
  // Read after release, because this listen cannot return before its function does. The function
  // itself ends well; its result has nowhere to go any more.
  EXPECT_EQ(busy_listen.rc(), RFC_COMMUNICATION_FAILURE) << "the late answer is lost";
  EXPECT_FALSE(is_open(busy.get()));
  EXPECT_TRUE(is_open(idle.get())) << "an idle registration learns of it when it listens";
  // The idle registration finds out with its first listen and is closed by it, as the next line
  // shows.
  EXPECT_EQ(RfcListenAndDispatch(idle.get(), 0, nullptr), RFC_COMMUNICATION_FAILURE);
  EXPECT_FALSE(is_open(idle.get()));
  EXPECT_EQ(rfcsim_live("registration"), 3) << "dropped, and held by the library until closed";
  for (Registered* dropped : {&busy, &listening, &idle}) EXPECT_EQ(dropped->close(), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_live("registration"), 0);

  // The installed function is still in place after the restart, and release is still true, so this
  // call runs through without being held.
  Registered again;
  EXPECT_EQ(serve_one(again.get(), "Z_PY_ADD", kAddImports).answer, Json({{"exports", {{"RESULT", "3"}}}}))
      << "registering again works at once";
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(rfcsim_live("function"), 0);
}

// ---- the calling user, the server context ----

struct Seen {
  // Starts as an error, so the test notices if the server function did not run or did not ask for
  // its context.
  RFC_RC context_rc = RFC_UNKNOWN_ERROR;
  RFC_SERVER_CONTEXT context{};
  RFC_ATTRIBUTES attributes{};
};

TEST_F(ServerTest, ServerFunctionSeesItsCallAndCaller) {
  Seen seen;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&seen](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
                      // Context and attributes are copied out while the call runs and are compared
                      // after it. They describe this one call and its caller.
                      seen.context_rc = RfcGetServerContext(connection, &seen.context, nullptr);
                      RfcGetConnectionAttributes(connection, &seen.attributes, nullptr);
                      return add(connection, function, info);
                    }),
            RFC_OK);
  Registered server;
  Listen listen(server.get());
  ASSERT_TRUE(wait_listening(1));
  // The caller is given in lower case and with a language of two letters. The server sees the user
  // as "ALICE" and the language both as "D" and as the ISO form "DE"; the system ID comes from the
  // simulated system.
  const Json answer = parsed(rfcsim_call_server_as(kProgram, "Z_PY_ADD", kAddImports.dump().c_str(),
                                                   R"({"user": "alice", "client": "800", "language": "DE"})", 10000));
  ASSERT_EQ(listen.rc(), RFC_OK) << answer;
  EXPECT_EQ(seen.context_rc, RFC_OK);
  EXPECT_EQ(seen.context.type, RFC_SYNCHRONOUS);
  EXPECT_EQ(seen.context.isStateful, 0);
  const RFC_ATTRIBUTES& a = seen.attributes;
  EXPECT_EQ(utf8(a.user) + "/" + utf8(a.client) + "/" + utf8(a.sysId) + "/" + utf8(a.language) + "/" +
                utf8(a.isoLanguage) + "/" + utf8(a.rfcRole) + "/" + utf8(a.partnerHost) + "/" + utf8(a.sysNumber),
            "ALICE/800/SIM/D/DE/S/localhost/00");

  // The same handle asked again after the call. The user is empty, while the role "S" still marks
  // it as a server.
  RFC_ATTRIBUTES idle{};
  ASSERT_EQ(RfcGetConnectionAttributes(server.get(), &idle, nullptr), RFC_OK);
  EXPECT_EQ(utf8(idle.user) + "/" + utf8(idle.rfcRole), "/S") << "between calls there is no caller";
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// ---- the authorization handler ----

struct Checked {
  // Copies as text, so that they can be compared after the handler has returned.
  std::string function, sysid, client, user;
};

std::vector<Checked>& checked() {
  // The handler is a plain function pointer and cannot carry a reference to the test, hence the
  // static list. The test that uses it empties it first.
  static std::vector<Checked> seen;
  return seen;
}

RFC_RC SAP_API refuse_mallory(RFC_CONNECTION_HANDLE, RFC_SECURITY_ATTRIBUTES* attributes, RFC_ERROR_INFO* info) {
  // Written before the decision, so calls that are let through and calls that are refused both
  // appear in the list.
  checked().push_back(
      {utf8(attributes->functionName), utf8(attributes->sysId), utf8(attributes->client), utf8(attributes->user)});
  if (utf8(attributes->user) != "MALLORY") return RFC_OK;
  // The key ends up in the error record of the listen, the message goes to the ABAP side as the
  // text of a system failure.
  put(info->key, "NOT_AUTHORIZED");
  put(info->message, "MALLORY may not add");
  return RFC_AUTHORIZATION_FAILURE;
}

TEST_F(ServerTest, AuthorizationHandlerSeesEveryCallFirst) {
  checked().clear();
  int served = 0;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&served](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
                      ++served;
                      return add(connection, function, info);
                    }),
            RFC_OK);
  // Installed without a function name: the one handler is asked before each call to the functions
  // of this program.
  ASSERT_EQ(RfcInstallAuthorizationCheckHandler(refuse_mallory, nullptr), RFC_OK);
  for (const char* user : {"alice", "mallory"}) {
    // Each call is an ABAP session of its own, which ends its registration.
    Registered server;
    Listen listen(server.get());
    ASSERT_TRUE(wait_listening(1));
    // Puts the user into a JSON text; the handler then sees the name in upper case, which is why
    // it compares with "MALLORY".
    const std::string caller = std::string(R"({"user": ")") + user + R"(", "client": "800"})";
    const Json answer =
        parsed(rfcsim_call_server_as(kProgram, "Z_PY_ADD", kAddImports.dump().c_str(), caller.c_str(), 10000));
    if (std::string(user) == "alice") {
      EXPECT_EQ(answer, Json({{"exports", {{"RESULT", "3"}}}}));
      EXPECT_EQ(listen.rc(), RFC_OK);
    } else {
      EXPECT_EQ(answer, Json({{"system_failure", "MALLORY may not add"}}));
      EXPECT_EQ(listen.rc(), RFC_AUTHORIZATION_FAILURE);
      EXPECT_EQ(listen.info().group, EXTERNAL_AUTHORIZATION_FAILURE);
      EXPECT_EQ(key_of(listen.info()), "NOT_AUTHORIZED");
      EXPECT_FALSE(is_open(server.get())) << "only RFC_OK, RFC_RETRY and RFC_ABAP_EXCEPTION keep a registration";
    }
  }
  EXPECT_EQ(served, 1) << "a refused call does not run";
  ASSERT_EQ(checked().size(), 2u);
  EXPECT_EQ(checked()[1].function + "/" + checked()[1].sysid + "/" + checked()[1].client + "/" + checked()[1].user,
            "Z_PY_ADD/SIM/800/MALLORY");
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// ---- the generic server function ----

RFC_RC SAP_API describe_from_repository(const SAP_UC* name, RFC_ATTRIBUTES, RFC_FUNCTION_DESC_HANDLE* desc) {
  // Opened for this one lookup and closed when the callback returns. The description is used after
  // that, so it does not depend on the connection.
  Connection repository;
  *desc = RfcGetFunctionDesc(repository.get(), name, nullptr);
  // RFC_NOT_FOUND makes the library answer as if nothing were installed for the name.
  return *desc != nullptr ? RFC_OK : RFC_NOT_FOUND;
}

// Answers with the name of the function called, found from its handle.
RFC_RC SAP_API name_of_call(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  // An exception can carry the name for functions with quite different parameters, as no export
  // has to exist for it. It also keeps the registration open, which the test of the generic
  // function needs for its next call.
  RFC_ABAP_NAME name{};
  RfcGetFunctionName(RfcDescribeFunction(function, nullptr), name, nullptr);
  return raise_exception(info, "CALLED", utf8(name));
}

TEST_F(ServerTest, GenericFunctionServesWhatHasNoFunctionOfItsOwn) {
  ASSERT_EQ(RfcInstallGenericServerFunction(name_of_call, describe_from_repository, nullptr), RFC_OK);
  ASSERT_EQ(install("Z_PY_ADD", add), RFC_OK);
  Registered server;
  // One ABAP session, which keeps the registration for its three calls.
  const Served generic = serve_one(server.get(), "Z_PY_TYPES", {{"I_INT", "1"}});
  EXPECT_EQ(generic.answer, Json({{"exception", {{"key", "CALLED"}, {"message", "Z_PY_TYPES"}}}}));
  // Goes on in the session of the first call and so reaches the same registration. The answer is a
  // sum, not the exception CALLED, so the generic function was not asked.
  EXPECT_EQ(serve_one(server.get(), "Z_PY_ADD", kAddImports, generic.session).answer,
            Json({{"exports", {{"RESULT", "3"}}}}))
      << "a function installed for the name wins";
  const Served unknown = serve_one(server.get(), "Z_NOWHERE", Json::object(), generic.session);
  EXPECT_EQ(unknown.rc, RFC_NOT_FOUND) << "the callback found no description";
  EXPECT_EQ(unknown.answer, Json({{"system_failure", "Function module \"Z_NOWHERE\" not found"}}));
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(ServerTest, InstallationForOneSystemWinsOverEverySystem) {
  ASSERT_EQ(install("Z_PY_ADD", add), RFC_OK);
  Connection repository;
  // The same function is installed twice, first for every system through install and then for SIM
  // alone. A call made without a caller comes from SIM and must reach name_of_call; the call with
  // the sysid QAS below must get the sum 3.
  const RFC_FUNCTION_DESC_HANDLE desc = describe(repository.get(), "Z_PY_ADD");
  ASSERT_EQ(RfcInstallServerFunction(sap_text(u"SIM"), desc, name_of_call, nullptr), RFC_OK);
  Registered server;
  EXPECT_EQ(serve_one(server.get(), "Z_PY_ADD", kAddImports).answer["exception"]["message"], "Z_PY_ADD");
  // That ABAP session still holds the registration: the next program's call takes another.
  Registered other;
  Listen listen(other.get());
  ASSERT_TRUE(wait_listening(1));
  EXPECT_EQ(
      parsed(rfcsim_call_server_as(kProgram, "Z_PY_ADD", kAddImports.dump().c_str(), R"({"sysid": "QAS"})", 10000)),
      Json({{"exports", {{"RESULT", "3"}}}}))
      << "a call from another system gets the installation for every system";
}

// ---- misuse ----

struct MisuseCase {
  const char* name;
  // Does the wrong thing with a registration (listening on another thread when
  // `listening`) and returns the code it got.
  std::function<RFC_RC(RFC_CONNECTION_HANDLE)> misuse;
  // If true, the test starts a thread that listens on the registration before the wrong call is
  // made, so the call meets a handle in use.
  bool listening;
  RFC_RC rc;
  // How many misuses are counted for it. Two rows expect 0: a ping from a registration and a reset
  // of its context are not supported, but are not held against the program.
  unsigned long counted;
};

std::ostream& operator<<(std::ostream& out, const MisuseCase& c) {
  return out << c.name;
}

// The code tells the kind of mistake: RFC_INVALID_HANDLE for something closed or destroyed,
// RFC_ILLEGAL_STATE for a real handle used at the wrong time or in the wrong role,
// RFC_INVALID_PARAMETER for a bad argument, RFC_NOT_SUPPORTED for calls that a registration does
// not offer.
const MisuseCase kMisuse[] = {
    {"listen_on_closed_handle",
     [](RFC_CONNECTION_HANDLE) {
       // Registers under another program ID and closes that one. The registration of the test
       // stays open, as the end of the test requires for each row.
       const RFC_CONNECTION_HANDLE handle = register_with(gateway_params("OTHER"));
       RfcCloseConnection(handle, nullptr);
       return RfcListenAndDispatch(handle, 0, nullptr);
     },
     false, RFC_INVALID_HANDLE, 1},
    {"listen_on_client_connection",
     [](RFC_CONNECTION_HANDLE) {
       Connection client;
       return RfcListenAndDispatch(client.get(), 0, nullptr);
     },
     false, RFC_ILLEGAL_STATE, 1},
    {"negative_timeout", [](RFC_CONNECTION_HANDLE handle) { return RfcListenAndDispatch(handle, -1, nullptr); }, false,
     RFC_INVALID_PARAMETER, 1},
    {"second_thread_listens", [](RFC_CONNECTION_HANDLE handle) { return RfcListenAndDispatch(handle, 0, nullptr); },
     true, RFC_ILLEGAL_STATE, 1},
    {"close_while_listening", [](RFC_CONNECTION_HANDLE handle) { return RfcCloseConnection(handle, nullptr); }, true,
     RFC_ILLEGAL_STATE, 1},
    {"validity_while_listening",
     [](RFC_CONNECTION_HANDLE handle) {
       int valid = 0;
       return RfcIsConnectionHandleValid(handle, &valid, nullptr);
     },
     true, RFC_ILLEGAL_STATE, 1},
    {"server_context_outside_a_call",
     [](RFC_CONNECTION_HANDLE handle) {
       RFC_SERVER_CONTEXT context{};
       return RfcGetServerContext(handle, &context, nullptr);
     },
     false, RFC_ILLEGAL_STATE, 1},
    {"stateful_outside_a_call", [](RFC_CONNECTION_HANDLE handle) { return RfcSetServerStateful(handle, 1, nullptr); },
     false, RFC_ILLEGAL_STATE, 1},
    {"cancel_a_registration", [](RFC_CONNECTION_HANDLE handle) { return RfcCancel(handle, nullptr); }, false,
     RFC_NOT_SUPPORTED, 1},
    {"ping_from_a_registration", [](RFC_CONNECTION_HANDLE handle) { return RfcPing(handle, nullptr); }, false,
     RFC_NOT_SUPPORTED, 0},
    {"reset_context_of_a_registration",
     [](RFC_CONNECTION_HANDLE handle) { return RfcResetServerContext(handle, nullptr); }, false, RFC_NOT_SUPPORTED, 0},
    {"install_null_function",
     [](RFC_CONNECTION_HANDLE) {
       Connection repository;
       return RfcInstallServerFunction(nullptr, describe(repository.get(), "Z_PY_ADD"), nullptr, nullptr);
     },
     false, RFC_INVALID_PARAMETER, 1},
    {"install_stale_description",
     [](RFC_CONNECTION_HANDLE) {
       // Creates and destroys a description, to have a handle that was once valid.
       const RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(sap_text(u"Z_GONE"), nullptr);
       RfcDestroyFunctionDesc(desc, nullptr);
       return RfcInstallServerFunction(nullptr, desc, serve_with_behaviour, nullptr);
     },
     false, RFC_INVALID_HANDLE, 1},
};

class ServerMisuseTest : public ServerTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(ServerMisuseTest, IsRefusedAndCounted) {
  const MisuseCase& c = GetParam();
  Registered server;
  // Declared after server, so the listening thread ends before the registration is closed. Stays
  // empty for rows that do not listen.
  std::unique_ptr<Listen> listen;
  if (c.listening) {
    listen = std::make_unique<Listen>(server.get());
    ASSERT_TRUE(wait_listening(1));
  }
  EXPECT_EQ(c.misuse(server.get()), c.rc);
  EXPECT_EQ(rfcsim_misuse(), c.counted);
  if (listen) {
    // Ends the listen with a real call. The listening thread has to serve it as if the wrong call
    // had not happened.
    EXPECT_EQ(call_server("RFC_PING"), Json({{"exports", Json::object()}}));
    EXPECT_EQ(listen->rc(), RFC_OK) << "the listening thread was not disturbed";
  }
  EXPECT_TRUE(is_open(server.get()));
}

INSTANTIATE_TEST_SUITE_P(Server, ServerMisuseTest, ::testing::ValuesIn(kMisuse),
                         [](const auto& info) { return std::string(info.param.name); });

// What a server function does with its handles, inside its call and after it.
struct HandleUseCase {
  const char* name;
  // Runs in the server function, with the handles of the call that is being served.
  std::function<RFC_RC(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE)> inside;
  RFC_RC inside_rc;
  unsigned long counted;
};

std::ostream& operator<<(std::ostream& out, const HandleUseCase& c) {
  return out << c.name;
}

// The function and connection handles belong to the library during a call, so destroying, closing
// or listening again is refused and counted. Asking whether the connection is valid is allowed.
const HandleUseCase kHandleUses[] = {
    {"destroy_its_function_handle",
     [](RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function) { return RfcDestroyFunction(function, nullptr); },
     RFC_ILLEGAL_STATE, 1},
    {"close_its_connection",
     [](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE) { return RfcCloseConnection(connection, nullptr); },
     RFC_ILLEGAL_STATE, 1},
    {"listen_inside_its_call",
     [](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE) { return RfcListenAndDispatch(connection, 0, nullptr); },
     RFC_ILLEGAL_STATE, 1},
    {"validity_of_its_connection",
     [](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE) {
       int valid = 0;
       const RFC_RC rc = RfcIsConnectionHandleValid(connection, &valid, nullptr);
       // Joins two results in one code: the call must succeed and also report the connection as
       // valid. RFC_OK with valid still 0 becomes RFC_UNKNOWN_ERROR, which the row does not
       // expect.
       return valid == 1 ? rc : RFC_UNKNOWN_ERROR;
     },
     RFC_OK, 0},
};

class HandleUseTest : public ServerTest, public ::testing::WithParamInterface<HandleUseCase> {};

// The use under test comes first, and then the function does its normal work. The sum 3 in the
// answer shows that a refused destroy, close or listen left both handles usable.
TEST_P(HandleUseTest, InsideTheCallAndAfterIt) {
  const HandleUseCase& c = GetParam();
  RFC_RC inside_rc = RFC_UNKNOWN_ERROR;
  RFC_FUNCTION_HANDLE kept = nullptr;
  ASSERT_EQ(install("Z_PY_ADD",
                    [&](RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
                      inside_rc = c.inside(connection, function);
                      // Kept past the end of the call on purpose, to use a handle that the library
                      // has destroyed.
                      kept = function;
                      return add(connection, function, info);
                    }),
            RFC_OK);
  Registered server;
  const Served served = serve_one(server.get(), "Z_PY_ADD", kAddImports);
  EXPECT_EQ(served.answer, Json({{"exports", {{"RESULT", "3"}}}}));
  EXPECT_EQ(inside_rc, c.inside_rc);
  EXPECT_EQ(rfcsim_misuse(), c.counted);
  EXPECT_EQ(get_chars(kept, "A", 11), "<rc 13>") << "the function handle is gone after the call";
  // Reading through the kept handle adds exactly one misuse to those made inside the call, and the
  // registration stays open all the same.
  EXPECT_EQ(rfcsim_misuse(), c.counted + 1);
  EXPECT_TRUE(is_open(server.get()));
}

INSTANTIATE_TEST_SUITE_P(ServerFunction, HandleUseTest, ::testing::ValuesIn(kHandleUses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rfcsim_test
