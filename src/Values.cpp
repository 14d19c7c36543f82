/*
 * Moves values between the containers of the SAP NetWeaver RFC SDK and the program's own types, in
 * both directions. Field descriptions are fetched once per line type and cached; they stay
 * mutable, because a read records in them the buffer size that worked. Reading goes from
 * OutputReader, which recurses through structures and tables, to ValueReader, which puts one
 * scalar at a time into buffers it reuses. InputWriter follows nested input the other way, checks
 * its shape against the field types and carries a Place along, so that a refused value is reported
 * with its path.
 */
#include "Values.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace sap_rfc {

namespace {

// Values that do not fit their first buffer are read again into a doubled
// buffer, up to this many units.
constexpr unsigned kMaxReadLength = 1u << 28;

// Characters that the text form of a field can take. The SDK's ucLength is
// a byte size in its own layout; for non-character types the text is longer
// (INT 12345 needs five characters, the field four bytes).
unsigned text_capacity(RFCTYPE type, unsigned uc_length) {
  unsigned text = 0;
  switch (type) {
    // One SAP_UC per character: the buffer is padded to its full size with
    // blanks, so a larger one would cost a scan on every read.
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME: return uc_length / sizeof(SAP_UC);
    // The longest texts are -32768 with 6 characters, -2147483648 with 11 and -9223372036854775808
    // with 20. An estimate that is too low costs a retry in read_chars, not the value.
    case RFCTYPE_INT1: text = 4; break;
    case RFCTYPE_INT2: text = 6; break;
    case RFCTYPE_INT: text = 11; break;
    case RFCTYPE_INT8: text = 20; break;
    case RFCTYPE_FLOAT: text = 32; break;
    case RFCTYPE_DECF16: text = 32; break;
    case RFCTYPE_DECF34: text = 48; break;
    // Packed decimals hold two digits per byte, with the sign in the last half byte: 8 bytes give
    // 15 digits, so 17 characters with sign and decimal point, within the 18 computed here. The
    // guard keeps the doubling from wrapping around.
    case RFCTYPE_BCD: text = uc_length > UINT_MAX / 2 - 2 ? uc_length : 2 * uc_length + 2; break;
    default: text = 64; break;
  }
  return std::max(uc_length, text);
}

// Where the run of blanks that pads a read buffer to its end begins, found
// four units at a time.
std::size_t padding_start(const SAP_UC* text, std::size_t capacity) {
  // A blank in each 16-bit lane. All four lanes are equal, so the comparison works in either byte
  // order.
  constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
  std::size_t end = capacity;
  // For "ABC" and seven blanks, end goes from 10 to 6; the group at 2 to 5 then holds the C and
  // stops the loop, and the single steps go on to 3. A buffer of nothing but blanks gives 0.
  while (end >= 4) {
    std::uint64_t four = 0;
    // Copied because this address need not be aligned for a 64-bit read.
    std::memcpy(&four, text + end - 4, sizeof four);
    if (four != kFourBlanks) break;
    end -= 4;
  }
  while (end > 0 && text[end - 1] == SAP_UC(' ')) --end;
  return end;
}

// Gives capacity when there is no zero unit, and does not read past it.
std::size_t zero_terminated_length(const SAP_UC* text, std::size_t capacity) {
  // Four units at a time until a group holds a zero unit (the classic
  // has-zero test, per 16-bit lane), then one at a time.
  constexpr std::uint64_t kOnes = 0x0001000100010001ull;
  constexpr std::uint64_t kHighBits = 0x8000800080008000ull;
  std::size_t i = 0;
  for (; i + 4 <= capacity; i += 4) {
    std::uint64_t four = 0;
    std::memcpy(&four, text + i, sizeof four);
    // Subtracting one turns a zero lane into 0xFFFF, and ~four rules out lanes whose high bit was
    // set before. A borrow can flag a wrong lane only above a real zero, so the group is right and
    // the loop below finds the exact unit.
    if (((four - kOnes) & ~four & kHighBits) != 0) break;
  }
  while (i < capacity && text[i] != SAP_UC(0)) ++i;
  return i;
}

// Tabs and line ends count as blanks too, so trimming also removes a final line feed.
bool is_blank(SAP_UC unit) {
  return unit == SAP_UC(' ') || unit == SAP_UC('\t') || unit == SAP_UC('\r') || unit == SAP_UC('\n');
}

std::size_t without_blanks(const SAP_UC* text, std::size_t end) {
  while (end > 0 && is_blank(text[end - 1])) --end;
  return end;
}

// The value in a buffer that RfcGetChars filled: up to the first zero unit,
// without a high surrogate that the end of the field cut from its pair, and
// without trailing blanks. The padding is skipped once, not scanned for a
// zero and then trimmed.
std::size_t content_length(const SAP_UC* text, std::size_t capacity) {
  const std::size_t unpadded = padding_start(text, capacity);
  std::size_t end = zero_terminated_length(text, unpadded);
  // The text may be cut when a zero unit stopped it before the padding, or when it fills the
  // buffer without any padding. If blanks follow directly, the field had room left, and a high
  // surrogate there is kept.
  const bool cut = end < unpadded || unpadded == capacity;
  if (cut && end > 0 && utils::isHighSurrogate(text[end - 1])) --end;
  return without_blanks(text, end);
}

// A field and a parameter describe their value with the same members.
template <class Desc>
FieldInfo field_of(const Desc& desc) {
  FieldInfo field;
  field.name.assign(reinterpret_cast<const char16_t*>(desc.name));
  field.type = desc.type;
  field.nuc_length = desc.nucLength;
  field.uc_length = desc.ucLength;
  field.decimals = desc.decimals;
  field.type_desc = desc.typeDescHandle;
  // Only a first guess: read_chars raises it when the SDK finds the buffer too small.
  field.read_units = text_capacity(desc.type, desc.ucLength);
  return field;
}

}  // namespace

