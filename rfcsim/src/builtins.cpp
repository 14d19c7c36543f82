#include "builtins.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "builtin_params.h"
#include "read_table.h"
#include "state.h"
#include "text.h"

namespace rfcsim {

Outcome raise(std::string key, std::string message) {
  return {RFC_ABAP_EXCEPTION, std::move(key), std::move(message)};
}

// ---- access to the function's parameters, for the builtins ----

const ParamDef* param(const FunctionDesc& desc, u16view name) {
  const int index = desc.find(name);
  return index < 0 ? nullptr : &desc.params[static_cast<std::size_t>(index)];
}

std::u16string scalar_text(InvokeContext& context, u16view name) {
  const ParamDef* def = param(*context.function.desc, name);
  if (def == nullptr || def->scalar < 0) return {};
  const FieldDef& field = context.function.desc->scalar_line.fields[static_cast<std::size_t>(def->scalar)];
  return text_of(field, context.function.scalars.read(0));
}

long scalar_number(InvokeContext& context, u16view name) {
  const std::string text = utf16_to_utf8(scalar_text(context, name));
  return std::strtol(text.c_str(), nullptr, 10);
}

void set_scalar(InvokeContext& context, u16view name, u16view text) {
  const ParamDef* def = param(*context.function.desc, name);
  if (def == nullptr || def->scalar < 0) return;
  const FieldDef& field = context.function.desc->scalar_line.fields[static_cast<std::size_t>(def->scalar)];
  write_text(field, context.function.scalars.write(0), text.data(), text.size());
}

TableData* table(InvokeContext& context, u16view name) {
  const int index = context.function.desc->find_table(name);
  if (index < 0) return nullptr;
  return &State::instance().table(context.function, static_cast<std::size_t>(index));
}

// Fields a builtin writes but the JSON did not declare are skipped.
void set_field(const TypeDesc& type, LineRef line, u16view name, u16view text) {
  const int index = type.find(name);
  if (index >= 0) write_text(type.fields[static_cast<std::size_t>(index)], line, text.data(), text.size());
}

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
  const ParamDef* def = param(desc, name);
  if (def == nullptr || def->scalar < 0) return "needs a scalar parameter " + utf16_to_utf8(name);
  return {};
}

std::string need_table(const FunctionDesc& desc, u16view name, std::initializer_list<u16view> fields) {
  const ParamDef* def = param(desc, name);
  if (def == nullptr || def->table < 0) return "needs a TABLE parameter " + utf16_to_utf8(name);
  for (u16view field : fields) {
    if (def->field.typeDesc->find(field) < 0) {
      return "table " + utf16_to_utf8(name) + " needs a field " + utf16_to_utf8(field);
    }
  }
  return {};
}

std::string first_problem(std::initializer_list<std::string> problems) {
  for (const std::string& problem : problems) {
    if (!problem.empty()) return problem;
  }
  return {};
}

