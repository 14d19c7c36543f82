// The loader of a system document: checks every entry of the JSON and builds the
// System it describes, with messages that name the path of what is wrong.
#include "loader.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "builtins.h"
#include "idoc_loader.h"
#include "text.h"
#include "values.h"

namespace rfcsim {
namespace {

using json = nlohmann::json;

// Counted in UTF-16 units: get_name measures the converted name, and generated_type_name cuts to
// the same limit.
constexpr std::size_t kMaxNameLength = 30;
constexpr unsigned kMaxCharLength = 262143;
// A BCD number of n bytes has 2n - 1 digits, so 16 bytes give 31 digits, which is also the highest
// number of decimals that load_field takes.
constexpr unsigned kMaxBcdBytes = 16;

// The error for a fault in the document's content. It is thrown from whatever depth finds the
// fault and caught in parse_system, which hands its text to the caller; the half-built System goes
// with the Loader that owns it.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Being noreturn lets callers use a value right after its check, and lets get_row_order end in a
// call of fail without a return value.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw LoadError(path + ": " + message);
}

std::string in_quotes(const std::string& text) {
  return "'" + text + "'";
}

std::string index_path(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Refuses a node that is no object, so callers can use contains and operator[] on it afterwards. A
// misspelt key is an error that lists the allowed ones, and is not passed over. A new key must
// therefore be added to the list of its section as well as to the code that reads it.
void check_keys(const json& object, const std::string& path, std::initializer_list<const char*> allowed) {
  if (!object.is_object()) fail(path, "expected an object");
  for (auto it = object.begin(); it != object.end(); ++it) {
    const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* key) { return it.key() == key; });
    if (!known) {
      std::string list;
      for (const char* key : allowed) list += (list.empty() ? "" : ", ") + std::string(key);
      fail(path, "unknown key " + in_quotes(it.key()) + " (known: " + list + ")");
    }
  }
}

std::string get_string(const json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "expected a string");
  return value.get<std::string>();
}

// The parameter what completes the message "expected a list of ...". A wrong element is reported
// with its own index, such as logon.hosts[2]. An empty list passes; callers that need an entry
// check for it themselves.
std::vector<std::string> get_strings(const json& value, const std::string& path, const char* what) {
  if (!value.is_array()) fail(path, std::string("expected a list of ") + what);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(get_string(value[i], index_path(path, i)));
  return out;
}

std::u16string get_text(const json& value, const std::string& path) {
  std::u16string out;
  if (!utf8_to_utf16(get_string(value, path), out)) fail(path, "not valid UTF-8");
  return out;
}

// The value is compared as long long before it is narrowed, so -1 or 4294967296 is refused and
// does not wrap into the range. A number written with a fraction, even 3.0, is no integer for the
// JSON library and is refused too. The maximum itself is allowed.
unsigned get_unsigned(const json& value, const std::string& path, unsigned maximum) {
  if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > maximum) {
    fail(path, "expected an integer from 0 to " + std::to_string(maximum));
  }
  return value.get<unsigned>();
}

RowOrder get_row_order(const json& value, const std::string& path) {
  const std::string order = get_string(value, path);
  if (order == "key") return RowOrder::Key;
  if (order == "shuffled") return RowOrder::Shuffled;
  if (order == "stored") return RowOrder::Stored;
  if (order == "partitioned") return RowOrder::Partitioned;
  fail(path, "expected \"key\", \"shuffled\", \"stored\" or \"partitioned\", not " + in_quotes(order));
}

bool get_bool(const json& value, const std::string& path) {
  if (!value.is_boolean()) fail(path, "expected true or false");
  return value.get<bool>();
}

// The size is checked after the conversion, so the limit is 30 UTF-16 units and not 30 bytes:
// thirty letters of two UTF-8 bytes each still pass. The name keeps its case as written, and later
// lookups and duplicate checks compare it in that form.
std::u16string get_name(const std::string& name, const std::string& path) {
  std::u16string out;
  if (name.empty() || !utf8_to_utf16(name, out) || out.size() > kMaxNameLength) {
    fail(path, "name " + in_quotes(name) + " must have 1 to 30 characters");
  }
  return out;
}

// Checks that text converts to the field's type; returns the line's canonical text form.
std::u16string converted(const FieldDef& field, const std::u16string& text, const std::string& path) {
  std::u16string canonical;
  if (!canonical_text(field, text, canonical)) {
    fail(path, in_quotes(utf16_to_utf8(text)) + " does not convert to " + rfc_type_name(field.type));
  }
  return canonical;
}

// Rows of dictionary tables, taken out of the document while it is parsed:
// a million rows as JSON values would take gigabytes, as one text a fraction.
struct RawRows {
  // The rows [["ab","c"],["","d"]] become text "abcd", value_ends {2, 3, 3, 4} and row_ends {2,
  // 4}. An empty value repeats the end before it, and a value starts where the previous one ends,
  // across rows as well.
  std::string text;                     // the values, one after the other
  std::vector<std::size_t> value_ends;  // where each value ends in text
  std::vector<std::size_t> row_ends;    // where each row ends in value_ends
  std::size_t bad_row = SIZE_MAX;       // the first row that is not a list of texts
  std::size_t bad_value = SIZE_MAX;     // its first value that is no text; SIZE_MAX: the row is no list
};

