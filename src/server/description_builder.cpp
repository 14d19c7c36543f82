#include "server/description_builder.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"

namespace sap_rfc {

namespace {

constexpr std::size_t kMaxName = 30;

struct TypeName {
  const char* name;
  RFCTYPE type;
};

// The types a declaration can use: those the SDK lays out with documented
// lengths. Decimal floats and the newer types are left out.
constexpr TypeName kTypes[] = {
    {"CHAR", RFCTYPE_CHAR},       {"NUM", RFCTYPE_NUM},
    {"DATE", RFCTYPE_DATE},       {"TIME", RFCTYPE_TIME},
    {"BCD", RFCTYPE_BCD},         {"FLOAT", RFCTYPE_FLOAT},
    {"INT", RFCTYPE_INT},         {"INT2", RFCTYPE_INT2},
    {"INT1", RFCTYPE_INT1},       {"INT8", RFCTYPE_INT8},
    {"BYTE", RFCTYPE_BYTE},       {"STRING", RFCTYPE_STRING},
    {"XSTRING", RFCTYPE_XSTRING}, {"STRUCTURE", RFCTYPE_STRUCTURE},
    {"TABLE", RFCTYPE_TABLE},
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

RFCTYPE parse_type(const std::string& given, const std::string& what) {
  std::string name = upper(given);
  if (name.rfind("RFCTYPE_", 0) == 0) name = name.substr(8);
  for (const TypeName& known : kTypes) {
    if (name == known.name) return known.type;
  }
  throw std::invalid_argument(what + ": unknown type '" + given +
                              "' (known: CHAR, NUM, DATE, TIME, BCD, FLOAT, INT, INT2, INT1, INT8, BYTE, STRING, "
                              "XSTRING, STRUCTURE, TABLE)");
}

RFC_DIRECTION parse_direction(const std::string& given, RFCTYPE type, const std::string& what) {
  const std::string name = upper(given);
  if (name.empty()) return type == RFCTYPE_TABLE ? RFC_TABLES : RFC_IMPORT;
  if (name == "IMPORT") return RFC_IMPORT;
  if (name == "EXPORT") return RFC_EXPORT;
  if (name == "CHANGING") return RFC_CHANGING;
  if (name == "TABLES") {
    if (type != RFCTYPE_TABLE) throw std::invalid_argument(what + ": a TABLES parameter must have type TABLE");
    return RFC_TABLES;
  }
  throw std::invalid_argument(what + ": unknown direction '" + given + "' (IMPORT, EXPORT, CHANGING or TABLES)");
}

std::u16string utf16(const std::string& text, const std::string& what) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument(what + " contains U+0000");
  return utils::to_u16string(text);
}

// A name or value into a fixed SDK array; text that does not fit is an error.
template <std::size_t N>
void put_exact(SAP_UC (&to)[N], const std::u16string& text, const std::string& what) {
  if (!utils::putText(to, text)) {
    throw std::invalid_argument(what + " has more than " + std::to_string(N - 1) + " characters");
  }
}

template <std::size_t N>
void put_name(SAP_UC (&to)[N], const std::string& name, const std::string& what) {
  if (name.empty()) throw std::invalid_argument(what + " has no name");
  put_exact(to, utf16(name, what), what);
}

unsigned align_up(unsigned value, unsigned alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Where a value of a type sits in a line, and how much room it takes, in
// both of the SDK's layouts: one byte per character (nuc) and two (uc).
struct Layout {
  unsigned nuc_length = 0;
  unsigned uc_length = 0;
  unsigned nuc_alignment = 1;
  unsigned uc_alignment = 1;
};

Layout scalar_layout(RFCTYPE type, unsigned length) {
  switch (type) {
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM: return {length, 2 * length, 1, 2};
    case RFCTYPE_DATE: return {8, 16, 1, 2};
    case RFCTYPE_TIME: return {6, 12, 1, 2};
    case RFCTYPE_BCD:
    case RFCTYPE_BYTE: return {length, length, 1, 1};
    case RFCTYPE_INT1: return {1, 1, 1, 1};
    case RFCTYPE_INT2: return {2, 2, 2, 2};
    case RFCTYPE_INT: return {4, 4, 4, 4};
    default: return {8, 8, 8, 8};  // FLOAT, INT8, and STRING, XSTRING, TABLE as references
  }
}

// The length a declaration must give, and the decimals it may give.
void check_length(const FieldSpec& spec, RFCTYPE type, const std::string& what) {
  const bool sized = type == RFCTYPE_CHAR || type == RFCTYPE_NUM || type == RFCTYPE_BCD || type == RFCTYPE_BYTE;
  if (sized && spec.length == 0)
    throw std::invalid_argument(what + ": " + utils::with_article(spec.type) + " needs a length");
  if (type == RFCTYPE_BCD && (spec.length > 16 || spec.decimals > 2 * spec.length - 1)) {
    throw std::invalid_argument(what + ": a BCD has 1 to 16 bytes and at most 2 x bytes - 1 decimals");
  }
  if (type != RFCTYPE_BCD && spec.decimals != 0) {
    throw std::invalid_argument(what + ": only a BCD has decimals");
  }
  const bool nested = type == RFCTYPE_STRUCTURE || type == RFCTYPE_TABLE;
  if (nested && spec.fields.empty())
    throw std::invalid_argument(what + ": " + utils::with_article(spec.type) + " needs fields");
  if (!nested && !spec.fields.empty()) throw std::invalid_argument(what + ": only a STRUCTURE or TABLE has fields");
}

// An ABAP name for a line type declared inline: its owner's name and its own, as the dictionary has none.
std::string type_name(const std::string& owner, const std::string& name) {
  return (owner + "-" + name).substr(0, kMaxName);
}

// A line type that was built, and how a field of it is laid out.
struct LineType {
  RFC_TYPE_DESC_HANDLE handle = nullptr;
  Layout layout;
};

// Builds the line type of a STRUCTURE or TABLE, its fields' own types first,
// so that it is made (and destroyed) after them; each made type is added to
// `types` as soon as the SDK returns it.
LineType build_type(const std::string& name, const std::vector<FieldSpec>& fields,
                    std::vector<RFC_TYPE_DESC_HANDLE>& types) {
  std::vector<RFC_FIELD_DESC> descs(fields.size());
  std::vector<Layout> layouts(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& field = fields[i];
    const std::string place = name + " field " + field.name;
    RFC_FIELD_DESC& desc = descs[i];
    desc.type = parse_type(field.type, place);
    check_length(field, desc.type, place);
    put_name(desc.name, field.name, place);
    desc.decimals = field.decimals;
    layouts[i] = scalar_layout(desc.type, field.length);
    if (!field.fields.empty()) {
      const LineType inner = build_type(type_name(name, field.name), field.fields, types);
      desc.typeDescHandle = inner.handle;
      // A table field is a reference; a structure is inline.
      if (desc.type == RFCTYPE_STRUCTURE) layouts[i] = inner.layout;
    }
  }

  RFC_ABAP_NAME type_name_16{};
  put_name(type_name_16, name, "line type " + name);
  const auto made = SDK_CALL(RfcCreateTypeDesc, type_name_16);
  if (made.result != nullptr) types.push_back(made.result);
  made.checked();

  LineType line{made.result, {}};
  unsigned nuc = 0;
  unsigned uc = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    RFC_FIELD_DESC& desc = descs[i];
    const Layout& layout = layouts[i];
    desc.nucOffset = align_up(nuc, layout.nuc_alignment);
    desc.ucOffset = align_up(uc, layout.uc_alignment);
    desc.nucLength = layout.nuc_length;
    desc.ucLength = layout.uc_length;
    nuc = desc.nucOffset + desc.nucLength;
    uc = desc.ucOffset + desc.ucLength;
    line.layout.nuc_alignment = std::max(line.layout.nuc_alignment, layout.nuc_alignment);
    line.layout.uc_alignment = std::max(line.layout.uc_alignment, layout.uc_alignment);
    SDK_CHECK(RfcAddTypeField, made.result, &desc);
  }
  line.layout.nuc_length = align_up(nuc, line.layout.nuc_alignment);
  line.layout.uc_length = align_up(uc, line.layout.uc_alignment);
  SDK_CHECK(RfcSetTypeLength, made.result, line.layout.nuc_length, line.layout.uc_length);
  return line;
}

}  // namespace

BuiltDescription::BuiltDescription(const FunctionSpec& spec) {
  // A constructor that throws has no destructor run: what was made goes here.
  try {
    build(spec);
  } catch (...) {
    destroy();
    throw;
  }
}

BuiltDescription::~BuiltDescription() {
  if (!kept) destroy();
}

void BuiltDescription::destroy() {
  // The description first, then the types, outer before inner: none goes while another uses it. After a
  // destroy the SDK refuses, what is left may still be in use, and is left to the SDK rather than misused.
  bool destroyed = function == nullptr || SDK_CALL(RfcDestroyFunctionDesc, function).ok();
  for (auto type = types.rbegin(); destroyed && type != types.rend(); ++type) {
    destroyed = SDK_CALL(RfcDestroyTypeDesc, *type).ok();
  }
  function = nullptr;
  types.clear();
}

void BuiltDescription::build(const FunctionSpec& spec) {
  const std::string what = "function " + spec.name;
  RFC_ABAP_NAME name{};
  put_name(name, spec.name, what);
  const auto made = SDK_CALL(RfcCreateFunctionDesc, name);
  function = made.result;
  made.checked();

  for (const ParameterSpec& parameter : spec.parameters) {
    const FieldSpec& field = parameter.field;
    const std::string place = spec.name + " parameter " + field.name;
    const RFCTYPE type = parse_type(field.type, place);
    check_length(field, type, place);
    RFC_PARAMETER_DESC desc{};
    put_name(desc.name, field.name, place);
    desc.type = type;
    desc.direction = parse_direction(parameter.direction, type, place);
    desc.decimals = field.decimals;
    Layout layout = scalar_layout(type, field.length);
    if (!field.fields.empty()) {
      const LineType line = build_type(type_name(spec.name, field.name), field.fields, types);
      desc.typeDescHandle = line.handle;
      // A structure, and a table parameter, are described with their line type's lengths.
      layout = line.layout;
    }
    desc.nucLength = layout.nuc_length;
    desc.ucLength = layout.uc_length;
    put_exact(desc.defaultValue, utf16(parameter.default_value, place + " default"), place + " default");
    // Only an explanation: cut to the room the SDK has for it.
    utils::putText(desc.parameterText, utf16(parameter.text, place + " text"));
    desc.optional = parameter.optional ? 1 : 0;
    SDK_CHECK(RfcAddParameter, function, &desc);
  }
  for (const auto& [key, text] : spec.exceptions) {
    const std::string place = spec.name + " exception " + key;
    RFC_EXCEPTION_DESC desc{};
    put_name(desc.key, key, place);
    utils::putText(desc.message, utf16(text, place + " text"));
    SDK_CHECK(RfcAddException, function, &desc);
  }
}

}  // namespace sap_rfc
