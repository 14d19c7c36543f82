#include "builtins.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "builtin_params.h"
#include "generated.h"
#include "idoc.h"
#include "read_table.h"
#include "state.h"
#include "text.h"

namespace rfcsim {

// Builds the result for an ABAP exception. Nothing is thrown: a builtin has to return this value,
// and anything it wrote to the parameters before then stays written.
Outcome raise(std::string key, std::string message) {
  return {RFC_ABAP_EXCEPTION, std::move(key), std::move(message)};
}

// ---- access to the function's parameters, for the builtins ----

// The parameter's field in the function's line, if it has that name and a type of the kind wanted.
const FieldDef* param_field(const FunctionDesc& desc, u16view name, bool (*wanted)(RFCTYPE)) {
  const int index = desc.find(name);
  // An unknown name and a parameter of the wrong kind both end in null, so callers cannot tell
  // them apart and treat both as absent.
  if (index < 0) return nullptr;
  const FieldDef& field = desc.param_line.fields[static_cast<std::size_t>(index)];
  return wanted(field.type) ? &field : nullptr;
}

bool is_table(RFCTYPE type) {
  return type == RFCTYPE_TABLE;
}

bool is_structure(RFCTYPE type) {
  return type == RFCTYPE_STRUCTURE;
}

// Reads row 0, because a call's parameters form a single line. An absent parameter gives the same
// empty text as an empty one.
std::u16string scalar_text(InvokeContext& context, u16view name) {
  const FieldDef* field = param_field(*context.function.desc, name, is_scalar);
  if (field == nullptr) return {};
  return text_of(*field, context.function.params.read(0));
}

// Goes through text, so any scalar type works. strtol skips leading blanks and stops at the first
// character that is not a digit: "12 " gives 12, empty text gives 0, and values out of range
// become LONG_MIN or LONG_MAX.
long scalar_number(InvokeContext& context, u16view name) {
  const std::string text = utf16_to_utf8(scalar_text(context, name));
  return std::strtol(text.c_str(), nullptr, 10);
}

// Does nothing when the parameter is absent or not a scalar. This lets a builtin write optional
// results such as RESPTEXT without its check demanding them.
void set_scalar(InvokeContext& context, u16view name, u16view text) {
  const FieldDef* field = param_field(*context.function.desc, name, is_scalar);
  if (field == nullptr) return;
  write_text(*field, context.function.params.write(0), text.data(), text.size());
}

// Takes the parameter line for writing even if the caller just reads, since the result is a
// modifiable table. Builtins that dereference the result directly depend on need_table having
// accepted the function.
TableData* table(InvokeContext& context, u16view name) {
  const FieldDef* field = param_field(*context.function.desc, name, is_table);
  if (field == nullptr) return nullptr;
  return &nested_table(context.function.params.write(0), *field);
}

// A STRUCTURE parameter: its line type and where its line starts.
struct StructureParam {
  const TypeDesc* type;
  LineRef line;
};

// Returns false and leaves out unchanged if there is no such structure. Otherwise the line is
// moved forward by the field's offset, so that offsets in the structure's own type apply: a
// structure at byte 8 starts at data + 8. The pool stays that of the enclosing line.
bool structure(InvokeContext& context, u16view name, StructureParam& out) {
  const FieldDef* field = param_field(*context.function.desc, name, is_structure);
  if (field == nullptr) return false;
  const LineRef line = context.function.params.write(0);
  out = {field->typeDesc, {line.data + field->ucOffset, line.pool}};
  return true;
}

// Fields a builtin writes but the JSON did not declare are skipped.
void set_field(const TypeDesc& type, LineRef line, u16view name, u16view text) {
  const int index = type.find(name);
  if (index >= 0) write_text(type.fields[static_cast<std::size_t>(index)], line, text.data(), text.size());
}

// Gives empty text for a field the line type does not have, the same as for an empty field.
std::u16string field_text(TableData& data, std::size_t row, u16view name) {
  const int index = data.store.type().find(name);
  if (index < 0) return {};
  return text_of(data.store.type().fields[static_cast<std::size_t>(index)], data.store.read(row));
}

std::u16string number_text(std::size_t value) {
  return widen_ascii(std::to_string(value));
}

namespace {

std::u16string u16(std::string_view text) {
  std::u16string out;
  utf8_to_utf16(text, out);
  return out;
}

}  // namespace

// ---- interface checks at load time ----

std::string need_scalar(const FunctionDesc& desc, u16view name) {
  if (param_field(desc, name, is_scalar) == nullptr) return "needs a scalar parameter " + utf16_to_utf8(name);
  return {};
}

// Reports just the first missing field. With an empty list it checks no more than that the table
// exists, as for RFCTABLE.
std::string need_table(const FunctionDesc& desc, u16view name, std::initializer_list<u16view> fields) {
  const FieldDef* table = param_field(desc, name, is_table);
  if (table == nullptr) return "needs a TABLE parameter " + utf16_to_utf8(name);
  for (u16view field : fields) {
    if (table->typeDesc->find(field) < 0) {
      return "table " + utf16_to_utf8(name) + " needs a field " + utf16_to_utf8(field);
    }
  }
  return {};
}

std::string need_structure(const FunctionDesc& desc, u16view name) {
  if (param_field(desc, name, is_structure) == nullptr) return "needs a STRUCTURE parameter " + utf16_to_utf8(name);
  return {};
}

// The argument list is built before this runs, so every check is evaluated even if an earlier one
// failed. Each must therefore work on its own; the order decides which message is reported.
std::string first_problem(std::initializer_list<std::string> problems) {
  for (const std::string& problem : problems) {
    if (!problem.empty()) return problem;
  }
  return {};
}

namespace {

// ---- STFC_CONNECTION, RFC_PING, STFC_STRUCTURE ----

std::u16string response_text(InvokeContext& context) {
  const Session& session = *context.session;
  return u16("SAP R/3 Rel. 750 (rfcsim)   Sysid: " + session.sysid + "   Host: " + session.host +
             "   Client: " + session.client + "   User: " + session.user + "   Language: " + session.language);
}

// ECHOTEXT is converted through text, so it may differ in type or length from REQUTEXT.
Outcome stfc_connection(InvokeContext& context) {
  set_scalar(context, u"ECHOTEXT", scalar_text(context, u"REQUTEXT"));
  set_scalar(context, u"RESPTEXT", response_text(context));
  return {};
}

std::string check_stfc_connection(const FunctionDesc& desc) {
  return first_problem({need_scalar(desc, u"REQUTEXT"), need_scalar(desc, u"ECHOTEXT")});
}

// A default Outcome is what the builtins return on success; a ping has nothing else to deliver.
Outcome rfc_ping(InvokeContext&) {
  return {};
}

std::string check_nothing(const FunctionDesc&) {
  return {};
}

Outcome stfc_structure(InvokeContext& context) {
  StructureParam imported{};
  StructureParam echoed{};
  // Copies if both structures are declared, otherwise skips the echo. One type describes both
  // lines here, which holds because check_stfc_structure insists on the same line type.
  if (structure(context, u"IMPORTSTRUCT", imported) && structure(context, u"ECHOSTRUCT", echoed)) {
    copy_line(*imported.type, {imported.line.data, imported.line.pool}, echoed.line);
  }
  TableData& rows = *table(context, u"RFCTABLE");
  // Counted before the append, so the new row can carry its own one-based number: with 2 rows sent
  // by the caller, RFCINT4 becomes 3 and RFCDATA2 "row 3". The caller's rows are kept.
  const std::size_t before = rows.store.rows();
  LineRef line = rows.store.append();
  const TypeDesc& type = rows.store.type();
  set_field(type, line, u"RFCFLOAT", u"1.5");
  set_field(type, line, u"RFCCHAR1", u"X");
  set_field(type, line, u"RFCINT2", u"2");
  set_field(type, line, u"RFCINT1", u"1");
  set_field(type, line, u"RFCICHAR4", u"SIM");
  set_field(type, line, u"RFCINT4", number_text(before + 1));
  set_field(type, line, u"RFCHEX3", u"0A0B0C");
  set_field(type, line, u"RFCCHAR2", u"RS");
  set_field(type, line, u"RFCTIME", u"123456");
  set_field(type, line, u"RFCDATE", u"20240229");
  set_field(type, line, u"RFCDATA1", u"appended by STFC_STRUCTURE");
  set_field(type, line, u"RFCDATA2", u"row " + number_text(before + 1));
  // Leaves the cursor on the appended row, counted from zero, where the other table builtins reset
  // it.
  rows.current = rows.store.rows() - 1;
  set_scalar(context, u"RESPTEXT", response_text(context));
  return {};
}

std::string check_stfc_structure(const FunctionDesc& desc) {
  const FieldDef* imported = param_field(desc, u"IMPORTSTRUCT", is_structure);
  const FieldDef* echoed = param_field(desc, u"ECHOSTRUCT", is_structure);
  // Compares descriptor addresses, so two separately described types with identical fields are
  // refused. A missing structure is accepted, because the run function then skips the copy.
  if (imported != nullptr && echoed != nullptr && imported->typeDesc != echoed->typeDesc) {
    return "IMPORTSTRUCT and ECHOSTRUCT need the same line type";
  }
  return need_table(desc, u"RFCTABLE", {});
}

// ---- RFC_SYSTEM_INFO ----

// The first host of the logon data that is an IPv4 address, else the loopback address.
std::string ip_address(const Logon& logon) {
  for (const std::string& host : logon.hosts) {
    // Looks at the form alone: digits and dots, with exactly three dots. A name such as
    // "sim.local" fails on its letters, and the search moves on to the next host.
    const bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos &&
                        std::count(host.begin(), host.end(), '.') == 3;
    if (dotted) return host;
  }
  return "127.0.0.1";
}

Outcome rfc_system_info(InvokeContext& context) {
  StructureParam info{};
  if (!structure(context, u"RFCSI_EXPORT", info)) return {};
  const Logon& logon = context.system.logon;
  // The name is taken from the first host, while the address may come from a later one. With no
  // hosts at all the two fall back separately, to "localhost" and the loopback address.
  const std::string host = logon.hosts.empty() ? "localhost" : logon.hosts.front();
  const std::string address = ip_address(logon);
  // All values are text that write_text converts to the declared field type. Leading blanks in
  // RFCMACH and RFCTZONE are part of the value.
  const std::pair<const char16_t*, std::string> values[] = {
      {u"RFCPROTO", "011"},
      {u"RFCCHARTYP", "4103"},  // UTF-16, little endian
      {u"RFCINTTYP", "LIT"},
      {u"RFCFLOTYP", "IE3"},
      {u"RFCDEST", host + "_" + logon.sysid + "_" + logon.sysnr},
      {u"RFCHOST", host},  // cut to its 8 characters, as short host names are
      {u"RFCSYSID", logon.sysid},
      {u"RFCDATABS", logon.sysid},
      {u"RFCDBHOST", host},
      {u"RFCDBSYS", "HDB"},
      {u"RFCSAPRL", "750"},
      {u"RFCMACH", "  390"},
      {u"RFCOPSYS", "Linux"},
      {u"RFCTZONE", "     0"},
      {u"RFCDAYST", ""},
      {u"RFCIPADDR", address},
      {u"RFCKERNRL", "753"},
      {u"RFCHOST2", host},
      {u"RFCSI_RESV", ""},
      {u"RFCIPV6ADDR", "::ffff:" + address},
  };
  for (const auto& value : values) set_field(*info.type, info.line, value.first, u16(value.second));
  return {};
}

std::string check_rfc_system_info(const FunctionDesc& desc) {
  return need_structure(desc, u"RFCSI_EXPORT");
}

// ---- DDIF_FIELDINFO_GET ----

Outcome ddif_fieldinfo_get(InvokeContext& context) {
  // Trailing blanks are removed because a fixed-length character parameter is padded with them,
  // and the padded name would not match a dictionary entry.
  const std::u16string name(rtrim_blanks(scalar_text(context, u"TABNAME")));
  // Tables are searched before structures, so a name present in both resolves to the table. An
  // unknown name is raised before the output table is touched.
  const DictTable* dict = context.system.table(name);
  const bool of_structure = dict == nullptr;
  if (of_structure) dict = context.system.structure(name);
  if (dict == nullptr) return raise("NOT_FOUND", "Table " + utf16_to_utf8(name) + " is not active in the dictionary");
  const std::u16string only(rtrim_blanks(scalar_text(context, u"FIELDNAME")));
  TableData& out = *table(context, u"DFIES_TAB");
  out.store.clear();
  const TypeDesc& type = out.store.type();
  for (std::size_t i = 0; i < dict->fields.size(); ++i) {
    const DictField& field = dict->fields[i];
    // An empty FIELDNAME selects all fields; otherwise the match is exact, including case.
    if (!only.empty() && field.name16 != only) continue;
    LineRef line = out.store.append();
    set_field(type, line, u"TABNAME", name);
    set_field(type, line, u"FIELDNAME", field.name16);
    set_field(type, line, u"LANGU", u"E");
    // Counts the skipped fields too: asking for just the third field returns one row with POSITION
    // 3.
    set_field(type, line, u"POSITION", number_text(i + 1));
    set_field(type, line, u"OFFSET", number_text(field.rfc->ucOffset));
    set_field(type, line, u"LENG", number_text(field.length));
    set_field(type, line, u"INTLEN", number_text(field.intlen));
    set_field(type, line, u"OUTPUTLEN", number_text(field.outputlen));
    set_field(type, line, u"DECIMALS", number_text(field.decimals));
    set_field(type, line, u"DATATYPE", u16(field.datatype));
    set_field(type, line, u"INTTYPE", std::u16string(1, static_cast<char16_t>(field.inttype)));
    // The dictionary entry holds one text, so the five label fields all receive the same one.
    static const char16_t* const kTextFields[] = {u"FIELDTEXT", u"REPTEXT", u"SCRTEXT_S", u"SCRTEXT_M", u"SCRTEXT_L"};
    for (const char16_t* text_field : kTextFields) {
      set_field(type, line, text_field, field.text);
    }
    set_field(type, line, u"KEYFLAG", field.key ? u"X" : u"");
    set_field(type, line, u"REFTABLE", u16(field.reftable));
    set_field(type, line, u"REFFIELD", u16(field.reffield));
    // A nested structure or table names its line type, as a component typed by it would.
    if (field.rfc->typeDesc != nullptr) set_field(type, line, u"ROLLNAME", field.rfc->typeDesc->name);
  }
  out.reset_cursor();
  // No row was made, usually because the requested field does not exist. By now the table has been
  // emptied, and DDOBJTYPE is left unset.
  if (out.store.rows() == 0) {
    return raise("NOT_FOUND", "Field " + utf16_to_utf8(only) + " not found in table " + utf16_to_utf8(name));
  }
  set_scalar(context, u"DDOBJTYPE", of_structure ? u"INTTAB" : u"TRANSP");
  return {};
}

// Demands the minimum: every other DFIES_TAB column, FIELDNAME as a parameter and DDOBJTYPE are
// optional, since the helpers skip what is not declared.
std::string check_ddif_fieldinfo_get(const FunctionDesc& desc) {
  return first_problem({need_scalar(desc, u"TABNAME"), need_table(desc, u"DFIES_TAB", {u"FIELDNAME"})});
}

// ---- ECHO_IMPORTS, GENERATE_ROWS ----

Outcome echo_imports(InvokeContext& context) {
  FunctionData& function = context.function;
  TableData& result = *table(context, u"RESULT");
  result.store.clear();
  const TypeDesc& type = result.store.type();
  // The index i is shared by params, was_set, raw_texts and the fields of param_line, so these
  // must stay in the same order.
  for (std::size_t i = 0; i < function.desc->params.size(); ++i) {
    const ParamDef& def = function.desc->params[i];
    if (!is_scalar(def.field.type) || (def.direction != RFC_IMPORT && def.direction != RFC_CHANGING)) continue;
    // A parameter marked in was_set is echoed from raw_texts, not read back from its typed field,
    // where conversion could have changed it. The others show what the parameter line currently
    // holds.
    const std::u16string text = function.was_set[i]
                                    ? function.raw_texts[i]
                                    : text_of(function.desc->param_line.fields[i], function.params.read(0));
    LineRef line = result.store.append();
    set_field(type, line, u"NAME", def.field.name);
    set_field(type, line, u"VALUE", text);
  }
  result.reset_cursor();
  return {};
}

std::string check_echo_imports(const FunctionDesc& desc) {
  return need_table(desc, u"RESULT", {u"NAME", u"VALUE"});
}

// The user's session on the server keeps VALUE between calls, as the global
// data of a function group does; RfcResetServerContext or a new logon ends it.
Outcome session_set(InvokeContext& context) {
  // Without session memory the call still succeeds and the value is dropped.
  if (context.memory != nullptr) context.memory->value = scalar_text(context, u"VALUE");
  return {};
}

// VALUE as stored in this session (empty if none), CALLS the RfcInvoke calls
// of the session, this one included.
Outcome session_get(InvokeContext& context) {
  // Without session memory VALUE and CALLS keep what they held before the call.
  if (context.memory == nullptr) return {};
  set_scalar(context, u"VALUE", context.memory->value);
  set_scalar(context, u"CALLS", number_text(context.memory->calls));
  return {};
}

// Serves both session functions. CALLS is not demanded, so a function without it works and the
// count is not delivered.
std::string check_session(const FunctionDesc& desc) {
  return need_scalar(desc, u"VALUE");
}

// Computes rows on demand instead of storing them, so a large ROWCOUNT needs no memory for its
// rows here. A row's content follows from its number and the line type alone. The object holds no
// other state than the count, so several tables with different line types can share it.
class GeneratedRows : public RowSource {
 public:
  explicit GeneratedRows(std::size_t count) : count_(count) {}
  std::size_t rows() const override { return count_; }
  bool writes_every_field() const override { return true; }
  void fill(std::size_t row, const TypeDesc& type, LineRef line) const override {
    // Rows are made each time they are read: the common types skip the
    // general text path.
    fill_fields(DecimalDigits(row), type, line);
  }