namespace {

// ---- STFC_CONNECTION, RFC_PING, STFC_STRUCTURE ----

std::u16string response_text(InvokeContext& context) {
  const Logon& logon = context.system.logon;
  return u16("SAP R/3 Rel. 750 (rfcsim)   Sysid: " + logon.sysid + "   Client: " + logon.client +
             "   User: " + context.user);
}

Outcome stfc_connection(InvokeContext& context) {
  set_scalar(context, u"ECHOTEXT", scalar_text(context, u"REQUTEXT"));
  set_scalar(context, u"RESPTEXT", response_text(context));
  return {};
}

std::string check_stfc_connection(const FunctionDesc& desc) {
  return first_problem({need_scalar(desc, u"REQUTEXT"), need_scalar(desc, u"ECHOTEXT")});
}

Outcome rfc_ping(InvokeContext&) {
  return {};
}

std::string check_nothing(const FunctionDesc&) {
  return {};
}

Outcome stfc_structure(InvokeContext& context) {
  TableData& rows = *table(context, u"RFCTABLE");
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
  rows.current = rows.store.rows() - 1;
  set_scalar(context, u"RESPTEXT", response_text(context));
  return {};
}

std::string check_stfc_structure(const FunctionDesc& desc) {
  return need_table(desc, u"RFCTABLE", {});
}

// ---- DDIF_FIELDINFO_GET ----

Outcome ddif_fieldinfo_get(InvokeContext& context) {
  const std::u16string name(rtrim_blanks(scalar_text(context, u"TABNAME")));
  const DictTable* dict = context.system.table(name);
  if (dict == nullptr) return raise("NOT_FOUND", "Table " + utf16_to_utf8(name) + " is not active in the dictionary");
  const std::u16string only(rtrim_blanks(scalar_text(context, u"FIELDNAME")));
  TableData& out = *table(context, u"DFIES_TAB");
  out.store.clear();
  const TypeDesc& type = out.store.type();
  for (std::size_t i = 0; i < dict->fields.size(); ++i) {
    const DictField& field = dict->fields[i];
    if (!only.empty() && field.name16 != only) continue;
    LineRef line = out.store.append();
    set_field(type, line, u"TABNAME", name);
    set_field(type, line, u"FIELDNAME", field.name16);
    set_field(type, line, u"LANGU", u"E");
    set_field(type, line, u"POSITION", number_text(i + 1));
    set_field(type, line, u"OFFSET", number_text(field.rfc->ucOffset));
    set_field(type, line, u"LENG", number_text(field.length));
    set_field(type, line, u"INTLEN", number_text(field.intlen));
    set_field(type, line, u"OUTPUTLEN", number_text(field.outputlen));
    set_field(type, line, u"DECIMALS", number_text(field.decimals));
    set_field(type, line, u"DATATYPE", u16(field.datatype));
    set_field(type, line, u"INTTYPE", std::u16string(1, static_cast<char16_t>(field.inttype)));
    static const char16_t* const kTextFields[] = {u"FIELDTEXT", u"REPTEXT", u"SCRTEXT_S", u"SCRTEXT_M", u"SCRTEXT_L"};
    for (const char16_t* text_field : kTextFields) {
      set_field(type, line, text_field, field.text);
    }
    set_field(type, line, u"KEYFLAG", field.key ? u"X" : u"");
  }
  out.reset_cursor();
  if (out.store.rows() == 0) {
    return raise("NOT_FOUND", "Field " + utf16_to_utf8(only) + " not found in table " + utf16_to_utf8(name));
  }
  set_scalar(context, u"DDOBJTYPE", u"TRANSP");
  return {};
}

std::string check_ddif_fieldinfo_get(const FunctionDesc& desc) {
  return first_problem({need_scalar(desc, u"TABNAME"), need_table(desc, u"DFIES_TAB", {u"FIELDNAME"})});
}

// ---- ECHO_IMPORTS, GENERATE_ROWS ----

Outcome echo_imports(InvokeContext& context) {
  FunctionData& function = context.function;
  TableData& result = *table(context, u"RESULT");
  result.store.clear();
  const TypeDesc& type = result.store.type();
  for (const ParamDef& def : function.desc->params) {
    if (def.scalar < 0 || (def.direction != RFC_IMPORT && def.direction != RFC_CHANGING)) continue;
    const auto scalar = static_cast<std::size_t>(def.scalar);
    const std::u16string text = function.was_set[scalar]
                                    ? function.raw_texts[scalar]
                                    : text_of(function.desc->scalar_line.fields[scalar], function.scalars.read(0));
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

class GeneratedRows : public RowSource {
 public:
  explicit GeneratedRows(std::size_t count) : count_(count) {}
  std::size_t rows() const override { return count_; }
  bool writes_every_field() const override { return true; }
  void fill(std::size_t row, const TypeDesc& type, LineRef line) const override {
    // Rows are made each time they are read: the common types skip the
    // general text path.
    const DecimalDigits row_digits(row);
    std::u16string text;
    for (std::size_t j = 0; j < type.fields.size(); ++j) {
      const FieldDef& field = type.fields[j];
      char16_t units[kShortTextUnits];
      std::size_t length = 0;
      if (generated_short_text(field, row_digits, j, units, length)) {
        write_digits_or_letters(field, line, units, length);
        continue;
      }
      std::uint64_t number = 0;
      if (generated_unsigned(field, row, number) && write_unsigned(field, line, number)) continue;
      text.clear();
      append_generated(text, field, row, j);
      write_text(field, line, text);
    }
  }

 private:
  std::size_t count_;
};

Outcome generate_rows(InvokeContext& context) {
  const long requested = scalar_number(context, u"ROWCOUNT");
  const auto count = static_cast<std::size_t>(std::max(0L, requested));
  const auto rows = std::make_shared<GeneratedRows>(count);
  for (const ParamDef& def : context.function.desc->params) {
    if (def.table < 0 || def.direction != RFC_TABLES) continue;
    TableData& data = State::instance().table(context.function, static_cast<std::size_t>(def.table));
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
    {"DDIF_FIELDINFO_GET", ddif_fieldinfo_get, check_ddif_fieldinfo_get},
    {"RFC_READ_TABLE", rfc_read_table, check_rfc_read_table},
    {"ECHO_IMPORTS", echo_imports, check_echo_imports},
    {"GENERATE_ROWS", generate_rows, check_generate_rows},
};

void write_returns(InvokeContext& context) {
  for (const ReturnedTable& returned : context.function.desc->returns) {
    TableData& data = State::instance().table(context.function, static_cast<std::size_t>(returned.table));
    data.store.clear();
    const TypeDesc& type = data.store.type();
    for (const ReturnedRow& row : returned.rows) {
      LineRef line = data.store.append();
      for (const auto& value : row.values)
        write_text(type.fields[static_cast<std::size_t>(value.first)], line, value.second);
    }
    data.reset_cursor();
  }
}

}  // namespace

const BuiltinInfo* find_builtin(std::string_view name) {
  const auto* hit = std::find_if(std::begin(kBuiltins), std::end(kBuiltins),
                                 [name](const BuiltinInfo& info) { return name == info.name; });
  return hit == std::end(kBuiltins) ? nullptr : hit;
}

std::string builtin_names() {
  std::string names;
  for (const BuiltinInfo& info : kBuiltins) names += (names.empty() ? "" : ", ") + std::string(info.name);
  return names;
}

Outcome run_behaviour(InvokeContext& context) {
  const FunctionDesc& desc = *context.function.desc;
  if (desc.raises) return raise(desc.raise_key, desc.raise_message);
  if (desc.builtin != nullptr) return desc.builtin->run(context);
  write_returns(context);
  return {};
}

}  // namespace rfcsim
