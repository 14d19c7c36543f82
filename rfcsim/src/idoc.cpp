// IDoc types described to callers, and inbound processing: IDOC_INBOUND_ASYNCHRONOUS
// checks each IDoc's control and data records against its type as SAP's inbound
// processing does, numbers it, and stores it with status 53 (posted) or 51 (error).
#include "idoc.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "builtin_params.h"
#include "locked_file.h"
#include "store.h"
#include "text.h"

namespace rfcsim {
namespace {

// A segment directly under the IDoc has psgnum 0. In an IDoc with status 51 the numbers are those
// the sender gave, with 0 for what was not a number.
struct StoredSegment {
  std::string segnam;
  unsigned long segnum = 0;
  unsigned long psgnum = 0;
  unsigned level = 0;
  std::string sdata;  // trailing blanks stripped
};

// The control fields are name and value pairs, to be looked up by name: they start in the order of
// the control structure, but come back from the file sorted by name, as JSON objects here sort
// their keys.
struct StoredIDoc {
  std::string docnum;
  std::string status;
  std::string message;
  std::vector<std::pair<std::string, std::string>> control;
  std::vector<StoredSegment> segments;
};

struct IDocStore {
  std::vector<StoredIDoc> idocs;
  // Grows with each stored IDoc and is not lowered when IDocs are forgotten, so a dropped number
  // is not given out again within the same store.
  unsigned long long next_number = kFirstNumber;
  static constexpr unsigned long long kFirstNumber = 100001;
};

nlohmann::json to_json(const IDocStore& store) {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredIDoc& idoc : store.idocs) {
    nlohmann::json control = nlohmann::json::object();
    for (const auto& [field, value] : idoc.control) control[field] = value;
    nlohmann::json segments = nlohmann::json::array();
    for (const StoredSegment& segment : idoc.segments) {
      segments.push_back({{"segnum", segment.segnum},
                          {"segnam", segment.segnam},
                          {"psgnum", segment.psgnum},
                          {"hlevel", segment.level},
                          {"sdata", segment.sdata}});
    }
    list.push_back({{"docnum", idoc.docnum},
                    {"status", idoc.status},
                    {"message", idoc.message},
                    {"control", control},
                    {"segments", segments}});
  }
  // This form is both the content of the IDoc file and, for its "idocs" part, what idocs_json
  // returns. A key changed here must change in from_json too.
  return {{"next_number", store.next_number}, {"idocs", list}};
}

IDocStore from_json(const std::string& text) {
  IDocStore store;
  // An empty file counts as a new store, whose numbers start at kFirstNumber. Other text that is
  // not the expected JSON throws.
  if (text.empty()) return store;
  const nlohmann::json parsed = nlohmann::json::parse(text);
  store.next_number = parsed.at("next_number").get<unsigned long long>();
  for (const nlohmann::json& entry : parsed.at("idocs")) {
    StoredIDoc idoc{entry.at("docnum"), entry.at("status"), entry.at("message"), {}, {}};
    for (const auto& [field, value] : entry.at("control").items()) idoc.control.emplace_back(field, value);
    for (const nlohmann::json& segment : entry.at("segments")) {
      idoc.segments.push_back({segment.at("segnam"), segment.at("segnum"), segment.at("psgnum"), segment.at("hlevel"),
                               segment.at("sdata")});
    }
    store.idocs.push_back(std::move(idoc));
  }
  return store;
}

// The stored IDocs: in memory (guarded by the state's lock, which the builtins and the
// control calls hold), or in a file under an exclusive lock for each change, so that the
// system outlives the processes that send into it, as its LUW records do.
class IDocKeeper {
 public:
  static IDocKeeper& instance() {
    static IDocKeeper* const keeper = new IDocKeeper;
    return *keeper;
  }