 private:
  static void fill_fields(const DecimalDigits& row_digits, const TypeDesc& type, LineRef line) {
    // The digits of the row number are worked out once per row and passed down, so nested
    // structures reuse them.
    const std::size_t row = row_digits.value();
    std::u16string text;
    // j is the position within the current type and starts again at 0 in a nested structure. Since
    // it feeds the generated values, reordering fields changes the data.
    for (std::size_t j = 0; j < type.fields.size(); ++j) {
      const FieldDef& field = type.fields[j];
      if (field.type == RFCTYPE_STRUCTURE) {
        // The structure's fields as if they were a row of their own; nested tables stay empty.
        fill_fields(row_digits, *field.typeDesc, {line.data + field.ucOffset, line.pool});
        continue;
      }
      if (field.type == RFCTYPE_TABLE) continue;
      char16_t units[kShortTextUnits];
      std::size_t length = 0;
      // Tries the cheapest path first: short text, then unsigned numbers, then general text
      // conversion.
      if (generated_short_text(field, row_digits, j, units, length)) {
        write_digits_or_letters(field, line, units, length);
        continue;
      }
      std::uint64_t number = 0;
      // If either step declines the field, control falls through to the general path below, so
      // each field handled here still gets a value.
      if (generated_unsigned(field, row, number) && write_unsigned(field, line, number)) continue;
      text.clear();
      append_generated(text, field, row, j);
      write_text(field, line, text);
    }
  }

