/*
 * Converts field values between caller text, hexadecimal or raw bytes and the bytes of a line, at
 * the offsets held in each FieldDef. Fixed-size values sit in the line itself; strings and byte
 * strings sit in a Pool, and the line keeps a 64-bit slot number, one-based, with zero meaning no
 * value yet. init_line has to run before other writes, because a leftover slot number would be
 * taken for a real one. Writers check the text before they touch the line and report failure by
 * return code or false. Readers report the length they need even when the buffer is too small, and
 * text_of and value_length rely on that to measure first.
 */
#include "values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "text.h"
#include "unaligned.h"

namespace rfcsim {
namespace {

// Size of the ASCII buffer in write_text; to_ascii must keep to the same limit and so accepts at
// most 127 characters.
constexpr std::size_t kMaxNumericText = 128;
constexpr char kHexDigits[] = "0123456789ABCDEF";

char16_t unit_at(const unsigned char* at, std::size_t index) {
  return load<char16_t>(at + 2 * index);
}

void fill_units(unsigned char* at, std::size_t count, char16_t unit) {
  for (std::size_t i = 0; i < count; ++i) {
    store(at + 2 * i, unit);
  }
}

// Does nothing once the value fills the buffer, so a null buffer of length zero is acceptable
// here.
void pad_blanks(char16_t* buffer, std::size_t from, std::size_t length) {
  if (from < length) std::fill(buffer + from, buffer + length, u' ');
}

// Works from ucLength, which counts bytes, at two bytes per UTF-16 unit.
std::size_t char_length(const FieldDef& field) {
  return field.ucLength / 2;
}

// Each byte holds two nibbles and the last one is the sign, so 8 bytes give 15 digits. The length
// must be at least 1, or the unsigned subtraction wraps.
std::size_t bcd_digits(const FieldDef& field) {
  return 2 * static_cast<std::size_t>(field.length) - 1;
}

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Empty text passes, which is how write_digits accepts a blank value as all zeros.
bool all_digits(u16view text) {
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

// Copies a trimmed numeric text to ASCII; false if it has other characters or is too long.
bool to_ascii(u16view text, char* out, std::size_t& length) {
  if (text.size() >= kMaxNumericText) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Checked before the narrowing cast, which could otherwise turn a wide character into a valid
    // digit.
    if (text[i] >= 0x80) return false;
    out[i] = static_cast<char>(text[i]);
  }
  length = text.size();
  return true;
}

// Empty text counts as 0. from_chars takes a leading minus but no plus, so the plus is skipped by
// hand, and "+-5" has to be refused here because the remaining "-5" would parse.
bool parse_integer(const char* text, std::size_t length, std::int64_t& value) {
  value = 0;
  if (length == 0) return true;
  const char* begin = text;
  const char* end = text + length;
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return false;
  }
  const auto result = std::from_chars(begin, end, value);
  // The whole text must be consumed, so "12a" fails, as does a number beyond 64 bits.
  return result.ec == std::errc() && result.ptr == end;
}

bool parse_float(const char* text, std::size_t length, double& value) {
  value = 0.0;
  if (length == 0) return true;
  const char* begin = text;
  const char* end = text + length;
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return false;
  }
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  // from_chars also accepts "inf" and "nan"; the isfinite test keeps them out of the field.
  return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

// Decimal digits (most significant first) and sign of a packed BCD value; false on a bad nibble.
bool unpack_bcd(const FieldDef& field, const unsigned char* at, char* digits, bool& negative) {
  const std::size_t count = bcd_digits(field);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned byte = at[i / 2];
    // Even digit positions are the high half of their byte, odd ones the low half.
    const unsigned nibble = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    if (nibble > 9) return false;
    digits[i] = static_cast<char>('0' + nibble);
  }
  const unsigned sign = at[field.length - 1] & 0x0F;
  // 0x0D and 0x0B mean negative; any other sign nibble reads as positive.
  negative = sign == 0x0D || sign == 0x0B;
  return true;
}

