// Threads: own handles per thread at once; server time (latency_ms) that holds
// no process-wide lock; RfcCancel from another thread; one thread at a time per connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Exercises the simulator from several threads and judges it by return codes, elapsed time and the
// simulator's own counters of calls, live handles and misuse. The first test gives each thread its
// own handles and checks that results do not mix. The others load a small system with slow and
// fast functions, start an invoke on a background thread, wait until it has been counted, and then
// act from the test thread. A background invoke has to be joined before its results are read, and
// a cancel is what keeps a join on SLOW from lasting a minute. Time limits are set well away from
// the configured latencies, so a loaded machine does not decide the outcome.
TEST(ThreadsTest, OwnHandlesPerThreadWorkTogether) {
  // This test has no fixture, and the checks at its end use absolute counts, so the counters have
  // to start from zero.
  rfcsim_reset();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; failures can be a
    // reference because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &failures] {
      Connection connection;
      for (int round = 0; round < kRounds; ++round) {
        // The text is unique to a thread and round, such as "thread 2 round 7", so an echo
        // delivered to the wrong handle cannot pass.
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        Function stfc(connection.get(), "STFC_CONNECTION");
        set_chars(stfc.get(), "REQUTEXT", text);
        if (RfcInvoke(connection.get(), stfc.get(), nullptr) != RFC_OK ||
            rtrim(get_chars(stfc.get(), "ECHOTEXT", 255)) != text) {
          ++failures;
        }
        Function generate(connection.get(), "GENERATE_ROWS");
        // Thread t asks for 100 + t rows, so the threads expect different counts. For t = 3 that
        // is 103 rows, the last has index 102, and its CONNID is "0102".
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
  // The totals below are final only once the threads have ended and their connections and
  // functions have gone out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rfcsim_live("connection"), 0);
  EXPECT_EQ(rfcsim_live("function"), 0);
  EXPECT_EQ(rfcsim_misuse(), 0u);
  // Two invokes a round in 4 threads of 40 rounds make 320, so a call lost between threads would
  // show.
  EXPECT_EQ(rfcsim_calls("RfcInvoke"), static_cast<unsigned long>(2 * kThreads * kRounds));
}

// SLOW takes a minute of server time, unless cancelled; SHORT a second and a half.
constexpr const char* kSystem = R"json({
  "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer"}},
  "types": {"LINE": [{"name": "N", "type": "INT"}]},
  "functions": {
    "SLOW": {"latency_ms": 60000, "returns": {"T": [{"N": "1"}]},
             "parameters": [{"name": "IN", "type": "CHAR", "length": 10}, {"name": "T", "type": "TABLE", "fields": "LINE"}]},
    "SHORT": {"latency_ms": 1500, "returns": {"T": [{"N": "2"}]},
              "parameters": [{"name": "T", "type": "TABLE", "fields": "LINE"}]},
    "FAST": {"returns": {"T": [{"N": "3"}]}, "parameters": [{"name": "T", "type": "TABLE", "fields": "LINE"}]}
  }
})json";

// Has to match latency_ms of SLOW in kSystem, as the upper time limits in the tests are derived
// from it.
constexpr auto kSlowLatency = seconds(60);
// Has to match latency_ms of SHORT in kSystem.
constexpr auto kShortLatency = milliseconds(1500);

// An RfcInvoke on a thread of its own.
class BackgroundInvoke {
 public:
  // The call starts during construction. The thread keeps this and both handles, so the object
  // must stay in place and the handles must stay open until it is joined.
  BackgroundInvoke(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE function)
      : thread_([this, connection, function] {
          const Clock::time_point start = Clock::now();
          rc_ = RfcInvoke(connection, function, &info_);
          took_ = Clock::now() - start;
        }) {}
  // Destroying a joinable std::thread ends the program, so a test that leaves early still joins
  // here. Declared after its Connection and Function, the object is destroyed first, and the call
  // has ended before those handles go.
  ~BackgroundInvoke() {
    if (thread_.joinable()) thread_.join();
  }
  // The running thread writes through this, so a copy would never receive the results. Deleting
  // the copy operations also rules out implicit moves.
  BackgroundInvoke(const BackgroundInvoke&) = delete;
  BackgroundInvoke& operator=(const BackgroundInvoke&) = delete;

  // Must come before rc(), info() and took(): the thread writes those members without a lock, and
  // the join is what makes them readable here. A second call would throw, as the thread is no
  // longer joinable.
  void join() { thread_.join(); }
  RFC_RC rc() const { return rc_; }
  const RFC_ERROR_INFO& info() const { return info_; }
  Clock::duration took() const { return took_; }