  std::size_t count_;
};

Outcome generate_rows(InvokeContext& context) {
  // Negative counts are raised to 0 before the cast, because -5 as an unsigned size would become
  // an enormous row count.
  const long requested = scalar_number(context, u"ROWCOUNT");
  const auto count = static_cast<std::size_t>(std::max(0L, requested));
  const auto rows = std::make_shared<GeneratedRows>(count);
  for (const ParamDef& def : context.function.desc->params) {
    // Table-typed parameters with another direction are left alone. The type test also guarantees
    // that table() finds the parameter, so its result can be dereferenced.
    if (def.field.type != RFCTYPE_TABLE || def.direction != RFC_TABLES) continue;
    TableData& data = *table(context, def.field.name);
    data.store.set_source(rows);
    data.reset_cursor();
  }
  return {};
}

std::string check_generate_rows(const FunctionDesc& desc) {
  return need_scalar(desc, u"ROWCOUNT");
}

constexpr BuiltinInfo kBuiltins[] = {
    {"STFC_CONNECTION", stfc_connection, check_stfc_connection},
    {"RFC_PING", rfc_ping, check_nothing},
    {"STFC_STRUCTURE", stfc_structure, check_stfc_structure},
    {"RFC_SYSTEM_INFO", rfc_system_info, check_rfc_system_info},
    {"DDIF_FIELDINFO_GET", ddif_fieldinfo_get, check_ddif_fieldinfo_get},
    {"RFC_READ_TABLE", rfc_read_table, check_rfc_read_table},
    {"ECHO_IMPORTS", echo_imports, check_echo_imports},
    {"GENERATE_ROWS", generate_rows, check_generate_rows},
    {"SESSION_SET", session_set, check_session},
    {"SESSION_GET", session_get, check_session},
    {"IDOCTYPE_READ_COMPLETE", idoctype_read_complete, check_idoctype_read_complete},
    {"SEGMENT_READ_COMPLETE", segment_read_complete, check_segment_read_complete},
    {"IDOC_INBOUND_ASYNCHRONOUS", idoc_inbound_asynchronous, check_idoc_inbound_asynchronous},
};

void write_returns(InvokeContext& context) {
  const FunctionDesc& desc = *context.function.desc;
  if (!desc.returned) return;
  // The configured values belong to the function's description and are only read here, so every
  // call starts from the same ones.
  const ConstLine from{desc.returned->lines.data(), &desc.returned->pool};
  const LineRef to = context.function.params.write(0);
  // Field by field: the other parameters keep what the caller set.
  for (const std::size_t param : desc.returned_params) copy_field(desc.param_line.fields[param], from, to);
}

}  // namespace

// Matches the exact name, including case, and returns null if there is none.
const BuiltinInfo* find_builtin(std::string_view name) {
  const auto* hit = std::find_if(std::begin(kBuiltins), std::end(kBuiltins),
                                 [name](const BuiltinInfo& info) { return name == info.name; });
  return hit == std::end(kBuiltins) ? nullptr : hit;
}

// Joins the names in array order, separated by commas, for use in messages or listings.
std::string builtin_names() {
  std::string names;
  for (const BuiltinInfo& info : kBuiltins) names += (names.empty() ? "" : ", ") + std::string(info.name);
  return names;
}

// The order sets the priority: a configured error wins over a builtin, and a builtin over
// configured return values. In the first two cases write_returns is not reached, so those values
// have no effect.
Outcome run_behaviour(InvokeContext& context) {
  const FunctionDesc& desc = *context.function.desc;
  if (desc.raises) return {desc.raise_rc, desc.raise_key, desc.raise_message, desc.raise_abap_message};
  if (desc.builtin != nullptr) return desc.builtin->run(context);
  write_returns(context);
  return {};
}

}  // namespace rfcsim
