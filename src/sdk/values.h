#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sapnwrfc.h>

#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"

namespace sap_rfc {

// A parameter or a field of a line type, as the SDK describes it, with its
// name ready to hand back to the SDK.
struct FieldInfo {
  std::u16string name;  // zero-terminated through the string
  RFCTYPE type = RFCTYPE_CHAR;
  unsigned nuc_length = 0;
  unsigned uc_length = 0;
  unsigned decimals = 0;
  RFC_TYPE_DESC_HANDLE type_desc = nullptr;
  // Characters asked of RfcGetChars: the text form of the type, grown when
  // a value needs more.
  unsigned read_units = 0;

  static FieldInfo from(const RFC_FIELD_DESC& desc);
  static FieldInfo from(const RFC_PARAMETER_DESC& desc);
  // A CHAR field of the given number of characters, known without asking the SDK.
  static FieldInfo character(std::u16string name, unsigned characters);

  const SAP_UC* sap_name() const { return utils::sapuc(name); }
  std::string utf8_name() const;  // trailing blanks removed
  bool is_scalar() const { return type != RFCTYPE_STRUCTURE && type != RFCTYPE_TABLE; }
};

// A value to send to a parameter or field of any type: text (UTF-8), a
// number (its plain decimal text), a flag, a missing date, bytes, a structure
// (field name to value), a table (rows of field name to value), nothing,
// which leaves the parameter's default, or a value that cannot be sent.
struct Input {
  enum class Kind { Text, Number, Flag, Missing, Bytes, Structure, Table, Default, Refused };
  using Fields = std::vector<std::pair<std::string, Input>>;

  Kind kind = Kind::Default;
  std::string text;  // Text, Number, Bytes; Flag: "X" or ""; Refused: why
  Fields fields;
  std::vector<Fields> rows;
  std::string not_a_row{};  // Table: what the first element that is no row is, if one is not
};

// A table value one of whose elements is not a row, for a table parameter or field.
class NotARow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value read back from a parameter or field of any type: the text of a
// scalar (BYTE and XSTRING as upper-case hexadecimal), or a structure, or a
// table, whose fields are named in `names` (shared by every row of a table).
struct Output {
  enum class Kind { Text, Structure, Table };
  using Names = std::shared_ptr<const std::vector<std::string>>;

  Kind kind = Kind::Text;
  std::string text;
  Names names;
  std::vector<Output> fields;
  std::vector<std::vector<Output>> rows;
};

// How a value's text ends. Fixed-length values always lose their trailing
// blanks. Whole: every unit of a fixed-length value (U+0000 included) and a
// STRING value whole. Trimmed (call's text): a fixed-length value ends at its
// first zero unit, and STRING values lose their trailing blanks too.
enum class Ending { Trimmed, Whole };

// One value as read, before it becomes UTF-8: text units, or bytes that
// become upper-case hexadecimal.
struct RawValue {
  const SAP_UC* units = nullptr;
  std::size_t length = 0;
  const SAP_RAW* bytes = nullptr;
  std::size_t byte_count = 0;
  bool binary = false;
};

// Reads single values of any scalar type out of a data container (function,
// structure or row): CHAR-like and numeric types through RfcGetChars, STRING
// through RfcGetStringLength and RfcGetString, BYTE and XSTRING through
// RfcGetBytes and RfcGetXString. One buffer serves every read.
//
// The text of a value read through RfcGetChars: its units (with Trimmed,
// those before the first zero unit); a high surrogate cut off by the end of
// the field dropped; the trailing blanks (space, tab, CR, LF) removed;
// converted to UTF-8 with only unpaired surrogates escaped as "\uXXXX".
class ValueReader {
 public:
  // False when the SDK cannot deliver the value; failure() then is the SDK
  // call that failed (failure().raise() throws its error).
  bool read(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out);
  const SdkCall<RFC_RC>& failure() const { return failed; }

 private:
  bool read_chars(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out);
  bool read_string(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out);
  bool read_bytes(DATA_CONTAINER_HANDLE container, FieldInfo& field, RawValue& out);
  // Keeps the call for failure(); false. The record is copied only here, so
  // that a value read costs no copy of it.
  bool failed_with(const SdkCall<RFC_RC>& call);

  std::vector<SAP_UC> units;
  std::vector<SAP_RAW> bytes;
  SdkCall<RFC_RC> failed{"", RFC_OK, {}};
};

// The fields of line types, asked of the SDK once per type.
class LineTypes {
 public:
  std::vector<FieldInfo>& fields(RFC_TYPE_DESC_HANDLE type);
  Output::Names names(RFC_TYPE_DESC_HANDLE type);
  // The field of that name; nullptr when the type has none.
  FieldInfo* field(RFC_TYPE_DESC_HANDLE type, const std::string& name);

 private:
  struct Line {
    std::vector<FieldInfo> fields;
    Output::Names names;
  };
  Line& line(RFC_TYPE_DESC_HANDLE type);

  std::map<RFC_TYPE_DESC_HANDLE, Line> lines;
};

// A table's rows, reached with the SDK's checks: a failure raises its error.
unsigned row_count(RFC_TABLE_HANDLE table);
RFC_STRUCTURE_HANDLE row_at(RFC_TABLE_HANDLE table, unsigned index);
// The table parameter or field of that name; a failure raises its error.
RFC_TABLE_HANDLE table_of(DATA_CONTAINER_HANDLE container, const SAP_UC* name);

// Reads parameters and fields of any type whole: scalars as text (fixed-length
// values trimmed, STRING and XSTRING values whole), structures and tables with
// everything nested in them. A value the SDK cannot deliver raises its error.
class OutputReader {
 public:
  Output read(DATA_CONTAINER_HANDLE container, FieldInfo& field);