 private:
  // Stands until RfcInvoke returns, so a call that has not finished cannot pass for a successful
  // one.
  RFC_RC rc_ = RFC_UNKNOWN_ERROR;
  RFC_ERROR_INFO info_{};
  Clock::duration took_{};
  // Declared last because members are initialised in order: the thread starts at once and writes
  // to the members above, which must already hold their initial values.
  std::thread thread_;
};

class ServerTimeTest : public SimulatorTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, so nothing it does can replace the system loaded next.
    SimulatorTest::SetUp();
    ASSERT_EQ(rfcsim_load_system(kSystem), 0) << rfcsim_last_error();
  }

  // An invoke is counted in the same step that starts its server time.
  static void wait_for_invokes(unsigned long count) {
    // The deadline turns an invoke that never starts into a test failure instead of an endless
    // wait.
    const Clock::time_point give_up = Clock::now() + seconds(60);
    while (rfcsim_calls("RfcInvoke") < count && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_GE(rfcsim_calls("RfcInvoke"), count);
  }

  // Asks for the state of the connection behind a handle. A closed connection is still a
  // successful query with answer 0; -1 remains if no answer was written, which matches neither
  // expected value.
  static int validity(RFC_CONNECTION_HANDLE handle) {
    int valid = -1;
    EXPECT_EQ(RfcIsConnectionHandleValid(handle, &valid, nullptr), RFC_OK);
    return valid;
  }
};

TEST_F(ServerTimeTest, CancelEndsARunningInvokeAtOnceAndClosesTheConnection) {
  Connection connection;
  Function slow(connection.get(), "SLOW");
  BackgroundInvoke invoke(connection.get(), slow.get());
  wait_for_invokes(1);
  // The invoke is already counted; the pause puts the cancel well inside its server time, not at
  // its very start.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(RfcCancel(connection.get(), nullptr), RFC_OK);
  invoke.join();

  EXPECT_EQ(invoke.rc(), RFC_CANCELED);
  EXPECT_EQ(invoke.info().group, COMMUNICATION_FAILURE);
  EXPECT_EQ(key_of(invoke.info()), "RFC_CANCELED");
  // The limit is 30 seconds, far above what a prompt cancel needs and far below the full minute.
  EXPECT_LT(invoke.took(), kSlowLatency / 2) << "returned long before its server time ran out";
  EXPECT_EQ(validity(connection.get()), 0);
  EXPECT_EQ(rfcsim_live("connection"), 1) << "until the caller closes the handle";
  // SLOW is set up to return one row, so an empty table shows that the result was dropped.
  EXPECT_EQ(row_count(table_of(slow.get(), "T")), 0u) << "a cancelled call returns nothing";
  EXPECT_EQ(rfcsim_misuse(), 0u) << "RfcCancel of a running call is what it is for";
}

// A cancel belongs to one call: the one running, one that has just returned
// (its caller cannot know yet), or the next one when no other call on the
// connection comes first. Anything else is misuse.
TEST_F(ServerTimeTest, CancelJustBeforeItsInvokeCancelsThatInvoke) {
  // FAST has no latency and SLOW has a minute, so the early cancel is shown to work whether or not
  // there is server time to cut short.
  for (const char* name : {"FAST", "SLOW"}) {
    Connection connection;
    Function function(connection.get(), name);
    EXPECT_EQ(RfcCancel(connection.get(), nullptr), RFC_OK);
    // This query comes between the cancel and the invoke and does not use the cancel up, unlike
    // the RfcPing in the misuse test below.
    EXPECT_EQ(validity(connection.get()), 1) << "open until the invoke";
    const Clock::time_point start = Clock::now();
    RFC_ERROR_INFO info{};
    EXPECT_EQ(RfcInvoke(connection.get(), function.get(), &info), RFC_CANCELED) << name;
    EXPECT_LT(Clock::now() - start, kSlowLatency / 2) << name;
    EXPECT_EQ(key_of(info), "RFC_CANCELED");
    EXPECT_EQ(validity(connection.get()), 0) << name;
    EXPECT_EQ(row_count(table_of(function.get(), "T")), 0u) << name;
  }
  EXPECT_EQ(rfcsim_live("connection"), 0);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

TEST_F(ServerTimeTest, CancelJustAfterItsInvokeReturnedClosesTheConnection) {
  Connection connection;
  Function fast(connection.get(), "FAST");
  ASSERT_EQ(RfcInvoke(connection.get(), fast.get(), nullptr), RFC_OK);
  // Accepted although the call has already returned RFC_OK. It is used up by this, so the next
  // cancel finds a closed connection and counts as misuse.
  EXPECT_EQ(RfcCancel(connection.get(), nullptr), RFC_OK);
  EXPECT_EQ(validity(connection.get()), 0) << "it reached the server as the call ended: the session is over";
  EXPECT_EQ(rfcsim_misuse(), 0u);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcCancel(connection.get(), &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), 1u) << "a second cancel of the same call";
}

