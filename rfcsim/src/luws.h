// The simulated system's side of transactional RFC: every LUW it received,
// by TID or unit ID, with how often it ran and whether the sender confirmed
// it (the system's ARFCRSTATE and bgRFC status), and the LUWs that client
// programs are still putting together behind their transaction and unit
// handles.
#ifndef RFCSIM_LUWS_H
#define RFCSIM_LUWS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "locked_file.h"
#include "sapnwrfc.h"
#include "store.h"

namespace rfcsim {

enum class LuwKind { Transactional, Queued, BackgroundUnit };

const char* luw_kind_name(LuwKind kind);

// A LUW being built: RfcCreateTransaction or RfcCreateUnit, then calls.
struct LuwHandle {
  std::uint64_t id = 0;
  std::uint64_t connection = 0;  // the connection it was created on; it is submitted there
  bool unit = false;             // a bgRFC unit (RFC_UNIT_HANDLE), else a transaction
  std::string luw_id;            // the TID or unit ID
  LuwKind kind = LuwKind::Transactional;
  char unit_type = 0;  // 'T' or 'Q' for a unit
  std::vector<std::string> queues;
  bool locked = false;  // a 'Q' unit with the lock attribute: queued, not processed
  // Copies of the functions invoked in it: the program may destroy its handles at once.
  std::vector<std::unique_ptr<FunctionData>> calls;
  bool submitted = false;
};

// What the system keeps of a LUW it received.
struct LuwRecord {
  std::string id;
  LuwKind kind = LuwKind::Transactional;
  char unit_type = 0;
  std::vector<std::string> queues;
  std::vector<std::string> functions;  // of the last submit, in order
  unsigned long executions = 0;        // committed runs
  unsigned long submits = 0;           // submits that reached the system, duplicates included
  bool confirmed = false;
  RFC_UNIT_STATE state = RFC_UNIT_NOT_FOUND;
};

// The records, in the order the system first received each LUW. With a file
// set they live there instead, under an exclusive lock for each change, so
// that the system outlives the processes that send into it (a sender that is
// killed, and the one that resends after it, see the same system).
class LuwTable {
 public:
  // The file of RFCSIM_LUW_FILE, if set, from the start.
  LuwTable();
  // Runs change(records) on the current records and keeps the result.
  template <class Change>
  auto update(Change change) {
    Scope scope(*this);
    return change(scope.records());
  }
  std::string json();
  // "" keeps the records in memory again; false when the file cannot be used.
  bool keep_in(const std::string& path, std::string& error);
  // No records in memory, and the file of the start again (RFCSIM_LUW_FILE), if any.
  void clear();

 private:
  class Scope {
   public:
    explicit Scope(LuwTable& table);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::vector<LuwRecord>& records() { return records_; }

   private:
    LuwTable& table_;
    std::optional<LockedFile> file_;  // empty: the records are kept in memory
    std::vector<LuwRecord> records_;
  };

  std::vector<LuwRecord> memory_;
  std::string path_;
  std::string startup_path_;
};

// The handles of LUWs being built, of both kinds.
class LuwHandles {
 public:
  void* add(std::unique_ptr<LuwHandle> luw);
  // Null for a handle that is not (or no longer) one of the kind asked for.
  LuwHandle* find(const void* handle, bool unit);
  void remove(const LuwHandle& luw);
  long live(bool unit) const;

 private:
  std::unordered_map<std::uint64_t, std::unique_ptr<LuwHandle>> handles_;
  std::uint64_t next_id_ = 1;
};

}  // namespace rfcsim

#endif
