// RfcOpenConnection against the system's logon data: every parameter rule,
// sapnwrfc.ini destinations, what the connection remembers; no password ever shows.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

// Opens connections with many sets of logon parameters and checks the error code, group and key,
// the message and what the open connection reports about itself. Helper functions build the
// parameter lists, and one flattens the connection's attributes into a single line that a table
// entry can name. The fixture writes a destination file into a fresh folder and points RFC_INI at
// it before each test. This text is used as a wrong password, and the table test searches messages
// and keys for it; one destination in the file repeats it and has to stay equal.
constexpr const char* kSecret = "s3cr3t-Pw";

// The four-value logon with some names left out and others added or replaced.
Params direct(const Params& extra = {}, std::initializer_list<const char*> left_out = {}) {
  // Names are compared exactly, so a replacement for one of the four must be written in lower
  // case. "SYSNR" in extra would not drop "sysnr", and both would be passed on.
  Params params;
  for (const auto& base :
       Params{{"user", "DEVELOPER"}, {"passwd", "developer"}, {"ashost", "localhost"}, {"sysnr", "00"}}) {
    bool drop = false;
    for (const char* name : left_out) drop = drop || base.first == name;
    for (const auto& other : extra) drop = drop || base.first == other.first;
    if (!drop) params.push_back(base);
  }
  // The extra parameters go last, in the order given, after the base values that were kept.
  params.insert(params.end(), extra.begin(), extra.end());
  return params;
}

// A load-balanced logon: user, password and the given message-server parameters.
Params balanced(const Params& server) {
  // The user is in lower case on purpose: the connection is expected to remember DEVELOPER. Unlike
  // direct(), nothing is replaced here, so a second user or password would simply be added.
  Params params{{"user", "developer"}, {"passwd", "developer"}};
  params.insert(params.end(), server.begin(), server.end());
  return params;
}

// The list is a named variable so that it lives until the call returns. info may be null when a
// test doesn't need the details.
RFC_CONNECTION_HANDLE open_with(const Params& given, RFC_ERROR_INFO* info) {
  const ParamList params(given);
  return RfcOpenConnection(params.data(), params.size(), info);
}

// What the connection remembers: client/user/language/isoLanguage/partnerHost/sysNumber/sysId/dest.
std::string remembered(RFC_CONNECTION_HANDLE handle) {
  RFC_ATTRIBUTES attributes;
  // The text matches no expected line, so a failed read shows up in the comparison.
  if (RfcGetConnectionAttributes(handle, &attributes, nullptr) != RFC_OK) return "<no attributes>";
  // A logon without a destination ends in a slash, as in 001/DEVELOPER/E/EN/localhost/00/SIM/,
  // because dest is empty.
  return utf8(attributes.client) + "/" + utf8(attributes.user) + "/" + utf8(attributes.language) + "/" +
         utf8(attributes.isoLanguage) + "/" + utf8(attributes.partnerHost) + "/" + utf8(attributes.sysNumber) + "/" +
         utf8(attributes.sysId) + "/" + utf8(attributes.dest);
}

// Each DEST line starts a new destination. SIM_DIRECT sets client 800 and language DE, which
// differ from the defaults 001 and E, so the result shows whether the file's values were used.
// SIM_BALANCED has indented lines, a lower-case key and blanks around the equals signs to cover
// looser spelling.
constexpr const char* kIni = R"(# destinations of the logon tests
DEST=SIM_DIRECT
ASHOST=localhost
SYSNR=00
CLIENT=800
USER=DEVELOPER
PASSWD=developer
LANG=DE

  dest = SIM_BALANCED
  MSHOST = LOCALHOST
  R3NAME = SIM
  GROUP = SPACE
  USER = developer
  PASSWD = developer
DEST=SIM_WRONG_PASSWORD
ASHOST=localhost
SYSNR=00
USER=DEVELOPER
PASSWD=s3cr3t-Pw
)";

