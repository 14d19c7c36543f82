// The tests that run against rfcsim, the stand-in SDK: a connected Quillfen on
// a simulated system, and the stand-in's counters checked after every test.
#pragma once

#include <gtest/gtest.h>
#include <rfcsim.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/quillfen.h"
#include "sdk/values.h"

namespace quillfen_test {

// The logon of the default system; systems loaded by the tests use it too.
inline bool connect_developer(Quillfen& connection) {
  return connection.connect("DEVELOPER", "developer", "localhost", "00");
}

// Loads `system` (JSON; empty: the default system) and connects. After the
// test no function handle may be left alive and no SDK call misused.
class SimulatedSystem : public ::testing::Test {
 protected:
  explicit SimulatedSystem(std::string system = {}) : system_json(std::move(system)) {}

  void SetUp() override {
    rfcsim_reset();
    if (!system_json.empty()) {
      ASSERT_EQ(rfcsim_load_system(system_json.c_str()), 0) << rfcsim_last_error();
    }
    ASSERT_TRUE(connect_developer(connection));
  }
  void TearDown() override {
    EXPECT_EQ(rfcsim_live("function"), 0);
    EXPECT_EQ(rfcsim_misuse(), 0u);
    connection.close_connection();
    rfcsim_reset();
  }

  std::string system_json;
  Quillfen connection;
};

// Waits until the stand-in has counted `count` calls of an SDK function, so
// that a call made by another thread is known to have reached the library.
// Gives up after a minute, which only a broken test ever needs.
inline bool wait_for_calls(const char* function, unsigned long count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (rfcsim_calls(function) < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A value read back, as one text: 'text', {NAME=value;...}, [{row}...].
inline std::string text_of(const sap_rfc::Output& value) {
  using Kind = sap_rfc::Output::Kind;
  switch (value.kind) {
    case Kind::Text: return "'" + value.text + "'";
    case Kind::Structure: {
      std::string text = "{";
      for (std::size_t i = 0; i < value.fields.size(); ++i) {
        text += (*value.names)[i] + "=" + text_of(value.fields[i]) + ";";
      }
      return text + "}";
    }
    case Kind::Table: {
      std::string text = "[";
      for (const auto& fields : value.rows)
        text += text_of(sap_rfc::Output{Kind::Structure, {}, value.names, fields, {}});
      return text + "]";
    }
  }
  return {};
}

// Values to write, as the binding makes them from Python's.
inline sap_rfc::Input text(std::string value) {
  sap_rfc::Input input;
  input.kind = sap_rfc::Input::Kind::Text;
  input.text = std::move(value);
  return input;
}

inline sap_rfc::Input structure(sap_rfc::Input::Fields fields) {
  sap_rfc::Input input;
  input.kind = sap_rfc::Input::Kind::Structure;
  input.fields = std::move(fields);
  return input;
}

inline sap_rfc::Input table(std::vector<sap_rfc::Input::Fields> rows) {
  sap_rfc::Input input;
  input.kind = sap_rfc::Input::Kind::Table;
  input.rows = std::move(rows);
  return input;
}

}  // namespace quillfen_test