TEST_F(ServerTimeTest, CancelOutsideACallIsMisuse) {
  // Each scenario has to leave exactly one misuse behind, which the loop below checks while the
  // connection still exists.
  const std::pair<const char*, std::function<void(RFC_CONNECTION_HANDLE)>> cases[] = {
      {"another call comes before any invoke",
       [](RFC_CONNECTION_HANDLE c) {
         RfcCancel(c, nullptr);
         // The ping itself succeeds; the misuse counted is the earlier cancel, which no longer has
         // an invoke to belong to.
         EXPECT_EQ(RfcPing(c, nullptr), RFC_OK);
       }},
      {"a second cancel of a running call",
       [](RFC_CONNECTION_HANDLE c) {
         Function slow(c, "SLOW");
         BackgroundInvoke invoke(c, slow.get());
         wait_for_invokes(1);
         EXPECT_EQ(RfcCancel(c, nullptr), RFC_OK);
         RFC_ERROR_INFO info{};
         // The exact code is left open, because the invoke may or may not have returned by the
         // time the second cancel arrives.
         EXPECT_NE(RfcCancel(c, &info), RFC_OK);
         invoke.join();
         EXPECT_EQ(invoke.rc(), RFC_CANCELED);
       }},
      {"a second cancel before the invoke",
       [](RFC_CONNECTION_HANDLE c) {
         RfcCancel(c, nullptr);
         // The connection is still open here, so the refusal is about state and not about an
         // invalid handle.
         EXPECT_EQ(RfcCancel(c, nullptr), RFC_ILLEGAL_STATE);
       }},
      {"a cancel of a call that closed the connection, twice",
       [](RFC_CONNECTION_HANDLE c) {
         Function fast(c, "FAST");
         // Plants a failure so that the invoke itself closes the connection. The first cancel
         // after it is refused without being counted, and only the second is misuse.
         ASSERT_EQ(rfcsim_fail("RfcInvoke", 1, RFC_COMMUNICATION_FAILURE), 0);
         EXPECT_EQ(RfcInvoke(c, fast.get(), nullptr), RFC_COMMUNICATION_FAILURE);
         EXPECT_EQ(RfcCancel(c, nullptr), RFC_INVALID_HANDLE);
         EXPECT_EQ(rfcsim_misuse(), 0u) << "the first: the call it was meant for ended just before";
         EXPECT_EQ(RfcCancel(c, nullptr), RFC_INVALID_HANDLE);
       }},
  };
  for (const auto& [name, scenario] : cases) {
    // Clears the misuse left by the previous case, so the expected count is 1 for each of them.
    rfcsim_reset();
    ASSERT_EQ(rfcsim_load_system(kSystem), 0);
    Connection connection;
    scenario(connection.get());
    EXPECT_EQ(rfcsim_misuse(), 1u) << name;
  }
}