  // The change must return a value even when there is nothing to tell, since the file branch keeps
  // the result until the store is written; hence the lambdas that return 0. With a file, the whole
  // store is read and rewritten even for a change that just reads.
  template <class Change>
  auto update(Change change) {
    if (path_.empty()) return change(memory_);
    // The lock has to span both the read and the write: otherwise two processes could draw the
    // same next_number, or one could overwrite the IDocs of the other. If the change throws, the
    // write is not reached.
    const LockedFile file(path_, "IDoc file");
    IDocStore store = from_json(file.read());
    auto result = change(store);
    file.write(to_json(store).dump());
    return result;
  }

  bool keep_in(const std::string& path, std::string& error) {
    // Tested before anything changes, so a path that cannot be opened leaves the current place and
    // its IDocs as they are. An empty path means memory.
    if (!path.empty() && !LockedFile::can_open(path, "rfcsim_keep_idocs", error)) return false;
    path_ = path;
    memory_ = IDocStore{};
    return true;
  }

  // Goes back to the place named by RFCSIM_IDOC_FILE at startup, or to memory if it was not set.
  // IDocs in a file stay there; just those in memory are dropped.
  void clear() {
    memory_ = IDocStore{};
    path_ = startup_path_;
  }

 private:
  IDocKeeper() {
    if (const char* path = std::getenv("RFCSIM_IDOC_FILE"); path != nullptr) startup_path_ = path;
    path_ = startup_path_;
  }

  IDocStore memory_;
  std::string path_;
  std::string startup_path_;
};

// Fixed-length character fields come padded with blanks, which would otherwise spoil comparisons
// with names and with empty text.
std::string utf8_of(u16view text) {
  return utf16_to_utf8(rtrim_blanks(text));
}

std::u16string wide(const std::string& text) {
  std::u16string out;
  utf8_to_utf16(text, out);
  return out;
}

// A number of up to 10 digits, as SEGNUM, PSGNUM and HLEVEL hold them.
bool digits(const std::string& text, unsigned long& value) {
  // Checked before std::stoul, which would throw on text without digits and accept signs, leading
  // blanks and trailing letters. On false, value keeps what it held, and process relies on that.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoul(text);
  return true;
}

// A number longer than width is returned whole: 42 with width 6 gives 000042, 1234567 stays as it
// is.
std::string padded(unsigned long long value, std::size_t width) {
  std::string digits = std::to_string(value);
  return digits.size() >= width ? digits : std::string(width - digits.size(), '0') + digits;
}

// ---- IDOCTYPE_READ_COMPLETE, SEGMENT_READ_COMPLETE ----

void append_fields(TableData& out, const IDocSegmentType& segment) {
  const TypeDesc& type = out.store.type();
  for (std::size_t i = 0; i < segment.fields.size(); ++i) {
    const IDocField& field = segment.fields[i];
    LineRef line = out.store.append();
    set_field(type, line, u"SEGMENTTYP", wide(segment.name));
    set_field(type, line, u"FIELDNAME", wide(field.name));
    set_field(type, line, u"INTLEN", number_text(2 * field.length));  // UTF-16 bytes
    set_field(type, line, u"EXTLEN", number_text(field.length));
    set_field(type, line, u"FIELD_POS", number_text(i + 1));
    // Offsets count from 0 but these positions from 1, and both ends are included: offset 10 with
    // length 5 gives 11 to 15. They count characters of SDATA, not the UTF-16 bytes of INTLEN.
    set_field(type, line, u"BYTE_FIRST", number_text(field.offset + 1));
    set_field(type, line, u"BYTE_LAST", number_text(field.offset + field.length));
    set_field(type, line, u"DATATYPE", wide(field.datatype));
    set_field(type, line, u"DESCRP", wide(field.text));
  }
}

void append_segment(TableData& out, const IDocType& type, std::size_t index) {
  const IDocTypeSegment& entry = type.segments[index];
  const TypeDesc& line_type = out.store.type();
  LineRef line = out.store.append();
  set_field(line_type, line, u"NR", number_text(index + 1));
  set_field(line_type, line, u"SEGMENTTYP", wide(entry.segment->name));
  set_field(line_type, line, u"SEGMENTDEF", wide(entry.segment->definition));
  // The parent is an index into the type's segments, negative at the top. PARPNO holds the
  // parent's NR, one more than its index, which leaves 0 free to mean no parent.
  if (entry.parent >= 0) {
    const auto parent = static_cast<std::size_t>(entry.parent);
    set_field(line_type, line, u"PARSEG", wide(type.segments[parent].segment->name));
    set_field(line_type, line, u"PARPNO", number_text(parent + 1));
  } else {
    set_field(line_type, line, u"PARPNO", u"0");
  }
  set_field(line_type, line, u"MUSTFL", entry.mandatory ? u"X" : u"");
  set_field(line_type, line, u"OCCMIN", number_text(entry.min));
  set_field(line_type, line, u"OCCMAX", number_text(entry.max));
  set_field(line_type, line, u"HLEVEL", number_text(entry.level));
  set_field(line_type, line, u"DESCRP", wide(entry.segment->text));
}

}  // namespace

