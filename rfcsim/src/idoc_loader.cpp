// The system document's "idoc" section: segment types and their fields laid out in
// SDATA, IDoc types as trees of them, message types, and the partners allowed to send.
#include "idoc_loader.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace rfcsim {
namespace {

using json = nlohmann::json;

// Upper bound, inclusive, that load_type_segment puts on both 'min' and 'max' of a segment.
constexpr unsigned long kMaxOccurrences = 9999999999UL;

// Carries one finished message from any depth of the nested loaders up to load_idoc_section, which
// turns it into its return value. Having its own type keeps that catch from swallowing other
// runtime errors.
struct SectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends the load at the first problem found. Being noreturn, it lets callers use a checked value
// straight afterwards without an else branch.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw SectionError(path + ": " + message);
}

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Runs first in the loaders of objects, because their later contains() and [] calls rely on the
// node being an object. Refusing unknown keys means a misspelled optional key, such as "mandatry",
// is reported instead of silently leaving the default in place.
void check_keys(const json& node, const std::string& path, std::initializer_list<const char*> allowed) {
  if (!node.is_object()) fail(path, "expected an object");
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* key) { return it.key() == key; })) {
      std::string known;
      for (const char* key : allowed) known += (known.empty() ? "" : ", ") + std::string(key);
      fail(path, "unknown key " + quoted(it.key()) + " (known: " + known + ")");
    }
  }
}

// Does no conversion: a partner number written as 100 instead of "100" is refused. An empty string
// passes here and is left to the caller, so name() rejects it while an empty 'parent' means the
// top level.
std::string text(const json& node, const std::string& path) {
  if (!node.is_string()) fail(path, "expected a string");
  return node.get<std::string>();
}

// Names of segments, types, partners: 1 to max characters of A-Z, 0-9 and _ (as SAP's names).
std::string name(const std::string& value, const std::string& path, std::size_t max = 30) {
  // Spelled-out ranges keep the test independent of the locale; lower-case letters are refused,
  // not converted.
  const bool valid = !value.empty() && value.size() <= max && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid) fail(path, "name " + quoted(value) + " must have 1 to " + std::to_string(max) + " of A-Z, 0-9, _");
  return value;
}

// The limit is inclusive. A number written as 1.0 is refused, since JSON parses it as floating
// point.
unsigned long number(const json& node, const std::string& path, unsigned long max) {
  if (!node.is_number_integer() || node.get<long long>() < 0 || node.get<unsigned long long>() > max) {
    fail(path, "expected an integer from 0 to " + std::to_string(max));
  }
  return node.get<unsigned long>();
}

std::vector<std::string> names(const json& node, const std::string& path) {
  if (!node.is_array()) fail(path, "expected a list of names");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string item = path + "[" + std::to_string(i) + "]";
    out.push_back(name(text(node[i], item), item));
  }
  return out;
}

// The offset comes from load_segment, which knows where the preceding field ended; a field cannot
// state its own position.
IDocField load_field(const json& node, const std::string& path, std::size_t offset) {
  check_keys(node, path, {"name", "length", "datatype", "text"});
  if (!node.contains("name") || !node.contains("length")) fail(path, "needs 'name' and 'length'");
  IDocField field;
  field.name = name(text(node["name"], path + ".name"), path + ".name");
  // Bounds a single field only; whether the fields fit into SDATA together is checked by
  // load_segment after adding this length.
  field.length = number(node["length"], path + ".length", kMaxSdata);
  if (field.length == 0) fail(path + ".length", "must be at least 1");
  if (node.contains("datatype")) field.datatype = text(node["datatype"], path + ".datatype");
  static const std::set<std::string> kCharacterTypes{"CHAR", "NUMC", "DATS", "TIMS", "CUKY", "UNIT", "LANG", "CLNT"};
  // The default CHAR goes through the same test, so a field without 'datatype' passes.
  if (kCharacterTypes.count(field.datatype) == 0) {
    fail(path + ".datatype", "segment fields are character fields (CHAR, NUMC, DATS, TIMS, CUKY, UNIT, LANG, CLNT)");
  }
  if (node.contains("text")) field.text = text(node["text"], path + ".text");
  field.offset = offset;
  return field;
}