// Parser callback: takes each row of tables.NAME.rows out of the document.
class RowCollector {
 public:
  // The parser gives the root depth 0 and a member of a container one more than the container. For
  // tables.T.rows[0], keys_[1] to keys_[3] hold "tables", "T" and "rows", and the row itself ends
  // at depth 4. A key event has the depth of the value that follows it, so one index serves both.
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    // Both vectors grow together and never shrink, so a value at depth n can look at the entries 0
    // to n without a further check, which in_rows and in_returned_rows depend on.
    if (keys_.size() <= level) {
      keys_.resize(level + 1);
      arrays_.resize(level + 1);
    }
    switch (event) {
      case json::parse_event_t::key: keys_[level] = parsed.get<std::string>(); return true;
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: arrays_[level] = event == json::parse_event_t::array_start; return true;
      // A scalar in place of a row arrives as a value event and a list or an object as an end
      // event. Handling the three alike means that a row of the wrong kind is also taken out, and
      // add_row can record it for the later message.
      case json::parse_event_t::value:
      case json::parse_event_t::array_end:
      case json::parse_event_t::object_end:
        // Returning false makes the parser drop the row, so the list stays in the document but
        // ends up empty. Loader can still check there that "rows" is a list, and reads the values
        // from here.
        if (level == kRowDepth && in_rows()) {
          add_row(tables_[{keys_[2], keys_[3]}], parsed);
          return false;
        }
        // The parser looks through an object's container for a discarded
        // value after each object: a long list of returned rows left in the
        // document would load in quadratic time. They are kept aside.
        if (level == kReturnedRowDepth && in_returned_rows()) {
          // The row is moved and not copied, which is allowed because the parser discards the
          // value once false is returned. Tables nested inside the row stay part of it.
          returned_[{keys_[2], keys_[4]}].push_back(std::move(parsed));
          return false;
        }
        return true;
    }
    return true;
  }

  // The rows of a table a function returns, taken out of the document.
  const std::vector<json>* returned_rows(const std::string& function, const std::string& parameter) const {
    // Null means that no row was taken out for this parameter: the list is empty or the value is
    // no list. load_returns then falls back to the value left in the document.
    const auto it = returned_.find({function, parameter});
    return it == returned_.end() ? nullptr : &it->second;
  }

  // The rows of a table: its "rows" or its "raw_rows".
  const RawRows* rows_of(const std::string& table, const std::string& list) const {
    // Null for a list without entries, since the map entry is made when the first row ends.
    // load_table treats it as no rows.
    const auto it = tables_.find({table, list});
    return it == tables_.end() ? nullptr : &it->second;
  }

 private:
  static constexpr std::size_t kRowDepth = 4;
  static constexpr std::size_t kReturnedRowDepth = 5;

  // The containers above the row: the root object, "tables", the table, its "rows" or "raw_rows" list.
  bool in_rows() const {
    // Members of a list have no key event, so keys_ may still hold the key of an earlier value at
    // that depth. The tests on arrays_ make sure that the keys belong to the path now open:
    // objects down to the table, then a list.
    return !arrays_[0] && keys_[1] == "tables" && !arrays_[1] && !arrays_[2] &&
           (keys_[3] == "rows" || keys_[3] == "raw_rows") && arrays_[3];
  }

  // The containers above a returned row: the root object, "functions", the
  // function, its "returns", the parameter's list.
  bool in_returned_rows() const {
    return !arrays_[0] && keys_[1] == "functions" && !arrays_[1] && !arrays_[2] && keys_[3] == "returns" &&
           !arrays_[3] && arrays_[4];
  }

  // Faults are noted here and not thrown, because the parser is still running; Loader::load_rows
  // reports them with a full path. Just the first bad row and its first bad value are kept. A row
  // gets its row_ends entry even when it is bad, so that indices here stay equal to those in the
  // document.
  static void add_row(RawRows& rows, const json& row) {
    const std::size_t index = rows.row_ends.size();
    if (!row.is_array() && rows.bad_row == SIZE_MAX) rows.bad_row = index;
    for (std::size_t i = 0; row.is_array() && i < row.size(); ++i) {
      if (row[i].is_string()) {
        rows.text += row[i].get_ref<const std::string&>();
        rows.value_ends.push_back(rows.text.size());
      } else if (rows.bad_row == SIZE_MAX) {
        rows.bad_row = index;
        rows.bad_value = i;
      }
    }
    // For a row that is no list this repeats the previous end, which makes it a row of no values.
    rows.row_ends.push_back(rows.value_ends.size());
  }

  std::vector<std::string> keys_;                                  // by depth: the key of the value at that depth
  std::vector<bool> arrays_;                                       // by depth: the container there is a list
  std::map<std::pair<std::string, std::string>, RawRows> tables_;  // by table and list
  std::map<std::pair<std::string, std::string>, std::vector<json>> returned_;
};

// The type in messages: the RFC type's, unless the dictionary type sets the limit.
std::string type_name(const DictField& field) {
  // Reads through field.rfc, so that pointer must be set before a field is passed in.
  const std::string name = rfc_type_name(field.rfc->type);
  return name == "UNKNOWN" || field.datatype == "SSTR" ? field.datatype : name;
}

class Loader {
 public:
  // Keeps a reference to rows, which must outlive the Loader. The document passed to load must
  // also stay in place while it runs, since type_nodes_ points into it.
  explicit Loader(const RowCollector& rows) : rows_(rows) {}

  std::unique_ptr<System> load(const json& root) {
    // The sections are loaded in the order of this code, whatever their order in the document.
    // Types come before functions, because parameters may name an entry of types, and logon comes
    // before idoc, which is given the system ID and the client. A description is allowed but not
    // read.
    check_keys(root, "system",
               {"description", "seed", "logon", "gateway", "types", "functions", "tables", "idoc", "cancel_ms"});
    system_ = std::make_unique<System>();
    if (root.contains("seed")) system_->seed = get_unsigned(root["seed"], "seed", 4294967295U);
    if (root.contains("cancel_ms")) system_->cancel_ms = get_unsigned(root["cancel_ms"], "cancel_ms", 3600000);
    if (root.contains("logon")) load_logon(root["logon"]);
    if (root.contains("gateway")) load_gateway(root["gateway"]);
    if (root.contains("types")) load_types(root["types"]);
    if (root.contains("functions")) load_functions(root["functions"]);
    if (root.contains("tables")) load_tables(root["tables"]);
    // Runs without an idoc section too, with an empty object in its place. Unlike the loaders here
    // it returns its problem as text, already with its path, so the text is thrown as it is.
    const std::string idoc_problem = load_idoc_section(root.contains("idoc") ? root["idoc"] : json::object(),
                                                       system_->logon.sysid, system_->logon.client, system_->idoc);
    if (!idoc_problem.empty()) throw LoadError(idoc_problem);
    // system_ is a member, so it is not moved implicitly on return, and a unique_ptr cannot be
    // copied. The Loader holds no system afterwards.
    return std::move(system_);
  }

 private:
  // Keys that are missing leave the value that Logon starts with. The message server is loaded
  // after sysid, because it takes over that value when it has none of its own.
  void load_logon(const json& logon) {
    const std::string path = "logon";
    check_keys(logon, path, {"hosts", "sysnr", "users", "sysid", "clients", "client", "message_server"});
    Logon& out = system_->logon;
    if (logon.contains("hosts")) out.hosts = get_strings(logon["hosts"], path + ".hosts", "host names");
    if (logon.contains("sysnr")) out.sysnr = get_string(logon["sysnr"], path + ".sysnr");
    if (logon.contains("sysid")) out.sysid = get_string(logon["sysid"], path + ".sysid");
    // "client", a single client, is the older form of "clients".
    if (logon.contains("client") && logon.contains("clients")) fail(path, "give 'clients' or 'client', not both");
    if (logon.contains("client")) out.clients = {get_string(logon["client"], path + ".client")};
    if (logon.contains("clients")) out.clients = get_strings(logon["clients"], path + ".clients", "clients");
    // Catches "clients": [] in the document, and keeps front() below from being called on an empty
    // list. The first client becomes the default one: ["100", "200"] gives client "100".
    if (out.clients.empty()) fail(path + ".clients", "expected at least one client");
    out.client = out.clients.front();
    if (logon.contains("message_server")) load_message_server(logon["message_server"], path + ".message_server");
    if (logon.contains("users")) {
      const json& users = logon["users"];
      if (!users.is_object()) fail(path + ".users", "expected an object of user name to password");
      // The JSON library keeps the members of an object sorted by key, so the users are stored in
      // the order of their names and not in that of the document.
      for (auto it = users.begin(); it != users.end(); ++it) {
        out.users.emplace_back(it.key(), get_string(it.value(), path + ".users." + it.key()));
      }
    }
  }