Outcome idoctype_read_complete(InvokeContext& context) {
  const std::string name = utf8_of(scalar_text(context, u"PI_IDOCTYP"));
  const std::string extension = utf8_of(scalar_text(context, u"PI_CIMTYP"));
  const IDocType* type = context.system.idoc.type(name);
  if (type == nullptr) return raise("OBJECT_UNKNOWN", "Basic type " + name + " is unknown");
  // No extension is known here, so a name in PI_CIMTYP is refused even when the basic type exists.
  // Both refusals come before the tables are cleared.
  if (!extension.empty()) return raise("OBJECT_UNKNOWN", "Extension " + extension + " is unknown");
  TableData& segments = *table(context, u"PT_SEGMENTS");
  TableData& fields = *table(context, u"PT_FIELDS");
  segments.store.clear();
  fields.store.clear();
  for (std::size_t i = 0; i < type->segments.size(); ++i) {
    append_segment(segments, *type, i);
    // Fields are listed once per place in the tree, so a segment type that occurs at two places
    // has its fields in PT_FIELDS twice.
    append_fields(fields, *type->segments[i].segment);
  }
  segments.reset_cursor();
  fields.reset_cursor();
  return {};
}

// Names the tables that idoctype_read_complete dereferences without a test of its own; a table it
// starts to use has to be added here.
std::string check_idoctype_read_complete(const FunctionDesc& desc) {
  return first_problem({need_scalar(desc, u"PI_IDOCTYP"),
                        need_table(desc, u"PT_SEGMENTS", {u"SEGMENTTYP", u"PARSEG", u"OCCMIN", u"OCCMAX"}),
                        need_table(desc, u"PT_FIELDS", {u"SEGMENTTYP", u"FIELDNAME", u"EXTLEN", u"BYTE_FIRST"})});
}

Outcome segment_read_complete(InvokeContext& context) {
  const std::string name = utf8_of(scalar_text(context, u"PI_SEGTYP"));
  const IDocSegmentType* segment = context.system.idoc.segment(name);
  if (segment == nullptr) return raise("SEGMENT_UNKNOWN", "Segment type " + name + " is unknown");
  TableData& fields = *table(context, u"PT_FIELDS");
  // Cleared after the segment is found, so an unknown name leaves the caller's rows alone.
  fields.store.clear();
  append_fields(fields, *segment);
  fields.reset_cursor();
  set_scalar(context, u"PE_SEGDEF", wide(segment->definition));
  return {};
}

std::string check_segment_read_complete(const FunctionDesc& desc) {
  return first_problem({need_scalar(desc, u"PI_SEGTYP"),
                        need_table(desc, u"PT_FIELDS", {u"SEGMENTTYP", u"FIELDNAME", u"EXTLEN", u"BYTE_FIRST"})});
}