IDocSegmentType load_segment(const std::string& segment, const json& node, const std::string& path) {
  check_keys(node, path, {"definition", "text", "fields"});
  IDocSegmentType out;
  // The limit of 27 leaves room for the derived definition: the first two characters are replaced
  // by "Z2" and "000" is appended, so 27 characters become 30, the default maximum of name().
  // Z1ITEM gives Z2ITEM000.
  out.name = name(segment, path, 27);
  // A segment type Z1X has its definitions Z2X000, Z2X001, ...: the stand-in keeps one.
  out.definition = node.contains("definition")
                       ? name(text(node["definition"], path + ".definition"), path)
                       : "Z2" + segment.substr(std::min<std::size_t>(2, segment.size())) + "000";
  if (node.contains("text")) out.text = text(node["text"], path + ".text");
  if (!node.contains("fields") || !node["fields"].is_array() || node["fields"].empty()) {
    fail(path, "needs 'fields', a non-empty list");
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < node["fields"].size(); ++i) {
    const std::string field_path = path + ".fields[" + std::to_string(i) + "]";
    // out.length is the running end of the fields so far and thus the offset of the next. Lengths
    // 10, 5 and 20 get offsets 0, 10 and 15 and leave a segment length of 35, so list order
    // decides the layout.
    IDocField field = load_field(node["fields"][i], field_path, out.length);
    if (!seen.insert(field.name).second) fail(field_path, "duplicate field name");
    out.length += field.length;
    // Fields ending exactly at 1000 are accepted; 1001 is refused, with the path of the field that
    // crossed the limit.
    if (out.length > kMaxSdata) {
      fail(field_path, "the fields end at " + std::to_string(out.length) + ", past SDATA's 1000 characters");
    }
    out.fields.push_back(std::move(field));
  }
  return out;
}

// Where a segment of the type hangs: its parent must be the segment before it or one of
// that segment's ancestors, so that the list is the tree depth first.
int place_segment(const IDocType& type, std::vector<int>& path_to_last, const std::string& parent,
                  const std::string& path) {
  // A top-level segment closes all open branches, so later segments can no longer hang below
  // earlier ones.
  if (parent.empty()) {
    path_to_last.clear();
    return -1;
  }
  // path_to_last holds the indexes from a top-level segment down to the previous one. After A, B
  // under A and C under B it is [0, 1, 2]; a D under A pops 2 and 1 and returns 0. B is then
  // closed, and a later segment naming it as parent fails.
  while (!path_to_last.empty() &&
         type.segments[static_cast<std::size_t>(path_to_last.back())].segment->name != parent) {
    path_to_last.pop_back();
  }
  if (path_to_last.empty()) {
    fail(path, "parent " + quoted(parent) +
                   " is not the segment before or one of its ancestors "
                   "(list the segments depth first, each after its parent)");
  }
  return path_to_last.back();
}