  void load_message_server(const json& node, const std::string& path) {
    check_keys(node, path, {"mshost", "msserv", "sysid", "groups"});
    // These three keys are required, while sysid may be left out and then comes from the logon
    // section.
    for (const char* key : {"mshost", "msserv", "groups"}) {
      if (!node.contains(key)) fail(path, "missing key " + in_quotes(key));
    }
    MessageServer& out = system_->logon.message_server;
    out.present = true;
    out.mshost = get_string(node["mshost"], path + ".mshost");
    out.msserv = get_string(node["msserv"], path + ".msserv");
    // Reads system_->logon.sysid, so load_logon has to set that before it calls this method.
    out.sysid = node.contains("sysid") ? get_string(node["sysid"], path + ".sysid") : system_->logon.sysid;
    out.groups = get_strings(node["groups"], path + ".groups", "logon groups");
    if (out.groups.empty()) fail(path + ".groups", "expected at least one logon group");
  }

  // The gateway host and service are required once the section exists; programs, acl_mode and
  // reginfo are optional. The flag present tells a configured gateway from a system without the
  // section.
  void load_gateway(const json& node) {
    const std::string path = "gateway";
    check_keys(node, path, {"gwhost", "gwserv", "programs", "reginfo", "acl_mode"});
    for (const char* key : {"gwhost", "gwserv"}) {
      if (!node.contains(key)) fail(path, "missing key " + in_quotes(key));
    }
    GatewayConfig& out = system_->gateway;
    out.present = true;
    out.gwhost = get_string(node["gwhost"], path + ".gwhost");
    out.gwserv = get_string(node["gwserv"], path + ".gwserv");
    if (node.contains("programs")) out.programs = get_strings(node["programs"], path + ".programs", "program IDs");
    if (node.contains("acl_mode")) out.acl_mode = get_unsigned(node["acl_mode"], path + ".acl_mode", 1);
    if (node.contains("reginfo")) load_reginfo(node["reginfo"], path + ".reginfo", out);
  }