namespace {

// ---- inbound processing ----

using Control = std::vector<std::pair<std::string, std::string>>;

// A field that is absent and one that is blank both give empty text, so the checks treat them
// alike.
std::string control_value(const Control& control, const std::string& name) {
  for (const auto& [field, value] : control) {
    if (field == name) return value;
  }
  return {};
}

// The numbers stay text as sent, so that messages can quote them even when they are not numbers.
struct DataRecord {
  std::string segnam;
  std::string segnum;
  std::string psgnum;
  std::string hlevel;
  std::u16string sdata;  // trailing blanks stripped; its length counts UTF-16 units
};

// The segments of one IDoc checked as they come: each one's parent is open,
// the order is the type's, and no segment occurs more often than it may.
class SegmentChecker {
 public:
  // The bottom entry stands for the IDoc itself: type -1 matches the parent index of top segments,
  // and its segnum 0 is the PSGNUM they must carry.
  explicit SegmentChecker(const IDocType& type) : type_(type) { open_.push_back({-1, 0, {}, -1}); }

  // Empty, or what is wrong with the record.
  std::string add(const DataRecord& record, unsigned long expected_segnum, StoredSegment& out) {
    const std::string where = "segment " + record.segnam + " (SEGNUM " + record.segnum + ")";
    unsigned long segnum = 0;
    if (!digits(record.segnum, segnum) || segnum != expected_segnum) {
      return where + ": SEGNUM must be " + padded(expected_segnum, 6) + ", the segments numbered from 1 in order";
    }
    const int index = type_.find(record.segnam);
    if (index < 0) return where + ": not a segment of IDoc type " + type_.name;
    const IDocTypeSegment& entry = type_.segments[static_cast<std::size_t>(index)];
    // A record further up the tree ends the segments below its parent, and this is when their
    // mandatory children are checked. If A with its child B is open and C comes at the top, B and
    // then A are closed.
    const std::string incomplete = close_until(entry.parent);
    if (!incomplete.empty()) return incomplete;
    // close_until stops at the IDoc's entry when the parent is not open. That entry matches a
    // parent of -1, so the index used in the message is not negative.
    if (open_.back().type != entry.parent) {
      return where + ": its parent segment " + type_.segments[static_cast<std::size_t>(entry.parent)].segment->name +
             " does not come before it";
    }
    // The reference holds until the push_back at the end, which may move the entries; parent must
    // not be used after it.
    Open& parent = open_.back();
    // Siblings follow the order of the type's segment list, and an equal index is a repetition:
    // after index 4, 4 and 5 pass and 3 fails.
    if (index < parent.last_child) {
      return where + ": comes after " + type_.segments[static_cast<std::size_t>(parent.last_child)].segment->name +
             ", which the type's order puts after it";
    }
    parent.last_child = index;
    // Counted in the parent's own entry, so the maximum applies afresh under each occurrence of
    // the parent.
    if (++parent.counts[index] > entry.max) {
      return where + ": more than " + std::to_string(entry.max) + " " + entry.segment->name + " " + place(parent);
    }
    unsigned long psgnum = 0;
    // Compared as numbers, so leading zeros do not matter: 1 and 000001 are the same parent.
    if (!digits(record.psgnum, psgnum) || psgnum != parent.segnum) {
      return where + ": PSGNUM " + record.psgnum + " is not its parent's SEGNUM " + padded(parent.segnum, 6);
    }
    unsigned long level = 0;
    if (!digits(record.hlevel, level) || level != entry.level) {
      return where + ": HLEVEL " + record.hlevel + " is not its level " + padded(entry.level, 2);
    }
    // Trailing blanks are already gone, so a record padded to the full width of SDATA passes if
    // its text fits the segment.
    if (record.sdata.size() > entry.segment->length) {
      return where + ": SDATA has " + std::to_string(record.sdata.size()) + " characters, past the segment's " +
             std::to_string(entry.segment->length);
    }
    out = {record.segnam, segnum, psgnum, entry.level, utf16_to_utf8(record.sdata)};
    // Opened even if the type gives it no children; the next record or finish closes it.
    open_.push_back({index, segnum, {}, -1});
    return {};
  }