FieldInfo FieldInfo::from(const RFC_FIELD_DESC& desc) {
  return field_of(desc);
}

FieldInfo FieldInfo::from(const RFC_PARAMETER_DESC& desc) {
  return field_of(desc);
}

// Describes a character field without asking the SDK: 10 characters give a nuc_length of 10, a
// uc_length of 20 bytes and a read buffer of 10 units.
FieldInfo FieldInfo::character(std::u16string name, unsigned characters) {
  FieldInfo field;
  field.name = std::move(name);
  field.nuc_length = characters;
  field.uc_length = characters * sizeof(SAP_UC);
  field.read_units = characters;
  return field;
}

std::string FieldInfo::utf8_name() const {
  return utils::rtrim_sapstring(sap_name());
}

// The result points into this reader's buffers, so it holds only until the next read. The ending
// matters for RFCTYPE_STRING alone: other text loses its trailing blanks in content_length, and
// bytes are not trimmed. Callers handle structures and tables themselves, since the default case
// would read them as text.
bool ValueReader::read(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out) {
  // Cleared first, so that a reused RawValue does not keep the binary flag or length of the field
  // before.
  out = RawValue{};
  switch (field.type) {
    case RFCTYPE_STRING: return read_string(container, field, ending, out);
    case RFCTYPE_BYTE:
    case RFCTYPE_XSTRING: return read_bytes(container, field, out);
    default: return read_chars(container, field, out);
  }
}

bool ValueReader::read(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out,
                       RFC_ERROR_INFO& error) {
  if (read(container, field, ending, out)) return true;
  error = failed.error;
  return false;
}

// Keeps the failed call for the error report and returns false, so that a reader can leave with a
// single return.
bool ValueReader::failed_with(const SdkCall<RFC_RC>& call) {
  failed = call;
  return false;
}

// The size that worked stays in field.read_units. With a cached FieldInfo the next row starts from
// there and is spared the failed attempts.
bool ValueReader::read_chars(DATA_CONTAINER_HANDLE container, FieldInfo& field, RawValue& out) {
  for (;;) {
    const unsigned length = field.read_units;
    // The buffer only grows and may be longer than this field needs. The SDK is therefore told
    // length, not units.size(), or it would pad the whole buffer.
    if (units.size() < length) units.resize(length);
    const SdkCall<RFC_RC> got = SDK_CALL(RfcGetChars, container, field.sap_name(), units.data(), length);
    if (got.ok()) {
      out.units = units.data();
      out.length = content_length(units.data(), length);
      return true;
    }
    if (got.result != RFC_BUFFER_TOO_SMALL || length >= kMaxReadLength) return failed_with(got);
    // A size of 10 goes to 64, one of 100 to 200. Here length is below 2^28, so doubling cannot
    // overflow, and the cap guarantees that the loop ends.
    field.read_units = std::min(std::max(2 * length, 64u), kMaxReadLength);
  }
}

