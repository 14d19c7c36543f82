// Several threads, each with its own handles, at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

TEST(ThreadsTest, OwnHandlesPerThreadWorkTogether) {
  rfcsim_reset();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      Connection connection;
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        Function stfc(connection.get(), "STFC_CONNECTION");
        set_chars(stfc.get(), "REQUTEXT", text);
        if (RfcInvoke(connection.get(), stfc.get(), nullptr) != RFC_OK ||
            rtrim(get_chars(stfc.get(), "ECHOTEXT", 255)) != text) {
          ++failures;
        }
        Function generate(connection.get(), "GENERATE_ROWS");
        set_chars(generate.get(), "ROWCOUNT", std::to_string(100 + t));
        RfcInvoke(connection.get(), generate.get(), nullptr);
        RFC_TABLE_HANDLE rows = table_of(generate.get(), "ROWS");
        if (row_count(rows) != static_cast<unsigned>(100 + t)) ++failures;
        RfcMoveTo(rows, static_cast<unsigned>(99 + t), nullptr);
        // CONNID is the row index, zero-padded to four digits.
        const std::string index = std::to_string(99 + t);
        if (get_chars(rows, "CONNID", 4) != std::string(4 - index.size(), '0') + index) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rfcsim_live("connection"), 0);
  EXPECT_EQ(rfcsim_live("function"), 0);
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(rfcsim_calls("RfcInvoke"), static_cast<unsigned long>(2 * kThreads * kRounds));
}

}  // namespace
}  // namespace rfcsim_test
