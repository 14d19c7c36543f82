/*
 * Moves values between SDK containers and the module's own input and output types. Reading goes
 * down through structures and table rows until a scalar reaches ValueReader, which fills buffers
 * it reuses from one value to the next. Writing takes the same path down, carrying a Place that
 * records where it is so that a refusal can name the parameter, table and field. Both directions
 * use LineTypes, which asks the SDK for a line's fields once and remembers them, including the
 * read sizes learned since. Before a text is sent, it is checked for content that the SDK would
 * cut or round.
 */
#include "sdk/values.h"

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
  // The numbers are the longest text of each type where that is known: -32768 has 6 characters,
  // -2147483648 has 11. Too small a guess is not an error, since read_chars enlarges the buffer
  // and asks again.
  unsigned text = 0;
  switch (type) {
    // One SAP_UC per character: the buffer is padded to its full size with
    // blanks, so a larger one would cost a scan on every read.
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME: return uc_length / sizeof(SAP_UC);
    case RFCTYPE_INT1: text = 4; break;
    case RFCTYPE_INT2: text = 6; break;
    case RFCTYPE_INT: text = 11; break;
    case RFCTYPE_INT8: text = 20; break;
    case RFCTYPE_FLOAT: text = 32; break;
    case RFCTYPE_DECF16: text = 32; break;
    case RFCTYPE_DECF34: text = 48; break;
    // A packed number of n bytes has 2n - 1 digits, plus sign and point: 8 bytes give at most 17
    // characters, and 18 are reserved. The test keeps the doubling from wrapping around.
    case RFCTYPE_BCD: text = uc_length > UINT_MAX / 2 - 2 ? uc_length : 2 * uc_length + 2; break;
    default: text = 64; break;
  }
  return std::max(uc_length, text);
}

// Where the run of blanks that pads a read buffer to its end begins, found
// four units at a time.
std::size_t padding_start(const SAP_UC* text, std::size_t capacity) {
  // The four lanes are equal, so the comparison does not depend on byte order.
  constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
  // With "ABC" and seven blanks in 10 units, the group at 6 to 9 is skipped, the one at 2 to 5
  // holds the C and stops the loop, and the single steps then go from 6 down to 3.
  std::size_t end = capacity;
  while (end >= 4) {
    std::uint64_t four = 0;
    // memcpy reads the group at whatever alignment it has; a cast pointer would need an 8-byte
    // boundary.
    std::memcpy(&four, text + end - 4, sizeof four);
    if (four != kFourBlanks) break;
    end -= 4;
  }
  while (end > 0 && text[end - 1] == SAP_UC(' ')) --end;
  return end;
}

std::size_t zero_terminated_length(const SAP_UC* text, std::size_t capacity) {
  // Four units at a time until a group holds a zero unit (the classic
  // has-zero test, per 16-bit lane), then one at a time.
  constexpr std::uint64_t kOnes = 0x0001000100010001ull;
  constexpr std::uint64_t kHighBits = 0x8000800080008000ull;
  std::size_t i = 0;
  for (; i + 4 <= capacity; i += 4) {
    std::uint64_t four = 0;
    std::memcpy(&four, text + i, sizeof four);
    // A lane of 0 becomes FFFF after the subtraction and keeps its high bit, while a lane such as
    // 0041 does not. A borrow can mark a lane above a zero one by mistake, but then the group does
    // hold a zero, and the single steps find which unit it is.
    if (((four - kOnes) & ~four & kHighBits) != 0) break;
  }
  while (i < capacity && text[i] != SAP_UC(0)) ++i;
  return i;
}

bool is_blank(SAP_UC unit) {
  return unit == SAP_UC(' ') || unit == SAP_UC('\t') || unit == SAP_UC('\r') || unit == SAP_UC('\n');
}

// Works from the end, so blanks inside the text stay.
std::size_t without_blanks(const SAP_UC* text, std::size_t end) {
  while (end > 0 && is_blank(text[end - 1])) --end;
  return end;
}