TEST_F(ServerTimeTest, CancelOfAFreedOrUnknownHandleIsMisuse) {
  // A bare handle instead of a Connection, so the test can close it and still pass the old value
  // on.
  RFC_CONNECTION_HANDLE handle = open_connection();
  RfcCloseConnection(handle, nullptr);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcCancel(handle, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(message_of(info), "An invalid handle 'RFC_CONNECTION_HANDLE' was passed to the API call");
  EXPECT_EQ(rfcsim_misuse(), 1u) << "the handle's memory is gone";
  EXPECT_EQ(RfcCancel(nullptr, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), 2u);
}

// cancel_ms: RfcCancel takes its time without the library's lock, after the
// call it cancels has returned; closing the handle meanwhile is misuse.
TEST_F(ServerTimeTest, CancelTakesItsTimeWithoutTheLibrarysLock) {
  // Has to match the cancel_ms value inserted into the system below.
  constexpr auto kCancelTime = milliseconds(1500);
  std::string system = kSystem;
  // Position 1 is just after the opening brace of kSystem, so the setting becomes the first member
  // of the JSON object; its trailing comma separates it from "logon".
  system.insert(1, R"("cancel_ms": 1500,)");
  ASSERT_EQ(rfcsim_load_system(system.c_str()), 0) << rfcsim_last_error();
  RFC_CONNECTION_HANDLE connection = open_connection();
  Function slow(connection, "SLOW");
  BackgroundInvoke invoke(connection, slow.get());
  wait_for_invokes(1);

  Clock::duration cancel_took{};
  // Until this thread is joined the checks have to be non-fatal: an early return would destroy a
  // joinable thread and end the program.
  std::thread cancel([&] {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(RfcCancel(connection, nullptr), RFC_OK);
    cancel_took = Clock::now() - start;
  });
  // The cancelled invoke comes back while RfcCancel is still spending its 1500 ms, which leaves a
  // window for the calls below.
  invoke.join();
  EXPECT_EQ(invoke.rc(), RFC_CANCELED);
  const Clock::time_point start = Clock::now();
  {
    Connection other;
    EXPECT_EQ(RfcPing(other.get(), nullptr), RFC_OK);
  }
  // Logging on and pinging must fit into 750 ms; waiting for the cancel to finish would take most
  // of 1500 ms.
  EXPECT_LT(Clock::now() - start, kCancelTime / 2) << "other calls go on meanwhile";
  // Still zero here, so the misuse counted after the next call can only come from closing the
  // handle.
  EXPECT_EQ(rfcsim_misuse(), 0u);
  EXPECT_EQ(RfcCloseConnection(connection, nullptr), RFC_INVALID_HANDLE);
  EXPECT_EQ(rfcsim_misuse(), 1u) << "the handle was freed under a running RfcCancel";
  // cancel_took is written by the other thread and may be read only after this join.
  cancel.join();
  EXPECT_GE(cancel_took, kCancelTime) << "RfcCancel took its time";
}

TEST_F(ServerTimeTest, ServerTimeHoldsNoProcessWideLock) {
  Connection busy;
  Function slow(busy.get(), "SLOW");
  BackgroundInvoke invoke(busy.get(), slow.get());
  wait_for_invokes(1);

  const Clock::time_point start = Clock::now();
  {
    Connection other;
    Function fast(other.get(), "FAST");
    EXPECT_EQ(RfcInvoke(other.get(), fast.get(), nullptr), RFC_OK);
    const std::vector<Row> expected{{{"N", "3"}}};
    EXPECT_EQ(read_rows(table_of(fast.get(), "T")), expected);
    // Counts busy and other, so the connection in the middle of its call is still live.
    EXPECT_EQ(rfcsim_live("connection"), 2);
    EXPECT_EQ(rfcsim_load_system(kSystem), 0) << "even the control interface";
  }
  EXPECT_LT(Clock::now() - start, kSlowLatency / 2) << "nothing waited for the other connection's server time";

  // Without this the join below would wait for the rest of SLOW's minute.
  RfcCancel(busy.get(), nullptr);
  invoke.join();
  EXPECT_EQ(invoke.rc(), RFC_CANCELED);
}

TEST_F(ServerTimeTest, ConnectionsSpendTheirServerTimeInParallel) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Function>> functions;
  for (int i = 0; i < kThreads; ++i) {
    connections.push_back(std::make_unique<Connection>());
    // Handles are made before the clock starts, so only the invokes are timed. The functions
    // vector is declared after connections and is therefore destroyed first.
    functions.push_back(std::make_unique<Function>(connections.back()->get(), "SHORT"));
  }
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::unique_ptr<BackgroundInvoke>> invokes;
    // All calls are started before the first join; joining inside this loop would run them one
    // after the other.
    for (int i = 0; i < kThreads; ++i) {
      invokes.push_back(std::make_unique<BackgroundInvoke>(connections[i]->get(), functions[i]->get()));
    }
    for (const auto& invoke : invokes) {
      invoke->join();
      EXPECT_EQ(invoke->rc(), RFC_OK);
      EXPECT_GE(invoke->took(), kShortLatency) << "each call takes its server time";
    }
  }
  // In sequence the four calls would need 4 x 1500 = 6000 ms, while in parallel they need little
  // more than 1500 ms.
  EXPECT_LT(Clock::now() - start, kThreads * kShortLatency) << "one after the other would take this long";
  for (const auto& function : functions) EXPECT_EQ(row_count(table_of(function->get(), "T")), 1u);
  EXPECT_EQ(rfcsim_misuse(), 0u);
}

