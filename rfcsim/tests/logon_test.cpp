// RfcOpenConnection against the system's logon data; no password ever shows.
#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

constexpr const char* kSecret = "s3cr3t-Pw";

struct LogonCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> params;
  RFC_RC rc;
  RFC_ERROR_GROUP group;
  std::string key;
  std::string message;  // part of the message
};

std::ostream& operator<<(std::ostream& out, const LogonCase& c) {
  return out << c.name;
}

const LogonCase kCases[] = {
    {"lower-case names",
     {{"user", "DEVELOPER"}, {"passwd", "developer"}, {"ashost", "localhost"}, {"sysnr", "00"}},
     RFC_OK,
     OK,
     "",
     ""},
    {"mixed-case names and user",
     {{"User", "developer"}, {"PASSWD", "developer"}, {"AsHost", "127.0.0.1"}, {"SYSNR", "00"}},
     RFC_OK,
     OK,
     "",
     ""},
    {"extra parameters are ignored",
     {{"client", "001"},
      {"user", "DEVELOPER"},
      {"passwd", "developer"},
      {"ashost", "LOCALHOST"},
      {"sysnr", "00"},
      {"lang", "EN"}},
     RFC_OK,
     OK,
     "",
     ""},
    {"wrong password",
     {{"user", "DEVELOPER"}, {"passwd", kSecret}, {"ashost", "localhost"}, {"sysnr", "00"}},
     RFC_LOGON_FAILURE,
     LOGON_FAILURE,
     "RFC_LOGON_FAILURE",
     "Name or password is incorrect (repeat logon)"},
    {"password is case-sensitive",
     {{"user", "DEVELOPER"}, {"passwd", "DEVELOPER"}, {"ashost", "localhost"}, {"sysnr", "00"}},
     RFC_LOGON_FAILURE,
     LOGON_FAILURE,
     "RFC_LOGON_FAILURE",
     "Name or password is incorrect (repeat logon)"},
    {"unknown user",
     {{"user", "NOBODY"}, {"passwd", kSecret}, {"ashost", "localhost"}, {"sysnr", "00"}},
     RFC_LOGON_FAILURE,
     LOGON_FAILURE,
     "RFC_LOGON_FAILURE",
     "Name or password is incorrect (repeat logon)"},
    {"unknown host",
     {{"user", "DEVELOPER"}, {"passwd", kSecret}, {"ashost", "sapbox"}, {"sysnr", "00"}},
     RFC_COMMUNICATION_FAILURE,
     COMMUNICATION_FAILURE,
     "RFC_COMMUNICATION_FAILURE",
     "partner 'sapbox:3300' not reached\n"},
    {"wrong system number",
     {{"user", "DEVELOPER"}, {"passwd", kSecret}, {"ashost", "localhost"}, {"sysnr", "01"}},
     RFC_COMMUNICATION_FAILURE,
     COMMUNICATION_FAILURE,
     "RFC_COMMUNICATION_FAILURE",
     "partner 'localhost:3301' not reached\n"},
    {"no host",
     {{"user", "DEVELOPER"}, {"passwd", kSecret}, {"sysnr", "00"}},
     RFC_INVALID_PARAMETER,
     EXTERNAL_RUNTIME_FAILURE,
     "RFC_INVALID_PARAMETER",
     "ASHOST"},
    {"no system number",
     {{"user", "DEVELOPER"}, {"passwd", kSecret}, {"ashost", "localhost"}},
     RFC_INVALID_PARAMETER,
     EXTERNAL_RUNTIME_FAILURE,
     "RFC_INVALID_PARAMETER",
     "SYSNR"},
    {"no user",
     {{"passwd", kSecret}, {"ashost", "localhost"}, {"sysnr", "00"}},
     RFC_INVALID_PARAMETER,
     EXTERNAL_RUNTIME_FAILURE,
     "RFC_INVALID_PARAMETER",
     "USER"},
    {"empty password",
     {{"user", "DEVELOPER"}, {"passwd", ""}, {"ashost", "localhost"}, {"sysnr", "00"}},
     RFC_INVALID_PARAMETER,
     EXTERNAL_RUNTIME_FAILURE,
     "RFC_INVALID_PARAMETER",
     "PASSWD"},
};

class LogonTest : public SimulatorTest, public ::testing::WithParamInterface<LogonCase> {};

TEST_P(LogonTest, OpensOrFailsAsTheSystemSays) {
  const LogonCase& c = GetParam();
  std::vector<std::u16string> texts;
  for (const auto& param : c.params) {
    texts.push_back(u16(param.first));
    texts.push_back(u16(param.second));
  }
  std::vector<RFC_CONNECTION_PARAMETER> params;
  for (std::size_t i = 0; i < texts.size(); i += 2)
    params.push_back({sap_text(texts[i].c_str()), sap_text(texts[i + 1].c_str())});

  RFC_ERROR_INFO info{};
  RFC_CONNECTION_HANDLE handle = RfcOpenConnection(params.data(), static_cast<unsigned>(params.size()), &info);
  EXPECT_EQ(info.code, c.rc);
  EXPECT_EQ(info.group, c.group);
  EXPECT_EQ(key_of(info), c.key);
  EXPECT_NE(message_of(info).find(c.message), std::string::npos) << message_of(info);
  EXPECT_EQ(message_of(info).find(kSecret), std::string::npos) << "the password must not show";
  EXPECT_EQ(key_of(info).find(kSecret), std::string::npos);
  EXPECT_EQ(handle != nullptr, c.rc == RFC_OK);
  EXPECT_EQ(rfcsim_live("connection"), c.rc == RFC_OK ? 1 : 0);
  if (handle != nullptr) {
    EXPECT_EQ(RfcPing(handle, nullptr), RFC_OK);
    EXPECT_EQ(RfcCloseConnection(handle, nullptr), RFC_OK);
  }
  EXPECT_EQ(rfcsim_live("connection"), 0);
}

INSTANTIATE_TEST_SUITE_P(Logon, LogonTest, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace rfcsim_test
