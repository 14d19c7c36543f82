// Process-wide state of the stand-in: the live handles, the active system,
// counters and pending faults, all guarded by one lock.
#ifndef RFCSIM_STATE_H
#define RFCSIM_STATE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "logon.h"
#include "luws.h"
#include "store.h"
#include "system.h"

namespace rfcsim {

enum class Api {
#define RFCSIM_SDK_FUNCTION(name) name,
#include "sdk_functions.def"
#undef RFCSIM_SDK_FUNCTION
  Count
};

constexpr std::size_t kApiCount = static_cast<std::size_t>(Api::Count);
const char* api_name(Api api);
bool find_api(std::string_view name, Api& api);

// The low four bits of a handle value tell its kind; handle values are never reused.
enum class Kind : unsigned {
  Connection = 1,
  FunctionDesc = 2,
  TypeDesc = 3,
  Function = 4,
  Table = 5,
  Row = 6,        // a row of a table, or a structure inside it
  Structure = 7,  // a structure of a function's parameters
  Transaction = 8,
  Unit = 9,
};

// The lock of the whole state. It is held for the length of one SDK call,
// well under a microsecond for the calls a reader makes per field, so a
// waiter spins a little and then yields instead of sleeping; uncontended, it
// costs one atomic exchange to take and a plain store to release.
class StateLock {
 public:
  void lock() {
    unsigned spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > kSpinsBeforeYield) std::this_thread::yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kSpinsBeforeYield = 100;
  std::atomic<bool> locked_{false};
};

// The simulated server time of one RfcInvoke, which RfcCancel ends at once.
class ServerTime {
 public:
  // Waits up to time; true when cancelled before or during the wait.
  bool wait(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    return woken_.wait_for(lock, time, [this] { return cancelled_; });
  }
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    woken_.notify_all();
  }
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

struct Registration;

struct Connection {
  std::uint64_t id = 0;
  Session session;
  // What the user's session on the server holds; RfcResetServerContext ends it.
  SessionMemory memory;
  // A registered server (RfcRegisterServer) instead of a client connection.
  std::shared_ptr<Registration> registration;
  // An RfcInvoke waits out its server time without the state lock; meanwhile
  // the connection is busy, and RfcCancel ends the wait through server_time.
  bool busy = false;
  std::shared_ptr<ServerTime> server_time;
  // The calls a cancel belongs to, counted: RfcInvoke calls started, and the
  // one the last RfcCancel was for.
  std::uint64_t invokes = 0;
  std::uint64_t cancelled_invoke = 0;
  // RfcCancel before the RfcInvoke it was meant for: that invoke is cancelled.
  bool cancel_pending = false;
  // The last RfcInvoke has returned and no call on the connection followed: a
  // cancel sent for it may still arrive.
  bool just_ended = false;
  // RfcCancel calls spending their time (cancel_ms) without the state lock.
  int cancels_running = 0;
};

// What a DATA_CONTAINER_HANDLE stands for: a part of a line whose fields it names.
struct Container {
  Kind kind = Kind::Function;
  FunctionData* function = nullptr;  // function handle, or the function of a parameter's structure
  TableData* table = nullptr;        // table handle, or the table of a row (or of a structure in it)
  std::size_t row = kNoRow;          // Row: the row; Table: kNoRow (fields are the current row's)
  LineStore* store = nullptr;        // the lines; the function's line is row 0 of its store
  unsigned offset = 0;               // where the part starts in its line
  const TypeDesc* type = nullptr;    // the part's fields
};

struct Fault {
  Api api;
  unsigned long at_call;
  RFC_RC rc;
  // The call does its work in the system first and then fails: the answer is lost on the way back.
  bool after_work = false;
};

class State final : public TableRegistry {
 public:
  // Never destroyed: at process exit other threads may still be inside an
  // SDK call, as they may with the real library.
  static State& instance() {
    static State* const state = new State;
    return *state;
  }

  StateLock mutex;

  // Everything below: call with the lock held.
  void count_call(Api api) { ++calls_[static_cast<std::size_t>(api)]; }
  bool take_fault(Api api, RFC_RC& rc) { return !faults_.empty() && take_pending_fault(api, rc, false); }
  // A fault of the call being made that comes after its work (add_fault with after_work).
  bool take_late_fault(Api api, RFC_RC& rc) { return !faults_.empty() && take_pending_fault(api, rc, true); }
  void count_misuse() { ++misuse_; }