// A string has no fixed size, so its length is asked for first; the buffer then gets one unit more
// for the terminating zero.
bool ValueReader::read_string(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out) {
  unsigned length = 0;
  const SdkCall<RFC_RC> measured = SDK_CALL(RfcGetStringLength, container, field.sap_name(), &length);
  if (!measured.ok()) return failed_with(measured);
  // The value may grow between the two calls only if someone else writes it;
  // the SDK then says how much room it needs.
  for (int attempt = 0;; ++attempt) {
    if (units.size() < std::size_t{length} + 1) units.resize(std::size_t{length} + 1);
    unsigned written = 0;
    const SdkCall<RFC_RC> got = SDK_CALL(RfcGetString, container, field.sap_name(), units.data(),
                                         static_cast<unsigned>(units.size()), &written);
    if (got.ok()) {
      out.units = units.data();
      out.length = std::min<std::size_t>(written, units.size() - 1);
      if (ending == Ending::Trimmed) out.length = without_blanks(units.data(), out.length);
      return true;
    }
    // One retry with the size that the SDK reported; if that is too small as well, the read fails
    // instead of looping.
    if (got.result != RFC_BUFFER_TOO_SMALL || attempt == 1) return failed_with(got);
    length = written;
  }
}

bool ValueReader::read_bytes(DATA_CONTAINER_HANDLE container, FieldInfo& field, RawValue& out) {
  out.binary = true;
  // A BYTE field has a fixed size and all its bytes count: trailing zero bytes are data.
  if (field.type == RFCTYPE_BYTE) {
    const std::size_t count = field.nuc_length;
    if (bytes.size() < count) bytes.resize(count);
    const SdkCall<RFC_RC> got =
        SDK_CALL(RfcGetBytes, container, field.sap_name(), bytes.data(), static_cast<unsigned>(count));
    if (!got.ok()) return failed_with(got);
    out.bytes = bytes.data();
    out.byte_count = count;
    return true;
  }
  unsigned length = 0;
  const SdkCall<RFC_RC> measured = SDK_CALL(RfcGetStringLength, container, field.sap_name(), &length);
  if (!measured.ok()) return failed_with(measured);
  for (int attempt = 0;; ++attempt) {
    // At least one byte, so that an empty value still gives the SDK a real buffer. Unlike in
    // read_string, no unit is added for a terminator.
    if (bytes.size() < std::max<std::size_t>(length, 1)) bytes.resize(std::max<std::size_t>(length, 1));
    unsigned written = 0;
    const SdkCall<RFC_RC> got = SDK_CALL(RfcGetXString, container, field.sap_name(), bytes.data(),
                                         static_cast<unsigned>(bytes.size()), &written);
    if (got.ok()) {
      out.bytes = bytes.data();
      out.byte_count = std::min<std::size_t>(written, bytes.size());
      return true;
    }
    if (got.result != RFC_BUFFER_TOO_SMALL || attempt == 1) return failed_with(got);
    length = written;
  }
}

std::string unreadable_marker(RFCTYPE type) {
  return "<unreadable:" + utils::rfcTypeToString(type) + ">";
}

// The length is given in UTF-16 units, so value needs no terminating zero.
SdkCall<RFC_RC> write_text(DATA_CONTAINER_HANDLE container, const SAP_UC* name, std::u16string_view value) {
  return SDK_CALL(RfcSetChars, container, name, utils::sapuc(value.data()), static_cast<unsigned>(value.size()));
}

// error is written only on failure; after a success it still holds what the caller had in it.
RFC_RC write_text(DATA_CONTAINER_HANDLE container, const SAP_UC* name, std::u16string_view value,
                  RFC_ERROR_INFO& error) {
  const SdkCall<RFC_RC> written = write_text(container, name, value);
  if (!written.ok()) error = written.error;
  return written.result;
}

SdkCall<RFC_RC> write_bytes(DATA_CONTAINER_HANDLE container, const SAP_UC* name, RFCTYPE type, std::string_view value) {
  const auto* data = reinterpret_cast<const SAP_RAW*>(value.data());
  const auto size = static_cast<unsigned>(value.size());
  if (type == RFCTYPE_XSTRING) return SDK_CALL(RfcSetXString, container, name, data, size);
  return SDK_CALL(RfcSetBytes, container, name, data, size);
}

// ---- line types ----