// Expects exactly bcd_digits characters, already padded with zeros on the left. With length 2,
// "123" and negative give the bytes 12 3D. The memset matters because the nibbles are merged in
// with OR.
void pack_bcd(const FieldDef& field, unsigned char* at, const char* digits, bool negative) {
  const std::size_t count = bcd_digits(field);
  std::memset(at, 0, field.length);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned nibble = static_cast<unsigned>(digits[i] - '0');
    at[i / 2] = static_cast<unsigned char>(at[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
  }
  at[field.length - 1] = static_cast<unsigned char>(at[field.length - 1] | (negative ? 0x0D : 0x0C));
}

// Drops leading zeros but keeps one digit before the point. With length 3 and 2 decimals, the
// digits 00450 split into 004 and 50 and come out as "4.50". The decimals must not exceed the
// digit count, or integer_digits wraps.
std::size_t format_bcd(const FieldDef& field, const unsigned char* at, char* out) {
  char digits[64];
  bool negative = false;
  // A value with a nibble above 9 reads as "0" rather than as an error, since this function has no
  // failure result.
  if (!unpack_bcd(field, at, digits, negative)) {
    std::memcpy(out, "0", 1);
    return 1;
  }
  const std::size_t count = bcd_digits(field);
  const std::size_t decimals = field.decimals;
  const std::size_t integer_digits = count - decimals;
  std::size_t first = 0;
  while (first + 1 < integer_digits && digits[first] == '0') ++first;
  bool zero = true;
  for (std::size_t i = 0; i < count; ++i) zero = zero && digits[i] == '0';
  std::size_t n = 0;
  // Zero is shown without a minus even if its sign nibble is negative.
  if (negative && !zero) out[n++] = '-';
  // When all digits are decimals there is none before the point, so a zero is supplied, as in
  // "0.123".
  if (integer_digits == 0) {
    out[n++] = '0';
  } else {
    for (std::size_t i = first; i < integer_digits; ++i) out[n++] = digits[i];
  }
  if (decimals > 0) {
    out[n++] = '.';
    for (std::size_t i = integer_digits; i < count; ++i) out[n++] = digits[i];
  }
  return n;
}

// Rounds half away from zero to the field's decimals, then right-aligns the digits. With length 3
// and 2 decimals, "-1.005" gives whole "1" and fraction "005"; the third digit rounds 100 up to
// 101, which is stored as 00 10 1D. The field is written only after every check has passed.
bool parse_bcd(const FieldDef& field, const char* text, std::size_t length, unsigned char* at) {
  std::size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
    if (i == length) return false;
  }
  std::string whole;
  std::string fraction;
  bool point = false;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      (point ? fraction : whole).push_back(c);
    } else {
      return false;
    }
  }
  // A lone "." has no digits and fails, while empty text goes on and becomes zero.
  if (length > 0 && whole.empty() && fraction.empty()) return false;
  const std::size_t decimals = field.decimals;
  // Only the first dropped digit decides, and it must be looked at before resize cuts it off.
  // resize also appends zeros when the text has too few decimals.
  bool round_up = fraction.size() > decimals && fraction[decimals] >= '5';
  fraction.resize(decimals, '0');
  std::string digits = whole + fraction;
  // Carries the rounding leftwards through nines. With one decimal, "9.99" starts as 99, becomes
  // 00 with the carry still pending, and then gets a 1 in front: 100, meaning 10.0.
  for (std::size_t k = digits.size(); round_up && k > 0; --k) {
    if (digits[k - 1] == '9') {
      digits[k - 1] = '0';
    } else {
      ++digits[k - 1];
      round_up = false;
    }
  }
  if (round_up) digits.insert(digits.begin(), '1');
  const std::size_t leading = digits.find_first_not_of('0');
  // Leading zeros go before the capacity test so that they cannot make a small number overflow. A
  // zero value ends up as an empty string.
  digits.erase(0, leading == std::string::npos ? digits.size() : leading);
  const std::size_t capacity = bcd_digits(field);
  if (digits.size() > capacity) return false;
  const bool zero = digits.empty();
  digits.insert(0, capacity - digits.size(), '0');
  // Zero is stored with the positive sign, so "-0" and "0" give the same bytes.
  pack_bcd(field, at, digits.data(), negative && !zero);
  return true;
}

template <typename T>
std::size_t format_integer(T value, char* out) {
  return static_cast<std::size_t>(std::to_chars(out, out + 32, static_cast<std::int64_t>(value)).ptr - out);
}

// Sixteen places after the point make 17 significant digits, enough for a double to survive a
// round trip through text. 1.5 becomes "1.5000000000000000E+00".
std::size_t format_float(double value, char* out) {
  const auto result = std::to_chars(out, out + 64, value, std::chars_format::scientific, 16);
  const std::size_t n = static_cast<std::size_t>(result.ptr - out);
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == 'e') out[i] = 'E';
  }
  return n;
}