  const System& system() const { return *system_; }
  // Replaces the system; the old one stays alive because handles may still describe it.
  void install(std::shared_ptr<const System> system);
  // Back to the system chosen at start-up (RFCSIM_SYSTEM's, else the built-in one),
  // and to the ini file as at start-up: no folder set, nothing kept.
  void restore_startup_system() {
    install(startup_);
    ini = IniFile{};
  }
  void reset_counters();
  bool add_fault(Api api, unsigned nth, RFC_RC rc, bool after_work = false);
  unsigned long calls(Api api) const { return calls_[static_cast<std::size_t>(api)]; }
  unsigned long misuse() const { return misuse_; }
  long live(std::string_view kind) const;
  std::string last_error;
  IniFile ini;
  // The LUWs the system received, and those that programs are building; a
  // system installed (rfcsim_reset, a load) has received none.
  LuwTable luw_table;
  LuwHandles luw_handles;

  Connection* connection(const void* handle);
  const FunctionDesc* function_desc(const void* handle);
  const TypeDesc* type_desc(const void* handle);
  FunctionData* function(const void* handle);
  bool container(const void* handle, Container& out);

  void* open_connection(Session session);
  void* open_registration(std::shared_ptr<Registration> registration);
  // Closed by the library after a failure: its handle is invalid, but its
  // memory is held until RfcCloseConnection frees it.
  void close_connection(Connection* connection);
  // A connection the library closed and the caller has not freed yet.
  Connection* closed_connection(const void* handle);
  // Either kind, by id; null once freed.
  Connection* connection_by_id(std::uint64_t id);
  // RfcCloseConnection: the handle is gone, open or closed by the library.
  void free_connection(Connection* connection);
  // Function handles in an RfcInvoke that waits without the state lock.
  void set_invoking(std::uint64_t function_id, bool invoking);
  bool invoking(std::uint64_t function_id) const { return !invoking_.empty() && invoking_.count(function_id) != 0; }
  void* create_function(const FunctionDesc& desc);
  void destroy_function(FunctionData* function);
  // The table's handle, registered on first use.
  // The handle of a table of the function handle `owner` (0: the table's own owner).
  void* table_handle(TableData& table, std::uint64_t owner);
  // A handle in the table's ring for a row, or for a structure at offset in it.
  void* row_handle(TableData& table, std::size_t row, unsigned offset = 0, const TypeDesc* type = nullptr);
  // The handle of a structure of the function's parameters; the same one every time.
  void* structure_handle(FunctionData& function, unsigned offset, const TypeDesc& type);
  void forget_table(std::uint64_t id) override;
  // Descriptions built by the program (RfcCreateFunctionDesc, RfcCreateTypeDesc):
  // handle given on creation, taken away on destruction.
  void add_description(FunctionDesc& desc);
  void add_description(TypeDesc& type);
  void remove_description(std::uint64_t handle) { forget(handle); }
  // Whether a function handle of the description is alive.
  bool has_functions_of(const FunctionDesc& desc) const;

  static void* handle_of(Kind kind, std::uint64_t id) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>((id << kKindBits) | static_cast<unsigned>(kind)));
  }
  static constexpr unsigned kKindBits = 4;

 private:
  State();
  void register_descriptions(const System& system);
  bool take_pending_fault(Api api, RFC_RC& rc, bool after_work);
  void* add_connection(std::unique_ptr<Connection> connection);
  // The handle last found of the kind is answered here; every SDK call of a
  // reader looks up one or two handles.
  void* find(const void* handle, Kind kind) {
    const Found& last = last_found_[static_cast<unsigned>(kind)];
    if (last.value == reinterpret_cast<std::uintptr_t>(handle) && last.value != 0) return last.entry;
    return find_registered(handle, kind);
  }
  void* find_registered(const void* handle, Kind kind);
  void remember(std::uintptr_t value, void* entry);
  void forget(std::uintptr_t value);

  struct Found {
    std::uintptr_t value = 0;
    void* entry = nullptr;
  };

  std::unordered_map<std::uintptr_t, void*> entries_;
  // The last handle found of each kind: a reader passes the same few handles
  // for every row, and a registry lookup per SDK call would cost more than the call.
  std::array<Found, 16> last_found_{};
  std::uint64_t next_id_ = 1;
  std::uint64_t next_table_id_ = 1;
  std::shared_ptr<const System> system_;
  std::shared_ptr<const System> startup_;
  std::vector<std::shared_ptr<const System>> retired_;
  std::array<unsigned long, kApiCount> calls_{};
  std::vector<Fault> faults_;
  unsigned long misuse_ = 0;
  long live_registrations_ = 0;
  long live_functions_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> closed_by_library_;
  std::unordered_set<std::uint64_t> invoking_;
  std::unordered_map<std::uint64_t, std::unique_ptr<FunctionData>> functions_;
};

// The built-in default system, parsed once.
std::shared_ptr<const System> default_system();
extern const char* const kDefaultSystemJson;

}  // namespace rfcsim

#endif