LineTypes::Line& LineTypes::line(RFC_TYPE_DESC_HANDLE type) {
  // A new line type costs one SDK call for the count and one per field. It enters the map only
  // when complete, so an exception on the way leaves no partial entry.
  const auto found = lines.find(type);
  if (found != lines.end()) return found->second;
  unsigned count = 0;
  SDK_CHECK(RfcGetFieldCount, type, &count);
  Line line;
  // names[j] belongs to fields[j]. The shared pointer lets the Outputs of a type use one list
  // instead of a copy each.
  auto names = std::make_shared<std::vector<std::string>>();
  for (unsigned j = 0; j < count; ++j) {
    RFC_FIELD_DESC desc{};
    SDK_CHECK(RfcGetFieldDescByIndex, type, j, &desc);
    line.fields.push_back(FieldInfo::from(desc));
    names->push_back(line.fields.back().utf8_name());
  }
  line.names = std::move(names);
  // Callers hold references into an entry while nested types are looked up and added, as
  // read_fields does. The container must therefore keep its elements in place on insertion.
  return lines.emplace(type, std::move(line)).first->second;
}

std::vector<FieldInfo>& LineTypes::fields(RFC_TYPE_DESC_HANDLE type) {
  return line(type).fields;
}

Output::Names LineTypes::names(RFC_TYPE_DESC_HANDLE type) {
  return line(type).names;
}

// The comparison is exact, including case. An unknown name gives null, which write_fields reports.
FieldInfo* LineTypes::field(RFC_TYPE_DESC_HANDLE type, const std::string& name) {
  Line& found = line(type);
  for (std::size_t j = 0; j < found.fields.size(); ++j) {
    if ((*found.names)[j] == name) return &found.fields[j];
  }
  return nullptr;
}

// ---- reading values of any type ----

Output OutputReader::read(DATA_CONTAINER_HANDLE container, FieldInfo& field) {
  // Structures and tables come as handles into the container and are read recursively; a scalar
  // ends the recursion.
  if (field.type == RFCTYPE_STRUCTURE) {
    RFC_STRUCTURE_HANDLE structure = nullptr;
    SDK_CHECK(RfcGetStructure, container, field.sap_name(), &structure);
    return read_structure(structure, field.type_desc);
  }
  if (field.type == RFCTYPE_TABLE) {
    RFC_TABLE_HANDLE table = nullptr;
    SDK_CHECK(RfcGetTable, container, field.sap_name(), &table);
    return read_table(table, field.type_desc);
  }
  RawValue value;
  if (!values.read(container, field, Ending::Whole, value)) values.failure().raise();
  Output out;
  out.text = to_utf8(value);
  return out;
}

// The values come in the order of the type's fields and so line up with types.names(type). The
// loop takes the cached descriptions by reference, since copies would lose the read_units that
// read adjusts.
std::vector<Output> OutputReader::read_fields(DATA_CONTAINER_HANDLE container, RFC_TYPE_DESC_HANDLE type) {
  std::vector<FieldInfo>& fields = types.fields(type);
  std::vector<Output> out;
  out.reserve(fields.size());
  for (FieldInfo& field : fields) out.push_back(read(container, field));
  return out;
}

Output OutputReader::read_structure(DATA_CONTAINER_HANDLE structure, RFC_TYPE_DESC_HANDLE type) {
  Output out;
  out.kind = Output::Kind::Structure;
  out.names = types.names(type);
  out.fields = read_fields(structure, type);
  return out;
}

unsigned row_count(RFC_TABLE_HANDLE table) {
  unsigned rows = 0;
  SDK_CHECK(RfcGetRowCount, table, &rows);
  return rows;
}

// Moves the table's cursor, so finish with one row before asking for the next.
RFC_STRUCTURE_HANDLE row_at(RFC_TABLE_HANDLE table, unsigned index) {
  SDK_CHECK(RfcMoveTo, table, index);
  return SDK_CHECK(RfcGetCurrentRow, table);
}

RFC_TABLE_HANDLE table_of(DATA_CONTAINER_HANDLE container, const SAP_UC* name) {
  RFC_TABLE_HANDLE table = nullptr;
  const SdkCall<RFC_RC> got = SDK_CALL(RfcGetTable, container, name, &table);
  // A table that the SDK reports as found is there: a null handle fails too.
  if (!got.ok() || table == nullptr) got.raise();
  return table;
}

Output OutputReader::read_table(RFC_TABLE_HANDLE table, RFC_TYPE_DESC_HANDLE type) {
  // Without a type from the field description, the table itself is asked for its row type.
  if (type == nullptr) type = SDK_CHECK(RfcGetRowType, table);
  const unsigned rows = row_count(table);
  Output out;
  out.kind = Output::Kind::Table;
  // Set whatever the number of rows, so that an empty table still tells its column names.
  out.names = types.names(type);
  out.rows.reserve(rows);
  for (unsigned r = 0; r < rows; ++r) out.rows.push_back(read_fields(row_at(table, r), type));
  return out;
}