// ASCII text form of the binary numeric types.
std::size_t format_number(const FieldDef& field, const unsigned char* at, char* out) {
  switch (field.type) {
    case RFCTYPE_INT: return format_integer(load<std::int32_t>(at), out);
    case RFCTYPE_INT2: return format_integer(load<std::int16_t>(at), out);
    case RFCTYPE_INT1: return format_integer(load<std::uint8_t>(at), out);
    case RFCTYPE_INT8: return format_integer(load<std::int64_t>(at), out);
    case RFCTYPE_FLOAT: return format_float(load<double>(at), out);
    case RFCTYPE_BCD: return format_bcd(field, at, out);
    // Types without a numeric form yield empty text.
    default: return 0;
  }
}

// Parses into 64 bits first and then checks the range of the target type, so 40000 fails for INT2
// instead of wrapping. A false result leaves the field as it was.
bool write_number(const FieldDef& field, unsigned char* at, const char* text, std::size_t length) {
  std::int64_t value = 0;
  switch (field.type) {
    case RFCTYPE_INT:
      if (!parse_integer(text, length, value) || value < INT32_MIN || value > INT32_MAX) return false;
      store(at, static_cast<std::int32_t>(value));
      return true;
    case RFCTYPE_INT2:
      if (!parse_integer(text, length, value) || value < INT16_MIN || value > INT16_MAX) return false;
      store(at, static_cast<std::int16_t>(value));
      return true;
    case RFCTYPE_INT1:
      if (!parse_integer(text, length, value) || value < 0 || value > UINT8_MAX) return false;
      store(at, static_cast<std::uint8_t>(value));
      return true;
    case RFCTYPE_INT8:
      if (!parse_integer(text, length, value)) return false;
      store(at, value);
      return true;
    case RFCTYPE_FLOAT: {
      double number = 0.0;
      if (!parse_float(text, length, number)) return false;
      store(at, number);
      return true;
    }
    case RFCTYPE_BCD: {
      // Room for 16 bytes, that is 31 digits and the sign; field.length must not exceed it.
      unsigned char packed[16];
      if (!parse_bcd(field, text, length, packed)) return false;
      std::memcpy(at, packed, field.length);
      return true;
    }
    default: return false;
  }
}

// Two characters make one byte, so an odd count fails, while empty text gives no bytes. On a bad
// character out may already be partly filled, so callers use it only after success.
bool decode_hex(u16view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<char>(high * 16 + low);
  }
  return true;
}

RFC_RC write_hex(char16_t* buffer, std::size_t length, const unsigned char* bytes, std::size_t count,
                 std::size_t* needed) {
  // Set before the size test, so a call with a null buffer and length zero still learns the size.
  if (needed != nullptr) *needed = 2 * count;
  if (2 * count > length) return RFC_BUFFER_TOO_SMALL;
  for (std::size_t i = 0; i < count; ++i) {
    buffer[2 * i] = static_cast<char16_t>(kHexDigits[bytes[i] >> 4]);
    buffer[2 * i + 1] = static_cast<char16_t>(kHexDigits[bytes[i] & 0x0F]);
  }
  pad_blanks(buffer, 2 * count, length);
  return RFC_OK;
}

RFC_RC write_units(char16_t* buffer, std::size_t length, const void* units, std::size_t count, std::size_t* needed) {
  if (needed != nullptr) *needed = count;
  if (count > length) return RFC_BUFFER_TOO_SMALL;
  // The guard lets an unset string pass null units with a count of zero.
  if (count > 0) std::memcpy(buffer, units, 2 * count);
  pad_blanks(buffer, count, length);
  return RFC_OK;
}

std::size_t slot_of(const unsigned char* at) {
  return static_cast<std::size_t>(load<std::uint64_t>(at));
}

// Stores a string or byte value in the field's slot, made on first use.
template <typename Value>
void put_in_pool(unsigned char* at, std::vector<Value>& slots, Value value) {
  std::size_t slot = slot_of(at);
  if (slot == 0) {
    // The slot number is the size after appending: the third entry gets number 3 and lives at
    // index 2. Later writes to the same field reuse that entry.
    slots.emplace_back();
    slot = slots.size();
    store(at, static_cast<std::uint64_t>(slot));
  }
  slots[slot - 1] = std::move(value);
}