  void load_reginfo(const json& node, const std::string& path, GatewayConfig& out) {
    if (!node.is_object()) fail(path, "expected an object of program ID to {\"max\", \"hosts\"}");
    // Set even for an empty object, so "reginfo": {} differs from a missing reginfo although both
    // leave the map without entries.
    out.has_reginfo = true;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string entry_path = path + "." + it.key();
      // check_keys would refuse this too, but with a message that does not name the two keys.
      if (!it.value().is_object()) fail(entry_path, "expected an object with \"max\" and \"hosts\"");
      check_keys(it.value(), entry_path, {"max", "hosts"});
      RegInfoEntry entry;
      // Without "max" the entry keeps the limit that RegInfoEntry starts with. A given 0 is
      // refused, so a limit from the document lies between 1 and 1000.
      if (it.value().contains("max")) {
        entry.max = get_unsigned(it.value()["max"], entry_path + ".max", 1000);
        if (entry.max == 0) fail(entry_path + ".max", "expected at least 1");
      }
      if (it.value().contains("hosts")) entry.hosts = get_strings(it.value()["hosts"], entry_path + ".hosts", "hosts");
      out.reginfo[it.key()] = std::move(entry);
    }
  }

  void load_types(const json& types) {
    if (!types.is_object()) fail("types", "expected an object of type name to field list");
    // The first pass just notes where each entry is, so that the second can load an entry that
    // uses a later one. Loading in a single pass would fail with "no entry" for such a reference.
    for (auto it = types.begin(); it != types.end(); ++it) type_nodes_.emplace(it.key(), &it.value());
    for (auto it = types.begin(); it != types.end(); ++it) {
      const TypeDesc& type = *named_type(it.key(), "types");
      // Only the named entries of types get a dictionary description here; line types written
      // inline in a parameter or field do not.
      system_->structures.emplace(type.name, describe_structure(type));
    }
  }

  // An entry of `types`, loaded on first use: entries may use each other in any order.
  const TypeDesc* named_type(const std::string& name, const std::string& path) {
    // A finished entry is returned from the map, so fields that name the same entry share one
    // TypeDesc. An entry that another one has already pulled in is thus not loaded a second time
    // by load_types.
    const auto done = named_types_.find(name);
    if (done != named_types_.end()) return done->second;
    const auto node = type_nodes_.find(name);
    if (node == type_nodes_.end()) fail(path, "no entry " + in_quotes(name) + " in 'types'");
    // resolving_ holds the entries whose loading has begun but not ended, so meeting one again
    // means a cycle, which would otherwise recurse without end. If X uses A, A uses B and B uses
    // A, the list is X, A, B and the message shows A -> B -> A; X is left out because it is not
    // part of the cycle. A table whose line is its own type counts as a cycle as well.
    const auto open = std::find(resolving_.begin(), resolving_.end(), name);
    if (open != resolving_.end()) {
      std::string chain;
      for (auto it = open; it != resolving_.end(); ++it) chain += *it + " -> ";
      fail(path, "type " + in_quotes(name) + " contains itself (" + chain + name + ")");
    }
    const std::string type_path = "types." + name;
    resolving_.push_back(name);
    const TypeDesc* type = load_line_type(*node->second, type_path, get_name(name, type_path));
    resolving_.pop_back();
    // Entered only when the type is complete, so a half-loaded type cannot be picked up from here.
    // The pop above is skipped when loading throws, which does no harm because the error ends the
    // whole load.
    named_types_.emplace(name, type);
    return type;
  }

  // `fields`: the name of an entry of `types`, or a list of fields whose type
  // is named after its owner (see generated_type_name).
  const TypeDesc* line_type(const json& fields, const std::string& path, const std::u16string& generated_name) {
    // With a name the generated name is not used: the type keeps the name of its entry, and the
    // path is that of the place which refers to it.
    if (fields.is_string()) return named_type(fields.get<std::string>(), path);
    return load_line_type(fields, path, generated_name);
  }

  const TypeDesc* load_line_type(const json& fields, const std::string& path, const std::u16string& name) {
    // An empty list is refused, so a type built here has at least one field.
    if (!fields.is_array() || fields.empty()) fail(path, "expected a non-empty list of fields");
    auto type = std::make_unique<TypeDesc>();
    type->name = name;
    std::set<std::u16string> seen;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string field_path = index_path(path, i);
      check_keys(fields[i], field_path, {"name", "type", "length", "decimals", "text", "fields"});
      // Recurses for a field that is itself a structure or table, so inner types are complete and
      // stand in system_->types before the type that contains them.
      FieldDef field = load_field(fields[i], field_path, name);
      if (!seen.insert(field.name).second) fail(field_path, "duplicate field name");
      type->fields.push_back(std::move(field));
    }
    // Comes after the last field is added, since the layout depends on the whole list.
    lay_out(*type);
    // The system owns the type from here on. The vector holds pointers, so the raw pointer
    // returned stays valid when later types make the vector grow.
    system_->types.push_back(std::move(type));
    return system_->types.back().get();
  }

  // A parameter or a field; owner names the function or type it belongs to.
  FieldDef load_field(const json& node, const std::string& path, const std::u16string& owner) {
    // Serves both parameters and the fields of a type; the callers have already run check_keys
    // with their own lists of keys. The steps depend on each other: the type decides whether a
    // length is needed, the length limits the decimals, and the lengths in bytes are computed
    // last.
    if (!node.contains("name")) fail(path, "missing key 'name'");
    if (!node.contains("type")) fail(path, "missing key 'type'");
    FieldDef field;
    field.name = get_name(get_string(node["name"], path + ".name"), path + ".name");
    const std::string type = get_string(node["type"], path + ".type");
    if (!parse_rfc_type(type, field.type)) {
      fail(path + ".type", "unknown type " + in_quotes(type) +
                               " (known: CHAR, NUM, DATE, TIME, BCD, FLOAT, INT, INT2, INT1, INT8, BYTE, STRING, "
                               "XSTRING, TABLE, STRUCTURE)");
    }
    const bool sized = field.type == RFCTYPE_CHAR || field.type == RFCTYPE_NUM || field.type == RFCTYPE_BYTE ||
                       field.type == RFCTYPE_BCD;
    // For the other types a given "length" is allowed as a key but not read.
    if (sized) {
      if (!node.contains("length")) fail(path, "type " + type + " needs a 'length'");
      const unsigned maximum = field.type == RFCTYPE_BCD ? kMaxBcdBytes : kMaxCharLength;
      field.length = get_unsigned(node["length"], path + ".length", maximum);
      if (field.length == 0) fail(path + ".length", "must be at least 1");
    }
    if (node.contains("decimals")) {
      field.decimals = get_unsigned(node["decimals"], path + ".decimals", 31);
      // BCD 5 has 2 * 5 - 1 = 9 digits, so 9 decimals pass and 10 do not. The check for length 0
      // above must come first, because 2 * 0 - 1 would wrap to a huge unsigned number and let any
      // decimals through.
      if (field.type == RFCTYPE_BCD && field.decimals > 2 * field.length - 1) {
        fail(path + ".decimals", "more decimals than the " + std::to_string(2 * field.length - 1) + " digits of BCD " +
                                     std::to_string(field.length));
      }
      // For other types the decimals are still checked to be a number up to 31, but then dropped.
      if (field.type != RFCTYPE_BCD) field.decimals = 0;
    }
    if (node.contains("text")) field.text = get_text(node["text"], path + ".text");
    // TABLE and STRUCTURE must have fields and other types must not, so after this typeDesc is set
    // exactly for the types that need it, and code below can follow it without a test.
    if (!is_scalar(field.type)) {
      if (!node.contains("fields")) {
        fail(path, "type " + type + " needs 'fields' (a list, or the name of an entry of 'types')");
      }
      field.typeDesc = line_type(node["fields"], path + ".fields", generated_type_name(owner, field.name));
    } else if (node.contains("fields")) {
      fail(path, "only TABLE and STRUCTURE parameters and fields have 'fields'");
    }
    compute_lengths(field);
    return field;
  }

  // The inline line type of field F of owner O is named O-F, cut to 30 characters.
  static std::u16string generated_type_name(const std::u16string& owner, const std::u16string& field) {
    // Z_GET with the field ROWS gives Z_GET-ROWS. An owner of 28 characters leaves room for the
    // dash and one letter of the field, so cut names may coincide; the types are tied to their
    // fields by pointer and not looked up by this name.
    return (owner + u"-" + field).substr(0, kMaxNameLength);
  }

  // A dictionary structure as DDIF_FIELDINFO_GET describes it.
  static DictTable describe_structure(const TypeDesc& type) {
    struct DictionaryType {
      RFCTYPE rfc;
      const char* datatype;
      char inttype;
    };
    // Each RFC type that a field can have needs an entry here, because the search below uses its
    // result directly. A new type needs an entry, and a case in the switch if its length is not 0.
    static constexpr DictionaryType kDictionaryTypes[] = {
        {RFCTYPE_CHAR, "CHAR", 'C'},    {RFCTYPE_NUM, "NUMC", 'N'},       {RFCTYPE_DATE, "DATS", 'D'},
        {RFCTYPE_TIME, "TIMS", 'T'},    {RFCTYPE_BCD, "DEC", 'P'},        {RFCTYPE_FLOAT, "FLTP", 'F'},
        {RFCTYPE_INT, "INT4", 'I'},     {RFCTYPE_INT2, "INT2", 's'},      {RFCTYPE_INT1, "INT1", 'b'},
        {RFCTYPE_INT8, "INT8", '8'},    {RFCTYPE_BYTE, "RAW", 'X'},       {RFCTYPE_STRING, "STRG", 'g'},
        {RFCTYPE_XSTRING, "RSTR", 'y'}, {RFCTYPE_STRUCTURE, "STRU", 'u'}, {RFCTYPE_TABLE, "TTYP", 'h'},
    };
    DictTable out;
    out.name = utf16_to_utf8(type.name);
    for (const FieldDef& rfc : type.fields) {
      const auto* kind = std::find_if(std::begin(kDictionaryTypes), std::end(kDictionaryTypes),
                                      [&](const DictionaryType& entry) { return entry.rfc == rfc.type; });
      DictField field;
      field.name = utf16_to_utf8(rfc.name);
      field.name16 = rfc.name;
      field.datatype = kind->datatype;
      field.inttype = kind->inttype;
      field.decimals = rfc.decimals;
      field.text = rfc.text;
      // intlen is the length in bytes in the Unicode layout, while length, set in the switch
      // below, counts characters, digits or raw bytes.
      field.intlen = rfc.ucLength;
      // Points into the fields of the TypeDesc, so that type must live as long as this description
      // and its field list must not change any more. Both hold for a type that load_line_type has
      // finished and handed to the system.
      field.rfc = &rfc;
      switch (rfc.type) {
        case RFCTYPE_CHAR:
        case RFCTYPE_NUM:
        case RFCTYPE_BYTE: field.length = rfc.length; break;
        // Turns bytes into digits: BCD 8 becomes DEC with 15 digits.
        case RFCTYPE_BCD: field.length = 2 * rfc.length - 1; break;
        case RFCTYPE_DATE: field.length = 8; break;
        case RFCTYPE_TIME: field.length = 6; break;
        case RFCTYPE_FLOAT: field.length = 16; break;
        case RFCTYPE_INT: field.length = 10; break;
        case RFCTYPE_INT2: field.length = 5; break;
        case RFCTYPE_INT1: field.length = 3; break;
        case RFCTYPE_INT8: field.length = 19; break;
        // Strings, structures and tables have no fixed length of their own and get 0.
        default: field.length = 0; break;
      }
      size_work_area(field);
      out.fields.push_back(std::move(field));
    }
    return out;
  }

  void load_functions(const json& functions) {
    if (!functions.is_object()) fail("functions", "expected an object of function name to definition");
    for (auto it = functions.begin(); it != functions.end(); ++it) {
      const std::string path = "functions." + it.key();
      auto desc = load_function(it.value(), path, get_name(it.key(), path));
      // A plain pointer back to the owner. It stays valid when load returns the system, since
      // moving the unique_ptr does not move the System itself.
      desc->system = system_.get();
      system_->functions.emplace(desc->name, std::move(desc));
    }
  }

  std::unique_ptr<FunctionDesc> load_function(const json& node, const std::string& path, const std::u16string& name) {
    check_keys(node, path,
               {"text", "parameters", "returns", "raises", "builtin", "latency_ms", "work_area", "string_tables",
                "fltp_tables"});
    auto desc = std::make_unique<FunctionDesc>();
    desc->name = name;
    // Checked to be valid text, but not kept.
    if (node.contains("text")) get_text(node["text"], path + ".text");
    if (node.contains("parameters")) load_parameters(*desc, node["parameters"], path + ".parameters");
    // Runs for a function without parameters too, and has to come before load_returns, which
    // builds a line with this layout.
    lay_out(desc->param_line);
    // Counts the behaviours that are given. None is allowed; two or three at once are refused, as
    // it would be unclear which one answers a call.
    const int behaviours = static_cast<int>(node.contains("returns")) + static_cast<int>(node.contains("raises")) +
                           static_cast<int>(node.contains("builtin"));
    if (behaviours > 1) fail(path, "at most one of 'returns', 'raises' and 'builtin'");
    if (node.contains("returns")) load_returns(*desc, node["returns"], path);
    if (node.contains("raises")) load_raises(*desc, node["raises"], path + ".raises");
    if (node.contains("latency_ms")) desc->latency_ms = get_unsigned(node["latency_ms"], path + ".latency_ms", 3600000);
    if (node.contains("work_area")) {
      const std::string layout = get_string(node["work_area"], path + ".work_area");
      if (layout != "dictionary" && layout != "whole") {
        fail(path + ".work_area", "unknown layout " + in_quotes(layout) + " (known: dictionary, whole)");
      }
      desc->work_area = layout == "whole" ? WorkAreaLayout::Whole : WorkAreaLayout::Dictionary;
    }
    // The two keys have opposite defaults. Without them string_tables counts as "dump" and
    // fltp_tables as "read", so line_cast refuses tables with string fields but lets tables with
    // FLTP fields through.
    desc->string_tables_read = read_or_dump(node, "string_tables", path, false) == "read";
    desc->fltp_tables_dump = read_or_dump(node, "fltp_tables", path, true) == "dump";
    if (node.contains("builtin")) {
      const std::string name = get_string(node["builtin"], path + ".builtin");
      desc->builtin = find_builtin(name);
      if (desc->builtin == nullptr) {
        fail(path + ".builtin", "unknown builtin " + in_quotes(name) + " (known: " + builtin_names() + ")");
      }
      // Comes last, so that the builtin's check sees the finished parameters and settings. An
      // empty string means that the function fits the builtin.
      const std::string problem = desc->builtin->check(*desc);
      if (!problem.empty()) fail(path, "builtin " + name + ": " + problem);
    }
    return desc;
  }

  // "read" or "dump" (RFC_READ_TABLE's tables that it may end in a runtime error for).
  std::string read_or_dump(const json& node, const char* key, const std::string& path, bool reads) {
    // The parameter reads picks the answer for a missing key; it has no effect when the key is
    // there.
    if (!node.contains(key)) return reads ? "read" : "dump";
    const std::string value = get_string(node[key], path + "." + key);
    if (value != "read" && value != "dump")
      fail(path + "." + key, "unknown choice " + in_quotes(value) + " (known: read, dump)");
    return value;
  }

  // {"key", "message"}: an ABAP exception; {"runtime_error", "message"}: a runtime
  // failure; {"message": {"class", "type", "number", "v1".."v4", "text"}}: an ABAP message.
  void load_raises(FunctionDesc& desc, const json& raises, const std::string& path) {
    check_keys(raises, path, {"key", "runtime_error", "message"});
    desc.raises = true;
    // The JSON type of "message" decides its meaning: an object describes an ABAP message and
    // stands without the two keys, while a string is the text that goes with a key or
    // runtime_error.
    if (raises.contains("message") && raises["message"].is_object()) {
      if (raises.contains("key") || raises.contains("runtime_error")) {
        fail(path, "an ABAP message has no 'key' or 'runtime_error'");
      }
      load_abap_message(desc, raises["message"], path + ".message");
      return;
    }
    if (raises.contains("key") && raises.contains("runtime_error"))
      fail(path, "give 'key' or 'runtime_error', not both");
    if (!raises.contains("key") && !raises.contains("runtime_error")) fail(path, "missing key 'key'");
    const char* key = raises.contains("key") ? "key" : "runtime_error";
    // From here on exactly one of the two keys is present, so testing for "key" settles the return
    // code as well as where the name is read from.
    desc.raise_rc = raises.contains("key") ? RFC_ABAP_EXCEPTION : RFC_ABAP_RUNTIME_FAILURE;
    desc.raise_key = get_string(raises[key], path + "." + key);
    if (desc.raise_key.empty()) fail(path + "." + key, "must not be empty");
    if (raises.contains("message")) desc.raise_message = get_string(raises["message"], path + ".message");
    // A runtime failure without a message shows its key as the text. For an ABAP exception the
    // message stays empty.
    if (desc.raise_rc == RFC_ABAP_RUNTIME_FAILURE && desc.raise_message.empty()) desc.raise_message = desc.raise_key;
  }

  void load_abap_message(FunctionDesc& desc, const json& node, const std::string& path) {
    check_keys(node, path, {"class", "type", "number", "v1", "v2", "v3", "v4", "text"});
    for (const char* key : {"class", "type", "number"}) {
      if (!node.contains(key)) fail(path, "missing key " + in_quotes(key));
    }
    // Fills the parts of the message and also the return code, key and text that load_raises sets
    // for the other two forms, since load_raises returns right after this call.
    AbapMessage& out = desc.raise_abap_message;
    out.message_class = get_string(node["class"], path + ".class");
    if (out.message_class.empty() || out.message_class.size() > 20)
      fail(path + ".class", "must have 1 to 20 characters");
    out.type = get_string(node["type"], path + ".type");
    if (out.type != "E" && out.type != "A" && out.type != "X") {
      fail(path + ".type", "must be E, A or X: the message types that end a call");
    }
    out.number = get_string(node["number"], path + ".number");
    if (out.number.empty() || out.number.size() > 3 ||
        out.number.find_first_not_of("0123456789") != std::string::npos) {
      fail(path + ".number", "must have 1 to 3 digits");
    }
    // Pads to three digits: "7" has size 1, so two zeros go in front and give "007". The size
    // check above keeps 3 - size from wrapping.
    out.number.insert(0, 3 - out.number.size(), '0');
    std::string* variables[] = {&out.v1, &out.v2, &out.v3, &out.v4};
    // Builds the text used when the document gives none. Class ZX, type E, number 7, v1 "A" and v3
    // "B" give "ID:ZX Type:E Number:007 A B"; a variable that is missing or empty leaves no gap.
    std::string text = "ID:" + out.message_class + " Type:" + out.type + " Number:" + out.number;
    // The array of pointers ties the index to the variable, so index 0 reads the key "v1" into
    // out.v1. Variables not given keep the value they had.
    for (int i = 0; i < 4; ++i) {
      const std::string key = "v" + std::to_string(i + 1);
      if (!node.contains(key)) continue;
      *variables[i] = get_string(node[key], path + "." + key);
      if (variables[i]->size() > 50) fail(path + "." + key, "must have at most 50 characters");
      if (!variables[i]->empty()) text += " " + *variables[i];
    }
    desc.raise_rc = RFC_ABAP_MESSAGE;
    desc.raise_key = "RFC_ABAP_MESSAGE";
    desc.raise_message = node.contains("text") ? get_string(node["text"], path + ".text") : text;
  }

  void load_parameters(FunctionDesc& desc, const json& params, const std::string& path) {
    if (!params.is_array()) fail(path, "expected a list of parameters");
    std::set<std::u16string> seen;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string param_path = index_path(path, i);
      const json& node = params[i];
      check_keys(node, param_path,
                 {"name", "direction", "type", "length", "decimals", "optional", "default", "text", "fields"});
      ParamDef param;
      // The function's name is the owner, so an inline line type of a parameter is named after the
      // function and the parameter.
      param.field = load_field(node, param_path, desc.name);
      if (!seen.insert(param.field.name).second) fail(param_path, "duplicate parameter name");
      param.direction = load_direction(node, param.field.type, param_path);
      if (node.contains("optional")) param.optional = get_bool(node["optional"], param_path + ".optional");
      if (node.contains("text")) param.text = param.field.text;
      if (node.contains("default")) {
        if (!is_scalar(param.field.type)) fail(param_path + ".default", "only scalar parameters have a default");
        param.default_value = get_text(node["default"], param_path + ".default");
        // Called for its check alone. The result is dropped, and default_value keeps the text as
        // it was written.
        converted(param.field, param.default_value, param_path + ".default");
      }
      // The copy has to be made before the lengths are changed below, so that the line keeps the
      // size of a table reference. It also gives params and param_line.fields the same order,
      // which load_returns needs to use one index for both.
      desc.param_line.fields.push_back(param.field);
      if (param.field.type == RFCTYPE_TABLE) {
        // Described with the line type's lengths; in the line it is a reference.
        param.field.nucLength = param.field.typeDesc->nucLength;
        param.field.ucLength = param.field.typeDesc->ucLength;
      }
      desc.params.push_back(std::move(param));
    }
  }

  RFC_DIRECTION load_direction(const json& node, RFCTYPE type, const std::string& path) {
    // Without a direction a TABLE becomes a TABLES parameter and any other type an IMPORT one. A
    // TABLE may still be given as IMPORT, EXPORT or CHANGING; the check at the end refuses just
    // the reverse, TABLES with another type.
    if (!node.contains("direction")) return type == RFCTYPE_TABLE ? RFC_TABLES : RFC_IMPORT;
    const std::string name = get_string(node["direction"], path + ".direction");
    RFC_DIRECTION direction = RFC_IMPORT;
    if (name == "IMPORT") {
      direction = RFC_IMPORT;
    } else if (name == "EXPORT") {
      direction = RFC_EXPORT;
    } else if (name == "CHANGING") {
      direction = RFC_CHANGING;
    } else if (name == "TABLES") {
      direction = RFC_TABLES;
    } else {
      fail(path + ".direction", "unknown direction " + in_quotes(name) + " (known: IMPORT, EXPORT, CHANGING, TABLES)");
    }
    if (direction == RFC_TABLES && type != RFCTYPE_TABLE) fail(path, "a TABLES parameter must have type TABLE");
    return direction;
  }

  // The returned values, written once into a line of the function's
  // parameters; an invoke copies them from there (tables share their rows).
  void load_returns(FunctionDesc& desc, const json& returns, const std::string& function_path) {
    const std::string path = function_path + ".returns";
    // RowCollector files the rows under the bare function name, so the prefix is cut off again:
    // "functions.Z_GET" becomes "Z_GET".
    const std::string function = function_path.substr(std::string("functions.").size());
    if (!returns.is_object()) fail(path, "expected an object of parameter name to value");
    // One line with a field for each parameter is filled here, at load time, so a value that does
    // not convert is reported with its path before a call is made.
    LineStore prepared(desc.param_line);
    const LineRef line = prepared.append();
    for (auto it = returns.begin(); it != returns.end(); ++it) {
      const std::string param_path = path + "." + it.key();
      std::u16string name;
      utf8_to_utf16(it.key(), name);
      const int index = desc.find(name);
      if (index < 0) fail(param_path, "not a parameter of the function");
      const auto param = static_cast<std::size_t>(index);
      if (desc.params[param].direction == RFC_IMPORT) {
        fail(param_path, "an IMPORT parameter is not returned (EXPORT, CHANGING and TABLES parameters are)");
      }
      const FieldDef& field = desc.param_line.fields[param];
      const std::vector<json>* rows = rows_.returned_rows(function, it.key());
      // The rows of a returned list were taken out while parsing, and its node in the document is
      // now empty. They must therefore be read from rows_, or the table would come out without
      // rows. If the parameter is no table, load_value gets the emptied list and refuses it for
      // its kind.
      if (rows != nullptr && field.type == RFCTYPE_TABLE) {
        load_rows(field, *rows, line, param_path);
      } else {
        load_value(field, it.value(), line, param_path);
      }
      // Just the parameters named under "returns" are listed, so the others can be told from those
      // that were given a value.
      desc.returned_params.push_back(param);
    }
    desc.returned = prepared.freeze();
  }

  // Text for a scalar, an object for a structure, a list of objects for a table.
  void load_value(const FieldDef& field, const json& value, LineRef line, const std::string& path) {
    switch (field.type) {
      case RFCTYPE_STRUCTURE:
        // The nested line starts at the structure's offset within the outer one, so the field
        // offsets of the inner type count from there. Both share one pool.
        load_values(*field.typeDesc, value, {line.data + field.ucOffset, line.pool}, path);
        return;
      case RFCTYPE_TABLE:
        if (!value.is_array()) fail(path, "expected a list of rows");
        load_rows(field, value, line, path);
        return;
      default: {
        // Numbers and dates are also given as JSON strings: a bare 5 is refused by get_text, while
        // "5" goes on to the conversion.
        const std::u16string text = get_text(value, path);
        if (write_text(field, line, text) != RFC_OK) {
          fail(path, in_quotes(utf16_to_utf8(text)) + " does not convert to " + rfc_type_name(field.type));
        }
        return;
      }
    }
  }

  // Rows is a JSON list for tables that stayed in the document, such as one nested in a row, and a
  // vector of JSON values for the rows that RowCollector kept aside. Both offer size() and an
  // index, which is what the loop needs.
  template <class Rows>
  void load_rows(const FieldDef& field, const Rows& rows, LineRef line, const std::string& path) {
    TableData& table = nested_table(line, field);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      load_values(*field.typeDesc, rows[r], table.store.append(), index_path(path, r));
    }
  }

  // Fields that the object does not name are not written and keep what the new line holds. Names
  // are compared as written, case included.
  void load_values(const TypeDesc& type, const json& object, LineRef line, const std::string& path) {
    if (!object.is_object()) fail(path, "expected an object of field name to value");
    for (auto it = object.begin(); it != object.end(); ++it) {
      std::u16string name;
      utf8_to_utf16(it.key(), name);
      const int field = type.find(name);
      if (field < 0) fail(path, "no field " + in_quotes(it.key()));
      load_value(type.fields[static_cast<std::size_t>(field)], it.value(), line, path + "." + it.key());
    }
  }

  void load_tables(const json& tables) {
    if (!tables.is_object()) fail("tables", "expected an object of table name to definition");
    for (auto it = tables.begin(); it != tables.end(); ++it) {
      const std::string path = "tables." + it.key();
      DictTable table;
      // Stays in UTF-8 exactly as in the document, because rows_of looks the table up by that key;
      // the UTF-16 form is the key in the system's map.
      table.name = it.key();
      const std::u16string name = get_name(it.key(), path);
      load_table(table, it.value(), path);
      system_->tables.emplace(name, std::move(table));
    }
    // A separate pass after the last table, since a reference may point to a table that comes
    // later in the document.
    for (const auto& [name, table] : system_->tables) check_references(table, "tables." + table.name);
  }

  // A CURR field refers to a CUKY field, a QUAN field to a UNIT field, of
  // its own table or of another.
  void check_references(const DictTable& table, const std::string& path) {
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
      const DictField& field = table.fields[i];
      if (field.reffield.empty()) continue;
      const std::string field_path = index_path(path + ".fields", i) + ".reference";
      std::u16string name;
      utf8_to_utf16(field.reftable, name);
      const DictTable* referred = system_->table(name);
      if (referred == nullptr) fail(field_path, "no table " + in_quotes(field.reftable));
      const auto found = std::find_if(referred->fields.begin(), referred->fields.end(),
                                      [&](const DictField& f) { return f.name == field.reffield; });
      if (found == referred->fields.end()) {
        fail(field_path, "table " + field.reftable + " has no field " + in_quotes(field.reffield));
      }
      // load_reference lets CURR and QUAN fields alone have a reference, so whatever is not CURR
      // here is QUAN.
      const char* wanted = field.datatype == "CURR" ? "CUKY" : "UNIT";
      if (found->datatype != wanted) {
        fail(field_path,
             "a " + field.datatype + " field refers to a " + wanted + " field, not to a " + found->datatype + " field");
      }
    }
  }

  void load_table(DictTable& table, const json& node, const std::string& path) {
    check_keys(node, path,
               {"text", "fields", "rows", "raw_rows", "generate", "row_order", "partitions", "deletes_per_read",
                "authorized_users"});
    if (node.contains("text")) table.text = get_text(node["text"], path + ".text");
    if (!node.contains("fields") || !node["fields"].is_array() || node["fields"].empty()) {
      fail(path, "needs 'fields', a non-empty list");
    }
    const json& fields = node["fields"];
    // Must be set before the fields are loaded: load_reference takes it as the table of a
    // reference that names just a field.
    current_table_ = table.name;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Each call returns the dictionary field and appends its RFC counterpart to table.line, so
      // the two lists have the same order and length.
      table.fields.push_back(load_dict_field(fields[i], index_path(path + ".fields", i), table.line));
    }
    table.finish_fields();
    // The node in the document shows just whether the list is there and is a list; its rows come
    // from rows_. Those of "rows" are added before those of "raw_rows", whatever their order in
    // the document.
    for (const char* list : {"rows", "raw_rows"}) {
      if (!node.contains(list)) continue;
      const std::string list_path = path + "." + list;
      if (!node[list].is_array()) fail(list_path, "expected a list of rows");
      if (const RawRows* rows = rows_.rows_of(table.name, list)) {
        load_rows(table, *rows, list_path, std::string(list) == "raw_rows");
      }
    }
    if (node.contains("authorized_users")) {
      // Set by the key alone, so an empty list still turns the check on, with no user listed. The
      // names are stored in upper case, and whatever is compared with them has to be in that form.
      table.authorization_checked = true;
      for (const std::string& user : get_strings(node["authorized_users"], path + ".authorized_users", "users")) {
        table.authorized_users.push_back(upper_ascii(user));
      }
    }
    std::size_t generated = 0;
    if (node.contains("generate")) generated = get_unsigned(node["generate"], path + ".generate", 100000000);
    // Comes after the rows are added, and is also called with 0 when nothing is to be generated. A
    // problem comes back as text and is reported for the table as a whole.
    const std::string problem = table.arrange(generated);
    if (!problem.empty()) fail(path, problem);
    // The default depends on the key: a table with key fields is read back shuffled unless
    // row_order says otherwise, and one without gets Key. It must be set before partitions is
    // looked at, because that check needs the final order.
    table.row_order = table.key_fields().empty() ? RowOrder::Key : RowOrder::Shuffled;
    if (node.contains("row_order")) table.row_order = get_row_order(node["row_order"], path + ".row_order");
    if (node.contains("partitions")) {
      if (table.row_order != RowOrder::Partitioned) fail(path + ".partitions", "needs \"row_order\": \"partitioned\"");
      table.partitions = get_unsigned(node["partitions"], path + ".partitions", 1000);
      if (table.partitions == 0) fail(path + ".partitions", "expected at least 1 partition");
    }
    if (node.contains("deletes_per_read")) {
      table.deletes_per_read = get_unsigned(node["deletes_per_read"], path + ".deletes_per_read", 1000000);
    }
  }

  DictField load_dict_field(const json& node, const std::string& path, TypeDesc& line) {
    check_keys(node, path, {"name", "datatype", "length", "decimals", "key", "text", "reference"});
    if (!node.contains("name") || !node.contains("datatype")) fail(path, "needs 'name' and 'datatype'");
    DictField field;
    field.name = get_string(node["name"], path + ".name");
    field.name16 = get_name(field.name, path + ".name");
    // line holds the fields loaded so far, so this finds an earlier field with the same name. The
    // current one is added at the end of the method.
    for (const FieldDef& other : line.fields) {
      if (other.name == field.name16) fail(path, "duplicate field name");
    }
    field.datatype = get_string(node["datatype"], path + ".datatype");
    const DictType* type = find_dict_type(field.datatype);
    if (type == nullptr) {
      fail(path + ".datatype",
           "unknown dictionary type " + in_quotes(field.datatype) + " (known: " + dict_type_names() + ")");
    }
    // Has to run before the decimals, which are compared with field.length below.
    load_dict_length(field, *type, node, path);
    if (node.contains("decimals")) field.decimals = get_unsigned(node["decimals"], path + ".decimals", 31);
    // Decimals count just for types sent as BCD. Setting them to 0 before the comparison keeps a
    // short text field with decimals from being refused.
    if (type->rfc != RFCTYPE_BCD) field.decimals = 0;
    if (field.decimals > field.length) fail(path + ".decimals", "more decimals than digits");
    if (node.contains("key")) field.key = get_bool(node["key"], path + ".key");
    if (node.contains("text")) field.text = get_text(node["text"], path + ".text");
    if (node.contains("reference")) load_reference(field, node["reference"], path + ".reference");
    FieldDef rfc;
    const std::string problem = define_dict_field(field, *type, rfc);
    if (!problem.empty()) fail(path, problem);
    // Added once its definition has succeeded, together with the returned field, so that both
    // lists stay in step.
    line.fields.push_back(rfc);
    return field;
  }

  static void load_dict_length(DictField& field, const DictType& type, const json& node, const std::string& path) {
    // There are three kinds of type. With a fixed length, "length" may be left out or must repeat
    // it: for 8, a given 10 is refused. With a maximum, it is required and runs from 1 to that
    // maximum. With neither, it is optional, may be 0, and stays 0 when left out.
    field.length = type.fixed_length;
    const bool needs_length = type.fixed_length == 0 && type.max_length > 0;
    if (!node.contains("length")) {
      if (needs_length) fail(path, "datatype " + field.datatype + " needs a 'length'");
      return;
    }
    const unsigned length =
        get_unsigned(node["length"], path + ".length", needs_length ? type.max_length : kMaxCharLength);
    if (type.fixed_length > 0 && length != type.fixed_length) {
      fail(path + ".length", "datatype " + field.datatype + " has the length " + std::to_string(type.fixed_length));
    }
    if (needs_length && length == 0) fail(path + ".length", "must be at least 1");
    field.length = length;
  }

  // "FIELD" of the same table, or "TABLE-FIELD"; checked once every table is loaded.
  void load_reference(DictField& field, const json& node, const std::string& path) {
    if (field.datatype != "CURR" && field.datatype != "QUAN") {
      fail(path, "only CURR and QUAN fields refer to a currency or unit field");
    }
    const std::string reference = get_string(node, path);
    // The first dash divides the two names. In table T1, "CUR" means T1 and CUR, and "T2-CUR"
    // means T2 and CUR. A missing part, as in "T2-" or "-CUR", leaves one name empty and is
    // refused below. Whether the field exists is found out in check_references.
    const std::size_t dash = reference.find('-');
    field.reftable = dash == std::string::npos ? current_table_ : reference.substr(0, dash);
    field.reffield = dash == std::string::npos ? reference : reference.substr(dash + 1);
    if (field.reftable.empty() || field.reffield.empty()) fail(path, "expected FIELD or TABLE-FIELD");
  }

  void load_rows(DictTable& table, const RawRows& rows, const std::string& path, bool raw) {
    const std::size_t width = table.fields.size();
    std::vector<std::u16string> values(width);
    // Runs on through the values of the whole table and is not reset for a new row. At the start
    // of row r it equals the end of row r - 1, because a row of another width has already ended
    // the load.
    std::size_t value = 0;
    table.reserve_rows(rows.row_ends.size());
    for (std::size_t r = 0; r < rows.row_ends.size(); ++r) {
      const std::string row_path = index_path(path, r);
      // A value that is no text gets its own message with its index. This comes before the width
      // test, which would otherwise blame the length of the list, since such a value is missing
      // from value_ends.
      if (r == rows.bad_row && rows.bad_value != SIZE_MAX)
        fail(index_path(row_path, rows.bad_value), "expected a string");
      // With three fields and value at 6, a row end of 9 is right and 8 means a missing text.
      // Testing the width first also keeps the loop below inside value_ends.
      if (r == rows.bad_row || rows.row_ends[r] - value != width) {
        fail(row_path, "expected a list of " + std::to_string(width) + " texts, one per field");
      }
      for (std::size_t f = 0; f < width; ++f, ++value) {
        const std::size_t start = value == 0 ? 0 : rows.value_ends[value - 1];
        // The strings are used again for each row, so the text of the row before is removed first.
        values[f].clear();
        if (!utf8_to_utf16(std::string_view(rows.text).substr(start, rows.value_ends[value] - start), values[f])) {
          fail(index_path(row_path, f), "not valid UTF-8");
        }
      }
      std::size_t bad = 0;
      if (!table.add_row(values, bad, raw)) {
        // On failure add_row leaves the index of the refused field in bad. Raw values of
        // character-like fields are reported as too long, other refusals as not converting to the
        // field's type.
        const bool too_long = raw && table.fields[bad].is_character_like();
        fail(index_path(row_path, bad), in_quotes(utf16_to_utf8(values[bad])) +
                                            (too_long ? " is longer than " + table.fields[bad].name
                                                      : " does not convert to " + type_name(table.fields[bad])));
      }
    }
  }

  const RowCollector& rows_;
  std::unique_ptr<System> system_;
  std::string current_table_;  // the table being loaded
  // The nodes belong to the document given to load and are not copied.
  std::map<std::string, const json*> type_nodes_;
  std::map<std::string, const TypeDesc*> named_types_;
  std::vector<std::string> resolving_;  // entries of `types` being loaded, outermost first
};

}  // namespace

// Works in two steps: the parser builds the document while RowCollector takes the table rows out
// of it, then Loader checks both and builds the system. On failure the result is null and error
// holds the message; on success error is not touched.
std::unique_ptr<System> parse_system(std::string_view text, std::string& error) {
  json root;
  RowCollector rows;
  try {
    // std::ref is needed because the parser stores its callback by value. Without it the rows
    // would be collected in a copy and lost, and the tables would load empty.
    root = json::parse(text.begin(), text.end(), std::ref(rows));
  } catch (const json::parse_error& e) {
    error = std::string("invalid JSON: ") + e.what();
    return nullptr;
  }
  try {
    return Loader(rows).load(root);
  } catch (const LoadError& e) {
    error = e.what();
  } catch (const json::exception& e) {
    error = std::string("invalid system: ") + e.what();
  }
  return nullptr;
}

}  // namespace rfcsim