// ---- writing values of any type ----

void InputWriter::write(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value,
                        const std::string& path) {
  // At the top the path equals the parameter name; refuse relies on this to tell a parameter from
  // a field inside it.
  write_value(container, field, value, Place{path, path, {}, {}});
}

// For the path A.B.C and the field C, the last two characters are dropped, and the text names
// field 'C' in 'A.B'.
void InputWriter::refuse(const Place& place, RfcErrorInfo reason) {
  const std::string text = place.path == place.parameter
                               ? "Failed to set parameter: " + place.path
                               : "Failed to set field '" + place.field + "' in '" +
                                     place.path.substr(0, place.path.size() - place.field.size() - 1) + "'";
  throw RfcException(text, std::move(reason), place.parameter, place.table, place.field);
}

// Each input that fits the field returns from within the switch. Breaking out of it means that
// kind and type do not match, which leads to the exception at the end.
void InputWriter::write_value(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value,
                              const Place& place) {
  const bool structure = field.type == RFCTYPE_STRUCTURE;
  const bool table = field.type == RFCTYPE_TABLE;
  switch (value.kind) {
    // Leaves the container untouched for any field type, so the field keeps the value it has.
    case Input::Kind::Default: return;
    case Input::Kind::Structure:
      if (!structure) break;
      {
        RFC_STRUCTURE_HANDLE handle = nullptr;
        const SdkCall<RFC_RC> got = SDK_CALL(RfcGetStructure, container, field.sap_name(), &handle);
        if (!got.ok()) refuse(place, got.reason());
        write_fields(handle, field.type_desc, value.fields, place);
      }
      return;
    case Input::Kind::Table:
      if (!table) break;
      {
        RFC_TABLE_HANDLE handle = nullptr;
        const SdkCall<RFC_RC> got = SDK_CALL(RfcGetTable, container, field.sap_name(), &handle);
        if (!got.ok()) refuse(place, got.reason());
        Place row_place = place;
        // Errors in the rows name this table; in a nested table the inner path replaces the outer
        // one.
        row_place.table = place.path;
        for (const Input::Fields& row : value.rows) {
          const SdkCall<RFC_STRUCTURE_HANDLE> appended = SDK_CALL(RfcAppendNewRow, handle);
          if (!appended.ok()) refuse(place, appended.reason());
          write_fields(appended.result, field.type_desc, row, row_place);
        }
      }
      return;
    default:
      if (structure || table) break;
      write_scalar(container, field, value, place);
      return;
  }
  const char* wanted = structure ? "a structure: give it a dict"
                       : table   ? "a table: give it a list of dicts"
                                 : "a single value: give it text, a number, a date or bytes, not a dict or list";
  throw RfcException(place.path + " is " + wanted, RfcErrorInfo{}, place.parameter, place.table, place.field);
}

void InputWriter::write_scalar(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value,
                               const Place& place) {
  // Only bytes for the two binary types are passed on raw; text given for such a field goes
  // through RfcSetChars like other text.
  const bool binary = value.kind == Input::Kind::Bytes && (field.type == RFCTYPE_BYTE || field.type == RFCTYPE_XSTRING);
  // Bytes for any other type are UTF-8 text.
  const SdkCall<RFC_RC> written = binary ? write_bytes(container, field.sap_name(), field.type, value.text)
                                         : write_text(container, field.sap_name(), utils::to_u16string(value.text));
  if (!written.ok()) refuse(place, written.reason());
}

// Writes just the fields present in the input and leaves the others alone. The path grows by one
// name per level.
void InputWriter::write_fields(DATA_CONTAINER_HANDLE container, RFC_TYPE_DESC_HANDLE type, const Input::Fields& fields,
                               const Place& place) {
  for (const auto& [name, value] : fields) {
    Place inner{place.parameter, place.path + "." + name, place.table, name};
    // Checked before the lookup, so that such a name is reported as an invalid argument and not as
    // an unknown field.
    if (name.find('\0') != std::string::npos) throw std::invalid_argument("field name contains U+0000");
    const FieldInfo* field = types.field(type, name);
    if (field == nullptr) {
      throw RfcException(place.path + " has no field " + name, RfcErrorInfo{}, place.parameter, place.table, name);
    }
    write_value(container, *field, value, inner);
  }
}

}  // namespace sap_rfc