// Pads with zeros on the left. In a NUM field 5 wide, " 42 " becomes 00042, and surplus leading
// zeros are dropped so that 00123 fits a width of 3. Dates and times must fill their width exactly
// or be blank, which stores all zeros.
bool write_digits(const FieldDef& field, unsigned char* at, u16view text) {
  const std::size_t width = char_length(field);
  u16view digits = trim_blanks(text);
  if (!all_digits(digits)) return false;
  if (field.type == RFCTYPE_NUM) {
    while (digits.size() > width && digits.front() == u'0') digits.remove_prefix(1);
  } else if (!digits.empty() && digits.size() != width) {
    return false;
  }
  // Reached by a NUM whose remaining digits still do not fit; it fails rather than being cut, and
  // nothing has been written yet.
  if (digits.size() > width) return false;
  const std::size_t zeros = width - digits.size();
  fill_units(at, zeros, u'0');
  if (!digits.empty()) std::memcpy(at + 2 * zeros, digits.data(), 2 * digits.size());
  return true;
}

// Sets only what differs from zero, so the line must have been cleared already. Numbers then start
// at 0 and pool fields at slot zero.
void init_fields(const TypeDesc& type, unsigned char* line) {
  for (const FieldDef& field : type.fields) {
    unsigned char* at = line + field.ucOffset;
    switch (field.type) {
      case RFCTYPE_CHAR: fill_units(at, char_length(field), u' '); break;
      case RFCTYPE_NUM:
      case RFCTYPE_DATE:
      case RFCTYPE_TIME: fill_units(at, char_length(field), u'0'); break;
      // An all-zero packed value has no sign nibble; 0x0C marks it as positive.
      case RFCTYPE_BCD: at[field.length - 1] = 0x0C; break;
      // Offsets in the nested type count from the start of the structure, hence at instead of
      // line.
      case RFCTYPE_STRUCTURE: init_fields(*field.typeDesc, at); break;
      default: break;
    }
  }
}

}  // namespace

// Clearing also resets slot numbers, so the line lets go of its pool entries, though the entries
// themselves stay in the pool.
void init_line(const TypeDesc& type, unsigned char* line) {
  if (type.ucLength == 0) return;  // a function without parameters has an empty line
  std::memset(line, 0, type.ucLength);
  init_fields(type, line);
}

RFC_RC write_text(const FieldDef& field, LineRef line, const char16_t* text, std::size_t length) {
  unsigned char* at = line.data + field.ucOffset;
  const u16view value(text, length);
  switch (field.type) {
    case RFCTYPE_CHAR: {
      const std::size_t width = char_length(field);
      // Text longer than a CHAR field is cut without an error, unlike the digit types, which
      // refuse it.
      const std::size_t n = std::min(width, length);
      if (n > 0) std::memcpy(at, text, 2 * n);
      fill_units(at + 2 * n, width - n, u' ');
      return RFC_OK;
    }
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME: return write_digits(field, at, value) ? RFC_OK : RFC_CONVERSION_FAILURE;
    case RFCTYPE_BYTE: {
      std::string bytes;
      if (!decode_hex(trim_blanks(value), bytes) || bytes.size() > field.length) return RFC_CONVERSION_FAILURE;
      // Shorter input is filled with zero bytes on the right: "FF" in a 3-byte field becomes FF 00
      // 00.
      std::memset(at, 0, field.length);
      std::memcpy(at, bytes.data(), bytes.size());
      return RFC_OK;
    }
    // Strings are kept as given, surrounding blanks included.
    case RFCTYPE_STRING: put_in_pool(at, line.pool->strings, std::u16string(value)); return RFC_OK;
    case RFCTYPE_XSTRING: {
      std::string bytes;
      if (!decode_hex(trim_blanks(value), bytes)) return RFC_CONVERSION_FAILURE;
      put_in_pool(at, line.pool->bytes, std::move(bytes));
      return RFC_OK;
    }
    case RFCTYPE_STRUCTURE:
    case RFCTYPE_TABLE: return RFC_CONVERSION_FAILURE;
    default: {
      char ascii[kMaxNumericText];
      std::size_t n = 0;
      // Blank text trims to length zero, which the numeric parsers store as 0.
      if (!to_ascii(trim_blanks(value), ascii, n)) return RFC_CONVERSION_FAILURE;
      return write_number(field, at, ascii, n) ? RFC_OK : RFC_CONVERSION_FAILURE;
    }
  }
}