IDocTypeSegment load_type_segment(const IDocSystem& system, IDocType& type, std::vector<int>& path_to_last,
                                  const json& node, const std::string& path) {
  check_keys(node, path, {"segment", "parent", "mandatory", "min", "max"});
  if (!node.contains("segment")) fail(path, "needs 'segment'");
  const std::string segment = text(node["segment"], path + ".segment");
  IDocTypeSegment out;
  // Points into system.segments. A std::map keeps its elements in place while others are inserted,
  // but a copied IDocSystem would have types still pointing into the original's map.
  out.segment = system.segment(segment);
  if (out.segment == nullptr) fail(path + ".segment", "no segment type " + quoted(segment) + " in idoc.segments");
  // One occurrence per type keeps names unambiguous, which both the parent search by name and
  // IDocType::find depend on.
  if (type.find(segment) >= 0) fail(path + ".segment", "segment " + quoted(segment) + " is in the type twice");
  const std::string parent = node.contains("parent") ? text(node["parent"], path + ".parent") : std::string();
  out.parent = place_segment(type, path_to_last, parent, path + ".parent");
  // Top-level segments have level 2 and each child one more than its parent, which is already
  // stored because parents come first.
  out.level = out.parent < 0 ? 2 : type.segments[static_cast<std::size_t>(out.parent)].level + 1;
  if (out.level > 99) fail(path, "more than 99 levels");
  if (node.contains("mandatory")) {
    if (!node["mandatory"].is_boolean()) fail(path + ".mandatory", "expected true or false");
    out.mandatory = node["mandatory"].get<bool>();
  }
  // Without 'min', the value follows 'mandatory', so the consistency test below can only fail on
  // an explicit 'min'.
  out.min = node.contains("min") ? number(node["min"], path + ".min", kMaxOccurrences) : (out.mandatory ? 1 : 0);
  out.max = node.contains("max") ? number(node["max"], path + ".max", kMaxOccurrences) : 1;
  if (out.mandatory != (out.min > 0)) fail(path, "a mandatory segment has a 'min' of at least 1, another a 'min' of 0");
  // The default 'max' of 1 counts here too: a mandatory segment with 'min' 2 and no 'max' is
  // refused.
  if (out.max == 0 || out.min > out.max) fail(path, "needs 1 <= max and min <= max");
  return out;
}

IDocType load_type(const IDocSystem& system, const std::string& type_name, const json& node, const std::string& path) {
  check_keys(node, path, {"text", "segments"});
  IDocType type;
  type.name = name(type_name, path);
  if (node.contains("text")) type.text = text(node["text"], path + ".text");
  if (!node.contains("segments") || !node["segments"].is_array() || node["segments"].empty()) {
    fail(path, "needs 'segments', a non-empty list");
  }
  std::vector<int> path_to_last;
  for (std::size_t i = 0; i < node["segments"].size(); ++i) {
    const std::string segment_path = path + ".segments[" + std::to_string(i) + "]";
    // The segment is loaded before it is appended, so its duplicate and parent checks see only
    // those listed earlier.
    type.segments.push_back(load_type_segment(system, type, path_to_last, node["segments"][i], segment_path));
    // Must follow the append: i is then this segment's index in type.segments, and place_segment
    // has already trimmed the path to its parent.
    path_to_last.push_back(static_cast<int>(i));
  }
  return type;
}

IDocPartner load_partner(const IDocSystem& system, const json& node, const std::string& path) {
  check_keys(node, path, {"type", "number", "port", "messages"});
  for (const char* key : {"type", "number", "port"}) {
    // Checked up front because [] on a const JSON object requires the key to exist.
    if (!node.contains(key)) fail(path, "needs 'type', 'number' and 'port'");
  }
  IDocPartner partner;
  partner.type = name(text(node["type"], path + ".type"), path + ".type", 2);
  partner.number = name(text(node["number"], path + ".number"), path + ".number", 10);
  partner.port = name(text(node["port"], path + ".port"), path + ".port", 10);
  if (node.contains("messages")) partner.messages = names(node["messages"], path + ".messages");
  // Needs system.message_types to be filled already. Without 'messages' the list stays empty and
  // nothing is checked.
  for (const std::string& message : partner.messages) {
    if (system.message_types.count(message) == 0) fail(path + ".messages", "no message type " + quoted(message));
  }
  return partner;
}

