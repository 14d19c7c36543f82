/*
 * Keeps the received LUWs as a list of records and hands out handles for those still being built.
 * Each access to the records goes through LuwTable::update, whose Scope takes the whole list from
 * memory or from the JSON text of a file, lets the caller change it, and puts it back when
 * destroyed. LuwHandles is separate: it maps numeric ids to owned objects and packs id and kind
 * into the opaque handle value.
 */
#include "luws.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "state.h"

namespace rfcsim {
namespace {

using nlohmann::json;

// Indexed by the numeric RFC_UNIT_STATE, and state_named casts the index back, so the order must
// follow the enum: "committed" at index 2 is read as state 2.
constexpr const char* kStateNames[] = {"not_found", "in_process", "committed", "rolled_back", "confirmed"};

json to_json(const LuwRecord& record) {
  json out = {{"id", record.id},
              {"kind", luw_kind_name(record.kind)},
              {"queues", record.queues},
              {"functions", record.functions},
              {"executions", record.executions},
              {"submits", record.submits},
              {"confirmed", record.confirmed},
              {"state", kStateNames[record.state]}};
  if (record.unit_type != 0) out["unit_type"] = std::string(1, record.unit_type);
  return out;
}

LuwKind kind_named(const std::string& name) {
  if (name == "queued") return LuwKind::Queued;
  if (name == "background_unit") return LuwKind::BackgroundUnit;
  return LuwKind::Transactional;
}

RFC_UNIT_STATE state_named(const std::string& name) {
  for (unsigned i = 0; i < std::size(kStateNames); ++i) {
    if (name == kStateNames[i]) return static_cast<RFC_UNIT_STATE>(i);
  }
  return RFC_UNIT_NOT_FOUND;
}

LuwRecord from_json(const json& in) {
  LuwRecord record;
  record.id = in.at("id").get<std::string>();
  record.kind = kind_named(in.at("kind").get<std::string>());
  record.queues = in.at("queues").get<std::vector<std::string>>();
  record.functions = in.at("functions").get<std::vector<std::string>>();
  record.executions = in.at("executions").get<unsigned long>();
  record.submits = in.at("submits").get<unsigned long>();
  record.confirmed = in.at("confirmed").get<bool>();
  record.state = state_named(in.at("state").get<std::string>());
  // The key is absent when unit_type is 0, which then stays the default; an empty string makes
  // at(0) throw.
  if (in.contains("unit_type")) record.unit_type = in["unit_type"].get<std::string>().at(0);
  return record;
}

std::vector<LuwRecord> parse_records(const std::string& text) {
  std::vector<LuwRecord> records;
  // A new, empty file means no records; json::parse would throw on empty text.
  if (text.empty()) return records;
  for (const json& entry : json::parse(text)) records.push_back(from_json(entry));
  return records;
}

std::string records_text(const std::vector<LuwRecord>& records) {
  json out = json::array();
  for (const LuwRecord& record : records) out.push_back(to_json(record));
  return out.dump();
}

}  // namespace

const char* luw_kind_name(LuwKind kind) {
  switch (kind) {
    case LuwKind::Transactional: return "transactional";
    case LuwKind::Queued: return "queued";
    case LuwKind::BackgroundUnit: return "background_unit";
  }
  return "transactional";
}

LuwTable::LuwTable() {
  if (const char* path = std::getenv("RFCSIM_LUW_FILE"); path != nullptr) startup_path_ = path;
  path_ = startup_path_;
}

// Moving memory_ out leaves the table empty meanwhile, so update must not be nested: the outer
// Scope would overwrite the inner one's result. If parsing throws here, the destructor does not
// run and the file is not rewritten.
LuwTable::Scope::Scope(LuwTable& table) : table_(table) {
  if (table_.path_.empty()) {
    records_ = std::move(table_.memory_);
    return;
  }
  file_.emplace(table_.path_, "LUW file");
  records_ = parse_records(file_->read());
}

// Also runs when the change throws, so a half-made change is kept.
LuwTable::Scope::~Scope() {
  if (!file_) {
    table_.memory_ = std::move(records_);
    return;
  }
  try {
    file_->write(records_text(records_));
  } catch (...) {
    // A system that cannot keep its records loses them, as a crashed one would.
  }
}

std::string LuwTable::json() {
  return update([](std::vector<LuwRecord>& records) { return records_text(records); });
}

bool LuwTable::keep_in(const std::string& path, std::string& error) {
  // Tested before any member changes, so a failure leaves the current records and path as they
  // were.
  if (!path.empty() && !LockedFile::can_open(path, "rfcsim_keep_luws", error)) return false;
  path_ = path;
  memory_.clear();
  return true;
}

void LuwTable::clear() {
  memory_.clear();
  path_ = startup_path_;
}

void* LuwHandles::add(std::unique_ptr<LuwHandle> luw) {
  // Ids start at 1 and are not reused, so a removed handle's value finds nothing later.
  luw->id = next_id_++;
  const Kind kind = luw->unit ? Kind::Unit : Kind::Transaction;
  void* handle = State::handle_of(kind, luw->id);
  handles_[luw->id] = std::move(luw);
  return handle;
}

LuwHandle* LuwHandles::find(const void* handle, bool unit) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const auto kind = static_cast<Kind>(value & ((1u << State::kKindBits) - 1));
  if (value == 0 || kind != (unit ? Kind::Unit : Kind::Transaction)) return nullptr;
  // The low kKindBits hold the kind, the bits above them the id.
  const auto it = handles_.find(value >> State::kKindBits);
  return it != handles_.end() ? it->second.get() : nullptr;
}

void LuwHandles::remove(const LuwHandle& luw) {
  // Destroys the object, so luw dangles afterwards.
  handles_.erase(luw.id);
}

long LuwHandles::live(bool unit) const {
  long count = 0;
  for (const auto& entry : handles_) count += entry.second->unit == unit ? 1 : 0;
  return count;
}

}  // namespace rfcsim