// The value in a buffer that RfcGetChars filled: (with Trimmed, up to the
// first zero unit,) without a high surrogate that the end of the field cut
// from its pair, and without trailing blanks. The padding is skipped once,
// not scanned for a zero and then trimmed.
std::size_t content_length(const SAP_UC* text, std::size_t capacity, Ending ending) {
  const std::size_t unpadded = padding_start(text, capacity);
  std::size_t end = ending == Ending::Trimmed ? zero_terminated_length(text, unpadded) : unpadded;
  // The value counts as cut when a zero unit ended it early or when it fills the buffer to the
  // last unit. With padding behind it, a final high surrogate was not cut by the field's end and
  // is kept.
  const bool cut = end < unpadded || unpadded == capacity;
  if (cut && end > 0 && utils::isHighSurrogate(text[end - 1])) --end;
  // padding_start removes spaces alone. This also takes tabs and line ends, and blanks that came
  // to the end when a zero unit or half a pair was dropped.
  return without_blanks(text, end);
}

// A field and a parameter describe their value with the same members.
template <class Desc>
FieldInfo field_of(const Desc& desc) {
  FieldInfo field;
  // Copies up to the terminating zero of the SDK's fixed array. The cast relies on SAP_UC being a
  // 16-bit unit, which utils.h asserts.
  field.name.assign(reinterpret_cast<const char16_t*>(desc.name));
  field.type = desc.type;
  field.nuc_length = desc.nucLength;
  field.uc_length = desc.ucLength;
  field.decimals = desc.decimals;
  field.type_desc = desc.typeDescHandle;
  // Just a starting size: read_chars raises it when a value turns out longer.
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

// Describes a text field without asking the SDK. The type is not set here, so it stays at
// FieldInfo's default. Ten characters give nuc_length 10, uc_length 20 and 10 units to read.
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

// The result points into this reader's own buffers, so it must be used or copied before the next
// read, which may overwrite or move them. The field is not const because reading can raise its
// read_units.
bool ValueReader::read(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out) {
  // Clears pointers and lengths left from an earlier value, so a failed read leaves none of them
  // behind.
  out = RawValue{};
  switch (field.type) {
    case RFCTYPE_STRING: return read_string(container, field, ending, out);
    case RFCTYPE_BYTE:
    case RFCTYPE_XSTRING: return read_bytes(container, field, out);
    default: return read_chars(container, field, ending, out);
  }
}

// Returns false so that a read can end in one statement; the stored call is what OutputReader
// raises afterwards.
bool ValueReader::failed_with(const SdkCall<RFC_RC>& call) {
  failed = call;
  return false;
}

bool ValueReader::read_chars(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out) {
  for (;;) {
    // The SDK is given the field's size, not the buffer's, which may have grown for another field.
    // Otherwise the padding would be written and scanned over the larger size.
    const unsigned length = field.read_units;
    if (units.size() < length) units.resize(length);
    const SdkCall<RFC_RC> got = SDK_CALL(RfcGetChars, container, field.sap_name(), units.data(), length);
    if (got.ok()) {
      out.units = units.data();
      out.length = content_length(units.data(), length, ending);
      return true;
    }
    // Other errors end the read at once, and so does a value that is still too long at the limit.
    if (got.result != RFC_BUFFER_TOO_SMALL || length >= kMaxReadLength) return failed_with(got);
    // A field of 11 units goes to 64, then 128, and so on. Length is below 2^28 here, so doubling
    // it cannot overflow. The new size stays in the field, which spares later rows the failed
    // attempts.
    field.read_units = std::min(std::max(2 * length, 64u), kMaxReadLength);
  }
}

bool ValueReader::read_string(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out) {
  unsigned length = 0;
  const SdkCall<RFC_RC> measured = SDK_CALL(RfcGetStringLength, container, field.sap_name(), &length);
  if (!measured.ok()) return failed_with(measured);
  // The value may grow between the two calls only if someone else writes it;
  // the SDK then says how much room it needs.
  for (int attempt = 0;; ++attempt) {
    // The extra unit is for the terminating zero. The sum is made in size_t so that the largest
    // unsigned length does not wrap to 0.
    if (units.size() < std::size_t{length} + 1) units.resize(std::size_t{length} + 1);
    unsigned written = 0;
    const SdkCall<RFC_RC> got = SDK_CALL(RfcGetString, container, field.sap_name(), units.data(),
                                         static_cast<unsigned>(units.size()), &written);
    if (got.ok()) {
      out.units = units.data();
      // Keeps the length inside the buffer whatever count the SDK reports.
      out.length = std::min<std::size_t>(written, units.size() - 1);
      // With Ending::Whole a string keeps its trailing blanks, unlike the fixed-length types,
      // where they cannot be told from padding.
      if (ending == Ending::Trimmed) out.length = without_blanks(units.data(), out.length);
      return true;
    }
    // One retry, with the length the SDK reported; a second shortage is returned as the failure.
    if (got.result != RFC_BUFFER_TOO_SMALL || attempt == 1) return failed_with(got);
    length = written;
  }
}

bool ValueReader::read_bytes(DATA_CONTAINER_HANDLE container, FieldInfo& field, RawValue& out) {
  out.binary = true;
  if (field.type == RFCTYPE_BYTE) {
    // A BYTE field has a fixed size, so there is nothing to measure or retry, and its trailing
    // zero bytes are part of the value.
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
    // At least one byte, because data() of an empty vector may be null.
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

namespace {

// The type as ABAP shows it: CHAR 10, NUM 8, BCD 15,2 (digits, decimals), INT, ...
std::string type_text(const FieldInfo& field) {
  std::string name = utils::rfcTypeToString(field.type);
  // Strips the prefix where it is present; "UNKNOWN" has none and stays whole.
  if (name.rfind("RFCTYPE_", 0) == 0) name.erase(0, 8);
  switch (field.type) {
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM: return name + " " + std::to_string(field.nuc_length);
    case RFCTYPE_BCD:
      // Two digits per byte, less the half byte that holds the sign: 8 bytes with 2 decimals read
      // "BCD 15,2".
      return name + " " + std::to_string(2 * field.nuc_length - 1) + "," + std::to_string(field.decimals);
    default: return name;
  }
}

// UTF-16 units of valid UTF-8 text: one per sequence, two for a four-byte one.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes, 10xxxxxx, are not counted. A letter, a three-byte character and a
    // four-byte one are 8 bytes but 1 + 1 + 2 = 4 units.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

std::string_view without_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// True for an empty text as well, so callers that need a digit must test for that themselves.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view significant(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// A number [+-]digits[.digits] as its sign, integer and fraction digits;
// false for other text, which the SDK's conversion judges.
struct Decimal {
  // Stays false unless a minus sign is read, so parse_decimal expects a fresh Decimal. The two
  // views point into the parsed text and must not outlive it.
  bool negative = false;
  std::string_view integer;
  std::string_view fraction;
};

bool parse_decimal(std::string_view text, Decimal& out) {
  text = without_spaces(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  out.integer = text.substr(0, point);
  out.fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // ".5" and "5." pass with one side empty, while "." and "" do not. "1e5" fails on the letter,
  // and a second point fails because it ends up in the fraction.
  return !(out.integer.empty() && out.fraction.empty()) && all_digits(out.integer) && all_digits(out.fraction);
}

// The range of an integer type: the lowest value's magnitude, the highest value.
std::string integer_range(RFCTYPE type, unsigned long long& lowest, unsigned long long& highest) {
  // The lowest value is given without its sign because 9223372036854775808 does not fit a signed
  // 64-bit integer.
  switch (type) {
    case RFCTYPE_INT1: lowest = 0, highest = 255; return "0 to 255";
    case RFCTYPE_INT2: lowest = 32768, highest = 32767; return "-32768 to 32767";
    case RFCTYPE_INT: lowest = 2147483648ull, highest = 2147483647ull; return "-2147483648 to 2147483647";
    default:
      lowest = 9223372036854775808ull, highest = 9223372036854775807ull;
      return "-9223372036854775808 to 9223372036854775807";
  }
}

std::string why_integer_does_not_fit(const FieldInfo& field, std::string_view text) {
  Decimal number;
  // An empty result means no objection. Text with a point or other characters is passed on for the
  // SDK to judge.
  if (!parse_decimal(text, number) || text.find('.') != std::string_view::npos) return {};
  unsigned long long lowest = 0;
  unsigned long long highest = 0;
  const std::string range = integer_range(field.type, lowest, highest);
  // Leading zeros do not count towards the size. Up to 19 digits always fit an unsigned long long,
  // so stoull cannot go out of range below.
  const std::string_view digits = significant(number.integer);
  // Twenty digits are more than any of them holds, and more than an unsigned long long.
  const unsigned long long magnitude = digits.empty()       ? 0
                                       : digits.size() > 19 ? ULLONG_MAX
                                                            : std::stoull(std::string(digits));
  // -40000 for an INT2 has magnitude 40000 against 32768 and is refused as a negative number of 5
  // digits. For INT1 the limit below zero is 0, so -0 passes and -1 does not.
  if (magnitude <= (number.negative ? lowest : highest)) return {};
  return std::string("a ") + (number.negative ? "negative " : "") + "number of " + std::to_string(digits.size()) +
         " digits is out of the range of " + type_text(field) + " (" + range + ")";
}

std::string why_packed_does_not_fit(const FieldInfo& field, std::string_view text) {
  Decimal number;
  if (!parse_decimal(text, number)) return {};
  const std::size_t decimals = field.decimals;
  // BCD 15,2 leaves 15 - 2 = 13 integer digits. The comparison comes first because the unsigned
  // difference would wrap if there were more decimals than digits.
  const std::size_t integer_room = 2 * field.nuc_length - 1 > decimals ? 2 * field.nuc_length - 1 - decimals : 0;
  // Trailing zeros carry no value: 1.500 counts as one decimal, while 12.345 has three and is
  // refused for BCD 15,2.
  std::string_view fraction = number.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  const std::string_view integer = significant(number.integer);
  const std::string holds = type_text(field) + " holds " + std::to_string(integer_room) + " integer digits and " +
                            std::to_string(decimals) + " decimals";
  if (integer.size() > integer_room) {
    return "a number of " + std::to_string(integer.size()) + " integer digits does not fit: " + holds;
  }
  // The SDK would round them away.
  if (fraction.size() > decimals) {
    return "a number of " + std::to_string(fraction.size()) + " decimals does not fit: " + holds;
  }
  return {};
}

}  // namespace

// Returns the reason why a text would not arrive unchanged, or an empty string when nothing speaks
// against sending it. Types without a case are left to the SDK's own conversion.
std::string why_not_exact(const FieldInfo& field, std::string_view text) {
  switch (field.type) {
    case RFCTYPE_CHAR: {
      // The SDK would cut it to the field's length.
      const std::size_t length = utf16_length(text);
      // The field's length counts UTF-16 units, so a character outside the basic plane takes two
      // places.
      if (length <= field.nuc_length) return {};
      return "a text of " + std::to_string(length) + " characters does not fit " + type_text(field);
    }
    case RFCTYPE_NUM: {
      if (!all_digits(text)) return type_text(field) + " takes digits only";
      // Leading zeros are ignored: 00000042 fits a NUM 4. An empty text has no digits and passes
      // too.
      const std::size_t digits = significant(text).size();
      if (digits <= field.nuc_length) return {};
      return "a number of " + std::to_string(digits) + " digits does not fit " + type_text(field);
    }
    case RFCTYPE_INT1:
    case RFCTYPE_INT2:
    case RFCTYPE_INT:
    case RFCTYPE_INT8: return why_integer_does_not_fit(field, text);
    case RFCTYPE_BCD: return why_packed_does_not_fit(field, text);
    default: return {};
  }
}

std::string unreadable_marker(RFCTYPE type) {
  return "<unreadable:" + utils::rfcTypeToString(type) + ">";
}

// The length is passed along with the text, so no terminating zero is needed.
SdkCall<RFC_RC> write_text(DATA_CONTAINER_HANDLE container, const SAP_UC* name, std::u16string_view value) {
  return SDK_CALL(RfcSetChars, container, name, utils::sapuc(value.data()), static_cast<unsigned>(value.size()));
}

// write_scalar calls this for BYTE and XSTRING. The bytes have not been through why_not_exact, so
// a length that does not suit the field is left for the SDK to report.
SdkCall<RFC_RC> write_bytes(DATA_CONTAINER_HANDLE container, const SAP_UC* name, RFCTYPE type, std::string_view value) {
  const auto* data = reinterpret_cast<const SAP_RAW*>(value.data());
  const auto size = static_cast<unsigned>(value.size());
  if (type == RFCTYPE_XSTRING) return SDK_CALL(RfcSetXString, container, name, data, size);
  return SDK_CALL(RfcSetBytes, container, name, data, size);
}

// ---- line types ----

LineTypes::Line& LineTypes::line(RFC_TYPE_DESC_HANDLE type) {
  const auto found = lines.find(type);
  if (found != lines.end()) return found->second;
  unsigned count = 0;
  SDK_CHECK(RfcGetFieldCount, type, &count);
  Line line;
  // Shared, because each structure or table output of this type refers to the same list of names
  // instead of copying it.
  auto names = std::make_shared<std::vector<std::string>>();
  for (unsigned j = 0; j < count; ++j) {
    RFC_FIELD_DESC desc{};
    SDK_CHECK(RfcGetFieldDescByIndex, type, j, &desc);
    line.fields.push_back(FieldInfo::from(desc));
    names->push_back(line.fields.back().utf8_name());
  }
  line.names = std::move(names);
  // The line enters the cache after its last field has been described, so a partly filled one is
  // never found there.
  return lines.emplace(type, std::move(line)).first->second;
}

// Returned for writing, so that a read size raised while reading one row still holds for the next.
std::vector<FieldInfo>& LineTypes::fields(RFC_TYPE_DESC_HANDLE type) {
  return line(type).fields;
}

Output::Names LineTypes::names(RFC_TYPE_DESC_HANDLE type) {
  return line(type).names;
}

FieldInfo* LineTypes::field(RFC_TYPE_DESC_HANDLE type, const std::string& name) {
  Line& found = line(type);
  for (std::size_t j = 0; j < found.fields.size(); ++j) {
    // Names and fields were filled in step, so one index serves both. The comparison is exact,
    // upper and lower case included.
    if ((*found.names)[j] == name) return &found.fields[j];
  }
  // An unknown name is not an error here; write_fields turns it into a refusal that names the
  // place.
  return nullptr;
}

// ---- reading values of any type ----

Output OutputReader::read(DATA_CONTAINER_HANDLE container, FieldInfo& field) {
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
  // Ending::Whole keeps what follows a zero unit inside the value, which Trimmed would drop.
  if (!values.read(container, field, Ending::Whole, value)) values.failure().raise();
  Output out;
  out.text = to_utf8(value);
  return out;
}

// Values come out in the order of the type's fields, which is also the order of its names; a
// caller pairs them by position.
std::vector<Output> OutputReader::read_fields(DATA_CONTAINER_HANDLE container, RFC_TYPE_DESC_HANDLE type) {
  std::vector<FieldInfo>& fields = types.fields(type);
  std::vector<Output> out;
  out.reserve(fields.size());
  // By reference: a copy would lose the read size that a long value teaches the field.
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

// Moves the table's cursor and then asks for the row under it, so the two calls must stay together
// and in this order.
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
  // A description without a row type leaves it to the table itself to say what its rows are.
  if (type == nullptr) type = SDK_CHECK(RfcGetRowType, table);
  const unsigned rows = row_count(table);
  Output out;
  out.kind = Output::Kind::Table;
  out.names = types.names(type);
  out.rows.reserve(rows);
  // Each row is read completely, nested values included, before the cursor moves on. Rows hold
  // values alone, as the names are stored once for the table.
  for (unsigned r = 0; r < rows; ++r) out.rows.push_back(read_fields(row_at(table, r), type));
  return out;
}

// ---- writing values of any type ----

void InputWriter::write(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value,
                        const std::string& path) {
  // Starts with the path equal to the parameter. That equality is how refuse tells a parameter
  // from a field inside one.
  write_value(container, field, value, Place{path, path, {}, {}});
}

void InputWriter::refuse(const Place& place, RfcErrorInfo reason) {
  // For parameter P, path P.A.B and field B the text is "Failed to set field 'B' in 'P.A'": the
  // field's name and the point before it are taken off the path.
  std::string text = place.path == place.parameter
                         ? "Failed to set parameter: " + place.path
                         : "Failed to set field '" + place.field + "' in '" +
                               place.path.substr(0, place.path.size() - place.field.size() - 1) + "'";
  if (!reason.message.empty()) text += ": " + reason.message;
  throw ParameterError(text, std::move(reason), place.parameter, place.table, place.field);
}

// For reasons found by this module; failures of SDK calls go to the other overload with the SDK's
// own error.
void InputWriter::refuse(const Place& place, const std::string& why) const {
  refuse(place, invalid_parameter(operation, why));
}

// The text already names the place, so no "Failed to set" goes before it. The table is passed
// separately because write_rows reports the table itself, while the place still holds the one
// around it.
void InputWriter::refuse_here(const Place& place, const std::string& text, const std::string& table) const {
  throw ParameterError(text, invalid_parameter(operation, text), place.parameter, table, place.field);
}

void InputWriter::write_value(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value,
                              const Place& place) {
  const bool structure = field.type == RFCTYPE_STRUCTURE;
  const bool table = field.type == RFCTYPE_TABLE;
  // The kind of the input picks the branch, and the field's type must agree. A mismatch breaks out
  // of the switch to the common refusal at the end.
  switch (value.kind) {
    // Nothing is written, so the container keeps the value it has.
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
      // An entry that is no row is reported before the table is fetched, and as its own exception
      // type.
      if (!value.not_a_row.empty()) throw NotARow(place.path + ": " + value.not_a_row);
      {
        RFC_TABLE_HANDLE handle = nullptr;
        const SdkCall<RFC_RC> got = SDK_CALL(RfcGetTable, container, field.sap_name(), &handle);
        if (!got.ok()) refuse(place, got.reason());
        write_rows(handle, field, value, place);
      }
      return;
    default:
      // Refused values also come this way, so for a structure or table the mismatch is reported
      // rather than the value's own reason.
      if (structure || table) break;
      write_scalar(container, field, value, place);
      return;
  }
  const char* wanted = structure ? "a structure: give it a dict"
                       : table   ? "a table: give it a list of dicts"
                                 : "a single value: give it text, a number, a date or bytes, not a dict or list";
  refuse_here(place, place.path + " is " + wanted, place.table);
}

void InputWriter::write_rows(RFC_TABLE_HANDLE table, const FieldInfo& field, const Input& value, const Place& place) {
  // When overwriting, the rows already there are filled in place and further ones appended: with 3
  // present and 5 given, rows 0 to 2 are rewritten and two are added. In other modes each given
  // row is appended.
  const std::size_t present = tables == Tables::Overwrite ? row_count(table) : 0;
  // Checked before the first write, so a refusal for too few rows leaves the table as it was.
  if (value.rows.size() < present) {
    refuse_here(place,
                place.path + " holds " + std::to_string(present) + " rows: give at least as many (" +
                    std::to_string(value.rows.size()) + " given), since rows cannot be removed",
                place.path);
  }
  Place row_place = place;
  // Fields inside the rows name this table in their errors. A failed append uses the unchanged
  // place, as it concerns the table and not one of its fields.
  row_place.table = place.path;
  for (std::size_t r = 0; r < value.rows.size(); ++r) {
    RFC_STRUCTURE_HANDLE row = nullptr;
    if (r < present) {
      row = row_at(table, static_cast<unsigned>(r));
    } else {
      const SdkCall<RFC_STRUCTURE_HANDLE> appended = SDK_CALL(RfcAppendNewRow, table);
      if (!appended.ok()) refuse(place, appended.reason());
      row = appended.result;
    }
    // Sets just the fields the input names; in an overwritten row the others keep their content.
    write_fields(row, field.type_desc, value.rows[r], row_place);
  }
}

void InputWriter::write_scalar(DATA_CONTAINER_HANDLE container, const FieldInfo& field, const Input& value,
                               const Place& place) {
  std::string_view text = value.text;
  switch (value.kind) {
    // Does not fall through to the next case: refuse ends in a throw.
    case Input::Kind::Refused: refuse(place, value.text);
    case Input::Kind::Flag:
      // ABAP's flag: 'X' is set, blank is not; 'T' or 'F' would both read as set.
      if (field.type != RFCTYPE_CHAR || field.nuc_length != 1) {
        refuse(place, "a bool is sent only to a CHAR 1 flag (as 'X' or blank), not to " + type_text(field));
      }
      break;
    case Input::Kind::Missing:
      if (field.type != RFCTYPE_DATE) {
        refuse(place, "a missing date (NaT) is sent only to a DATE, as its initial value 00000000, not to " +
                          type_text(field));
      }
      // A literal lives for the whole program, so the view stays valid. A DATE has no case in
      // why_not_exact, so these eight zeros go on to the SDK.
      text = "00000000";
      break;
    default: break;
  }
  // Bytes go out raw for these two types alone. Text given for a BYTE or XSTRING field takes the
  // character path instead.
  const bool binary = value.kind == Input::Kind::Bytes && (field.type == RFCTYPE_BYTE || field.type == RFCTYPE_XSTRING);
  if (!binary) {
    // Comes before the SDK call because an SDK that cuts or rounds could report success, and the
    // loss would go unnoticed. Malformed UTF-8 is not caught here but throws from to_u16string.
    const std::string problem = why_not_exact(field, text);
    if (!problem.empty()) refuse(place, problem);
  }
  // Bytes for any other type are UTF-8 text.
  const SdkCall<RFC_RC> written = binary
                                      ? write_bytes(container, field.sap_name(), field.type, text)
                                      : write_text(container, field.sap_name(), utils::to_u16string(std::string(text)));
  if (!written.ok()) refuse(place, written.reason());
}

void InputWriter::write_fields(DATA_CONTAINER_HANDLE container, RFC_TYPE_DESC_HANDLE type, const Input::Fields& fields,
                               const Place& place) {
  for (const auto& [name, value] : fields) {
    // Extends the path by the field but keeps the table, so a field in a structure within a row
    // still reports that row's table.
    Place inner{place.parameter, place.path + "." + name, place.table, name};
    // Tested before the lookup and thrown as a plain invalid_argument, so a handler for
    // ParameterError does not see it.
    if (name.find('\0') != std::string::npos) throw std::invalid_argument("field name contains U+0000");
    const FieldInfo* field = types.field(type, name);
    if (field == nullptr) {
      refuse_here(inner, place.path + " has no field " + name, place.table);
    }
    // Goes back to write_value, which is how nested structures and tables are reached. Fields are
    // written in the input's order, so those before a refused one have already been set.
    write_value(container, *field, value, inner);
  }
}

}  // namespace sap_rfc