// Every logon test sees kIni through RFC_INI, which names the file itself.
class LogonFixture : public SimulatorTest {
 protected:
  // The base class goes first, and the file is written before the variable names it, so that no
  // logon can look for a file that isn't there yet.
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_FALSE(folder_.path().empty());
    folder_.write_ini(kIni);
    setenv("RFC_INI", folder_.ini().c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  void TearDown() override {
    unsetenv("RFC_INI");
    SimulatorTest::TearDown();
  }
  // gtest builds a new fixture object for each test, so a test may rewrite its file without
  // touching another's.
  TempFolder folder_;
};

// One logon attempt and its outcome; rc decides how the expected text is read.
struct LogonCase {
  const char* name;
  Params params;
  RFC_RC rc;
  // RFC_OK: what the connection remembers (see remembered()); else a part of the message.
  std::string expected;
};

// Prints the name alone, which keeps the parameter values out of the test output.
std::ostream& operator<<(std::ostream& out, const LogonCase& c) {
  return out << c.name;
}

// Several entries break two things at once to fix the order of the checks: the router string comes
// before host and password, the host and the client before the password, and the password before
// the language. Ports end in the system number, so 01 gives 3301. Positions in router messages
// count from 1 and name the slash that starts the refused part: /H/gw/S/ fails at 6. The entry
// that expects 18 depends on the length of kSecret: 8 characters before it and 9 of its own put
// the next part there.
const LogonCase kCases[] = {
    // Names without case; the four-value logon gets the first client and English.
    {"lower-case names", direct(), RFC_OK, "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"mixed-case names and user",
     {{"User", "developer"}, {"PASSWD", "developer"}, {"AsHost", "127.0.0.1"}, {"SYSNR", "00"}},
     RFC_OK,
     "001/DEVELOPER/E/EN/127.0.0.1/00/SIM/"},
    {"host as the system spells it", direct({{"ashost", "LOCALHOST"}}), RFC_OK, "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"unknown parameters are ignored", direct({{"no_such_parameter", "1"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"every other documented parameter is accepted",
     direct({{"GWHOST", "localhost"},
             {"GWSERV", "sapgw00"},
             {"SNC_QOP", "9"},
             {"SNC_MYNAME", "p:CN=ME"},
             {"SNC_LIB", "/x/lib.so"},
             {"MYSAPSSO2", "ticket"},
             {"X509CERT", "cert"},
             {"EXTIDDATA", "id"},
             {"EXTIDTYPE", "UN"},
             {"ALIAS_USER", "DEV"},
             {"TRACE", "1"},
             {"CODEPAGE", "4103"},
             {"PCS", "2"},
             {"USE_SAPGUI", "0"},
             {"ABAP_DEBUG", "0"},
             {"LCHECK", "1"},
             {"DELTA", "1"},
             {"NO_COMPRESSION", "1"},
             {"USE_SYMBOLIC_NAMES", "1"},
             {"ON_CCE", "1"},
             {"CFIT", "1"},
             {"TLS_CLIENT_PSE", "x.pse"},
             {"TLS_TRUST_ALL", "0"},
             {"SNC_MODE", "0"}}),
     RFC_OK, "001/DEVELOPER/E/EN/localhost/00/SIM/"},

    // Missing parameters, in the order they are checked.
    {"no host", direct({}, {"ashost"}), RFC_INVALID_PARAMETER, "Parameter ASHOST, GWHOST, MSHOST or PORT is missing."},
    {"no system number", direct({}, {"sysnr"}), RFC_INVALID_PARAMETER, "Parameter SYSNR is missing."},
    {"no user", direct({}, {"user"}), RFC_INVALID_PARAMETER, "Parameter USER is missing."},
    {"empty password", direct({{"passwd", ""}}), RFC_INVALID_PARAMETER, "Parameter PASSWD is missing."},

    // Reaching the application server.
    {"unknown host", direct({{"ashost", "sapbox"}, {"passwd", kSecret}}), RFC_COMMUNICATION_FAILURE,
     "partner 'sapbox:3300' not reached\n"},
    {"wrong system number", direct({{"sysnr", "01"}, {"passwd", kSecret}}), RFC_COMMUNICATION_FAILURE,
     "partner 'localhost:3301' not reached\n"},

    // User and password.
    {"wrong password", direct({{"passwd", kSecret}}), RFC_LOGON_FAILURE,
     "Name or password is incorrect (repeat logon)"},
    {"password is case-sensitive", direct({{"passwd", "DEVELOPER"}}), RFC_LOGON_FAILURE,
     "Name or password is incorrect (repeat logon)"},
    {"unknown user", direct({{"user", "NOBODY"}, {"passwd", kSecret}}), RFC_LOGON_FAILURE,
     "Name or password is incorrect (repeat logon)"},

    // Clients.
    {"second client", direct({{"CLIENT", "800"}}), RFC_OK, "800/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"unknown client", direct({{"client", "999"}}), RFC_LOGON_FAILURE, "Client 999 is not available in this system"},
    {"unknown client before the password", direct({{"client", "999"}, {"passwd", kSecret}}), RFC_LOGON_FAILURE,
     "Client 999"},

    // Languages: SAP key or ISO code, without case.
    {"language by key", direct({{"lang", "D"}}), RFC_OK, "001/DEVELOPER/D/DE/localhost/00/SIM/"},
    {"language by ISO code, lower case", direct({{"LANG", "de"}}), RFC_OK, "001/DEVELOPER/D/DE/localhost/00/SIM/"},
    {"language with a digit key", direct({{"LANG", "ZH"}}), RFC_OK, "001/DEVELOPER/1/ZH/localhost/00/SIM/"},
    {"English by ISO code", direct({{"LANG", "EN"}}), RFC_OK, "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"unknown language", direct({{"LANG", "XX"}}), RFC_LOGON_FAILURE, "Language XX is not available in this system"},
    {"language after the password", direct({{"LANG", "XX"}, {"passwd", kSecret}}), RFC_LOGON_FAILURE,
     "Name or password is incorrect"},

    // SAProuter strings: checked before anything else.
    {"router, one hop", direct({{"SAPROUTER", "/H/router.example/S/3299"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"router, hops with passwords", direct({{"saprouter", "/H/pu0/X/lp6/A/gp6/L/duwpz70/R/fu3/G/pi8"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"router without /H/", direct({{"SAPROUTER", "router.example"}}), RFC_INVALID_PARAMETER,
     "Parameter SAPROUTER is malformed: expected /H/ and a host name at character 1"},
    {"router with an empty host", direct({{"SAPROUTER", "/H//S/3299"}}), RFC_INVALID_PARAMETER,
     "expected /H/ and a host name at character 1"},
    {"router with an empty port", direct({{"SAPROUTER", "/H/gw/S/"}}), RFC_INVALID_PARAMETER,
     "expected a port or service after /S/ at character 6"},
    {"router with an empty password", direct({{"SAPROUTER", "/H/gw/S/3299/W/"}}), RFC_INVALID_PARAMETER,
     "expected a password after /W/ at character 13"},
    {"router with an unknown part, password not shown",
     direct({{"SAPROUTER", std::string("/H/gw/W/") + kSecret + "/X/1"}}), RFC_INVALID_PARAMETER,
     "expected /H/ and a host name at character 18"},
    {"malformed router before host and password",
     direct({{"SAPROUTER", "/H/gw/S"}, {"ashost", "sapbox"}, {"passwd", kSecret}}), RFC_INVALID_PARAMETER, "SAPROUTER"},

    // SNC.
    {"SNC without partner name", direct({{"SNC_MODE", "1"}, {"SNC_LIB", "/x/lib.so"}}), RFC_INVALID_PARAMETER,
     "Parameter SNC_PARTNERNAME is missing."},
    {"SNC with partner name", direct({{"snc_mode", "1"}, {"snc_partnername", "p:CN=SIM"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"SNC mode out of range", direct({{"SNC_MODE", "2"}}), RFC_INVALID_PARAMETER, "Parameter SNC_MODE must be 0 or 1."},

    // Load balancing through the message server.
    {"message server by port", balanced({{"MSHOST", "localhost"}, {"MSSERV", "3600"}, {"GROUP", "PUBLIC"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"message server by service name",
     balanced({{"mshost", "LOCALHOST"}, {"msserv", "sapmsSIM"}, {"group", "space"}, {"client", "800"}}), RFC_OK,
     "800/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"message server by system id", balanced({{"MSHOST", "localhost"}, {"SYSID", "SIM"}, {"GROUP", "PUBLIC"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"message server by R3NAME", balanced({{"MSHOST", "localhost"}, {"R3NAME", "sim"}, {"GROUP", "PUBLIC"}}), RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/"},
    {"message server without group", balanced({{"MSHOST", "localhost"}, {"MSSERV", "3600"}}), RFC_INVALID_PARAMETER,
     "Parameter GROUP is missing."},
    {"message server without service or system id", balanced({{"MSHOST", "localhost"}, {"GROUP", "PUBLIC"}}),
     RFC_INVALID_PARAMETER, "Parameter MSSERV or SYSID is missing."},
    {"wrong message server host", balanced({{"MSHOST", "sapms"}, {"MSSERV", "3600"}, {"GROUP", "PUBLIC"}}),
     RFC_COMMUNICATION_FAILURE, "partner 'sapms:3600' not reached\n"},
    {"wrong message server port", balanced({{"MSHOST", "localhost"}, {"MSSERV", "3601"}, {"GROUP", "PUBLIC"}}),
     RFC_COMMUNICATION_FAILURE, "partner 'localhost:3601' not reached\n"},
    {"wrong system id", balanced({{"MSHOST", "localhost"}, {"SYSID", "XYZ"}, {"GROUP", "PUBLIC"}}),
     RFC_COMMUNICATION_FAILURE, "service 'sapmsXYZ' unknown\n"},
    {"unknown logon group", balanced({{"MSHOST", "localhost"}, {"MSSERV", "3600"}, {"GROUP", "NOPE"}}),
     RFC_COMMUNICATION_FAILURE, "Group NOPE not found\n"},
    {"application server wins over message server", direct({{"MSHOST", "sapms"}, {"MSSERV", "1"}, {"GROUP", "NOPE"}}),
     RFC_OK, "001/DEVELOPER/E/EN/localhost/00/SIM/"},

    // WebSocket RFC on the HTTPS port 443<sysnr>.
    {"websocket", balanced({{"WSHOST", "127.0.0.1"}, {"WSPORT", "44300"}}), RFC_OK,
     "001/DEVELOPER/E/EN/127.0.0.1/00/SIM/"},
    {"websocket on the wrong port", balanced({{"WSHOST", "localhost"}, {"WSPORT", "44301"}}), RFC_COMMUNICATION_FAILURE,
     "partner 'localhost:44301' not reached\n"},
    {"websocket without port", balanced({{"WSHOST", "localhost"}}), RFC_INVALID_PARAMETER,
     "Parameter WSPORT is missing."},

    // Destinations of sapnwrfc.ini: the file's keys count as given, given ones win.
    {"destination", {{"DEST", "SIM_DIRECT"}}, RFC_OK, "800/DEVELOPER/D/DE/localhost/00/SIM/SIM_DIRECT"},
    {"destination without case", {{"dest", "sim_direct"}}, RFC_OK, "800/DEVELOPER/D/DE/localhost/00/SIM/sim_direct"},
    {"given parameters win over the file",
     {{"CLIENT", "001"}, {"DEST", "SIM_DIRECT"}, {"lang", "E"}},
     RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/SIM_DIRECT"},
    {"given password wins over the file",
     {{"DEST", "SIM_DIRECT"}, {"PASSWD", kSecret}},
     RFC_LOGON_FAILURE,
     "Name or password is incorrect"},
    {"empty given value leaves the file's",
     {{"DEST", "SIM_DIRECT"}, {"CLIENT", ""}},
     RFC_OK,
     "800/DEVELOPER/D/DE/localhost/00/SIM/SIM_DIRECT"},
    {"load-balanced destination, indented",
     {{"DEST", "SIM_BALANCED"}},
     RFC_OK,
     "001/DEVELOPER/E/EN/localhost/00/SIM/SIM_BALANCED"},
    {"destination with a wrong password",
     {{"DEST", "SIM_WRONG_PASSWORD"}},
     RFC_LOGON_FAILURE,
     "Name or password is incorrect"},
    {"unknown destination", direct({{"DEST", "NOWHERE"}}), RFC_INVALID_PARAMETER, "Destination NOWHERE not found in /"},
};

// Joins the destination file of the fixture with the table of cases, so entries with DEST find
// their file.
class LogonTest : public LogonFixture, public ::testing::WithParamInterface<LogonCase> {};

// Failing cases end early after the message check; successful ones go on to use and close the
// connection.
TEST_P(LogonTest, OpensOrFailsAsTheSystemSays) {
  const LogonCase& c = GetParam();
  RFC_ERROR_INFO info{};
  RFC_CONNECTION_HANDLE handle = open_with(c.params, &info);
  EXPECT_EQ(info.code, c.rc);
  // Codes other than the three named fall through to the group of RFC_INVALID_PARAMETER. An entry
  // with a new code needs its own branch here and in the key comparison below.
  const RFC_ERROR_GROUP group = c.rc == RFC_OK                      ? OK
                                : c.rc == RFC_LOGON_FAILURE         ? LOGON_FAILURE
                                : c.rc == RFC_COMMUNICATION_FAILURE ? COMMUNICATION_FAILURE
                                                                    : EXTERNAL_RUNTIME_FAILURE;
  EXPECT_EQ(info.group, group);
  // A handle and an error must exclude each other: a handle comes back exactly when the code is
  // RFC_OK.
  EXPECT_EQ(handle != nullptr, c.rc == RFC_OK);
  // A failed logon must not leave a half-open connection behind. The count is absolute, so no
  // earlier connection may still be open.
  EXPECT_EQ(rfcsim_live("connection"), c.rc == RFC_OK ? 1 : 0);
  // Runs for every case, successful ones included, and covers both texts of the error info.
  EXPECT_EQ(message_of(info).find(kSecret), std::string::npos) << "the password must not show";
  EXPECT_EQ(key_of(info).find(kSecret), std::string::npos);
  if (handle == nullptr) {
    EXPECT_EQ(key_of(info), c.rc == RFC_COMMUNICATION_FAILURE ? "RFC_COMMUNICATION_FAILURE"
                            : c.rc == RFC_LOGON_FAILURE       ? "RFC_LOGON_FAILURE"
                                                              : "RFC_INVALID_PARAMETER");
    // Searches for a part only, because messages carry more text around it. An expected part that
    // ends in a line break also proves that nothing follows on that line.
    EXPECT_NE(message_of(info).find(c.expected), std::string::npos) << message_of(info);
    return;
  }
  // On success the whole line must match, so a wrong default in one attribute fails the case.
  EXPECT_EQ(remembered(handle), c.expected);
  EXPECT_EQ(RfcPing(handle, nullptr), RFC_OK);
  EXPECT_EQ(RfcCloseConnection(handle, nullptr), RFC_OK);
  // Closing must bring the count back to zero, not just return RFC_OK.
  EXPECT_EQ(rfcsim_live("connection"), 0);
}

INSTANTIATE_TEST_SUITE_P(Logon, LogonTest, ::testing::ValuesIn(kCases));

// The file is read when a destination first needs it and kept: a change is
// seen after RfcReloadIniFile, or when RfcSetIniPath names another folder.
TEST_F(LogonFixture, DestinationFileIsKeptUntilItIsReloaded) {
  // Keeps all the old destinations and adds one, so only LATER can tell the old and the new
  // content apart.
  const std::string later =
      std::string(kIni) + "DEST=LATER\nASHOST=127.0.0.1\nSYSNR=00\nUSER=developer\nPASSWD=developer\n";
  RFC_ERROR_INFO info{};
  // This failing logon is needed: it makes the library read the file, and without it the changed
  // file below would be the first one read.
  EXPECT_EQ(open_with({{"DEST", "LATER"}}, &info), nullptr);
  EXPECT_EQ(info.code, RFC_INVALID_PARAMETER);
  folder_.write_ini(later);
  // The file on disk has LATER by now, so the failure shows that the kept content is used.
  EXPECT_EQ(open_with({{"DEST", "LATER"}}, &info), nullptr) << "the file as it was first read";
  EXPECT_EQ(RfcReloadIniFile(&info), RFC_OK);
  RFC_CONNECTION_HANDLE handle = open_with({{"DEST", "LATER"}}, &info);
  ASSERT_NE(handle, nullptr) << message_of(info);
  EXPECT_EQ(remembered(handle), "001/DEVELOPER/E/EN/127.0.0.1/00/SIM/LATER");
  RfcCloseConnection(handle, nullptr);

  TempFolder other;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the folder is set.
  std::ofstream(other.ini()) << "DEST=ELSEWHERE\nASHOST=localhost\nSYSNR=00\nUSER=developer\nPASSWD=developer\n";
  // No reload is called after this: setting the folder alone must make the next logon read the
  // other file. RFC_INI still names the first one.
  EXPECT_EQ(RfcSetIniPath(sap_text(u16(other.path()).c_str()), &info), RFC_OK);
  handle = open_with({{"DEST", "ELSEWHERE"}}, &info);
  ASSERT_NE(handle, nullptr) << "the folder set wins over RFC_INI: " << message_of(info);
  RfcCloseConnection(handle, nullptr);
  // LATER exists only in the first folder, so finding it would mean that both files were used.
  EXPECT_EQ(open_with({{"DEST", "LATER"}}, &info), nullptr);
  EXPECT_EQ(message_of(info), "Destination LATER not found in " + other.ini());
  EXPECT_EQ(RfcSetIniPath(nullptr, &info), RFC_INVALID_PARAMETER);
  // Only the null path counts as misuse. The unknown destinations also answer
  // RFC_INVALID_PARAMETER but leave the counter alone.
  EXPECT_EQ(rfcsim_misuse(), 1u);
}

TEST_F(LogonFixture, WithoutRfcIniTheWorkingFolderIsSearched) {
  // The fixture has set the variable, and it must be gone before the first logon with a
  // destination.
  unsetenv("RFC_INI");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  RFC_ERROR_INFO info{};
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  RFC_CONNECTION_HANDLE found = open_with({{"DEST", "SIM_DIRECT"}}, &info);
  // The working folder is shared by the whole process, so it is put back before the result is
  // looked at and before the temporary folder goes away.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_NE(found, nullptr) << message_of(info);
  RfcCloseConnection(found, nullptr);

  // Drops the content kept from the first logon; without this the next one would still find
  // SIM_DIRECT.
  ASSERT_EQ(RfcReloadIniFile(nullptr), RFC_OK);
  // Holds only when the tests are started in a folder that has no sapnwrfc.ini of its own.
  EXPECT_EQ(open_with({{"DEST", "SIM_DIRECT"}}, &info), nullptr) << "the test's own working folder has no such file";
  EXPECT_EQ(info.code, RFC_INVALID_PARAMETER);
}

TEST_F(LogonFixture, MissingFileNamesWhereItWasLookedFor) {
  TempFolder empty;
  // The folder exists but no file was written to it, so the variable names a path that can't be
  // read.
  setenv("RFC_INI", empty.ini().c_str(), 1);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(open_with({{"DEST", "SIM_DIRECT"}}, &info), nullptr);
  EXPECT_EQ(info.code, RFC_INVALID_PARAMETER);
  // The wording differs from that of a file that was read but lacks the destination, which says
  // "not found in".
  EXPECT_EQ(message_of(info), "Destination SIM_DIRECT not found: cannot read " + empty.ini());
  EXPECT_EQ(RfcReloadIniFile(&info), RFC_OK) << "no file is no error: logons without DEST need none";
}

TEST_F(LogonFixture, OlderSingleClientKeyIsAListOfOne) {
  // Replaces the system the fixture started with by one that gives a single client as text and
  // describes no message server.
  ASSERT_EQ(rfcsim_load_system(R"({"logon": {"hosts": ["h"], "sysnr": "07", "client": "100", "sysid": "OLD",
                                              "users": {"U": "p"}}})"),
            0)
      << rfcsim_last_error();
  const Params logon{{"USER", "u"}, {"PASSWD", "p"}, {"ASHOST", "h"}, {"SYSNR", "07"}};
  RFC_CONNECTION_HANDLE handle = open_with(logon, nullptr);
  // With no client given, the logon gets 100, so the default comes from this key and is not a
  // fixed 001.
  EXPECT_EQ(remembered(handle), "100/U/E/EN/h/07/OLD/");
  RfcCloseConnection(handle, nullptr);
  Params other_client = logon;
  other_client.emplace_back("CLIENT", "001");
  RFC_ERROR_INFO info{};
  EXPECT_EQ(open_with(other_client, &info), nullptr);
  // Client 001 must be refused, which shows that the list holds the given client and nothing else.
  EXPECT_EQ(info.code, RFC_LOGON_FAILURE);

  RFC_ERROR_INFO balanced_info{};
  // Port 3607 would fit system number 07, so the port isn't the reason for the failure. The user
  // of balanced() doesn't exist here either, but the partner is checked before the user.
  EXPECT_EQ(open_with(balanced({{"MSHOST", "h"}, {"MSSERV", "3607"}, {"GROUP", "PUBLIC"}}), &balanced_info), nullptr);
  EXPECT_EQ(balanced_info.code, RFC_COMMUNICATION_FAILURE) << "a system without message server";
}

TEST_F(LogonFixture, StfcConnectionReportsTheLogon) {
  // Client and language differ from the defaults and the way in is the message server, so the
  // reply below can't match by chance.
  RFC_CONNECTION_HANDLE handle = open_with(
      balanced({{"MSHOST", "localhost"}, {"MSSERV", "3600"}, {"GROUP", "PUBLIC"}, {"CLIENT", "800"}, {"LANG", "DE"}}),
      nullptr);
  ASSERT_NE(handle, nullptr);
  {
    // The block destroys the function before its connection is closed.
    Function stfc(handle, "STFC_CONNECTION");
    ASSERT_EQ(RfcInvoke(handle, stfc.get(), nullptr), RFC_OK);
    // The language is given as the ISO code DE and comes back as the one-letter key D; the host is
    // the application server that was reached.
    EXPECT_EQ(rtrim(get_chars(stfc.get(), "RESPTEXT", 255)),
              "SAP R/3 Rel. 750 (rfcsim)   Sysid: SIM   Host: localhost   Client: 800   User: DEVELOPER   Language: D");
  }
  RfcCloseConnection(handle, nullptr);
}

TEST_F(LogonFixture, AttributesDescribeTheConnection) {
  // The four logon values are given beside DEST, so they win over the file's; TRACE 2 is there to
  // be found again in the attributes.
  RFC_CONNECTION_HANDLE handle = open_with(direct({{"TRACE", "2"}, {"DEST", "SIM_DIRECT"}}), nullptr);
  ASSERT_NE(handle, nullptr);
  RFC_ATTRIBUTES attributes;
  // The structure is not initialised, so the test has to stop here if the call doesn't fill it.
  ASSERT_EQ(RfcGetConnectionAttributes(handle, &attributes, nullptr), RFC_OK);
  char own_host[256] = {};
  // One byte is held back from a buffer of zeros, because gethostname may leave a cut name without
  // its end mark.
  gethostname(own_host, sizeof own_host - 1);
  // Each pair holds the attribute that was read and the text it must equal. The partner address is
  // the resolved form of localhost.
  const std::pair<std::string, std::string> expected[] = {
      {utf8(attributes.host), own_host},         {utf8(attributes.trace), "2"},
      {utf8(attributes.codepage), "4103"},       {utf8(attributes.partnerCodepage), "4103"},
      {utf8(attributes.rfcRole), "C"},           {utf8(attributes.type), "E"},
      {utf8(attributes.partnerType), "3"},       {utf8(attributes.rel), "750"},
      {utf8(attributes.partnerRel), "750"},      {utf8(attributes.partnerBytesPerChar), "2"},
      {utf8(attributes.partnerIP), "127.0.0.1"},
  };
  for (const auto& field : expected) EXPECT_EQ(field.first, field.second);
  // Only the length of the conversation id is fixed; the values of the next two attributes are
  // only required to be present.
  EXPECT_EQ(utf8(attributes.cpicConvId).size(), 8u);
  EXPECT_FALSE(utf8(attributes.kernelRel).empty());
  EXPECT_FALSE(utf8(attributes.progName).empty());

  RfcCloseConnection(handle, nullptr);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcGetConnectionAttributes(handle, &attributes, &info), RFC_INVALID_HANDLE);
  // Both arguments are null and the answer is about the handle, so the handle is checked before
  // the output pointer.
  EXPECT_EQ(RfcGetConnectionAttributes(nullptr, nullptr, &info), RFC_INVALID_HANDLE);
}

}  // namespace
}  // namespace rfcsim_test