// While SLOW runs on one thread, every other call on its connection or its
// function handle is refused and counted as misuse.
TEST_F(ServerTimeTest, OneThreadAtATimePerConnection) {
  Connection connection;
  Connection other;
  Function slow(connection.get(), "SLOW");
  Function fast(connection.get(), "FAST");
  // The table and row handles are fetched before the invoke starts, because RfcGetTable and
  // RfcAppendNewRow are themselves refused while it runs.
  RFC_TABLE_HANDLE table = table_of(slow.get(), "T");
  RFC_STRUCTURE_HANDLE row = RfcAppendNewRow(table, nullptr);
  BackgroundInvoke invoke(connection.get(), slow.get());
  wait_for_invokes(1);

  RFC_CONNECTION_HANDLE c = connection.get();
  RFC_FUNCTION_HANDLE f = slow.get();
  // Wraps the calls to one signature. Those that return a handle are mapped to RFC_OK when it is
  // not null and to the code in the error info otherwise.
  const std::pair<const char*, std::function<RFC_RC(RFC_ERROR_INFO*)>> calls[] = {
      {"RfcPing", [&](RFC_ERROR_INFO* e) { return RfcPing(c, e); }},
      {"RfcGetFunctionDesc",
       [&](RFC_ERROR_INFO* e) { return RfcGetFunctionDesc(c, sap_text(u"FAST"), e) ? RFC_OK : e->code; }},
      {"RfcInvoke of another function", [&](RFC_ERROR_INFO* e) { return RfcInvoke(c, fast.get(), e); }},
      {"RfcGetConnectionAttributes",
       [&](RFC_ERROR_INFO* e) {
         RFC_ATTRIBUTES attributes;
         return RfcGetConnectionAttributes(c, &attributes, e);
       }},
      {"RfcIsConnectionHandleValid",
       [&](RFC_ERROR_INFO* e) {
         int valid = 0;
         return RfcIsConnectionHandleValid(c, &valid, e);
       }},
      {"RfcCloseConnection", [&](RFC_ERROR_INFO* e) { return RfcCloseConnection(c, e); }},
      {"RfcSetChars on the function", [&](RFC_ERROR_INFO* e) { return set_chars(f, "IN", "x", e); }},
      {"RfcGetChars on the function",
       [&](RFC_ERROR_INFO* e) {
         char16_t buffer[10];
         return RfcGetChars(f, sap_text(u"IN"), sap_text(buffer), 10, e);
       }},
      {"RfcGetTable",
       [&](RFC_ERROR_INFO* e) {
         RFC_TABLE_HANDLE out = nullptr;
         return RfcGetTable(f, sap_text(u"T"), &out, e);
       }},
      {"RfcGetRowCount of its table",
       [&](RFC_ERROR_INFO* e) {
         unsigned count = 0;
         return RfcGetRowCount(table, &count, e);
       }},
      {"RfcAppendNewRow to its table", [&](RFC_ERROR_INFO* e) { return RfcAppendNewRow(table, e) ? RFC_OK : e->code; }},
      {"RfcMoveTo in its table", [&](RFC_ERROR_INFO* e) { return RfcMoveTo(table, 0, e); }},
      {"RfcGetChars of its row",
       [&](RFC_ERROR_INFO* e) {
         char16_t buffer[11];
         return RfcGetChars(row, sap_text(u"N"), sap_text(buffer), 11, e);
       }},
      {"RfcDestroyFunction", [&](RFC_ERROR_INFO* e) { return RfcDestroyFunction(f, e); }},
      {"RfcInvoke of the function on another connection",
       [&](RFC_ERROR_INFO* e) { return RfcInvoke(other.get(), f, e); }},
  };
  unsigned long misuse = 0;
  for (const auto& call : calls) {
    RFC_ERROR_INFO info{};
    // The close and destroy calls in the list are refused too, so the handles survive for the
    // entries after them and for the checks below.
    EXPECT_EQ(call.second(&info), RFC_ILLEGAL_STATE) << call.first;
    EXPECT_NE(message_of(info).find("is in use by another thread"), std::string::npos) << call.first;
    // The expected count rises by one per call, so both an uncounted refusal and one counted twice
    // fail at the entry that caused it.
    EXPECT_EQ(rfcsim_misuse(), ++misuse) << call.first;
  }
  EXPECT_EQ(RfcPing(other.get(), nullptr), RFC_OK) << "other connections are free";
  EXPECT_EQ(RfcCancel(c, nullptr), RFC_OK);
  // The function handle stays in use until the invoke has returned, so this join has to come
  // before the last check.
  invoke.join();
  EXPECT_EQ(invoke.rc(), RFC_CANCELED);
  EXPECT_EQ(rfcsim_misuse(), misuse) << "the first RfcCancel of a running call is no misuse";
  // The cancel has closed the connection, yet the function's own data can be set again.
  EXPECT_EQ(set_chars(f, "IN", "x"), RFC_OK) << "the function handle is free again";
}

}  // namespace
}  // namespace rfcsim_test