  // After the last record: every open segment is complete.
  std::string finish() { return close_until(-2); }

 private:
  // One segment on the path from the IDoc down to the latest record. counts is keyed by the index
  // of the child's type, and last_child is the highest such index so far, or -1.
  struct Open {
    int type;  // index in the type's segments; -1: the IDoc itself
    unsigned long segnum;
    std::map<int, unsigned long> counts;
    int last_child;
  };

  std::string place(const Open& open) const {
    if (open.type < 0) return "at the top";
    return "under " + type_.segments[static_cast<std::size_t>(open.type)].segment->name + " (SEGNUM " +
           padded(open.segnum, 6) + ")";
  }

  // Closes the open segments above the one of type `parent` (-2: all of them),
  // checking that each has its mandatory children.
  std::string close_until(int parent) {
    while (!open_.empty() && open_.back().type != parent) {
      // A search for a parent segment must not close the IDoc's entry: more top segments may
      // follow, so its mandatory ones can be judged just at the end, when finish passes -2, which
      // matches no entry.
      if (parent >= -1 && open_.back().type == -1) return {};
      const Open& open = open_.back();
      for (std::size_t i = 0; i < type_.segments.size(); ++i) {
        const IDocTypeSegment& child = type_.segments[i];
        const auto found = open.counts.find(static_cast<int>(i));
        const unsigned long count = found == open.counts.end() ? 0 : found->second;
        // Only min decides here, not the mandatory flag, so a segment type that may be left out
        // needs min 0. With min 2 and one occurrence the IDoc is refused.
        if (child.parent == open.type && count < child.min) {
          return "segment " + child.segment->name + " is mandatory (at least " + std::to_string(child.min) +
                 ") and missing " + place(open);
        }
      }
      open_.pop_back();
    }
    return {};
  }