// Skips the text stage for values that are already numbers. The limits are the upper bounds of the
// signed target types; a value above them returns false and leaves the line unchanged. For BCD the
// value counts units of the last decimal place, so 1234 with two decimals is stored as 12.34.
bool write_unsigned(const FieldDef& field, LineRef line, std::uint64_t value) {
  unsigned char* at = line.data + field.ucOffset;
  switch (field.type) {
    case RFCTYPE_INT:
      if (value > INT32_MAX) return false;
      store(at, static_cast<std::int32_t>(value));
      return true;
    case RFCTYPE_INT2:
      if (value > INT16_MAX) return false;
      store(at, static_cast<std::int16_t>(value));
      return true;
    case RFCTYPE_INT1:
      if (value > UINT8_MAX) return false;
      store(at, static_cast<std::uint8_t>(value));
      return true;
    case RFCTYPE_INT8:
      if (value > INT64_MAX) return false;
      store(at, static_cast<std::int64_t>(value));
      return true;
    case RFCTYPE_BCD: {
      // Digit k from the right is nibble 2 * length - 2 - k; nibble i is the
      // high half of byte i / 2 when i is even. The last nibble is the sign.
      unsigned char packed[16] = {};
      std::size_t nibble = 2 * static_cast<std::size_t>(field.length) - 1;
      // Takes digits from the right. With length 3, 1234 puts 4 in nibble 4, 3 in nibble 3, 2 in
      // nibble 2 and 1 in nibble 1, giving 01 23 4C once the sign is added.
      for (; value != 0 && nibble > 0; value /= 10) {
        --nibble;
        const auto digit = static_cast<unsigned char>(value % 10);
        packed[nibble / 2] = static_cast<unsigned char>(packed[nibble / 2] | (nibble % 2 == 0 ? digit << 4 : digit));
      }
      // Digits left over after the first nibble mean that the value is too large for the field.
      if (value != 0) return false;
      packed[field.length - 1] = static_cast<unsigned char>(packed[field.length - 1] | 0x0C);
      std::memcpy(at, packed, field.length);
      return true;
    }
    default: return false;
  }
}

// Does no trimming or checking, so the caller must pass text that already suits the field. CHAR is
// left-aligned with blanks; other types are right-aligned with zeros, so "42" in 5 units becomes
// 00042. Longer text keeps only its first units.
void write_digits_or_letters(const FieldDef& field, LineRef line, const char16_t* text, std::size_t length) {
  unsigned char* at = line.data + field.ucOffset;
  const std::size_t width = char_length(field);
  const std::size_t n = std::min(width, length);
  const bool right_aligned = field.type != RFCTYPE_CHAR;
  const std::size_t padding = width - n;
  fill_units(right_aligned ? at : at + 2 * n, padding, right_aligned ? u'0' : u' ');
  unsigned char* first = right_aligned ? at + 2 * padding : at;
  for (std::size_t i = 0; i < n; ++i) store(first + 2 * i, text[i]);
}

RFC_RC read_text(const FieldDef& field, ConstLine line, char16_t* buffer, std::size_t length, std::size_t* needed) {
  const unsigned char* at = line.data + field.ucOffset;
  switch (field.type) {
    case RFCTYPE_CHAR: {
      // For "AB" in 10 units, used falls from 10 to 6 to 2 in steps of four; the second loop then
      // removes any remaining blanks one at a time. An all-blank field ends at 0.
      std::size_t used = char_length(field);
      // Trailing blanks are padding either way, so they need no room. Long
      // fields are mostly padding: four blanks are tested at once.
      constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
      while (used >= 4 && load<std::uint64_t>(at + 2 * (used - 4)) == kFourBlanks) used -= 4;
      while (used > 0 && unit_at(at, used - 1) == u' ') --used;
      return write_units(buffer, length, at, used, needed);
    }
    // These come back at full width, leading zeros included.
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME: return write_units(buffer, length, at, char_length(field), needed);
    case RFCTYPE_BYTE: return write_hex(buffer, length, at, field.length, needed);
    case RFCTYPE_STRING: {
      const std::size_t slot = slot_of(at);
      // A field that was never written reads as empty text, not as an error.
      if (slot == 0) return write_units(buffer, length, nullptr, 0, needed);
      const std::u16string& value = line.pool->strings[slot - 1];
      return write_units(buffer, length, value.data(), value.size(), needed);
    }
    case RFCTYPE_XSTRING: {
      const std::size_t slot = slot_of(at);
      if (slot == 0) return write_hex(buffer, length, nullptr, 0, needed);
      const std::string& value = line.pool->bytes[slot - 1];
      return write_hex(buffer, length, reinterpret_cast<const unsigned char*>(value.data()), value.size(), needed);
    }
    default: {
      char ascii[64];
      const std::size_t n = format_number(field, at, ascii);
      if (needed != nullptr) *needed = n;
      if (n > length) return RFC_BUFFER_TOO_SMALL;
      for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char16_t>(ascii[i]);
      pad_blanks(buffer, n, length);
      return RFC_OK;
    }
  }
}

