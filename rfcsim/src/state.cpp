/*
 * Keeps the process's simulated SAP system, call counters, planned faults and a registry that
 * turns opaque handles into objects. A handle packs its kind into the low bits and an id above
 * them, so lookups go through one map, entries_, and never dereference the pointer a program
 * passes in. Installing a system registers its descriptions, and creating a connection, function,
 * table or structure adds an entry that must be forgotten before or as the object dies. Row
 * handles are the exception: they have no entry and are decoded through their table. No method
 * here takes a lock itself.
 */
#include "state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "loader.h"
#include "read_table.h"

namespace rfcsim {
namespace {

constexpr const char* kApiNames[] = {
#define RFCSIM_SDK_FUNCTION(name) #name,
#include "sdk_functions.def"
#undef RFCSIM_SDK_FUNCTION
};
// Checks the count only; the order of names must also follow the Api values, since api_name and
// find_api convert between the two by index.
static_assert(std::size(kApiNames) == kApiCount, "one name per SDK function");

constexpr unsigned kKindBits = State::kKindBits;
constexpr unsigned kSequenceBits = 32;
// A row handle holds kind, sequence and table id in 64 bits, so the table id gets what is left.
// With 4 kind bits that is 64 - 4 - 32 = 28 bits, a maximum of 268435455.
constexpr std::uint64_t kMaxTableId = (std::uint64_t{1} << (64 - kKindBits - kSequenceBits)) - 1;

std::uintptr_t value_of(const void* handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

Kind kind_of(std::uintptr_t value) {
  return static_cast<Kind>(value & ((1u << kKindBits) - 1));
}

// An unset or empty RFCSIM_SYSTEM selects the built-in system silently. A file that cannot be read
// or parsed is reported on stderr and also falls back to it, so the result is never null.
std::shared_ptr<const System> startup_system() {
  const char* path = std::getenv("RFCSIM_SYSTEM");
  if (path == nullptr || *path == '\0') return default_system();
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  std::string error;
  std::unique_ptr<System> system = file ? parse_system(text.str(), error) : nullptr;
  if (!file) error = "cannot read the file";
  if (system == nullptr) {
    std::fprintf(stderr, "rfcsim: RFCSIM_SYSTEM=%s: %s; using the built-in system\n", path, error.c_str());
    return default_system();
  }
  return std::shared_ptr<const System>(std::move(system));
}

}  // namespace

const char* api_name(Api api) {
  return kApiNames[static_cast<std::size_t>(api)];
}

// Exact, case-sensitive match; api is left untouched when the name is unknown.
bool find_api(std::string_view name, Api& api) {
  for (std::size_t i = 0; i < kApiCount; ++i) {
    if (name == kApiNames[i]) {
      api = static_cast<Api>(i);
      return true;
    }
  }
  return false;
}

std::shared_ptr<const System> default_system() {
  // Parsed once, on first use. Every caller shares the same object, which is why its descriptions
  // keep their handles when it is installed again. There is nothing to fall back to, so a parse
  // failure aborts.
  static const std::shared_ptr<const System> system = [] {
    std::string error;
    std::shared_ptr<const System> parsed(parse_system(kDefaultSystemJson, error));
    if (parsed == nullptr) {
      std::fprintf(stderr, "rfcsim: the built-in system does not load: %s\n", error.c_str());
      std::abort();
    }
    return parsed;
  }();
  return system;
}

State::State() {
  install(startup_system());
}

void State::install(std::shared_ptr<const System> system) {
  if (!startup_) startup_ = system;
  // Programs may still hold handles to the outgoing system's descriptions, and entries_ stores
  // bare pointers to them. Retiring the system keeps those pointers valid; the search avoids
  // listing one twice when systems are swapped back and forth.
  if (system_ && std::find(retired_.begin(), retired_.end(), system_) == retired_.end()) retired_.push_back(system_);
  register_descriptions(*system);
  system_ = std::move(system);
  luw_table.clear();
  reset_counters();
}

void State::register_descriptions(const System& system) {
  // Handles are given once per system, so that a system installed again keeps them.
  for (const auto& type : system.types) {
    auto* mutable_type = const_cast<TypeDesc*>(type.get());
    // A non-zero handle means this description was registered by an earlier install.
    if (mutable_type->handle != 0) continue;
    mutable_type->handle = value_of(handle_of(Kind::TypeDesc, next_id_++));
    remember(mutable_type->handle, mutable_type);
  }
  for (const auto& entry : system.functions) {
    auto* desc = const_cast<FunctionDesc*>(entry.second.get());
    if (desc->handle != 0) continue;
    desc->handle = value_of(handle_of(Kind::FunctionDesc, next_id_++));
    remember(desc->handle, desc);
  }
}

void State::reset_counters() {
  calls_.fill(0);
  reset_read_table_counters();
  faults_.clear();
  misuse_ = 0;
}

// nth counts from the calls already made: with 3 calls counted, nth = 1 plans the fault for call
// 4. Zero is refused because it would name a call that is already past.
bool State::add_fault(Api api, unsigned nth, RFC_RC rc, bool after_work) {
  if (nth == 0) return false;
  faults_.push_back({api, calls_[static_cast<std::size_t>(api)] + nth, rc, after_work});
  return true;
}

// Expects the current call to be counted already, as it compares at_call with the counter itself.
// If several faults match, the one added first supplies rc and all of them are used up; without a
// match rc is unchanged.
bool State::take_pending_fault(Api api, RFC_RC& rc, bool after_work) {
  const unsigned long call = calls_[static_cast<std::size_t>(api)];
  bool hit = false;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->api == api && it->at_call == call && it->after_work == after_work) {
      if (!hit) rc = it->rc;
      hit = true;
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  return hit;
}

long State::live(std::string_view kind) const {
  if (kind == "connection") {
    // Connections closed by the library still count until the program frees their handles.
    // Registrations sit in the same two maps and are subtracted: 3 open, 1 of them a registration,
    // plus 1 closed client gives 3 + 1 - 1 = 3.
    return static_cast<long>(connections_.size() + closed_by_library_.size()) - live_registrations_;
  }
  if (kind == "function") return live_functions_;
  if (kind == "registration") return live_registrations_;
  if (kind == "transaction") return luw_handles.live(false);
  if (kind == "unit") return luw_handles.live(true);
  return -1;
}

// The kind bits are checked first, so a handle of another kind is rejected without a lookup. A hit
// is saved in the per-kind last_found_ slot; remember and forget clear that slot when its value
// changes meaning, or it would keep pointing at a dead object.
void* State::find_registered(const void* handle, Kind kind) {
  const std::uintptr_t value = value_of(handle);
  if (value == 0 || kind_of(value) != kind) return nullptr;
  Found& last = last_found_[static_cast<unsigned>(kind)];
  const auto it = entries_.find(value);
  if (it == entries_.end()) return nullptr;
  last = {value, it->second};
  return it->second;
}

void State::remember(std::uintptr_t value, void* entry) {
  entries_[value] = entry;
  Found& last = last_found_[static_cast<unsigned>(kind_of(value))];
  if (last.value == value) last = Found{};
}

void State::forget(std::uintptr_t value) {
  entries_.erase(value);
  Found& last = last_found_[static_cast<unsigned>(kind_of(value))];
  if (last.value == value) last = Found{};
}

Connection* State::connection(const void* handle) {
  return static_cast<Connection*>(find(handle, Kind::Connection));
}

const FunctionDesc* State::function_desc(const void* handle) {
  return static_cast<const FunctionDesc*>(find(handle, Kind::FunctionDesc));
}

const TypeDesc* State::type_desc(const void* handle) {
  return static_cast<const TypeDesc*>(find(handle, Kind::TypeDesc));
}

FunctionData* State::function(const void* handle) {
  return static_cast<FunctionData*>(find(handle, Kind::Function));
}

// Resolves any data handle to the store, row, offset and type it addresses. Function and Table
// leave offset as the caller passed it, and Table leaves row too. On false, out may be partly
// filled and must not be used.
bool State::container(const void* handle, Container& out) {
  const std::uintptr_t value = value_of(handle);
  out.kind = kind_of(value);
  switch (out.kind) {
    case Kind::Function:
      out.function = function(handle);
      if (out.function == nullptr) return false;
      out.store = &out.function->params;
      out.row = 0;
      out.type = &out.function->desc->param_line;
      return true;
    case Kind::Table:
      out.table = static_cast<TableData*>(find(handle, Kind::Table));
      if (out.table == nullptr) return false;
      out.store = &out.table->store;
      out.type = &out.table->store.type();
      return true;
    case Kind::Row: {
      const std::uint64_t table_id = value >> (kKindBits + kSequenceBits);
      // The cast to 32 bits drops the table id, leaving just the sequence.
      const auto sequence = static_cast<std::uint32_t>(value >> kKindBits);
      auto* table = static_cast<TableData*>(find(handle_of(Kind::Table, table_id), Kind::Table));
      if (table == nullptr) return false;
      const RowSlot& slot = table->ring[sequence % kRowHandleRing];
      // A slot is reused after kRowHandleRing newer handles, so a differing sequence means this
      // handle has expired. The row check catches handles to rows beyond the table's current end.
      if (slot.sequence != sequence || slot.row >= table->store.rows()) return false;
      out.table = table;
      out.row = slot.row;
      out.store = &table->store;
      out.offset = slot.offset;
      out.type = slot.type;
      return true;
    }
    case Kind::Structure: {
      auto* structure = static_cast<StructData*>(find(handle, Kind::Structure));
      if (structure == nullptr) return false;
      out.function = structure->function;
      out.store = &structure->function->params;
      out.row = 0;
      out.offset = structure->offset;
      out.type = structure->type;
      return true;
    }
    default: return false;
  }
}

void* State::open_connection(Session session) {
  auto connection = std::make_unique<Connection>();
  connection->session = std::move(session);
  return add_connection(std::move(connection));
}

void* State::open_registration(std::shared_ptr<Registration> registration) {
  auto connection = std::make_unique<Connection>();
  connection->registration = std::move(registration);
  ++live_registrations_;
  return add_connection(std::move(connection));
}

void* State::add_connection(std::unique_ptr<Connection> connection) {
  connection->id = next_id_++;
  void* handle = handle_of(Kind::Connection, connection->id);
  remember(value_of(handle), connection.get());
  connections_[connection->id] = std::move(connection);
  return handle;
}

// Ends the handle but keeps the object in closed_by_library_, so closed_connection can still
// recognise it until free_connection. A second call finds nothing open and does nothing.
void State::close_connection(Connection* connection) {
  const std::uint64_t id = connection->id;
  forget(value_of(handle_of(Kind::Connection, id)));
  const auto open = connections_.find(id);
  if (open == connections_.end()) return;
  closed_by_library_[id] = std::move(open->second);
  connections_.erase(open);
}

Connection* State::closed_connection(const void* handle) {
  const std::uintptr_t value = value_of(handle);
  if (kind_of(value) != Kind::Connection) return nullptr;
  const auto found = closed_by_library_.find(value >> kKindBits);
  return found != closed_by_library_.end() ? found->second.get() : nullptr;
}

// Finds a connection by id whether it is open or closed by the library.
Connection* State::connection_by_id(std::uint64_t id) {
  const auto open = connections_.find(id);
  if (open != connections_.end()) return open->second.get();
  const auto closed = closed_by_library_.find(id);
  return closed != closed_by_library_.end() ? closed->second.get() : nullptr;
}

void State::free_connection(Connection* connection) {
  // Must come before the erasures below, which destroy the connection; the id is copied for the
  // same reason.
  if (connection->registration) --live_registrations_;
  const std::uint64_t id = connection->id;
  forget(value_of(handle_of(Kind::Connection, id)));
  connections_.erase(id);
  closed_by_library_.erase(id);
}

void State::set_invoking(std::uint64_t function_id, bool invoking) {
  if (invoking) {
    invoking_.insert(function_id);
  } else {
    invoking_.erase(function_id);
  }
}

void* State::create_function(const FunctionDesc& desc) {
  const std::uint64_t id = next_id_++;
  auto function = std::make_unique<FunctionData>(desc, id);
  void* handle = handle_of(Kind::Function, id);
  remember(value_of(handle), function.get());
  functions_[id] = std::move(function);
  ++live_functions_;
  return handle;
}

void State::destroy_function(FunctionData* function) {
  // Structure entries point into the function, so they have to leave the registry before it is
  // destroyed.
  for (const auto& structure : function->structures) forget(value_of(handle_of(Kind::Structure, structure->id)));
  forget(value_of(handle_of(Kind::Function, function->id)));
  // Its tables leave the registry as they are destroyed with it.
  functions_.erase(function->id);
  --live_functions_;
}

// Gives the table its id on first request and returns the same handle afterwards. An owner of 0
// means "leave the owner as it is", which row_handle relies on.
void* State::table_handle(TableData& table, std::uint64_t owner) {
  if (owner != 0) table.owner = owner;
  if (table.id == 0) {
    // Table ids wrap around after 2^28 tables; an id still in use is skipped.
    do {
      // Restarts at 1 because id 0 marks a table without a handle.
      if (next_table_id_ > kMaxTableId) next_table_id_ = 1;
      table.id = next_table_id_++;
    } while (entries_.count(value_of(handle_of(Kind::Table, table.id))) != 0);
    table.registry = this;
    remember(value_of(handle_of(Kind::Table, table.id)), &table);
  }
  return handle_of(Kind::Table, table.id);
}

// Registers a bare pointer without taking ownership, so desc must stay alive and in place while
// its handle can be looked up.
void State::add_description(FunctionDesc& desc) {
  desc.handle = value_of(handle_of(Kind::FunctionDesc, next_id_++));
  remember(desc.handle, &desc);
}

void State::add_description(TypeDesc& type) {
  type.handle = value_of(handle_of(Kind::TypeDesc, next_id_++));
  remember(type.handle, &type);
}

bool State::has_functions_of(const FunctionDesc& desc) const {
  // Compares addresses, so an equal copy of the description does not count.
  return std::any_of(functions_.begin(), functions_.end(),
                     [&desc](const auto& entry) { return entry.second->desc == &desc; });
}

void State::forget_table(std::uint64_t id) {
  forget(value_of(handle_of(Kind::Table, id)));
}

// Packs table id, sequence and kind into the handle: with 4 kind bits, table 5 and sequence 3 give
// (5 << 36) | (3 << 4) | Row. A null type means the table's own row type.
void* State::row_handle(TableData& table, std::size_t row, unsigned offset, const TypeDesc* type) {
  if (type == nullptr) type = &table.store.type();
  const auto handle = [&table](std::uint32_t sequence) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>((table.id << (kKindBits + kSequenceBits)) |
                                                               (std::uint64_t{sequence} << kKindBits) |
                                                               static_cast<unsigned>(Kind::Row)));
  };
  // Must run before handle(), which reads table.id and would otherwise encode 0.
  table_handle(table, 0);
  RowSlot& last = table.ring[(table.next_sequence - 1) % kRowHandleRing];
  // Asking again for the row just handed out returns the same handle, so repeated requests don't
  // push older handles out of the ring. Sequence 0 never matches, as it marks an unused slot.
  if (last.sequence == table.next_sequence - 1 && last.sequence != 0 && last.row == row && last.offset == offset &&
      last.type == type) {
    return handle(last.sequence);
  }
  // After the 32-bit counter wraps, 0 is skipped to keep it reserved.
  if (table.next_sequence == 0) table.next_sequence = 1;
  const std::uint32_t sequence = table.next_sequence++;
  table.ring[sequence % kRowHandleRing] = {sequence, row, offset, type};
  return handle(sequence);
}

// One handle per offset and type within a function, so repeated requests agree. The structures are
// held by unique_ptr, which keeps the registered addresses valid when the vector grows.
void* State::structure_handle(FunctionData& function, unsigned offset, const TypeDesc& type) {
  for (const auto& structure : function.structures) {
    if (structure->offset == offset && structure->type == &type) return handle_of(Kind::Structure, structure->id);
  }
  function.structures.push_back(std::make_unique<StructData>(StructData{&function, offset, &type, next_id_++}));
  void* handle = handle_of(Kind::Structure, function.structures.back()->id);
  remember(value_of(handle), function.structures.back().get());
  return handle;
}

}  // namespace rfcsim