  const IDocType& type_;
  std::vector<Open> open_;
};

// Empty, or why the control record does not fit this system.
std::string check_control(const IDocSystem& idoc, const Control& control, const std::string& client) {
  // The first failed check gives the message, and the order matters: the message type must be
  // found before its list of basic types is searched, and the partner before its messages and port
  // are read.
  const auto value = [&](const char* name) { return control_value(control, name); };
  if (value("TABNAME") != "EDI_DC40") return "TABNAME is '" + value("TABNAME") + "', not EDI_DC40";
  // A blank MANDT is accepted; the client of the call is filled in after the checks.
  if (!value("MANDT").empty() && value("MANDT") != client) {
    return "client " + value("MANDT") + " is not the client " + client + " the IDoc was sent to";
  }
  if (value("DIRECT") != "2") return "DIRECT is '" + value("DIRECT") + "': an IDoc sent into the system is inbound (2)";
  const std::string message = value("MESTYP");
  const auto uses = idoc.message_types.find(message);
  if (uses == idoc.message_types.end()) return "message type '" + message + "' is unknown";
  const std::string type = value("IDOCTYP");
  if (idoc.type(type) == nullptr) return "basic type '" + type + "' is unknown";
  // A known message type and a known basic type are not enough: the message type's own list must
  // contain the basic type.
  if (std::find(uses->second.begin(), uses->second.end(), type) == uses->second.end()) {
    return "message type " + message + " is not assigned to basic type " + type;
  }
  if (!value("CIMTYP").empty()) return "extension '" + value("CIMTYP") + "' is unknown";
  const std::string sender = value("SNDPRT") + " " + value("SNDPRN");
  const IDocPartner* partner = idoc.partner(value("SNDPRT"), value("SNDPRN"));
  if (partner == nullptr) return "no partner profile for the sender " + sender;
  if (std::find(partner->messages.begin(), partner->messages.end(), message) == partner->messages.end()) {
    return "the partner profile of " + sender + " has no inbound parameters for message type " + message;
  }
  if (value("SNDPOR") != partner->port) {
    return "sender port '" + value("SNDPOR") + "' is not the port " + partner->port + " of partner " + sender;
  }
  if (value("RCVPRT") != "LS" || value("RCVPRN") != idoc.logical_system) {
    return "the receiver " + value("RCVPRT") + " " + value("RCVPRN") + " is not this system (LS " +
           idoc.logical_system + ")";
  }
  if (value("RCVPOR") != idoc.port) {
    return "receiver port '" + value("RCVPOR") + "' is not this system's port " + idoc.port;
  }
  return {};
}

// One IDoc's checks; its status and message, and its segments as stored.
void process(const IDocSystem& idoc, const std::vector<DataRecord>& records, const std::string& client,
             StoredIDoc& out) {
  std::string problem = check_control(idoc, out.control, client);
  if (problem.empty()) {
    // The type can be dereferenced because check_control has already refused an IDOCTYP that is
    // unknown.
    SegmentChecker checker(*idoc.type(control_value(out.control, "IDOCTYP")));
    for (std::size_t i = 0; i < records.size() && problem.empty(); ++i) {
      StoredSegment segment;
      // The expected SEGNUM counts the records of this IDoc, not the rows of the data table, so it
      // starts at 1 for each IDoc.
      problem = checker.add(records[i], i + 1, segment);
      if (problem.empty()) out.segments.push_back(std::move(segment));
    }
    // Runs just when each record passed, so the first problem found is the one reported.
    if (problem.empty()) problem = checker.finish();
  }
  if (!problem.empty()) {
    // The IDoc is stored as it came, with the error: SAP's WE02 shows both.
    out.segments.clear();
    for (const DataRecord& record : records) {
      StoredSegment segment{record.segnam, 0, 0, 0, utf16_to_utf8(record.sdata)};
      unsigned long level = 0;
      // The result is ignored on purpose: for text such as 12A the number stays 0 and the segment
      // is still stored.
      digits(record.segnum, segment.segnum);
      digits(record.psgnum, segment.psgnum);
      digits(record.hlevel, level);
      segment.level = static_cast<unsigned>(level);
      out.segments.push_back(std::move(segment));
    }
  }
  out.status = problem.empty() ? "53" : "51";
  out.message = problem.empty() ? "Application document posted" : problem;
}

Control read_control(TableData& table, std::size_t row) {
  Control control;
  const TypeDesc& type = table.store.type();
  for (const FieldDef& field : type.fields) {
    // Takes each field of the control structure, blank ones too, so that set_control later finds
    // the fields it has to fill.
    control.emplace_back(utf16_to_utf8(field.name), utf8_of(text_of(field, table.store.read(row))));
  }
  return control;
}

DataRecord read_record(TableData& table, std::size_t row) {
  return {utf8_of(field_text(table, row, u"SEGNAM")), utf8_of(field_text(table, row, u"SEGNUM")),
          utf8_of(field_text(table, row, u"PSGNUM")), utf8_of(field_text(table, row, u"HLEVEL")),
          std::u16string(rtrim_blanks(field_text(table, row, u"SDATA")))};
}

// For a call that cannot be split into IDocs at all, as opposed to a faulty IDoc, which is stored
// with status 51. The message variable takes the first 50 bytes, and the outcome keeps the full
// text.
Outcome call_error(const std::string& text) {
  AbapMessage message{"RFCSIM", "A", "001", text.substr(0, 50), "", "", ""};
  return {RFC_ABAP_MESSAGE, "RFC_ABAP_MESSAGE", text, message};
}

// Changes a field that is there and adds none: without STATUS in the control structure, the status
// is kept in StoredIDoc alone.
void set_control(Control& control, const std::string& name, const std::string& value) {
  for (auto& [field, text] : control) {
    if (field == name) text = value;
  }
}

}  // namespace