std::u16string text_of(const FieldDef& field, ConstLine line) {
  std::size_t needed = 0;
  // The return code is ignored on purpose: with no buffer a non-empty value reports too small, and
  // only needed matters.
  read_text(field, line, nullptr, 0, &needed);
  std::u16string text(needed, u' ');
  read_text(field, line, text.data(), text.size());
  return text;
}

// Writes the text to a scratch line and reads it back, which gives the form a real field would
// return: "42" for a NUM 5 wide yields "00042". On failure out is untouched.
bool canonical_text(const FieldDef& field, std::u16string_view text, std::u16string& out) {
  TypeDesc single;
  single.fields.push_back(field);
  lay_out(single);
  std::vector<unsigned char> line(single.ucLength);
  Pool pool;
  init_line(single, line.data());
  // Uses the copy in single, laid out for the scratch line; the caller's field may carry an offset
  // that lies beyond it.
  if (write_text(single.fields[0], {line.data(), &pool}, text.data(), text.size()) != RFC_OK) return false;
  out = text_of(single.fields[0], {line.data(), &pool});
  return true;
}

// Counts what a reader would get, without copying. For XSTRING that is bytes, while BYTE goes
// through read_text and counts two hexadecimal characters per byte.
std::size_t value_length(const FieldDef& field, ConstLine line) {
  const unsigned char* at = line.data + field.ucOffset;
  const std::size_t slot = (field.type == RFCTYPE_STRING || field.type == RFCTYPE_XSTRING) ? slot_of(at) : 0;
  if (field.type == RFCTYPE_STRING) return slot == 0 ? 0 : line.pool->strings[slot - 1].size();
  if (field.type == RFCTYPE_XSTRING) return slot == 0 ? 0 : line.pool->bytes[slot - 1].size();
  std::size_t needed = 0;
  read_text(field, line, nullptr, 0, &needed);
  return needed;
}

// The view points into the pool. Writing this field again, or adding another string that makes the
// vector grow, can leave it dangling.
std::u16string_view string_value(const FieldDef& field, ConstLine line) {
  const std::size_t slot = slot_of(line.data + field.ucOffset);
  if (slot == 0) return {};
  return line.pool->strings[slot - 1];
}

ByteView byte_value(const FieldDef& field, ConstLine line) {
  const unsigned char* at = line.data + field.ucOffset;
  // The view covers the line's own bytes at full field length, trailing zeros included; for other
  // types it points into the pool.
  if (field.type == RFCTYPE_BYTE) return {at, field.length};
  const std::size_t slot = slot_of(at);
  if (slot == 0) return {nullptr, 0};
  const std::string& value = line.pool->bytes[slot - 1];
  return {reinterpret_cast<const unsigned char*>(value.data()), value.size()};
}

RFC_RC write_bytes(const FieldDef& field, LineRef line, const unsigned char* bytes, std::size_t length) {
  unsigned char* at = line.data + field.ucOffset;
  switch (field.type) {
    case RFCTYPE_BYTE:
      if (length > field.length) return RFC_CONVERSION_FAILURE;
      if (length > 0) std::memcpy(at, bytes, length);
      // Clears the rest so that bytes of a longer earlier value do not remain.
      std::memset(at + length, 0, field.length - length);
      return RFC_OK;
    case RFCTYPE_XSTRING:
      put_in_pool(at, line.pool->bytes, std::string(reinterpret_cast<const char*>(bytes), length));
      return RFC_OK;
    default: return RFC_CONVERSION_FAILURE;
  }
}

std::size_t pool_slot(const FieldDef& field, const unsigned char* line) {
  return slot_of(line + field.ucOffset);
}

// Changes only the number in the line, not the pool. A nonzero slot must be the index plus one of
// an existing entry, because readers subtract one without checking.
void set_pool_slot(const FieldDef& field, unsigned char* line, std::size_t slot) {
  store(line + field.ucOffset, static_cast<std::uint64_t>(slot));
}

}  // namespace rfcsim
