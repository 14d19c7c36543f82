// Run with RFCSIM_SYSTEM naming startup_system.json (see CMakeLists.txt).
#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

TEST(StartupTest, EnvironmentSystemReplacesTheBuiltInOne) {
  const std::pair<const char*, bool> functions[] = {{"STARTUP_ONLY", true}, {"STFC_CONNECTION", false}};
  for (int pass = 0; pass < 2; ++pass) {
    RFC_CONNECTION_HANDLE connection = open_connection("TESTER", "pw", "sim.example", "42");
    ASSERT_NE(connection, nullptr);
    for (const auto& function : functions) {
      EXPECT_EQ(describe(connection, function.first) != nullptr, function.second) << function.first << " pass " << pass;
    }
    RfcCloseConnection(connection, nullptr);
    rfcsim_reset();  // back to the start-up system, not the built-in one
  }
}

}  // namespace
}  // namespace rfcsim_test