 private:
  Output read_structure(DATA_CONTAINER_HANDLE structure, RFC_TYPE_DESC_HANDLE type);
  Output read_table(RFC_TABLE_HANDLE table, RFC_TYPE_DESC_HANDLE type);
  std::vector<Output> read_fields(DATA_CONTAINER_HANDLE container, RFC_TYPE_DESC_HANDLE type);

  ValueReader values;
  LineTypes types;
};

// Writes values of any type into parameters and fields: text through
// RfcSetChars, bytes of BYTE and XSTRING through RfcSetBytes and
// RfcSetXString (other types take bytes as UTF-8 text), structures and tables
// field by field. A value reaches the SAP system exactly or is refused: the
// SDK would cut text longer than a CHAR or NUM field and round extra
// decimals of a packed number without a word, so those, integers out of
// range, NUM text with other than digits, a flag for anything but a CHAR 1
// field and a missing date for anything but a DATE are refused here, before
// the SDK sees them. What is refused, what the SDK refuses, and a field that
// the type does not have, raise sap_rfc::ParameterError naming it by its path
// (PARAM.FIELD) and giving the reason; a table row that is no row raises
// NotARow.
class InputWriter {
 public:
  // How a table value meets rows that the table holds already: appended
  // after them (a call's inputs go into empty tables), or written over them
  // row by row, the fields given replacing the values there and further rows
  // appended; fewer rows than the table holds are refused, as the SDK has no
  // call that removes rows.
  enum class Tables { Append, Overwrite };
  // `operation` names what the values are written for in the errors of
  // values refused before any SDK call.
  explicit InputWriter(Tables tables = Tables::Append, std::string operation = "invoke")
      : tables(tables), operation(std::move(operation)) {}

  void write(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value, const std::string& path);

 private:
  // Where a value goes: the parameter, the path to the field, the table it is in.
  struct Place {
    std::string parameter;
    std::string path;
    std::string table;
    std::string field;
  };
  void write_value(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value, const Place& place);
  void write_scalar(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value, const Place& place);
  void write_fields(DATA_CONTAINER_HANDLE container, RFC_TYPE_DESC_HANDLE type, const Input::Fields& fields,
                    const Place& place);
  // Throws ParameterError naming the place, with the SDK's reason, or one of our own.
  [[noreturn]] static void refuse(const Place& place, RfcErrorInfo reason);
  [[noreturn]] void refuse(const Place& place, const std::string& why) const;
  // A refusal of our own, before any SDK call.
  [[noreturn]] void refuse_here(const Place& place, const std::string& text, const std::string& table) const;
  void write_rows(RFC_TABLE_HANDLE table, const FieldInfo& field, const Input& value, const Place& place);

  LineTypes types;
  Tables tables;
  std::string operation;
};

// The UTF-8 of a raw value, written through a sink: sink.room(n) gives room
// for n bytes (asked again, larger, when an escape is needed), then
// sink.commit(written).
template <class Sink>
void write_utf8(const RawValue& value, Sink& sink) {
  if (value.binary) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char* out = sink.room(2 * value.byte_count);
    for (std::size_t i = 0; i < value.byte_count; ++i) {
      out[2 * i] = kHex[value.bytes[i] >> 4];
      out[2 * i + 1] = kHex[value.bytes[i] & 0x0F];
    }
    sink.commit(2 * value.byte_count);
    return;
  }
  std::size_t written = 0;
  if (!utils::writeUtf8(sink.room(3 * value.length), value.units, value.length, written)) {
    written = utils::writeUtf8Escaping(sink.room(6 * value.length), value.units, value.length);
  }
  sink.commit(written);
}

// A sink appending to a string.
struct StringSink {
  explicit StringSink(std::string& text) : out(text), start(text.size()) {}
  char* room(std::size_t size) {
    out.resize(start + size);
    return &out[start];
  }
  void commit(std::size_t written) { out.resize(start + written); }
  std::string& out;
  std::size_t start;
};

inline std::string to_utf8(const RawValue& value) {
  std::string text;
  StringSink sink(text);
  write_utf8(value, sink);
  return text;
}

// Why a text cannot be sent to the field exactly (it does not fit, or a
// NUM holds other than digits); empty when it can, or when the SDK's own
// conversion decides (text that is no number for a number field).
std::string why_not_exact(const FieldInfo& field, std::string_view text);

// The unreadable marker: "<unreadable:RFCTYPE_...>".
std::string unreadable_marker(RFCTYPE type);

// Writes one value into a named parameter or field: text through
// RfcSetChars, which the SDK converts to the field's type; bytes of a BYTE
// or XSTRING field through RfcSetBytes or RfcSetXString.
SdkCall<RFC_RC> write_text(DATA_CONTAINER_HANDLE container, const SAP_UC* name, std::u16string_view value);
SdkCall<RFC_RC> write_bytes(DATA_CONTAINER_HANDLE container, const SAP_UC* name, RFCTYPE type, std::string_view value);

}  // namespace sap_rfc
