#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sapnwrfc.h>

namespace sap_rfc {

// A field of a line type as a program declares it: the type by name (CHAR or
// RFCTYPE_CHAR), the length in characters for CHAR and NUM and in bytes for
// BCD and BYTE (the other types have lengths of their own), decimals for BCD,
// and the fields of a STRUCTURE or of a TABLE's line.
struct FieldSpec {
  std::string name;
  std::string type;
  unsigned length = 0;
  unsigned decimals = 0;
  std::vector<FieldSpec> fields;
};

// A parameter: a field with a direction (IMPORT, EXPORT, CHANGING or TABLES;
// empty: TABLES for a TABLE, else IMPORT).
struct ParameterSpec {
  FieldSpec field;
  std::string direction;
  bool optional = false;
  std::string default_value;
  std::string text;
};

// A function module's interface, declared without a repository.
struct FunctionSpec {
  std::string name;
  std::vector<ParameterSpec> parameters;
  std::vector<std::pair<std::string, std::string>> exceptions;  // key, text
};

// The SDK's description of a declared interface, built with
// RfcCreateFunctionDesc, RfcCreateTypeDesc, RfcAddTypeField, RfcSetTypeLength,
// RfcAddParameter and RfcAddException, with lengths and offsets laid out as the
// SDK documents them (natural alignment). A declaration that names an unknown
// type or direction, lacks a length, or has a name that does not fit throws
// std::invalid_argument naming it; what the SDK refuses throws its RfcError.
// The description and its line types are owned: destroyed with this object,
// unless kept for an installation, which uses them for the life of the process.
class BuiltDescription {
 public:
  explicit BuiltDescription(const FunctionSpec& spec);
  ~BuiltDescription();
  BuiltDescription(const BuiltDescription&) = delete;
  BuiltDescription& operator=(const BuiltDescription&) = delete;

  RFC_FUNCTION_DESC_HANDLE handle() const { return function; }
  void keep() { kept = true; }

 private:
  void build(const FunctionSpec& spec);
  void destroy();

  RFC_FUNCTION_DESC_HANDLE function = nullptr;
  std::vector<RFC_TYPE_DESC_HANDLE> types;  // in the order made: a type's fields' types come first
  bool kept = false;
};

}  // namespace sap_rfc