// Records are first grouped by IDoc, then each IDoc is checked, and all are stored at the end. An
// error in the grouping ends the call before anything is stored, while an IDoc that fails its
// checks does not fail the call: it is stored with status 51 and the caller gets success.
Outcome idoc_inbound_asynchronous(InvokeContext& context) {
  TableData& controls = *table(context, u"IDOC_CONTROL_REC_40");
  TableData& data = *table(context, u"IDOC_DATA_REC_40");
  std::vector<StoredIDoc> received(controls.store.rows());
  std::map<std::string, std::size_t> by_docnum;
  for (std::size_t i = 0; i < received.size(); ++i) {
    received[i].control = read_control(controls, i);
    // The sender's DOCNUM serves to tie data records to their control record, so it must be unique
    // within the call. Two blank ones also count as duplicates.
    if (!by_docnum.emplace(control_value(received[i].control, "DOCNUM"), i).second) {
      return call_error("Two control records have the DOCNUM " + control_value(received[i].control, "DOCNUM"));
    }
  }
  // Data records belong to their IDoc by DOCNUM; the rows of several IDocs may interleave.
  std::vector<std::vector<DataRecord>> records(received.size());
  for (std::size_t row = 0; row < data.store.rows(); ++row) {
    const std::string docnum = utf8_of(field_text(data, row, u"DOCNUM"));
    const auto owner = by_docnum.find(docnum);
    if (owner == by_docnum.end()) return call_error("A data record has the DOCNUM " + docnum + " of no control record");
    // Keeps the order of the rows within each IDoc: rows for A, B, A give A the first and third,
    // and SEGNUM is checked against that order.
    records[owner->second].push_back(read_record(data, row));
  }
  const std::string client = context.session != nullptr ? context.session->client : context.system.logon.client;
  for (std::size_t i = 0; i < received.size(); ++i) {
    // Must come before MANDT is overwritten, since the check compares the client as sent.
    process(context.system.idoc, records[i], client, received[i]);
    set_control(received[i].control, "STATUS", received[i].status);
    set_control(received[i].control, "MANDT", client);
  }
  // One update for the whole call gives its IDocs consecutive numbers and, with a file, writes
  // them together.
  IDocKeeper::instance().update([&](IDocStore& stored) {
    for (StoredIDoc& idoc : received) {
      // The sender's number is replaced by the system's own, 16 digits wide: the first is
      // 0000000000100001.
      idoc.docnum = padded(stored.next_number++, 16);
      set_control(idoc.control, "DOCNUM", idoc.docnum);
      stored.idocs.push_back(std::move(idoc));
    }
    return 0;
  });
  return {};
}

std::string check_idoc_inbound_asynchronous(const FunctionDesc& desc) {
  return first_problem(
      {need_table(desc, u"IDOC_CONTROL_REC_40", {u"TABNAME", u"DOCNUM", u"IDOCTYP", u"MESTYP"}),
       need_table(desc, u"IDOC_DATA_REC_40", {u"SEGNAM", u"DOCNUM", u"SEGNUM", u"PSGNUM", u"HLEVEL", u"SDATA"})});
}

void clear_idocs() {
  IDocKeeper::instance().clear();
}

bool keep_idocs(const std::string& path, std::string& error) {
  return IDocKeeper::instance().keep_in(path, error);
}

std::size_t idoc_count() {
  return IDocKeeper::instance().update([](IDocStore& stored) { return stored.idocs.size(); });
}

// Takes a count from idoc_count and drops the IDocs stored behind that position. next_number
// stays, so the numbers of the dropped ones leave a gap.
void forget_idocs_after(std::size_t count) {
  IDocKeeper::instance().update([count](IDocStore& stored) {
    // The test matters because resize would otherwise fill a shorter list with empty IDocs.
    if (stored.idocs.size() > count) stored.idocs.resize(count);
    return 0;
  });
}

// Returns just the list, without next_number; with no IDocs it is an empty JSON array.
std::string idocs_json() {
  return IDocKeeper::instance().update([](IDocStore& stored) { return to_json(stored).at("idocs").dump(); });
}

}  // namespace rfcsim