// The order is fixed by the references: types look up segments, message types look up types, and
// partners look up message types. Moving a block ahead of the one it refers to would make valid
// names fail as unknown.
void load_section(const json& node, IDocSystem& out) {
  check_keys(node, "idoc", {"port", "logical_system", "segments", "types", "message_types", "partners"});
  if (node.contains("port")) out.port = name(text(node["port"], "idoc.port"), "idoc.port", 10);
  if (node.contains("logical_system")) {
    out.logical_system = name(text(node["logical_system"], "idoc.logical_system"), "idoc.logical_system", 10);
  }
  // Stands in for a missing subsection so its loop runs zero times. It is a named const object
  // because the references below bind to it and must not outlive it.
  const json empty = json::object();
  const json& segments = node.contains("segments") ? node["segments"] : empty;
  if (!segments.is_object()) fail("idoc.segments", "expected an object of segment type to definition");
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    out.segments.emplace(it.key(), load_segment(it.key(), it.value(), "idoc.segments." + it.key()));
  }
  const json& types = node.contains("types") ? node["types"] : empty;
  if (!types.is_object()) fail("idoc.types", "expected an object of IDoc type to definition");
  for (auto it = types.begin(); it != types.end(); ++it) {
    out.types.emplace(it.key(), load_type(out, it.key(), it.value(), "idoc.types." + it.key()));
  }
  const json& messages = node.contains("message_types") ? node["message_types"] : empty;
  if (!messages.is_object()) fail("idoc.message_types", "expected an object of message type to IDoc types");
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    const std::string path = "idoc.message_types." + it.key();
    std::vector<std::string> used = names(it.value(), path);
    for (const std::string& type : used) {
      if (out.types.count(type) == 0) fail(path, "no IDoc type " + quoted(type) + " in idoc.types");
    }
    out.message_types.emplace(name(it.key(), path), std::move(used));
  }
  if (node.contains("partners")) {
    if (!node["partners"].is_array()) fail("idoc.partners", "expected a list of partners");
    for (std::size_t i = 0; i < node["partners"].size(); ++i) {
      out.partners.push_back(load_partner(out, node["partners"][i], "idoc.partners[" + std::to_string(i) + "]"));
    }
  }
}

}  // namespace

// Discards whatever out held, so pointers into its earlier contents become invalid. On an error,
// out keeps the defaults and the entries loaded before the failure; use it only when the result is
// empty.
std::string load_idoc_section(const json& node, const std::string& sysid, const std::string& client, IDocSystem& out) {
  out = IDocSystem{};
  // Defaults are set before the section is read, so its 'port' and 'logical_system' override them.
  // Sysid ABC with client 100 gives SAPABC and ABCCLNT100, the latter exactly filling the 10
  // characters.
  out.port = ("SAP" + sysid).substr(0, 10);
  out.logical_system = (sysid + "CLNT" + client).substr(0, 10);
  try {
    load_section(node, out);
  } catch (const SectionError& error) {
    return error.what();
  }
  return {};
}

}  // namespace rfcsim

namespace rfcsim {

// Also called on a half-built type during loading, where -1 means the segment is not listed yet.
// Each entry's segment pointer must be set, as it is dereferenced untested.
int IDocType::find(const std::string& segment_type) const {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].segment->name == segment_type) return static_cast<int>(i);
  }
  return -1;
}

// The pointer refers to the map's own element and lasts only as long as this system keeps that
// entry; an unknown name gives null.
const IDocType* IDocSystem::type(const std::string& name) const {
  const auto it = types.find(name);
  return it == types.end() ? nullptr : &it->second;
}

const IDocSegmentType* IDocSystem::segment(const std::string& name) const {
  const auto it = segments.find(name);
  return it == segments.end() ? nullptr : &it->second;
}

// Type and number must both match, since the same number may occur under different types. If two
// entries share both, the earlier in the list is returned; null means no such partner.
const IDocPartner* IDocSystem::partner(const std::string& type, const std::string& number) const {
  for (const IDocPartner& partner : partners) {
    if (partner.type == type && partner.number == number) return &partner;
  }
  return nullptr;
}

}  // namespace rfcsim
