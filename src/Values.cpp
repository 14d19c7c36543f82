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
    case RFCTYPE_INT1: text = 4; break;
    case RFCTYPE_INT2: text = 6; break;
    case RFCTYPE_INT: text = 11; break;
    case RFCTYPE_INT8: text = 20; break;
    case RFCTYPE_FLOAT: text = 32; break;
    case RFCTYPE_DECF16: text = 32; break;
    case RFCTYPE_DECF34: text = 48; break;
    case RFCTYPE_BCD: text = uc_length > UINT_MAX / 2 - 2 ? uc_length : 2 * uc_length + 2; break;
    default: text = 64; break;
  }
  return std::max(uc_length, text);
}

// Where the run of blanks that pads a read buffer to its end begins, found
// four units at a time.
std::size_t padding_start(const SAP_UC* text, std::size_t capacity) {
  constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
  std::size_t end = capacity;
  while (end >= 4) {
    std::uint64_t four = 0;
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
    if (((four - kOnes) & ~four & kHighBits) != 0) break;
  }
  while (i < capacity && text[i] != SAP_UC(0)) ++i;
  return i;
}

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
  const bool cut = end < unpadded || unpadded == capacity;
  if (cut && end > 0 && utils::isHighSurrogate(text[end - 1])) --end;
  return without_blanks(text, end);
}

}  // namespace

FieldInfo FieldInfo::from(const RFC_FIELD_DESC& desc) {
  FieldInfo field;
  field.name.assign(reinterpret_cast<const char16_t*>(desc.name));
  field.type = desc.type;
  field.nuc_length = desc.nucLength;
  field.uc_length = desc.ucLength;
  field.decimals = desc.decimals;
  field.type_desc = desc.typeDescHandle;
  field.read_units = text_capacity(desc.type, desc.ucLength);
  return field;
}

FieldInfo FieldInfo::from(const RFC_PARAMETER_DESC& desc) {
  FieldInfo field;
  field.name.assign(reinterpret_cast<const char16_t*>(desc.name));
  field.type = desc.type;
  field.nuc_length = desc.nucLength;
  field.uc_length = desc.ucLength;
  field.decimals = desc.decimals;
  field.type_desc = desc.typeDescHandle;
  field.read_units = text_capacity(desc.type, desc.ucLength);
  return field;
}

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

bool ValueReader::read(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out,
                       RFC_ERROR_INFO& error) {
  out = RawValue{};
  switch (field.type) {
    case RFCTYPE_STRING: return read_string(container, field, ending, out, error);
    case RFCTYPE_BYTE:
    case RFCTYPE_XSTRING: return read_bytes(container, field, out, error);
    default: return read_chars(container, field, out, error);
  }
}

bool ValueReader::read_chars(DATA_CONTAINER_HANDLE container, FieldInfo& field, RawValue& out,
                             RFC_ERROR_INFO& error) {
  for (;;) {
    const unsigned length = field.read_units;
    if (units.size() < length) units.resize(length);
    const RFC_RC rc = RfcGetChars(container, field.sap_name(), units.data(), length, &error);
    if (rc == RFC_OK) {
      out.units = units.data();
      out.length = content_length(units.data(), length);
      return true;
    }
    if (rc != RFC_BUFFER_TOO_SMALL || length >= kMaxReadLength) return false;
    field.read_units = std::min(std::max(2 * length, 64u), kMaxReadLength);
  }
}

bool ValueReader::read_string(DATA_CONTAINER_HANDLE container, FieldInfo& field, Ending ending, RawValue& out,
                              RFC_ERROR_INFO& error) {
  unsigned length = 0;
  if (RfcGetStringLength(container, field.sap_name(), &length, &error) != RFC_OK) return false;
  // The value may grow between the two calls only if someone else writes it;
  // the SDK then says how much room it needs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (units.size() < std::size_t{length} + 1) units.resize(std::size_t{length} + 1);
    unsigned written = 0;
    const RFC_RC rc =
        RfcGetString(container, field.sap_name(), units.data(), static_cast<unsigned>(units.size()), &written, &error);
    if (rc == RFC_OK) {
      out.units = units.data();
      out.length = std::min<std::size_t>(written, units.size() - 1);
      if (ending == Ending::Trimmed) out.length = without_blanks(units.data(), out.length);
      return true;
    }
    if (rc != RFC_BUFFER_TOO_SMALL) return false;
    length = written;
  }
  return false;
}

bool ValueReader::read_bytes(DATA_CONTAINER_HANDLE container, FieldInfo& field, RawValue& out,
                             RFC_ERROR_INFO& error) {
  out.binary = true;
  if (field.type == RFCTYPE_BYTE) {
    const std::size_t count = field.nuc_length;
    if (bytes.size() < count) bytes.resize(count);
    if (RfcGetBytes(container, field.sap_name(), bytes.data(), static_cast<unsigned>(count), &error) != RFC_OK) {
      return false;
    }
    out.bytes = bytes.data();
    out.byte_count = count;
    return true;
  }
  unsigned length = 0;
  if (RfcGetStringLength(container, field.sap_name(), &length, &error) != RFC_OK) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bytes.size() < std::max<std::size_t>(length, 1)) bytes.resize(std::max<std::size_t>(length, 1));
    unsigned written = 0;
    const RFC_RC rc = RfcGetXString(container, field.sap_name(), bytes.data(), static_cast<unsigned>(bytes.size()),
                                    &written, &error);
    if (rc == RFC_OK) {
      out.bytes = bytes.data();
      out.byte_count = std::min<std::size_t>(written, bytes.size());
      return true;
    }
    if (rc != RFC_BUFFER_TOO_SMALL) return false;
    length = written;
  }
  return false;
}

std::string unreadable_marker(RFCTYPE type) {
  return "<unreadable:" + utils::rfcTypeToString(type) + ">";
}

RFC_RC write_text(DATA_CONTAINER_HANDLE container, const SAP_UC* name, std::u16string_view value,
                  RFC_ERROR_INFO& error) {
  return RfcSetChars(container, name, utils::sapuc(value.data()), static_cast<unsigned>(value.size()), &error);
}

RFC_RC write_bytes(DATA_CONTAINER_HANDLE container, const SAP_UC* name, RFCTYPE type, std::string_view value,
                   RFC_ERROR_INFO& error) {
  const auto* data = reinterpret_cast<const SAP_RAW*>(value.data());
  const auto size = static_cast<unsigned>(value.size());
  if (type == RFCTYPE_XSTRING) return RfcSetXString(container, name, data, size, &error);
  return RfcSetBytes(container, name, data, size, &error);
}

}  // namespace sap_rfc
